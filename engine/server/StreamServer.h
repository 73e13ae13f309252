#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/store/DeviceId.h"
#include "engine/store/PairedDevice.h"

namespace brovanelle
{

class AudioFifo;

// The engine's published state. Failed is left only by stopping (to idle) or by a later successful listen.
struct ServerState
{
    enum : std::int32_t
    {
        idle = 0,
        listening = 1,
        connected = 2, // a phone is authenticated, none listens
        streaming = 3, // a phone listens
        failed = 4,
    };
};

// One authenticated phone as the status shows it.
struct PhoneStatus
{
    std::string name; // may be empty
    bool listening = false;
    double rttMs = -1.0;   // -1 until the first PONG
    double queuedMs = 0.0; // frames queued to it x 1000 / outputRate
};

// One phone waiting for the user's approval.
struct PendingPairing
{
    std::uint64_t requestId = 0; // given back to respondToPairing
    std::string name;            // "A phone" when the phone gave none
};

// The pairing window as shown.
struct PairingInfo
{
    bool open = false;
    std::string qrText; // the pairing URI
    std::string code;   // six digits
    std::string sas;    // four-digit check code
};

// The whole stream engine as the rest of the program sees it. Every operation is called on the owner's
// thread; each becomes a synchronous call on the engine's network thread, a queued command, a copy taken
// under the status mutex, or an atomic store.
class StreamServer
{
public:
    struct Config
    {
        std::string name;                 // shown by the phones; the DNS-SD instance name
        std::uint16_t port = 0;           // 0 lets the system choose any free port
        bool advertise = true;            // register the DNS-SD service after each successful listen
        std::uint32_t outputRate = 48000; // Hz of the stream sent to the phones
        double sourceRate = 48000.0;      // Hz of what the FIFO holds at construction
        std::uint16_t framesPerPacket = 480;
        double maxQueueMs = 200.0;         // a listening phone with more queued gets no new packet
        double staleMs = 500.0;            // oldest unsent buffer older than this closes the phone
        double receiverTimeoutMs = 3000.0; // nothing received for longer than this closes the phone
        std::string storePath;             // empty: PairingStore::defaultPath()
        std::uint64_t maxConnected = 8;    // authenticated phones at a time; admission allows 4 more
        double pairingWindowSec = 300.0;
    };

    struct Status
    {
        std::int32_t state = ServerState::idle;
        std::uint16_t port = 0; // port actually listened on
        bool advertised = true; // the last successful listen registered the DNS-SD service
        std::uint32_t epoch = 0;
        std::uint64_t packetsSent = 0;
        std::uint64_t packetsDropped = 0;
        std::uint64_t fifoDroppedFrames = 0;
        std::uint64_t staleDisconnects = 0;
        double maxQueuedMs = 0.0;
        double rttMs = -1.0;
        std::string phoneNames; // joined by ", "
        std::vector<PhoneStatus> phones;
        std::vector<PendingPairing> pending;
        PairingInfo pairing;
        double pairingSecondsLeft = 0.0; // only in the copy that status() returns
        std::string error;               // last identity or TLS failure of start()
        std::string layoutName = "Stereo";
        std::uint32_t channels = 2;
    };

    class Impl;

    // Builds the socket transport on the FIFO (not owned; it must outlive the server) and starts the
    // network thread, which runs posted commands but does not listen yet.
    StreamServer(AudioFifo* fifo, Config&& config);
    // Runs an engine made elsewhere; the facade becomes its only long-lived owner. Tests use it to run a
    // transport whose engine calls they observe.
    explicit StreamServer(std::shared_ptr<Impl> engine);
    // Stops the engine on its network thread, then releases it here: the engine is never destroyed on
    // its own network thread.
    ~StreamServer();

    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // Blocks until the engine has started (or failed to).
    bool start();

    // Queued for the network thread; return at once.
    void openPairing();
    void closePairing();
    void respondToPairing(std::uint64_t requestId, bool accept);
    void forgetDevice(const DeviceId& id);

    // On the caller's thread.
    Status status() const;
    std::vector<PairedDevice> pairedDevices() const;
    void setSourceRate(double hz);
    void setNonRealtime(bool offline);

private:
    std::shared_ptr<Impl> impl;
};

// 50000 + the 32-bit FNV-1a hash of the name's bytes modulo 15000.
std::uint16_t makeStreamPort(const std::string& name);

// "idle", "listening", "connected", "streaming", "failed"; "?" for anything else.
const char* stateName(int state);

} // namespace brovanelle
