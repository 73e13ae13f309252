#include "engine/server/PairingCode.h"

#include <cstdio>

namespace brovanelle
{

namespace
{

constexpr std::uint32_t kCodes = 1000000;
// The largest multiple of kCodes that a 32-bit draw can reach: below it every code is equally likely.
constexpr std::uint64_t kFairDraws = (std::uint64_t(1) << 32) / kCodes * kCodes;

} // namespace

std::optional<std::string> pairingCodeFromDraw(std::uint32_t draw)
{
    if (draw >= kFairDraws)
        return std::nullopt;
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(draw % kCodes));
    return std::string(text);
}

} // namespace brovanelle
