#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brovanelle::platform
{

// How the output device lays out one sample (little-endian), as the capture converts it to float.
enum class SampleFormat : std::uint8_t
{
    float32 = 0,    // 4-byte IEEE float
    int16 = 1,      // 2-byte signed
    int24 = 2,      // 3 packed bytes, signed
    int32 = 3,      // 4-byte signed, also any narrower sample carried in a 32-bit container
    unsupported = 4 // read as 0
};

// Speaker positions in the order in which a multichannel mix lays them out on Windows (the bit order
// of its channel mask). The capture's down-mix addresses channels in this order: front left, front
// right, centre, LFE, back (or side) left and right, then side left and right of a 7.1 mix.
enum class Speaker : std::uint8_t
{
    frontLeft,
    frontRight,
    frontCentre,
    lowFrequency,
    backLeft,
    backRight,
    frontLeftOfCentre,
    frontRightOfCentre,
    backCentre,
    sideLeft,
    sideRight,
    topCentre,
    topFrontLeft,
    topFrontCentre,
    topFrontRight,
    topBackLeft,
    topBackCentre,
    topBackRight,
    other // no place in that order (auxiliary channels): after all the others, in the device's order
};

// For each position of the mix sorted into the order above, the index of the device channel that
// carries it. The sort is stable, so equal positions keep the device's order.
std::vector<int> speakerOrder(const std::vector<Speaker>& deviceSpeakers);

// The output device's mix as the capture reads it.
struct MixFormat
{
    SampleFormat format = SampleFormat::unsupported;
    int channels = 0;
    int bytesPerSample = 0; // the container of one sample
    int frameBytes = 0;     // one frame of every channel
    double rate = 0.0;      // Hz
    std::vector<int> order; // device channel of each position in speaker order; `channels` entries
};

// Frames of one packet; valid until releasePacket.
struct LoopbackPacket
{
    const std::uint8_t* data = nullptr; // frames × frameBytes bytes; null when silent
    int frames = 0;
    bool silent = false; // the device marked the packet as silence
};

enum class PacketResult
{
    packet, // `packet` holds the next one; releasePacket when done with it
    none,   // nothing waiting
    failed  // the session cannot go on; `code` tells why
};

// The system's code of a failed step, shown in the capture's error texts.
using SystemCode = std::uint32_t;

// What a check of the default output device found.
enum class DeviceCheck
{
    same,    // still the session's device
    changed, // another device, none at all, or an answer that could not be read
    waiting  // asked; the audio system has not answered yet
};

// Records what the default audio output device plays (its loopback or monitor), one session at a time:
// the capture calls the session steps in their order, reads packets while the session runs, and ends
// it with endSession (also after a step failed). Every call comes from the capture's own thread.
// No call blocks for long: a backend that waits for an answer of the audio system gives up as soon as
// `keepRunning` (given to the factory) is cleared, and after a time limit of its own.
class LoopbackBackend
{
public:
    virtual ~LoopbackBackend() = default;

    // Reaches the audio system's list of devices.
    virtual bool openDeviceList(SystemCode& code) = 0;
    // The id of the default output device; false when there is none.
    virtual bool findDefaultDevice(std::string& id) = 0;
    virtual bool activateDevice(const std::string& id, SystemCode& code) = 0;
    virtual bool readMixFormat(MixFormat& format, SystemCode& code) = 0;
    // Starts recording the device's mix in `format` (as readMixFormat gave it).
    virtual bool startCapture(const MixFormat& format, SystemCode& code) = 0;

    virtual PacketResult nextPacket(LoopbackPacket& packet, SystemCode& code) = 0;
    virtual void releasePacket() = 0;

    // Whether the default output device is still the one with `id`. Never waits for the audio system:
    // the first call asks, and each later call gives `waiting` until the answer is there, then gives
    // that answer; the call after it asks again.
    virtual DeviceCheck checkDefaultDevice(const std::string& id) = 0;

    // Stops recording and releases everything the session holds; the next session starts afresh.
    virtual void endSession() = 0;

    // The clock of the capture's timing, and a pause on it; tests give them a clock of their own.
    virtual std::chrono::steady_clock::time_point now();
    virtual void pause(std::chrono::microseconds duration);

    // A pass of the capture's loop while a session records: waits until the recording has audio to
    // read or the answer to a device check has come, for at most `limit`, and returns early once
    // `keepRunning` is cleared and wake() called. The default, for a backend that cannot wait on its
    // recording, pauses for one pass of kPass whatever the limit.
    virtual void waitForAudio(std::chrono::microseconds limit);
    // Ends the waitForAudio under way, or the next one, at once. Any thread (the capture's stop).
    virtual void wake();

    static constexpr std::chrono::milliseconds kPass{5};
};

// The backend of this platform. `keepRunning` must outlive it.
std::unique_ptr<LoopbackBackend> makeLoopbackBackend(const std::atomic<bool>& keepRunning);

} // namespace brovanelle::platform
