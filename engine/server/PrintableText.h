#pragma once

#include <string>

namespace brovanelle
{

// A phone's name arrives as raw bytes from the network and is kept that way on the wire and in the
// pairing store. Before it goes into a log line or a status text it passes through here: valid UTF-8 is
// kept, while control characters (C0, DEL, C1), the bidirectional embeddings, overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069), the line and paragraph separators (U+2028, U+2029) and every
// byte that is not part of a well-formed UTF-8 character become U+FFFD, so that no name can break a
// line, fake another line or name, or carry invalid text.
std::string printableText(const std::string& bytes);

// A name made printable and put in double quotes, as log lines show it; a quote or backslash inside it
// is preceded by a backslash, so that the name cannot end the quotation and fake the rest of the line.
std::string quotedName(const std::string& bytes);

} // namespace brovanelle
