/*
 * Turns a display name into one DNS-SD label, walking it a whole UTF-8 character at a time so that
 * the byte limit cannot split one.
 */
#include "platform/ServiceAdvertiser.h"

#include "platform/Utf8.h"

namespace brovanelle::platform
{

std::string serviceInstanceLabel(const std::string& displayName)
{
    static const std::string replacement = "\xEF\xBF\xBD";
    std::string label;
    std::size_t i = 0;
    while (i < displayName.size() && displayName[i] != '\0')
    {
        const std::size_t length = utf8CharacterLength(displayName.data() + i, displayName.size() - i);
        std::string character;
        if (length == 0)
            character = replacement;
        else if (displayName[i] == '.')
            character = " ";
        else
            character = displayName.substr(i, length);
        // With 62 bytes held, a two-byte character would make 64 and ends the label there.
        if (label.size() + character.size() > maxServiceLabelBytes)
            break;
        label += character;
        i += length == 0 ? 1 : length;
    }
    return label;
}

} // namespace brovanelle::platform
