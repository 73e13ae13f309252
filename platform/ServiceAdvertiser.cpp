#include "platform/ServiceAdvertiser.h"

namespace brovanelle::platform
{

namespace
{
// Length of the valid UTF-8 sequence starting at text[i], or 0 when none starts there. Overlong
// forms, surrogates and values past U+10FFFF are not valid.
std::size_t validSequenceLength(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    else
        return 0;
    if (text.size() - i < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k)
    {
        const unsigned char next = byte(i + k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}
} // namespace

std::string serviceInstanceLabel(const std::string& displayName)
{
    static const std::string replacement = "\xEF\xBF\xBD";
    std::string label;
    std::size_t i = 0;
    while (i < displayName.size() && displayName[i] != '\0')
    {
        const std::size_t length = validSequenceLength(displayName, i);
        std::string character;
        if (length == 0)
            character = replacement;
        else if (displayName[i] == '.')
            character = " ";
        else
            character = displayName.substr(i, length);
        if (label.size() + character.size() > maxServiceLabelBytes)
            break;
        label += character;
        i += length == 0 ? 1 : length;
    }
    return label;
}

} // namespace brovanelle::platform
