#include "interface/UpdateCheck.h"

#include "interface/SiteAddresses.h"
#include "platform/SystemInfo.h"
#include "platform/WebPageOpener.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace
{
constexpr std::uint64_t maxFreshAgeMs = 86399999;
constexpr int connectionTimeoutMs = 3000;
constexpr int maxRedirects = 3;

std::mutex feedUrlMutex;
juce::String feedUrlForTesting; // guarded by feedUrlMutex

juce::String feedUrlForNewChecks()
{
    const std::lock_guard<std::mutex> hold(feedUrlMutex);
    return feedUrlForTesting.isNotEmpty() ? feedUrlForTesting : juce::String(updateFeedUrl);
}

// The address an answer offers: its own when it is a download page on the maker's site, else the
// compiled-in one. Cached answers go through here as well as fetched ones.
juce::String checkedDownloadAddress(const juce::String& url)
{
    return isDownloadAddress(url) ? url : juce::String(downloadPageUrl);
}

// The whole body, or nothing when the transfer failed, was cancelled or grew past the bound. Decoded as
// JUCE's readEntireStreamAsString decodes it: a leading byte order mark is dropped (a UTF-16 one says
// how to read the rest), and bytes that are not UTF-8 are read as Windows-1252.
std::optional<juce::String> readFeedBody(juce::WebInputStream& stream)
{
    juce::MemoryBlock body;
    char buffer[4096];
    for (;;)
    {
        const int got = stream.read(buffer, static_cast<int>(sizeof(buffer)));
        if (got <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(got));
        if (body.getSize() > static_cast<std::size_t>(UpdateCheck::maxFeedBytes))
            return std::nullopt;
    }
    if (stream.isError())
        return std::nullopt;
    return juce::String::createStringFromData(body.getData(), static_cast<int>(body.getSize()));
}

bool isVersionText(const juce::String& version)
{
    return version.isNotEmpty() && version.containsOnly("0123456789.");
}
} // namespace

bool isNewerVersion(const juce::String& candidate, const juce::String& current)
{
    if (candidate.isEmpty())
        return false;
    const auto a = juce::StringArray::fromTokens(candidate, ".", "");
    const auto b = juce::StringArray::fromTokens(current, ".", "");
    for (int i = 0; i < std::max(a.size(), b.size()); ++i)
    {
        const int left = i < a.size() ? a[i].getIntValue() : 0;
        const int right = i < b.size() ? b[i].getIntValue() : 0;
        if (left != right)
            return left > right;
    }
    return false;
}

bool isUpdateCacheStale(std::int64_t checkedMs, std::int64_t nowMs)
{
    // An unsigned age: a stamp in the future wraps to a huge age.
    return checkedMs <= 0 ||
           static_cast<std::uint64_t>(nowMs) - static_cast<std::uint64_t>(checkedMs) > maxFreshAgeMs;
}

bool isDownloadAddress(const juce::String& url)
{
    return url.startsWith(siteUrlPrefix) && brovanelle::platform::isOpenableWebAddress(url.toStdString());
}

bool openDownloadPage(const juce::String& url)
{
    return isDownloadAddress(url) && brovanelle::platform::openWebPage(url.toStdString());
}

// The module's one live check.
struct UpdateCheck::SharedUpdateCheck
{
    static SharedUpdateCheck& get()
    {
        static SharedUpdateCheck holder;
        return holder;
    }

    juce::SpinLock lock;
    std::weak_ptr<UpdateCheck> instance; // guarded by lock
};

// Released checks whose cancelled fetch is still winding down. Made at the first release, which comes
// after JUCE's own network statics were made by a fetch, so at module exit it goes first and waits for
// those fetches while JUCE's statics still exist.
struct UpdateCheck::RetiredChecks
{
    static RetiredChecks& get()
    {
        static RetiredChecks retired;
        return retired;
    }

    ~RetiredChecks()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        checks.clear(); // waits for each cancelled fetch to end
    }

    // The last reference is gone: never waits for the thread, so the message thread never blocks.
    void release(UpdateCheck* check)
    {
        check->cancelFetch();
        std::unique_ptr<UpdateCheck> owned(check);
        std::vector<std::unique_ptr<UpdateCheck>> ended;
        {
            const std::lock_guard<std::mutex> hold(mutex);
            auto stillRunning = std::partition(checks.begin(), checks.end(),
                                               [](const auto& c) { return c->isThreadRunning(); });
            std::move(stillRunning, checks.end(), std::back_inserter(ended));
            checks.erase(stillRunning, checks.end());
            if (owned->isThreadRunning())
                checks.push_back(std::move(owned));
        }
        // `ended` and an idle `owned` are deleted here; their threads have already finished.
    }

    std::mutex mutex;
    std::vector<std::unique_ptr<UpdateCheck>> checks; // guarded by mutex
};

std::shared_ptr<UpdateCheck> UpdateCheck::getShared()
{
    auto& shared = SharedUpdateCheck::get();
    const juce::SpinLock::ScopedLockType hold(shared.lock);
    if (auto live = shared.instance.lock())
        return live;
    std::shared_ptr<UpdateCheck> created(new UpdateCheck(),
                                         [](UpdateCheck* check) { RetiredChecks::get().release(check); });
    shared.instance = created;
    return created;
}

void UpdateCheck::setFeedUrlForTesting(const juce::String& url)
{
    const std::lock_guard<std::mutex> hold(feedUrlMutex);
    feedUrlForTesting = url;
}

juce::File UpdateCheck::updateCacheFile()
{
    const std::string folder = brovanelle::platform::userDataFolder();
    if (folder.empty())
        return {};
    return juce::File(juce::String::fromUTF8(folder.c_str())).getChildFile("update-check.json");
}

UpdateCheck::UpdateCheck() : juce::Thread("Brovanelle update check"), feedUrl(feedUrlForNewChecks())
{
    const auto cacheFile = updateCacheFile();
    const juce::var cache =
        juce::JSON::parse(cacheFile != juce::File() ? cacheFile.loadFileAsString() : juce::String());
    const auto checked = static_cast<juce::int64>(cache.getProperty("checked", 0));
    if (isUpdateCacheStale(checked, juce::Time::currentTimeMillis()))
        startThread(juce::Thread::Priority::low);
    else
        setResult({cache.getProperty("version", {}).toString(),
                   checkedDownloadAddress(cache.getProperty("url", {}).toString())});
}

UpdateCheck::~UpdateCheck()
{
    cancelFetch();
    stopThread(-1); // the cancelled fetch ends by itself; the thread is never killed
}

UpdateInfo UpdateCheck::getAvailableUpdate()
{
    const std::lock_guard<std::mutex> hold(resultMutex);
    if (!isNewerVersion(result.version, currentVersion))
        return {};
    return {result.version, result.url.isNotEmpty() ? result.url : juce::String(downloadPageUrl)};
}

void UpdateCheck::setResult(UpdateInfo info)
{
    const std::lock_guard<std::mutex> hold(resultMutex);
    std::swap(result, info);
}

void UpdateCheck::cancelFetch()
{
    signalThreadShouldExit();
    const std::lock_guard<std::mutex> hold(fetchMutex);
    cancelled = true;
    if (fetchStream != nullptr)
        fetchStream->cancel();
}

void UpdateCheck::run()
{
    if (cancelled)
        return; // before JUCE's network code is touched at all
    juce::WebInputStream stream(juce::URL(feedUrl), false);
    stream.withConnectionTimeout(connectionTimeoutMs).withNumRedirectsToFollow(maxRedirects);
    {
        const std::lock_guard<std::mutex> hold(fetchMutex);
        if (cancelled)
            return;
        fetchStream = &stream;
    }
    const bool connected = stream.connect(nullptr);
    std::optional<juce::String> body;
    if (connected && !threadShouldExit())
        body = readFeedBody(stream);
    {
        const std::lock_guard<std::mutex> hold(fetchMutex);
        fetchStream = nullptr;
    }
    if (!body)
        return; // no connection, cancelled, failed or too long: nothing stored, the cache untouched

    const juce::var feed = juce::JSON::parse(*body);
    const juce::String version = feed.getProperty("version", {}).toString().trim();
    if (!isVersionText(version))
        return;
    const juce::String url = checkedDownloadAddress(feed.getProperty("url", {}).toString().trim());
    setResult({version, url});

    const auto cacheFile = updateCacheFile();
    if (cacheFile == juce::File())
        return;
    juce::DynamicObject::Ptr entry(new juce::DynamicObject());
    entry->setProperty("checked", juce::Time::currentTimeMillis());
    entry->setProperty("version", version);
    entry->setProperty("url", url);
    cacheFile.getParentDirectory().createDirectory();
    cacheFile.replaceWithText(juce::JSON::toString(juce::var(entry.get())));
}
