/*
 * Parses a complete JSON text into a tree of Json values by recursive descent, and quotes strings
 * for the opposite direction. parseJson runs one Reader over the text; its value method looks at
 * the next character and hands over to object, array or string, which advance a shared position
 * and call value again for nested elements. A false from a nested call ends the whole parse, and
 * parseJson then drops the partly filled tree.
 */
#include "tests/support/Json.h"

#include <cstdio>
#include <cstdlib>

namespace brovanelle::test
{

namespace
{

// Keeps a reference to the input, so the string must outlive the reader. On success a parsing
// method leaves pos just past what it consumed.
class Reader
{
public:
    explicit Reader(const std::string& input) : text(input) {}

    bool value(Json& out, int depth)
    {
        skipSpace();
        // The outermost value has depth 0, so a scalar may sit inside 32 nested arrays but not 33;
        // the limit bounds the recursion.
        if (pos >= text.size() || depth > 32)
            return false;
        const char c = text[pos];
        if (c == '{')
            return object(out, depth);
        if (c == '[')
            return array(out, depth);
        if (c == '"')
        {
            out.kind = Json::Kind::string;
            return string(out.text);
        }
        if (literal("true"))
        {
            out.kind = Json::Kind::boolean;
            out.boolean = true;
            return true;
        }
        if (literal("false"))
        {
            out.kind = Json::Kind::boolean;
            return true;
        }
        // Nothing to assign: a fresh Json already has the null kind.
        if (literal("null"))
            return true;
        char* end = nullptr;
        out.number = std::strtod(text.c_str() + pos, &end);
        // strtod leaves end at the start when it finds no number. This also rejects the bracket
        // after a trailing comma, as in [1,].
        if (end == text.c_str() + pos)
            return false;
        out.kind = Json::Kind::number;
        pos = static_cast<std::size_t>(end - text.c_str());
        return true;
    }

    bool atEnd()
    {
        skipSpace();
        return pos == text.size();
    }

private:
    void skipSpace()
    {
        while (pos < text.size() &&
               (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
            ++pos;
    }

    // Moves pos only on a full match; near the end of the text compare sees a shorter piece and
    // reports a difference.
    bool literal(const char* word)
    {
        const std::string w(word);
        if (text.compare(pos, w.size(), w) != 0)
            return false;
        pos += w.size();
        return true;
    }

    bool object(Json& out, int depth)
    {
        out.kind = Json::Kind::object;
        ++pos;
        skipSpace();
        if (pos < text.size() && text[pos] == '}')
        {
            ++pos;
            return true;
        }
        for (;;)
        {
            // After a comma the loop comes back here and requires another key, so {"a":1,} fails.
            skipSpace();
            std::string key;
            if (pos >= text.size() || text[pos] != '"' || !string(key))
                return false;
            skipSpace();
            if (pos >= text.size() || text[pos++] != ':')
                return false;
            if (!value(out.fields[key], depth + 1))
                return false;
            skipSpace();
            if (pos < text.size() && text[pos] == ',')
            {
                ++pos;
                continue;
            }
            if (pos < text.size() && text[pos] == '}')
            {
                ++pos;
                return true;
            }
            return false;
        }
    }

    bool array(Json& out, int depth)
    {
        out.kind = Json::Kind::array;
        ++pos;
        skipSpace();
        if (pos < text.size() && text[pos] == ']')
        {
            ++pos;
            return true;
        }
        for (;;)
        {
            out.items.emplace_back();
            if (!value(out.items.back(), depth + 1))
                return false;
            skipSpace();
            if (pos < text.size() && text[pos] == ',')
            {
                ++pos;
                continue;
            }
            if (pos < text.size() && text[pos] == ']')
            {
                ++pos;
                return true;
            }
            return false;
        }
    }

    // Four hex digits give at most 0xFFFF, so three bytes are enough. For example 0xE9 becomes C3
    // A9 and 0x20AC becomes E2 82 AC.
    static void appendUtf8(std::string& out, unsigned code)
    {
        if (code < 0x80)
            out += static_cast<char>(code);
        else if (code < 0x800)
        {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool string(std::string& out)
    {
        // Steps over the opening quote, which both callers have already checked.
        ++pos;
        while (pos < text.size())
        {
            const char c = text[pos++];
            if (c == '"')
                return true;
            if (c != '\\')
            {
                out += c;
                continue;
            }
            if (pos >= text.size())
                return false;
            const char e = text[pos++];
            switch (e)
            {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u':
                {
                    if (pos + 4 > text.size())
                        return false;
                    const unsigned code =
                        static_cast<unsigned>(std::strtoul(text.substr(pos, 4).c_str(), nullptr, 16));
                    pos += 4;
                    appendUtf8(out, code);
                    break;
                }
                // A quote, backslash or slash after a backslash stands for itself.
                default:
                    out += e;
                    break;
            }
        }
        return false;
    }

    const std::string& text;
    std::size_t pos = 0;
};

} // namespace

const Json& Json::operator[](const std::string& key) const
{
    // Static, so the returned reference stays valid and a chain of lookups through missing keys
    // keeps reading as null.
    static const Json none;
    const auto found = fields.find(key);
    return found == fields.end() ? none : found->second;
}

std::optional<Json> parseJson(const std::string& text)
{
    Reader reader(text);
    Json out;
    // Only white space may follow the value, so "1 2" gives no result.
    if (!reader.value(out, 0) || !reader.atEnd())
        return std::nullopt;
    return out;
}

std::string jsonQuote(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        // Where char is signed, bytes from 0x80 up are negative and would be taken for control
        // characters; as unsigned they pass through unchanged, which keeps UTF-8 text intact.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (byte < 0x20)
        {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        }
        else
            out += c;
    }
    return out + "\"";
}

} // namespace brovanelle::test
