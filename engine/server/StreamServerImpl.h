#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/server/SourcePacer.h"
#include "engine/server/StreamServer.h"
#include "engine/store/DeviceId.h"
#include "engine/wire/Frame.h"
#include "engine/wire/WireFormat.h"

namespace brovanelle
{

class AudioFifo;
class PairingStore;
class SincResampler;
struct Connection;

namespace tls
{
class Context;
}

// The three forms in which one audio packet can go to a phone; indexes `audioFrames`.
enum class PacketVariant : std::uint8_t
{
    allFloat = 0,   // every stream channel, 32-bit float
    allInt24 = 1,   // every stream channel, 24-bit integer
    stereoFold = 2, // left and right of the fold-down, 32-bit float
};

// The one rule for the state the status shows: a failure holds until stop() or a later successful listen;
// otherwise a listening phone makes it streaming, an authenticated one connected, and an open (or
// pending) listener listening.
std::int32_t deriveServerState(bool failed, bool phoneListening, bool phoneAuthenticated, bool listenerOpen);

// The engine behind the facade. All of its state belongs to the network thread, except `status` (under
// `statusMutex`), `requestedSourceRate`, `nonRealtime` and `pairingDeadline` (atomics).
//
// Lifetime: only the facade and the commands it posts hold a reference. The transport destroys each
// command right after it has run, and the facade releases its reference last on its own thread, so the
// engine is never destroyed on its network thread (its last release joins that thread).
class StreamServer::Impl : public std::enable_shared_from_this<StreamServer::Impl>
{
public:
    // Runs after the transport has ended and joined the network thread, so never on it.
    virtual ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // ---- Transport, implemented by SocketServer ----

    // Any thread. Runs `fn` soon on the network thread (it wakes the loop), in posting order; never on
    // the caller's thread.
    virtual void post(std::function<void()> fn) = 0;
    // Any thread. On the network thread `fn` runs at once; elsewhere the caller blocks until it has run
    // there (and until every command posted before it has been destroyed).
    virtual void runSync(std::function<void()> fn) = 0;
    // The rest: network thread only.
    // Listens on the configured port, retrying a busy one; true when listening or a retry is pending.
    virtual bool startListening() = 0;
    // No more ticks or retries, DNS-SD withdrawn, listening socket closed; connections untouched.
    virtual void stopListening() = 0;
    // A listening socket is open or a listen attempt is pending.
    virtual bool isListening() = 0;
    // Copies the bytes and writes them in order; each call is reported once through onBufferSent(id)
    // once written completely. An unknown id is ignored.
    virtual void send(std::uint64_t id, const std::uint8_t* data, std::size_t n) = 0;
    // Closes at once; unsent bytes are dropped.
    virtual void closeNow(std::uint64_t id) = 0;
    // Reads no more; writes what is queued for at most 1 s, then shuts down and closes.
    virtual void closeAfterFlush(std::uint64_t id) = 0;
    // Gives the socket's kernel send buffer room for `bytes` of what is sent to it, never less than the
    // socket had when it was accepted. An unknown id is ignored.
    virtual void setSendBuffer(std::uint64_t id, std::size_t bytes) = 0;

    // ---- Called by the transport on the network thread ----
    // Virtual so that a test transport can observe what the socket layer reports.

    // Admits a new connection and returns its id, or 0 to refuse the socket.
    virtual std::uint64_t handleAccept();
    virtual void handleData(std::uint64_t id, const std::uint8_t* bytes, std::size_t n);
    // Logs, closes the socket at once and forgets the connection. An id without a connection record
    // still has its socket closed.
    virtual void closeConnection(std::uint64_t id, const std::string& reason);
    // Once per buffer given to send() and written completely, in order.
    virtual void onBufferSent(std::uint64_t id);
    // While listening, whenever nextTickAt() falls due.
    virtual void tick();
    // When tick() is next due (steady-clock ns), asked by the transport after every loop pass: when the
    // next packet can be cut, a PING or a time limit falls due, the pairing window ends or the status
    // is to be refreshed, and at the latest when the FIFO is to be emptied while nobody listens. A new
    // source rate or FIFO format makes it due at once. Never sooner than kShortestTickGapNs after the
    // last tick, so that nothing can make the loop spin.
    virtual std::int64_t nextTickAt();
    static constexpr std::int64_t kShortestTickGapNs = 200'000;
    // After a successful listen; suffix is empty or ", not advertised".
    virtual void handleListening(std::uint16_t boundPort, bool isAdvertised, const std::string& suffix);
    // After listening failed for good.
    virtual void handleListenFailed();
    // Hands the line to onLog when one is installed.
    void log(const std::string& line);

    // ---- Start and stop (network thread) ----

    // Identity, TLS context, then listening. True at once while already listening.
    bool start();
    // STOP to every phone past the handshake, every connection closed after its queue drains, listener
    // stopped, state idle.
    void stop();
    // Logs the line, marks the engine failed with `error` as the status's text and returns false.
    bool failStart(const std::string& logLine, const std::string& error);

    // ---- Connections (network thread) ----

    // As closeConnection, but the socket first writes what is queued (closeAfterFlush).
    void closeConnectionAfterFlush(std::uint64_t id, const std::string& reason);
    // What both closes share: the log line, the socket's close, forgetting the record.
    void dropConnection(std::uint64_t id, const std::string& reason, bool flushFirst);
    Connection* findConnection(std::uint64_t id);
    bool anyListening() const;
    // Milliseconds of stream the connection has queued and not yet written.
    double queuedMs(const Connection& connection) const;
    // Takes the session's output into `tlsOutput`, hands it to send() and records it in the backlog.
    void flushTls(Connection& connection, std::uint64_t frames);
    // Writes a frame into the session and leaves it there (counted in unflushedFrames) until
    // flushHeldFrames hands everything held to the transport in one buffer: what one pump sends a phone
    // goes out in one send.
    void holdFrame(Connection& connection, const std::vector<std::uint8_t>& bytes, std::uint64_t frames);
    void flushHeldFrames();
    void sendError(Connection& connection, std::uint16_t code, const std::string& text);
    void sendFrame(Connection& connection, const std::vector<std::uint8_t>& bytes, std::uint64_t frames);
    void connectPhone(Connection& connection, const DeviceId& id, bool alreadyPaired);
    void handleFrames(std::uint64_t id);
    void handleHello(Connection& connection, const Frame& frame);
    void handleAuthOrPair(Connection& connection, const Frame& frame);
    void handleListen(Connection& connection, const Frame& frame);

    // ---- Pairing (network thread) ----

    void openPairing();
    void closePairing();
    void respondToPairing(std::uint64_t requestId, bool accept);
    void forgetDevice(const DeviceId& id);
    void handlePairRequest(Connection& connection, const PairRequest& request);
    void savePairing(Connection& connection);
    void rejectPairing(Connection& connection, std::uint16_t code, const std::string& text);
    void buildPairingUri();
    std::string makePairingCode();
    static std::string percentEncode(const std::string& text);

    // ---- Audio pump and status (network thread) ----

    // The steps of tick, in their order.
    void takeOverSourceRate();
    void takeOverFifoFormat();
    void pumpOrDiscard(std::int64_t now);
    void expirePairingWindow(std::int64_t now);
    void sendKeepAlives(std::int64_t now);
    void expireConnections(std::int64_t now);
    void publishQueueStatus();

    void pumpAudio(std::int64_t now);
    // Takes what the FIFO holds up to its write count `end` into `resampled`, through the resampler.
    void readFifo(std::uint64_t end);
    // How long the FIFO may fill while nobody listens before a tick empties it.
    std::int64_t idleTickNs() const;
    // Whether tick() would take over a new source rate.
    bool sourceRateRequested() const;
    // What the FIFO holds is dropped unread, and its overflow flag cleared.
    void discardFifo();
    void newStreamEpoch();
    void resetStream();
    void sendStreamFormat(Connection& connection);
    // Sizes the connection's kernel send buffer for the stream it now receives.
    void sizeSendBuffer(const Connection& connection, const StreamFormat& format);
    void rebuildStatus();
    // The state the status shows now, from `failed`, the connections and the listener.
    std::int32_t currentState();
    // The only writer of the status's state: writes currentState(), and whatever `alsoWrite` sets in the
    // status, under one lock.
    template <typename AlsoWrite>
    void publishState(AlsoWrite&& alsoWrite)
    {
        const std::int32_t state = currentState();
        std::lock_guard<std::mutex> lock(statusMutex);
        status.state = state;
        alsoWrite(status);
    }
    void publishState()
    {
        publishState([](StreamServer::Status&) {});
    }
    // Encodes the current packet once into audioFrames[variant] and returns that frame.
    const std::vector<std::uint8_t>& encodePacket(PacketVariant variant);

    // ---- State, in this order ----

    AudioFifo* fifo; // the processor's; not owned
    StreamServer::Config config;
    std::unique_ptr<PairingStore> store;
    std::shared_ptr<tls::Context> tlsContext; // made by start(); null before

    // Pairing window.
    bool pairingOpen = false;
    std::atomic<std::int64_t> pairingDeadline{0}; // steady-clock ns; read by status() on the owner's thread
    std::array<std::uint8_t, 16> qrToken{};
    std::string pairingCode; // empty while closed
    std::int32_t wrongCodes = 0;
    std::uint64_t nextApprovalRequestId = 1; // never reused while the engine lives

    std::map<std::uint64_t, std::unique_ptr<Connection>> connections; // ascending id = order of acceptance
    std::uint64_t nextConnectionId = 1;                               // 0 never names a connection

    // Stream.
    std::uint32_t epoch = 1;
    std::uint64_t packetNumber = 0;
    std::uint64_t samplePosition = 0;
    std::int64_t lastSoundAt = 0;
    const float* packetSamples = nullptr;                 // the packet being cut, inside `resampled`
    std::vector<float> foldSamples;                       // framesPerPacket x 2
    std::vector<std::uint8_t> frameBuffer;                // one control message at a time
    std::array<std::vector<std::uint8_t>, 3> audioFrames; // indexed by PacketVariant
    AudioHeader packetHeader;                             // of the packet being cut
    std::array<bool, 3> packetEncoded{};                  // audioFrames[v] holds the current packet
    std::uint8_t layoutId = 2;
    std::uint64_t channels = 2;
    std::uint32_t seenGeneration = 0;
    float leftGains[12] = {};
    float rightGains[12] = {};
    std::vector<std::uint8_t> tlsOutput;
    std::atomic<double> requestedSourceRate{48000.0}; // written by the facade
    std::atomic<bool> nonRealtime{false};             // written by the facade
    double currentSourceRate = 48000.0;
    std::unique_ptr<SincResampler> resampler;
    std::vector<float> readScratch; // 1024 frames x 12
    std::vector<float> resampled;   // capacity outputRate x 12
    std::uint64_t resampledConsumed = 0;
    std::int64_t lastTickAt = 0;    // steady-clock ns when the last tick began; 0 before the first
    std::int64_t lastRebuildAt = 0; // when rebuildStatus last ran
    // When the source writes the frames the next packet needs (the FIFO's write count that completes
    // it is packetTarget; kNoPacket when the resampler makes no output at all).
    SourcePacer pacer;
    std::uint64_t packetTarget = 0;
    static constexpr std::uint64_t kNoPacket = UINT64_MAX;
    bool streamSilent = false; // the last pump found no sound for more than a second
    std::string rateRefusal;   // why the current source rate cannot be converted; empty when it can

    // The last start or listen failed; cleared by stop() and by a successful listen.
    bool failed = false;
    // Set by the transport, before the engine is shared, when it could not start its network thread.
    std::string transportError;

    // Guards `status`. The network thread holds it only to write status fields, never while calling out.
    mutable std::mutex statusMutex;
    StreamServer::Status status;
    std::function<void(const std::string&)> onLog; // optional; network thread

protected:
    // Called by the transport's constructor, before the network thread starts. Touches no file.
    Impl(AudioFifo* fifo, StreamServer::Config&& config);
};

} // namespace brovanelle
