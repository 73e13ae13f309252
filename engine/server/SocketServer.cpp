#include "engine/server/SocketServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "engine/security/TextEncoding.h"
#include "engine/server/SteadyClock.h"
#include "engine/store/PairingStore.h"
#include "platform/ServiceAdvertiser.h"

namespace brovanelle
{

namespace
{

constexpr std::int64_t kRetryPeriodNs = 150'000'000;
constexpr std::int64_t kCloseGraceNs = 1'000'000'000;
// Sockets that close after their queue are tried this often; so is the command queue when the loop
// has no eventfd to be woken by.
constexpr std::int64_t kPassPeriodNs = 5'000'000;
constexpr int kListenBacklog = 16;
constexpr int kMaxBusyAttempts = 12;

// Creates the listening socket: dual-stack IPv6 when the system has IPv6 and lets the socket take IPv4
// too, else plain IPv4. Fills *family; -1 with errno set when neither could be made.
int makeListenSocket(int* family)
{
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0)
    {
        int off = 0;
        socklen_t length = sizeof(off);
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0 &&
            ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, &length) == 0 && off == 0)
        {
            *family = AF_INET6;
            return fd;
        }
        // An IPv6-only socket would leave the IPv4 phones out.
        ::close(fd);
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    *family = AF_INET;
    return fd;
}

} // namespace

SocketServer::SocketServer(AudioFifo* fifoIn, StreamServer::Config&& configIn)
    : StreamServer::Impl(fifoIn, std::move(configIn)), advertiser(platform::makeServiceAdvertiser()),
      wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), receiveBuffer(65536, 0)
{
}

SocketServer::~SocketServer()
{
    if (wakeFd >= 0)
        ::close(wakeFd);
    for (auto& entry : sockets)
    {
        if (entry.second.socket >= 0)
            ::close(entry.second.socket);
    }
    for (auto& entry : closing)
    {
        if (entry.socket >= 0)
            closeSocket(entry.socket);
    }
    sockets.clear();
    closing.clear();
    closeListenSocket();
    advertiser.reset();
}

void SocketServer::startNetworkThread()
{
    try
    {
        networkThread = std::thread([this] { networkLoop(); });
        networkThreadId = networkThread.get_id();
    }
    catch (const std::system_error& failure)
    {
        transportError = std::string("creating the network thread failed (") + failure.code().message() + ")";
    }
}

void SocketServer::endNetworkThread()
{
    if (!networkThread.joinable())
        return;
    runSync([this] { stop(); });
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        quit = true;
    }
    wakeLoop();
    networkThread.join();
}

void SocketServer::post(std::function<void()> fn)
{
    // Without a network thread nothing would ever run it; kept, it would keep the engine alive for good.
    if (networkThreadId == std::thread::id())
        return;
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        commands.push_back(std::move(fn));
    }
    wakeLoop();
}

void SocketServer::wakeLoop()
{
    if (wakeFd < 0)
        return;
    // A full counter already holds a wake-up, so a failed write loses nothing.
    const std::uint64_t one = 1;
    ssize_t written = 0;
    do
        written = ::write(wakeFd, &one, sizeof one);
    while (written < 0 && errno == EINTR);
}

void SocketServer::runSync(std::function<void()> fn)
{
    // Without a network thread the caller's is the only thread that touches the engine.
    if (std::this_thread::get_id() == networkThreadId || networkThreadId == std::thread::id())
    {
        fn();
        return;
    }
    // The wrapper only refers to fn, so fn (and whatever it holds, such as a reference to this engine)
    // is destroyed here on the caller's thread. The wrapper keeps the promise alive itself, since the
    // caller may return and unwind while set_value is still finishing.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> finished = done->get_future();
    post(
        [&fn, done]
        {
            fn();
            done->set_value(1);
        });
    finished.get();
}

bool SocketServer::startListening()
{
    port = config.port;
    listenAttempts = 0;
    if (!tryListen())
        return false;
    tickArmed = true;
    nextTick = steadyNanoseconds();
    return true;
}

void SocketServer::stopListening()
{
    tickArmed = false;
    retryPending = false;
    if (advertiser)
        advertiser->deregister();
    closeListenSocket();
}

bool SocketServer::isListening()
{
    return listenSocket >= 0 || retryPending;
}

void SocketServer::send(std::uint64_t id, const std::uint8_t* data, std::size_t n)
{
    const auto found = sockets.find(id);
    if (found == sockets.end())
        return;
    SocketEntry& entry = found->second;
    if (!entry.queue.empty() || entry.socket < 0)
    {
        // Behind buffers that wait for the socket to take more: written when the poll reports POLLOUT.
        entry.queue.push_back(OutBuffer{std::vector<std::uint8_t>(data, data + n), 0});
        return;
    }
    // Straight from the caller's bytes; only what the kernel does not take now is copied.
    std::size_t sent = 0;
    while (sent < n)
    {
        // MSG_NOSIGNAL: a peer that reset the connection must not raise SIGPIPE, and a plug-in must not
        // change the host's signal handling.
        const ssize_t written = ::send(entry.socket, data + sent, n - sent, MSG_NOSIGNAL);
        if (written >= 0)
        {
            sent += static_cast<std::size_t>(written);
            continue;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            break;
        failConnection(id, error);
        return;
    }
    if (sent == n)
    {
        onBufferSent(id);
        return;
    }
    entry.queue.push_back(OutBuffer{std::vector<std::uint8_t>(data + sent, data + n), 0});
}

void SocketServer::closeNow(std::uint64_t id)
{
    const auto found = sockets.find(id);
    if (found == sockets.end())
        return;
    if (found->second.socket >= 0)
        ::close(found->second.socket);
    sockets.erase(found);
}

void SocketServer::closeAfterFlush(std::uint64_t id)
{
    const auto found = sockets.find(id);
    if (found == sockets.end())
        return;
    SocketEntry entry = std::move(found->second);
    sockets.erase(found);
    entry.closeDeadline = steadyNanoseconds() + kCloseGraceNs;
    closing.push_back(std::move(entry));
    drainClosing();
}

std::int64_t SocketServer::wakeAt(std::int64_t now) const
{
    std::int64_t at = INT64_MAX;
    if (tickArmed)
        at = std::min(at, nextTick);
    if (retryPending)
        at = std::min(at, retryAt);
    if (!closing.empty() || wakeFd < 0)
        at = std::min(at, now + kPassPeriodNs);
    if (listenSocket >= 0 && acceptPausedUntil > now)
        at = std::min(at, acceptPausedUntil);
    return at;
}

void SocketServer::setSendBuffer(std::uint64_t id, std::size_t bytes)
{
    const auto found = sockets.find(id);
    if (found == sockets.end() || found->second.socket < 0)
        return;
    // Linux doubles the value asked for (the rest is its own bookkeeping) and caps it at
    // net.core.wmem_max; asking for half gives about `bytes` of room.
    const int half = static_cast<int>(std::min<std::size_t>(bytes / 2, INT_MAX));
    const int value = std::max(half, kSendBufferBytes);
    ::setsockopt(found->second.socket, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value));
}

void SocketServer::networkLoop()
{
    std::vector<pollfd> pollSet;
    std::vector<std::uint64_t> pollIds;
    // The wake eventfd, when there is one, is the first poll entry; the listener's id is 0.
    const std::size_t firstSocket = wakeFd >= 0 ? 1 : 0;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(commandMutex);
            if (quit && commands.empty())
                return;
        }

        const std::int64_t passStart = steadyNanoseconds();
        pollSet.clear();
        pollIds.clear();
        if (wakeFd >= 0)
        {
            pollSet.push_back(pollfd{wakeFd, POLLIN, 0});
            pollIds.push_back(0);
        }
        if (listenSocket >= 0 && passStart >= acceptPausedUntil)
        {
            pollSet.push_back(pollfd{listenSocket, POLLIN, 0});
            pollIds.push_back(0);
        }
        for (const auto& entry : sockets)
        {
            if (entry.second.socket < 0)
                continue;
            const short events = static_cast<short>(POLLIN | (entry.second.queue.empty() ? 0 : POLLOUT));
            pollSet.push_back(pollfd{entry.second.socket, events, 0});
            pollIds.push_back(entry.first);
        }

        const std::int64_t wake = wakeAt(passStart);
        timespec timeout{};
        if (wake != INT64_MAX)
        {
            const std::int64_t wait = std::max<std::int64_t>(wake - passStart, 0);
            timeout.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(wait % 1'000'000'000);
        }
        if (pollSet.empty())
        {
            // No eventfd and no socket: wakeAt is at most one pass period away.
            std::this_thread::sleep_for(std::chrono::nanoseconds(wake - passStart));
        }
        else if (::ppoll(pollSet.data(), pollSet.size(), wake == INT64_MAX ? nullptr : &timeout, nullptr) < 0)
        {
            // EINTR or a failure: no event is trusted, the pass goes on and the next one polls again.
            for (pollfd& entry : pollSet)
                entry.revents = 0;
        }

        if (firstSocket == 1 && pollSet[0].revents != 0)
        {
            std::uint64_t count = 0;
            while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR)
            {
            }
        }
        for (std::size_t i = firstSocket; i < pollSet.size(); ++i)
        {
            const short events = pollSet[i].revents;
            if (events == 0)
                continue;
            const std::uint64_t id = pollIds[i];
            if (id == 0)
            {
                if (pollSet[i].fd != listenSocket)
                    continue;
                if (events & POLLNVAL)
                {
                    // The descriptor is no longer ours: forget it without closing a number that may
                    // already name something else.
                    listenSocket = -1;
                    log("could not listen (" + std::to_string(EBADF) + ")");
                    handleListenFailed();
                    continue;
                }
                acceptConnections(steadyNanoseconds());
                continue;
            }

            const auto found = sockets.find(id);
            if (found == sockets.end() || found->second.socket != pollSet[i].fd)
                continue; // closed (or replaced) earlier in this pass
            if (events & POLLNVAL)
            {
                // A dead descriptor reports POLLNVAL at once on every poll: left in the table it would turn
                // the loop into a busy spin.
                found->second.socket = -1;
                found->second.queue.clear();
                closeConnection(id, "connection failed: " + std::to_string(EBADF));
                continue;
            }
            if (events & (POLLIN | POLLERR | POLLHUP))
            {
                const ReadResult result = readSocket(id);
                if (result == ReadResult::drained && (events & (POLLERR | POLLHUP)))
                {
                    // Nothing more to read, yet the socket reports a failure or hang-up that no read
                    // consumed; it would be reported again at once by every poll.
                    const auto again = sockets.find(id);
                    if (again != sockets.end())
                    {
                        int error = 0;
                        socklen_t length = sizeof(error);
                        if (::getsockopt(again->second.socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
                            error == 0)
                            error = EIO;
                        closeConnection(id, "connection failed: " + std::to_string(error));
                    }
                }
            }
            if ((events & POLLOUT) && sockets.count(id) != 0)
                writeQueued(id);
        }

        drainClosing();
        runCommands();

        const std::int64_t now = steadyNanoseconds();
        if (retryPending && now >= retryAt)
        {
            retryPending = false;
            tryListen();
        }
        if (tickArmed)
        {
            if (now >= nextTick)
            {
                lastTickCall = now;
                tick();
            }
            // Asked after every pass: what the pass received or ran may have moved it. Whatever the
            // engine answers, ticks stay apart.
            nextTick = std::max(nextTickAt(), lastTickCall + kShortestTickGapNs);
        }
    }
}

void SocketServer::acceptConnections(std::int64_t now)
{
    for (;;)
    {
        const int fd = ::accept4(listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
        {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                acceptPausedUntil = now + kAcceptPauseNs;
            return;
        }

        const std::uint64_t id = handleAccept();
        if (id == 0)
        {
            ::close(fd);
            continue;
        }
        const int noDelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
        const int sendBuffer = kSendBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));

        SocketEntry& entry = sockets[id];
        // A socket still under this id would otherwise be lost without ever being closed.
        if (entry.socket >= 0)
            ::close(entry.socket);
        entry = SocketEntry{};
        entry.socket = fd;
    }
}

SocketServer::ReadResult SocketServer::readSocket(std::uint64_t id)
{
    std::size_t taken = 0;
    for (;;)
    {
        const auto found = sockets.find(id);
        if (found == sockets.end())
            return ReadResult::closed; // the engine closed it inside handleData
        if (taken >= kMaxReadPerPass)
            return ReadResult::capped;
        const ssize_t n = ::recv(found->second.socket, receiveBuffer.data(), receiveBuffer.size(), 0);
        if (n > 0)
        {
            taken += static_cast<std::size_t>(n);
            handleData(id, receiveBuffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
        {
            closeConnection(id, "receiver disconnected");
            return ReadResult::closed;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return ReadResult::drained;
        closeConnection(id, "connection failed: " + std::to_string(error));
        return ReadResult::closed;
    }
}

SocketServer::WriteResult SocketServer::writeGathered(SocketEntry& entry, std::size_t* completed, int* error)
{
    *completed = 0;
    iovec parts[kMaxGather];
    const std::size_t count = std::min(entry.queue.size(), kMaxGather);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        OutBuffer& buffer = entry.queue[i];
        parts[i].iov_base = buffer.bytes.data() + buffer.sent;
        parts[i].iov_len = buffer.bytes.size() - buffer.sent;
        total += parts[i].iov_len;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t written = 0;
    for (;;)
    {
        // MSG_NOSIGNAL: a peer that reset the connection must not raise SIGPIPE, and a plug-in must not
        // change the host's signal handling.
        written = ::sendmsg(entry.socket, &message, MSG_NOSIGNAL);
        if (written >= 0)
            break;
        const int failure = errno;
        if (failure == EINTR)
            continue;
        if (failure == EAGAIN || failure == EWOULDBLOCK)
            return WriteResult::wouldBlock;
        entry.queue.clear();
        *error = failure;
        return WriteResult::failed;
    }
    std::size_t left = static_cast<std::size_t>(written);
    while (left > 0)
    {
        OutBuffer& front = entry.queue.front();
        const std::size_t rest = front.bytes.size() - front.sent;
        if (left < rest)
        {
            front.sent += left;
            break;
        }
        left -= rest;
        entry.queue.pop_front();
        ++*completed;
    }
    // A partial write: the rest goes out when the poll reports POLLOUT.
    return static_cast<std::size_t>(written) < total ? WriteResult::wouldBlock : WriteResult::allTaken;
}

void SocketServer::writeQueued(std::uint64_t id)
{
    for (;;)
    {
        // Looked up afresh after every engine call: onBufferSent may send or close.
        const auto found = sockets.find(id);
        if (found == sockets.end() || found->second.queue.empty() || found->second.socket < 0)
            return;
        std::size_t completed = 0;
        int error = 0;
        const WriteResult result = writeGathered(found->second, &completed, &error);
        for (std::size_t i = 0; i < completed; ++i)
            onBufferSent(id); // a no-op for a connection the engine has closed meanwhile
        if (result == WriteResult::wouldBlock)
            return;
        if (result == WriteResult::failed)
        {
            failConnection(id, error);
            return;
        }
    }
}

void SocketServer::failConnection(std::uint64_t id, int error)
{
    // Posted rather than called: the engine may be in the middle of sending to this connection.
    post([this, id, error] { closeConnection(id, "connection failed: " + std::to_string(error)); });
}

void SocketServer::drainClosing()
{
    const std::int64_t now = steadyNanoseconds();
    for (auto it = closing.begin(); it != closing.end();)
    {
        if (keepClosing(*it, now))
            ++it;
        else
            it = closing.erase(it);
    }
}

bool SocketServer::keepClosing(SocketEntry& entry, std::int64_t now)
{
    if (entry.socket < 0)
        return false;
    if (!entry.shutDown)
    {
        bool writeFailed = false;
        while (!writeFailed && !entry.queue.empty())
        {
            std::size_t completed = 0;
            int error = 0;
            const WriteResult result = writeGathered(entry, &completed, &error);
            if (result == WriteResult::wouldBlock)
                break;
            writeFailed = result == WriteResult::failed;
        }
        if (!writeFailed && !entry.queue.empty() && now < entry.closeDeadline)
            return true;
        if (writeFailed || !entry.queue.empty())
        {
            // A hard error, or the deadline with bytes still queued: the rest is dropped.
            ::shutdown(entry.socket, SHUT_WR);
            closeSocket(entry.socket);
            return false;
        }
        ::shutdown(entry.socket, SHUT_WR);
        entry.shutDown = true;
    }
    // Everything is written and the end is sent behind it. Until the peer closes its side too (or the
    // deadline), what it still sends is read and dropped: a close with unread input resets the
    // connection, and the reset can throw away the last message before the peer has read it.
    if (!discardInput(entry.socket) && now < entry.closeDeadline)
        return true;
    closeSocket(entry.socket);
    return false;
}

bool SocketServer::discardInput(int socket)
{
    std::size_t taken = 0;
    while (taken < kMaxReadPerPass)
    {
        const ssize_t n = ::recv(socket, receiveBuffer.data(), receiveBuffer.size(), MSG_DONTWAIT);
        if (n > 0)
        {
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            return true;
        const int error = errno;
        if (error == EINTR)
            continue;
        return error != EAGAIN && error != EWOULDBLOCK;
    }
    return false;
}

void SocketServer::closeSocket(int socket)
{
    discardInput(socket);
    ::close(socket);
}

void SocketServer::runCommands()
{
    std::unique_lock<std::mutex> lock(commandMutex);
    // Most passes find nothing posted; an empty batch would still cost the deque's allocations.
    if (commands.empty())
        return;
    std::deque<std::function<void()>> batch;
    batch.swap(commands);
    lock.unlock();
    while (!batch.empty())
    {
        // Destroyed right after it ran, before the next one runs: a command's reference to the engine
        // must be gone before a runSync caller behind it is let go.
        std::function<void()> command = std::move(batch.front());
        batch.pop_front();
        command();
    }
}

bool SocketServer::tryListen()
{
    int family = AF_INET6;
    const int fd = makeListenSocket(&family);
    if (fd < 0)
    {
        log("could not create a socket (" + std::to_string(errno) + ")");
        handleListenFailed();
        return false;
    }

    // SO_REUSEADDR lets a restart bind over connections in TIME_WAIT while Linux still refuses a second
    // listener on the port. Never SO_REUSEPORT, which would let two listeners share it.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));

    int bound = -1;
    if (family == AF_INET6)
    {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }
    else
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }
    if (bound != 0)
    {
        const int error = errno;
        ::close(fd);
        const std::int64_t now = steadyNanoseconds();
        if ((error == EADDRINUSE || error == EACCES) && port != 0)
        {
            listenAttempts += 1;
            if (listenAttempts <= kMaxBusyAttempts)
            {
                retryAt = now + kRetryPeriodNs;
            }
            else
            {
                log("port " + std::to_string(port) + " is in use; using another");
                port = 0;
                retryAt = now;
            }
            retryPending = true;
            return true;
        }
        log("could not listen (" + std::to_string(error) + ")");
        handleListenFailed();
        return false;
    }

    if (::listen(fd, kListenBacklog) != 0)
    {
        log("could not listen (" + std::to_string(errno) + ")");
        ::close(fd);
        handleListenFailed();
        return false;
    }

    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    std::uint16_t boundPort = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    {
        boundPort = local.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                        : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    }
    listenSocket = fd;
    port = boundPort;
    listenAttempts = 0;

    bool advertised = false;
    if (config.advertise)
    {
        const auto& serverId = store->identity.serverId;
        advertised = advertiser && advertiser->advertiseService(config.name, boundPort, "1",
                                                                hexEncode(serverId.data(), serverId.size()));
        if (!advertised)
            log("DNS-SD advertising unavailable; phones pair with the QR code");
    }
    handleListening(boundPort, advertised, advertised ? "" : ", not advertised");
    return true;
}

void SocketServer::closeListenSocket()
{
    if (listenSocket >= 0)
        ::close(listenSocket);
    listenSocket = -1;
}

std::shared_ptr<StreamServer::Impl> makeSocketServer(AudioFifo* fifo, StreamServer::Config&& config)
{
    return makeTransport<SocketServer>(fifo, std::move(config));
}

} // namespace brovanelle
