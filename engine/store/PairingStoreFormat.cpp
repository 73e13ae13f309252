/*
 * Turns the text of a pairing store into a StoreContents and back. Reading splits the text into
 * lines of words, demands the header word and version, then lets the first word of each record
 * choose how its fields are decoded; unknown keywords and records with too few fields are skipped.
 * Secrets go through the DataProtection object in both directions, though reading also takes
 * unsealed spellings. An unusable key, certificate or phone record does not stop the read, whereas
 * unreachable protection does.
 */
#include "engine/store/PairingStoreFormat.h"

#include "engine/security/TextEncoding.h"

#include <openssl/crypto.h>

#include <charconv>
#include <string_view>
#include <system_error>

namespace brovanelle
{

namespace
{
constexpr std::string_view headerWord = "brovanelle-pairing";

using Words = std::vector<std::string_view>;

// The characters that separate words within a line.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Lines are the records; within a line, words are separated by blanks, tabs and CRs, so a CR LF file
// reads like an LF one and a device line that ends right after its time holds an empty name.
std::vector<Words> splitLines(const std::string& text)
{
    // One line exists from the start, so empty text gives a single line without words, and "a
    // b\nc" gives {a, b} and {c}.
    std::vector<Words> lines(1);
    std::size_t i = 0;
    while (i < text.size())
    {
        const char c = text[i];
        if (c == '\n')
        {
            lines.emplace_back();
            ++i;
        }
        else if (isBlank(c))
            ++i;
        else
        {
            const std::size_t start = i;
            while (i < text.size() && text[i] != '\n' && !isBlank(text[i]))
                ++i;
            // The words are views into text, not copies, so the caller's string must outlive the
            // result.
            lines.back().emplace_back(text.data() + start, i - start);
        }
    }
    return lines;
}

// "1", and the spellings a decimal reader takes for it ("01", "+1").
bool isVersionOne(std::string_view word)
{
    // "+01" loses its sign, then its zero, and matches. "0" keeps its last digit and "++1" keeps a
    // sign, so neither does.
    if (!word.empty() && word.front() == '+')
        word.remove_prefix(1);
    while (word.size() > 1 && word.front() == '0')
        word.remove_prefix(1);
    return word == "1";
}

// A decimal number in the range of int64_t: an optional '-', then digits only. value is left alone when
// the word is anything else.
bool readTime(std::string_view word, std::int64_t& value)
{
    std::int64_t parsed = 0;
    const char* end = word.data() + word.size();
    const auto [stop, problem] = std::from_chars(word.data(), end, parsed);
    // Refuses "12x", where reading stops before the end, "+5", since from_chars takes no plus
    // sign, and numbers too large for the type.
    if (problem != std::errc() || stop != end)
        return false;
    value = parsed;
    return true;
}

// Tells unsealed PEM text from other bytes that could not be unsealed: one byte outside printable
// ASCII, tab, CR and LF is enough to refuse, and so is having no bytes.
bool isPrintableText(const Bytes& bytes)
{
    if (bytes.empty())
        return false;
    for (const std::uint8_t b : bytes)
        if (!((b >= 0x20 && b <= 0x7E) || b == '\n' || b == '\r' || b == '\t'))
            return false;
    return true;
}

// Overwrites a secret in a way the compiler may not drop, as it could a plain fill of memory about
// to be freed. The overwrite must precede clear(), after which size() is 0 and nothing would be
// erased.
void wipe(Bytes& bytes)
{
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// What became of one secret field. Keeping ignored apart from failed lets parseStoreText pass over
// a damaged value yet stop when the value may be good but cannot be opened now.
enum class Field
{
    taken,
    ignored,
    failed // the protection could not be reached: the whole read fails
};

// Writes keyPem only when it returns taken, so an unusable line leaves the value of an earlier key
// line in place.
Field readKeyLine(std::string_view word, platform::DataProtection& protection, std::string& keyPem,
                  std::string* error)
{
    auto decoded = base64UrlDecode(std::string(word));
    if (!decoded)
        return Field::ignored;
    Bytes plain;
    switch (protection.unseal(*decoded, plain, error))
    {
        case platform::DataProtection::Unsealed::ok:
            keyPem.assign(plain.begin(), plain.end());
            wipe(plain);
            wipe(*decoded);
            return Field::taken;
        case platform::DataProtection::Unsealed::notSealed:
            break;
        case platform::DataProtection::Unsealed::unavailable:
            wipe(*decoded);
            return Field::failed;
    }
    // A file written without protection holds the PEM text itself.
    const bool printable = isPrintableText(*decoded);
    if (printable)
        keyPem.assign(decoded->begin(), decoded->end());
    wipe(*decoded);
    return printable ? Field::taken : Field::ignored;
}

Field readDeviceKey(std::string_view word, platform::DataProtection& protection,
                    std::array<std::uint8_t, 32>& key, std::string* error)
{
    // 64 hex digits are the 32 key bytes unsealed. If a digit is bad, the word is tried as sealed
    // base64 instead, and bytes already written to key count for nothing unless the result is
    // taken.
    if (word.size() == 64 && hexDecode(std::string(word), key.data(), key.size()))
        return Field::taken;
    auto decoded = base64UrlDecode(std::string(word));
    if (!decoded)
        return Field::ignored;
    Bytes plain;
    const auto result = protection.unseal(*decoded, plain, error);
    if (result == platform::DataProtection::Unsealed::unavailable)
        return Field::failed;
    // The length is checked before copying because key is a fixed array of 32 bytes; a longer
    // secret would run past its end.
    const bool taken = result == platform::DataProtection::Unsealed::ok && plain.size() == key.size();
    if (taken)
        std::copy(plain.begin(), plain.end(), key.begin());
    wipe(plain);
    return taken ? Field::taken : Field::ignored;
}

void setError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}
} // namespace

bool parseStoreText(const std::string& text, platform::DataProtection& protection, StoreContents& contents,
                    std::string* error)
{
    // Starts from empty, so nothing of an earlier read survives. After a false return, contents
    // may hold the records read up to that point and must not be used.
    contents = StoreContents();
    const std::vector<Words> lines = splitLines(text);

    // The header is the first two words of the file; the rest of their line, if any, is a record.
    std::size_t line = 0;
    std::size_t word = 0;
    std::string_view header[2];
    // The two words may stand on different lines, with empty lines between. For
    // "brovanelle-pairing\n1 sender ab" the loop ends on the second line with word at 1, so the
    // record loop starts at "sender".
    for (int found = 0; found < 2;)
    {
        // Must come before the word check, which indexes lines[line].
        if (line == lines.size())
        {
            setError(error, "unrecognised pairing store format");
            return false;
        }
        if (word == lines[line].size())
        {
            ++line;
            word = 0;
            continue;
        }
        header[found++] = lines[line][word++];
    }
    if (header[0] != headerWord || !isVersionOne(header[1]))
    {
        setError(error, "unrecognised pairing store format");
        return false;
    }

    for (; line < lines.size(); ++line, word = 0)
    {
        const Words& words = lines[line];
        if (word >= words.size())
            continue;
        const std::string_view keyword = words[word];
        // Words after the keyword: "device", an id, a key and a time make 3, which is enough since
        // the name may be missing.
        const std::size_t fields = words.size() - word - 1;
        const auto field = [&](std::size_t n) { return words[word + n]; };

        if (keyword == "sender" && fields >= 1)
        {
            // As a hex reader would: a bad digit leaves the bytes before it decoded.
            hexDecode(std::string(field(1)), contents.serverId.data(), contents.serverId.size());
        }
        else if (keyword == "key" && fields >= 1)
        {
            if (readKeyLine(field(1), protection, contents.keyPem, error) == Field::failed)
                return false;
        }
        else if (keyword == "cert" && fields >= 1)
        {
            // Text that does not decode leaves certPem as it was; when several cert lines decode,
            // the last one counts.
            if (auto decoded = base64UrlDecode(std::string(field(1))))
                contents.certPem.assign(decoded->begin(), decoded->end());
        }
        else if (keyword == "device" && fields >= 3)
        {
            PairedDevice device;
            // An id is exactly 32 hex digits for 16 bytes. The key is read even when the id is
            // bad, so unreachable protection fails the read either way.
            const bool idRead =
                field(1).size() == 32 && hexDecode(std::string(field(1)), device.id.data(), 16);
            const Field key = readDeviceKey(field(2), protection, device.key, error);
            if (key == Field::failed)
                return false;
            // A time that is not a decimal number keeps the phone, paired at 0, rather than lose it.
            if (!readTime(field(3), device.pairedAt))
                device.pairedAt = 0;
            if (fields >= 4)
            {
                // A name that does not decode stays empty and does not cost the phone its record.
                if (auto name = base64UrlDecode(std::string(field(4))))
                    device.name.assign(name->begin(), name->end());
            }
            // A phone needs both its id and its key. Otherwise the record is dropped, and any key
            // bytes read are erased before device goes away.
            if (idRead && key == Field::taken)
                contents.devices.push_back(std::move(device));
            else
                OPENSSL_cleanse(device.key.data(), device.key.size());
        }
    }
    return true;
}

bool formatStoreText(const StoreContents& contents, platform::DataProtection& protection, std::string& text,
                     std::string* error)
{
    // Seals one secret and encodes it as a single word free of blanks. The temporary plain copy is
    // wiped whether or not sealing worked, and out is set only on success.
    const auto sealedText = [&](const std::uint8_t* data, std::size_t size, std::string& out)
    {
        Bytes plain(data, data + size);
        Bytes sealed;
        const bool ok = protection.seal(plain, sealed, error);
        wipe(plain);
        if (ok)
            out = base64UrlEncode(sealed.data(), sealed.size());
        return ok;
    };

    std::string out = std::string(headerWord) + " 1\n";
    out += "sender " + hexEncode(contents.serverId.data(), contents.serverId.size()) + "\n";
    std::string key;
    // An empty key is not sealed. Its line is then "key" and a blank, which the parser counts as
    // no fields and skips, so keyPem reads back empty.
    if (!contents.keyPem.empty() && !sealedText(reinterpret_cast<const std::uint8_t*>(contents.keyPem.data()),
                                                contents.keyPem.size(), key))
        return false;
    out += "key " + key + "\n";
    out += "cert " + base64UrlEncode(contents.certPem.data(), contents.certPem.size()) + "\n";
    for (const PairedDevice& device : contents.devices)
    {
        std::string deviceKey;
        if (!sealedText(device.key.data(), device.key.size(), deviceKey))
            return false;
        out += "device " + hexEncode(device.id.data(), device.id.size()) + " " + deviceKey + " " +
               std::to_string(device.pairedAt) + " " +
               base64UrlEncode(device.name.data(), device.name.size()) + "\n";
    }
    // Assigned only after every secret was sealed, so a failure leaves the caller's text
    // untouched.
    text = std::move(out);
    return true;
}

} // namespace brovanelle
