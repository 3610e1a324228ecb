#include "engines/c9916_parallel_byte.h"

#include <algorithm>
#include <atomic>
#include <bit>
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
  DataBlockRules rules;
  rules.fixedSizeOpensMaximum = false;
  rules.id19ErrorInSlot = false;
  if (!ComputeDataBlocks(total, reserved, rules, data)) return 0;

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
  return WritePasswordPage(passwordBlock, pw) ? 1 : 0;
}

}  // namespace zql::engines
