/*
 * Makes a server identity and derives the fingerprint of its certificate. generateIdentity draws
 * the id, creates the key, fills in a certificate, signs it with that same key and stores both as
 * PEM. It then runs readCertificate on the stored text, so a new identity and a reloaded one get
 * their fingerprint by the same path. A failing step reports through fail and yields no identity,
 * never a partial one.
 */
#include "engine/security/Identity.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "engine/security/OpenSslSupport.h"
#include "engine/security/TextEncoding.h"

namespace brovanelle
{

using openssl::fail;

namespace
{

// The PEM text held by a memory BIO.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before the caller
    // frees the BIO.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

} // namespace

bool Identity::readCertificate(std::string* error)
{
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    // Codes left by earlier work on this thread would otherwise show up in the text that fail
    // builds.
    ERR_clear_error();
    const openssl::CertificatePtr certificate = openssl::readCertificatePem(certPem);
    if (!certificate)
        return fail(error, "reading the certificate");

    // A null pointer makes i2d_X509 allocate the buffer itself, which then has to go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0)
        return fail(error, "reading the certificate");
    // Reached only after parsing and encoding succeed, so a failure leaves the previous
    // fingerprint in place.
    certFingerprint = sha256(der, static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return true;
}

std::optional<Identity> generateIdentity(std::string* error)
{
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    ERR_clear_error();
    Identity identity;
    randomBytes(identity.serverId.data(), identity.serverId.size());

    openssl::KeyContextPtr keyContext(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    // The order matters: the curve settings are accepted only once the context is initialised for
    // key generation. The named-curve encoding stores the curve's identifier in the key instead of
    // its full parameters.
    if (!keyContext || EVP_PKEY_keygen_init(keyContext.get()) != 1 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(keyContext.get(), NID_X9_62_prime256v1) != 1 ||
        EVP_PKEY_CTX_set_ec_param_enc(keyContext.get(), OPENSSL_EC_NAMED_CURVE) != 1)
    {
        fail(error, "key setup");
        return std::nullopt;
    }
    EVP_PKEY* rawKey = nullptr;
    if (EVP_PKEY_keygen(keyContext.get(), &rawKey) != 1)
    {
        fail(error, "key generation");
        return std::nullopt;
    }
    // Takes ownership at once, so the early returns below free the key.
    openssl::KeyPtr key(rawKey);

    {
        // Secure memory is wiped when the BIO is freed, so the key's text leaves no copy behind.
        openssl::BioPtr keyBio(BIO_new(BIO_s_secmem()));
        if (!keyBio || PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0,
                                                            nullptr, nullptr) != 1)
        {
            fail(error, "writing the key");
            return std::nullopt;
        }
        identity.keyPem = bioText(keyBio.get());
    }

    // Four id bytes become eight digits: an id starting 0A 1B 2C 3D gives "Brovanelle 0a1b2c3d".
    const std::string commonName = "Brovanelle " + hexEncode(identity.serverId.data(), 4);
    openssl::CertificatePtr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        X509_set_pubkey(certificate.get(), key.get()) != 1)
    {
        fail(error, "key setup");
        return std::nullopt;
    }

    openssl::NamePtr name(X509_NAME_new());
    const auto* common = reinterpret_cast<const unsigned char*>(commonName.c_str());
    const auto* organisation = reinterpret_cast<const unsigned char*>("Brovanelle");
    // The length of -1 means NUL-terminated text; the -1 and 0 after it append the entry as a new
    // name component of its own.
    if (!name || X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, common, -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, organisation, -1, -1, 0) != 1 ||
        X509_set_subject_name(certificate.get(), name.get()) != 1)
    {
        fail(error, "subject");
        return std::nullopt;
    }
    // The setters copy the name, so one object serves twice. Issuer equal to subject is what marks
    // the certificate as self-issued.
    if (X509_set_issuer_name(certificate.get(), name.get()) != 1)
    {
        fail(error, "issuer");
        return std::nullopt;
    }

    // A positive, minimal DER integer of exactly 16 bytes: the first byte is neither 0 nor above 0x7F.
    std::uint8_t serial[16];
    randomBytes(serial, sizeof(serial));
    // Maps the byte to 1..0x7F: 0x00 gives 1, 0x7E gives 0x7F and 0xFF gives 2. A leading zero
    // would not be minimal, and a set top bit would need an extra byte in DER.
    serial[0] = static_cast<std::uint8_t>(1 + serial[0] % 0x7F);
    openssl::IntegerPtr serialNumber(ASN1_INTEGER_new());
    if (!serialNumber || ASN1_STRING_set(serialNumber.get(), serial, sizeof(serial)) != 1 ||
        X509_set_serialNumber(certificate.get(), serialNumber.get()) != 1)
    {
        fail(error, "serial");
        return std::nullopt;
    }

    // The getters return the certificate's own time fields, which are changed in place. The
    // trailing Z means UTC.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(certificate.get()), "20250101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate.get()), "20491231235959Z") != 1)
    {
        fail(error, "validity");
        return std::nullopt;
    }

    // This value refers to no other certificate or configuration section, so both context
    // arguments can be null.
    openssl::ExtensionPtr constraints(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "CA:FALSE"));
    if (!constraints || X509_add_ext(certificate.get(), constraints.get(), -1) != 1)
    {
        fail(error, "constraints");
        return std::nullopt;
    }

    openssl::BioPtr certBio(BIO_new(BIO_s_mem()));
    // Signing comes after every field and extension is set, because the signature covers them all.
    // X509_sign returns the signature's length, hence the test against 0 and not 1.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0 || !certBio ||
        PEM_write_bio_X509(certBio.get(), certificate.get()) != 1)
    {
        fail(error, "writing the certificate");
        return std::nullopt;
    }
    identity.certPem = bioText(certBio.get());

    if (!identity.readCertificate(error))
        return std::nullopt;
    return identity;
}

} // namespace brovanelle
