#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brovanelle::platform
{

// The one UTF-8 validator of the program, shared by the texts the engine shows (a phone's name in the
// status and the log) and the DNS-SD instance label. Returns the length of the well-formed character at
// the start of `text` (RFC 3629: no overlong form, no surrogate, nothing above U+10FFFF), or 0 when the
// bytes there do not form one (including a character cut short by the end of the `available` bytes).
// `code`, when given, receives the character's value. `available` must be at least 1.
std::size_t utf8CharacterLength(const char* text, std::size_t available, std::uint32_t* code = nullptr);

// True when all of `text` is well-formed UTF-8 in the sense above (an empty text is).
bool isUtf8Text(std::string_view text);

} // namespace brovanelle::platform
