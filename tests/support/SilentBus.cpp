/*
 * Listens on a Unix socket and serves it from one thread that polls the listening socket, the
 * clients and the read end of a pipe. The destructor writes a byte to that pipe to end the loop
 * and joins the thread before it closes the descriptors the thread uses.
 */
#include "tests/support/SilentBus.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace brovanelle::test
{

SilentBus::SilentBus()
{
    const std::string path = folder.file("bus");
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its closing zero byte, which is copied with it.
    if (path.size() >= sizeof(address.sun_path) || pipe2(stopFds, O_CLOEXEC) != 0)
        return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listenFd, 16) != 0)
        return;
    busAddress = "unix:path=" + path;
    // Started only when everything is set up; after an earlier return there is no thread, and the
    // destructor just closes what was opened.
    listener = std::thread([this] { serve(); });
}

SilentBus::~SilentBus()
{
    if (listener.joinable())
    {
        const char stop = 's';
        if (write(stopFds[1], &stop, 1) != 1)
            shutdown(listenFd, SHUT_RDWR);
        listener.join();
    }
    for (const int fd : {listenFd, stopFds[0], stopFds[1]})
        if (fd >= 0)
            close(fd);
}

void SilentBus::serve()
{
    for (;;)
    {
        // Rebuilt each round: entries 0 and 1 are fixed and clients start at 2. A client accepted
        // in this round is first polled in the next.
        std::vector<pollfd> fds{{stopFds[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
        for (const int client : clients)
            fds.push_back({client, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if ((fds[0].revents & POLLIN) != 0)
            break;
        if ((fds[1].revents & POLLIN) != 0)
            if (const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); client >= 0)
            {
                clients.push_back(client);
                ++taken;
            }
        // What the clients send is read and dropped; a client that hung up is let go.
        for (std::size_t i = 2; i < fds.size(); ++i)
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                char buffer[512];
                if (read(fds[i].fd, buffer, sizeof(buffer)) <= 0)
                {
                    close(fds[i].fd);
                    // Found by value, because erasing shifts the positions in clients away from
                    // those in fds.
                    clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
                }
            }
    }
    for (const int client : clients)
        close(client);
}

} // namespace brovanelle::test
