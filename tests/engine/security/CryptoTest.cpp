#include "engine/security/Crypto.h"

#include "tests/support/HexBytes.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <thread>

namespace brovanelle
{
namespace
{

std::string hexOf(const Digest& digest)
{
    return hexEncode(digest.data(), digest.size());
}

using test::textBytes;

// Runs a shell command line and returns what it printed, errors included; `status` receives its exit
// status.
std::string run(const std::string& command, int* status = nullptr)
{
    return test::runCommand("(" + command + ") 2>&1", status);
}

// FIPS 180-2 appendix B and the empty message.
TEST(Sha256, KnownAnswers)
{
    struct Case
    {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexOf(sha256(c.message.data(), c.message.size())), c.digest) << c.message.substr(0, 20);
}

// The proof against an independent HMAC-SHA-256 (the openssl command line, itself pinned to RFC 4231
// below) over the label, server id, nonce and device id laid out by hand.
TEST(AuthProof, MatchesOpensslCommandLine)
{
    test::TempDir dir;
    std::uint8_t key[32], serverId[16], nonce[32], deviceId[16];
    for (int i = 0; i < 32; ++i)
    {
        key[i] = static_cast<std::uint8_t>(0xA0 + i);
        nonce[i] = static_cast<std::uint8_t>(i * 7);
    }
    for (int i = 0; i < 16; ++i)
    {
        serverId[i] = static_cast<std::uint8_t>(i);
        deviceId[i] = static_cast<std::uint8_t>(0xF0 - i);
    }
    std::string message = "brovanelle-auth-v1";
    message.append(reinterpret_cast<const char*>(serverId), 16);
    message.append(reinterpret_cast<const char*>(nonce), 32);
    message.append(reinterpret_cast<const char*>(deviceId), 16);
    ASSERT_EQ(message.size(), 82u);
    test::writeText(dir.file("message"), message);

    int status = -1;
    const std::string output = run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hexEncode(key, 32) +
                                       " -r " + dir.file("message"),
                                   &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(output.substr(0, 64), hexOf(authProof(key, serverId, nonce, deviceId)));

    // Every input takes part: a change in any one changes the proof.
    const Digest reference = authProof(key, serverId, nonce, deviceId);
    for (std::uint8_t* field : {key, serverId, nonce, deviceId})
    {
        field[0] ^= 1;
        EXPECT_NE(authProof(key, serverId, nonce, deviceId), reference);
        field[0] ^= 1;
    }
}

TEST(AuthProof, ReferenceCommandLineMeetsRfc4231)
{
    // RFC 4231 test case 2 ("Jefe", "what do ya want for nothing?").
    int status = -1;
    const std::string output =
        run("printf 'what do ya want for nothing?' | openssl dgst -sha256 -mac HMAC -macopt key:Jefe -r",
            &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(output.substr(0, 64), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Sas, DigitsFromDigest)
{
    struct Case
    {
        std::array<std::uint8_t, 4> head;
        const char* code;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x2A}, "0042"}, {{0x00, 0x00, 0x00, 0x00}, "0000"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "7295"}, // 4294967295 mod 10000, read unsigned
        {{0x00, 0x01, 0x86, 0xA0}, "0000"}, // 100000
        {{0x00, 0x00, 0x27, 0x0F}, "9999"},
    };
    for (const auto& c : cases)
    {
        Digest digest{};
        std::fill(digest.begin(), digest.end(), 0xEE); // bytes after the fourth do not count
        std::copy(c.head.begin(), c.head.end(), digest.begin());
        EXPECT_EQ(sasFromDigest(digest), c.code);
    }
}

TEST(Sas, HashesLabelAndFingerprint)
{
    std::uint8_t fingerprint[32];
    for (int i = 0; i < 32; ++i)
        fingerprint[i] = static_cast<std::uint8_t>(i);
    std::string message = "brovanelle-sas-v1";
    message.append(reinterpret_cast<const char*>(fingerprint), 32);
    ASSERT_EQ(message.size(), 49u);
    EXPECT_EQ(computeSas(fingerprint), sasFromDigest(sha256(message.data(), message.size())));
    EXPECT_EQ(computeSas(fingerprint).size(), 4u);
}

TEST(Base64Url, EncodesWithoutPaddingOrStandardCharacters)
{
    struct Case
    {
        Bytes bytes;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0xFB}, "-w"},
        {{0xFB, 0xFF}, "-_8"},
        {{0xFB, 0xFF, 0xBF}, "-_-_"},
        {textBytes("foobar"), "Zm9vYmFy"},
        {textBytes("fooba"), "Zm9vYmE"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(base64UrlEncode(c.bytes.data(), c.bytes.size()), c.text);
        EXPECT_EQ(base64UrlDecode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64Url, RoundTripsEveryLength)
{
    for (std::size_t n = 0; n < 70; ++n)
    {
        Bytes bytes(n);
        randomBytes(bytes.data(), n);
        const std::string text = base64UrlEncode(bytes.data(), n);
        EXPECT_EQ(text.size(), (4 * n + 2) / 3);
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
        EXPECT_EQ(base64UrlDecode(text), bytes);
    }
}

TEST(Base64Url, DecodeAcceptsAndRejects)
{
    struct Case
    {
        const char* text;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"+/8", Bytes{0xFB, 0xFF}},  // standard alphabet
        {"-_8=", Bytes{0xFB, 0xFF}}, // its own padding
        {"-w==", Bytes{0xFB}},
        {"-w=", Bytes{0xFB}},
        {"abcde", std::nullopt}, // length 1 modulo 4
        {"a", std::nullopt},
        {"a===", std::nullopt},
        {"====", std::nullopt},
        {"ab=c", std::nullopt}, // padding inside
        {"ab*c", std::nullopt},
        {"ab c", std::nullopt},
        {"ab\nc", std::nullopt},
        {"-w===", std::nullopt},
        {"\xC3\xA9xx", std::nullopt}, // not ASCII
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64UrlDecode(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(Hex, EncodesLowercase)
{
    const std::uint8_t bytes[] = {0x00, 0x0A, 0x1B, 0xFF};
    EXPECT_EQ(hexEncode(bytes, 4), "000a1bff");
    EXPECT_EQ(hexEncode(bytes, 0), "");
}

TEST(Hex, Decodes)
{
    struct Case
    {
        const char* text;
        std::size_t count;
        bool ok;
        Bytes expected; // the destination afterwards, which starts filled with 0xEE
    };
    const Case cases[] = {
        {"0A1b", 2, true, {0x0A, 0x1B}},
        {"ffFF", 2, true, {0xFF, 0xFF}},
        {"", 0, true, {}},
        {"0a1", 2, false, {0xEE, 0xEE}}, // wrong length: nothing written
        {"0a1b", 1, false, {0xEE}},
        {"0g", 1, false, {0xEE}},
        {"0a1g", 2, false, {0x0A, 0xEE}}, // the pairs before a bad digit stay decoded
        {"g00a", 2, false, {0xEE, 0xEE}},
        {"0x", 1, false, {0xEE}},
    };
    for (const auto& c : cases)
    {
        Bytes destination(c.count, 0xEE);
        EXPECT_EQ(hexDecode(c.text, destination.data(), c.count), c.ok) << c.text;
        EXPECT_EQ(destination, c.expected) << c.text;
    }
}

TEST(ConstantTimeEqual, ComparesWholeRange)
{
    const std::uint8_t a[] = {1, 2, 3, 4};
    const std::uint8_t b[] = {1, 2, 3, 5};
    const std::uint8_t c[] = {9, 2, 3, 4};
    EXPECT_TRUE(constantTimeEqual(a, a, 4));
    EXPECT_FALSE(constantTimeEqual(a, b, 4)); // differs only in the last byte
    EXPECT_FALSE(constantTimeEqual(a, c, 4));
    EXPECT_TRUE(constantTimeEqual(a, b, 3));
    EXPECT_TRUE(constantTimeEqual(a, c, 0));
}

TEST(CryptoErrorText, Forms)
{
    EXPECT_EQ(cryptoErrorText("validity", 0x0680007BUL), "validity failed (0x0680007B)");
    EXPECT_EQ(cryptoErrorText("serial", 0x2AUL), "serial failed (0x0000002A)");
    EXPECT_EQ(cryptoErrorText("subject", 0), "subject failed");
}

TEST(RandomBytes, FillsLargeAndEmptyRequests)
{
    std::vector<std::uint8_t> buffer(2500, 0);
    randomBytes(buffer.data(), buffer.size());
    // Each of the three draws (1024, 1024, 452) reaches its part of the buffer.
    for (std::size_t start : {0u, 1024u, 2048u})
    {
        const auto first = buffer.begin() + static_cast<long>(start);
        const auto last = start == 2048 ? buffer.end() : first + 1024;
        EXPECT_TRUE(std::any_of(first, last, [](std::uint8_t b) { return b != 0; })) << start;
    }
    std::uint8_t untouched = 0x5A;
    randomBytes(&untouched, 0);
    EXPECT_EQ(untouched, 0x5A);
}

TEST(CryptoMutex, IsRecursiveAndShared)
{
    std::lock_guard<std::recursive_mutex> outer(cryptoMutex());
    std::uint8_t bytes[8];
    randomBytes(bytes, sizeof(bytes)); // takes the same mutex again on this thread
    EXPECT_EQ(&cryptoMutex(), &cryptoMutex());
}

class GeneratedIdentity : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        auto generated = generateIdentity(&error);
        ASSERT_TRUE(generated.has_value()) << error;
        identity = new Identity(*generated);
        dir = new test::TempDir();
        test::writeText(dir->file("cert.pem"), identity->certPem);
        test::writeText(dir->file("key.pem"), identity->keyPem);
    }
    static void TearDownTestSuite()
    {
        delete identity;
        delete dir;
    }

    static std::string x509(const std::string& options)
    {
        int status = -1;
        const std::string output =
            run("openssl x509 -in " + dir->file("cert.pem") + " -noout " + options, &status);
        EXPECT_EQ(status, 0) << output;
        return output;
    }

    static Identity* identity;
    static test::TempDir* dir;
};
Identity* GeneratedIdentity::identity = nullptr;
test::TempDir* GeneratedIdentity::dir = nullptr;

TEST_F(GeneratedIdentity, NamesAndSignsItself)
{
    const std::string cn = "Brovanelle " + hexEncode(identity->serverId.data(), 4);
    EXPECT_EQ(x509("-subject -nameopt RFC2253"), "subject=O=Brovanelle,CN=" + cn + "\n");
    EXPECT_EQ(x509("-issuer -nameopt RFC2253"), "issuer=O=Brovanelle,CN=" + cn + "\n");
    // CN comes first in the encoded name.
    EXPECT_EQ(x509("-subject -nameopt compat"), "subject=/CN=" + cn + "/O=Brovanelle\n");

    int status = -1;
    const std::string verify =
        run("openssl verify -CAfile " + dir->file("cert.pem") + " -partial_chain " + dir->file("cert.pem"),
            &status);
    EXPECT_EQ(status, 0) << verify;
    EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
}

TEST_F(GeneratedIdentity, FieldsAsTheCommandLineSeesThem)
{
    const std::string text = x509("-text -certopt no_pubkey,no_sigdump");
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text;
    EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 2025 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Not After : Dec 31 23:59:59 2049 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Basic Constraints: \n                CA:FALSE"), std::string::npos) << text;

    // basicConstraints, not critical, is the only extension.
    const std::string extensions = x509("-ext subjectKeyIdentifier,authorityKeyIdentifier,keyUsage,"
                                        "extendedKeyUsage,subjectAltName,basicConstraints");
    EXPECT_EQ(extensions, "X509v3 Basic Constraints: \n    CA:FALSE\n");
    std::size_t count = 0;
    for (std::size_t at = text.find("X509v3 "); at != std::string::npos; at = text.find("X509v3 ", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << text; // the "X509v3 extensions:" heading and basic constraints

    const std::string key = run("openssl x509 -in " + dir->file("cert.pem") +
                                " -noout -pubkey | "
                                "openssl pkey -pubin -noout -text");
    EXPECT_NE(key.find("ASN1 OID: prime256v1"), std::string::npos) << key;
    EXPECT_NE(key.find("NIST CURVE: P-256"), std::string::npos) << key;
}

TEST_F(GeneratedIdentity, SerialIsSixteenPositiveBytes)
{
    const std::string line = x509("-serial"); // "serial=" and the hex digits of the integer
    ASSERT_EQ(line.rfind("serial=", 0), 0u);
    const std::string digits = line.substr(7, line.size() - 8);
    ASSERT_EQ(digits.size(), 32u) << line;
    std::uint8_t first = 0;
    ASSERT_TRUE(hexDecode(digits.substr(0, 2), &first, 1));
    EXPECT_GE(first, 0x01);
    EXPECT_LE(first, 0x7F);
}

TEST_F(GeneratedIdentity, FingerprintMatchesCommandLine)
{
    std::string expected;
    for (const char c : x509("-fingerprint -sha256"))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            expected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The output starts with "sha256 Fingerprint=": drop the digits of "sha256".
    EXPECT_EQ(expected.substr(expected.size() - 64), hexOf(identity->certFingerprint));

    Identity copy = *identity;
    copy.certFingerprint = {};
    ASSERT_TRUE(copy.readCertificate(nullptr));
    EXPECT_EQ(copy.certFingerprint, identity->certFingerprint);
}

TEST_F(GeneratedIdentity, KeyIsSec1AndMatchesCertificate)
{
    EXPECT_EQ(identity->keyPem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << identity->keyPem;
    int status = -1;
    const std::string check = run("openssl ec -in " + dir->file("key.pem") + " -check -noout", &status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_NE(check.find("EC Key valid."), std::string::npos) << check;

    const std::string fromKey = run("openssl ec -in " + dir->file("key.pem") + " -pubout 2>/dev/null");
    const std::string fromCert = run("openssl x509 -in " + dir->file("cert.pem") + " -noout -pubkey");
    EXPECT_EQ(fromKey, fromCert);
}

TEST(Identity, TwoGenerationsDiffer)
{
    auto a = generateIdentity(nullptr);
    auto b = generateIdentity(nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->serverId, b->serverId);
    EXPECT_NE(a->keyPem, b->keyPem);
    EXPECT_NE(a->certPem, b->certPem);
    EXPECT_NE(a->certFingerprint, b->certFingerprint);
}

TEST(Identity, SerialIsMinimalPositiveDer)
{
    // Enough certificates that a first random byte of 0x00 or 0x80..0xFF turns up many times.
    for (int i = 0; i < 300; ++i)
    {
        auto generated = generateIdentity(nullptr);
        ASSERT_TRUE(generated);
        BIO* bio = BIO_new_mem_buf(generated->certPem.data(), static_cast<int>(generated->certPem.size()));
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(certificate, nullptr);
        const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
        EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER); // positive
        ASSERT_EQ(ASN1_STRING_length(serial), 16);
        const std::uint8_t first = ASN1_STRING_get0_data(serial)[0];
        EXPECT_TRUE(first >= 0x01 && first <= 0x7F) << int(first);
        X509_free(certificate);
    }
}

TEST(Identity, ReadCertificateFailureKeepsFingerprint)
{
    struct Case
    {
        const char* name;
        std::string pem;
    };
    const Case cases[] = {
        {"empty", ""},
        {"garbage", "not a certificate"},
        {"bad body", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
    };
    for (const auto& c : cases)
    {
        Identity identity;
        identity.certPem = c.pem;
        identity.certFingerprint.fill(0x42);
        std::string error;
        EXPECT_FALSE(identity.readCertificate(&error)) << c.name;
        EXPECT_EQ(error.rfind("reading the certificate failed", 0), 0u) << error;
        EXPECT_EQ(identity.certFingerprint[0], 0x42);
    }
}

TEST(Identity, ConcurrentGenerationAndHashing)
{
    std::vector<std::thread> threads;
    std::vector<std::optional<Identity>> results(4);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back(
            [&results, i]
            {
                results[i] = generateIdentity(nullptr);
                std::uint8_t bytes[64];
                randomBytes(bytes, sizeof(bytes));
                sha256(bytes, sizeof(bytes));
            });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_TRUE(result.has_value());
}

} // namespace
} // namespace brovanelle
