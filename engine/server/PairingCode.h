#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brovanelle
{

// The six-digit code ("%06u", leading zeros kept) for one uniform 32-bit random draw, or nothing for a
// draw in the top 967296 values: taking those too (value modulo 1000000) would make the codes below
// 967296 likelier than the rest, so the caller draws again (at most one draw in 4440 is refused).
std::optional<std::string> pairingCodeFromDraw(std::uint32_t draw);

} // namespace brovanelle
