/*
 * Builds two network namespaces with a TUN device in each, and relays IP packets between the
 * devices after a delay. The make function sets up the near end, then the far end, returns its
 * thread to the near side and starts the relay thread last. The relay sleeps until a packet
 * arrives, a held one is due or the stop pipe is written; take reads the waiting packets and gives
 * each its release time. The settings are shared under the mutex, while the packet queues belong
 * to the relay thread alone.
 */
#include "tests/support/DelayedLink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "engine/server/SteadyClock.h"

namespace brovanelle::test
{

namespace
{

constexpr const char* kDeviceName = "dl0";
// Room in the kernel for packets between two reads of the relay.
constexpr int kDeviceQueue = 10000;

std::string failure(const char* step)
{
    return std::string(step) + " failed: " + std::strerror(errno);
}

// Namespaces belong to threads here: /proc/self would name the main thread's, which may differ.
// The open descriptor also keeps the namespace alive after the thread leaves it.
int openNamespaceOfThisThread()
{
    return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

// `request` must already carry the device name; only its address part is overwritten, so one
// request serves several calls.
bool setAddress(int control, ifreq& request, unsigned long command, const char* address)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &in.sin_addr) != 1)
        return false;
    std::memcpy(command == SIOCSIFDSTADDR ? &request.ifr_dstaddr : &request.ifr_addr, &in, sizeof in);
    return ::ioctl(control, command, &request) == 0;
}

bool bringUp(int control, const char* name, std::string* error)
{
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    // The flags are read first because setting them replaces the whole set.
    if (::ioctl(control, SIOCGIFFLAGS, &request) != 0)
    {
        *error = failure("reading the flags of a device");
        return false;
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(control, SIOCSIFFLAGS, &request) != 0)
    {
        *error = failure("bringing a device up");
        return false;
    }
    return true;
}

// In the calling thread's namespace: loopback up, and a TUN device from `local` to `peer`; its
// descriptor, or -1.
int makeEnd(const char* local, const char* peer, std::string* error)
{
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0)
    {
        *error = failure("socket");
        return -1;
    }
    // Non-blocking, so that take can read until the device is empty.
    int device = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq request{};
    std::strncpy(request.ifr_name, kDeviceName, IFNAMSIZ - 1);
    // IFF_TUN gives bare IP packets and IFF_NO_PI leaves out the extra header, so the bytes read
    // at one end can be written unchanged into the other.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    bool made = device >= 0 && ::ioctl(device, TUNSETIFF, &request) == 0;
    if (!made)
        *error = failure("making a TUN device");
    if (made)
    {
        // The queue length shares a union with the flags, which TUNSETIFF has already used; the
        // device name stays in place.
        request.ifr_qlen = kDeviceQueue;
        ::ioctl(control, SIOCSIFTXQLEN, &request);
        made = setAddress(control, request, SIOCSIFADDR, local) &&
               setAddress(control, request, SIOCSIFDSTADDR, peer);
        if (!made)
            *error = failure("addressing the TUN device");
    }
    // Loopback too starts out down in a new namespace.
    made = made && bringUp(control, "lo", error) && bringUp(control, kDeviceName, error);
    ::close(control);
    if (!made && device >= 0)
    {
        ::close(device);
        device = -1;
    }
    return device;
}

} // namespace

std::unique_ptr<DelayedLink> DelayedLink::make(std::string* error)
{
    std::unique_ptr<DelayedLink> link(new DelayedLink());
    if (::geteuid() != 0)
    {
        *error = "a network namespace of its own needs root";
        return nullptr;
    }
    if (::unshare(CLONE_NEWNET) != 0)
    {
        *error = failure("unshare of the near namespace");
        return nullptr;
    }
    link->nearNamespace = openNamespaceOfThisThread();
    link->nearDevice = makeEnd(kNearAddress, kFarAddress, error);
    // On each early return the link's destructor closes the descriptors made so far; no thread is
    // running yet, so it skips the stop message.
    if (link->nearNamespace < 0 || link->nearDevice < 0)
        return nullptr;
    // Moves the thread on into a second new namespace; the near one lives on through its
    // descriptor.
    if (::unshare(CLONE_NEWNET) != 0)
    {
        *error = failure("unshare of the far namespace");
        return nullptr;
    }
    link->farNamespace = openNamespaceOfThisThread();
    link->farDevice = makeEnd(kFarAddress, kNearAddress, error);
    // Comes before the checks, so that the caller is back on the near side even when making the
    // far end failed.
    link->enter(link->nearNamespace);
    if (link->farNamespace < 0 || link->farDevice < 0)
        return nullptr;
    if (::pipe2(link->stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        *error = failure("pipe");
        return nullptr;
    }
    DelayedLink* self = link.get();
    // Started last, because relay reads the descriptors without a lock.
    link->relayThread = std::thread([self] { self->relay(); });
    return link;
}

DelayedLink::~DelayedLink()
{
    if (relayThread.joinable())
    {
        const char stop = 1;
        // One byte makes the read end ready, which wakes the relay even when it waits without a
        // timeout.
        while (::write(stopPipe[1], &stop, 1) < 0 && errno == EINTR)
        {
        }
        relayThread.join();
    }
    for (const int fd : {stopPipe[0], stopPipe[1], nearDevice, farDevice, farNamespace, nearNamespace})
        if (fd >= 0)
            ::close(fd);
}

void DelayedLink::setOneWayDelay(std::chrono::microseconds delay)
{
    std::lock_guard<std::mutex> lock(mutex);
    delayNs = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
}

void DelayedLink::setRate(std::uint64_t bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(mutex);
    rate = bytesPerSecond;
}

void DelayedLink::enter(int space) const
{
    // A thread that cannot go back would open its sockets on the wrong side of the link.
    if (::setns(space, CLONE_NEWNET) != 0)
        std::abort();
}

bool DelayedLink::take(Direction& direction, std::int64_t now)
{
    std::int64_t delay = 0;
    std::uint64_t bytesPerSecond = 0;
    {
        // Copied once for the whole batch: a changed setting affects packets read later, not those
        // already held.
        std::lock_guard<std::mutex> lock(mutex);
        delay = delayNs;
        bytesPerSecond = rate;
    }
    // Larger than the largest IPv4 packet (65535 bytes), as each read returns one packet and would
    // cut off what does not fit.
    std::vector<std::uint8_t> buffer(65536);
    for (;;)
    {
        const ssize_t n = ::read(direction.from, buffer.data(), buffer.size());
        // EAGAIN is the normal way out, once the device is empty.
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (n == 0)
            return false;
        std::int64_t leaves = now;
        if (bytesPerSecond > 0)
        {
            // On the line after the packets before it, for as long as its bytes take at the rate.
            const std::int64_t start = std::max(now, direction.lineFreeAt);
            // At 1,000,000 bytes a second, 1500 bytes take 1.5 ms: two such packets read at 0
            // leave at 1.5 and 3 ms, and with a delay of 10 ms are released at 11.5 and 13 ms.
            direction.lineFreeAt = start + static_cast<std::int64_t>(static_cast<double>(n) * 1e9 /
                                                                     static_cast<double>(bytesPerSecond));
            leaves = direction.lineFreeAt;
        }
        direction.held.push_back(
            Held{leaves + delay, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)});
    }
}

void DelayedLink::relay()
{
    Direction out{nearDevice, farDevice, {}, 0};
    Direction back{farDevice, nearDevice, {}, 0};
    for (;;)
    {
        std::int64_t now = steadyNanoseconds();
        std::int64_t next = INT64_MAX;
        // Looking at the fronts is enough because packets leave in arrival order. After the delay
        // is lowered, a newer packet may be due earlier but still waits behind the older ones.
        for (const Direction* d : {&out, &back})
            if (!d->held.empty())
                next = std::min(next, d->held.front().releaseAt);
        timespec timeout{};
        if (next != INT64_MAX)
        {
            // An overdue packet gives a wait of 0, as a negative timeout would be refused. A wait
            // of 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
            const std::int64_t wait = std::max<std::int64_t>(next - now, 0);
            timeout.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(wait % 1'000'000'000);
        }
        pollfd ready[3] = {{nearDevice, POLLIN, 0}, {farDevice, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::ppoll(ready, 3, next == INT64_MAX ? nullptr : &timeout, nullptr) < 0 && errno != EINTR)
            return;
        if (ready[2].revents != 0)
            return;
        // Read again because the sleep may have been long; the old value would make arrivals look
        // too early and leave due packets waiting.
        now = steadyNanoseconds();
        if ((ready[0].revents != 0 && !take(out, now)) || (ready[1].revents != 0 && !take(back, now)))
            return;
        for (Direction* d : {&out, &back})
        {
            while (!d->held.empty() && d->held.front().releaseAt <= now)
            {
                const std::vector<std::uint8_t>& packet = d->held.front().packet;
                // Written into the other end as if it had come in on its wire; a refused packet is lost,
                // as on a real link.
                if (::write(d->to, packet.data(), packet.size()) < 0 && errno == EINTR)
                    continue;
                d->held.pop_front();
            }
        }
    }
}

} // namespace brovanelle::test
