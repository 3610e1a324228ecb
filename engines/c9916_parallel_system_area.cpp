#include "engines/c9916_parallel_byte.h"

#include <algorithm>
#include <atomic>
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

// Walks the blocks the pairing left single in [first, end), where ranges of `stride` blocks
// alternate between the two flashes: cursor A in an even range, cursor B at the same offset of the
// range after it. A bad block moves only its own cursor; a cursor that reaches a multiple of
// `boundary` (or the end of its range) brings its partner to the same offset, and at the end of
// the range both go on in the next pair of ranges. Every turn moves a cursor on and none ever back,
// so the walk ends within twice the blocks of the area whatever the bad blocks are.
std::optional<std::array<uint16_t, 2>> C9916ParallelByte::WalkPairsIn(uint32_t first, uint32_t end, uint32_t stride,
                                                                     uint32_t boundary) {
  if (stride == 0) return std::nullopt;
  if (boundary == 0 || boundary > stride) boundary = stride;
  while (walkA >= first && walkA < end) {
    const uint32_t base = first + (walkA - first) / (2 * stride) * (2 * stride);
    uint32_t offsetA = walkA - base;
    uint32_t offsetB = walkB - base - stride;
    if (offsetA >= stride || offsetB >= stride) {
      walkA = base + 2 * stride;
      walkB = walkA + stride;
      continue;
    }
    if (walkB >= end) return std::nullopt;
    const bool goodA = drive::IsBlockGood(*this, walkA);
    const bool goodB = drive::IsBlockGood(*this, walkB);
    std::optional<std::array<uint16_t, 2>> pair;
    if (goodA && goodB) {
      drive::ClearBlockBit(*this, walkA);
      drive::ClearBlockBit(*this, walkB);
      goodBlockCount -= 2;
      pair = std::array<uint16_t, 2>{static_cast<uint16_t>(walkA), static_cast<uint16_t>(walkB)};
    }
    const bool movesA = pair || !goodA;
    const bool movesB = pair || !goodB;
    offsetA += movesA ? 1 : 0;
    offsetB += movesB ? 1 : 0;
    if ((movesA && offsetA % boundary == 0) || (movesB && offsetB % boundary == 0))
      offsetA = offsetB = std::max(offsetA, offsetB);
    walkA = base + offsetA;
    walkB = base + stride + offsetB;
    if (pair) return pair;
  }
  return std::nullopt;
}

std::array<uint16_t, 2> C9916ParallelByte::NextInterleavedPair() {
  const uint32_t perCe = blocksPerCe[0];
  const uint32_t normal = static_cast<uint32_t>(ceCount) * perCe;
  const uint32_t half = zoneSize ? zoneSize / 2u : perCe;
  if (!walkExtended) {
    if (const auto pair = WalkPairsIn(0, normal, perCe, half)) return *pair;
    walkExtended = true;
    walkA = normal;
    walkB = normal + extendedPerCe;
  }
  if (ExtendedOn() && extendedPerCe != 0) {
    if (const auto pair = WalkPairsIn(normal, totalBlocks, extendedPerCe, extendedPerCe)) return *pair;
  }
  const uint16_t block = AllocPairBlock();
  if (block == kNoPair) return {kNoPair, kNoPair};
  const uint32_t partner = block < normal ? block + perCe : block + extendedPerCe;
  return {block, static_cast<uint16_t>(partner)};
}

// Block b of the range's even flash with block b + stride of its partner: good pairs move from the
// good-block map to the second map, where the system area's pairs are drawn from.
void C9916ParallelByte::PairFlashBlocksIn(uint32_t first, uint32_t end, uint32_t stride) {
  for (uint32_t block = first; stride != 0 && block + stride < end; ++block) {
    if (((block - first) / stride) % 2 == 1) continue;
    if (drive::IsBlockGood(*this, block) && drive::IsBlockGood(*this, block + stride)) {
      drive::ClearBlockBit(*this, block);
      drive::ClearBlockBit(*this, block + stride);
      secondBlockMap[block / 8] |= static_cast<uint8_t>(1u << (block % 8));
    }
  }
}

void C9916ParallelByte::PairFlashBlocks() {
  secondBlockMap.fill(0);
  const uint32_t perCe = blocksPerCe[0];
  const uint32_t normal = static_cast<uint32_t>(ceCount) * perCe;
  PairFlashBlocksIn(0, normal, perCe);
  PairFlashBlocksIn(normal, totalBlocks, extendedPerCe);
}

// The boot block: the highest pair below the last flash pair.
bool C9916ParallelByte::PlaceBootPair() {
  const uint32_t perCe = blocksPerCe[0];
  int64_t boot = static_cast<int64_t>(ceCount > 0 ? ceCount - 1 : 0) * perCe - 1;
  while (boot >= 0 && (secondBlockMap[static_cast<size_t>(boot) / 8] >> (boot % 8) & 1) == 0) --boot;
  if (boot < 0) {
    Log("### Error: Not enough good block for system boot.\r\n");
    resultCode = rc::kPreformat;
    return false;
  }
  bootBlock = static_cast<uint16_t>(boot);
  secondBlockMap[bootBlock / 8] &= static_cast<uint8_t>(~(1u << (bootBlock % 8)));
  goodBlockCount -= 2;
  return true;
}

// Adds interleaved pairs to the spare list, up to `wantedPairs` of them and never past the list's
// size, or until none is left.
void C9916ParallelByte::TakeSparePairs(std::vector<uint16_t>& spares, uint32_t wantedPairs) {
  for (uint32_t taken = 0; taken < wantedPairs && spares.size() < kParallelSpareLimit; ++taken) {
    const auto pair = NextInterleavedPair();
    if (pair[0] == kNoPair) return;
    spares.push_back(pair[0]);
    spares.push_back(pair[1]);
    SetStatusText("Set Spare-%d", static_cast<int>(spares.size() / 2));
  }
}

// The first page of both blocks of a W.Table pair, tagged with the pair's place in the table.
void C9916ParallelByte::WriteTableStartPair(const std::array<uint16_t, 2>& pair, uint32_t entry) {
  std::vector<uint8_t> first(drive::kPagePairBytes, 0xFF);
  const auto tag = static_cast<uint16_t>(entry / 2 * 256 + kTagTableStart);
  for (size_t lane = 0; lane < 2; ++lane) {
    PageBuffer page = ErasedPage();
    PutSpareTag(page, tag, tag);
    page[kSpareOffset + kTableStartMarkByte] = 0;
    for (size_t spareByte = 0; spareByte < kSpareBytes; ++spareByte)
      first[2 * (kSpareOffset + spareByte) + lane] = page[kSpareOffset + spareByte];
  }
  WritePagePair(BlockAddress(pair[0]), BlockAddress(pair[1]), first.data(), true);
}

// One W.Table: its header blocks, `count` entries of interleaved pairs, and its information page.
std::optional<uint16_t> C9916ParallelByte::WriteWTable(uint32_t count) {
  area.table.fill(kNone);
  WinInfoTail tail;
  const uint16_t header0 = AllocPairBlock();
  const uint16_t header1 = AllocPairBlock();
  const uint16_t header2 = AllocPairBlock();
  const uint16_t header3 = AllocPairBlock();
  tail.headerPairs = {header0, header1, header2, header3};
  tail.headerBlock = AllocPairBlock();
  tail.id14Block = id14 ? AllocPairBlock() : kNone;
  const uint16_t winInfo = AllocPairBlock();
  uint32_t entries = 0;
  for (; entries < count; entries += 2) {
    const auto pair = NextInterleavedPair();
    if (pair[0] == kNoPair) {
      area.outOfBlocks = true;
      break;
    }
    area.table[entries] = pair[0];
    area.table[entries + 1] = pair[1];
    WriteTableStartPair(pair, entries);
  }
  area.lastPairs = entries / 2;
  const PageBuffer page = EncodeWinInfoPage(area.table, tail, winInfo);
  if (winInfo == kNone || !WriteSystemPage(winInfo, area.pageMap[0], page)) {
    Log("\t### Error: Init WinInfo-block write failed.\r\n");
    resultCode = rc::kPreformat;
    return std::nullopt;
  }
  return winInfo;
}

int C9916ParallelByte::BuildSystemArea() {
  pairCursor = 0;
  walkA = 0;
  walkB = blocksPerCe[0];
  walkExtended = false;
  StartSystemArea();
  DataBlockRules rules;
  rules.fixedSizeOpensMaximum = false;
  rules.id19ErrorInSlot = false;
  uint32_t dataBlocks = 0;
  if (!CountDataBlocks(true, rules, dataBlocks)) return 0;

  PairFlashBlocks();
  if (!PlaceBootPair()) return 0;
  const BlockSource takePair = [this](int) { return AllocPairBlock(); };
  if (HasExtraReserved(chipCode)) TakeExtraReservedBlocks(takePair);
  const SystemBlocks blocks = TakeSystemBlocks(takePair);

  std::vector<uint16_t> spares;
  TakeSparePairs(spares, settings.preFormat.ID20);

  std::vector<uint16_t> winInfos;
  if (!WriteWTables(dataBlocks, winInfos, [this](uint32_t, uint32_t count) { return WriteWTable(count); })) return 0;
  if (!WriteInfoPage(blocks.infoBlock, winInfos)) return 0;
  if (settings.preFormat.ID19 == 0) area.capacityWord = MappedCapacityWord(area.tables, area.lastPairs, pagesPerBlock);

  TakeSparePairs(spares, kParallelSpareLimit);
  if (!WriteSpareList(blocks, spares, "### Error: Spare block write failed.\r\n")) return 0;
  if (!WriteFatPages(blocks.fat, blocks.fatTable, "### Error: FAT block write failed.\r\n",
                     "### Error: FAT Table write failed.\r\n"))
    return 0;
  if (!WriteBootRecord(blocks, area.tables, id0Mode, false, true)) return 0;
  return WritePasswordAfterReset(blocks.passwordBlock, true) ? 1 : 0;
}

}  // namespace zql::engines
