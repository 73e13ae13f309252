// The standalone program's own cost while it waits in the tray. The built program runs as a user runs it:
// on the X display of DISPLAY (a fresh Xvfb: bench/run-bench-program.sh starts one) with trayer as its
// tray host, in a home folder of its own, and with a PulseAudio server of the benchmark's own playing a
// 1 kHz sine into its default sink. Its CPU time per second is measured in four states, each over the
// same seconds as a `parec` recording the same sink's monitor:
//   - not sharing, window shown, then closed to the tray;
//   - sharing (started from the tray menu) to one listening phone, a simulated phone paired beforehand
//     that reads all the while, window hidden, then shown again by a click on the icon.
// The figures: the program's time with the window hidden as a multiple of parec's, and what showing the
// window adds to it (the meters' repaints). CPU time is read per thread from the kernel's scheduler
// statistics (/proc/PID/task/*/schedstat, in nanoseconds): per process it moves far less with the load
// of other work on the machine than wall time does, and parec in the same seconds is the yardstick of
// what recording that sound costs. `--threads` adds the program's own threads of the last run.
//
//   bench_program [--runs N] [--seconds S] [--threads]

#include "bench/BenchRuns.h"
#include "tests/app/DesktopSession.h"
#include "tests/app/RunningProgram.h"
#include "tests/support/BackgroundProgram.h"
#include "tests/support/Eventually.h"
#include "tests/support/PulseServer.h"
#include "tests/support/SimulatedPhone.h"
#include "tests/support/TempDir.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using brovanelle::bench::Figures;
using brovanelle::test::chooseMenuRow;
using brovanelle::test::iconCentre;
using brovanelle::test::openTrayMenu;
using brovanelle::test::ProgramUser;
using brovanelle::test::RunningProgram;
using brovanelle::test::trayMenuRows;
using Clock = std::chrono::steady_clock;

// One thread's CPU time so far and how often it went to sleep.
struct ThreadTimes
{
    std::string name;
    std::uint64_t cpuNs = 0;
    std::uint64_t sleeps = 0; // voluntary context switches
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::map<int, ThreadTimes> threadTimes(pid_t pid)
{
    std::map<int, ThreadTimes> threads;
    std::error_code failed;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed))
    {
        const std::string task = entry.path().string();
        ThreadTimes times;
        std::istringstream(readFile(task + "/schedstat")) >> times.cpuNs;
        times.name = readFile(task + "/comm");
        if (!times.name.empty() && times.name.back() == '\n')
            times.name.pop_back();
        std::istringstream status(readFile(task + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                times.sleeps = std::stoull(line.substr(std::strlen("voluntary_ctxt_switches:")));
        threads[std::stoi(entry.path().filename().string())] = times;
    }
    return threads;
}

// What a process did between two readings: ms of CPU per second, and per thread (a thread that began
// in between counts from 0; one that ended in between is not counted).
struct Usage
{
    double msPerSecond = 0.0;
    double sleepsPerSecond = 0.0;
    struct Thread
    {
        std::string name;
        double msPerSecond = 0.0;
        double sleepsPerSecond = 0.0;
    };
    std::vector<Thread> threads; // largest first
};

Usage usageBetween(const std::map<int, ThreadTimes>& before, const std::map<int, ThreadTimes>& after,
                   double seconds)
{
    Usage usage;
    for (const auto& [tid, times] : after)
    {
        const auto earlier = before.find(tid);
        const std::uint64_t cpu = times.cpuNs - (earlier != before.end() ? earlier->second.cpuNs : 0);
        const std::uint64_t sleeps = times.sleeps - (earlier != before.end() ? earlier->second.sleeps : 0);
        const double ms = static_cast<double>(cpu) / 1e6 / seconds;
        usage.msPerSecond += ms;
        usage.sleepsPerSecond += static_cast<double>(sleeps) / seconds;
        usage.threads.push_back(
            {times.name + " (" + std::to_string(tid) + ")", ms, static_cast<double>(sleeps) / seconds});
    }
    std::sort(usage.threads.begin(), usage.threads.end(),
              [](const auto& a, const auto& b) { return a.msPerSecond > b.msPerSecond; });
    return usage;
}

std::string loadAverage()
{
    std::istringstream fields(readFile("/proc/loadavg"));
    std::string one, five, fifteen;
    fields >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

enum State
{
    notSharingShown,
    notSharingShownMoving,
    notSharingHidden,
    sharingHidden,
    sharingShown,
    stateCount
};

const char* const stateNames[stateCount] = {
    "not sharing, window shown",           "the same, the tone's level moving",  "not sharing, window hidden",
    "sharing to one phone, window hidden", "sharing to one phone, window shown",
};

struct Measured
{
    Usage program;
    Usage parec;
};

// Opens the tray menu with a right click and chooses Start Sharing, as a user does.
bool startSharingFromTheTray(const RunningProgram& program)
{
    const auto menu = openTrayMenu(program);
    return menu && chooseMenuRow(program, *menu, trayMenuRows("Not sharing", false), "Start Sharing");
}

// The pointer where no window is, as while the user works in another program: over the icon it would
// bring up its tip, over the window it would light what it points at.
void parkPointer()
{
    const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
    brovanelle::test::pointAt({screen.getRight() - 5, screen.getY() + 5});
}

// Reads both processes over the same seconds.
Measured measure(pid_t program, pid_t parec, double seconds)
{
    const auto programBefore = threadTimes(program);
    const auto parecBefore = threadTimes(parec);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto programAfter = threadTimes(program);
    const auto parecAfter = threadTimes(parec);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return {usageBetween(programBefore, programAfter, elapsed),
            usageBetween(parecBefore, parecAfter, elapsed)};
}

// What has just changed settles first: the editor's height, the audio device, the first packets.
constexpr auto kSettle = 3s;

// One run of the program through the four states; false (with the reason on stderr) when a step failed.
bool runOnce(double seconds, std::array<Measured, stateCount>& measured)
{
    const auto fail = [](const char* step)
    {
        std::fprintf(stderr, "bench_program: %s\n", step);
        return false;
    };
    brovanelle::test::PulseServer pulse({"module-null-sink sink_name=mix rate=44100"});
    if (!pulse.setDefaultSink("mix"))
        return fail("the sound server did not start");
    // A steady sine; for one state its level moves (between about -15 and -5 dB, twice a second), so that the
    // meters have something new to draw at every tick.
    std::atomic<bool> moving{false};
    const auto sine = brovanelle::test::sineOn(-1, 1000.0, 0.5f, 44100.0);
    brovanelle::test::TonePlayer tone(
        "mix", 2, 44100.0,
        [&](int channel, std::uint64_t frame)
        {
            if (!moving.load(std::memory_order_relaxed))
                return sine(channel, frame);
            const double swing = std::sin(2.0 * M_PI * 2.0 * double(frame) / 44100.0);
            return sine(channel, frame) * static_cast<float>(0.75 + 0.4 * swing);
        });
    if (!tone.isPlaying())
        return fail(("the sine does not play: " + tone.error()).c_str());
    brovanelle::test::BackgroundProgram parec({"parec", "-d", "mix.monitor"}, {});
    if (!parec.started())
        return fail("parec did not start");

    if (brovanelle::test::trayHostRuns())
        return fail("another tray host runs on this display: give the benchmark a display of its own");
    if (!brovanelle::test::makeWindowManagerAtoms())
        return fail("no X display (DISPLAY)");
    brovanelle::test::TrayHost trayHost;
    if (!trayHost.running())
        return fail("trayer did not start");

    ProgramUser user;
    brovanelle::test::SimulatedPhone phone("Benchmark phone");
    phone.decodeSamples = false;
    if (std::string error; !user.pairBeforehand({&phone}, error))
        return fail(("pairing the phone beforehand failed: " + error).c_str());
    RunningProgram program(user);
    const auto inTray = [&]
    {
        const auto icon = program.trayIcon();
        return icon && icon->geometry.viewable && icon->geometry.screenArea.getWidth() == 22;
    };
    if (!program.started() || !program.mainWindowShown(true) ||
        !brovanelle::test::eventually(inTray, 10s, 10ms))
        return fail(("the program did not come up: " + program.output()).c_str());
    // The first diagnostic line is written once the capture has started and the editor has its height.
    if (!brovanelle::test::eventually(
            [&]
            {
                return brovanelle::test::readText(user.dataFolder() + "/Logs/standalone.log").find('\n') !=
                       std::string::npos;
            },
            10s, 10ms))
        return fail("the program wrote no diagnostic line");

    parkPointer();
    std::this_thread::sleep_for(kSettle);
    measured[notSharingShown] = measure(program.pid(), parec.processId(), seconds);
    moving = true;
    std::this_thread::sleep_for(kSettle);
    measured[notSharingShownMoving] = measure(program.pid(), parec.processId(), seconds);
    moving = false;

    const auto window = program.mainWindow();
    if (!window || !brovanelle::test::requestClose(window->id) || !program.mainWindowShown(false))
        return fail("the window did not close to the tray");
    std::this_thread::sleep_for(kSettle);
    measured[notSharingHidden] = measure(program.pid(), parec.processId(), seconds);

    if (!startSharingFromTheTray(program))
        return fail("Start Sharing could not be chosen from the tray menu");
    parkPointer();
    std::vector<int> ports;
    if (!brovanelle::test::eventually([&] { return !(ports = program.listeningPorts()).empty(); }, 10s, 10ms))
        return fail("the program does not listen");
    std::string error;
    if (!phone.connectAndAuthenticate(static_cast<std::uint16_t>(ports.front()), &error) || !phone.listen(0))
        return fail(("the phone could not listen: " + error).c_str());
    std::atomic<bool> stopReading{false};
    std::thread reader(
        [&]
        {
            // As a phone does: every packet is read as it comes (and forgotten), PINGs answered.
            phone.readUntil(
                [&]
                {
                    if (phone.audio.size() > 200)
                        phone.audio.clear();
                    return stopReading.load();
                },
                std::chrono::milliseconds(600000));
        });
    std::this_thread::sleep_for(kSettle);
    measured[sharingHidden] = measure(program.pid(), parec.processId(), seconds);

    const bool shown = brovanelle::test::clickUntil(
        iconCentre(program), 1, [&] { return program.mainWindowViewable(); }, 10s);
    if (shown)
    {
        parkPointer();
        std::this_thread::sleep_for(kSettle);
        measured[sharingShown] = measure(program.pid(), parec.processId(), seconds);
    }
    const bool stillListening = !phone.isClosed();
    program.signal(SIGTERM);
    program.waitForExit(10s);
    stopReading = true;
    reader.join();
    if (!shown)
        return fail("a click on the icon did not show the window");
    if (!stillListening)
        return fail(("the phone was dropped: " + phone.closeReason()).c_str());
    return true;
}

int usage(const char* name)
{
    std::fprintf(stderr, "usage: %s [--runs N] [--seconds S] [--threads]\n", name);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 1;
    double seconds = 15.0;
    bool showThreads = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--threads") == 0)
            showThreads = true;
        else
            return usage(argv[0]);
    }
    if (runs < 1 || seconds <= 0.0)
        return usage(argv[0]);

    juce::ScopedJuceInitialiser_GUI juce;
    const std::string loadBefore = loadAverage();
    std::array<Figures, stateCount> programMs, parecMs, wakes;
    Figures hiddenRatio, sharingRatio, shownAdds, sharingShownAdds, movingAdds;
    std::array<Measured, stateCount> last;
    int completed = 0;
    for (int r = 0; r < runs; ++r)
    {
        std::array<Measured, stateCount> measured;
        if (!runOnce(seconds, measured))
            continue;
        ++completed;
        last = measured;
        for (int s = 0; s < stateCount; ++s)
        {
            programMs[s].add(measured[s].program.msPerSecond);
            parecMs[s].add(measured[s].parec.msPerSecond);
            wakes[s].add(measured[s].program.sleepsPerSecond);
        }
        hiddenRatio.add(measured[notSharingHidden].program.msPerSecond /
                        measured[notSharingHidden].parec.msPerSecond);
        sharingRatio.add(measured[sharingHidden].program.msPerSecond /
                         measured[sharingHidden].parec.msPerSecond);
        shownAdds.add(measured[notSharingShown].program.msPerSecond -
                      measured[notSharingHidden].program.msPerSecond);
        sharingShownAdds.add(measured[sharingShown].program.msPerSecond -
                             measured[sharingHidden].program.msPerSecond);
        movingAdds.add(measured[notSharingShownMoving].program.msPerSecond -
                       measured[notSharingShown].program.msPerSecond);
    }

    std::printf("the standalone program's CPU time beside parec recording the same monitor, %.0f s per state",
                seconds);
    if (completed > 1)
        std::printf(" (min / median / max of %d runs)", completed);
    std::printf("\nload average (1, 5, 15 min) before: %s, after: %s\n", loadBefore.c_str(),
                loadAverage().c_str());
    if (completed == 0)
    {
        std::printf("no run completed\ngoals: 0 met, 4 missed\n");
        return 0;
    }
    std::printf("\n%-38s %-24s %-24s %s\n", "state", "program ms/s", "parec ms/s", "program wake-ups/s");
    for (int s = 0; s < stateCount; ++s)
        std::printf("%-38s %-24s %-24s %s\n", stateNames[s], programMs[s].format("%.1f").c_str(),
                    parecMs[s].format("%.1f").c_str(), wakes[s].format("%.0f").c_str());

    struct Goal
    {
        const char* name;
        const Figures& figures;
        const char* format;
        double limit;
        const char* goal;
    };
    const Goal goals[] = {
        {"not sharing, window hidden, x parec", hiddenRatio, "%.2f", 2.0, "<= 2"},
        {"sharing to one phone, window hidden, x parec", sharingRatio, "%.2f", 4.0, "<= 4"},
        {"not sharing, the window shown adds, ms/s", shownAdds, "%.1f", 10.0, "<= 10"},
        {"sharing, the window shown adds, ms/s", sharingShownAdds, "%.1f", 10.0, "<= 10"},
    };
    int met = 0;
    std::printf("\n%-46s %-24s %s\n", "figure", "measured", "goal");
    std::printf("%-46s %-24s %s\n", "the meters' moving level adds, ms/s", movingAdds.format("%.1f").c_str(),
                "-");
    for (const Goal& goal : goals)
    {
        auto sorted = goal.figures.values;
        std::sort(sorted.begin(), sorted.end());
        const bool ok = sorted[sorted.size() / 2] <= goal.limit;
        met += ok ? 1 : 0;
        std::printf("%-46s %-24s %-8s %s\n", goal.name, goal.figures.format(goal.format).c_str(), goal.goal,
                    ok ? "met" : "missed");
    }

    if (showThreads)
        for (int s = 0; s < stateCount; ++s)
        {
            std::printf("\nthreads of the last run, %s\n", stateNames[s]);
            for (const auto& thread : last[s].program.threads)
                if (thread.msPerSecond >= 0.05)
                    std::printf("  %-36s %6.2f ms/s %6.0f wake-ups/s\n", thread.name.c_str(),
                                thread.msPerSecond, thread.sleepsPerSecond);
        }
    std::printf("\ngoals: %d met, %d missed\n", met, 4 - met);
    return 0;
}
