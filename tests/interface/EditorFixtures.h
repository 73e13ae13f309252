#pragma once

// What the editor tests share: a processor of either deliverable with its editor, made as JUCE's
// wrappers make them, in a private per-user folder whose update cache is fresh (so that no check goes to
// the network); finding and clicking the editor's controls.

#include "interface/BrovanelleEditor.h"
#include "interface/UpdateCheck.h"

#include "tests/interface/InterfaceTestSupport.h"
#include "tests/processor/ProcessorFixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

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
        processor->setCustomName(juce::String("Editor test ") + juce::String(static_cast<int>(getpid())));
        return openEditor();
    }

    BrovanelleEditor& openEditor()
    {
        editor.reset(dynamic_cast<BrovanelleEditor*>(processor->createEditorIfNeeded()));
        EXPECT_NE(editor, nullptr);
        return *editor;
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
