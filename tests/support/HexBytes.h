#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace brovanelle::test
{

// Bytes written as hexadecimal digits; spaces between them are ignored ("42 56 4e4c").
std::vector<std::uint8_t> hexBytes(const std::string& text);

// The bytes of a text as they are, without a terminator.
std::vector<std::uint8_t> textBytes(const std::string& text);

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts);

// Lowercase hex with a space between bytes, for readable failure messages.
std::string toHex(const std::vector<std::uint8_t>& bytes);

} // namespace brovanelle::test
