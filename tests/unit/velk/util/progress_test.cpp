// The progress line: done/total, percentage, a rate readable at any scale, and the time left
// while work remains.
#include "velk/util/progress.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressTest, LineShowsCountsRateAndTimeLeft) {
    const velk::Progress progress("Erasing", 32, "sectors");
    EXPECT_EQ(progress.line(16, 32), "Erasing: 16/32 sectors (50 %), 0.5 sectors/s, 32 s left");
    EXPECT_EQ(progress.line(32, 64), "Erasing: 32/32 sectors (100 %), 0.5 sectors/s");
    EXPECT_EQ(progress.line(0, 0), "Erasing: 0/32 sectors (0 %), 0 sectors/s");
    const velk::Progress bytes("Programming", 65536, "bytes");
    EXPECT_EQ(bytes.line(65536, 1.024), "Programming: 65536/65536 bytes (100 %), 64000 bytes/s");
}

}  // namespace
