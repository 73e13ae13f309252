#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// A version and the page to download it from.
struct UpdateInfo
{
    juce::String version; // dotted version text; empty in an answer when nothing newer is known
    juce::String url;     // download page; empty together with version
};

// True when the candidate version is newer than the current one, compared component by component at
// the dots (a missing or non-numeric component counts as 0); an empty candidate never is.
bool isNewerVersion(const juce::String& candidate, const juce::String& current);

// True when a cached answer stamped at `checkedMs` must be fetched again at `nowMs` (both milliseconds
// since 1970): no stamp (0 or less), an age of a day or more, or a stamp in the future.
bool isUpdateCacheStale(std::int64_t checkedMs, std::int64_t nowMs);

// True for an address a download page may be offered and opened at: an https page on the maker's site.
bool isDownloadAddress(const juce::String& url);

// Opens a download page in the user's browser; false, opening nothing, for any address that
// isDownloadAddress refuses.
bool openDownloadPage(const juce::String& url);

// Learns once a day whether the maker has published a newer version. One object per module is shared
// by everything that shows update news (getShared); a new one reads the per-user cache and, when its
// answer is a day old or older, fetches the feed on its own low-priority thread, keeps a valid answer
// and writes it to the cache that every instance of both deliverables shares.
//
// Releasing the last reference never waits for a fetch: the fetch is cancelled and, while its thread
// still winds down, the object is kept aside and deleted once the thread has ended (at the latest when
// the module unloads). The thread is never killed.
class UpdateCheck : public juce::Thread
{
public:
    // The version of this build, against which answers are compared.
    static constexpr const char* currentVersion = "0.1.8";
    // A feed body longer than this is refused.
    static constexpr int maxFeedBytes = 16 * 1024;

    // The module's one live check; a new one when none is alive. Any thread.
    static std::shared_ptr<UpdateCheck> getShared();

    // Test seam: checks created after this call fetch this address instead of updateFeedUrl (plain
    // http allowed, for a local server); an empty text restores the compiled-in feed.
    static void setFeedUrlForTesting(const juce::String& url);

    // "Brovanelle/update-check.json" in the per-user folder.
    static juce::File updateCacheFile();

    ~UpdateCheck() override;

    // The update to offer now: a newer version and its page, or an empty answer. Any thread.
    UpdateInfo getAvailableUpdate();
    void setResult(UpdateInfo info);

private:
    struct SharedUpdateCheck;
    struct RetiredChecks;

    UpdateCheck();
    void run() override;
    // Makes the fetch give up: a connection under way is dropped and nothing is stored. Any thread.
    void cancelFetch();

    const juce::String feedUrl;
    std::mutex resultMutex;
    UpdateInfo result; // guarded by resultMutex

    std::mutex fetchMutex;
    juce::WebInputStream* fetchStream = nullptr; // guarded by fetchMutex; set while run() reads it
    std::atomic<bool> cancelled{false};
};
