/*
 * Turns PEM text into owned OpenSSL objects and OpenSSL failures into error text. Both readers
 * wrap the string in a temporary BIO that lives only for the call.
 */
#include "engine/security/OpenSslSupport.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "engine/security/Crypto.h"

namespace brovanelle::openssl
{

namespace
{

// PEM text held in memory, read without copying; null when it cannot be given to OpenSSL at all.
BioPtr pemSource(const std::string& text)
{
    // BIO_new_mem_buf takes an int length and treats a negative one as NUL-terminated text, so
    // larger sizes are refused before the cast.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return nullptr;
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

} // namespace

int refusePassword(char*, int, int, void*)
{
    return 0;
}

CertificatePtr readCertificatePem(const std::string& pem)
{
    const BioPtr source = pemSource(pem);
    if (!source)
        return nullptr;
    return CertificatePtr(PEM_read_bio_X509(source.get(), nullptr, refusePassword, nullptr));
}

KeyPtr readPrivateKeyPem(const std::string& pem)
{
    const BioPtr source = pemSource(pem);
    if (!source)
        return nullptr;
    return KeyPtr(PEM_read_bio_PrivateKey(source.get(), nullptr, refusePassword, nullptr));
}

bool fail(std::string* error, const char* step)
{
    // The text is built before the queue is cleared, since cryptoErrorText reads its code from
    // there.
    if (error != nullptr)
        *error = cryptoErrorText(step);
    ERR_clear_error();
    return false;
}

} // namespace brovanelle::openssl
