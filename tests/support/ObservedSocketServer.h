#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/SocketServer.h"

namespace brovanelle::test
{

// The real socket transport with the engine calls it makes recorded instead of answered, so that tests
// can drive the socket layer directly: accept, read, write, close, tick and listen reports.
class ObservedSocketServer : public SocketServer
{
public:
    struct Close
    {
        std::uint64_t id = 0;
        std::string reason;
    };

    // One tick, as seen on the network thread.
    struct Tick
    {
        std::int64_t wallNs = 0;      // steady clock
        std::int64_t threadCpuNs = 0; // CPU time the network thread has used so far
    };

    struct Observations
    {
        std::vector<std::uint64_t> accepted;
        std::map<std::uint64_t, std::uint64_t> bytesReceived;
        std::map<std::uint64_t, std::uint64_t> buffersSent;
        std::vector<Close> closes;
        std::vector<Tick> ticks;
        std::vector<std::string> logs;
        std::vector<std::uint16_t> listeningPorts; // each handleListening
        int listenFailures = 0;
    };

    ObservedSocketServer(AudioFifo* fifo, StreamServer::Config&& config);
    ~ObservedSocketServer() override;

    static std::shared_ptr<ObservedSocketServer> make(AudioFifo* fifo, StreamServer::Config&& config);

    // Where the destructor writes the id of the thread it runs on.
    std::thread::id* destroyedOn = nullptr;

    // 0: hand out 1, 2, 3 ...; else every accepted socket gets this id.
    void setAcceptId(std::uint64_t id);
    // Busy time spent in each handleData call, standing in for the engine's decryption work.
    void setDataCost(std::chrono::microseconds cost);

    // Runs on the network thread and waits for it.
    template <typename Result>
    Result call(const std::function<Result()>& fn)
    {
        Result result{};
        runSync([&] { result = fn(); });
        return result;
    }

    Observations snapshot();
    // Waits until the predicate holds for the observations, at most `timeout`.
    bool waitFor(const std::function<bool(const Observations&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    std::uint64_t handleAccept() override;
    void handleData(std::uint64_t id, const std::uint8_t* bytes, std::size_t n) override;
    void closeConnection(std::uint64_t id, const std::string& reason) override;
    void onBufferSent(std::uint64_t id) override;
    void tick() override;
    // Every 5 ms, from the last recorded tick: a steady beat for tests to count, whatever the engine's
    // own state would ask for.
    std::int64_t nextTickAt() override;
    void handleListening(std::uint16_t boundPort, bool isAdvertised, const std::string& suffix) override;
    void handleListenFailed() override;

private:
    std::mutex mutex;
    std::condition_variable changed;
    Observations seen;
    std::uint64_t fixedAcceptId = 0;
    std::uint64_t nextId = 1;
    std::chrono::microseconds dataCost{0};
    std::int64_t lastTickNs = 0; // network thread only
};

} // namespace brovanelle::test
