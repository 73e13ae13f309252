#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// A hyperlink that opens its page through the platform's page opener (an https address handed to the
// browser as one argument), never through the shell that JUCE's own hyperlink runs.
class WebLink : public juce::HyperlinkButton
{
public:
    using juce::HyperlinkButton::HyperlinkButton;

    // Opens the link's address; by default any https page. The update link puts openDownloadPage here,
    // which opens only pages on the maker's site.
    std::function<bool(const juce::String& url)> openPage = openAnyWebPage;

    static bool openAnyWebPage(const juce::String& url);

protected:
    void clicked() override;
};
