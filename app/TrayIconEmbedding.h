#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

// Makes an XEmbed tray host show a tray icon at the icon's size. JUCE 7 on Linux maps the icon's
// window before the tray host takes it in and leaves it size hints with a size but no minimum, so
// hosts such as trayer embed it one pixel wide. This writes a minimum and base size equal to the
// icon's size, and marks the window as mapped in its _XEMBED_INFO, after each new image and again once
// the host has taken the window in, which makes the host size it anew. Does nothing on other systems.
//
// Lives no longer than the icon; message thread only.
class TrayIconEmbedding final : private juce::Timer
{
public:
    explicit TrayIconEmbedding(juce::SystemTrayIconComponent& icon);

    // After each setIconImage of the icon, which is sized before it.
    void iconImageChanged();

private:
    void timerCallback() override;
    void fitToHost();
    bool isTakenIn() const;

    juce::SystemTrayIconComponent& icon;
    int checksLeft = 0;
};
