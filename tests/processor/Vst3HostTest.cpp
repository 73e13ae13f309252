// Loads the built VST3 bundle the way a host does, through JUCE's own VST3 hosting.
#include "tests/interface/InterfaceTestSupport.h"
#include "tests/processor/BusLayouts.h"
#include "tests/processor/X11Windows.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace
{
using brovanelle::test::layoutOf;
using Set = juce::AudioChannelSet;

// Three steps up from the binary: the first gives x86_64-linux, the second Contents, the third the
// .vst3 folder, which is what a host scans.
juce::File bundle()
{
    // .../Brovanelle.vst3/Contents/x86_64-linux/Brovanelle.so
    return juce::File(BROVANELLE_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
}

// GoogleTest builds a new fixture for each test, so each one scans the bundle afresh and shares no
// plug-in instance with another test.
class Vst3Host : public ::testing::Test
{
protected:
    void SetUp() override
    {
        format.findAllTypesForFile(types, bundle().getFullPathName());
        // A fatal failure in SetUp keeps the test body from running, which is why the tests and
        // load() can use types[0] without checking the size.
        ASSERT_EQ(types.size(), 1) << bundle().getFullPathName();
    }

    // The caller owns the instance. ASSERT macros work only in functions returning void, so a
    // failure is recorded here with EXPECT and null is returned; each test must then assert on the
    // pointer before using it. The rate and block size are only starting values: a test that
    // processes audio prepares the instance with its own.
    std::unique_ptr<juce::AudioPluginInstance> load()
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription(*types[0], 48000.0, 512, error);
        EXPECT_NE(instance, nullptr) << error;
        return instance;
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
};
} // namespace

TEST_F(Vst3Host, bundleIsALinuxVst3Module)
{
    EXPECT_EQ(bundle().getFileName(), juce::String("Brovanelle.vst3"));
    ASSERT_TRUE(bundle().getChildFile("Contents/x86_64-linux/Brovanelle.so").existsAsFile());
    // RTLD_NOW resolves all undefined symbols while loading, so a missing library function fails
    // here with a message from dlerror() and not later at a first call. RTLD_LOCAL keeps the
    // module's symbols from serving other libraries.
    void* module = dlopen(BROVANELLE_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    // A VST3 host on Linux looks these three up by name, so they must be exported unmangled.
    for (const char* symbol : {"GetPluginFactory", "ModuleEntry", "ModuleExit"})
        EXPECT_NE(dlsym(module, symbol), nullptr) << symbol;
    dlclose(module);
}

TEST_F(Vst3Host, findsOnePluginWithItsIdentity)
{
    const auto& description = *types[0];
    EXPECT_EQ(description.name, juce::String("Brovanelle"));
    EXPECT_EQ(description.manufacturerName, juce::String("Tarnwick"));
    // Written out as a literal, so a change of the plug-in's version fails this test until the
    // number here follows.
    EXPECT_EQ(description.version, juce::String("0.1.8"));
    EXPECT_EQ(description.category, juce::String("Fx|Tools"));
    EXPECT_FALSE(description.isInstrument);
    EXPECT_EQ(description.pluginFormatName, juce::String("VST3"));
}

TEST_F(Vst3Host, acceptsTheStreamLayoutsAndRefusesTheOthers)
{
    struct Case
    {
        const char* what;
        Set input;
        Set output;
        // The expected answer of setBusesLayout, and also whether the layout is read back
        // afterwards.
        bool accepted;
    };
    // The refused cases are of two kinds: input and output that differ, and sets such as
    // quadraphonic that match on both sides but are still not accepted. Equal buses alone are
    // therefore not enough.
    const Case cases[] = {
        {"stereo", Set::stereo(), Set::stereo(), true},
        {"mono", Set::mono(), Set::mono(), true},
        {"5.1", Set::create5point1(), Set::create5point1(), true},
        {"7.1", Set::create7point1(), Set::create7point1(), true},
        {"5.1.4", Set::create5point1point4(), Set::create5point1point4(), true},
        {"7.1.2", Set::create7point1point2(), Set::create7point1point2(), true},
        {"7.1.4", Set::create7point1point4(), Set::create7point1point4(), true},
        {"stereo in, mono out", Set::stereo(), Set::mono(), false},
        {"mono in, stereo out", Set::mono(), Set::stereo(), false},
        {"5.1 in, 7.1 out", Set::create5point1(), Set::create7point1(), false},
        {"quadraphonic", Set::quadraphonic(), Set::quadraphonic(), false},
        {"5.0", Set::create5point0(), Set::create5point0(), false},
        {"7.0.2", Set::create7point0point2(), Set::create7point0point2(), false},
    };
    // One instance goes through all the cases in order, so each request arrives on top of the
    // layout the earlier ones left behind.
    auto instance = load();
    ASSERT_NE(instance, nullptr);
    for (const auto& c : cases)
    {
        const auto wanted = layoutOf(c.input, c.output);
        const bool set = instance->setBusesLayout(wanted);
        EXPECT_EQ(set, c.accepted) << c.what;
        if (c.accepted)
        {
            // A true return is not enough: the layout must really be in place. After a refusal
            // only the return value is checked.
            EXPECT_TRUE(instance->getBusesLayout() == wanted) << c.what;
        }
    }
}

TEST_F(Vst3Host, passesAudioThroughUnchanged)
{
    for (const auto& set : {Set::stereo(), Set::create5point1(), Set::create7point1point4()})
    {
        // A new instance per layout, so nothing prepared for the previous channel count can carry
        // over.
        auto instance = load();
        ASSERT_NE(instance, nullptr);
        // The layout has to be settled before prepareToPlay, because JUCE does not allow bus
        // changes on a prepared processor.
        ASSERT_TRUE(instance->setBusesLayout(layoutOf(set, set))) << set.getDescription();
        instance->prepareToPlay(44100.0, 256);

        // The fixed seed gives the same samples on each run, so a reported channel and sample can
        // be reproduced.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
        juce::MidiBuffer midi;
        for (int block = 0; block < 8; ++block)
        {
            juce::AudioBuffer<float> buffer(set.size(), 256);
            for (int c = 0; c < set.size(); ++c)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample(c, i, sample(random));
            // processBlock works in place, so the input must be copied before the call or there
            // would be nothing to compare with.
            juce::AudioBuffer<float> original(buffer);
            instance->processBlock(buffer, midi);
            // The comparison is exact, with no tolerance: even a gain of 1 that rounds would fail.
            // The assertion ends the test at the first difference, since a 7.1.4 block alone could
            // otherwise report 12 x 256 = 3072 of them.
            for (int c = 0; c < set.size(); ++c)
                for (int i = 0; i < 256; ++i)
                    ASSERT_EQ(buffer.getSample(c, i), original.getSample(c, i))
                        << set.getDescription() << " channel " << c << " sample " << i;
        }
        instance->releaseResources();
    }
}

namespace
{
// The processor's own state block inside what JUCE's VST3 host keeps: the component state of the
// host's XML, which starts with the block the plug-in wrote.
std::unique_ptr<juce::XmlElement> processorState(const juce::MemoryBlock& hostState)
{
    const auto host =
        juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize()));
    if (host == nullptr || host->getChildByName("IComponent") == nullptr)
        return nullptr;
    juce::MemoryBlock component;
    // JUCE's base64 text is its own format, with the byte count in front of the data, so it has to
    // be read by MemoryBlock and written by toBase64Encoding, as the round trip test does.
    if (!component.fromBase64Encoding(host->getChildByName("IComponent")->getAllSubText()))
        return nullptr;
    // The binary form carries the length of its XML, so bytes that follow the plug-in's block in
    // the component state are ignored. Data without JUCE's header gives null.
    return juce::AudioProcessor::getXmlFromBinary(component.getData(), static_cast<int>(component.getSize()));
}
} // namespace

TEST_F(Vst3Host, savedStateRoundTripsIntoAFreshInstance)
{
    // Holds two-byte and three-byte UTF-8 sequences, so a step that handled the text one byte per
    // character would bring back another name.
    const auto name = juce::String::fromUTF8("Caf\xc3\xa9 \xc2\xb7 B\xc3\xbchne \xe6\x9d\xb1\xe4\xba\xac");
    juce::XmlElement xml("Brovanelle");
    // The padding is not expected back: the final check compares with the bare name, so the spaces
    // must be trimmed somewhere between loading and saving.
    xml.setAttribute("customName", "  " + name + "  ");
    // Differs from the 1 that a new instance reports, so reading 0 at the end proves the value was
    // restored and is not the default.
    xml.setAttribute("standaloneSource", 0);
    juce::MemoryBlock pluginBlock;
    juce::AudioProcessor::copyXmlToBinary(xml, pluginBlock);

    auto first = load();
    ASSERT_NE(first, nullptr);
    juce::MemoryBlock firstState;
    first->getStateInformation(firstState);
    const auto initial = processorState(firstState);
    ASSERT_NE(initial, nullptr);
    EXPECT_EQ(initial->getStringAttribute("customName"), juce::String());
    // The fallback of -1 tells a missing attribute apart from a stored 0 or 1.
    EXPECT_EQ(initial->getIntAttribute("standaloneSource", -1), 1);

    // What a project holds for the plug-in: the host's own XML with the plug-in's block as its component
    // state.
    auto project =
        juce::AudioProcessor::getXmlFromBinary(firstState.getData(), static_cast<int>(firstState.getSize()));
    ASSERT_NE(project, nullptr);
    auto* component = project->getChildByName("IComponent");
    ASSERT_NE(component, nullptr);
    // addTextElement appends, so the old text must go first or the two base64 blocks would run
    // together.
    component->deleteAllTextElements();
    component->addTextElement(pluginBlock.toBase64Encoding());
    juce::MemoryBlock projectBlock;
    juce::AudioProcessor::copyXmlToBinary(*project, projectBlock);
    // The data travels from the project into the first instance, out again as `saved`, then into
    // the second. The second never sees the handmade block, so the test covers what the plug-in
    // writes as well as what it reads.
    first->setStateInformation(projectBlock.getData(), static_cast<int>(projectBlock.getSize()));
    juce::MemoryBlock saved;
    first->getStateInformation(saved);

    auto second = load();
    ASSERT_NE(second, nullptr);
    second->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    juce::MemoryBlock restored;
    second->getStateInformation(restored);
    const auto state = processorState(restored);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->getTagName(), juce::String("Brovanelle"));
    EXPECT_EQ(state->getStringAttribute("customName"), name);
    EXPECT_EQ(state->getIntAttribute("standaloneSource", -1), 0);
}

namespace
{
// A private per-user folder whose update cache is fresh, so that the editor's update check stays off
// the network.
class ScopedFreshUserFolder
{
public:
    ScopedFreshUserFolder()
    {
        // The plug-in is loaded into this process and so sees the same environment; the variable
        // must be set before the editor is created.
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        const auto cache = juce::File(dir.file("Brovanelle/update-check.json"));
        cache.getParentDirectory().createDirectory();
        // The check time is the present moment in milliseconds, and the version is the one the
        // identity test expects of the plug-in, so the cache is neither old nor announces anything
        // newer.
        cache.replaceWithText("{\"checked\": " + juce::String(juce::Time::currentTimeMillis()) +
                              ", \"version\": \"0.1.8\", \"url\": \"\"}");
    }
    // The body of a destructor runs before the members are destroyed, so the variable is gone
    // before `dir` is.
    ~ScopedFreshUserFolder() { unsetenv("XDG_CONFIG_HOME"); }

private:
    brovanelle::test::TempDir dir;
};

// Every size the host's editor takes.
struct SizeRecorder : juce::ComponentListener
{
    void componentMovedOrResized(juce::Component& component, bool, bool wasResized) override
    {
        // Moves alone are ignored, since placing the editor inside the host's window may shift it
        // without changing its size.
        if (wasResized)
            sizes.push_back({component.getWidth(), component.getHeight()});
    }
    std::vector<std::pair<int, int>> sizes;
};
} // namespace

TEST_F(Vst3Host, opensItsEditorInAWindowClosesItAndOpensItAgain)
{
    using namespace std::chrono_literals;
    // Declared before the instance so that it is destroyed after it, and the private folder covers
    // the plug-in's whole life.
    ScopedFreshUserFolder folder;
    brovanelle::test::allowWindowsWithoutWindowManager();
    auto instance = load();
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->hasEditor());

    // The second round shows that closing the editor leaves the instance able to create another at
    // the same size.
    for (int round = 1; round <= 2; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr) << "round " << round;
        EXPECT_EQ(instance->getActiveEditor(), editor.get());
        EXPECT_EQ(editor->getWidth(), 420) << "round " << round;
        EXPECT_EQ(editor->getHeight(), 490) << "round " << round;

        SizeRecorder recorder;
        // Added after the initial size was checked, so the recorder holds only what happens once
        // the host embeds the editor.
        editor->addComponentListener(&recorder);
        {
            juce::DocumentWindow window("Host", juce::Colours::black, juce::DocumentWindow::closeButton,
                                        true);
            window.setUsingNativeTitleBar(true);
            // The window does not own the editor, which stays with the unique_ptr; `true` makes
            // the window fit the editor's size and not the other way round.
            window.setContentNonOwned(editor.get(), true);
            window.centreWithSize(window.getWidth(), window.getHeight()); // away from a tray at an edge
            window.setVisible(true);
            auto* peer = window.getPeer();
            ASSERT_NE(peer, nullptr);
            // On Linux the peer's native handle is the X window id, which is what
            // countPixelsOfColour takes.
            const auto hostWindow = reinterpret_cast<unsigned long>(peer->getNativeHandle());

            // The plug-in's window, embedded in the host's, shows its orange Start Sharing button
            // (384 x 44 pixels).
            const auto orange = [&]
            { return brovanelle::test::countPixelsOfColour(hostWindow, 0xFF6501, 8); };
            // The full button would be 384 x 44 = 16896 pixels, so the threshold of 10000 leaves
            // room for the label and the edges. The -1 for an unreadable window stays below it and
            // simply keeps the wait going.
            EXPECT_TRUE(brovanelle::test::runMessagesUntil([&] { return orange() > 10000; }, 10s))
                << "round " << round << ": " << orange() << " orange pixels in the host's window";

            // A second of the editor's own refreshes with nothing new to show: the size stays.
            bool waited = false;
            juce::Timer::callAfterDelay(1000, [&] { waited = true; });
            ASSERT_TRUE(brovanelle::test::runMessagesUntil([&] { return waited; }, 10s));
            EXPECT_EQ(editor->getWidth(), 420) << "round " << round;
            EXPECT_EQ(editor->getHeight(), 490) << "round " << round;
            for (const auto& [width, height] : recorder.sizes)
                EXPECT_TRUE(width == 420 && height == 490)
                    << "round " << round << ": resized to " << width << " x " << height;
            // Detaches the editor while both still exist; the window is destroyed at the end of
            // this block and the editor only after it.
            window.clearContentComponent();
        }
        // Must come before the editor is deleted, as the call needs a living component.
        editor->removeComponentListener(&recorder);
        editor.reset(); // closes the plug-in's view
        // Lets messages posted during the closing run before the next round starts.
        brovanelle::test::runPendingMessages();
        EXPECT_EQ(instance->getActiveEditor(), nullptr);
    }
}
