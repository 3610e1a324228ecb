/*
 * Computes the block budget and block addresses of a system area and encodes its pages as byte
 * arrays; writing them to flash is left to the caller. Every page encoder starts from MakePage3x,
 * which sets the fill and the tags, and then puts big-endian fields over the fill. Records and
 * trailers that appear more than once are completed first and copied afterwards, so a new field
 * must be set before the copy step.
 */
#include "engines/system_area_3x.h"

#include <algorithm>

#include "engines/engine_family.h"
#include "platform/bytes.h"

namespace zql::engines {
namespace {

constexpr uint16_t kNoBlock = 0xFFFF;
constexpr size_t kSpareAreas[] = {0x800, 0x810, 0x820, 0x830};

// Budget.
constexpr uint32_t kAllowanceUnitBlocks = 512, kAllowancePerUnit = 4;
constexpr uint32_t kShareBlocks = 1024, kSharePerBlocks = 1000;

// Block address.
constexpr uint8_t kCeMapMask = 0x3F;
constexpr uint32_t kDirectCeLimit = 32;
constexpr uint8_t kFlashType6 = 6, kFlashType7 = 7;

// Info page.
constexpr uint8_t kTagInfo3x = 0x40;
constexpr size_t kInfoFfFrom = 200, kInfoFfTo = 232;
constexpr size_t kInfoRecord = 512, kInfoRecordBytes = 32, kInfoRecordEnd = 1024;
constexpr size_t kInfoGood = 2, kInfoG = 12, kInfoH = 16, kInfoL = 20;

// W.Table page.
constexpr uint8_t kTagWTable3x = 0x10;
constexpr size_t kTableEntriesBytes = 1024, kTrailerBytes = 256, kTrailerCopies = 2;
constexpr size_t kTrailerSpareA = 194, kTrailerSpareB = 200, kTrailerAddress = 218;
constexpr size_t kTrailerZeroFrom3x = 237;  // 231-233 stay 0xFF
constexpr size_t kTableZeroFrom = kTableEntriesBytes + kTrailerCopies * kTrailerBytes;
constexpr uint32_t kIndexHighBit = 255;

// SYSBOOT.
constexpr uint8_t kTagSysboot3x = 0x80;
constexpr size_t kSysbootRecordBytes3x = 64;
constexpr std::array<uint8_t, 4> kSignature = {0x5A, 0xA5, 0xA5, 0x5A};
constexpr size_t kSb3xCapacity = 8, kSb3xM = 12, kSb3xZero20 = 20, kSb3xTables = 21, kSb3xLastTable = 22;
constexpr size_t kSb3xRam17 = 30, kSb3xRam16 = 31, kSb3xInfo = 34, kSb3xF = 36, kSb3xZero42 = 42, kSb3xKind = 43;
constexpr size_t kSb3xCes = 44, kSb3xFd = 45, kSb3x52 = 52;  // every other byte 0xFF
constexpr uint8_t kKind = 0x0A, kFewCes = 53, kManyCes = 57, kByte45 = 0xFD, kByte52 = 0x38;
constexpr uint32_t kFewCesBelow = 5;

// The caller supplies t4; in every tag built here it is the XOR of the four bytes before it.
Tag3x MakeTag3x(uint8_t t0, uint8_t t1, uint8_t t2, uint8_t t3, uint8_t t4) { return {t0, t1, t2, t3, t4, kSystemTagMark}; }

}  // namespace

// `fill` covers the data bytes only. The tag goes in last, once into each of the four spare areas,
// because the spare fill would wipe it.
Page3x MakePage3x(uint8_t fill, const Tag3x& tag, bool spareListPage) {
  Page3x page{};
  std::fill_n(page.begin(), kPage3xData, fill);
  std::fill(page.begin() + kPage3xData, page.end(), spareListPage ? 0 : kErasedByte);
  for (size_t area : kSpareAreas) std::copy(tag.begin(), tag.end(), page.begin() + area);
  return page;
}

// Example: 4096 blocks with 40 bad ones have an allowance of 4 * 8 = 32, so 8 bad blocks come off
// the share of 4000 and 3992 remain. Each full 512 bad blocks also lower the allowance by 4. An
// excess above the share gives an empty budget instead of wrapping.
Budget3x ComputeBudget3x(uint32_t totalBlocks, uint32_t badBlocks, uint32_t unitsPerBlock) {
  const uint16_t allowance = static_cast<uint16_t>(kAllowancePerUnit * (totalBlocks / kAllowanceUnitBlocks) -
                                                   kAllowancePerUnit * (badBlocks / kAllowanceUnitBlocks));
  const uint32_t excess = badBlocks > allowance ? badBlocks - allowance : 0;
  const uint32_t share = totalBlocks / kShareBlocks * kSharePerBlocks;
  Budget3x b;
  b.dataBlocks = share > excess ? share - excess : 0;
  b.capacity = b.dataBlocks * unitsPerBlock;
  b.tables = (b.dataBlocks + kTableBlocks3x - 1) / kTableBlocks3x;
  return b;
}

// blocksPerCe must be a power of two, as the mask below takes the block's place within its CE.
// Example: with 2048 blocks per CE, 256 units per block and CE 1 mapped to 3, block 2050 gives
// 0x03000080. A CE beyond the map counts as 0.
uint32_t BlockAddress3x(uint32_t block, const Geometry3x& g) {
  if (g.blocksPerCe == 0) return 0;
  const uint32_t ce = block / g.blocksPerCe;
  const uint32_t d = ce < g.ceMap.size() ? (g.ceMap[ce] & kCeMapMask) : 0;
  const uint32_t e = (block & (g.blocksPerCe - 1)) * (g.unitsPerBlock / 4);
  if (d < kDirectCeLimit) return (d << 24) | (e & 0xFFFFFF);
  const uint32_t low = d & 0x1F;
  // Mapped CE 35 splits into low part 3 and upper part 1. Type 6 puts the upper part at bit 16;
  // type 7 needs that bit for the offset and puts it at bit 17. Offset 0x10040 on type 7 thus
  // gives 0x03030040.
  if (g.flashType == kFlashType6) return (((d >> 5) << 16) & 0x7FFFF) | (e & 0xFFFF) | (low << 24);
  if (g.flashType == kFlashType7) return (low << 24) | ((((d / 32) << 1) | (e >> 16)) << 16) | (e & 0xFFFF);
  return (low << 24) | (e & 0xFFFFFF);
}

Page3x EncodeInfoPage3x(const InfoInputs3x& in) {
  Page3x page = MakePage3x(0, MakeTag3x(kTagInfo3x, 0, 0, 1, kTagInfo3x ^ 1), false);
  const size_t tables = std::min<size_t>(in.tableBlocks.size(), kMaxTables3x);
  for (size_t k = 0; k < tables; ++k) PutBe16(page.data() + 2 * k, in.tableBlocks[k]);
  // These bytes are where table entries 100 to 115 would lie, so a longer list would be
  // overwritten here.
  std::fill(page.begin() + kInfoFfFrom, page.begin() + kInfoFfTo, kErasedByte);
  uint8_t* r = page.data() + kInfoRecord;
  PutBe16(r + kInfoGood, in.goodBlocks);
  PutBe16(r + kInfoG, in.g);
  PutBe16(r + kInfoH, in.h);
  PutBe16(r + kInfoL, in.l);
  // Repeats the finished record until 16 copies fill bytes 512 to 1023.
  for (size_t at = kInfoRecord + kInfoRecordBytes; at < kInfoRecordEnd; at += kInfoRecordBytes)
    std::copy_n(r, kInfoRecordBytes, page.begin() + at);
  return page;
}

Page3x EncodeWTablePage3x(uint8_t table, std::span<const uint16_t> blocks, const WTableTrailer3x& trailer) {
  Page3x page = MakePage3x(kErasedByte, MakeTag3x(kTagWTable3x, 0, 0, table, static_cast<uint8_t>(table ^ kTagWTable3x)), false);
  // Missing blocks become 0xFFFF entries; blocks beyond the table's size are ignored.
  for (size_t i = 0; i < kTableBlocks3x; ++i) PutBe16(page.data() + 2 * i, i < blocks.size() ? blocks[i] : kNoBlock);
  uint8_t* t = page.data() + kTableEntriesBytes;
  PutBe16(t + kTrailerSpareA, trailer.spareA);
  PutBe16(t + kTrailerSpareB, trailer.spareB);
  if (trailer.thirdAddress) PutBe32(t + kTrailerAddress, trailer.address);
  std::fill(t + kTrailerZeroFrom3x, t + kTrailerBytes, 0);
  // Both trailer copies must match, so this follows the last change to the first one.
  std::copy_n(t, kTrailerBytes, t + kTrailerBytes);
  std::fill(page.begin() + kTableZeroFrom, page.begin() + kPage3xData, 0);
  return page;
}

// Bit 8 of the index shares a byte with the table number, so the tag holds tables up to 127 and
// indexes up to 511. Table 5, index 300 gives 0x0B, 0x2C and the check byte 0x27.
Tag3x DataTag3x(uint32_t table, uint32_t index) {
  const uint8_t t0 = static_cast<uint8_t>((table << 1) | (index > kIndexHighBit ? 1 : 0));
  const uint8_t t1 = static_cast<uint8_t>(index);
  return MakeTag3x(t0, t1, 0, 0, static_cast<uint8_t>(t0 ^ t1));
}

Page3x EncodeSysbootPage3x(const SysbootInputs3x& in) {
  Page3x page = MakePage3x(kErasedByte, MakeTag3x(kTagSysboot3x, 0, 0, 0, kTagSysboot3x), false);
  uint8_t* r = page.data();
  std::copy(kSignature.begin(), kSignature.end(), r);
  std::fill_n(r + 4, 4, 0);
  PutBe32(r + kSb3xCapacity, in.capacity);
  PutBe16(r + kSb3xM, in.m);
  r[kSb3xZero20] = 0;
  r[kSb3xTables] = in.tables;
  // A last table that is exactly full is stored as 0.
  PutBe16(r + kSb3xLastTable, static_cast<uint16_t>(in.dataBlocks % kTableBlocks3x));
  r[kSb3xRam17] = in.ramByte17;
  r[kSb3xRam16] = in.ramByte16;
  PutBe16(r + kSb3xInfo, in.info);
  PutBe16(r + kSb3xF, in.f);
  r[kSb3xZero42] = 0;
  r[kSb3xKind] = kKind;
  r[kSb3xCes] = in.ces < kFewCesBelow ? kFewCes : kManyCes;
  r[kSb3xFd] = kByte45;
  r[kSb3x52] = kByte52;
  for (size_t at = kSysbootRecordBytes3x; at < kPage3xData; at += kSysbootRecordBytes3x)
    std::copy_n(r, kSysbootRecordBytes3x, page.begin() + at);
  return page;
}

// Carries the same tag as the SYSBOOT page but has zeros in the rest of the spare bytes. Blocks
// beyond one page are ignored, so the caller must split a longer list.
Page3x EncodeSpareListPage3x(std::span<const uint16_t> blocks) {
  Page3x page = MakePage3x(kErasedByte, MakeTag3x(kTagSysboot3x, 0, 0, 0, kTagSysboot3x), true);
  const size_t count = std::min<size_t>(blocks.size(), kSpareListBlocksPerPage3x);
  for (size_t i = 0; i < count; ++i) PutBe16(page.data() + 2 * i, blocks[i]);
  return page;
}

}  // namespace zql::engines
