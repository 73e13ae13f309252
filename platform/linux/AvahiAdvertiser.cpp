#include "platform/ServiceAdvertiser.h"

#include <atomic>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace brovanelle::platform
{

namespace
{

// DNS-SD through the Avahi daemon, over D-Bus. The client runs on its own AvahiThreadedPoll; every
// Avahi call made while that thread runs holds the poll's lock. The client is kept from one
// registration to the next and made again when the daemon went away in between.
class AvahiAdvertiser final : public ServiceAdvertiser
{
public:
    AvahiAdvertiser() = default;
    AvahiAdvertiser(const AvahiAdvertiser&) = delete;
    AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

    ~AvahiAdvertiser() override
    {
        deregister();
        closeClient();
    }

    bool advertiseService(const std::string& displayName, uint16_t port, const std::string& versionText,
                          const std::string& serverIdHex) override
    {
        deregister();
        const std::string label = serviceInstanceLabel(displayName);
        if (label.empty() || !openClient())
            return false;

        // Each add puts the entry at the head of Avahi's list, and Avahi writes the list to the wire
        // from its tail, the entry added first (avahi-browse prints it from the head, reversed). So the
        // entries are added in their wire order: the version before the id.
        AvahiStringList* txt = avahi_string_list_add(nullptr, ("v=" + versionText).c_str());
        txt = avahi_string_list_add(txt, ("id=" + serverIdHex).c_str());

        avahi_threaded_poll_lock(poll);
        group = avahi_entry_group_new(client, onGroupState, nullptr);
        bool accepted = group != nullptr &&
                        avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                             AvahiPublishFlags(0), label.c_str(), serviceType,
                                                             nullptr, nullptr, port, txt) == AVAHI_OK &&
                        avahi_entry_group_commit(group) == AVAHI_OK;
        if (!accepted && group != nullptr)
        {
            avahi_entry_group_free(group);
            group = nullptr;
        }
        avahi_threaded_poll_unlock(poll);
        avahi_string_list_free(txt);
        return accepted;
    }

    void deregister() override
    {
        if (group == nullptr)
            return;
        // Freeing the group asks the daemon over D-Bus and waits for its answer, so the service has
        // been withdrawn when this returns.
        avahi_threaded_poll_lock(poll);
        avahi_entry_group_free(group);
        avahi_threaded_poll_unlock(poll);
        group = nullptr;
    }

private:
    bool openClient()
    {
        if (client != nullptr && !clientFailed.load())
            return true;
        closeClient();
        poll = avahi_threaded_poll_new();
        if (poll == nullptr)
            return false;
        clientFailed = false;
        // Made before the poll thread starts, so no lock is needed yet. Without AVAHI_CLIENT_NO_FAIL
        // the call fails at once when no daemon answers on the system bus.
        int error = 0;
        client =
            avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), onClientState, this, &error);
        if (client == nullptr || avahi_threaded_poll_start(poll) != 0)
        {
            closeClient();
            return false;
        }
        return true;
    }

    // Stopping the poll thread first means that no callback can reach this advertiser afterwards.
    void closeClient()
    {
        if (poll != nullptr)
            avahi_threaded_poll_stop(poll);
        if (client != nullptr)
            avahi_client_free(client);
        client = nullptr;
        group = nullptr;
        if (poll != nullptr)
            avahi_threaded_poll_free(poll);
        poll = nullptr;
    }

    // Called on the poll thread, and once on the caller's thread inside avahi_client_new.
    static void onClientState(AvahiClient*, AvahiClientState state, void* context)
    {
        if (state == AVAHI_CLIENT_FAILURE)
            static_cast<AvahiAdvertiser*>(context)->clientFailed = true;
    }

    // A registration the daemon accepted stays reported as accepted, whatever the network later says
    // (a name conflict included).
    static void onGroupState(AvahiEntryGroup*, AvahiEntryGroupState, void*) {}

    AvahiThreadedPoll* poll = nullptr;     // owned; its thread runs the client's callbacks
    AvahiClient* client = nullptr;         // owned; used under the poll's lock once the poll runs
    AvahiEntryGroup* group = nullptr;      // the current registration; freed with the client at the latest
    std::atomic<bool> clientFailed{false}; // the daemon or the bus went away; set on the poll thread
};

} // namespace

std::unique_ptr<ServiceAdvertiser> makeServiceAdvertiser()
{
    return std::make_unique<AvahiAdvertiser>();
}

} // namespace brovanelle::platform
