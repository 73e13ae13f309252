#include <gtest/gtest.h>
TEST(Processor, placeholder) {}
