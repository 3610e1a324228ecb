// The small-page controllers of chip codes 0x41-0x43 and 0x51/0x53/0x54 keep a logical block in
// four blocks: a full group g is blocks 4g to 4g + 3; a relink entry makes a unit of the good
// planes of two partial groups. The firmware reads both, and the address
// entries that name its system blocks, with this decoder of its own. Private to flashsim/.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace zql::flashsim {

constexpr uint32_t kPlanes = 4;

// The blocks of a unit, by slot: data sector i of a unit page lies in slot i's block. A full
// group's slot q is its plane q; a relinked unit's slot may hold a block of another plane.
using PlaneUnit = std::array<uint32_t, kPlanes>;

PlaneUnit FullGroupUnit(uint32_t group);

// A relink entry's unit: the first group's good planes keep their own slots, and its missing
// slots take the second group's blocks, the higher missing slot the plane in the higher bits.
// None where the entry names one slot or one plane of the second group twice, or a second group
// at distance 0 or below group 0.
std::optional<PlaneUnit> DecodeRelinkEntry(std::span<const uint8_t, 4> entry);

// The unit a W.Table entry names: a full group (bit 15 clear), one of the table's own 48 relink
// slots (`slots`, 4 bytes each), or beyond them an entry of the merged relink list (`merged`,
// 4 bytes each). None where the entry reaches past what is there or names no whole unit.
constexpr uint32_t kLocalRelinkSlots = 48;
std::optional<PlaneUnit> ResolveTableEntry(uint16_t entry, std::span<const uint8_t> slots,
                                           std::span<const uint8_t> merged);

// The 24-bit page address of an address entry; none where its check byte does not hold.
std::optional<uint32_t> DecodeAddressEntry(std::span<const uint8_t, 4> entry);

}  // namespace zql::flashsim
