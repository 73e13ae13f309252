#include "app/Tray.h"

#include "app/WindowRepaints.h"

#include "interface/Palette.h"
#include "interface/ProductGlyph.h"

namespace
{
const juce::Colour idleGrey{0xFF6B7280};
} // namespace

juce::Image makeTrayIcon(float level)
{
    juce::Image image(juce::Image::ARGB, 32, 32, true);
    juce::Graphics g(image);
    g.setColour(level > 0.9f ? palette::accent : idleGrey);
    g.fillRoundedRectangle(0.0f, 0.0f, 32.0f, 32.0f, 7.0f);
    const juce::Image glyph = productGlyph();
    if (glyph.isValid())
        g.drawImage(glyph, juce::Rectangle<float>(4.0f, 9.0f, 24.0f, 14.0f),
                    juce::RectanglePlacement::centred);
    return image;
}

Tray::Tray()
{
    setName("Brovanelle");
    setSharing(false);
}

Tray::~Tray() = default;

void Tray::setSharing(bool sharing)
{
    if (hasState && sharing == lastSharing)
        return;
    lastSharing = sharing;
    hasState = true;
    shownImage = makeTrayIcon(sharing ? 1.0f : 0.45f);
    // Without a tray host JUCE's icon would show as a small window of its own in a corner of the
    // screen: it waits for a host to start instead. (Asking may dock it already.)
    const bool hostRuns = hostWatch.hostRuns();
    if (hostRuns && (!docked || !TrayIconEmbedding::paintsLaterImages()))
        dock();
    repaint();
    WindowRepaints::paintNow(*this);
    tooltip = sharing ? "Brovanelle: sharing" : "Brovanelle: not sharing";
    setIconTooltip(tooltip);
}

void Tray::hostChanged(bool hostRuns)
{
    // A new host takes in a new window, as the first one did.
    undock();
    if (hostRuns && hasState)
        dock();
}

void Tray::dock()
{
    // The size the tray host is asked for, again before each image: a host may have shrunk the
    // window. The image is scaled down into it.
    setSize(iconSize, iconSize);
    setIconImage(shownImage, shownImage);
    embedding.iconImageChanged();
    docked = true;
}

void Tray::undock()
{
    if (!docked)
        return;
    // Unmapped before it goes, so that the next dock maps the new window only once the host has been
    // asked to take it in.
    setVisible(false);
    removeFromDesktop();
    docked = false;
}

void Tray::paint(juce::Graphics& g)
{
    // As JUCE's icon draws its image, from the top left corner and scaled down to fit.
    g.drawImage(shownImage, getLocalBounds().toFloat(),
                juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yTop |
                    juce::RectanglePlacement::onlyReduceInSize);
}

juce::String Tray::getTooltip()
{
    return tooltip;
}

void Tray::mouseEnter(const juce::MouseEvent&)
{
    WindowRepaints::windowMayOpen(); // a tip, or a menu
    if (tooltips == nullptr)
        tooltips = std::make_unique<TrayTooltips>(*this);
}

void Tray::mouseExit(const juce::MouseEvent&)
{
    tooltips.reset();
}

void Tray::mouseDown(const juce::MouseEvent& event)
{
    // A click ends the tip until the pointer comes back, as JUCE's tooltip window does.
    tooltips.reset();
    WindowRepaints::windowMayOpen();
    if (event.mods.isRightButtonDown())
    {
        if (buildMenu)
            buildMenu().showMenuAsync(juce::PopupMenu::Options().withMousePosition());
    }
    else if (onLeftClick)
    {
        onLeftClick();
    }
}

juce::String Tray::TrayTooltips::getTipFor(juce::Component& component)
{
    if (&component == &tray)
        return juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown() ? juce::String()
                                                                           : tray.getTooltip();
    return juce::TooltipWindow::getTipFor(component);
}
