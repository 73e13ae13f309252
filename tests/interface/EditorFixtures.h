#pragma once

// What the editor tests share: a processor of either deliverable with its editor, made as JUCE's
// wrappers make them, in a private per-user folder whose update cache is fresh (so that no check goes to
// the network); finding and clicking the editor's controls.

#include "interface/BrovanelleEditor.h"
#include "interface/TextFit.h"
#include "interface/UpdateCheck.h"

#include "tests/interface/InterfaceTestSupport.h"
#include "tests/interface/SnapshotChecks.h"
#include "tests/processor/ProcessorFixtures.h"
#include "tests/processor/SharingFixtures.h"
#include "tests/support/SimulatedPhone.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>

namespace brovanelle::test
{

// Writes an update cache checked just now that knows the version.
inline void writeFreshUpdateCache(const juce::String& version, const juce::String& url = {})
{
    const auto file = UpdateCheck::updateCacheFile();
    file.getParentDirectory().createDirectory();
    juce::DynamicObject::Ptr entry(new juce::DynamicObject());
    entry->setProperty("checked", juce::Time::currentTimeMillis());
    entry->setProperty("version", version);
    entry->setProperty("url", url);
    ASSERT_TRUE(file.replaceWithText(juce::JSON::toString(juce::var(entry.get()))));
}

// Runs the message loop for that long: for delayed callbacks that must find nothing to do.
inline void runMessagesFor(std::chrono::milliseconds duration)
{
    bool done = false;
    juce::Timer::callAfterDelay(static_cast<int>(duration.count()), [&done] { done = true; });
    ASSERT_TRUE(runMessagesUntil([&] { return done; }, duration + std::chrono::seconds(5)));
}

// Runs the message loop (the editor's and the processor's timers) and reads the phones, answering their
// PINGs, until `done` holds; false when it did not in time.
inline bool pumpUntil(const std::function<bool()>& done, std::initializer_list<SimulatedPhone*> phones = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        for (auto* phone : phones)
            phone->drain();
        runMessagesUntil(done, std::chrono::milliseconds(10));
    }
    return true;
}

// True when the label's bounds show every character of its text.
inline bool showsWholeText(const juce::Label& label)
{
    return textFit::showsWholeText(label.getText(), label.getFont(), label.getJustificationType(),
                                   label.getWidth(), label.getHeight());
}

class EditorTestBase : public ::testing::Test
{
protected:
    EditorTestBase() { writeFreshUpdateCache(UpdateCheck::currentVersion); }

    ~EditorTestBase() override
    {
        editor.reset();
        if (processor != nullptr)
            processor->stopSharing();
    }

    // The processor of the plug-in or of the standalone program, and its editor as a host asks for it.
    BrovanelleEditor& open(bool standalone)
    {
        editor.reset();
        processor = makeProcessor(standalone);
        processor->setCustomName(uniqueName("Editor test"));
        return openEditor();
    }

    BrovanelleEditor& openEditor()
    {
        editor.reset(); // a processor gives no second editor while one is open
        editor.reset(dynamic_cast<BrovanelleEditor*>(processor->createEditorIfNeeded()));
        EXPECT_NE(editor, nullptr);
        return *editor;
    }

    // In a window of its own, so that it paints as it does for a user (a clicked button's flash ends
    // only once the button has been painted).
    void putOnScreen()
    {
        allowWindowsWithoutWindowManager();
        editor->addToDesktop(0);
        editor->setVisible(true);
    }

    template <typename Type>
    Type& child(const char* id)
    {
        auto* found = findChild<Type>(*editor, id);
        EXPECT_NE(found, nullptr) << id;
        return *found;
    }
    juce::Label& label(const char* id) { return child<juce::Label>(id); }
    juce::String text(const char* id) { return label(id).getText(); }
    juce::Button& button(const char* id) { return child<juce::Button>(id); }

    // The badge's pill as the editor paints it in that colour; empty when there is none.
    juce::Rectangle<float> badgePill(juce::Colour colour)
    {
        RecordingContext context;
        juce::Graphics g(context);
        editor->paint(g);
        for (const auto& fill : context.fills)
            if (fill.fill.colour == colour.withAlpha(static_cast<juce::uint8>(0x26)))
                return fill.path.getBounds();
        return {};
    }

    // A click as the user makes it: delivered as a message, then what it posts.
    void click(juce::Button& target)
    {
        target.triggerClick();
        runPendingMessages();
    }

    ScopedUserFolder folder;
    std::unique_ptr<BrovanelleProcessor> processor;
    std::unique_ptr<BrovanelleEditor> editor;
};

} // namespace brovanelle::test
