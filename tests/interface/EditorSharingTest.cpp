// The plug-in's editor against the real engine, driven through its own buttons, with simulated phones
// that pair by the QR code's text, ask for approval by the code, and listen.
#include "interface/BrovanelleEditor.h"
#include "interface/PairingTexts.h"
#include "interface/Palette.h"
#include "interface/PeakMeter.h"

#include "tests/interface/EditorFixtures.h"
#include "tests/interface/SnapshotChecks.h"
#include "tests/processor/SharingFixtures.h"
#include "tests/support/SimulatedPhone.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using brovanelle::test::EditorTestBase;
using brovanelle::test::PairOutcome;
using brovanelle::test::pumpUntil;
using brovanelle::test::runMessagesUntil;
using brovanelle::test::showsWholeText;
using brovanelle::test::SimulatedPhone;
using pairingTexts::utf8;

namespace
{

// Runs the plug-in's editor and its processor together with simulated phones and checks what the
// user would read on the screen. A test opens the editor, changes the state through a button, the
// processor or a phone, and then lets messages run until the labels have caught up. Phones that
// listen are handed to pumpUntil along with the condition, while a phone that asks by code stays
// pending until the test answers its request through the processor. Snapshots back the text checks
// with checks of what was really painted.
class EditorSharingTest : public EditorTestBase
{
protected:
    // Asks for pairing by the code the engine shows now; the phone then waits for approval.
    void requestByCode(SimulatedPhone& phone)
    {
        // Pairing must be open before this is called, because the port and the code are both read
        // from this one status. A failed ASSERT returns from this helper alone, and the calling
        // test goes on after it.
        const auto status = processor->getStatus();
        ASSERT_TRUE(status.pairing.open);
        ASSERT_TRUE(phone.connect(status.port));
        ASSERT_TRUE(phone.hello());
        ASSERT_EQ(phone.pairByCode(status.pairing.code).kind, PairOutcome::pending);
    }

    // Every label of the editor shows all of its text, and no two visible controls overlap.
    void expectNothingHidden(const char* what)
    {
        for (auto* component : editor->getChildren())
        {
            // The pairing panel is laid over the whole editor on purpose, so its bounds say
            // nothing about the layout of the rows below it.
            if (!component->isVisible() || component == editor->pairingPanel.get())
                continue;
            if (auto* shown = dynamic_cast<juce::Label*>(component))
            {
                EXPECT_TRUE(showsWholeText(*shown)) << what << ": " << shown->getText();
            }
            // Each pair is met twice, once from either side, so one overlap is reported as two
            // failures. Edges that merely touch do not count, which lets one row start exactly
            // where the row above it ends.
            for (auto* other : editor->getChildren())
                if (other != component && other->isVisible() &&
                    other->getBounds().intersects(component->getBounds()))
                    ADD_FAILURE() << what << ": " << component->getComponentID() << " overlaps "
                                  << other->getComponentID();
        }
    }

    // The two characters' glyphs as painting `root` draws them: each has a shape, and not the same one
    // (a typeface without them draws both as its one missing-glyph box).
    static void expectTwoShapes(juce::Component& root, juce::Rectangle<float> first,
                                juce::Rectangle<float> second, const char* where)
    {
        const auto a = brovanelle::test::drawnGlyphOutline(root, first);
        const auto b = brovanelle::test::drawnGlyphOutline(root, second);
        // The emptiness checks are needed beside the comparison: if only one of the characters
        // were drawn, the two outlines would differ and the last check alone would pass.
        EXPECT_FALSE(a.isEmpty()) << where;
        EXPECT_FALSE(b.isEmpty()) << where;
        EXPECT_FALSE(a == b) << where << ": two characters, one shape";
    }

    // Handed by address to pairByQr and shared by all the calls of one test. gtest makes a new
    // fixture for each test, so it starts empty every time.
    std::string usedQrText;
};

TEST_F(EditorSharingTest, FirstStartPairsAPhoneThatListensUntilStopSharing)
{
    open(false);
    processor->setCustomName("Mix bus"); // the README's screenshot shows it
    // Opened again after the name is set, so that this editor is built with the name already in
    // the processor.
    openEditor();
    putOnScreen();
    brovanelle::test::prepare(*processor, juce::AudioChannelSet::stereo(), 44100.0);
    click(button("startStop"));
    ASSERT_TRUE(processor->sharing.load());
    ASSERT_NE(editor->pairingPanel, nullptr) << "no phone is paired yet: straight to pairing";
    // The open panel sets the height to 600, whatever the rows beneath it need; without it the
    // idle plug-in editor is 490 high.
    EXPECT_EQ(editor->getHeight(), 600);

    SimulatedPhone phone("Kitchen phone");
    ASSERT_TRUE(brovanelle::test::pairByQr(*processor, phone, &usedQrText));
    ASSERT_TRUE(phone.listen(0));
    ASSERT_TRUE(pumpUntil([&] { return editor->pairingPanel == nullptr; }, {&phone}))
        << "the panel closes itself after the pairing";

    // The round trip is the last part of the phone's line to arrive. Once the line ends in " ms"
    // its other parts can be checked below without waiting again.
    ASSERT_TRUE(pumpUntil([&] { return text("phones").endsWith(" ms"); }, {&phone}))
        << "the phone's round trip: " << text("phones");
    EXPECT_EQ(text("status"), "Phones");
    EXPECT_TRUE(text("phones").startsWith(utf8("\xE2\x97\x8F Kitchen phone \xC2\xB7 listening \xC2\xB7 ")))
        << text("phones");
    EXPECT_EQ(text("format"), utf8("Stereo \xC2\xB7 44.1 kHz \xE2\x86\x92 48 kHz lossless"));
    EXPECT_FALSE(badgePill(palette::live).isEmpty()) << "the LIVE badge";
    EXPECT_EQ(button("startStop").getButtonText(), "Stop Sharing");

    // Some music for the meter, then the snapshot that the README shows (scripts/readme-screenshot.sh).
    juce::AudioBuffer<float> block(2, 441);
    juce::MidiBuffer midi;
    auto& meter = child<PeakMeter>("meter");
    // The peaks are 20·log10(0.45) = -6.9 dB on the left and 20·log10(0.3) = -10.5 dB on the
    // right, just above the limits of -8 and -12 dB waited for below. If the channels were
    // swapped, the left bar would stay at -10.5 dB and the wait would fail.
    for (int i = 0; i < 441; ++i)
    {
        block.setSample(0, i, 0.45f * std::sin(0.07f * static_cast<float>(i)));
        block.setSample(1, i, 0.3f * std::sin(0.05f * static_cast<float>(i)));
    }
    ASSERT_TRUE(pumpUntil(
        [&]
        {
            // Audio is fed from inside the condition, so each turn of the message loop gives the
            // meter another block. One block of 441 samples is only 10 ms at 44.1 kHz.
            processor->processBlock(block, midi);
            return meter.getLevelDb(0) > -8.0f && meter.getLevelDb(1) > -12.0f;
        },
        {&phone}));
    const auto shot = brovanelle::test::snapshotImage(*editor, "editor-plugin-live");
    brovanelle::test::expectEditorPainted(shot, *editor, true, "LIVE", palette::live, "live");
    brovanelle::test::expectMeterLit(shot, *editor, 0, "live");
    brovanelle::test::expectMeterLit(shot, *editor, 1, "live");

    click(button("startStop"));
    EXPECT_FALSE(processor->sharing.load());
    // The processor has already stopped sharing here, but the phone learns of it over its
    // connection, so this has to wait for the message.
    EXPECT_TRUE(phone.readUntil([&] { return !phone.stops.empty(); }, 5000ms)) << "the phone is told";
    EXPECT_EQ(text("status"), "Not sharing. Click Start Sharing to hear this mix on your phone.");
    EXPECT_EQ(text("phones"), "");
    EXPECT_FALSE(button("copy").isVisible());
    EXPECT_FALSE(badgePill(palette::secondaryText).isEmpty()) << "the OFF badge";
}

TEST_F(EditorSharingTest, StartWithAPairedPhoneOnlyRefreshes)
{
    open(false);
    SimulatedPhone phone("Den phone");
    ASSERT_TRUE(brovanelle::test::pairAndListen(*processor, phone));
    // The pairing outlives the stop. That is the whole difference from the first start, where the
    // same click on the same button opened the pairing panel.
    processor->stopSharing();

    click(button("startStop"));
    EXPECT_TRUE(processor->sharing.load());
    EXPECT_EQ(editor->pairingPanel, nullptr);
    EXPECT_TRUE(text("status").startsWith("Waiting for a phone.")) << text("status");
    EXPECT_EQ(text("phones"), "No phones connected yet");
}

TEST_F(EditorSharingTest, TwoPhonesAndAWaitingApprovalAllStayInSight)
{
    open(false);
    processor->openPairing();
    // The two names are the extremes of a row: one too long, which must be cut with an ellipsis,
    // and one empty, which must be shown as "iPhone".
    SimulatedPhone first("Anna\xE2\x80\x99s iPhone 15 Pro Max in the control room by the big desk");
    SimulatedPhone second("");
    for (auto* phone : {&first, &second})
    {
        ASSERT_TRUE(brovanelle::test::pairByQr(*processor, *phone, &usedQrText));
        ASSERT_TRUE(phone->listen(0));
    }
    SimulatedPhone waiting("Visitor");
    requestByCode(waiting);
    editor->refreshStatus();

    // Three lines mean two listening phones and the request. The visitor is not pumped, since it
    // only waits for its answer.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return juce::StringArray::fromLines(text("phones")).size() == 3 && text("phones").contains(" ms");
        },
        {&first, &second}));
    const auto rows = juce::StringArray::fromLines(text("phones"));
    EXPECT_TRUE(rows[0].startsWith(utf8("\xE2\x97\x8F Anna\xE2\x80\x99s iPhone"))) << rows[0];
    EXPECT_TRUE(rows[0].contains(utf8("\xE2\x80\xA6 \xC2\xB7 listening")))
        << "the long name is cut: " << rows[0];
    EXPECT_TRUE(rows[1].startsWith(utf8("\xE2\x97\x8F iPhone \xC2\xB7 listening"))) << rows[1];
    EXPECT_EQ(rows[2],
              utf8("\xE2\x80\xA2 A phone is waiting for approval \xC2\xB7 click Pair phone\xE2\x80\xA6"));
    EXPECT_EQ(label("phones").getHeight(), 18 + 2 * 12);
    // The format row starts exactly where the list ends, so a longer list must push the rows below
    // it down and not cover them.
    EXPECT_EQ(label("format").getY(), label("phones").getBottom());
    expectNothingHidden("two phones and a request");
    // Measured from the lowest row, so this holds however many rows the state above it has added.
    EXPECT_EQ(editor->getHeight(), child<juce::Component>("appLink").getBottom() + 16);
    const auto shot = brovanelle::test::snapshotImage(*editor, "editor-plugin-two-phones-and-a-request");
    brovanelle::test::expectEditorPainted(shot, *editor, true, "LIVE", palette::live, "two phones");

    // Only the visitor asked by code, so the front request is the visitor's. Its rejection
    // reaching that phone shows that the row stood for a live request.
    processor->respondToPairing(processor->getStatus().pending.front().requestId, false);
    EXPECT_EQ(waiting.waitForPairOutcome().kind, PairOutcome::rejected);
}

// Compares the drawn shapes of two characters at each of the three places, since a label's text
// can be right while its typeface lacks the characters. The name's literal is split after some
// escapes because a following "c" or "e" is a hex digit too and would be read as part of the
// escape.
TEST_F(EditorSharingTest, NamesInOtherScriptsDrawEveryCharacterInTheNameFieldThePhoneListAndTheCard)
{
    // A computer called Küche-Straße-音楽スタジオ; a listening phone and a waiting one named in Japanese.
    const auto computerName =
        utf8("K\xC3\xBC"
             "che-Stra\xC3\x9F"
             "e-\xE9\x9F\xB3\xE6\xA5\xBD\xE3\x82\xB9\xE3\x82\xBF\xE3\x82\xB8\xE3\x82\xAA");
    // The first two characters occur in the computer's name and the last two in both phones'
    // names, so one pair serves the phone list as well as the approval card.
    const juce::juce_wchar sound = 0x97F3, music = 0x697D, electric = 0x96FB, talk = 0x8A71;
    const std::string kitchenPhone = "\xE3\x82\xAD\xE3\x83\x83\xE3\x83\x81\xE3\x83\xB3\xE3\x81\xAE"
                                     "\xE9\x9B\xBB\xE8\xA9\xB1"; // キッチンの電話
    const std::string studioPhone = "\xE3\x82\xB9\xE3\x82\xBF\xE3\x82\xB8\xE3\x82\xAA\xE3\x81\xAE"
                                    "\xE9\x9B\xBB\xE8\xA9\xB1"; // スタジオの電話
    open(false);
    processor->setCustomName(computerName);
    openEditor();
    processor->openPairing();
    SimulatedPhone listener(kitchenPhone);
    ASSERT_TRUE(brovanelle::test::pairByQr(*processor, listener, &usedQrText));
    ASSERT_TRUE(listener.listen(0));
    SimulatedPhone waiting(studioPhone);
    requestByCode(waiting);
    ASSERT_TRUE(pumpUntil([&] { return text("phones").contains(utf8(kitchenPhone.c_str())); }, {&listener}))
        << text("phones");

    brovanelle::test::snapshotImage(*editor, "editor-plugin-names-in-other-scripts");
    const auto& field = child<juce::TextEditor>("name");
    // Checked before the shapes, because the glyph areas are looked up by character and mean
    // nothing if the field holds another text.
    ASSERT_EQ(field.getText(), computerName);
    expectTwoShapes(*editor, brovanelle::test::fieldGlyphArea(field, sound, *editor),
                    brovanelle::test::fieldGlyphArea(field, music, *editor), "name field");
    expectTwoShapes(*editor, brovanelle::test::labelGlyphArea(label("phones"), electric, *editor),
                    brovanelle::test::labelGlyphArea(label("phones"), talk, *editor), "phone list");

    editor->openPairingPanel();
    ASSERT_NE(editor->pairingPanel, nullptr);
    auto& panel = *editor->pairingPanel;
    auto& request = *brovanelle::test::findChild<juce::Label>(panel, "request");
    // The request was made before the panel opened, but its label becomes visible only once
    // messages have run.
    ASSERT_TRUE(pumpUntil([&] { return request.isVisible(); }, {&listener}));
    EXPECT_TRUE(request.getText().contains(utf8(studioPhone.c_str()))) << request.getText();
    brovanelle::test::snapshotImage(panel, "pairing-request-names-in-other-scripts");
    // The panel is the root here, so the areas must be given in its coordinates and not in the
    // editor's.
    expectTwoShapes(panel, brovanelle::test::labelGlyphArea(request, electric, panel),
                    brovanelle::test::labelGlyphArea(request, talk, panel), "approval card");

    processor->respondToPairing(processor->getStatus().pending.front().requestId, false);
    EXPECT_EQ(waiting.waitForPairOutcome().kind, PairOutcome::rejected);
}

TEST_F(EditorSharingTest, EverySurroundLayoutNamesItselfAndMeters)
{
    // 5.1.4 and 7.1.2 both have ten channels, so a name worked out from the channel count alone
    // would fail one of these cases.
    const struct
    {
        juce::AudioChannelSet set;
        const char* name;
    } cases[] = {
        {juce::AudioChannelSet::create5point1(), "5.1"},
        {juce::AudioChannelSet::create7point1(), "7.1"},
        {juce::AudioChannelSet::create5point1point4(), "5.1.4"},
        {juce::AudioChannelSet::create7point1point2(), "7.1.2"},
        {juce::AudioChannelSet::create7point1point4(), "7.1.4"},
    };
    for (const auto& c : cases)
    {
        // A new processor and editor for each layout, so that no level left in the meter by the
        // one before can satisfy the wait below.
        open(false);
        brovanelle::test::prepare(*processor, c.set, 96000.0);
        editor->refreshStatus();
        EXPECT_EQ(text("format"),
                  juce::String(c.name) + utf8(" \xC2\xB7 96 kHz \xE2\x86\x92 48 kHz lossless"));

        juce::AudioBuffer<float> block(c.set.size(), 512);
        // Channel 0 peaks at 20·log10(0.5) = -6 dB and every other channel at 20·log10(0.1) = -20
        // dB. The limits of -7 and -21 dB below each leave 1 dB, and the two bars must show
        // different levels.
        for (int channel = 0; channel < c.set.size(); ++channel)
            for (int i = 0; i < 512; ++i)
                block.setSample(channel, i,
                                (channel == 0 ? 0.5f : 0.1f) * std::sin(0.05f * static_cast<float>(i)));
        juce::MidiBuffer midi;
        auto& meter = child<PeakMeter>("meter");
        // Sharing is never started in this test: the meter follows processBlock all the same,
        // while the badge checked below stays OFF.
        ASSERT_TRUE(runMessagesUntil(
            [&]
            {
                processor->processBlock(block, midi);
                return meter.getLevelDb(0) > -7.0f && meter.getLevelDb(1) > -21.0f;
            },
            5s))
            << c.name << ": left " << meter.getLevelDb(0) << " dB, right " << meter.getLevelDb(1) << " dB";
        const auto shot = brovanelle::test::snapshotImage(*editor, std::string("editor-plugin-") + c.name);
        brovanelle::test::expectEditorPainted(shot, *editor, false, "OFF", palette::secondaryText, c.name);
        brovanelle::test::expectMeterLit(shot, *editor, 0, c.name);
        brovanelle::test::expectMeterLit(shot, *editor, 1, c.name);
    }
}

} // namespace
