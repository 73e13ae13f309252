// The audio path's side of handing the FIFO to the capture: the order in which it raises its flag and
// asks, which is what keeps the FIFO to one writer.
#include "processor/FifoWriteScope.h"

#include <gtest/gtest.h>

TEST(FifoWriteScope, raisesItsFlagBeforeItAsksWhetherTheCaptureHasTheFifoAndLowersItAtTheEnd)
{
    for (const bool captureHasFifo : {false, true})
    {
        SCOPED_TRACE(captureHasFifo ? "the capture has the FIFO" : "the FIFO is the audio path's");
        std::atomic<bool> writing{false};
        int asked = 0;
        bool raisedWhenAsked = false;
        {
            const FifoWriteScope scope(writing,
                                       [&]
                                       {
                                           ++asked;
                                           raisedWhenAsked = writing.load();
                                           return captureHasFifo;
                                       });
            EXPECT_EQ(asked, 1);
            EXPECT_TRUE(raisedWhenAsked)
                << "a hand-over that looks at the flag meanwhile waits for the block";
            EXPECT_EQ(scope.mayWrite(), !captureHasFifo);
            EXPECT_TRUE(writing.load()) << "raised for the whole block";
        }
        EXPECT_FALSE(writing.load());
    }
}
