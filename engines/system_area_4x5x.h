// The system area of the small-page controllers C871_4X and C871_5X: budgets, W.Table pages,
// the info page, the relink header, the SYSBOOT record and the list pages of full groups, relink
// entries and free units. The encoders here are pure; the builder that takes the blocks from the
// plane grouping (engines/plane_groups_4x5x.h) and writes the pages is a member of the engines.
//
// Every page is a 1024-byte buffer written as one 512-byte page: data at 0-511, the spare area
// from 512 with the 6-byte tag at 512-517 and 0 after it. Multi-byte fields are big-endian.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engines/plane_groups_4x5x.h"
#include "engines/wtable.h"

namespace zql::engines {

inline constexpr size_t kSmallPageBytes = 1024;
inline constexpr size_t kSmallPageData = 512;
inline constexpr size_t kSmallTagOffset = 512;
using SmallPage = std::array<uint8_t, kSmallPageBytes>;
using SmallTag = std::array<uint8_t, 6>;

// Data bytes all `fill`, the tag, the rest of the spare area 0.
SmallPage MakeSmallPage(uint8_t fill, const SmallTag& tag);

// A 24-bit page address and the XOR of its three bytes.
using AddressEntry = std::array<uint8_t, 4>;
AddressEntry EncodeAddressEntry(uint32_t pageAddress);

// ---- budgets ----

inline constexpr uint32_t kLocalRelinkSlots = 48;

struct Budget4x5x {
  uint32_t dataBlocks = 0;  // D, logical blocks (groups)
  uint32_t capacity = 0;    // sectors
};
Budget4x5x Budget4x(uint32_t totalBlocks, uint32_t badBlocks, bool halfSizeBlocks, uint32_t unitsPerBlock);
Budget4x5x Budget5x(uint32_t totalBlocks, uint32_t badBlocks, uint32_t unitsPerBlock);
// ceil(D / 512).
uint32_t WTableCount(uint32_t dataBlocks);
// Relink entries each table takes before its full groups (at most 32).
uint32_t RelinkQuota(uint32_t dataBlocks, uint32_t fullGroups);

// ---- W.Tables ----

// The three pages of a C871_4X W.Table block: page 0 (entries 0-255), page 1 (entries 256-511)
// and page 3 (the trailer).
struct WTablePages {
  SmallPage entriesLow;
  SmallPage entriesHigh;
  SmallPage trailer;
};
inline constexpr uint32_t kWTableTrailerPage = 3;
// `entries` holds the table's entries (at most 512; the rest read 0xFFFF); `slots` the relink
// entries of its local slots in order (at most 48); `extra` the two further getter entries.
WTablePages EncodeWTable4x(std::span<const uint16_t> entries, std::span<const RelinkEntry> slots,
                           const std::array<uint16_t, 2>& extra, uint32_t spareAddress);
// C871_5X: the same three pages; its trailer holds the local slots at 256-447, four further
// getter entries at 450-457 and 0 at byte 496, and is 0xFF elsewhere.
WTablePages EncodeWTable5x(std::span<const uint16_t> entries, std::span<const RelinkEntry> slots,
                           const std::array<uint16_t, 4>& extra);
// The data tag on the first page of entry i of table k.
SmallTag DataTag4x(uint32_t index, uint32_t table);
SmallTag DataTag5x(uint32_t index, uint32_t table);

// The info page: the address entries of the table blocks, the first 256 bytes twice.
SmallPage EncodeInfoPage4x5x(std::span<const uint32_t> tableAddresses);

// ---- relink header and list pages ----

// Pages the lists need: full-group pages (and the three pages before them), relink pages and
// free-unit pages.
uint32_t NeededListPages(uint32_t fullGroups, uint32_t mergedCount, uint32_t freeUnits);

struct RelinkHeader4x {
  uint16_t fullGroups = 0;
  uint16_t referenced = 0;   // r
  uint16_t mergedCount = 0;  // n
  uint32_t o = 0;            // page addresses of blocks O and T
  uint32_t t = 0;
  std::span<const uint32_t> freeUnitAddresses;  // page addresses of the free units
};
SmallPage EncodeRelinkHeader4x(const RelinkHeader4x& in);

struct RelinkHeader5x {
  uint16_t fullGroups = 0;
  uint16_t referenced = 0;
  uint16_t mergedCount = 0;
  uint16_t freeUnits = 0;
  std::array<uint16_t, 17> fatCandidates{};
  uint16_t fatTableGroup = 0;
};
SmallPage EncodeRelinkHeader5x(const RelinkHeader5x& in);

// Where list page `index` (from 0) goes: page 7, 9, 11 ... of the boot block, then page 1, 3, 5
// ... of K; none when neither has room.
struct ListPagePlace {
  bool inK = false;
  uint32_t page = 0;
  bool operator==(const ListPagePlace&) const = default;
};
std::optional<ListPagePlace> ListPageAt(uint32_t index, uint32_t unitsPerBlock);

inline constexpr uint32_t kGroupsPerListPage = 256;
inline constexpr uint32_t kRelinkEntriesPerPage = 128;
inline constexpr uint32_t kFirstRelinkPageSlots = kRelinkEntriesPerPage - kLocalRelinkSlots;
inline constexpr uint32_t kUnitsPerListPage = 128;
// Up to this many free units stand in the relink header itself; more get list pages of their own.
inline constexpr uint32_t kFewFreeUnits = 3;
// Up to 256 group numbers, 0xFFFF after the last.
SmallPage EncodeFullGroupPage(std::span<const uint16_t> groups, bool inK);
// Up to 80 entries on the first page (from byte 192), 128 on the others; the rest 0.
SmallPage EncodeRelinkPage(std::span<const RelinkEntry> entries, bool firstPage, bool inK);
// Up to 128 address entries of free units.
SmallPage EncodeFreeUnitPage(std::span<const uint32_t> unitAddresses, bool inK);

// ---- SYSBOOT ----

inline constexpr size_t kSysbootRecordBytes = 64;
inline constexpr uint32_t kSysbootPages[] = {1, 3};

struct Sysboot4x5x {
  uint32_t capacity = 0;
  uint32_t e = 0;           // page addresses: E, U (C871_5X: P1), the info block, W (P3), V (P2)
  uint32_t u = 0;
  uint32_t info = 0;
  uint32_t w = 0;
  uint32_t v = 0;
  std::optional<uint32_t> k;  // K when the lists continue there
  uint8_t tables = 0;
  uint32_t dataBlocks = 0;
  uint16_t fullGroups = 0;
  uint16_t mergedCount = 0;  // n
  uint8_t ramByte16 = 0;
  uint8_t ramByte17 = 0;
  uint8_t modeByte = 0;  // byte 44
};
SmallPage EncodeSysboot4x(const Sysboot4x5x& in);
SmallPage EncodeSysboot5x(const Sysboot4x5x& in);
uint8_t SysbootModeByte4x(uint32_t ces);
// `id0Mode` when the setting ID0 gives a mode; `id13` only counts for chip codes 0x53 and 0x54.
uint8_t SysbootModeByte5x(uint32_t ces, std::optional<uint8_t> id0Mode, uint8_t chipCode, bool id13);

// ---- C871_5X FAT pages ----
SmallTag FatTag5x(uint8_t k);
SmallTag FatTableTag5x();

}  // namespace zql::engines
