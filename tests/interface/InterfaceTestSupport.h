#pragma once

// What the interface tests share: running the JUCE message loop until a condition holds, finding a
// component's children by their component id, rendering snapshots into the build folder, and a graphics
// context that records what is filled where.

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace brovanelle::test
{

// Dispatches the message thread's messages (timers, posted callbacks, clicks) until the condition holds
// (true) or the timeout has passed (false). Call it on the message thread.
bool runMessagesUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Lets the tests put windows on the display: Xvfb runs no window manager, so the atoms JUCE sets on a
// new window may not exist, and Xlib's default error handler would end the process (JUCE installs its
// own only in a standalone application). Call before the first window appears.
void allowWindowsWithoutWindowManager();

// Dispatches what is pending now, and what that posts in turn, for a short while.
void runPendingMessages();

// The first child (at any depth) with that component id, of that type; null when there is none.
template <typename Type>
Type* findChild(juce::Component& parent, const juce::String& id)
{
    for (auto* child : parent.getChildren())
    {
        if (child->getComponentID() == id)
            if (auto* typed = dynamic_cast<Type*>(child))
                return typed;
        if (auto* deeper = findChild<Type>(*child, id))
            return deeper;
    }
    return nullptr;
}

// Every direct child with that component id, in order.
template <typename Type>
std::vector<Type*> findChildren(juce::Component& parent, const juce::String& id)
{
    std::vector<Type*> found;
    for (auto* child : parent.getChildren())
        if (child->getComponentID() == id)
            if (auto* typed = dynamic_cast<Type*>(child))
                found.push_back(typed);
    return found;
}

// Renders the component as it paints itself into "<build>/snapshots/<name>.png" at twice its size and
// returns the file's path; empty when it could not be written.
std::string saveSnapshot(juce::Component& component, const std::string& name, float scale = 2.0f);

// Writes the image into "<build>/snapshots/<name>.png" and returns the file's path; empty when it could
// not be written.
std::string saveImage(const juce::Image& image, const std::string& name);

// A graphics context that draws nothing and records every filled shape: its outline in the
// component's coordinates, the fill in force and the clip around it.
class RecordingContext : public juce::LowLevelGraphicsContext
{
public:
    struct Fill
    {
        juce::Path path;
        juce::FillType fill;
        juce::Rectangle<int> clip;
    };

    // A glyph as drawn: its number in the font's typeface, and where its origin (on the baseline) lies.
    struct Glyph
    {
        int number = 0;
        juce::Font font;
        juce::Point<float> at;
    };

    RecordingContext();

    std::vector<Fill> fills;
    int glyphs = 0;
    std::vector<Glyph> drawnGlyphs;

    bool isVectorDevice() const override { return false; }
    void setOrigin(juce::Point<int> origin) override;
    void addTransform(const juce::AffineTransform& transform) override;
    float getPhysicalPixelScaleFactor() override { return 1.0f; }
    bool clipToRectangle(const juce::Rectangle<int>& area) override;
    bool clipToRectangleList(const juce::RectangleList<int>& areas) override;
    void excludeClipRectangle(const juce::Rectangle<int>&) override {}
    void clipToPath(const juce::Path& path, const juce::AffineTransform& transform) override;
    void clipToImageAlpha(const juce::Image&, const juce::AffineTransform&) override {}
    bool clipRegionIntersects(const juce::Rectangle<int>& area) override;
    juce::Rectangle<int> getClipBounds() const override;
    bool isClipEmpty() const override;
    void saveState() override;
    void restoreState() override;
    void beginTransparencyLayer(float) override {}
    void endTransparencyLayer() override {}
    void setFill(const juce::FillType& fill) override;
    void setOpacity(float opacity) override;
    void setInterpolationQuality(juce::Graphics::ResamplingQuality) override {}
    void fillRect(const juce::Rectangle<int>& area, bool replaceExistingContents) override;
    void fillRect(const juce::Rectangle<float>& area) override;
    void fillRectList(const juce::RectangleList<float>& areas) override;
    void fillPath(const juce::Path& path, const juce::AffineTransform& transform) override;
    void drawImage(const juce::Image&, const juce::AffineTransform&) override {}
    void drawLine(const juce::Line<float>&) override {}
    void setFont(const juce::Font& font) override;
    const juce::Font& getFont() override;
    void drawGlyph(int glyphNumber, const juce::AffineTransform& transform) override;

private:
    struct State
    {
        juce::AffineTransform transform;
        juce::Rectangle<int> clip; // in the transformed (component) coordinates of the first state
        juce::FillType fill;
        juce::Font font;
    };
    State& state() { return states.back(); }
    const State& state() const { return states.back(); }
    void record(juce::Path path);

    std::vector<State> states;
};

// The path Graphics fills for a rounded rectangle, and for its outline of that thickness.
juce::Path roundedRectangle(juce::Rectangle<float> area, float corner);
juce::Path roundedOutline(juce::Rectangle<float> area, float corner, float thickness);

} // namespace brovanelle::test
