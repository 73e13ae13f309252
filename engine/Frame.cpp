/*
 * Cuts a byte stream that arrives in pieces of any size into whole frames. feed appends the bytes
 * to buffer and parses each complete frame into a queue, which next hands out in order, so a
 * caller feeds and then calls next until it returns nothing. The first bad header stops parsing
 * for good, but frames completed before it can still be fetched.
 */
#include "engine/Frame.h"

#include <cstring>

#include "engine/WireFormat.h"

namespace brovanelle
{

namespace
{

std::uint32_t readU32(const std::uint8_t* p)
{
    // Big-endian: the bytes 0, 0, 1, 2 give 258.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

} // namespace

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
    if (nextIndex < frames.size())
        return std::move(frames[nextIndex++]);
    // The queue is emptied only here, once drained; a caller that stops earlier leaves moved-from
    // frames piling up in it.
    frames.clear();
    nextIndex = 0;
    return std::nullopt;
}

void FrameParser::parse()
{
    while (error == ParseError::none)
    {
        const std::size_t available = buffer.size() - readPos;
        if (available < kHeaderSize)
            break;

        const std::uint8_t* header = buffer.data() + readPos;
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
        // The payload is still incomplete: readPos stays on this header, so the next feed checks
        // the header again with more bytes behind it.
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
        readPos += kHeaderSize + length;
    }

    if (readPos > 0)
    {
        // Erased once after the loop, not per frame, so the unread tail moves only once per call.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(readPos));
        readPos = 0;
    }
}

} // namespace brovanelle
