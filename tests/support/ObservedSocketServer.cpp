/*
 * Stands in for the engine behind a real socket transport: calls that would reach it are written
 * into one set of observations instead, and payload bytes are counted, then dropped. The overrides
 * run as the transport calls them, while a test reads from its own thread, so both sides go
 * through one mutex. Each recorded event also signals the condition variable, which lets a waiting
 * test recheck its predicate at once. Closing and listen reports still pass on to the transport's
 * own code.
 */
#include "tests/support/ObservedSocketServer.h"

#include <time.h>
#include <utility>

#include "engine/server/SteadyClock.h"

namespace brovanelle::test
{

namespace
{

// Counts the calling thread alone, so the figure describes the network thread only when read
// there, as tick() does.
std::int64_t threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

} // namespace

ObservedSocketServer::ObservedSocketServer(AudioFifo* fifoIn, StreamServer::Config&& configIn)
    : SocketServer(fifoIn, std::move(configIn))
{
    // The network thread starts only once this constructor has finished.
    onLog = [this](const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.logs.push_back(line);
        changed.notify_all();
    };
}

ObservedSocketServer::~ObservedSocketServer()
{
    if (destroyedOn != nullptr)
        *destroyedOn = std::this_thread::get_id();
}

std::shared_ptr<ObservedSocketServer> ObservedSocketServer::make(AudioFifo* fifo,
                                                                 StreamServer::Config&& config)
{
    return makeTransport<ObservedSocketServer>(fifo, std::move(config));
}

void ObservedSocketServer::setAcceptId(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(mutex);
    fixedAcceptId = id;
}

void ObservedSocketServer::setDataCost(std::chrono::microseconds cost)
{
    std::lock_guard<std::mutex> lock(mutex);
    dataCost = cost;
}

ObservedSocketServer::Observations ObservedSocketServer::snapshot()
{
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

bool ObservedSocketServer::waitFor(const std::function<bool(const Observations&)>& predicate,
                                   std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate runs with the mutex held, so it must look only at its argument: calling
    // snapshot() from it would lock the mutex twice. Events already recorded count too.
    return changed.wait_for(lock, timeout, [&] { return predicate(seen); });
}

std::uint64_t ObservedSocketServer::handleAccept()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A fixed id leaves nextId alone: after 1 and 2, a spell of fixed ids and a return to 0, the
    // next socket gets 3.
    const std::uint64_t id = fixedAcceptId != 0 ? fixedAcceptId : nextId++;
    seen.accepted.push_back(id);
    changed.notify_all();
    return id;
}

void ObservedSocketServer::handleData(std::uint64_t id, const std::uint8_t*, std::size_t n)
{
    std::chrono::microseconds cost{0};
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.bytesReceived[id] += n;
        cost = dataCost;
        changed.notify_all();
    }
    const std::int64_t until =
        steadyNanoseconds() + std::chrono::duration_cast<std::chrono::nanoseconds>(cost).count();
    // Spins instead of sleeping so that the cost shows up as thread CPU time, and without the
    // mutex so that tests can still read meanwhile.
    while (steadyNanoseconds() < until)
    {
    }
}

void ObservedSocketServer::closeConnection(std::uint64_t id, const std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.closes.push_back(Close{id, reason});
        changed.notify_all();
    }
    // Outside the lock, because a log line written during the close would take the same mutex
    // through onLog.
    closeNow(id);
}

void ObservedSocketServer::onBufferSent(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(mutex);
    seen.buffersSent[id] += 1;
    changed.notify_all();
}

void ObservedSocketServer::tick()
{
    const Tick now{steadyNanoseconds(), threadCpuNs()};
    lastTickNs = now.wallNs;
    std::lock_guard<std::mutex> lock(mutex);
    seen.ticks.push_back(now);
    changed.notify_all();
}

std::int64_t ObservedSocketServer::nextTickAt()
{
    // A tick begun at 1,000,000,000 ns makes the next one due at 1,005,000,000.
    return lastTickNs + 5'000'000;
}

void ObservedSocketServer::handleListening(std::uint16_t boundPort, bool isAdvertised,
                                           const std::string& suffix)
{
    // Runs before the port is recorded, so a test that sees the port knows this handling has
    // finished.
    SocketServer::handleListening(boundPort, isAdvertised, suffix);
    std::lock_guard<std::mutex> lock(mutex);
    seen.listeningPorts.push_back(boundPort);
    changed.notify_all();
}

void ObservedSocketServer::handleListenFailed()
{
    SocketServer::handleListenFailed();
    std::lock_guard<std::mutex> lock(mutex);
    seen.listenFailures += 1;
    changed.notify_all();
}

} // namespace brovanelle::test
