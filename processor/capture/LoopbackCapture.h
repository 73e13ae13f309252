#pragma once

#include "platform/LoopbackBackend.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Receives captured audio on the capture thread: `frames` (1 to 4096) stereo float samples in `left`
// and `right`, valid only during the call.
using CaptureCallback = void (*)(void* user, const float* left, const float* right, int frames);

// Records everything the computer plays: on a thread of its own it opens the default audio output
// device's loopback, converts its mix to stereo float (DownMix) and hands it to the callback at most
// 4096 frames at a time. While nothing plays it sends silence, so the stream keeps running; when the
// user picks another default output device it follows within about a second; when the device or the
// audio system fails it opens the default device again every 500 ms. Its checks of the default device
// never wait for an answer, so an audio system that stops answering holds up neither the silence nor
// stop.
//
// start, stop and the destructor are called from one thread (the processor's message thread), and
// each returns within about 5 s however the audio system behaves: start waits at most 5 s for the first
// open, and the capture thread looks at `running` at least every few milliseconds, so a join never waits
// for an answer that does not come. After stop has returned, the callback is not called again.
class LoopbackCapture
{
public:
    using BackendFactory = std::function<std::unique_ptr<brovanelle::platform::LoopbackBackend>(
        const std::atomic<bool>& running)>;

    static constexpr int kMaxChunkFrames = 4096;

    // Records through this platform's backend.
    LoopbackCapture(CaptureCallback callback, void* user);
    // Records through backends made by `makeBackend`, one per run of the capture thread.
    LoopbackCapture(CaptureCallback callback, void* user, BackendFactory makeBackend);
    ~LoopbackCapture();

    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    // True when the capture runs (already, or once its first open succeeded); false with the reason in
    // `error` when that open failed or did not finish within 5 s, after the thread has ended.
    bool start(std::string& error);
    void stop();

    // Mix rate of the device opened last, in Hz (48000 before any open). Any thread.
    double getSampleRate() const;

    // Why the capture is not recording at the moment, after its first open succeeded: the failure that
    // ended the last session or kept the next one from opening, or "The audio device stopped
    // responding." while the session's audio system has not answered for about a second (the session
    // goes on sending silence until it answers again). Empty while a session records. Any thread.
    std::string getSessionError() const;

    // "<step> failed (0x%08lX)" with the system's code as eight upper-case hexadecimal digits.
    static std::string formatError(const char* step, std::uint32_t code);

    struct State;

private:
    std::unique_ptr<State> state;
};
