/*
 * Converts bytes to base64url and hex text and back. The encoders accept any bytes, while the
 * decoders check each character through a lookup that returns -1 for a foreign one and then refuse
 * the whole text.
 */
#include "engine/security/TextEncoding.h"

namespace brovanelle
{

namespace
{

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A character's position is its value, so the order has to agree with base64Value.
constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

} // namespace

std::string base64UrlEncode(const void* data, std::size_t size)
{
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::string text;
    // The exact unpadded length, rounded up: 1 byte needs 2 characters, 2 need 3 and 4 need 6.
    text.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3)
    {
        const std::uint32_t group =
            (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        text += base64Alphabet[(group >> 18) & 63];
        text += base64Alphabet[(group >> 12) & 63];
        text += base64Alphabet[(group >> 6) & 63];
        text += base64Alphabet[group & 63];
    }
    if (const std::size_t rest = size - i; rest > 0)
    {
        // The absent bytes count as zero bits, and only characters that carry data are written:
        // the single byte FF becomes "_w".
        std::uint32_t group = std::uint32_t(in[i]) << 16;
        if (rest == 2)
            group |= std::uint32_t(in[i + 1]) << 8;
        text += base64Alphabet[(group >> 18) & 63];
        text += base64Alphabet[(group >> 12) & 63];
        if (rest == 2)
            text += base64Alphabet[(group >> 6) & 63];
    }
    return text;
}

std::optional<Bytes> base64UrlDecode(const std::string& text)
{
    // Both alphabets and optional "=" padding are taken; at most two "=" and only at the end.
    std::size_t padding = 0;
    std::size_t length = text.size();
    while (length > 0 && text[length - 1] == '=')
    {
        --length;
        ++padding;
    }
    const std::size_t padded = length + padding;
    // Characters needed to reach a multiple of four. Five characters without padding lack 3 and
    // are refused, as the last one's 6 bits cannot fill a byte; two lack 2 and pass. Empty text
    // gives an empty value, not a failure.
    const std::size_t missing = (4 - padded % 4) % 4;
    if (padding + missing > 2)
        return std::nullopt;

    Bytes bytes;
    bytes.reserve(length * 3 / 4);
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i)
    {
        const int value = base64Value(text[i]);
        if (value < 0)
            return std::nullopt;
        // Older bits fall off the top of the unsigned value harmlessly, as only the low bits are
        // still needed. For "TWFu" the bit count reaches 6, 12, 10 and 8, so the last three
        // characters each release a byte: 4D 61 6E.
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((group >> bits) & 0xFF));
        }
    }
    return bytes;
}

std::string hexEncode(const void* data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i)
    {
        text[2 * i] = digits[in[i] >> 4];
        text[2 * i + 1] = digits[in[i] & 15];
    }
    return text;
}

bool hexDecode(const std::string& text, std::uint8_t* destination, std::size_t count)
{
    if (text.size() != count * 2)
        return false;
    for (std::size_t i = 0; i < count; ++i)
    {
        // Kept as int so that -1 stays distinguishable. "3F" gives 3 and 15, hence 63.
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        destination[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

} // namespace brovanelle
