// Feeds arbitrary bytes, as a phone would send them, into a server TLS session. The first byte sets the
// size of the chunks the rest is cut into (0: one chunk), so that split records and flights are reached.
#include "engine/TlsSession.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace
{

std::string pemOf(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::shared_ptr<brovanelle::tls::Context> makeServerContext()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());

    brovanelle::Identity identity;
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    identity.certPem = pemOf(out);
    BIO_free(out);
    out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    identity.keyPem = pemOf(out);
    BIO_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);

    auto context = brovanelle::tls::makeContext(identity, nullptr);
    if (context == nullptr)
        std::abort();
    return context;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto context = makeServerContext();
    if (size == 0)
        return 0;
    const std::size_t chunk = data[0] == 0 ? size : data[0];
    brovanelle::tls::Session session(context);
    std::vector<std::uint8_t> plaintext;
    std::vector<std::uint8_t> output;
    const std::uint8_t probe[] = {1, 2, 3};
    for (std::size_t at = 1; at < size; at += chunk)
    {
        const std::size_t n = std::min(chunk, size - at);
        const bool alive = session.feed(data + at, n, &plaintext);
        session.takeOutput(&output);
        if (session.write(probe, sizeof(probe)) && !session.handshakeDone())
            std::abort(); // a write must never be accepted before the handshake has finished
        if (!alive && session.lastError().empty())
            std::abort(); // a failure always says why
    }
    return 0;
}
