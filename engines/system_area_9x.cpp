/*
 * Turns block numbers, counts and format options into the byte images of the system area, plus the
 * arithmetic for its block counts and capacity. The page encoders start from ErasedPage, so a byte
 * that is not set explicitly reads as erased; the password page starts from zeros instead. Numbers
 * in the data area are big-endian, except the boot signature, while the spare tags are
 * little-endian. The pages name one another by block number: the boot record points to the info,
 * spare-list and password blocks, and the info page to the W.Tables. Those blocks must therefore
 * be chosen before the page naming them is encoded.
 */
#include "engines/system_area_9x.h"

#include <algorithm>
#include <atomic>

#include "drive/partition_builder.h"
#include "engines/engine_family.h"
#include "platform/bytes.h"

namespace zql::engines {
namespace {

// Spare offsets of the groups that repeat the group tag; the group at offset 0 carries the first
// tag and the mark instead.
constexpr size_t kSpareGroups[] = {16, 32, 48};

// Boot record offsets.
constexpr size_t kBootSignature = 0;
constexpr uint16_t kBootSignatureFirst = 0xA55A;
constexpr uint16_t kBootSignatureSecond = 0x5AA5;
constexpr size_t kBootZero4 = 4;
constexpr size_t kBootCapacity = 8;
constexpr size_t kBootOptionA = 14;
constexpr size_t kBootZero20 = 20;
constexpr size_t kBootTables = 21;
constexpr size_t kBootLastPairs = 22;
constexpr size_t kBootDpllLow = 32;
constexpr size_t kBootTiming = 33;
constexpr size_t kBootInfoBlock = 34;
constexpr size_t kBootStarted1 = 38;
constexpr size_t kBootStarted2 = 39;
constexpr size_t kBoot40 = 40;
constexpr size_t kBootZero42 = 42;
constexpr size_t kBootChipCode = 43;
constexpr size_t kBootDpllByte = 45;
constexpr size_t kBootSpareList = 46;
constexpr size_t kBootDpllHigh = 48;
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
// Eight copies of 64 bytes end exactly at byte 512, where the entries start, so these three
// constants must change together.
constexpr size_t kSpareHeaderCopies = 8;
constexpr size_t kSpareEntriesAt = 512;

// WinInfo page.
constexpr size_t kWinEntriesBytes = 1024;
// The kTail offsets count from here. The 512 table entries end at byte 1024, so bytes 1024-1535
// stay erased.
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
  p.fill(kErasedByte);
  return p;
}

// Touches only the tag bytes, so the rest of the spare keeps the caller's fill. For w = 0x0015
// each later group becomes 15 00 15.
void PutSpareTag(PageBuffer& page, uint16_t v, uint16_t w) {
  uint8_t* spare = page.data() + kSpareOffset;
  PutLe16(spare, v);
  spare[2] = kSystemTagMark;
  for (size_t g : kSpareGroups) {
    PutLe16(spare + g, w);
    spare[g + 2] = static_cast<uint8_t>((w & 0xFF) ^ (w >> 8));
  }
}

PageMap MakePageMap(PageTable table) {
  PageMap map{};
  switch (table) {
    case PageTable::ToshibaPairs:
      map[0] = 0;
      map[1] = 1;
      // Skips every other pair of pages: i = 2 gives 2 and 3, i = 4 gives 6 and 7, and i = 62
      // gives 122 and 123.
      for (size_t i = 2; i < kPageMapEntries; i += 2) {
        map[i] = static_cast<uint8_t>(2 + (i - 2) * 2);
        map[i + 1] = static_cast<uint8_t>(map[i] + 1);
      }
      break;
    case PageTable::AblPairs:
      // The same stepping without the leading 0 and 1: i = 0 gives 2 and 3, i = 62 gives 126 and
      // 127, the highest pages used.
      for (size_t i = 0; i < kPageMapEntries; i += 2) {
        map[i] = static_cast<uint8_t>(2 + i * 2);
        map[i + 1] = static_cast<uint8_t>(map[i] + 1);
      }
      break;
    case PageTable::OddPages:
      for (size_t i = 0; i < kPageMapEntries; ++i) map[i] = static_cast<uint8_t>(2 * i + 1);
      break;
    case PageTable::EvenPages:
      for (size_t i = 0; i < kPageMapEntries; ++i) map[i] = static_cast<uint8_t>(2 * i);
      break;
    case PageTable::Linear:
      for (size_t i = 0; i < kPageMapEntries; ++i) map[i] = static_cast<uint8_t>(i);
      break;
  }
  return map;
}

PageMap ChoosePageMap(const PageMapChoice& c) {
  // The tests run in priority order: interleave 2 wins over ABL, and ABL over the plane option.
  PageMap map = MakePageMap(c.toshibaInterleave2 ? PageTable::ToshibaPairs
                            : c.toshibaAbl       ? PageTable::AblPairs
                            : c.planeOption      ? PageTable::OddPages
                                                 : PageTable::Linear);
  // The ABL table would start at page 2 and the odd table at page 1; forcing page 0 makes an ABL
  // map begin 0, 3, 6, 7.
  map[0] = 0;
  return map;
}

// Averages the two nibbles of d, adds 1, and splits the result into two nibbles. For d = 0x24, a =
// 6 / 2 + 1 = 4 and e = 1, so the low nibble is 4 - 1 - 2 = 1 and the byte is 0x11.
uint8_t TimingByte(uint8_t d) {
  const uint8_t a = static_cast<uint8_t>(((d >> 4) + (d & 0x0F)) / 2 + 1);
  const uint8_t e = static_cast<uint8_t>(a / 2 - 1);
  return static_cast<uint8_t>(((a - e - 2) & 0x0F) | (e * 16));
}

DpllValues ComputeDpll(const settings::PreFormatOptions& o, uint32_t ces) {
  DpllValues v;
  v.d = o.ID2;
  v.word = o.ID1;
  // Decided by ID3 alone, so the CE-dependent overrides below do not change it. Both 0xFFFF and a
  // zero low byte mean disabled.
  v.enabled = o.ID3 != 0xFFFF && (o.ID3 & 0xFF) != 0;
  // 0xFF in ID4 asks for a value by CE count: 5 for one CE, 6 for two or three, 7 from four on.
  v.byte40 = o.ID4 != 0xFF ? o.ID4 : (ces <= 1 ? 5 : ces <= 3 ? 6 : 7);
  v.byte41 = o.ID5;
  // ID6 is the CE count from which the second set of values applies, and 0 turns that set off. A
  // zero in the set keeps the value chosen above.
  if (o.ID6 != 0 && ces >= o.ID6) {
    if (o.ID7 != 0) v.word = o.ID7;
    if (o.ID8 != 0) v.d = o.ID8;
    if (o.ID10 != 0) v.byte40 = o.ID10;
    if (o.ID11 != 0) v.byte41 = o.ID11;
  }
  // Runs after the overrides so that a word of 0x42 from ID7 is replaced as well; d is then
  // replaced too, whichever option supplied it.
  if (v.word == 0x42) {
    v.word = 0x168;
    v.d = 0x24;
  }
  return v;
}

BootRecord EncodeBootRecord(const BootInputs& in) {
  BootRecord r;
  r.fill(kErasedByte);
  uint8_t* p = r.data();
  // The signature is stored little-endian, giving the bytes 5A A5 A5 5A.
  PutLe16(p + kBootSignature, kBootSignatureFirst);
  PutLe16(p + kBootSignature + 2, kBootSignatureSecond);
  PutBe32(p + kBootZero4, 0);
  PutBe32(p + kBootCapacity, in.capacityWord);
  PutBe16(p + kBootReservedBlock, in.reservedBlock);

  uint8_t a = 0xFF;
  // This line assigns the whole byte, so it must precede the two masks. With id22 = 0 the value
  // goes 0xFD, 0xED, 0xAD.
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
  // Modes 1, 2 and 3 give 0x14, 0x18 and 0x1C, the same codes that mode 0 derives from up to two,
  // up to four, or more CEs. Only the low two bits of the mode count.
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

  // Several bits are inverted, being set when their input is false. With id22 bit 4 set and every
  // other input zero or false, the byte ends as 0xBF.
  uint8_t c = in.id23 != 0 ? 0xC8 : 0x88;
  c |= 0x01;
  if (!in.extendedSwitch) c |= 0x02;
  if (!in.optionBit4) c |= 0x04;
  if (!(in.id22 & kId22Bit4) || in.warning05E0) c &= static_cast<uint8_t>(~0x08);
  if (!in.cacheProgramOff) c |= 0x10;
  if (!in.multiPlane) c |= 0x20;
  // Must follow the multi-plane test, because id30 clears the bit even when that test has set it.
  if (in.id30) c &= static_cast<uint8_t>(~0x20);
  if (in.fastInit) c &= static_cast<uint8_t>(~0x80);
  p[kBootOptionC] = c;
  p[kBootInterleave] = in.interleaveValue;
  // Without writeActl bytes 56-59 stay erased.
  if (in.writeActl) PutBe32(p + kBootActl, static_cast<uint32_t>(in.actl));
  p[kBootZero61] = 0;
  PutBe16(p + kBootPasswordBlock, in.passwordBlock);
  return r;
}

PageBuffer EncodeInfoPage(std::span<const uint16_t> winInfoBlocks) {
  PageBuffer p = ErasedPage();
  // Entries beyond the 1024 that fit in the data area are dropped without notice, which keeps the
  // spare area intact.
  for (size_t i = 0; i < winInfoBlocks.size() && (i + 1) * 2 <= kSpareOffset; ++i) PutBe16(p.data() + 2 * i, winInfoBlocks[i]);
  PutSpareTag(p, kTagInfo, kTagInfo);
  return p;
}

PageBuffer EncodeSpareListPage(uint16_t entryCount, const std::array<uint16_t, kFatBlocks>& fatBlocks,
                               uint16_t fatTableBlock, std::span<const uint16_t> entries) {
  PageBuffer p = ErasedPage();
  uint8_t* d = p.data();
  std::fill_n(d, kSpareHeaderBytes, 0);
  // The count is stored as passed and not checked against entries.size(), since an entry may be
  // one block or two.
  PutBe16(d + kSpareCount, entryCount);
  for (size_t i = 0; i < kFatBlocks; ++i) PutBe16(d + kSpareFatBlocks + 2 * i, fatBlocks[i]);
  PutBe16(d + kSpareFatTable, fatTableBlock);
  // The header must be complete before this line, or the copies would differ from the first. The
  // loop starts at 1 because copy 0 is the source.
  for (size_t c = 1; c < kSpareHeaderCopies; ++c) std::copy_n(d, kSpareHeaderBytes, d + c * kSpareHeaderBytes);
  // At most 768 block numbers fit between byte 512 and the spare area; further ones are dropped.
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
  // Written by hand because PutSpareTag repeats one tag in all later groups, while here they
  // differ: the group at 16 holds the low byte of the table's own block number and the one at 32
  // the high byte. Each third byte is still the XOR of the two before it. Block 0x0123 gives 10 23
  // 33 and 10 01 11.
  uint8_t* s = d + kSpareOffset;
  s[0] = kWinSpareMark;
  s[1] = 0;
  s[2] = kSystemTagMark;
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
    // The single-bus count rounds total / 512 up, while the parallel one rounds down. With 1000
    // blocks, chip code 0x91, both flags off and id20 = 0, this gives 5 + 2 * 6 = 17, and the
    // parallel branch 10 + 1 * 8 = 18.
    r = 5 + (id13 ? 18 : 0) + (extraModel ? 4 : 0) + (total + 511) / 512 * (id14 ? 7 : 6);
  } else {
    r = 10 + (id13 ? 36 : 0) + (extraModel ? 4 : 0) + total / 512 * (id14 ? 10 : 8);
  }
  return r + id20;
}

uint32_t BlocksForMegabytes(uint32_t mb, uint32_t blocksPerMb, uint32_t slack) {
  const uint32_t f = mb <= 2047 ? 2 : 4;
  // Integer division makes the order of operations matter. For mb = 1000 and slack 64 the bracket
  // is (2000 + 64) / 2048 + 1000 + 1 = 1002, then scaled by blocksPerMb. The product mb * 256 * f
  // needs mb below 4194304 to stay within 32 bits.
  return blocksPerMb * ((mb * 256 * f / 512 * 2 + slack) / 2048 + mb + 1);
}

uint32_t MappedCapacityWord(uint32_t tables, uint32_t lastPairs, uint32_t pagesPerBlock, uint32_t sectorsPerPage) {
  // Adding 127 tables amounts to subtracting one modulo 65536, since 127 * 512 = 65024 = 65536 -
  // 512. The result is 512 blocks for each table but the last, plus two for each last pair: 3
  // tables and 100 pairs give 1224. This needs at least one table and fewer than 65536 data
  // blocks.
  const uint32_t word = (((tables + 127) * 256 + lastPairs) * 2) & 0xFFFF;
  return word * pagesPerBlock * sectorsPerPage;
}

namespace {
constexpr uint8_t kPasswordMagic[] = {'U', 'S', 'B', 'C'};
constexpr size_t kPasswordPublicKey = 11;
constexpr size_t kPasswordSecureKey = 14;
constexpr size_t kPasswordFirstSlot = 16;
// A slot is the mark plus the scrambled field, so kPasswordSize must not exceed 31 or a slot would
// run into the next.
constexpr size_t kPasswordSlotStride = 32;
constexpr uint8_t kPasswordSlotMark = 'P';

// Any size other than 256 or 192 yields code 0.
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
    // Recorded before the skip, so the caller's array also gets false for empty passwords; their
    // slots stay zero, without the mark.
    if (installed) (*installed)[i] = set;
    if (!set) continue;
    std::array<uint8_t, drive::partition::kPasswordSize> field{};
    // Longer passwords are cut to the field size and shorter ones padded with zeros; the
    // scrambling then covers the whole field, padding included.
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
