/*
 * Opens private D-Bus connections and turns libdbus errors into text. A connection is made in
 * steps: find the address, open it, turn off exit on disconnect, then register on the bus. A
 * failure at any step reports its reason and leaves nothing open.
 */
#include "platform/linux/DBus.h"

#include <cstdlib>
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
    // A D-Bus address allows only some characters unescaped in a value, so a folder with a space
    // in its name would otherwise give a malformed address.
    char* escaped = dbus_address_escape_value(socket.c_str());
    if (escaped == nullptr)
        return {};
    const std::string address = std::string("unix:path=") + escaped;
    dbus_free(escaped);
    return address;
}
} // namespace

DBusConnectionPtr connectToBus(BusKind kind, std::string* error)
{
    const char* which = kind == BusKind::system ? "system bus" : "session bus";
    // Makes libdbus usable from several threads; repeated calls do no harm.
    dbus_threads_init_default();
    const std::string address = busAddress(kind);
    if (address.empty())
    {
        if (error != nullptr)
            *error = std::string("no ") + which;
        return nullptr;
    }
    DBusError problem;
    dbus_error_init(&problem);
    DBusConnectionPtr connection(dbus_connection_open_private(address.c_str(), &problem));
    if (connection == nullptr)
    {
        const std::string text = takeDBusError(std::string("cannot reach the ") + which, problem);
        if (error != nullptr)
            *error = text;
        return nullptr;
    }
    // Set before registering, because dbus_bus_register turns exit on disconnect on only for
    // shared connections opened by dbus_bus_get, and this keeps the setting explicit.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    if (!dbus_bus_register(connection.get(), &problem))
    {
        const std::string text = takeDBusError(std::string("cannot register on the ") + which, problem);
        if (error != nullptr)
            *error = text;
        // The unique_ptr closes the opened connection on this return.
        return nullptr;
    }
    return connection;
}

} // namespace brovanelle::platform
