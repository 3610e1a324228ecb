// The firmware's own reading of the plane-group controllers' relink and address entries,
// against entries written out by hand.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <optional>
#include <vector>

#include "flashsim/plane_units.h"

namespace zql::flashsim {
namespace {

TEST(PlaneUnits, FullGroupIsFourConsecutiveBlocks) {
  EXPECT_EQ(FullGroupUnit(0), (PlaneUnit{0, 1, 2, 3}));
  EXPECT_EQ(FullGroupUnit(0x1234), (PlaneUnit{0x48D0, 0x48D1, 0x48D2, 0x48D3}));
}

TEST(PlaneUnits, RelinkEntries) {
  struct Case {
    const char* what;
    std::array<uint8_t, 4> entry;
    std::optional<PlaneUnit> want;
  };
  const Case cases[] = {
      // group 10 keeps planes 0 and 1, group 5 (5 below) gives 2 and 3
      {"two plus two, second below", {0x80, 0x0A, 0xEE, 0x85}, PlaneUnit{40, 41, 22, 23}},
      // group 10 keeps 0 and 3, group 12 gives 1 and 2
      {"two plus two, second above", {0x80, 0x0A, 0x99, 0x02}, PlaneUnit{40, 49, 50, 43}},
      // group 100 keeps all but plane 2, group 1100 gives it: distance 1000
      {"three plus one, far above", {0x00, 0x64, 0xA3, 0xE8}, PlaneUnit{400, 401, 4402, 403}},
      // group 1100 lacks plane 0, group 100 below gives it; the second-pass bit changes nothing
      {"three plus one, far below", {0x04, 0x4C, 0x0F, 0xE8}, PlaneUnit{400, 4401, 4402, 4403}},
      // The higher missing slot takes the plane of bits 2-3 whatever the planes are:
      // group 10 keeps 0 and 1, group 5 gives its planes 2 and 1 into slots 3 and 2
      {"two plus two, P01 with P12", {0x80, 0x0A, 0xE9, 0x85}, PlaneUnit{40, 41, 21, 22}},
      // group 14 keeps 0 and 1, group 12 (P02) gives plane 2 to slot 3 and plane 0 to slot 2
      {"two plus two, P01 with P02", {0x80, 0x0E, 0xE8, 0x82}, PlaneUnit{56, 57, 48, 50}},
      // two P01 groups: group 11 gives planes 1 and 0 to slots 3 and 2
      {"two plus two, one class", {0x80, 0x0A, 0xE4, 0x01}, PlaneUnit{40, 41, 44, 45}},
      // group 100 lacks plane 2, group 1100 gives its plane 1 into slot 2
      {"three plus one, another plane", {0x00, 0x64, 0x93, 0xE8}, PlaneUnit{400, 401, 4401, 403}},
      // group 33 lacks plane 0, group 16 below gives plane 2: the last pass's entry
      {"three plus one, another plane below", {0x00, 0x21, 0x2C, 0x11}, PlaneUnit{66, 133, 134, 135}},
      {"two plus two names one missing slot twice", {0x80, 0x0A, 0xAE, 0x85}, std::nullopt},
      {"two plus two takes one plane twice", {0x80, 0x0A, 0xEA, 0x85}, std::nullopt},
      {"two plus two names one plane twice", {0x80, 0x0A, 0xAA, 0x85}, std::nullopt},
      {"three plus one at distance 0", {0x00, 0x64, 0x90, 0x00}, std::nullopt},
      {"a group joined with itself", {0x80, 0x0A, 0xEE, 0x80}, std::nullopt},
      {"a second group below group 0", {0x80, 0x02, 0xEE, 0x83}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeRelinkEntry(c.entry), c.want);
  }
}

TEST(PlaneUnits, TableEntriesReachFullGroupsSlotsAndTheMergedList) {
  // local slot 0 and slot 47 hold entries, the other slots are unwritten
  std::vector<uint8_t> slots(4 * kLocalRelinkSlots, 0xFF);
  const std::array<uint8_t, 4> first{0x80, 0x0A, 0xEE, 0x85};
  const std::array<uint8_t, 4> last{0x00, 0x64, 0xA3, 0xE8};
  std::copy(first.begin(), first.end(), slots.begin());
  std::copy(last.begin(), last.end(), slots.end() - 4);
  // the merged list: two entries
  const std::vector<uint8_t> merged{0x80, 0x0A, 0x99, 0x02, 0x04, 0x4C, 0x0F, 0xE8};
  struct Case {
    const char* what;
    uint16_t entry;
    std::optional<PlaneUnit> want;
  };
  const Case cases[] = {
      {"full group", 0x0123, PlaneUnit{0x48C, 0x48D, 0x48E, 0x48F}},
      {"highest full group", 0x7FFF, PlaneUnit{0x1FFFC, 0x1FFFD, 0x1FFFE, 0x1FFFF}},
      {"first local slot", 0x8000, PlaneUnit{40, 41, 22, 23}},
      {"last local slot", 0x802F, PlaneUnit{400, 401, 4402, 403}},
      {"an unwritten local slot", 0x8001, std::nullopt},
      {"first of the merged list", 0x8030, PlaneUnit{40, 49, 50, 43}},
      {"second of the merged list", 0x8031, PlaneUnit{400, 4401, 4402, 4403}},
      {"past the merged list", 0x8032, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ResolveTableEntry(c.entry, slots, merged), c.want);
  }
}

TEST(PlaneUnits, AddressEntryCarriesTheXorOfItsAddress) {
  const std::array<uint8_t, 4> good{0x01, 0x23, 0x45, 0x67};
  const std::array<uint8_t, 4> spoilt{0x01, 0x23, 0x45, 0x66};
  EXPECT_EQ(DecodeAddressEntry(good), 0x012345u);
  EXPECT_EQ(DecodeAddressEntry(spoilt), std::nullopt);
}

}  // namespace
}  // namespace zql::flashsim
