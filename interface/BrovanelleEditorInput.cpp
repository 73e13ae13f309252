// The standalone program's source, input and Mute controls.
#include "interface/BrovanelleEditor.h"

#include "interface/EditorView.h"
#include "processor/BrovanelleProcessor.h"

void BrovanelleEditor::readStandaloneState(EditorSnapshot& snapshot)
{
    snapshot.source = processor.standaloneSource.load();
    snapshot.inputMuted = processor.inputMuted.load();
    snapshot.microphoneInput = processor.isMicrophoneInput();
    snapshot.singleInputChannel = processor.singleInputChannel.load();
    snapshot.captureFailing = processor.isCaptureFailing();
    snapshot.captureError = processor.getTapError();
    snapshot.noInputDevice = processor.hasNoInputDevice();
    snapshot.inputStopped = processor.isInputStopped();
    snapshot.inputStopError = processor.getInputStopError();
}

void BrovanelleEditor::refreshInputControls()
{
    muteToggle.setToggleState(processor.inputMuted.load(), juce::dontSendNotification);

    const bool input = processor.standaloneSource.load() != 0;
    if (inputBox.isVisible() != input || sourceHint.isVisible() == input)
    {
        inputBox.setVisible(input);
        sourceHint.setVisible(!input);
        resized();
    }
    if (!input)
        return;

    // While the menu is open, and until the choice made in it has been handled, the box keeps the list
    // the user chose from.
    if (inputBox.isPopupActive() || inputBox.getSelectedId() != shownInputId)
        return;

    const auto names = processor.getInputDeviceNames();
    if (names != inputNames)
    {
        inputNames = names;
        inputBox.clear(juce::dontSendNotification);
        for (int i = 0; i < inputNames.size(); ++i)
            if (inputNames[i].isNotEmpty())
                inputBox.addItem(inputNames[i], i + 1);
    }

    // The processor learns the device of a new choice at its next tick: until then, for a few refreshes,
    // the box keeps showing the choice instead of the device before it.
    // A device that stopped shows no choice, so that choosing it again is a change that restarts it.
    auto shown = processor.isInputStopped() ? juce::String() : processor.getInputDeviceName();
    if (chosenInput.isNotEmpty())
    {
        if (shown == chosenInput || ++chosenInputRefreshes > chosenInputPatience)
            chosenInput.clear();
        else
            shown = chosenInput;
    }

    const int index = inputNames.indexOf(shown);
    const int id = index >= 0 && inputNames[index].isNotEmpty() ? index + 1 : 0;
    if (inputBox.getSelectedId() != id)
        inputBox.setSelectedId(id, juce::dontSendNotification);
    shownInputId = id;

    muteToggle.setToggleState(processor.inputMuted.load(), juce::dontSendNotification);
}

void BrovanelleEditor::chooseInput()
{
    // The item's id names the device in the list the box was filled from, whatever names were left
    // out of the box as empty.
    const int id = inputBox.getSelectedId();
    if (id >= 1 && id <= inputNames.size())
    {
        chosenInput = inputNames[id - 1];
        chosenInputRefreshes = 0;
        processor.selectInputDevice(chosenInput);
    }
    shownInputId = id;
    refreshStatus();
}

void BrovanelleEditor::chooseSource()
{
    processor.setSource(sourceBox.getSelectedId() == 1 ? 0 : 1);
    refreshStatus();
    resized();
}

void BrovanelleEditor::chooseMute()
{
    processor.setInputMuted(muteToggle.getToggleState());
    refreshStatus();
}
