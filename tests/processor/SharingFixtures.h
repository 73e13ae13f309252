#pragma once

// What the tests that share through a processor to a simulated phone have in common.

#include "processor/BrovanelleProcessor.h"
#include "tests/support/Eventually.h"
#include "tests/support/SimulatedPhone.h"

#include <unistd.h>

#include <chrono>
#include <optional>

namespace brovanelle::test
{

// The status once `done` holds for it, polled for at most 5 s.
template <typename Predicate>
std::optional<StreamServer::Status> waitForStatus(BrovanelleProcessor& processor, Predicate done)
{
    std::optional<StreamServer::Status> status;
    if (eventually(
            [&]
            {
                status = processor.getStatus();
                return done(*status);
            },
            std::chrono::seconds(5), std::chrono::milliseconds(5)))
        return status;
    return std::nullopt;
}

// Pairs the phone through the QR text of the processor's open pairing window and starts listening.
inline bool pairAndListen(BrovanelleProcessor& processor, SimulatedPhone& phone)
{
    processor.openPairing();
    const auto status = waitForStatus(processor, [](const auto& s) { return s.pairing.open; });
    if (!status)
        return false;
    const auto uri = parsePairingUri(status->pairing.qrText);
    if (!uri || uri->port != status->port)
        return false;
    return phone.connect(uri->port, &uri->fingerprint) && phone.hello() &&
           phone.pairByToken(uri->token).kind == PairOutcome::paired && phone.listen(0);
}

// A display name that no other test program running beside this one uses.
inline juce::String uniqueName(const char* what)
{
    return juce::String(what) + " " + juce::String(static_cast<int>(getpid()));
}

} // namespace brovanelle::test
