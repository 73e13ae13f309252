// One phone connection inside the engine, driven step by step on the in-memory transport: replies in
// every state, malformed input, a peer that never reads, the keep-alives and the time limits.

#include <gtest/gtest.h>

#include <limits>

#include "engine/server/Connection.h"
#include "engine/wire/WireFormat.h"
#include "tests/support/CaseName.h"
#include "tests/support/MemoryEngine.h"

namespace brovanelle::test
{
namespace
{

class ConnectionProtocol : public MemoryEngineTest
{
protected:
    // A default engine runs before each test body. A test that needs other settings calls
    // startEngine() again with its own config.
    void SetUp() override
    {
        MemoryEngineTest::SetUp();
        startEngine();
    }
};

TEST_F(ConnectionProtocol, PingBeforeHelloIsAnsweredAndChangesNothing)
{
    SimulatedPhone phone;
    ASSERT_TRUE(phone.connect(*engine));
    // The eight bytes all differ, so a mistake in byte order would show in the echoed value.
    ASSERT_TRUE(phone.sendFrame(MessageType::ping, u64Payload(0x0102030405060708)));
    phone.drain();
    ASSERT_EQ(phone.pongs.size(), 1u);
    EXPECT_EQ(phone.pongs.front(), 0x0102030405060708u);
    EXPECT_EQ(engine->findConnection(phone.connectionId())->state, ConnectionState::awaitingHello);
    // A HELLO is still accepted after the PING, so the early PING did not use up the place of the
    // first message.
    EXPECT_TRUE(phone.hello());
}

TEST_F(ConnectionProtocol, FramesBeforeABadHeaderAreHandledThenTheConnectionCloses)
{
    SimulatedPhone phone;
    ASSERT_TRUE(phone.connect(*engine));
    const std::size_t from = mark();
    std::vector<std::uint8_t> bytes = phoneFrame(MessageType::ping, u64Payload(42));
    // Sixteen bytes in the place of a header, rejected for their first four. They go out in the
    // same send as the valid PING, so the engine has to answer the first frame before it acts on
    // the second.
    const std::vector<std::uint8_t> bad = {'B', 'V', 'N', 'X', 1, 1, MessageType::ping, 0, 0, 0,
                                           0,   0,   0,   0,   0, 8};
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    ASSERT_TRUE(phone.sendPlain(bytes));
    EXPECT_TRUE(phone.waitUntilClosed());
    ASSERT_EQ(phone.pongs.size(), 1u);
    EXPECT_EQ(phone.pongs.front(), 42u);
    EXPECT_TRUE(logged("closing connection: protocol error: bad magic", from));
}

TEST_F(ConnectionProtocol, PeerThatFloodsBeforeAuthenticatingIsClosed)
{
    SimulatedPhone flooder("flooder");
    ASSERT_TRUE(flooder.connect(*engine));
    const std::size_t from = mark();
    // PINGs are answered in every state; a peer that never reads the answers must not make the computer
    // queue them without end.
    engine->holdReading(flooder.connectionId(), true);
    std::vector<std::uint8_t> burst;
    const auto ping = phoneFrame(MessageType::ping, u64Payload(1));
    for (int i = 0; i < 1000; ++i)
        burst.insert(burst.end(), ping.begin(), ping.end());
    // Up to 40 bursts of 1000 PINGs, ending as soon as the engine closes the connection. The
    // result of sendPlain is not checked, as the close may come during a burst.
    for (int round = 0; round < 40 && !engine->isClosed(flooder.connectionId()); ++round)
        flooder.sendPlain(burst);
    EXPECT_TRUE(logged("closing connection: too much unread data before authentication", from));
    // The queue it left behind was dropped with the connection, not kept.
    EXPECT_EQ(engine->queuedBuffers(flooder.connectionId()), 0u);
    EXPECT_TRUE(flooder.waitUntilClosed());
}

// One message that must end an unauthenticated connection, with the notice the phone gets (code
// and text) and the reason the engine logs.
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

void PrintTo(const BadFirstMessage& m, std::ostream* out)
{
    *out << m.label;
}

class BadMessages : public ConnectionProtocol, public ::testing::WithParamInterface<BadFirstMessage>
{
};

TEST_P(BadMessages, AreAnsweredWithANoticeAndClose)
{
    const BadFirstMessage& m = GetParam();
    SimulatedPhone phone;
    ASSERT_TRUE(phone.connect(*engine));
    const std::size_t from = mark();
    if (m.afterHello)
    {
        ASSERT_TRUE(phone.hello());
    }
    ASSERT_TRUE(phone.sendFrame(m.type, m.payload));
    ASSERT_TRUE(phone.waitUntilClosed());
    // Nothing here drains the phone, so waitUntilClosed() also has to take in the notice that
    // comes before the close.
    ASSERT_FALSE(phone.notices.empty());
    EXPECT_EQ(phone.notices.back().code, m.code);
    EXPECT_EQ(phone.notices.back().text, m.text);
    // The log names a phone only once its HELLO has given the name; before that it says just
    // "connection".
    const std::string closing = m.afterHello ? "closing \"Test phone\": " : "closing connection: ";
    EXPECT_TRUE(logged(closing + m.reason, from));
    // The connection is not merely marked as closed: the engine no longer finds it.
    EXPECT_EQ(engine->findConnection(phone.connectionId()), nullptr);
}

// Before HELLO, whatever is not a valid HELLO gets the same answer, be it cut short, out of order
// or of unknown type. An AUTH of 47 bytes is answered exactly like a 48-byte one from an unknown
// phone, so the reply does not tell a malformed message from a failed one.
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

// ---- Time limits, with the clock stepped by hand ----

TEST_F(ConnectionProtocol, ConnectionsThatDoNotAuthenticateAreClosedTenSecondsAfterAdmission)
{
    // One that never starts TLS, one that completes it and says nothing, one that stops after HELLO.
    const std::uint64_t silent = engine->accept();
    // accept() returns the connection's id, and 0 would mean that it was not admitted.
    ASSERT_NE(silent, 0u);
    SimulatedPhone connected("connected");
    ASSERT_TRUE(connected.connect(*engine));
    SimulatedPhone greeted("greeted");
    ASSERT_TRUE(greeted.connect(*engine));
    ASSERT_TRUE(greeted.hello());
    const std::size_t from = mark();

    engine->runFor(10000); // the limit is "more than 10000 ms"
    EXPECT_FALSE(engine->isClosed(silent));
    EXPECT_FALSE(engine->isClosed(connected.connectionId()));
    EXPECT_FALSE(engine->isClosed(greeted.connectionId()));

    // One tick past the limit closes all three, whatever stage they had reached.
    engine->runFor(MemoryTransport::kTickMs);
    EXPECT_TRUE(engine->isClosed(silent));
    EXPECT_TRUE(connected.waitUntilClosed());
    EXPECT_TRUE(greeted.waitUntilClosed());
    // Covers the silent connection and also the one called "connected": its name was never sent,
    // since it stopped before HELLO.
    EXPECT_TRUE(logged("closing connection: handshake/authentication timed out", from));
    EXPECT_TRUE(logged("closing \"greeted\": handshake/authentication timed out", from));
    EXPECT_TRUE(engine->connections.empty());
}

TEST_F(ConnectionProtocol, APhoneThatSendsNothingIsClosedWhileOneAnsweringPingsStays)
{
    StreamServer::Config c = config();
    // Longer than the second between two PINGs, so a phone that answers each one stays inside the
    // limit.
    c.receiverTimeoutMs = 1500;
    startEngine(std::move(c));
    SimulatedPhone answering("answering");
    ASSERT_TRUE(pairByQr(answering));
    SimulatedPhone quiet("quiet");
    quiet.answerPings = false;
    ASSERT_TRUE(pairByQr(quiet));
    const std::size_t from = mark();

    const std::string closed = "closing \"quiet\": receiver timed out";
    // Bounded by a number of ticks, so a missing timeout fails the test and does not hang it.
    for (int step = 0; step < 1000 && !logged(closed, from); ++step)
    {
        engine->runFor(MemoryTransport::kTickMs);
        // The phone answers PINGs while it drains, so this has to happen on every tick or it would
        // time out as well.
        answering.drain();
    }
    ASSERT_TRUE(logged(closed, from));
    EXPECT_TRUE(quiet.waitUntilClosed());
    // The phone that answers was authenticated first, so only its PONGs can have kept it.
    EXPECT_FALSE(logged("closing \"answering\": receiver timed out"));
    EXPECT_FALSE(answering.isClosed());
    const StreamServer::Status s = status();
    ASSERT_EQ(s.phones.size(), 1u);
    EXPECT_EQ(s.phones[0].name, "answering");
}

TEST_F(ConnectionProtocol, ReceiverTimeoutCountsFromTheLastBytesReceived)
{
    SimulatedPhone phone("quiet");
    phone.answerPings = false;
    ASSERT_TRUE(pairByQr(phone));
    engine->runFor(2000);
    // Sent at 2000 ms, this restarts the count: the phone is still connected at 5000 ms and goes
    // with the next tick. Counted from pairing, it would have been closed soon after 3000 ms.
    ASSERT_TRUE(phone.sendFrame(MessageType::ping, u64Payload(1))); // any bytes count as activity

    engine->runFor(3000); // the limit is "more than 3000 ms" of nothing
    EXPECT_FALSE(engine->isClosed(phone.connectionId()));
    engine->runFor(MemoryTransport::kTickMs);
    EXPECT_TRUE(engine->isClosed(phone.connectionId()));
    EXPECT_TRUE(logged("closing \"quiet\": receiver timed out"));
}

TEST_F(ConnectionProtocol, PhonesArePingedEverySecondAndTheirRoundTripIsShown)
{
    SimulatedPhone phone("pinged");
    ASSERT_TRUE(pairByQr(phone));
    ASSERT_TRUE(phone.listen(0));
    const std::int64_t answeredAfterMs = 7;
    double roundTripMs = -1.0;
    while (phone.pings.size() < 3)
    {
        engine->runFor(MemoryTransport::kTickMs);
        // Turned off before draining, so that the phone does not reply at once and the test can
        // send the PONG after a known delay.
        phone.answerPings = false;
        const std::size_t before = phone.pings.size();
        phone.drain();
        if (phone.pings.size() > before)
        {
            // Answered a little later, so that the round trip is known: from the engine's clock in the
            // PING (the tick that sent it) to the PONG.
            clock.advanceMs(answeredAfterMs);
            // A PING carries the engine's clock in nanoseconds, so the difference to now, divided
            // by 1e6, is the round trip in milliseconds.
            roundTripMs = double(clock.nanoseconds() - std::int64_t(phone.pings.back())) / 1e6;
            ASSERT_TRUE(phone.sendFrame(MessageType::pong, u64Payload(phone.pings.back())));
        }
        // Ends the loop if no PINGs come: the bound is 10,000 seconds on the stepped clock.
        ASSERT_LT(clock.nanoseconds(), 10'000'000'000'000) << "no PINGs";
    }
    // The PINGs carry the engine's clock: one every 1000 ms of it, give or take a tick and the answers.
    for (std::size_t i = 1; i < phone.pings.size(); ++i)
    {
        const double gap = double(phone.pings[i] - phone.pings[i - 1]) / 1e9;
        EXPECT_GT(gap, 0.9);
        EXPECT_LT(gap, 1.5);
    }
    // Rebuilt by hand, so the status shows the last PONG without another tick moving the clock.
    engine->rebuildStatus();
    const StreamServer::Status s = status();
    EXPECT_GE(s.rttMs, 0.0);
    EXPECT_LT(s.rttMs, 1000.0);
    EXPECT_GE(roundTripMs, double(answeredAfterMs));
    // Compared exactly, which works because the clock stands still between the sending of the PONG
    // and its handling.
    EXPECT_EQ(s.rttMs, roundTripMs);
    ASSERT_EQ(s.phones.size(), 1u);
    EXPECT_EQ(s.phones[0].rttMs, roundTripMs);
}

TEST_F(ConnectionProtocol, PongFromTheFutureGivesNoRoundTrip)
{
    SimulatedPhone phone("time traveller");
    ASSERT_TRUE(pairByQr(phone));
    ASSERT_TRUE(phone.listen(0));
    // A genuine answer to a PING would set a round trip and hide what the two made-up PONGs do.
    phone.answerPings = false;
    // One hour ahead of the engine's clock, in nanoseconds.
    const auto ahead = static_cast<std::uint64_t>(clock.nanoseconds()) + 3600ull * 1000000000ull;
    ASSERT_TRUE(phone.sendFrame(MessageType::pong, u64Payload(ahead)));
    // Read as a signed number this is -1, so a plain signed subtraction would give the clock plus
    // 1 ns, a positive round trip. It therefore tests more than the value an hour ahead, which
    // stays positive when signed.
    ASSERT_TRUE(phone.sendFrame(MessageType::pong, u64Payload(std::numeric_limits<std::uint64_t>::max())));
    engine->rebuildStatus();
    const StreamServer::Status s = status();
    ASSERT_EQ(s.phones.size(), 1u);
    // -1 stands for no round trip measured, so neither PONG may have left a value.
    EXPECT_EQ(s.phones[0].rttMs, -1.0);
}

} // namespace
} // namespace brovanelle::test
