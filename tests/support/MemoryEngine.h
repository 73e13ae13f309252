#pragma once

// An engine on the in-memory transport for tests that drive it step by step: a fresh store, the clock
// in the test's hands, a source the test plays into the FIFO, and simulated phones that talk to the
// engine directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/AudioFifo.h"
#include "engine/store/PairingStore.h"
#include "tests/support/ManualClock.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/SimulatedPhone.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSignal.h"

namespace brovanelle::test
{

class MemoryEngineTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1), 0); }

    StreamServer::Config config(const std::string& name = "Test Mix")
    {
        StreamServer::Config c;
        c.name = name;
        c.advertise = false;
        c.storePath = dir.file("pairing");
        return c;
    }

    // Makes the engine; it does not start.
    MemoryTransport& makeEngine(StreamServer::Config c)
    {
        engine = MemoryTransport::make(&fifo, std::move(c), clock);
        return *engine;
    }
    // Makes the engine and starts it: identity, TLS context, listening.
    void startEngine(StreamServer::Config c)
    {
        makeEngine(std::move(c));
        ASSERT_TRUE(engine->start());
    }
    void startEngine() { startEngine(config()); }

    // Opens the pairing window when it is closed and pairs the phone with its QR token, over a
    // connection that pins the computer's certificate; the phone is authenticated afterwards.
    bool pairByQr(SimulatedPhone& phone)
    {
        if (!engine->pairingOpen)
            engine->openPairing();
        const auto token = engine->qrToken;
        return phone.connect(*engine, &engine->store->identity.certFingerprint) && phone.hello() &&
               phone.pairByToken(token).kind == PairOutcome::paired;
    }

    // Plays the test tones (silence with amplitude 0) from a 48 kHz source while time passes, a 5 ms
    // block before each pass of the network loop, as an audio thread would.
    void play(std::int64_t ms, float amplitude = kTestToneAmplitude)
    {
        const std::uint64_t channels = fifo.channels.load();
        constexpr std::uint64_t kBlock = 240;
        std::vector<std::vector<float>> samples(channels, std::vector<float>(kBlock));
        std::vector<const float*> pointers;
        for (const auto& channel : samples)
            pointers.push_back(channel.data());
        for (std::int64_t done = 0; done < ms; done += MemoryTransport::kTickMs)
        {
            for (std::uint64_t c = 0; c < channels; ++c)
                for (std::uint64_t i = 0; i < kBlock; ++i)
                    samples[c][i] =
                        amplitude * static_cast<float>(std::sin(2.0 * M_PI * testToneHz(c) *
                                                                double(playedFrames + i) / 48000.0));
            fifo.write(pointers.data(), channels, kBlock);
            playedFrames += kBlock;
            engine->runFor(MemoryTransport::kTickMs);
        }
    }

    // The engine logged this line since the mark (an index into its log).
    bool logged(const std::string& line, std::size_t from = 0) const
    {
        const auto& logs = engine->logs;
        return std::find(logs.begin() + static_cast<std::ptrdiff_t>(std::min(from, logs.size())), logs.end(),
                         line) != logs.end();
    }
    std::size_t mark() const { return engine->logs.size(); }

    StreamServer::Status status() const
    {
        std::lock_guard<std::mutex> lock(engine->statusMutex);
        return engine->status;
    }

    // Destroyed in reverse order: the engine before the clock, the FIFO and the folder. Phones are the
    // test body's and go first.
    TempDir dir;
    ManualClock clock;
    AudioFifo fifo;
    std::uint64_t playedFrames = 0;
    std::shared_ptr<MemoryTransport> engine;
};

} // namespace brovanelle::test
