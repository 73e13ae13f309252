#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace brovanelle::platform
{

// The DNS-SD service type, in the local domain, under which the computer announces its stream server.
inline constexpr const char* serviceType = "_brovanelle._tcp";

// One DNS label holds at most this many bytes.
inline constexpr std::size_t maxServiceLabelBytes = 63;

// The instance label announced for a display name (UTF-8): every "." becomes a space (a dot would
// split the label), each byte that does not belong to a valid UTF-8 sequence becomes U+FFFD, the text
// ends at a NUL byte, and a result longer than one DNS label is cut after the last whole character
// that fits. Empty when the display name is empty.
std::string serviceInstanceLabel(const std::string& displayName);

// Announces the stream server on the local network by DNS-SD (multicast DNS service discovery): the
// instance named after the display name under _brovanelle._tcp.local, on the computer's host name,
// with the bound port and the TXT entries "v=<version>" and "id=<server id>" in that order.
//
// One registration at a time. The calls are not made concurrently: the socket transport calls
// advertiseService and deregister on its network thread, and destroys the advertiser after that
// thread has ended. The destructor withdraws a registration that is still up.
class ServiceAdvertiser
{
public:
    virtual ~ServiceAdvertiser() = default;

    // Withdraws any earlier registration, then registers the service. True when the registration was
    // accepted; a conflict found later on the network is not reported. False when no DNS-SD service
    // is reachable or it refuses the registration; then nothing is registered.
    virtual bool advertiseService(const std::string& displayName, uint16_t port,
                                  const std::string& versionText, const std::string& serverIdHex) = 0;

    // Withdraws the registration, if any; the service is gone from the network when this returns.
    virtual void deregister() = 0;
};

// The advertiser of this platform.
std::unique_ptr<ServiceAdvertiser> makeServiceAdvertiser();

} // namespace brovanelle::platform
