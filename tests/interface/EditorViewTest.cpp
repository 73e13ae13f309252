// What the editor shows for a snapshot of the processor and the engine: a table of snapshots and the
// texts, colours and visibilities they give.
#include "interface/EditorView.h"
#include "interface/BrovanelleLook.h"
#include "interface/PairingTexts.h"
#include "interface/Palette.h"
#include "interface/TextFit.h"
#include "tests/interface/InterfaceTestSupport.h"
#include "tests/interface/SnapshotChecks.h"

#include <gtest/gtest.h>

#include <functional>

using brovanelle::PendingPairing;
using brovanelle::PhoneStatus;
using brovanelle::ServerState;
using pairingTexts::utf8;

namespace
{

// A negative rttMs, the default, stands for a round trip not known: such a row ends at its state,
// with no figure for milliseconds.
PhoneStatus phone(const char* name, bool listening, double rttMs = -1.0)
{
    PhoneStatus status;
    status.name = name;
    status.listening = listening;
    status.rttMs = rttMs;
    return status;
}

// Sharing, the engine listening on a port.
EditorSnapshot sharing(int state = ServerState::listening)
{
    // Whatever is not set here keeps the snapshot's default. The case "waiting, advertised" relies
    // on that, since it never touches the advertised flag and still expects the ordinary waiting
    // text.
    EditorSnapshot snapshot;
    snapshot.sharing = true;
    snapshot.status.state = state;
    // Must not be zero: port 0 means the engine is not listening yet, and then the address and the
    // connect line are both hidden.
    snapshot.status.port = 50123;
    snapshot.localAddress = "192.0.2.7";
    return snapshot;
}

// The standalone program, not sharing, its capture of the computer's output or its input running.
EditorSnapshot standalone(int source)
{
    // Sharing stays off, so the connect line is missing from the notes and whatever appears there
    // comes from the chosen source. In the cases below, source 0 is the computer's output and 1
    // the audio input.
    EditorSnapshot snapshot;
    snapshot.standalone = true;
    snapshot.source = source;
    return snapshot;
}

// Joins the rows so that one string comparison checks their number, order and wording together. No
// rows give an empty string. A line break let through from a phone's name would show up here as an
// extra row.
juce::String rowsOf(const EditorView& view)
{
    juce::StringArray rows;
    for (const auto& row : view.phoneRows)
        rows.add(row.text());
    return rows.joinIntoString("\n");
}

// The texts with escapes are UTF-8 bytes in plain literals, so they have to pass through utf8()
// before they are compared. Built directly from such a pointer, a juce::String would take the
// bytes for ASCII.
const char* const connectLine =
    "Phone can't find this PC? On the phone: Sources \xE2\x86\x92 Connect by address:";
// Expected for both sources: muting outranks the microphone warning, a failing capture and a
// stopped device.
const char* const mutedNotice = "Muted: the phone receives silence. Untick Mute to send audio.";
const char* const microphoneNotice = "Microphone input: the phone's speaker will feed back into it. Use "
                                     "headphones on the phone, or choose PC audio.";

TEST(EditorView, SnapshotsGiveTheirTexts)
{
    // nullptr: not looked at in that case.
    const struct
    {
        const char* name;
        // A function and not a value, because most cases need several statements to fill their
        // snapshot. It runs when the loop reaches the case, so no case can change the snapshot of
        // another.
        std::function<EditorSnapshot()> snapshot;
        const char* status;
        const char* badge;
        const char* phones; // rows joined by line breaks
        const char* notice;
        const char* notes;
        const char* address; // empty: hidden, and Copy with it
    } cases[] = {
        {"not sharing", [] { return EditorSnapshot{}; },
         "Not sharing. Click Start Sharing to hear this mix on your phone.", "OFF", "", "", "", ""},
        {"a failed start with the engine's reason",
         []
         {
             EditorSnapshot s;
             // The failure is stored as the finished sentence, which startFailureText builds from
             // the engine's reason. Sharing stays false, so the badge remains OFF while the status
             // line tells what went wrong.
             s.startFailure = startFailureText("validity failed (0x0680007B)");
             return s;
         },
         "Could not start sharing: validity failed (0x0680007B)", "OFF", "", "", "", ""},
        {"a failed start without a reason",
         []
         {
             EditorSnapshot s;
             // An empty reason selects a wording of its own, so that the sentence does not end in
             // a colon with nothing after it.
             s.startFailure = startFailureText({});
             return s;
         },
         "Could not start sharing (network unavailable)", "OFF", "", nullptr, nullptr, ""},
        {"a failed start is forgotten once sharing",
         []
         {
             auto s = sharing();
             // The old failure is deliberately still in the snapshot: describeEditor has to let
             // sharing win over it, whether or not anyone cleared the text.
             s.startFailure = startFailureText("gone");
             return s;
         },
         "Waiting for a phone. Open Brovanelle on your iPhone.", "READY", nullptr, nullptr, nullptr, nullptr},
        {"waiting, advertised", [] { return sharing(); },
         "Waiting for a phone. Open Brovanelle on your iPhone.", "READY", "No phones connected yet", "",
         connectLine, "192.0.2.7   port 50123"},
        {"waiting, not advertised",
         []
         {
             // Sharing with an idle engine still reads as waiting and READY. Only the failed,
             // connected and streaming states change that status text or badge.
             auto s = sharing(ServerState::idle);
             s.status.advertised = false;
             return s;
         },
         "Waiting for a phone. This app hides the PC from the phone's list: scan the QR code (Pair "
         "phone\xE2\x80\xA6) or use Connect by address below.",
         "READY", nullptr, nullptr, nullptr, nullptr},
        {"port 0: not listening yet",
         []
         {
             auto s = sharing();
             // Sharing is on, but there is no port a phone could be told to connect to. The notes
             // lose the connect line along with the address, because that line introduces it.
             s.status.port = 0;
             return s;
         },
         nullptr, "READY", nullptr, "", "", ""},
        {"two unnamed phones are numbered in list order",
         []
         {
             auto s = sharing(ServerState::streaming);
             // Both empty names become "iPhone", which makes them twins, and so they get 1 and 2.
             // The first has no round trip and shows none; the second has 0.4, which reads "<1 ms"
             // where rounding would give 0.
             s.status.phones = {phone("", true), phone("", true, 0.4)};
             return s;
         },
         "Phones", "LIVE",
         "\xE2\x97\x8F iPhone 1 \xC2\xB7 listening\n"
         "\xE2\x97\x8F iPhone 2 \xC2\xB7 listening \xC2\xB7 <1 ms",
         nullptr, nullptr, nullptr},
        {"names differing in case are not numbered; a round trip is rounded; connected shows none",
         []
         {
             auto s = sharing(ServerState::streaming);
             // 12.6 rounds up to 13. The 5.0 of the second phone is dropped because it is not
             // listening. 1.0 is the edge: it reads "1 ms", not "<1 ms".
             s.status.phones = {phone("Anna", true, 12.6), phone("anna", false, 5.0), phone("Bo", true, 1.0)};
             return s;
         },
         "Phones", "LIVE",
         "\xE2\x97\x8F Anna \xC2\xB7 listening \xC2\xB7 13 ms\n"
         "\xE2\x97\x8F anna \xC2\xB7 connected, tap Listen on the phone\n"
         "\xE2\x97\x8F Bo \xC2\xB7 listening \xC2\xB7 1 ms",
         nullptr, nullptr, nullptr},
        {"a name twice among others; only the twins get numbers",
         []
         {
             auto s = sharing(ServerState::connected);
             // Numbers count within one name and not along the list: the second Kim is third in
             // the list but gets 2, and Lee between them stays as it is.
             s.status.phones = {phone("Kim", false), phone("Lee", false), phone("Kim", false)};
             return s;
         },
         "Phones", "READY",
         "\xE2\x97\x8F Kim 1 \xC2\xB7 connected, tap Listen on the phone\n"
         "\xE2\x97\x8F Lee \xC2\xB7 connected, tap Listen on the phone\n"
         "\xE2\x97\x8F Kim 2 \xC2\xB7 connected, tap Listen on the phone",
         nullptr, nullptr, nullptr},
        {"a phone's control characters cannot start a row of their own",
         []
         {
             auto s = sharing(ServerState::connected);
             // The name tries to pass for two phones by carrying a line break and a row mark. The
             // break comes out as a replacement character, so both parts stay in one row; the mark
             // itself is harmless there and is kept.
             s.status.phones = {phone("Fake\n\xE2\x97\x8F Other", false)};
             return s;
         },
         nullptr, nullptr,
         "\xE2\x97\x8F Fake\xEF\xBF\xBD\xE2\x97\x8F Other \xC2\xB7 connected, tap Listen on the phone",
         nullptr, nullptr, nullptr},
        {"only a waiting approval",
         []
         {
             auto s = sharing();
             // The approval row takes the place of "No phones connected yet". It leaves out the
             // name the waiting phone gave.
             s.status.pending = {PendingPairing{7, "A phone"}};
             return s;
         },
         nullptr, "READY",
         "\xE2\x80\xA2 A phone is waiting for approval \xC2\xB7 click Pair phone\xE2\x80\xA6", nullptr,
         nullptr, nullptr},
        {"phones and a waiting approval",
         []
         {
             auto s = sharing(ServerState::streaming);
             s.status.phones = {phone("Kitchen", true, 3.2)};
             // Two waiting phones give the same single row as one, placed after the connected
             // phones. The 3.2 of the connected phone rounds down to 3.
             s.status.pending = {PendingPairing{7, "Den"}, PendingPairing{8, "Hall"}};
             return s;
         },
         nullptr, "LIVE",
         "\xE2\x97\x8F Kitchen \xC2\xB7 listening \xC2\xB7 3 ms\n"
         "\xE2\x80\xA2 A phone is waiting for approval \xC2\xB7 click Pair phone\xE2\x80\xA6",
         nullptr, nullptr, nullptr},
        {"a failed engine", [] { return sharing(ServerState::failed); },
         "Network error. Stop and start sharing again.", "ERROR", nullptr, nullptr, nullptr, nullptr},
        {"a failed engine with its reason",
         []
         {
             auto s = sharing(ServerState::failed);
             // The reason goes between "Network error" and the full stop; without one, as in the
             // case above, the colon goes too.
             s.status.error = "listen failed";
             return s;
         },
         "Network error: listen failed. Stop and start sharing again.", "ERROR", nullptr, nullptr, nullptr,
         nullptr},
        {"the plug-in shows no standalone notice",
         []
         {
             EditorSnapshot s;
             // Each of these three flags can raise a notice in the standalone program. The
             // snapshot is not marked as standalone, so none of them may.
             s.inputMuted = true;
             s.captureFailing = true;
             s.inputStopped = true;
             return s;
         },
         nullptr, nullptr, nullptr, "", "", nullptr},
        {"audio input: a microphone",
         []
         {
             auto s = standalone(1);
             s.microphoneInput = true;
             return s;
         },
         nullptr, nullptr, nullptr, microphoneNotice, "", nullptr},
        {"audio input: muted wins over the microphone",
         []
         {
             auto s = standalone(1);
             s.microphoneInput = true;
             // Both notices would apply. Only one is shown, and the muted one comes first: while
             // the phone receives silence, there is no feedback to warn about.
             s.inputMuted = true;
             return s;
         },
         nullptr, nullptr, nullptr, mutedNotice, "", nullptr},
        {"audio input: one channel, not sharing: the note alone, its line break gone",
         []
         {
             auto s = standalone(1);
             // The channel note can be followed by the connect line on a line of its own. Here
             // nothing follows, so no line break may be left at its end.
             s.singleInputChannel = true;
             return s;
         },
         nullptr, nullptr, nullptr, "", "One input channel \xC2\xB7 sent to both sides", nullptr},
        {"audio input: one channel while sharing: both notes",
         []
         {
             auto s = sharing();
             // Starts from sharing() because the connect line needs a port, then adds what
             // standalone(1) would have set. The channel note comes first and the connect line
             // last, directly before the address it introduces.
             s.standalone = true;
             s.source = 1;
             s.singleInputChannel = true;
             return s;
         },
         nullptr, nullptr, nullptr, "",
         "One input channel \xC2\xB7 sent to both sides\nPhone can't find this PC? On the phone: Sources "
         "\xE2\x86\x92 Connect by address:",
         "192.0.2.7   port 50123"},
        {"computer output: one channel is no note",
         []
         {
             auto s = standalone(0);
             // The channel count belongs to the audio input, so it says nothing about a capture of
             // the computer's output. The notes are empty altogether because nothing is shared
             // either.
             s.singleInputChannel = true;
             return s;
         },
         nullptr, nullptr, nullptr, "", "", nullptr},
        {"computer output: the capture fails with a reason",
         []
         {
             auto s = standalone(0);
             s.captureFailing = true;
             // This reason has no full stop, so the notice adds one before its advice. The next
             // case has a reason that brings its own.
             s.captureError = "Audio device list failed (0x00000006)";
             return s;
         },
         nullptr, nullptr, nullptr,
         "Can't capture PC audio: Audio device list failed (0x00000006). Check that an output device is "
         "enabled in Sound settings.",
         nullptr, nullptr},
        {"computer output: a reason that ends its sentence gets no second full stop",
         []
         {
             auto s = standalone(0);
             s.captureFailing = true;
             s.captureError = "The audio device stopped responding.";
             return s;
         },
         nullptr, nullptr, nullptr,
         "Can't capture PC audio: The audio device stopped responding. Check that an output device is "
         "enabled in Sound settings.",
         nullptr, nullptr},
        {"computer output: the capture fails without a reason",
         []
         {
             auto s = standalone(0);
             // Without a reason the colon is left out as well, and the advice follows the first
             // sentence directly.
             s.captureFailing = true;
             return s;
         },
         nullptr, nullptr, nullptr,
         "Can't capture PC audio. Check that an output device is enabled in Sound settings.", nullptr,
         nullptr},
        {"computer output: an error text of a capture that is not failing is not shown",
         []
         {
             auto s = standalone(0);
             // captureFailing alone decides whether there is a notice. A text left in captureError
             // must not bring up a warning by itself.
             s.captureError = "Audio device list failed (0x00000006)";
             return s;
         },
         nullptr, nullptr, nullptr, "", nullptr, nullptr},
        {"computer output: muted wins over the capture",
         []
         {
             auto s = standalone(0);
             s.captureFailing = true;
             s.inputMuted = true;
             return s;
         },
         nullptr, nullptr, nullptr, mutedNotice, nullptr, nullptr},
        {"computer output: the input's device does not matter",
         []
         {
             auto s = standalone(0);
             // Both flags would raise a notice with source 1, as the cases after this one show.
             // With source 0 the input device is not in use, so its state is ignored.
             s.inputStopped = true;
             s.noInputDevice = true;
             return s;
         },
         nullptr, nullptr, nullptr, "", nullptr, nullptr},
        {"audio input: its device stopped, with the device's reason",
         []
         {
             auto s = standalone(1);
             s.inputStopped = true;
             s.inputStopError = "Input/output error";
             // Set to show the order of the notices: a stopped device outranks the microphone
             // warning, since an input that delivers nothing cannot feed back.
             s.microphoneInput = true;
             return s;
         },
         nullptr, nullptr, nullptr,
         "No audio input: the audio device stopped (Input/output error). Choose the input again to restart "
         "it.",
         nullptr, nullptr},
        {"audio input: its device stopped without a reason",
         []
         {
             auto s = standalone(1);
             s.inputStopped = true;
             return s;
         },
         nullptr, nullptr, nullptr,
         "No audio input: the audio device stopped. Choose the input again to restart it.", nullptr, nullptr},
        {"audio input: no device open",
         []
         {
             auto s = standalone(1);
             // A device that was never opened differs from one that stopped: the user is told to
             // choose an input, not to choose it again.
             s.noInputDevice = true;
             return s;
         },
         nullptr, nullptr, nullptr, "No audio input: no audio device is open. Choose an input.", nullptr,
         nullptr},
        {"audio input: muted wins over a stopped device",
         []
         {
             auto s = standalone(1);
             s.inputStopped = true;
             s.inputMuted = true;
             return s;
         },
         nullptr, nullptr, nullptr, mutedNotice, nullptr, nullptr},
        {"computer output: a microphone does not matter",
         []
         {
             auto s = standalone(0);
             s.microphoneInput = true;
             return s;
         },
         nullptr, nullptr, nullptr, "", nullptr, nullptr},
    };
    for (const auto& c : cases)
    {
        // One call gives the whole view, and the checks below all read that same result, so a case
        // tests that its texts agree with each other for one snapshot.
        const auto view = describeEditor(c.snapshot());
        // A nullptr skips the check, while an empty string demands an empty text. Since these are
        // EXPECT checks, a mismatch is reported with the case and the field, and the remaining
        // fields and cases still run.
        const auto expect = [&](const char* wanted, const juce::String& shown, const char* what)
        {
            if (wanted != nullptr)
            {
                EXPECT_EQ(shown, utf8(wanted)) << c.name << ": " << what;
            }
        };
        expect(c.status, view.statusText, "status");
        expect(c.badge, view.badgeText, "badge");
        expect(c.phones, rowsOf(view), "phones");
        expect(c.notice, view.notice, "notice");
        expect(c.notes, view.notes, "notes");
        if (c.address != nullptr)
        {
            EXPECT_EQ(view.addressText, utf8(c.address)) << c.name;
            // The expected visibility is derived from the text: an empty address must be hidden
            // and any other shown. Cases with nullptr skip both checks.
            EXPECT_EQ(view.showAddress, *c.address != '\0') << c.name;
        }
    }
}

// Waiting and connected share the same colours. Streaming changes the badge alone, and a failed
// engine turns both the status line and the badge to the error colour.
TEST(EditorView, StatusAndBadgeColoursFollowTheState)
{
    const struct
    {
        const char* name;
        EditorSnapshot snapshot;
        juce::Colour status;
        juce::Colour badge;
    } cases[] = {
        {"not sharing", EditorSnapshot{}, palette::secondaryText, palette::secondaryText},
        {"waiting", sharing(), palette::text, palette::accent},
        {"connected", sharing(ServerState::connected), palette::text, palette::accent},
        {"streaming", sharing(ServerState::streaming), palette::text, palette::live},
        {"failed", sharing(ServerState::failed), palette::error, palette::error},
    };
    for (const auto& c : cases)
    {
        const auto view = describeEditor(c.snapshot);
        EXPECT_EQ(view.statusColour, c.status) << c.name;
        EXPECT_EQ(view.badgeColour, c.badge) << c.name;
    }
    EditorSnapshot failed;
    // Same snapshot as the "not sharing" row but for this text, so the status colour must move
    // from the secondary one to the error colour although sharing is off.
    failed.startFailure = startFailureText("no folder");
    EXPECT_EQ(describeEditor(failed).statusColour, palette::error) << "a failed start reads as an error";
}

TEST(EditorView, SharingLocksTheNameAndTheSourceChoice)
{
    // The idle half sets what the second half must reverse: the button's text, the name's lock and
    // hint, and whether the source can be chosen.
    auto idle = standalone(0);
    auto view = describeEditor(idle);
    EXPECT_EQ(view.startStopText, "Start Sharing");
    EXPECT_FALSE(view.nameLocked);
    EXPECT_EQ(view.nameHint, "Click to rename");
    EXPECT_TRUE(view.sourceChoiceEnabled);

    auto on = sharing();
    // sharing() describes the plug-in. Making it standalone too means the source choice is found
    // disabled because of sharing, not because the program is another one.
    on.standalone = true;
    view = describeEditor(on);
    EXPECT_EQ(view.startStopText, "Stop Sharing");
    EXPECT_TRUE(view.nameLocked);
    EXPECT_EQ(view.nameHint, "Locked while sharing");
    EXPECT_FALSE(view.sourceChoiceEnabled);
    // The view holds the address twice: addressText is what is displayed, with the port behind it,
    // and address is the bare value.
    EXPECT_EQ(view.address, "192.0.2.7") << "Copy copies the address without the port";
}

TEST(EditorView, FormatLineNamesTheLayoutTheRateAndTheConversion)
{
    const struct
    {
        const char* layout;
        double rate;
        const char* line;
    } cases[] = {
        {"Stereo", 48000.0, "Stereo \xC2\xB7 48 kHz \xC2\xB7 lossless, bit-exact"},
        {"7.1.4", 44100.0, "7.1.4 \xC2\xB7 44.1 kHz \xE2\x86\x92 48 kHz lossless"},
        {"Stereo", 48000.4, "Stereo \xC2\xB7 48.0 kHz \xC2\xB7 lossless, bit-exact"},
        {"5.1", 96000.0, "5.1 \xC2\xB7 96 kHz \xE2\x86\x92 48 kHz lossless"},
        {"Stereo", 47999.2, "Stereo \xC2\xB7 48.0 kHz \xC2\xB7 lossless, bit-exact"},
        {"Stereo", 47999.0, "Stereo \xC2\xB7 48.0 kHz \xE2\x86\x92 48 kHz lossless"},
        {"7.1.2", 32000.0, "7.1.2 \xC2\xB7 32 kHz \xE2\x86\x92 48 kHz lossless"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatLine(c.layout, c.rate), utf8(c.line)) << c.layout << " at " << c.rate;
}

TEST(EditorView, ALongNameIsCutSoThatItsRowKeepsItsEnd)
{
    const juce::Font font(12.0f, juce::Font::plain);
    const float width = 356.0f;
    // A row has three parts: the mark, the name and the state. Keeping them apart lets the fitting
    // shorten the name alone; 64 wide letters make sure that it has to.
    const PhoneRow row{utf8("\xE2\x97\x8F "), juce::String::repeatedString("W", 64),
                       utf8(" \xC2\xB7 listening \xC2\xB7 12 ms")};
    const auto fitted = fittedPhoneRow(row, font, width);
    EXPECT_LT(font.getStringWidthFloat(fitted), width);
    EXPECT_TRUE(fitted.startsWith(utf8("\xE2\x97\x8F WWW")));
    // The ellipsis belongs directly after the last letter kept, before the state. Cutting the
    // joined text from its right end would have lost the state and the round trip.
    EXPECT_TRUE(fitted.endsWith(utf8("W\xE2\x80\xA6 \xC2\xB7 listening \xC2\xB7 12 ms"))) << fitted;

    const PhoneRow shortRow{utf8("\xE2\x97\x8F "), "Anna", utf8(" \xC2\xB7 listening")};
    // A row that already fits must come back unchanged, without an ellipsis.
    EXPECT_EQ(fittedPhoneRow(shortRow, font, width), shortRow.text());
}

} // namespace

namespace
{

TEST(TextFit, LabelsGetTheLinesTheirTextNeeds)
{
    const juce::Font font(15.0f, juce::Font::bold);
    const auto left = juce::Justification::topLeft;
    const juce::String sentence =
        "Waiting for a phone. This app hides the PC from the phone's list: scan the "
        "QR code or use Connect by address below.";
    EXPECT_TRUE(textFit::showsWholeText("Phones", font, left, 356, 38));
    EXPECT_FALSE(textFit::showsWholeText(sentence, font, left, 356, 38)) << "two lines are not enough";
    // The arguments after the width are the height to start from and the step to grow by: 38 is
    // room for two lines of this font, and each step of 19 adds one more.
    const int height = textFit::heightToShow(sentence, font, left, 356, 38, 19);
    EXPECT_GT(height, 38);
    // Growth happens in whole steps, so a label never ends up with part of a line.
    EXPECT_EQ((height - 38) % 19, 0);
    EXPECT_TRUE(textFit::showsWholeText(sentence, font, left, 356, height));
    EXPECT_FALSE(textFit::showsWholeText(sentence, font, left, 356, height - 19)) << "the smallest that fits";
    // A text that fits at the starting height gets exactly that height; the label does not shrink
    // to the single line it would need.
    EXPECT_EQ(textFit::heightToShow("Phones", font, left, 356, 38, 19), 38);

    // Lines broken by the text itself are each wrapped at the width.
    const juce::Font small(11.0f, juce::Font::plain);
    // At this font size 32 pixels hold two lines and not three, though each word is far narrower
    // than the label: breaks in the text count as lines too.
    EXPECT_TRUE(textFit::showsWholeText("one\ntwo", small, left, 356, 32));
    EXPECT_FALSE(textFit::showsWholeText("one\ntwo\nthree", small, left, 356, 32));

    // A word wider than the label breaks at its edge.
    const auto word = juce::String::repeatedString("W", 40);
    const int wordHeight = textFit::heightToShow(word, small, left, 100, 16, 16);
    // Strictly below the limit, which shows that the search ended because the word fitted and not
    // because it ran out of lines to add.
    EXPECT_LT(wordHeight, 16 + textFit::maxExtraLines * 16);
    EXPECT_TRUE(textFit::showsWholeText(word, small, left, 100, wordHeight));
    // An empty text counts as shown even in a label without any size.
    EXPECT_TRUE(textFit::showsWholeText({}, small, left, 0, 0));
    // Wider than a whole height of lines: the last height tried.
    const auto endless = juce::String::repeatedString("W", 400);
    // The search has an upper bound, so a caller can get a height at which the text still does not
    // fit. Code that must show everything has to ask showsWholeText afterwards.
    EXPECT_EQ(textFit::heightToShow(endless, small, left, 100, 16, 16), 16 + textFit::maxExtraLines * 16);
}

TEST(TextFit, AnErrorWithALongPathShowsWholeWhateverItsLetters)
{
    // JUCE's own fitting balances the lines and cuts what the last one cannot hold, however tall the
    // label: it lost the end of such a path depending on the letters of its folder names.
    const juce::Font font(15.0f, juce::Font::bold);
    const auto left = juce::Justification::topLeft;
    // The folder names all have six characters, so the texts are equally long in characters and
    // differ in the width of their letters, which moves the places where lines break.
    for (const char* folder : {"v4quWm", "iiiiii", "WWWWWW", "mMwWqQ", "a-b-c-"})
    {
        const juce::String text = juce::String("Could not start sharing: cannot read /tmp/brovanelle-test-") +
                                  folder + "/Brovanelle/pairing";
        for (const int width : {240, 300, 356, 420})
        {
            const int height = textFit::heightToShow(text, font, left, width, 38, 19);
            // Two lines to start with and at most two more, 76 pixels in total, have to be enough
            // even at the narrowest width.
            EXPECT_LE(height, 38 + 2 * 19) << text << " at " << width;
            EXPECT_TRUE(textFit::showsWholeText(text, font, left, width, height)) << text << " at " << width;
            const auto glyphs =
                textFit::arrange(text, font, left, {0.0f, 0.0f, float(width), float(height)}, 1.0f);
            // The -1 takes in the glyphs up to the end, and false leaves white space out, since a
            // space hanging past the edge at a break does no harm. Half a pixel allows for
            // rounding.
            EXPECT_LE(glyphs.getBoundingBox(0, -1, false).getRight(), float(width) + 0.5f);
        }
    }

    // The look draws a label's text as measured: at the height the measure gives, every character is
    // drawn, in order, none cut or replaced by an ellipsis, and each inside the label.
    BrovanelleLook look;
    juce::Label label;
    label.setLookAndFeel(&look);
    label.setFont(font);
    // Without a border the text gets the label's full width, the same width heightToShow measures
    // with. JUCE's default border would make the drawing area narrower than the measured one.
    label.setBorderSize({});
    label.setMinimumHorizontalScale(1.0f); // as the editor's labels: never squeezed
    label.setJustificationType(left);
    label.setColour(juce::Label::textColourId, palette::error);
    // Lays the label out afresh, draws it through the look into a recording context and returns
    // the glyphs recorded. The label keeps the text and size of the last call, which the image
    // check at the end makes use of.
    const auto drawnGlyphs = [&](const juce::String& text, int width)
    {
        // The text has to be set before the size only in the sense that both must be in place
        // before drawing; the height is measured from the argument, not from the label.
        label.setText(text, juce::dontSendNotification);
        label.setSize(width, textFit::heightToShow(text, font, left, width, 38, 19));
        // Declared before the Graphics object, which keeps a reference to it. The glyphs are
        // copied out on return, as the context ends with the call.
        brovanelle::test::RecordingContext context;
        juce::Graphics g(context);
        look.drawLabel(g, label);
        return context.drawnGlyphs;
    };
    // Among them one that JUCE's own fitting cuts at 356 pixels (the status line's width) and 57 high.
    for (const char* home : {"/home/v4quWm", "/home/iiiiii", "/home/WWWWWW", "/home/mMwWqQ-WWWW",
                             "/home/a-b-c-", "/tmp/brovanelle-test-x"})
    {
        const juce::String text =
            juce::String("Could not start sharing: cannot read ") + home + "/.config/Brovanelle/pairing";
        // The glyph numbers the font gives for each visible character, in text order. White space
        // is skipped, so the comparison holds only if the recorded glyphs contain none either.
        std::vector<int> expected;
        for (auto c = text.getCharPointer(); !c.isEmpty(); ++c)
            if (!juce::CharacterFunctions::isWhitespace(*c))
            {
                juce::Array<int> glyphs;
                juce::Array<float> offsets;
                // Asked one character at a time, so each gives its own glyph. The offsets are
                // required by the call but not used: positions are checked on the drawn glyphs
                // instead.
                font.getGlyphPositions(juce::String::charToString(*c), glyphs, offsets);
                expected.push_back(glyphs.getFirst());
            }
        for (const int width : {240, 300, 356})
        {
            std::vector<int> drawn;
            for (const auto& glyph : drawnGlyphs(text, width))
            {
                drawn.push_back(glyph.number);
                EXPECT_GE(glyph.at.x, -0.5f) << text;
                EXPECT_LE(glyph.at.x, float(width)) << text;
                // A glyph's y is its baseline. Going up by the ascent gives the top of its line
                // and going down by the descent the bottom; both must lie within the label, or the
                // line would be clipped.
                EXPECT_GE(glyph.at.y - font.getAscent(), -0.5f) << text << ": inside the label's top";
                EXPECT_LE(glyph.at.y + font.getDescent(), float(label.getHeight()) + 0.5f)
                    << text << ": inside its bottom";
            }
            // Comparing whole lists catches a lost ending, a changed order and an ellipsis alike,
            // because the ellipsis has a glyph that the text does not contain.
            EXPECT_EQ(drawn, expected) << text << " at " << width;
        }
    }

    // Must come directly before the image is taken: this call leaves the label with this text at
    // 240 pixels, and the position of its last glyph is valid for that layout alone. The position
    // is copied, so it outlives the returned list.
    const auto last =
        drawnGlyphs("Could not start sharing: cannot read /home/mMwWqQ-WWWW/.config/Brovanelle/pairing", 240)
            .back()
            .at;
    // The recording proves which glyphs were requested; the image proves that the last one really
    // appears in the painted label.
    const auto shown = brovanelle::test::snapshotImage(label, "label-long-path");
    // The area begins at the last glyph's left edge and spans its line from ascent to descent, ten
    // pixels wide. If the end of the path were cut, the error colour would be missing there.
    EXPECT_TRUE(brovanelle::test::areaShows(
        shown, {last.x, last.y - font.getAscent(), 10.0f, font.getHeight()}, palette::error, 40))
        << "the last character, in the error colour";
    // JUCE expects a look to be released by the components using it before it is destroyed. The
    // look is also declared before the label, so it is destroyed after it.
    label.setLookAndFeel(nullptr);
}

} // namespace
