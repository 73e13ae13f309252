// The first byte picks a decoder or an encoder; the rest is its input. Decoders must accept exactly the
// payloads whose layout holds and return the values the bytes say; cutUtf8 must cut exactly where a
// character begins; encoders must write frames that the frame parser and, for HELLO, the decoder take back.
#include "engine/wire/Frame.h"
#include "engine/wire/MessageCodec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace brovanelle;

namespace
{

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// A big-endian number of `count` bytes, read here and not with the codec's own readers.
std::uint64_t bigEndian(const std::uint8_t* p, std::size_t count)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Parses one frame written by an encoder and returns it; the buffer must hold exactly that frame.
Frame parseOne(const std::vector<std::uint8_t>& buffer)
{
    FrameParser parser;
    require(parser.feed(buffer.data(), buffer.size()));
    auto frame = parser.next();
    require(frame.has_value() && !parser.next() && parser.bufferedBytes() == 0);
    require(frame->sender == kSenderComputer);
    return std::move(*frame);
}

// The cut keeps the whole text when it fits; otherwise it is the longest prefix of at most max bytes
// that does not end inside a character: every byte from its end up to position max is a continuation
// byte, and the byte right after it is not (unless nothing is left at all).
void checkCut(const std::string& text, std::size_t max)
{
    const std::string cut = cutUtf8(text, max);
    if (text.size() <= max)
    {
        require(cut == text);
        return;
    }
    require(cut.size() <= max);
    require(text.compare(0, cut.size(), cut) == 0);
    const auto continuation = [&](std::size_t i)
    { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    for (std::size_t i = cut.size() + 1; i <= max; ++i)
        require(continuation(i));
    require(cut.empty() || !continuation(cut.size()));
}

void encodeAudio(const std::uint8_t* data, std::size_t size, bool int24)
{
    const std::size_t channels = size > 0 ? data[0] % 13 : 0;
    std::vector<float> samples((size > 0 ? size - 1 : 0) / 4);
    if (!samples.empty())
        std::memcpy(samples.data(), data + 1, samples.size() * 4);
    const std::size_t frames =
        std::min<std::size_t>(channels == 0 ? samples.size() % 7 : samples.size() / channels, 65535);
    const AudioHeader header{size, size * 3, static_cast<std::uint16_t>(frames)};
    const std::size_t payload = kAudioHeaderSize + frames * channels * (int24 ? 3 : 4);

    std::vector<std::uint8_t> buffer;
    const bool written =
        int24 ? encodeAudioInt24(buffer, 5, header, static_cast<std::uint8_t>(channels), samples.data())
              : encodeAudioFloat(buffer, 5, header, static_cast<std::uint8_t>(channels), samples.data());
    require(written == (payload <= kMaxPayload));
    if (!written)
    {
        require(buffer.empty());
        return;
    }
    const Frame frame = parseOne(buffer);
    require(frame.type == MessageType::audio && frame.epoch == 5);
    require(frame.length == payload);
    if (!int24)
    {
        require(frames * channels == 0 || std::memcmp(frame.payload.data() + kAudioHeaderSize, samples.data(),
                                                      frames * channels * 4) == 0);
        return;
    }
    for (std::size_t i = 0; i < frames * channels; ++i)
    {
        const std::uint8_t* p = frame.payload.data() + kAudioHeaderSize + 3 * i;
        std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
        if (v & 0x800000)
            v -= 0x1000000;
        const float s = samples[i];
        if (std::isnan(s))
            require(v == 0);
        else if (s >= 1.0f)
            require(v == 8388607);
        else if (s <= -1.0f)
            require(v == -8388608);
        else
            require(std::fabs(double(v) - double(s) * 8388608.0) <= 0.5);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t selector = data[0];
    const std::uint8_t* p = data + 1;
    const std::size_t n = size - 1;
    const std::string text(reinterpret_cast<const char*>(p), n);

    switch (selector % 8)
    {
        case 0:
        {
            // Accepted exactly when the layout holds, and then every field is the bytes it covers.
            const auto hello = decodeHello(p, n);
            const bool fits = n >= 8 && (p[0] == 1 || p[0] == 2) && bigEndian(p + 2, 2) <= kMaxNameLength &&
                              n >= 8u + bigEndian(p + 2, 2);
            require(hello.has_value() == fits);
            if (hello)
                require(hello->role == p[0] && hello->capabilities == bigEndian(p + 4, 4) &&
                        hello->name.size() == bigEndian(p + 2, 2) &&
                        std::memcmp(hello->name.data(), p + 8, hello->name.size()) == 0);
            break;
        }
        case 1:
        {
            const auto request = decodePairRequest(p, n);
            const bool fits = n >= 20 && (p[0] == 1 || p[0] == 2) && p[1] <= kMaxSecretLength &&
                              bigEndian(p + 2, 2) <= kMaxNameLength && n >= 20u + p[1] + bigEndian(p + 2, 2);
            require(request.has_value() == fits);
            if (request)
            {
                require(request->method == p[0] && request->secret.size() == p[1] &&
                        request->name.size() == bigEndian(p + 2, 2));
                require(std::memcmp(request->deviceId.data(), p + 4, 16) == 0);
                require(std::memcmp(request->secret.data(), p + 20, request->secret.size()) == 0);
                require(std::memcmp(request->name.data(), p + 20 + p[1], request->name.size()) == 0);
            }
            break;
        }
        case 2:
        {
            const auto auth = decodeAuth(p, n);
            require(auth.has_value() == (n >= 48));
            if (auth)
                require(std::memcmp(auth->deviceId.data(), p, 16) == 0 &&
                        std::memcmp(auth->proof.data(), p + 16, 32) == 0);
            // PING, PONG and LISTEN: big-endian numbers from the first eight bytes, nothing when fewer.
            const auto value = decodeU64(p, n);
            require(value.has_value() == (n >= 8));
            if (value)
                require(*value == bigEndian(p, 8));
            const auto listen = decodeListen(p, n);
            require(listen.has_value() == (n >= 8));
            if (listen)
                require(listen->first == bigEndian(p, 4) && listen->second == bigEndian(p + 4, 4));
            break;
        }
        case 3:
            checkCut(text.substr(n > 0 ? 1 : 0), n > 0 ? p[0] : 0);
            break;
        case 4:
        {
            // The computer's own HELLO carries role 1, which the decoder accepts, so it round-trips.
            std::vector<std::uint8_t> buffer;
            encodeHello(buffer, Hello{Role::computer, static_cast<std::uint32_t>(n), text});
            const Frame frame = parseOne(buffer);
            const auto hello = decodeHello(frame.payload);
            require(hello.has_value() && hello->name == cutUtf8(text, kMaxNameLength));
            break;
        }
        case 5:
        {
            std::vector<std::uint8_t> buffer;
            const Notice notice{static_cast<std::uint16_t>(n), text};
            if (selector & 8)
                encodeErrorNotice(buffer, notice);
            else
                encodePairRejected(buffer, notice);
            const Frame frame = parseOne(buffer);
            const std::string cut = cutUtf8(text, kMaxNoticeText);
            require(frame.length == 4 + cut.size() &&
                    std::memcmp(frame.payload.data() + 4, cut.data(), cut.size()) == 0);
            break;
        }
        case 6:
            encodeAudio(p, n, false);
            break;
        case 7:
            encodeAudio(p, n, true);
            break;
    }
    return 0;
}
