// The small-page controllers of chip codes 0x41-0x43 and 0x51/0x53/0x54 keep a logical block in
// four blocks, one of each plane: a full group g is blocks 4g to 4g + 3; a relink entry makes a
// unit of the good planes of two partial groups. The firmware reads both, and the address
// entries that name its system blocks, with this decoder of its own. Private to flashsim/.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace zql::flashsim {

constexpr uint32_t kPlanes = 4;

// The blocks of a unit, by plane.
using PlaneUnit = std::array<uint32_t, kPlanes>;

PlaneUnit FullGroupUnit(uint32_t group);

// A relink entry's unit; none where the entry does not name every plane once, or names a group
// below 0.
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
