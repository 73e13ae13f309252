#pragma once

#include <array>
#include <cstdint>

namespace brovanelle
{

// The 16 bytes a phone chose for itself when it paired; compared byte for byte.
using DeviceId = std::array<std::uint8_t, 16>;

} // namespace brovanelle
