#pragma once

#include "engine/audio/AudioFifo.h"
#include "engine/server/StreamServer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace juce
{
class StandalonePluginHolder;
}
class LoopbackCapture;

// The audio processor of both deliverables: the VST3 component creates it in the plug-in, JUCE's
// standalone holder in the standalone program. Its audio path meters what passes through and, while
// sharing, writes it into the FIFO that the stream engine reads.
class alignas(64) BrovanelleProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    BrovanelleProcessor();
    ~BrovanelleProcessor() override;

    const juce::String getName() const override { return "Brovanelle"; }
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool supportsMPE() const override { return false; }
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Sharing: every call below runs on the message thread and reaches the engine under serverLock.
    // False when the engine could not start, with its reason in `error` (empty when it gave none).
    bool startSharing(juce::String* error = nullptr);
    void stopSharing();
    brovanelle::StreamServer::Status getStatus();
    std::vector<brovanelle::PairedDevice> getPairedDevices();
    // True when the phone is forgotten (or, while sharing, the request is queued to the engine); false
    // with the reason in `error` when the store could not remove it.
    bool forgetDevice(const brovanelle::DeviceId& id, juce::String* error = nullptr);
    void respondToPairing(std::uint64_t requestId, bool accept);
    void openPairing();
    void closePairing();
    void setServerSourceRate(double hz);
    double getSourceRate() const;

    // Meters and sends one block; runs on the audio thread, or on the capture thread while it feeds
    // the FIFO. Never locks, allocates or makes a system call.
    void pushAudio(const float* left, const float* right, int numSamples) noexcept;

    struct Peaks
    {
        float left = 0.0f;
        float right = 0.0f;
    };
    // Takes the peaks raised since the last call (each reset to 0 by an exchange).
    Peaks takePeaks() noexcept;
    static void raiseToMax(std::atomic<float>& target, float value) noexcept;

    juce::String getLayoutName() const;
    bool isStandalone() const noexcept { return standalone; }

    // The standalone program's choice of source (0 the computer's output, 1 the audio input), its
    // audio-input controls and its diagnostic log. Message thread; in the plug-in they do nothing.
    void applySource();
    void setSource(int source);
    // The capture's callback, on the capture thread: counts the call and sends the audio.
    static void onTapAudio(void* user, const float* left, const float* right, int frames);
    void selectInputDevice(const juce::String& deviceName);
    juce::StringArray getInputDeviceNames();
    void setInputMuted(bool muted);
    // Opens the holder's audio device again with its setup when it is closed (it rests while the
    // capture records); the audio settings dialog shows and changes it open.
    void openAudioDevice();
    bool isMicrophoneInput() const;
    juce::String getInputDeviceName() const;
    juce::String getTapError() const;
    // Whether the window says that the computer's output cannot be captured: its start failed, or it
    // runs but records nothing (getTapError tells why). False until the first start has been tried, so
    // that a launch shows no trouble before there is any. Message thread.
    bool isCaptureFailing() const;
    // Whether the holder's audio device delivers no input: none is open, or the open one has stopped (a
    // sound server that went away ends it, and it does not come back by itself), with the device's
    // reason when it gave one. As of the last tick; message thread.
    bool hasNoInputDevice() const { return noInputDevice; }
    bool isInputStopped() const { return inputStopped; }
    juce::String getInputStopError() const { return inputStopError; }
    void writeLogLine();
    // Brovanelle/Logs/standalone.log in the per-user folder.
    static juce::File getLogFile();

    // The standalone program's application registers the holder that runs this processor for as long as
    // that holder lives (nullptr before deleting it), because JUCE's own lookup finds only JUCE's
    // standalone window. Message thread.
    static void setStandaloneHolder(juce::StandalonePluginHolder* holder);

    // Every 200 ms on the message thread (public so that tests can step it).
    void timerCallback() override;

    // Names under which the phones see this source. Any thread; the texts are guarded by stringLock.
    void setCustomName(const juce::String& name);
    juce::String getCustomName() const;
    juce::String getDisplayName() const;
    juce::String getDefaultName() const;
    juce::String getHostName() const;
    static juce::String getComputerName();
    void updateTrackProperties(const TrackProperties& properties) override;

    // The parts of the default name, joined by " · " and cut to 60 characters.
    static juce::String composeDefaultName(bool standalone, int standaloneSource,
                                           const juce::String& inputDevice, const juce::String& host,
                                           const juce::String& track, const juce::String& computer);
    // The short host name shown for a JUCE host description; empty for "Unknown".
    static juce::String hostNameForDescription(const juce::String& description);

    struct SurroundLayout
    {
        juce::AudioChannelSet channelSet;
        std::uint8_t layoutId = 0;
        std::vector<juce::AudioChannelSet::ChannelType> channelOrder; // order the stream carries them
    };
    static const std::vector<SurroundLayout>& surroundLayouts();

    brovanelle::AudioFifo fifo;

    // Guards `server` and every call into it. Taken before stringLock and before the engine's own locks;
    // the audio path never takes it.
    juce::CriticalSection serverLock;

    // Stored by the message thread, read on the audio path.
    std::atomic<bool> sharing{false};
    std::atomic<bool> renderingOffline{false};
    std::atomic<bool> singleInputChannel{false};
    std::atomic<bool> tapActive{false};
    std::atomic<bool> inputMuted{false};
    std::atomic<std::uint64_t> blockCalls{0}; // counted by processBlock
    std::atomic<std::uint64_t> tapCalls{0};   // counted by the capture's callback
    // Set by processBlock while it may write into the FIFO, so that the FIFO is handed to the capture
    // only once the audio thread is out of it (see applySource).
    std::atomic<bool> audioPathWriting{false};
    // Set by applySource from the moment the FIFO is the capture's (the audio path has left it) until
    // the capture has stopped. processBlock counts every block it sent while it was set: the hand-over
    // guarantees none, and tests check it.
    std::atomic<bool> fifoOwnedByCapture{false};
    std::atomic<std::uint64_t> fifoWriterClashes{0};
    std::atomic<float> logPeak{0.0f};
    // 0: the computer's output, 1: an audio input.
    std::atomic<int> standaloneSource{1};

private:
    // pushAudio's work; `mapped` holds a surround block's channels in stream order, or is null.
    void send(const float* left, const float* right, const float* const* mapped, int numSamples) noexcept;
    // Writes the block into the FIFO (sharing) and returns its left and right peaks.
    Peaks writeToFifo(const float* left, const float* right, const float* const* mapped,
                      int numSamples) noexcept;
    // Raises the meters by the block's peaks and returns them.
    Peaks meter(const float* left, const float* right, int numSamples) noexcept;
    // The block's left and right peaks, read once; a mono block is scanned once.
    Peaks peaksOf(const float* left, const float* right, int numSamples) const noexcept;

    const bool standalone;
    std::unique_ptr<brovanelle::StreamServer> server; // guarded by serverLock

    double hostSampleRate = 48000.0;
    std::atomic<float> peakLeft{0.0f};
    std::atomic<float> peakRight{0.0f};

    // Changed only by prepareToPlay, which never runs concurrently with processBlock.
    int numStreamChannels = 2;
    std::uint8_t layoutId = 2;
    std::array<int, brovanelle::AudioFifo::kSlots> channelMap{};

    std::vector<float> silence;

    // Guards the four texts below; may be taken while serverLock is held, never the other way round.
    juce::CriticalSection stringLock;
    juce::String customName, trackName, inputDeviceName, tapError;

    // The standalone program's holder of this processor; null in the plug-in and without a holder.
    juce::StandalonePluginHolder* standaloneHolder() const;
    // While the capture runs: its current rate to the engine, and its trouble into tapError.
    void followCapture();
    // The holder's audio device closed while the capture records, and open again for the input.
    void restAudioDevice();
    void wakeAudioDevice();
    // The holder's mute, device name and channel count; the log once a second.
    void followStandaloneHolder(juce::StandalonePluginHolder& holder);
    void setTapError(const juce::String& text);
    juce::String composeLogLine(juce::StandalonePluginHolder& holder);

    // The capture and what is known of it; message thread only.
    std::unique_ptr<LoopbackCapture> tap; // created on first need, kept until destruction
    double tapSampleRate = 48000.0;       // the capture's rate, as last given to the engine
    bool tapFailed = false; // a start failed; no new one until the source is set or a state is loaded
    // Set by setStateInformation on whatever thread the host uses; taken by applySource, which clears
    // tapFailed for it.
    std::atomic<bool> tapRetryRequested{false};
    bool muteResetDone = false;     // message thread only
    bool audioDeviceRested = false; // message thread only: restAudioDevice closed the holder's device
    int timerTicks = 0;             // message thread only
    // The holder's device as the last tick found it; message thread only.
    bool noInputDevice = false;
    bool inputStopped = false;
    juce::String inputStopError;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BrovanelleProcessor)
};
