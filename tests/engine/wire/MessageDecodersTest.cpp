/*
 * Feeds hand-written wire bytes to the message decoders and compares what they return with a
 * hand-written record, or with std::nullopt where the bytes must be refused. Most tests list their
 * inputs as rows of a table; one shared runner copies a row's payload, calls the decoder with a
 * pointer and a size, and passes both records to the test's own comparison. The same rule is
 * tested for each decoder: too few bytes refuse the message, while surplus bytes after it are
 * ignored. The last test goes through the overloads that take a vector instead.
 */
#include "engine/wire/MessageCodec.h"
#include "tests/support/HexBytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovanelle
{
namespace
{

using Bytes = std::vector<std::uint8_t>;
using test::concat;
using test::hexBytes;
using test::textBytes;

// Must spell the same sixteen bytes as kDevice: payloads are built from this text, expected
// records from the array.
const char* kDeviceHex = "00112233445566778899aabbccddeeff";
const DeviceId kDevice = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// One row of a test's table. An empty expected value means that the decoder must refuse the
// payload.
template <typename Record>
struct DecodeCase
{
    const char* name;
    Bytes payload;
    std::optional<Record> expected;
};

// Each payload is decoded from a heap block of exactly its size, so that a read past the end shows under
// AddressSanitizer.
template <typename Record, typename Decoder, typename Check>
void runCases(const std::vector<DecodeCase<Record>>& cases, Decoder decode, Check check)
{
    for (const auto& c : cases)
    {
        // Adds the row's name to failures raised further down, including those inside check, which
        // does not know the row.
        SCOPED_TRACE(c.name);
        // An empty payload still gets a block of one byte, so the decoder receives a pointer to
        // real storage, but the size passed to it stays 0.
        std::unique_ptr<std::uint8_t[]> exact(
            new std::uint8_t[c.payload.size() + (c.payload.empty() ? 1 : 0)]);
        std::copy(c.payload.begin(), c.payload.end(), exact.get());
        const auto got = decode(exact.get(), c.payload.size());
        // Fatal on purpose: if only one side held a value, the comparison below would dereference
        // an empty optional. A mismatch ends runCases, so later rows are not run.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got)
            check(*got, *c.expected);
    }
}

Hello hello(std::uint8_t role, std::uint32_t capabilities, const std::string& name)
{
    return Hello{role, capabilities, name};
}

TEST(DecodeHello, AcceptsWhatFitsTheLayout)
{
    const std::string name64(64, 'p');
    // The fixed part is eight bytes: role, a reserved byte, a big-endian 16-bit name length and
    // 32-bit capabilities. In "02 00 0005 00000006" that is role 2, length 5 and capabilities 6,
    // with the name following. A length of 0002 before "abcdef" yields "ab". Length 0040 is 64,
    // the longest name accepted; 0041 is refused although all 65 bytes are there. The name holding
    // a zero byte is built with an explicit length, since a plain literal would end at that zero.
    const std::vector<DecodeCase<Hello>> cases = {
        {"phone", concat({hexBytes("02 00 0005 00000006"), textBytes("Pixel")}), hello(2, 6, "Pixel")},
        {"computerRoleIsForTheProtocolToRefuse", hexBytes("01 00 0000 00000001"), hello(1, 1, "")},
        {"reservedByteAndSurplusIgnored", concat({hexBytes("02 ff 0002 80000000"), textBytes("abcdef")}),
         hello(2, 0x80000000, "ab")},
        {"nameTakenByteForByte", hexBytes("02 00 0003 00000000 ff00fe"),
         hello(2, 0, std::string("\xff\0\xfe", 3))},
        {"nameOf64", concat({hexBytes("02 00 0040 00000002"), textBytes(name64)}), hello(2, 2, name64)},
        {"nameOf65", concat({hexBytes("02 00 0041 00000002"), textBytes(name64 + "q")}), std::nullopt},
        {"nameLengthHuge", concat({hexBytes("02 00 ffff 00000002"), textBytes(name64)}), std::nullopt},
        {"nameLongerThanPayload", concat({hexBytes("02 00 0005 00000000"), textBytes("Pixe")}), std::nullopt},
        {"role0", hexBytes("00 00 0000 00000000"), std::nullopt},
        {"role3", hexBytes("03 00 0000 00000000"), std::nullopt},
        {"sevenBytes", hexBytes("02 00 0000 000000"), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    // The decoders are overloaded, so their bare names could not be deduced as a template
    // argument; the lambda picks the overload with pointer and size. Record is given explicitly
    // because the other two types are deduced.
    runCases<Hello>(
        cases, [](const std::uint8_t* p, std::size_t n) { return decodeHello(p, n); },
        [](const Hello& got, const Hello& want)
        {
            EXPECT_EQ(got.role, want.role);
            EXPECT_EQ(got.capabilities, want.capabilities);
            EXPECT_EQ(got.name, want.name);
        });
}

TEST(DecodeAuth, NeedsFortyEightBytes)
{
    // The 32 values all differ, so a proof copied from a wrong offset cannot compare equal.
    const Bytes proof = hexBytes("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
    AuthRequest request;
    request.deviceId = kDevice;
    std::copy(proof.begin(), proof.end(), request.proof.begin());
    // Sixteen bytes of device id followed by 32 of proof make the 48 that the decoder needs.
    const Bytes full = concat({hexBytes(kDeviceHex), proof});
    const std::vector<DecodeCase<AuthRequest>> cases = {
        {"exact", full, request},
        {"surplusIgnored", concat({full, hexBytes("010203")}), request},
        {"47Bytes", Bytes(full.begin(), full.end() - 1), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    runCases<AuthRequest>(
        cases, [](const std::uint8_t* p, std::size_t n) { return decodeAuth(p, n); },
        [](const AuthRequest& got, const AuthRequest& want)
        {
            EXPECT_EQ(got.deviceId, want.deviceId);
            EXPECT_EQ(got.proof, want.proof);
        });
}

// Builds the expected record; the device is always kDevice, matching the bytes that the request
// lambda puts in each payload.
PairRequest pairRequest(std::uint8_t method, const std::string& secret, const std::string& name)
{
    return PairRequest{method, kDevice, secret, name};
}

TEST(DecodePairRequest, AcceptsWhatFitsTheLayout)
{
    const Bytes device = hexBytes(kDeviceHex);
    const std::string token(16, '\x9c');
    const std::string secret32(32, 's');
    const std::string name64(64, 'n');
    // The lengths in fixed are not derived from the strings, so a row can announce more or fewer
    // bytes than it carries. The order is method, secret length, 16-bit name length, device id,
    // secret, name.
    const auto request = [&](const char* fixed, const std::string& secret, const std::string& name) {
        return concat({hexBytes(fixed), device, textBytes(secret), textBytes(name)});
    };

    // The fixed part takes 4 + 16 = 20 bytes. "02 06 0005" then announces a secret of 6 and a name
    // of 5, 31 bytes in all, so with "Pixe" the payload has 30 and is refused. The limits are 32
    // bytes (0x20) for the secret and 64 (0x40) for the name; an empty secret passes at this
    // level.
    const std::vector<DecodeCase<PairRequest>> cases = {
        {"codeWithoutName", request("02 06 0000", "123456", ""), pairRequest(2, "123456", "")},
        {"tokenWithName", request("01 10 0005", token, "Pixel"), pairRequest(1, token, "Pixel")},
        {"surplusIgnored", request("02 06 0002", "123456", "abcd"), pairRequest(2, "123456", "ab")},
        {"emptySecret", request("02 00 0000", "", ""), pairRequest(2, "", "")},
        {"secretOf32", request("01 20 0040", secret32, name64), pairRequest(1, secret32, name64)},
        {"secretOf33", request("01 21 0000", secret32 + "s", ""), std::nullopt},
        {"nameOf65", request("01 10 0041", token, name64 + "n"), std::nullopt},
        {"nameShortByOne", request("02 06 0005", "123456", "Pixe"), std::nullopt},
        {"secretShortByOne", request("02 06 0000", "12345", ""), std::nullopt},
        {"method0", request("00 06 0000", "123456", ""), std::nullopt},
        {"method3", request("03 06 0000", "123456", ""), std::nullopt},
        {"19Bytes", Bytes(19, 1), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    runCases<PairRequest>(
        cases, [](const std::uint8_t* p, std::size_t n) { return decodePairRequest(p, n); },
        [](const PairRequest& got, const PairRequest& want)
        {
            EXPECT_EQ(got.method, want.method);
            EXPECT_EQ(got.deviceId, want.deviceId);
            EXPECT_EQ(got.secret, want.secret);
            EXPECT_EQ(got.name, want.name);
        });
}

TEST(DecodeU64, ReadsEightBytesBigEndian)
{
    // Eight different bytes reveal any mistake in byte order. The largest value must come back as
    // a value, so no number can double as a sign of failure.
    const std::vector<DecodeCase<std::uint64_t>> cases = {
        {"exact", hexBytes("0102030405060708"), 0x0102030405060708},
        {"largest", hexBytes("ffffffffffffffff"), 0xffffffffffffffff},
        {"surplusIgnored", hexBytes("0000000000000001 ff"), 1},
        {"sevenBytes", hexBytes("01020304050607"), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    runCases<std::uint64_t>(
        cases, [](const std::uint8_t* p, std::size_t n) { return decodeU64(p, n); },
        [](std::uint64_t got, std::uint64_t want) { EXPECT_EQ(got, want); });
}

TEST(DecodeListen, ReadsTheIgnoredValueAndTheOptions)
{
    using Listen = std::pair<std::uint32_t, std::uint32_t>;
    // Two big-endian 32-bit numbers, eight bytes at least. Both come back unmasked: deadbeef is
    // returned as it arrived, and option bits other than 1 and 2 are kept. The row with all option
    // bits set also carries a ninth byte, which is ignored.
    const std::vector<DecodeCase<Listen>> cases = {
        {"stereo", hexBytes("00000000 00000001"), Listen{0, 1}},
        {"compact", hexBytes("deadbeef 00000002"), Listen{0xdeadbeef, 2}},
        {"otherBitsKept", hexBytes("00000000 ffffffff 00"), Listen{0, 0xffffffff}},
        {"fourBytes", hexBytes("00000003"), std::nullopt},
        {"sevenBytes", hexBytes("00000000 000003"), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    runCases<Listen>(
        cases, [](const std::uint8_t* p, std::size_t n) { return decodeListen(p, n); },
        [](const Listen& got, const Listen& want) { EXPECT_EQ(got, want); });
}

// The vector overloads are what the connection protocol calls with a frame's payload.
TEST(Decoders, TakeAFramePayload)
{
    EXPECT_EQ(decodeU64(hexBytes("0000000000000102")), 0x102u);
    EXPECT_FALSE(decodeListen(hexBytes("00000003")));
    EXPECT_EQ(decodeHello(concat({hexBytes("02 00 0001 00000004"), textBytes("x")}))->name, "x");
    EXPECT_TRUE(decodeAuth(Bytes(48, 0)));
    // Twenty bytes are enough for the fixed part with both lengths 0, so it is method 0 that gets
    // this refused, not the size.
    EXPECT_FALSE(decodePairRequest(Bytes(20, 0)));
}

} // namespace
} // namespace brovanelle
