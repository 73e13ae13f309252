#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// The test programs that use JUCE run with its message manager set up on the main thread.
int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
