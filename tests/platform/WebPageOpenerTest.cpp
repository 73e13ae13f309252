// The page opener hands the address to xdg-open as one argument and opens nothing but https pages. A
// stand-in xdg-open first on the PATH records the arguments it was given.
#include "platform/WebPageOpener.h"

#include "tests/support/FakeBrowser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>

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

using test::FakeBrowser;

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

// The PATH while it lives: its own folder, which holds setsid (so that only xdg-open is missing), then
// `more` when given.
class OnlyPath
{
public:
    explicit OnlyPath(const std::string& more = {})
        : oldPath(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")
    {
        std::filesystem::create_symlink(findSetsid(), dir.file("setsid"));
        setenv("PATH", (dir.path().string() + (more.empty() ? "" : ":" + more)).c_str(), 1);
    }
    ~OnlyPath() { setenv("PATH", oldPath.c_str(), 1); }

    test::TempDir dir;

private:
    static std::string findSetsid()
    {
        for (const char* candidate : {"/usr/bin/setsid", "/bin/setsid"})
            if (std::filesystem::exists(candidate))
                return candidate;
        return "setsid";
    }

    const std::string oldPath;
};

TEST(WebPageOpener, ReportsThatNoXdgOpenCouldBeStarted)
{
    const struct
    {
        const char* description;
        std::function<void(const test::TempDir&)> prepare;
    } cases[] = {
        {"none on the PATH", [](const test::TempDir&) {}},
        {"one that may not be run",
         [](const test::TempDir& dir)
         {
             test::writeText(dir.file("xdg-open"), "#!/bin/sh\nexit 0\n");
             chmod(dir.file("xdg-open").c_str(), 0600);
         }},
        {"a folder of that name",
         [](const test::TempDir& dir) { std::filesystem::create_directory(dir.file("xdg-open")); }},
    };
    for (const auto& c : cases)
    {
        OnlyPath path;
        c.prepare(path.dir);
        std::string error;
        EXPECT_FALSE(openWebPage("https://tarnwick.com/ok", &error)) << c.description;
        EXPECT_NE(error.find("xdg-open"), std::string::npos) << c.description << ": " << error;
    }
}

TEST(WebPageOpener, StartsTheFirstXdgOpenThatCanBeRun)
{
    FakeBrowser browser;
    // Looked up as a shell looks a program up: one that may not be run is passed over.
    OnlyPath path(browser.dir.path().string() + ":/usr/bin:/bin");
    test::writeText(path.dir.file("xdg-open"), "#!/bin/sh\nexit 0\n");
    chmod(path.dir.file("xdg-open").c_str(), 0600);
    std::string error;
    ASSERT_TRUE(openWebPage("https://tarnwick.com/ok", &error)) << error;
    EXPECT_EQ(browser.waitForCall(), "1\nhttps://tarnwick.com/ok\n");
}

} // namespace
} // namespace brovanelle::platform
