// The loopback backend on the PulseAudio client library: it records the monitor of the default sink.
// Only the client protocol is used, so it runs unchanged on PipeWire's PulseAudio server.
//
// Each session has its own main loop and context, driven by the capture thread alone: no libpulse
// thread, no lock. Requests are asynchronous and the backend runs the loop in slices of at most 5 ms
// while it waits for an answer, so a server that stops answering holds an open only until `keepRunning`
// is cleared or kAnswerLimit has passed; while recording, the device check waits for nothing. Each pass
// of the recording waits in the loop's poll until the stream has audio, the answer of a device check
// comes or the capture's next silence fill or check is due; a wake pipe in the same poll lets the
// capture's stop end that wait at once.
#include "platform/LoopbackBackend.h"
#include "platform/linux/WakePipe.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <climits>
#include <functional>

namespace brovanelle::platform
{

namespace
{
using Clock = std::chrono::steady_clock;

// Longer than the 5 s for which the capture's start waits for its first open, so that a server that
// hangs during that open is reported as not responding rather than as a failed step.
constexpr auto kAnswerLimit = std::chrono::seconds(8);
constexpr int kSliceMicroseconds = 5000;
constexpr pa_usec_t kBufferMicroseconds = 200000;  // what the server may hold for the stream
constexpr pa_usec_t kFragmentMicroseconds = 10000; // how often it sends what it recorded

Speaker speakerOf(pa_channel_position_t position)
{
    switch (position)
    {
        case PA_CHANNEL_POSITION_FRONT_LEFT:
            return Speaker::frontLeft;
        case PA_CHANNEL_POSITION_FRONT_RIGHT:
            return Speaker::frontRight;
        case PA_CHANNEL_POSITION_MONO:
        case PA_CHANNEL_POSITION_FRONT_CENTER:
            return Speaker::frontCentre;
        case PA_CHANNEL_POSITION_LFE:
            return Speaker::lowFrequency;
        case PA_CHANNEL_POSITION_REAR_LEFT:
            return Speaker::backLeft;
        case PA_CHANNEL_POSITION_REAR_RIGHT:
            return Speaker::backRight;
        case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
            return Speaker::frontLeftOfCentre;
        case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
            return Speaker::frontRightOfCentre;
        case PA_CHANNEL_POSITION_REAR_CENTER:
            return Speaker::backCentre;
        case PA_CHANNEL_POSITION_SIDE_LEFT:
            return Speaker::sideLeft;
        case PA_CHANNEL_POSITION_SIDE_RIGHT:
            return Speaker::sideRight;
        case PA_CHANNEL_POSITION_TOP_CENTER:
            return Speaker::topCentre;
        case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
            return Speaker::topFrontLeft;
        case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
            return Speaker::topFrontCentre;
        case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
            return Speaker::topFrontRight;
        case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
            return Speaker::topBackLeft;
        case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
            return Speaker::topBackCentre;
        case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
            return Speaker::topBackRight;
        default:
            return Speaker::other;
    }
}

// The sample formats read as they are; a 24-bit sample in a 32-bit container is recorded as 32-bit
// (the server shifts it up, losslessly) and read as int32. Everything else is not supported.
SampleFormat sampleFormatOf(pa_sample_format_t format)
{
    switch (format)
    {
        case PA_SAMPLE_FLOAT32LE:
            return SampleFormat::float32;
        case PA_SAMPLE_S16LE:
            return SampleFormat::int16;
        case PA_SAMPLE_S24LE:
            return SampleFormat::int24;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S24_32LE:
            return SampleFormat::int32;
        default:
            return SampleFormat::unsupported;
    }
}

pa_sample_format_t recordedFormat(pa_sample_format_t format)
{
    return format == PA_SAMPLE_S24_32LE ? PA_SAMPLE_S32LE : format;
}

class PulseLoopbackBackend final : public LoopbackBackend
{
public:
    explicit PulseLoopbackBackend(const std::atomic<bool>& running) : keepRunning(running) {}
    ~PulseLoopbackBackend() override { endSession(); }

    bool openDeviceList(SystemCode& code) override
    {
        loop = pa_mainloop_new();
        if (loop == nullptr)
            return failWith(code, PA_ERR_INTERNAL);
        if (wakePipe.isOpen())
        {
            auto* api = pa_mainloop_get_api(loop);
            wakeEvent = api->io_new(
                api, wakePipe.readEnd(), PA_IO_EVENT_INPUT,
                [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* user)
                { static_cast<const WakePipe*>(user)->drain([](unsigned char) {}); },
                &wakePipe);
        }
        context = pa_context_new(pa_mainloop_get_api(loop), "Brovanelle");
        if (context == nullptr)
            return failWith(code, PA_ERR_INTERNAL);
        // Never start a server of our own: the capture records the one the user runs.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return failWith(code, contextError());
        const bool ready = waitUntil(
            [&]
            {
                const auto state = pa_context_get_state(context);
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            });
        if (ready && pa_context_get_state(context) == PA_CONTEXT_READY)
            return true;
        return failWith(code, ready ? contextError() : PA_ERR_TIMEOUT);
    }

    bool findDefaultDevice(std::string& id) override { return defaultSinkName(id) && !id.empty(); }

    bool activateDevice(const std::string& id, SystemCode& code) override
    {
        bool answered = false;
        bool found = false;
        std::function<void(const pa_sink_info*, int)> take = [&](const pa_sink_info* info, int eol)
        {
            if (info != nullptr)
            {
                found = true;
                monitorSource = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
                spec = info->sample_spec;
                map = info->channel_map;
            }
            if (eol != 0)
                answered = true;
        };
        auto* operation = pa_context_get_sink_info_by_name(
            context, id.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* user)
            { (*static_cast<std::function<void(const pa_sink_info*, int)>*>(user))(info, eol); },
            &take);
        if (!finish(operation, answered))
            return failWith(code, answered ? contextError() : PA_ERR_TIMEOUT);
        if (!found || monitorSource.empty())
            return failWith(code, PA_ERR_NOENTITY);
        return true;
    }

    bool readMixFormat(MixFormat& format, SystemCode& code) override
    {
        if (!pa_sample_spec_valid(&spec) || !pa_channel_map_valid(&map) || map.channels != spec.channels)
            return failWith(code, PA_ERR_INVALID);
        std::vector<Speaker> speakers;
        for (unsigned c = 0; c < map.channels; ++c)
            speakers.push_back(speakerOf(map.map[c]));
        recorded = spec;
        recorded.format = recordedFormat(spec.format);
        format.format = sampleFormatOf(spec.format);
        format.channels = spec.channels;
        format.bytesPerSample = static_cast<int>(pa_sample_size(&recorded));
        format.frameBytes = static_cast<int>(pa_frame_size(&recorded));
        format.rate = spec.rate;
        format.order = speakerOrder(speakers);
        return true;
    }

    bool startCapture(const MixFormat&, SystemCode& code) override
    {
        stream = pa_stream_new(context, "Loopback", &recorded, &map);
        if (stream == nullptr)
            return failWith(code, contextError());
        pa_buffer_attr attributes = {};
        attributes.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferMicroseconds, &recorded));
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMicroseconds, &recorded));
        attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
        // The stream stays on this sink's monitor: when the sink goes, the stream fails and the session
        // ends. An idle sink may still suspend, as it would without us; the capture fills the silence.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
        if (pa_stream_connect_record(stream, monitorSource.c_str(), &attributes, flags) < 0)
            return failWith(code, contextError());
        const bool settled = waitUntil(
            [&]
            {
                const auto state = pa_stream_get_state(stream);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            });
        if (settled && pa_stream_get_state(stream) == PA_STREAM_READY)
            return true;
        return failWith(code, settled ? contextError() : PA_ERR_TIMEOUT);
    }

    PacketResult nextPacket(LoopbackPacket& packet, SystemCode& code) override
    {
        for (;;)
        {
            if (pa_context_get_state(context) != PA_CONTEXT_READY ||
                pa_stream_get_state(stream) != PA_STREAM_READY)
            {
                failWith(code, contextError());
                return PacketResult::failed;
            }
            if (pa_stream_readable_size(stream) == 0)
                return PacketResult::none;
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0)
            {
                failWith(code, contextError());
                return PacketResult::failed;
            }
            if (bytes == 0)
                return PacketResult::none; // nothing to drop
            const int frames = static_cast<int>(bytes / pa_frame_size(&recorded));
            if (frames == 0)
            {
                pa_stream_drop(stream);
                continue;
            }
            peeked = true;
            packet.data = static_cast<const std::uint8_t*>(data);
            packet.frames = frames;
            packet.silent = data == nullptr; // a hole in the recording
            return PacketResult::packet;
        }
    }

    void releasePacket() override
    {
        if (peeked)
            pa_stream_drop(stream);
        peeked = false;
    }

    // The question is sent on the first call and answered while `pause` runs the loop.
    DeviceCheck checkDefaultDevice(const std::string& id) override
    {
        if (serverCheck == nullptr)
        {
            serverCheckAnswered = false;
            serverCheck = pa_context_get_server_info(context, &PulseLoopbackBackend::takeServerCheck, this);
            if (serverCheck == nullptr)
                return DeviceCheck::changed;
        }
        if (!serverCheckAnswered && pa_operation_get_state(serverCheck) == PA_OPERATION_RUNNING)
            return DeviceCheck::waiting;
        const bool answered = serverCheckAnswered;
        cancelServerCheck();
        return answered && !checkedSink.empty() && checkedSink == id ? DeviceCheck::same
                                                                     : DeviceCheck::changed;
    }

    void endSession() override
    {
        cancelServerCheck();
        if (stream != nullptr)
        {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context != nullptr)
        {
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        if (loop != nullptr)
        {
            if (wakeEvent != nullptr)
                pa_mainloop_get_api(loop)->io_free(wakeEvent);
            wakeEvent = nullptr;
            pa_mainloop_free(loop);
            loop = nullptr;
        }
        peeked = false;
        monitorSource.clear();
    }

    // While a session runs, its loop goes on taking what the server sends.
    void pause(std::chrono::microseconds duration) override
    {
        if (loop == nullptr)
        {
            LoopbackBackend::pause(duration);
            return;
        }
        const auto until = Clock::now() + duration;
        for (auto left = duration; left.count() > 0;
             left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()))
            runSlice(static_cast<int>(left.count()));
    }

    void waitForAudio(std::chrono::microseconds limit) override
    {
        if (loop == nullptr || stream == nullptr)
        {
            LoopbackBackend::waitForAudio(limit);
            return;
        }
        const auto until = Clock::now() + limit;
        while (keepRunning.load() && !somethingToTake())
        {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
            if (left.count() <= 0)
                return;
            runSlice(static_cast<int>(std::min<std::chrono::microseconds::rep>(left.count(), INT_MAX)));
        }
    }

    void wake() override { wakePipe.wake(); }

private:
    // Audio to read, a device check's answer, or a failure that the pass is to find.
    bool somethingToTake() const
    {
        if (pa_context_get_state(context) != PA_CONTEXT_READY ||
            pa_stream_get_state(stream) != PA_STREAM_READY)
            return true;
        if (pa_stream_readable_size(stream) != 0) // (size_t) -1 on an error
            return true;
        return serverCheck != nullptr &&
               (serverCheckAnswered || pa_operation_get_state(serverCheck) != PA_OPERATION_RUNNING);
    }

    static bool failWith(SystemCode& code, int error)
    {
        code = static_cast<SystemCode>(error);
        return false;
    }

    int contextError() const
    {
        const int error = context != nullptr ? pa_context_errno(context) : PA_ERR_INTERNAL;
        return error != PA_OK ? error : PA_ERR_UNKNOWN;
    }

    void runSlice(int microseconds)
    {
        if (pa_mainloop_prepare(loop, microseconds) < 0 || pa_mainloop_poll(loop) < 0)
            return;
        pa_mainloop_dispatch(loop);
    }

    // Runs the loop until `done` holds; false when the capture is told to stop or the limit passed first.
    template <typename Done>
    bool waitUntil(Done done)
    {
        const auto deadline = Clock::now() + kAnswerLimit;
        while (!done())
        {
            if (!keepRunning.load() || Clock::now() >= deadline)
                return false;
            runSlice(kSliceMicroseconds);
        }
        return true;
    }

    // Waits for an operation's answer (`answered`) and lets go of it; one that stays unanswered is
    // cancelled, so its callback can never run on a frame that is gone.
    bool finish(pa_operation* operation, const bool& answered)
    {
        if (operation == nullptr)
            return false;
        const bool done =
            waitUntil([&] { return answered || pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done && answered;
    }

    static void takeServerCheck(pa_context*, const pa_server_info* info, void* user)
    {
        auto& self = *static_cast<PulseLoopbackBackend*>(user);
        self.checkedSink =
            info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
        self.serverCheckAnswered = true;
    }

    // Lets go of the device check; one still unanswered is cancelled, so its callback never runs.
    void cancelServerCheck()
    {
        if (serverCheck == nullptr)
            return;
        if (pa_operation_get_state(serverCheck) == PA_OPERATION_RUNNING)
            pa_operation_cancel(serverCheck);
        pa_operation_unref(serverCheck);
        serverCheck = nullptr;
    }

    bool defaultSinkName(std::string& name)
    {
        if (context == nullptr)
            return false;
        bool answered = false;
        std::function<void(const pa_server_info*)> take = [&](const pa_server_info* info)
        {
            name = info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
            answered = true;
        };
        auto* operation = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* user)
            { (*static_cast<std::function<void(const pa_server_info*)>*>(user))(info); },
            &take);
        return finish(operation, answered);
    }

    const std::atomic<bool>& keepRunning;
    WakePipe wakePipe;                // for the backend's whole life; wake() writes to it from any thread
    pa_io_event* wakeEvent = nullptr; // the pipe in the session's loop; capture thread only
    // All of a session's objects; capture thread only.
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::string monitorSource;
    pa_sample_spec spec = {};     // the sink's
    pa_sample_spec recorded = {}; // what the stream asks for
    pa_channel_map map = {};
    bool peeked = false; // a fragment is taken and must be dropped
    // The device check under way, and its answer.
    pa_operation* serverCheck = nullptr;
    bool serverCheckAnswered = false;
    std::string checkedSink;
};
} // namespace

std::unique_ptr<LoopbackBackend> makeLoopbackBackend(const std::atomic<bool>& keepRunning)
{
    return std::make_unique<PulseLoopbackBackend>(keepRunning);
}

} // namespace brovanelle::platform
