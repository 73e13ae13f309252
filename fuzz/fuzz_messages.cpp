// The first byte picks a decoder or an encoder; the rest is its input. Decoders must stay inside the
// payload and within their limits; encoders must write frames that the frame parser and, for HELLO, the
// decoder take back.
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

void checkCut(const std::string& text, std::size_t max)
{
    const std::string cut = cutUtf8(text, max);
    require(cut.size() <= max || cut == text);
    require(text.compare(0, cut.size(), cut) == 0);
    if (cut.size() < text.size() && text.size() > max)
        require((static_cast<unsigned char>(text[cut.size()]) & 0xC0) != 0x80 || cut.empty());
}

void encodeAudio(const std::uint8_t* data, std::size_t size, bool int24)
{
    const std::size_t channels = size > 0 ? data[0] % 13 : 0;
    std::vector<float> samples((size > 0 ? size - 1 : 0) / 4);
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
        require(std::memcmp(frame.payload.data() + kAudioHeaderSize, samples.data(), frames * channels * 4) ==
                0);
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
            if (auto hello = decodeHello(p, n))
                require(hello->name.size() <= kMaxNameLength && 8 + hello->name.size() <= n &&
                        std::memcmp(hello->name.data(), p + 8, hello->name.size()) == 0);
            break;
        case 1:
            if (auto request = decodePairRequest(p, n))
            {
                require(20 + request->secret.size() + request->name.size() <= n);
                require(std::memcmp(request->deviceId.data(), p + 4, 16) == 0);
                require(std::memcmp(request->secret.data(), p + 20, request->secret.size()) == 0);
            }
            break;
        case 2:
            if (auto auth = decodeAuth(p, n))
                require(std::memcmp(auth->deviceId.data(), p, 16) == 0 &&
                        std::memcmp(auth->proof.data(), p + 16, 32) == 0);
            decodeU64(p, n);
            decodeListen(p, n);
            break;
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
