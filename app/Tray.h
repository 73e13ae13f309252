#pragma once

#include "app/TrayHostWatch.h"
#include "app/TrayIconEmbedding.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>

// The tray icon's image for a level between 0 and 1: a 32 x 32 rounded square, orange above 0.9 and
// grey otherwise, with the product glyph centred on it.
juce::Image makeTrayIcon(float level);

// The program's icon in the desktop's tray: orange while sharing and grey otherwise, with a tooltip that
// says which. A left click asks for the main window, a right click for the menu. The icon goes into
// the tray host that runs, and into one that starts later or replaces it; while none runs it is
// nowhere (not a small window of its own in a corner of the screen). Message thread only.
class Tray final : public juce::SystemTrayIconComponent, public juce::TooltipClient
{
public:
    static constexpr int iconSize = 22;

    // Shows the icon in the not-sharing state.
    Tray();
    ~Tray() override;

    // Shows the sharing state; nothing happens when it is the one shown.
    void setSharing(bool sharing);

    void mouseDown(const juce::MouseEvent& event) override;
    void mouseEnter(const juce::MouseEvent& event) override;
    void mouseExit(const juce::MouseEvent& event) override;
    void paint(juce::Graphics& g) override;
    // "Brovanelle: sharing" or "Brovanelle: not sharing".
    juce::String getTooltip() override;

    // True while a tray host runs on the display, so that the icon is in its tray or on its way there.
    bool isInTray() { return hostWatch.hostRuns(); }

    std::function<void()> onLeftClick;
    std::function<juce::PopupMenu()> buildMenu;

private:
    // Shows the icon's tip whether or not the program has the keyboard focus: a tray icon is pointed at
    // while other programs are in front.
    class TrayTooltips final : public juce::TooltipWindow
    {
    public:
        explicit TrayTooltips(Tray& icon) : juce::TooltipWindow(nullptr), tray(icon) {}
        juce::String getTipFor(juce::Component& component) override;

    private:
        Tray& tray;
    };

    void hostChanged(bool hostRuns);
    // Hands the icon's window, with the image shown, to the host that runs now.
    void dock();
    // Takes the icon's window away: a host that goes away leaves it on the screen by itself, or destroys
    // it with its own windows, so the next host is given a new one.
    void undock();

    TrayIconEmbedding embedding{*this, iconSize, iconSize};
    // While the pointer is over the icon: JUCE's tooltip window asks the X server where the pointer is
    // about eighteen times a second for as long as it lives.
    std::unique_ptr<TrayTooltips> tooltips;
    juce::String tooltip;
    juce::Image shownImage;
    bool docked = false; // the window was handed to a host that has not gone since
    bool lastSharing = false;
    bool hasState = false;
    TrayHostWatch hostWatch{[this](bool hostRuns) { hostChanged(hostRuns); }};
};
