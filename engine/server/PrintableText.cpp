#include "engine/server/PrintableText.h"

#include <cstdint>

#include "platform/Utf8.h"

namespace brovanelle
{

namespace
{

const char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

// Characters that are shown as U+FFFD: the controls (C0, DEL, C1), which could break or fake a line,
// and the bidirectional embeddings, overrides and isolates and the line and paragraph separators, which
// could make one name read like another in the approval list or reorder the text after it.
bool isHidden(std::uint32_t code)
{
    return code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F) || code == 0x2028 ||
           code == 0x2029 || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

} // namespace

std::string printableText(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size())
    {
        std::uint32_t code = 0;
        const std::size_t length = platform::utf8CharacterLength(bytes.data() + i, bytes.size() - i, &code);
        if (length == 0)
        {
            out += kReplacement;
            ++i;
            continue;
        }
        if (isHidden(code))
            out += kReplacement;
        else
            out.append(bytes, i, length);
        i += length;
    }
    return out;
}

std::string quotedName(const std::string& bytes)
{
    std::string out = "\"";
    for (const char c : printableText(bytes))
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace brovanelle
