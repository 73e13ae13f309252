/*
 * Provides the two socket helpers for tests over real loopback TCP: a client that connects, sends
 * and reads with timeouts, and a listener that occupies a port. Both keep their descriptor in a
 * member where -1 means none, and their closing methods restore that value, so closing twice does
 * nothing the second time.
 */
#include "tests/support/LoopbackClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace brovanelle::test
{

LoopbackClient::~LoopbackClient()
{
    close();
}

bool LoopbackClient::connectTo(int family, std::uint16_t port, std::string* error)
{
    // Lets one object connect repeatedly; an earlier connection is dropped first.
    close();
    socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0)
    {
        if (error != nullptr)
            *error = std::strerror(errno);
        return false;
    }
    int result = -1;
    if (family == AF_INET6)
    {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }
    else
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }
    if (result != 0)
    {
        // The message is taken before close, which may change errno.
        if (error != nullptr)
            *error = std::strerror(errno);
        close();
        return false;
    }
    return true;
}

void LoopbackClient::closeWithReset()
{
    if (socket < 0)
        return;
    // With linger on and a time of zero, closing discards unsent data and sends a reset instead of
    // an orderly end of stream. The option has to be set before the close.
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    close();
}

void LoopbackClient::close()
{
    if (socket >= 0)
        ::close(socket);
    socket = -1;
}

long LoopbackClient::readSome(void* buffer, std::size_t size, std::chrono::milliseconds timeout)
{
    pollfd entry{socket, POLLIN, 0};
    // A timeout (0) and a poll error (negative) both come back as -1, so callers cannot tell them
    // apart.
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
        return -1;
    return static_cast<long>(::recv(socket, buffer, size, 0));
}

bool LoopbackClient::readToEnd(std::uint64_t* total, std::chrono::milliseconds timeout)
{
    std::vector<std::uint8_t> buffer(65536);
    // One deadline covers the whole transfer: each read gets only the time left, so a slow trickle
    // of data cannot extend it. The byte count is added to what *total already holds, and stays
    // updated when the result is false.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        const long n = readSome(buffer.data(), buffer.size(), left);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        *total += static_cast<std::uint64_t>(n);
    }
}

bool LoopbackClient::sendAll(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process. A send may take only part of the data, hence the
        // loop.
        const ssize_t n = ::send(socket, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

PortHolder::PortHolder(std::uint16_t port)
{
    socket = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0)
        return;
    // Has to be turned off before bind, so that the IPv4 side of the port is occupied too.
    int off = 0;
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    socklen_t length = sizeof(address);
    // getsockname overwrites the address with the real one, which is how port 0 turns into the
    // port the kernel chose. Failure in any of the three steps leaves holds() false.
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(socket, 4) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        release();
        return;
    }
    bound = ntohs(address.sin6_port);
}

PortHolder::~PortHolder()
{
    release();
}

// Frees the port but leaves bound as it was, so port() still names it afterwards.
void PortHolder::release()
{
    if (socket >= 0)
        ::close(socket);
    socket = -1;
}

} // namespace brovanelle::test
