// The page opener hands the address to xdg-open as one argument and opens nothing but https pages. A
// stand-in xdg-open first on the PATH records the arguments it was given.
#include "platform/WebPageOpener.h"

#include "tests/support/FakeBrowser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

} // namespace
} // namespace brovanelle::platform
