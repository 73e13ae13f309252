// Pairing on the in-memory transport, with the clock stepped by hand: the window's time left, a phone
// waiting for the user, and what a phone's name may show in the status and the log.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "engine/server/StreamServer.h"
#include "tests/support/MemoryEngine.h"

namespace brovanelle::test
{
namespace
{

using Pairing = MemoryEngineTest;

TEST_F(Pairing, PairingTimeLeftIsComputedInTheCopyOnly)
{
    makeEngine(config());
    StreamServer server(engine);
    ASSERT_TRUE(server.start());
    server.openPairing();
    EXPECT_FALSE(server.status().pairing.open); // a posted command: it runs in the next pass
    engine->runPass();
    ASSERT_TRUE(server.status().pairing.open);

    const double left = server.status().pairingSecondsLeft;
    EXPECT_GT(left, 290.0);
    EXPECT_LE(left, 300.0);
    EXPECT_EQ(left, 300.0);
    clock.advanceMs(10000);
    EXPECT_EQ(server.status().pairingSecondsLeft, 290.0);
    EXPECT_EQ(status().pairingSecondsLeft, 0.0);

    // A deadline that has passed shows 0 while the window is still shown open.
    engine->pairingDeadline.store(1);
    const StreamServer::Status expired = server.status();
    EXPECT_TRUE(expired.pairing.open);
    EXPECT_EQ(expired.pairingSecondsLeft, 0.0);
}

TEST_F(Pairing, APhoneWaitsForTheUserAtMostTwoMinutes)
{
    startEngine();
    engine->openPairing();
    SimulatedPhone phone("waiting");
    ASSERT_TRUE(phone.connect(*engine));
    ASSERT_TRUE(phone.hello());
    ASSERT_EQ(phone.pairByCode(engine->pairingCode).kind, PairOutcome::pending);
    ASSERT_EQ(status().pending.size(), 1u);

    // PINGs answered while it waits keep the connection busy, but not waiting for ever.
    engine->runFor(120000);
    phone.drain();
    EXPECT_FALSE(engine->isClosed(phone.connectionId()));
    engine->runFor(MemoryTransport::kTickMs);
    EXPECT_TRUE(phone.waitUntilClosed());
    EXPECT_TRUE(logged("closing \"waiting\": approval timed out"));
    EXPECT_TRUE(status().pending.empty());
    EXPECT_TRUE(engine->store->devices().empty());
}

// What a phone calls itself reaches the approval list, the status and the log, and must not make it
// look like another phone there (a right-to-left override reverses what follows it) nor fake a line.
TEST_F(Pairing, NamesAreShownWithoutTheirControlsAndQuotedSafely)
{
    const std::string R = "\xEF\xBF\xBD";
    const std::string rlo = "\xE2\x80\xAE";     // U+202E
    const std::string isolate = "\xE2\x81\xA6"; // U+2066
    const std::string name = "Anna" + rlo + "enohp\" is listening" + isolate + "\xE2\x80\xA8";
    const std::string shown = "Anna" + R + "enohp\" is listening" + R + R;
    const std::string quoted = "\"Anna" + R + "enohp\\\" is listening" + R + R + "\"";

    startEngine();
    engine->openPairing();
    SimulatedPhone phone(name);
    ASSERT_TRUE(phone.connect(*engine));
    ASSERT_TRUE(phone.hello());
    ASSERT_EQ(phone.pairByCode(engine->pairingCode).kind, PairOutcome::pending);
    const StreamServer::Status waiting = status();
    ASSERT_EQ(waiting.pending.size(), 1u);
    EXPECT_EQ(waiting.pending[0].name, shown);
    EXPECT_TRUE(logged("pairing request from " + quoted + " waiting for approval"));

    engine->respondToPairing(waiting.pending[0].requestId, true);
    ASSERT_EQ(phone.waitForPairOutcome().kind, PairOutcome::paired);
    ASSERT_TRUE(phone.listen(0));
    const StreamServer::Status connected = status();
    ASSERT_EQ(connected.phones.size(), 1u);
    EXPECT_EQ(connected.phones[0].name, shown);
    EXPECT_EQ(connected.phoneNames, shown);
    EXPECT_TRUE(logged("paired " + quoted));
    EXPECT_TRUE(logged(quoted + " connected (newly paired)"));
    EXPECT_TRUE(logged(quoted + " is listening"));
    // The store keeps the bytes the phone sent.
    const auto devices = engine->store->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, name);
}

} // namespace
} // namespace brovanelle::test
