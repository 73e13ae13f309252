#pragma once

#include "tests/support/TempDir.h"

#include <atomic>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct pa_simple;

namespace brovanelle::test
{

// A PulseAudio server of the test's own: its runtime and configuration folders are private, so tests
// that run side by side never share a default sink. While it lives, the PulseAudio clients of this
// process (the capture, pactl, the tone player) talk to it. It runs as a child that dies with the test
// process, and it is never left stopped: the destructor resumes it before ending it.
class PulseServer
{
public:
    // `modules` are loaded at start, one "-L" argument each (for example "module-null-sink
    // sink_name=mix rate=44100"); the native protocol is always loaded.
    explicit PulseServer(std::vector<std::string> modules = {});
    ~PulseServer();

    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // True once the server answers; false when it did not within 10 s.
    bool start();
    // Ends the server (SIGTERM, then SIGKILL when it lingers) and waits for it.
    void end();
    // SIGSTOP and SIGCONT: a server that stops answering, and one that answers again.
    void freeze();
    void thaw();

    // Runs pactl against this server; its standard output. Not while the server is frozen.
    std::string pactl(const std::string& arguments, int* status = nullptr) const;
    // Loads a null sink ("sink_name=NAME" and the module's other arguments); true when it loaded.
    bool addNullSink(const std::string& arguments) const;
    bool setDefaultSink(const std::string& name) const;

    const std::string& runtimeFolder() const { return runtime; }

private:
    TempDir dir;
    std::string runtime, config;
    std::vector<std::string> startModules;
    pid_t pid = -1;
    bool frozen = false;
};

// Plays float samples into one sink of the test's server until it is destroyed. `sample(channel,
// frame)` gives each channel's samples; the server takes them at the sink's pace.
class TonePlayer
{
public:
    using Signal = std::function<float(int channel, std::uint64_t frame)>;

    // `channelMap` is PulseAudio's text form ("front-left,front-right"); empty for the default map.
    TonePlayer(const std::string& sink, int channels, double rate, Signal signal,
               const std::string& channelMap = {});
    ~TonePlayer();

    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // Whether the stream could be opened, and why not.
    bool isPlaying() const { return stream != nullptr; }
    const std::string& error() const { return failure; }

private:
    void run();

    const int channels;
    const double rate;
    const Signal signal;
    pa_simple* stream = nullptr;
    std::string failure; // set by the constructor only
    std::atomic<bool> running{true};
    std::thread thread;
};

// A sine of `hz` at `amplitude` on one channel (or every channel when `channel` is -1).
TonePlayer::Signal sineOn(int channel, double hz, float amplitude, double rate);

} // namespace brovanelle::test
