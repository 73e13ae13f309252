#pragma once

#include "engine/store/PairedDevice.h"
#include "platform/DataProtection.h"

#include <array>
#include <string>
#include <vector>

namespace brovanelle
{

// What one pairing store file says, before any of it is taken by a store object.
struct StoreContents
{
    std::array<std::uint8_t, 16> serverId{};
    std::string keyPem; // unsealed
    std::string certPem;
    std::vector<PairedDevice> devices;
};

// Reads a store file's bytes. False with a text for an unknown header or version, or when the account's
// data protection cannot be reached (a secret that cannot be unsealed *now* must not count as missing,
// or the next save would drop it). A file without a usable key or certificate reads true with the
// corresponding text empty: the caller decides what that means.
bool parseStoreText(const std::string& text, platform::DataProtection& protection, StoreContents& contents,
                    std::string* error);

// The file's bytes for these contents, secrets sealed. False when sealing fails.
bool formatStoreText(const StoreContents& contents, platform::DataProtection& protection, std::string& text,
                     std::string* error);

} // namespace brovanelle
