/*
 * Hands a clicked link's address, GET parameters included, to openPage; an empty callback ignores
 * clicks.
 */
#include "interface/WebLink.h"

#include "platform/WebPageOpener.h"

bool WebLink::openAnyWebPage(const juce::String& url)
{
    return brovanelle::platform::openWebPage(url.toStdString());
}

void WebLink::clicked()
{
    if (openPage)
        openPage(getURL().toString(true));
}
