#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brovanelle
{

using Bytes = std::vector<std::uint8_t>;

// base64url without padding ("-" and "_" in place of "+" and "/").
std::string base64UrlEncode(const void* data, std::size_t size);
// Takes both alphabets, with or without "=" padding; no value for anything else.
std::optional<Bytes> base64UrlDecode(const std::string& text);

// Two lowercase digits per byte, high nibble first.
std::string hexEncode(const void* data, std::size_t size);
// Exactly 2 x count digits of either case. False on a wrong length (nothing written) or at the first bad
// digit (the bytes before it stay written).
bool hexDecode(const std::string& text, std::uint8_t* destination, std::size_t count);

} // namespace brovanelle
