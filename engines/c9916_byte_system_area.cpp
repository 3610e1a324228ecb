#include "engines/c9916_byte.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "drive/backup_tables.h"
#include "drive/block_scans.h"
#include "drive/cis_record.h"
#include "drive/fat_format.h"
#include "drive/partition_builder.h"
#include "engines/block_patterns.h"
#include "engines/c9916_detail.h"
#include "engines/engine_class_table.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "settings/result_codes.h"

namespace zql::engines {

using namespace c9916_detail;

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

// The next planes' pair (b, b + stride) of the second map at or after its cursor; both leave the
// map and the good count.
std::optional<std::array<uint16_t, 2>> C9916Byte::TakeSecondMapPair() {
  const uint32_t stride = area.pairStride;
  auto inSecond = [&](uint32_t b) { return (secondBlockMap[b / 8] >> (b % 8) & 1) != 0; };
  for (uint32_t b = area.pairCursor; b + stride < totalBlocks; ++b) {
    if (!inSecond(b) || !inSecond(b + stride)) continue;
    secondBlockMap[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
    secondBlockMap[(b + stride) / 8] &= static_cast<uint8_t>(~(1u << ((b + stride) % 8)));
    goodBlockCount -= 2;
    // With a stride of 2 the block after b may still open a pair of its own.
    area.pairCursor = stride == 1 ? b + 2 : b + 1;
    return std::array<uint16_t, 2>{static_cast<uint16_t>(b), static_cast<uint16_t>(b + stride)};
  }
  return std::nullopt;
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
    if (const auto pair = TakeSecondMapPair()) {
      area.keptHalf = (*pair)[1];
      area.keptHalfValid = true;
      return (*pair)[0];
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
    if (const auto pair = TakeSecondMapPair()) return *pair;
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

// The blocks of a pair must agree in the half-blocks-per-CE bit unless the Toshiba plane option
// says otherwise: a block that fits neither is dropped.
bool C9916Byte::MatchTablePair(uint16_t& a, uint16_t& b) {
  const bool halfRule = !(settings.Id29() && toshibaMaker);
  const uint32_t mask = static_cast<uint32_t>(halfBlocksPerCe);
  if (!halfRule || mask == 0) return true;
  while ((a & mask) != (b & mask)) {
    const uint16_t n = AllocBlock(0);
    if (n == kNone) return false;
    if ((n & mask) == (a & mask)) {
      b = n;
    } else if ((n & mask) == (b & mask)) {
      a = n;
    }
  }
  return true;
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
  tail.id14Block = area.id14Block ? AllocBlock(1) : kNone;
  const uint16_t winInfo = AllocBlock(area.winInfoSide);
  area.winInfoSide ^= 1;

  uint32_t i = 0;
  for (; i < count && i + 1 < kTableEntries + 1; i += 2) {
    auto [a, b] = GetBlockPair();
    if (a == kNone || b == kNone || !MatchTablePair(a, b)) {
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
    // A failed first page does not stop the build; a build that is retried leaves it out next time.
    if (!WriteSystemPage(area.table[e], 0, page) && area.retriedBuild) {
      Log("\t### Error: Init WinInfo-block(0x%04X) write failed.\r\n", area.table[e]);
      resultCode = rc::kPreformat;
    }
  }

  const PageBuffer info = EncodeWinInfoPage(area.table, tail, winInfo);
  const uint32_t address = BlockAddress(winInfo) + area.pageMap[0] * static_cast<uint32_t>(sectorsPerPage);
  if (winInfo == kNone || !WriteSystemPage(winInfo, area.pageMap[0], info)) {
    if (area.retriedBuild) {
      Log("\t### Error: Init WinInfo-block(0x%04X) write failed.\r\n", winInfo);
    } else {
      Log("\t### Error: Init WinInfo-block(%08X) write failed.\r\n", static_cast<int>(address));
    }
    resultCode = rc::kPreformat;
  }
  return winInfo;
}

// The boot block: the highest good block of the normal area, within reach of the controller's
// boot search on the chips that look only near the end.
bool C9916Byte::PlaceBootBlock(uint32_t total) {
  int64_t bootByte = area.normalEnd;
  while (bootByte >= 0 && goodBlockMap[static_cast<size_t>(bootByte)] == 0) --bootByte;
  if (bootByte < 0) {
    SetFormatError(rc::kPreformat, "Can't allocate block for SYSTEM:BOOT");
    return false;
  }
  const uint8_t bits = goodBlockMap[static_cast<size_t>(bootByte)];
  bootBlock = TakeBlock(static_cast<uint32_t>(bootByte) * 8 + 7 - static_cast<uint32_t>(std::countl_zero(bits)));
  if (goodBlockCount == 0) {
    Log("\t\tTotal good block = 0x%0#8x\r\n", goodBlockCount);
    Log("ptr = 0x%0#8x\r\n", static_cast<int>(bootByte));
  }
  if (chipCode <= kBootRangeChipLast && total - bootBlock > kBootRange) {
    SetFormatError(rc::kPreformat, "SYSTEM:BOOT is out of range.");
    return false;
  }
  return true;
}

// The models that keep extra reserved blocks take them first, each below 0x100.
void C9916Byte::TakeExtraReservedBlocks() {
  for (uint16_t& reservedBlock : area.extraReserved) {
    reservedBlock = AllocBlock(0);
    Log("\t\tThis model has extra-reserved block: 0x%04X\r\n", reservedBlock);
    if (reservedBlock > 0xFF) {
      Log("\t\t### Error: Reserved block number must < 0x00FF\r\n");
      resultCode = kReservedBlockTooHigh;
    }
  }
}

// With multi-plane programming, good even/odd block pairs move from the good-block map to the
// second map, where the planes' pairs are drawn from.
void C9916Byte::PairMultiPlaneBlocks(uint32_t total) {
  secondBlockMap.fill(0);
  if (multiPlane) {
    for (uint32_t block = 0; block + 1 < total && block < 0xFFFE; block += 2) {
      if (drive::IsBlockGood(*this, block) && drive::IsBlockGood(*this, block + 1)) {
        drive::ClearBlockBit(*this, block);
        drive::ClearBlockBit(*this, block + 1);
        secondBlockMap[block / 8] |= static_cast<uint8_t>(3u << (block % 8));
      }
    }
  }
}

// The W.Tables, one per 512 logical data blocks (all full with ID17); their first blocks, in
// order, for the information page. False when a table could not be written.
bool C9916Byte::WriteWTables(uint32_t dataBlocks, std::vector<uint16_t>& winInfos) {
  const auto& o = settings.preFormat;
  uint32_t remaining = dataBlocks;
  uint32_t table = 0;
  while (remaining > 0) {
    SetStatusText("Set W.Table-%d", static_cast<int>(table));
    const uint32_t count = (remaining >= kTableEntries || o.ID17) ? kTableEntries : remaining;
    winInfos.push_back(WriteWinInfo(table, count));
    if (resultCode == rc::kPreformat) return false;
    remaining -= std::min(remaining, count);
    ++table;
    if (area.outOfBlocks) break;
  }
  area.tables = table;
  return true;
}

// Adds free blocks to the spare list up to `wanted` entries (never past the list's size), or
// until none is left.
void C9916Byte::TakeSpareBlocks(std::vector<uint16_t>& spares, size_t wanted) {
  const size_t limit = std::min<size_t>(wanted, kMaxSpareEntries);
  while (spares.size() < limit) {
    const uint16_t spare = AllocBlock(0);
    if (spare == kNone) return;
    spares.push_back(spare);
  }
}

int C9916Byte::BuildSystemArea() {
  area = SystemAreaState{};
  area.id14Block = id14 != 0;
  area.pageMap = ChoosePageMap({toshibaMaker && interleaveCode == 2, toshibaAblFlag != 0, planeOptionFlag != 0});
  SetPreFormatOptions();
  auto& o = settings.preFormat;

  const uint32_t total = totalBlocks;
  const uint32_t reserved = ReservedBlocks9x(chipCode, id13 != 0, id14 != 0, total, o.ID20, false);
  if (o.ID20) Log("\t=>Extra reserved block = %d\r\n", static_cast<int>(o.ID20));

  uint32_t data = 0;
  if (!ComputeDataBlocks(total, reserved, DataBlockRules{}, data)) return 0;
  area.dataBlocks = data;

  area.lastByte = total / 8 - 1;
  area.normalEnd = area.lastByte - extendedTotal / 8u;
  const bool halfZones = planeOptionFlag && !singlePlaneFlag;
  area.zoneBytes = halfZones ? zoneSize / 16u : blocksPerCe[0] / 8u;
  area.cursorA = 0;
  area.cursorB = area.zoneBytes == area.normalEnd + 1 ? area.lastByte + 1 : area.zoneBytes;

  if (!PlaceBootBlock(total)) return 0;
  if (HasExtraReserved(chipCode)) TakeExtraReservedBlocks();
  PairMultiPlaneBlocks(total);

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

  // The extra reserve (ID20) goes to the spare list ahead of the W.Tables.
  std::vector<uint16_t> spares;
  TakeSpareBlocks(spares, o.ID20);

  std::vector<uint16_t> winInfos;
  if (!WriteWTables(data, winInfos)) return 0;
  const uint32_t t = area.tables;

  if (!WriteSystemPage(infoBlock, 0, EncodeInfoPage(winInfos))) {
    Log("### Error: Info-block write failed.\r\n");
    resultCode = rc::kPreformat;
    return 0;
  }
  area.capacityWord = MappedCapacityWord(t, area.lastPairs, pagesPerBlock) - 1;

  TakeSpareBlocks(spares, kMaxSpareEntries);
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
  return WritePasswordPage(passwordBlock, pw) ? 1 : 0;
}

}  // namespace zql::engines
