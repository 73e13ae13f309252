#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brovanelle::fuzz
{

// A fuzzer's input read as a script of steps, from the front; past its end every read gives zeros, so
// that any input is a whole script.
struct Script
{
    const std::uint8_t* data;
    std::size_t size;

    bool done() const { return size == 0; }
    std::uint8_t byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    std::vector<std::uint8_t> bytes(std::size_t wanted)
    {
        const std::size_t n = wanted < size ? wanted : size;
        std::vector<std::uint8_t> out(data, data + n);
        data += n;
        size -= n;
        return out;
    }
    std::string text(std::size_t wanted)
    {
        const auto b = bytes(wanted);
        return std::string(b.begin(), b.end());
    }
    std::uint64_t u64()
    {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value = (value << 8) | byte();
        return value;
    }
};

} // namespace brovanelle::fuzz
