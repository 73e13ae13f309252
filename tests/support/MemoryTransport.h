#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/StreamServerImpl.h"
#include "tests/support/ManualClock.h"

namespace brovanelle::test
{

// The engine on a transport made of memory: no socket and no thread. Whoever drives it (a test, a
// fuzzer) is the network thread: it admits connections, hands the engine the bytes a phone sends, runs
// the posted commands and the ticks while it steps time on a ManualClock, and reads what the engine
// sent. Every engine call therefore happens at a point the driver chose, and a run repeats exactly.
//
// A connection's buffers reach its phone as soon as they are sent (each reported through onBufferSent
// at once, as a socket that takes everything would), unless the phone holds its reading: then they wait
// in the queue, which is what the engine's backlog counts.
class MemoryTransport : public StreamServer::Impl
{
public:
    // The port a successful listen reports when the configuration names none.
    static constexpr std::uint16_t kAnyPort = 40000;
    // How long closeAfterFlush waits for a held queue, as the socket transport does.
    static constexpr std::int64_t kCloseGraceMs = 1000;
    // The step in which tests play their source and move time (the socket transport's old tick period).
    static constexpr std::int64_t kTickMs = 5;

    MemoryTransport(AudioFifo* fifo, StreamServer::Config&& config, ManualClock& clock);
    static std::shared_ptr<MemoryTransport> make(AudioFifo* fifo, StreamServer::Config&& config,
                                                 ManualClock& clock);

    // ---- The transport operations ----

    void post(std::function<void()> fn) override;
    // The caller is the network thread, so fn runs at once.
    void runSync(std::function<void()> fn) override;
    bool startListening() override;
    void stopListening() override;
    bool isListening() override;
    void send(std::uint64_t id, const std::uint8_t* data, std::size_t n) override;
    void closeNow(std::uint64_t id) override;
    void closeAfterFlush(std::uint64_t id) override;
    // Records the request in sendBuffers; memory has no kernel buffer to size.
    void setSendBuffer(std::uint64_t id, std::size_t bytes) override;

    void handleListening(std::uint16_t boundPort, bool isAdvertised, const std::string& suffix) override;

    // ---- The driver's side ----

    // One pass of the network loop without moving time: closes that were waiting for their queue, posted
    // commands, then the tick when one is due; afterwards, as the socket transport's loop does, the
    // engine's nextTickAt tells when the next tick is.
    void runPass();
    // Moves time on by ms in all, with a pass at each time the socket transport's loop would wake for a
    // timer (the next tick, the end of a close's grace) and one at the end.
    void runFor(std::int64_t ms);

    // A phone connecting: the engine admits it (its connection id) or refuses it (0).
    std::uint64_t accept();
    // Bytes from the phone, handed to the engine as one received chunk. False (and nothing handed over)
    // once the transport has closed the connection.
    bool receive(std::uint64_t id, const std::uint8_t* data, std::size_t n);
    // The phone closes its side of the connection.
    void phoneCloses(std::uint64_t id);
    // Takes up to max bytes of what reached the phone, oldest first.
    std::size_t read(std::uint64_t id, std::uint8_t* out, std::size_t max);
    // What reached the phone and was not read yet.
    std::size_t readable(std::uint64_t id) const;
    // The transport closed the connection (at once, or after its queue) and the phone has read the rest.
    bool endOfStream(std::uint64_t id) const;
    bool isClosed(std::uint64_t id) const;
    // While held, the phone reads nothing: sent buffers stay queued and unreported. Releasing delivers
    // them in order, each reported through onBufferSent while its connection exists.
    void holdReading(std::uint64_t id, bool hold);
    // Buffers of the connection sent and not yet delivered.
    std::size_t queuedBuffers(std::uint64_t id) const;

    ManualClock& clock;
    std::vector<std::string> logs;                    // every line the engine logged, in order
    std::vector<std::uint16_t> listeningPorts;        // each handleListening
    std::map<std::uint64_t, std::size_t> sendBuffers; // the last setSendBuffer of each connection
    std::size_t ticks = 0;                            // tick() calls made by the passes
    bool refuseListening = false;                     // the next startListening fails for good

private:
    struct Peer
    {
        std::deque<std::vector<std::uint8_t>> queued; // sent, not yet delivered
        std::deque<std::uint8_t> delivered;           // reached the phone, not yet read
        bool held = false;
        bool closing = false; // closeAfterFlush: gone from the engine, queue still going out
        bool closed = false;
        std::int64_t closeDeadline = 0;
    };

    // Moves the queue to the phone; notify: report each buffer to the engine.
    void deliver(std::uint64_t id, Peer& peer, bool notify);
    void drainClosing();
    Peer* findPeer(std::uint64_t id);
    const Peer* findPeer(std::uint64_t id) const;

    std::deque<std::function<void()>> commands;
    std::map<std::uint64_t, Peer> peers;
    bool listening = false;
    bool tickArmed = false;
    std::int64_t nextTick = 0;
    std::int64_t lastTickCall = 0;
};

} // namespace brovanelle::test
