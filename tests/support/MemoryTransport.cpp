/*
 * Runs the engine without sockets or threads: the test calls in as the phones and as the network
 * loop, and simulated time moves only when told to. Bytes from a phone go straight into the engine
 * through receive; bytes from the engine go through send into a peer's queue, and deliver moves
 * them to where read picks them up. runFor advances the clock from one due event to the next and
 * calls runPass, which finishes closing connections, runs posted commands and ticks the engine.
 * Peers stay in the map after closing, so leftover data can still be read.
 */
#include "tests/support/MemoryTransport.h"

#include <algorithm>
#include <utility>

namespace brovanelle::test
{

MemoryTransport::MemoryTransport(AudioFifo* fifoIn, StreamServer::Config&& configIn, ManualClock& clockIn)
    : StreamServer::Impl(fifoIn, std::move(configIn)), clock(clockIn)
{
    // The callback captures this, so the log lines land in the object's own list, where tests can
    // search them.
    onLog = [this](const std::string& line) { logs.push_back(line); };
}

std::shared_ptr<MemoryTransport> MemoryTransport::make(AudioFifo* fifo, StreamServer::Config&& config,
                                                       ManualClock& clock)
{
    return std::make_shared<MemoryTransport>(fifo, std::move(config), clock);
}

// Only queues the command; it runs in a later runPass, not inside this call.
void MemoryTransport::post(std::function<void()> fn)
{
    commands.push_back(std::move(fn));
}

// Runs at once, because the calling test is itself the network thread and waiting for a pass would
// never end.
void MemoryTransport::runSync(std::function<void()> fn)
{
    fn();
}

bool MemoryTransport::startListening()
{
    if (refuseListening)
    {
        // The refusal is good for one attempt. It is cleared before the engine hears of the
        // failure, so a retry can succeed.
        refuseListening = false;
        log("could not listen (98)");
        handleListenFailed();
        return false;
    }
    listening = true;
    tickArmed = true;
    // Due immediately, so the first pass after listening starts already ticks.
    nextTick = steadyNanoseconds();
    handleListening(config.port != 0 ? config.port : kAnyPort, false, ", not advertised");
    return true;
}

void MemoryTransport::stopListening()
{
    listening = false;
    tickArmed = false;
}

bool MemoryTransport::isListening()
{
    return listening;
}

void MemoryTransport::send(std::uint64_t id, const std::uint8_t* data, std::size_t n)
{
    Peer* peer = findPeer(id);
    if (peer == nullptr || peer->closed || peer->closing)
        return;
    // Copied, since the caller's buffer need not outlive the call. A held peer keeps the buffer
    // queued until holdReading lets go.
    peer->queued.emplace_back(data, data + n);
    if (!peer->held)
        deliver(id, *peer, true);
}

void MemoryTransport::closeNow(std::uint64_t id)
{
    Peer* peer = findPeer(id);
    if (peer == nullptr || peer->closed)
        return;
    // Drops what was not yet delivered but keeps what was, so the phone can read that before
    // endOfStream turns true.
    peer->queued.clear();
    peer->closed = true;
}

void MemoryTransport::closeAfterFlush(std::uint64_t id)
{
    Peer* peer = findPeer(id);
    if (peer == nullptr || peer->closed || peer->closing)
        return;
    peer->closing = true;
    // A peer that is not held is flushed and closed within this very call; the deadline matters
    // only for a held one, whose remaining data is thrown away when it passes.
    peer->closeDeadline = steadyNanoseconds() + kCloseGraceMs * 1'000'000;
    drainClosing();
}

// Just records the size per connection; delivery here does not depend on it.
void MemoryTransport::setSendBuffer(std::uint64_t id, std::size_t bytes)
{
    if (findPeer(id) != nullptr)
        sendBuffers[id] = bytes;
}

void MemoryTransport::handleListening(std::uint16_t boundPort, bool isAdvertised, const std::string& suffix)
{
    StreamServer::Impl::handleListening(boundPort, isAdvertised, suffix);
    listeningPorts.push_back(boundPort);
}

void MemoryTransport::runPass()
{
    drainClosing();
    // Each command is destroyed as soon as it has run, before the next one runs; commands posted while
    // these run belong to the next pass.
    std::deque<std::function<void()>> batch;
    batch.swap(commands);
    while (!batch.empty())
    {
        std::function<void()> command = std::move(batch.front());
        batch.pop_front();
        command();
    }
    // Read after the commands, which may have started or stopped the listening and with it the
    // tick.
    const std::int64_t now = steadyNanoseconds();
    if (!tickArmed)
        return;
    if (now >= nextTick)
    {
        lastTickCall = now;
        ++ticks;
        tick();
    }
    // The gap after the last tick keeps a due time that is already past from making the loop tick
    // again without time moving.
    nextTick = std::max(nextTickAt(), lastTickCall + kShortestTickGapNs);
}

// Jumps straight to the earliest of the end time, the next tick and the close deadlines, instead
// of stepping evenly. With the end 5 ms away and a tick due in 2 ms, the clock moves 2 ms, a pass
// runs, and the rest follows. At least one pass runs, even for 0 ms.
void MemoryTransport::runFor(std::int64_t ms)
{
    const std::int64_t end = clock.nanoseconds() + ms * 1'000'000;
    for (;;)
    {
        // What the phones sent since the last pass may have moved the tick.
        if (tickArmed)
            nextTick = std::max(nextTickAt(), lastTickCall + kShortestTickGapNs);
        std::int64_t wake = end;
        if (tickArmed)
            wake = std::min(wake, nextTick);
        for (const auto& entry : peers)
            if (entry.second.closing && !entry.second.closed)
                wake = std::min(wake, entry.second.closeDeadline);
        // A wake time already in the past counts as now; the clock is not turned back.
        clock.advanceNs(std::max<std::int64_t>(wake - clock.nanoseconds(), 0));
        runPass();
        if (clock.nanoseconds() >= end)
            return;
    }
}

std::uint64_t MemoryTransport::accept()
{
    const std::uint64_t id = handleAccept();
    // An id of 0 means the engine took no connection. The peer exists only after handleAccept
    // returns, so a send for this id during that call would be dropped.
    if (id != 0)
        peers[id] = Peer{};
    return id;
}

// The engine handles the data before this returns. True means the connection was open on entry;
// the data itself may have made the engine close it.
bool MemoryTransport::receive(std::uint64_t id, const std::uint8_t* data, std::size_t n)
{
    const Peer* peer = findPeer(id);
    if (peer == nullptr || peer->closed || peer->closing)
        return false;
    if (n > 0)
        handleData(id, data, n);
    return true;
}

void MemoryTransport::phoneCloses(std::uint64_t id)
{
    const Peer* peer = findPeer(id);
    if (peer == nullptr || peer->closed || peer->closing)
        return;
    // As the socket transport reports an end of stream.
    closeConnection(id, "receiver disconnected");
}

std::size_t MemoryTransport::read(std::uint64_t id, std::uint8_t* out, std::size_t max)
{
    Peer* peer = findPeer(id);
    if (peer == nullptr)
        return 0;
    // Works on closed peers too, and returns less than max when less has arrived.
    const std::size_t n = std::min(max, peer->delivered.size());
    std::copy_n(peer->delivered.begin(), n, out);
    peer->delivered.erase(peer->delivered.begin(), peer->delivered.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

std::size_t MemoryTransport::readable(std::uint64_t id) const
{
    const Peer* peer = findPeer(id);
    return peer == nullptr ? 0 : peer->delivered.size();
}

bool MemoryTransport::endOfStream(std::uint64_t id) const
{
    const Peer* peer = findPeer(id);
    // An id that was never accepted counts as ended.
    return peer == nullptr || (peer->closed && peer->delivered.empty());
}

bool MemoryTransport::isClosed(std::uint64_t id) const
{
    const Peer* peer = findPeer(id);
    return peer == nullptr || peer->closed;
}

void MemoryTransport::holdReading(std::uint64_t id, bool hold)
{
    Peer* peer = findPeer(id);
    if (peer == nullptr)
        return;
    peer->held = hold;
    // Letting go delivers the backlog at once. The engine is notified of sent buffers only if it
    // is not already closing the connection.
    if (!hold && !peer->closed)
        deliver(id, *peer, !peer->closing);
    drainClosing();
}

std::size_t MemoryTransport::queuedBuffers(std::uint64_t id) const
{
    const Peer* peer = findPeer(id);
    return peer == nullptr ? 0 : peer->queued.size();
}

void MemoryTransport::deliver(std::uint64_t id, Peer& peer, bool notify)
{
    // onBufferSent may make the engine send or close again, which changes this peer; the map entry itself
    // stays, so the reference does too.
    while (!peer.queued.empty() && !peer.held && !peer.closed)
    {
        // The buffer leaves the queue and reaches the phone before the engine is notified, so
        // whatever the engine sends from that callback lands behind it and the order holds.
        std::vector<std::uint8_t> buffer = std::move(peer.queued.front());
        peer.queued.pop_front();
        peer.delivered.insert(peer.delivered.end(), buffer.begin(), buffer.end());
        if (notify)
            onBufferSent(id);
    }
}

void MemoryTransport::drainClosing()
{
    const std::int64_t now = steadyNanoseconds();
    for (auto& [id, peer] : peers)
    {
        if (!peer.closing || peer.closed)
            continue;
        // Without notification no engine code runs here, so the map cannot change under the loop.
        deliver(id, peer, false);
        // Either all data got through or the grace time is over; until then a held peer stays in
        // the closing state.
        if (peer.queued.empty() || now >= peer.closeDeadline)
        {
            peer.queued.clear();
            peer.closed = true;
        }
    }
}

MemoryTransport::Peer* MemoryTransport::findPeer(std::uint64_t id)
{
    const auto found = peers.find(id);
    return found == peers.end() ? nullptr : &found->second;
}

const MemoryTransport::Peer* MemoryTransport::findPeer(std::uint64_t id) const
{
    const auto found = peers.find(id);
    return found == peers.end() ? nullptr : &found->second;
}

} // namespace brovanelle::test
