/*
 * Runs a pulseaudio child process and steers it with signals and pactl command lines, while a
 * TonePlayer feeds it samples from a thread of its own. The constructor sets this process's
 * environment before it calls start(), because clients find the server through those variables.
 * The pid is the shared state: a positive value means there is a child to signal and reap, and
 * end() resets it so that start() can launch another with the same modules. freeze() and thaw()
 * also keep a flag that pactl() checks.
 */
#include "tests/support/PulseServer.h"

#include "tests/support/Eventually.h"
#include "tests/support/RunCommand.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brovanelle::test
{

namespace
{
using namespace std::chrono_literals;

// Single quotes keep the shell from reading anything in the text. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A true result has also reaped the child, so its pid must not be waited for or signalled after
// that.
bool exited(pid_t child, std::chrono::milliseconds within)
{
    return eventually([&] { return waitpid(child, nullptr, WNOHANG) == child; }, within, 5ms);
}
} // namespace

// The paths are built from dir, which works because dir is declared before them and so is made
// first.
PulseServer::PulseServer(std::vector<std::string> modules)
    : runtime((dir.path() / "run").string()), config((dir.path() / "config").string()),
      startModules(std::move(modules))
{
    mkdir(runtime.c_str(), 0700);
    mkdir(config.c_str(), 0700);
    // Every PulseAudio client of this process, pactl included, looks for its server here.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (runtime + "/pulse").c_str(), 1);
    // A server named in this variable would win over the runtime folder, and the clients would
    // talk to that one instead.
    unsetenv("PULSE_SERVER");
    EXPECT_TRUE(start()) << "the test's PulseAudio server did not start";
}

PulseServer::~PulseServer()
{
    end();
}

bool PulseServer::start()
{
    if (pid > 0)
        return true;
    // With -n the default script is not read, so only the modules listed here are loaded. The idle
    // time of -1 keeps the server up while no client is connected.
    std::vector<std::string> arguments = {"pulseaudio",
                                          "-n",
                                          "--daemonize=no",
                                          "--exit-idle-time=-1",
                                          "--disallow-exit",
                                          "--log-target=file:" + (dir.path() / "pulse.log").string(),
                                          "-L",
                                          "module-native-protocol-unix"};
    for (const auto& module : startModules)
    {
        arguments.push_back("-L");
        arguments.push_back(module);
    }
    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0)
    {
        // The server goes with the test, even when the test dies; SIGKILL also ends a stopped process.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If it died between fork and
        // prctl, the child has a new parent by now and leaves by itself.
        if (getppid() != parent)
            _exit(1);
        // Set in the child alone, so the test process keeps its own home and configuration
        // folders.
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("HOME", dir.path().c_str(), 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        // The pointers refer to the strings in arguments, which must stay unchanged until execvp
        // has taken them.
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execvp("pulseaudio", argv.data());
        _exit(127);
    }
    if (pid < 0)
        return false;
    frozen = false;
    // The server counts as up when pactl info succeeds, not when the process exists. After a
    // timeout the pid is kept, so end() still cleans up.
    return eventually(
        [&]
        {
            int status = -1;
            pactl("info", &status);
            return status == 0;
        },
        10s, 20ms);
}

void PulseServer::end()
{
    if (pid <= 0)
        return;
    // A stopped process would leave SIGTERM pending and run into the five seconds, so it is
    // resumed first.
    kill(pid, SIGCONT);
    frozen = false;
    kill(pid, SIGTERM);
    if (!exited(pid, 5000ms))
    {
        kill(pid, SIGKILL);
        // SIGKILL can't be caught or ignored, so this wait needs no time limit.
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

void PulseServer::freeze()
{
    if (pid > 0)
    {
        kill(pid, SIGSTOP);
        // kill returns before every thread of the server has stopped: until then it may still answer
        // what the test asks next.
        int status = 0;
        // WUNTRACED makes waitpid report a stop as well as an exit; a signal that interrupts the
        // wait only repeats it.
        while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR)
        {
        }
    }
    frozen = true;
}

void PulseServer::thaw()
{
    if (pid > 0)
        kill(pid, SIGCONT);
    frozen = false;
}

std::string PulseServer::pactl(const std::string& arguments, int* status) const
{
    EXPECT_FALSE(frozen) << "pactl would wait for a stopped server";
    // The folders are named in the command itself, so it reaches this server even if another
    // PulseServer has changed the environment since. The arguments go to the shell unquoted, so
    // one string can hold several words; a caller quotes what must stay whole.
    return runCommand("XDG_RUNTIME_DIR=" + quoted(runtime) + " PULSE_RUNTIME_PATH=" +
                          quoted(runtime + "/pulse") + " pactl " + arguments + " 2>/dev/null",
                      status);
}

bool PulseServer::addNullSink(const std::string& arguments) const
{
    int status = -1;
    pactl("load-module module-null-sink " + arguments, &status);
    return status == 0;
}

bool PulseServer::setDefaultSink(const std::string& name) const
{
    int status = -1;
    pactl("set-default-sink " + quoted(name), &status);
    return status == 0;
}

TonePlayer::TonePlayer(const std::string& sink, int channelCount, double sampleRate, Signal samples,
                       const std::string& channelMap)
    : channels(channelCount), rate(sampleRate), signal(std::move(samples))
{
    pa_sample_spec spec = {};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.channels = static_cast<std::uint8_t>(channels);
    spec.rate = static_cast<std::uint32_t>(rate);
    pa_channel_map map = {};
    // A map that can't be parsed is treated like an empty one: the stream gets the default map.
    const bool haveMap = !channelMap.empty() && pa_channel_map_parse(&map, channelMap.c_str()) != nullptr;
    // A short buffer, so that the sink renders (and its monitor delivers) in small steps from the start.
    pa_buffer_attr buffer = {};
    // The largest value leaves a field to the server. Only the target length is fixed, at 50 ms:
    // for 48000 Hz stereo that is 2400 frames of 8 bytes, 19200 bytes.
    buffer.maxlength = buffer.prebuf = buffer.minreq = buffer.fragsize = static_cast<std::uint32_t>(-1);
    buffer.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50000, &spec));
    int error = 0;
    stream = pa_simple_new(nullptr, "Brovanelle test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec,
                           haveMap ? &map : nullptr, &buffer, &error);
    if (stream == nullptr)
    {
        failure = pa_strerror(error);
        return;
    }
    // Started last, as run() uses the stream without checking it.
    thread = std::thread([this] { run(); });
}

TonePlayer::~TonePlayer()
{
    running = false;
    // The thread looks at the flag between writes, so the join lasts as long as the write in
    // progress. The stream may be freed only after it.
    if (thread.joinable())
        thread.join();
    if (stream != nullptr)
        pa_simple_free(stream);
}

void TonePlayer::run()
{
    // The division is cut to whole frames: 44100 gives 441, 22050 gives 220.
    const int frames = static_cast<int>(rate / 100); // 10 ms a write
    std::vector<float> block(static_cast<std::size_t>(frames * channels));
    std::uint64_t position = 0;
    while (running)
    {
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                block[static_cast<std::size_t>(i * channels + c)] =
                    signal(c, position + static_cast<std::uint64_t>(i));
        int error = 0;
        // The write blocks while the server's buffer is full, which paces the loop without a
        // sleep.
        if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0)
            return; // the server went away
        // Counted from the start of the stream, so the signal runs on without a jump between
        // blocks.
        position += static_cast<std::uint64_t>(frames);
    }
}

// The captures are copies, since the function outlives this call. The phase comes from the frame
// number alone: at 48000 Hz, a 1000 Hz sine reaches its peak at frame 12, a quarter of its 48
// frames.
TonePlayer::Signal sineOn(int channel, double hz, float amplitude, double rate)
{
    return [=](int c, std::uint64_t frame)
    {
        if (channel >= 0 && c != channel)
            return 0.0f;
        return amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(frame) / rate));
    };
}

} // namespace brovanelle::test
