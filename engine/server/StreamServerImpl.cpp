/*
 * Sets up the engine's state and carries it through start, stop and the outcome of listening,
 * while the deriving transport does the socket work. A start goes from the stored identity to a
 * TLS context built on it and then to startListening(). The result of listening arrives
 * separately, through handleListening or handleListenFailed. Each path settles `failed` before
 * calling publishState, because the shown state is derived from that flag, the connections and the
 * listener.
 */
#include "engine/server/StreamServerImpl.h"

#include <utility>

#include "engine/audio/SincResampler.h"
#include "engine/security/TlsContext.h"
#include "engine/security/TlsSession.h"
#include "engine/server/Connection.h"
#include "engine/server/SteadyClock.h"
#include "engine/store/PairingStore.h"
#include "engine/wire/MessageCodec.h"

namespace brovanelle
{

StreamServer::Impl::Impl(AudioFifo* fifoIn, StreamServer::Config&& configIn)
    : fifo(fifoIn), config(std::move(configIn))
{
    // Every buffer of the audio path is sized here, so that the steady state allocates nothing.
    const std::size_t frames = config.framesPerPacket;
    foldSamples.assign(frames * 2, 0.0f);
    // Each sample takes 4 bytes, so 12 channels need 48 per frame: 480 frames reserve 480 x 48 +
    // 36 = 23076 bytes.
    for (auto& frame : audioFrames)
        frame.reserve(frames * 48 + 36); // the largest AUDIO frame: 12 float channels
    readScratch.assign(12288, 0.0f);
    // One second of output at 12 channels: 576000 floats at 48000 Hz.
    resampled.reserve(static_cast<std::size_t>(config.outputRate) * 12);

    // The status is refreshed 250 ms after this, and every 250 ms from then on.
    lastRebuildAt = steadyNanoseconds();
    requestedSourceRate.store(config.sourceRate);
    currentSourceRate = config.sourceRate;
    resampler = std::make_unique<SincResampler>(currentSourceRate, static_cast<double>(config.outputRate), 2);
    store = std::make_unique<PairingStore>(config.storePath.empty() ? PairingStore::defaultPath()
                                                                    : config.storePath);
}

// Defined here because the unique_ptr members need the complete Connection, PairingStore and
// SincResampler types, which the header only declares.
StreamServer::Impl::~Impl() = default;

bool StreamServer::Impl::start()
{
    if (!transportError.empty())
        return failStart(transportError, transportError);
    if (isListening())
        return true;

    std::string error;
    std::string keptAs;
    bool ready = store->ensureIdentity(&error, &keptAs);
    // Tested apart from `ready`, so a kept copy is reported even when ensureIdentity failed
    // afterwards.
    if (!keptAs.empty())
        log("the pairing store held no usable identity: a new one was made, the old store is kept as " +
            keptAs);
    if (ready)
    {
        tlsContext = tls::makeContext(store->identity, &error);
        ready = tlsContext != nullptr;
    }
    if (!ready)
        return failStart("security setup failed: " + error, error);
    return startListening();
}

bool StreamServer::Impl::failStart(const std::string& logLine, const std::string& error)
{
    log(logLine);
    failed = true;
    publishState([&](StreamServer::Status& s) { s.error = error; });
    return false;
}

void StreamServer::Impl::stop()
{
    // Closing erases records, so walk a copy of the ids.
    std::vector<std::uint64_t> ids;
    ids.reserve(connections.size());
    for (const auto& entry : connections)
        ids.push_back(entry.first);

    for (const std::uint64_t id : ids)
    {
        // Looked up afresh, since a record erased earlier in this loop would leave a dangling
        // pointer.
        const auto found = connections.find(id);
        if (found == connections.end())
            continue;
        Connection& connection = *found->second;
        // A phone still in its handshake has no finished TLS session to carry a STOP, so it is
        // only closed.
        if (connection.state != ConnectionState::handshaking)
        {
            frameBuffer.clear();
            encodeStop(frameBuffer, StopReason::sharingStopped);
            sendFrame(connection, frameBuffer, 0);
        }
        // Flushing lets the STOP queued above go out; closeNow would drop it.
        closeConnectionAfterFlush(id, "server stopped");
    }

    stopListening();
    failed = false;
    publishState(); // idle: no connection and no listener are left
}

void StreamServer::Impl::handleListening(std::uint16_t boundPort, bool isAdvertised,
                                         const std::string& suffix)
{
    failed = false;
    // Listening: phones come only after the listener.
    publishState(
        [&](StreamServer::Status& s)
        {
            // Written under the same lock as the state, so status() cannot return the new state
            // with the previous port.
            s.port = boundPort;
            s.advertised = isAdvertised;
        });
    log("listening on port " + std::to_string(boundPort) + " (TLS 1.3" + suffix + ")");
    buildPairingUri();
}

void StreamServer::Impl::handleListenFailed()
{
    failed = true;
    publishState();
}

void StreamServer::Impl::log(const std::string& line)
{
    if (onLog)
        onLog(line);
}

} // namespace brovanelle
