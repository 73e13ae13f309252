#include "platform/SessionEnd.h"

#include "platform/linux/WakePipe.h"

#include <atomic>
#include <csignal>
#include <poll.h>
#include <thread>

namespace brovanelle::platform
{

namespace
{
constexpr int watchedSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr unsigned char stopByte = 0; // no signal has the number 0

// The self-pipe is made once and never closed: a handler running on another thread while a watch
// goes can then never write into a closed or reused descriptor.
std::atomic<const WakePipe*> signalPipe{nullptr};
std::atomic<bool> watchExists{false};

void onSignal(int signalNumber)
{
    // Only an async-signal-safe write: everything else happens on the watch's thread.
    if (const WakePipe* pipe = signalPipe.load())
        pipe->wake(static_cast<unsigned char>(signalNumber));
}

class SignalWatch final : public SessionEndWatch
{
public:
    SignalWatch(const WakePipe& signals, std::function<void()> callback)
        : pipe(signals), onSessionEnd(std::move(callback))
    {
        pipe.drain([](unsigned char) {}); // a signal of an earlier watch is not this one's
        struct sigaction action = {};
        action.sa_handler = onSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (const int number : watchedSignals)
            sigaddset(&action.sa_mask, number);
        for (std::size_t i = 0; i < std::size(watchedSignals); ++i)
            sigaction(watchedSignals[i], &action, &previous[i]);
        thread = std::thread([this] { run(); });
    }

    ~SignalWatch() override
    {
        for (std::size_t i = 0; i < std::size(watchedSignals); ++i)
            sigaction(watchedSignals[i], &previous[i], nullptr);
        stopping = true;
        pipe.wake(stopByte);
        thread.join();
        watchExists = false;
    }

private:
    void run()
    {
        for (;;)
        {
            pollfd fds[1] = {{pipe.readEnd(), POLLIN, 0}};
            if (::poll(fds, 1, -1) < 0 && errno != EINTR)
                return;
            bool requested = false;
            pipe.drain([&](unsigned char byte) { requested = requested || byte != stopByte; });
            if (stopping)
                return;
            if (requested && onSessionEnd)
                onSessionEnd();
        }
    }

    const WakePipe& pipe;
    const std::function<void()> onSessionEnd;
    struct sigaction previous[std::size(watchedSignals)] = {};
    std::atomic<bool> stopping{false};
    std::thread thread; // polls the pipe and runs onSessionEnd
};
} // namespace

std::unique_ptr<SessionEndWatch> watchSessionEnd(std::function<void()> onSessionEnd, std::string* error)
{
    static const WakePipe* const pipe = new WakePipe();
    if (!pipe->isOpen())
    {
        if (error != nullptr)
            *error = "cannot make the signal pipe";
        return nullptr;
    }
    if (watchExists.exchange(true))
    {
        if (error != nullptr)
            *error = "the session end is already watched";
        return nullptr;
    }
    signalPipe = pipe;
    return std::make_unique<SignalWatch>(*pipe, std::move(onSessionEnd));
}

} // namespace brovanelle::platform
