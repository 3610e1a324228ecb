#include "engines/system_area_9x.h"

#include <algorithm>
#include <atomic>

#include "drive/partition_builder.h"
#include "platform/bytes.h"

namespace zql::engines {
namespace {

constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kTagMark = 0xF0;
constexpr size_t kSpareGroups[] = {16, 32, 48};

// Boot record offsets.
constexpr size_t kBootSignature = 0;
constexpr uint16_t kBootSignatureFirst = 0xA55A;
constexpr uint16_t kBootSignatureSecond = 0x5AA5;
constexpr size_t kBootZero4 = 4;
constexpr size_t kBootCapacity = 8;
constexpr size_t kBootReservedBlock = 12;
constexpr size_t kBootOptionA = 14;
constexpr size_t kBootZero20 = 20;
constexpr size_t kBootTables = 21;
constexpr size_t kBootLastPairs = 22;
constexpr size_t kBootRamCeCount = 30;
constexpr size_t kBootRamMode = 31;
constexpr size_t kBootDpllLow = 32;
constexpr size_t kBootTiming = 33;
constexpr size_t kBootInfoBlock = 34;
constexpr size_t kBootClusterWord = 36;
constexpr size_t kBootStarted1 = 38;
constexpr size_t kBootStarted2 = 39;
constexpr size_t kBoot40 = 40;
constexpr size_t kBoot41 = 41;
constexpr size_t kBootZero42 = 42;
constexpr size_t kBootChipCode = 43;
constexpr size_t kBootOptionB = 44;
constexpr size_t kBootDpllByte = 45;
constexpr size_t kBootSpareList = 46;
constexpr size_t kBootDpllHigh = 48;
constexpr size_t kBootOptionC = 50;
constexpr size_t kBootInterleave = 51;
constexpr size_t kBootActl = 56;
constexpr size_t kBootZero61 = 61;
constexpr size_t kBootPasswordBlock = 62;

constexpr uint8_t kStartedYes = 1;
constexpr uint8_t kStartedNo = 3;
constexpr uint8_t kId22Bit0 = 0x01;
constexpr uint8_t kId22Bit4 = 0x10;
constexpr uint8_t kId22Bit5 = 0x20;

// Spare-list page.
constexpr size_t kSpareCount = 2;
constexpr size_t kSpareFatBlocks = 12;
constexpr size_t kSpareFatTable = 46;
constexpr size_t kSpareHeaderBytes = 64;
constexpr size_t kSpareHeaderCopies = 8;
constexpr size_t kSpareEntriesAt = 512;

// WinInfo page.
constexpr size_t kWinEntriesBytes = 1024;
constexpr size_t kWinTail = 1536;
constexpr size_t kTailHeaderPairs = 450;
constexpr size_t kTailZero462 = 462;
constexpr size_t kTailZero465 = 465;
constexpr size_t kTailHeaderBlock = 467;
constexpr size_t kTailZero476 = 476;
constexpr size_t kTailId14Block = 478;
constexpr size_t kTailZero496 = 496;
constexpr uint8_t kWinSpareMark = 0x10;

}  // namespace

PageBuffer ErasedPage() {
  PageBuffer p;
  p.fill(kErased);
  return p;
}

void PutSpareTag(PageBuffer& page, uint16_t v, uint16_t w) {
  uint8_t* spare = page.data() + kSpareOffset;
  PutLe16(spare, v);
  spare[2] = kTagMark;
  for (size_t g : kSpareGroups) {
    PutLe16(spare + g, w);
    spare[g + 2] = static_cast<uint8_t>((w & 0xFF) ^ (w >> 8));
  }
}

PageMap ChoosePageMap(const PageMapChoice& c) {
  PageMap map{};
  if (c.toshibaInterleave2) {
    map[0] = 0;
    map[1] = 1;
    for (size_t i = 2; i < kPageMapEntries; i += 2) {
      map[i] = static_cast<uint8_t>(2 + (i - 2) * 2);
      map[i + 1] = static_cast<uint8_t>(map[i] + 1);
    }
  } else if (c.toshibaAbl) {
    for (size_t i = 0; i < kPageMapEntries; i += 2) {
      map[i] = static_cast<uint8_t>(2 + i * 2);
      map[i + 1] = static_cast<uint8_t>(map[i] + 1);
    }
  } else if (c.planeOption) {
    for (size_t i = 0; i < kPageMapEntries; ++i) map[i] = static_cast<uint8_t>(2 * i + 1);
  } else {
    for (size_t i = 0; i < kPageMapEntries; ++i) map[i] = static_cast<uint8_t>(i);
  }
  map[0] = 0;
  return map;
}

uint8_t TimingByte(uint8_t d) {
  const uint8_t a = static_cast<uint8_t>(((d >> 4) + (d & 0x0F)) / 2 + 1);
  const uint8_t e = static_cast<uint8_t>(a / 2 - 1);
  return static_cast<uint8_t>(((a - e - 2) & 0x0F) | (e * 16));
}

DpllValues ComputeDpll(const settings::PreFormatOptions& o, uint32_t ces) {
  DpllValues v;
  v.d = o.ID2;
  v.word = o.ID1;
  v.enabled = o.ID3 != 0xFFFF && (o.ID3 & 0xFF) != 0;
  v.byte40 = o.ID4 != 0xFF ? o.ID4 : (ces <= 1 ? 5 : ces <= 3 ? 6 : 7);
  v.byte41 = o.ID5;
  if (o.ID6 != 0 && ces >= o.ID6) {
    if (o.ID7 != 0) v.word = o.ID7;
    if (o.ID8 != 0) v.d = o.ID8;
    if (o.ID10 != 0) v.byte40 = o.ID10;
    if (o.ID11 != 0) v.byte41 = o.ID11;
  }
  if (v.word == 0x42) {
    v.word = 0x168;
    v.d = 0x24;
  }
  return v;
}

BootRecord EncodeBootRecord(const BootInputs& in) {
  BootRecord r;
  r.fill(kErased);
  uint8_t* p = r.data();
  PutLe16(p + kBootSignature, kBootSignatureFirst);
  PutLe16(p + kBootSignature + 2, kBootSignatureSecond);
  PutBe32(p + kBootZero4, 0);
  PutBe32(p + kBootCapacity, in.capacityWord);
  PutBe16(p + kBootReservedBlock, in.reservedBlock);

  uint8_t a = 0xFF;
  if (!(in.id22 & kId22Bit4) || in.warning05E0) a = 0xFD;
  if (!(in.id22 & kId22Bit5)) a &= static_cast<uint8_t>(~0x10);
  if (!(in.id22 & kId22Bit0)) a &= static_cast<uint8_t>(~0x40);
  p[kBootOptionA] = a;

  p[kBootZero20] = 0;
  p[kBootTables] = in.tables;
  PutBe16(p + kBootLastPairs, in.lastTablePairs);
  p[kBootRamCeCount] = in.ramCeCountByte;
  p[kBootRamMode] = in.ramModeByte;
  p[kBootDpllLow] = static_cast<uint8_t>(in.dpllWord);
  p[kBootTiming] = TimingByte(in.dpllByte);
  PutBe16(p + kBootInfoBlock, in.infoBlock);
  PutBe16(p + kBootClusterWord, in.id13 ? static_cast<uint16_t>(in.pagesPerBlock * 16 - in.clusterOffset) : 0);
  p[kBootStarted1] = in.formatStarted ? kStartedYes : kStartedNo;
  p[kBootStarted2] = p[kBootStarted1];
  p[kBoot40] = in.byte40;
  p[kBoot41] = in.byte41;
  p[kBootZero42] = 0;
  p[kBootChipCode] = in.chipCode;

  uint8_t b;
  if (in.id0Mode != 0) {
    b = static_cast<uint8_t>(((in.id0Mode & 3) | 4) * 4);
  } else {
    b = in.ces <= 2 ? 0x14 : in.ces <= 4 ? 0x18 : 0x1C;
  }
  if (!in.toshibaAbl) b |= 0x80;
  if (in.id13) b |= 0x01;
  if (in.id14) b |= 0x02;
  if (in.dpllEnabled) b |= 0x20;
  p[kBootOptionB] = b;
  p[kBootDpllByte] = in.dpllByte;
  PutBe16(p + kBootSpareList, in.spareListBlock);
  p[kBootDpllHigh] = static_cast<uint8_t>(in.dpllWord >> 8);

  uint8_t c = in.id23 != 0 ? 0xC8 : 0x88;
  c |= 0x01;
  if (!in.extendedSwitch) c |= 0x02;
  if (!in.optionBit4) c |= 0x04;
  if (!(in.id22 & kId22Bit4) || in.warning05E0) c &= static_cast<uint8_t>(~0x08);
  if (!in.cacheProgramOff) c |= 0x10;
  if (!in.multiPlane) c |= 0x20;
  if (in.id30) c &= static_cast<uint8_t>(~0x20);
  if (in.fastInit) c &= static_cast<uint8_t>(~0x80);
  p[kBootOptionC] = c;
  p[kBootInterleave] = in.interleaveValue;
  if (in.writeActl) PutBe32(p + kBootActl, static_cast<uint32_t>(in.actl));
  p[kBootZero61] = 0;
  PutBe16(p + kBootPasswordBlock, in.passwordBlock);
  return r;
}

PageBuffer EncodeInfoPage(std::span<const uint16_t> winInfoBlocks) {
  PageBuffer p = ErasedPage();
  for (size_t i = 0; i < winInfoBlocks.size() && (i + 1) * 2 <= kSpareOffset; ++i) PutBe16(p.data() + 2 * i, winInfoBlocks[i]);
  PutSpareTag(p, kTagInfo, kTagInfo);
  return p;
}

PageBuffer EncodeSpareListPage(uint16_t entryCount, const std::array<uint16_t, kFatBlocks>& fatBlocks,
                               uint16_t fatTableBlock, std::span<const uint16_t> entries) {
  PageBuffer p = ErasedPage();
  uint8_t* d = p.data();
  std::fill_n(d, kSpareHeaderBytes, 0);
  PutBe16(d + kSpareCount, entryCount);
  for (size_t i = 0; i < kFatBlocks; ++i) PutBe16(d + kSpareFatBlocks + 2 * i, fatBlocks[i]);
  PutBe16(d + kSpareFatTable, fatTableBlock);
  for (size_t c = 1; c < kSpareHeaderCopies; ++c) std::copy_n(d, kSpareHeaderBytes, d + c * kSpareHeaderBytes);
  for (size_t i = 0; i < entries.size() && kSpareEntriesAt + 2 * i + 2 <= kSpareOffset; ++i)
    PutBe16(d + kSpareEntriesAt + 2 * i, entries[i]);
  PutSpareTag(p, kTagSpareList, kTagSpareList);
  return p;
}

PageBuffer EncodeWinInfoPage(std::span<const uint16_t, kTableEntries> entries, const WinInfoTail& tail,
                             uint16_t winInfoBlock) {
  PageBuffer p = ErasedPage();
  uint8_t* d = p.data();
  for (size_t i = 0; i < kTableEntries; ++i) PutBe16(d + 2 * i, entries[i]);
  (void)kWinEntriesBytes;
  uint8_t* t = d + kWinTail;
  for (size_t i = 0; i < tail.headerPairs.size(); ++i) PutBe16(t + kTailHeaderPairs + 2 * i, tail.headerPairs[i]);
  t[kTailZero462] = 0;
  PutBe16(t + kTailZero465, 0);
  PutBe16(t + kTailHeaderBlock, tail.headerBlock);
  PutBe16(t + kTailZero476, 0);
  PutBe16(t + kTailId14Block, tail.id14Block);
  t[kTailZero496] = 0;
  uint8_t* s = d + kSpareOffset;
  s[0] = kWinSpareMark;
  s[1] = 0;
  s[2] = kTagMark;
  const uint8_t low = static_cast<uint8_t>(winInfoBlock);
  const uint8_t high = static_cast<uint8_t>(winInfoBlock >> 8);
  s[16] = kWinSpareMark;
  s[17] = low;
  s[18] = low ^ kWinSpareMark;
  s[32] = kWinSpareMark;
  s[33] = high;
  s[34] = high ^ kWinSpareMark;
  s[48] = kWinSpareMark;
  s[49] = 0;
  s[50] = kWinSpareMark;
  return p;
}

uint32_t ReservedBlocks9x(uint8_t chipCode, bool id13, bool id14, uint32_t total, uint32_t id20, bool parallel) {
  const bool extraModel = chipCode == 0x90 || chipCode == 0x94;
  uint32_t r;
  if (!parallel) {
    r = 5 + (id13 ? 18 : 0) + (extraModel ? 4 : 0) + (total + 511) / 512 * (id14 ? 7 : 6);
  } else {
    r = 10 + (id13 ? 36 : 0) + (extraModel ? 4 : 0) + total / 512 * (id14 ? 10 : 8);
  }
  return r + id20;
}

uint32_t BlocksForMegabytes(uint32_t mb, uint32_t blocksPerMb, uint32_t slack) {
  const uint32_t f = mb <= 2047 ? 2 : 4;
  return blocksPerMb * ((mb * 256 * f / 512 * 2 + slack) / 2048 + mb + 1);
}

uint32_t MappedCapacityWord(uint32_t tables, uint32_t lastPairs, uint32_t pagesPerBlock) {
  const uint32_t word = (((tables + 127) * 256 + lastPairs) * 2) & 0xFFFF;
  return word * pagesPerBlock * 4;
}

namespace {
constexpr uint8_t kPasswordMagic[] = {'U', 'S', 'B', 'C'};
constexpr size_t kPasswordPublicKey = 11;
constexpr size_t kPasswordSecureKey = 14;
constexpr size_t kPasswordFirstSlot = 16;
constexpr size_t kPasswordSlotStride = 32;
constexpr uint8_t kPasswordSlotMark = 'P';

uint8_t KeySizeCode(uint32_t bits) { return bits == 256 ? 2 : bits == 192 ? 1 : 0; }
}  // namespace

PasswordPage EncodePasswordPage(const settings::MpSettings& mp, uint8_t chipCode,
                                std::array<bool, kPasswordSlots>* installed) {
  PasswordPage page{};
  std::copy(std::begin(kPasswordMagic), std::end(kPasswordMagic), page.begin());
  page[kPasswordPublicKey] = KeySizeCode(mp.PublicAESKey);
  page[kPasswordSecureKey] = KeySizeCode(mp.SecureAESKey);
  // User slot 0 of the settings repeats the secure-area password; the page takes users 1-3.
  const std::string* passwords[kPasswordSlots] = {&mp.SecurePassword, &mp.userPassword[1], &mp.userPassword[2],
                                                  &mp.userPassword[3]};
  for (size_t i = 0; i < kPasswordSlots; ++i) {
    const bool set = !passwords[i]->empty();
    if (installed) (*installed)[i] = set;
    if (!set) continue;
    std::array<uint8_t, drive::partition::kPasswordSize> field{};
    const size_t n = std::min(passwords[i]->size(), field.size());
    std::copy_n(passwords[i]->begin(), n, field.begin());
    drive::ScramblePassword(field, chipCode);
    uint8_t* slot = page.data() + kPasswordFirstSlot + i * kPasswordSlotStride;
    slot[0] = kPasswordSlotMark;
    std::copy(field.begin(), field.end(), slot + 1);
  }
  return page;
}

}  // namespace zql::engines

// ==== the builders of the two engines ====

#include <bit>
#include <string>

#include "drive/block_scans.h"
#include "drive/fat_format.h"
#include "engines/c9916.h"
#include "settings/result_codes.h"
#include "platform/clock.h"

namespace zql::engines {
namespace {

namespace rc = settings::rc;
constexpr uint16_t kNone = 0xFFFF;
constexpr uint32_t kBootRangeChipLast = 0x91;
constexpr uint32_t kBootRange = 240;
constexpr uint32_t kMaxZone = 7;
constexpr uint16_t kClusterComputed = 0;
constexpr uint16_t kClusterComputedToo = 0xFFFF;
constexpr uint16_t kClusterModulo = 0xFFFE;
constexpr size_t kRandomBytes = 64;
constexpr size_t kRandomCopies = 8;
constexpr uint8_t kNoRandomChipFirst = 0x92;
constexpr uint8_t kNoRandomChipLast = 0x93;
constexpr uint8_t kFlagsAId30 = 0x08;
constexpr uint8_t kReservedBlockTooHigh = 26;

bool HasExtraReserved(uint8_t chip) { return chip == 0x90 || chip == 0x94; }

uint16_t LowestBit(uint8_t v) { return static_cast<uint16_t>(std::countr_zero(static_cast<unsigned>(v))); }

}  // namespace

uint16_t C9916Byte::TakeBlock(uint32_t block) {
  drive::ClearBlockBit(*this, block);
  --goodBlockCount;
  return static_cast<uint16_t>(block);
}

uint16_t C9916Byte::WalkZones(uint32_t& cur, bool cursorA, uint32_t z, uint32_t e) {
  const uint32_t n = area.normalEnd;
  const uint32_t l = area.lastByte;
  while (cur <= n) {
    if (goodBlockMap[cur]) return TakeBlock(cur * 8 + LowestBit(goodBlockMap[cur]));
    ++cur;
    if (z != 0 && cur % z == 0 && !(cursorA && cur == n + 1)) {
      cur += z;
      if (cur > n) cur = cursorA ? n + 1 : n + 1 + e;
    }
  }
  if (!ExtendedOn()) return kNone;
  while (cur <= l) {
    if (goodBlockMap[cur]) return TakeBlock(cur * 8 + LowestBit(goodBlockMap[cur]));
    ++cur;
    if (e != 0 && (cur - (n + 1)) % e == 0) cur += e;
  }
  return kNone;
}

uint16_t C9916Byte::AllocBlock(int side) {
  if (goodBlockCount <= 0) return kNone;
  if (multiPlane) {
    if (area.keptHalfValid) {
      area.keptHalfValid = false;
      return area.keptHalf;
    }
    for (uint32_t b = area.blockCursor; b < totalBlocks; ++b) {
      if (!drive::IsBlockGood(*this, b)) continue;
      area.blockCursor = b + 1;
      return TakeBlock(b);
    }
    for (uint32_t b = area.pairCursor; b + 1 < totalBlocks; ++b) {
      if ((secondBlockMap[b / 8] >> (b % 8) & 1) == 0 || (secondBlockMap[(b + 1) / 8] >> ((b + 1) % 8) & 1) == 0)
        continue;
      secondBlockMap[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
      secondBlockMap[(b + 1) / 8] &= static_cast<uint8_t>(~(1u << ((b + 1) % 8)));
      goodBlockCount -= 2;
      area.pairCursor = b + 2;
      area.keptHalf = static_cast<uint16_t>(b + 1);
      area.keptHalfValid = true;
      return static_cast<uint16_t>(b);
    }
    return kNone;
  }
  const bool halfZones = planeOptionFlag && !singlePlaneFlag;
  const uint32_t e = halfZones ? extendedStep / 16u : extendedPerCe / 8u;
  const uint32_t z = area.zoneBytes;
  uint16_t got = kNone;
  if (side == 0) {
    got = WalkZones(area.cursorA, true, z, e);
    if (got == kNone) got = WalkZones(area.cursorB, false, z, e);
  } else {
    got = WalkZones(area.cursorB, false, z, e);
    if (got == kNone) got = WalkZones(area.cursorA, true, z, e);
  }
  return got;
}

uint16_t C9916Byte::TakeLowestIn(uint32_t fromByte, uint32_t endByte) {
  for (uint32_t i = fromByte; i < endByte && i <= area.lastByte; ++i) {
    if (goodBlockMap[i]) return TakeBlock(i * 8 + LowestBit(goodBlockMap[i]));
  }
  return kNone;
}

uint16_t C9916Byte::TakeFromHalfZone(uint32_t zone, bool high) {
  const uint32_t half = zoneSize / 16u;
  const uint32_t n = area.normalEnd;
  const uint32_t zoneFirst = zone * zoneSize / 8u;
  uint32_t& cur = high ? area.cursorB : area.cursorA;
  const uint32_t start = high ? zoneFirst + half : zoneFirst;
  while (cur < start && cur <= n) {
    while (goodBlockMap[cur]) TakeBlock(cur * 8 + LowestBit(goodBlockMap[cur]));
    ++cur;
    if (half != 0 && cur % half == 0 && cur != n + 1) {
      cur += half;
      if (high && cur > n) cur = n + 1 + extendedStep / 16u;
    }
  }
  uint16_t got = kNone;
  if (cur <= n) got = TakeLowestIn(std::max(cur, start), std::min(start + half, n + 1));
  if (got == kNone && ExtendedOn()) {
    const uint32_t window = n + 1 + zone * extendedStep / 8u + (high ? extendedStep / 16u : 0);
    got = TakeLowestIn(window, window + extendedStep / 16u);
  }
  return got;
}

std::array<uint16_t, 2> C9916Byte::GetBlockPair() {
  if (goodBlockCount <= 0) return {kNone, kNone};
  const uint32_t perCe = blocksPerCe[0];
  const uint32_t normalBlocks = totalBlocks - extendedTotal;
  if (multiPlane) {
    for (uint32_t b = area.pairCursor; b + 1 < totalBlocks; ++b) {
      if ((secondBlockMap[b / 8] >> (b % 8) & 1) == 0 || (secondBlockMap[(b + 1) / 8] >> ((b + 1) % 8) & 1) == 0)
        continue;
      secondBlockMap[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
      secondBlockMap[(b + 1) / 8] &= static_cast<uint8_t>(~(1u << ((b + 1) % 8)));
      goodBlockCount -= 2;
      area.pairCursor = b + 2;
      return {static_cast<uint16_t>(b), static_cast<uint16_t>(b + 1)};
    }
    const uint16_t a = AllocBlock(0);
    return {a, AllocBlock(0)};
  }
  if (planeOptionFlag && !singlePlaneFlag) {
    for (; area.zone <= kMaxZone; ++area.zone) {
      uint16_t a = TakeFromHalfZone(area.zone, false);
      uint16_t b = kNone;
      if (a == kNone) {
        a = TakeFromHalfZone(area.zone, true);
        b = TakeFromHalfZone(area.zone, true);
      } else {
        b = TakeFromHalfZone(area.zone, true);
        if (b == kNone) b = TakeFromHalfZone(area.zone, false);
      }
      if (b != kNone) return {a, b};
      if (area.zone == kMaxZone) return {a, kNone};
    }
    return {kNone, kNone};
  }
  uint16_t a = AllocBlock(0);
  uint16_t b = kNone;
  if (planeOptionFlag) {
    b = AllocBlock(1);
    auto conflict = [&] {
      return a != kNone && b != kNone && a < normalBlocks && b < normalBlocks && perCe != 0 && zoneSize != 0 &&
             a / perCe == b / perCe && (a % perCe) / zoneSize != (b % perCe) / zoneSize;
    };
    while (conflict()) a = AllocBlock(0);
  } else if (hynixMultiCe) {
    b = AllocBlock(0);
    while (a != kNone && b != kNone && perCe != 0 && a / perCe != b / perCe) a = AllocBlock(0);
  } else {
    b = AllocBlock(1);
  }
  return {a, b};
}

namespace {
std::atomic<TableFault> g_tableFault{TableFault::None};
}  // namespace

void SetTableFaultForTests(TableFault fault) { g_tableFault = fault; }

uint16_t C9916Byte::WriteWinInfo(uint32_t t, uint32_t count) {
  (void)t;
  area.table.fill(kNone);
  WinInfoTail tail;
  const auto p1 = GetBlockPair();
  const auto p2 = GetBlockPair();
  tail.headerPairs = {p1[0], p1[1], p2[0], p2[1]};
  tail.headerBlock = AllocBlock(0);
  tail.id14Block = id14 ? AllocBlock(1) : kNone;
  const uint16_t winInfo = AllocBlock(area.winInfoSide);
  area.winInfoSide ^= 1;

  const bool halfRule = !(settings.Id29() && toshibaMaker);
  const uint32_t mask = static_cast<uint32_t>(halfBlocksPerCe);
  uint32_t i = 0;
  for (; i < count && i + 1 < kTableEntries + 1; i += 2) {
    auto [a, b] = GetBlockPair();
    if (a == kNone || b == kNone) {
      area.outOfBlocks = true;
      break;
    }
    while (halfRule && mask != 0 && (a & mask) != (b & mask)) {
      const uint16_t n = AllocBlock(0);
      if (n == kNone) break;
      if ((n & mask) == (a & mask)) {
        b = n;
      } else if ((n & mask) == (b & mask)) {
        a = n;
      }
    }
    if ((halfRule && mask != 0 && (a & mask) != (b & mask))) {
      area.outOfBlocks = true;
      break;
    }
    area.table[i] = a;
    area.table[i + 1] = b;
  }
  area.lastPairs = i / 2;
  if (const TableFault fault = g_tableFault; fault != TableFault::None) {
    for (uint32_t e = 2; e < i; ++e) area.table[e] = fault == TableFault::AllOnFirstPair ? area.table[e % 2] : kNone;
  }

  for (uint32_t e = 0; e < i; e += 2) {
    PageBuffer page = ErasedPage();
    const auto tag = static_cast<uint16_t>(e / 2 * 256 + kTagTableStart);
    PutSpareTag(page, tag, tag);
    page[kSpareOffset + kTableStartMarkByte] = 0;
    WriteSystemPage(area.table[e], 0, page);  // a failed first page does not stop the build
  }

  const PageBuffer info = EncodeWinInfoPage(area.table, tail, winInfo);
  const uint32_t address = BlockAddress(winInfo) + area.pageMap[0] * 4u;
  if (winInfo == kNone || !WriteSystemPage(winInfo, area.pageMap[0], info)) {
    Log("\t### Error: Init WinInfo-block(%08X) write failed.\r\n", static_cast<int>(address));
    resultCode = rc::kPreformat;
  }
  return winInfo;
}

// The boot record's fields that both builders fill alike from the engine's state.
BootInputs C9916Base::CommonBootInputs(const DpllValues& dpll, uint32_t t, uint16_t infoBlock,
                                       uint16_t spareListBlock, uint16_t passwordBlock) const {
  const auto& o = settings.preFormat;
  BootInputs in;
  in.capacityWord = area.capacityWord;
  in.reservedBlock = secondSystemBlock;
  in.id22 = o.ID22;
  in.warning05E0 = warning05E0 != 0;
  in.tables = static_cast<uint8_t>(t);
  in.lastTablePairs = static_cast<uint16_t>(area.lastPairs);
  in.ramCeCountByte = ramCeCountByte;
  in.ramModeByte = ramModeByte;
  in.dpllWord = dpll.word;
  in.dpllByte = dpll.d;
  in.dpllEnabled = dpll.enabled;
  in.infoBlock = infoBlock;
  in.id13 = id13 != 0;
  in.id14 = id14 != 0;
  in.pagesPerBlock = pagesPerBlock;
  in.clusterOffset = o.clusterOffset;
  in.formatStarted = o.formatStarted != 0;
  in.byte40 = dpll.byte40;
  in.byte41 = dpll.byte41;
  in.chipCode = chipCode;
  in.ces = ceCount;
  in.toshibaAbl = toshibaAblFlag != 0;
  in.spareListBlock = spareListBlock;
  in.id23 = o.ID23;
  in.extendedSwitch = extendedBlocks != 0;
  in.optionBit4 = optionBit4 != 0;
  in.cacheProgramOff = cacheProgramOff != 0;
  in.multiPlane = multiPlane != 0;
  in.id30 = (o.flagsA & kFlagsAId30) != 0;
  in.fastInit = mp.FastInit != 0;
  in.interleaveValue = interleaveValue;
  in.passwordBlock = passwordBlock;
  return in;
}

// The data blocks left after the bad blocks and the reserve, with the fixed and the automatic card
// sizes applied, then the capacity word and the cluster alignment of the area. 0 when the format
// ends here (result code set). The two builders differ only in whether a fixed size (ID19) opens
// the maximum card size too, and in how a too-large ID19 block count is reported.
int C9916Base::ComputeDataBlocks(uint32_t total, uint32_t reserved, bool fixedSizeOpensMaximum,
                                 bool id19ErrorInSlot, uint32_t& data) {
  auto& o = settings.preFormat;
  const auto bad = static_cast<uint16_t>(total - static_cast<uint32_t>(goodBlockCount));
  uint32_t allowance = bad;
  if (o.ID17 || (fixedSizeOpensMaximum && o.ID19)) {
    Log("\t=>Max Card Size Enable, Bad Block Allowed=%d(%d)\r\n", bad, bad);
  } else {
    allowance = o.ID18 ? o.ID18 : bad;
    Log("\tMax. Bad Block Allowed = %d(%d)\r\n", static_cast<int>(allowance), bad);
    if (allowance < bad) {
      if (mp.DiskSize[0] == 0) {
        Log("### Error: Too many bad block.\r\n");
        resultCode = rc::kCapacityMismatch;
        return 0;
      }
      allowance = bad;
    }
  }
  const uint32_t sectorsPerBlock = pagesPerBlock * static_cast<uint32_t>(sectorsPerPage);
  const uint32_t blocksPerMb = sectorsPerBlock ? 2048 / sectorsPerBlock : 0;
  // Wide arithmetic: bad blocks and the reserve may reach the total.
  const int64_t wide = static_cast<int64_t>(total) - allowance - reserved;
  if (wide <= 0) {
    Log("### Error: Too many bad block.\r\n");
    resultCode = rc::kCapacityMismatch;
    return 0;
  }
  data = static_cast<uint32_t>(wide);

  if (o.ID19 > 0) {
    const auto fixed = static_cast<uint32_t>(o.ID19);
    Log("\t=>Fixed Card Size Enable, override to  %d sectors(%d MB)\r\n", static_cast<int>(fixed * sectorsPerBlock),
        static_cast<int>(fixed * sectorsPerBlock / 2048));
    if (fixed > data) {
      if (id19ErrorInSlot) {
        SetFormatError(rc::kCapacityMismatch, "ID19 setting too large.");
      } else {
        Log("\t### Error: ID19 setting too large.\r\n");
        resultCode = rc::kCapacityMismatch;
      }
      return 0;
    }
    data = fixed;
  } else if (o.ID19 < 0) {
    const auto mb = static_cast<uint32_t>(-static_cast<int64_t>(o.ID19));
    const uint32_t need = BlocksForMegabytes(mb, blocksPerMb, kFixedSizeSlack);
    if (need > data) {
      Log("\t### Error: ID19 setting too large.\r\n");
      resultCode = rc::kCapacityMismatch;
      return 0;
    }
    Log("\t=>Fixed Card Size Enable, override to %d MB(%d blocks)\r\n", static_cast<int>(mb), static_cast<int>(need));
    data = need;
  }
  for (size_t i = 0; i < settings::kAutoDiskSizes && mp.DiskSize[i] != 0; ++i) {
    const uint32_t need = BlocksForMegabytes(mp.DiskSize[i], blocksPerMb, kAutoSizeSlack);
    if (data >= need) {
      data = need;
      Log("\t=> AutoDiskSize-%d = %d MB(%d)\r\n", static_cast<int>(i), static_cast<int>(mp.DiskSize[i]),
          static_cast<int>(need));
      break;
    }
  }
  data &= ~1u;
  Log("\tData block = %d / %d / %d\r\n", static_cast<int>(data), static_cast<int>(reserved), static_cast<int>(total));
  area.capacityWord = pagesPerBlock * data * 4;

  if (o.ID12 == kClusterComputed || o.ID12 == kClusterComputedToo || o.ID12 == kClusterModulo) {
    std::string line;
    const drive::FatLayoutContext context{chipCode, mp.CHS_Mode != 0, mlcFlag != 0};
    o.clusterOffset = drive::ComputeClusterAlignment(
        area.capacityWord, mp.BOUNDARY_CLIP, mp.FAT32 != 0,
        o.ID12 == kClusterModulo ? drive::kAlignmentModulo : drive::kAlignmentOffset, context, &line);
    if (!line.empty()) LogText(line);
  } else {
    o.clusterOffset = o.ID12;
  }
  return 1;
}

bool C9916Base::WriteFatPages(const std::array<uint16_t, kFatBlocks>& fat, uint16_t fatTable, const char* fatFailure,
                              const char* tableFailure) {
  if (!id13) return true;
  for (uint32_t k = 0; k < kFatPages; ++k) {
    PageBuffer page = ErasedPage();
    PutSpareTag(page, static_cast<uint16_t>(k), static_cast<uint16_t>(k));
    const uint16_t block = fat[2 * k];
    if (!WriteSystemPage(block, area.pageMap[0], page)) {
      Log(fatFailure, static_cast<int>(BlockAddress(block)));
      resultCode = rc::kPreformat;
      return false;
    }
  }
  PageBuffer page = ErasedPage();
  PutSpareTag(page, kTagFatTable, kTagFatTable);
  if (!WriteSystemPage(fatTable, area.pageMap[0], page)) {
    Log(tableFailure);
    resultCode = rc::kPreformat;
    return false;
  }
  return true;
}

bool C9916Base::WriteBootBlock(const BootRecord& record, bool withRandom) {
  PageBuffer boot0 = ErasedPage();
  for (size_t c = 0; c < kBootRecordCopies; ++c) std::copy(record.begin(), record.end(), boot0.begin() + c * kBootRecordBytes);
  if (withRandom) {
    std::array<uint8_t, kRandomBytes> random{};
    for (uint8_t& r : random) r = static_cast<uint8_t>(platform::GetRandom().Next());
    for (size_t c = 0; c < kRandomCopies; ++c)
      std::copy(random.begin(), random.end(), boot0.begin() + kBootRecordCopies * kBootRecordBytes + c * kRandomBytes);
  }
  PutSpareTag(boot0, kTagBoot, kTagBoot);
  PageBuffer boot1 = ErasedPage();
  std::copy(area.pageMap.begin(), area.pageMap.end(), boot1.begin());
  PutSpareTag(boot1, kTagBoot, kTagBoot);
  PageBuffer boot2 = ErasedPage();
  const PageData settingsPage = BuildSettingsPage(settings.preFormat, mp);
  std::copy(settingsPage.begin(), settingsPage.end(), boot2.begin());
  PutSpareTag(boot2, kTagBoot, kTagBoot);
  const char* failures[] = {"### Error: Boot-block write failed.\r\n", "### Error: Boot-block(page-2) write failed.\r\n",
                            "### Error: Boot-block(page-3) write failed.\r\n"};
  const PageBuffer* pages[] = {&boot0, &boot1, &boot2};
  for (uint32_t p = 0; p < 3; ++p) {
    if (!WriteSystemPage(bootBlock, p, *pages[p])) {
      Log(failures[p]);
      resultCode = rc::kPreformat;
      return false;
    }
  }
  return true;
}

int C9916Byte::BuildSystemArea() {
  area = SystemAreaState{};
  area.pageMap = ChoosePageMap({toshibaMaker && interleaveCode == 2, toshibaAblFlag != 0, planeOptionFlag != 0});
  SetPreFormatOptions();
  auto& o = settings.preFormat;

  const uint32_t total = totalBlocks;
  const uint32_t reserved = ReservedBlocks9x(chipCode, id13 != 0, id14 != 0, total, o.ID20, false);
  if (o.ID20) Log("\t=>Extra reserved block = %d\r\n", static_cast<int>(o.ID20));

  uint32_t data = 0;
  if (!ComputeDataBlocks(total, reserved, true, true, data)) return 0;
  area.dataBlocks = data;

  area.lastByte = total / 8 - 1;
  area.normalEnd = area.lastByte - extendedTotal / 8u;
  const bool halfZones = planeOptionFlag && !singlePlaneFlag;
  area.zoneBytes = halfZones ? zoneSize / 16u : blocksPerCe[0] / 8u;
  area.cursorA = 0;
  area.cursorB = area.zoneBytes == area.normalEnd + 1 ? area.lastByte + 1 : area.zoneBytes;

  // Boot block: the highest good block of the normal area.
  int64_t bootByte = area.normalEnd;
  while (bootByte >= 0 && goodBlockMap[static_cast<size_t>(bootByte)] == 0) --bootByte;
  if (bootByte < 0) {
    SetFormatError(rc::kPreformat, "Can't allocate block for SYSTEM:BOOT");
    return 0;
  }
  const uint8_t bits = goodBlockMap[static_cast<size_t>(bootByte)];
  bootBlock = TakeBlock(static_cast<uint32_t>(bootByte) * 8 + 7 - static_cast<uint32_t>(std::countl_zero(bits)));
  if (goodBlockCount == 0) {
    Log("\t\tTotal good block = 0x%0#8x\r\n", goodBlockCount);
    Log("ptr = 0x%0#8x\r\n", static_cast<int>(bootByte));
  }
  if (chipCode <= kBootRangeChipLast && total - bootBlock > kBootRange) {
    SetFormatError(rc::kPreformat, "SYSTEM:BOOT is out of range.");
    return 0;
  }
  if (HasExtraReserved(chipCode)) {
    for (uint16_t& r : area.extraReserved) {
      r = AllocBlock(0);
      Log("\t\tThis model has extra-reserved block: 0x%04X\r\n", r);
      if (r > 0xFF) {
        Log("\t\t### Error: Reserved block number must < 0x00FF\r\n");
        resultCode = kReservedBlockTooHigh;
      }
    }
  }
  secondBlockMap.fill(0);
  if (multiPlane) {
    for (uint32_t b = 0; b + 1 < total && b < 0xFFFE; b += 2) {
      if (drive::IsBlockGood(*this, b) && drive::IsBlockGood(*this, b + 1)) {
        drive::ClearBlockBit(*this, b);
        drive::ClearBlockBit(*this, b + 1);
        secondBlockMap[b / 8] |= static_cast<uint8_t>(3u << (b % 8));
      }
    }
  }

  std::array<uint16_t, kFatBlocks> fat;
  fat.fill(kNone);
  if (id13) {
    for (size_t i = 0; i < kFatBlocks; ++i) fat[i] = AllocBlock(static_cast<int>(i % 2));
  }
  const uint16_t fatTable = id13 ? AllocBlock(0) : kNone;
  const uint16_t infoBlock = AllocBlock(1);
  secondSystemBlock = AllocBlock(0);
  const uint16_t spareListBlock = AllocBlock(1);
  const uint16_t passwordBlock = AllocBlock(0);

  std::vector<uint16_t> spares;
  for (uint32_t i = 0; i < o.ID20 && spares.size() < kMaxSpareEntries; ++i) {
    const uint16_t s = AllocBlock(0);
    if (s == kNone) break;
    spares.push_back(s);
  }

  std::vector<uint16_t> winInfos;
  uint32_t remaining = data;
  uint32_t t = 0;
  while (remaining > 0) {
    SetStatusText("Set W.Table-%d", static_cast<int>(t));
    const uint32_t count = (remaining >= kTableEntries || o.ID17) ? kTableEntries : remaining;
    winInfos.push_back(WriteWinInfo(t, count));
    if (resultCode == rc::kPreformat) return 0;
    remaining -= std::min(remaining, count);
    ++t;
    if (area.outOfBlocks) break;
  }
  area.tables = t;

  if (!WriteSystemPage(infoBlock, 0, EncodeInfoPage(winInfos))) {
    Log("### Error: Info-block write failed.\r\n");
    resultCode = rc::kPreformat;
    return 0;
  }
  area.capacityWord = MappedCapacityWord(t, area.lastPairs, pagesPerBlock) - 1;

  while (spares.size() < kMaxSpareEntries) {
    const uint16_t s = AllocBlock(0);
    if (s == kNone) break;
    spares.push_back(s);
  }
  if (!WriteSystemPage(spareListBlock, 0,
                       EncodeSpareListPage(static_cast<uint16_t>(spares.size()), fat, fatTable, spares))) {
    Log("\t### Error: Spare block(%04X) write failed.\r\n", spareListBlock);
    resultCode = rc::kPreformat;
    return 0;
  }

  if (!WriteFatPages(fat, fatTable, "\t### Error: FAT-block(%08X) write failed.\r\n",
                     "\t### Error: FAT-Table write failed.\r\n"))
    return 0;

  const DpllValues dpll = ComputeDpll(o, ceCount);
  if (dpll.enabled)
    Log("\tDPLL enable(%04X,%02X,%02X,%02X)\r\n", dpll.word, dpll.d, dpll.byte40, dpll.byte41);
  if (mp.ACTL != -1) Log("\t  Alternate ACTL=0x%08X\r\n", mp.ACTL);
  BootInputs in = CommonBootInputs(dpll, t, infoBlock, spareListBlock, passwordBlock);
  in.id0Mode = 0;
  in.writeActl = true;
  in.actl = mp.ACTL;
  if (!WriteBootBlock(EncodeBootRecord(in), chipCode < kNoRandomChipFirst || chipCode > kNoRandomChipLast)) return 0;

  ResetController();
  const PasswordPage pw = EncodePasswordPage(mp, chipCode);
  if (!WritePasswordBlock(passwordBlock, pw.data())) {
    Log("### Error: Password block write failed.\r\n");
    resultCode = rc::kPreformat;
    return 0;
  }
  return 1;
}

}  // namespace zql::engines

namespace zql::engines {
namespace {
constexpr uint16_t kNoPair = 0xFFFF;
constexpr uint32_t kParallelSpareLimit = 256;
}  // namespace

uint16_t C9916ParallelByte::AllocPairBlock() {
  const uint32_t perCe = blocksPerCe[0];
  for (uint32_t b = pairCursor; b < totalBlocks; ++b) {
    if (perCe != 0 && b < static_cast<uint32_t>(ceCount) * perCe && (b / perCe) % 2 == 1) {
      b = (b / perCe + 1) * perCe - 1;  // skip the partner CE
      continue;
    }
    if ((secondBlockMap[b / 8] >> (b % 8) & 1) == 0) continue;
    secondBlockMap[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
    goodBlockCount -= 2;
    pairCursor = b + 1;
    return static_cast<uint16_t>(b);
  }
  return kNoPair;
}

std::array<uint16_t, 2> C9916ParallelByte::NextInterleavedPair() {
  const uint32_t perCe = blocksPerCe[0];
  const uint32_t normal = static_cast<uint32_t>(ceCount) * perCe;
  const uint32_t half = zoneSize ? zoneSize / 2u : perCe;
  while (!walkExtended && walkA < normal && walkB < normal) {
    const bool goodA = drive::IsBlockGood(*this, walkA);
    const bool goodB = drive::IsBlockGood(*this, walkB);
    if (goodA && goodB) {
      drive::ClearBlockBit(*this, walkA);
      drive::ClearBlockBit(*this, walkB);
      goodBlockCount -= 2;
      std::array<uint16_t, 2> pair{static_cast<uint16_t>(walkA), static_cast<uint16_t>(walkB)};
      ++walkA;
      ++walkB;
      return pair;
    }
    if (!goodA) ++walkA;
    if (!goodB) ++walkB;
    // Keep the halves at the same offset of their CEs at each half-zone boundary.
    if (half != 0 && (walkA % half == 0 || walkB % half == 0)) {
      const uint32_t offset = std::max(walkA % perCe, walkB % perCe);
      uint32_t ceA = walkA / perCe;
      if (walkA % perCe == 0 && walkA != 0 && ceA % 2 == 1) ceA += 1;  // past the end of an even CE
      if (ceA % 2 == 1) ceA -= 1;
      walkA = ceA * perCe + offset;
      walkB = walkA + perCe;
      if (offset == 0 && walkA / perCe != ceA) {
        walkA = (ceA + 2) * perCe;
        walkB = walkA + perCe;
      }
    }
    if (walkA % perCe == 0 && walkA / perCe % 2 == 1) {
      walkA += perCe;
      walkB = walkA + perCe;
    }
  }
  if (ExtendedOn() && extendedPerCe != 0) {
    if (!walkExtended) {
      walkExtended = true;
      walkA = normal;
      walkB = normal + extendedPerCe;
    }
    while (walkB < totalBlocks) {
      const bool goodA = drive::IsBlockGood(*this, walkA);
      const bool goodB = drive::IsBlockGood(*this, walkB);
      if (goodA && goodB) {
        drive::ClearBlockBit(*this, walkA);
        drive::ClearBlockBit(*this, walkB);
        goodBlockCount -= 2;
        std::array<uint16_t, 2> pair{static_cast<uint16_t>(walkA), static_cast<uint16_t>(walkB)};
        ++walkA;
        ++walkB;
        return pair;
      }
      ++walkA;
      ++walkB;
      if ((walkA - normal) % extendedPerCe == 0) {
        walkA += extendedPerCe;
        walkB += extendedPerCe;
      }
    }
  }
  const uint16_t a = AllocPairBlock();
  if (a == kNoPair) return {kNoPair, kNoPair};
  const uint32_t partner = a < normal ? a + perCe : a + extendedPerCe;
  return {a, static_cast<uint16_t>(partner)};
}

int C9916ParallelByte::BuildSystemArea() {
  area = SystemAreaState{};
  pairCursor = 0;
  walkA = 0;
  walkB = blocksPerCe[0];
  walkExtended = false;
  area.pageMap = ChoosePageMap({toshibaMaker && interleaveCode == 2, toshibaAblFlag != 0, planeOptionFlag != 0});
  SetPreFormatOptions();
  auto& o = settings.preFormat;
  const uint32_t total = totalBlocks;
  const uint32_t perCe = blocksPerCe[0];
  const uint32_t reserved = ReservedBlocks9x(chipCode, id13 != 0, id14 != 0, total, o.ID20, true);
  if (o.ID20) Log("\t=>Extra reserved block = %d\r\n", static_cast<int>(o.ID20));

  uint32_t data = 0;
  if (!ComputeDataBlocks(total, reserved, false, false, data)) return 0;

  // Pairs of the two flashes: block b of an even CE with b + blocks per CE.
  secondBlockMap.fill(0);
  const uint32_t normal = static_cast<uint32_t>(ceCount) * perCe;
  for (uint32_t b = 0; perCe != 0 && b + perCe < normal; ++b) {
    if ((b / perCe) % 2 == 1) continue;
    if (drive::IsBlockGood(*this, b) && drive::IsBlockGood(*this, b + perCe)) {
      drive::ClearBlockBit(*this, b);
      drive::ClearBlockBit(*this, b + perCe);
      secondBlockMap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    }
  }
  for (uint32_t b = normal; extendedPerCe != 0 && b + extendedPerCe < total; ++b) {
    if (((b - normal) / extendedPerCe) % 2 == 1) continue;
    if (drive::IsBlockGood(*this, b) && drive::IsBlockGood(*this, b + extendedPerCe)) {
      drive::ClearBlockBit(*this, b);
      drive::ClearBlockBit(*this, b + extendedPerCe);
      secondBlockMap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    }
  }

  // Boot block: the highest pair below the last flash pair.
  int64_t boot = static_cast<int64_t>(ceCount > 0 ? ceCount - 1 : 0) * perCe - 1;
  while (boot >= 0 && (secondBlockMap[static_cast<size_t>(boot) / 8] >> (boot % 8) & 1) == 0) --boot;
  if (boot < 0) {
    Log("### Error: Not enough good block for system boot.\r\n");
    resultCode = rc::kPreformat;
    return 0;
  }
  bootBlock = static_cast<uint16_t>(boot);
  secondBlockMap[bootBlock / 8] &= static_cast<uint8_t>(~(1u << (bootBlock % 8)));
  goodBlockCount -= 2;

  if (HasExtraReserved(chipCode)) {
    for (uint16_t& r : area.extraReserved) {
      r = AllocPairBlock();
      Log("\t\tThis model has extra-reserved block: 0x%04X\r\n", r);
      if (r > 0xFF) {
        Log("\t\t### Error: Reserved block number must < 0x00FF\r\n");
        resultCode = kReservedBlockTooHigh;
      }
    }
  }
  std::array<uint16_t, kFatBlocks> fat;
  fat.fill(kNone);
  if (id13) {
    for (uint16_t& f : fat) f = AllocPairBlock();
  }
  const uint16_t fatTable = id13 ? AllocPairBlock() : kNone;
  const uint16_t infoBlock = AllocPairBlock();
  secondSystemBlock = AllocPairBlock();
  const uint16_t spareListBlock = AllocPairBlock();
  const uint16_t passwordBlock = AllocPairBlock();

  std::vector<uint16_t> spares;
  auto addSpare = [&] {
    const auto pair = NextInterleavedPair();
    if (pair[0] == kNoPair) return false;
    spares.push_back(pair[0]);
    spares.push_back(pair[1]);
    SetStatusText("Set Spare-%d", static_cast<int>(spares.size() / 2));
    return true;
  };
  for (uint32_t i = 0; i < o.ID20 && spares.size() < kParallelSpareLimit; ++i) {
    if (!addSpare()) break;
  }

  std::vector<uint16_t> winInfos;
  uint32_t remaining = data;
  uint32_t t = 0;
  while (remaining > 0) {
    SetStatusText("Set W.Table-%d", static_cast<int>(t));
    const uint32_t count = (remaining >= kTableEntries || o.ID17) ? kTableEntries : remaining;
    area.table.fill(kNone);
    WinInfoTail tail;
    const uint16_t h0 = AllocPairBlock();
    const uint16_t h1 = AllocPairBlock();
    const uint16_t h2 = AllocPairBlock();
    const uint16_t h3 = AllocPairBlock();
    tail.headerPairs = {h0, h1, h2, h3};
    tail.headerBlock = AllocPairBlock();
    tail.id14Block = id14 ? AllocPairBlock() : kNone;
    const uint16_t winInfo = AllocPairBlock();
    uint32_t i = 0;
    for (; i < count; i += 2) {
      const auto pair = NextInterleavedPair();
      if (pair[0] == kNoPair) {
        area.outOfBlocks = true;
        break;
      }
      area.table[i] = pair[0];
      area.table[i + 1] = pair[1];
      std::vector<uint8_t> first(drive::kPagePairBytes, 0xFF);
      const auto tag = static_cast<uint16_t>(i / 2 * 256 + kTagTableStart);
      for (size_t lane = 0; lane < 2; ++lane) {
        PageBuffer page = ErasedPage();
        PutSpareTag(page, tag, tag);
        page[kSpareOffset + kTableStartMarkByte] = 0;
        for (size_t k = 0; k < kSpareBytes; ++k) first[2 * (kSpareOffset + k) + lane] = page[kSpareOffset + k];
      }
      WritePagePair(BlockAddress(pair[0]), BlockAddress(pair[1]), first.data(), true);
    }
    area.lastPairs = i / 2;
    const PageBuffer page = EncodeWinInfoPage(area.table, tail, winInfo);
    if (winInfo == kNone || !WriteSystemPage(winInfo, area.pageMap[0], page)) {
      Log("\t### Error: Init WinInfo-block write failed.\r\n");
      resultCode = rc::kPreformat;
      return 0;
    }
    winInfos.push_back(winInfo);
    remaining -= std::min(remaining, count);
    ++t;
    if (area.outOfBlocks) break;
  }
  area.tables = t;
  if (!WriteSystemPage(infoBlock, 0, EncodeInfoPage(winInfos))) {
    Log("### Error: Info-block write failed.\r\n");
    resultCode = rc::kPreformat;
    return 0;
  }
  if (o.ID19 == 0) area.capacityWord = MappedCapacityWord(t, area.lastPairs, pagesPerBlock);

  while (spares.size() < kParallelSpareLimit) {
    if (!addSpare()) break;
  }
  if (!WriteSystemPage(spareListBlock, 0,
                       EncodeSpareListPage(static_cast<uint16_t>(spares.size()), fat, fatTable, spares))) {
    Log("### Error: Spare block write failed.\r\n");
    resultCode = rc::kPreformat;
    return 0;
  }
  if (!WriteFatPages(fat, fatTable, "### Error: FAT block write failed.\r\n", "### Error: FAT Table write failed.\r\n"))
    return 0;

  const DpllValues dpll = ComputeDpll(o, ceCount);
  if (dpll.enabled)
    Log("\tDPLL enable(%04X,%02X,%02X,%02X)\r\n", dpll.word, dpll.d, dpll.byte40, dpll.byte41);
  BootInputs in = CommonBootInputs(dpll, t, infoBlock, spareListBlock, passwordBlock);
  in.id0Mode = id0Mode;
  in.writeActl = false;
  if (!WriteBootBlock(EncodeBootRecord(in), true)) return 0;
  ResetController();
  std::array<bool, kPasswordSlots> installed{};
  const PasswordPage pw = EncodePasswordPage(mp, chipCode, &installed);
  for (size_t i = 0; i < kPasswordSlots; ++i) {
    if (installed[i]) Log("\tPassword-%d installed\r\n", static_cast<int>(i + 1));
  }
  if (!WritePasswordBlock(passwordBlock, pw.data())) {
    Log("### Error: Password block write failed.\r\n");
    resultCode = rc::kPreformat;
    return 0;
  }
  return 1;
}

}  // namespace zql::engines
