#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace juce
{
class StandalonePluginHolder;
}
class BrovanelleEditor;
class BrovanelleProcessor;
class UpdateCheck;

// The processor that the holder runs, when it is Brovanelle's; null without a holder.
BrovanelleProcessor* brovanelleProcessorOf(juce::StandalonePluginHolder* holder);

// The tray's status line: "Not sharing", "Sharing · waiting for a phone", or "Sharing · " and the number
// of phones listening ("1 phone listening", "2 phones listening", ...). Phones that are only connected
// are not counted.
juce::String statusText(juce::StandalonePluginHolder* holder);

// What the tray menu reads and acts on. Every item's action asks for what it needs when it runs, so a
// menu that outlives the window or the holder acts on nothing that is gone.
struct TrayMenuTargets
{
    std::function<juce::StandalonePluginHolder*()> holder;
    std::function<BrovanelleEditor*()> findEditor; // the main window's editor, or null
    std::function<void()> showMainWindow;
    std::function<void()> quit;
    std::shared_ptr<UpdateCheck> updateCheck; // may be null
};

// The tray icon's right-click menu, built anew from the state at each click: the status line, Start or
// Stop Sharing, Pair Phone…, Open Brovanelle, Audio Settings…, the phone app's and the support pages,
// Download Update when a newer version is known, Open at Login (ticked while the login entry is
// there) and Quit. Message thread.
juce::PopupMenu buildTrayMenu(const TrayMenuTargets& targets);

// Start Sharing or Stop Sharing, then Pair Phone….
void addSharingItems(juce::PopupMenu& menu, const TrayMenuTargets& targets);

// Download Update (version)… when the update check knows a newer version; nothing otherwise.
void addUpdateItem(juce::PopupMenu& menu, const TrayMenuTargets& targets);
