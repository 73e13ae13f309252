#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brovanelle::test
{

// A blocking TCP client socket on 127.0.0.1 or ::1, closed on destruction.
class LoopbackClient
{
public:
    LoopbackClient() = default;
    ~LoopbackClient();

    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // family: AF_INET (127.0.0.1) or AF_INET6 (::1).
    bool connectTo(int family, std::uint16_t port, std::string* error = nullptr);
    // Sets SO_LINGER to zero, so that closing resets the connection.
    void closeWithReset();
    void close();

    // Waits until readable, then reads what is there: > 0 bytes, 0 at end of stream, -1 on error or
    // when nothing came in time.
    long readSome(void* buffer, std::size_t size, std::chrono::milliseconds timeout);
    // Reads until end of stream or an error; false when it did not come within the timeout.
    bool readToEnd(std::uint64_t* total, std::chrono::milliseconds timeout);
    // Sends everything (blocking); false on error.
    bool sendAll(const void* data, std::size_t size);

    int fd() const { return socket; }

private:
    int socket = -1;
};

// A listening socket that holds a port the way another program would.
class PortHolder
{
public:
    // Binds [::]:port (dual stack), or an ephemeral port when port is 0.
    explicit PortHolder(std::uint16_t port = 0);
    ~PortHolder();

    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool holds() const { return socket >= 0; }
    std::uint16_t port() const { return bound; }
    void release();

private:
    int socket = -1;
    std::uint16_t bound = 0;
};

} // namespace brovanelle::test
