// The page opener hands the address to xdg-open as one argument and opens nothing but https pages. A
// stand-in xdg-open first on the PATH records the arguments it was given.
#include "platform/WebPageOpener.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace std::chrono_literals;

namespace brovanelle::platform
{
namespace
{

TEST(WebPageOpener, OpensOnlyHttpsAddressesWithoutSpacesOrControlCharacters)
{
    const struct
    {
        const char* url;
        bool openable;
    } cases[] = {
        {"https://tarnwick.com/Brovanelle/download#linux", true},
        {"https://apps.apple.com/app/id000?x=1&y=2", true},
        {"https://x", true},
        {"https://", false},
        {"http://tarnwick.com/", false},
        {"HTTPS://tarnwick.com/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"-https://tarnwick.com/", false},
        {" https://tarnwick.com/", false},
        {"https://tarnwick.com/a b", false},
        {"https://tarnwick.com/a\n", false},
        {"https://tarnwick.com/a\t", false},
        {"https://tarnwick.com/\x7F", false},
        {"https://t\xC3\xA4rnwick.com/", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isOpenableWebAddress(c.url), c.openable) << '"' << c.url << '"';
}

// Puts a stand-in xdg-open first on the PATH while it lives.
class FakeBrowser
{
public:
    FakeBrowser() : oldPath(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")
    {
        const std::string script = dir.file("xdg-open");
        test::writeText(script, "#!/bin/sh\n"
                                "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.tmp\"\n"
                                "mv \"$0.tmp\" \"$0.called\"\n");
        chmod(script.c_str(), 0700);
        setenv("PATH", (dir.path().string() + ":" + oldPath).c_str(), 1);
    }
    ~FakeBrowser() { setenv("PATH", oldPath.c_str(), 1); }

    // What the last call was given: the argument count, then each argument on a line; empty when none
    // came within a few seconds.
    std::string waitForCall()
    {
        const std::string record = dir.file("xdg-open.called");
        if (!test::eventually([&] { return std::filesystem::exists(record); }, 5s, 5ms))
            return {};
        const std::string text = test::readText(record);
        std::filesystem::remove(record);
        return text;
    }

    test::TempDir dir;

private:
    const std::string oldPath;
};

TEST(WebPageOpener, HandsThePageToXdgOpenAsOneArgumentNeverToAShell)
{
    FakeBrowser browser;
    const std::string marker = browser.dir.file("shell-ran");
    // Each of these would do something in a shell: command substitution, a second command, a redirect.
    const std::string url = "https://tarnwick.com/x$(touch${IFS}" + marker + ")`touch${IFS}" + marker +
                            "`;touch${IFS}" + marker + "&>" + marker + "'\"";
    std::string error;
    ASSERT_TRUE(openWebPage(url, &error)) << error;
    EXPECT_EQ(browser.waitForCall(), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(WebPageOpener, RefusesOtherAddressesWithoutStartingAnything)
{
    FakeBrowser browser;
    for (const char* url : {"http://tarnwick.com/", "file:///etc/passwd", "--help", "https://a b"})
    {
        std::string error;
        EXPECT_FALSE(openWebPage(url, &error)) << url;
        EXPECT_EQ(error, "not an https address");
    }
    ASSERT_TRUE(openWebPage("https://tarnwick.com/ok"));
    EXPECT_EQ(browser.waitForCall(), "1\nhttps://tarnwick.com/ok\n") << "only the https page was opened";
}

} // namespace
} // namespace brovanelle::platform
