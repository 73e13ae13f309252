/*
 * Lists the network adapters by joining two sources: the flags and addresses from getifaddrs, and
 * the names that gatewayInterfaces() finds in the kernel's IPv4 route table. Entries are merged by
 * adapter name, in the order getifaddrs gives them.
 */
#include "platform/NetworkAdapters.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace brovanelle::platform
{

std::vector<NetworkAdapter> listNetworkAdapters()
{
    // If the file cannot be opened, the text is simply empty and the listing goes on.
    std::ifstream routeFile("/proc/net/route");
    const std::string routeTable((std::istreambuf_iterator<char>(routeFile)),
                                 std::istreambuf_iterator<char>());
    const std::vector<std::string> withGateway = gatewayInterfaces(routeTable);

    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::vector<NetworkAdapter> adapters;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        // getifaddrs gives one entry per address; an adapter is listed where its first entry is.
        const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        auto adapter = std::find_if(adapters.begin(), adapters.end(),
                                    [&](const NetworkAdapter& known) { return known.name == name; });
        // The flags belong to the interface, not the address, so the first entry's are enough.
        if (adapter == adapters.end())
        {
            NetworkAdapter added;
            added.name = name;
            added.running = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
            added.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            added.hasGateway = std::find(withGateway.begin(), withGateway.end(), name) != withGateway.end();
            adapter = adapters.insert(adapters.end(), added);
        }
        // Tested after the adapter is added, so one without an IPv4 address is still listed, with
        // no addresses.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr)
            adapter->ipv4Addresses.emplace_back(text);
    }
    // Names and addresses were copied into strings, so nothing returned points into the list.
    freeifaddrs(list);
    return adapters;
}

} // namespace brovanelle::platform
