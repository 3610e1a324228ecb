// The desktop's disk service where none answers: a clear error, never a mount point or success.
#include <gtest/gtest.h>

#include "platform/qt/udisks.h"

namespace {

TEST(Udisks, ANodeNobodyServesGivesAnError) {
  std::string error;
  EXPECT_EQ(zql::platform::UdisksMount("/dev/zql-no-such-node", &error), "");
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(zql::platform::UdisksUnmount("/dev/zql-no-such-node", "/media/none", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
