// Who gets in over real sockets: the admission limits, the listener limit and a phone replacing its own
// older connection. (The protocol's answers to single connections are tests/engine/server's.)

#include <gtest/gtest.h>

#include "engine/wire/WireFormat.h"
#include "tests/e2e/PhoneFlows.h"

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

} // namespace
} // namespace brovanelle::test
