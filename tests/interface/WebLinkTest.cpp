// Links and download pages open through the platform's page opener: a stand-in xdg-open records what
// it was asked to open.
#include "interface/WebLink.h"
#include "interface/SiteAddresses.h"
#include "interface/UpdateCheck.h"

#include "tests/interface/InterfaceTestSupport.h"
#include "tests/support/FakeBrowser.h"

#include <gtest/gtest.h>

namespace
{

TEST(WebLink, ClickOpensTheLinkThroughThePageOpener)
{
    brovanelle::test::FakeBrowser browser;
    WebLink link("Get the app", juce::URL("https://apps.apple.com/app/id000?a=1&b=2"));
    link.triggerClick();
    brovanelle::test::runPendingMessages();
    EXPECT_EQ(browser.waitForCall(), "1\nhttps://apps.apple.com/app/id000?a=1&b=2\n");
}

TEST(WebLink, DownloadPagesOpenOnlyOnTheMakersSite)
{
    brovanelle::test::FakeBrowser browser;
    for (const char* url :
         {"https://elsewhere.example/Brovanelle/download", "http://tarnwick.com/Brovanelle/x",
          "https://tarnwick.com.example/x", "https://tarnwick.com/a b", "file:///etc/passwd"})
    {
        EXPECT_FALSE(isDownloadAddress(url)) << url;
        EXPECT_FALSE(openDownloadPage(url)) << url;
    }

    // With openPage replaced, a click has to pass the same address check as a direct call.
    WebLink update("Update available", juce::URL("https://elsewhere.example/x"));
    update.openPage = openDownloadPage;
    update.triggerClick();
    brovanelle::test::runPendingMessages();

    // The one accepted address comes last; a record holding it alone proves that the refused ones
    // opened nothing.
    ASSERT_TRUE(isDownloadAddress(downloadPageUrl));
    EXPECT_TRUE(openDownloadPage(downloadPageUrl));
    EXPECT_EQ(browser.waitForCall(), "1\n" + std::string(downloadPageUrl) + "\n")
        << "nothing else was opened";
}

} // namespace
