#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace brovanelle
{

// One frame cut from a phone's byte stream. `length` equals payload.size().
struct Frame
{
    std::uint8_t version = 0;
    std::uint8_t sender = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t epoch = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> payload;
};

struct ParseError
{
    enum : std::uint32_t
    {
        none = 0,
        badMagic = 1,
        unsupportedVersion = 2,
        payloadTooLarge = 3,
    };
};

// "none", "bad magic", "unsupported version", "payload too large", or "unknown".
const char* parseErrorName(int error);

// Cuts frames out of the decrypted bytes of one connection. Owned by that connection, used on the network
// thread only. A faulty header ends parsing for good: nothing after it is examined, but the frames cut
// before it are still handed out.
class FrameParser
{
public:
    FrameParser();

    // Appends the bytes and cuts every complete frame. Returns false, and drops the bytes, once `error`
    // is set; a header is judged as soon as its 16 bytes are there, before its payload arrives.
    bool feed(const std::uint8_t* data, std::size_t n);

    // The cut frames in order, each once; no value when all have been handed out.
    std::optional<Frame> next();

    // Bytes received and not yet cut into a frame.
    std::size_t bufferedBytes() const { return buffer.size(); }

    // Sticky ParseError; none while the stream is sound.
    std::uint32_t error = ParseError::none;

private:
    void parse();

    // Bytes not yet cut. Reserved for one largest frame; a feed appends all its bytes before cutting, so it
    // grows past that when the rest of a frame and one feed together are larger.
    std::vector<std::uint8_t> buffer;
    std::vector<Frame> frames; // cut and not yet handed out, from nextIndex on
    std::size_t nextIndex = 0;
};

} // namespace brovanelle
