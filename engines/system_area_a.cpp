/*
 * Takes the record built by the shared encoder and overwrites fields at fixed offsets, so that
 * call has to come first. The main option bytes are put together in locals, from a base value
 * whose bits are then set or cleared by vendor, chip code and option flags. Where two steps touch
 * the same bit the later one wins, so their order is part of the result.
 */
#include "engines/system_area_a.h"

#include "platform/bytes.h"

namespace zql::engines {
namespace {

constexpr uint8_t kFirstNoStrictChip = 0xA4;
constexpr uint8_t kLastOptionBit3Chip = 0xA5;
constexpr uint8_t kLastFixedClusterChip = 0xA1;
constexpr uint16_t kFixedClusterWord = 0x0800;

inline bool Bit(uint32_t v, unsigned bit) { return (v >> bit & 1) != 0; }
inline void Clear(uint8_t& b, unsigned bit) { b = static_cast<uint8_t>(b & ~(1u << bit)); }

}  // namespace

BootRecord EncodeBootRecordA(const BootInputsA& in) {
  const BootInputs& c = in.common;
  BootRecord r = EncodeBootRecord(c);
  uint8_t* p = r.data();
  const bool eightSectors = in.sectorsPerPage == 8;
  const uint8_t chip = c.chipCode;
  const bool halfMode = in.halfPageMode != 0;

  PutBe16(p + kBootReservedBlock, c.reservedBlock);

  uint8_t a = 0xE3;
  if (in.toshiba || in.samsung || eightSectors) a = 0xE7;
  if (eightSectors) a |= 0x08;
  if (!((in.stHynix || in.intelMicron) && in.sectorsPerPage == 4)) a |= 0x10;
  // Bit 5 outlives this step only with eight sectors on flash not marked intelMicron. With four
  // sectors and no vendor flag, 0xE3 has become 0xF3 above and drops to 0xD3 here.
  if (!(eightSectors && !in.intelMicron)) Clear(a, 5);
  if (in.intelMicron && in.id29) Clear(a, 7);
  if (c.id14) Clear(a, 0);
  if (!Bit(c.id22, 4) || c.warning05E0) Clear(a, 1);
  constexpr unsigned kId22BitsOfA[][2] = {{6, 2}, {7, 3}, {5, 4}, {1, 5}, {0, 6}};
  for (const auto& [id22Bit, aBit] : kId22BitsOfA) {
    if (!Bit(c.id22, id22Bit)) Clear(a, aBit);
  }
  // Has to follow the eight-sector step, whose bit 3 it takes away again for these chips.
  if (chip >= kChipA0 && chip <= kLastOptionBit3Chip) Clear(a, 3);
  p[kBootAOptionA] = a;

  uint8_t w = 0xFF;
  if (chip >= kFirstNoStrictChip && !in.strictWriteCheck) w = 0xFE;
  if (chip >= kFirstHalfPageChip && halfMode) Clear(w, 1);
  p[kBootAOptionWrite] = w;

  const uint16_t firstIsp = in.ispBlocks[0];
  // From 0xA6 on this byte keeps low bits of the first block number that the shift further down
  // drops. Block 0x123 with 64 pages gives 0x30 here and 0x48 there.
  if (chip < kFirstHalfPageChip) {
    p[kBootAIspLow] = 0xFF;
  } else if (c.pagesPerBlock > 64) {
    p[kBootAIspLow] = static_cast<uint8_t>(((firstIsp & 1) * 32) | 0x10);
  } else {
    p[kBootAIspLow] = static_cast<uint8_t>((firstIsp & 3) * 16);
  }
  p[kBootRamCeCount] = static_cast<uint8_t>(c.ces - 1);
  p[kBootRamMode] = in.modeByte;
  uint16_t cluster = 0;
  if (c.id13) cluster = chip <= kLastFixedClusterChip ? kFixedClusterWord : static_cast<uint16_t>(c.pagesPerBlock * 16 - c.clusterOffset);
  PutBe16(p + kBootClusterWord, cluster);
  p[kBoot41] = in.sortingOptions ? in.sortingByte41 : c.byte41;

  uint8_t b;
  // The base stays within bits 2 to 4, clear of the flags ORed in below. Sorting goes before
  // id0Mode, and id0Mode before the CE count; sortingMode 3 gives 0x1C.
  if (in.sortingOptions) {
    b = static_cast<uint8_t>(((in.sortingMode & 3) | 4) * 4);
  } else if (c.id0Mode != 0) {
    b = in.id0Mode3Special && (c.id0Mode & 3) == 3 ? 0x18 : static_cast<uint8_t>(((c.id0Mode & 3) | 4) * 4);
  } else {
    b = c.ces <= 2 ? 0x10 : c.ces <= 4 ? 0x14 : 0x18;
  }
  if (in.twoPlaneWorkaround || !c.toshibaAbl) b |= 0x80;
  if (c.id13) b |= 0x01;
  if (chip == kChipA0 && c.id14) b |= 0x02;
  if (c.dpllEnabled) b |= 0x20;
  p[kBootOptionB] = b;

  if (halfMode && in.halfPageMode != 3) {
    p[kBootAPageMode] = static_cast<uint8_t>(in.firstUsablePage * 16 | (c.pagesPerBlock == 64 ? 1 : 2));
  } else {
    p[kBootAPageMode] = c.pagesPerBlock == 64 ? 0x11 : 0x32;
  }

  uint8_t o = c.extendedSwitch ? 0x89 : 0x8B;
  if (!c.optionBit4) o |= 0x04;
  if (!Bit(c.id22, 2) && !c.cacheProgramOff) o |= 0x10;
  if (!c.multiPlane) o |= 0x20;
  if (c.id30) Clear(o, 5);
  // Settles bit 5 last: the workaround clears it even without multiPlane, while intelMicron from
  // 0xA4 on sets it even after id30 cleared it.
  if (in.twoPlaneWorkaround) {
    Clear(o, 5);
  } else if (in.intelMicron && chip >= kFirstNoStrictChip) {
    o |= 0x20;
  }
  if (c.fastInit) Clear(o, 7);
  p[kBootOptionC] = o;
  p[kBootInterleave] = (Bit(c.id22, 3) || (eightSectors && in.intelMicron)) ? 0 : c.interleaveValue;

  const unsigned shift = c.pagesPerBlock == 128 ? 1 : 2;
  PutBe16(p + kBootAIspBlocks, static_cast<uint16_t>(in.ispBlocks[0] >> shift));
  PutBe16(p + kBootAIspBlocks + 2, static_cast<uint16_t>(in.ispBlocks[1] >> shift));
  PutBe32(p + kBootAActl, static_cast<uint32_t>(c.actl));
  p[kBootATail] = in.keptTail[0];
  p[kBootATail + 1] = in.keptTail[1];
  return r;
}

}  // namespace zql::engines
