/*
 * Converts test data between hexadecimal text and byte vectors, and throws std::invalid_argument
 * on malformed digits so that a mistyped constant stops the test instead of passing as different
 * bytes.
 */
#include "tests/support/HexBytes.h"

#include <stdexcept>

namespace brovanelle::test
{

namespace
{

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::vector<std::uint8_t> hexBytes(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    // -1 means that no digit is pending; otherwise this is the first digit of a pair. For "4c" it
    // holds 4, then 4 * 16 + 12 gives 76. A space inside a pair does not reset it.
    int high = -1;
    for (char c : text)
    {
        if (c == ' ')
            continue;
        const int value = digitValue(c);
        if (value < 0)
            throw std::invalid_argument("not a hex digit in test data: " + text);
        if (high < 0)
        {
            high = value;
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + value));
        high = -1;
    }
    // A digit is still waiting for its partner, as in "42 5".
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits in test data: " + text);
    return bytes;
}

std::vector<std::uint8_t> textBytes(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string toHex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (i > 0)
            text += ' ';
        // The high half goes first, so 76 becomes "4c", which hexBytes reads back as 76.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

} // namespace brovanelle::test
