#include "foundation/qn_logging.h"

#include <gtest/gtest.h>

TEST(Logging, LevelThresholdStartsAtTwo) { EXPECT_EQ(qn_log_level_get(), 2); }
