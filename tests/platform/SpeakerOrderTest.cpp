// A device's channels are put into the speaker order that the capture's down-mix addresses.
#include "platform/LoopbackBackend.h"

#include <gtest/gtest.h>

using brovanelle::platform::Speaker;
using brovanelle::platform::speakerOrder;

// Each expected list names, place by place, the device channel that belongs there. For 5.1, {0, 1,
// 4, 5, 2, 3} takes centre and low frequency from device channels 4 and 5 ahead of the back pair
// at 2 and 3.
TEST(SpeakerOrder, putsEachLayoutIntoTheWindowsChannelOrder)
{
    using S = Speaker;
    struct Case
    {
        const char* what;
        std::vector<Speaker> device;
        // Indexes into `device`. In the auxiliary case front left sits at 3 and front right at 1,
        // then the two others follow as 0 and 2.
        std::vector<int> order;
    };
    const Case cases[] = {
        {"stereo", {S::frontLeft, S::frontRight}, {0, 1}},
        {"mono", {S::frontCentre}, {0}},
        {"5.1 as PulseAudio lays it out",
         {S::frontLeft, S::frontRight, S::backLeft, S::backRight, S::frontCentre, S::lowFrequency},
         {0, 1, 4, 5, 2, 3}},
        {"5.1 with side speakers",
         {S::frontLeft, S::frontRight, S::sideLeft, S::sideRight, S::frontCentre, S::lowFrequency},
         {0, 1, 4, 5, 2, 3}},
        {"7.1 as PulseAudio lays it out",
         {S::frontLeft, S::frontRight, S::backLeft, S::backRight, S::frontCentre, S::lowFrequency,
          S::sideLeft, S::sideRight},
         {0, 1, 4, 5, 2, 3, 6, 7}},
        {"auxiliary channels last, in their order",
         {S::other, S::frontRight, S::other, S::frontLeft},
         {3, 1, 0, 2}},
        {"no channels", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(speakerOrder(c.device), c.order) << c.what;
}
