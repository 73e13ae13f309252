#pragma once

// OpenSSL helpers shared by the security code's own sources (identity and TLS); not for use outside
// engine/security. Every function here expects the caller to hold cryptoMutex.

#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace brovanelle::openssl
{

// Frees an OpenSSL object with its own free function.
template <auto freeFunction>
struct Free
{
    template <typename T>
    void operator()(T* object) const
    {
        freeFunction(object);
    }
};

using BioPtr = std::unique_ptr<BIO, Free<&BIO_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<&EVP_PKEY_free>>;
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, Free<&EVP_PKEY_CTX_free>>;
using CertificatePtr = std::unique_ptr<X509, Free<&X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<&X509_NAME_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Free<&ASN1_INTEGER_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Free<&X509_EXTENSION_free>>;

// The password callback of every PEM read: it never prompts, so a protected PEM simply fails to read.
int refusePassword(char* buffer, int size, int writing, void* context);

// The first certificate of a PEM text; null when there is none that parses.
CertificatePtr readCertificatePem(const std::string& pem);
// A private key from PEM text, SEC 1 or PKCS#8; null when it does not parse or is protected.
KeyPtr readPrivateKeyPem(const std::string& pem);

// Writes cryptoErrorText(step) with OpenSSL's last error code into *error when error is given, clears
// the thread's error queue and returns false.
bool fail(std::string* error, const char* step);

} // namespace brovanelle::openssl
