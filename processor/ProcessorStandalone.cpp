// The standalone program's source: the computer's output through the loopback capture, or the audio
// device's input through processBlock; and the processor's part in the audio-input controls.
#include "processor/BrovanelleProcessor.h"

#include "processor/capture/LoopbackCapture.h"

#include "processor/JuceStandaloneHolder.h"

#include <thread>

namespace
{
// The holder that the standalone program's application registered; message thread.
std::atomic<juce::StandalonePluginHolder*> registeredHolder{nullptr};
} // namespace

void BrovanelleProcessor::setStandaloneHolder(juce::StandalonePluginHolder* holder)
{
    registeredHolder = holder;
}

juce::StandalonePluginHolder* BrovanelleProcessor::standaloneHolder() const
{
    if (!standalone)
        return nullptr;
    auto* holder = registeredHolder.load();
    if (holder == nullptr)
        holder = juce::StandalonePluginHolder::getInstance(); // JUCE's own standalone window, if any
    return holder != nullptr && holder->processor.get() == this ? holder : nullptr;
}

void BrovanelleProcessor::setSource(int source)
{
    standaloneSource = source;
    tapFailed = false;
    applySource();
}

void BrovanelleProcessor::applySource()
{
    if (!standalone)
        return;
    if (tapRetryRequested.exchange(false))
        tapFailed = false;

    if (standaloneSource.load() != 0)
    {
        if (tapActive.load())
        {
            tap->stop(); // joins the capture thread: from here on processBlock is the only writer
            fifoOwnedByCapture = false;
            tapActive = false;
            setServerSourceRate(hostSampleRate);
        }
        wakeAudioDevice();
        return;
    }

    if (tapActive.load())
    {
        followCapture();
        restAudioDevice();
        return;
    }
    if (tapFailed)
        return;

    if (tap == nullptr)
        tap = std::make_unique<LoopbackCapture>(&BrovanelleProcessor::onTapAudio, this);
    tapActive = true;
    // A block that started before it saw tapActive may still be writing: the capture thread becomes the
    // FIFO's writer only after that block is out.
    while (audioPathWriting.load())
        std::this_thread::yield();
    fifoOwnedByCapture = true;

    std::string error;
    if (tap->start(error))
    {
        tapSampleRate = tap->getSampleRate();
        setServerSourceRate(tapSampleRate);
        setTapError({});
        restAudioDevice();
        return;
    }
    fifoOwnedByCapture = false;
    tapActive = false;
    tapFailed = true;
    setTapError(juce::String::fromUTF8(error.c_str()));
}

void BrovanelleProcessor::followCapture()
{
    // A new default output device may run at another rate; the engine has to resample from that one.
    const double rate = tap->getSampleRate();
    if (rate != tapSampleRate)
    {
        tapSampleRate = rate;
        setServerSourceRate(rate);
    }
    setTapError(juce::String::fromUTF8(tap->getSessionError().c_str()));
}

// While the capture records, JUCE's audio device has nothing to do: its input is not sent and its output
// plays the silence that processBlock leaves. Left open it would keep a thread of its own and two
// streams of the sound server (ALSA's PulseAudio plug-in, in small blocks) busy all day, so it is
// closed; it opens again with the same setup when the input becomes the source. An open dialog (the
// audio settings show and change the device open) keeps it as it is until it is dismissed.
void BrovanelleProcessor::restAudioDevice()
{
    auto* holder = standaloneHolder();
    if (holder == nullptr || holder->deviceManager.getCurrentAudioDevice() == nullptr ||
        juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0)
        return;
    holder->deviceManager.closeAudioDevice();
    audioDeviceRested = true;
}

void BrovanelleProcessor::wakeAudioDevice()
{
    if (!audioDeviceRested)
        return;
    audioDeviceRested = false;
    openAudioDevice();
}

void BrovanelleProcessor::openAudioDevice()
{
    auto* holder = standaloneHolder();
    if (holder == nullptr || holder->deviceManager.getCurrentAudioDevice() != nullptr)
        return;
    const auto setup = holder->deviceManager.getAudioDeviceSetup();
    if (setup.inputDeviceName.isNotEmpty() || setup.outputDeviceName.isNotEmpty())
        holder->deviceManager.restartLastAudioDevice();
}

void BrovanelleProcessor::onTapAudio(void* user, const float* left, const float* right, int frames)
{
    auto& processor = *static_cast<BrovanelleProcessor*>(user);
    processor.tapCalls.fetch_add(1, std::memory_order_relaxed);
    processor.pushAudio(left, right, frames);
}

void BrovanelleProcessor::setTapError(const juce::String& text)
{
    const juce::ScopedLock hold(stringLock);
    tapError = text;
}

void BrovanelleProcessor::followStandaloneHolder(juce::StandalonePluginHolder& holder)
{
    // Whatever the settings say, the input starts unmuted; afterwards it follows the user's choice.
    auto& mute = holder.getMuteInputValue();
    if (!muteResetDone)
    {
        muteResetDone = true;
        if (static_cast<bool>(mute.getValue()))
            mute = false;
    }
    inputMuted = static_cast<bool>(mute.getValue());

    juce::String name;
    bool single = false;
    auto* device = holder.deviceManager.getCurrentAudioDevice();
    noInputDevice = device == nullptr;
    inputStopped = false;
    inputStopError.clear();
    if (device != nullptr)
    {
        name = holder.deviceManager.getAudioDeviceSetup().inputDeviceName;
        if (name.isEmpty())
            name = device->getName();
        single = device->getActiveInputChannels().countNumberOfSetBits() == 1;
        inputStopped = !device->isPlaying();
        if (inputStopped)
            inputStopError = device->getLastError();
    }
    singleInputChannel = single;
    {
        const juce::ScopedLock hold(stringLock);
        inputDeviceName = name;
    }

    if (++timerTicks % 5 == 0)
        writeLogLine();
}

void BrovanelleProcessor::selectInputDevice(const juce::String& deviceName)
{
    auto* holder = standaloneHolder();
    if (holder == nullptr)
        return;
    auto& devices = holder->deviceManager;
    auto setup = devices.getAudioDeviceSetup();
    if (setup.inputDeviceName == deviceName)
    {
        // The device in use, chosen again: a device that stopped is opened again from its setup.
        auto* device = devices.getCurrentAudioDevice();
        if (deviceName.isNotEmpty() && (device == nullptr || !device->isPlaying()))
        {
            devices.closeAudioDevice();
            devices.restartLastAudioDevice();
        }
        return;
    }
    setup.inputDeviceName = deviceName;
    setup.useDefaultInputChannels = true;
    devices.setAudioDeviceSetup(setup, true); // the holder keeps what it could open
}

juce::StringArray BrovanelleProcessor::getInputDeviceNames()
{
    auto* holder = standaloneHolder();
    if (holder == nullptr)
        return {};
    auto* type = holder->deviceManager.getCurrentDeviceTypeObject();
    return type != nullptr ? type->getDeviceNames(true) : juce::StringArray();
}

void BrovanelleProcessor::setInputMuted(bool muted)
{
    auto* holder = standaloneHolder();
    if (holder == nullptr)
        return;
    holder->getMuteInputValue() = muted;
    inputMuted = muted;
}

bool BrovanelleProcessor::isMicrophoneInput() const
{
    if (!standalone || standaloneSource.load() != 1)
        return false;
    const auto name = getInputDeviceName();
    return name.containsIgnoreCase("microphone") || name.containsIgnoreCase(" mic");
}

juce::String BrovanelleProcessor::getInputDeviceName() const
{
    const juce::ScopedLock hold(stringLock);
    return inputDeviceName;
}

bool BrovanelleProcessor::isCaptureFailing() const
{
    if (!standalone || standaloneSource.load() != 0)
        return false;
    return tapFailed || (tapActive.load() && getTapError().isNotEmpty());
}

juce::String BrovanelleProcessor::getTapError() const
{
    const juce::ScopedLock hold(stringLock);
    return tapError;
}
