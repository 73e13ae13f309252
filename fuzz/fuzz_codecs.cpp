// The base64url and hex decoders on arbitrary text: no crash, and whatever decodes encodes back to text
// that decodes to the same bytes.
#include "engine/security/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (const auto bytes = brovanelle::base64UrlDecode(text))
    {
        const std::string encoded = brovanelle::base64UrlEncode(bytes->data(), bytes->size());
        if (brovanelle::base64UrlDecode(encoded) != bytes || encoded.size() > text.size())
            std::abort();
    }

    const std::size_t count = size / 2;
    std::vector<std::uint8_t> bytes(count + 1, 0xEE);
    if (brovanelle::hexDecode(text, bytes.data(), count))
    {
        if (size % 2 != 0 || bytes[count] != 0xEE)
            std::abort();
        std::vector<std::uint8_t> again(count);
        if (!brovanelle::hexDecode(brovanelle::hexEncode(bytes.data(), count), again.data(), count) ||
            !std::equal(again.begin(), again.end(), bytes.begin()))
            std::abort();
    }
    return 0;
}
