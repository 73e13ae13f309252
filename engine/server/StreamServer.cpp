#include "engine/server/StreamServer.h"

#include <utility>

#include "engine/server/SocketServer.h"
#include "engine/server/SteadyClock.h"
#include "engine/server/StreamServerImpl.h"
#include "engine/store/PairingStore.h"

namespace brovanelle
{

StreamServer::StreamServer(AudioFifo* fifo, Config&& config) : impl(makeSocketServer(fifo, std::move(config)))
{
}

StreamServer::StreamServer(std::shared_ptr<Impl> engine) : impl(std::move(engine)) {}

StreamServer::~StreamServer()
{
    // runSync returns only after every command posted before it has run and been destroyed, and it
    // destroys its own command on this thread, so the release below is the last reference and the
    // engine (whose last release joins the network thread) is destroyed here.
    impl->runSync([engine = impl] { engine->stop(); });
    impl.reset();
}

bool StreamServer::start()
{
    bool started = false;
    impl->runSync([this, &started] { started = impl->start(); });
    return started;
}

void StreamServer::openPairing()
{
    impl->post([engine = impl] { engine->openPairing(); });
}

void StreamServer::closePairing()
{
    impl->post([engine = impl] { engine->closePairing(); });
}

void StreamServer::respondToPairing(std::uint64_t requestId, bool accept)
{
    impl->post([engine = impl, requestId, accept] { engine->respondToPairing(requestId, accept); });
}

void StreamServer::forgetDevice(const DeviceId& id)
{
    impl->post([engine = impl, id] { engine->forgetDevice(id); });
}

StreamServer::Status StreamServer::status() const
{
    std::lock_guard<std::mutex> lock(impl->statusMutex);
    Status copy = impl->status;
    if (copy.pairing.open)
    {
        const std::int64_t left = impl->pairingDeadline.load() - steadyNanoseconds();
        copy.pairingSecondsLeft = left > 0 ? static_cast<double>(left) / 1e9 : 0.0;
    }
    return copy;
}

std::vector<PairedDevice> StreamServer::pairedDevices() const
{
    // The store serialises this with the network thread's own use through its mutex and lock file.
    return impl->store->devices();
}

void StreamServer::setSourceRate(double hz)
{
    impl->requestedSourceRate.store(hz);
}

void StreamServer::setNonRealtime(bool offline)
{
    impl->nonRealtime.store(offline);
}

std::uint16_t makeStreamPort(const std::string& name)
{
    std::uint32_t hash = 0x811c9dc5u;
    for (const char c : name)
    {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return static_cast<std::uint16_t>(50000u + hash % 15000u);
}

const char* stateName(int state)
{
    switch (state)
    {
        case ServerState::idle:
            return "idle";
        case ServerState::listening:
            return "listening";
        case ServerState::connected:
            return "connected";
        case ServerState::streaming:
            return "streaming";
        case ServerState::failed:
            return "failed";
        default:
            return "?";
    }
}

} // namespace brovanelle
