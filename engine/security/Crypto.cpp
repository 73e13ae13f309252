/*
 * Hashing, keyed proofs, random draws and OpenSSL error text for the security code. The functions
 * that call into OpenSSL's generator, hash or HMAC take the one recursive mutex themselves, so
 * they work both alone and inside a caller that already holds it. Proofs and check codes are
 * computed over a fixed label followed by fixed-width fields.
 */
#include "engine/security/Crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brovanelle
{

namespace
{
constexpr char authLabel[] = "brovanelle-auth-v1";
constexpr char sasLabel[] = "brovanelle-sas-v1";
// The minus one drops the terminating NUL, so only the label's visible characters enter a message.
constexpr std::size_t authLabelSize = sizeof(authLabel) - 1;
constexpr std::size_t sasLabelSize = sizeof(sasLabel) - 1;
static_assert(authLabelSize == 18 && sasLabelSize == 17);

constexpr std::size_t largestDraw = 1024;
} // namespace

std::recursive_mutex& cryptoMutex()
{
    // Built on first use, which C++ makes thread-safe, so no start-up order matters. It must be
    // recursive: generateIdentity holds it while calling randomBytes and sha256, which lock it
    // again.
    static std::recursive_mutex mutex;
    return mutex;
}

void randomBytes(void* destination, std::size_t count)
{
    std::lock_guard<std::recursive_mutex> lock(cryptoMutex());
    auto* out = static_cast<unsigned char*>(destination);
    while (count > 0)
    {
        // The cap also keeps the cast to int in range. A request for 2500 bytes runs as 1024, 1024
        // and 452; a count of 0 draws nothing.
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
    // 82 bytes, with the fields at offsets 0, 18, 34 and 66. Each width is fixed, so no separators
    // are needed to keep two different inputs from giving the same message.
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
    // The first four bytes, big-endian, whatever the host's byte order. For 00 01 86 A5 the number
    // is 100005, its remainder is 5 and the text is "0005".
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

bool constantTimeEqual(const void* a, const void* b, std::size_t count)
{
    // Reading through volatile keeps the compiler from ending the loop early once a difference is
    // known.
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
    // Peeking leaves the code in the queue; openssl::fail clears it afterwards.
    return cryptoErrorText(step, ERR_peek_last_error());
}

} // namespace brovanelle
