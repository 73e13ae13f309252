#pragma once

#include "engine/server/StreamServer.h"

#include <juce_graphics/juce_graphics.h>

#include <vector>

// What the editor shows, derived in one place from one snapshot of the processor and the engine, so
// that every text, colour and visibility follows from the same readings.

// The readings the editor's status refresh takes, once per refresh.
struct EditorSnapshot
{
    bool sharing = false;
    bool standalone = false;
    brovanelle::StreamServer::Status status; // the engine's copy, or the idle status without a server
    // Why the last start of sharing failed; shown until sharing starts or is tried again.
    juce::String startFailure;

    // The standalone program's source (0 the computer's output, 1 the audio input) and its input.
    int source = 0;
    bool inputMuted = false;
    bool microphoneInput = false;
    bool singleInputChannel = false;
    // The capture of the computer's output: its start failed, or it runs but records nothing.
    bool captureFailing = false;
    juce::String captureError;
    // The audio device of the input: none is open, or it stopped (with its reason, when it gave one).
    bool noInputDevice = false;
    bool inputStopped = false;
    juce::String inputStopError;

    juce::String layoutName = "Stereo";
    double sourceRate = 48000.0; // Hz of what the processor sends to the engine
    juce::String localAddress;   // the computer's IPv4 address for connecting by address
};

// One line of the phone list: lead + name + detail, where only the name may be cut to fit.
struct PhoneRow
{
    juce::String lead;
    juce::String name;
    juce::String detail;

    juce::String text() const { return lead + name + detail; }
};

struct EditorView
{
    bool sharing = false;
    juce::String startStopText;
    bool nameLocked = false;
    juce::String nameHint;

    juce::String statusText;
    juce::Colour statusColour;
    juce::String badgeText;
    juce::Colour badgeColour;

    // One row per phone, then the waiting approval; none when not sharing.
    std::vector<PhoneRow> phoneRows;
    juce::String formatText;

    bool sourceChoiceEnabled = true;
    juce::String notice;
    juce::String notes; // line by line, trailing white space removed

    bool showAddress = false;
    juce::String address;     // what Copy copies
    juce::String addressText; // "<address>   port <port>" while shown, else empty
};

EditorView describeEditor(const EditorSnapshot& snapshot);

// "Could not start sharing: <reason>" for the engine's reason, or the text for a start without one.
juce::String startFailureText(const juce::String& engineError);

// The phone rows: "● <name> · listening · 12 ms" or "● <name> · connected, tap Listen on the phone",
// phones with the same name numbered in list order, then the waiting approval's line.
std::vector<PhoneRow> phoneRows(const brovanelle::StreamServer::Status& status);

// The row's text on one line of that width: the name cut and ended by "…" when the whole does not fit
// (a row without a name is cut at its end).
juce::String fittedPhoneRow(const PhoneRow& row, const juce::Font& font, float width);

// "Stereo · 48 kHz · lossless, bit-exact", "7.1.4 · 44.1 kHz → 48 kHz lossless".
juce::String formatLine(const juce::String& layoutName, double rateHz);

// The rate in kHz: no decimals for a whole number of kHz, else one ("48", "44.1", "48.0").
juce::String kiloHertzText(double rateHz);
