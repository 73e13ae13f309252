#pragma once

#include <memory>
#include <string>

namespace brovanelle::platform
{

// True for an address that may be handed to the browser: "https://" followed by printable ASCII with no
// space, so that no other scheme (file, javascript, a local program) and no second argument can slip in.
bool isOpenableWebAddress(const std::string& url);

// Opens web pages (download, support and app-store pages) in the user's default browser.
class WebPageOpener
{
public:
    virtual ~WebPageOpener() = default;

    // Starts the browser on the page and returns without waiting for it. False, with the reason in
    // `error` when given, for an address that isOpenableWebAddress refuses or when no browser could be
    // started.
    virtual bool openPage(const std::string& url, std::string* error) = 0;
};

// The opener of this platform.
std::unique_ptr<WebPageOpener> makeWebPageOpener();

// One page through this platform's opener.
bool openWebPage(const std::string& url, std::string* error = nullptr);

} // namespace brovanelle::platform
