// Who gets in: the admission limits, the listener limit, a phone replacing its own older connection,
// and a peer that floods the computer before it authenticates.

#include <gtest/gtest.h>

#include "engine/wire/WireFormat.h"
#include "tests/e2e/PhoneFlows.h"
#include "tests/support/CaseName.h"

namespace brovanelle::test
{
namespace
{

using namespace std::chrono_literals;

class AdmissionEndToEnd : public EngineEndToEnd
{
protected:
    void SetUp() override { startHarness(); }

    // Paired and authenticated phones, each on its own connection.
    std::vector<std::unique_ptr<SimulatedPhone>> pairPhones(std::size_t count)
    {
        EXPECT_TRUE(openPairing(*harness));
        std::vector<std::unique_ptr<SimulatedPhone>> phones;
        for (std::size_t i = 0; i < count; ++i)
        {
            phones.push_back(std::make_unique<SimulatedPhone>("phone " + std::to_string(i)));
            EXPECT_TRUE(pairByQr(*harness, *phones.back())) << i;
        }
        return phones;
    }

    // Waits until the engine shows this many authenticated phones in a line from `from` on.
    bool authenticatedCount(std::size_t count, std::size_t from)
    {
        return harness
            ->waitForStatus([&](const Json& s) { return s["phones"].size() == count; }, 5000ms, from)
            .has_value();
    }
};

TEST_F(AdmissionEndToEnd, FourUnauthenticatedConnectionsKeepAFifthOut)
{
    std::vector<std::unique_ptr<SimulatedPhone>> waiting;
    for (int i = 0; i < 4; ++i)
    {
        waiting.push_back(std::make_unique<SimulatedPhone>());
        ASSERT_TRUE(waiting.back()->connect(port));
    }
    const std::size_t from = harness->mark();
    SimulatedPhone fifth;
    EXPECT_FALSE(fifth.connect(port));
    EXPECT_TRUE(harness->waitForLog("refused a connection (too many)", 5000ms, from));
    // Once one of them leaves, a new connection is admitted again.
    const std::size_t beforeLeaving = harness->mark();
    waiting.front()->disconnect();
    ASSERT_TRUE(harness->waitForLog("closing connection: ", 5000ms, beforeLeaving));
    SimulatedPhone later;
    EXPECT_TRUE(later.connect(port));
}

TEST_F(AdmissionEndToEnd, TwelveConnectionsAtMostAndEightPhones)
{
    const std::size_t beforePairing = harness->mark();
    auto phones = pairPhones(8);
    ASSERT_TRUE(authenticatedCount(8, beforePairing));

    // Eight phones are in: a ninth paired phone is turned away after its proof was accepted.
    std::unique_ptr<SimulatedPhone> extra = std::make_unique<SimulatedPhone>("extra");
    {
        // Pairing it while eight are connected saves it, then the listener limit refuses it.
        const auto uri = currentPairingUri(*harness);
        ASSERT_TRUE(uri);
        ASSERT_TRUE(connectPinned(*extra, *uri));
        EXPECT_EQ(extra->pairByToken(uri->token).kind, PairOutcome::paired);
        ASSERT_TRUE(extra->waitUntilClosed());
        ASSERT_FALSE(extra->notices.empty());
        EXPECT_EQ(extra->notices.back().code, 2);
        EXPECT_EQ(extra->notices.back().text, "Too many phones are listening to this source.");
    }
    const std::size_t from = harness->mark();
    std::string error;
    EXPECT_FALSE(extra->connectAndAuthenticate(port, &error));
    EXPECT_EQ(error, "Too many phones are listening to this source.");
    EXPECT_TRUE(harness->waitForLog("closing \"extra\": listener limit", 5000ms, from));

    // Four more connections fill the twelve; the thirteenth is refused at once.
    std::vector<std::unique_ptr<SimulatedPhone>> waiting;
    for (int i = 0; i < 4; ++i)
    {
        waiting.push_back(std::make_unique<SimulatedPhone>());
        ASSERT_TRUE(waiting.back()->connect(port));
    }
    const std::size_t beforeThirteenth = harness->mark();
    SimulatedPhone thirteenth;
    EXPECT_FALSE(thirteenth.connect(port));
    EXPECT_TRUE(harness->waitForLog("refused a connection (too many)", 5000ms, beforeThirteenth));
}

TEST_F(AdmissionEndToEnd, APhoneReconnectingReplacesItsOlderConnectionEvenWhenFull)
{
    const std::size_t beforePairing = harness->mark();
    auto phones = pairPhones(8);
    ASSERT_TRUE(authenticatedCount(8, beforePairing));
    ASSERT_TRUE(phones[3]->listen(0));

    SimulatedPhone again("phone 3");
    again.deviceId = phones[3]->deviceId;
    again.key = phones[3]->key;
    const std::size_t from = harness->mark();
    std::string error;
    ASSERT_TRUE(again.connectAndAuthenticate(port, &error)) << error;
    ASSERT_TRUE(phones[3]->waitUntilClosed());
    ASSERT_FALSE(phones[3]->stops.empty());
    EXPECT_EQ(phones[3]->stops.back(), StopReason::replaced);
    EXPECT_TRUE(
        harness->waitForLog("closing \"phone 3\": replaced by the same phone reconnecting", 5000ms, from));
    EXPECT_TRUE(authenticatedCount(8, from));
}

TEST_F(AdmissionEndToEnd, PeerThatFloodsBeforeAuthenticatingIsClosed)
{
    SimulatedPhone flooder("flooder");
    flooder.receiveBufferBytes = 4096;
    ASSERT_TRUE(flooder.connect(port));
    const std::size_t from = harness->mark();
    // PINGs are answered in every state; a peer that never reads the answers must not make the computer
    // queue them without end.
    std::vector<std::uint8_t> burst;
    const auto ping = phoneFrame(MessageType::ping, u64Payload(1));
    for (int i = 0; i < 1000; ++i)
        burst.insert(burst.end(), ping.begin(), ping.end());
    for (int round = 0; round < 40 && !flooder.isClosed(); ++round)
        flooder.sendPlain(burst);
    EXPECT_TRUE(
        harness->waitForLog("closing connection: too much unread data before authentication", 10000ms, from));
    EXPECT_TRUE(flooder.waitUntilClosed(10000ms));
}

TEST_F(AdmissionEndToEnd, PingBeforeHelloIsAnsweredAndChangesNothing)
{
    SimulatedPhone phone;
    ASSERT_TRUE(phone.connect(port));
    ASSERT_TRUE(phone.sendFrame(MessageType::ping, u64Payload(0x0102030405060708)));
    ASSERT_TRUE(phone.readUntil([&] { return !phone.pongs.empty(); }, 5000ms));
    EXPECT_EQ(phone.pongs.front(), 0x0102030405060708u);
    EXPECT_TRUE(phone.hello());
}

TEST_F(AdmissionEndToEnd, FramesBeforeABadHeaderAreHandledThenTheConnectionCloses)
{
    SimulatedPhone phone;
    ASSERT_TRUE(phone.connect(port));
    const std::size_t from = harness->mark();
    std::vector<std::uint8_t> bytes = phoneFrame(MessageType::ping, u64Payload(42));
    const std::vector<std::uint8_t> bad = {'B', 'V', 'N', 'X', 1, 1, MessageType::ping, 0, 0, 0,
                                           0,   0,   0,   0,   0, 8};
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    ASSERT_TRUE(phone.sendPlain(bytes));
    EXPECT_TRUE(phone.waitUntilClosed());
    ASSERT_EQ(phone.pongs.size(), 1u);
    EXPECT_EQ(phone.pongs.front(), 42u);
    EXPECT_TRUE(harness->waitForLog("closing connection: protocol error: bad magic", 5000ms, from));
}

struct BadFirstMessage
{
    const char* label;
    bool afterHello; // sent once HELLO was answered, else as the first message
    std::uint8_t type;
    std::vector<std::uint8_t> payload;
    std::uint16_t code;
    const char* text;
    const char* reason;
};

class BadMessages : public AdmissionEndToEnd, public ::testing::WithParamInterface<BadFirstMessage>
{
};

TEST_P(BadMessages, AreAnsweredWithANoticeAndClose)
{
    const BadFirstMessage& m = GetParam();
    SimulatedPhone phone;
    ASSERT_TRUE(phone.connect(port));
    const std::size_t from = harness->mark();
    if (m.afterHello)
    {
        ASSERT_TRUE(phone.hello());
    }
    ASSERT_TRUE(phone.sendFrame(m.type, m.payload));
    ASSERT_TRUE(phone.waitUntilClosed());
    ASSERT_FALSE(phone.notices.empty());
    EXPECT_EQ(phone.notices.back().code, m.code);
    EXPECT_EQ(phone.notices.back().text, m.text);
    EXPECT_TRUE(harness->waitForLog(m.reason, 5000ms, from));
}

INSTANTIATE_TEST_SUITE_P(
    BeforeAuthentication, BadMessages,
    ::testing::Values(
        BadFirstMessage{"hello as a computer", false, MessageType::hello, helloPayload("x", 0, 1), 3,
                        "expected HELLO", "bad HELLO"},
        BadFirstMessage{"hello cut short",
                        false,
                        MessageType::hello,
                        {2, 0, 0, 0, 0, 0, 0},
                        3,
                        "expected HELLO",
                        "bad HELLO"},
        BadFirstMessage{"auth before hello", false, MessageType::auth, std::vector<std::uint8_t>(48, 0), 3,
                        "expected HELLO", "bad HELLO"},
        BadFirstMessage{"unknown type before hello", false, 99, {}, 3, "expected HELLO", "bad HELLO"},
        BadFirstMessage{"auth of an unknown phone", true, MessageType::auth, std::vector<std::uint8_t>(48, 0),
                        4, "This phone isn't paired with this computer.", "authentication failed"},
        BadFirstMessage{"short auth", true, MessageType::auth, std::vector<std::uint8_t>(47, 0), 4,
                        "This phone isn't paired with this computer.", "authentication failed"},
        BadFirstMessage{"pair request of method 3", true, MessageType::pairRequest,
                        pairRequestPayload(3, DeviceId{}, "123456", ""), 3, "bad PAIR_REQUEST",
                        "bad PAIR_REQUEST"},
        BadFirstMessage{
            "unknown type awaiting auth", true, 99, {}, 4, "Pair this phone first.", "not authenticated"}),
    [](const auto& testInfo) { return caseName(testInfo.param.label); });

} // namespace
} // namespace brovanelle::test
