/*
 * Checks sealing and unsealing of bytes under a per-user key file, on the real file system below a
 * temporary folder. The fixture points XDG_CONFIG_HOME there before it makes the object under
 * test, so a test can read, replace or delete the key. The tests seal a value, alter the blob or
 * the key, then unseal: notSealed means the blob does not fit the key, unavailable means the key
 * could not be read. The last test forks processes that race to create the first key.
 */
#include "platform/DataProtection.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brovanelle::platform
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

class DataProtectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1), 0);
        protection = makeUserDataProtection();
    }

    std::string keyPath() const { return dir.file("config") + "/Brovanelle/sealing-key"; }

    Bytes sealed(const Bytes& plain)
    {
        Bytes blob;
        EXPECT_TRUE(protection->seal(plain, blob, nullptr));
        return blob;
    }

    // Declared before protection, so it is made first and destroyed last: the folder object
    // outlives the object that works in it.
    test::TempDir dir;
    std::unique_ptr<DataProtection> protection;
};

TEST_F(DataProtectionTest, RoundTripsAndNeverLooksLikeText)
{
    for (const std::size_t size : {0u, 1u, 32u, 1000u})
    {
        Bytes plain(size);
        for (std::size_t i = 0; i < size; ++i)
            plain[i] = static_cast<std::uint8_t>('A' + i % 26);
        const Bytes blob = sealed(plain);
        // Header 4, nonce 12, body as long as the plain bytes, tag 16: empty input gives 32 bytes,
        // 1000 bytes give 1032.
        ASSERT_EQ(blob.size(), 4 + 12 + size + 16);
        EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{'B', 'V', 'S', 0x01}));
        EXPECT_NE(blob, sealed(plain)); // a fresh nonce each time

        Bytes back;
        EXPECT_EQ(protection->unseal(blob, back, nullptr), DataProtection::Unsealed::ok);
        EXPECT_EQ(back, plain);
    }
}

TEST_F(DataProtectionTest, KeyFileAndFolderArePrivate)
{
    sealed({1, 2, 3});
    EXPECT_EQ(test::modeOf(keyPath()), 0600u);
    EXPECT_EQ(test::modeOf(dir.file("config") + "/Brovanelle"), 0700u);
    EXPECT_EQ(test::readText(keyPath()).size(), 32u);
}

TEST_F(DataProtectionTest, DamagedOrForeignBlobsDoNotUnseal)
{
    const Bytes plain(32, 0x33);
    const Bytes blob = sealed(plain);
    struct Case
    {
        const char* what;
        std::size_t at;
    };
    // For 32 plain bytes the blob has 64: header 0-3, nonce 4-15, body 16-47, tag 48-63. The
    // offsets flip one bit in each part.
    for (const Case c : {Case{"magic", 3}, Case{"nonce", 5}, Case{"body", 20}, Case{"tag", blob.size() - 1}})
    {
        Bytes damaged = blob;
        damaged[c.at] ^= 0x01;
        // Starts non-empty, so the check below shows that a failed unseal clears its output.
        Bytes back{9};
        EXPECT_EQ(protection->unseal(damaged, back, nullptr), DataProtection::Unsealed::notSealed) << c.what;
        EXPECT_TRUE(back.empty()) << c.what;
    }
    Bytes back;
    // One byte short of the smallest possible blob, 4 + 12 + 0 + 16 = 32.
    EXPECT_EQ(protection->unseal(Bytes(blob.begin(), blob.begin() + 31), back, nullptr),
              DataProtection::Unsealed::notSealed);
    EXPECT_EQ(protection->unseal(Bytes{'-', '-', '-', '-'}, back, nullptr),
              DataProtection::Unsealed::notSealed);

    // Another account: same blob, different key file.
    test::writeText(keyPath(), std::string(32, 'x'));
    // The same object sealed this blob earlier, so the result depends on the key being read from
    // the file again.
    EXPECT_EQ(protection->unseal(blob, back, nullptr), DataProtection::Unsealed::notSealed);
}

TEST_F(DataProtectionTest, MissingKeyMeansNotOursAndIsNotCreatedByUnsealing)
{
    const Bytes blob = sealed({1, 2, 3});
    ASSERT_EQ(unlink(keyPath().c_str()), 0);
    Bytes back;
    EXPECT_EQ(protection->unseal(blob, back, nullptr), DataProtection::Unsealed::notSealed);
    EXPECT_NE(access(keyPath().c_str(), F_OK), 0);
}

TEST_F(DataProtectionTest, UnreadableKeyIsUnavailableNotForeign)
{
    const Bytes blob = sealed({1, 2, 3});
    ASSERT_EQ(unlink(keyPath().c_str()), 0);
    ASSERT_EQ(mkdir(keyPath().c_str(), 0700), 0); // exists, cannot be read as a key
    Bytes back;
    std::string error;
    EXPECT_EQ(protection->unseal(blob, back, &error), DataProtection::Unsealed::unavailable);
    EXPECT_EQ(error, "cannot read " + keyPath());
    EXPECT_FALSE(protection->seal({1}, back, &error));
}

TEST_F(DataProtectionTest, ProcessesCreatingTheKeyAtOnceAgreeOnIt)
{
    // Each child seals its own text with a key it may have created itself; both blobs must open.
    constexpr int children = 4;
    pid_t pids[children];
    for (int i = 0; i < children; ++i)
    {
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0)
        {
            Bytes blob;
            const bool ok =
                makeUserDataProtection()->seal(Bytes(8, static_cast<std::uint8_t>(i)), blob, nullptr);
            test::writeText(dir.file("blob" + std::to_string(i)), std::string(blob.begin(), blob.end()));
            // _exit ends the child here, without the exit handlers and buffered output inherited
            // from the parent. Returning instead would let the child run on through the rest of
            // the test program.
            _exit(ok ? 0 : 1);
        }
    }
    for (const pid_t pid : pids)
    {
        int status = 0;
        // Every child must have exited before the blob files are read, or a file could still be
        // missing or half written.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < children; ++i)
    {
        const std::string text = test::readText(dir.file("blob" + std::to_string(i)));
        const Bytes blob(text.begin(), text.end());
        Bytes back;
        EXPECT_EQ(protection->unseal(blob, back, nullptr), DataProtection::Unsealed::ok) << i;
        EXPECT_EQ(back, Bytes(8, static_cast<std::uint8_t>(i)));
    }
}

} // namespace
} // namespace brovanelle::platform
