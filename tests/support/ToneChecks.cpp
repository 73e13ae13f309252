/*
 * Measures each channel of an interleaved recording at its own and the other channels' test tones,
 * so swapped or mixed channels fail.
 */
#include "tests/support/ToneChecks.h"

#include "tests/support/TestSignal.h"

#include <gtest/gtest.h>

namespace brovanelle::test
{

void expectOwnTonePerChannel(const std::vector<float>& samples, std::size_t channels)
{
    ASSERT_FALSE(samples.empty());
    const std::size_t frames = samples.size() / channels;
    for (std::size_t ch = 0; ch < channels; ++ch)
    {
        // Starting at sample ch and stepping by channels reads one channel out of the interleaved
        // data.
        EXPECT_NEAR(toneAmplitude(samples.data() + ch, frames, channels, 48000.0, testToneHz(ch)),
                    kTestToneAmplitude, 0.02)
            << "channel " << ch;
        for (std::size_t other = 0; other < channels; ++other)
        {
            if (other == ch)
                continue;
            // Leakage must stay under 2% of the 0.5 tone amplitude.
            EXPECT_LT(toneAmplitude(samples.data() + ch, frames, channels, 48000.0, testToneHz(other)), 0.01)
                << "tone of channel " << other << " in channel " << ch;
        }
    }
}

} // namespace brovanelle::test
