/*
 * Runs a loopback HTTP server on its own thread. The constructor binds and listens, then starts
 * serve(), which accepts one connection at a time and gives it to handle(), which reads the
 * request and behaves by mode. Test threads and the server thread share the mode, body and last
 * request line under the mutex, and the counters as atomics. The destructor's one pipe byte is not
 * read back, so it wakes each wait that polls the pipe and the thread can be joined.
 */
#include "tests/interface/LocalHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace brovanelle::test
{

namespace
{
// send() may take only part of the data, so it repeats from the first unsent byte. MSG_NOSIGNAL
// makes a closed connection return an error here; a SIGPIPE would end the whole test process.
bool sendAll(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size())
    {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}
} // namespace

LocalHttpServer::LocalHttpServer()
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int pipeEnds[2] = {-1, -1};
    // The address has port 0, so bind() takes a free port, and getsockname() writes the chosen one
    // back into the same struct.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("the local HTTP server could not listen");
    boundPort = ntohs(address.sin_port);
    wakeRead = pipeEnds[0];
    wakeWrite = pipeEnds[1];
    // Started last, because serve() reads the listener and the pipe at once.
    thread = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer()
{
    // Set before the byte is written, so that the woken thread finds it true. The descriptors are
    // closed only after the join, since the thread polls them until then.
    stopping = true;
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wakeWrite, &byte, 1);
    thread.join();
    ::close(listener);
    ::close(wakeRead);
    ::close(wakeWrite);
}

void LocalHttpServer::answerWith(const std::string& newBody)
{
    const std::lock_guard<std::mutex> hold(mutex);
    mode = Mode::answer;
    body = newBody;
}

void LocalHttpServer::setMode(Mode newMode)
{
    const std::lock_guard<std::mutex> hold(mutex);
    mode = newMode;
}

std::string LocalHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(boundPort) + path;
}

std::string LocalHttpServer::lastRequestLine() const
{
    const std::lock_guard<std::mutex> hold(mutex);
    return requestLine;
}

void LocalHttpServer::serve()
{
    while (!stopping)
    {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
            continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        handle(client);
        ::close(client);
    }
}

void LocalHttpServer::handle(int client)
{
    std::string request;
    char buffer[4096];
    // The headers may arrive in several pieces, so the blank line is searched for in the text
    // gathered so far.
    while (request.find("\r\n\r\n") == std::string::npos)
    {
        pollfd fds[2] = {{client, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        if (::poll(fds, 2, 10000) <= 0 || (fds[1].revents & POLLIN) != 0)
            return;
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    Mode current;
    std::string answer;
    {
        // Copied under the lock and sent without it: a test can change the mode during a long
        // answer, and the change applies to the next request.
        const std::lock_guard<std::mutex> hold(mutex);
        requestLine = request.substr(0, request.find("\r\n"));
        current = mode;
        answer = body;
    }
    // Raised after the request line is stored, so a test that sees the new count can read that
    // line.
    ++requestCount;

    switch (current)
    {
        case Mode::answer:
            sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
            return;
        case Mode::neverAnswer:
            if (waitForHangUp(client, -1))
                ++hangUpCount;
            return;
        case Mode::trickle:
            if (!sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 100000000\r\n\r\n{\"version\":\"0.2.0\",\"pad\":\""))
                return;
            for (;;)
            {
                // The pace of the endless body, fast enough that no low-speed limit ends it.
                if (waitForHangUp(client, 50))
                {
                    ++hangUpCount;
                    return;
                }
                // waitForHangUp() also returns false when the server stops, hence the check of the
                // flag.
                if (stopping || !sendAll(client, std::string(64, 'x')))
                    return;
            }
    }
}

bool LocalHttpServer::waitForHangUp(int client, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        int wait = -1;
        if (timeoutMs >= 0)
        {
            // Worked out again on each pass, so bytes from the client cannot extend the wait.
            wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
            if (wait <= 0)
                return false;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        if (::poll(fds, 2, wait) < 0 || (fds[1].revents & POLLIN) != 0)
            return false;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            char buffer[512];
            // Readable can mean data or a close: received bytes are dropped and the wait goes on,
            // while 0 or an error counts as the hang-up.
            if (::recv(client, buffer, sizeof(buffer), 0) <= 0)
                return true;
        }
    }
}

} // namespace brovanelle::test
