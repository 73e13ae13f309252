// A server TLS session fed as a phone would feed it. The first byte chooses how:
//   even: the rest is arbitrary bytes from the first flight on, cut into chunks of the size the second
//         byte gives (0: one chunk), so that split records and flights are reached;
//   odd:  a real TLS 1.3 client, in this process, completes the handshake first; the rest is a script of
//         steps after it: records of the client's data (whole, split, damaged or cut short), key updates,
//         the client's close, raw bytes, and the server's own writes read back by the client.
// Whatever the input: a failed session says why and stays failed, writes are refused before the handshake
// and after a failure, and the server decrypts nothing but what the client encrypted, in order.
#include "engine/security/TlsSession.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "engine/security/Crypto.h"
#include "engine/security/Identity.h"
#include "fuzz/FuzzScript.h"

using brovanelle::fuzz::Script;

namespace
{

using Bytes = std::vector<std::uint8_t>;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// The server holds the same kind of identity the product makes for itself.
std::shared_ptr<brovanelle::tls::Context> makeServerContext()
{
    const auto identity = brovanelle::generateIdentity(nullptr);
    require(identity.has_value());
    auto context = brovanelle::tls::makeContext(*identity, nullptr);
    require(context != nullptr);
    return context;
}

SSL_CTX* makeClientContext()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    require(context != nullptr);
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    static const unsigned char protocols[] = {12, 'b', 'r', 'o', 'v', 'a', 'n', 'e', 'l', 'l', 'e', '/', '1'};
    SSL_CTX_set_alpn_protos(context, protocols, sizeof protocols);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return context;
}

// A client and the server session under test, with what flows between them.
class Pair
{
public:
    explicit Pair(const std::shared_ptr<brovanelle::tls::Context>& context, SSL_CTX* clientContext)
        : server(context), client(SSL_new(clientContext)), toClient(BIO_new(BIO_s_mem())),
          fromClient(BIO_new(BIO_s_mem()))
    {
        require(client != nullptr && toClient != nullptr && fromClient != nullptr);
        BIO_set_mem_eof_return(toClient, -1);
        SSL_set_bio(client, toClient, fromClient);
        SSL_set_connect_state(client);
    }
    ~Pair() { SSL_free(client); }

    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // Runs the handshake to its end on both sides.
    void handshake()
    {
        for (int round = 0; round < 8; ++round)
        {
            ERR_clear_error();
            const int result = SSL_do_handshake(client);
            require(result == 1 || SSL_get_error(client, result) == SSL_ERROR_WANT_READ);
            feedServer(takeClientOutput(), 0);
            serverToClient();
            if (result == 1 && server.handshakeDone())
                return;
        }
        std::abort();
    }

    // What the client has written and the server not yet seen.
    Bytes takeClientOutput()
    {
        Bytes out(BIO_ctrl_pending(fromClient));
        if (!out.empty())
            require(BIO_read(fromClient, out.data(), int(out.size())) == int(out.size()));
        return out;
    }

    // Feeds the server in chunks of `chunk` bytes (0: at once) and checks what it decrypted; `whole`:
    // the bytes end where the client's output ended.
    void feedServer(const Bytes& bytes, std::size_t chunk, bool whole = true)
    {
        if (chunk == 0)
            chunk = bytes.size();
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
        {
            const std::size_t n = std::min(chunk, bytes.size() - at);
            const bool wasFailed = !server.lastError().empty();
            const bool alive = server.feed(bytes.data() + at, n, &plaintext);
            require(alive == server.lastError().empty()); // a failure always says why
            require(!(wasFailed && alive));               // and is final
            if (!alive)
                require(!server.write(probe, sizeof(probe)));
        }
        // Nothing but what the client sent, in order; all of it once every record arrived untouched.
        require(plaintext.size() <= clientSent.size());
        require(std::equal(plaintext.begin(), plaintext.end(), clientSent.begin()));
        if (whole && !tampered && server.lastError().empty() && BIO_ctrl_pending(fromClient) == 0)
            require(plaintext.size() == clientSent.size());
    }

    void serverToClient()
    {
        Bytes output;
        server.takeOutput(&output);
        if (!output.empty())
            require(BIO_write(toClient, output.data(), int(output.size())) == int(output.size()));
    }

    // The client encrypts application data; the records wait in its output.
    void clientWrites(const Bytes& bytes)
    {
        if (bytes.empty() || clientClosed)
            return;
        ERR_clear_error();
        if (SSL_write(client, bytes.data(), int(bytes.size())) == int(bytes.size()))
            clientSent.insert(clientSent.end(), bytes.begin(), bytes.end());
    }

    // The server's writes must come out of the client as they went in.
    void serverWrites(const Bytes& bytes)
    {
        if (bytes.empty())
            return;
        const bool accepted = server.write(bytes.data(), bytes.size());
        require(accepted == (server.lastError().empty() && server.handshakeDone()));
        serverToClient();
        if (!accepted || clientClosed)
            return;
        Bytes back(bytes.size() + 1);
        std::size_t got = 0;
        for (;;)
        {
            ERR_clear_error();
            const int n = SSL_read(client, back.data() + got, int(back.size() - got));
            if (n <= 0)
                break;
            got += std::size_t(n);
        }
        require(got == bytes.size());
        require(std::equal(bytes.begin(), bytes.end(), back.begin()));
        feedServer(takeClientOutput(), 0);
    }

    brovanelle::tls::Session server;
    SSL* client;
    BIO* toClient;
    BIO* fromClient;
    Bytes clientSent; // application data the client encrypted, in order
    Bytes plaintext;  // what the server decrypted
    bool clientClosed = false;
    bool tampered = false; // bytes other than the client's records, or a record held back, reached the server
    const std::uint8_t probe[3] = {1, 2, 3};
};

void rawBytes(const std::shared_ptr<brovanelle::tls::Context>& context, Script script)
{
    const std::size_t chunk = script.byte();
    brovanelle::tls::Session session(context);
    std::vector<std::uint8_t> plaintext;
    std::vector<std::uint8_t> output;
    const std::uint8_t probe[] = {1, 2, 3};
    while (!script.done())
    {
        const Bytes piece = script.bytes(chunk == 0 ? script.size : chunk);
        const bool alive = session.feed(piece.data(), piece.size(), &plaintext);
        session.takeOutput(&output);
        if (session.write(probe, sizeof(probe)) && !session.handshakeDone())
            std::abort(); // a write must never be accepted before the handshake has finished
        if (!alive && session.lastError().empty())
            std::abort(); // a failure always says why
    }
    // Without a handshake there is no key, so nothing can have been decrypted.
    require(session.handshakeDone() || plaintext.empty());
}

void afterHandshake(const std::shared_ptr<brovanelle::tls::Context>& context, SSL_CTX* clientContext,
                    Script script)
{
    Pair pair(context, clientContext);
    pair.handshake();
    require(pair.server.handshakeDone() && pair.server.lastError().empty());

    for (int step = 0; step < 64 && !script.done(); ++step)
    {
        const std::uint8_t op = script.byte();
        switch (op % 8)
        {
            case 0: // the client's data, fed whole or in chunks
            {
                pair.clientWrites(script.bytes(script.byte() + 1u));
                pair.feedServer(pair.takeClientOutput(), script.byte());
                break;
            }
            case 1: // a record damaged at one byte: the server fails, or (a length changed) waits
            {
                pair.clientWrites(script.bytes(script.byte() + 1u));
                Bytes records = pair.takeClientOutput();
                if (!records.empty())
                {
                    records[script.byte() % records.size()] ^= static_cast<std::uint8_t>(script.byte() | 1);
                    pair.tampered = true;
                }
                pair.feedServer(records, 0);
                break;
            }
            case 2: // records cut short; the rest comes later
            {
                pair.clientWrites(script.bytes(script.byte() + 1u));
                const Bytes records = pair.takeClientOutput();
                const std::size_t cut = records.empty() ? 0 : script.byte() % records.size();
                pair.feedServer(Bytes(records.begin(), records.begin() + std::ptrdiff_t(cut)), 0, false);
                pair.serverToClient();
                pair.feedServer(Bytes(records.begin() + std::ptrdiff_t(cut), records.end()), 1);
                break;
            }
            case 3: // a key update, with or without asking the server to update its own keys
            {
                if (pair.clientClosed)
                    break;
                ERR_clear_error();
                SSL_key_update(pair.client,
                               (op & 8) ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
                pair.clientWrites(script.bytes(8));
                pair.feedServer(pair.takeClientOutput(), 0);
                pair.serverToClient();
                break;
            }
            case 4: // the client ends the session: the server must say so and stay closed
            {
                if (pair.clientClosed)
                    break;
                ERR_clear_error();
                SSL_shutdown(pair.client);
                pair.clientClosed = true;
                const bool wasFailed = !pair.server.lastError().empty();
                pair.feedServer(pair.takeClientOutput(), 0);
                if (!wasFailed && !pair.tampered)
                    require(pair.server.lastError() == "peer closed the TLS session");
                break;
            }
            case 5: // arbitrary bytes where records belong
            {
                const Bytes bytes = script.bytes(script.byte());
                pair.tampered = pair.tampered || !bytes.empty();
                pair.feedServer(bytes, script.byte());
                break;
            }
            case 6: // the server writes; the client reads it back
                pair.serverWrites(script.bytes(std::size_t(script.byte()) * 64 + 1));
                break;
            case 7: // a large write, more than one record
                pair.clientWrites(Bytes(std::size_t(script.byte()) * 256 + 16385, op));
                pair.feedServer(pair.takeClientOutput(), std::size_t(script.byte()) * 97);
                break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto context = makeServerContext();
    static SSL_CTX* const clientContext = makeClientContext();
    if (size == 0)
        return 0;
    const Script script{data + 1, size - 1};
    if (data[0] & 1)
        afterHandshake(context, clientContext, script);
    else
        rawBytes(context, script);
    return 0;
}
