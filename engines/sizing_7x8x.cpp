/*
 * Works out the size of a card from block counts, the engine class and the option settings,
 * without touching a device. SizeCard78 takes the reserve of ReservedBlocks78 and a bad-block
 * allowance off the total, applies a fixed size if one is set, rounds down to an even count and
 * converts it to sectors. C871_6X branches off at once to a share-based calculation. Log lines and
 * the result code travel in the returned CardSizing, so the caller does the output.
 */
#include "engines/sizing_7x8x.h"

#include <algorithm>

#include "drive/drive_objects.h"
#include "engines/alloc_7x8x.h"

namespace zql::engines {
namespace {

constexpr uint8_t kZoneIdShift = 4;
constexpr uint8_t kZoneIdBits = 0x07;
constexpr uint8_t kZone2048 = 5;
constexpr uint8_t kZone4096 = 6;
constexpr uint8_t kSizingFailed = 8;
constexpr uint32_t kId14AllOn = 255;
constexpr uint32_t kGlobalDircOnly = 2;
constexpr uint32_t kDircSmallFlashBelow = 7681;
constexpr uint32_t kDircBlocksLargeFlash = 16;
constexpr uint32_t kToshibaStep = 1040;
constexpr int64_t k6xShareBlocks = 1024, k6xShare = 978, k6xPerTableUnit = 8, k6xBootArea = 4, k6xFatArea = 18;

// C871_6X reads its flash types as C992m does.
bool IsC992(EngineClass c) { return c == EngineClass::C992m || c == EngineClass::C992mP || c == EngineClass::C871_6X; }
bool KeepsExtended(EngineClass c) {
  return c == EngineClass::C9933B || c == EngineClass::C9933Bp || c == EngineClass::C9934Byte ||
         c == EngineClass::C9934ParallelByte;
}
bool AllowanceByKind(EngineClass c) { return KeepsExtended(c); }

// The limits are inclusive and double from step to step: 1040, 2080, 4160 and, for interleave code
// 2, also 8320 blocks. With code 2, 4160 blocks allow 224 bad ones and 4161 allow 448. Every other
// code uses the second column, which stays at 194 above 4160.
uint32_t ToshibaAllowance78(uint32_t total, int interleaveCode) {
  if (interleaveCode == 2) {
    if (total <= kToshibaStep) return 40;
    if (total <= 2 * kToshibaStep) return 80;
    if (total <= 4 * kToshibaStep) return 224;
    if (total <= 8 * kToshibaStep) return 448;
    return 896;
  }
  if (total <= kToshibaStep) return 20;
  if (total <= 2 * kToshibaStep) return 37;
  if (total <= 4 * kToshibaStep) return 97;
  return 194;
}

int AsInt(int64_t v) { return static_cast<int>(v); }

}  // namespace

FlashType78 FlashTypeOf78(EngineClass c, uint8_t type, uint8_t fifthIdByte, bool toshiba1GbitAbl) {
  // Example: 0x52 has 5 in bits 4-6, which gives zones of 2048 blocks. Values other than 5 and 6
  // fall back to 1024.
  const uint8_t zoneId = (fifthIdByte >> kZoneIdShift) & kZoneIdBits;
  uint16_t byId = zoneId == kZone2048 ? 2048 : zoneId == kZone4096 ? 4096 : 1024;
  const bool c992 = IsC992(c);
  FlashType78 g;
  switch (type) {
    case 6: g = {1024, 1024, 64, false, 0, 0}; break;
    case 7: g = {2048, 2048, 64, false, 0, 0}; break;
    case 8: g = {4096, 4096, 64, false, 64, 64}; break;
    case 9: g = {2048, c992 ? uint16_t{2048} : byId, 128, true, 0, 0}; break;
    case 10:
      g = toshiba1GbitAbl ? FlashType78{1024, 1024, 64, true, 0, 0} : FlashType78{512, 512, 128, true, 0, 0};
      break;
    case 11: g = {1024, c992 ? uint16_t{1024} : byId, 128, true, 0, 0}; break;
    case 12:
      if (c992) return {};
      g = {8192, 4096, 64, false, 128, 64};
      break;
    case 13: g = {4096, c992 ? uint16_t{2048} : byId, 128, true, 64, 64}; break;
    case 15:
      if (c992) return {};
      g = {8192, byId, 128, true, 128, 64};
      break;
    default:
      return {};
  }
  // The switch fills in the extended blocks by flash type alone; classes that keep none get both
  // counts cleared here.
  if (!KeepsExtended(c)) g.extendedPerCe = g.extendedPerZone = 0;
  return g;
}

// Turning 255 into 2 clears bit 0 and leaves bit 1 set, so ReservedBlocks78 charges C9934Byte for
// the global directory but not for the additional block per table unit.
uint32_t EffectiveId14(EngineClass c, uint8_t chipCode, uint32_t id14) {
  if (chipCode != kGlobalDircChip) return id14;
  if (c == EngineClass::C9934Byte && id14 == kId14AllOn) return kGlobalDircOnly;
  if (c == EngineClass::C9934ParallelByte && id14 != 0) return 1;
  return id14;
}

// Each class pays a fixed base, set by ID13, plus a rate per 512-block unit, set by ID14. Most
// classes round the units down; C9933B and C9934Byte round up. At 8200 blocks that is 16 units
// against 17, so C9933B with ID13, ID14 and the extras off reserves 5 + 17 * 6 = 107.
uint32_t ReservedBlocks78(const SizingInputs& in) {
  const auto& o = in.options;
  const bool id13 = o.ID13 != 0;
  const uint32_t id14 = EffectiveId14(in.engineClass, in.chipCode, o.ID14);
  const bool id14On = id14 != 0;
  const bool id14Bit0 = (id14 & 1) != 0;
  const uint32_t total = in.totalBlocks;
  const uint32_t u = total / kBlocksPerTableUnit;
  const uint32_t uUp = (total + kBlocksPerTableUnit - 1) / kBlocksPerTableUnit;
  const uint32_t ext = in.optionBit5 && KeepsExtended(in.engineClass) ? 2 : 0;
  const uint32_t x = o.ID20;
  switch (in.engineClass) {
    case EngineClass::C9915Byte: return (id13 ? 23 : 5) + u * (id14On ? 7 : 6) + x;
    case EngineClass::C9915ParallelByte: return (id13 ? 46 : 10) + u * (id14On ? 10 : 8) + x;
    case EngineClass::C992m: return (id13 ? 25 : 7) + (id14On ? u : 0) + 9 * u + x;
    case EngineClass::C992mP: return (id13 ? 46 : 10) + (id14On ? 2 * u : 0) + 14 * u + x;
    case EngineClass::C9933B: return (id13 ? 23 : 5) + uUp * (id14On ? 7 : 6) + ext + x;
    case EngineClass::C9933Bp: return (id13 ? 78 : 42) + u * (id14On ? 10 : 8) + ext + x;
    case EngineClass::C9934Byte: {
      // The base cannot wrap below zero: its smallest value, with ID17 on and ID13 off, is 23 - 18
      // = 5.
      uint32_t r = 23 + (o.ID17 != 0 ? 0 : 8) - (id13 ? 0 : 18);
      if (HasExtraReserved78(in.chipCode)) r += 4;
      r += uUp * (id14Bit0 ? 7 : 6) + ext;
      // The two branches meet without a jump: 7680 blocks need 15 directory blocks, 7681 need 16,
      // and larger cards stay at 16.
      if (in.chipCode == kGlobalDircChip && (id14 & 2) != 0) r += total < kDircSmallFlashBelow ? uUp : kDircBlocksLargeFlash;
      return r + x;
    }
    case EngineClass::C9934ParallelByte: return (id13 ? 46 : 10) + u * (id14Bit0 ? 10 : 8) + ext + x;
    case EngineClass::C9913A: return (id13 ? 31 : 13) + u * (id14On ? 7 : 6) + x;
    case EngineClass::C9913AP: return (id13 ? 78 : 42) + u * (id14On ? 10 : 8) + x;
    default: return 0;
  }
}

// Chip codes 0x60-0x62 size the card by a fixed share of every 1,024 blocks, with a bad-block
// allowance S of what the share, the W.Tables' own blocks and the boot area leave; no setting
// changes it and nothing is logged.
CardSizing SizeCard6x(const SizingInputs& in) {
  CardSizing s;
  const int64_t total = in.totalBlocks;
  // The good count is capped at the total so that the bad count cannot turn negative.
  const int64_t bad = total - std::min<int64_t>(in.goodBlocks, total);
  const int64_t share = k6xShare * (total / k6xShareBlocks);
  // Example: 4096 blocks give a share of 3912. With 64 table blocks, 4 boot blocks and ID13's 18,
  // the allowance is 98. If 120 blocks are bad, the 22 beyond it come off the share, leaving 3890.
  const int64_t allowance = total - share - k6xPerTableUnit * (total / kBlocksPerTableUnit) - k6xBootArea -
                            (in.options.ID13 != 0 ? k6xFatArea : 0);
  int64_t data = share - (bad > allowance ? bad - allowance : 0);
  data &= ~int64_t{1};
  if (data <= 0) {
    s.resultCode = kSizingFailed;
    s.log.push_back("\t### Error: Too many bad block.\r\n");
    return s;
  }
  s.allowance = static_cast<uint32_t>(std::max<int64_t>(allowance, 0));
  s.dataBlocks = static_cast<uint32_t>(data);
  s.capacitySectors = s.dataBlocks * in.pagesPerBlock * kSectorsPerPage;
  return s;
}

CardSizing SizeCard78(const SizingInputs& in) {
  if (in.engineClass == EngineClass::C871_6X) return SizeCard6x(in);
  CardSizing s;
  const auto& o = in.options;
  const EngineClass c = in.engineClass;
  const uint32_t total = in.totalBlocks;
  const auto bad = static_cast<uint16_t>(total - std::min(in.goodBlocks, total));
  auto log = [&](std::string_view format, int a = drive::kNoArg, int b = drive::kNoArg, int d = drive::kNoArg) {
    s.log.push_back(drive::FormatDriveText(format, a, b, d));
  };
  const char* tooMany = AllowanceByKind(c) || c == EngineClass::C9913A ? "### Error: Too many bad block.\r\n"
                                                                        : "\t### Error: Too many bad block.\r\n";
  // Returns a copy of the result as filled so far, so reserved and allowance may already be set on
  // a failed sizing. Callers must test resultCode first.
  auto fail = [&](const char* line) {
    log(line);
    s.resultCode = kSizingFailed;
    return s;
  };

  // ID20 is already counted in this reserve; the log line after it only reports the setting.
  s.reserved = ReservedBlocks78(in);
  if (o.ID20 != 0) log("\t=>Extra reserved block = %d\r\n", AsInt(o.ID20));

  // The allowance: the bad blocks the card is sized for.
  if (AllowanceByKind(c)) {
    // ID18 comes first, then the Toshiba steps, then the actual bad count; ID17 overrides them
    // all. The check further down grants one block of leeway: an allowance of 40 passes with 41
    // bad blocks and fails with 42. It compares signed values, so that zero bad blocks do not
    // wrap.
    uint32_t a = o.ID18 != 0 ? o.ID18 : in.toshiba ? ToshibaAllowance78(total, in.interleaveCode) : bad;
    if (o.ID17 != 0) {
      a = bad;
      log("\t=>Max Card Size Enable, Bad Block Allowed=%d(%d)\r\n", AsInt(a), bad);
    } else {
      log("\tMax. Bad Block Allowed = %d(%d)\r\n", AsInt(a), bad - 1);
    }
    // The backup block is counted among the bad ones.
    if (static_cast<int64_t>(a) < static_cast<int64_t>(bad) - 1) return fail(tooMany);
    s.allowance = a;
  } else if (c == EngineClass::C9913A) {
    // This class passes code 0 and so uses the second Toshiba column whatever the interleave. Its
    // check has no leeway: 41 bad blocks fail against an allowance of 40.
    const uint32_t byDefault = in.toshiba ? ToshibaAllowance78(total, 0) : bad;
    uint32_t a;
    if (o.ID17 != 0) {
      a = bad;
      log("\t=>Max Card Size Enable, Bad Block Allowed=%d(%d)\r\n", bad, bad);
    } else {
      a = o.ID18 != 0 ? o.ID18 : byDefault;
      log("\tMax. Bad Block Allowed = %d(%d)\r\n", AsInt(a), bad);
    }
    if (a < bad) return fail(tooMany);
    s.allowance = a;
  } else {
    // For the remaining classes ID18 is only a limit. The card is charged for the blocks that are
    // really bad: 30 bad blocks under a limit of 50 cost 30.
    if (o.ID18 != 0) {
      log("\t=>Max. Bad Block Allowed=%d(%d)\r\n", AsInt(o.ID18), bad);
      if (bad > o.ID18) return fail(tooMany);
    }
    s.allowance = bad;
  }

  // Computed wide: an allowance and a reserve that reach the total leave no card to size.
  int64_t data = static_cast<int64_t>(total) - s.allowance - s.reserved;
  if (c == EngineClass::C9933B || c == EngineClass::C9934Byte || c == EngineClass::C9934ParallelByte)
    log("\tData block = %d / %d / %d\r\n", AsInt(data), AsInt(s.reserved), AsInt(total));
  if (data <= 0) return fail(tooMany);

  if (o.ID19 != 0) {
    log("\t=>Fixed Card Size Enable, override to  %d sectors\r\n",
        AsInt(static_cast<int64_t>(o.ID19) * in.pagesPerBlock * kSectorsPerPage));
    // Tested on its own because a negative size would pass the next comparison, data being
    // positive here.
    if (o.ID19 < 0) return fail("\t### Error: ID19 setting too large.\r\n");
    if (data < o.ID19) return fail(IsC992(c) ? "\t### Error: Too many bad block.\r\n" : "\t### Error: ID19 setting too large.\r\n");
    data = o.ID19;
  }
  // Rounding down can turn a single block, such as ID19 = 1, into none, hence the second test for
  // an empty card.
  data &= ~int64_t{1};
  if (data == 0) return fail(tooMany);
  s.dataBlocks = static_cast<uint32_t>(data);
  s.capacitySectors = s.dataBlocks * in.pagesPerBlock * kSectorsPerPage;
  return s;
}

// With ID17 on, the four classes named here get a full table even when fewer blocks remain, so the
// result can exceed `remaining`.
uint32_t NextWTableBlocks(EngineClass c, uint32_t remaining, bool id17) {
  const bool byWhatIsLeft = c == EngineClass::C9915Byte || c == EngineClass::C9915ParallelByte ||
                            c == EngineClass::C9934Byte || c == EngineClass::C9934ParallelByte;
  if (byWhatIsLeft && id17) return kWTableEntries;
  return std::min(remaining, kWTableEntries);
}

// Zero tables must leave early, since tables - 1 would wrap. The last table is counted in pairs,
// hence the factor of two.
uint32_t BuiltCapacitySectors(uint32_t tables, uint32_t lastTablePairs, uint16_t pagesPerBlock) {
  if (tables == 0) return 0;
  const uint32_t blocks = (kWTableEntries * (tables - 1) + 2 * lastTablePairs) & 0xFFFF;
  return blocks * pagesPerBlock * kSectorsPerPage;
}

}  // namespace zql::engines
