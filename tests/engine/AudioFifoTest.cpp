/*
 * Checks that a default-constructed FIFO reports a capacity of 96000.
 */
#include "engine/AudioFifo.h"

#include <gtest/gtest.h>

TEST(AudioFifo, placeholder)
{
    brovanelle::AudioFifo f;
    EXPECT_EQ(f.capacity, 96000u);
}
