// A second process sharing the update check's cache: "UpdateCheckProbe <feed url>" creates a check on
// that feed, waits for its fetch (if it starts one) to end and prints the update it offers, as
// "<version> <url>", or "none".
#include "interface/UpdateCheck.h"

#include <juce_events/juce_events.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    juce::ScopedJuceInitialiser_GUI juce;
    UpdateCheck::setFeedUrlForTesting(argv[1]);
    auto check = UpdateCheck::getShared();
    for (int i = 0; i < 2000 && check->isThreadRunning(); ++i)
        juce::Thread::sleep(5);
    const auto update = check->getAvailableUpdate();
    std::printf("%s\n", update.version.isEmpty() ? "none" : (update.version + " " + update.url).toRawUTF8());
    return 0;
}
