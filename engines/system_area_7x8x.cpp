/*
 * Builds the tagged system pages and the SYSBOOT record in memory. Page encoders start from
 * TaggedPage and overwrite parts of its data area; the zeroFill argument sets the spare fill and,
 * on some pages, data bytes too. For SYSBOOT, an engine class maps to a column, ComputeDpll78
 * turns the settings into values of the kind the record reads from in.dpll, and
 * EncodeSysbootRecord lays out the bytes with the help of the two option-byte functions. The DPLL
 * values must be settled first, since option byte B depends on enableByte. EncodeSysbootPage then
 * repeats the finished record.
 */
#include "engines/system_area_7x8x.h"

#include <algorithm>

#include "platform/bytes.h"

namespace zql::engines::sa78 {
namespace {

constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kZero = 0;
constexpr uint8_t kTagMark = 0xF0;
constexpr uint8_t kDataTagT2 = 0xFF;
constexpr uint8_t kDataTagT3 = 0;

// W.Table page.
constexpr size_t kEntriesBytes = kWTableEntries * 2;  // 0-1023
constexpr size_t kGapEnd = 1536;                      // 1024-1535
constexpr size_t kTrailer = 1536;
// The kTrailer offsets from here on count from byte 1536 of the page, so the header block at 467
// is page byte 2003.
constexpr size_t kTrailerHeaderPairs = 450;
constexpr size_t kTrailerZero462 = 462;
constexpr size_t kTrailerZero465 = 465;
constexpr size_t kTrailerHeaderBlock = 467;
constexpr size_t kTrailerZero476 = 476;
constexpr size_t kTrailerId14Block = 478;
constexpr size_t kTrailerZero496 = 496;

// Spare-list page.
constexpr size_t kListCount = 2;
constexpr size_t kListFatCandidates = 12;
constexpr size_t kListFatTable = 46;
constexpr size_t kListHeaderBytes = 64;
constexpr size_t kListHeaderCopies = 8;

// SYSBOOT record.
constexpr uint8_t kSignature[] = {0x5A, 0xA5, 0xA5, 0x5A};
constexpr size_t kRecZero4 = 4;
constexpr size_t kRecCapacity = 8;
constexpr size_t kRecReservedBlock = 12;
constexpr size_t kRecDirc = 14;
constexpr size_t kRecWorkaroundLoops = 16;
constexpr size_t kRecZero20 = 20;
constexpr size_t kRecTables = 21;
constexpr size_t kRecLastPairs = 22;
constexpr size_t kRecExtendedBlocks = 24;
constexpr size_t kRecRamCeCount = 30;
constexpr size_t kRecRam400 = 31;
constexpr size_t kRecDpllLow = 32;
constexpr size_t kRecTiming = 33;
constexpr size_t kRecInfoBlock = 34;
constexpr size_t kRecAlignment = 36;
constexpr size_t kRec38 = 38;
constexpr size_t kRec39 = 39;
constexpr size_t kRecCeTiming = 40;
constexpr size_t kRec41 = 41;
constexpr size_t kRecZero42 = 42;
constexpr size_t kRecChipCode = 43;
constexpr size_t kRecOptionB = 44;
constexpr size_t kRecDpllByte = 45;
constexpr size_t kRecSpareList = 46;
constexpr size_t kRecDpllHigh = 48;
constexpr size_t kRecOptionC = 50;
constexpr size_t kRecInterleave = 51;
// Chip codes 0x60-0x62: one controller code for all three, and option byte B's own base values.
constexpr uint8_t k6xControllerCode = 0x14;
constexpr uint8_t k6xOptionBase = 0x90, k6xFewCes = 0x94, k6xManyCes = 0x98;
constexpr uint8_t kDircMark = 0xFE;
constexpr uint8_t kWorkaroundChip = 0x8A;

constexpr uint16_t kDpllWordReplaced = 66;
constexpr uint16_t kDpllWordReplacement = 360;
constexpr uint8_t kDpllByteReplacement = 36;
constexpr uint8_t kCeTimingAuto = 0xFF;
constexpr uint32_t kId3None = 0xFFFF;

// Tells the two columns that share the 16-bit pair count, the high DPLL byte and the CE-count
// timing from the others.
bool FirstPair(SysbootColumn c) { return c == SysbootColumn::C9915 || c == SysbootColumn::C9934; }

}  // namespace

// t4 must be the XOR of t0 to t3; it is taken as given.
SpareTag Tag(uint8_t t0, uint8_t t1, uint8_t t2, uint8_t t3, uint8_t t4) { return {t0, t1, t2, t3, t4, kTagMark}; }

SpareTag FatBlockTag(uint8_t k) { return Tag(k, 0, 0, 0, k); }

// The check byte folds in the fixed FF and 00 of the third and fourth bytes: pair 300 gives 01 2C
// FF 00 and the check byte D2.
SpareTag DataBlockTag(uint16_t pairIndex) {
  const auto t0 = static_cast<uint8_t>(pairIndex >> 8);
  const auto t1 = static_cast<uint8_t>(pairIndex);
  return Tag(t0, t1, kDataTagT2, kDataTagT3, static_cast<uint8_t>(t0 ^ t1 ^ 0xFF));
}

bool ZeroFilledPages(EngineClass c) {
  return c == EngineClass::C992m || c == EngineClass::C992mP || c == EngineClass::C871_6X || c == EngineClass::C9933B || c == EngineClass::C9933Bp ||
         c == EngineClass::C9913A || c == EngineClass::C9913AP;
}

// The buffer is not initialised, so the two fills together must cover it whole. The tags go in
// last because the spare fill would wipe them.
PageBuffer TaggedPage(uint8_t dataFill, const SpareTag& tag, uint8_t spareFill) {
  PageBuffer p;
  std::fill_n(p.begin(), kSpareOffset, dataFill);
  std::fill(p.begin() + kSpareOffset, p.end(), spareFill);
  for (size_t area = 0; area < kSpareAreas; ++area)
    std::copy(tag.begin(), tag.end(), p.begin() + kSpareOffset + area * kSpareAreaStride);
  return p;
}

namespace {
uint8_t Fill(bool zeroFill) { return zeroFill ? kZero : kErased; }
}  // namespace

PageBuffer EncodeInfoPage(std::span<const uint16_t> tableBlocks, bool zeroFill, std::span<const uint16_t> dircBlocks) {
  PageBuffer p = TaggedPage(Fill(zeroFill), kInfoTag, Fill(zeroFill));
  // When a second list is given, the table blocks must end where it starts, at kInfoDircAt;
  // otherwise they may use the whole data area. Blocks that do not fit are dropped in both lists,
  // which keeps the tags behind the data intact.
  const size_t tableRoom = (dircBlocks.empty() ? kSpareOffset : kInfoDircAt) / 2;
  for (size_t k = 0; k < tableBlocks.size() && k < tableRoom; ++k) PutBe16(p.data() + 2 * k, tableBlocks[k]);
  for (size_t k = 0; k < dircBlocks.size() && kInfoDircAt + 2 * k + 2 <= kSpareOffset; ++k)
    PutBe16(p.data() + kInfoDircAt + 2 * k, dircBlocks[k]);
  return p;
}

PageBuffer EncodeWTablePage(std::span<const uint16_t, kWTableEntries> entries, const WTableTrailer& trailer,
                            bool zeroFill) {
  // The data area starts as 0xFF whatever zeroFill says. That flag decides only the spare bytes
  // and the gap at 1024-1535, so trailer bytes without a field stay 0xFF on every engine.
  PageBuffer p = TaggedPage(kErased, kWTableTag, Fill(zeroFill));
  uint8_t* d = p.data();
  for (size_t i = 0; i < kWTableEntries; ++i) PutBe16(d + 2 * i, entries[i]);
  std::fill(d + kEntriesBytes, d + kGapEnd, Fill(zeroFill));
  uint8_t* t = d + kTrailer;
  for (size_t i = 0; i < trailer.headerPairs.size(); ++i) PutBe16(t + kTrailerHeaderPairs + 2 * i, trailer.headerPairs[i]);
  t[kTrailerZero462] = 0;
  // Two bytes, 465 and 466, directly in front of the header block number.
  PutBe16(t + kTrailerZero465, 0);
  PutBe16(t + kTrailerHeaderBlock, trailer.headerBlock);
  PutBe16(t + kTrailerZero476, 0);
  PutBe16(t + kTrailerId14Block, trailer.id14Block);
  t[kTrailerZero496] = 0;
  return p;
}

PageBuffer EncodeSpareListPage(const std::array<uint16_t, kFatCandidates>& fatCandidates, uint16_t fatTableBlock,
                               std::span<const uint16_t> blocks) {
  PageBuffer p = TaggedPage(kZero, kSpareListTag, kZero);
  uint8_t* d = p.data();
  // The stored count and the entry loop use the same capped number, so the count never promises
  // more blocks than the page holds.
  const size_t listed = std::min(blocks.size(), kMaxSpareListBlocks);
  PutBe16(d + kListCount, static_cast<uint16_t>(listed));
  for (size_t i = 0; i < kFatCandidates; ++i) PutBe16(d + kListFatCandidates + 2 * i, fatCandidates[i]);
  PutBe16(d + kListFatTable, fatTableBlock);
  // The copies are taken from the first 64 bytes, so the count, the candidates and the table block
  // must all be written before this. The block entries follow afterwards and are not part of the
  // copied header.
  for (size_t c = 1; c < kListHeaderCopies; ++c) std::copy_n(d, kListHeaderBytes, d + c * kListHeaderBytes);
  for (size_t i = 0; i < listed; ++i) PutBe16(d + kSpareListEntriesAt + 2 * i, blocks[i]);
  return p;
}

PageBuffer EncodeFatBlockPage(uint8_t k, bool zeroFill) { return TaggedPage(kErased, FatBlockTag(k), Fill(zeroFill)); }

PageBuffer EncodeFatTablePage(bool zeroFill) { return TaggedPage(kErased, kFatTableTag, Fill(zeroFill)); }

// Takes entries two at a time and stops at the first pair with a missing block, so nothing behind
// a gap is tagged. An odd `count` still takes in the partner of its last entry if the span has
// one: a count of 5 can yield pairs 0, 1 and 2. The pair index is local to this table.
std::vector<WTableDataTag> TagWTableBlocks(std::span<const uint16_t> entries, uint32_t count) {
  std::vector<WTableDataTag> tags;
  for (size_t i = 0; i < count && i + 1 < entries.size(); i += 2) {
    if (entries[i] == kNoBlock78 || entries[i + 1] == kNoBlock78) break;
    tags.push_back({entries[i], entries[i + 1], static_cast<uint16_t>(i / 2)});
  }
  return tags;
}

PageBuffer EncodeDataBlockTagPage(uint16_t pairIndex, bool zeroFill) {
  return TaggedPage(kErased, DataBlockTag(pairIndex), Fill(zeroFill));
}

// Doubles every byte of the single page, tag included: byte k goes to 2k and 2k + 1, so both lanes
// carry the same page.
PagePairBuffer EncodeLaneTagPagePair(uint16_t pairIndex, bool zeroFill) {
  const PageBuffer lane = EncodeDataBlockTagPage(pairIndex, zeroFill);
  PagePairBuffer pair{};
  for (size_t k = 0; k < pair.size() / 2; ++k) {
    pair[2 * k] = lane[k];
    pair[2 * k + 1] = lane[k];
  }
  return pair;
}

// The first option set wins, in the order tested. Starting at n = 0, toshibaInterleave2 gives 0,
// 1, 2, 3, 6, 7, 10, 11; toshibaAbl gives 2, 3, 6, 7, 10, 11; planeOption gives the odd pages 1,
// 3, 5; with none set, each entry maps to itself.
PageMap ChoosePageMap78(const PageMapChoice& c) {
  PageMap map{};
  for (size_t n = 0; n < kPageMapEntries; ++n) {
    size_t page = n;
    if (c.toshibaInterleave2) {
      page = n < 2 ? n : 4 * (n / 2) - 2 + n % 2;
    } else if (c.toshibaAbl) {
      page = 4 * (n / 2) + 2 + n % 2;
    } else if (c.planeOption) {
      page = 2 * n + 1;
    }
    map[n] = static_cast<uint8_t>(page);
  }
  return map;
}

// The map replaces the first data bytes; the rest stay 0xFF. The tag is the same one the SYSBOOT
// page carries.
PageBuffer EncodeBootPage1(const PageMap& map, bool zeroFill) {
  PageBuffer p = TaggedPage(kErased, kBootTag, Fill(zeroFill));
  std::copy(map.begin(), map.end(), p.begin());
  return p;
}

// Classes not listed fall into the C9915 column, so a new engine class with another layout needs
// its own case.
SysbootColumn SysbootColumnOf(EngineClass c) {
  switch (c) {
    case EngineClass::C9934Byte:
    case EngineClass::C9934ParallelByte:
      return SysbootColumn::C9934;
    case EngineClass::C9933B:
    case EngineClass::C9933Bp:
      return SysbootColumn::C9933;
    case EngineClass::C992m:
    case EngineClass::C992mP:
      return SysbootColumn::C992;
    case EngineClass::C871_6X:
      return SysbootColumn::C871_6X;
    case EngineClass::C9913A:
    case EngineClass::C9913AP:
      return SysbootColumn::C9913;
    default:
      return SysbootColumn::C9915;
  }
}

Dpll78 ComputeDpll78(SysbootColumn column, const settings::PreFormatOptions& o, uint32_t ces) {
  const bool firstPair = FirstPair(column);  // no ID9 step, the 66 rule, the CE-count timing
  Dpll78 d;
  d.word = o.ID1;
  d.byte = o.ID2;
  uint32_t id3 = o.ID3;
  d.ceTiming = o.ID4;
  d.byte41 = o.ID5;
  // ID6 is the CE count from which the second set of settings applies, and 0 turns the set off.
  // Within the set, each 0 keeps the first value.
  if (o.ID6 != 0 && ces >= o.ID6) {
    if (o.ID7 != 0) d.word = o.ID7;
    if (o.ID8 != 0) d.byte = o.ID8;
    if (!firstPair && o.ID9 != 0) id3 = o.ID9;
    if (o.ID10 != 0) d.ceTiming = o.ID10;
    if (o.ID11 != 0) d.byte41 = o.ID11;
  }
  // Runs after the override so that a 66 from either ID1 or ID7 is caught; the byte is replaced
  // along with the word.
  if (firstPair && d.word == kDpllWordReplaced) {
    d.word = kDpllWordReplacement;
    d.byte = kDpllByteReplacement;
  }
  d.enableByte = static_cast<uint8_t>(id3);
  // Without this, the truncated 0xFFFF would leave 0xFF, which counts as enabled in option byte B.
  if (column == SysbootColumn::C9934 && id3 == kId3None) d.enableByte = 0;
  // 0xFF asks for a value by CE count. The first pair gets 5 for up to one, 6 for two or three and
  // 7 from four on; the other columns get 7 throughout.
  if (d.ceTiming == kCeTimingAuto) d.ceTiming = !firstPair ? 7 : ces <= 1 ? 5 : ces <= 3 ? 6 : 7;
  d.logEnable = firstPair && o.ID3 != kId3None && (o.ID3 & 0xFF) != 0;
  // Goes back to ID3 itself, so an ID9 taken over above has no effect on this column's enable
  // byte.
  if (column == SysbootColumn::C871_6X) d.enableByte = static_cast<uint8_t>(o.ID3);
  return d;
}

// Bits 2-4 hold the base: a nonzero id0Mode puts its low two bits under a set bit 4, so modes 1, 2
// and 3 give 20, 24 and 28, the same values the CE count picks otherwise. The flags are then ORed
// in without touching those bits.
uint8_t OptionByteB(const SysbootInputs& in) {
  uint8_t b;
  if (in.column == SysbootColumn::C871_6X) {
    b = in.id0Mode != 0 ? static_cast<uint8_t>(k6xOptionBase | ((in.id0Mode & 3) << 2))
        : in.ces < 3    ? k6xFewCes
                        : k6xManyCes;
  } else if (in.id0Mode != 0) {
    b = static_cast<uint8_t>(((in.id0Mode & 3) | 4) << 2);
  } else {
    const bool fiveCes = FirstPair(in.column) || (in.column == SysbootColumn::C9933 && in.parallel);
    b = in.ces < 3 ? 20 : (fiveCes && in.ces >= 5) ? 28 : 24;
  }
  // The C871_6X base values already contain this bit, whatever toshibaAbl says.
  if (!in.toshibaAbl && in.column != SysbootColumn::C871_6X) b |= 0x80;
  if (in.id13) b |= 0x01;
  // C9934 looks at the lowest bit alone, so a setting of 2 counts as off there and as on for the
  // other columns.
  const bool id14 = in.column == SysbootColumn::C9934 ? (in.id14 & 1) != 0 : in.id14 != 0;
  if (id14) b |= 0x02;
  if (in.column != SysbootColumn::C9915 && in.dpll.enableByte != 0) b |= 0x20;  // C9913 too
  return b;
}

// Most bits are active low: they are set when the feature is absent. A cache program that is not
// switched off therefore sets 0x10, and missing multi-plane support sets 0x20. C992 and C871_6X
// keep 0xFF.
uint8_t OptionByteC(const SysbootInputs& in) {
  uint8_t c = kErased;
  switch (in.column) {
    case SysbootColumn::C9915:
      c = in.id23 != 0 ? 0xCF : 0x8F;
      if (!in.cacheProgramOff) c |= 0x10;
      if (!in.multiPlane) c |= 0x20;
      break;
    case SysbootColumn::C9934:
      c = in.parallel ? 0x81 : 0x01;
      if (in.id23 != 0) c |= 0x40;
      if (!in.extendedBlocks) c |= 0x02;
      if (!in.optionBit4) c |= 0x04;
      if (!in.optionBit5) c |= 0x08;
      if (!in.cacheProgramOff) c |= 0x10;
      if (!in.multiPlane) c |= 0x20;
      break;
    case SysbootColumn::C9933:
      // Bits 4 and 5 are already set in this base, so the cache program and multi-plane inputs
      // play no part here.
      c = 0xF1;
      if (!in.extendedBlocks) c |= 0x02;
      if (!in.optionBit4) c |= 0x04;
      if (!in.optionBit5) c |= 0x08;
      break;
    case SysbootColumn::C9913:
      c = in.programOption ? 0xCE : 0xCF;
      if (!in.cacheProgramOff) c |= 0x10;
      if (!in.multiPlane) c |= 0x20;
      break;
    case SysbootColumn::C992:
    case SysbootColumn::C871_6X:
      break;
  }
  return c;
}

SysbootRecord EncodeSysbootRecord(const SysbootInputs& in) {
  SysbootRecord r;
  // Bytes that no field below writes stay 0xFF, among them those skipped by the column conditions.
  r.fill(kErased);
  uint8_t* p = r.data();
  // Chip code 0x75 lays its record out as the C9933 column (its option byte C apart), chip codes
  // 0x60-0x62 as the C992 column (the bytes they leave erased apart).
  const SysbootColumn col = in.column == SysbootColumn::C9913     ? SysbootColumn::C9933
                            : in.column == SysbootColumn::C871_6X ? SysbootColumn::C992
                                                                  : in.column;
  std::copy(std::begin(kSignature), std::end(kSignature), p);
  PutBe32(p + kRecZero4, 0);
  PutBe32(p + kRecCapacity, in.capacitySectors);
  PutBe16(p + kRecReservedBlock, in.reservedBlock);
  if (col == SysbootColumn::C9934 && in.globalDirc) p[kRecDirc] = kDircMark;
  if (col == SysbootColumn::C9934 && !in.parallel && in.chipCode == kWorkaroundChip) p[kRecWorkaroundLoops] = in.id26;
  p[kRecZero20] = 0;
  p[kRecTables] = in.tables;
  if (FirstPair(col)) {
    PutBe16(p + kRecLastPairs, in.lastTablePairs);
  } else {
    p[kRecLastPairs] = 0;
    // The low byte of the pair count: 1000 data blocks are 500 pairs, stored as 244.
    p[kRecLastPairs + 1] = static_cast<uint8_t>(in.dataBlocks / 2);
  }
  if (col == SysbootColumn::C9934 || col == SysbootColumn::C9933) {
    PutBe16(p + kRecExtendedBlocks, in.extendedAreaBlocks[0]);
    PutBe16(p + kRecExtendedBlocks + 2, in.extendedAreaBlocks[1]);
  }
  p[kRecRamCeCount] = in.ramCeCountByte;
  p[kRecRam400] = in.ramByte400;
  p[kRecDpllLow] = static_cast<uint8_t>(in.dpll.word);
  p[kRecTiming] = TimingByte(in.dpll.byte);
  PutBe16(p + kRecInfoBlock, in.infoBlock);
  uint16_t pagesFactor = 32;
  if (col == SysbootColumn::C9934 || (col == SysbootColumn::C9933 && in.chipCode == 0x76)) pagesFactor = 16;
  // Stored modulo 65536, and 0 without id13. With 128 pages, a factor of 32 and an alignment of
  // 1024 it is 4096 - 1024 = 3072.
  PutBe16(p + kRecAlignment, in.id13 ? static_cast<uint16_t>(in.pagesPerBlock * pagesFactor - in.clusterAlignment) : 0);
  p[kRec38] = FirstPair(col) ? 1 : 0;
  p[kRec39] = 1;
  p[kRecCeTiming] = in.dpll.ceTiming;
  p[kRec41] = in.dpll.byte41;
  p[kRecZero42] = 0;
  p[kRecChipCode] = col == SysbootColumn::C992 && (in.chipCode == 0x77 || in.chipCode == 0x78) ? 0x72 : in.chipCode;
  // Both option functions read in.column, not the folded `col`, which is how C9913 and C871_6X
  // keep their own rules inside a shared layout.
  p[kRecOptionB] = OptionByteB(in);
  p[kRecDpllByte] = in.dpll.byte;
  PutBe16(p + kRecSpareList, in.spareListBlock);
  // The high half of the word whose low half is at byte 32: 360 is stored as 0x68 there and 0x01
  // here. Other columns leave this byte 0xFF.
  if (FirstPair(col)) p[kRecDpllHigh] = static_cast<uint8_t>(in.dpll.word >> 8);
  p[kRecOptionC] = OptionByteC(in);
  p[kRecInterleave] = col == SysbootColumn::C992 && !in.toshibaAbl ? kErased : in.interleaveValue;
  // Must come last, as it blanks bytes the shared C992 layout has just written: 32, 33, 45, 36-41
  // and 48-51. The 0 at byte 42 and option byte B at 44 survive. The test needs in.column because
  // `col` no longer tells this column from C992.
  if (in.column == SysbootColumn::C871_6X) {
    for (size_t at : {kRecDpllLow, kRecTiming, kRecDpllByte}) p[at] = kErased;
    std::fill(p + kRecAlignment, p + kRecZero42, kErased);
    std::fill(p + kRecDpllHigh, p + kRecInterleave + 1, kErased);
    p[kRecChipCode] = k6xControllerCode;
  }
  return r;
}

PageBuffer EncodeSysbootPage(const SysbootRecord& record, bool zeroFill) {
  PageBuffer p = TaggedPage(kErased, kBootTag, Fill(zeroFill));
  // Copies stand back to back from byte 0; data bytes after the last one stay 0xFF.
  for (size_t c = 0; c < kSysbootCopies; ++c) std::copy(record.begin(), record.end(), p.begin() + c * kSysbootBytes);
  return p;
}

}  // namespace zql::engines::sa78
