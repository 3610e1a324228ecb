// The finalisation's layout arithmetic: the reserve table's steps, the sizes whose volume the
// table describes byte for byte, and a sweep that every volume's width agrees with its cluster
// count and its FATs hold every cluster.
#include <gtest/gtest.h>

#include "mptest/finalize.h"

namespace zql::mptest {
namespace {

TEST(mptest_Finalize, ReserveFollowsTheCapacitySteps) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {16000, 1058},  {32000, 1058},  {32001, 1160},   {64000, 1160},   {128000, 1284},  {128001, 1534},
      {256000, 1534}, {512000, 1600}, {1024000, 1700}, {1024001, 1800}, {8000000, 1800},
  };
  for (const auto& [capacity, reserve] : cases) EXPECT_EQ(ReserveSectors(capacity), reserve) << capacity;
}

TEST(mptest_Finalize, LayoutOfTheEdgeSizes) {
  struct Case {
    uint32_t capacity;
    fat::FatType width;
    uint8_t type;
    uint8_t sectorsPerCluster;
  };
  const Case cases[] = {
      {30000, fat::kFat12, 1, 8},   // 14 MB
      {64000, fat::kFat16, 4, 8},   // 30 MB
      {128000, fat::kFat16, 6, 2},  // 61 MB: the total in the 32-bit field
      // 16 MB with 8 sectors a cluster: too few clusters for FAT16, so hosts would read FAT12.
      {34000, fat::kFat12, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    const uint32_t n = c.capacity - ReserveSectors(c.capacity);
    const auto l = PlanFinalLayout(n);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->width, c.width);
    EXPECT_EQ(l->partitionType, c.type);
    EXPECT_EQ(l->sectorsPerCluster, c.sectorsPerCluster);
    EXPECT_EQ(l->partitionSectors, l->heads * (l->cylinders + 1) * 63 - 63);
  }
  // 64000: 62840 sectors, 997 tracks, a prime: every head count leaves one or more over, 2 first.
  const auto l = PlanFinalLayout(62840);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->heads, 2u);
  EXPECT_EQ(l->cylinders, 496u);
  EXPECT_EQ(l->partitionSectors, 62559u);
  // 1001 tracks = 7 x 11 x 13: 7 heads leave none over.
  const auto seven = PlanFinalLayout(1001 * 63);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->heads, 7u);
  EXPECT_EQ(seven->cylinders, 141u);
  EXPECT_EQ(l->sectorsPerFat, (4 * ((l->partitionSectors / 8 + 2) / 2) + 511) / 512);
  EXPECT_FALSE(PlanFinalLayout(0));
  EXPECT_FALSE(PlanFinalLayout(200));
}

TEST(mptest_Finalize, EveryVolumeWidthAgreesWithItsClusterCount) {
  for (uint32_t capacity = 4000; capacity <= 4200000; capacity += capacity / 97 + 1) {
    const uint32_t n = capacity - ReserveSectors(capacity);
    const auto l = PlanFinalLayout(n);
    ASSERT_TRUE(l) << capacity;
    EXPECT_EQ(fat::WidthForClusters(l->clusters), l->width) << capacity;
    const uint64_t need = l->width == fat::kFat12 ? (l->clusters + 2ull) * 3 / 2 + 1 : (l->clusters + 2ull) * 2;
    EXPECT_LE(need, l->sectorsPerFat * 512ull) << capacity;
    EXPECT_LE(l->partitionSectors + 63ull, n) << capacity;
    const uint64_t used = 1ull + 2ull * l->sectorsPerFat + 32 + uint64_t{l->clusters} * l->sectorsPerCluster;
    EXPECT_LE(used, l->partitionSectors) << capacity;
  }
}

}  // namespace
}  // namespace zql::mptest
