/*
 * Builds the controller's system area on a scanned flash by drawing blocks from the good-block map
 * and writing tables into them. BuildSystemArea fixes the order: cursors, boot block, plane pairs
 * into the second map, then system blocks, tables and spares. AllocBlock and GetBlockPair share
 * the cursors kept in `area`, and a drawn block leaves its map without being put back here, even
 * when it is then passed over. goodBlockCount covers both maps, and kNone means that no block was
 * found.
 */
#include "engines/c9916_byte.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "drive/backup_tables.h"
#include "drive/block_scans.h"
#include "drive/cis_record.h"
#include "drive/partition_builder.h"
#include "engines/block_patterns.h"
#include "engines/c9916_detail.h"
#include "engines/engine_class_table.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "settings/result_codes.h"

namespace zql::engines {

using namespace c9916_detail;

// The map bit and goodBlockCount change together here, so the block must still be set in the map;
// otherwise it would be subtracted twice.
uint16_t C9916Byte::TakeBlock(uint32_t block) {
  drive::ClearBlockBit(*this, block);
  --goodBlockCount;
  return static_cast<uint16_t>(block);
}

// The cursor is a byte index into the map, eight blocks to a byte, and walks alternate zones. With
// normalEnd 511 and zoneBytes 128, cursor A covers bytes 0-127 and 256-383, cursor B 128-255 and
// 384-511. A then goes on at byte 512, B at 512 plus extendedBytes.
uint16_t C9916Byte::WalkZones(uint32_t& cursor, bool cursorA, uint32_t zoneBytes, uint32_t extendedBytes) {
  const uint32_t normalEnd = area.normalEnd;
  const uint32_t lastByte = area.lastByte;
  while (cursor <= normalEnd) {
    // The cursor stays on this byte after a draw, because more good blocks may remain in it.
    if (goodBlockMap[cursor]) return TakeBlock(cursor * 8 + LowestBit(goodBlockMap[cursor]));
    ++cursor;
    // Cursor A at exactly normalEnd + 1 already stands on its extended stretch and must not jump;
    // B at the same point must, to get past A's stretch.
    if (zoneBytes != 0 && cursor % zoneBytes == 0 && !(cursorA && cursor == normalEnd + 1)) {
      cursor += zoneBytes;
      if (cursor > normalEnd) cursor = cursorA ? normalEnd + 1 : normalEnd + 1 + extendedBytes;
    }
  }
  if (!ExtendedOn()) return kNone;
  while (cursor <= lastByte) {
    if (goodBlockMap[cursor]) return TakeBlock(cursor * 8 + LowestBit(goodBlockMap[cursor]));
    ++cursor;
    if (extendedBytes != 0 && (cursor - (normalEnd + 1)) % extendedBytes == 0) cursor += extendedBytes;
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
    // PairMultiPlaneBlocks left the count alone when it moved these blocks, so they are subtracted
    // here.
    goodBlockCount -= 2;
    // With a stride of 2 the block after b may still open a pair of its own.
    area.pairCursor = stride == 1 ? b + 2 : b + 1;
    return std::array<uint16_t, 2>{static_cast<uint16_t>(b), static_cast<uint16_t>(b + stride)};
  }
  return std::nullopt;
}

// In multi-plane mode `side` has no effect: single blocks left in the good-block map go first, and
// a pair is split only when they run out. Otherwise side 0 prefers cursor A, other values cursor
// B, and the other cursor is the fallback.
uint16_t C9916Byte::AllocBlock(int side) {
  if (goodBlockCount <= 0) return kNone;
  if (multiPlane) {
    // This half was cleared and counted when its pair was taken, so it must not go through
    // TakeBlock.
    if (area.keptHalfValid) {
      area.keptHalfValid = false;
      return area.keptHalf;
    }
    for (uint32_t block = area.blockCursor; block < totalBlocks; ++block) {
      if (!drive::IsBlockGood(*this, block)) continue;
      area.blockCursor = block + 1;
      return TakeBlock(block);
    }
    if (const auto pair = TakeSecondMapPair()) {
      area.keptHalf = (*pair)[1];
      area.keptHalfValid = true;
      return (*pair)[0];
    }
    return kNone;
  }
  const bool halfZones = planeOptionFlag && !singlePlaneFlag;
  const uint32_t extendedBytes = halfZones ? extendedStep / 16u : extendedPerCe / 8u;
  const uint32_t zoneBytes = area.zoneBytes;
  uint16_t got = kNone;
  if (side == 0) {
    got = WalkZones(area.cursorA, true, zoneBytes, extendedBytes);
    if (got == kNone) got = WalkZones(area.cursorB, false, zoneBytes, extendedBytes);
  } else {
    got = WalkZones(area.cursorB, false, zoneBytes, extendedBytes);
    if (got == kNone) got = WalkZones(area.cursorA, true, zoneBytes, extendedBytes);
  }
  return got;
}

// Moves no cursor: a repeated call on the same window finds the next block because the last one's
// bit is clear.
uint16_t C9916Byte::TakeLowestIn(uint32_t fromByte, uint32_t endByte) {
  for (uint32_t i = fromByte; i < endByte && i <= area.lastByte; ++i) {
    if (goodBlockMap[i]) return TakeBlock(i * 8 + LowestBit(goodBlockMap[i]));
  }
  return kNone;
}

// With zoneSize 1024 a half zone is 64 map bytes: zone 1 starts at byte 128, its low half is
// 128-191, its high half 192-255. The extended area is tried only when that half of the normal
// area gives nothing.
uint16_t C9916Byte::TakeFromHalfZone(uint32_t zone, bool high) {
  const uint32_t half = zoneSize / 16u;
  const uint32_t normalEnd = area.normalEnd;
  const uint32_t zoneFirst = zone * zoneSize / 8u;
  uint32_t& cursor = high ? area.cursorB : area.cursorA;
  const uint32_t start = high ? zoneFirst + half : zoneFirst;
  // Good blocks the cursor still has to pass before this zone are taken and dropped, so one call
  // can lower goodBlockCount by more than one.
  while (cursor < start && cursor <= normalEnd) {
    while (goodBlockMap[cursor]) TakeBlock(cursor * 8 + LowestBit(goodBlockMap[cursor]));
    ++cursor;
    if (half != 0 && cursor % half == 0 && cursor != normalEnd + 1) {
      cursor += half;
      if (high && cursor > normalEnd) cursor = normalEnd + 1 + extendedStep / 16u;
    }
  }
  uint16_t got = kNone;
  if (cursor <= normalEnd) got = TakeLowestIn(std::max(cursor, start), std::min(start + half, normalEnd + 1));
  if (got == kNone && ExtendedOn()) {
    const uint32_t window = normalEnd + 1 + zone * extendedStep / 8u + (high ? extendedStep / 16u : 0);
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
    const uint16_t first = AllocBlock(0);
    return {first, AllocBlock(0)};
  }
  if (planeOptionFlag && !singlePlaneFlag) {
    // The zone is kept between calls and moves on only when it cannot supply two blocks. A lone
    // block from such a zone is not returned, except in zone kMaxZone, so callers must check both
    // entries.
    for (; area.zone <= kMaxZone; ++area.zone) {
      uint16_t blockA = TakeFromHalfZone(area.zone, false);
      uint16_t blockB = kNone;
      if (blockA == kNone) {
        blockA = TakeFromHalfZone(area.zone, true);
        blockB = TakeFromHalfZone(area.zone, true);
      } else {
        blockB = TakeFromHalfZone(area.zone, true);
        if (blockB == kNone) blockB = TakeFromHalfZone(area.zone, false);
      }
      if (blockB != kNone) return {blockA, blockB};
      if (area.zone == kMaxZone) return {blockA, kNone};
    }
    return {kNone, kNone};
  }
  uint16_t blockA = AllocBlock(0);
  uint16_t blockB = kNone;
  if (planeOptionFlag) {
    blockB = AllocBlock(1);
    // Two normal blocks on one CE must share a zone. With 4096 blocks per CE and zoneSize 1024,
    // blocks 100 and 1030 are both on CE 0 but in zones 0 and 1, so the first is drawn again;
    // kNone ends the loop.
    auto conflict = [&] {
      return blockA != kNone && blockB != kNone && blockA < normalBlocks && blockB < normalBlocks && perCe != 0 &&
             zoneSize != 0 && blockA / perCe == blockB / perCe && (blockA % perCe) / zoneSize != (blockB % perCe) / zoneSize;
    };
    while (conflict()) blockA = AllocBlock(0);
  } else if (hynixMultiCe) {
    // Both blocks must lie on one CE. When the first was the last good block of its CE, the second
    // is already on a later one, and the first is redrawn until it catches up.
    blockB = AllocBlock(0);
    while (blockA != kNone && blockB != kNone && perCe != 0 && blockA / perCe != blockB / perCe) blockA = AllocBlock(0);
  } else {
    blockB = AllocBlock(1);
  }
  return {blockA, blockB};
}

// The blocks of a pair must agree in the half-blocks-per-CE bit unless the Toshiba plane option
// says otherwise: a block that fits neither is dropped.
bool C9916Byte::MatchTablePair(uint16_t& a, uint16_t& b) {
  // With mask 0x400, a = 0x010 and b = 0x410 disagree; a draw of 0x011 matches a and takes the
  // place of b.
  const bool halfRule = !(settings.Id29() && toshibaMaker);
  const uint32_t mask = static_cast<uint32_t>(halfBlocksPerCe);
  if (!halfRule || mask == 0) return true;
  while ((a & mask) != (b & mask)) {
    const uint16_t next = AllocBlock(0);
    if (next == kNone) return false;
    if ((next & mask) == (a & mask)) {
      b = next;
    } else if ((next & mask) == (b & mask)) {
      a = next;
    }
  }
  return true;
}

// A returned block number does not mean success: write failures are left in resultCode, and a
// table cut short is marked in area.outOfBlocks.
uint16_t C9916Byte::WriteWinInfo(uint32_t /*table*/, uint32_t count) {
  area.table.fill(kNone);
  WinInfoTail tail;
  const auto firstHeaderPair = GetBlockPair();
  const auto secondHeaderPair = GetBlockPair();
  tail.headerPairs = {firstHeaderPair[0], firstHeaderPair[1], secondHeaderPair[0], secondHeaderPair[1]};
  tail.headerBlock = AllocBlock(0);
  tail.id14Block = area.id14Block ? AllocBlock(1) : kNone;
  const uint16_t winInfo = AllocBlock(area.winInfoSide);
  area.winInfoSide ^= 1;

  uint32_t entries = 0;
  // Blocks are drawn in whole pairs, so a count of 5 fills entries 0 to 5. Entries not reached
  // keep kNone.
  for (; entries < count && entries + 1 < kTableEntries + 1; entries += 2) {
    auto [blockA, blockB] = GetBlockPair();
    if (blockA == kNone || blockB == kNone || !MatchTablePair(blockA, blockB)) {
      area.outOfBlocks = true;
      break;
    }
    area.table[entries] = blockA;
    area.table[entries + 1] = blockB;
  }
  area.lastPairs = entries / 2;

  for (uint32_t entry = 0; entry < entries; entry += 2) {
    PageBuffer page = ErasedPage();
    // The tag holds the pair number times 256: entry 6 is pair 3, giving 768 plus kTagTableStart.
    // Only the first block of a pair gets this page.
    const auto tag = static_cast<uint16_t>(entry / 2 * 256 + kTagTableStart);
    PutSpareTag(page, tag, tag);
    page[kSpareOffset + kTableStartMarkByte] = 0;
    // A failed first page does not stop the build; a build that is retried leaves it out next time.
    if (!WriteSystemPage(area.table[entry], 0, page) && area.retriedBuild) {
      Log("\t### Error: Init WinInfo-block(0x%04X) write failed.\r\n", area.table[entry]);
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
  // The highest set bit is wanted: byte 511 holding 0x2C has two leading zeros, so bit 5 and block
  // 4093 are taken.
  bootBlock = TakeBlock(static_cast<uint32_t>(bootByte) * 8 + 7 - static_cast<uint32_t>(std::countl_zero(bits)));
  if (goodBlockCount == 0) {
    Log("\t\tTotal good block = 0x%0#8x\r\n", goodBlockCount);
    Log("ptr = 0x%0#8x\r\n", static_cast<int>(bootByte));
  }
  // With a total of 4096, block 3856 is just within reach and 3855 is not. The total includes the
  // extended blocks.
  if (chipCode <= kBootRangeChipLast && total - bootBlock > kBootRange) {
    SetFormatError(rc::kPreformat, "SYSTEM:BOOT is out of range.");
    return false;
  }
  return true;
}

// With multi-plane programming, the planes' pairs move from the good-block map to the second map,
// where they are drawn from: b and b + 2 for every b under the two-plane workaround, else the
// even/odd neighbours.
void C9916Byte::PairMultiPlaneBlocks(uint32_t total) {
  secondBlockMap.fill(0);
  if (!multiPlane) return;
  const uint32_t stride = area.pairStride;
  // Stride 1 gives the pairs 0-1, 2-3; stride 2 gives 0-2, 1-3, 4-6, 5-7, since a block already
  // moved no longer counts as good. The 0xFFFE limit keeps kNone from being a real block number.
  for (uint32_t block = 0; block + stride < total && block + stride < 0xFFFE; block += stride == 1 ? 2 : 1) {
    if (!drive::IsBlockGood(*this, block) || !drive::IsBlockGood(*this, block + stride)) continue;
    drive::ClearBlockBit(*this, block);
    drive::ClearBlockBit(*this, block + stride);
    secondBlockMap[block / 8] |= static_cast<uint8_t>(1u << (block % 8));
    secondBlockMap[(block + stride) / 8] |= static_cast<uint8_t>(1u << ((block + stride) % 8));
  }
}

// Adds free blocks to the spare list up to `wanted` entries (never past the list's size), or
// until none is left.
void C9916Byte::TakeSpareBlocks(std::vector<uint16_t>& spares, size_t wanted) {
  // `wanted` is the length of the whole list, not an addition, so the second call in
  // BuildSystemArea tops up what the ID20 call began.
  const size_t limit = std::min<size_t>(wanted, kMaxSpareEntries);
  while (spares.size() < limit) {
    const uint16_t spare = AllocBlock(0);
    if (spare == kNone) return;
    spares.push_back(spare);
  }
}

// The cursors of the two halves of the flash that single blocks are drawn from.
void C9916Byte::StartBlockCursors() {
  area.lastByte = totalBlocks / 8 - 1;
  area.normalEnd = area.lastByte - extendedTotal / 8u;
  const bool halfZones = planeOptionFlag && !singlePlaneFlag;
  area.zoneBytes = halfZones ? zoneSize / 16u : blocksPerCe[0] / 8u;
  area.cursorA = 0;
  // If one zone fills the normal area there is no second half, so B starts past the map and
  // AllocBlock falls back to A. With 4096 blocks per CE and none extended, B is 512 either way:
  // past the end with one CE, the start of CE 1 with two.
  area.cursorB = area.zoneBytes == area.normalEnd + 1 ? area.lastByte + 1 : area.zoneBytes;
}

int C9916Byte::BuildSystemArea() {
  StartSystemArea();
  area.id14Block = id14 != 0;
  uint32_t dataBlocks = 0;
  if (!CountDataBlocks(false, DataBlockRules{}, dataBlocks)) return 0;
  area.dataBlocks = dataBlocks;
  StartBlockCursors();

  const uint32_t total = totalBlocks;
  if (!PlaceBootBlock(total)) return 0;
  const BlockSource takeBlock = [this](int side) { return AllocBlock(side); };
  // These draws come before the pairing, while the good-block map still holds the blocks that will
  // move to the second map.
  if (HasExtraReserved(chipCode)) TakeExtraReservedBlocks(takeBlock);
  PairMultiPlaneBlocks(total);
  const SystemBlocks blocks = TakeSystemBlocks(takeBlock);

  // The extra reserve (ID20) goes to the spare list ahead of the W.Tables.
  std::vector<uint16_t> spares;
  TakeSpareBlocks(spares, settings.preFormat.ID20);

  std::vector<uint16_t> winInfos;
  const bool tablesWritten = WriteWTables(dataBlocks, winInfos, [this](uint32_t table, uint32_t count) -> std::optional<uint16_t> {
    const uint16_t winInfo = WriteWinInfo(table, count);
    if (resultCode == rc::kPreformat) return std::nullopt;
    return winInfo;
  });
  if (!tablesWritten) return 0;
  if (!WriteInfoPage(blocks.infoBlock, winInfos)) return 0;
  // lastPairs is what the latest WriteWinInfo call left behind, so this has to follow the tables.
  area.capacityWord = MappedCapacityWord(area.tables, area.lastPairs, pagesPerBlock) - 1;

  // The info, FAT and password blocks are already held in `blocks`, so using up the remaining
  // blocks here cannot starve them.
  TakeSpareBlocks(spares, kMaxSpareEntries);
  if (!WriteSpareList(blocks, spares, "\t### Error: Spare block(%04X) write failed.\r\n")) return 0;
  if (!WriteFatPages(blocks.fat, blocks.fatTable, "\t### Error: FAT-block(%08X) write failed.\r\n",
                     "\t### Error: FAT-Table write failed.\r\n"))
    return 0;
  const bool withRandom = chipCode < kNoRandomChipFirst || chipCode > kNoRandomChipLast;
  if (!WriteBootRecord(blocks, area.tables, 0, true, withRandom)) return 0;
  return WritePasswordAfterReset(blocks.passwordBlock, false) ? 1 : 0;
}

}  // namespace zql::engines
