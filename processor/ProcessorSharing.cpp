// Starting and stopping the stream engine, and the thin calls through which the editor, the pairing
// panel and the program reach it.
#include "processor/BrovanelleProcessor.h"

#include "engine/store/PairingStore.h"

// Holds the lock across the whole start, so two callers can't both build an engine, and callers of
// getStatus or getPairedDevices wait until it is done. A call while an engine exists changes
// nothing and returns true.
bool BrovanelleProcessor::startSharing(juce::String* error)
{
    const juce::ScopedLock hold(serverLock);
    if (server != nullptr)
        return true;

    brovanelle::StreamServer::Config config;
    config.name = getDisplayName().toStdString();
    config.port = brovanelle::makeStreamPort(config.name);
    config.sourceRate = getSourceRate();

    // Kept in a local until start() has succeeded, so that the member is either null or an engine
    // that was started.
    auto started = std::make_unique<brovanelle::StreamServer>(&fifo, std::move(config));
    if (!started->start())
    {
        // The text has to be copied out now, because the engine that holds it dies with the
        // return.
        if (error != nullptr)
            *error = juce::String::fromUTF8(started->status().error.c_str());
        return false; // the failed server is destroyed here, still under the lock
    }

    server = std::move(started);
    sharing = true;
    return true;
}

void BrovanelleProcessor::stopSharing()
{
    // Cleared first, so that the audio path stops writing before the engine goes.
    sharing = false;
    // Takes the engine out under the lock but destroys it after the lock is released: other
    // callers see a null server at once and don't wait for the network thread to be joined.
    std::unique_ptr<brovanelle::StreamServer> stopping;
    {
        const juce::ScopedLock hold(serverLock);
        stopping = std::move(server);
    }
    stopping.reset(); // sends STOP, closes the phones and joins the network thread
}

brovanelle::StreamServer::Status BrovanelleProcessor::getStatus()
{
    const juce::ScopedLock hold(serverLock);
    return server != nullptr ? server->status() : brovanelle::StreamServer::Status{};
}

// A running engine answers for itself; otherwise the list is read from the store at its default
// path, after the lock has been released.
std::vector<brovanelle::PairedDevice> BrovanelleProcessor::getPairedDevices()
{
    {
        const juce::ScopedLock hold(serverLock);
        if (server != nullptr)
            return server->pairedDevices();
    }
    brovanelle::PairingStore store(brovanelle::PairingStore::defaultPath());
    return store.devices();
}

bool BrovanelleProcessor::forgetDevice(const brovanelle::DeviceId& id, juce::String* error)
{
    {
        const juce::ScopedLock hold(serverLock);
        if (server != nullptr)
        {
            // The engine reports no outcome here, so the caller gets true; error is written only
            // when the store fails below.
            server->forgetDevice(id);
            return true;
        }
    }
    brovanelle::PairingStore store(brovanelle::PairingStore::defaultPath());
    std::string reason;
    if (store.removeDevice(id, &reason))
        return true;
    if (error != nullptr)
        *error = juce::String::fromUTF8(reason.c_str());
    return false;
}

void BrovanelleProcessor::respondToPairing(std::uint64_t requestId, bool accept)
{
    const juce::ScopedLock hold(serverLock);
    if (server != nullptr)
        server->respondToPairing(requestId, accept);
}

void BrovanelleProcessor::openPairing()
{
    if (!sharing.load())
        startSharing();
    // The pointer is checked again under a fresh lock: the start may have failed, or stopSharing
    // may have run in between.
    const juce::ScopedLock hold(serverLock);
    if (server != nullptr)
        server->openPairing();
}

void BrovanelleProcessor::closePairing()
{
    const juce::ScopedLock hold(serverLock);
    if (server != nullptr)
        server->closePairing();
}

// Without an engine the rate is dropped, and nothing is lost by it: startSharing asks
// getSourceRate when it builds the next one.
void BrovanelleProcessor::setServerSourceRate(double hz)
{
    const juce::ScopedLock hold(serverLock);
    if (server != nullptr)
        server->setSourceRate(hz);
}

double BrovanelleProcessor::getSourceRate() const
{
    return tapActive.load() ? tapSampleRate : hostSampleRate;
}

void BrovanelleProcessor::timerCallback()
{
    {
        const juce::ScopedLock hold(serverLock);
        if (server != nullptr)
            server->setNonRealtime(renderingOffline.load());
    }
    if (!standalone)
        return;
    // Runs on each tick, so a source chosen by setStateInformation takes effect here, and a
    // capture already running has its rate and error followed.
    applySource();
    if (auto* holder = standaloneHolder())
        followStandaloneHolder(*holder);
}
