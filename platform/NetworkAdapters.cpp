/*
 * Picks one IPv4 address from a list of adapters, and separately extracts the names of
 * default-route interfaces from routing table text.
 */
#include "platform/NetworkAdapters.h"

#include <cstdlib>
#include <sstream>

namespace brovanelle::platform
{

std::string chooseIPv4Address(const std::vector<NetworkAdapter>& adapters)
{
    std::string firstSeen;
    for (const NetworkAdapter& adapter : adapters)
    {
        if (!adapter.running || adapter.loopback)
            continue;
        for (const std::string& address : adapter.ipv4Addresses)
        {
            if (address.rfind("169.254.", 0) == 0)
                continue;
            if (adapter.hasGateway)
                return address;
            if (firstSeen.empty())
                firstSeen = address;
        }
    }
    return firstSeen;
}

std::vector<std::string> gatewayInterfaces(const std::string& routeTable)
{
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ..., addresses in hexadecimal.
    constexpr unsigned long routeUp = 0x1;
    constexpr unsigned long routeGateway = 0x2;
    std::vector<std::string> names;
    std::istringstream lines(routeTable);
    std::string line;
    std::getline(lines, line); // the column titles
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string name, destination, gateway, flagsText, refCount, use, metric, mask;
        // A blank or short row fails one of the extractions and is skipped.
        if (!(fields >> name >> destination >> gateway >> flagsText >> refCount >> use >> metric >> mask))
            continue;
        char* end = nullptr;
        const unsigned long flags = std::strtoul(flagsText.c_str(), &end, 16);
        // Flags must be hexadecimal to the last character: "0003" parses to 3, which has both
        // routeUp and routeGateway set.
        if (end == flagsText.c_str() || *end != '\0')
            continue;
        const bool isDefault = destination == "00000000" && mask == "00000000";
        if (!isDefault || (flags & routeUp) == 0 || (flags & routeGateway) == 0 || gateway == "00000000")
            continue;
        // An interface with several default routes is listed once, at the place of its first row.
        bool known = false;
        for (const std::string& seen : names)
            known = known || seen == name;
        if (!known)
            names.push_back(name);
    }
    return names;
}

std::string localIPv4Address()
{
    return chooseIPv4Address(listNetworkAdapters());
}

} // namespace brovanelle::platform
