/*
 * Builds the 512-byte system pages of the two small-page controllers in memory and does the
 * arithmetic that sizes them; no state is kept between calls. Each encoder starts from
 * MakeSmallPage, which lays down the fill and the tag, then writes only the fields that differ
 * from that fill. Pages holding a short record end with RepeatRecord, so every field must be in
 * place before that call. The block budget feeds the table count and the relink quota, while
 * ListPageAt and the SYSBOOT list bytes count list pages in the same steps of two.
 */
#include "engines/system_area_4x5x.h"

#include <algorithm>

#include "engines/engine_family.h"
#include "platform/bytes.h"

namespace zql::engines {
namespace {

constexpr uint16_t kNoEntry = 0xFFFF;

// Budgets.
constexpr uint32_t kBudgetUnitBlocks = 512;
// Per budget unit of 512 blocks: the bad blocks that cost nothing, how much of that each 512 bad
// blocks take away, and the blocks that count towards data.
constexpr uint32_t kHalfAllowanceUnit = 2, kHalfAllowanceBad = 2, kHalfBase = 500;
constexpr uint32_t kFullAllowanceUnit = 12, kFullAllowanceBad = 4, kFullBase = 492;
constexpr uint32_t k5xBudgetBlocks = 1024;
constexpr uint32_t k5xLargeTotal = 3072, k5xLargeShare = 245, k5xSmallShare = 230;
constexpr uint32_t kQuotaMax = 32, kQuotaPerTable = 5;

// W.Table pages.
constexpr uint8_t kTagWTable = 0x10;
constexpr size_t kEntriesPerPage = 256;
constexpr size_t kTrailerSlots = 64;  // bytes 0-63 stay 0xFF
constexpr size_t kTrailerExtra = 448;
constexpr size_t kTrailerSpareAddress = 456;
constexpr size_t kTrailerSpareCopies = 3;
constexpr size_t kTrailerZeroFrom = 477;
constexpr size_t kTrailer5xSlots = 256;
constexpr size_t kTrailer5xExtra = 450;
constexpr size_t kTrailer5xZero = 496;

// Info page.
constexpr uint8_t kTagInfoPage = 0x40;
constexpr size_t kInfoHalf = 256;

// Relink header.
constexpr uint8_t kTagRelinkHeader = 0x20;
constexpr size_t kHeader4xBytes = 32;
constexpr size_t kHeader5xBytes = 64;
// Byte 12 onwards differs between the two headers. The 32-byte one has addresses at 12 and 16 and
// three 4-byte unit entries at 20-31; the 64-byte one has 17 two-byte candidates at 12-45 and the
// table group at 46.
constexpr size_t kHeaderFull = 2, kHeaderReferenced = 4, kHeaderMerged = 6, kHeaderFree = 10;
constexpr size_t kHeaderO = 12, kHeaderT = 16, kHeaderFreeEntries = 20;
constexpr size_t kHeaderFatCandidates = 12, kHeaderFatTable = 46;  // 48-63 stay 0

// List pages.
constexpr uint8_t kTagList = 0x80;
constexpr uint8_t kListFullGroups = 0x0F, kListRelink = 0xF0, kListFreeUnits = 0xFF;
constexpr uint32_t kFirstBootListPage = 7;
constexpr uint32_t kFirstKListPage = 1;
constexpr uint32_t kListPagesBeforeGroups = 3;

// SYSBOOT record.
constexpr uint8_t kTagSysboot = 0x80;
constexpr std::array<uint8_t, 4> kSysbootSignature = {0x5A, 0xA5, 0xA5, 0x5A};
constexpr size_t kSbCapacity = 8, kSbE = 12, kSbU = 16, kSbZero20 = 20, kSbTables = 21, kSbLastTable = 22;
constexpr size_t kSbK = 24, kSbHasFull = 28, kSbF = 29, kSbRam17 = 30, kSbRam16 = 31;
constexpr size_t kSbInfo = 34, kSbW = 38, kSbZero42 = 42, kSbKind = 43, kSbMode = 44;
constexpr size_t kSbV = 46, kSbListPages = 50;  // 32-33, 45 and 51-63 stay 0xFF
constexpr uint8_t kSbKindValue = 6;
constexpr uint8_t kListsBase = 7;
// 48 local slots plus 127, so that dividing by the 128 entries of a page rounds up.
constexpr uint32_t kListsRoundUp = 175;

// t4 is a check byte that is not computed here: callers must pass the XOR of t0 to t3.
SmallTag Tag(uint8_t t0, uint8_t t1, uint8_t t2, uint8_t t3, uint8_t t4) { return {t0, t1, t2, t3, t4, kSystemTagMark}; }

// b must not be 0, and a + b - 1 must fit in 32 bits.
uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

void PutAddress(uint8_t* p, uint32_t pageAddress) {
  const AddressEntry e = EncodeAddressEntry(pageAddress);
  std::copy(e.begin(), e.end(), p);
}

// Repeats the first `record` data bytes over the whole data area.
void RepeatRecord(SmallPage& page, size_t record) {
  // `record` must divide 512, as 32, 64 and 256 do; otherwise the last copy would run over the tag
  // behind the data.
  for (size_t at = record; at < kSmallPageData; at += record) std::copy_n(page.begin(), record, page.begin() + at);
}

// The fourth byte tells a page in K from one in the boot block. A relink page in K gets 80 F0 00
// 01 and the check byte 71.
SmallTag ListTag(uint8_t kind, bool inK) {
  const uint8_t t3 = inK ? 1 : 0;
  return Tag(kTagList, kind, 0, t3, static_cast<uint8_t>(kTagList ^ kind ^ t3));
}

// Number of the page that follows the full-group pages when these start at page 7 and take every
// second page: 300 groups need two pages, 7 and 9, which gives 11.
uint8_t ListsByte(uint16_t fullGroups) {
  return static_cast<uint8_t>(kListsBase + 2 * CeilDiv(fullGroups, kGroupsPerListPage));
}

// Writes what both record forms share, into the first 64 bytes only. The caller still has to set
// bytes 22-23 and then repeat the record. Without K, bytes 24-27 keep 0xFF.
SmallPage EncodeSysbootCommon(const Sysboot4x5x& in) {
  SmallPage page = MakeSmallPage(kErasedByte, Tag(kTagSysboot, 0, 0, 0, kTagSysboot));
  uint8_t* r = page.data();
  std::copy(kSysbootSignature.begin(), kSysbootSignature.end(), r);
  std::fill_n(r + 4, 4, 0);
  PutBe32(r + kSbCapacity, in.capacity);
  PutAddress(r + kSbE, in.e);
  PutAddress(r + kSbU, in.u);
  r[kSbZero20] = 0;
  r[kSbTables] = in.tables;
  if (in.k) PutAddress(r + kSbK, *in.k);
  const uint8_t f = ListsByte(in.fullGroups);
  r[kSbHasFull] = in.fullGroups ? kListsBase : 0;
  r[kSbF] = f;
  r[kSbRam17] = in.ramByte17;
  r[kSbRam16] = in.ramByte16;
  PutAddress(r + kSbInfo, in.info);
  PutAddress(r + kSbW, in.w);
  r[kSbZero42] = 0;
  r[kSbKind] = kSbKindValue;
  r[kSbMode] = in.modeByte;
  PutAddress(r + kSbV, in.v);
  // Steps on from f past the relink pages, local slots included. With f = 11 and 100 merged
  // entries, (100 + 175) / 128 is 2 pages, so the byte is 15.
  r[kSbListPages] = static_cast<uint8_t>(f + 2 * ((in.mergedCount + kListsRoundUp) / kRelinkEntriesPerPage));
  return page;
}

}  // namespace

SmallPage MakeSmallPage(uint8_t fill, const SmallTag& tag) {
  // The zero initialisation supplies the 0 bytes behind the tag; the fill below covers the data
  // area alone.
  SmallPage page{};
  std::fill_n(page.begin(), kSmallPageData, fill);
  std::copy(tag.begin(), tag.end(), page.begin() + kSmallTagOffset);
  return page;
}

// Bits above the low 24 are dropped. 0x012345 becomes 01 23 45 with the check byte 67.
AddressEntry EncodeAddressEntry(uint32_t pageAddress) {
  const uint8_t a = static_cast<uint8_t>(pageAddress >> 16);
  const uint8_t b = static_cast<uint8_t>(pageAddress >> 8);
  const uint8_t c = static_cast<uint8_t>(pageAddress);
  return {a, b, c, static_cast<uint8_t>(a ^ b ^ c)};
}

// ---- budgets ----

Budget4x5x Budget4x(uint32_t totalBlocks, uint32_t badBlocks, bool halfSizeBlocks, uint32_t unitsPerBlock) {
  // Both divisions round down, so a partial unit of 512 adds nothing to the base. As long as
  // badBlocks does not exceed totalBlocks, x is at most u and the unsigned allowance below cannot
  // wrap.
  const uint32_t u = totalBlocks / kBudgetUnitBlocks;
  const uint32_t x = badBlocks / kBudgetUnitBlocks;
  // Worked at full width: the base passes 16 bits from 134 budget units on.
  const uint32_t allowance = halfSizeBlocks ? kHalfAllowanceUnit * u - kHalfAllowanceBad * x
                                            : kFullAllowanceUnit * u - kFullAllowanceBad * x;
  const uint32_t base = (halfSizeBlocks ? kHalfBase : kFullBase) * u;
  // Bad blocks within the allowance are free and each one beyond it takes a block from the base.
  // With full-size blocks, 2048 in total and 60 bad, the allowance is 48, the base 1968 and the
  // excess 12, leaving 1956 blocks to divide into groups.
  const uint32_t excess = badBlocks > allowance ? badBlocks - allowance : 0;
  Budget4x5x b;
  // The comparison keeps the unsigned subtraction from wrapping; a base used up by bad blocks
  // gives a budget of 0.
  b.dataBlocks = base > excess ? (base - excess) / kPlanesPerGroup : 0;
  b.capacity = b.dataBlocks * unitsPerBlock * kPlanesPerGroup;
  return b;
}

// Each whole 1024 blocks give 245 data blocks from a total of 3072 on and 230 below it: 4096 gives
// 980, 2048 gives 460. The division comes first on purpose, as a partial 1024 must not count.
Budget4x5x Budget5x(uint32_t totalBlocks, uint32_t badBlocks, uint32_t unitsPerBlock) {
  const uint32_t share = totalBlocks >= k5xLargeTotal ? k5xLargeShare : k5xSmallShare;
  const uint32_t base = totalBlocks / k5xBudgetBlocks * share;
  const uint32_t loss = badBlocks / kPlanesPerGroup;
  Budget4x5x b;
  b.dataBlocks = base > loss ? base - loss : 0;
  // Capacity is counted in pairs of data blocks, so an odd last block stays in dataBlocks but adds
  // no sectors.
  b.capacity = b.dataBlocks / 2 * unitsPerBlock * 8;
  return b;
}

uint32_t WTableCount(uint32_t dataBlocks) { return CeilDiv(dataBlocks, kWTableEntries); }

// Spreads the shortfall of full groups evenly over the tables, rounding down. For D = 1000 there
// are 2 tables and 1005 groups wanted; 960 full groups leave 45, so 22 each, and 900 leave 105, so
// 52, cut to 32. The two early returns prevent a division by 0 and an unsigned wrap.
uint32_t RelinkQuota(uint32_t dataBlocks, uint32_t fullGroups) {
  const uint32_t n = WTableCount(dataBlocks);
  if (n == 0) return 0;
  const uint32_t wanted = dataBlocks + kQuotaPerTable * n - kQuotaPerTable;
  if (fullGroups >= wanted) return 0;
  return std::min(kQuotaMax, (wanted - fullGroups) / n);
}

// ---- W.Tables ----

namespace {

// `first` is the table index of the page's first entry, so with 256 the entry 256 lands at byte 0.
// The 256 two-byte entries fill the data area completely.
SmallPage EntryPage(std::span<const uint16_t> entries, size_t first, uint8_t t1) {
  SmallPage page = MakeSmallPage(kErasedByte, Tag(kTagWTable, t1, 0, 0, static_cast<uint8_t>(kTagWTable ^ t1)));
  for (size_t i = 0; i < kEntriesPerPage; ++i)
    PutBe16(page.data() + 2 * i, first + i < entries.size() ? entries[first + i] : kNoEntry);
  return page;
}

// The tag numbers the trailer 2, after entry pages 0 and 1, although it is stored at page 3 of the
// block. Slots past 48 are ignored and unused ones keep 0xFF.
SmallPage TrailerPage(std::span<const RelinkEntry> slots, size_t slotsAt) {
  SmallPage t = MakeSmallPage(kErasedByte, Tag(kTagWTable, 2, 0, 0, kTagWTable ^ 2));
  for (size_t s = 0; s < std::min<size_t>(slots.size(), kLocalRelinkSlots); ++s)
    std::copy(slots[s].begin(), slots[s].end(), t.begin() + slotsAt + kRelinkEntryBytes * s);
  return t;
}

}  // namespace

WTablePages EncodeWTable5x(std::span<const uint16_t> entries, std::span<const RelinkEntry> slots,
                           const std::array<uint16_t, 4>& extra) {
  WTablePages pages{EntryPage(entries, 0, 0), EntryPage(entries, kEntriesPerPage, 1), TrailerPage(slots, kTrailer5xSlots)};
  for (size_t i = 0; i < extra.size(); ++i) PutBe16(pages.trailer.data() + kTrailer5xExtra + 2 * i, extra[i]);
  pages.trailer[kTrailer5xZero] = 0;
  return pages;
}

WTablePages EncodeWTable4x(std::span<const uint16_t> entries, std::span<const RelinkEntry> slots,
                           const std::array<uint16_t, 2>& extra, uint32_t spareAddress) {
  WTablePages pages{EntryPage(entries, 0, 0), EntryPage(entries, kEntriesPerPage, 1), TrailerPage(slots, kTrailerSlots)};
  SmallPage& t = pages.trailer;
  PutBe16(t.data() + kTrailerExtra, extra[0]);
  PutBe16(t.data() + kTrailerExtra + 2, extra[1]);
  // Three equal copies fill bytes 456-467; bytes 468-476 keep 0xFF before the zeros start at 477.
  for (size_t c = 0; c < kTrailerSpareCopies; ++c) PutAddress(t.data() + kTrailerSpareAddress + 4 * c, spareAddress);
  std::fill(t.begin() + kTrailerZeroFrom, t.begin() + kSmallPageData, 0);
  return pages;
}

// Index 300 of table 2 gives 01 2C 02 00 and the check byte 2F.
SmallTag DataTag4x(uint32_t index, uint32_t table) {
  const uint8_t t0 = static_cast<uint8_t>(index >> 8), t1 = static_cast<uint8_t>(index), t2 = static_cast<uint8_t>(table);
  return Tag(t0, t1, t2, 0, static_cast<uint8_t>(t0 ^ t1 ^ t2));
}

// The tag holds the index divided by two, so entries 300 and 301 share 00 96. The low byte takes
// index bits 1-8 and the first byte bits 9-15.
SmallTag DataTag5x(uint32_t index, uint32_t table) {
  const uint8_t t0 = static_cast<uint8_t>((index >> 9) & 0x7F), t1 = static_cast<uint8_t>(index >> 1);
  const uint8_t t2 = static_cast<uint8_t>(table);
  return Tag(t0, t1, t2, 0, static_cast<uint8_t>(t0 ^ t1 ^ t2));
}

SmallPage EncodeInfoPage4x5x(std::span<const uint32_t> tableAddresses) {
  SmallPage page = MakeSmallPage(kErasedByte, Tag(kTagInfoPage, 0, 0, 0, kTagInfoPage));
  // Half a page holds 64 address entries; further tables are left out and unused places stay 0xFF.
  const size_t count = std::min<size_t>(tableAddresses.size(), kInfoHalf / 4);
  for (size_t i = 0; i < count; ++i) PutAddress(page.data() + 4 * i, tableAddresses[i]);
  RepeatRecord(page, kInfoHalf);
  return page;
}

// ---- relink header and list pages ----

uint32_t NeededListPages(uint32_t fullGroups, uint32_t mergedCount, uint32_t freeUnits) {
  // The three pages in front count even without full groups, and the 48 local slots always make at
  // least one relink page. 300 full groups, 100 merged entries and 3 free units need 2 + 3 + 2 + 0
  // = 7 pages.
  const uint32_t groups = fullGroups ? CeilDiv(fullGroups, kGroupsPerListPage) + kListPagesBeforeGroups
                                     : kListPagesBeforeGroups;
  const uint32_t relink = CeilDiv(mergedCount + kLocalRelinkSlots, kRelinkEntriesPerPage);
  const uint32_t units = freeUnits > kFewFreeUnits ? CeilDiv(freeUnits, kUnitsPerListPage) : 0;
  return groups + relink + units;
}

SmallPage EncodeRelinkHeader4x(const RelinkHeader4x& in) {
  SmallPage page = MakeSmallPage(kErasedByte, Tag(kTagRelinkHeader, 0, 0, 0, kTagRelinkHeader));
  uint8_t* r = page.data();
  // Clears the count fields only; bytes 20-31 stay 0xFF until unit addresses go in.
  std::fill_n(r, kHeaderO, 0);
  PutBe16(r + kHeaderFull, in.fullGroups);
  // Both counts include the 48 local slots, so 100 merged entries are stored as 148.
  PutBe16(r + kHeaderReferenced, static_cast<uint16_t>(kLocalRelinkSlots + in.referenced));
  PutBe16(r + kHeaderMerged, static_cast<uint16_t>(kLocalRelinkSlots + in.mergedCount));
  const size_t free = in.freeUnitAddresses.size();
  // The count at byte 10 and the addresses exclude each other: up to 3 units leave the count 0 and
  // fill bytes 20-31, which is all the room before the record ends at 32.
  if (free > kFewFreeUnits) {
    PutBe16(r + kHeaderFree, static_cast<uint16_t>(free));
  } else {
    for (size_t i = 0; i < free; ++i) PutAddress(r + kHeaderFreeEntries + 4 * i, in.freeUnitAddresses[i]);
  }
  PutAddress(r + kHeaderO, in.o);
  PutAddress(r + kHeaderT, in.t);
  RepeatRecord(page, kHeader4xBytes);
  return page;
}

SmallPage EncodeRelinkHeader5x(const RelinkHeader5x& in) {
  SmallPage page = MakeSmallPage(0, Tag(kTagRelinkHeader, 0, 0, 0, kTagRelinkHeader));
  uint8_t* r = page.data();
  PutBe16(r + kHeaderFull, in.fullGroups);
  PutBe16(r + kHeaderReferenced, static_cast<uint16_t>(kLocalRelinkSlots + in.referenced));
  PutBe16(r + kHeaderMerged, static_cast<uint16_t>(kLocalRelinkSlots + in.mergedCount));
  // The page starts as 0, so up to 3 free units leave this count at 0.
  if (in.freeUnits > kFewFreeUnits) PutBe16(r + kHeaderFree, in.freeUnits);
  for (size_t i = 0; i < in.fatCandidates.size(); ++i) PutBe16(r + kHeaderFatCandidates + 2 * i, in.fatCandidates[i]);
  PutBe16(r + kHeaderFatTable, in.fatTableGroup);
  RepeatRecord(page, kHeader5xBytes);
  return page;
}

std::optional<ListPagePlace> ListPageAt(uint32_t index, uint32_t unitsPerBlock) {
  // The comparison guards the unsigned subtraction for blocks of 7 pages or fewer. With 64 units a
  // block, the boot block takes indexes 0-28 at pages 7-63, K takes 29-60 at pages 1-63, and 61
  // has no place.
  const uint32_t inBoot = unitsPerBlock > kFirstBootListPage ? (unitsPerBlock - kFirstBootListPage + 1) / 2 : 0;
  if (index < inBoot) return ListPagePlace{false, kFirstBootListPage + 2 * index};
  const uint32_t inK = unitsPerBlock / 2;
  if (index - inBoot < inK) return ListPagePlace{true, kFirstKListPage + 2 * (index - inBoot)};
  return std::nullopt;
}

SmallPage EncodeFullGroupPage(std::span<const uint16_t> groups, bool inK) {
  SmallPage page = MakeSmallPage(kErasedByte, ListTag(kListFullGroups, inK));
  const size_t count = std::min<size_t>(groups.size(), kGroupsPerListPage);
  for (size_t i = 0; i < count; ++i) PutBe16(page.data() + 2 * i, groups[i]);
  return page;
}

SmallPage EncodeRelinkPage(std::span<const RelinkEntry> entries, bool firstPage, bool inK) {
  SmallPage page = MakeSmallPage(0, ListTag(kListRelink, inK));
  // The first page leaves its first 48 slots at 0, so entries[0] goes to slot 48. The span must
  // begin with this page's own first entry, since no running offset is passed in.
  const size_t firstSlot = firstPage ? kLocalRelinkSlots : 0;
  const size_t count = std::min<size_t>(entries.size(), kRelinkEntriesPerPage - firstSlot);
  for (size_t i = 0; i < count; ++i)
    std::copy(entries[i].begin(), entries[i].end(), page.begin() + kRelinkEntryBytes * (firstSlot + i));
  return page;
}

SmallPage EncodeFreeUnitPage(std::span<const uint32_t> unitAddresses, bool inK) {
  SmallPage page = MakeSmallPage(kErasedByte, ListTag(kListFreeUnits, inK));
  const size_t count = std::min<size_t>(unitAddresses.size(), kUnitsPerListPage);
  for (size_t i = 0; i < count; ++i) PutAddress(page.data() + 4 * i, unitAddresses[i]);
  return page;
}

// ---- SYSBOOT ----

SmallPage EncodeSysboot4x(const Sysboot4x5x& in) {
  SmallPage page = EncodeSysbootCommon(in);
  // A last table that is exactly full is stored as 0; 1000 data blocks give 488.
  PutBe16(page.data() + kSbLastTable, static_cast<uint16_t>(in.dataBlocks % kWTableEntries));
  RepeatRecord(page, kSysbootRecordBytes);
  return page;
}

SmallPage EncodeSysboot5x(const Sysboot4x5x& in) {
  SmallPage page = EncodeSysbootCommon(in);
  page[kSbLastTable] = 0;
  // Keeping the low byte of D / 2 gives the pairs in the last table, as a table holds 256 pairs:
  // 1000 blocks are 500 pairs, stored as 244.
  page[kSbLastTable + 1] = static_cast<uint8_t>(in.dataBlocks / 2);
  RepeatRecord(page, kSysbootRecordBytes);
  return page;
}

uint8_t SysbootModeByte4x(uint32_t ces) { return ces < 3 ? 0x95 : 0x99; }

// The low two bits of id0Mode go to bits 2-3. Without a mode, `ces` picks the same values that
// modes 1 and 2 would give, 0x94 and 0x98.
uint8_t SysbootModeByte5x(uint32_t ces, std::optional<uint8_t> id0Mode, uint8_t chipCode, bool id13) {
  uint8_t v = id0Mode ? static_cast<uint8_t>(0x90 | ((*id0Mode & 3) << 2)) : (ces < 3 ? 0x94 : 0x98);
  if ((chipCode == 0x53 || chipCode == 0x54) && id13) v |= 1;
  return v;
}

SmallTag FatTag5x(uint8_t k) { return Tag(k, 0, 0, 0, k); }
// The check byte is 0 because the two equal pairs cancel out in the XOR.
SmallTag FatTableTag5x() { return Tag(0xFF, 1, 0xFF, 1, 0); }

}  // namespace zql::engines
