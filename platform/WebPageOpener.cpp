/*
 * Filters web addresses and opens single pages through a platform opener made for the call.
 */
#include "platform/WebPageOpener.h"

#include <algorithm>

namespace brovanelle::platform
{

bool isOpenableWebAddress(const std::string& url)
{
    static const std::string scheme = "https://";
    return url.size() > scheme.size() && url.compare(0, scheme.size(), scheme) == 0 &&
           std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

bool openWebPage(const std::string& url, std::string* error)
{
    return makeWebPageOpener()->openPage(url, error);
}

} // namespace brovanelle::platform
