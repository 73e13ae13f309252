// Pairing a phone with a running engine over loopback: by QR token, by code with the user's approval,
// and every way a request is refused; re-authentication after a restart; forgetting a phone.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <sys/stat.h>

#include "engine/security/Crypto.h"
#include "engine/security/TextEncoding.h"
#include "engine/wire/WireFormat.h"
#include "tests/e2e/PhoneFlows.h"

namespace brovanelle::test
{
namespace
{

using namespace std::chrono_literals;

// The tests start the harness themselves rather than in SetUp, since one of them passes options
// and another starts it twice. They take a mark before the step they check and wait from there, so
// that an older line with the same content cannot satisfy the wait.
class PairingEndToEnd : public EngineEndToEnd
{
protected:
    // A phone that asked to pair with the code and now waits for the user; returns its request id.
    std::uint64_t requestWithCode(SimulatedPhone& phone, const PairingUri& uri, const std::string& code)
    {
        const std::size_t from = harness->mark();
        // EXPECT, not ASSERT: GoogleTest's ASSERT macros return without a value and so cannot be
        // used in a function that returns one.
        EXPECT_TRUE(connectPinned(phone, uri));
        EXPECT_EQ(phone.pairByCode(code).kind, PairOutcome::pending);
        const auto status =
            harness->waitForStatus([&](const Json& s) { return s["pending"].size() > 0; }, 5000ms, from);
        // 0 stands for "no request seen"; the callers assert that the id is not 0 before they use
        // it.
        if (!status)
            return 0;
        const Json& pending = (*status)["pending"];
        // Takes the last entry of the list. Each test that calls this has one phone waiting, so
        // that entry is the phone's own request.
        return static_cast<std::uint64_t>(pending[pending.size() - 1]["id"].integer());
    }
};

TEST_F(PairingEndToEnd, QrPairingWorksOnceAndThePhoneListensAtOnce)
{
    startHarness();
    const auto uri = openPairing(*harness);
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->port, port);
    EXPECT_EQ(uri->name, "Studio A");

    SimulatedPhone phone("Anna");
    // The pin comes from the same URI as the token, so what the phone scanned settles both which
    // computer it talks to and its right to pair.
    ASSERT_TRUE(connectPinned(phone, *uri));
    EXPECT_EQ(phone.alpn, "brovanelle/1");
    EXPECT_EQ(phone.serverHello.name, "Studio A");
    EXPECT_EQ(phone.serverId, uri->serverId);
    ASSERT_EQ(phone.pairByToken(uri->token).kind, PairOutcome::paired);
    // Newly paired phones are authenticated on the pairing connection, without AUTH.
    const std::size_t beforeListen = harness->mark();
    ASSERT_TRUE(phone.listen(0));
    // The LISTEN is accepted and also visible to the user: streaming, with this one phone under
    // the name it sent.
    ASSERT_TRUE(harness->waitForStatus(
        [](const Json& s)
        {
            return s["state"].text == "streaming" && s["phones"].size() == 1 &&
                   s["phones"][0]["name"].text == "Anna";
        },
        5000ms, beforeListen));

    SimulatedPhone second("Ben");
    // The used URI still serves for connecting, because the certificate has not changed. Only the
    // token in it is spent, so the refusal has to come as the answer to the pairing request.
    ASSERT_TRUE(connectPinned(second, *uri));
    const std::size_t beforeSecond = harness->mark();
    const PairOutcome refused = second.pairByToken(uri->token);
    EXPECT_EQ(refused.kind, PairOutcome::rejected);
    EXPECT_EQ(refused.notice.code, 1);
    EXPECT_EQ(refused.notice.text, "That QR code is no longer valid.");
    EXPECT_TRUE(second.waitUntilClosed());
    EXPECT_TRUE(
        harness->waitForLog("pairing rejected: That QR code is no longer valid.", 5000ms, beforeSecond));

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
    // A single changed bit is enough, such as 0x3A becoming 0x3B. The port stays right, so the
    // connection fails on the fingerprint and not for want of a listener.
    uri->fingerprint[0] ^= 1;
    SimulatedPhone phone;
    std::string error;
    EXPECT_FALSE(phone.connect(uri->port, &uri->fingerprint, &error));
    EXPECT_EQ(error, "certificate fingerprint mismatch");
}

TEST_F(PairingEndToEnd, CodePairingWaitsForApprovalAndEachCodeWorksOnce)
{
    startHarness();
    const auto window = openPairingWindow(*harness);
    ASSERT_TRUE(window);
    const PairingUri& uri = window->uri;
    const std::string code = window->code;
    ASSERT_EQ(code.size(), 6u);
    // The check code shown on the computer is the one a phone computes from the pinned certificate.
    EXPECT_EQ(window->sas, computeSas(uri.fingerprint.data()));

    SimulatedPhone phone("Dana");
    // Marked before requestWithCode, as the log line is written while that call runs.
    const std::size_t beforeRequest = harness->mark();
    const std::uint64_t requestId = requestWithCode(phone, uri, code);
    ASSERT_NE(requestId, 0u);
    EXPECT_TRUE(
        harness->waitForLog("pairing request from \"Dana\" waiting for approval", 5000ms, beforeRequest));

    // The code died with its first use.
    SimulatedPhone other("Eve");
    ASSERT_TRUE(connectPinned(other, uri));
    const PairOutcome wrong = other.pairByCode(code);
    EXPECT_EQ(wrong.kind, PairOutcome::rejected);
    EXPECT_EQ(wrong.notice.text, "Wrong code.");

    const std::size_t beforeApproval = harness->mark();
    // The id from the status ties the user's answer to the waiting phone, and the result reaches
    // the phone on the connection it has kept open since its request.
    harness->command("approve " + std::to_string(requestId));
    ASSERT_EQ(phone.waitForPairOutcome().kind, PairOutcome::paired);
    ASSERT_TRUE(harness->waitForStatus(
        [](const Json& s) {
            return s["pending"].size() == 0 && s["phones"].size() == 1 &&
                   s["phones"][0]["name"].text == "Dana";
        },
        5000ms, beforeApproval));
    // As with the QR token, the phone may listen on the pairing connection without an AUTH.
    ASSERT_TRUE(phone.listen(0));
}

// A phone waiting for approval outlives the window: the user's answer still counts once it has closed.
class AnswerAfterTheWindowClosed : public PairingEndToEnd, public ::testing::WithParamInterface<bool>
{
};

TEST_P(AnswerAfterTheWindowClosed, StillPairsOrRefusesTheWaitingPhone)
{
    // Both runs are the same up to the user's answer: true approves the request, false denies it.
    const bool accept = GetParam();
    startHarness();
    const auto window = openPairingWindow(*harness);
    ASSERT_TRUE(window);
    const PairingUri& uri = window->uri;
    SimulatedPhone phone("Finn");
    const std::uint64_t requestId = requestWithCode(phone, uri, window->code);
    ASSERT_NE(requestId, 0u);
    // While it waits, only PING is answered; anything else is dropped and neither closes nor admits it.
    ASSERT_TRUE(phone.sendFrame(99, {}));
    ASSERT_TRUE(phone.sendFrame(MessageType::listen, listenPayload(0)));
    // The PING goes last on purpose. Frames on one connection arrive in order, so once its answer
    // is back the engine has already passed over the unknown type 99 and the LISTEN. That no
    // format has come by then means the LISTEN was dropped, not that it is still waiting its turn.
    ASSERT_TRUE(phone.sendFrame(MessageType::ping, u64Payload(7)));
    ASSERT_TRUE(phone.readUntil([&] { return !phone.pongs.empty(); }, 5000ms));
    EXPECT_TRUE(phone.formats.empty());
    const std::size_t beforeAnswer = harness->mark();
    // The window is closed before the answer is given; in the other order the test would only
    // repeat an approval in an open window.
    harness->command("close-pairing");
    harness->command((accept ? "approve " : "deny ") + std::to_string(requestId));
    const PairOutcome outcome = phone.waitForPairOutcome();
    if (accept)
    {
        ASSERT_EQ(outcome.kind, PairOutcome::paired);
        EXPECT_TRUE(phone.listen(0));
    }
    else
    {
        // A denied phone is told why before its connection ends, so the notice is checked first
        // and the close after it.
        EXPECT_EQ(outcome.kind, PairOutcome::rejected);
        EXPECT_EQ(outcome.notice.code, 3);
        EXPECT_EQ(outcome.notice.text, "Declined on the computer.");
        EXPECT_TRUE(phone.waitUntilClosed());
    }
    EXPECT_TRUE(harness->waitForStatus(
        [&](const Json& s)
        {
            // The request has left the list in both cases, but only an approval leaves a connected
            // phone behind.
            return !s["pairing"]["open"].boolean && s["pending"].size() == 0 &&
                   s["phones"].size() == (accept ? 1u : 0u);
        },
        5000ms, beforeAnswer));
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerAfterTheWindowClosed, ::testing::Bool(),
                         [](const auto& testInfo) { return testInfo.param ? "approved" : "declined"; });

TEST_F(PairingEndToEnd, ExpiredWindowClosesAndRefusesLaterRequests)
{
    // A short window, so that it runs out by itself well within the waits below.
    startHarness({"--pairing-window", "0.3"});
    const auto window = openPairingWindow(*harness);
    ASSERT_TRUE(window);
    const PairingUri& uri = window->uri;
    // Before it was opened, the window was closed too. Starting after the opening keeps such an
    // earlier status from passing for the expiry.
    const std::size_t afterOpening = window->opened + 1;
    ASSERT_TRUE(harness->waitForStatus([](const Json& s) { return !s["pairing"]["open"].boolean; }, 5000ms,
                                       afterOpening));
    EXPECT_TRUE(harness->waitForLog("pairing closed", 5000ms, afterOpening));
    SimulatedPhone phone;
    // A closed window does not keep phones from connecting, as paired ones must still get in. The
    // refusal comes only when this phone asks to pair, and even the token from the window's own
    // URI does not help it.
    ASSERT_TRUE(connectPinned(phone, uri));
    const PairOutcome outcome = phone.pairByToken(uri.token);
    EXPECT_EQ(outcome.kind, PairOutcome::rejected);
    EXPECT_EQ(outcome.notice.code, 5);
    EXPECT_EQ(outcome.notice.text, "Pairing isn't open on the computer.");
}

TEST_F(PairingEndToEnd, FiveWrongCodesCloseTheWindowAtTheNextRequest)
{
    startHarness();
    const auto window = openPairingWindow(*harness);
    ASSERT_TRUE(window);
    const PairingUri& uri = window->uri;
    const std::string code = window->code;
    // Any fixed guess could happen to be the real code, so the second value takes over when the
    // code is 000000.
    const std::string wrongCode = code == "000000" ? "000001" : "000000";
    for (int i = 0; i < 5; ++i)
    {
        // Each guess comes from a new phone on a new connection, so the wrong codes have to be
        // counted across connections for the limit to be reached.
        SimulatedPhone phone("guess " + std::to_string(i));
        ASSERT_TRUE(connectPinned(phone, uri));
        const PairOutcome outcome = phone.pairByCode(wrongCode);
        EXPECT_EQ(outcome.kind, PairOutcome::rejected) << i;
        EXPECT_EQ(outcome.notice.text, "Wrong code.") << i;
    }
    SimulatedPhone last("right");
    ASSERT_TRUE(connectPinned(last, uri));
    const std::size_t beforeLast = harness->mark();
    // The fifth guess was still answered with "Wrong code."; it is the sixth request that meets
    // the limit. It carries the right code, which shows that the count is looked at before the
    // code can let anyone in.
    const PairOutcome outcome = last.pairByCode(code);
    EXPECT_EQ(outcome.kind, PairOutcome::rejected);
    EXPECT_EQ(outcome.notice.code, 4);
    EXPECT_EQ(outcome.notice.text, "Too many wrong codes. Open pairing again.");
    EXPECT_TRUE(harness->waitForStatus([](const Json& s) { return !s["pairing"]["open"].boolean; }, 5000ms,
                                       beforeLast));
}

TEST_F(PairingEndToEnd, RefusedQrSecretsAreNotCountedAsWrongCodes)
{
    startHarness();
    const auto window = openPairingWindow(*harness);
    ASSERT_TRUE(window);
    const PairingUri& uri = window->uri;
    const std::string code = window->code;
    const std::string token(uri.token.begin(), uri.token.end());
    std::string otherToken = token;
    otherToken[15] = static_cast<char>(otherToken[15] ^ 1);
    // Three ways to be wrong: the token cut to 15 bytes, the token with a zero byte added, and one
    // of the same length with a bit changed in its sixteenth byte. Wrong length and wrong content
    // must get the same answer.
    const std::string qrSecrets[] = {token.substr(0, 15), token + '\0', otherToken};
    for (const std::string& secret : qrSecrets)
    {
        SimulatedPhone phone("scanner");
        ASSERT_TRUE(connectPinned(phone, uri));
        // Sends the secret as a string of bytes, which allows lengths that a token does not have.
        const PairOutcome outcome = phone.sendPairRequest(PairMethod::qrToken, secret, 5000ms);
        EXPECT_EQ(outcome.kind, PairOutcome::rejected) << secret.size();
        EXPECT_EQ(outcome.notice.code, 1) << secret.size();
        EXPECT_EQ(outcome.notice.text, "That QR code is no longer valid.") << secret.size();
    }
    // Two wrong codes after three refused QR secrets leave the code good: five counted would close the
    // window.
    const std::string wrongCode = code == "000000" ? "000001" : "000000";
    for (int i = 0; i < 2; ++i)
    {
        SimulatedPhone guess("guess");
        ASSERT_TRUE(connectPinned(guess, uri));
        EXPECT_EQ(guess.pairByCode(wrongCode).notice.text, "Wrong code.");
    }
    SimulatedPhone right("right");
    ASSERT_TRUE(connectPinned(right, uri));
    // `pending` means that the code was accepted and the user is now asked; a closed window or a
    // spent code would have given a rejection.
    EXPECT_EQ(right.pairByCode(code).kind, PairOutcome::pending);
}

TEST_F(PairingEndToEnd, AWrongCodeIsToldEvenToAPhoneWhoseBytesTheComputerLeavesUnread)
{
    startHarness();
    const auto window = openPairingWindow(*harness);
    ASSERT_TRUE(window);
    const std::string wrongCode = window->code == "000000" ? "000001" : "000000";
    SimulatedPhone phone("hasty");
    // Set before connecting, so that the small buffer is in place from the connection's start.
    phone.receiveBufferBytes = 4096;
    ASSERT_TRUE(connectPinned(phone, window->uri));

    // The answers to these PINGs, which the phone does not read yet, fill its small receive buffer: the
    // notice behind them still waits in the computer's send buffer when the connection closes.
    const auto ping = phoneFrame(MessageType::ping, u64Payload(1));
    // Builds one block of 600 PINGs, the pairing request with the wrong code and 4000 more PINGs,
    // so that all of it is on its way before the phone reads a single answer.
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 600; ++i)
        bytes.insert(bytes.end(), ping.begin(), ping.end());
    const auto request =
        phoneFrame(MessageType::pairRequest,
                   pairRequestPayload(PairMethod::code, phone.deviceId, wrongCode, phone.name));
    bytes.insert(bytes.end(), request.begin(), request.end());
    // More than the computer reads at once: still unread when it closes the connection after the notice.
    for (int i = 0; i < 4000; ++i)
        bytes.insert(bytes.end(), ping.begin(), ping.end());
    const std::size_t from = harness->mark();
    ASSERT_TRUE(phone.sendPlain(bytes));
    // The phone reads only once the computer has closed the connection, and it sends a little more
    // before that, as a phone may that has not yet seen the answer.
    ASSERT_TRUE(harness->waitForLog("closing \"hasty\": pairing rejected: Wrong code.", 5000ms, from));
    // TCP may answer bytes that reach a closed socket with a reset, and a reset can throw away
    // data the other side has not yet read. The notice has to survive that.
    ASSERT_TRUE(phone.sendFrame(MessageType::ping, u64Payload(2)));

    // Only now does the phone read: first the 600 answers, then the notice behind them.
    const PairOutcome outcome = phone.waitForPairOutcome();
    EXPECT_EQ(outcome.kind, PairOutcome::rejected) << phone.closeReason();
    EXPECT_EQ(outcome.notice.text, "Wrong code.");
    EXPECT_EQ(phone.pongs.size(), 600u); // the PINGs behind the request got no answer
}

// A store that cannot be read while a paired phone authenticates, and what the engine's log then says.
struct UnreadableStore
{
    // Becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores.
    const char* label;
    const char* blocked; // appended to the store's path: this file is replaced by a folder
    const char* reason;  // after "pairing store unreadable: " and the path
};

// Makes GoogleTest print the label for a failing case instead of the struct's bytes.
void PrintTo(const UnreadableStore& c, std::ostream* out)
{
    *out << c.label;
}

class UnreadableStoreAtAuth : public PairingEndToEnd, public ::testing::WithParamInterface<UnreadableStore>
{
};

// A store that cannot be read says nothing about whether a phone is paired. If the engine answered
// "not paired", the phone could give up a pairing that is still good, so the reason goes to the
// log and not to the phone.
TEST_P(UnreadableStoreAtAuth, IsNotTakenForAnUnknownPhone)
{
    const UnreadableStore& c = GetParam();
    startHarness();
    ASSERT_TRUE(openPairing(*harness));
    SimulatedPhone phone("Kai");
    ASSERT_TRUE(pairByQr(*harness, phone));
    // The phone leaves first, so that it has to prove itself again on a new connection while the
    // store is blocked.
    phone.disconnect();

    const std::string storePath = dir.file("pairing");
    const std::string blocked = storePath + c.blocked;
    // The file is moved aside, not deleted, because the pairing in it is needed again at the end.
    // A folder in its place cannot be opened for writing or read as a file even by root, whom file
    // permissions would not stop.
    ASSERT_EQ(std::rename(blocked.c_str(), (blocked + ".aside").c_str()), 0);
    ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
    const std::size_t from = harness->mark();
    // The steps are taken one by one to show that connecting and HELLO still work and that AUTH is
    // the first to fail.
    ASSERT_TRUE(phone.connect(port));
    ASSERT_TRUE(phone.hello());
    std::string error;
    EXPECT_FALSE(phone.authenticate(&error));
    EXPECT_TRUE(phone.waitUntilClosed());
    // Nothing that would make it pair again: the connection just ends, as a lost one would.
    EXPECT_TRUE(phone.notices.empty()) << phone.notices.front().text;
    // The line names the step that failed and the exact path, so the two cases cannot pass for
    // each other.
    EXPECT_TRUE(harness->waitForLog("closing \"Kai\": pairing store unreadable: " + std::string(c.reason) +
                                        storePath + c.blocked,
                                    5000ms, from));

    ASSERT_EQ(::rmdir(blocked.c_str()), 0);
    ASSERT_EQ(std::rename((blocked + ".aside").c_str(), blocked.c_str()), 0);
    // With the file back, the same engine lets the same phone in with its old key: the failure
    // neither removed the pairing nor was remembered.
    EXPECT_TRUE(phone.connectAndAuthenticate(port, &error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Stores, UnreadableStoreAtAuth,
                         ::testing::Values(UnreadableStore{"lock_file_does_not_open", ".lock",
                                                           "cannot open "},
                                           UnreadableStore{"store_file_does_not_read", "", "cannot read "}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(PairingEndToEnd, PairedPhoneAuthenticatesAfterARestartOnTheSameStore)
{
    startHarness();
    ASSERT_TRUE(openPairing(*harness));
    SimulatedPhone phone("Gus");
    ASSERT_TRUE(pairByQr(*harness, phone));
    phone.disconnect();
    // The first engine has to end before the second starts, so that what the second knows of the
    // phone can only come from the store.
    ASSERT_TRUE(harness->stop());

    startHarness();
    std::string error;
    EXPECT_TRUE(phone.connectAndAuthenticate(port, &error)) << error;
    ASSERT_TRUE(phone.listen(0));

    SimulatedPhone stranger("Stranger");
    // The stranger has a valid key but not the device id it belongs to, so the key alone must not
    // let it in. It gets the same text as a known phone with a wrong proof.
    stranger.key = phone.key;
    const std::size_t beforeStranger = harness->mark();
    EXPECT_FALSE(stranger.connectAndAuthenticate(port, &error));
    EXPECT_EQ(error, "This phone isn't paired with this computer.");
    EXPECT_TRUE(stranger.waitUntilClosed());
    EXPECT_TRUE(harness->waitForLog("closing \"Stranger\": authentication failed", 5000ms, beforeStranger));
}

// A paired phone's AUTH whose proof does not match this connection's challenge and the phone's key.
struct WrongProof
{
    const char* label;
    // The proof sent, from the phone's state after HELLO and the nonce of an earlier connection.
    Digest (*make)(const SimulatedPhone& phone, const std::array<std::uint8_t, 32>& earlierNonce);
};

class WrongProofs : public PairingEndToEnd, public ::testing::WithParamInterface<WrongProof>
{
};

// Here the device id is known and only the proof is wrong, the reverse of a stranger's attempt.
TEST_P(WrongProofs, FailAuthenticationOfAKnownPhone)
{
    startHarness();
    ASSERT_TRUE(openPairing(*harness));
    SimulatedPhone phone("Jo");
    ASSERT_TRUE(pairByQr(*harness, phone));
    // Kept as a copy, since the HELLO on the next connection replaces the phone's nonce.
    const std::array<std::uint8_t, 32> earlierNonce = phone.nonce;
    phone.disconnect();

    const std::size_t from = harness->mark();
    ASSERT_TRUE(phone.connect(port));
    ASSERT_TRUE(phone.hello());
    // The AUTH frame is put together by hand because the phone's own authenticate() would send the
    // right proof.
    ASSERT_TRUE(phone.sendFrame(MessageType::auth,
                                authPayload(phone.deviceId, GetParam().make(phone, earlierNonce))));
    ASSERT_TRUE(phone.waitUntilClosed());
    ASSERT_FALSE(phone.notices.empty());
    EXPECT_EQ(phone.notices.back().code, 4);
    EXPECT_EQ(phone.notices.back().text, "This phone isn't paired with this computer.");
    EXPECT_TRUE(harness->waitForLog("closing \"Jo\": authentication failed", 5000ms, from));

    // The phone stays paired: its right proof still gets in.
    std::string error;
    // A failed proof must not cost the phone its pairing, or whoever knows its device id could
    // lock it out.
    EXPECT_TRUE(phone.connectAndAuthenticate(port, &error)) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Auth, WrongProofs,
    ::testing::Values(WrongProof{"one_flipped_bit",
                                 [](const SimulatedPhone& p, const std::array<std::uint8_t, 32>&)
                                 {
                                     // The right proof is made from the key, the server's id, this
                                     // connection's nonce and the device id. Each of the three
                                     // cases departs from it in one point.
                                     Digest d = authProof(p.key.data(), p.serverId.data(), p.nonce.data(),
                                                          p.deviceId.data());
                                     // Changes the lowest bit of the digest's last byte, so a
                                     // comparison that stopped early would let it through.
                                     d[31] ^= 1;
                                     return d;
                                 }},
                      WrongProof{"replayed_from_an_earlier_challenge",
                                 [](const SimulatedPhone& p, const std::array<std::uint8_t, 32>& earlier) {
                                     // All correct but for the nonce, which belongs to the pairing
                                     // connection. A recorded proof must be worth nothing on a
                                     // later one.
                                     return authProof(p.key.data(), p.serverId.data(), earlier.data(),
                                                      p.deviceId.data());
                                 }},
                      WrongProof{"another_key",
                                 [](const SimulatedPhone& p, const std::array<std::uint8_t, 32>&)
                                 {
                                     // Works on a copy: the phone's own key has to stay right for
                                     // the last step of the test.
                                     std::array<std::uint8_t, 32> key = p.key;
                                     key[0] ^= 0x80;
                                     return authProof(key.data(), p.serverId.data(), p.nonce.data(),
                                                      p.deviceId.data());
                                 }}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(PairingEndToEnd, ForgettingAConnectedPhoneClosesItAndItsNextAuthFails)
{
    startHarness();
    ASSERT_TRUE(openPairing(*harness));
    SimulatedPhone phone("Hana");
    ASSERT_TRUE(pairByQr(*harness, phone));
    ASSERT_TRUE(phone.listen(0));
    const std::size_t beforeForget = harness->mark();
    // The command names the phone by its device id in hex, not by its name, which another phone
    // could share.
    harness->command("forget " + hexEncode(phone.deviceId.data(), phone.deviceId.size()));
    ASSERT_TRUE(phone.waitUntilClosed());
    ASSERT_FALSE(phone.notices.empty());
    EXPECT_EQ(phone.notices.back().code, 4);
    // The connected phone is told that it was forgotten. On its next try the engine no longer
    // knows it, so it gets the general answer that a stranger gets.
    EXPECT_EQ(phone.notices.back().text, "This computer forgot this phone.");
    EXPECT_TRUE(harness->waitForLog("closing \"Hana\": pairing removed", 5000ms, beforeForget));
    std::string error;
    EXPECT_FALSE(phone.connectAndAuthenticate(port, &error));
    EXPECT_EQ(error, "This phone isn't paired with this computer.");
}

// A waiting phone is not paired yet, so there is nothing of it to remove from the store;
// forgetting it has to end its connection and withdraw its request.
TEST_F(PairingEndToEnd, ForgettingAPhoneThatWaitsForApprovalClosesItToo)
{
    startHarness();
    const auto window = openPairingWindow(*harness);
    ASSERT_TRUE(window);
    const PairingUri& uri = window->uri;
    SimulatedPhone phone("Ida");
    const std::uint64_t requestId = requestWithCode(phone, uri, window->code);
    ASSERT_NE(requestId, 0u);
    const std::size_t beforeForget = harness->mark();
    harness->command("forget " + hexEncode(phone.deviceId.data(), phone.deviceId.size()));
    EXPECT_TRUE(phone.waitUntilClosed());
    // The request must leave the list as well, or the user could still be asked about a phone that
    // has gone.
    EXPECT_TRUE(
        harness->waitForStatus([](const Json& s) { return s["pending"].size() == 0; }, 5000ms, beforeForget));
    // Approving the old request now pairs nobody (once the engine has run the approval).
    harness->command("approve " + std::to_string(requestId));
    ASSERT_TRUE(harness->sync());
    const std::size_t from2 = harness->mark();
    harness->command("devices");
    // Asks for the stored pairings rather than the connected phones: the phone's connection is
    // closed, so a wrongly saved pairing would show only here.
    const auto devices = harness->waitFor([](const Json& j) { return j.has("devices"); }, 5000ms, from2);
    ASSERT_TRUE(devices);
    EXPECT_EQ((*devices)["devices"].size(), 0u);
}

TEST_F(PairingEndToEnd, PhoneNamesCannotBreakLogLinesOrStatusTexts)
{
    startHarness();
    ASSERT_TRUE(openPairing(*harness));
    // Three kinds of trouble in one name: a line break followed by text that looks like a log
    // line, an escape character that starts a terminal command, and a final byte 0xC3, which opens
    // a two-byte UTF-8 character that never comes.
    const std::string hostile = "Evil\nclosing \"x\": fake\x1B[2J\xC3";
    SimulatedPhone phone(hostile);
    const std::size_t beforePairing = harness->mark();
    ASSERT_TRUE(pairByQr(*harness, phone));
    const auto status =
        harness->waitForStatus([](const Json& s) { return s["phones"].size() == 1; }, 5000ms, beforePairing);
    ASSERT_TRUE(status);
    const std::string shown = (*status)["phones"][0]["name"].text;
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_EQ(shown.find('\x1B'), std::string::npos);
    // Each of the three is replaced by U+FFFD, the bytes EF BF BD, and the rest stays readable.
    // The literal is split after the first one because the "c" of "closing" is a hex digit and
    // would otherwise be read as part of \xBD.
    EXPECT_EQ(shown, "Evil\xEF\xBF\xBD"
                     "closing \"x\": fake\xEF\xBF\xBD[2J\xEF\xBF\xBD");
    // Looks at every log line so far, not just the one about pairing, as the name may turn up in
    // several.
    for (const std::string& line : harness->logLines())
    {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1B'), std::string::npos) << line;
    }
    // The store keeps the bytes the phone sent; the harness lists them as hex beside the name as the
    // status shows it, so that its line stays valid JSON and UTF-8.
    const std::size_t from = harness->mark();
    harness->command("devices");
    const auto devices = harness->waitFor([](const Json& j) { return j.has("devices"); }, 5000ms, from);
    ASSERT_TRUE(devices);
    ASSERT_EQ((*devices)["devices"].size(), 1u);
    // Compares with the hex of the original bytes: cleaning the name for display must not change
    // what is stored.
    EXPECT_EQ((*devices)["devices"][0]["nameHex"].text, hexEncode(hostile.data(), hostile.size()));
    EXPECT_EQ((*devices)["devices"][0]["name"].text, shown);
}

} // namespace
} // namespace brovanelle::test
