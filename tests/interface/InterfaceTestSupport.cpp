/*
 * Pumps JUCE's message queue for the tests, writes images as PNG files and implements the
 * recording graphics context. The context keeps a stack of states: transforms, clips, fills and
 * fonts change the top one, while saving and restoring push and pop it. Every fill ends in record,
 * which moves the path into the coordinates of the first state and stores it with the fill and
 * clip of that moment. Clips are single rectangles, so any other shape counts as its bounding box.
 */
#include "tests/interface/InterfaceTestSupport.h"

#include <thread>

namespace juce
{
// JUCE's own dispatch step (juce_events), which its plug-in wrappers also call: runs one pending
// message and returns false when there was none.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace brovanelle::test
{

bool runMessagesUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    // The condition is tested before the clock, so one that already holds gives true even with a
    // zero timeout. One message runs per pass, so the condition is looked at again after each.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void runPendingMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue(true))
    {
    }
}

std::string saveSnapshot(juce::Component& component, const std::string& name, float scale)
{
    return saveImage(component.createComponentSnapshot(component.getLocalBounds(), true, scale), name);
}

std::string saveImage(const juce::Image& image, const std::string& name)
{
    const juce::File folder = juce::File(BROVANELLE_BINARY_DIR).getChildFile("snapshots");
    folder.createDirectory();
    const juce::File file = folder.getChildFile(juce::String(name) + ".png");
    // A JUCE file stream appends to an existing file, so without this a second run would put its
    // PNG behind the old one.
    file.deleteFile();
    juce::FileOutputStream stream(file);
    if (!stream.openedOk() || !juce::PNGImageFormat().writeImageToStream(image, stream))
        return {};
    return file.getFullPathName().toStdString();
}

RecordingContext::RecordingContext()
{
    // The first state's clip spans -10000 to 10000 both ways, wide enough to hold a component's
    // drawing untouched.
    states.push_back(
        {{}, {-10000, -10000, 20000, 20000}, juce::FillType(juce::Colours::black), juce::Font()});
}

void RecordingContext::setOrigin(juce::Point<int> origin)
{
    // The new offset applies before the transform in force: under a scale of 2, an origin of (10,
    // 0) moves later shapes by 20.
    state().transform = juce::AffineTransform::translation(origin).followedBy(state().transform);
}

void RecordingContext::addTransform(const juce::AffineTransform& transform)
{
    state().transform = transform.followedBy(state().transform);
}

bool RecordingContext::clipToRectangle(const juce::Rectangle<int>& area)
{
    const auto device = area.toFloat().transformedBy(state().transform).getSmallestIntegerContainer();
    state().clip = state().clip.getIntersection(device);
    return !state().clip.isEmpty();
}

bool RecordingContext::clipToRectangleList(const juce::RectangleList<int>& areas)
{
    // A gap between two rectangles of the list stays inside the clip.
    return clipToRectangle(areas.getBounds());
}

void RecordingContext::clipToPath(const juce::Path& path, const juce::AffineTransform& transform)
{
    clipToRectangle(path.getBoundsTransformed(transform).getSmallestIntegerContainer());
}

bool RecordingContext::clipRegionIntersects(const juce::Rectangle<int>& area)
{
    return state().clip.intersects(
        area.toFloat().transformedBy(state().transform).getSmallestIntegerContainer());
}

juce::Rectangle<int> RecordingContext::getClipBounds() const
{
    return state().clip.toFloat().transformedBy(state().transform.inverted()).getSmallestIntegerContainer();
}

bool RecordingContext::isClipEmpty() const
{
    return state().clip.isEmpty();
}

void RecordingContext::saveState()
{
    states.push_back(states.back());
}

void RecordingContext::restoreState()
{
    // The first state is never popped, so state() has an element to return even after one restore
    // too many.
    if (states.size() > 1)
        states.pop_back();
}

void RecordingContext::setFill(const juce::FillType& fill)
{
    state().fill = fill;
}

void RecordingContext::setOpacity(float opacity)
{
    state().fill.setOpacity(opacity);
}

void RecordingContext::fillRect(const juce::Rectangle<int>& area, bool)
{
    fillRect(area.toFloat());
}

void RecordingContext::fillRect(const juce::Rectangle<float>& area)
{
    juce::Path path;
    path.addRectangle(area);
    record(path);
}

void RecordingContext::fillRectList(const juce::RectangleList<float>& areas)
{
    for (const auto& area : areas)
        fillRect(area);
}

void RecordingContext::fillPath(const juce::Path& path, const juce::AffineTransform& transform)
{
    juce::Path copy(path);
    copy.applyTransform(transform);
    record(copy);
}

void RecordingContext::setFont(const juce::Font& font)
{
    state().font = font;
}

const juce::Font& RecordingContext::getFont()
{
    return state().font;
}

void RecordingContext::drawGlyph(int glyphNumber, const juce::AffineTransform& transform)
{
    // Glyphs go only here and not into fills; the baseline origin is (0, 0) sent through both
    // transforms.
    ++glyphs;
    juce::Point<float> at;
    at.applyTransform(transform.followedBy(state().transform));
    drawnGlyphs.push_back({glyphNumber, state().font, at});
}

void RecordingContext::record(juce::Path path)
{
    path.applyTransform(state().transform);
    // The clip is stored beside the path, not cut out of it, so a recorded shape may reach beyond
    // its clip.
    fills.push_back({path, state().fill, state().clip});
}

juce::Path roundedRectangle(juce::Rectangle<float> area, float corner)
{
    juce::Path path;
    path.addRoundedRectangle(area, corner);
    return path;
}

juce::Path roundedOutline(juce::Rectangle<float> area, float corner, float thickness)
{
    juce::Path outline;
    juce::PathStrokeType(thickness).createStrokedPath(outline, roundedRectangle(area, corner), {}, 1.0f);
    return outline;
}

} // namespace brovanelle::test
