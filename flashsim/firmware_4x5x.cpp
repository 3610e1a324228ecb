// The firmware of the small-page controllers of chip codes 0x41-0x43 and 0x51, 0x53, 0x54, which
// keep every logical block in a unit of four blocks (four slots). At power-up it looks for the boot
// block from the top of the flash down, reads its SYSBOOT record, the information page, the
// relink header, the list pages (free full groups, the merged relink list, free blocks) and every
// W.Table, turns each table entry into its plane unit (a full group, or a unit relinked from the
// good planes of two groups) with its own decoder (plane_units.h), and checks all of it against
// the flash before it trusts any of it. The host's sectors then run through those units (the
// shared W.Table data path, in its plane-unit form): a relinked slot's data lie in the block the
// relink entry names for it, whichever plane that block is on.
//
// The two kinds differ in the RAM window of their flash parameters, where a W.Table keeps its
// relink slots and spare references, how the last table's count is kept, and what the relink
// header carries besides its counts; everything else is one decoder.
#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "flashsim/firmware.h"
#include "flashsim/plane_units.h"
#include "flashsim/table_data_path.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {
// apart from the other families' files, whose helpers bear the same names
namespace fw4x5x {

constexpr uint32_t kPageData = 512;
constexpr uint8_t kFirst5xChip = 0x50;
bool Is5x(uint8_t chip) { return chip >= kFirst5xChip; }

// ---- the controller RAM the tools read ----

// The flash type is a power of two of the blocks a CE has (32-page blocks count double), from
// the first type's count on; the mode byte carries the type as well, and the CE map is straight.
struct RamLayout {
  uint32_t window, modeByte, ceCountByte, flashTypeByte, ceMap;
  uint8_t firstType, lastType;
  uint32_t firstTypeBlocks;
};
constexpr RamLayout kRam4x{0x4000, 16, 17, 18, 256, 4, 8, 1024};
constexpr RamLayout kRam5x{0x2000, 400, 401, 402, 320, 3, 9, 512};
constexpr uint32_t kCeMapSize = 32;
constexpr uint32_t kHalfSizePages = 32;
constexpr uint8_t kUnknownType = 0;

const RamLayout& RamOf(uint8_t chip) { return Is5x(chip) ? kRam5x : kRam4x; }

uint8_t FlashType(const RamLayout& r, const NandGeometry& g) {
  if (g.pageSize != kPageData) return kUnknownType;
  for (uint8_t t = r.firstType; t <= r.lastType; ++t) {
    uint32_t blocks = r.firstTypeBlocks << (t - r.firstType);
    if (g.pagesPerBlock == kHalfSizePages) blocks *= 2;
    if (blocks == g.blocks) return t;
  }
  return kUnknownType;
}

void PowerUpRam4x5x(std::span<uint8_t> ram, const FlashPort& flash) {
  const RamLayout& r = RamOf(flash.chip);
  if (ram.size() < r.window + std::max(r.flashTypeByte + 1, r.ceMap + kCeMapSize)) return;
  const uint8_t type = FlashType(r, flash.geometry);
  ram[r.window + r.modeByte] = type;
  ram[r.window + r.ceCountByte] = static_cast<uint8_t>(flash.ces - 1);
  ram[r.window + r.flashTypeByte] = type;
  for (uint32_t i = 0; i < kCeMapSize; ++i) ram[r.window + r.ceMap + i] = static_cast<uint8_t>(i);
}

// ---- what the format leaves (read with the firmware's own decoder) ----

// A system page's tag: t0..t5 at the start of its 16 spare bytes, t5 the mark.
constexpr uint8_t kTagMark = 0xF0;
struct Tag {
  uint8_t t0, t1, t2, t3, t4;
};
constexpr Tag kBootTag{0x80, 0, 0, 0, 0x80};
constexpr Tag kInfoTag{0x40, 0, 0, 0, 0x40};
constexpr Tag kHeaderTag{0x20, 0, 0, 0, 0x20};
constexpr Tag kTableTags[] = {{0x10, 0, 0, 0, 0x10}, {0x10, 1, 0, 0, 0x11}, {0x10, 2, 0, 0, 0x12}};
constexpr uint32_t kTablePages[] = {0, 1, 3};  // entries 0-255, entries 256-511, the trailer

bool HasTag(std::span<const uint8_t> spare, const Tag& t) {
  return spare.size() > 5 && spare[0] == t.t0 && spare[1] == t.t1 && spare[2] == t.t2 && spare[3] == t.t3 &&
         spare[4] == t.t4 && spare[5] == kTagMark;
}

// A data unit's first page as the format leaves it: W.Table `table`'s entry `index` (on the 5X
// half the index, in 15 bits), the table, 0 and the XOR of the three.
Tag DataTag(bool five, uint32_t table, uint32_t index) {
  const auto t0 = static_cast<uint8_t>(five ? (index >> 9) & 0x7F : index >> 8);
  const auto t1 = static_cast<uint8_t>(five ? index >> 1 : index);
  const auto t2 = static_cast<uint8_t>(table);
  return Tag{t0, t1, t2, 0, static_cast<uint8_t>(t0 ^ t1 ^ t2)};
}

// SYSBOOT: a 64-byte record eight times over page 1 of the boot block, again on page 3.
constexpr uint32_t kBootPages[] = {1, 3};
constexpr size_t kRecordSize = 64;
constexpr size_t kRecordCopies = 8;
constexpr uint8_t kRecordSignature[] = {0x5A, 0xA5, 0xA5, 0x5A};
constexpr size_t kBootCapacity = 8;
constexpr size_t kBootSpareBlock = 12;  // E
constexpr size_t kBootOwnBlock = 16;    // U; P1 on the 5X
constexpr size_t kBootTables = 21;
constexpr size_t kBootLastEntries = 22;   // 4X: 16 bits; 5X: 0, then half the count
constexpr size_t kBootContinuation = 24;  // K, where the list pages go on; 0xFF x 4 for none
constexpr size_t kBootHasFullGroups = 28;
constexpr size_t kBootRelinkPage = 29;  // the list page the merged relink list starts on
constexpr size_t kBootCeCount = 30;
constexpr size_t kBootMode = 31;
constexpr size_t kBootInfoBlock = 34;
constexpr size_t kBootKeptBlock = 38;  // W; P3 on the 5X
constexpr size_t kBootLayout = 43;
constexpr size_t kBootBus = 44;
constexpr size_t kBootHeaderBlock = 46;  // V; P2 on the 5X
constexpr size_t kBootFreePage = 50;     // the list page the free blocks start on
constexpr uint8_t kLayoutCode = 6;
constexpr uint8_t kFullGroupsMark = 7;
constexpr uint32_t kFewCes = 3;
constexpr uint8_t kBus4xFew = 0x95, kBus4xMany = 0x99;
constexpr uint8_t kBus5xMask = 0xF2, kBus5x = 0x90;  // 0x94/0x98 with the mode and option bits
// as many as the information page has address entries for
constexpr uint32_t kMaxTables = 64;

// Address entry: a 24-bit page address and the XOR of its bytes.
constexpr size_t kAddressEntry = 4;
constexpr uint8_t kNoAddress[kAddressEntry] = {0xFF, 0xFF, 0xFF, 0xFF};

// Information page (page 1 of its block): the tables' address entries, the first half twice.
constexpr uint32_t kInfoPage = 1;
constexpr size_t kInfoHalf = 256;

// Relink header (page 1 of its block): its first bytes repeated over the page.
constexpr uint32_t kHeaderPage = 1;
constexpr size_t kHeaderCopy4x = 32, kHeaderCopy5x = 64;
constexpr size_t kHeaderFullGroups = 2, kHeaderReferenced = 4, kHeaderRelinks = 6, kHeaderFreeBlocks = 10;
constexpr size_t kHeaderBlockO = 12, kHeaderBlockT = 16, kHeaderFewFree = 20;  // 4X
constexpr size_t kHeaderFewFreeCount = 3;
constexpr size_t kHeaderFatGroups = 12, kFatGroups = 17, kHeaderFatTable = 46;  // 5X

// List pages: every second page of the boot block from page 7, then of K from page 1.
constexpr uint32_t kFirstListPage = 7;
constexpr uint32_t kFirstContinuationPage = 1;
constexpr uint32_t kListStep = 2;
constexpr uint8_t kListTag = 0x80;
constexpr uint8_t kFullGroupList = 0x0F, kRelinkList = 0xF0, kFreeList = 0xFF;
constexpr uint32_t kGroupsPerPage = 256;
constexpr uint32_t kRelinksPerPage = 128;
constexpr uint32_t kFreePerPage = 128;

// W.Table trailer (page 3)
struct TrailerLayout {
  size_t slots;      // 48 local relink slots
  size_t spareRefs;  // references of the table's spare units
  uint32_t spareRefCount;
  size_t spareAddress;  // the W.Table spare block, its copies one after the other
  uint32_t spareAddressCopies;
};
// The 5X keeps no spare block in its tables.
constexpr TrailerLayout kTrailer4x{64, 448, 2, 456, 3};
constexpr TrailerLayout kTrailer5x{256, 450, 4, 0, 0};
constexpr uint16_t kNoReference = 0xFFFF;
constexpr size_t kRelinkEntry = 4;
constexpr uint32_t kTableEntries512 = 512;

// ---- the firmware's own page record ----
//
// In the 16 spare bytes of each plane's page: its mark, the logical block (16 bits), a check of
// the logical block and the generation, the XOR of those four bytes, the tag mark; the
// generation (32 bits); the kind. Byte 4 as the XOR and byte 5 as the mark make the tools' scans
// of a used disk take the block for used, not for bad; the kind lies outside the XOR, so that the
// partial program that turns a placement into data keeps it true.
constexpr uint8_t kFirmwareMark = 0xA6;
constexpr size_t kRecMark = 0, kRecLogical = 1, kRecCheck = 3, kRecXor = 4, kRecTagMark = 5, kRecGeneration = 6,
                 kRecKind = 10;
constexpr size_t kSpareBytes = 16;

uint8_t RecordCheck(uint16_t logical, uint32_t generation) {
  uint32_t c = logical ^ generation ^ (generation >> 16);
  return static_cast<uint8_t>(c ^ (c >> 8) ^ 0x3C);
}

void PutRecord(std::span<uint8_t> spare, bool, const PageRecord& r) {
  for (size_t at = 0; at + kSpareBytes <= spare.size(); at += kSpareBytes) {
    uint8_t* s = spare.data() + at;
    const auto logical = static_cast<uint16_t>(r.logical);
    s[kRecMark] = kFirmwareMark;
    PutBe16(s + kRecLogical, logical);
    s[kRecCheck] = RecordCheck(logical, r.generation);
    s[kRecXor] = static_cast<uint8_t>(s[0] ^ s[1] ^ s[2] ^ s[3]);
    s[kRecTagMark] = kTagMark;
    PutBe32(s + kRecGeneration, r.generation);
    s[kRecKind] = r.kind;
  }
}

std::optional<PageRecord> GetRecord(std::span<const uint8_t> spare, bool) {
  if (spare.size() < kSpareBytes) return std::nullopt;
  const uint8_t* s = spare.data();
  const uint16_t logical = GetBe16(s + kRecLogical);
  const uint32_t generation = GetBe32(s + kRecGeneration);
  if (s[kRecMark] != kFirmwareMark || s[kRecTagMark] != kTagMark || s[kRecXor] != (s[0] ^ s[1] ^ s[2] ^ s[3]) ||
      s[kRecCheck] != RecordCheck(logical, generation)) {
    return std::nullopt;
  }
  if (s[kRecKind] != kKindPlacement && s[kRecKind] != kKindData) return std::nullopt;
  return PageRecord{logical, generation, s[kRecKind]};
}

constexpr PageRecordCodec kRecords4x5x{&PutRecord, &GetRecord};

// ---- decoding ----

Unit UnitOf(const PlaneUnit& p) { return Unit{p[0], p[1], p[2], p[3]}; }

uint32_t Ceil(uint32_t n, uint32_t d) { return (n + d - 1) / d; }

class Decoder {
 public:
  explicit Decoder(const FlashPort& flash)
      : f_(flash),
        g_(flash.geometry),
        five_(Is5x(flash.chip)),
        trailer_(five_ ? kTrailer5x : kTrailer4x),
        ledger_(flash, NormalBlocks(flash)) {}

  // The highest block whose page 1 or 3 bears the SYSBOOT tag.
  std::optional<uint32_t> FindBoot() {
    // these controllers drive one plain bus of small pages
    if (f_.interleaved || g_.pageSize != kPageData || !g_.Valid() || g_.pagesPerBlock <= kBootPages[1]) {
      return std::nullopt;
    }
    std::vector<uint8_t> page;
    for (uint32_t b = ledger_.Total(); b-- > 0;) {
      // a blank flash is all erased blocks: the power-up must not read every page of it
      const ChipBlock at = At(f_, b);
      if (f_.chipAt(at.ce).BlockErased(at.block)) continue;
      for (uint32_t p : kBootPages) {
        if (ReadPage(b, p, page) && HasTag(Spare(page), kBootTag)) return b;
      }
    }
    return std::nullopt;
  }

  std::optional<SystemMap> Decode(uint32_t boot, std::string* why) {
    why_ = why;
    std::vector<uint8_t> record;
    if (!BootRecord(boot, record)) return std::nullopt;
    const uint8_t* rec = record.data();
    if (!System(boot, "boot block")) return std::nullopt;
    const uint8_t type = FlashType(RamOf(f_.chip), g_);
    if (rec[kBootCeCount] != f_.ces - 1) {
      return Fail(
          FormatText("the SYSBOOT record was made for %u CEs, the flash has %u", {rec[kBootCeCount] + 1u, f_.ces}));
    }
    if (rec[kBootMode] != type) {
      return Fail(
          FormatText("the SYSBOOT record was made for flash type %u, the flash is type %u", {rec[kBootMode], type}));
    }
    const bool busOk =
        five_ ? (rec[kBootBus] & kBus5xMask) == kBus5x : rec[kBootBus] == (f_.ces < kFewCes ? kBus4xFew : kBus4xMany);
    if (rec[kBootLayout] != kLayoutCode || !busOk) {
      return Fail(
          FormatText("the SYSBOOT record's controller bytes read 0x%02X 0x%02X", {rec[kBootLayout], rec[kBootBus]}));
    }
    const uint32_t tables = rec[kBootTables];
    if (tables == 0 || tables > kMaxTables) return Fail(FormatText("the SYSBOOT record counts %u W.Tables", {tables}));
    uint32_t last = 0;
    if (five_) {
      if (rec[kBootLastEntries] != 0) return Fail("the SYSBOOT record's count of the last W.Table is spoilt");
      last = 2u * rec[kBootLastEntries + 1];
    } else {
      last = GetBe16(rec + kBootLastEntries);
    }
    if (last == 0) last = kTableEntries512;
    if (last > kTableEntries512) {
      return Fail(FormatText("the SYSBOOT record gives %u entries to the last W.Table", {last}));
    }

    // the firmware's own blocks the record names
    for (auto [at, what] : {std::pair{kBootSpareBlock, "the spare block E"},
                            {kBootOwnBlock, "the block U"},
                            {kBootKeptBlock, "the block W"}}) {
      if (!AddressedSystem(rec + at, what)) return std::nullopt;
    }
    std::optional<uint32_t> continuation;
    if (!std::equal(std::begin(kNoAddress), std::end(kNoAddress), rec + kBootContinuation)) {
      continuation = AddressedSystem(rec + kBootContinuation, "the continuation block K");
      if (!continuation) return std::nullopt;
    }

    // the information page: one address entry per W.Table
    std::vector<uint8_t> page;
    const auto info = AddressedSystem(rec + kBootInfoBlock, "the information block");
    if (!info) return std::nullopt;
    if (!ReadPage(*info, kInfoPage, page) || !HasTag(Spare(page), kInfoTag)) {
      return Fail(FormatText("block %u holds no information page", {*info}));
    }
    if (!std::equal(page.begin(), page.begin() + kInfoHalf, page.begin() + kInfoHalf)) {
      return Fail("the information page's two halves differ");
    }
    const std::vector<uint8_t> infoPage(page.begin(), page.begin() + kInfoHalf);

    // the relink header
    const auto headerBlock = AddressedSystem(rec + kBootHeaderBlock, "the relink header block");
    if (!headerBlock) return std::nullopt;
    if (!ReadPage(*headerBlock, kHeaderPage, page) || !HasTag(Spare(page), kHeaderTag)) {
      return Fail(FormatText("block %u holds no relink header", {*headerBlock}));
    }
    const size_t copy = five_ ? kHeaderCopy5x : kHeaderCopy4x;
    for (size_t at = copy; at < kPageData; at += copy) {
      if (!std::equal(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(copy),
                      page.begin() + static_cast<std::ptrdiff_t>(at))) {
        return Fail(FormatText("the relink header's copy %u differs from the first", {at / copy}));
      }
    }
    const std::vector<uint8_t> header(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(copy));
    const uint32_t fullGroups = GetBe16(header.data() + kHeaderFullGroups);
    const uint32_t referencedSlots = GetBe16(header.data() + kHeaderReferenced);
    const uint32_t relinkSlots = GetBe16(header.data() + kHeaderRelinks);
    const uint32_t freeBlocks = GetBe16(header.data() + kHeaderFreeBlocks);
    if (referencedSlots < kLocalRelinkSlots || relinkSlots < referencedSlots) {
      return Fail(
          FormatText("the relink header counts %u referenced of %u relink slots", {referencedSlots, relinkSlots}));
    }
    const uint32_t referenced = referencedSlots - kLocalRelinkSlots;
    const uint32_t relinks = relinkSlots - kLocalRelinkSlots;
    if (freeBlocks != 0 && freeBlocks <= kHeaderFewFreeCount) {
      return Fail(
          FormatText("the relink header counts %u free blocks, which it would have listed itself", {freeBlocks}));
    }

    // where the record says the lists lie must be where they do
    const uint32_t fullPages = Ceil(fullGroups, kGroupsPerPage);
    const uint32_t relinkPages = Ceil(relinkSlots, kRelinksPerPage);
    const uint32_t relinkPage = kFirstListPage + kListStep * fullPages;
    const uint32_t freePage = relinkPage + kListStep * relinkPages;
    if (rec[kBootHasFullGroups] != (fullGroups ? kFullGroupsMark : 0) || rec[kBootRelinkPage] != (relinkPage & 0xFF) ||
        rec[kBootFreePage] != (freePage & 0xFF)) {
      return Fail(FormatText(
          "the SYSBOOT record places the lists at %u/%u/%u, the relink header's counts at %u/%u",
          {rec[kBootHasFullGroups], rec[kBootRelinkPage], rec[kBootFreePage], relinkPage & 0xFF, freePage & 0xFF}));
    }

    // the list pages: free full groups, the merged relink list, free blocks
    ListReader lists{*this, boot, continuation};
    std::vector<uint32_t> freeGroups;
    for (uint32_t i = 0; i < fullPages; ++i) {
      if (!lists.Page(i, kFullGroupList, page)) return std::nullopt;
      for (uint32_t e = 0; e < kGroupsPerPage && freeGroups.size() < fullGroups; ++e) {
        freeGroups.push_back(GetBe16(page.data() + 2 * e));
      }
    }
    std::vector<uint8_t> merged;
    // every page the counts place is read, also one that holds no entry of the merged list
    for (uint32_t i = 0; i < relinkPages; ++i) {
      if (!lists.Page(fullPages + i, kRelinkList, page)) return std::nullopt;
      const uint32_t first = std::max(i * kRelinksPerPage, kLocalRelinkSlots);
      const uint32_t end = std::min((i + 1) * kRelinksPerPage, relinkSlots);
      for (uint32_t s = first; s < end; ++s) {
        const auto at = page.begin() + static_cast<std::ptrdiff_t>((s - i * kRelinksPerPage) * kRelinkEntry);
        merged.insert(merged.end(), at, at + kRelinkEntry);
      }
    }
    std::vector<uint32_t> freeList;
    for (uint32_t i = 0; i < Ceil(freeBlocks, kFreePerPage); ++i) {
      if (!lists.Page(fullPages + relinkPages + i, kFreeList, page)) return std::nullopt;
      for (uint32_t e = 0; e < kFreePerPage && freeList.size() < freeBlocks; ++e) {
        const auto block = Addressed(page.data() + kAddressEntry * e, "a free block");
        if (!block) return std::nullopt;
        freeList.push_back(*block);
      }
    }
    if (!five_) {
      for (size_t at : {kHeaderBlockO, kHeaderBlockT}) {
        if (!AddressedSystem(header.data() + at, "a block the relink header keeps")) return std::nullopt;
      }
      for (size_t i = 0; i < kHeaderFewFreeCount; ++i) {
        const uint8_t* e = header.data() + kHeaderFewFree + kAddressEntry * i;
        if (std::equal(std::begin(kNoAddress), std::end(kNoAddress), e)) continue;
        if (freeBlocks != 0) return Fail("the relink header lists free blocks besides its count of them");
        const auto block = Addressed(e, "a free block");
        if (!block) return std::nullopt;
        freeList.push_back(*block);
      }
    } else {
      for (size_t i = 0; i <= kFatGroups; ++i) {
        const uint16_t group = GetBe16(header.data() + (i < kFatGroups ? kHeaderFatGroups + 2 * i : kHeaderFatTable));
        if (group == kNoReference) continue;
        for (uint32_t block : FullGroupUnit(group)) {
          if (!System(block, "a FAT group")) return std::nullopt;
        }
      }
    }

    // the W.Tables
    const std::span<const uint8_t> referencedList = std::span<const uint8_t>(merged).first(kRelinkEntry * referenced);
    std::vector<PlaneUnit> mapped;
    std::vector<PlaneUnit> reserve;
    for (uint32_t t = 0; t < tables; ++t) {
      const std::string what = FormatText("W.Table %u", {t});
      const auto block = AddressedSystem(infoPage.data() + kAddressEntry * t, what);
      if (!block) return std::nullopt;
      std::vector<uint8_t> entries, trailer;
      for (size_t p = 0; p < std::size(kTablePages); ++p) {
        if (!ReadPage(*block, kTablePages[p], page) || !HasTag(Spare(page), kTableTags[p])) {
          return Fail(FormatText("%s: block %u holds no page %u of a W.Table", {what, *block, kTablePages[p]}));
        }
        std::vector<uint8_t>& to = p + 1 < std::size(kTablePages) ? entries : trailer;
        to.insert(to.end(), page.begin(), page.begin() + kPageData);
      }
      if (trailer_.spareAddressCopies != 0) {
        const auto address = trailer.begin() + static_cast<std::ptrdiff_t>(trailer_.spareAddress);
        for (uint32_t c = 1; c < trailer_.spareAddressCopies; ++c) {
          if (!std::equal(address, address + kAddressEntry, address + static_cast<std::ptrdiff_t>(c * kAddressEntry))) {
            return Fail(FormatText("%s: the copies of its spare block's address differ", {what}));
          }
        }
        if (!AddressedSystem(&*address, what + " spare block")) return std::nullopt;
      }
      const auto slots = std::span<const uint8_t>(trailer).subspan(trailer_.slots, kLocalRelinkSlots * kRelinkEntry);
      auto resolve = [&](uint16_t e, const std::string& which) -> std::optional<PlaneUnit> {
        auto unit = ResolveTableEntry(e, slots, referencedList);
        if (!unit) *why_ = FormatText("%s: %s 0x%04X names no whole unit", {what, which, e});
        return unit;
      };
      const uint32_t count = t + 1 < tables ? kTableEntries512 : last;
      for (uint32_t i = 0; i < count; ++i) {
        auto unit = resolve(GetBe16(entries.data() + 2 * i), FormatText("entry %u", {i}));
        if (!unit) return std::nullopt;
        mapped.push_back(*unit);
      }
      for (uint32_t i = 0; i < trailer_.spareRefCount; ++i) {
        const uint16_t e = GetBe16(trailer.data() + trailer_.spareRefs + 2 * i);
        if (e == kNoReference) continue;
        auto unit = resolve(e, "spare reference");
        if (!unit) return std::nullopt;
        reserve.push_back(*unit);
      }
    }

    SystemMap map;
    for (size_t l = 0; l < mapped.size(); ++l) {
      const Unit u = UnitOf(mapped[l]);
      if (!ledger_.ClaimData(u, false, FormatText("logical block %u", {l}), why_)) return std::nullopt;
      map.tables.push_back(u);
    }
    // the units the firmware keeps in reserve: the tables' spare references, the free full
    // groups, the relink entries no table references
    for (uint32_t group : freeGroups) reserve.push_back(FullGroupUnit(group));
    for (uint32_t i = referenced; i < relinks; ++i) {
      auto unit = DecodeRelinkEntry(std::span<const uint8_t>(merged).subspan(kRelinkEntry * i).first<kRelinkEntry>());
      if (!unit) return Fail(FormatText("relink entry %u of the merged list names no whole unit", {i}));
      reserve.push_back(*unit);
    }
    std::set<PlaneUnit> kept;
    for (const PlaneUnit& p : reserve) {
      if (!kept.insert(p).second) continue;  // named twice, kept once
      const Unit u = UnitOf(p);
      if (!ledger_.ClaimData(u, false, FormatText("spare unit %u", {u.a}), why_)) return std::nullopt;
      map.spares.push_back(u);
    }
    for (uint32_t block : freeList) {
      if (!System(block, "a free block")) return std::nullopt;
    }

    const uint32_t capacity = GetBe32(rec + kBootCapacity);
    const uint64_t mapped64 = uint64_t{map.tables.size()} * kPlanes * g_.SectorsPerBlock();
    if (capacity == 0 || capacity > mapped64) {
      return Fail(FormatText("the SYSBOOT record gives %u sectors, the W.Tables map %u", {capacity, mapped64}));
    }
    map.capacity = capacity;
    map.formatTag = [five = five_](std::span<const uint8_t> spare, uint32_t logical) {
      const Tag tag = DataTag(five, logical / kTableEntries512, logical % kTableEntries512);
      // the tag stands on the first page of the unit's first block; its other blocks stay erased
      size_t tagged = 0;
      for (size_t at = 0; at + kSpareBytes <= spare.size(); at += kSpareBytes) {
        const auto lane = spare.subspan(at, kSpareBytes);
        if (HasTag(lane, tag)) ++tagged;
        else if (!AllErased(lane)) return false;
      }
      return tagged == 1;
    };
    return map;
  }

 private:
  // The list pages in their order: the boot block's from page 7, then K's from page 1.
  struct ListReader {
    Decoder& d;
    uint32_t boot;
    std::optional<uint32_t> continuation;

    bool Page(uint32_t index, uint8_t kind, std::vector<uint8_t>& page) {
      const uint32_t inBoot = (d.g_.pagesPerBlock - kFirstListPage + 1) / kListStep;
      uint32_t block = boot, p = kFirstListPage + kListStep * index;
      uint8_t t3 = 0;
      if (index >= inBoot) {
        p = kFirstContinuationPage + kListStep * (index - inBoot);
        t3 = 1;
        if (!continuation || p >= d.g_.pagesPerBlock) {
          *d.why_ = FormatText("list page %u lies beyond the blocks the SYSBOOT record names", {index});
          return false;
        }
        block = *continuation;
      }
      const Tag tag{kListTag, kind, 0, t3, static_cast<uint8_t>(kListTag ^ kind ^ t3)};
      if (!d.ReadPage(block, p, page) || !HasTag(d.Spare(page), tag)) {
        *d.why_ = FormatText("block %u page %u holds no list page 0x%02X", {block, p, kind});
        return false;
      }
      return true;
    }
  };

  std::nullopt_t Fail(std::string text) {
    *why_ = std::move(text);
    return std::nullopt;
  }

  bool ReadPage(uint32_t block, uint32_t page, std::vector<uint8_t>& out) {
    return ReadBlockPage(f_, ledger_.Total(), block, page, out);
  }

  std::span<const uint8_t> Spare(const std::vector<uint8_t>& page) const {
    return std::span<const uint8_t>(page).subspan(g_.pageSize);
  }

  // The SYSBOOT record: a page counts when its tag holds and its eight copies agree; where both
  // count they must agree with each other.
  bool BootRecord(uint32_t boot, std::vector<uint8_t>& record) {
    std::vector<uint8_t> page;
    std::optional<std::vector<uint8_t>> found;
    for (uint32_t p : kBootPages) {
      if (!ReadPage(boot, p, page) || !HasTag(Spare(page), kBootTag)) continue;
      bool same = std::equal(std::begin(kRecordSignature), std::end(kRecordSignature), page.begin());
      for (size_t c = 1; c < kRecordCopies && same; ++c) {
        same = std::equal(page.begin(), page.begin() + kRecordSize,
                          page.begin() + static_cast<std::ptrdiff_t>(c * kRecordSize));
      }
      if (!same) continue;
      std::vector<uint8_t> copy(page.begin(), page.begin() + kRecordSize);
      if (found && *found != copy) {
        Fail(FormatText("block %u: the SYSBOOT records of pages 1 and 3 differ", {boot}));
        return false;
      }
      found = std::move(copy);
    }
    if (!found) {
      Fail(FormatText("block %u: no SYSBOOT page holds a record the controller can read", {boot}));
      return false;
    }
    record = std::move(*found);
    return true;
  }

  bool System(uint32_t block, const std::string& what) {
    return ledger_.ClaimSystem(block, what, why_, /*refuseBad=*/true);
  }

  // The block an address entry names: its check byte holds and it points at a block's first page.
  std::optional<uint32_t> Addressed(const uint8_t* entry, const std::string& what) {
    const auto address = DecodeAddressEntry(std::span<const uint8_t, kAddressEntry>(entry, kAddressEntry));
    if (!address) return Fail(FormatText("%s: its address entry fails its check byte", {what}));
    if (*address % g_.pagesPerBlock != 0) {
      return Fail(FormatText("%s: page address 0x%06X is no block's first page", {what, *address}));
    }
    const uint32_t block = *address / g_.pagesPerBlock;
    if (!ledger_.InRange(block, what, why_)) return std::nullopt;
    return block;
  }

  std::optional<uint32_t> AddressedSystem(const uint8_t* entry, const std::string& what) {
    auto block = Addressed(entry, what);
    if (!block || !System(*block, what)) return std::nullopt;
    return block;
  }

  const FlashPort& f_;
  const NandGeometry& g_;
  const bool five_;
  const TrailerLayout& trailer_;
  BlockLedger ledger_;
  std::string* why_ = nullptr;
};

BootOutcome Boot4x5x(const FlashPort& flash) {
  BootOutcome out;
  Decoder decoder(flash);
  const auto boot = decoder.FindBoot();
  if (!boot) return out;
  out.found = true;
  std::string why;
  auto map = decoder.Decode(*boot, &why);
  if (!map) {
    out.refusal = FormatText("system area at block %u refused: %s", {*boot, why});
    return out;
  }
  DataPathLayout layout;
  layout.planes = true;
  out.firmware = MakeTableFirmware(flash, std::move(*map), kRecords4x5x, std::move(layout), &why);
  if (!out.firmware) out.refusal = FormatText("system area at block %u refused: %s", {*boot, why});
  return out;
}

}  // namespace fw4x5x
}  // namespace

std::span<const FirmwareFamily> FirmwareFamilies4x5x() {
  using fw4x5x::Boot4x5x;
  using fw4x5x::PowerUpRam4x5x;
  static const FirmwareFamily kFamilies[] = {
      {0x41, 0x43, &PowerUpRam4x5x, &Boot4x5x},
      {0x51, 0x51, &PowerUpRam4x5x, &Boot4x5x},
      {0x53, 0x54, &PowerUpRam4x5x, &Boot4x5x},
  };
  return kFamilies;
}

}  // namespace zql::flashsim
