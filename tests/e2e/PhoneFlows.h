#pragma once

// Steps that many end-to-end tests share: starting the harness on a fresh store, reading the pairing
// URI from its status, and pairing a simulated phone.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/EngineHarness.h"
#include "tests/support/SimulatedPhone.h"
#include "tests/support/TempDir.h"

namespace brovanelle::test
{

inline std::vector<std::string> harnessArguments(const TempDir& dir, std::vector<std::string> extra = {})
{
    std::vector<std::string> args = {"--name", "Studio A", "--port", "0", "--store", dir.file("pairing")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The pairing URI the status shows now, once the window is open.
inline std::optional<PairingUri> currentPairingUri(EngineHarness& harness)
{
    const auto status = harness.currentStatus();
    if (!status || !(*status)["pairing"]["open"].boolean)
        return std::nullopt;
    return parsePairingUri((*status)["pairing"]["uri"].text);
}

// The open pairing window as the status shows it.
struct PairingWindow
{
    PairingUri uri;
    std::string code;   // six digits
    std::string sas;    // the check code
    std::size_t opened; // index of the harness line that showed it open: later lines come after the opening
};

// Opens the window and returns it once its URI carries the bound port.
inline std::optional<PairingWindow> openPairingWindow(EngineHarness& harness)
{
    const std::size_t from = harness.mark();
    harness.command("open-pairing");
    const auto line = harness.waitForLine(
        [](const Json& s)
        { return s.has("state") && s["pairing"]["open"].boolean && s["port"].integer() != 0; },
        std::chrono::milliseconds(5000), from);
    if (!line)
        return std::nullopt;
    const Json status = harness.lineAt(*line);
    const auto uri = parsePairingUri(status["pairing"]["uri"].text);
    if (!uri)
        return std::nullopt;
    return PairingWindow{*uri, status["pairing"]["code"].text, status["pairing"]["sas"].text, *line};
}

inline std::optional<PairingUri> openPairing(EngineHarness& harness)
{
    const auto window = openPairingWindow(harness);
    if (!window)
        return std::nullopt;
    return window->uri;
}

// A fresh store, and a harness on it once a test starts one. The harness is destroyed before its folder.
class EngineEndToEnd : public ::testing::Test
{
protected:
    void startHarness(std::vector<std::string> extra = {})
    {
        harness = std::make_unique<EngineHarness>(harnessArguments(dir, std::move(extra)));
        ASSERT_TRUE(harness->started());
        port = harness->port();
        ASSERT_NE(port, 0);
    }

    TempDir dir;
    std::unique_ptr<EngineHarness> harness;
    std::uint16_t port = 0;
};

// Connects with the URI's pinned fingerprint and says HELLO.
inline bool connectPinned(SimulatedPhone& phone, const PairingUri& uri, std::string* error = nullptr)
{
    return phone.connect(uri.port, &uri.fingerprint, error) && phone.hello(error);
}

// Pairs the phone with the window's current QR token; it is authenticated on this connection afterwards.
inline bool pairByQr(EngineHarness& harness, SimulatedPhone& phone)
{
    const auto uri = currentPairingUri(harness);
    if (!uri || !connectPinned(phone, *uri))
        return false;
    return phone.pairByToken(uri->token).kind == PairOutcome::paired;
}

} // namespace brovanelle::test
