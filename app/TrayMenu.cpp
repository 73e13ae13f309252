/*
 * Assembles the tray's popup menu from the state found at that moment and wires its items to
 * actions that run later. buildTrayMenu sets the order and hands the sharing and update items to
 * helpers that append to the same menu. Labels, the login tick and the update's address are
 * settled while building; the holder and the editor are looked up again on a click. The lambdas
 * capture copies, not the targets reference, so they stay valid after the caller's struct is gone.
 */
#include "app/TrayMenu.h"

#include "app/OpenAtLogin.h"
#include "interface/BrovanelleEditor.h"
#include "interface/SiteAddresses.h"
#include "interface/UpdateCheck.h"
#include "platform/WebPageOpener.h"
#include "processor/BrovanelleProcessor.h"
#include "processor/JuceStandaloneHolder.h"

#include <algorithm>
#include <iostream>

namespace
{
// Goes through fromUTF8 because juce::String's constructor from a plain char pointer expects
// ASCII.
const juce::String middleDot = juce::String::fromUTF8("\xC2\xB7");
const juce::String ellipsis = juce::String::fromUTF8("\xE2\x80\xA6");

bool isSharing(juce::StandalonePluginHolder* holder)
{
    // A missing holder or a processor of another type counts as not sharing, so the menu then
    // offers Start Sharing.
    const auto* processor = brovanelleProcessorOf(holder);
    return processor != nullptr && processor->sharing.load();
}

// A page of the maker or of the phone app's store, through the platform's opener (never a shell).
void openPage(const juce::String& url)
{
    std::string error;
    if (!brovanelle::platform::openWebPage(url.toStdString(), &error))
        std::cerr << "Brovanelle: the page " << url << " could not be opened: " << error << std::endl;
}
} // namespace

BrovanelleProcessor* brovanelleProcessorOf(juce::StandalonePluginHolder* holder)
{
    // The cast gives null for a processor of another type as well as for none, so callers need to
    // test one pointer only.
    return holder != nullptr ? dynamic_cast<BrovanelleProcessor*>(holder->processor.get()) : nullptr;
}

juce::String statusText(juce::StandalonePluginHolder* holder)
{
    auto* processor = brovanelleProcessorOf(holder);
    if (processor == nullptr || !processor->sharing.load())
        return "Not sharing";
    const auto status = processor->getStatus();
    const auto listening =
        std::count_if(status.phones.begin(), status.phones.end(),
                      [](const brovanelle::PhoneStatus& phone) { return phone.listening; });
    if (listening == 0)
        return "Sharing " + middleDot + " waiting for a phone";
    // With three phones of which two listen, the count is 2 and the text ends in "2 phones
    // listening"; a count of 1 takes the singular.
    return "Sharing " + middleDot + " " + juce::String(static_cast<juce::int64>(listening)) +
           (listening == 1 ? " phone listening" : " phones listening");
}

void addSharingItems(juce::PopupMenu& menu, const TrayMenuTargets& targets)
{
    const bool sharing = isSharing(targets.holder());
    menu.addItem(sharing ? "Stop Sharing" : "Start Sharing",
                 [findEditor = targets.findEditor]
                 {
                     if (auto* editor = findEditor())
                         editor->toggleSharing();
                 });
    menu.addItem("Pair Phone" + ellipsis,
                 [show = targets.showMainWindow, findEditor = targets.findEditor]
                 {
                     // The editor is looked up after the window is shown, so the lookup sees what
                     // showing it has changed.
                     show();
                     // An open panel stays as it is: a new one would replace its code and QR token.
                     if (auto* editor = findEditor(); editor != nullptr && editor->pairingPanel == nullptr)
                         editor->openPairingPanel();
                 });
}

void addUpdateItem(juce::PopupMenu& menu, const TrayMenuTargets& targets)
{
    if (targets.updateCheck == nullptr)
        return;
    const UpdateInfo update = targets.updateCheck->getAvailableUpdate();
    if (update.version.isEmpty())
        return;
    // The address is captured along with the version in the label, so a click opens the page of
    // the update that was offered, whatever the check has found since.
    menu.addItem("Download Update (" + update.version + ")" + ellipsis,
                 [url = update.url]
                 {
                     if (!openDownloadPage(url))
                         std::cerr << "Brovanelle: the download page " << url << " could not be opened"
                                   << std::endl;
                 });
}

juce::PopupMenu buildTrayMenu(const TrayMenuTargets& targets)
{
    juce::PopupMenu menu;
    menu.addItem(juce::PopupMenu::Item(statusText(targets.holder())).setEnabled(false));
    menu.addSeparator();
    addSharingItems(menu, targets);
    menu.addSeparator();
    menu.addItem("Open Brovanelle", [show = targets.showMainWindow] { show(); });
    menu.addItem("Audio Settings" + ellipsis,
                 [holder = targets.holder]
                 {
                     if (auto* current = holder())
                     {
                         // The device rests while the capture records: the dialog shows it open.
                         if (auto* processor = brovanelleProcessorOf(current))
                             processor->openAudioDevice();
                         current->showAudioSettingsDialog();
                     }
                 });
    menu.addItem("Get the iPhone App", [] { openPage(phoneAppStoreUrl); });
    menu.addItem("Brovanelle Support", [] { openPage(supportPageUrl); });
    addUpdateItem(menu, targets);
    const bool openAtLogin = isOpenAtLogin();
    // Tick and action share one reading: a ticked item asks for false on a click, an unticked one
    // for true.
    menu.addItem("Open at Login", true, openAtLogin, [openAtLogin] { setOpenAtLogin(!openAtLogin); });
    menu.addSeparator();
    menu.addItem("Quit Brovanelle", [quit = targets.quit] { quit(); });
    return menu;
}
