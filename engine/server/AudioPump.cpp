// The stream side of the engine: the 5 ms tick, the audio pump from the FIFO through the resampler into
// packets for every listening phone, STATUS, keep-alives, time limits and the status snapshot. Network
// thread only; the FIFO, the two facade atomics and `status` (under statusMutex) are the shared parts.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/audio/AudioFifo.h"
#include "engine/audio/SincResampler.h"
#include "engine/server/Connection.h"
#include "engine/server/PrintableText.h"
#include "engine/server/SteadyClock.h"
#include "engine/server/StreamLayout.h"
#include "engine/server/StreamServerImpl.h"
#include "engine/wire/MessageCodec.h"

namespace brovanelle
{

namespace
{

constexpr double kSilenceAfterMs = 1000.0;
constexpr double kPingEveryMs = 1000.0;
constexpr double kApprovalTimeoutMs = 120000.0;
constexpr double kHandshakeTimeoutMs = 10000.0;
constexpr std::uint64_t kMaxFifoRead = 1024;

PacketVariant variantOf(const Connection& connection, std::uint64_t streamChannels)
{
    if (streamChannels <= 2)
        return PacketVariant::allFloat;
    if (!(connection.capabilities & kCapabilityMultichannel) || (connection.options & kOptionStereo))
        return PacketVariant::stereoFold;
    if ((connection.capabilities & kCapabilityInt24) && (connection.options & kOptionCompact))
        return PacketVariant::allInt24;
    return PacketVariant::allFloat;
}

} // namespace

void StreamServer::Impl::tick()
{
    const std::int64_t now = steadyNanoseconds();
    takeOverSourceRate();
    takeOverFifoFormat();
    pumpOrDiscard(now);
    expirePairingWindow(now);
    sendKeepAlives(now);
    expireConnections(now);
    publishQueueStatus();
}

void StreamServer::Impl::takeOverSourceRate()
{
    const double requested = requestedSourceRate.load();
    // A NaN request is neither equal to the current rate nor above 0: it is ignored like 0.
    if (requested == currentSourceRate || !(requested > 0.0))
        return;
    currentSourceRate = requested;
    resampler = std::make_unique<SincResampler>(currentSourceRate, double(config.outputRate), int(channels));

    char hz[32];
    std::snprintf(hz, sizeof hz, "%.0f", std::trunc(currentSourceRate));
    const std::string rate = std::string("source rate ") + hz + " Hz";
    const std::string previousRefusal = std::move(rateRefusal);
    rateRefusal.clear();
    std::string why;
    if (!SincResampler::validate(currentSourceRate, double(config.outputRate), int(channels), &why))
    {
        // The resampler is inert: the stream goes on silent, and the status says why.
        rateRefusal = rate + " refused: " + why;
        log(rateRefusal);
    }
    else
        log(rate + (resampler->isPassthrough()
                        ? std::string(" (no conversion)")
                        : " \xE2\x86\x92 " + std::to_string(config.outputRate) + " Hz"));
    if (rateRefusal != previousRefusal)
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        if (status.error.empty() || status.error == previousRefusal)
            status.error = rateRefusal;
    }
    newStreamEpoch();
}

void StreamServer::Impl::takeOverFifoFormat()
{
    const std::uint32_t generation = fifo->generation.load(std::memory_order_acquire);
    if (generation == seenGeneration)
        return;
    seenGeneration = generation;
    channels = fifo->channels.load();
    layoutId = streamLayoutOf(fifo->layoutId.load(), channels);
    const FoldDownGains gains = foldDownGains(layoutId);
    std::copy(gains.left.begin(), gains.left.end(), std::begin(leftGains));
    std::copy(gains.right.begin(), gains.right.end(), std::begin(rightGains));
    resampler = std::make_unique<SincResampler>(currentSourceRate, double(config.outputRate), int(channels));
    const std::string layoutName = nameOfLayout(layoutId);
    log("channel layout " + layoutName + " (" + std::to_string(channels) + " ch)");
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        status.layoutName = layoutName;
        status.channels = static_cast<std::uint32_t>(channels);
    }
    newStreamEpoch();
}

void StreamServer::Impl::pumpOrDiscard(std::int64_t now)
{
    if (anyListening())
        pumpAudio(now);
    else
        discardFifo(); // nobody listens: the FIFO never overflows
}

void StreamServer::Impl::discardFifo()
{
    fifo->readIndex.store(fifo->writeIndex.load(std::memory_order_acquire), std::memory_order_release);
    fifo->overflowed.exchange(false);
}

void StreamServer::Impl::expirePairingWindow(std::int64_t now)
{
    if (pairingOpen && pairingDeadline.load() < now)
        closePairing();
}

void StreamServer::Impl::sendKeepAlives(std::int64_t now)
{
    for (const auto& entry : connections)
    {
        Connection& c = *entry.second;
        if (c.state != ConnectionState::authenticated || elapsedMs(now, c.lastPingAt) < kPingEveryMs)
            continue;
        c.lastPingAt = now;
        frameBuffer.clear();
        encodePing(frameBuffer, static_cast<std::uint64_t>(steadyNanoseconds()));
        sendFrame(c, frameBuffer, 0);
    }
}

void StreamServer::Impl::expireConnections(std::int64_t now)
{
    // Collected first and closed afterwards: a close erases its record from the map being walked.
    std::vector<std::pair<std::uint64_t, const char*>> expired;
    for (const auto& entry : connections)
    {
        const Connection& c = *entry.second;
        const char* reason = nullptr;
        if (c.state == ConnectionState::authenticated)
        {
            if (elapsedMs(now, c.lastActivity) > config.receiverTimeoutMs)
                reason = "receiver timed out";
            else if (!c.backlog.empty() && elapsedMs(now, c.backlog.front().sentAt) > config.staleMs)
            {
                std::lock_guard<std::mutex> lock(statusMutex);
                ++status.staleDisconnects;
                reason = "stream stale (network backlog)";
            }
        }
        else if (c.state == ConnectionState::awaitingApproval)
        {
            if (elapsedMs(now, c.approvalAt) > kApprovalTimeoutMs)
                reason = "approval timed out";
        }
        else if (elapsedMs(now, c.createdAt) > kHandshakeTimeoutMs)
            reason = "handshake/authentication timed out";
        if (reason)
            expired.emplace_back(entry.first, reason);
    }
    for (const auto& [id, reason] : expired)
        closeConnection(id, reason);
}

void StreamServer::Impl::publishQueueStatus()
{
    if (++tickCount % 50 == 0)
        rebuildStatus();

    double maxQueuedMs = 0.0;
    for (const auto& entry : connections)
        if (entry.second->listening)
            maxQueuedMs = std::max(maxQueuedMs, queuedMs(*entry.second));
    std::lock_guard<std::mutex> lock(statusMutex);
    status.maxQueuedMs = maxQueuedMs;
    status.fifoDroppedFrames = fifo->droppedFrames.load();
}

void StreamServer::Impl::pumpAudio(std::int64_t now)
{
    const bool overflowed = fifo->overflowed.exchange(false);
    if (overflowed)
    {
        // Lost before the stream was cut: every listener hears of it in this pump's STATUS, whether or
        // not a packet is cut now.
        for (const auto& entry : connections)
            if (entry.second->listening)
                entry.second->droppedSinceStatus = true;
    }

    // One pump reads what the FIFO held when it began. Reading until the FIFO is empty would never end
    // on a network thread slower than real time (a loaded machine): the source refills it while the
    // resampler runs, and the thread would stop serving commands, closes and PINGs for good.
    const std::uint64_t end = fifo->writeIndex.load(std::memory_order_acquire);
    const std::uint64_t n = std::min<std::uint64_t>(channels, AudioFifo::kSlots);
    for (;;)
    {
        const std::uint64_t r = fifo->readIndex.load(std::memory_order_relaxed);
        const std::uint64_t count = std::min<std::uint64_t>(end - r, kMaxFifoRead);
        for (std::uint64_t i = 0; i < count; ++i)
            std::memcpy(readScratch.data() + i * n, fifo->frame(r + i), n * sizeof(float));
        fifo->readIndex.store(r + count, std::memory_order_release);
        if (count == 0)
            break;
        resampler->process(readScratch.data(), static_cast<std::size_t>(count), resampled);
    }

    const std::uint64_t fpp = config.framesPerPacket;
    const std::size_t packetFloats = static_cast<std::size_t>(fpp * channels);
    std::uint64_t made = 0;
    std::uint64_t dropped = 0;
    while (fpp > 0 && resampled.size() / channels - resampledConsumed >= fpp)
    {
        std::memcpy(packetSamples.data(), resampled.data() + resampledConsumed * channels,
                    packetFloats * sizeof(float));
        resampledConsumed += fpp;
        float peak = 0.0f;
        for (std::size_t i = 0; i < packetFloats; ++i)
            peak = std::max(peak, std::fabs(packetSamples[i]));
        if (peak > 1e-5f)
            lastSoundAt = now;
        packetHeader = AudioHeader{packetNumber, samplePosition, static_cast<std::uint16_t>(fpp)};
        ++packetNumber;
        samplePosition += fpp;
        ++made;
        packetEncoded.fill(false);
        for (const auto& entry : connections)
        {
            Connection& c = *entry.second;
            if (!c.listening)
                continue;
            if (queuedMs(c) > config.maxQueueMs)
            {
                c.droppedSinceStatus = true;
                ++dropped;
                continue;
            }
            sendFrame(c, encodePacket(variantOf(c, channels)), fpp);
        }
    }
    if (resampledConsumed > 0)
    {
        resampled.erase(resampled.begin(),
                        resampled.begin() + static_cast<std::ptrdiff_t>(resampledConsumed * channels));
        resampledConsumed = 0;
    }

    const bool silent = elapsedMs(now, lastSoundAt) > kSilenceAfterMs;
    const bool offline = nonRealtime.load();
    for (const auto& entry : connections)
    {
        Connection& c = *entry.second;
        if (!c.listening)
            continue;
        const std::uint32_t bits = (silent ? kStatusSilent : 0) |
                                   (c.droppedSinceStatus ? kStatusAudioLost : 0) |
                                   (offline ? kStatusOffline : 0);
        if (bits == c.lastStatusBits)
            continue;
        frameBuffer.clear();
        encodeStatus(frameBuffer, epoch, bits);
        sendFrame(c, frameBuffer, 0);
        c.droppedSinceStatus = false;
        c.lastStatusBits = bits & ~kStatusAudioLost;
    }

    if (made > 0 || dropped > 0)
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        status.packetsSent += made;
        status.packetsDropped += dropped;
    }
}

const std::vector<std::uint8_t>& StreamServer::Impl::encodePacket(PacketVariant variant)
{
    const auto index = static_cast<std::size_t>(variant);
    std::vector<std::uint8_t>& out = audioFrames[index];
    if (packetEncoded[index])
        return out;
    packetEncoded[index] = true;
    out.clear();
    const auto streamChannels = static_cast<std::uint8_t>(channels);
    switch (variant)
    {
        case PacketVariant::allFloat:
            encodeAudioFloat(out, epoch, packetHeader, streamChannels, packetSamples.data());
            break;
        case PacketVariant::allInt24:
            encodeAudioInt24(out, epoch, packetHeader, streamChannels, packetSamples.data());
            break;
        case PacketVariant::stereoFold:
            for (std::uint64_t f = 0; f < packetHeader.frames; ++f)
            {
                const float* frame = packetSamples.data() + f * channels;
                float left = 0.0f;
                float right = 0.0f;
                for (std::uint64_t ch = 0; ch < channels; ++ch)
                {
                    left += frame[ch] * leftGains[ch];
                    right += frame[ch] * rightGains[ch];
                }
                foldSamples[2 * f] = left;
                foldSamples[2 * f + 1] = right;
            }
            encodeAudioFloat(out, epoch, packetHeader, 2, foldSamples.data());
            break;
    }
    return out;
}

void StreamServer::Impl::newStreamEpoch()
{
    ++epoch;
    packetNumber = 0;
    samplePosition = 0;
    resetStream();
    for (const auto& entry : connections)
        if (entry.second->listening)
            sendStreamFormat(*entry.second);
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        status.epoch = epoch;
    }
    log("stream epoch " + std::to_string(epoch));
}

void StreamServer::Impl::resetStream()
{
    discardFifo();
    resampler->reset();
    resampled.clear();
    resampledConsumed = 0;
    lastSoundAt = steadyNanoseconds();
}

void StreamServer::Impl::sendStreamFormat(Connection& connection)
{
    StreamFormat format;
    format.sampleRate = config.outputRate;
    format.framesPerPacket = config.framesPerPacket;
    const PacketVariant variant = variantOf(connection, channels);
    if (variant == PacketVariant::stereoFold)
    {
        format.channels = 2;
        format.layoutId = LayoutId::stereo;
        format.encoding = Encoding::float32;
    }
    else
    {
        format.channels = static_cast<std::uint8_t>(channels);
        format.layoutId = layoutId;
        format.encoding = variant == PacketVariant::allInt24 ? Encoding::int24 : Encoding::float32;
    }
    frameBuffer.clear();
    encodeStreamFormat(frameBuffer, epoch, format);
    sendFrame(connection, frameBuffer, 0);
}

std::int32_t deriveServerState(bool failed, bool phoneListening, bool phoneAuthenticated, bool listenerOpen)
{
    if (failed)
        return ServerState::failed;
    return phoneListening       ? ServerState::streaming
           : phoneAuthenticated ? ServerState::connected
           : listenerOpen       ? ServerState::listening
                                : ServerState::idle;
}

std::int32_t StreamServer::Impl::currentState()
{
    bool phoneListening = false;
    bool phoneAuthenticated = false;
    for (const auto& entry : connections)
    {
        if (entry.second->state != ConnectionState::authenticated)
            continue;
        phoneAuthenticated = true;
        phoneListening = phoneListening || entry.second->listening;
    }
    return deriveServerState(failed, phoneListening, phoneAuthenticated, isListening());
}

void StreamServer::Impl::rebuildStatus()
{
    std::vector<PendingPairing> pending;
    std::vector<PhoneStatus> phones;
    std::string phoneNames;
    double rttMs = -1.0;
    for (const auto& entry : connections)
    {
        const Connection& c = *entry.second;
        if (c.state == ConnectionState::awaitingApproval)
            pending.push_back({c.approvalRequestId, c.name.empty() ? "A phone" : printableText(c.name)});
        else if (c.state == ConnectionState::authenticated)
        {
            phones.push_back({printableText(c.name), c.listening, c.rttMs, queuedMs(c)});
            if (!phoneNames.empty())
                phoneNames += ", ";
            phoneNames += c.name.empty() ? "iPhone" : printableText(c.name);
            if (c.listening && rttMs < 0.0)
                rttMs = c.rttMs;
        }
    }
    publishState(
        [&](StreamServer::Status& s)
        {
            s.phones = std::move(phones);
            s.pending = std::move(pending);
            s.phoneNames = std::move(phoneNames);
            s.rttMs = rttMs;
            s.epoch = epoch;
        });
}

} // namespace brovanelle
