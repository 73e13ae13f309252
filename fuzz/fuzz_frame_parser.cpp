// Feeds arbitrary bytes, as a phone could send them through TLS, to the frame parser: once whole and once
// in chunks whose sizes come from the input itself. Both must cut the same frames and end in the same
// state, and every payload goes through every decoder of the phone's messages.
#include "engine/wire/Frame.h"
#include "engine/wire/MessageCodec.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace brovanelle;

namespace
{

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::vector<Frame> drain(FrameParser& parser)
{
    std::vector<Frame> frames;
    while (auto frame = parser.next())
        frames.push_back(std::move(*frame));
    return frames;
}

void decodeAll(const Frame& frame)
{
    const auto& p = frame.payload;
    if (auto hello = decodeHello(p))
    {
        require(hello->role == Role::computer || hello->role == Role::phone);
        require(hello->name.size() <= kMaxNameLength && p.size() >= 8 + hello->name.size());
    }
    if (auto request = decodePairRequest(p))
    {
        require(request->method == PairMethod::qrToken || request->method == PairMethod::code);
        require(request->secret.size() <= kMaxSecretLength && request->name.size() <= kMaxNameLength);
        require(p.size() >= 20 + request->secret.size() + request->name.size());
    }
    require(decodeAuth(p).has_value() == (p.size() >= 48));
    require(decodeU64(p).has_value() == (p.size() >= 8));
    require(decodeListen(p).has_value() == (p.size() >= 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FrameParser whole;
    const bool wholeOk = whole.feed(data, size);
    const std::vector<Frame> expected = drain(whole);
    require(wholeOk == (whole.error == ParseError::none));

    FrameParser chunked;
    std::vector<Frame> got;
    std::size_t pos = 0;
    std::size_t step = size > 0 ? data[0] % 23 : 0;
    while (pos < size)
    {
        // Empty feeds are part of the test; the extra byte keeps the loop moving.
        chunked.feed(data + pos, 0);
        const std::size_t n = std::min(step + 1, size - pos);
        chunked.feed(data + pos, n);
        pos += n;
        for (auto& frame : drain(chunked))
            got.push_back(std::move(frame));
        step = (step * 7 + data[pos % size]) % 97;
    }
    for (auto& frame : drain(chunked))
        got.push_back(std::move(frame));

    require(chunked.error == whole.error);
    require(got.size() == expected.size());
    std::size_t cut = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
    {
        require(got[i].type == expected[i].type && got[i].epoch == expected[i].epoch);
        require(got[i].payload == expected[i].payload);
        require(got[i].version == kWireVersion && got[i].length == got[i].payload.size());
        require(got[i].length <= kMaxPayload);
        cut += kHeaderSize + got[i].length;
        decodeAll(got[i]);
    }
    if (whole.error == ParseError::none)
        require(cut + whole.bufferedBytes() == size);
    return 0;
}
