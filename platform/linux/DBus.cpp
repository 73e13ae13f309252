#include "platform/linux/DBus.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>

namespace brovanelle::platform
{

// libdbus requires a private connection to be closed before its last reference is dropped.
void DBusConnectionCloser::operator()(DBusConnection* connection) const
{
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

std::string takeDBusError(const std::string& what, DBusError& error)
{
    std::string text = what;
    if (dbus_error_is_set(&error))
    {
        // The name and message belong to the error, so they are copied before it is freed.
        text += std::string(": ") + (error.name != nullptr ? error.name : "") + ": " +
                (error.message != nullptr ? error.message : "");
        dbus_error_free(&error);
    }
    return text;
}

namespace
{
void setError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

std::string busAddress(BusKind kind)
{
    const char* named =
        std::getenv(kind == BusKind::system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS");
    if (named != nullptr && named[0] != '\0')
        return named;
    if (kind == BusKind::system)
        return "unix:path=/run/dbus/system_bus_socket";
    // Without an address libdbus would try to start a bus of its own ("autolaunch"): look only where
    // a desktop session puts the user's bus.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return {};
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info = {};
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return {};
    char* escaped = dbus_address_escape_value(socket.c_str());
    if (escaped == nullptr)
        return {};
    const std::string address = std::string("unix:path=") + escaped;
    dbus_free(escaped);
    return address;
}

// Waits for the authentication that opening the connection began. libdbus's own blocking calls wait
// without a limit while it is unfinished, whatever time limit they are given, so the socket is waited
// on here and libdbus asked only to read and write what is there. Each line of the exchange that libdbus
// reads gives it one to write, which it writes only at its next turn; since what it has to write
// cannot be asked, the socket is looked at again every few milliseconds.
bool authenticateBefore(DBusConnection* connection, DBusDeadline deadline, const std::string& what,
                        std::string* error)
{
    int fd = -1;
    if (!dbus_connection_get_unix_fd(connection, &fd))
    {
        setError(error, what + ": no socket");
        return false;
    }
    for (;;)
    {
        dbus_connection_read_write(connection, 0); // reads the bus's line
        dbus_connection_read_write(connection, 0); // writes the answer to it
        if (dbus_connection_get_is_authenticated(connection))
            return true;
        if (!dbus_connection_get_is_connected(connection))
        {
            setError(error, what + ": the bus closed the connection");
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0)
        {
            setError(error, what + ": the bus did not answer in time");
            return false;
        }
        pollfd readable = {fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(std::min<long long>(left, 20))) < 0 && errno != EINTR)
        {
            setError(error, what + ": " + std::strerror(errno));
            return false;
        }
    }
}

// At least one millisecond: libdbus takes 0 for "do not wait" in some places and -1 for its default.
int millisecondsUntil(DBusDeadline deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return static_cast<int>(std::clamp<long long>(left, 1, 60000));
}
} // namespace

DBusMessagePtr busDaemonCall(const char* member, const char* argument)
{
    DBusMessagePtr call(
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member));
    if (call != nullptr && argument != nullptr &&
        !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID))
        return nullptr;
    return call;
}

DBusMessagePtr callBefore(DBusConnection* connection, DBusMessage* call, DBusDeadline deadline,
                          const std::string& what, std::string* error)
{
    if (std::chrono::steady_clock::now() >= deadline)
    {
        setError(error, what + ": no time was left");
        return nullptr;
    }
    DBusError problem;
    dbus_error_init(&problem);
    // On an authenticated connection the time limit holds for the sending and the answer.
    DBusMessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection, call, millisecondsUntil(deadline), &problem));
    if (reply == nullptr)
        setError(error, takeDBusError(what, problem));
    return reply;
}

DBusConnectionPtr connectToBus(BusKind kind, DBusDeadline deadline, std::string* error)
{
    const char* which = kind == BusKind::system ? "system bus" : "session bus";
    dbus_threads_init_default();
    const std::string address = busAddress(kind);
    if (address.empty())
    {
        setError(error, std::string("no ") + which);
        return nullptr;
    }
    DBusError problem;
    dbus_error_init(&problem);
    // Connects the socket only; the authentication is waited for below.
    DBusConnectionPtr connection(dbus_connection_open_private(address.c_str(), &problem));
    if (connection == nullptr)
    {
        setError(error, takeDBusError(std::string("cannot reach the ") + which, problem));
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    const std::string registering = std::string("cannot register on the ") + which;
    if (!authenticateBefore(connection.get(), deadline, registering, error))
        return nullptr;
    // The registration (Hello) itself, since dbus_bus_register waits for its answer without a limit of
    // ours. Nothing here asks libdbus for the unique name it would have kept.
    const DBusMessagePtr hello = busDaemonCall("Hello", nullptr);
    if (hello == nullptr)
    {
        setError(error, "out of memory");
        return nullptr;
    }
    if (callBefore(connection.get(), hello.get(), deadline, registering, error) == nullptr)
        return nullptr;
    return connection;
}

} // namespace brovanelle::platform
