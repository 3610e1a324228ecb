#include "flashsim/plane_units.h"

namespace zql::flashsim {

namespace {

constexpr uint8_t kTwoPlusTwo = 0x80;      // byte 0: the entry joins two planes of each group
constexpr uint8_t kSecondBelow = 0x80;     // two plus two, byte 3: the second group lies below
constexpr uint8_t kDistance7 = 0x7F;
constexpr uint8_t kSecondBelowWide = 0x04;  // three plus one, byte 2
constexpr uint32_t kGroupBits = 0x7FFF;

uint32_t PlaneAt(uint8_t b, unsigned shift) { return (b >> shift) & 3u; }

}  // namespace

PlaneUnit FullGroupUnit(uint32_t group) {
  PlaneUnit u{};
  for (uint32_t q = 0; q < kPlanes; ++q) u[q] = group * kPlanes + q;
  return u;
}

std::optional<PlaneUnit> DecodeRelinkEntry(std::span<const uint8_t, 4> e) {
  const bool twoPlusTwo = (e[0] & kTwoPlusTwo) != 0;
  const uint32_t a = ((uint32_t{e[0]} << 8) | e[1]) & kGroupBits;
  uint32_t distance = 0;
  bool below = false;
  // The slots the first group lacks and the planes of the second group that fill them, paired in
  // the order the entry names them: the higher missing slot (bits 6-7) takes the plane of bits
  // 2-3, the lower (bits 4-5) that of bits 0-1. The tools also pair groups whose good planes are
  // not complementary (P01 with P02, or two P01 groups, or a three-plane group with a one-plane
  // group of another plane), and the controller serves those units as well: a slot's block need
  // not lie on the slot's own plane.
  uint32_t missing[2] = {};
  uint32_t taken[2] = {};
  size_t planes = 0;
  if (twoPlusTwo) {
    missing[0] = PlaneAt(e[2], 6);
    missing[1] = PlaneAt(e[2], 4);
    taken[0] = PlaneAt(e[2], 2);
    taken[1] = PlaneAt(e[2], 0);
    planes = 2;
    distance = e[3] & kDistance7;
    below = (e[3] & kSecondBelow) != 0;
    if (missing[0] == missing[1] || taken[0] == taken[1]) return std::nullopt;
  } else {
    missing[0] = PlaneAt(e[2], 6);
    taken[0] = PlaneAt(e[2], 4);
    planes = 1;
    distance = (uint32_t{e[2] & 3u} << 8) | e[3];
    below = (e[2] & kSecondBelowWide) != 0;
  }
  if (distance == 0 || (below && distance > a)) return std::nullopt;
  const uint32_t b = below ? a - distance : a + distance;
  PlaneUnit u = FullGroupUnit(a);
  for (size_t i = 0; i < planes; ++i) u[missing[i]] = b * kPlanes + taken[i];
  return u;
}

std::optional<PlaneUnit> ResolveTableEntry(uint16_t entry, std::span<const uint8_t> slots,
                                           std::span<const uint8_t> merged) {
  constexpr uint16_t kRelinked = 0x8000;
  constexpr size_t kEntryBytes = 4;
  if ((entry & kRelinked) == 0) return FullGroupUnit(entry);
  size_t index = entry & ~kRelinked;
  std::span<const uint8_t> list = slots;
  if (index >= kLocalRelinkSlots) {
    index -= kLocalRelinkSlots;
    list = merged;
  }
  if ((index + 1) * kEntryBytes > list.size()) return std::nullopt;
  return DecodeRelinkEntry(list.subspan(index * kEntryBytes).first<kEntryBytes>());
}

std::optional<uint32_t> DecodeAddressEntry(std::span<const uint8_t, 4> e) {
  if (e[3] != (e[0] ^ e[1] ^ e[2])) return std::nullopt;
  return (uint32_t{e[0]} << 16) | (uint32_t{e[1]} << 8) | e[2];
}

}  // namespace zql::flashsim
