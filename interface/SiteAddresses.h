#pragma once

// Addresses on the maker's web server, compiled in. The feed and the download page carry the word of
// the platform the program was built for.
inline constexpr const char* siteUrlPrefix = "https://tarnwick.com/";
inline constexpr const char* updateFeedUrl = "https://tarnwick.com/Brovanelle/version-linux.json";
inline constexpr const char* downloadPageUrl = "https://tarnwick.com/Brovanelle/download#linux";
// The companion phone app's page in the phone's app store.
inline constexpr const char* phoneAppStoreUrl = "https://apps.apple.com/app/brovanelle";
