// Pairing a phone with a running engine over loopback: by QR token, by code with the user's approval,
// and every way a request is refused; re-authentication after a restart; forgetting a phone.

#include <gtest/gtest.h>

#include "engine/Crypto.h"
#include "engine/WireFormat.h"
#include "tests/e2e/PhoneFlows.h"

namespace brovanelle::test
{
namespace
{

using namespace std::chrono_literals;

class PairingEndToEnd : public ::testing::Test
{
protected:
    void startHarness(std::vector<std::string> extra = {})
    {
        harness = std::make_unique<EngineHarness>(harnessArguments(dir, std::move(extra)));
        ASSERT_TRUE(harness->started());
        port = harness->port();
        ASSERT_NE(port, 0);
    }

    // A phone that asked to pair with the code and now waits for the user; returns its request id.
    std::uint64_t requestWithCode(SimulatedPhone& phone, const PairingUri& uri, const std::string& code)
    {
        const std::size_t from = harness->mark();
        EXPECT_TRUE(connectPinned(phone, uri));
        EXPECT_EQ(phone.pairByCode(code).kind, PairOutcome::pending);
        const auto status =
            harness->waitForStatus([&](const Json& s) { return s["pending"].size() > 0; }, 5000ms, from);
        if (!status)
            return 0;
        const Json& pending = (*status)["pending"];
        return static_cast<std::uint64_t>(pending[pending.size() - 1]["id"].integer());
    }

    TempDir dir;
    std::unique_ptr<EngineHarness> harness;
    std::uint16_t port = 0;
};

TEST_F(PairingEndToEnd, QrPairingWorksOnceAndThePhoneListensAtOnce)
{
    startHarness();
    const auto uri = openPairing(*harness);
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->port, port);
    EXPECT_EQ(uri->name, "Studio A");

    SimulatedPhone phone("Anna");
    ASSERT_TRUE(connectPinned(phone, *uri));
    EXPECT_EQ(phone.alpn, "brovanelle/1");
    EXPECT_EQ(phone.serverHello.name, "Studio A");
    EXPECT_EQ(phone.serverId, uri->serverId);
    ASSERT_EQ(phone.pairByToken(uri->token).kind, PairOutcome::paired);
    // Newly paired phones are authenticated on the pairing connection, without AUTH.
    ASSERT_TRUE(phone.listen(0));
    ASSERT_TRUE(harness->waitForStatus(
        [](const Json& s)
        {
            return s["state"].text == "streaming" && s["phones"].size() == 1 &&
                   s["phones"][0]["name"].text == "Anna";
        }));

    SimulatedPhone second("Ben");
    ASSERT_TRUE(connectPinned(second, *uri));
    const PairOutcome refused = second.pairByToken(uri->token);
    EXPECT_EQ(refused.kind, PairOutcome::rejected);
    EXPECT_EQ(refused.notice.code, 1);
    EXPECT_EQ(refused.notice.text, "That QR code is no longer valid.");
    EXPECT_TRUE(second.waitUntilClosed());
    EXPECT_TRUE(harness->waitForLog("pairing rejected: That QR code is no longer valid."));

    // The status carries the replaced token: the next phone pairs with the URI shown now.
    const auto fresh = currentPairingUri(*harness);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->token, uri->token);
    SimulatedPhone third("Cleo");
    EXPECT_TRUE(pairByQr(*harness, third));
}

TEST_F(PairingEndToEnd, PinnedConnectionRefusesAnotherCertificate)
{
    startHarness();
    auto uri = openPairing(*harness);
    ASSERT_TRUE(uri);
    uri->fingerprint[0] ^= 1;
    SimulatedPhone phone;
    std::string error;
    EXPECT_FALSE(phone.connect(uri->port, &uri->fingerprint, &error));
    EXPECT_EQ(error, "certificate fingerprint mismatch");
}

TEST_F(PairingEndToEnd, CodePairingWaitsForApprovalAndEachCodeWorksOnce)
{
    startHarness();
    const std::size_t from = harness->mark();
    const auto uri = openPairing(*harness);
    ASSERT_TRUE(uri);
    const auto opened =
        harness->waitForStatus([](const Json& s) { return s["pairing"]["open"].boolean; }, 5000ms, from);
    ASSERT_TRUE(opened);
    const std::string code = (*opened)["pairing"]["code"].text;
    ASSERT_EQ(code.size(), 6u);
    // The check code shown on the computer is the one a phone computes from the pinned certificate.
    EXPECT_EQ((*opened)["pairing"]["sas"].text, computeSas(uri->fingerprint.data()));

    SimulatedPhone phone("Dana");
    const std::uint64_t requestId = requestWithCode(phone, *uri, code);
    ASSERT_NE(requestId, 0u);
    EXPECT_TRUE(harness->waitForLog("pairing request from \"Dana\" waiting for approval"));

    // The code died with its first use.
    SimulatedPhone other("Eve");
    ASSERT_TRUE(connectPinned(other, *uri));
    const PairOutcome wrong = other.pairByCode(code);
    EXPECT_EQ(wrong.kind, PairOutcome::rejected);
    EXPECT_EQ(wrong.notice.text, "Wrong code.");

    harness->command("approve " + std::to_string(requestId));
    ASSERT_EQ(phone.waitForPairOutcome().kind, PairOutcome::paired);
    ASSERT_TRUE(harness->waitForStatus(
        [](const Json& s) {
            return s["pending"].size() == 0 && s["phones"].size() == 1 &&
                   s["phones"][0]["name"].text == "Dana";
        }));
    ASSERT_TRUE(phone.listen(0));
}

TEST_F(PairingEndToEnd, DeclinedRequestIsRefusedWithCodeThree)
{
    startHarness();
    const std::size_t from = harness->mark();
    const auto uri = openPairing(*harness);
    ASSERT_TRUE(uri);
    const auto opened =
        harness->waitForStatus([](const Json& s) { return s["pairing"]["open"].boolean; }, 5000ms, from);
    SimulatedPhone phone("Finn");
    const std::uint64_t requestId = requestWithCode(phone, *uri, (*opened)["pairing"]["code"].text);
    ASSERT_NE(requestId, 0u);
    // A waiting phone outlives the window.
    harness->command("close-pairing");
    harness->command("deny " + std::to_string(requestId));
    const PairOutcome outcome = phone.waitForPairOutcome();
    EXPECT_EQ(outcome.kind, PairOutcome::rejected);
    EXPECT_EQ(outcome.notice.code, 3);
    EXPECT_EQ(outcome.notice.text, "Declined on the computer.");
    EXPECT_TRUE(phone.waitUntilClosed());
    EXPECT_TRUE(harness->waitForStatus([](const Json& s) { return s["pending"].size() == 0; }));
}

TEST_F(PairingEndToEnd, ExpiredWindowClosesAndRefusesLaterRequests)
{
    startHarness({"--pairing-window", "0.3"});
    const auto uri = openPairing(*harness);
    ASSERT_TRUE(uri);
    ASSERT_TRUE(harness->waitForStatus([](const Json& s) { return !s["pairing"]["open"].boolean; }, 5000ms));
    EXPECT_TRUE(harness->waitForLog("pairing closed"));
    SimulatedPhone phone;
    ASSERT_TRUE(connectPinned(phone, *uri));
    const PairOutcome outcome = phone.pairByToken(uri->token);
    EXPECT_EQ(outcome.kind, PairOutcome::rejected);
    EXPECT_EQ(outcome.notice.code, 5);
    EXPECT_EQ(outcome.notice.text, "Pairing isn't open on the computer.");
}

TEST_F(PairingEndToEnd, FiveWrongCodesCloseTheWindowAtTheNextRequest)
{
    startHarness();
    const std::size_t from = harness->mark();
    const auto uri = openPairing(*harness);
    ASSERT_TRUE(uri);
    const auto opened =
        harness->waitForStatus([](const Json& s) { return s["pairing"]["open"].boolean; }, 5000ms, from);
    const std::string code = (*opened)["pairing"]["code"].text;
    const std::string wrongCode = code == "000000" ? "000001" : "000000";
    for (int i = 0; i < 5; ++i)
    {
        SimulatedPhone phone("guess " + std::to_string(i));
        ASSERT_TRUE(connectPinned(phone, *uri));
        const PairOutcome outcome = phone.pairByCode(wrongCode);
        EXPECT_EQ(outcome.kind, PairOutcome::rejected) << i;
        EXPECT_EQ(outcome.notice.text, "Wrong code.") << i;
    }
    SimulatedPhone last("right");
    ASSERT_TRUE(connectPinned(last, *uri));
    const PairOutcome outcome = last.pairByCode(code);
    EXPECT_EQ(outcome.kind, PairOutcome::rejected);
    EXPECT_EQ(outcome.notice.code, 4);
    EXPECT_EQ(outcome.notice.text, "Too many wrong codes. Open pairing again.");
    EXPECT_TRUE(harness->waitForStatus([](const Json& s) { return !s["pairing"]["open"].boolean; }));
}

TEST_F(PairingEndToEnd, PairedPhoneAuthenticatesAfterARestartOnTheSameStore)
{
    startHarness();
    ASSERT_TRUE(openPairing(*harness));
    SimulatedPhone phone("Gus");
    ASSERT_TRUE(pairByQr(*harness, phone));
    phone.disconnect();
    ASSERT_TRUE(harness->stop());

    startHarness();
    std::string error;
    EXPECT_TRUE(phone.connectAndAuthenticate(port, &error)) << error;
    ASSERT_TRUE(phone.listen(0));

    SimulatedPhone stranger("Stranger");
    stranger.key = phone.key;
    EXPECT_FALSE(stranger.connectAndAuthenticate(port, &error));
    EXPECT_EQ(error, "This phone isn't paired with this computer.");
    EXPECT_TRUE(stranger.waitUntilClosed());
    EXPECT_TRUE(harness->waitForLog("closing \"Stranger\": authentication failed"));
}

TEST_F(PairingEndToEnd, ForgettingAConnectedPhoneClosesItAndItsNextAuthFails)
{
    startHarness();
    ASSERT_TRUE(openPairing(*harness));
    SimulatedPhone phone("Hana");
    ASSERT_TRUE(pairByQr(*harness, phone));
    ASSERT_TRUE(phone.listen(0));
    harness->command("forget " + hexEncode(phone.deviceId.data(), phone.deviceId.size()));
    ASSERT_TRUE(phone.waitUntilClosed());
    ASSERT_FALSE(phone.notices.empty());
    EXPECT_EQ(phone.notices.back().code, 4);
    EXPECT_EQ(phone.notices.back().text, "This computer forgot this phone.");
    EXPECT_TRUE(harness->waitForLog("closing \"Hana\": pairing removed"));
    std::string error;
    EXPECT_FALSE(phone.connectAndAuthenticate(port, &error));
    EXPECT_EQ(error, "This phone isn't paired with this computer.");
}

TEST_F(PairingEndToEnd, ForgettingAPhoneThatWaitsForApprovalClosesItToo)
{
    startHarness();
    const std::size_t from = harness->mark();
    const auto uri = openPairing(*harness);
    ASSERT_TRUE(uri);
    const auto opened =
        harness->waitForStatus([](const Json& s) { return s["pairing"]["open"].boolean; }, 5000ms, from);
    SimulatedPhone phone("Ida");
    const std::uint64_t requestId = requestWithCode(phone, *uri, (*opened)["pairing"]["code"].text);
    ASSERT_NE(requestId, 0u);
    harness->command("forget " + hexEncode(phone.deviceId.data(), phone.deviceId.size()));
    EXPECT_TRUE(phone.waitUntilClosed());
    EXPECT_TRUE(harness->waitForStatus([](const Json& s) { return s["pending"].size() == 0; }));
    // Approving the old request now pairs nobody.
    harness->command("approve " + std::to_string(requestId));
    const std::size_t from2 = harness->mark();
    harness->command("devices");
    const auto devices = harness->waitFor([](const Json& j) { return j.has("devices"); }, 5000ms, from2);
    ASSERT_TRUE(devices);
    EXPECT_EQ((*devices)["devices"].size(), 0u);
}

TEST_F(PairingEndToEnd, PhoneNamesCannotBreakLogLinesOrStatusTexts)
{
    startHarness();
    ASSERT_TRUE(openPairing(*harness));
    const std::string hostile = "Evil\nclosing \"x\": fake\x1B[2J\xC3";
    SimulatedPhone phone(hostile);
    ASSERT_TRUE(pairByQr(*harness, phone));
    const auto status = harness->waitForStatus([](const Json& s) { return s["phones"].size() == 1; });
    ASSERT_TRUE(status);
    const std::string shown = (*status)["phones"][0]["name"].text;
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_EQ(shown.find('\x1B'), std::string::npos);
    EXPECT_EQ(shown, "Evil\xEF\xBF\xBD"
                     "closing \"x\": fake\xEF\xBF\xBD[2J\xEF\xBF\xBD");
    for (const std::string& line : harness->logLines())
    {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1B'), std::string::npos) << line;
    }
    // The store keeps the bytes the phone sent.
    const std::size_t from = harness->mark();
    harness->command("devices");
    const auto devices = harness->waitFor([](const Json& j) { return j.has("devices"); }, 5000ms, from);
    ASSERT_TRUE(devices);
    ASSERT_EQ((*devices)["devices"].size(), 1u);
    EXPECT_EQ((*devices)["devices"][0]["name"].text, hostile);
}

} // namespace
} // namespace brovanelle::test
