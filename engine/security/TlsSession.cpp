#include "engine/security/TlsSession.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "engine/security/Crypto.h"

namespace brovanelle::tls
{

struct Session::SessionCore
{
    SSL* ssl = nullptr;       // owns both memory buffers below
    BIO* incoming = nullptr;  // ciphertext received and not yet consumed by OpenSSL
    BIO* outgoing = nullptr;  // ciphertext produced by OpenSSL and not yet taken
    bool established = false; // the handshake completed
};

namespace
{

constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kLargestCall = INT_MAX; // OpenSSL's calls take int lengths

bool wantsMore(int code)
{
    return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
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
    core->incoming = BIO_new(BIO_s_mem());
    core->outgoing = BIO_new(BIO_s_mem());
    if (core->incoming == nullptr || core->outgoing == nullptr)
    {
        BIO_free(core->incoming);
        BIO_free(core->outgoing);
        core->incoming = core->outgoing = nullptr;
        fail(cryptoErrorText("TLS session setup"));
        return;
    }
    // An empty input means "wait for more bytes", never end of data.
    BIO_set_mem_eof_return(core->incoming, -1);
    SSL_set_bio(core->ssl, core->incoming, core->outgoing);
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
    if (core->outgoing == nullptr)
        return;
    for (;;)
    {
        const std::size_t pending = BIO_ctrl_pending(core->outgoing);
        if (pending == 0)
            return;
        const int chunk = static_cast<int>(std::min(pending, kLargestCall));
        const std::size_t start = out->size();
        out->resize(start + static_cast<std::size_t>(chunk));
        const int read = BIO_read(core->outgoing, out->data() + start, chunk);
        out->resize(start + static_cast<std::size_t>(std::max(read, 0)));
        if (read <= 0)
            return;
    }
}

} // namespace brovanelle::tls
