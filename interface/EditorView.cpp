/*
 * Turns one snapshot of readings into the texts, colours and visibilities the editor shows.
 * Nothing is remembered between calls: describeEditor starts from a fresh view and lets the
 * helpers fill in their parts. The order matters for the notes, because the standalone helper
 * assigns them and the hint for connecting by address is appended afterwards. Phone rows stay in
 * three parts so that fittedPhoneRow can shorten the name and keep the detail.
 */
#include "interface/EditorView.h"

#include "interface/PairingTexts.h"
#include "interface/Palette.h"

#include <algorithm>
#include <cmath>
#include <map>

using brovanelle::ServerState;
using pairingTexts::utf8;

namespace
{
// Two char pointers cannot be added, so a text joined to this with + needs a string object on its
// left, hence the explicit juce::String in some texts below.
const char* const computerWord = "PC";

void describeStatusLine(const EditorSnapshot& snapshot, EditorView& view)
{
    const auto& status = snapshot.status;
    // Sets the text, the badge and both colours together, so a branch that calls it cannot leave
    // one of the four unset.
    const auto show =
        [&](const juce::String& text, juce::Colour colour, const char* badge, juce::Colour badgeColour)
    {
        view.statusText = text;
        view.statusColour = colour;
        view.badgeText = badge;
        view.badgeColour = badgeColour;
    };

    // Decided before the engine's state is looked at, so that a failed start is reported even
    // though no server is there to report it.
    if (!snapshot.sharing)
    {
        if (snapshot.startFailure.isNotEmpty())
            show(snapshot.startFailure, palette::error, "OFF", palette::secondaryText);
        else
            show("Not sharing. Click Start Sharing to hear this mix on your phone.", palette::secondaryText,
                 "OFF", palette::secondaryText);
        return;
    }
    switch (status.state)
    {
        // Both states with phones share one heading; the badge tells them apart and the phone rows
        // carry the details.
        case ServerState::connected:
            show("Phones", palette::text, "READY", palette::accent);
            return;
        case ServerState::streaming:
            show("Phones", palette::text, "LIVE", palette::live);
            return;
        case ServerState::failed:
        {
            // The engine's own reason, when it gave one, says more than the generic line.
            const auto reason = juce::String::fromUTF8(status.error.c_str());
            show(reason.isEmpty() ? juce::String("Network error. Stop and start sharing again.")
                                  : "Network error: " + reason + ". Stop and start sharing again.",
                 palette::error, "ERROR", palette::error);
            return;
        }
        // The remaining states leave the switch for the waiting texts below, which depend on
        // advertised and not on the state.
        default:
            break;
    }
    if (status.advertised)
        show("Waiting for a phone. Open Brovanelle on your iPhone.", palette::text, "READY", palette::accent);
    else
        show(utf8("Waiting for a phone. This app hides the ") + computerWord +
                 utf8(" from the phone's list: scan the QR code (Pair phone\xE2\x80\xA6) or use Connect by "
                      "address below."),
             palette::text, "READY", palette::accent);
}

void describeStandaloneNotices(const EditorSnapshot& snapshot, EditorView& view)
{
    const auto muted = "Muted: the phone receives silence. Untick Mute to send audio.";
    // One notice is shown at a time, the first that applies: mute hides a missing device, which
    // hides a stopped one, which hides the feedback warning. The channel note is separate and can
    // stand beside any of them.
    if (snapshot.source != 0)
    {
        // The line break separates this from the address hint that describeEditor may append;
        // without a hint, trimEnd removes it there.
        if (snapshot.singleInputChannel)
            view.notes = utf8("One input channel \xC2\xB7 sent to both sides\n");
        if (snapshot.inputMuted)
            view.notice = muted;
        else if (snapshot.noInputDevice)
            view.notice = "No audio input: no audio device is open. Choose an input.";
        else if (snapshot.inputStopped)
            view.notice = "No audio input: the audio device stopped" +
                          (snapshot.inputStopError.isNotEmpty() ? " (" + snapshot.inputStopError + ")"
                                                                : juce::String()) +
                          ". Choose the input again to restart it.";
        else if (snapshot.microphoneInput)
            view.notice = juce::String("Microphone input: the phone's speaker will feed back into it. Use "
                                       "headphones on the phone, or choose ") +
                          computerWord + " audio.";
        // Leaves before the capture's readings, which concern the other source and must not bring
        // a notice here.
        return;
    }
    if (snapshot.inputMuted)
        view.notice = muted;
    else if (snapshot.captureFailing)
    {
        // The capture's own texts may end in a full stop, which the notice's next sentence brings.
        const auto reason = snapshot.captureError.trimEnd();
        // A reason "Access denied." loses its full stop and gives "Can't capture PC audio: Access
        // denied. Check that…"; without a reason the colon goes too.
        view.notice =
            juce::String("Can't capture ") + computerWord + " audio" +
            (reason.isNotEmpty() ? ": " + (reason.endsWith(".") ? reason.dropLastCharacters(1) : reason)
                                 : juce::String()) +
            ". Check that an output device is enabled in Sound settings.";
    }
}
} // namespace

juce::String startFailureText(const juce::String& engineError)
{
    if (engineError.isEmpty())
        return "Could not start sharing (network unavailable)";
    return "Could not start sharing: " + engineError;
}

std::vector<PhoneRow> phoneRows(const brovanelle::StreamServer::Status& status)
{
    // The names are gathered before any row is built, so that the first of two equal names already
    // counts as a duplicate.
    juce::StringArray names;
    for (const auto& phone : status.phones)
        names.add(phone.name.empty() ? juce::String("iPhone") : pairingTexts::phoneName(phone.name));

    // The last number given out per repeated name: Anna, Ben, Anna become "Anna 1", "Ben", "Anna
    // 2". Phones without a name take part as "iPhone".
    std::map<juce::String, int> numbered;
    std::vector<PhoneRow> rows;
    for (size_t i = 0; i < status.phones.size(); ++i)
    {
        const auto& phone = status.phones[i];
        PhoneRow row;
        row.lead = utf8("\xE2\x97\x8F ");
        row.name = names[static_cast<int>(i)];
        // Exact, case-sensitive comparison: Anna and anna are two names.
        if (std::count(names.begin(), names.end(), row.name) >= 2)
            row.name << " " << ++numbered[row.name];
        if (phone.listening)
        {
            row.detail = utf8(" \xC2\xB7 listening");
            // A negative round trip time is left out of the row; 0.4 shows as "<1 ms" and 12.4 as
            // "12 ms".
            if (phone.rttMs >= 0.0)
                row.detail << utf8(" \xC2\xB7 ")
                           << (phone.rttMs < 1.0 ? juce::String("<1")
                                                 : juce::String(juce::roundToInt(phone.rttMs)))
                           << " ms";
        }
        else
            row.detail = utf8(" \xC2\xB7 connected, tap Listen on the phone");
        rows.push_back(row);
    }
    // One line, however many phones wait. It has no name part, so fittedPhoneRow cuts it at its
    // end.
    if (!status.pending.empty())
        rows.push_back(
            {utf8("\xE2\x80\xA2 A phone is waiting for approval \xC2\xB7 click Pair phone\xE2\x80\xA6"),
             {},
             {}});
    return rows;
}

juce::String fittedPhoneRow(const PhoneRow& row, const juce::Font& font, float width)
{
    const auto whole = row.text();
    // The comparison is strict: a text exactly as wide as the row is shortened too.
    if (pairingTexts::textWidth(whole, font) < width)
        return whole;
    if (row.name.isEmpty())
        return pairingTexts::elided(whole, font, width);
    // The name gets what lead and detail leave: of 200 with 150 taken, 50. The result is zero or
    // negative when those two alone fill the row.
    const float nameWidth = width - pairingTexts::textWidth(row.lead + row.detail, font);
    return row.lead + pairingTexts::elided(row.name, font, nameWidth) + row.detail;
}

juce::String kiloHertzText(double rateHz)
{
    const double kiloHertz = rateHz / 1000.0;
    // 48000 gives 48 * 1000, equal to the rate, so no decimals; 44100 gives 44 * 1000, which
    // differs, so one decimal.
    const bool whole = rateHz == std::floor(kiloHertz) * 1000.0;
    return juce::String(kiloHertz, whole ? 0 : 1);
}

juce::String formatLine(const juce::String& layoutName, double rateHz)
{
    // A rate less than 1 Hz away from 48000 counts as 48 kHz, so a slightly inexact reading such
    // as 47999.5 keeps the bit-exact text.
    const bool bitExact = std::abs(rateHz - 48000.0) < 1.0;
    return layoutName + utf8(" \xC2\xB7 ") + kiloHertzText(rateHz) + " kHz" +
           (bitExact ? utf8(" \xC2\xB7 lossless, bit-exact") : utf8(" \xE2\x86\x92 48 kHz lossless"));
}

EditorView describeEditor(const EditorSnapshot& snapshot)
{
    EditorView view;
    const bool sharing = snapshot.sharing;
    view.sharing = sharing;
    view.startStopText = sharing ? "Stop Sharing" : "Start Sharing";
    view.nameLocked = sharing;
    view.nameHint = sharing ? "Locked while sharing" : "Click to rename";

    describeStatusLine(snapshot, view);

    if (sharing)
    {
        view.phoneRows = phoneRows(snapshot.status);
        // Reached only when no phone is connected and none waits, since a waiting phone has a row
        // of its own.
        if (view.phoneRows.empty())
            view.phoneRows.push_back({"No phones connected yet", {}, {}});
    }

    if (snapshot.standalone)
    {
        view.sourceChoiceEnabled = !sharing;
        describeStandaloneNotices(snapshot, view);
    }

    view.formatText = formatLine(snapshot.layoutName, snapshot.sourceRate);

    // Port 0 means there is nothing to connect to yet, so the hint, the address and its visibility
    // stay off together.
    if (sharing && snapshot.status.port != 0)
    {
        view.notes << "Phone can't find this " << computerWord
                   << utf8("? On the phone: Sources \xE2\x86\x92 Connect by address:");
        view.showAddress = true;
        view.address = snapshot.localAddress;
        view.addressText = snapshot.localAddress + "   port " + juce::String(snapshot.status.port);
    }
    view.notes = view.notes.trimEnd();
    return view;
}
