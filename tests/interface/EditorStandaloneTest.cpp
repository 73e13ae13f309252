// The standalone program's editor end to end: JUCE's holder runs the processor from a test audio
// device, a private PulseAudio server plays the computer's output, and a simulated phone listens while
// the user picks the source, the input and Mute in the editor.
#include "interface/BrovanelleEditor.h"
#include "interface/PairingTexts.h"
#include "interface/Palette.h"

#include "tests/interface/EditorFixtures.h"
#include "tests/processor/SharingFixtures.h"
#include "tests/processor/StandaloneHolder.h"
#include "tests/support/PulseServer.h"
#include "tests/support/SimulatedPhone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

using namespace std::chrono_literals;
using brovanelle::test::FakeInput;
using brovanelle::test::findChild;
using brovanelle::test::kDeviceToneAmplitude;
using brovanelle::test::kDeviceToneHz;
using brovanelle::test::pumpUntil;
using brovanelle::test::runMessagesUntil;
using brovanelle::test::showsWholeText;
using brovanelle::test::SimulatedPhone;
using pairingTexts::utf8;

namespace
{
// Follows sound from its source to a phone while the source, the input and Mute are changed in the
// standalone program's editor. A null sink carries a steady tone as the computer's output and the
// fake input devices supply a tone of their own, so hearsTone can tell by frequency and level what
// the phone receives. The fixture builds everything in dependency order and takes the editor down
// first. Later tests cut the sound server or the input device, time how soon the editor says so,
// and check that sound returns on the phone. The last one changes the device list under an open
// menu.
constexpr double kComputerToneHz = 1000.0;
constexpr float kComputerToneAmplitude = 0.5f;

// The program's parts in the order it makes them: the per-user folder, the sound server, the holder
// with its processor, then the editor in a window on the screen.
class EditorStandaloneTest : public ::testing::Test
{
protected:
    // The two default inputs run at different rates, 48 and 32 kHz, so that switching between them
    // must start a new stream, which a phone can see. Members are built in the order of their
    // declaration, so the user folder exists before the holder makes its processor.
    explicit EditorStandaloneTest(std::vector<FakeInput> inputs = {{"USB Interface", 2, 48000.0},
                                                                   {"Line In", 2, 32000.0}})
        : server({"module-null-sink sink_name=mix rate=44100"}),
          tone("mix", 2, 44100.0,
               brovanelle::test::sineOn(-1, kComputerToneHz, kComputerToneAmplitude, 44100.0)),
          holder(std::move(inputs))
    {
        // Has to be written before the editor is made. With the current version in the cache there
        // is no newer one to offer, so no update link adds a row to the heights checked below.
        brovanelle::test::writeFreshUpdateCache(UpdateCheck::currentVersion);
        processor().setCustomName(brovanelle::test::uniqueName("Editor standalone test"));
        // The caller owns the editor that JUCE returns, and the unique_ptr takes it over here.
        editor.reset(dynamic_cast<BrovanelleEditor*>(processor().createEditorIfNeeded()));
        brovanelle::test::allowWindowsWithoutWindowManager();
        editor->addToDesktop(0);
        editor->setVisible(true);
    }

    ~EditorStandaloneTest() override
    {
        // The editor refers to the processor, so it goes first. Sharing is then stopped by hand
        // while the holder and the sound server still exist, since the members are destroyed only
        // after this body.
        editor.reset();
        processor().stopSharing();
    }

    BrovanelleProcessor& processor() { return holder.processor(); }
    template <typename Type>
    Type& child(const char* id)
    {
        // The id must belong to a component of the asked type; if it does not, the failure names
        // it.
        auto* found = findChild<Type>(*editor, id);
        EXPECT_NE(found, nullptr) << id;
        return *found;
    }
    juce::String text(const char* id) { return child<juce::Label>(id).getText(); }
    juce::ComboBox& sourceBox() { return child<juce::ComboBox>("source"); }
    juce::ComboBox& inputBox() { return child<juce::ComboBox>("input"); }

    // A pick in a combo box as its menu makes it: the change is told in a message.
    void pick(juce::ComboBox& box, int id)
    {
        box.setSelectedId(id);
        brovanelle::test::runPendingMessages();
    }

    // The order of these members matters in both directions: each may rely on those above it while
    // it is built, and is destroyed before them.
    brovanelle::test::ScopedUserFolder folder;
    brovanelle::test::PulseServer server;
    brovanelle::test::TonePlayer tone;
    brovanelle::test::StandaloneHolder holder;
    std::unique_ptr<BrovanelleEditor> editor;
    std::string usedQrText;
};

TEST_F(EditorStandaloneTest, SourceInputAndMuteChosenInTheEditorReachThePhone)
{
    ASSERT_TRUE(tone.isPlaying()) << tone.error();
    // Capture does not start with the processor but on one of its later ticks, so it has to be
    // waited for. The tap's own error is printed if it never comes.
    ASSERT_TRUE(pumpUntil([&] { return processor().tapActive.load(); })) << processor().getTapError();
    ASSERT_TRUE(pumpUntil([&] { return text("notice").isEmpty(); }));
    EXPECT_EQ(sourceBox().getText(), "PC audio (all apps)");
    EXPECT_TRUE(child<juce::Label>("sourceHint").isVisible());
    EXPECT_FALSE(inputBox().isVisible());
    EXPECT_EQ(editor->getHeight(), 610);
    brovanelle::test::expectEditorPainted(brovanelle::test::snapshotImage(*editor, "editor-standalone-idle"),
                                          *editor, false, "OFF", palette::secondaryText, "idle");

    editor->toggleSharing(); // as the tray does; the button does the same
    // No phone is paired in the fresh user folder, so starting leads straight to the pairing
    // panel.
    ASSERT_NE(editor->pairingPanel, nullptr);
    SimulatedPhone phone("Listener");
    ASSERT_TRUE(brovanelle::test::pairByQr(processor(), phone, &usedQrText));
    ASSERT_TRUE(phone.listen(0));
    ASSERT_TRUE(
        pumpUntil([&] { return editor->pairingPanel == nullptr && text("status") == "Phones"; }, {&phone}));
    EXPECT_FALSE(sourceBox().isEnabled()) << "the source is chosen while not sharing";
    // The 44.1 kHz is the rate given to the null sink in the fixture.
    EXPECT_EQ(text("format"), utf8("Stereo \xC2\xB7 44.1 kHz \xE2\x86\x92 48 kHz lossless"));
    // The last format the phone was told of names the stream now running, and its epoch ties the
    // samples searched to that stream.
    ASSERT_TRUE(brovanelle::test::hearsTone(phone, phone.formats.back().epoch, kComputerToneHz,
                                            kComputerToneAmplitude))
        << "the computer's output";

    // The source is chosen while not sharing; the phone pairs again to listen.
    editor->toggleSharing();
    ASSERT_TRUE(sourceBox().isEnabled());
    pick(sourceBox(), 2);
    // Checked without waiting: the capture must already have ended when the pick's message has
    // been handled.
    EXPECT_FALSE(processor().tapActive.load());
    ASSERT_TRUE(inputBox().isVisible());
    EXPECT_FALSE(child<juce::Label>("sourceHint").isVisible());
    ASSERT_TRUE(pumpUntil([&] { return inputBox().getText() == "USB Interface"; }));
    EXPECT_EQ(inputBox().getNumItems(), 2);

    SimulatedPhone second("Listener again");
    editor->toggleSharing();
    ASSERT_TRUE(brovanelle::test::pairAndListen(processor(), second));
    auto epoch = second.formats.back().epoch;
    ASSERT_TRUE(brovanelle::test::hearsTone(second, epoch, kDeviceToneHz, kDeviceToneAmplitude))
        << "the audio input";

    // Counted before the pick, so that nextEpoch can tell a stream announced because of it from
    // those the phone knew already.
    auto formats = second.formats.size();
    pick(inputBox(), 2);
    EXPECT_EQ(holder.devices().getAudioDeviceSetup().inputDeviceName, "Line In");
    // The input goes from 48 to 32 kHz, which makes the processor start another stream; the
    // samples of the new input belong to the new epoch.
    const auto lineIn = brovanelle::test::nextEpoch(second, formats);
    ASSERT_TRUE(lineIn.has_value()) << "the input's new rate starts a new stream";
    ASSERT_TRUE(brovanelle::test::hearsTone(second, *lineIn, kDeviceToneHz, kDeviceToneAmplitude))
        << "the other input";
    ASSERT_TRUE(pumpUntil([&] { return text("format").contains("32 kHz"); }, {&second})) << text("format");
    EXPECT_EQ(inputBox().getText(), "Line In");

    auto& mute = child<juce::ToggleButton>("mute");
    // triggerClick posts the click as a message, so the processor's flag changes only once the
    // loop has run.
    mute.triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return processor().inputMuted.load(); }, {&second}));
    EXPECT_TRUE(mute.getToggleState());
    EXPECT_EQ(text("notice"), "Muted: the phone receives silence. Untick Mute to send audio.");
    // The search begins at the number of frames received so far, because the earlier frames of
    // this stream still hold the tone. Muting does not start a new stream, so the epoch stays the
    // same.
    EXPECT_TRUE(brovanelle::test::hearsSilence(second, *lineIn, brovanelle::test::framesOf(second, *lineIn)))
        << "silence while muted";
    const auto shot = brovanelle::test::snapshotImage(*editor, "editor-standalone-muted");
    brovanelle::test::expectEditorPainted(shot, *editor, true, "LIVE", palette::live, "muted");
    // Reads pixels and not the label's colour setting, so a notice that is set but never painted,
    // or is covered, fails.
    EXPECT_TRUE(brovanelle::test::areaShows(shot, child<juce::Label>("notice").getBounds().toFloat(),
                                            palette::accent, 30))
        << "the notice in the accent colour";
}

// The same crowding as in the plug-in's test, but below the source rows that only the standalone
// editor has, where there is the most content to fit.
TEST_F(EditorStandaloneTest, TwoPhonesAndAWaitingApprovalAllStayInSight)
{
    ASSERT_TRUE(pumpUntil([&] { return processor().tapActive.load(); })) << processor().getTapError();
    processor().openPairing();
    SimulatedPhone first("Studio iPhone");
    SimulatedPhone second("Booth iPhone");
    for (auto* phone : {&first, &second})
    {
        ASSERT_TRUE(brovanelle::test::pairByQr(processor(), *phone, &usedQrText));
        ASSERT_TRUE(phone->listen(0));
    }
    SimulatedPhone waiting("Visitor");
    // Read after the two QR pairings, so the visitor uses the code that is on offer now.
    const auto status = processor().getStatus();
    ASSERT_TRUE(waiting.connect(status.port));
    ASSERT_TRUE(waiting.hello());
    ASSERT_EQ(waiting.pairByCode(status.pairing.code).kind, brovanelle::test::PairOutcome::pending);

    ASSERT_TRUE(pumpUntil(
        [&]
        {
            const auto rows = juce::StringArray::fromLines(text("phones"));
            // Both listening rows must have their round trip before anything is measured, because
            // that is when their texts are at their longest.
            return rows.size() == 3 && rows[0].endsWith(" ms") && rows[1].endsWith(" ms");
        },
        {&first, &second}))
        << text("phones");
    for (auto* component : editor->getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(component); label != nullptr && label->isVisible())
        {
            EXPECT_TRUE(showsWholeText(*label)) << label->getText();
        }
    EXPECT_EQ(editor->getHeight(), child<juce::Component>("appLink").getBottom() + 16);
    brovanelle::test::expectEditorPainted(
        brovanelle::test::snapshotImage(*editor, "editor-standalone-two-phones-and-a-request"), *editor, true,
        "LIVE", palette::live, "two phones");
}

namespace
{
// Begins with the full stop that ends the reason placed in front of it.
const char* const kCheckSoundSettings = ". Check that an output device is enabled in Sound settings.";

// The diagnostic log's last line.
std::string lastLogLine()
{
    auto lines = juce::StringArray::fromLines(BrovanelleProcessor::getLogFile().loadFileAsString());
    // Empty lines are dropped so that the newline at the end of the log is not taken for its last
    // line. An empty or absent log gives an empty string.
    lines.removeEmptyStrings();
    return lines.isEmpty() ? std::string() : lines[lines.size() - 1].toStdString();
}

// Resumes a stopped server when it goes out of scope, whatever failed meanwhile: players and the
// capture wait for it otherwise.
struct ThawAtEnd
{
    brovanelle::test::PulseServer& server;
    ~ThawAtEnd() { server.thaw(); }
};

using Clock = std::chrono::steady_clock;
} // namespace

// Watches the notice and the height for a whole second instead of looking once at the end, since a
// notice that flashes up at launch would be gone by then.
TEST_F(EditorStandaloneTest, ALaunchWhoseCaptureStartsFineNeverShowsTheCaptureNotice)
{
    ASSERT_TRUE(tone.isPlaying()) << tone.error();
    // The editor was made before the processor's first tick, as the program's window is.
    EXPECT_FALSE(processor().tapActive.load()) << "no tick yet";
    EXPECT_EQ(text("notice"), "");
    EXPECT_EQ(editor->getHeight(), 610);

    juce::String shown;
    int height = 610;
    const auto until = Clock::now() + 1s;
    // The condition serves as a probe and becomes true only when the second is over; the 3 s are
    // merely an upper bound.
    pumpUntil(
        [&]
        {
            // Keeps the first notice seen, even if it disappears again.
            if (shown.isEmpty())
                shown = text("notice");
            // The greatest height is kept for the same reason: a notice shown for a moment would
            // take the editor from 610 to 660 and back.
            height = std::max(height, editor->getHeight());
            return Clock::now() >= until;
        },
        {}, 3s);
    EXPECT_EQ(shown, "") << "over the first second";
    EXPECT_EQ(height, 610);
    // Without this, a capture that never started and never complained would pass as well.
    EXPECT_TRUE(processor().tapActive.load()) << processor().getTapError();
}

// Cuts the sound in two ways, one after the other, on the same server, editor and phone, so the
// second outage also shows that the recovery from the first was complete. Each round goes through
// cut, notice, log line, restore and the tone heard again.
TEST_F(EditorStandaloneTest, ASoundServerThatStopsOrGoesAwayIsShownWithinTwoSecondsUntilTheToneIsBack)
{
    ASSERT_TRUE(tone.isPlaying()) << tone.error();
    ASSERT_TRUE(pumpUntil([&] { return processor().tapActive.load(); })) << processor().getTapError();
    editor->toggleSharing();
    SimulatedPhone phone("Listener");
    ASSERT_TRUE(brovanelle::test::pairByQr(processor(), phone, &usedQrText));
    ASSERT_TRUE(phone.listen(0));
    ASSERT_TRUE(
        pumpUntil([&] { return editor->pairingPanel == nullptr && text("status") == "Phones"; }, {&phone}));
    ASSERT_TRUE(brovanelle::test::hearsTone(phone, phone.formats.back().epoch, kComputerToneHz,
                                            kComputerToneAmplitude));

    // Declared outside the loop so that the new player keeps sounding after the lambda that makes
    // it has returned, until the end of the test.
    std::unique_ptr<brovanelle::test::TonePlayer> restartedTone;
    struct Outage
    {
        const char* what;
        std::function<void()> cut, restore;
        const char* reason; // the capture's text, or null for the failure of a step (any code)
        const char* snapshot;
    };
    const Outage outages[] = {
        {"the server stops (SIGSTOP), then goes on (SIGCONT)", [&] { server.freeze(); },
         [&] { server.thaw(); }, "The audio device stopped responding.", "editor-standalone-capture-stalled"},
        {"the server is killed, then started again", [&] { server.end(); },
         [&]
         {
             // A failed ASSERT in this lambda leaves the lambda only; the wait for the notice to
             // clear then fails in the test itself.
             ASSERT_TRUE(server.start());
             restartedTone = std::make_unique<brovanelle::test::TonePlayer>(
                 "mix", 2, 44100.0,
                 brovanelle::test::sineOn(-1, kComputerToneHz, kComputerToneAmplitude, 44100.0));
             ASSERT_TRUE(restartedTone->isPlaying()) << restartedTone->error();
         },
         nullptr, "editor-standalone-capture-failed"},
    };
    for (const auto& outage : outages)
    {
        SCOPED_TRACE(outage.what);
        // Made before the cut, so that the server is resumed even if an ASSERT below ends the test
        // while it is stopped.
        const ThawAtEnd thawAtEnd{server};
        outage.cut();
        const auto cut = Clock::now();
        // The wait allows 5 s although the limit is 2 s, so a late notice is reported as late and
        // not as missing.
        ASSERT_TRUE(pumpUntil([&] { return text("notice").isNotEmpty(); }, {&phone}, 5s));
        EXPECT_LT(Clock::now() - cut, 2s) << "the notice shows within 2 s";
        EXPECT_TRUE(processor().isCaptureFailing());
        const auto notice = text("notice");
        if (outage.reason != nullptr)
        {
            EXPECT_EQ(processor().getTapError(), outage.reason);
            // The capture's reason ends in a full stop of its own. The notice must show one stop
            // and not two, so the expected text leaves it out here and takes the one that
            // kCheckSoundSettings begins with.
            EXPECT_EQ(notice, juce::String("Can't capture PC audio: The audio device stopped responding") +
                                  kCheckSoundSettings);
        }
        else
        {
            // Which step fails, and with which code, depends on the moment the server dies, so
            // only the fixed parts of the text are compared.
            EXPECT_TRUE(notice.startsWith("Can't capture PC audio: ") && notice.contains(" failed (0x") &&
                        notice.endsWith(kCheckSoundSettings))
                << notice;
        }
        EXPECT_TRUE(showsWholeText(child<juce::Label>("notice")));
        EXPECT_FALSE(brovanelle::test::saveSnapshot(*editor, outage.snapshot).empty());
        // The log writes its line once a second.
        ASSERT_TRUE(pumpUntil(
            [&]
            {
                const auto line = lastLogLine();
                return line.find(" tapError=\"") != std::string::npos &&
                       (outage.reason == nullptr || line.find(outage.reason) != std::string::npos);
            },
            {&phone}, 5s))
            << lastLogLine();
        // Two seconds for the notice and one more for the next line of the log, both counted from
        // the cut.
        EXPECT_LT(Clock::now() - cut, 3s) << "the log has it within a second of the notice";

        const auto epoch = phone.formats.back().epoch;
        // Both values are taken before the sound is restored. If the phone is still on the same
        // epoch afterwards, the search starts after the frames it already had, so the tone from
        // before the outage cannot count; with a new epoch it starts at frame 0.
        const auto heardBefore = brovanelle::test::framesOf(phone, epoch);
        outage.restore();
        ASSERT_TRUE(pumpUntil([&] { return text("notice").isEmpty(); }, {&phone}, 5s)) << text("notice");
        EXPECT_FALSE(processor().isCaptureFailing());
        EXPECT_TRUE(brovanelle::test::hearsTone(phone, phone.formats.back().epoch, kComputerToneHz,
                                                kComputerToneAmplitude,
                                                phone.formats.back().epoch == epoch ? heardBefore : 0))
            << "the tone reaches the phone again";
        EXPECT_EQ(editor->getHeight(), child<juce::Component>("appLink").getBottom() + 16);
    }
}

// The device itself ends here while the sound server goes on. Nothing restarts it until the user
// picks an input, so the test checks both the notice that says so and that the pick works.
TEST_F(EditorStandaloneTest, AnInputDeviceThatStoppedIsShownAndChoosingItAgainRestartsIt)
{
    pick(sourceBox(), 2);
    ASSERT_TRUE(pumpUntil([&] { return inputBox().getText() == "USB Interface"; }));
    ASSERT_TRUE(pumpUntil([&] { return text("notice").isEmpty(); }));
    SimulatedPhone phone("Listener");
    editor->toggleSharing();
    ASSERT_TRUE(brovanelle::test::pairByQr(processor(), phone, &usedQrText));
    ASSERT_TRUE(phone.listen(0));
    ASSERT_TRUE(
        pumpUntil([&] { return editor->pairingPanel == nullptr && text("status") == "Phones"; }, {&phone}));
    auto epoch = phone.formats.back().epoch;
    ASSERT_TRUE(brovanelle::test::hearsTone(phone, epoch, kDeviceToneHz, kDeviceToneAmplitude));

    // As JUCE's own device ends when the sound server it plays through goes away.
    auto* device = dynamic_cast<brovanelle::test::FakeAudioDevice*>(holder.devices().getCurrentAudioDevice());
    // The cast gives null if the current device is not the fake one, and only the fake one can be
    // ended on demand.
    ASSERT_NE(device, nullptr);
    // This text must come back in brackets in the notice, so the user sees the device's own
    // reason.
    device->die("Input/output error");
    const auto died = Clock::now();
    ASSERT_TRUE(pumpUntil([&] { return text("notice").isNotEmpty(); }, {&phone}, 5s));
    EXPECT_LT(Clock::now() - died, 2s);
    EXPECT_EQ(
        text("notice"),
        "No audio input: the audio device stopped (Input/output error). Choose the input again to restart "
        "it.");
    // A combo box tells of a change only when the selected id changes. If the dead input stayed
    // selected, picking it again would do nothing, so the box has to fall back to id 0.
    EXPECT_EQ(inputBox().getSelectedId(), 0) << "nothing chosen, so that the input can be chosen again";
    EXPECT_TRUE(showsWholeText(child<juce::Label>("notice")));
    EXPECT_FALSE(brovanelle::test::saveSnapshot(*editor, "editor-standalone-input-stopped").empty());

    // Taken again after the device has ended, so that only sound from after the new pick is
    // searched, as in the server outages.
    epoch = phone.formats.back().epoch;
    const auto heardBefore = brovanelle::test::framesOf(phone, epoch);
    pick(inputBox(), inputBox().getItemId(0));
    ASSERT_TRUE(pumpUntil([&] { return text("notice").isEmpty() && inputBox().getText() == "USB Interface"; },
                          {&phone}))
        << text("notice");
    ASSERT_NE(holder.devices().getCurrentAudioDevice(), nullptr);
    // The name in the setup alone would not show a restart, so the device itself is asked whether
    // it is running.
    EXPECT_TRUE(holder.devices().getCurrentAudioDevice()->isPlaying());
    EXPECT_EQ(holder.devices().getAudioDeviceSetup().inputDeviceName, "USB Interface");
    EXPECT_TRUE(brovanelle::test::hearsTone(phone, phone.formats.back().epoch, kDeviceToneHz,
                                            kDeviceToneAmplitude,
                                            phone.formats.back().epoch == epoch ? heardBefore : 0))
        << "the input reaches the phone again";
}

// Devices without a name are left out of the box, so its items are not the list's positions.
class EditorInputChooserTest : public EditorStandaloneTest
{
protected:
    // The nameless device sits in the middle, so "Line In" is at position 2 of the device list but
    // is item 1 of the box.
    EditorInputChooserTest()
        : EditorStandaloneTest({{"USB Interface", 2, 48000.0}, {"", 2, 48000.0}, {"Line In", 2, 44100.0}})
    {
    }
};

TEST_F(EditorInputChooserTest, PicksTheDeviceTheUserSawWithGapsInTheListAndChangesWhileTheMenuIsOpen)
{
    pick(sourceBox(), 2);
    ASSERT_TRUE(pumpUntil([&] { return inputBox().getText() == "USB Interface"; }));
    ASSERT_EQ(inputBox().getNumItems(), 2) << "the unnamed device is left out";
    EXPECT_EQ(inputBox().getItemText(1), "Line In");

    // The id is asked of the box. If its item position were used on the device list, item 1 would
    // open the nameless device.
    pick(inputBox(), inputBox().getItemId(1));
    EXPECT_EQ(holder.devices().getAudioDeviceSetup().inputDeviceName, "Line In");
    ASSERT_TRUE(pumpUntil([&] { return processor().getInputDeviceName() == "Line In"; }));

    // A device is plugged in while the menu is open: the menu still shows the old list, and what is
    // picked in it is the device it showed.
    inputBox().showPopup();
    ASSERT_TRUE(inputBox().isPopupActive());
    // Remembered while the old list is shown, because this is the id the menu will answer with.
    const int usbId = inputBox().getItemId(0);
    // "New Mic" goes in at the front and moves "USB Interface" from position 0 to 1. An answer
    // looked up in the new list by its old position would choose the microphone.
    holder.deviceType().setInputs(
        {{"New Mic", 1, 48000.0}, {"USB Interface", 2, 48000.0}, {"", 2, 48000.0}, {"Line In", 2, 44100.0}});
    // A refresh must leave the items alone while the menu is open, or the ids on the screen would
    // come to mean other devices.
    editor->refreshStatus();
    EXPECT_EQ(inputBox().getNumItems(), 2) << "the open menu's list stays";
    inputBox().hidePopup();
    inputBox().setSelectedId(usbId); // the menu's answer: the id of the item it showed
    editor->refreshStatus();         // a refresh before the change is told
    brovanelle::test::runPendingMessages();
    EXPECT_EQ(holder.devices().getAudioDeviceSetup().inputDeviceName, "USB Interface");

    // Three of the four devices have a name. The box takes over the new list only after the menu
    // has closed and the pick has been handled.
    ASSERT_TRUE(pumpUntil([&] { return inputBox().getNumItems() == 3; })) << "the new list, once closed";
    EXPECT_EQ(inputBox().getText(), "USB Interface");
    EXPECT_EQ(inputBox().getItemText(0), "New Mic");
}

} // namespace
