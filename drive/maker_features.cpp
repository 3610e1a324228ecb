// Feature flags by flash maker and generation (multi-plane and cache programming, interleave,
// extended blocks, the ABL parts), and the per-run options every engine applies before it
// formats. Two rule sets: the newer controllers (chip code bit 7 set) and the older ones.
#include <array>

#include "drive/drive_objects.h"
#include "drive/flash_id.h"
#include "platform/text_format.h"

namespace zql::drive {

namespace {

constexpr uint8_t kInterleaveOn = 0xFF;
// An id byte of 0xFF counts as not reported; the rules that test for it then keep their defaults.
constexpr uint8_t kNoByte = 0xFF;

// Third id byte.
constexpr uint8_t kThirdCellType = 0x0C;
// The lower of the two cell-type bits; the older rules test it alone in their Samsung and Toshiba
// branches.
constexpr uint8_t kThirdMlcBit = 0x04;
constexpr uint8_t kThirdPlanePages = 0x30;
constexpr uint8_t kThirdInterleave = 0x40;
constexpr uint8_t kThirdCacheProgram = 0x80;
// Fifth id byte.
constexpr uint8_t kFifthPlanes = 0x0C;
constexpr uint8_t kFifthGenerationMask = 0x03;
constexpr uint8_t kFifth70nm = 0x02;

// Extended identification: 8 bytes per CE.
constexpr size_t kExtendedStride = 8;
constexpr size_t kExtendedDevice = 2;
constexpr size_t kExtendedInterleave = 6;
constexpr size_t kExtendedFlags = 7;
constexpr uint8_t kExtendedAbl = 0x08;
constexpr uint8_t kAbl1GbitDevice = 0xF1;
constexpr uint16_t kAbl1GbitBlocks = 1024;
constexpr uint16_t kAbl1GbitPages = 64;

constexpr uint8_t kAblFirstChip = 0x72;        // above 0x71
constexpr uint8_t kSlcAblFirstChip = 0x72;
constexpr uint8_t kInterleavedBusAbove = 0x70;
constexpr std::array<uint8_t, 5> kToshiba2GbitSlcAbl = {0x98, 0xDA, 0x80, 0x95, 0x50};

constexpr uint8_t kWorkaroundFirstChip = 0xA0;
constexpr uint8_t kWorkaroundLastChip = 0xA3;

// ID16: bit 7 makes bits 6, 5 and 4 the extended-block flag and the two option bits.
constexpr uint32_t kId16Override = 0x80;
// ID22: bit 2 forces cache programming off, bit 3 interleave off.
constexpr uint32_t kId22CacheOff = 0x04;
constexpr uint32_t kId22InterleaveOff = 0x08;

bool IsOneOf(uint8_t v, std::initializer_list<uint8_t> set) {
  for (uint8_t s : set) {
    if (v == s) return true;
  }
  return false;
}

}  // namespace

void CChipDrive::LogFlashIdAndFeatures(const uint8_t* block) { ApplyMakerRules(block, true); }

// Unlike the newer set, this one reads the extended identification just for Toshiba MLC parts, and
// leaves optionBit5 alone unless ID16 overrides it.
void CChipDrive::SetMakerFeatures(const uint8_t* block) { ApplyMakerRules(block, false); }

// Matches all five id bytes of the first chip enable, so mlcFlag and chipCode must be set before
// the call. It undoes the general defaults for this one part: interleave goes off while cache
// programming stays allowed.
void CChipDrive::CheckToshibaSlcAbl(const uint8_t* block) {
  const FlashIdRow row = ReadIdRow(block, ControllerRowLayout(chipCode), 0);
  const std::array<uint8_t, 5> id = {row.maker, row.device, row.third, row.fourth, row.fifth};
  if (chipCode < kSlcAblFirstChip || row.maker != kMakerToshiba || mlcFlag || id != kToshiba2GbitSlcAbl) return;
  Log("\tToshiba 2Gb SLC-ABL flash.(%d)\r\n", pagesPerBlock);
  toshibaAblFlag = 0;
  cacheProgramOff = 0;
  interleaveValue = 0;
  singlePlaneFlag = 1;
  programOption = 0;
}

// Works in layers: defaults, Toshiba ABL parts, the other maker rules, then the ID16 override.
// Later layers overwrite earlier ones, so moving a block changes the result. singlePlaneFlag is
// not among the defaults and keeps its earlier value where no rule sets it.
void CChipDrive::ApplyMakerRules(const uint8_t* block, bool newerRules) {
  const FlashIdRow row = ReadIdRow(block, ControllerRowLayout(chipCode), 0);
  const uint8_t m = row.maker, d = row.device, t = row.third, f = row.fifth;
  std::array<uint8_t, kFlashIdBlockSize> extended{};
  bool extendedRead = false;

  if (newerRules) {
    extendedRead = ReadExtendedFlashId(extended.data()) != 0;
    Log("\tFlash ID:%02X-%02X-%02X-%02X-%02X\r\n", m, d, t, row.fourth, f);
  }
  interleaveValue = kInterleaveOn;
  multiPlane = 0;
  programOption = 0;
  cacheProgramOff = 0;
  extendedBlocks = 0;
  if (newerRules) optionBit5 = 0;
  optionBit4 = 0;
  interleaveCode = 1;
  // For chip codes up to 0x70 the bus mark is ignored and the bus counts as not interleaved.
  byteInterleavedBus = chipCode > kInterleavedBusAbove && ReadBusMark(block) == FlashBus::Interleaved;
  toshibaAblFlag = 0;

  // Toshiba MLC parts with their own block geometry.
  if (chipCode >= kAblFirstChip && m == kMakerToshiba && mlcFlag) {
    // The newer rules have already read the extended block above; the older ones fetch it here,
    // where it is first needed.
    if (!newerRules) extendedRead = ReadExtendedFlashId(extended.data()) != 0;
    if (extendedRead) {
      // The ABL bit is taken from the first chip enable's entry, while the device byte is checked
      // for each one: for ce 2 it lies at 2 * 8 + 2 = 18. A single 1 Gbit match sets pagesPerBlock
      // for the whole drive and clears the general ABL flag again.
      if (extended[kExtendedFlags] & kExtendedAbl) toshibaAblFlag = 1;
      for (size_t ce = 0; ce < ceCount; ++ce) {
        if (extended[ce * kExtendedStride + kExtendedDevice] != kAbl1GbitDevice) continue;
        blocksPerCe[ce] = kAbl1GbitBlocks;
        pagesPerBlock = kAbl1GbitPages;
        toshiba1GbitAblFlag = 1;
        toshibaAblFlag = 0;
      }
    }
    if (toshiba1GbitAblFlag) {
      Log("\tToshiba 1Gb ABL flash.(%d)\r\n", pagesPerBlock);
    } else {
      Log("\tToshiba ABL flash(%d).\r\n", pagesPerBlock);
    }
    interleaveValue = 0;
    if (newerRules) singlePlaneFlag = 0;
    programOption = 0;
    // Cache programming stays on for these parts just when two flashes share the bus
    // byte-interleaved.
    cacheProgramOff = !byteInterleavedBus;
    // The low two bits of the first entry's byte 6 become the code, so 0x06 gives 2; a byte of
    // 0xFF or a failed read leaves the default of 1.
    if (extendedRead && extended[kExtendedInterleave] != kNoByte) {
      interleaveCode = extended[kExtendedInterleave] & 0x03;
    }
  }

  CheckToshibaSlcAbl(block);

  if (m == kMakerSamsung) {
    if (newerRules) {
      Log("\tSamsung Flash:");
      if (t != kNoByte) {
        if (t & kThirdCellType) {
          Log("MLC,");
          singlePlaneFlag = 0;
        }
        // Example: third byte 0x51 and fifth 0x54 mean single-level cells, cache programming off
        // (bit 7 clear), interleave on (bit 6 set) and multi-plane on, since 0x51 & 0x30 and 0x54
        // & 0x0C are both nonzero. The log then shows MP,CB.
        cacheProgramOff = !(t & kThirdCacheProgram);
        interleaveValue = !(t & kThirdCellType) && (t & kThirdInterleave) ? kInterleaveOn : 0;
        if (f != kNoByte) multiPlane = (t & kThirdPlanePages) && (f & kFifthPlanes);
      }
      singlePlaneFlag = !multiPlane;
      if (multiPlane) Log("MP,");
      if (!cacheProgramOff) Log("CP,");
      if (interleaveValue) Log("CB,");
      Log("\r\n");
    } else {
      if (t & kThirdMlcBit) {
        multiPlane = 1;
        cacheProgramOff = 1;
        programOption = 0;
        interleaveValue = 0;
        singlePlaneFlag = 0;
      }
      // The mask joins the plane field with the MLC bit, so this needs single-level cells and a
      // plane field of exactly 1: 0x51 & 0x34 is 0x10 and matches, 0x55 gives 0x14 and does not.
      // It therefore never meets the MLC case above.
      if (IsOneOf(d, {0xDC, 0xCC, 0xD3, 0xC3}) && (t & 0x34) == 0x10) {
        interleaveValue = kInterleaveOn;
        multiPlane = 1;
        cacheProgramOff = 1;
        programOption = 0;
        singlePlaneFlag = 0;
      }
      if (d == 0xDA && (t & kThirdPlanePages)) {
        multiPlane = (f & kFifthPlanes) != 0;
        cacheProgramOff = !(t & kThirdCacheProgram);
      }
    }
  }

  const uint32_t id16 = settings.preFormat.ID16;
  if (newerRules) {
    if (m == kMakerToshiba && IsOneOf(d, {0xD3, 0xD5, 0xDC})) {
      multiPlane = 0;
      // A fifth byte of 0x56 matches, as its low bits are 2; an unreported 0xFF gives 3 and does
      // not. This has to follow the ABL block, whose interleave, cache and ABL settings it
      // replaces.
      if ((f & kFifthGenerationMask) == kFifth70nm) {
        interleaveValue = kInterleaveOn;
        programOption = 0;
        cacheProgramOff = 0;
        extendedBlocks = 1;
        optionBit4 = 1;
        toshibaAblFlag = 0;
        singlePlaneFlag = !(mlcFlag || byteInterleavedBus);
        Log("\tToshiba 70nm Flash\r\n");
      }
    }
  } else if (id16 != 0 && m == kMakerToshiba) {
    // Under the older rules the setting, not the id bytes, selects this mode: any nonzero ID16
    // applies it to every Toshiba flash, but extended blocks come on here only for the value 1.
    interleaveValue = kInterleaveOn;
    programOption = 0;
    cacheProgramOff = 0;
    optionBit4 = 1;
    multiPlane = 0;
    toshibaAblFlag = 0;
    extendedBlocks = id16 == 1;
    singlePlaneFlag = (t & kThirdMlcBit) || byteInterleavedBus ? 0 : 1;
  }

  const bool mlcCells = (t & kThirdCellType) != 0;
  const bool bigDevice = IsOneOf(d, {0xD3, 0xD5, 0xDC});
  if (newerRules) {
    if (m == kMakerHynix) {
      Log("\tHynix Flash\r\n");
      if (bigDevice && mlcCells) {
        interleaveValue = 0;
        cacheProgramOff = 1;
      }
    }
    if (m == kMakerSt) {
      Log("\tST Flash\r\n");
      // Device 0xDA is kept apart: it loses interleave only when its third byte is exactly 0x80,
      // and its cache setting is not touched.
      if (d != 0xDA) {
        if (mlcCells) {
          interleaveValue = 0;
          cacheProgramOff = 1;
        }
      } else if (t == 0x80) {
        interleaveValue = 0;
      }
    }
    if (m == kMakerIntel || m == kMakerMicron) {
      Log("\tIntel/Micron Flash\r\n");
      if (d == 0xDC || d == 0xD3) {
        interleaveValue = 0;
        cacheProgramOff = !(t & kThirdCacheProgram);
      }
    }
    // Runs for every multi-level part of these four makers, whatever the device byte. The flag is
    // only raised here, never cleared.
    if (IsOneOf(m, {kMakerSt, kMakerMicron, kMakerIntel, kMakerHynix}) && mlcCells) {
      Log("\tHynix/ST/Intel/Micron Flash 05-E0 must be OFF\r\n");
      warning05E0 = 1;
    }
  } else {
    if ((m == kMakerHynix || m == kMakerSt) && bigDevice && mlcCells) {
      interleaveValue = 0;
      cacheProgramOff = 1;
      Log("\tHynix/ST MLC Flash\r\n");
    }
    if (m == kMakerSt) Log("\tST Flash\r\n");
    if (m == kMakerMicron && (d == 0xDC || d == 0xD3)) {
      Log("\tMicron Flash\r\n");
      interleaveValue = 0;
      cacheProgramOff = !(t & kThirdCacheProgram);
    }
  }

  // Comes last so that the setting wins over every id-based choice. ID16 = 0xD0 gives
  // extendedBlocks 1, optionBit5 0 and optionBit4 1.
  if (id16 & kId16Override) {
    extendedBlocks = (id16 >> 6) & 1;
    optionBit5 = (id16 >> 5) & 1;
    optionBit4 = (id16 >> 4) & 1;
  }
}

// Adjusts flags that the maker rules set, so it must run after them; they would reset the cache
// and interleave choices made here.
void CChipDrive::SetPreFormatOptions() {
  halfBlocksPerCe = 0;
  if (!(toshibaMaker && settings.Id29())) {
    planeOptionFlag = 0;
    for (uint16_t blocks : blocksPerCe) {
      // The last chip enable with a nonzero block count decides: 1024 blocks give 512. If none has
      // blocks, the value stays 0.
      if (blocks != 0) halfBlocksPerCe = blocks / 2;
    }
  }
  const settings::PreFormatOptions& pf = settings.preFormat;
  // These bits can only switch a feature off; when clear, they leave the maker rules' choice in
  // place.
  if (pf.ID22 & kId22CacheOff) cacheProgramOff = 1;
  if (pf.ID22 & kId22InterleaveOff) interleaveValue = 0;
  twoPlaneWorkaround = 0;

  const bool intelOrMicron = intelMaker || micronMaker;
  if (!toshibaMaker && chipCode >= kWorkaroundFirstChip && chipCode <= kWorkaroundLastChip) {
    if (samsungMaker) {
      Log("\tActivate 9917A2-Samsung workaround\r\n");
      multiPlane = 1;
      twoPlaneWorkaround = 1;
    } else if (intelOrMicron) {
      // Suppression here skips the whole step, so multiPlane keeps its value from the maker rules.
      // In the Hynix branches it drops only the workaround and multiPlane is still set.
      if (!suppressIntelMicronWorkaround) {
        Log("\tActivate 9917A2-Intel/Micron workaround\r\n");
        multiPlane = 1;
        twoPlaneWorkaround = 1;
      }
    } else {
      Log("\tActivate 9917A2-Hynix and others workaround\r\n");
      multiPlane = 1;
      twoPlaneWorkaround = !suppressHynixWorkaround;
    }
  }
  if (stHynixFlag) {
    Log("\tActivate 9917A+Hynix workaround\r\n");
    multiPlane = 1;
    twoPlaneWorkaround = !suppressHynixWorkaround;
  }
  if (intelOrMicron && chipCode > kWorkaroundLastChip) {
    Log("\tActivate 9917+Intel/Micron workaround\r\n");
    multiPlane = 1;
  }
  // Without Id29 both flags are forced on for every maker, overriding the suppressions above, so
  // this stays after them.
  if (!settings.Id29()) {
    multiPlane = 1;
    twoPlaneWorkaround = 1;
  }

  // The second number is inverted: multi-plane with the workaround active prints as 1,0.
  Log("\tparameter 2-Plane = %d,%d\r\n", multiPlane, !twoPlaneWorkaround);
  // More values than Log takes, and ID19 may legitimately be -1.
  LogText(FormatText("\tPreFormat Option=ID%d,%d,%02X,%d,%d,%d,%d,%d-S%d%d%d-T%d%d%d%d\r\n",
                     {pf.ID13, pf.ID14, pf.ID15, pf.ID16, pf.ID17, pf.ID18, pf.ID19, pf.ID20, multiPlane,
                      !cacheProgramOff, interleaveValue != 0, toshibaAblFlag, extendedBlocks, optionBit5, optionBit4},
                     kDriveTextLimit));
}

}  // namespace zql::drive
