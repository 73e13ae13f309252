#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brovanelle::platform
{

// Seals and unseals opaque blobs so that only the same user account can open them: the secrets the
// pairing store keeps at rest. Safe to use from several threads and processes at once.
class DataProtection
{
public:
    enum class Unsealed
    {
        ok,
        notSealed,  // not a blob this account can open: plain text, another account's, or damaged
        unavailable // the account's own protection cannot be reached now (for example an unreadable key)
    };

    virtual ~DataProtection() = default;

    virtual bool seal(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& sealed,
                      std::string* error) = 0;
    virtual Unsealed unseal(const std::vector<std::uint8_t>& sealed, std::vector<std::uint8_t>& plain,
                            std::string* error) = 0;
};

// The current user account's protection.
std::unique_ptr<DataProtection> makeUserDataProtection();

} // namespace brovanelle::platform
