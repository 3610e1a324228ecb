#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <vector>

#include "drive/block_scans.h"
#include "engines/c9916_detail.h"
#include "engines/c9935_byte.h"
#include "engines/isp_images.h"
#include "engines/system_area_a.h"
#include "platform/bytes.h"
#include "platform/text_format.h"
#include "settings/result_codes.h"

namespace zql::engines {

using namespace c9916_detail;

namespace {

constexpr uint8_t kChipA6 = 0xA6;
constexpr uint8_t kChipA7 = 0xA7;
constexpr uint8_t kLastBootRangeChip = 0xA3;
constexpr uint8_t kLastFirstPageZeroChip = 0xA3;
constexpr uint8_t kLastOverrideRefusingChip = 0xA5;
constexpr uint32_t kA7BootWindow = 350;
constexpr uint32_t kA6BootWindow = 64;
constexpr uint32_t kGdircMin = 4;
constexpr uint8_t kFlagsAIspSecondRequired = 0x01;
constexpr size_t kInfoGdircAt = 512;
constexpr size_t kBootPageMapAt = 512;
constexpr size_t kBootPageMapMark = 576;
constexpr uint8_t kPageMapMark = 0x40;
constexpr uint32_t kIspAttempts = 3;
constexpr size_t kIspHeaderLimit = isp::kPageBytes - 1;

// The allowance for bad blocks a Toshiba flash keeps whatever it shows, by its total blocks.
uint32_t ToshibaAllowance(uint32_t total, int interleaveCode) {
  if (interleaveCode == 2) {
    if (total <= 1040) return 40;
    if (total <= 0x820) return 80;
    if (total <= 4160) return 224;
    if (total <= 8320) return 448;
    return 896;
  }
  if (total <= 2048) return 80;
  if (total <= 4096) return 160;
  if (total <= 8192) return 320;
  return 640;
}

}  // namespace

// ---- boot block and the planes' pairs ----

bool C9935Byte::PlaceBootBlockA(uint32_t total) {
  const uint32_t normal = total - extendedTotal;
  int64_t boot = -1;
  auto highestIn = [&](uint32_t from, uint32_t end) -> int64_t {
    for (uint32_t b = end; b-- > from;) {
      if (drive::IsBlockGood(*this, b)) return b;
    }
    return -1;
  };
  if (chipCode == kChipA7) {
    boot = highestIn(normal > kA7BootWindow ? normal - kA7BootWindow : 0, normal);
  } else if (chipCode == kChipA6) {
    for (uint32_t ce = drive::kMaxCes; ce-- > 0 && boot < 0;) {
      uint32_t s = blocksPerCe[ce];
      if (s == 0) continue;
      uint32_t e = CeFirstBlock(ce) + s;
      while (s >= kA6BootWindow && boot < 0) {
        boot = highestIn(e - kA6BootWindow, e);
        e -= s / 2;
        s /= 2;
      }
    }
  } else {
    boot = highestIn(0, std::min<uint32_t>(normal, (area.normalEnd + 1) * 8));
  }
  if (boot < 0) {
    SetFormatError(rc::kPreformat, "Can't allocate block for SYSTEM:BOOT");
    return false;
  }
  bootBlock = TakeBlock(static_cast<uint32_t>(boot));
  if (chipCode <= kLastBootRangeChip && total - bootBlock > kBootRange) {
    Log("\t### Err (%04X,%04X)\r\n", static_cast<int>(total), bootBlock);
    SetFormatError(rc::kPreformat, "SYSTEM:BOOT is out of range");
    return false;
  }
  return true;
}

bool C9935Byte::MatchTablePair(uint16_t& a, uint16_t& b) {
  if (!twoPlaneWorkaround) return C9916Byte::MatchTablePair(a, b);
  // Neighbours share a plane pair of the workaround: one of them gives way to a block of the
  // other's parity.
  if (b != a + 1) return true;
  const uint16_t n = AllocBlock(0);
  if (n == kNone) return false;
  if (n % 2 == a % 2) {
    b = n;
  } else {
    a = n;
  }
  return true;
}

// ---- the system area ----

// The page map: the half-page modes have their own; otherwise the flash's pairs, codes up to 0xA3
// starting at page 0. The choice is made before the options clear the plane option flag.
void C9935Byte::ChoosePageMapA() {
  PageTable table = PageTable::Linear;
  if (halfPageMode == 1) {
    table = PageTable::OddPages;
  } else if (halfPageMode == 2) {
    table = PageTable::EvenPages;
  } else if (halfPageMode == 3) {
    table = PageTable::ToshibaPairs;
  } else if (toshibaMaker && (interleaveCode == 2 || interleaveCode == 3)) {
    table = PageTable::ToshibaPairs;
  } else if (toshibaAblFlag) {
    table = PageTable::AblPairs;
  } else if (planeOptionFlag) {
    table = PageTable::ToshibaPairs;
  }
  area.pageMap = MakePageMap(table);
  if (!halfPageMode && chipCode <= kLastFirstPageZeroChip) area.pageMap[0] = 0;
  firstUsablePage = halfPageMode ? area.pageMap[0] : 0;
}

// The blocks kept from the data: the system blocks, per 512 blocks a share for the W.Tables
// (`tableUnits`, which also sizes the gDIRC list), and the extra reserve.
uint32_t C9935Byte::ReservedBlocksA(uint32_t total, uint32_t& tableUnits) const {
  const uint32_t r0 = 5 + (id13 ? 18 : 0) + (chipCode > kChipA0 ? 2 : 0);
  tableUnits = total > r0 ? (total - r0 + 511) / 512 : 0;
  return r0 + tableUnits * (id14 ? 7 : 6) + settings.preFormat.ID20;
}

C9916Base::DataBlockRules C9935Byte::DataBlockRulesA(uint32_t total) const {
  DataBlockRules rules;
  if (toshibaMaker) rules.defaultAllowance = ToshibaAllowance(total, interleaveCode);
  rules.sectorsPerMb = halfPageMode ? 4096 : 2048;
  rules.negativeId19Slack = downloadGeneration ? kFixedSizeSlack : kAutoSizeSlack;
  rules.capacityIsLastSector = true;
  rules.halvedCapacity = halfPageMode != 0;
  return rules;
}

// The zone walkers take a die as their zone.
void C9935Byte::StartZoneCursorsA(uint32_t total) {
  area.lastByte = total / 8 - 1;
  area.normalEnd = area.lastByte - extendedTotal / 8u;
  const bool halfZones = planeOptionFlag && !singlePlaneFlag;
  area.zoneBytes = halfZones ? zoneSize / 16u : blocksPerDie / 8u;
  area.cursorA = 0;
  area.cursorB = area.zoneBytes == 0 || area.zoneBytes >= area.normalEnd + 1 ? area.lastByte + 1 : area.zoneBytes;
}

C9916Base::SystemBlocks C9935Byte::TakeSystemBlocksA(uint32_t tableUnits) {
  SystemBlocks blocks;
  blocks.fat.fill(kNone);
  blocks.fatTable = id13 ? AllocBlock(0) : kNone;
  if (id13) {
    for (size_t i = 0; i < kFatBlocks; ++i) blocks.fat[i] = AllocBlock(static_cast<int>(i % 2));
  }
  if (id14) {
    LogText("\tEnable gDIRC:");
    const uint32_t n = std::clamp(tableUnits, kGdircMin, static_cast<uint32_t>(kGdircEntries));
    gdircBlocks.fill(kNone);
    for (uint32_t i = 0; i < n; ++i) {
      gdircBlocks[i] = AllocBlock(i % 2 == 0 ? 1 : 0);
      if (detailedLog) Log("%04X,", gdircBlocks[i]);
    }
    LogText("\r\n");
  }
  infoBlock = blocks.infoBlock = AllocBlock(1);
  secondSystemBlock = AllocBlock(0);
  spareListBlock = blocks.spareListBlock = AllocBlock(1);
  return blocks;
}

// The W.Tables until the data blocks are mapped or the blocks run out; false: stopped.
bool C9935Byte::WriteWTablesA(uint32_t dataBlocks, std::vector<uint16_t>& winInfos) {
  uint32_t remaining = dataBlocks;
  uint32_t t = 0;
  while (remaining > 0) {
    if (!downloadGeneration && StopRequested()) {
      resultCode = rc::kPreformat;
      return false;
    }
    SetStatusText("Set W.Table-%d", static_cast<int>(t));
    const uint32_t count = (remaining >= kTableEntries || settings.preFormat.ID17) ? kTableEntries : remaining;
    winInfos.push_back(WriteWinInfo(t, count));
    remaining -= std::min(remaining, count);
    ++t;
    if (area.outOfBlocks) break;
  }
  area.tables = t;
  return true;
}

// The information page with the gDIRC list behind the W.Tables; the page it leaves in the buffer.
PageBuffer C9935Byte::WriteInfoPageA(const std::vector<uint16_t>& winInfos) {
  PageBuffer info = EncodeInfoPage(winInfos);
  // Without gDIRC the list was never filled: its bytes are 0.
  for (size_t i = 0; i < kGdircEntries; ++i) PutBe16(info.data() + kInfoGdircAt + 2 * i, id14 ? gdircBlocks[i] : 0);
  if (!WriteSystemPage(infoBlock, firstUsablePage, info)) SystemWriteFailed("\t### Write Error: Info-block(%04X).\r\n", infoBlock);
  return info;
}

void C9935Byte::WriteSpareListA(const SystemBlocks& blocks, const std::vector<uint16_t>& spares) {
  if (WriteSystemPage(spareListBlock, firstUsablePage,
                      EncodeSpareListPage(static_cast<uint16_t>(spares.size()), blocks.fat, blocks.fatTable, spares)))
    return;
  SystemWriteFailed("\t### Error: Spare block (%04X-%d:%08X) write failed.\r\n", spareListBlock,
                    static_cast<int>(firstUsablePage),
                    static_cast<int>(BlockAddress(spareListBlock) + firstUsablePage * static_cast<uint32_t>(sectorsPerPage)));
}

// The FAT blocks' first pages (every second block of the list) and the FAT table; the page the
// table leaves in the buffer.
PageBuffer C9935Byte::WriteFatPagesA(const SystemBlocks& blocks) {
  for (uint32_t k = 0; k < kFatPages; ++k) {
    PageBuffer page = ErasedPage();
    PutSpareTag(page, static_cast<uint16_t>(k), static_cast<uint16_t>(k));
    if (!WriteSystemPage(blocks.fat[2 * k], area.pageMap[0], page))
      SystemWriteFailed("\t### Error: FAT-block %d(0x%04X-%2d) write failed.\r\n", static_cast<int>(2 * k), blocks.fat[2 * k],
                        area.pageMap[0]);
  }
  PageBuffer page = ErasedPage();
  PutSpareTag(page, kTagFatTable, kTagFatTable);
  if (!WriteSystemPage(blocks.fatTable, area.pageMap[0], page)) SystemWriteFailed("\t### Error: FAT-Table write failed.\r\n");
  return page;
}

// The boot record; bytes 62-63 keep what the page buffer `last` holds there.
BootRecord C9935Byte::EncodeBootRecordOfA(const PageBuffer& last) {
  auto& o = settings.preFormat;
  const DpllValues dpll = ComputeDpll(o, ceCount);
  if (dpll.enabled) Log("\tDPLL enable(%04X,%02X,%02X,%02X)\r\n", dpll.word, dpll.d, dpll.byte40, dpll.byte41);
  if (mp.ACTL != -1) {
    Log("\t  Alternate ACTL=0x%08X\r\n", mp.ACTL);
  } else {
    // Only this engine's copy: the settings page carries the value the controller runs with.
    mp.ACTL = kDefaultActlA;
  }
  BootInputsA in;
  in.common = CommonBootInputs(dpll, area.tables, infoBlock, spareListBlock, kNone);
  in.common.id0Mode = o.ID0Mode;
  in.common.writeActl = true;
  in.common.actl = mp.ACTL;
  in.toshiba = toshibaMaker != 0;
  in.samsung = samsungMaker != 0;
  in.intelMicron = intelMaker || micronMaker;
  in.stHynix = stHynixFlag != 0;
  in.sectorsPerPage = static_cast<uint32_t>(sectorsPerPage);
  in.id29 = settings.Id29();
  in.strictWriteCheck = strictWriteCheck != 0;
  in.halfPageMode = halfPageMode;
  in.firstUsablePage = firstUsablePage;
  in.ispBlocks = ispBlocks;
  in.twoPlaneWorkaround = twoPlaneWorkaround != 0;
  in.sortingOptions = sortingPresent != 0;
  in.sortingByte41 = static_cast<uint8_t>(sortingParam1);
  in.sortingMode = static_cast<uint8_t>(sortingMode);
  in.modeByte = ramModeByte;
  in.id0Mode3Special = !downloadGeneration;
  in.keptTail = {last[kBootATail], last[kBootATail + 1]};
  return EncodeBootRecordA(in);
}

// Page 0 (the record copies over what the buffer `last` holds), the page map and the settings
// page, then the setting file's copy; a boot block only partly written is erased.
void C9935Byte::WriteBootPagesA(const BootRecord& record, const PageBuffer& last) {
  PageBuffer boot0 = last;
  for (size_t c = 0; c < kBootRecordCopies; ++c) std::copy(record.begin(), record.end(), boot0.begin() + c * kBootRecordBytes);
  if (chipCode == kChipA6 || chipCode == kChipA7) {
    std::copy(area.pageMap.begin(), area.pageMap.end(), boot0.begin() + kBootPageMapAt);
    boot0[kBootPageMapMark] = kPageMapMark;
  }
  std::fill(boot0.begin() + kSpareOffset, boot0.end(), kErasedByte);
  PutSpareTag(boot0, kTagBoot, kTagBoot);
  PageBuffer boot1 = ErasedPage();
  std::copy(area.pageMap.begin(), area.pageMap.end(), boot1.begin());
  PutSpareTag(boot1, kTagBoot, kTagBoot);
  PageBuffer boot2 = ErasedPage();
  const PageData settingsPage = BuildSettingsPage(settings.preFormat, mp);
  std::copy(settingsPage.begin(), settingsPage.end(), boot2.begin());
  PutSpareTag(boot2, kTagBoot, kTagBoot);
  bool bootFailed = false;
  if (!WriteSystemPage(bootBlock, firstUsablePage, boot0)) {
    SystemWriteFailed("### Error: Boot-block(0x%04X) write failed.\r\n", bootBlock);
    bootFailed = true;
  }
  if (!WriteSystemPage(bootBlock, PageOfMap(1), boot1)) {
    SystemWriteFailed("### Error: Boot-block(0x%04X) page-1 write failed.\r\n", bootBlock);
    bootFailed = true;
  }
  if (!WriteSystemPage(bootBlock, PageOfMap(2), boot2)) {
    SystemWriteFailed("### Error: Boot-block(0x%04X) page-3 write failed.\r\n", bootBlock);
    bootFailed = true;
  }
  SaveSettingFile(bootBlock);
  // A boot block that is only partly written must not be found by the controller.
  if (bootFailed) EraseBlock(BlockAddress(bootBlock));
}

// Failures leave their result code; the page writes that fail do not stop the build, so that the
// next try runs without their blocks.
int C9935Byte::BuildSystemArea() {
  area = SystemAreaState{};
  area.retriedBuild = true;
  ChoosePageMapA();
  SetPreFormatOptions();
  area.pairStride = twoPlaneWorkaround ? 2 : 1;
  zoneSize = static_cast<uint16_t>(blocksPerDie);

  const uint32_t total = totalBlocks;
  uint32_t tableUnits = 0;
  const uint32_t reserved = ReservedBlocksA(total, tableUnits);
  if (settings.preFormat.ID20) Log("\t=>Extra reserved block = %d\r\n", static_cast<int>(settings.preFormat.ID20));
  const DataBlockRules rules = DataBlockRulesA(total);
  uint32_t data = 0;
  if (!ComputeDataBlocks(total, reserved, rules, data)) {
    if (resultCode == 0) resultCode = rc::kCapacityMismatch;
    return 1;
  }
  area.dataBlocks = data;
  StartZoneCursorsA(total);

  if (!PlaceBootBlockA(total)) return 1;
  if (installNeeded) {
    if (const uint8_t code = InstallIspCode(ispBlocks[0], ispBlocks[1]); code != 0) {
      resultCode = code;
      return 1;
    }
  }
  PairMultiPlaneBlocks(total);
  const SystemBlocks blocks = TakeSystemBlocksA(tableUnits);
  std::vector<uint16_t> spares;
  TakeSpareBlocks(spares, settings.preFormat.ID20);

  std::vector<uint16_t> winInfos;
  if (!WriteWTablesA(data, winInfos)) return 1;
  PageBuffer last = WriteInfoPageA(winInfos);
  area.capacityWord = CapacityWordOf(
      MappedCapacityWord(area.tables, area.lastPairs, pagesPerBlock, static_cast<uint32_t>(sectorsPerPage)), rules);
  TakeSpareBlocks(spares, kMaxSpareEntries);
  WriteSpareListA(blocks, spares);
  if (id13) last = WriteFatPagesA(blocks);
  WriteBootPagesA(EncodeBootRecordOfA(last), last);
  return 1;
}

// ---- controller code ----

int C9935Byte::FindIspBlocks(uint16_t& first, uint16_t& second) {
  const uint32_t blocks = blocksPerCe[0];
  if (blocks == 0) {
    Log("No GOOD block on CE-0 for ISP code\r\n");
    return 0;
  }
  int64_t a = -1;
  for (uint32_t b = 4; b < blocks && a < 0; b += 4) {
    if (drive::IsBlockGood(*this, b)) a = b;
  }
  if (a < 0 && (chipCode == kChipA6 || chipCode == kChipA7)) {
    for (uint32_t b = 0; b < blocks && a < 0; ++b) {
      if (drive::IsBlockGood(*this, b)) a = b;
    }
  }
  if (a < 0) {
    Log("No GOOD block on CE-0 for ISP code(1)\r\n");
    return 0;
  }
  first = TakeBlock(static_cast<uint32_t>(a));
  return FindSecondIspBlock(first, second);
}

// The second copy lies as high in CE 0 as it can with the two low bits of the first: the boot
// record gives the low bits once for both.
int C9935Byte::FindSecondIspBlock(uint16_t first, uint16_t& second) {
  const uint32_t blocks = blocksPerCe[0];
  const uint32_t low = first & 3u;
  int64_t top = static_cast<int64_t>(((blocks - 1) & ~3u) | low);
  if (top >= blocks) top -= 4;
  int64_t s = -1;
  for (int64_t b = top; b >= 0 && s < 0; b -= 4) {
    if (drive::IsBlockGood(*this, static_cast<uint32_t>(b))) s = b;
  }
  if (s < 0) {
    if (settings.preFormat.flagsA & kFlagsAIspSecondRequired) {
      Log("No GOOD block on CE-0 for ISP code(2)\r\n");
      return 0;
    }
    second = kNone;
    return 1;
  }
  second = TakeBlock(static_cast<uint32_t>(s));
  return 1;
}

bool C9935Byte::LoadIspImage(isp::Image& image, std::string& header) {
  const bool configured = !mp.ispCode.empty() || values.ispCodePath.has_value();
  if (configured) {
    const std::string name = values.ispCodePath ? values.ispCodePath->string() : mp.ispCode;
    if (!values.ispCodePath) {
      LogText(FormatText("\t### Could not open ISP file:%s ###\r\n", {name}));
      return false;
    }
    uintmax_t size = 0;
    switch (isp::ReadCodeFile(*values.ispCodePath, image, &size)) {
      case isp::FileResult::Loaded: break;
      case isp::FileResult::CannotOpen:
        LogText(FormatText("\t### Could not open ISP file:%s ###\r\n", {name}));
        return false;
      case isp::FileResult::WrongSize:
        // Neither a whole image nor a double one: installing part of it would brick the disk.
        LogText(FormatText("\t### Err: ISP file %s has %u bytes, not 32768 or 65536 or more ###\r\n",
                           {name, static_cast<uint64_t>(size)}));
        return false;
    }
    LogText("Loading ... New code [" + name + "]\r\n");
    header = name.substr(0, kIspHeaderLimit);
    return true;
  }
  const isp::ImageFamily* family = isp::FamilyOf(chipCode);
  if (!family) {
    Log("### Err: no ISP code for this ASIC=0x%02X", chipCode);
    return false;
  }
  image = isp::BuiltInImage(*family);
  const uint8_t id32 = settings.preFormat.ID32;
  if (!family->patchedHeader.empty() && (intelMaker || micronMaker) && id32 != 0) {
    isp::ApplyIntelMicronPatch(image, *family, id32);
    const auto f = isp::Id32Fields(id32);
    Log("\t>> Enable IM feature setting (%d,%d,%d)\r\n", f[0], f[1], f[2]);
    header = std::string(family->patchedHeader);
  } else {
    header = std::string(family->header);
  }
  return true;
}

bool C9935Byte::WriteIspBlock(uint16_t block, const isp::Image& image, const std::string& header) {
  const uint32_t spp = static_cast<uint32_t>(sectorsPerPage);
  uint32_t failedPage = 0;
  int reason = 0;
  for (uint32_t attempt = 0; attempt < kIspAttempts; ++attempt) {
    if (StopRequested() || !Answers()) return false;
    if (attempt > 0) EraseBlock(BlockAddress(block));
    PageBuffer page = ErasedPage();
    std::fill_n(page.begin(), kPageDataBytes, uint8_t{0});
    std::copy(header.begin(), header.end(), page.begin());
    PutSpareTag(page, isp::kPageTag, isp::kPageTag);
    // The header is what the controller boots by: a header that did not land fails the attempt
    // whatever the write check says.
    if (!WriteFlashSectors(BlockAddress(block) + IspHeaderPage() * spp, kSectorsOfPage, page.data(), kSystemWriteFlag)) {
      failedPage = IspHeaderPage();
      reason = 0;
      continue;
    }
    bool ok = true;
    for (uint32_t k = 0; k < isp::kCodePages && ok; ++k) {
      const uint32_t at = BlockAddress(block) + IspCodePage(k) * spp;
      PageBuffer code = ErasedPage();
      std::copy_n(image.begin() + k * isp::kPageBytes, isp::kPageBytes, code.begin());
      PutSpareTag(code, isp::kPageTag, isp::kPageTag);
      failedPage = IspCodePage(k);
      if (!WriteFlashSectors(at, kSectorsOfPage, code.data(), kSystemWriteFlag) && strictWriteCheck) {
        reason = 0;
        ok = false;
        break;
      }
      PageBuffer back;
      if (!ReadFlashSectors(at, kSectorsOfPage, back.data(), 1)) {
        reason = 1;
        ok = false;
        break;
      }
      if (!std::equal(code.begin(), code.begin() + kPageDataBytes, back.begin())) {
        reason = 2;
        ok = false;
      }
    }
    if (ok) return true;
  }
  Log("### Err: ISP code install fail(%04X:%ld:%d).\r\n", block, static_cast<int>(failedPage), reason);
  return false;
}

uint8_t C9935Byte::InstallIspCode(uint16_t& first, uint16_t& second) {
  first = second = kNone;
  if (chipCode == kChipA0) return 0;
  if (!FindIspBlocks(first, second)) return rc::kIspInstall;
  const int32_t wanted = values.ispBlock;
  if (chipCode > kLastOverrideRefusingChip && wanted != -1) {
    const uint32_t backupBlock = backupBlockAddress == drive::kNoAddress
                                     ? 0xFFFFFFFFu
                                     : static_cast<uint32_t>(backupBlockAddress) / (pagesPerBlock * static_cast<uint32_t>(sectorsPerPage));
    const bool usable = wanted >= 0 && static_cast<uint32_t>(wanted) < blocksPerCe[0] &&
                        static_cast<uint32_t>(wanted) != bootBlock && static_cast<uint32_t>(wanted) != backupBlock &&
                        (static_cast<uint32_t>(wanted) == first || drive::IsBlockGood(*this, static_cast<uint32_t>(wanted)));
    if (!usable) {
      Log("\t### Err: ISP block %d can not hold the controller code.\r\n", wanted);
      return rc::kIspInstall;
    }
    if (static_cast<uint32_t>(wanted) != first) {
      // The block the search had taken is free again.
      drive::SetBlockBit(*this, first);
      ++goodBlockCount;
      first = TakeBlock(static_cast<uint32_t>(wanted));
      // The second copy follows the low bits of the first, or the record would name another block.
      if (second != kNone && (second & 3u) != (first & 3u)) {
        drive::SetBlockBit(*this, second);
        ++goodBlockCount;
        second = kNone;
        if (!FindSecondIspBlock(first, second)) return rc::kIspInstall;
      }
    }
  }
  isp::Image image{};
  std::string header;
  if (!LoadIspImage(image, header)) return rc::kIspInstall;
  for (uint16_t block : {first, second}) {
    if (block == kNone) continue;
    if (!WriteIspBlock(block, image, header)) return rc::kIspInstall;
  }
  return 0;
}

}  // namespace zql::engines
