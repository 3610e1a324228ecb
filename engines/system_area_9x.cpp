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
  PageBuffer page;
  page.fill(kErased);
  return page;
}

void PutSpareTag(PageBuffer& page, uint16_t firstTag, uint16_t groupTag) {
  uint8_t* spare = page.data() + kSpareOffset;
  PutLe16(spare, firstTag);
  spare[2] = kTagMark;
  for (size_t g : kSpareGroups) {
    PutLe16(spare + g, groupTag);
    spare[g + 2] = static_cast<uint8_t>((groupTag & 0xFF) ^ (groupTag >> 8));
  }
}

PageMap ChoosePageMap(const PageMapChoice& choice) {
  PageMap map{};
  if (choice.toshibaInterleave2) {
    map[0] = 0;
    map[1] = 1;
    for (size_t i = 2; i < kPageMapEntries; i += 2) {
      map[i] = static_cast<uint8_t>(2 + (i - 2) * 2);
      map[i + 1] = static_cast<uint8_t>(map[i] + 1);
    }
  } else if (choice.toshibaAbl) {
    for (size_t i = 0; i < kPageMapEntries; i += 2) {
      map[i] = static_cast<uint8_t>(2 + i * 2);
      map[i + 1] = static_cast<uint8_t>(map[i] + 1);
    }
  } else if (choice.planeOption) {
    for (size_t i = 0; i < kPageMapEntries; ++i) map[i] = static_cast<uint8_t>(2 * i + 1);
  } else {
    for (size_t i = 0; i < kPageMapEntries; ++i) map[i] = static_cast<uint8_t>(i);
  }
  map[0] = 0;
  return map;
}

uint8_t TimingByte(uint8_t dpllByte) {
  const uint8_t average = static_cast<uint8_t>(((dpllByte >> 4) + (dpllByte & 0x0F)) / 2 + 1);
  const uint8_t upper = static_cast<uint8_t>(average / 2 - 1);
  return static_cast<uint8_t>(((average - upper - 2) & 0x0F) | (upper * 16));
}

DpllValues ComputeDpll(const settings::PreFormatOptions& options, uint32_t ces) {
  DpllValues dpll;
  dpll.d = options.ID2;
  dpll.word = options.ID1;
  dpll.enabled = options.ID3 != 0xFFFF && (options.ID3 & 0xFF) != 0;
  dpll.byte40 = options.ID4 != 0xFF ? options.ID4 : (ces <= 1 ? 5 : ces <= 3 ? 6 : 7);
  dpll.byte41 = options.ID5;
  if (options.ID6 != 0 && ces >= options.ID6) {
    if (options.ID7 != 0) dpll.word = options.ID7;
    if (options.ID8 != 0) dpll.d = options.ID8;
    if (options.ID10 != 0) dpll.byte40 = options.ID10;
    if (options.ID11 != 0) dpll.byte41 = options.ID11;
  }
  if (dpll.word == 0x42) {
    dpll.word = 0x168;
    dpll.d = 0x24;
  }
  return dpll;
}

BootRecord EncodeBootRecord(const BootInputs& in) {
  BootRecord record;
  record.fill(kErased);
  uint8_t* bytes = record.data();
  PutLe16(bytes + kBootSignature, kBootSignatureFirst);
  PutLe16(bytes + kBootSignature + 2, kBootSignatureSecond);
  PutBe32(bytes + kBootZero4, 0);
  PutBe32(bytes + kBootCapacity, in.capacityWord);
  PutBe16(bytes + kBootReservedBlock, in.reservedBlock);

  uint8_t optionA = 0xFF;
  if (!(in.id22 & kId22Bit4) || in.warning05E0) optionA = 0xFD;
  if (!(in.id22 & kId22Bit5)) optionA &= static_cast<uint8_t>(~0x10);
  if (!(in.id22 & kId22Bit0)) optionA &= static_cast<uint8_t>(~0x40);
  bytes[kBootOptionA] = optionA;

  bytes[kBootZero20] = 0;
  bytes[kBootTables] = in.tables;
  PutBe16(bytes + kBootLastPairs, in.lastTablePairs);
  bytes[kBootRamCeCount] = in.ramCeCountByte;
  bytes[kBootRamMode] = in.ramModeByte;
  bytes[kBootDpllLow] = static_cast<uint8_t>(in.dpllWord);
  bytes[kBootTiming] = TimingByte(in.dpllByte);
  PutBe16(bytes + kBootInfoBlock, in.infoBlock);
  PutBe16(bytes + kBootClusterWord, in.id13 ? static_cast<uint16_t>(in.pagesPerBlock * 16 - in.clusterOffset) : 0);
  bytes[kBootStarted1] = in.formatStarted ? kStartedYes : kStartedNo;
  bytes[kBootStarted2] = bytes[kBootStarted1];
  bytes[kBoot40] = in.byte40;
  bytes[kBoot41] = in.byte41;
  bytes[kBootZero42] = 0;
  bytes[kBootChipCode] = in.chipCode;

  uint8_t optionB;
  if (in.id0Mode != 0) {
    optionB = static_cast<uint8_t>(((in.id0Mode & 3) | 4) * 4);
  } else {
    optionB = in.ces <= 2 ? 0x14 : in.ces <= 4 ? 0x18 : 0x1C;
  }
  if (!in.toshibaAbl) optionB |= 0x80;
  if (in.id13) optionB |= 0x01;
  if (in.id14) optionB |= 0x02;
  if (in.dpllEnabled) optionB |= 0x20;
  bytes[kBootOptionB] = optionB;
  bytes[kBootDpllByte] = in.dpllByte;
  PutBe16(bytes + kBootSpareList, in.spareListBlock);
  bytes[kBootDpllHigh] = static_cast<uint8_t>(in.dpllWord >> 8);

  uint8_t optionC = in.id23 != 0 ? 0xC8 : 0x88;
  optionC |= 0x01;
  if (!in.extendedSwitch) optionC |= 0x02;
  if (!in.optionBit4) optionC |= 0x04;
  if (!(in.id22 & kId22Bit4) || in.warning05E0) optionC &= static_cast<uint8_t>(~0x08);
  if (!in.cacheProgramOff) optionC |= 0x10;
  if (!in.multiPlane) optionC |= 0x20;
  if (in.id30) optionC &= static_cast<uint8_t>(~0x20);
  if (in.fastInit) optionC &= static_cast<uint8_t>(~0x80);
  bytes[kBootOptionC] = optionC;
  bytes[kBootInterleave] = in.interleaveValue;
  if (in.writeActl) PutBe32(bytes + kBootActl, static_cast<uint32_t>(in.actl));
  bytes[kBootZero61] = 0;
  PutBe16(bytes + kBootPasswordBlock, in.passwordBlock);
  return record;
}

PageBuffer EncodeInfoPage(std::span<const uint16_t> winInfoBlocks) {
  PageBuffer page = ErasedPage();
  for (size_t i = 0; i < winInfoBlocks.size() && (i + 1) * 2 <= kSpareOffset; ++i) PutBe16(page.data() + 2 * i, winInfoBlocks[i]);
  PutSpareTag(page, kTagInfo, kTagInfo);
  return page;
}

PageBuffer EncodeSpareListPage(uint16_t entryCount, const std::array<uint16_t, kFatBlocks>& fatBlocks,
                               uint16_t fatTableBlock, std::span<const uint16_t> entries) {
  PageBuffer page = ErasedPage();
  uint8_t* bytes = page.data();
  std::fill_n(bytes, kSpareHeaderBytes, 0);
  PutBe16(bytes + kSpareCount, entryCount);
  for (size_t i = 0; i < kFatBlocks; ++i) PutBe16(bytes + kSpareFatBlocks + 2 * i, fatBlocks[i]);
  PutBe16(bytes + kSpareFatTable, fatTableBlock);
  for (size_t copy = 1; copy < kSpareHeaderCopies; ++copy) std::copy_n(bytes, kSpareHeaderBytes, bytes + copy * kSpareHeaderBytes);
  for (size_t i = 0; i < entries.size() && kSpareEntriesAt + 2 * i + 2 <= kSpareOffset; ++i)
    PutBe16(bytes + kSpareEntriesAt + 2 * i, entries[i]);
  PutSpareTag(page, kTagSpareList, kTagSpareList);
  return page;
}

PageBuffer EncodeWinInfoPage(std::span<const uint16_t, kTableEntries> entries, const WinInfoTail& tail,
                             uint16_t winInfoBlock) {
  PageBuffer page = ErasedPage();
  uint8_t* bytes = page.data();
  for (size_t i = 0; i < kTableEntries; ++i) PutBe16(bytes + 2 * i, entries[i]);
  (void)kWinEntriesBytes;
  uint8_t* tailBytes = bytes + kWinTail;
  for (size_t i = 0; i < tail.headerPairs.size(); ++i) PutBe16(tailBytes + kTailHeaderPairs + 2 * i, tail.headerPairs[i]);
  tailBytes[kTailZero462] = 0;
  PutBe16(tailBytes + kTailZero465, 0);
  PutBe16(tailBytes + kTailHeaderBlock, tail.headerBlock);
  PutBe16(tailBytes + kTailZero476, 0);
  PutBe16(tailBytes + kTailId14Block, tail.id14Block);
  tailBytes[kTailZero496] = 0;
  uint8_t* spare = bytes + kSpareOffset;
  spare[0] = kWinSpareMark;
  spare[1] = 0;
  spare[2] = kTagMark;
  const uint8_t low = static_cast<uint8_t>(winInfoBlock);
  const uint8_t high = static_cast<uint8_t>(winInfoBlock >> 8);
  spare[16] = kWinSpareMark;
  spare[17] = low;
  spare[18] = low ^ kWinSpareMark;
  spare[32] = kWinSpareMark;
  spare[33] = high;
  spare[34] = high ^ kWinSpareMark;
  spare[48] = kWinSpareMark;
  spare[49] = 0;
  spare[50] = kWinSpareMark;
  return page;
}

uint32_t ReservedBlocks9x(uint8_t chipCode, bool id13, bool id14, uint32_t total, uint32_t id20, bool parallel) {
  const bool extraModel = chipCode == 0x90 || chipCode == 0x94;
  uint32_t reserved;
  if (!parallel) {
    reserved = 5 + (id13 ? 18 : 0) + (extraModel ? 4 : 0) + (total + 511) / 512 * (id14 ? 7 : 6);
  } else {
    reserved = 10 + (id13 ? 36 : 0) + (extraModel ? 4 : 0) + total / 512 * (id14 ? 10 : 8);
  }
  return reserved + id20;
}

uint32_t BlocksForMegabytes(uint32_t mb, uint32_t blocksPerMb, uint32_t slack) {
  const uint32_t factor = mb <= 2047 ? 2 : 4;
  return blocksPerMb * ((mb * 256 * factor / 512 * 2 + slack) / 2048 + mb + 1);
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
