#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct DBusConnection;
struct DBusMessage;

namespace brovanelle::test
{

// A test's own connection to a D-Bus daemon, to play a service or an intruder on it.
class BusPeer
{
public:
    explicit BusPeer(const std::string& address);
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    bool connected() const { return connection != nullptr; }
    std::string uniqueName() const;

    // True when this connection became the name's owner.
    bool ownName(const std::string& name);
    bool nameHasOwner(const std::string& name);
    // The unique names of every connection on the bus but this one.
    std::vector<std::string> otherConnections();

    // Sends a signal with one boolean argument, to everyone or to one connection only; true when the
    // bus has taken it (a round trip to the bus follows the send).
    bool emitBooleanSignal(const std::string& path, const std::string& interface, const std::string& member,
                           bool argument, const std::string& destination = {});

    // Org.freedesktop.DBus.Peer.Ping to a connection: true when it answered. A connection answers in
    // the order of what it received, so everything sent to it before has been handled.
    bool ping(const std::string& destination);

    // Answers method calls on a thread of the peer's own until destruction: `handler` gets each call
    // and returns its reply (null for none).
    void serve(std::function<DBusMessage*(DBusMessage* call)> handler);

private:
    DBusConnection* connection = nullptr;
    std::function<DBusMessage*(DBusMessage*)> onCall;
    std::atomic<bool> stopping{false};
    std::thread server;
};

} // namespace brovanelle::test
