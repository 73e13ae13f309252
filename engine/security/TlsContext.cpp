#include "engine/security/TlsContext.h"

#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "engine/security/OpenSslSupport.h"

namespace brovanelle::tls
{

using openssl::fail;

namespace
{

constexpr char kProtocol[] = "brovanelle/1";
constexpr unsigned char kProtocolLength = sizeof(kProtocol) - 1;

// A client that offers ALPN must offer our protocol; one that offers none at all is served. The list
// arrives already checked for well-formedness by OpenSSL; the walk is bounded by its length anyway.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void*)
{
    unsigned int at = 0;
    while (at < inLength)
    {
        const unsigned int length = in[at];
        const unsigned int start = at + 1;
        if (length > inLength - start)
            break;
        if (length == kProtocolLength && std::memcmp(in + start, kProtocol, kProtocolLength) == 0)
        {
            *out = in + start;
            *outLength = kProtocolLength;
            return SSL_TLSEXT_ERR_OK;
        }
        at = start + length;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL; // no_application_protocol
}

// Creates context.sslConfig and sets the protocol rules; the caller holds cryptoMutex.
bool configureContext(Context& context, std::string* error)
{
    ERR_clear_error();
    context.sslConfig = SSL_CTX_new(TLS_server_method());
    if (context.sslConfig == nullptr)
        return fail(error, "TLS configuration");
    SSL_CTX* config = context.sslConfig;
    if (SSL_CTX_set_min_proto_version(config, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(config, TLS1_3_VERSION) != 1 || SSL_CTX_set_num_tickets(config, 0) != 1)
        return fail(error, "TLS configuration");
    SSL_CTX_set_alpn_select_cb(config, selectProtocol, nullptr);
    return true;
}

} // namespace

Context::~Context()
{
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    SSL_CTX_free(sslConfig);
}

std::shared_ptr<Context> makeContext(const Identity& identity, std::string* error)
{
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());

    // Runs the generator's first-use set-up before any TLS object exists.
    std::uint8_t discarded = 0;
    randomBytes(&discarded, 1);

    auto context = std::make_shared<Context>();
    if (!configureContext(*context, error))
        return nullptr;

    ERR_clear_error();
    const openssl::CertificatePtr certificate = openssl::readCertificatePem(identity.certPem);
    if (certificate == nullptr)
    {
        fail(error, "loading the certificate");
        return nullptr;
    }

    ERR_clear_error();
    const openssl::KeyPtr key = openssl::readPrivateKeyPem(identity.keyPem);
    if (key == nullptr)
    {
        fail(error, "loading the key");
        return nullptr;
    }

    // The certificate goes in first so that installing the key checks that the two belong together.
    // Each call takes its own reference, so the local copies can go when this function returns.
    ERR_clear_error();
    if (SSL_CTX_use_certificate(context->sslConfig, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context->sslConfig, key.get()) != 1)
    {
        fail(error, "installing the certificate");
        return nullptr;
    }

    SSL_CTX_set_verify(context->sslConfig, SSL_VERIFY_NONE, nullptr);
    return context;
}

} // namespace brovanelle::tls
