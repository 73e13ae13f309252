/*
 * Cuts a byte stream, arriving in pieces of any size, into frames. feed() appends to one buffer
 * and has parse() move each complete frame into a queue, which next() empties in order; an
 * incomplete frame stays buffered until a later feed.
 */
#include "engine/wire/Frame.h"

#include <cstring>

#include "engine/wire/MessageCodec.h"
#include "engine/wire/WireFormat.h"

namespace brovanelle
{

const char* parseErrorName(int error)
{
    switch (error)
    {
        case ParseError::none:
            return "none";
        case ParseError::badMagic:
            return "bad magic";
        case ParseError::unsupportedVersion:
            return "unsupported version";
        case ParseError::payloadTooLarge:
            return "payload too large";
        default:
            return "unknown";
    }
}

FrameParser::FrameParser()
{
    buffer.reserve(kMaxFrameSize);
}

bool FrameParser::feed(const std::uint8_t* data, std::size_t n)
{
    if (error != ParseError::none)
        return false;
    if (n > 0)
        buffer.insert(buffer.end(), data, data + n);
    parse();
    return error == ParseError::none;
}

std::optional<Frame> FrameParser::next()
{
    // Handed-out frames keep their emptied slots until a call finds none left, so callers should
    // drain the queue after feeding. Feeding in between is fine, as new frames join the end.
    if (nextIndex < frames.size())
        return std::move(frames[nextIndex++]);
    frames.clear();
    nextIndex = 0;
    return std::nullopt;
}

void FrameParser::parse()
{
    std::size_t cut = 0; // bytes at the front of buffer already cut into frames
    while (error == ParseError::none)
    {
        const std::size_t available = buffer.size() - cut;
        if (available < kHeaderSize)
            break;

        const std::uint8_t* header = buffer.data() + cut;
        if (std::memcmp(header, kFrameMagic, sizeof(kFrameMagic)) != 0)
        {
            error = ParseError::badMagic;
            break;
        }
        if (header[4] != kWireVersion)
        {
            error = ParseError::unsupportedVersion;
            break;
        }
        // Judged on the header alone: an oversized frame is refused at once, not waited for.
        const std::uint32_t length = readU32(header + 12);
        if (length > kMaxPayload)
        {
            error = ParseError::payloadTooLarge;
            break;
        }
        // With a length of 4 a frame takes 20 bytes; at 19 nothing is cut, and the header is
        // examined again on the next feed.
        if (available < kHeaderSize + length)
            break;

        Frame frame;
        frame.version = header[4];
        frame.sender = header[5];
        frame.type = header[6];
        frame.flags = header[7];
        frame.epoch = readU32(header + 8);
        frame.length = length;
        frame.payload.assign(header + kHeaderSize, header + kHeaderSize + length);
        frames.push_back(std::move(frame));
        cut += kHeaderSize + length;
    }
    // Removed once after the loop, also after an error, so header pointers stay valid while
    // cutting and the remaining bytes move only once.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
}

} // namespace brovanelle
