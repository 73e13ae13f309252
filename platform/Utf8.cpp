/*
 * Decodes one character from its lead byte and continuation bytes; the whole-text check advances
 * by the returned lengths and stops at the first 0.
 */
#include "platform/Utf8.h"

namespace brovanelle::platform
{

std::size_t utf8CharacterLength(const char* text, std::size_t available, std::uint32_t* code)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char lead = p[0];
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80)
    {
        length = 1;
        value = lead;
    }
    else if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    }
    else
        return 0;
    // Must precede the loop, which would otherwise read past the available bytes.
    if (available < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i)
    {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below 0x800, and ED A0 80
    // to the surrogate 0xD800.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    if (code != nullptr)
        *code = value;
    return length;
}

bool isUtf8Text(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t length = utf8CharacterLength(text.data() + i, text.size() - i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

} // namespace brovanelle::platform
