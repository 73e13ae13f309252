/*
 * Runs the folder, file and lock helpers on real files in a temporary folder that each test makes
 * for itself, and judges them by what the system then reports: permission bits, existence, content
 * and flock results. Folders are expected at 0700, new stores and lock files at 0600. Failures are
 * provoked by putting something in the way, such as a folder where a file should go, and the
 * checks then look at what was left behind as well as at the returned value.
 */
#include "platform/FileSystem.h"
#include "platform/FileLock.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brovanelle::platform
{
namespace
{

using test::modeOf;

TEST(FileSystem, NamesTheFolderHoldingAPath)
{
    // The path is cut at its last slash and not tidied: "a/b/" gives "a/b", and "a//b" keeps one
    // slash as "a/". Without a slash the answer is ".".
    const struct
    {
        const char* path;
        const char* parent;
    } cases[] = {
        {"x", "."},   {"", "."},       {"/x", "/"},        {"/", "/"},
        {"a/b", "a"}, {"a/b/", "a/b"}, {"/a/b/c", "/a/b"}, {"a//b", "a/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parentFolder(c.path), c.parent) << '"' << c.path << '"';
}

TEST(FileSystem, CreatesNestedPrivateFolders)
{
    test::TempDir dir;
    const std::string nested = dir.file("a/b/c");
    EXPECT_TRUE(createFolders(nested));
    EXPECT_TRUE(createFolders(nested)); // already there
    EXPECT_EQ(modeOf(dir.file("a")), 0700u);
    EXPECT_EQ(modeOf(nested), 0700u);

    std::ofstream(dir.file("file")) << "x";
    EXPECT_FALSE(createFolders(dir.file("file/sub")));
}

TEST(FileSystem, ReplacesContentPrivately)
{
    test::TempDir dir;
    const std::string path = dir.file("store");
    const std::string temporary = path + ".tmp";
    // The leftover is longer than "new" and readable by everyone, so writing over it without
    // truncating would leave a tail, and keeping its mode would fail the 0600 check.
    std::ofstream(temporary) << "an older, longer leftover";
    ASSERT_EQ(chmod(temporary.c_str(), 0644), 0);

    ASSERT_EQ(replaceFileContent(path, temporary, "new"), ReplaceResult::ok);
    std::string content;
    ASSERT_EQ(readWholeFile(path, content), ReadResult::ok);
    EXPECT_EQ(content, "new");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_NE(access(temporary.c_str(), F_OK), 0);
}

TEST(FileSystem, ReportsFailures)
{
    test::TempDir dir;
    // Starts filled, so the check below can tell clearing from leaving alone.
    std::string content = "kept";
    EXPECT_EQ(readWholeFile(dir.file("none"), content), ReadResult::missing);
    EXPECT_TRUE(content.empty());
    EXPECT_EQ(readWholeFile(dir.path().string(), content), ReadResult::failed); // a folder

    // A folder cannot be opened for writing, so the attempt ends before the target is created.
    ASSERT_EQ(mkdir(dir.file("store.tmp").c_str(), 0700), 0);
    EXPECT_EQ(replaceFileContent(dir.file("store"), dir.file("store.tmp"), "x"), ReplaceResult::writeFailed);
    EXPECT_NE(access(dir.file("store").c_str(), F_OK), 0);

    // A folder in the way of the rename.
    ASSERT_EQ(mkdir(dir.file("target").c_str(), 0700), 0);
    std::ofstream(dir.file("target/inside")) << "x";
    EXPECT_EQ(replaceFileContent(dir.file("target"), dir.file("other.tmp"), "x"),
              ReplaceResult::replaceFailed);
}

TEST(FileSystem, MovesAsideToTheFirstFreeNameWithoutReplacingAny)
{
    test::TempDir dir;
    const std::string path = dir.file("settings");
    // Taken already: the first one and a folder of the second name; the third is free.
    test::writeText(path + ".damaged-1", "older");
    ASSERT_TRUE(createFolders(path + ".damaged-2"));
    test::writeText(path, "damaged");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(moveAside(path, ".damaged-"), path + ".damaged-3");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(test::readText(path + ".damaged-3"), "damaged");
    EXPECT_EQ(modeOf(path + ".damaged-3"), 0640u) << "kept as it was";
    EXPECT_EQ(test::readText(path + ".damaged-1"), "older");
    EXPECT_TRUE(std::filesystem::is_directory(path + ".damaged-2"));

    // Nothing to move, and no name that can be made beside it.
    EXPECT_EQ(moveAside(path, ".damaged-"), "");
    // A name of 255 bytes is the longest that common Linux file systems take, so the file can
    // exist but no suffix fits. It must then stay where it is.
    const std::string longest = dir.file(std::string(255, 'x'));
    test::writeText(longest, "damaged");
    EXPECT_EQ(moveAside(longest, ".damaged-"), "");
    EXPECT_EQ(test::readText(longest), "damaged");
}

TEST(FileLock, ExcludesOtherOpenFilesAndReleases)
{
    test::TempDir dir;
    const std::string path = dir.file("store.lock");
    {
        FileLock lock;
        ASSERT_TRUE(lock.lock(path));
        EXPECT_EQ(modeOf(path), 0600u);
        const int other = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        // LOCK_NB returns an error at once; without it a held lock would block the test for good.
        EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0); // same process, other open file: excluded
        lock.unlock();
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        close(other);
    }
    FileLock lock;
    // The lock file is created when needed, but not the folder around it.
    EXPECT_FALSE(lock.lock(dir.file("missing-folder/store.lock")));
}

} // namespace
} // namespace brovanelle::platform
