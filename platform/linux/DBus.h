#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <string>

namespace brovanelle::platform
{

struct DBusConnectionCloser
{
    void operator()(DBusConnection* connection) const;
};
struct DBusMessageUnref
{
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};

// A private connection: this code's alone, closed and released when the pointer goes, and never
// ending the process when the bus goes away (as libdbus's shared connections would).
using DBusConnectionPtr = std::unique_ptr<DBusConnection, DBusConnectionCloser>;
using DBusMessagePtr = std::unique_ptr<DBusMessage, DBusMessageUnref>;

enum class BusKind
{
    system,
    session
};

// Connects to the bus and registers on it. The session bus is the one named by
// DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in the user's runtime folder; no bus is ever
// started for the call. Null with an error text when the bus cannot be reached.
DBusConnectionPtr connectToBus(BusKind kind, std::string* error);

// "<what>: <D-Bus error name>: <message>" for a set error, then frees it.
std::string takeDBusError(const std::string& what, DBusError& error);

} // namespace brovanelle::platform
