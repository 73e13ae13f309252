#pragma once

// What the tests that share through a processor to a simulated phone have in common.

#include "processor/BrovanelleProcessor.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SimulatedPhone.h"
#include "tests/support/TestSignal.h"
#include "tests/support/ToneChecks.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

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

// Pairs the phone by the QR text of the processor's open pairing window, once the server listens (until
// then the text carries port 0). Each token works once: pass the text used last, and the phone waits for
// the next one (the text used is put there).
inline bool pairByQr(BrovanelleProcessor& processor, SimulatedPhone& phone, std::string* usedQrText = nullptr)
{
    const auto status = waitForStatus(processor,
                                      [&](const auto& s) {
                                          return s.pairing.open && s.port != 0 &&
                                                 (usedQrText == nullptr || s.pairing.qrText != *usedQrText);
                                      });
    if (!status)
        return false;
    if (usedQrText != nullptr)
        *usedQrText = status->pairing.qrText;
    const auto uri = parsePairingUri(status->pairing.qrText);
    if (!uri || uri->port != status->port)
        return false;
    return phone.connect(uri->port, &uri->fingerprint) && phone.hello() &&
           phone.pairByToken(uri->token).kind == PairOutcome::paired;
}

// Pairs the phone through the QR text of the processor's open pairing window and starts listening.
inline bool pairAndListen(BrovanelleProcessor& processor, SimulatedPhone& phone)
{
    processor.openPairing();
    return pairByQr(processor, phone) && phone.listen(0);
}

// Waits for the next stream format and returns its epoch.
inline std::optional<std::uint32_t> nextEpoch(SimulatedPhone& phone, std::size_t formatsBefore)
{
    if (!phone.readUntil([&] { return phone.formats.size() > formatsBefore; }, std::chrono::seconds(5)))
        return std::nullopt;
    return phone.formats.back().epoch;
}

// True once a 0.2 s window of the epoch, from `fromFrame` on, carries the tone on both sides at the
// amplitude (the stream may start with silence while the source settles).
inline bool hearsTone(SimulatedPhone& phone, std::uint32_t epoch, double hz, double amplitude,
                      std::size_t fromFrame = kSkipFrames)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::size_t skip = fromFrame; std::chrono::steady_clock::now() < deadline; skip += 4800)
    {
        const auto samples = collectStream(phone, epoch, 2, skip, kAnalysisFrames);
        if (samples.empty())
            return false;
        const std::size_t frames = samples.size() / 2;
        const double left = toneAmplitude(samples.data(), frames, 2, 48000.0, hz);
        const double right = toneAmplitude(samples.data() + 1, frames, 2, 48000.0, hz);
        if (std::abs(left - amplitude) < 0.02 && std::abs(right - amplitude) < 0.02)
            return true;
    }
    return false;
}

// True once a 0.2 s window of the epoch is silent throughout.
inline bool hearsSilence(SimulatedPhone& phone, std::uint32_t epoch, std::size_t fromFrame)
{
    for (std::size_t skip = fromFrame; skip < fromFrame + 48000 * 5; skip += 4800)
    {
        const auto samples = collectStream(phone, epoch, 2, skip, kAnalysisFrames);
        if (samples.empty())
            return false;
        if (std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; }))
            return true;
    }
    return false;
}

// Frames of the epoch the phone has received.
inline std::size_t framesOf(const SimulatedPhone& phone, std::uint32_t epoch)
{
    std::size_t frames = 0;
    for (const auto& packet : phone.audio)
        if (packet.epoch == epoch)
            frames += packet.header.frames;
    return frames;
}

// A display name that no other test program running beside this one uses.
// A display name of this process whose stream port nothing on the machine holds right now: a port taken
// by another test's server or by the local end of any connection would send the server to another one.
inline juce::String uniqueName(const char* what)
{
    for (int i = 0;; ++i)
    {
        juce::String name = juce::String(what) + " " + juce::String(static_cast<int>(getpid()));
        if (i > 0)
            name << "-" << i;
        PortHolder probe(makeStreamPort(name.toStdString()));
        if (probe.holds())
            return name;
    }
}

} // namespace brovanelle::test
