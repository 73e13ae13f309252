#include "engine/security/Crypto.h"

#include "engine/security/TextEncoding.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace brovanelle
{
namespace
{

std::string hexOf(const Digest& digest)
{
    return hexEncode(digest.data(), digest.size());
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
    const std::string output = test::runCommandWithErrors(
        "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hexEncode(key, 32) + " -r " + dir.file("message"),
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
    const std::string output = test::runCommandWithErrors(
        "printf 'what do ya want for nothing?' | openssl dgst -sha256 -mac HMAC -macopt key:Jefe -r",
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

// Known answers computed outside this code base, with the openssl command line over the label and the
// fingerprint's 32 bytes, the code being the digest's first four bytes, big-endian, modulo 10000:
//   (printf 'brovanelle-sas-v1'; printf '\x00\x01...\x1f') | openssl dgst -sha256   -> cd8fbc09...
//   0xcd8fbc09 = 3448749065 -> "9065"; 32 x 00 -> 815a2fe7... -> "1367"; 32 x ff -> d574f68c... -> "2300"
TEST(Sas, KnownAnswers)
{
    struct Case
    {
        const char* what;
        std::array<std::uint8_t, 32> fingerprint;
        const char* code;
    };
    Case cases[] = {{"00 to 1f", {}, "9065"}, {"all 00", {}, "1367"}, {"all ff", {}, "2300"}};
    for (int i = 0; i < 32; ++i)
        cases[0].fingerprint[i] = static_cast<std::uint8_t>(i);
    cases[2].fingerprint.fill(0xFF);
    for (const Case& c : cases)
        EXPECT_EQ(computeSas(c.fingerprint.data()), c.code) << c.what;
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

// True when the thread of this process is asleep in the kernel's futex wait, as a thread blocked on a
// held mutex is.
bool waitsInFutex(pid_t thread)
{
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return file >> number && number == SYS_futex;
}

TEST(CryptoMutex, RandomBytesWaitsWhileAnotherThreadHoldsIt)
{
    using namespace std::chrono_literals;
    std::unique_lock<std::recursive_mutex> held(cryptoMutex());
    std::atomic<pid_t> drawer{0};
    std::atomic<bool> drawn{false};
    std::thread thread(
        [&]
        {
            drawer = static_cast<pid_t>(syscall(SYS_gettid));
            std::uint8_t bytes[8];
            randomBytes(bytes, sizeof(bytes));
            drawn = true;
        });
    // Either the draw went ahead without the mutex, or the drawing thread sleeps waiting for it.
    EXPECT_TRUE(test::eventually([&] { return drawn || (drawer != 0 && waitsInFutex(drawer)); }, 10s, 1ms));
    EXPECT_FALSE(drawn.load());
    held.unlock();
    thread.join();
    EXPECT_TRUE(drawn.load());
}

} // namespace
} // namespace brovanelle
