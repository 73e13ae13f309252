#pragma once

#include <string>
#include <vector>

namespace brovanelle::platform
{

// One network adapter as the address choice sees it.
struct NetworkAdapter
{
    std::string name;
    bool running = false; // up and operational
    bool loopback = false;
    bool hasGateway = false;                // a default route goes through it
    std::vector<std::string> ipv4Addresses; // dotted, in the order the system lists them
};

// The address phones are told to reach this computer at: walking the adapters in order and skipping
// those that are not running or are loopback, the first IPv4 address of an adapter with a gateway,
// else the first address of any of them; 169.254.x.x addresses never count. Empty when none is left.
std::string chooseIPv4Address(const std::vector<NetworkAdapter>& adapters);

// The names of the interfaces that carry a default route, read from the text of /proc/net/route.
std::vector<std::string> gatewayInterfaces(const std::string& routeTable);

// The system's adapters with their IPv4 addresses, in the system's order. Empty when they cannot be read.
std::vector<NetworkAdapter> listNetworkAdapters();

// chooseIPv4Address over this computer's adapters.
std::string localIPv4Address();

} // namespace brovanelle::platform
