#pragma once

#include <dbus/dbus.h>

#include <chrono>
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

// libdbus waits 25 s for an answer unless told otherwise; every call here has a deadline of its
// caller's instead, so that a bus that takes connections and never answers holds up no one for long.
using DBusDeadline = std::chrono::steady_clock::time_point;

// Connects to the bus and registers on it before `deadline`. The session bus is the one named by
// DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in the user's runtime folder; no bus is ever
// started for the call. Null with an error text when the bus cannot be reached or did not answer in
// time.
DBusConnectionPtr connectToBus(BusKind kind, DBusDeadline deadline, std::string* error);

// Sends the call and waits for its reply until `deadline`; null with an error text (starting with
// `what`) for an error reply, a closed connection or no answer in time. For a connection that
// connectToBus has made (authenticated: libdbus keeps no time limit before that).
DBusMessagePtr callBefore(DBusConnection* connection, DBusMessage* call, DBusDeadline deadline,
                          const std::string& what, std::string* error);

// The bus daemon's own method `member` (org.freedesktop.DBus) with one text argument, or none when
// `argument` is null.
DBusMessagePtr busDaemonCall(const char* member, const char* argument);

// "<what>: <D-Bus error name>: <message>" for a set error, then frees it.
std::string takeDBusError(const std::string& what, DBusError& error);

} // namespace brovanelle::platform
