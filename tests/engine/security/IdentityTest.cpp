#include "engine/security/Identity.h"

#include "engine/security/TextEncoding.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <thread>
#include <vector>

namespace brovanelle
{
namespace
{

std::string hexOf(const Digest& digest)
{
    return hexEncode(digest.data(), digest.size());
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
        const std::string output = test::runCommandWithErrors(
            "openssl x509 -in " + dir->file("cert.pem") + " -noout " + options, &status);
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
    const std::string verify = test::runCommandWithErrors("openssl verify -CAfile " + dir->file("cert.pem") +
                                                              " -partial_chain " + dir->file("cert.pem"),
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

    const std::string key = test::runCommandWithErrors("openssl x509 -in " + dir->file("cert.pem") +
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
    const std::string check =
        test::runCommandWithErrors("openssl ec -in " + dir->file("key.pem") + " -check -noout", &status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_NE(check.find("EC Key valid."), std::string::npos) << check;

    const std::string fromKey =
        test::runCommandWithErrors("openssl ec -in " + dir->file("key.pem") + " -pubout 2>/dev/null");
    const std::string fromCert =
        test::runCommandWithErrors("openssl x509 -in " + dir->file("cert.pem") + " -noout -pubkey");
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
