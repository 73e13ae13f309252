#include "platform/SingleInstance.h"

#include "platform/linux/Posix.h"
#include "platform/linux/WakePipe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace brovanelle::platform
{

// The claim is an flock(2) on a lock file, released by the kernel however the holder ends; the
// running instance listens on a Unix socket beside it. Both live in a folder of mode 0700 that this
// user owns, in the user's runtime folder, and each side checks the other's user id (SO_PEERCRED),
// so no other account can reach the socket or pose as the running instance. An instance that has begun
// to quit answers "quitting" instead of "ok", and the later launch waits for the claim to come free.

namespace
{
using Clock = std::chrono::steady_clock;

constexpr const char* showRequest = "show\n";
constexpr const char* showAnswer = "ok\n";
constexpr const char* quittingAnswer = "quitting\n";
constexpr auto startWait = std::chrono::seconds(3);   // for an instance that is starting
constexpr auto quitWait = std::chrono::seconds(5);    // for one that is quitting to end
constexpr auto answerWait = std::chrono::seconds(2);  // for the running instance's answer
constexpr auto requestWait = std::chrono::seconds(1); // for a connected launch's request
constexpr auto retryEvery = std::chrono::milliseconds(20);

void setError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The folder of the claim: <runtime folder>/<name>, or /tmp/<name>-<uid> when the session has no
// runtime folder. Made when missing; refused when it is not a real folder of this user.
std::string claimFolder(const std::string& name, std::string* error)
{
    std::string folder;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        folder = std::string(runtime) + "/" + name;
    else
        folder = "/tmp/" + name + "-" + std::to_string(::geteuid());

    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        setError(error, errnoText("cannot make " + folder));
        return {};
    }
    struct stat info = {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    {
        setError(error, folder + " is not a folder of this user");
        return {};
    }
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    {
        setError(error, errnoText("cannot make " + folder + " private"));
        return {};
    }
    return folder;
}

bool socketAddress(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool peerIsThisUser(int fd)
{
    ucred peer = {};
    socklen_t size = sizeof(peer);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof(peer) &&
           peer.uid == ::geteuid();
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

enum class LineRead
{
    line,   // a whole line
    closed, // the peer closed the connection (or reset it) before a whole line
    failed  // a time-out, an error, a longer line, or a wake-up of `stop`
};

// Reads one line of at most 63 bytes before `deadline`, ending the wait early at a wake-up of `stop`
// (when given).
LineRead readLine(int fd, Clock::time_point deadline, std::string& line, const WakePipe* stop)
{
    line.clear();
    for (;;)
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop != nullptr ? stop->readEnd() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (fds[1].revents & POLLIN) != 0)
            return LineRead::failed;
        char buffer[64];
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return LineRead::closed;
        if (got < 0)
            return LineRead::failed;
        line.append(buffer, static_cast<std::size_t>(got));
        if (const auto end = line.find('\n'); end != std::string::npos)
        {
            line.resize(end + 1);
            return LineRead::line;
        }
        if (line.size() >= 64)
            return LineRead::failed;
    }
}

// The messages are a few bytes on a local stream socket: one send takes them whole or fails.
bool sendText(int fd, const char* text)
{
    const std::size_t size = std::strlen(text);
    ssize_t sent = 0;
    do
        sent = ::send(fd, text, size, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

class UnixSocketInstance final : public SingleInstance
{
public:
    explicit UnixSocketInstance(std::string programName) : name(std::move(programName)) {}

    ~UnixSocketInstance() override
    {
        if (listener.joinable())
        {
            stop.wake();
            listener.join();
        }
        if (listenFd >= 0)
        {
            ::close(listenFd);
            // Removed while the claim is still held, so the socket of a later instance is never hit.
            ::unlink(socketPath.c_str());
        }
        if (lockFd >= 0)
            ::close(lockFd);
    }

    Claim claim(std::function<void()> onShowRequest, std::string* error) override
    {
        const std::string folder = claimFolder(name, error);
        if (folder.empty())
            return Claim::unavailable;
        socketPath = folder + "/instance.socket";
        sockaddr_un address;
        if (!socketAddress(socketPath, address))
        {
            setError(error, "the path " + socketPath + " is too long for a socket");
            return Claim::unavailable;
        }
        lockFd = openRetrying((folder + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                              0600);
        if (lockFd < 0)
        {
            setError(error, errnoText("cannot open the instance lock"));
            return Claim::unavailable;
        }

        // The running instance may be between taking the claim and listening, or may be ending: its
        // quit saves the settings this launch is about to read, so this one waits for it.
        std::string lastProblem = "the running instance does not answer";
        auto deadline = Clock::now() + startWait;
        bool quitting = false;
        for (;;)
        {
            if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0)
                return listen(address, std::move(onShowRequest), error);
            if (errno != EWOULDBLOCK && errno != EINTR)
            {
                setError(error, errnoText("cannot take the instance lock"));
                return Claim::unavailable;
            }
            const HandOver result = handOver(address);
            if (result == HandOver::taken)
                return Claim::handedOver;
            if (result == HandOver::quitting && !quitting)
            {
                quitting = true;
                deadline = std::max(deadline, Clock::now() + quitWait);
                lastProblem = "the running instance is quitting and did not end in time";
            }
            else if (result == HandOver::refused)
                lastProblem = "the running instance refused the request";
            else if (result == HandOver::otherUser)
                lastProblem = "the instance socket belongs to another user";
            // An instance on its way out may fail to answer as it goes: only its end tells.
            const bool worthWaiting = result == HandOver::noListener || result == HandOver::quitting ||
                                      (quitting && result == HandOver::refused);
            if (!worthWaiting || Clock::now() >= deadline)
            {
                setError(error, lastProblem);
                return Claim::anotherRuns;
            }
            std::this_thread::sleep_for(retryEvery);
        }
    }

    void stopTakingRequests() override
    {
        const std::lock_guard<std::mutex> guard(requestLock);
        takingRequests = false;
    }

private:
    enum class HandOver
    {
        taken,
        quitting,   // the running instance has begun to quit
        noListener, // nothing listens (yet, or any more): a connection refused, or closed unanswered
        otherUser,
        refused
    };

    HandOver handOver(const sockaddr_un& address) const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return HandOver::noListener;
        HandOver result = HandOver::noListener;
        int connected = -1;
        do
            connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        while (connected != 0 && errno == EINTR);
        if (connected == 0)
        {
            std::string answer;
            if (!peerIsThisUser(fd))
                result = HandOver::otherUser;
            else if (!sendText(fd, showRequest))
                // Connected while the instance was closing its socket: the connection went with it.
                result = errno == EPIPE || errno == ECONNRESET ? HandOver::noListener : HandOver::refused;
            else
                switch (readLine(fd, Clock::now() + answerWait, answer, nullptr))
                {
                    case LineRead::line:
                        result = answer == showAnswer       ? HandOver::taken
                                 : answer == quittingAnswer ? HandOver::quitting
                                                            : HandOver::refused;
                        break;
                    case LineRead::closed:
                        // An instance that ends closes its socket with connections still waiting on it.
                        result = HandOver::noListener;
                        break;
                    case LineRead::failed:
                        result = HandOver::refused;
                        break;
                }
        }
        ::close(fd);
        return result;
    }

    Claim listen(const sockaddr_un& address, std::function<void()> onShowRequest, std::string* error)
    {
        // The claim is ours, so a socket file left here belongs to an instance that has ended.
        ::unlink(socketPath.c_str());
        listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd < 0 || !stop.isOpen() ||
            ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listenFd, 8) != 0)
        {
            // Still the user's only instance: later launches find the claim taken and do not start.
            setError(error, errnoText("cannot listen for later launches"));
            if (listenFd >= 0)
                ::close(listenFd);
            listenFd = -1;
            return Claim::primary;
        }
        listener = std::thread([this, show = std::move(onShowRequest)] { serve(show); });
        return Claim::primary;
    }

    // The instance's own thread: answers later launches one at a time until the object goes.
    void serve(const std::function<void()>& onShowRequest)
    {
        for (;;)
        {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {stop.readEnd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }
            if ((fds[1].revents & POLLIN) != 0)
                return;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            if (peerIsThisUser(client) &&
                readLine(client, Clock::now() + requestWait, request, &stop) == LineRead::line &&
                request == showRequest)
            {
                const std::lock_guard<std::mutex> guard(requestLock);
                if (!takingRequests)
                    sendText(client, quittingAnswer);
                else
                {
                    if (onShowRequest)
                        onShowRequest();
                    sendText(client, showAnswer);
                }
            }
            ::close(client);
        }
    }

    const std::string name;
    std::string socketPath;
    int lockFd = -1;            // held for the object's life once the claim is taken
    int listenFd = -1;          // read by the listener thread only while it runs
    std::mutex requestLock;     // held while a request is answered
    bool takingRequests = true; // guarded by requestLock
    WakePipe stop;
    std::thread listener;
};
} // namespace

std::unique_ptr<SingleInstance> makeSingleInstance(const std::string& name)
{
    return std::make_unique<UnixSocketInstance>(name);
}

} // namespace brovanelle::platform
