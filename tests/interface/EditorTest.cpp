// The editor on a JUCE message loop: its sizes and the rows that grow, the controls of each deliverable,
// the badge, the name field, Copy, the update link, the pairing panel's overlay, and what a failed start
// shows; delayed callbacks that outlive the editor.
#include "interface/BrovanelleEditor.h"
#include "interface/PairingTexts.h"
#include "interface/Palette.h"
#include "interface/PeakMeter.h"
#include "interface/ProductGlyph.h"

#include "engine/store/PairingStore.h"
#include "tests/interface/EditorFixtures.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

using namespace std::chrono_literals;
using brovanelle::test::EditorTestBase;
using brovanelle::test::runMessagesFor;
using brovanelle::test::runMessagesUntil;
using brovanelle::test::showsWholeText;
using pairingTexts::utf8;

namespace
{

// Checks the editor's layout, texts and timing on a message loop, with no phone connected. A test
// opens the plug-in's editor, or the standalone one on its audio input, changes the processor or
// uses a control, and mostly calls refreshStatus to see the result at once instead of waiting for
// the editor's own refresh. Bounds and heights are compared as exact numbers, and snapshots
// confirm that the texts and colours are painted. Some tests destroy the editor while a delayed
// callback is still due and then keep the loop running past that moment.
class EditorTest : public EditorTestBase
{
protected:
    // The standalone program on its audio input: no capture, so no notice.
    BrovanelleEditor& openStandaloneOnInput()
    {
        // The editor refers to the processor, which the next line replaces, so it has to go first.
        editor.reset();
        processor = brovanelle::test::makeProcessor(true);
        // Set before the editor is made, so that it opens with the input box and not with the hint
        // for captured audio.
        processor->standaloneSource = 1;
        return openEditor();
    }
};

TEST_F(EditorTest, OpensAtTheSizeOfItsDeliverableWithItsControls)
{
    // The standalone program's source rows stand above the name row and move it and everything
    // below it down by 120: 190 - 70 for the row and 610 - 490 for the height.
    const struct
    {
        const char* name;
        bool standalone;
        int height;
        int nameRowY;
    } cases[] = {
        {"plug-in", false, 490, 70},
        {"standalone program", true, 610, 190},
    };
    for (const auto& c : cases)
    {
        if (c.standalone)
            openStandaloneOnInput();
        else
            open(false);
        EXPECT_EQ(editor->getWidth(), 420) << c.name;
        EXPECT_EQ(editor->getHeight(), c.height) << c.name;
        EXPECT_FALSE(editor->isResizable()) << c.name;
        EXPECT_EQ(label("nameCaption").getY(), c.nameRowY) << c.name;
        // The field spans the editor between margins of 18: 420 - 2 × 18 = 384.
        EXPECT_EQ(child<juce::TextEditor>("name").getBounds(),
                  juce::Rectangle<int>(18, c.nameRowY + 16, 384, 30))
            << c.name;
        EXPECT_EQ(text("nameCaption"), "Name on the phone") << c.name;
        EXPECT_EQ(text("encrypted"), utf8("Encrypted \xC2\xB7 paired phones only")) << c.name;
        EXPECT_EQ(button("startStop").getButtonText(), "Start Sharing") << c.name;
        EXPECT_EQ(button("pairPhone").getButtonText(), utf8("Pair phone\xE2\x80\xA6")) << c.name;
        EXPECT_FALSE(button("copy").isVisible()) << c.name;
        EXPECT_FALSE(child<juce::Component>("updateLink").isVisible()) << c.name;
        const auto shot = brovanelle::test::snapshotImage(
            *editor, c.standalone ? "editor-standalone-input-idle" : "editor-plugin-idle");
        brovanelle::test::expectEditorPainted(shot, *editor, false, "OFF", palette::secondaryText, c.name);
        for (const char* id : {"sourceCaption", "source", "input", "mute", "sourceHint"})
            EXPECT_EQ(brovanelle::test::findChild<juce::Component>(*editor, id) != nullptr, c.standalone)
                << c.name << ": " << id;
    }
    EXPECT_EQ(text("subtitle"), "Your PC, on your iPhone and its speakers");
    // These last checks use the editor left open by the loop, so the standalone case must stay the
    // last one in the table.
    EXPECT_EQ(child<juce::ComboBox>("source").getText(), "Audio input");
    EXPECT_TRUE(child<juce::ComboBox>("input").isVisible()) << "on the audio input, its box";
    EXPECT_FALSE(label("sourceHint").isVisible()) << "in the box's place";
}

TEST_F(EditorTest, NoticeNotesAndUpdateLinkAddTheirRows)
{
    openStandaloneOnInput();
    ASSERT_EQ(editor->getHeight(), 610);

    // The flags are set straight on the processor; the refresh then has to turn them into text and
    // lay the rows out again.
    processor->inputMuted = true;
    editor->refreshStatus();
    EXPECT_EQ(text("notice"), "Muted: the phone receives silence. Untick Mute to send audio.");
    // The box is 44 high while the editor grows by 50, so 6 of that is spacing.
    EXPECT_EQ(label("notice").getBounds(), juce::Rectangle<int>(18, 536, 384, 44));
    EXPECT_EQ(editor->getHeight(), 660) << "a notice adds 50";

    processor->singleInputChannel = true;
    editor->refreshStatus();
    EXPECT_EQ(text("notes"), utf8("One input channel \xC2\xB7 sent to both sides"));
    EXPECT_EQ(label("notes").getHeight(), 16);
    // The notes come on top of the notice: 610 + 50 + 20 = 680.
    EXPECT_EQ(editor->getHeight(), 680) << "one line of notes adds 16 + 4";

    processor->inputMuted = false;
    processor->singleInputChannel = false;
    editor->refreshStatus();
    // A row without text must give back its height and its spacing, so the editor returns to
    // exactly the height it opened with.
    EXPECT_EQ(label("notice").getBounds(), juce::Rectangle<int>());
    EXPECT_EQ(label("notes").getHeight(), 0);
    EXPECT_EQ(editor->getHeight(), 610) << "empty notice and notes add nothing";
}

TEST_F(EditorTest, UpdateLinkSitsBesideTheAppLinkOrBelowItAndKeepsItsFirstText)
{
    // The versions are chosen for the width of their texts: the short one fits beside the app
    // link, the longer one does not.
    const struct
    {
        const char* version;
        bool ownRow;
    } cases[] = {{"1", false}, {"0.2.0", true}};
    for (const auto& c : cases)
    {
        // Written before the editor opens, so that the link is already there when the layout is
        // first checked.
        brovanelle::test::writeFreshUpdateCache(c.version, "https://tarnwick.com/Brovanelle/new");
        open(false);
        auto& link = child<WebLink>("updateLink");
        ASSERT_TRUE(link.isVisible()) << c.version;
        const auto wanted = "Update available: " + juce::String(c.version) + utf8(" \xC2\xB7 Download");
        EXPECT_EQ(link.getButtonText(), wanted);
        EXPECT_EQ(link.getURL().toString(false), "https://tarnwick.com/Brovanelle/new");
        // Measured by JUCE's own width of the text in the link's font.
        const int width =
            juce::roundToInt(juce::Font(12.0f, juce::Font::bold).getStringWidthFloat(wanted)) + 8;
        EXPECT_EQ(link.getWidth(), width) << c.version;
        // The content is 384 wide, the app link takes 170 and the gap 6, which leaves 208. A link
        // wider than that gets a row of its own, and this line makes sure that each version really
        // is the case it stands for.
        EXPECT_EQ(width > 384 - 170 - 6, c.ownRow) << c.version;
        const auto& app = child<juce::Component>("appLink");
        EXPECT_EQ(app.getBounds(), juce::Rectangle<int>(18, 454, 170, 20));
        if (c.ownRow)
        {
            // The own row starts 24 below the app link, 454 + 24 = 478, at the left margin. The
            // height grows by the same 24.
            EXPECT_EQ(link.getBounds(), juce::Rectangle<int>(18, 478, width, 20));
            EXPECT_EQ(editor->getHeight(), 514) << "the link's own row adds 24";
        }
        else
        {
            // Beside the app link it is aligned to the right: 402 is the right edge of the
            // content, 18 + 384.
            EXPECT_EQ(link.getBounds(), juce::Rectangle<int>(402 - width, 454, width, 20));
            EXPECT_EQ(editor->getHeight(), 490);
        }
        const auto shot = brovanelle::test::snapshotImage(*editor, std::string("editor-update-") + c.version);
        brovanelle::test::expectEditorPainted(shot, *editor, false, "OFF", palette::secondaryText, c.version);
        EXPECT_TRUE(brovanelle::test::areaShows(shot, link.getBounds().toFloat(), palette::accent, 30))
            << c.version << ": the link in the accent colour";

        // A newer result arriving while the link is on the screen must not change it, so text and
        // target stay those the user is looking at.
        UpdateCheck::getShared()->setResult({"9.9.9", "https://tarnwick.com/Brovanelle/newer"});
        editor->refreshUpdateLink();
        EXPECT_EQ(link.getButtonText(), wanted) << "once shown, the link keeps its first version";
    }
}

TEST_F(EditorTest, BadgeGrowsWithItsWordAndKeepsItsRightEdge)
{
    open(false);
    const juce::Font font(11.0f, juce::Font::bold);

    // The words measured by JUCE's own width of a text in the badge's font.
    auto pill = badgePill(palette::secondaryText);
    // The pill is as wide as its word plus 30, in the font the badge uses.
    EXPECT_NEAR(pill.getWidth(), font.getStringWidthFloat("OFF") + 30.0f, 0.01f);
    EXPECT_NEAR(pill.getRight(), 402.0f, 0.01f);
    EXPECT_NEAR(pill.getY(), 24.0f, 0.01f);
    EXPECT_NEAR(pill.getHeight(), 24.0f, 0.01f);

    // Sharing without any phone gives the third state of the badge, READY in the accent colour,
    // between OFF and LIVE.
    ASSERT_TRUE(processor->startSharing());
    editor->refreshStatus();
    pill = badgePill(palette::accent);
    EXPECT_NEAR(pill.getWidth(), font.getStringWidthFloat("READY") + 30.0f, 0.01f);
    EXPECT_NEAR(pill.getRight(), 402.0f, 0.01f);
    // With the right edge fixed at 402, the longer word can only make the pill grow to the left.
    EXPECT_GT(pill.getWidth(), font.getStringWidthFloat("OFF") + 30.0f);
}

TEST_F(EditorTest, HeaderTileShowsTheProductGlyph)
{
    const auto glyph = productGlyph();
    ASSERT_TRUE(glyph.isValid());
    EXPECT_EQ(glyph.getWidth(), 512);
    EXPECT_EQ(glyph.getHeight(), 278);
    EXPECT_TRUE(glyph.hasAlphaChannel());
    // A corner that is not transparent would show as a box around the mark on the header's tile.
    EXPECT_EQ(glyph.getPixelAt(0, 0).getAlpha(), 0) << "transparent around the mark";

    open(false);
    // Takes only the tile's 36 × 36 area at scale 1, so each counted pixel is one pixel of the
    // editor.
    const auto image = editor->createComponentSnapshot({18, 18, 36, 36}, true, 1.0f);
    // The two colour tests exclude each other, since orange needs blue below 80 and light needs it
    // above 200. Counting pixels instead of comparing positions leaves room for smoothing when the
    // glyph is scaled down.
    int orange = 0, light = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto pixel = image.getPixelAt(x, y);
            orange += pixel.getRed() > 200 && pixel.getGreen() < 140 && pixel.getBlue() < 80;
            light += pixel.getRed() > 200 && pixel.getGreen() > 200 && pixel.getBlue() > 200;
        }
    EXPECT_GT(orange, 5) << "the wave";
    EXPECT_GT(light, 20) << "the speaker";
}

TEST_F(EditorTest, NameFieldTakesSixtyCharactersAndLocksWhileSharing)
{
    open(false);
    processor->setCustomName({});
    auto& name = child<juce::TextEditor>("name");
    // Clears the field without telling the processor, so the only change it hears of is the
    // insertion below.
    name.setText({}, false);
    // Inserting at the caret goes through the field's input restrictions as typing does, so the 61
    // characters are cut to 60.
    name.insertTextAtCaret(juce::String::repeatedString("n", 61));
    brovanelle::test::runPendingMessages(); // the field tells of its change in a message
    EXPECT_EQ(name.getText().length(), 60) << "the 61st character is refused";
    EXPECT_EQ(processor->getCustomName(), juce::String::repeatedString("n", 60));
    EXPECT_EQ(text("nameHint"), "Click to rename");
    EXPECT_FALSE(name.isReadOnly());

    name.setText({}, true);
    editor->refreshStatus();
    // With no name typed, the default name appears only as the placeholder; the field's text stays
    // empty.
    EXPECT_EQ(name.getTextToShowWhenEmpty(), processor->getDefaultName());

    ASSERT_TRUE(processor->startSharing());
    editor->refreshStatus();
    EXPECT_TRUE(name.isReadOnly());
    EXPECT_EQ(text("nameHint"), "Locked while sharing");
    // The lock also has to be visible: the text is dimmed to 0.75 while it cannot be edited, and
    // returns to full colour after the stop.
    EXPECT_EQ(name.findColour(juce::TextEditor::textColourId), palette::text.withAlpha(0.75f));
    EXPECT_EQ(button("startStop").getButtonText(), "Stop Sharing");
    EXPECT_TRUE(button("startStop").getToggleState());

    processor->stopSharing();
    editor->refreshStatus();
    EXPECT_FALSE(name.isReadOnly());
    EXPECT_EQ(name.findColour(juce::TextEditor::textColourId), palette::text);
}

// What a host hands back when it restores a project saved with that name.
juce::MemoryBlock savedStateNamed(const juce::String& name)
{
    // A second processor writes the state, so the one under test gets the name only through
    // setStateInformation, as it would from a host.
    auto other = brovanelle::test::makeProcessor(false);
    other->setCustomName(name);
    juce::MemoryBlock block;
    other->getStateInformation(block);
    return block;
}

// Two sides write the same name: the user through the field and the host through the processor.
// The steps follow who must win in each order, and build on one another, so the name at each point
// is the result of all the steps before it.
TEST_F(EditorTest, NameFieldFollowsTheProcessorsNameUnlessItIsBeingTyped)
{
    open(false);
    // The window has to be on the screen, both for the field to take the keyboard focus and for
    // the editor's own refresh to run.
    putOnScreen();
    auto& name = child<juce::TextEditor>("name");
    const auto restore = [&](const juce::String& restored)
    {
        const auto block = savedStateNamed(restored);
        processor->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    };
    // A user's key: at the end of the field, told to the processor in a message.
    const auto type = [&](const juce::String& keys)
    {
        name.moveCaretToEnd();
        name.insertTextAtCaret(keys);
        brovanelle::test::runPendingMessages();
    };

    // The host restores a project while the field is not being edited: the field shows the name at the
    // next status refresh, and the next key goes after it.
    restore("Restored mix");
    // No refreshStatus is called here, so it is the editor's own refresh that must bring the
    // restored name into the field.
    ASSERT_TRUE(runMessagesUntil([&] { return name.getText() == "Restored mix"; }, 2s)) << name.getText();
    type("!");
    EXPECT_EQ(processor->getCustomName(), "Restored mix!");

    // While the user types, a space at the end stays (the processor keeps the name trimmed).
    name.grabKeyboardFocus();
    ASSERT_TRUE(runMessagesUntil([&] { return name.hasKeyboardFocus(true); }, 5s));
    name.setText({}, true);
    brovanelle::test::runPendingMessages();
    type("Mix ");
    EXPECT_EQ(processor->getCustomName(), "Mix");
    // The processor now holds "Mix" and the field "Mix ". If the refresh copied the processor's
    // name back, the space would be lost and the next keys would give "Mixbus".
    editor->refreshStatus();
    EXPECT_EQ(name.getText(), "Mix ");
    type("bus");
    EXPECT_EQ(processor->getCustomName(), "Mix bus");

    // A restore while the field has the focus still wins over the text typed before it.
    restore("Second restore");
    // Unlike the trimmed space above, this difference comes from the host, so the refresh must
    // replace the text although the field has the focus.
    editor->refreshStatus();
    EXPECT_EQ(name.getText(), "Second restore");
    type(" B");
    EXPECT_EQ(processor->getCustomName(), "Second restore B");

    // Once the user leaves the field it shows the name as the processor keeps it.
    type("  ");
    EXPECT_EQ(name.getText(), "Second restore B  ");
    name.giveAwayKeyboardFocus();
    ASSERT_TRUE(runMessagesUntil([&] { return !name.hasKeyboardFocus(true); }, 5s));
    // Without the focus there is no typing left to protect, so the refresh replaces the text and
    // its trailing spaces with the trimmed name.
    editor->refreshStatus();
    EXPECT_EQ(name.getText(), "Second restore B");

    // A change that the field has not told yet (it tells in a message) is kept, with or without focus.
    name.moveCaretToEnd();
    name.insertTextAtCaret("X");
    // The processor has not heard of the "X" yet and still holds the old name. A refresh at this
    // moment must not take the field for outdated and wipe out the key.
    editor->refreshStatus();
    EXPECT_EQ(name.getText(), "Second restore BX");
    brovanelle::test::runPendingMessages();
    EXPECT_EQ(processor->getCustomName(), "Second restore BX");
}

TEST_F(EditorTest, NameFieldShowsATrackNameInOtherScriptsWhenNoNameIsSet)
{
    open(false);
    processor->setCustomName({});
    auto& name = child<juce::TextEditor>("name");
    // The same two CJK characters in either order: drawn as one missing-glyph box they would look the
    // same both ways.
    std::vector<juce::Image> fields;
    for (const char* track : {"\xE9\x9F\xB3\xE6\xA5\xBD", "\xE6\xA5\xBD\xE9\x9F\xB3"})
    {
        juce::AudioProcessor::TrackProperties properties;
        properties.name = utf8(track);
        // The track's name reaches the processor as a host would send it, and becomes the default
        // name because the custom one is empty.
        processor->updateTrackProperties(properties);
        editor->refreshStatus();
        ASSERT_EQ(name.getText(), "");
        ASSERT_EQ(name.getTextToShowWhenEmpty(), utf8(track)) << "the plug-in's default name is its track's";
        // Scale 2 gives four times the pixels, and so a clearer count of differences between the
        // two images.
        fields.push_back(name.createComponentSnapshot(name.getLocalBounds(), true, 2.0f));
    }
    brovanelle::test::saveImage(fields.front(), "name-field-track-in-other-script");
    int differing = 0;
    for (int y = 0; y < fields[0].getHeight(); ++y)
        for (int x = 0; x < fields[0].getWidth(); ++x)
            differing += fields[0].getPixelAt(x, y) != fields[1].getPixelAt(x, y);
    // Both images hold the same two characters, so with a missing-glyph box for each they would be
    // equal and the count would be 0.
    EXPECT_GT(differing, 50) << "the two characters are drawn as one shape";
}

TEST_F(EditorTest, CopyCopiesTheAddressAndRevertsUnlessTheEditorIsGone)
{
    open(false);
    ASSERT_TRUE(processor->startSharing());
    // The port is not known at once when sharing starts, and both the Copy button and the address
    // row depend on it.
    ASSERT_TRUE(brovanelle::test::eventually([&] { return processor->getStatus().port != 0; }, 5s, 5ms));
    editor->refreshStatus();
    auto& copy = button("copy");
    ASSERT_TRUE(copy.isVisible());
    const auto address = juce::IPAddress::getLocalAddress().toString();
    EXPECT_EQ(text("address"), address + "   port " + juce::String(processor->getStatus().port));
    EXPECT_TRUE(text("notes").startsWith("Phone can't find this PC?"));
    EXPECT_EQ(label("address").getFont().getTypefaceName(), juce::Font::getDefaultMonospacedFontName());

    // Another text goes in first, so an address left on the clipboard earlier cannot make the next
    // check pass.
    juce::SystemClipboard::copyTextToClipboard("something else");
    click(copy);
    // The row shows the address together with the port, but the button must copy the address
    // alone.
    EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), address);
    EXPECT_EQ(copy.getButtonText(), "Copied");
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(runMessagesUntil([&] { return copy.getButtonText() == "Copy"; }, 5s));
    // The clock is read after the click has been handled, so a little of the 1500 ms has already
    // passed; the limit of 1400 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - clicked, 1400ms);

    // Closed within the 1500 ms: the revert finds no button.
    click(copy);
    editor.reset();
    // Runs 200 ms past the moment the revert is due, so its callback really fires with the editor
    // gone.
    runMessagesFor(1700ms);
}

TEST_F(EditorTest, PairingPanelCoversTheEditorUntilItsPostedClose)
{
    open(false);
    editor->openPairingPanel();
    ASSERT_NE(editor->pairingPanel, nullptr);
    EXPECT_TRUE(processor->sharing.load()) << "pairing starts sharing";
    EXPECT_EQ(editor->getBounds().getWidth(), 420);
    EXPECT_EQ(editor->getHeight(), 600);
    EXPECT_EQ(editor->pairingPanel->getBounds(), editor->getLocalBounds());
    // JUCE paints the last child on top and offers it the mouse first, so this position is what
    // makes the panel cover the other controls.
    EXPECT_EQ(editor->getChildren().getLast(), editor->pairingPanel.get()) << "on top of every control";

    // Sharing has made the content taller meanwhile (the address row and its note); the height stays.
    editor->refreshStatus();
    EXPECT_EQ(editor->getHeight(), 600);

    auto* done = brovanelle::test::findChild<juce::TextButton>(*editor->pairingPanel, "done");
    ASSERT_NE(done, nullptr);
    done->triggerClick();
    // The close is posted and does not happen inside the click, because the panel owns the button
    // whose callback is still running.
    ASSERT_TRUE(runMessagesUntil([&] { return editor->pairingPanel == nullptr; }, 5s));
    const auto& appLink = child<juce::Component>("appLink");
    EXPECT_EQ(editor->getHeight(), appLink.getBottom() + 16) << "the height follows the content again";
    // Closing the panel does not stop sharing, so the address row and its note remain and the
    // editor is taller than when idle.
    EXPECT_GT(editor->getHeight(), 490);
    const auto shot = brovanelle::test::snapshotImage(*editor, "editor-plugin-sharing-no-phone");
    brovanelle::test::expectEditorPainted(shot, *editor, true, "READY", palette::accent, "sharing, no phone");
}

TEST_F(EditorTest, ClosingTheEditorWithThePanelsClosePendingTouchesNothing)
{
    open(false);
    editor->openPairingPanel();
    ASSERT_NE(editor->pairingPanel, nullptr);
    auto* done = brovanelle::test::findChild<juce::TextButton>(*editor->pairingPanel, "done");
    ASSERT_NE(done, nullptr);
    // The callback is called directly so that the close is already posted when the editor goes.
    // With triggerClick the click itself would still be waiting and the close would never have
    // been asked for.
    done->onClick(); // the close is posted
    editor.reset();
    runMessagesFor(100ms);
}

TEST_F(EditorTest, OffScreenItRestsAndShowsTheStateOfNowTheMomentItIsBack)
{
    open(false);
    brovanelle::test::allowWindowsWithoutWindowManager();
    // In a window of its own, as the program's main window or a host holds it.
    juce::Component window;
    window.setSize(editor->getWidth(), editor->getHeight());
    // The editor is a child of this window, so hiding the window takes it off the screen while its
    // own visible flag stays set.
    window.addAndMakeVisible(*editor);
    window.addToDesktop(0);
    window.setVisible(true);
    brovanelle::test::prepare(*processor, juce::AudioChannelSet::stereo(), 44100.0);
    const auto notSharing = text("status");
    auto& meter = child<PeakMeter>("meter");

    window.setVisible(false);
    juce::String error;
    ASSERT_TRUE(processor->startSharing(&error)) << error;
    juce::AudioBuffer<float> over(2, 441);
    over.clear();
    // One sample per channel goes beyond full scale, one positive and one negative, so clipping
    // must be found by magnitude on both sides.
    over.setSample(0, 100, 1.5f);
    over.setSample(1, 200, -1.5f);
    juce::MidiBuffer midi;
    processor->processBlock(over, midi);
    // Long enough for many status refreshes, so an unchanged text shows that they rest while the
    // window is hidden.
    runMessagesFor(2500ms);
    EXPECT_EQ(text("status"), notSharing) << "rebuilt while off screen";

    window.setVisible(true);
    // Before any message has run, as before the window first paints.
    EXPECT_TRUE(text("status").startsWith("Waiting for a phone")) << text("status");
    // The block was processed while the editor was hidden, so the overload must have been kept for
    // it and must not be lost.
    EXPECT_TRUE(meter.isClipped(0));
    EXPECT_TRUE(meter.isClipped(1));
    // 20·log10(1.5) is about 3.5 dB, so the level must have fallen below -6.5 dB. The clip mark is
    // held, but the level has to go on falling while nothing is painted.
    EXPECT_LT(meter.getLevelDb(0), 20.0f * std::log10(1.5f) - 10.0f) << "the level stopped falling";

    // On screen again, the texts follow the state at their pace.
    processor->stopSharing();
    EXPECT_TRUE(runMessagesUntil([&] { return text("status") == notSharing; }, 5s)) << text("status");
}

TEST_F(EditorTest, AFailedStartShowsTheEnginesReasonUntilTheNextTry)
{
    open(false);
    // A folder where the pairing store's file belongs: the engine has no identity to start with.
    const auto storePath = brovanelle::PairingStore::defaultPath();
    // Creates the store's path as a directory, so it can be neither read nor written as a file and
    // the start fails in the engine itself.
    ASSERT_TRUE(std::filesystem::create_directories(storePath));

    click(button("startStop"));
    EXPECT_FALSE(processor->sharing.load());
    EXPECT_EQ(editor->pairingPanel, nullptr) << "no panel after a failed start";
    const auto shown = text("status");
    EXPECT_TRUE(shown.startsWith("Could not start sharing: ")) << shown;
    // The prefix alone would pass the check above, so the text must also be longer than the
    // prefix.
    EXPECT_GT(shown.length(), juce::String("Could not start sharing: ").length()) << "the engine's reason";
    EXPECT_EQ(label("status").findColour(juce::Label::textColourId), palette::error);
    EXPECT_TRUE(showsWholeText(label("status"))) << shown;
    // The click's flash ends once the button has been painted in it.
    editor->createComponentSnapshot(editor->getLocalBounds());
    // Waits for the button's normal state, so that the snapshot below does not catch it in its
    // pressed look.
    ASSERT_TRUE(
        runMessagesUntil([&] { return button("startStop").getState() == juce::Button::buttonNormal; }, 5s));
    const auto shot = brovanelle::test::snapshotImage(*editor, "editor-failed-start");
    brovanelle::test::expectEditorPainted(shot, *editor, false, "OFF", palette::secondaryText,
                                          "failed start");
    EXPECT_TRUE(brovanelle::test::areaShows(shot, label("status").getBounds().toFloat(), palette::error, 30))
        << "the reason in the error colour";

    runMessagesFor(1000ms); // five status refreshes
    EXPECT_EQ(text("status"), shown) << "still there to be read";

    // Removes the directory, which has to be empty for this call, so that the store can be created
    // and the same click succeeds.
    std::filesystem::remove(storePath);
    click(button("startStop"));
    EXPECT_TRUE(processor->sharing.load());
    // The old reason must go with the first start that works, although the refreshes before it
    // left it in place.
    EXPECT_FALSE(text("status").startsWith("Could not")) << text("status");
}

} // namespace
