// The standalone program's source (the computer's output or the audio input), its input controls and
// the timer that applies them, with a private PulseAudio server and JUCE's standalone holder running
// the test's audio devices.
#include "processor/BrovanelleProcessor.h"

#include "processor/capture/LoopbackCapture.h"
#include "tests/processor/ProcessorFixtures.h"
#include "tests/processor/SharingFixtures.h"
#include "tests/processor/StandaloneHolder.h"
#include "tests/support/Eventually.h"
#include "tests/support/PulseServer.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using brovanelle::test::eventually;
using brovanelle::test::FakeInput;
using brovanelle::test::hearsTone;
using brovanelle::test::makeProcessor;
using brovanelle::test::nextEpoch;
using brovanelle::test::pairAndListen;
using brovanelle::test::prepare;
using brovanelle::test::PulseServer;
using brovanelle::test::ScopedUserFolder;
using brovanelle::test::SimulatedPhone;
using brovanelle::test::sineOn;
using brovanelle::test::StandaloneHolder;
using brovanelle::test::TonePlayer;
using brovanelle::test::uniqueName;

namespace
{
using Set = juce::AudioChannelSet;

// Fills both channels with one constant, so any sample let through by mistake shows up as a peak
// of that value. The default of 480 frames is the block size that the FIFO counts in these tests
// are checked against.
juce::AudioBuffer<float> block(float value, int frames = 480)
{
    juce::AudioBuffer<float> buffer(2, frames);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill(buffer.getWritePointer(c), value, frames);
    return buffer;
}

// Frames written but not yet read, as the distance between the two indices: one block of 480 that
// nobody reads leaves 480. The two loads are separate, so the number is exact only while no other
// thread moves an index.
std::uint64_t waitingFrames(const brovanelle::AudioFifo& fifo)
{
    return fifo.writeIndex.load() - fifo.readIndex.load();
}

// Builds a saved state in the binary form setStateInformation takes, holding the source and no
// other property: 0 is the computer's output, 1 the audio input.
juce::MemoryBlock stateWithSource(int source)
{
    juce::MemoryBlock data;
    juce::ValueTree state("Brovanelle");
    state.setProperty("standaloneSource", source, nullptr);
    juce::AudioProcessor::copyXmlToBinary(*state.createXml(), data);
    return data;
}

// Runs the timer's callback on the calling thread, so a test decides exactly how many ticks have
// passed and needs no running message loop.
void tick(BrovanelleProcessor& processor, int times = 1)
{
    for (int i = 0; i < times; ++i)
        processor.timerCallback();
}
} // namespace

// Calls each of the standalone's entry points on a processor made as a VST3 and expects no effect.
// The holder and the sink are there on purpose: a capture could start and input names could be
// listed if the wrapper type were not respected.
TEST(StandaloneSource, thePlugInRunsNoneOfIt)
{
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    StandaloneHolder holder; // the standalone's holder exists, but belongs to another processor
    auto plugin = makeProcessor(false);
    // Set directly to the computer's output, so it is not the choice of source that keeps the
    // capture from starting.
    plugin->standaloneSource = 0;

    tick(*plugin, 10);
    plugin->setSource(0);
    plugin->selectInputDevice("Other");
    plugin->setInputMuted(true);
    plugin->writeLogLine();

    EXPECT_FALSE(plugin->tapActive.load());
    EXPECT_EQ(plugin->tapCalls.load(), 0u);
    EXPECT_FALSE(plugin->inputMuted.load());
    EXPECT_TRUE(plugin->getInputDeviceNames().isEmpty());
    EXPECT_EQ(plugin->getInputDeviceName(), juce::String());
    EXPECT_FALSE(BrovanelleProcessor::getLogFile().exists());
}

// The sink runs at 44.1 kHz and the host at 48 kHz, so getSourceRate alone tells which source is
// in effect at each step.
TEST(StandaloneSource, theFirstTickCapturesTheComputerAndTheAudioInputTakesOver)
{
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=44100"});
    TonePlayer tone("mix", 2, 44100.0, sineOn(-1, 1000.0, 0.5f, 44100.0));
    ASSERT_TRUE(tone.isPlaying()) << tone.error();
    auto processor = makeProcessor(true);
    prepare(*processor, Set::stereo(), 48000.0);
    EXPECT_EQ(processor->getSourceRate(), 48000.0);
    // Sharing before the first tick: the engine runs at the host's rate until the capture gives its own.
    processor->setCustomName(uniqueName("Standalone source test"));
    ASSERT_TRUE(processor->startSharing());
    SimulatedPhone phone("Listener");
    ASSERT_TRUE(pairAndListen(*processor, phone));

    tick(*processor);
    ASSERT_TRUE(processor->tapActive.load()) << processor->getTapError();
    EXPECT_EQ(processor->getSourceRate(), 44100.0) << "the capture's rate while it runs";
    EXPECT_TRUE(eventually([&] { return processor->tapCalls.load() > 0; }, 5s, 5ms));
    // The format sent at the host's rate counts as the first, so this waits for a second one,
    // which the start of the capture must bring about.
    const auto epoch = nextEpoch(phone, 1);
    ASSERT_TRUE(epoch.has_value()) << "the engine was given the capture's rate";
    // The frequency shows whether the engine knows the true rate: 44.1 kHz samples taken for 48
    // kHz would play 1000 Hz at about 1088 Hz, and the amplitude at 1000 Hz would miss 0.5 by more
    // than the 0.02 allowed.
    EXPECT_TRUE(hearsTone(phone, *epoch, 1000.0, 0.5)) << "at its pitch: the engine resamples from 44.1 kHz";

    // The switch takes effect within the call: the checks that follow run without a tick in
    // between.
    processor->setSource(1);
    EXPECT_FALSE(processor->tapActive.load());
    EXPECT_EQ(processor->getSourceRate(), 48000.0) << "the host's rate again";
    EXPECT_TRUE(nextEpoch(phone, phone.formats.size()).has_value()) << "the engine was given the host's rate";
    processor->stopSharing();

    // A capture of the same sink beside it shows how much a running capture would have delivered.
    const auto calls = processor->tapCalls.load();
    // Declared before the witness because the capture's callback adds to it through the user
    // pointer; it is atomic since the test's thread reads it while the witness runs.
    std::atomic<int> witnessCalls{0};
    LoopbackCapture witness([](void* user, const float*, const float*, int)
                            { static_cast<std::atomic<int>*>(user)->fetch_add(1); },
                            &witnessCalls);
    std::string error;
    ASSERT_TRUE(witness.start(error)) << error;
    // Twenty chunks at the witness mean that time and sound enough went by for a running capture
    // to have called back too. Ticking meanwhile gives the timer its chance to restart the capture
    // wrongly.
    EXPECT_TRUE(eventually(
        [&]
        {
            tick(*processor);
            return witnessCalls.load() >= 20;
        },
        5s, 20ms));
    witness.stop();
    EXPECT_EQ(processor->tapCalls.load(), calls) << "the capture is stopped and stays so";

    processor->setSource(0);
    EXPECT_TRUE(processor->tapActive.load());
    EXPECT_TRUE(eventually([&] { return processor->tapCalls.load() > calls; }, 5s, 5ms))
        << "the same capture starts again";
}

// Separates a start that fails from one that is asked for again. The timer makes the first attempt
// and then leaves it, while setSource retries at once and a loaded state retries at the next tick.
TEST(StandaloneSource, aFailedCaptureSendsNothingShowsWhyAndIsRetriedOnlyWhenAskedFor)
{
    ScopedUserFolder folder;
    PulseServer server; // no sink at all
    auto processor = makeProcessor(true);
    prepare(*processor, Set::stereo(), 48000.0);
    processor->sharing = true; // as while sharing: the audio path writes what it sends into the FIFO
    juce::MidiBuffer midi;

    tick(*processor);
    EXPECT_FALSE(processor->tapActive.load());
    EXPECT_EQ(processor->getTapError(), juce::String("No audio output device is available."));

    // The device's input (a microphone, say) is not sent under the name of the computer's output.
    auto microphone = block(0.5f);
    processor->processBlock(microphone, midi);
    EXPECT_EQ(waitingFrames(processor->fifo), 0u);
    // The meters must stay at zero as well, or the microphone's 0.5 would show as the level of the
    // computer's output.
    EXPECT_EQ(processor->takePeaks().left, 0.0f);

    // The timer does not try again; choosing the source, or loading a state, does.
    ASSERT_TRUE(server.addNullSink("sink_name=mix rate=48000"));
    // A sink exists by now, so a start would succeed; that tapActive stays false shows that these
    // three ticks did not try.
    tick(*processor, 3);
    EXPECT_FALSE(processor->tapActive.load());
    processor->setSource(0);
    EXPECT_TRUE(processor->tapActive.load()) << processor->getTapError();
    EXPECT_EQ(processor->getTapError(), juce::String());

    // Stops the running capture before its sink is unloaded, so that the setSource(0) below is a
    // fresh start that fails, and the loaded state has a failure to recover from.
    processor->setSource(1);
    ASSERT_TRUE(server.pactl("unload-module module-null-sink").empty());
    processor->setSource(0);
    EXPECT_FALSE(processor->tapActive.load());
    ASSERT_TRUE(server.addNullSink("sink_name=mix rate=48000"));
    const auto state = stateWithSource(0);
    processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    // Loading the state only leaves the request behind; this tick carries it out.
    tick(*processor);
    EXPECT_TRUE(processor->tapActive.load()) << processor->getTapError();

    // With the audio input chosen, processBlock sends the input again.
    processor->setSource(1);
    auto input = block(0.5f);
    processor->processBlock(input, midi);
    EXPECT_EQ(waitingFrames(processor->fifo), 480u);
}

// Guards against a lost request: the state arrives while the first start is still under way, and
// that start's failure must not wipe out the retry the state asks for.
TEST(StandaloneSource, aStateLoadedOnAHostThreadDuringAFailingStartStillRetries)
{
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    auto processor = makeProcessor(true);

    // The first start waits 5 s for a server that does not answer; meanwhile the host loads a state.
    server.freeze();
    std::thread host(
        [&]
        {
            // tapActive is already true while the start is being tried, which makes it the sign
            // that the tick below is inside its attempt. Loading the state earlier would test
            // nothing, as the first start would then serve it.
            ASSERT_TRUE(eventually([&] { return processor->tapActive.load(); }, 5s, 1ms));
            const auto state = stateWithSource(0);
            processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        });
    // Returns only when the attempt has failed, so the state was loaded during this call.
    tick(*processor);
    host.join();
    EXPECT_FALSE(processor->tapActive.load());
    EXPECT_EQ(processor->getTapError(), juce::String("The audio device didn't respond."));

    server.thaw();
    // The server answers again, but without the request kept from the host thread this tick would
    // leave the failed capture alone.
    tick(*processor);
    EXPECT_TRUE(processor->tapActive.load()) << "the loaded state asked for a new start";
}

TEST(StandaloneSource, theFifoHasOneWriterWhileTheSourceSwitchesUnderARunningAudioThread)
{
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    auto processor = makeProcessor(true);
    prepare(*processor, Set::stereo(), 48000.0);
    processor->sharing = true; // as while sharing: both writers write what they send into the FIFO
    processor->setSource(1);

    // The audio thread sends block after block while the source goes back and forth; every block that
    // reached the FIFO while the capture owned it would be counted.
    std::atomic<bool> playing{true};
    std::atomic<std::uint64_t> blocks{0};
    std::thread audio(
        [&]
        {
            juce::MidiBuffer midi;
            auto buffer = block(0.25f);
            while (playing.load())
            {
                processor->processBlock(buffer, midi);
                blocks.fetch_add(1);
                // Nothing else reads the FIFO here, so it is emptied by moving the read index up
                // to the write index; otherwise it would fill up and later blocks would not test a
                // real write.
                processor->fifo.readIndex.store(processor->fifo.writeIndex.load()); // room for the next
            }
        });
    int started = 0;
    for (int i = 0; i < 100; ++i)
    {
        const auto before = blocks.load();
        // Waits for at least 11 more finished blocks, so each switch meets an audio thread in full
        // flow rather than one that has yet to run.
        ASSERT_TRUE(eventually([&] { return blocks.load() > before + 10; }, 5s, 0ms))
            << "the audio thread runs";
        processor->setSource(0);
        started += processor->tapActive.load() ? 1 : 0;
        processor->setSource(1);
    }
    playing = false;
    audio.join();
    // Without this count the test could pass for the wrong reason: captures that failed to start
    // could not clash with the audio path.
    EXPECT_EQ(started, 100) << processor->getTapError();
    EXPECT_EQ(processor->fifoWriterClashes.load(), 0u);
}

// The capture's half of the hand-over that FifoWriteScope does for the audio path. Each side
// raises its own flag before it looks at the other's, so at least one of them sees the other. Here
// tapActive must go up first, and no chunk may arrive while audioPathWriting is true.
TEST(StandaloneSource, theCaptureTakesTheFifoOnlyOnceTheAudioThreadIsOutOfIt)
{
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    auto processor = makeProcessor(true);
    processor->setSource(1);

    // The audio thread is inside a block that writes into the FIFO when the capture is asked for.
    processor->audioPathWriting = true;
    std::atomic<bool> startedEarly{false};
    std::thread audio(
        [&]
        {
            EXPECT_TRUE(eventually([&] { return processor->tapActive.load(); }, 5s, 1ms));
            // Long enough for a capture that did not wait to deliver its first chunks.
            std::this_thread::sleep_for(300ms);
            startedEarly = processor->tapCalls.load() > 0;
            processor->audioPathWriting = false; // the block is done
        });
    // Runs beside the helper thread, which sees tapActive rise, watches for early chunks and then
    // lowers audioPathWriting to let the capture go ahead.
    processor->setSource(0);
    audio.join();
    EXPECT_FALSE(startedEarly.load());
    EXPECT_TRUE(processor->tapActive.load());
    EXPECT_TRUE(eventually([&] { return processor->tapCalls.load() > 0; }, 5s, 5ms));
}

// The two sinks differ in rate, so the move from 44100 to 48000 shows which one is recorded. Only
// ticks run after the start: following the default device and reporting trouble need no call to
// setSource.
TEST(StandaloneSource, theCaptureFollowsANewDefaultDeviceAndShowsItsTrouble)
{
    ScopedUserFolder folder;
    PulseServer server(
        {"module-null-sink sink_name=first rate=44100", "module-null-sink sink_name=second rate=48000"});
    ASSERT_TRUE(server.setDefaultSink("first"));
    auto processor = makeProcessor(true);
    tick(*processor);
    ASSERT_TRUE(processor->tapActive.load()) << processor->getTapError();
    EXPECT_EQ(processor->getSourceRate(), 44100.0);

    ASSERT_TRUE(server.setDefaultSink("second"));
    EXPECT_TRUE(eventually(
        [&]
        {
            tick(*processor);
            return processor->getSourceRate() == 48000.0;
        },
        3s, 50ms));

    server.end();
    EXPECT_TRUE(eventually(
        [&]
        {
            tick(*processor);
            return processor->getTapError().isNotEmpty();
        },
        3s, 50ms));
    // Unlike a start that fails, a capture that loses its server stays active and keeps its error
    // until it recovers.
    EXPECT_TRUE(processor->tapActive.load()) << "the capture goes on trying";
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(eventually(
        [&]
        {
            tick(*processor);
            return processor->getTapError().isEmpty();
        },
        3s, 50ms));
}

// The device runs at 44.1 kHz and the sink at 48 kHz, so the source rate shows which of the two
// feeds the engine.
TEST(StandaloneSource, theAudioDeviceRestsWhileTheCaptureRecordsAndOpensAgainForTheInput)
{
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    StandaloneHolder holder({{"USB Interface", 2, 44100.0}});
    auto& processor = holder.processor();
    auto& devices = holder.devices();
    ASSERT_NE(devices.getCurrentAudioDevice(), nullptr);
    // Taken while the device is open, to compare with the settings once it is closed. JUCE gives
    // null when no device was explicitly chosen; the holder fixture chooses its own, so there is
    // something to compare.
    const auto chosen = devices.createStateXml();
    ASSERT_NE(chosen, nullptr);

    tick(processor);
    ASSERT_TRUE(processor.tapActive.load()) << processor.getTapError();
    EXPECT_EQ(devices.getCurrentAudioDevice(), nullptr) << "closed while the capture records";
    EXPECT_EQ(processor.getSourceRate(), 48000.0);
    const auto saved = devices.createStateXml();
    ASSERT_NE(saved, nullptr);
    // Closing must not be stored as the user's choice, or the next launch would come up without a
    // device. The false has the order of attributes compared too.
    EXPECT_TRUE(saved->isEquivalentTo(chosen.get(), false)) << "the settings keep the user's device";

    // The audio settings show the device open, and it stays so until they are dismissed.
    processor.openAudioDevice();
    ASSERT_NE(devices.getCurrentAudioDevice(), nullptr);
    // An empty component in modal state is enough to play the part of the settings dialog; two
    // ticks must leave the device open under it, and the first tick after it ends closes the
    // device.
    juce::Component dialog;
    dialog.enterModalState(false);
    tick(processor, 2);
    EXPECT_NE(devices.getCurrentAudioDevice(), nullptr) << "closed under an open dialog";
    dialog.exitModalState(0);
    tick(processor);
    EXPECT_EQ(devices.getCurrentAudioDevice(), nullptr);

    processor.setSource(1);
    ASSERT_NE(devices.getCurrentAudioDevice(), nullptr) << "open again for the input";
    EXPECT_TRUE(devices.getCurrentAudioDevice()->isPlaying());
    EXPECT_EQ(devices.getAudioDeviceSetup().inputDeviceName, juce::String("USB Interface"));
    EXPECT_EQ(processor.getSourceRate(), 44100.0) << "the device's rate goes to the engine again";
    const auto calls = processor.blockCalls.load();
    // An open device is not enough: a growing block count shows that its thread calls processBlock
    // again.
    EXPECT_TRUE(eventually([&] { return processor.blockCalls.load() > calls; }, 5s, 5ms));
    tick(processor, 2);
    EXPECT_NE(devices.getCurrentAudioDevice(), nullptr) << "the input keeps it open";
    EXPECT_EQ(processor.getInputDeviceName(), juce::String("USB Interface"));

    processor.setSource(0);
    EXPECT_TRUE(processor.tapActive.load());
    EXPECT_EQ(devices.getCurrentAudioDevice(), nullptr) << "closed again with the next capture";
}

TEST(StandaloneInput, theTimerFollowsTheHoldersMuteDeviceAndChannels)
{
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    StandaloneHolder holder({{"USB Interface", 2, 48000.0}, {"Mono Mic", 1, 44100.0}});
    auto& processor = holder.processor();
    ASSERT_TRUE(processor.isStandalone());
    processor.setSource(1); // the input's controls; while the capture records, the device rests
    EXPECT_EQ(processor.getInputDeviceNames(), juce::StringArray({"USB Interface", "Mono Mic"}));

    // The holder starts muted; the first tick unmutes it, once.
    auto& mute = holder.get().getMuteInputValue();
    // The holder's own mute value, held by reference: writing to it is what the holder's mute
    // control would do, and reading it shows what the processor did to it.
    mute = true;
    tick(processor);
    EXPECT_FALSE(static_cast<bool>(mute.getValue()));
    EXPECT_FALSE(processor.inputMuted.load());
    EXPECT_EQ(processor.getInputDeviceName(), juce::String("USB Interface"));
    EXPECT_FALSE(processor.singleInputChannel.load());

    // Sets the holder's value and the processor's flag at once, whereas a change made on the
    // holder's side, as further down, reaches the flag with the next tick.
    processor.setInputMuted(true);
    EXPECT_TRUE(static_cast<bool>(mute.getValue()));
    EXPECT_TRUE(processor.inputMuted.load());
    tick(processor);
    EXPECT_TRUE(processor.inputMuted.load()) << "after the first tick the mute follows the user";
    mute = false;
    tick(processor);
    EXPECT_FALSE(processor.inputMuted.load());

    processor.selectInputDevice("Mono Mic");
    tick(processor);
    EXPECT_EQ(processor.getInputDeviceName(), juce::String("Mono Mic"));
    // The fake device clears the active bits from its channel count upwards, so "Mono Mic" is left
    // with channel 0 alone, however many channels were asked for.
    EXPECT_TRUE(processor.singleInputChannel.load()) << "one active input channel";
    EXPECT_EQ(holder.devices().getCurrentAudioDevice()->getCurrentSampleRate(), 44100.0);
}

// With the input name empty, the fake device type creates a device with no input channels that
// carries the output's name, and that name is the one to show.
TEST(StandaloneInput, aDeviceWithoutAnInputNameIsKnownByItsOwnName)
{
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    StandaloneHolder holder;
    auto setup = holder.devices().getAudioDeviceSetup();
    setup.inputDeviceName = {};
    // JUCE returns an error text here, so an empty string means the setup was accepted.
    ASSERT_TRUE(holder.devices().setAudioDeviceSetup(setup, true).isEmpty());
    ASSERT_NE(holder.devices().getCurrentAudioDevice(), nullptr);
    holder.processor().setSource(1);
    tick(holder.processor());
    EXPECT_EQ(holder.processor().getInputDeviceName(), juce::String("Test output"));
}

TEST(StandaloneInput, aMicrophoneIsRecognisedByItsNameWhileTheInputIsTheSource)
{
    struct Case
    {
        const char* device;
        bool microphone;
    };
    // Upper and lower case make no difference. The short form counts as a later word of the name,
    // as in "Studio mic 2", but not at its start ("Mic Array") or inside another word ("Mimic
    // Interface").
    const Case cases[] = {
        {"Built-in Microphone", true}, {"USB MICROPHONE", true}, {"Headset Mic", true},
        {"Studio mic 2", true},        {"Mic Array", false},     {"Mimic Interface", false},
        {"USB Interface", false},
    };
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    std::vector<FakeInput> inputs;
    for (const auto& c : cases)
        inputs.push_back({c.device, 2, 48000.0});
    StandaloneHolder holder(inputs);
    auto& processor = holder.processor();
    for (const auto& c : cases)
    {
        // From the second round on, the computer's output is still the source here and the device
        // is at rest, so the choice has to last until setSource(1) opens the device.
        processor.selectInputDevice(c.device);
        processor.setSource(1);
        tick(processor);
        ASSERT_EQ(processor.getInputDeviceName(), juce::String(c.device));
        EXPECT_EQ(processor.isMicrophoneInput(), c.microphone) << c.device;
        // The device's name is unchanged, so only the source can turn the answer to false.
        processor.setSource(0);
        EXPECT_FALSE(processor.isMicrophoneInput())
            << c.device << " while the computer's output is the source";
    }
}
