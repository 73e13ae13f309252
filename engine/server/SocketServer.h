#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/server/StreamServerImpl.h"

namespace brovanelle
{

namespace platform
{
class ServiceAdvertiser;
}

// The engine's TCP transport: listener, connected sockets, command queue and the one network thread on
// which the whole engine runs. The engine sees a connection only as the id it handed out in handleAccept.
//
// The network thread sleeps in poll until a socket is ready, a command is posted (post wakes it) or the
// next timer falls due: the engine's tick (nextTickAt), a listen retry, a closing socket's next try.
//
// The network thread calls virtual functions, so it runs only while the whole object exists: makeTransport
// starts it once the most derived constructor has finished, and stops and joins it before the most
// derived destructor begins. A subclass therefore needs no care of its own.
class SocketServer : public StreamServer::Impl
{
public:
    // Starts no thread (see makeTransport).
    SocketServer(AudioFifo* fifo, StreamServer::Config&& config);
    // Closes every socket; the network thread has already ended. Never runs on the network thread.
    ~SocketServer() override;

    void post(std::function<void()> fn) override;
    void runSync(std::function<void()> fn) override;
    bool startListening() override;
    void stopListening() override;
    bool isListening() override;
    void send(std::uint64_t id, const std::uint8_t* data, std::size_t n) override;
    void closeNow(std::uint64_t id) override;
    void closeAfterFlush(std::uint64_t id) override;
    void setSendBuffer(std::uint64_t id, std::size_t bytes) override;

    // The kernel send buffer of an accepted socket, before setSendBuffer asks for more.
    static constexpr int kSendBufferBytes = 32768;

    // Most bytes one socket is read in one loop pass, so that a peer that sends without pause cannot keep
    // the loop from its other sockets, its commands and its tick; the rest is read in the next pass.
    static constexpr std::size_t kMaxReadPerPass = 4 * 65536;
    // After accept ran out of descriptors the listener leaves the poll set for this long: the pending
    // connection keeps it readable, and polling it would turn the loop into a busy spin.
    static constexpr std::int64_t kAcceptPauseNs = 100'000'000;

private:
    template <typename T, typename... Args>
    friend std::shared_ptr<T> makeTransport(Args&&... args);

    // Starts the network thread. When the system cannot create one, `transportError` says why and the
    // engine runs without it: start() fails with that text, and runSync runs on the caller's thread.
    void startNetworkThread();
    // Stops the engine, lets the loop run what is queued and joins the network thread. Idempotent.
    void endNetworkThread();

    struct OutBuffer
    {
        std::vector<std::uint8_t> bytes; // private copy of what the socket did not take at once
        std::size_t sent = 0;
    };

    struct SocketEntry
    {
        int socket = -1; // -1 once the descriptor was found dead and is no longer ours
        std::deque<OutBuffer> queue;
        std::int64_t closeDeadline = 0; // used only while in `closing`
        bool shutDown = false;          // in `closing`: written and shut down, waiting for the peer's close
    };

    enum class ReadResult
    {
        drained, // the socket would block
        capped,  // kMaxReadPerPass reached; more may be waiting
        closed,  // the entry is gone or the engine was told of the close
    };

    enum class WriteResult
    {
        allTaken,   // every buffer given to the kernel went out whole; more may be queued behind them
        wouldBlock, // the kernel took all it would; the rest waits for POLLOUT
        failed,     // hard error; queue emptied
    };
    // Most queued buffers handed to the kernel in one call.
    static constexpr std::size_t kMaxGather = 64;

    void networkLoop();
    void acceptConnections(std::int64_t now);
    ReadResult readSocket(std::uint64_t id);
    // The write step for a table entry: onBufferSent per completed buffer, a posted close on error.
    void writeQueued(std::uint64_t id);
    // Writes what is queued, several buffers in one call, and takes the buffers written whole off the
    // queue, counting them in *completed; no engine calls.
    static WriteResult writeGathered(SocketEntry& entry, std::size_t* completed, int* error);
    void drainClosing();
    // One pass of a closing socket: false once it is closed.
    bool keepClosing(SocketEntry& entry, std::int64_t now);
    // Reads and drops what the peer sent, a pass's worth at most: true once the peer has ended its side
    // or the socket failed.
    bool discardInput(int socket);
    // Closes after dropping the unread input, so that the close does not reset the connection.
    void closeSocket(int socket);
    void runCommands();
    // Any thread: ends the loop's wait in poll, so that it sees a posted command or `quit`.
    void wakeLoop();
    // When the loop must wake at the latest (steady-clock ns; INT64_MAX: only for a socket or a post).
    std::int64_t wakeAt(std::int64_t now) const;
    bool tryListen();
    void closeListenSocket();
    void failConnection(std::uint64_t id, int error);

    // Network thread only, except where noted.
    std::unique_ptr<platform::ServiceAdvertiser> advertiser;
    std::thread networkThread;
    std::thread::id networkThreadId; // set before the object is shared, then read-only; none without a thread

    std::mutex commandMutex; // guards `commands` and `quit`; never held while a command runs
    std::deque<std::function<void()>> commands;
    bool quit = false;
    // An eventfd that post() writes to wake the loop; -1 when the system gave none, and the loop then
    // looks for commands every 5 ms. Made in the constructor, closed in the destructor.
    int wakeFd = -1;

    int listenSocket = -1;
    bool tickArmed = false;
    std::uint16_t port = 0; // next attempt's port (0 = any); after a successful listen, the bound one
    std::int32_t listenAttempts = 0;
    std::int64_t retryAt = 0;
    bool retryPending = false;
    std::int64_t nextTick = 0;
    std::int64_t lastTickCall = 0; // steady-clock ns when the loop last called tick()
    std::map<std::uint64_t, SocketEntry> sockets;
    std::vector<SocketEntry> closing;
    std::vector<std::uint8_t> receiveBuffer;
    std::int64_t acceptPausedUntil = 0; // steady-clock ns; see kAcceptPauseNs
};

// Constructs a transport of type T (SocketServer or a subclass of it) and then starts its network thread;
// the last release stops and joins that thread before T's destructor runs. shared_from_this works on it.
template <typename T, typename... Args>
std::shared_ptr<T> makeTransport(Args&&... args)
{
    static_assert(std::is_base_of_v<SocketServer, T>, "a transport derives from SocketServer");
    std::shared_ptr<T> server(new T(std::forward<Args>(args)...),
                              [](T* object)
                              {
                                  static_cast<SocketServer*>(object)->endNetworkThread();
                                  delete object;
                              });
    static_cast<SocketServer*>(server.get())->startNetworkThread();
    return server;
}

// A SocketServer with its network thread running (unless the system could not create one).
std::shared_ptr<StreamServer::Impl> makeSocketServer(AudioFifo* fifo, StreamServer::Config&& config);

} // namespace brovanelle
