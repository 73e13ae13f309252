#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/store/DeviceId.h"

namespace brovanelle
{

// One paired phone.
struct PairedDevice
{
    DeviceId id{};
    std::string name;                   // raw bytes as the phone sent them, possibly empty
    std::array<std::uint8_t, 32> key{}; // the HMAC key made for this phone when it paired
    std::int64_t pairedAt = 0;          // seconds since 1970-01-01 UTC
};

} // namespace brovanelle
