#include "engine/security/TlsSession.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "engine/security/Crypto.h"

namespace brovanelle::tls
{

struct Session::SessionCore
{
    SSL* ssl = nullptr;                 // owns both BIOs below
    BIO* incoming = nullptr;            // memory BIO: ciphertext received and not yet consumed by OpenSSL
    BIO* output = nullptr;              // appends what OpenSSL writes to `outgoing`
    std::vector<std::uint8_t> outgoing; // ciphertext produced by OpenSSL and not yet taken
    bool established = false;           // the handshake completed
};

namespace
{

constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kLargestCall = INT_MAX; // OpenSSL's calls take int lengths

bool wantsMore(int code)
{
    return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
}

// The output BIO: records go straight into the session's `outgoing` vector, which takeOutput hands over
// whole. A memory BIO would zero every byte it grows by and copy the records once more on the way out;
// ciphertext needs neither. It always takes everything, so OpenSSL never waits on it.
int outputWrite(BIO* bio, const char* data, std::size_t n, std::size_t* written)
{
    auto* outgoing = static_cast<std::vector<std::uint8_t>*>(BIO_get_data(bio));
    try
    {
        outgoing->insert(outgoing->end(), data, data + n);
    }
    catch (const std::bad_alloc&)
    {
        return 0; // the write fails and the session with it; no exception crosses OpenSSL
    }
    *written = n;
    return 1;
}

long outputControl(BIO* bio, int command, long, void*)
{
    switch (command)
    {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
        case BIO_CTRL_WPENDING:
            return static_cast<long>(static_cast<std::vector<std::uint8_t>*>(BIO_get_data(bio))->size());
        default:
            return 0; // no kernel TLS, no datagrams, nothing else
    }
}

int outputCreate(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

// Made once and kept for the life of the process, like OpenSSL's own methods.
const BIO_METHOD* outputMethod()
{
    static BIO_METHOD* const method = []
    {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "session output");
        if (made != nullptr &&
            (BIO_meth_set_write_ex(made, outputWrite) != 1 || BIO_meth_set_ctrl(made, outputControl) != 1 ||
             BIO_meth_set_create(made, outputCreate) != 1))
        {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

} // namespace

Session::Session(std::shared_ptr<Context> sessionContext)
    : core(std::make_unique<SessionCore>()), context(std::move(sessionContext))
{
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    ERR_clear_error();
    core->ssl = SSL_new(context == nullptr ? nullptr : context->sslConfig);
    if (core->ssl == nullptr)
    {
        fail(cryptoErrorText("TLS session setup"));
        return;
    }
    const BIO_METHOD* method = outputMethod();
    core->incoming = BIO_new(BIO_s_mem());
    core->output = method == nullptr ? nullptr : BIO_new(method);
    if (core->incoming == nullptr || core->output == nullptr)
    {
        BIO_free(core->incoming);
        BIO_free(core->output);
        core->incoming = core->output = nullptr;
        fail(cryptoErrorText("TLS session setup"));
        return;
    }
    BIO_set_data(core->output, &core->outgoing);
    // An empty input means "wait for more bytes", never end of data.
    BIO_set_mem_eof_return(core->incoming, -1);
    SSL_set_bio(core->ssl, core->incoming, core->output);
    SSL_set_accept_state(core->ssl);
}

Session::~Session()
{
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    SSL_free(core->ssl);
}

bool Session::fail(std::string text)
{
    failure = std::move(text);
    return false;
}

bool Session::feed(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>* plaintext)
{
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    if (!failure.empty())
        return false;

    for (std::size_t at = 0; at < n;)
    {
        const int chunk = static_cast<int>(std::min(n - at, kLargestCall));
        ERR_clear_error();
        if (BIO_write(core->incoming, data + at, chunk) != chunk)
            return fail(cryptoErrorText("TLS read"));
        at += static_cast<std::size_t>(chunk);
    }

    if (!core->established)
    {
        ERR_clear_error();
        const int result = SSL_do_handshake(core->ssl);
        if (result != 1)
        {
            const int code = SSL_get_error(core->ssl, result);
            if (wantsMore(code))
                return true; // what the handshake produced so far waits in the output
            return fail(cryptoErrorText("TLS handshake"));
        }
        core->established = true;
    }

    // Drains every complete record, so that data that came with the handshake's last flight comes out
    // in the same call.
    std::uint8_t buffer[kReadChunk];
    for (;;)
    {
        ERR_clear_error();
        const int result = SSL_read(core->ssl, buffer, static_cast<int>(sizeof(buffer)));
        if (result > 0)
        {
            plaintext->insert(plaintext->end(), buffer, buffer + result);
            continue;
        }
        const int code = SSL_get_error(core->ssl, result);
        if (wantsMore(code))
            return true;
        if (code == SSL_ERROR_ZERO_RETURN)
            return fail("peer closed the TLS session");
        return fail(cryptoErrorText("TLS read"));
    }
}

bool Session::handshakeDone() const
{
    return core->established;
}

bool Session::write(const std::uint8_t* data, std::size_t n)
{
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    if (!failure.empty() || !core->established)
        return false;

    for (std::size_t at = 0; at < n;)
    {
        const int chunk = static_cast<int>(std::min(n - at, kLargestCall));
        ERR_clear_error();
        const int result = SSL_write(core->ssl, data + at, chunk);
        if (result > 0)
        {
            at += static_cast<std::size_t>(result);
            continue;
        }
        // The output buffer always accepts, so WANT_WRITE is cured by calling again. WANT_READ is not:
        // no input can arrive during this call, and repeating would spin for ever.
        if (SSL_get_error(core->ssl, result) == SSL_ERROR_WANT_WRITE)
            continue;
        return fail(cryptoErrorText("TLS write"));
    }
    return true;
}

void Session::takeOutput(std::vector<std::uint8_t>* out)
{
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    if (out->empty())
    {
        // Handed over whole; the caller's empty buffer, with its capacity, takes the next records.
        out->swap(core->outgoing);
        return;
    }
    out->insert(out->end(), core->outgoing.begin(), core->outgoing.end());
    core->outgoing.clear();
}

} // namespace brovanelle::tls
