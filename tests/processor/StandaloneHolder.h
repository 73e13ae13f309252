#pragma once

// The standalone program as the processor meets it: JUCE's StandalonePluginHolder, which creates the
// processor and runs it from an audio device, with a device type of the test's own whose inputs play a
// sine at a real device's pace.

#include "processor/BrovanelleProcessor.h"

#include "processor/JuceStandaloneHolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace brovanelle::test
{

// One listed input. The rate is both the only one the device offers and the pace at which it runs.
struct FakeInput
{
    juce::String name;
    int channels = 2;
    double rate = 48000.0;
};

// Each active input channel carries a sine of this frequency and amplitude.
constexpr double kDeviceToneHz = 1250.0;
constexpr float kDeviceToneAmplitude = 0.5f;

class FakeAudioDevice final : public juce::AudioIODevice
{
public:
    // Named after the input when there is one, because the device type finds an open device's
    // index by looking this name up among the inputs. An output-only device takes the output's
    // name.
    FakeAudioDevice(const juce::String& outputName, const FakeInput& input)
        : juce::AudioIODevice(input.name.isNotEmpty() ? input.name : outputName, "Test devices"), spec(input)
    {
    }
    // The thread must be joined before the members go, as destroying a running std::thread ends
    // the program.
    ~FakeAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return {"Out 1", "Out 2"}; }
    juce::StringArray getInputChannelNames() override
    {
        juce::StringArray names;
        for (int c = 0; c < spec.channels; ++c)
            names.add("In " + juce::String(c + 1));
        return names;
    }
    juce::Array<double> getAvailableSampleRates() override { return {spec.rate}; }
    juce::Array<int> getAvailableBufferSizes() override { return {480}; }
    int getDefaultBufferSize() override { return 480; }

    juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double, int) override
    {
        activeInputs = inputs;
        // Clears the requested bits beyond the channels the device has. A request for channels 0
        // and 1 on a one-channel input leaves just channel 0, so one active input is reported. The
        // requested rate and block size are ignored.
        activeInputs.setRange(spec.channels, 64, false);
        activeOutputs = outputs;
        activeOutputs.setRange(2, 64, false);
        opened = true;
        // An empty string is JUCE's sign for success.
        return {};
    }
    void close() override
    {
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }

    void start(juce::AudioIODeviceCallback* callback) override
    {
        if (callback == nullptr || playing)
            return;
        callback->audioDeviceAboutToStart(this);
        current = callback;
        playing = true;
        thread = std::thread([this] { run(); });
    }
    void stop() override
    {
        if (!playing)
            return;
        playing = false;
        if (thread.joinable())
            thread.join();
        current->audioDeviceStopped();
        current = nullptr;
    }
    // Ends the device's thread as a device whose sound server went away ends: it says why, and is no
    // longer playing, until it is opened again.
    void die(const juce::String& why)
    {
        {
            const std::lock_guard<std::mutex> hold(errorMutex);
            error = why;
        }
        dead = true;
        if (thread.joinable())
            thread.join();
    }

    bool isPlaying() override { return playing && !dead; }
    juce::String getLastError() override
    {
        const std::lock_guard<std::mutex> hold(errorMutex);
        return error;
    }
    int getCurrentBufferSizeSamples() override { return 480; }
    double getCurrentSampleRate() override { return spec.rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    // 480 frames at the device's pace, its inputs carrying the sine.
    void run()
    {
        const int frames = 480;
        const int inputs = activeInputs.countNumberOfSetBits();
        const int outputs = activeOutputs.countNumberOfSetBits();
        juce::AudioBuffer<float> in(std::max(inputs, 1), frames), out(std::max(outputs, 1), frames);
        const auto period = std::chrono::duration<double>(frames / spec.rate);
        auto due = std::chrono::steady_clock::now();
        std::uint64_t position = 0;
        while (playing && !dead)
        {
            for (int c = 0; c < inputs; ++c)
                for (int i = 0; i < frames; ++i)
                    in.setSample(
                        c, i,
                        kDeviceToneAmplitude *
                            static_cast<float>(std::sin(
                                2.0 * M_PI * kDeviceToneHz *
                                static_cast<double>(position + static_cast<std::uint64_t>(i)) / spec.rate)));
            current->audioDeviceIOCallbackWithContext(in.getArrayOfReadPointers(), inputs,
                                                      out.getArrayOfWritePointers(), outputs, frames, {});
            position += frames;
            due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::this_thread::sleep_until(due); // the pace of a device, not a wait for a result
        }
    }

    const FakeInput spec;
    juce::BigInteger activeInputs, activeOutputs;
    bool opened = false;
    std::atomic<bool> playing{false};
    std::atomic<bool> dead{false};
    std::mutex errorMutex;
    juce::String error; // guarded by errorMutex
    juce::AudioIODeviceCallback* current = nullptr;
    std::thread thread;
};

class FakeAudioDeviceType final : public juce::AudioIODeviceType
{
public:
    explicit FakeAudioDeviceType(std::vector<FakeInput> devices)
        : juce::AudioIODeviceType("Test devices"), inputs(std::move(devices))
    {
    }

    // Devices plugged in or out: the next listing gives these. Message thread.
    void setInputs(std::vector<FakeInput> devices) { inputs = std::move(devices); }

    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool wantInputNames) const override
    {
        if (!wantInputNames)
            return {"Test output"};
        juce::StringArray names;
        for (const auto& input : inputs)
            names.add(input.name);
        return names;
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override
    {
        if (device == nullptr)
            return -1;
        // There is one output, so its index is 0 for any device.
        return asInput ? getDeviceNames(true).indexOf(device->getName()) : 0;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String& inputName) override
    {
        for (const auto& input : inputs)
            if (input.name == inputName)
                return new FakeAudioDevice(outputName, input);
        if (inputName.isEmpty() && outputName.isNotEmpty())
            return new FakeAudioDevice(outputName, {{}, 0, inputs.empty() ? 48000.0 : inputs.front().rate});
        return nullptr;
    }

private:
    std::vector<FakeInput> inputs;
};

// Keeps the machine's ALSA devices out of the holder (they would only be opened and closed again),
// before the holder's device manager first looks at them.
inline bool hideSystemAudioDevices()
{
    // Applies to the whole process and stays set after the holder is gone.
    setenv("ALSA_CONFIG_PATH", "/dev/null", 1);
    return true;
}

// The holder with the test's devices, registered with the processor class while it lives.
class StandaloneHolder
{
public:
    explicit StandaloneHolder(std::vector<FakeInput> inputs = {{"USB Interface", 2, 48000.0}})
        : hidden(hideSystemAudioDevices()),
          holder(std::make_unique<juce::StandalonePluginHolder>(nullptr, false))
    {
        BrovanelleProcessor::setStandaloneHolder(holder.get());
        auto& devices = holder->deviceManager;
        auto fakeType = std::make_unique<FakeAudioDeviceType>(std::move(inputs));
        // Kept before ownership moves to the device manager.
        type = fakeType.get();
        devices.addAudioDeviceType(std::move(fakeType));
        devices.setCurrentAudioDeviceType("Test devices", true);
        EXPECT_NE(devices.getCurrentAudioDevice(), nullptr) << "the test device did not open";
    }
    ~StandaloneHolder()
    {
        // Unregistered before it is destroyed, so the processor class isn't left with a pointer to
        // a dead holder.
        BrovanelleProcessor::setStandaloneHolder(nullptr);
        holder.reset();
    }

    BrovanelleProcessor& processor() { return *dynamic_cast<BrovanelleProcessor*>(holder->processor.get()); }
    juce::AudioDeviceManager& devices() { return holder->deviceManager; }
    juce::StandalonePluginHolder& get() { return *holder; }
    FakeAudioDeviceType& deviceType() { return *type; }

private:
    // Members are initialised in the order they are declared, so this must stay above the holder
    // for the variable to be set before the holder is created.
    const bool hidden;
    FakeAudioDeviceType* type = nullptr; // owned by the holder's device manager
    std::unique_ptr<juce::StandalonePluginHolder> holder;
};

} // namespace brovanelle::test
