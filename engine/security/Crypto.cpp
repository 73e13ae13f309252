#include "engine/security/Crypto.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace brovanelle
{

namespace
{
constexpr char authLabel[] = "brovanelle-auth-v1";
constexpr char sasLabel[] = "brovanelle-sas-v1";
constexpr std::size_t authLabelSize = sizeof(authLabel) - 1;
constexpr std::size_t sasLabelSize = sizeof(sasLabel) - 1;
static_assert(authLabelSize == 18 && sasLabelSize == 17);

constexpr std::size_t largestDraw = 1024;

struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct X509Free
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct X509NameFree
{
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct Asn1IntegerFree
{
    void operator()(ASN1_INTEGER* value) const { ASN1_INTEGER_free(value); }
};
struct X509ExtensionFree
{
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};

// Never prompts for a pass phrase: a protected PEM simply fails to read.
int noPassword(char*, int, int, void*)
{
    return 0;
}

// The PEM text held by a memory BIO.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool fail(std::string* error, const char* step)
{
    if (error != nullptr)
        *error = cryptoErrorText(step);
    ERR_clear_error();
    return false;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}
} // namespace

std::recursive_mutex& cryptoMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

void randomBytes(void* destination, std::size_t count)
{
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    auto* out = static_cast<unsigned char*>(destination);
    while (count > 0)
    {
        const std::size_t draw = count < largestDraw ? count : largestDraw;
        if (RAND_bytes(out, static_cast<int>(draw)) != 1)
            std::abort();
        out += draw;
        count -= draw;
    }
}

Digest sha256(const void* data, std::size_t size)
{
    Digest digest{};
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    if (EVP_Digest(data, size, digest.data(), nullptr, EVP_sha256(), nullptr) != 1)
        std::abort(); // only a broken library fails here, and a wrong digest would be worse than none
    return digest;
}

Digest authProof(const std::uint8_t* deviceKey, const std::uint8_t* serverId, const std::uint8_t* nonce,
                 const std::uint8_t* deviceId)
{
    std::uint8_t message[authLabelSize + 16 + 32 + 16];
    std::memcpy(message, authLabel, authLabelSize);
    std::memcpy(message + authLabelSize, serverId, 16);
    std::memcpy(message + authLabelSize + 16, nonce, 32);
    std::memcpy(message + authLabelSize + 48, deviceId, 16);

    Digest proof{};
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), deviceKey, 32, message, sizeof(message), proof.data(), &length) == nullptr ||
        length != proof.size())
    {
        // A fresh random value: no phone can present it, so a failed computation never admits anyone.
        ERR_clear_error();
        randomBytes(proof.data(), proof.size());
    }
    return proof;
}

std::string sasFromDigest(const Digest& digest)
{
    const std::uint32_t number = (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16) |
                                 (std::uint32_t(digest[2]) << 8) | std::uint32_t(digest[3]);
    char text[8];
    std::snprintf(text, sizeof(text), "%04u", static_cast<unsigned>(number % 10000u));
    return text;
}

std::string computeSas(const std::uint8_t* fingerprint)
{
    std::uint8_t message[sasLabelSize + 32];
    std::memcpy(message, sasLabel, sasLabelSize);
    std::memcpy(message + sasLabelSize, fingerprint, 32);
    return sasFromDigest(sha256(message, sizeof(message)));
}

std::string base64UrlEncode(const void* data, std::size_t size)
{
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::string text;
    text.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3)
    {
        const std::uint32_t group =
            (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        text += base64Alphabet[(group >> 18) & 63];
        text += base64Alphabet[(group >> 12) & 63];
        text += base64Alphabet[(group >> 6) & 63];
        text += base64Alphabet[group & 63];
    }
    if (const std::size_t rest = size - i; rest > 0)
    {
        std::uint32_t group = std::uint32_t(in[i]) << 16;
        if (rest == 2)
            group |= std::uint32_t(in[i + 1]) << 8;
        text += base64Alphabet[(group >> 18) & 63];
        text += base64Alphabet[(group >> 12) & 63];
        if (rest == 2)
            text += base64Alphabet[(group >> 6) & 63];
    }
    return text;
}

std::optional<Bytes> base64UrlDecode(const std::string& text)
{
    // Both alphabets and optional "=" padding are taken; at most two "=" and only at the end.
    std::size_t padding = 0;
    std::size_t length = text.size();
    while (length > 0 && text[length - 1] == '=')
    {
        --length;
        ++padding;
    }
    const std::size_t padded = length + padding;
    const std::size_t missing = (4 - padded % 4) % 4;
    if (padding + missing > 2)
        return std::nullopt;

    Bytes bytes;
    bytes.reserve(length * 3 / 4);
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i)
    {
        const int value = base64Value(text[i]);
        if (value < 0)
            return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((group >> bits) & 0xFF));
        }
    }
    return bytes;
}

std::string hexEncode(const void* data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i)
    {
        text[2 * i] = digits[in[i] >> 4];
        text[2 * i + 1] = digits[in[i] & 15];
    }
    return text;
}

bool hexDecode(const std::string& text, std::uint8_t* destination, std::size_t count)
{
    if (text.size() != count * 2)
        return false;
    for (std::size_t i = 0; i < count; ++i)
    {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        destination[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

bool constantTimeEqual(const void* a, const void* b, std::size_t count)
{
    const auto* left = static_cast<const volatile std::uint8_t*>(a);
    const auto* right = static_cast<const volatile std::uint8_t*>(b);
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < count; ++i)
        difference |= static_cast<std::uint8_t>(left[i] ^ right[i]);
    return difference == 0;
}

std::string cryptoErrorText(const std::string& step, unsigned long code)
{
    std::string text = step + " failed";
    if (code != 0)
    {
        char number[32];
        std::snprintf(number, sizeof(number), " (0x%08lX)", code);
        text += number;
    }
    return text;
}

std::string cryptoErrorText(const std::string& step)
{
    return cryptoErrorText(step, ERR_peek_last_error());
}

bool Identity::readCertificate(std::string* error)
{
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    std::unique_ptr<X509, X509Free> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr) : nullptr);
    if (!certificate)
        return fail(error, "reading the certificate");

    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0)
        return fail(error, "reading the certificate");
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

    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> keyContext(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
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
    std::unique_ptr<EVP_PKEY, PkeyFree> key(rawKey);

    {
        // Secure memory is wiped when the BIO is freed, so the key's text leaves no copy behind.
        std::unique_ptr<BIO, BioFree> keyBio(BIO_new(BIO_s_secmem()));
        if (!keyBio || PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0,
                                                            nullptr, nullptr) != 1)
        {
            fail(error, "writing the key");
            return std::nullopt;
        }
        identity.keyPem = bioText(keyBio.get());
    }

    const std::string commonName = "Brovanelle " + hexEncode(identity.serverId.data(), 4);
    std::unique_ptr<X509, X509Free> certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        X509_set_pubkey(certificate.get(), key.get()) != 1)
    {
        fail(error, "key setup");
        return std::nullopt;
    }

    std::unique_ptr<X509_NAME, X509NameFree> name(X509_NAME_new());
    const auto* common = reinterpret_cast<const unsigned char*>(commonName.c_str());
    const auto* organisation = reinterpret_cast<const unsigned char*>("Brovanelle");
    if (!name || X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, common, -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, organisation, -1, -1, 0) != 1 ||
        X509_set_subject_name(certificate.get(), name.get()) != 1)
    {
        fail(error, "subject");
        return std::nullopt;
    }
    if (X509_set_issuer_name(certificate.get(), name.get()) != 1)
    {
        fail(error, "issuer");
        return std::nullopt;
    }

    // A positive, minimal DER integer of exactly 16 bytes: the first byte is neither 0 nor above 0x7F.
    std::uint8_t serial[16];
    randomBytes(serial, sizeof(serial));
    serial[0] = static_cast<std::uint8_t>(1 + serial[0] % 0x7F);
    std::unique_ptr<ASN1_INTEGER, Asn1IntegerFree> serialNumber(ASN1_INTEGER_new());
    if (!serialNumber || ASN1_STRING_set(serialNumber.get(), serial, sizeof(serial)) != 1 ||
        X509_set_serialNumber(certificate.get(), serialNumber.get()) != 1)
    {
        fail(error, "serial");
        return std::nullopt;
    }

    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(certificate.get()), "20250101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate.get()), "20491231235959Z") != 1)
    {
        fail(error, "validity");
        return std::nullopt;
    }

    std::unique_ptr<X509_EXTENSION, X509ExtensionFree> constraints(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "CA:FALSE"));
    if (!constraints || X509_add_ext(certificate.get(), constraints.get(), -1) != 1)
    {
        fail(error, "constraints");
        return std::nullopt;
    }

    std::unique_ptr<BIO, BioFree> certBio(BIO_new(BIO_s_mem()));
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
