// The update check against a feed served on 127.0.0.1 (through the test seam for the feed address),
// with the per-user cache in a temporary folder.
#include "interface/UpdateCheck.h"
#include "interface/SiteAddresses.h"

#include "tests/interface/LocalHttpServer.h"
#include "tests/processor/ProcessorFixtures.h"
#include "tests/support/CaseName.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunCommand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using brovanelle::test::eventually;
using brovanelle::test::LocalHttpServer;

namespace
{

// Used both to build the feed's address and to check the request line the server received.
const juce::String feedPath = "/Brovanelle/version-linux.json";

TEST(UpdateCheckVersions, ComparesComponentByComponent)
{
    const struct
    {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"0.1.10", "0.1.8", true},   {"0.2", "0.1.8", true},
        {"1", "0.9.9", true},        {"0.01.9", "0.1.8", true},
        {"1..2", "1.0.1", true},     {"0.1.8", "0.1.8", false},
        {"0.1.8.0", "0.1.8", false}, {"0.1.7.9", "0.1.8", false},
        {"", "0.1.8", false},        {"", "", false},
        {"0.1.9", "", true},         {"1.", "1", false},
        {"0.1.8.1", "0.1.8", true},  {"0.1", "0.1.8", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isNewerVersion(c.candidate, c.current), c.newer)
            << '"' << c.candidate << "\" against \"" << c.current << '"';
}

TEST(UpdateCheckCache, IsStaleFromADayOnAndWhenStampedInTheFuture)
{
    // A fixed time keeps the limits exact. A day is 86400000 milliseconds: an age of 86399999 is
    // still fresh and one more is stale. A stamp ahead of now has a negative age, which a plain
    // test for "older than a day" would take for fresh.
    const std::int64_t now = 1'700'000'000'000;
    const struct
    {
        const char* name;
        std::int64_t checked;
        bool stale;
    } cases[] = {
        {"no stamp", 0, true},
        {"a negative stamp", -5, true},
        {"checked just now", now, false},
        {"a day less one millisecond ago", now - 86399999, false},
        {"exactly a day ago", now - 86400000, true},
        {"a week ago", now - 7 * 86400000LL, true},
        {"one millisecond ahead", now + 1, true},
        {"an hour ahead", now + 3600000, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isUpdateCacheStale(c.checked, now), c.stale) << c.name;
}

// A private per-user folder, a local feed, and no proxy between the check and it.
class UpdateCheckTest : public ::testing::Test
{
protected:
    // The members are built before this body runs, so the server already has an address to give.
    // The proxy variables are removed in both spellings because a proxy set in the developer's
    // environment could otherwise take the request. These changes last for the rest of the
    // process.
    UpdateCheckTest()
    {
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        setenv("no_proxy", "127.0.0.1", 1);
        UpdateCheck::setFeedUrlForTesting(server.url(feedPath.toStdString()));
    }
    // The feed address is static and would outlive the fixture, so it is replaced while the server
    // it points to still exists.
    ~UpdateCheckTest() override { UpdateCheck::setFeedUrlForTesting({}); }

    juce::File cacheFile() const { return UpdateCheck::updateCacheFile(); }

    // Without a stamp the "checked" property is left out altogether, which is a different case
    // from a stamp of 0. The ASSERT leaves this helper alone; the calling test carries on after a
    // failed write.
    void writeCache(std::optional<std::int64_t> checked, const juce::String& version, const juce::String& url)
    {
        juce::DynamicObject::Ptr entry(new juce::DynamicObject());
        // juce::int64 and std::int64_t can be different types of the same size, and the cast picks
        // the right constructor of juce::var.
        if (checked)
            entry->setProperty("checked", static_cast<juce::int64>(*checked));
        entry->setProperty("version", version);
        entry->setProperty("url", url);
        ASSERT_TRUE(cacheFile().replaceWithText(juce::JSON::toString(juce::var(entry.get()))));
    }

    static std::int64_t now() { return juce::Time::currentTimeMillis(); }

    // The shared check, once the fetch it may have started has ended.
    static std::shared_ptr<UpdateCheck> settledCheck()
    {
        auto check = UpdateCheck::getShared();
        // An ASSERT cannot be used in a function that returns a value, so a timeout is recorded
        // and the check is returned with its thread still running. The 15 seconds have to be
        // longer than the connection's own timeout, which one test below waits for.
        EXPECT_TRUE(eventually([&] { return !check->isThreadRunning(); }, 15s, 5ms));
        return check;
    }

    // Declared before the server, so it is destroyed after it.
    brovanelle::test::ScopedUserFolder folder;
    LocalHttpServer server;
};

TEST_F(UpdateCheckTest, FetchesOnlyWhenTheCacheIsMissingOrADayOld)
{
    // The age is subtracted from now, so a negative one gives a stamp in the future: -3600000
    // becomes an hour ahead, which must fetch.
    const struct
    {
        const char* name;
        std::optional<std::int64_t> ageMs; // nothing: no "checked" at all
        bool writeFile;
        bool fetches;
    } cases[] = {
        {"no cache file", std::nullopt, false, true},
        {"no checked stamp", std::nullopt, true, true},
        {"checked an hour ago", 3600000, true, false},
        {"checked a day and a minute ago", 86400000 + 60000, true, true},
        {"checked an hour in the future", -3600000, true, true},
    };
    server.answerWith(R"({"version":"0.2.0","url":"https://tarnwick.com/Brovanelle/new"})");
    for (const auto& c : cases)
    {
        // Starts without the file, so a case that writes none does not see what the previous one
        // left.
        cacheFile().deleteFile();
        if (c.writeFile)
            writeCache(c.ageMs ? std::optional<std::int64_t>(now() - *c.ageMs) : std::nullopt, "0.1.8",
                       "https://tarnwick.com/Brovanelle/old");
        // The server counts requests over the whole test, so a case is judged by the increase.
        const int before = server.requests();
        {
            // The inner block releases the check before the next case. If it stayed alive,
            // getShared would return it again and the new cache file would not be read.
            const auto check = settledCheck();
            EXPECT_EQ(server.requests() - before, c.fetches ? 1 : 0) << c.name;
            // Without a fetch the answer comes from the cached 0.1.8, the version of this build,
            // so nothing is offered.
            EXPECT_EQ(check->getAvailableUpdate().version, c.fetches ? "0.2.0" : "") << c.name;
        }
    }
    EXPECT_EQ(server.lastRequestLine(), "GET " + feedPath.toStdString() + " HTTP/1.1");
}

TEST_F(UpdateCheckTest, CacheThatIsNotJsonIsStale)
{
    // Text that does not parse yields no stamp, so the check must fetch just as it does without a
    // file.
    ASSERT_TRUE(cacheFile().replaceWithText("<html>not json</html>"));
    server.answerWith(R"({"version":"0.1.9"})");
    const auto check = settledCheck();
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(check->getAvailableUpdate().version, "0.1.9");
}

TEST_F(UpdateCheckTest, FreshCacheAnswersAtOnceAndItsAddressIsCheckedLikeAFetchedOne)
{
    // An unacceptable address does not suppress the update: the version is still offered, with the
    // download page in place of the address. The look-alike host begins with the site's full name
    // and goes on with ".example", so comparing just the beginning of the host would let it
    // through. A version that is not newer gives neither version nor address.
    const struct
    {
        const char* name;
        const char* version;
        const char* url;
        const char* answerVersion;
        const char* answerUrl;
    } cases[] = {
        {"newer, no address", "0.2.0", "", "0.2.0", downloadPageUrl},
        {"newer, on the site", "0.2.0", "https://tarnwick.com/Brovanelle/beta", "0.2.0",
         "https://tarnwick.com/Brovanelle/beta"},
        {"the current version", "0.1.8", "https://tarnwick.com/Brovanelle/beta", "", ""},
        {"older", "0.1.7", "", "", ""},
        {"another host", "0.2.0", "https://tarnwick.example/Brovanelle/beta", "0.2.0", downloadPageUrl},
        {"a look-alike host", "0.2.0", "https://tarnwick.com.example/x", "0.2.0", downloadPageUrl},
        {"plain http on the site", "0.2.0", "http://tarnwick.com/Brovanelle/beta", "0.2.0", downloadPageUrl},
        {"a space in the address", "0.2.0", "https://tarnwick.com/a b", "0.2.0", downloadPageUrl},
        {"a line break in the address", "0.2.0", "https://tarnwick.com/a\n--x", "0.2.0", downloadPageUrl},
    };
    for (const auto& c : cases)
    {
        // A stamp one minute old is fresh, so no fetch may start.
        writeCache(now() - 60000, c.version, juce::String::fromUTF8(c.url));
        // Taken directly, not through settledCheck, because the point is that no thread runs in
        // the first place. The check ends with this pass of the loop, and the next pass gets one
        // that reads the rewritten file.
        const auto check = UpdateCheck::getShared();
        EXPECT_FALSE(check->isThreadRunning()) << c.name;
        const auto update = check->getAvailableUpdate();
        EXPECT_EQ(update.version, juce::String(c.answerVersion)) << c.name;
        EXPECT_EQ(update.url, juce::String(c.answerUrl)) << c.name;
    }
    EXPECT_EQ(server.requests(), 0);
}

struct FeedCase
{
    const char* name;
    // A std::string because the UTF-16 body contains zero bytes, at which a plain character
    // pointer would end.
    std::string body;
    bool accepted;
    const char* version; // stored, when accepted
    const char* url;
};

// Lets GoogleTest show the case's name in its messages instead of the bytes of the struct.
void PrintTo(const FeedCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdateFeed : public UpdateCheckTest, public ::testing::WithParamInterface<FeedCase>
{
};

// The text as UTF-16, little-endian, after its byte order mark.
std::string utf16WithByteOrderMark(const std::string& ascii)
{
    // Puts a zero byte after each character, which is right for ASCII alone: "{" becomes 7B 00.
    std::string bytes = "\xFF\xFE";
    for (const char c : ascii)
    {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// Builds valid JSON of exactly totalBytes by putting spaces before the closing brace: the start,
// then totalBytes less the start's size less 1 in spaces, then one brace. Since the brace is the
// last byte, a body cut short would no longer parse. totalBytes must be larger than the start, or
// the unsigned subtraction wraps.
std::string paddedFeed(std::size_t totalBytes)
{
    const std::string start = R"({"version":"0.3.0","url":"https://tarnwick.com/Brovanelle/d")";
    std::string body = start + std::string(totalBytes - start.size() - 1, ' ') + "}";
    return body;
}

TEST_P(UpdateFeed, AcceptsOnlyAValidVersionAndCachesWhatItAccepted)
{
    const auto& c = GetParam();
    // A stamp of 1000 is one second after the epoch, so the cache is stale and the fetch is
    // certain to start.
    writeCache(1000, "0.1.0", "https://tarnwick.com/Brovanelle/old");
    const auto before = cacheFile().loadFileAsString();
    server.answerWith(c.body);
    // Taken before the check exists, so the stamp it writes cannot be earlier.
    const auto startedAt = now();

    const auto check = settledCheck();
    ASSERT_EQ(server.requests(), 1);
    const auto update = check->getAvailableUpdate();
    const auto cache = juce::JSON::parse(cacheFile());
    // A refused answer must not renew the stamp either. The comparison covers the whole file, so
    // the cache remains stale and a later check can fetch again.
    if (!c.accepted)
    {
        EXPECT_EQ(update.version, "");
        EXPECT_EQ(cacheFile().loadFileAsString(), before) << "a refused answer leaves the cache as it was";
        return;
    }
    // Accepting and offering are separate: a feed with 0.1.8 is valid and gets cached, but it is
    // not newer than this build, so the check offers nothing.
    const bool offered = isNewerVersion(c.version, UpdateCheck::currentVersion);
    EXPECT_EQ(update.version, juce::String(offered ? c.version : ""));
    EXPECT_EQ(update.url, juce::String(offered ? c.url : ""));
    // The object belongs to `cache`, which has to outlive this pointer and the properties read
    // through it.
    auto* entry = cache.getDynamicObject();
    ASSERT_NE(entry, nullptr);
    const auto& properties = entry->getProperties();
    // The properties are checked by number, order and value, so an added or reordered one fails
    // here.
    ASSERT_EQ(properties.size(), 3);
    EXPECT_EQ(properties.getName(0).toString(), "checked");
    EXPECT_EQ(properties.getName(1).toString(), "version");
    EXPECT_EQ(properties.getName(2).toString(), "url");
    EXPECT_GE(static_cast<juce::int64>(properties["checked"]), startedAt);
    EXPECT_EQ(properties["version"].toString(), juce::String(c.version));
    EXPECT_EQ(properties["url"].toString(), juce::String(c.url));
    // The file is written over several lines, with a carriage return before the line feed.
    EXPECT_TRUE(cacheFile().loadFileAsString().contains("\r\n"));
}

// Refused cases have an empty version and address, which the test does not look at. The two padded
// bodies pin the limit as inclusive: maxFeedBytes is accepted and one byte more is refused. The
// function at the end turns the case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFeed,
    ::testing::Values(
        FeedCase{"trimmed version on the site",
                 R"({"version":" 0.1.9 ","url":" https://tarnwick.com/Brovanelle/get "})", true, "0.1.9",
                 "https://tarnwick.com/Brovanelle/get"},
        FeedCase{"beta suffix", R"({"version":"1.0-beta","url":"https://tarnwick.com/x"})", false, "", ""},
        FeedCase{"leading v", R"({"version":"v0.2.0"})", false, "", ""},
        FeedCase{"plain http download address", R"({"version":"0.2.0","url":"http://tarnwick.com/x"})", true,
                 "0.2.0", downloadPageUrl},
        FeedCase{"foreign download address", R"({"version":"0.2.0","url":"https://elsewhere.example/x"})",
                 true, "0.2.0", downloadPageUrl},
        FeedCase{"no download address", R"({"version":"0.2.0"})", true, "0.2.0", downloadPageUrl},
        FeedCase{"same version as this build", R"({"version":"0.1.8"})", true, "0.1.8", downloadPageUrl},
        FeedCase{"UTF-8 byte order mark before the object",
                 "\xEF\xBB\xBF"
                 R"({"version":"0.2.2","url":"https://tarnwick.com/Brovanelle/bom"})",
                 true, "0.2.2", "https://tarnwick.com/Brovanelle/bom"},
        FeedCase{"UTF-16 with its byte order mark",
                 utf16WithByteOrderMark(R"({"version":"0.2.3","url":"https://tarnwick.com/Brovanelle/w"})"),
                 true, "0.2.3", "https://tarnwick.com/Brovanelle/w"},
        FeedCase{"not JSON", "<html><body>503 Service Unavailable</body></html>", false, "", ""},
        FeedCase{"JSON that is not an object", R"(["0.2.0"])", false, "", ""},
        FeedCase{"no version", R"({"url":"https://tarnwick.com/x"})", false, "", ""},
        FeedCase{"body at the size bound", paddedFeed(UpdateCheck::maxFeedBytes), true, "0.3.0",
                 "https://tarnwick.com/Brovanelle/d"},
        FeedCase{"body one byte past the bound", paddedFeed(UpdateCheck::maxFeedBytes + 1), false, "", ""}),
    [](const auto& test) { return brovanelle::test::caseName(test.param.name); });

TEST_F(UpdateCheckTest, ServerThatNeverAnswersLeavesEverythingAsItWas)
{
    writeCache(1000, "0.1.0", "https://tarnwick.com/Brovanelle/old");
    const auto before = cacheFile().loadFileAsString();
    server.setMode(LocalHttpServer::Mode::neverAnswer);
    const auto check = settledCheck(); // the connection gives up by itself
    // The request did arrive, so the missing update comes from the missing answer and not from a
    // fetch that was skipped.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(check->getAvailableUpdate().version, "");
    EXPECT_EQ(cacheFile().loadFileAsString(), before);
}

TEST_F(UpdateCheckTest, ReleasingTheLastCheckNeverWaitsForAHangingFetch)
{
    writeCache(1000, "0.1.0", "https://tarnwick.com/Brovanelle/old");
    const auto before = cacheFile().loadFileAsString();
    server.setMode(LocalHttpServer::Mode::trickle); // a body that never ends, too fast to time out
    auto check = UpdateCheck::getShared();
    // Waits until the server has the request; released earlier, the check might have no fetch
    // under way to be held up by.
    ASSERT_TRUE(eventually([&] { return server.requests() == 1; }, 5s, 5ms));

    // As the host's message thread closing the last editor.
    std::atomic<bool> released{false};
    // The release runs on a thread of its own so that this one can time it. From here until the
    // join, `check` belongs to that thread.
    std::thread closer(
        [&]
        {
            check.reset();
            released = true;
        });
    // An EXPECT, so that a failure still reaches the join below; destroying a thread that has not
    // been joined ends the process.
    EXPECT_TRUE(eventually([&] { return released.load(); }, 3s, 1ms))
        << "releasing the check waited for the fetch";
    closer.join();
    // The server sees the connection close, which shows that the fetch was stopped and not merely
    // left running.
    EXPECT_TRUE(eventually([&] { return server.hangUps() == 1; }, 5s, 5ms)) << "the fetch was not cancelled";
    EXPECT_EQ(cacheFile().loadFileAsString(), before);

    // The next user gets a new check, which reads the cache again.
    writeCache(now(), "0.4.0", "");
    EXPECT_EQ(UpdateCheck::getShared()->getAvailableUpdate().version, "0.4.0");
}

TEST_F(UpdateCheckTest, SharedWhileAliveAndMadeAnewAfterTheLastRelease)
{
    writeCache(now(), "0.2.0", "");
    auto first = UpdateCheck::getShared();
    auto second = UpdateCheck::getShared();
    EXPECT_EQ(first, second);
    first.reset();
    // Both pointers have to go: while one is held, getShared keeps returning the same check with
    // the version it has already read.
    second.reset();

    writeCache(now(), "0.3.0", "");
    EXPECT_EQ(UpdateCheck::getShared()->getAvailableUpdate().version, "0.3.0");
    // Both caches were fresh when read, so making a second check costs no request.
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(UpdateCheckTest, AtMostOneFetchADayAcrossChecksAndProcesses)
{
    server.answerWith(R"({"version":"0.2.1","url":"https://tarnwick.com/Brovanelle/get"})");
    // Waits for the fetch to end and then drops the check, so what the next one knows must come
    // from the cache file.
    settledCheck().reset();
    ASSERT_EQ(server.requests(), 1);

    EXPECT_EQ(settledCheck()->getAvailableUpdate().version, "0.2.1");
    // The probe is a process of its own and shares no memory with this one. XDG_CONFIG_HOME points
    // it to the same folder, which leaves the cache file as the way it can learn of 0.2.1 without
    // a fetch.
    const auto printed =
        brovanelle::test::runCommand("XDG_CONFIG_HOME='" + folder.dir.path().string() + "' '" +
                                     UPDATE_CHECK_PROBE + "' '" + server.url(feedPath.toStdString()) + "'");
    EXPECT_EQ(printed, "0.2.1 https://tarnwick.com/Brovanelle/get\n");
    // Still the first request: neither the second check here nor the probe, which was given the
    // same feed address, asked the server again.
    EXPECT_EQ(server.requests(), 1);
}

} // namespace
