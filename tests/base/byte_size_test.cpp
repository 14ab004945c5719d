#include "base/byte_size.h"

#include <gtest/gtest.h>

namespace brisvane {
namespace {

TEST(ByteSize, MegabytesBelowAGigabyteThenGigabytesWithOneDecimal) {
  EXPECT_EQ(ByteSize(1073741823), "1023 MB");
  EXPECT_EQ(ByteSize(1073741824), "1.0 GB");
  EXPECT_EQ(ByteSize(1610612736), "1.5 GB");
  EXPECT_EQ(ByteSize(1048575), "0 MB");
}

} // namespace
} // namespace brisvane
