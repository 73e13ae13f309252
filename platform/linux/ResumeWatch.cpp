#include "platform/ResumeWatch.h"

#include "platform/linux/DBus.h"
#include "platform/linux/WakePipe.h"

#include <chrono>
#include <cstring>
#include <poll.h>
#include <thread>

namespace brovanelle::platform
{

namespace
{
constexpr auto setUpTime = std::chrono::milliseconds(2000);

// logind announces sleep with PrepareForSleep(true) and the wake-up with PrepareForSleep(false), as a
// broadcast signal. The match names logind's bus name as the sender, so the bus passes on only the
// signals of the process that owns that name; signals addressed to this connection alone are not
// logind's announcements and are ignored.
constexpr const char* loginPath = "/org/freedesktop/login1";
constexpr const char* loginInterface = "org.freedesktop.login1.Manager";
constexpr const char* sleepMatch = "type='signal',sender='org.freedesktop.login1',"
                                   "path='/org/freedesktop/login1',"
                                   "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";

bool isWakeUp(DBusMessage* message)
{
    if (!dbus_message_is_signal(message, loginInterface, "PrepareForSleep") ||
        dbus_message_get_destination(message) != nullptr || !dbus_message_has_path(message, loginPath))
        return false;
    dbus_bool_t goingToSleep = TRUE;
    return dbus_message_get_args(message, nullptr, DBUS_TYPE_BOOLEAN, &goingToSleep, DBUS_TYPE_INVALID) &&
           !goingToSleep;
}

class LogindResumeWatch final : public ResumeWatch
{
public:
    LogindResumeWatch(DBusConnectionPtr connection, std::function<void()> callback)
        : bus(std::move(connection)), onResume(std::move(callback))
    {
        thread = std::thread([this] { run(); });
    }

    ~LogindResumeWatch() override
    {
        stop.wake();
        thread.join();
    }

private:
    static DBusHandlerResult onMessage(DBusConnection*, DBusMessage* message, void* self)
    {
        auto& watch = *static_cast<LogindResumeWatch*>(self);
        if (isWakeUp(message) && watch.onResume)
            watch.onResume();
        // Left to libdbus, which answers what is meant for this connection (Peer.Ping and the like).
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    // The connection is used on this thread alone once the watch runs; messages are handled in the
    // order they came.
    void run()
    {
        int fd = -1;
        if (!dbus_connection_get_unix_fd(bus.get(), &fd) ||
            !dbus_connection_add_filter(bus.get(), onMessage, this, nullptr))
            return;
        for (;;)
        {
            while (dbus_connection_dispatch(bus.get()) == DBUS_DISPATCH_DATA_REMAINS)
            {
            }
            if (!dbus_connection_get_is_connected(bus.get()))
                return; // the bus went away: there is nothing more to hear
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop.readEnd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if ((fds[1].revents & POLLIN) != 0)
                return;
            dbus_connection_read_write(bus.get(), 0);
        }
    }

    DBusConnectionPtr bus;
    const std::function<void()> onResume;
    WakePipe stop;
    std::thread thread; // reads the bus and runs onResume
};
} // namespace

std::unique_ptr<ResumeWatch> watchResume(std::function<void()> onResume, std::string* error)
{
    // Connecting, registering and subscribing together take at most this long, however the bus behaves.
    const DBusDeadline deadline = std::chrono::steady_clock::now() + setUpTime;
    DBusConnectionPtr bus = connectToBus(BusKind::system, deadline, error);
    if (bus == nullptr)
        return nullptr;
    // dbus_bus_add_match would wait for the bus's answer without a limit of ours.
    const DBusMessagePtr subscribe = busDaemonCall("AddMatch", sleepMatch);
    if (subscribe == nullptr)
    {
        if (error != nullptr)
            *error = "out of memory";
        return nullptr;
    }
    if (callBefore(bus.get(), subscribe.get(), deadline, "cannot follow logind's sleep signal", error) ==
        nullptr)
        return nullptr;
    return std::make_unique<LogindResumeWatch>(std::move(bus), std::move(onResume));
}

} // namespace brovanelle::platform
