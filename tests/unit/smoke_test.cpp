#include <gtest/gtest.h>
#include "TestUtil.h"

TEST(Smoke, BinDirEndsWithSeparator) {
    auto d = TestBinDir();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back(), L'\\');
}
