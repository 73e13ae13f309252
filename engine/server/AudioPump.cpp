// The stream side of the engine: the tick, the audio pump from the FIFO through the resampler into
// packets for every listening phone, STATUS, keep-alives, time limits and the status snapshot, and when
// the next tick is due. Network thread only; the FIFO, the two facade atomics and `status` (under
// statusMutex) are the shared parts.
//
// The tick runs when something is due rather than on a fixed grid: when the source will have written
// the frames of the next packet (SourcePacer), when a time limit or the end of the pairing window falls
// due, and, while nobody listens, often enough to empty the FIFO long before it fills. Each limit is
// applied within a tick of its time, as it was with a tick every 5 ms. A PING or the status refresh
// waits up to a packet's length for a tick that comes anyway.

#include <algorithm>
#include <cmath>
#include <cstdint>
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
constexpr double kStatusEveryMs = 250.0;
constexpr std::uint64_t kMaxFifoRead = 1024;
// While nobody listens the FIFO is emptied when a quarter of it has filled at the source rate, but at
// least every 250 ms and at most every 5 ms.
constexpr std::int64_t kLongestIdleTickNs = 250'000'000;
constexpr std::int64_t kShortestIdleTickNs = 5'000'000;
// How long a PING or the status refresh may wait for a tick that is due anyway: a packet's length (480
// frames at 48 kHz) and a millisecond, so that while packets are cut they always ride along with one
// and never wake the loop on their own.
constexpr std::int64_t kSoftDueWaitNs = 11'000'000;

// The first time at which a limit of `ms` after `since`, tested as "more than" or "at least" in double
// milliseconds, holds; a microsecond past it, so that rounding can never keep the test from holding.
std::int64_t after(std::int64_t since, double ms)
{
    return since + static_cast<std::int64_t>(std::ceil(ms * 1e6)) + 1000;
}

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
    lastTickAt = now;
    takeOverSourceRate();
    takeOverFifoFormat();
    pumpOrDiscard(now);
    expirePairingWindow(now);
    sendKeepAlives(now);
    expireConnections(now);
    publishQueueStatus();
}

std::int64_t StreamServer::Impl::nextTickAt()
{
    // Limits and packets fall due at their time; a PING and the status refresh may wait a little for a
    // tick that comes anyway, so that they add no wake-ups of their own while packets are cut.
    std::int64_t due = lastTickAt + idleTickNs();
    std::int64_t soft = INT64_MAX;
    const auto until = [&due](std::int64_t at) { due = std::min(due, at); };
    const auto around = [&soft](std::int64_t at) { soft = std::min(soft, at); };
    if (sourceRateRequested() || fifo->generation.load(std::memory_order_acquire) != seenGeneration)
        until(lastTickAt);
    if (anyListening())
    {
        if (packetTarget != kNoPacket)
            until(pacer.dueAt(packetTarget));
        if (!streamSilent)
            until(after(lastSoundAt, kSilenceAfterMs));
    }
    if (pairingOpen)
        until(pairingDeadline.load() + 1); // closed once the deadline is before the tick's time
    if (!connections.empty())
        around(after(lastRebuildAt, kStatusEveryMs));
    for (const auto& entry : connections)
    {
        const Connection& c = *entry.second;
        if (c.state == ConnectionState::authenticated)
        {
            around(after(c.lastPingAt, kPingEveryMs));
            until(after(c.lastActivity, config.receiverTimeoutMs));
            if (!c.backlog.empty())
                until(after(c.backlog.front().sentAt, config.staleMs));
        }
        else if (c.state == ConnectionState::awaitingApproval)
            until(after(c.approvalAt, kApprovalTimeoutMs));
        else
            until(after(c.createdAt, kHandshakeTimeoutMs));
    }
    if (soft < due - kSoftDueWaitNs)
        due = soft;
    return std::max(due, lastTickAt + kShortestTickGapNs);
}

std::int64_t StreamServer::Impl::idleTickNs() const
{
    const double quarterFifoNs = static_cast<double>(AudioFifo::kCapacity) / currentSourceRate * 0.25e9;
    if (!(quarterFifoNs < static_cast<double>(kLongestIdleTickNs)))
        return kLongestIdleTickNs;
    return std::max(static_cast<std::int64_t>(quarterFifoNs), kShortestIdleTickNs);
}

bool StreamServer::Impl::sourceRateRequested() const
{
    // A NaN request is neither equal to the current rate nor above 0: it is ignored like 0.
    const double requested = requestedSourceRate.load();
    return requested != currentSourceRate && requested > 0.0;
}

void StreamServer::Impl::takeOverSourceRate()
{
    if (!sourceRateRequested())
        return;
    currentSourceRate = requestedSourceRate.load();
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
    if (elapsedMs(lastTickAt, lastRebuildAt) >= kStatusEveryMs)
        rebuildStatus();

    double maxQueuedMs = 0.0;
    for (const auto& entry : connections)
        if (entry.second->listening)
            maxQueuedMs = std::max(maxQueuedMs, queuedMs(*entry.second));
    std::lock_guard<std::mutex> lock(statusMutex);
    status.maxQueuedMs = maxQueuedMs;
    status.fifoDroppedFrames = fifo->droppedFrames.load();
}

void StreamServer::Impl::readFifo(std::uint64_t end)
{
    // Frames pass through unchanged at the output rate, so they go straight from the ring to the end
    // of `resampled`; otherwise they are packed for the resampler first.
    const bool passthrough = resampler->isPassthrough();
    const std::uint64_t n = std::min<std::uint64_t>(channels, AudioFifo::kSlots);
    for (;;)
    {
        const std::uint64_t r = fifo->readIndex.load(std::memory_order_relaxed);
        const std::uint64_t count = std::min<std::uint64_t>(end - r, kMaxFifoRead);
        float* into = readScratch.data();
        if (passthrough)
        {
            const std::size_t at = resampled.size();
            resampled.resize(at + static_cast<std::size_t>(count * n));
            into = resampled.data() + at;
        }
        for (std::uint64_t i = 0; i < count; ++i)
            std::memcpy(into + i * n, fifo->frame(r + i), n * sizeof(float));
        fifo->readIndex.store(r + count, std::memory_order_release);
        if (count == 0)
            break;
        if (!passthrough)
            resampler->process(readScratch.data(), static_cast<std::size_t>(count), resampled);
    }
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
    pacer.observe(now, end);
    readFifo(end);

    const std::uint64_t fpp = config.framesPerPacket;
    const std::size_t packetFloats = static_cast<std::size_t>(fpp * channels);
    std::uint64_t made = 0;
    std::uint64_t dropped = 0;
    while (fpp > 0 && resampled.size() / channels - resampledConsumed >= fpp)
    {
        // The packet is encoded where the resampler left it: `resampled` is not touched again before
        // the loop ends.
        packetSamples = resampled.data() + resampledConsumed * channels;
        resampledConsumed += fpp;
        // Sound when the largest magnitude is above 1e-5, that is when any one is: the first such sample
        // ends the search.
        if (std::any_of(packetSamples, packetSamples + packetFloats,
                        [](float x) { return std::fabs(x) > 1e-5f; }))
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
            holdFrame(c, encodePacket(variantOf(c, channels)), fpp);
        }
    }
    packetSamples = nullptr;
    if (resampledConsumed > 0)
    {
        resampled.erase(resampled.begin(),
                        resampled.begin() + static_cast<std::ptrdiff_t>(resampledConsumed * channels));
        resampledConsumed = 0;
    }
    // The FIFO's count at which the next packet is complete.
    const std::uint64_t leftover = resampled.size() / channels;
    const std::uint64_t needed = fpp > leftover ? resampler->inputNeededFor(fpp - leftover) : 0;
    packetTarget = fpp == 0 || needed > kNoPacket - end ? kNoPacket : end + needed;

    const bool silent = elapsedMs(now, lastSoundAt) > kSilenceAfterMs;
    streamSilent = silent;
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
        holdFrame(c, frameBuffer, 0);
        c.droppedSinceStatus = false;
        c.lastStatusBits = bits & ~kStatusAudioLost;
    }
    flushHeldFrames();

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
            encodeAudioFloat(out, epoch, packetHeader, streamChannels, packetSamples);
            break;
        case PacketVariant::allInt24:
            encodeAudioInt24(out, epoch, packetHeader, streamChannels, packetSamples);
            break;
        case PacketVariant::stereoFold:
            for (std::uint64_t f = 0; f < packetHeader.frames; ++f)
            {
                const float* frame = packetSamples + f * channels;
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
    streamSilent = false;
    const std::uint64_t start = fifo->readIndex.load(std::memory_order_relaxed);
    pacer.reset(lastSoundAt, start, currentSourceRate);
    const std::uint64_t needed = resampler->inputNeededFor(config.framesPerPacket);
    packetTarget = config.framesPerPacket == 0 || needed > kNoPacket - start ? kNoPacket : start + needed;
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
    sizeSendBuffer(connection, format);
}

void StreamServer::Impl::sizeSendBuffer(const Connection& connection, const StreamFormat& format)
{
    // The kernel's buffer must hold what is in flight for a round trip: a fixed one caps the phone at
    // its size divided by the round trip, and a busy Wi-Fi link (30 ms and more) needs more than the
    // 32 KiB it starts with for a surround stream. It gets room for as much of this phone's stream as
    // the engine itself queues before it drops packets.
    if (format.framesPerPacket == 0)
        return;
    const std::size_t sampleBytes = format.encoding == Encoding::int24 ? 3 : 4;
    const std::size_t frameBytes =
        kHeaderSize + kAudioHeaderSize + std::size_t(format.channels) * format.framesPerPacket * sampleBytes;
    // Each TLS record of at most 16 KiB adds its header, content type and tag.
    const std::size_t wireBytes = frameBytes + (frameBytes + 16383) / 16384 * (5 + 1 + 16);
    const double perSecond = double(wireBytes) * format.sampleRate / format.framesPerPacket;
    setSendBuffer(connection.id, static_cast<std::size_t>(perSecond * config.maxQueueMs / 1000.0));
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
    lastRebuildAt = steadyNanoseconds();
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
