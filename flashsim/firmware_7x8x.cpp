// The firmware of chip codes 0x70-0x8A, and of the older 0x32-0x33 and 0x60-0x62 that boot from a
// system area of the same kind. At power-up it looks for its boot block from the top of
// the flash down, reads the boot record, the information page, every W.Table and the spare (or
// relink) list, and checks them against the flash before it trusts any of it; then it runs the
// host's sectors through the W.Tables into the pages of the mapped blocks (lane pairs on the
// byte-interleaved twins).
//
// Two kinds of these controllers read their flash parameters from different RAM windows and
// differ in a few bytes of the boot record; everything else is one decoder. The data path is the
// one every W.Table generation runs (table_data_path.h), with this generation's page record.
//
// Its own record, in the spare bytes of every page it programs, names the logical block and the
// generation of that block's placement, so that after a re-plug the newest placement wins. The
// record keeps byte 4 the XOR of bytes 0-3 and byte 5 the mark, so that the tools' scans of a
// used disk take such blocks for used, not for bad.
#include <algorithm>
#include <optional>
#include <vector>

#include "flashsim/firmware.h"
#include "flashsim/table_data_path.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {
// apart from the other families' files, whose helpers bear the same names
namespace fw7x8x {

constexpr uint32_t kSystemPageData = 2048;

// ---- the controller RAM the tools read ----
constexpr uint32_t kRamWindowNewer = 0xB000;  // chip codes from 0x81
constexpr uint32_t kRamWindowOlder = 0x3000;  // chip codes below 0x80
constexpr uint8_t kFirstNewerChip = 0x80;

// The flash type at the window's mode byte is what the format copies into the boot record.
void PowerUpRam7x8x(std::span<uint8_t> ram, const FlashPort& flash) {
  PutFlashParams(ram, flash.chip >= kFirstNewerChip ? kRamWindowNewer : kRamWindowOlder, flash);
}

// ---- what the format leaves (read with the firmware's own decoder) ----

// Spare tag of a system page: t0..t5 at the start of each of the page's four 16-byte spare
// groups, t5 the mark.
constexpr uint32_t kSpareGroup = 16;
constexpr uint32_t kTagGroups = 4;
constexpr uint8_t kTagMark = 0xF0;
struct Tag {
  uint8_t t0, t1, t2, t3, t4;
};
constexpr Tag kBootTag{0x80, 0, 0, 0, 0x80};
constexpr Tag kInfoTag{0x40, 0, 0, 0, 0x40};
constexpr Tag kSpareListTag{0x20, 0, 0, 0, 0x20};
constexpr Tag kWinInfoTag{0x10, 0, 0, 0, 0x10};

// `stride`: 2 for one lane of a twin's joined spare (its bytes every second one, from the first).
bool HasTag(std::span<const uint8_t> spare, const Tag& t, size_t stride = 1) {
  constexpr size_t kLastTagByte = (kTagGroups - 1) * kSpareGroup + 5;
  if (spare.size() <= kLastTagByte * stride) return false;
  for (uint32_t g = 0; g < kTagGroups; ++g) {
    auto s = [&](size_t i) { return spare[(g * kSpareGroup + i) * stride]; };
    if (s(0) != t.t0 || s(1) != t.t1 || s(2) != t.t2 || s(3) != t.t3 || s(4) != t.t4 || s(5) != kTagMark) return false;
  }
  return true;
}

// A data block's first page as the format leaves it: the first block of the pair at entries
// i and i + 1 of its W.Table carries the pair's number i / 2 (and 0xFF where the firmware's
// record has its mark); the second block stays erased. On the twins both lanes carry it.
constexpr uint8_t kDataTagT2 = 0xFF;
Tag DataTag(uint32_t pair) {
  const auto t0 = static_cast<uint8_t>(pair >> 8), t1 = static_cast<uint8_t>(pair);
  return Tag{t0, t1, kDataTagT2, 0, static_cast<uint8_t>(t0 ^ t1 ^ kDataTagT2)};
}
// The oldest layout tags every data block with its W.Table and its place there.
constexpr uint32_t kOldestIndexHigh = 255;
Tag OldestDataTag(uint32_t table, uint32_t entry) {
  const auto t0 = static_cast<uint8_t>((table << 1) | (entry > kOldestIndexHigh ? 1 : 0));
  const auto t1 = static_cast<uint8_t>(entry);
  return Tag{t0, t1, 0, 0, static_cast<uint8_t>(t0 ^ t1)};
}

// Boot record: 64 bytes, eight copies in the first 512 bytes of the boot page.
constexpr size_t kRecordSize = 64;
constexpr size_t kRecordCopies = 8;
constexpr uint8_t kRecordSignature[] = {0x5A, 0xA5, 0xA5, 0x5A};
constexpr size_t kBootCapacity = 8;         // sectors, 32 bits
constexpr size_t kBootReservedBlock = 12;
constexpr size_t kBootExtendedBlocks = 24;  // two blocks, 0xFFFF for none
constexpr size_t kBootTables = 21;
constexpr size_t kBootLastPairs = 22;       // newer: 16 bits; older: 0, then the low byte of the data blocks / 2
constexpr size_t kBootCeCount = 30;
constexpr size_t kBootModeByte = 31;
constexpr size_t kBootInfoBlock = 34;
constexpr size_t kBootChip = 43;
constexpr size_t kBootSpareList = 46;
constexpr uint32_t kBootPageMapPage = 1;  // written by the controllers that keep a page map
// A record whose byte 14 reads 0xFE has the information page list the blocks the controller keeps
// for its directory from byte 512 on, up to 16 of them, 0xFFFF after the last.
constexpr size_t kBootDirectoryFlag = 14;
constexpr uint8_t kDirectoryOn = 0xFE;
constexpr size_t kInfoDirectoryBlocks = 512;
constexpr size_t kMaxDirectoryBlocks = 16;
// The older controllers of the second kind share one chip code in the record.
constexpr uint8_t kSharedChipCode = 0x72;
// The 0x60-0x62 controllers carry one code of their own in the record.
constexpr uint8_t kFirstSixtyChip = 0x60, kLastSixtyChip = 0x62;
constexpr uint8_t kSixtyChipCode = 0x14;
constexpr uint8_t kSharingChips[] = {0x77, 0x78};
// Controllers whose W.Table pages lie at the page map's first entry.
constexpr uint8_t kPageMapChips[] = {0x74, 0x76, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x8A};

// W.Table page
constexpr uint32_t kMaxTablePairs = kTableEntries / 2;
constexpr size_t kWinTail = 1536;
constexpr size_t kTailHeaderPairs = 450;   // two pairs
constexpr size_t kTailHeaderBlock = 467;
constexpr size_t kTailId14Block = 478;

// Spare (relink) list page: a 64-byte header repeated eight times, then the entries.
constexpr size_t kListHeader = 64;
constexpr size_t kListHeaderCopies = 8;
constexpr size_t kListCount = 2;
constexpr size_t kListFatCandidates = 12;  // 17 blocks
constexpr size_t kFatCandidates = 17;
constexpr size_t kListFatTable = 46;
constexpr size_t kFatPages = 8;  // in candidates 0, 2 … 14
constexpr Tag kFatTableTag{0xFF, 1, 0xFF, 1, 0};
// The FAT pages lie at the page map's first page, but on this chip code at page 0 (its FAT-table
// page still at the page map's).
constexpr uint8_t kFatAtFirstPageChip = 0x74;
constexpr size_t kListEntries = 512;

// ---- the oldest layout (chip codes 0x32 and 0x33) ----
constexpr uint8_t kFirstOldestChip = 0x32, kLastOldestChip = 0x33;
constexpr uint32_t kRamWindowOldest = 0x4000;
constexpr uint32_t kOldestModeByte = 16, kOldestCeCountByte = 17, kOldestFlashType = 18;
constexpr uint32_t kOldestCeMap = 192;  // 32 bytes: the CE each chip select reaches
constexpr uint32_t kCeMapSize = 32;
constexpr uint8_t kOldestTypeSmall = 6;  // 1,024 blocks a CE; any other count is type 7
constexpr uint8_t kOldestTypeLarge = 7;
constexpr uint32_t kOldestSmallBlocks = 1024;
constexpr uint8_t kOldestChipCode = 0x0A;
constexpr size_t kOldestBlockM = 12, kOldestBlockF = 36, kOldestDataRest = 22;
constexpr Tag kOldestInfoTag{0x40, 0, 0, 1, 0x41};
// information page: the W.Tables' blocks, 0xFF at 200-231, then a 32-byte header sixteen times
constexpr size_t kOldestInfoFill = 200, kOldestInfoFillEnd = 232;
constexpr size_t kOldestInfoHeader = 512, kOldestInfoHeaderSize = 32, kOldestInfoHeaderCopies = 16;
constexpr size_t kOldestHeaderBlocks[] = {12, 16, 20};  // G, H, L
// W.Table page: 512 entries, a 256-byte trailer twice, its spare blocks and a spare's address
constexpr size_t kOldestTrailer = 1024, kOldestTrailerSize = 256;
constexpr size_t kOldestTrailerSpares[] = {194, 200};
constexpr size_t kOldestTrailerAddress = 218;  // chip code 0x32
constexpr uint8_t kOldestAddressChip = 0x32;
// spare list: boot block pages from this sector on, every further 8 sectors, 1,024 blocks each
constexpr uint32_t kOldestListFirstSector = 8, kOldestListStepSectors = 8, kOldestListEntries = 1024;

// ---- the firmware's own page record ----
//
// In every 16 spare bytes (on the twins, of the pair's joined spare): the logical block (16 bits),
// the firmware's mark, 0x00, the XOR of those four, the tag mark; the kind; the generation (32
// bits); a check byte. A format's data-block tag carries 0xFF where the firmware's mark goes, so
// the two never pass for each other. The kind lies outside the XOR, so that the partial program
// that turns a placement into data keeps the XOR true.
constexpr uint32_t kRecordGroup = 16;
constexpr uint8_t kFirmwareMark = 0x3C;
constexpr size_t kRecLogical = 0, kRecMark = 2, kRecZero = 3, kRecXor = 4, kRecTagMark = 5, kRecKind = 6,
                 kRecGeneration = 7, kRecCheck = 11;
constexpr uint8_t kCheckSalt = 0x5A;

uint8_t RecordCheck(const uint8_t* g) {
  uint8_t c = kCheckSalt;
  for (size_t i = 0; i < 2; ++i) c ^= g[kRecLogical + i];
  for (size_t i = 0; i < 4; ++i) c ^= g[kRecGeneration + i];
  return c;
}

void PutRecord(std::span<uint8_t> spare, bool /*pairs*/, const PageRecord& r) {
  for (size_t at = 0; at + kRecordGroup <= spare.size(); at += kRecordGroup) {
    uint8_t* g = spare.data() + at;
    PutBe16(g + kRecLogical, static_cast<uint16_t>(r.logical));
    g[kRecMark] = kFirmwareMark;
    g[kRecZero] = 0x00;
    g[kRecXor] = static_cast<uint8_t>(g[0] ^ g[1] ^ g[2] ^ g[3]);
    g[kRecTagMark] = kTagMark;
    g[kRecKind] = r.kind;
    PutBe32(g + kRecGeneration, r.generation);
    g[kRecCheck] = RecordCheck(g);
  }
}

std::optional<PageRecord> GetRecord(std::span<const uint8_t> spare, bool /*pairs*/) {
  if (spare.size() < kRecordGroup) return std::nullopt;
  const uint8_t* g = spare.data();
  if (g[kRecMark] != kFirmwareMark || g[kRecZero] != 0 || g[kRecTagMark] != kTagMark ||
      g[kRecXor] != (g[0] ^ g[1] ^ g[2] ^ g[3]) || g[kRecCheck] != RecordCheck(g)) {
    return std::nullopt;
  }
  if (g[kRecKind] != kKindPlacement && g[kRecKind] != kKindData) return std::nullopt;
  PageRecord r;
  r.logical = GetBe16(g + kRecLogical);
  r.generation = GetBe32(g + kRecGeneration);
  r.kind = g[kRecKind];
  return r;
}

constexpr PageRecordCodec kRecords7x8x{&PutRecord, &GetRecord};

// A twin's lane-B block beside a lane-A block: the same place of the next CE slot.
uint32_t LaneB(const FlashPort& f, uint32_t block) {
  return block + (block < NormalBlocks(f) ? f.geometry.blocks : f.extendedPerCe);
}

struct BootView {
  uint32_t block = 0;
  uint32_t capacity = 0;
  std::vector<uint8_t> record;
};

void PowerUpRamOldest(std::span<uint8_t> ram, const FlashPort& flash) {
  if (ram.size() < kRamWindowOldest + kOldestCeMap + kCeMapSize) return;
  const uint8_t type = flash.geometry.blocks == kOldestSmallBlocks ? kOldestTypeSmall : kOldestTypeLarge;
  ram[kRamWindowOldest + kOldestModeByte] = type;
  ram[kRamWindowOldest + kOldestCeCountByte] = static_cast<uint8_t>(flash.ces - 1);
  ram[kRamWindowOldest + kOldestFlashType] = type;
  for (uint32_t i = 0; i < kCeMapSize; ++i) ram[kRamWindowOldest + kOldestCeMap + i] = static_cast<uint8_t>(i);
}

// ---- decoding ----

class Decoder {
 public:
  explicit Decoder(const FlashPort& flash) : f_(flash), g_(flash.geometry), ledger_(flash, AllBlocks(flash)) {}

  uint32_t Total() const { return ledger_.Total(); }

  bool ReadPage(uint32_t block, uint32_t page, std::vector<uint8_t>& out) {
    return ReadBlockPage(f_, Total(), block, page, out);
  }

  std::span<const uint8_t> Spare(const std::vector<uint8_t>& page) const {
    return std::span<const uint8_t>(page).subspan(g_.pageSize);
  }

  // The boot block: the highest block whose first page is a boot page (on the twins only the
  // blocks of even CE slots below the last slot: the boot block is the lane-A block of a pair).
  std::optional<BootView> FindBoot() {
    if (g_.pageSize != kSystemPageData || !g_.Valid()) return std::nullopt;
    // the format keeps its boot block among the normal blocks
    uint64_t top = NormalBlocks(f_);
    if (f_.interleaved) top = f_.ces < 2 ? 0 : uint64_t{f_.ces - 1} * g_.blocks;
    std::vector<uint8_t> page;
    for (uint64_t b = top; b-- > 0;) {
      const auto block = static_cast<uint32_t>(b);
      if (f_.interleaved && (block / g_.blocks) % 2 != 0) continue;
      if (!ReadPage(block, 0, page) || !HasTag(Spare(page), kBootTag)) continue;
      const uint8_t* record = TrustedRecord(page.data());
      if (!record) continue;
      const uint32_t capacity = GetBe32(record + kBootCapacity);
      if (capacity == 0 || capacity > uint64_t{Total()} * g_.SectorsPerBlock()) continue;
      return BootView{block, capacity, std::vector<uint8_t>(record, record + kRecordSize)};
    }
    return std::nullopt;
  }

  std::optional<SystemMap> Decode(const BootView& boot, std::string* why) {
    const uint8_t* rec = boot.record.data();
    auto fail = [&](std::string text) {
      *why = std::move(text);
      return std::nullopt;
    };
    uint8_t chipInRecord = SharesChipCode(f_.chip) ? kSharedChipCode : f_.chip;
    if (f_.chip >= kFirstSixtyChip && f_.chip <= kLastSixtyChip) chipInRecord = kSixtyChipCode;
    if (rec[kBootChip] != chipInRecord) {
      return fail(FormatText("the boot record was made for chip code 0x%02X, the controller is 0x%02X", {rec[kBootChip], f_.chip}));
    }
    if (rec[kBootCeCount] != f_.ces - 1) {
      return fail(FormatText("the boot record was made for %u CEs, the flash has %u", {rec[kBootCeCount] + 1u, f_.ces}));
    }
    if (rec[kBootModeByte] != FlashTypeOf(g_)) {
      return fail(FormatText("the boot record was made for flash type %u, the flash is type %u",
                             {rec[kBootModeByte], FlashTypeOf(g_)}));
    }
    if (!SystemBlock(boot.block, "boot block", why)) return std::nullopt;
    const uint32_t tables = rec[kBootTables];
    if (tables == 0) return fail("the boot record names no W.Table");
    uint32_t lastPairs = 0;
    if (f_.chip >= kFirstNewerChip) {
      lastPairs = GetBe16(rec + kBootLastPairs);
    } else {
      if (rec[kBootLastPairs] != 0) return fail("the boot record's byte 22 is not 0");
      lastPairs = rec[kBootLastPairs + 1] == 0 ? kMaxTablePairs : rec[kBootLastPairs + 1];
    }
    if (lastPairs == 0 || lastPairs > kMaxTablePairs) {
      return fail(FormatText("the boot record gives %u pairs for the last W.Table", {lastPairs}));
    }
    for (size_t field : {kBootReservedBlock, kBootExtendedBlocks, kBootExtendedBlocks + 2}) {
      const uint32_t b = GetBe16(rec + field);
      if (b != kNoBlock16 && !SystemBlock(b, "a block the boot record keeps", why)) return std::nullopt;
    }

    std::vector<uint8_t> page;
    uint32_t tablePage = 0;
    if (KeepsPageMap(f_.chip)) {
      if (!ReadPage(boot.block, kBootPageMapPage, page) || !HasTag(Spare(page), kBootTag)) {
        return fail(FormatText("block %u holds no page map on page %u", {boot.block, kBootPageMapPage}));
      }
      if (page[0] >= g_.pagesPerBlock) {
        return fail(FormatText("the page map puts the W.Tables on page %u of %u", {page[0], g_.pagesPerBlock}));
      }
      tablePage = page[0];
    }

    // information page: the W.Tables' blocks
    const uint32_t info = GetBe16(rec + kBootInfoBlock);
    if (!SystemBlock(info, "information block", why) || !LaneA(info, "information block", why)) return std::nullopt;
    if (!ReadPage(info, 0, page) || !HasTag(Spare(page), kInfoTag)) {
      return fail(FormatText("block %u holds no information page", {info}));
    }
    std::vector<uint32_t> winInfo;
    if (!TakeTableBlocks(page.data(), tables, winInfo, why)) return std::nullopt;
    if (const uint16_t next = GetBe16(page.data() + 2 * tables); next != kNoBlock16 && next != 0) {
      return fail(FormatText("the information page lists more W.Tables than the boot record's %u", {tables}));
    }
    if (rec[kBootDirectoryFlag] == kDirectoryOn) {
      for (size_t i = 0; i < kMaxDirectoryBlocks; ++i) {
        const uint16_t b = GetBe16(page.data() + kInfoDirectoryBlocks + 2 * i);
        if (b == kNoBlock16) break;
        if (!SystemBlock(b, "a directory block", why)) return std::nullopt;
      }
    }

    SystemMap map;
    std::vector<uint32_t> entries;
    std::vector<Unit> working;
    for (uint32_t t = 0; t < tables; ++t) {
      const uint32_t w = winInfo[t];
      const std::string what = FormatText("W.Table %u", {t});
      if (!SystemBlock(w, what, why) || !LaneA(w, what, why)) return std::nullopt;
      if (!ReadPage(w, tablePage, page) || !HasTag(Spare(page), kWinInfoTag)) {
        return fail(FormatText("W.Table %u: page %u of block %u holds no W.Table", {t, tablePage, w}));
      }
      const uint8_t* tail = page.data() + kWinTail;
      for (size_t i = 0; i < 2; ++i) {
        const uint32_t a = GetBe16(tail + kTailHeaderPairs + 4 * i), b = GetBe16(tail + kTailHeaderPairs + 4 * i + 2);
        if (f_.interleaved) {
          working.push_back(Unit{a, b});
        } else {
          working.push_back(Unit{a});
          working.push_back(Unit{b});
        }
      }
      for (size_t at : {kTailHeaderBlock, kTailId14Block}) {
        const uint32_t b = GetBe16(tail + at);
        working.push_back(Unit{b, f_.interleaved && b != kNoBlock16 ? LaneB(f_, b) : kNoBlock});
      }
      const uint32_t count = t + 1 < tables ? kTableEntries : 2 * lastPairs;
      if (!TakeTableEntries(page.data(), t, count, entries, why)) return std::nullopt;
    }
    if (f_.interleaved) {
      for (size_t i = 0; i + 1 < entries.size(); i += 2) map.tables.push_back(Unit{entries[i], entries[i + 1]});
    } else {
      for (uint32_t e : entries) map.tables.push_back(Unit{e});
    }
    for (size_t l = 0; l < map.tables.size(); ++l) {
      if (!DataUnit(map.tables[l], FormatText("logical block %u", {l}), why)) return std::nullopt;
    }

    // the spare (relink) list
    const uint32_t list = GetBe16(rec + kBootSpareList);
    if (!SystemBlock(list, "spare list", why) || !LaneA(list, "spare list", why)) return std::nullopt;
    if (!ReadPage(list, 0, page) || !HasTag(Spare(page), kSpareListTag)) {
      return fail(FormatText("block %u holds no spare list", {list}));
    }
    for (size_t c = 1; c < kListHeaderCopies; ++c) {
      if (!std::equal(page.begin(), page.begin() + kListHeader, page.begin() + static_cast<std::ptrdiff_t>(c * kListHeader))) {
        return fail(FormatText("the spare list's header copy %u differs from the first", {c}));
      }
    }
    std::vector<uint8_t> fatPage;
    // some formats draw the FAT-table block also without FAT blocks, and write it only with them
    bool anyFat = false;
    for (size_t i = 0; i < kFatCandidates; ++i) anyFat = anyFat || GetBe16(page.data() + kListFatCandidates + 2 * i) != kNoBlock16;
    for (size_t i = 0; i <= kFatCandidates; ++i) {
      const bool table = i == kFatCandidates;
      const uint32_t b = GetBe16(page.data() + (table ? kListFatTable : kListFatCandidates + 2 * i));
      if (b == kNoBlock16) continue;
      if (!SystemBlock(b, "a FAT block", why)) return std::nullopt;
      // FAT page k stands in candidate 2k, the FAT-table page in its block
      if ((!table && (i % 2 != 0 || i / 2 >= kFatPages)) || (table && !anyFat)) continue;
      const auto k = static_cast<uint8_t>(i / 2);
      const Tag tag = table ? kFatTableTag : Tag{k, 0, 0, 0, k};
      const uint32_t at = table || f_.chip != kFatAtFirstPageChip ? tablePage : 0;
      if (!ReadPage(b, at, fatPage) || !HasTag(Spare(fatPage), tag)) {
        return fail(FormatText("%s (block %u) holds no FAT page on page %u",
                               {table ? std::string("the FAT-table block") : FormatText("FAT block %u", {i}), b, at}));
      }
    }
    const uint32_t listed = GetBe16(page.data() + kListCount);
    const size_t entrySize = f_.interleaved ? 4 : 2;
    if (f_.interleaved && listed % 2 != 0) return fail(FormatText("the spare list counts %u blocks, not pairs", {listed}));
    const uint32_t units = f_.interleaved ? listed / 2 : listed;
    if (kListEntries + size_t{units} * entrySize > kSystemPageData) {
      return fail(FormatText("the spare list counts %u entries, more than its page holds", {listed}));
    }
    for (uint32_t i = 0; i < units; ++i) {
      const uint8_t* e = page.data() + kListEntries + i * entrySize;
      Unit u{GetBe16(e), f_.interleaved ? GetBe16(e + 2) : kNoBlock};
      if (!DataUnit(u, FormatText("spare entry %u", {i}), why)) return std::nullopt;
      map.spares.push_back(u);
    }
    for (const Unit& u : working) {
      if (u.a == kNoBlock16) continue;
      if (!DataUnit(u, FormatText("working block %u", {u.a}), why)) return std::nullopt;
      map.spares.push_back(u);
    }

    // the capacity the boot record gives must be mapped
    const uint64_t sectorsPerUnit = uint64_t{g_.SectorsPerBlock()} * (f_.interleaved ? 2 : 1);
    const uint64_t mapped = map.tables.size() * sectorsPerUnit;
    if (boot.capacity > mapped) {
      return fail(FormatText("the boot record gives %u sectors, the W.Tables map %u", {boot.capacity, mapped}));
    }
    map.capacity = boot.capacity;
    map.formatTag = [twin = f_.interleaved](std::span<const uint8_t> spare, uint32_t logical) {
      if (twin) {
        // the format does not look at its tag writes: a lane the write missed stays erased
        const Tag tag = DataTag(logical % kMaxTablePairs);
        auto laneOk = [&](size_t lane) {
          bool erased = true;
          for (size_t i = lane; i < spare.size(); i += 2) erased = erased && spare[i] == 0xFF;
          return erased || HasTag(spare.subspan(lane), tag, 2);
        };
        return laneOk(0) && laneOk(1);
      }
      const uint32_t entry = logical % kTableEntries;
      return entry % 2 == 0 && HasTag(spare, DataTag(entry / 2));
    };
    return map;
  }

  // The oldest layout: single-block W.Tables tagged with their index, an information page that
  // also names three blocks the firmware keeps, and the spare list on the boot block itself.
  std::optional<SystemMap> DecodeOldest(const BootView& boot, std::string* why) {
    const uint8_t* rec = boot.record.data();
    auto fail = [&](std::string text) {
      *why = std::move(text);
      return std::nullopt;
    };
    if (rec[kBootChip] != kOldestChipCode) {
      return fail(FormatText("the boot record was made for controller code 0x%02X, not 0x%02X", {rec[kBootChip], kOldestChipCode}));
    }
    const uint8_t type = g_.blocks == kOldestSmallBlocks ? kOldestTypeSmall : kOldestTypeLarge;
    if (rec[kBootCeCount] != f_.ces - 1) {
      return fail(FormatText("the boot record was made for %u CEs, the flash has %u", {rec[kBootCeCount] + 1u, f_.ces}));
    }
    if (rec[kBootModeByte] != type) {
      return fail(FormatText("the boot record was made for flash type %u, the flash is type %u", {rec[kBootModeByte], type}));
    }
    if (!SystemBlock(boot.block, "boot block", why)) return std::nullopt;
    const uint32_t tables = rec[kBootTables];
    if (tables == 0) return fail("the boot record names no W.Table");
    uint32_t last = GetBe16(rec + kOldestDataRest);
    if (last == 0) last = kTableEntries;
    if (last > kTableEntries) return fail(FormatText("the boot record gives %u blocks for the last W.Table", {last}));
    for (size_t field : {kOldestBlockM, kOldestBlockF}) {
      if (!SystemBlock(GetBe16(rec + field), "a block the boot record keeps", why)) return std::nullopt;
    }

    std::vector<uint8_t> page;
    const uint32_t info = GetBe16(rec + kBootInfoBlock);
    if (!SystemBlock(info, "information block", why)) return std::nullopt;
    if (!ReadPage(info, 0, page) || !HasTag(Spare(page), kOldestInfoTag)) {
      return fail(FormatText("block %u holds no information page", {info}));
    }
    if (2 * tables > kOldestInfoFill) return fail(FormatText("the boot record counts %u W.Tables", {tables}));
    if (!std::all_of(page.begin() + kOldestInfoFill, page.begin() + kOldestInfoFillEnd, [](uint8_t b) { return b == 0xFF; })) {
      return fail("the information page is spoilt where it holds no W.Table");
    }
    const auto header = page.begin() + kOldestInfoHeader;
    for (size_t c = 1; c < kOldestInfoHeaderCopies; ++c) {
      if (!std::equal(header, header + kOldestInfoHeaderSize, header + static_cast<std::ptrdiff_t>(c * kOldestInfoHeaderSize))) {
        return fail(FormatText("the information page's header copy %u differs from the first", {c}));
      }
    }
    for (size_t at : kOldestHeaderBlocks) {
      if (!SystemBlock(GetBe16(page.data() + kOldestInfoHeader + at), "a block the information page keeps", why)) {
        return std::nullopt;
      }
    }
    std::vector<uint32_t> winInfo;
    if (!TakeTableBlocks(page.data(), tables, winInfo, why)) return std::nullopt;
    // the list ends with an erased or a cleared word, as on the newer information pages
    if (const uint16_t next = 2 * tables < kOldestInfoFill ? GetBe16(page.data() + 2 * tables) : kNoBlock16;
        next != kNoBlock16 && next != 0) {
      return fail(FormatText("the information page lists more W.Tables than the boot record's %u", {tables}));
    }

    SystemMap map;
    std::vector<uint32_t> entries;
    std::vector<Unit> working;
    for (uint32_t t = 0; t < tables; ++t) {
      const uint32_t w = winInfo[t];
      const std::string what = FormatText("W.Table %u", {t});
      if (!SystemBlock(w, what, why)) return std::nullopt;
      const Tag tag{kWinInfoTag.t0, 0, 0, static_cast<uint8_t>(t), static_cast<uint8_t>(t ^ kWinInfoTag.t0)};
      if (!ReadPage(w, 0, page) || !HasTag(Spare(page), tag)) {
        return fail(FormatText("W.Table %u: block %u holds no W.Table %u", {t, w, t}));
      }
      const auto trailer = page.begin() + kOldestTrailer;
      if (!std::equal(trailer, trailer + kOldestTrailerSize, trailer + kOldestTrailerSize)) {
        return fail(FormatText("W.Table %u: the trailer's two copies differ", {t}));
      }
      for (size_t at : kOldestTrailerSpares) working.push_back(Unit{GetBe16(page.data() + kOldestTrailer + at)});
      if (f_.chip == kOldestAddressChip) {
        // a block address: the CE map's chip select in the top byte, the block's first page below
        const uint32_t address = GetBe32(page.data() + kOldestTrailer + kOldestTrailerAddress);
        const uint32_t select = address >> 24, first = address & 0xFFFFFF;
        if (select < f_.ces && first % g_.pagesPerBlock == 0 && first / g_.pagesPerBlock < g_.blocks) {
          working.push_back(Unit{select * g_.blocks + first / g_.pagesPerBlock});
        }
      }
      const uint32_t count = t + 1 < tables ? kTableEntries : last;
      if (!TakeTableEntries(page.data(), t, count, entries, why)) return std::nullopt;
    }
    for (uint32_t e : entries) map.tables.push_back(Unit{e});
    for (size_t l = 0; l < map.tables.size(); ++l) {
      if (!DataUnit(map.tables[l], FormatText("logical block %u", {l}), why)) return std::nullopt;
    }

    // the spare list on the boot block's later pages, up to its first 0xFFFF
    bool ended = false;
    const uint32_t sectorsPerPage = g_.SectorsPerPage();
    for (uint32_t sector = kOldestListFirstSector; !ended && sector < g_.SectorsPerBlock(); sector += kOldestListStepSectors) {
      const bool read = ReadPage(boot.block, sector / sectorsPerPage, page);
      if (read && AllErased(page)) break;  // the list ended with the page before
      if (!read || !HasTag(Spare(page), kBootTag)) {
        return fail(FormatText("the boot block holds no spare list page at sector %u", {sector}));
      }
      for (uint32_t i = 0; i < kOldestListEntries; ++i) {
        const uint16_t e = GetBe16(page.data() + 2 * i);
        if (e == kNoBlock16) {
          ended = true;
          break;
        }
        Unit u{e};
        if (!DataUnit(u, FormatText("spare entry %u", {map.spares.size()}), why)) return std::nullopt;
        map.spares.push_back(u);
      }
    }
    for (const Unit& u : working) {
      if (u.a == kNoBlock16) continue;
      if (!DataUnit(u, FormatText("working block %u", {u.a}), why)) return std::nullopt;
      map.spares.push_back(u);
    }
    const uint64_t mapped = uint64_t{map.tables.size()} * g_.SectorsPerBlock();
    if (boot.capacity > mapped) {
      return fail(FormatText("the boot record gives %u sectors, the W.Tables map %u", {boot.capacity, mapped}));
    }
    map.capacity = boot.capacity;
    map.formatTag = [](std::span<const uint8_t> spare, uint32_t logical) {
      return HasTag(spare, OldestDataTag(logical / kTableEntries, logical % kTableEntries));
    };
    return map;
  }

 private:
  static bool SharesChipCode(uint8_t chip) {
    return std::find(std::begin(kSharingChips), std::end(kSharingChips), chip) != std::end(kSharingChips);
  }
  static bool KeepsPageMap(uint8_t chip) {
    return std::find(std::begin(kPageMapChips), std::end(kPageMapChips), chip) != std::end(kPageMapChips);
  }

  // A copy counts once another copy bears it out: a single signed copy may be a torn write.
  static const uint8_t* TrustedRecord(const uint8_t* data) {
    for (size_t i = 0; i < kRecordCopies; ++i) {
      const uint8_t* copy = data + i * kRecordSize;
      if (!std::equal(std::begin(kRecordSignature), std::end(kRecordSignature), copy)) continue;
      for (size_t j = i + 1; j < kRecordCopies; ++j) {
        if (std::equal(copy, copy + kRecordSize, data + j * kRecordSize)) return copy;
      }
    }
    return nullptr;
  }

  bool EvenSlot(uint32_t block) const { return At(f_, block).ce % 2 == 0; }

  // Usable for the firmware's own tables: on the flash, good, not in use for anything else. On
  // the twins a system block is the lane-A block of a pair whose lane-B block stays unused.
  bool SystemBlock(uint32_t block, const std::string& what, std::string* why) {
    std::vector<uint32_t> blocks{block};
    if (f_.interleaved && block < Total() && EvenSlot(block)) blocks.push_back(LaneB(f_, block));
    for (uint32_t b : blocks) {
      if (!ledger_.ClaimSystem(b, what, why, /*refuseBad=*/true)) return false;
    }
    return true;
  }

  bool LaneA(uint32_t block, const std::string& what, std::string* why) {
    if (!f_.interleaved || (block < Total() && EvenSlot(block))) return true;
    *why = FormatText("%s: block %u is no block of an even CE slot", {what, block});
    return false;
  }

  // The twins' lanes: a block of an even CE slot and one of the next slot; the format pairs
  // blocks at the same place until a bad block puts one lane ahead, so the places may differ.
  bool PairOk(const Unit& u, const std::string& what, std::string* why) {
    if (u.a < Total() && u.b < Total() && (u.a < NormalBlocks(f_)) == (u.b < NormalBlocks(f_)) && EvenSlot(u.a) &&
        At(f_, u.b).ce == At(f_, u.a).ce + 1) {
      return true;
    }
    *why = FormatText("%s %u/%u is no pair of a block of an even CE slot and one of the next slot", {what, u.a, u.b});
    return false;
  }

  bool DataUnit(const Unit& u, const std::string& what, std::string* why) {
    if (f_.interleaved && !PairOk(u, what, why)) return false;
    return ledger_.ClaimData(u, f_.interleaved, what, why);
  }

  const FlashPort& f_;
  const NandGeometry& g_;
  BlockLedger ledger_;
};

BootOutcome Boot7x8x(const FlashPort& flash) {
  BootOutcome out;
  Decoder decoder(flash);
  auto boot = decoder.FindBoot();
  if (!boot) return out;
  out.found = true;
  std::string why;
  const bool oldest = flash.chip >= kFirstOldestChip && flash.chip <= kLastOldestChip;
  auto map = oldest ? decoder.DecodeOldest(*boot, &why) : decoder.Decode(*boot, &why);
  if (!map) {
    out.refusal = FormatText("system area at block %u refused: %s", {boot->block, why});
    return out;
  }
  out.firmware = MakeTableFirmware(flash, std::move(*map), kRecords7x8x, DataPathLayout{}, &why);
  if (!out.firmware) out.refusal = FormatText("system area at block %u refused: %s", {boot->block, why});
  return out;
}

}  // namespace fw7x8x
}  // namespace

std::span<const FirmwareFamily> FirmwareFamilies7x8x() {
  using fw7x8x::Boot7x8x;
  using fw7x8x::PowerUpRam7x8x;
  using fw7x8x::PowerUpRamOldest;
  // chip codes without a format of their own (0x73, 0x79-0x80, 0x89) keep no system area
  static const FirmwareFamily kFamilies[] = {
      {0x32, 0x33, &PowerUpRamOldest, &Boot7x8x},
      {0x60, 0x62, &PowerUpRam7x8x, &Boot7x8x},
      {0x70, 0x72, &PowerUpRam7x8x, &Boot7x8x},
      {0x74, 0x78, &PowerUpRam7x8x, &Boot7x8x},
      {0x81, 0x88, &PowerUpRam7x8x, &Boot7x8x},
      {0x8A, 0x8A, &PowerUpRam7x8x, &Boot7x8x},
  };
  return kFamilies;
}

}  // namespace zql::flashsim
