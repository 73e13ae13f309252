#include "engine/server/PrintableText.h"

#include <cstdint>

namespace brovanelle
{

namespace
{

const char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

// Length of the well-formed UTF-8 character at p (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF), or 0 when the bytes there do not form one. `code` receives its value.
std::size_t decodeCharacter(const unsigned char* p, std::size_t left, std::uint32_t* code)
{
    const unsigned char b = p[0];
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    if (b < 0x80)
    {
        *code = b;
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF)
    {
        length = 2;
        value = b & 0x1F;
        minimum = 0x80;
    }
    else if (b >= 0xE0 && b <= 0xEF)
    {
        length = 3;
        value = b & 0x0F;
        minimum = 0x800;
    }
    else if (b >= 0xF0 && b <= 0xF4)
    {
        length = 4;
        value = b & 0x07;
        minimum = 0x10000;
    }
    else
        return 0;
    if (left < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i)
    {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code = value;
    return length;
}

} // namespace

std::string printableText(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size())
    {
        std::uint32_t code = 0;
        const std::size_t length = decodeCharacter(p + i, bytes.size() - i, &code);
        if (length == 0)
        {
            out += kReplacement;
            ++i;
            continue;
        }
        const bool control = code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F);
        if (control)
            out += kReplacement;
        else
            out.append(bytes, i, length);
        i += length;
    }
    return out;
}

std::string quotedName(const std::string& bytes)
{
    return "\"" + printableText(bytes) + "\"";
}

} // namespace brovanelle
