// Runs one StreamServer the way the processor would, with a generated signal in place of a mix: a
// distinct sine in every channel at a chosen source rate and layout. Prints the status as one JSON line
// whenever what it shows changes, the engine's log lines as {"log": ...}, and takes commands on its
// standard input, one per line; "help" lists them (the table `commands` below).
//
// "sync" is answered with {"synced":N} (N counting the syncs) from the network thread, so once it
// arrives every command queued to the engine before it has run. "devices" shows each phone's name as the
// status does (valid UTF-8, controls replaced) and its bytes as the store keeps them in "nameHex".
//
// Options: see `usage`. Advertising is off unless asked for, so that a test never multicasts on the
// machine's interfaces.
//
// A test tool and a way to try the engine by hand; not part of either deliverable.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/AudioFifo.h"
#include "engine/security/TextEncoding.h"
#include "engine/server/PrintableText.h"
#include "engine/server/SocketServer.h"
#include "engine/server/StreamServer.h"
#include "engine/server/StreamServerImpl.h"
#include "engine/store/PairedDevice.h"
#include "engine/wire/WireFormat.h"
#include "tests/support/Json.h"
#include "tests/support/TestSignal.h"

namespace
{

using namespace brovanelle;
using test::jsonQuote;

// Held for one whole line at a time. The watcher thread, the command loop, the engine's log
// callback and the "sync" tasks all print, and without it their output could mix within a line.
std::mutex outputMutex;

void printLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Into a pipe, stdout is normally buffered in full, so a test waiting for this line would not
    // see it until the buffer filled up.
    std::fflush(stdout);
}

// Up to ten significant digits without trailing zeros: 12.5 stays 12.5, where std::to_string would
// give 12.500000. Large values may come out with an exponent, which JSON accepts.
std::string number(double value)
{
    std::ostringstream out;
    out.precision(10);
    out << value;
    return out.str();
}

// What a change is judged by: everything but the counters, times and queue depths, which move all the time.
std::string statusKey(const StreamServer::Status& s)
{
    // The key is only compared for equality and never parsed, so the separators just keep
    // neighbouring fields apart. A new status field whose change should print a line has to be
    // added here as well as in statusJson.
    std::string key = std::to_string(s.state) + "|" + std::to_string(s.port) + "|" + std::to_string(s.epoch) +
                      "|" + s.pairing.qrText + "|" + s.pairing.code + "|" + s.pairing.sas + "|" +
                      (s.pairing.open ? "1" : "0") + "|" + s.layoutName + "|" + std::to_string(s.channels) +
                      "|" + s.error + "|" + s.phoneNames;
    // Request 7 from "Anna" adds "|p7Anna", and a connected phone "Anna" that listens adds
    // "|fAnna1". A phone that arrives, leaves, or starts or stops listening therefore changes the
    // key.
    for (const auto& p : s.pending)
        key += "|p" + std::to_string(p.requestId) + p.name;
    for (const auto& p : s.phones)
        key += "|f" + p.name + (p.listening ? "1" : "0");
    return key;
}

// The object is put together by hand: every text goes through jsonQuote, while numbers and
// booleans are written bare.
std::string statusJson(const StreamServer::Status& s)
{
    std::string out = "{\"state\":" + jsonQuote(stateName(s.state)) + ",\"port\":" + std::to_string(s.port) +
                      ",\"advertised\":" + (s.advertised ? "true" : "false") +
                      ",\"epoch\":" + std::to_string(s.epoch) +
                      ",\"packetsSent\":" + std::to_string(s.packetsSent) +
                      ",\"packetsDropped\":" + std::to_string(s.packetsDropped) +
                      ",\"fifoDroppedFrames\":" + std::to_string(s.fifoDroppedFrames) +
                      ",\"staleDisconnects\":" + std::to_string(s.staleDisconnects) +
                      ",\"maxQueuedMs\":" + number(s.maxQueuedMs) + ",\"rttMs\":" + number(s.rttMs) +
                      ",\"phoneNames\":" + jsonQuote(s.phoneNames) +
                      ",\"pairing\":{\"open\":" + (s.pairing.open ? "true" : "false") +
                      ",\"uri\":" + jsonQuote(s.pairing.qrText) + ",\"code\":" + jsonQuote(s.pairing.code) +
                      ",\"sas\":" + jsonQuote(s.pairing.sas) +
                      ",\"secondsLeft\":" + number(s.pairingSecondsLeft) + "},\"pending\":[";
    // The comma goes before each element except the first, so an empty list gives [] and no comma
    // is left trailing.
    for (std::size_t i = 0; i < s.pending.size(); ++i)
        out += std::string(i ? "," : "") + "{\"id\":" + std::to_string(s.pending[i].requestId) +
               ",\"name\":" + jsonQuote(s.pending[i].name) + "}";
    out += "],\"phones\":[";
    for (std::size_t i = 0; i < s.phones.size(); ++i)
        out += std::string(i ? "," : "") + "{\"name\":" + jsonQuote(s.phones[i].name) +
               ",\"listening\":" + (s.phones[i].listening ? "true" : "false") +
               ",\"rttMs\":" + number(s.phones[i].rttMs) + ",\"queuedMs\":" + number(s.phones[i].queuedMs) +
               "}";
    out += "],\"layout\":" + jsonQuote(s.layoutName) + ",\"channels\":" + std::to_string(s.channels) +
           ",\"error\":" + jsonQuote(s.error) + "}";
    return out;
}

// The producer side of the FIFO: one thread, writing in real time what the source would.
class SignalSource
{
public:
    SignalSource(AudioFifo& target, double rate, std::uint64_t channelCount, std::uint8_t layout)
        : fifo(target), requestedRate(rate), requestedChannels(channelCount), requestedLayout(layout)
    {
        // The format is set before the thread exists, so the first block already has one. From
        // then on only the thread calls setFormat, which keeps format changes and writes in one
        // order on one thread.
        fifo.setFormat(channelCount, layout);
        thread = std::thread([this] { run(); });
    }

    ~SignalSource()
    {
        {
            // Setting the flag under the mutex means the thread cannot check it, find it false and
            // then miss the notification. The join has to finish before the members that run()
            // uses are destroyed.
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        wake.notify_all();
        thread.join();
    }

    // Takes effect on the thread's next round, about 2 ms later at most when the machine keeps up.
    // A single atomic is enough here, whereas a layout is two values that must be seen together
    // and so needs the mutex.
    void setRate(double hz) { requestedRate.store(hz); }
    void setLayout(std::uint64_t channelCount, std::uint8_t layout)
    {
        std::lock_guard<std::mutex> lock(mutex);
        requestedChannels = channelCount;
        requestedLayout = layout;
        formatChanged = true;
    }
    void setSilent(bool on) { silent.store(on); }
    // The count is stored, not added: a second burst that arrives before the thread has taken the
    // first replaces it.
    void burst(std::uint64_t frames) { burstFrames.store(frames); }

private:
    // Each round works out how many frames should exist since `start` and writes what is missing,
    // so a late wake-up is made good in the next block and no drift builds up. At 48000 Hz, 10 ms
    // after the start 480 frames are due in total; with 384 written, this round writes 96.
    void run()
    {
        using Clock = std::chrono::steady_clock;
        // Kept across rounds so that the sample memory is reused. Only the first channelCount
        // entries are filled and passed on.
        std::vector<std::vector<float>> buffers(AudioFifo::kSlots);
        std::vector<const float*> pointers(AudioFifo::kSlots);
        double rate = requestedRate.load();
        std::uint64_t channelCount = requestedChannels;
        auto start = Clock::now();
        std::uint64_t written = 0;
        // One phase per channel, carried from block to block and across rate changes, so that each
        // sine continues where it stopped. A jump would spread energy into the frequencies where
        // the tests look for other tones.
        double phase[AudioFifo::kSlots] = {};
        for (;;)
        {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The wait is both the pacing timer and the stop signal: it runs out after 2 ms in
                // normal operation and ends early only for `quit`. A new layout does not wake it
                // and is picked up at the next round.
                wake.wait_for(lock, std::chrono::milliseconds(2), [this] { return quit; });
                if (quit)
                    return;
                if (formatChanged)
                {
                    formatChanged = false;
                    channelCount = requestedChannels;
                    // Done before this round's write, so the next block already has the new
                    // channel count.
                    fifo.setFormat(channelCount, requestedLayout);
                }
            }
            if (requestedRate.load() != rate)
            {
                // The clock and the count restart together, because `written` was counted at the
                // old rate. Going from 44100 to 48000 Hz after 10 s would otherwise make 480000 -
                // 441000 = 39000 frames due at once, and going down would make the unsigned
                // subtraction below wrap around.
                rate = requestedRate.load();
                start = Clock::now();
                written = 0;
            }
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            // The cast drops the fraction of a frame, but since the total is always computed from
            // `start`, that fraction counts again in the next round and is not lost.
            std::uint64_t due = static_cast<std::uint64_t>(elapsed * rate) - written;
            // Reading and clearing in one step makes each burst play once, even if the command
            // loop stores a new one at the same moment.
            const std::uint64_t extra = burstFrames.exchange(0);
            const std::uint64_t frames = due + extra;
            if (frames == 0)
                continue;
            for (std::uint64_t c = 0; c < channelCount; ++c)
            {
                buffers[c].resize(frames);
                // The phase advance per frame: for channel 0, 250 Hz at 48000 Hz, it is 2π / 192,
                // a full period every 192 frames.
                const double step = 2.0 * M_PI * test::testToneHz(c) / rate;
                for (std::uint64_t i = 0; i < frames; ++i)
                {
                    buffers[c][i] =
                        silent.load() ? 0.0f : test::kTestToneAmplitude * float(std::sin(phase[c]));
                    // Wrapping to one turn keeps the phase small and so precise over long runs. It
                    // advances during silence too, so the tones come back as if they had never
                    // stopped.
                    phase[c] = std::fmod(phase[c] + step, 2.0 * M_PI);
                }
                pointers[c] = buffers[c].data();
            }
            // A burst is one block larger than what the FIFO has room for: it is dropped whole, as the
            // processor's would be, which raises the FIFO's overflow flag.
            fifo.write(pointers.data(), channelCount, frames);
            // Only the due frames are counted. With 96 due and a burst of 10000, the block has
            // 10096 frames but `written` grows by 96, so the steady signal keeps its schedule
            // afterwards.
            written += due;
        }
    }

    AudioFifo& fifo;
    std::atomic<double> requestedRate;
    std::atomic<bool> silent{false};
    std::atomic<std::uint64_t> burstFrames{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool quit = false;
    bool formatChanged = false;
    std::uint64_t requestedChannels;
    std::uint8_t requestedLayout;
    std::thread thread;
};

const char* const usage =
    "usage: engine_harness [--name NAME] [--port PORT] [--store PATH] [--rate HZ] [--layout ID]\n"
    "                      [--channels COUNT] [--advertise] [--pairing-window SECONDS] [--stale-ms MS]\n"
    "                      [--max-queue-ms MS] [--receiver-timeout-ms MS] [--max-connected COUNT]\n"
    "                      [--frames-per-packet FRAMES]\n"
    "Commands on standard input, one per line: type \"help\" for the list.\n";

struct Options
{
    StreamServer::Config config;
    std::uint8_t layout = LayoutId::stereo;
    std::uint64_t channels = 0; // 0: the layout's own count
};

// Returns false for an unknown option or one whose value is missing; main then prints the usage
// and exits with 2.
bool parseOptions(int argc, char** argv, Options& options)
{
    options.config.name = "Brovanelle test";
    options.config.advertise = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // Moves the loop index onto the value, so that the next round does not take it for an
        // option. It may be called only where `hasValue` holds, which is why --advertise, the one
        // option without a value, is tested before that check.
        auto value = [&] { return std::string(argv[++i]); };
        if (arg == "--advertise")
            options.config.advertise = true;
        else if (!hasValue)
            return false;
        else if (arg == "--name")
            options.config.name = value();
        else if (arg == "--port")
            options.config.port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (arg == "--store")
            options.config.storePath = value();
        else if (arg == "--rate")
            options.config.sourceRate = std::stod(value());
        else if (arg == "--layout")
            options.layout = static_cast<std::uint8_t>(std::stoul(value()));
        else if (arg == "--channels")
            options.channels = std::stoull(value());
        else if (arg == "--pairing-window")
            options.config.pairingWindowSec = std::stod(value());
        else if (arg == "--stale-ms")
            options.config.staleMs = std::stod(value());
        else if (arg == "--max-queue-ms")
            options.config.maxQueueMs = std::stod(value());
        else if (arg == "--receiver-timeout-ms")
            options.config.receiverTimeoutMs = std::stod(value());
        else if (arg == "--max-connected")
            options.config.maxConnected = std::stoull(value());
        else if (arg == "--frames-per-packet")
            options.config.framesPerPacket = static_cast<std::uint16_t>(std::stoul(value()));
        else
            return false;
    }
    // Resolved after the loop so that --layout and --channels can come in either order. A layout
    // for which channelsOfLayout gives 0 still gets one channel.
    if (options.channels == 0)
        options.channels = std::max<std::uint64_t>(1, channelsOfLayout(options.layout));
    return true;
}

// A name is whatever bytes the phone sent: quoted as they are, invalid UTF-8 would make invalid JSON.
std::string devicesJson(const std::vector<PairedDevice>& devices)
{
    // The id is printed as the 32 hexadecimal digits that "forget" takes.
    std::string out = "{\"devices\":[";
    for (std::size_t i = 0; i < devices.size(); ++i)
    {
        const std::string& name = devices[i].name;
        out += std::string(i ? "," : "") + "{\"id\":" + jsonQuote(hexEncode(devices[i].id.data(), 16)) +
               ",\"name\":" + jsonQuote(printableText(name)) +
               ",\"nameHex\":" + jsonQuote(hexEncode(name.data(), name.size())) + "}";
    }
    return out + "]}";
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h"))
    {
        std::fputs(usage, stdout);
        return 0;
    }
    if (!parseOptions(argc, argv, options))
    {
        std::fputs(usage, stderr);
        return 2;
    }
    // Declared before the source and the server and so destroyed after both, since each of them
    // works on it until its own end.
    AudioFifo fifo;
    // Copied out because `options.config` is moved into the engine below.
    const double sourceRate = options.config.sourceRate;
    SignalSource source(fifo, sourceRate, options.channels, options.layout);

    std::shared_ptr<StreamServer::Impl> engine = makeSocketServer(&fifo, std::move(options.config));
    // Set before the server is started, so that log lines from the start itself are printed too.
    engine->runSync(
        [&engine]
        { engine->onLog = [](const std::string& line) { printLine("{\"log\":" + jsonQuote(line) + "}"); }; });
    // For "sync" only: its commands hold no reference, and the server outlives the command loop.
    StreamServer::Impl* const network = engine.get();
    // `engine` is given away here, so the raw pointer has to be taken before this line.
    StreamServer server(std::move(engine));
    // Counted on the command loop when the task is posted. The task carries its own copy of the
    // number, so the network thread never touches this variable.
    std::uint64_t syncs = 0;
    // A failed start does not end the program: the line reports it and commands are still read.
    // The watcher starts later, so this line comes before any status line.
    const bool started = server.start();
    printLine(std::string("{\"started\":") + (started ? "true" : "false") + "}");

    std::atomic<bool> quit{false};
    std::mutex statusMutex;
    std::condition_variable statusWake;
    // Guarded by statusMutex; set by requestStatus and cleared by the watcher.
    bool printNow = false;
    // Compares a fresh snapshot with the last printed one about every 10 ms, so a state that comes
    // and goes between two rounds is not printed. The first round always prints, because a key
    // contains separators and never equals the empty lastKey.
    std::thread watcher(
        [&]
        {
            std::string lastKey;
            // Held except while waiting, so a request cannot slip in between the check of printNow
            // and its reset and get lost.
            std::unique_lock<std::mutex> lock(statusMutex);
            while (!quit.load())
            {
                statusWake.wait_for(lock, std::chrono::milliseconds(10),
                                    [&] { return printNow || quit.load(); });
                const StreamServer::Status s = server.status();
                const std::string key = statusKey(s);
                if (key != lastKey || printNow)
                {
                    lastKey = key;
                    printNow = false;
                    printLine(statusJson(s));
                }
            }
        });
    // Only raises the flag; the watcher does the printing. The answer to "status" can thus come
    // after the output of later commands, and several requests made before it wakes share one
    // line.
    auto requestStatus = [&]
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        printNow = true;
        statusWake.notify_all();
    };

    // Every command the harness takes, in the order "help" lists them.
    struct Command
    {
        const char* name;
        const char* arguments;
        const char* does;
        // Null for "help" and "stop", which the command loop handles itself; they are in the table
        // only to be listed.
        std::function<void(std::istringstream&)> run;
    };
    // The one place to add a command, as both the lookup and the help text read this table. The
    // functions hold references to main's locals and run only on the command loop's thread.
    const std::vector<Command> commands = {
        {"open-pairing", "", "opens the pairing window (QR code and six-digit code)",
         [&](std::istringstream&) { server.openPairing(); }},
        {"close-pairing", "", "closes the pairing window",
         [&](std::istringstream&) { server.closePairing(); }},
        {"approve", "ID", "pairs the phone waiting for approval with that request id",
         [&](std::istringstream& in)
         {
             // The id is the one shown under "pending" in the status. Without a readable number it
             // stays 0.
             std::uint64_t id = 0;
             in >> id;
             server.respondToPairing(id, true);
         }},
        {"deny", "ID", "refuses the phone waiting for approval with that request id",
         [&](std::istringstream& in)
         {
             std::uint64_t id = 0;
             in >> id;
             server.respondToPairing(id, false);
         }},
        {"forget", "HEX", "forgets the paired phone with that id (32 hexadecimal digits)",
         [&](std::istringstream& in)
         {
             std::string hex;
             in >> hex;
             DeviceId id{};
             if (hexDecode(hex, id.data(), id.size()))
                 server.forgetDevice(id);
         }},
        {"devices", "", "prints the paired phones",
         [&](std::istringstream&) { printLine(devicesJson(server.pairedDevices())); }},
        {"rate", "HZ", "changes the source's sample rate",
         [&](std::istringstream& in)
         {
             double hz = 0;
             in >> hz;
             // Both have to be told: the source paces itself and tunes its sines by the rate, and
             // the FIFO's format holds only the channel count and layout, so the engine gets the
             // rate separately.
             source.setRate(hz);
             server.setSourceRate(hz);
         }},
        {"layout", "ID [CHANNELS]", "changes the source's layout (and its channel count)",
         [&](std::istringstream& in)
         {
             // Read as a wider type because a stream reads a std::uint8_t as one character: "12"
             // would give the code of '1', 49.
             unsigned id = 0;
             // Stays 0 when CHANNELS is left out, which selects the layout's own count below.
             std::uint64_t count = 0;
             in >> id >> count;
             if (count == 0)
                 count = std::max<std::uint64_t>(1, channelsOfLayout(static_cast<std::uint8_t>(id)));
             source.setLayout(count, static_cast<std::uint8_t>(id));
         }},
        {"silence", "on|off", "makes the source play silence, or its tones again",
         [&](std::istringstream& in)
         {
             std::string value;
             in >> value;
             // Anything but "on", a missing value included, means off.
             source.setSilent(value == "on");
         }},
        {"offline", "on|off", "tells the engine that the source renders faster than real time, or not",
         [&](std::istringstream& in)
         {
             std::string value;
             in >> value;
             server.setNonRealtime(value == "on");
         }},
        {"burst", "FRAMES", "writes that many frames at once beside the steady signal",
         [&](std::istringstream& in)
         {
             std::uint64_t frames = 0;
             in >> frames;
             source.burst(frames);
         }},
        {"status", "", "prints the status now", [&](std::istringstream&) { requestStatus(); }},
        {"sync", "", "answers {\"synced\":N} once the engine has run every command before it",
         [&](std::istringstream&)
         { network->post([n = ++syncs] { printLine("{\"synced\":" + std::to_string(n) + "}"); }); }},
        {"help", "", "prints this list", nullptr},
        {"stop", "", "stops the server and ends the program", nullptr},
    };
    auto printHelp = [&]
    {
        std::string out = "{\"help\":[";
        for (std::size_t i = 0; i < commands.size(); ++i)
            out += std::string(i ? "," : "") + "{\"command\":" + jsonQuote(commands[i].name) +
                   ",\"arguments\":" + jsonQuote(commands[i].arguments) +
                   ",\"does\":" + jsonQuote(commands[i].does) + "}";
        printLine(out + "]}");
    };

    std::string line;
    // End of input stops the harness just as "stop" does, so it also ends when a test closes the
    // pipe.
    while (std::getline(std::cin, line))
    {
        std::istringstream in(line);
        std::string name;
        in >> name;
        if (name == "stop")
            break;
        if (name == "help")
        {
            printHelp();
            continue;
        }
        const auto command =
            std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return name == c.name; });
        // An empty line finds no command and is passed over without an error.
        if (command != commands.end() && command->run)
            command->run(in);
        else if (!name.empty())
            printLine("{\"error\":" + jsonQuote("unknown command: " + name) + "}");
    }
    // The watcher calls server.status(), so it must have ended before the server is destroyed on
    // return from main. If the notification falls between its check and its wait, the 10 ms
    // timeout still lets it see `quit`.
    quit.store(true);
    statusWake.notify_all();
    watcher.join();
    printLine("{\"stopped\":true}");
    return 0;
}
