#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace brovanelle::test
{

// A small HTTP/1.1 server on 127.0.0.1 (a port the system chooses) for the update check's tests. It
// serves one connection at a time, the same way for every request:
// - answer: "200 OK" with the body, then closes;
// - neverAnswer: reads the request and sends nothing until the client hangs up;
// - trickle: sends the headers of an endless body, then 64 bytes every 50 ms until the client hangs up.
class LocalHttpServer
{
public:
    enum class Mode
    {
        answer,
        neverAnswer,
        trickle
    };

    LocalHttpServer();
    ~LocalHttpServer();

    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    void answerWith(const std::string& body);
    void setMode(Mode mode);

    // "http://127.0.0.1:<port><path>".
    std::string url(const std::string& path) const;
    std::uint16_t port() const { return boundPort; }

    // Requests read so far, and connections the client closed while the server still held them.
    int requests() const { return requestCount.load(); }
    int hangUps() const { return hangUpCount.load(); }
    std::string lastRequestLine() const;

private:
    void serve();
    void handle(int client);
    // Waits until the client closes or the server stops; true when the client closed.
    bool waitForHangUp(int client, int timeoutMs);

    int listener = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::uint16_t boundPort = 0;
    std::atomic<int> requestCount{0};
    std::atomic<int> hangUpCount{0};
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    Mode mode = Mode::answer; // guarded by mutex
    std::string body;         // guarded by mutex
    std::string requestLine;  // guarded by mutex
    std::thread thread;
};

} // namespace brovanelle::test
