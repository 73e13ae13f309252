/*
 * Holds a private D-Bus connection and uses it both as a caller, through blocking round trips, and
 * as a service, on a thread that serve starts. Requests to the bus daemon are built by busMethod
 * and sent by callBus, which hands back a reply that the caller must unref. The calling thread and
 * the serving thread share the one connection, so the destructor joins the thread before closing
 * it.
 */
#include "tests/support/BusPeer.h"

#include <dbus/dbus.h>

namespace brovanelle::test
{

namespace
{
constexpr int callTimeoutMs = 5000;

// Takes over the caller's reference to `call` and releases it whether or not a reply came. Null
// covers a timeout, a lost connection and an error reply, which libdbus turns into `error`.
DBusMessage* callBus(DBusConnection* connection, DBusMessage* call)
{
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, callTimeoutMs, &error);
    dbus_error_free(&error);
    dbus_message_unref(call);
    return reply;
}

DBusMessage* busMethod(const char* member)
{
    return dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", member);
}
} // namespace

BusPeer::BusPeer(const std::string& address)
{
    // Sets up libdbus's locking, needed because serve uses the connection on a second thread.
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    // A private connection is not shared with other users of the address in this process, so it
    // may be closed here; libdbus forbids closing a shared one.
    connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection != nullptr)
    {
        // Keeps libdbus from ending the whole test process when the bus goes away.
        dbus_connection_set_exit_on_disconnect(connection, FALSE);
        // Registering says Hello to the bus, which assigns the unique name; the bus expects this
        // before other messages.
        if (!dbus_bus_register(connection, &error))
        {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
    }
    dbus_error_free(&error);
}

BusPeer::~BusPeer()
{
    // The serving thread checks the flag between waits of at most 50 ms, so the join follows soon
    // unless the handler is still busy.
    stopping = true;
    if (server.joinable())
        server.join();
    if (connection != nullptr)
    {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
}

std::string BusPeer::uniqueName() const
{
    const char* name = connection != nullptr ? dbus_bus_get_unique_name(connection) : nullptr;
    return name != nullptr ? name : "";
}

bool BusPeer::ownName(const std::string& name)
{
    DBusError error;
    dbus_error_init(&error);
    // With DO_NOT_QUEUE, a name held by someone else is refused at once instead of being granted
    // later. Asking again for a name already owned gives ALREADY_OWNER, so the second call returns
    // false.
    const int result = dbus_bus_request_name(connection, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    dbus_error_free(&error);
    return result == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
}

bool BusPeer::nameHasOwner(const std::string& name)
{
    DBusError error;
    dbus_error_init(&error);
    const bool owned = dbus_bus_name_has_owner(connection, name.c_str(), &error);
    dbus_error_free(&error);
    return owned;
}

std::vector<std::string> BusPeer::otherConnections()
{
    std::vector<std::string> names;
    DBusMessage* reply = callBus(connection, busMethod("ListNames"));
    if (reply == nullptr)
        return names;
    char** list = nullptr;
    int count = 0;
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list, &count,
                              DBUS_TYPE_INVALID))
    {
        // Unique names begin with ':', such as ":1.42"; well-known names are skipped, since they
        // are further names for connections already listed.
        for (int i = 0; i < count; ++i)
            if (list[i][0] == ':' && list[i] != uniqueName())
                names.emplace_back(list[i]);
        dbus_free_string_array(list);
    }
    dbus_message_unref(reply);
    return names;
}

bool BusPeer::emitBooleanSignal(const std::string& path, const std::string& interface,
                                const std::string& member, bool argument, const std::string& destination)
{
    DBusMessage* signal = dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str());
    const dbus_bool_t value = argument ? TRUE : FALSE;
    const bool built = signal != nullptr &&
                       dbus_message_append_args(signal, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID) &&
                       (destination.empty() || dbus_message_set_destination(signal, destination.c_str()));
    // This only queues the signal. libdbus holds its own reference while it is queued, so the one
    // held here can be dropped.
    const bool sent = built && dbus_connection_send(connection, signal, nullptr);
    if (signal != nullptr)
        dbus_message_unref(signal);
    if (!sent)
        return false;
    // The bus handles one connection's messages in order: its answer comes after the signal went out.
    DBusMessage* reply = callBus(connection, busMethod("GetId"));
    if (reply != nullptr)
        dbus_message_unref(reply);
    return reply != nullptr;
}

bool BusPeer::ping(const std::string& destination)
{
    DBusMessage* reply =
        callBus(connection,
                dbus_message_new_method_call(destination.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping"));
    const bool answered = reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    if (reply != nullptr)
        dbus_message_unref(reply);
    return answered;
}

void BusPeer::serve(std::function<DBusMessage*(DBusMessage*)> handler)
{
    // Set before the thread starts, because the thread reads it without a lock.
    onCall = std::move(handler);
    server = std::thread(
        [this]
        {
            // A bounded wait, so that the stop flag is seen; this is a test's stand-in service.
            while (!stopping && dbus_connection_read_write(connection, 50))
            {
                // One read can bring in several messages, so the queue is emptied before the next
                // wait.
                while (DBusMessage* message = dbus_connection_pop_message(connection))
                {
                    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL)
                        if (DBusMessage* reply = onCall(message))
                        {
                            dbus_connection_send(connection, reply, nullptr);
                            // Writes the reply out now, before the next message is handled.
                            dbus_connection_flush(connection);
                            dbus_message_unref(reply);
                        }
                    dbus_message_unref(message);
                }
            }
        });
}

} // namespace brovanelle::test
