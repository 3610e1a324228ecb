/*
 * Turns the identification block of a disk's flash into geometry and maker flags. The block is a
 * list of rows, one per chip, whose width and byte order depend on the layout and which ends at a
 * two-byte mark. A raw read is first patched with any forced id and chip limit; the rows are then
 * decoded one by one by device code, with the table chosen by the range of the chip code, and the
 * results land in the CChipDrive fields. chipCode must be set beforehand, because both patching
 * and decoding take their layout from it.
 */
#include "drive/flash_id.h"

#include <algorithm>
#include <optional>

#include "drive/chip_commands.h"
#include "drive/drive_objects.h"

namespace zql::drive {

namespace {

constexpr uint8_t kEndMark0 = 0x55;
constexpr uint8_t kEndMark1 = 0xAA;
constexpr uint8_t kAbsent = 0xFF;
constexpr size_t kSixByteRow = 6;
constexpr size_t kFourByteRow = 4;
constexpr size_t kForcedIdBytesUsed = 5;

constexpr uint8_t kFirstFourByteChip = 0x40;
constexpr uint8_t kFirstSixByteAgainChip = 0x60;
constexpr uint8_t kChipCode60 = 0x60;

constexpr uint8_t kMakerCountedOld = 0x45;

constexpr uint8_t kThirdMlc = 0x04;  // third id byte: cell type bit
constexpr uint32_t kMaxBlocksPerCe = 0xFFFF;
constexpr uint32_t kTooManyBlocks = 0xFFFF;
constexpr uint32_t kExtendedTotal = 0x7FFF;
constexpr uint32_t kTotalCap = 0x8000;
constexpr uint32_t kPagesPerMB = 512;  // 2 KB pages

// One chip's blocks and pages per block. A block count of 0 stands for a chip that was not
// decoded.
struct Geometry {
  uint32_t blocks = 0;
  uint16_t pages = 0;
};

// Chip codes below 0x40: 256-page blocks by device code.
std::optional<Geometry> DecodeOldest(uint8_t device) {
  switch (device) {
    case 0xF1: return Geometry{1024, 256};
    case 0xDA: return Geometry{2048, 256};
    case 0xDC: return Geometry{4096, 256};
    case 0xD3: return Geometry{8192, 256};
    default: return std::nullopt;
  }
}

// Chip codes 0x40-0x5F: small-page parts told apart by device and third id byte.
std::optional<Geometry> DecodeFourByte(uint8_t device, uint8_t third) {
  // Bit 2 tells apart parts that share a device code. Device 0x76 has 2048 blocks of 64 pages with
  // it set and 4096 blocks of 32 without, which is the same number of pages.
  const bool bit2 = (third & kThirdMlc) != 0;
  switch (device) {
    case 0x73:
      if (third == 0) return Geometry{1024, 32};
      return std::nullopt;
    case 0x75:
      if (third == 0x24) return Geometry{1024, 64};
      if (third == 0) return Geometry{2048, 32};
      return std::nullopt;
    case 0x76: return bit2 ? Geometry{2048, 64} : Geometry{4096, 32};
    case 0x79: return bit2 ? Geometry{4096, 64} : Geometry{8192, 32};
    case 0xDA:
      if (bit2) return Geometry{8192, 64};
      return std::nullopt;
    case 0xDC:
      if (bit2) return Geometry{16384, 64};
      return std::nullopt;
    default: return std::nullopt;
  }
}

// DecodeSixByte fills this by position, so the order of the members matters. The last two flags
// stay false unless a row of the table names them.
struct SixByteDecode {
  Geometry geometry;
  int mlc = 0;
  int singlePlane = 0;
  bool oneGbitMlc = false;
  bool countsAsToshiba = false;
};

// Bits 0-1 of the fourth id byte: 0 to 3 give pages of 1, 2, 4 or 8 KB.
uint32_t PageKB(uint8_t fourth) { return 1u << (fourth & 0x03); }
// Bits 4-5 of the same byte: 0 to 3 give blocks of 64, 128, 256 or 512 KB.
uint32_t BlockKB(uint8_t fourth) { return 64u << ((fourth >> 4) & 0x03); }

// Chip codes above 0x60.
std::optional<SixByteDecode> DecodeSixByte(uint8_t device, uint8_t third, uint8_t fourth) {
  const bool mlc = (third & kThirdMlc) != 0;
  switch (device) {
    case 0xF1:
    case 0xC1:
      return mlc ? SixByteDecode{{512, 128}, 1, 1} : SixByteDecode{{1024, 64}, 0, 1};
    case 0xDA:
    case 0xCA:
      return mlc ? SixByteDecode{{1024, 128}, 1, 1, true} : SixByteDecode{{2048, 64}, 0, 1};
    case 0xDC:
    case 0xCC:
      return mlc ? SixByteDecode{{2048, 128}, 1, 0} : SixByteDecode{{4096, 64}, 0, 0};
    case 0xD3:
    case 0xC3:
      return mlc ? SixByteDecode{{4096, 128}, 1, 0} : SixByteDecode{{8192, 64}, 0, 0};
    case 0xB3:
      if (mlc) return SixByteDecode{{4096, 128}, 1, 0, false, true};
      return std::nullopt;
    case 0xD5:
    case 0xC5:
      // Both bit 0 and bit 2 must be set; either one alone leaves the chip undecoded.
      if ((third & 0x05) == 0x05) return SixByteDecode{{8192, 64}, 1, 0};
      return std::nullopt;
    case 0xD7: {
      const uint32_t blockKB = BlockKB(fourth);
      // The chip is taken as 4 GB whatever its block size. A fourth byte of 0xA5 means 256 KB
      // blocks and 2 KB pages: 1024 / 256 * 4096 = 16384 blocks of 256 / 2 = 128 pages. With 64 KB
      // blocks the count is 65536, which GetFlashInfo refuses as too large.
      return SixByteDecode{{(1024 / blockKB) * 4096, static_cast<uint16_t>(blockKB / PageKB(fourth))}, 1, 0};
    }
    default: return std::nullopt;
  }
}

// Intel and Micron stand for each other in both directions; other makers must be equal.
bool MakersMatch(uint8_t expected, uint8_t found) {
  const bool expectedIm = expected == kMakerIntel || expected == kMakerMicron;
  const bool foundIm = found == kMakerIntel || found == kMakerMicron;
  if (expectedIm && foundIm) return true;
  return expected == found;
}

size_t RowStride(RowLayout layout) {
  if (layout == RowLayout::Wide) return kWideIdRowBytes;
  return layout == RowLayout::SixByte ? kSixByteRow : kFourByteRow;
}

// The offset of a row's maker byte in the given layout.
size_t MakerOffset(RowLayout layout) { return layout == RowLayout::FourByte ? 2 : 1; }

// Id bytes a row of the layout holds after its unused byte: the blanked ones of "ForceChip".
size_t IdBytesOfRow(RowLayout layout) {
  if (layout == RowLayout::Wide) return kWideIdBytes;
  return layout == RowLayout::SixByte ? kSixByteRow - 1 : kFourByteRow - 1;
}

}  // namespace

FlashBus ReadBusMark(const uint8_t* block) {
  const uint8_t a = block[kBusMarkOffset], b = block[kBusMarkOffset + 1];
  if (a == kEndMark0 && b == kEndMark1) return FlashBus::Single;
  if (a == kEndMark1 && b == kEndMark0) return FlashBus::Interleaved;
  return FlashBus::Unknown;
}

RowLayout ControllerRowLayout(uint8_t chipCode) {
  return chipCode >= kFirstFourByteChip && chipCode < kFirstSixByteAgainChip ? RowLayout::FourByte
                                                                              : RowLayout::SixByte;
}

// Codes below 0x40 get four-byte rows here but six-byte rows from ControllerRowLayout; from 0x40
// on the two functions agree.
RowLayout ForcedIdRowLayout(uint8_t chipCode) {
  return chipCode < kFirstSixByteAgainChip ? RowLayout::FourByte : RowLayout::SixByte;
}

FlashIdRow ReadIdRow(const uint8_t* block, RowLayout layout, size_t row) {
  const uint8_t* p = block + row * RowStride(layout);
  FlashIdRow r;
  // Wide lists end with AA 55, the others with 55 AA. The id fields are filled from an end row
  // too, so callers test `end` before using them.
  r.end = layout == RowLayout::Wide ? p[0] == kEndMark1 && p[1] == kEndMark0 : p[0] == kEndMark0 && p[1] == kEndMark1;
  if (layout != RowLayout::FourByte) {
    r.maker = p[1];
    r.device = p[2];
    r.third = p[3];
    r.fourth = p[4];
    r.fifth = p[5];
  } else {
    r.third = p[1];
    r.maker = p[2];
    r.device = p[3];
  }
  r.absent = r.maker == kAbsent && r.device == kAbsent;
  return r;
}

void ApplyForcedFlashId(uint8_t* block, uint8_t chipCode, const DriveSettings& settings) {
  if (!settings.forceFlashId) return;
  ApplyForcedFlashId(block, ForcedIdRowLayout(chipCode),
                     std::span<const uint8_t>(settings.forceFlashIdBytes.data(), kForcedIdBytesUsed),
                     settings.forceChip);
}

void ApplyForcedFlashId(uint8_t* block, RowLayout layout, std::span<const uint8_t> forced, uint32_t forceChip) {
  // Counted before a byte is changed, so both loops below cover the same rows.
  size_t rows = 0;  // rows before the end of the list
  while (rows < kFlashIdRows && !ReadIdRow(block, layout, rows).end) ++rows;
  for (size_t r = 0; r < rows; ++r) {
    uint8_t* p = block + r * RowStride(layout);
    // Positions without a chip stay absent; a forced id must not turn them into chips.
    if (p[MakerOffset(layout)] == kAbsent) continue;
    if (layout == RowLayout::FourByte) {
      if (forced.size() > 0) p[2] = forced[0];
      if (forced.size() > 1) p[3] = forced[1];
      // The forced bytes come as maker, device, third, but the row wants the third first: 11 22 33
      // is stored as 33 11 22 in bytes 1-3.
      if (forced.size() > 2) p[1] = forced[2];
    } else {
      const size_t n = std::min(forced.size(), IdBytesOfRow(layout));
      for (size_t i = 0; i < n; ++i) p[1 + i] = forced[i];
    }
  }
  const uint32_t keep = forceChip;
  // 0 means no limit. With a limit of 2 and four rows, rows 2 and 3 are filled with FF and then
  // read as absent, even though the forced id was written to them just before.
  if (keep < 1 || keep >= kFlashIdRows) return;
  for (size_t r = keep; r < rows; ++r) {
    uint8_t* p = block + r * RowStride(layout);
    for (size_t i = 1; i <= IdBytesOfRow(layout); ++i) p[i] = kAbsent;
  }
}

int ReadPortFlashIdBlock(DiskLink disk, uint8_t* buffer512, const DriveSettings& settings) {
  int ok = ReadFlashIdBlockRaw(disk, buffer512);
  // The chip code only selects the row layout for a forced id, so the disk is asked for it only
  // when one is set.
  if (ok && settings.forceFlashId) ApplyForcedFlashId(buffer512, ReadHandleChipCode(disk), settings);
  return ok;
}

int CChipDrive::ReadFlashIdBlock(uint8_t* buffer512) {
  int ok = ReadFlashIdBlockRaw(disk, buffer512);
  if (ok) ApplyForcedFlashId(buffer512, chipCode, settings);
  return ok;
}

// Walks the rows up to the end mark, adds each decoded chip to blocksPerCe and holds it against
// the expected maker and size, then derives the maker flags and the block total. A failure returns
// at once, leaving the fields filled so far as they are; totalBlocks and goodBlockCount are
// written only at the end.
int CChipDrive::GetFlashInfo() {
  sectorsPerPage = 4;
  uint8_t block[kFlashIdBlockSize];
  if (!ReadFlashIdBlock(block)) return 0;
  stHynixFlag = 0;
  ceCount = 0;
  blocksPerCe.fill(0);

  const RowLayout layout = ControllerRowLayout(chipCode);
  // Counts one chip. Block counts are kept per chip, but pagesPerBlock is a single value, so the
  // last chip added decides it.
  auto addCe = [&](uint32_t blocks, uint16_t pages) {
    if (blocks > kMaxBlocksPerCe) {
      Log("\t### Error: Block number too large to support.\r\n");
      return false;
    }
    blocksPerCe[ceCount++] = static_cast<uint16_t>(blocks);
    pagesPerBlock = pages;
    return true;
  };

  for (size_t r = 0; r < kFlashIdRows; ++r) {
    const FlashIdRow row = ReadIdRow(block, layout, r);
    if (row.end) break;
    if (chipCode < kFirstFourByteChip) {
      if (auto g = DecodeOldest(row.device)) {
        addCe(g->blocks, g->pages);
        mlcFlag = 0;
        singlePlaneFlag = 0;
      }
      // Chips of the oldest codes finish here: of the expected values only the chip count is
      // checked for them.
      continue;
    }
    if (row.absent) continue;
    if (row.maker == kMakerSt || row.maker == kMakerHynix) stHynixFlag = 1;

    Geometry found;
    if (chipCode < kFirstSixByteAgainChip) {
      if (auto g = DecodeFourByte(row.device, row.third)) found = *g;
    } else if (chipCode == kChipCode60) {
      if (row.device == 0xDC) {
        const bool mlc = (row.third & kThirdMlc) != 0;
        found = mlc ? Geometry{2048, 128} : Geometry{4096, 64};
        mlcFlag = mlc ? 1 : 0;
        singlePlaneFlag = 0;
      }
    } else {
      if (auto d = DecodeSixByte(row.device, row.third, row.fourth)) {
        found = d->geometry;
        mlcFlag = d->mlc;
        singlePlaneFlag = d->singlePlane;
        if (d->oneGbitMlc) mlc1GbitFlag = 1;
        // Written into the block itself, so the maker check below, the feature rules and the maker
        // flags all see Toshiba for this chip.
        if (d->countsAsToshiba) block[MakerOffset(layout)] = kMakerToshiba;
      }
      // Two 512-byte sectors per KB, so a 2 KB page gives 4.
      sectorsPerPage = static_cast<int>(2 * PageKB(row.fourth));
    }
    // An undecoded chip is not counted but still goes through the checks: its size comes out as 0
    // MB and fails when a size is expected.
    if (found.blocks != 0 && !addCe(found.blocks, found.pages)) return 0;

    const uint8_t maker = ReadIdRow(block, layout, r).maker;
    if (settings.expectedMaker != 0 && !MakersMatch(settings.expectedMaker, maker)) {
      Log("\t### Error: Wrong flash mfr (0x%02X,0x%02X)\r\n", settings.expectedMaker, maker);
      return 0;
    }
    if (settings.expectedChipMB != 0) {
      // For example, 4096 blocks of 64 pages are 262144 pages, and 262144 / 512 = 512 MB.
      const uint32_t mb = found.blocks * found.pages / kPagesPerMB;
      if (mb != settings.expectedChipMB) {
        Log("\t### Error: Wrong flash size (%dMB,%dMB)\r\n", static_cast<int>(settings.expectedChipMB),
            static_cast<int>(mb));
        return 0;
      }
    }
  }

  if (settings.expectedChips != 0 && settings.expectedChips != ceCount) {
    Log("\t### Error: Wrong flash count (%d,%d)\r\n", static_cast<int>(settings.expectedChips), ceCount);
    return 0;
  }

  if (chipCode & 0x80) {
    LogFlashIdAndFeatures(block);
  } else {
    SetMakerFeatures(block);
  }

  // The first row alone speaks for the maker here. stHynixFlag, which any present row could set in
  // the loop, is set anew from it.
  const uint8_t maker = ReadIdRow(block, layout, 0).maker;
  hynixMultiCe = maker == kMakerHynix && ceCount >= 2;
  toshibaMaker = maker == kMakerToshiba || maker == kMakerToshibaAlt;
  samsungMaker = maker == kMakerSamsung;
  intelMaker = maker == kMakerIntel;
  micronMaker = maker == kMakerMicron;
  stHynixFlag = maker == kMakerHynix || maker == kMakerSt;

  uint32_t total = 0;
  for (uint16_t blocks : blocksPerCe) total += blocks;
  if (total >= kTooManyBlocks) {
    Log("\t### Error: Block number too large to support.\r\n");
    return 0;
  }
  // Totals from 0x8000 up to 0xFFFE are held at 0x8000: three chips of 16384 blocks make 49152 and
  // are used as 32768, while four make 65536 and were refused above.
  if (total > kExtendedTotal) {
    Log("\t@@@ Block number > 0x8000 @@@\r\n");
    extendedBlocks = 0;
    total = kTotalCap;
  }
  totalBlocks = total;
  goodBlockCount = static_cast<int>(total);
  return ceCount != 0 ? 1 : 0;
}

int CChipDrive::UsesHalfSizeBlocks() {
  // The flag comes from GetFlashInfo, and when it is set no command is sent.
  if (stHynixFlag) return 1;
  uint8_t block[kFlashIdBlockSize];
  ReadFlashIdBlock(block);
  for (size_t r = 0; r < kFlashIdRows; ++r) {
    const FlashIdRow row = ReadIdRow(block, RowLayout::FourByte, r);
    if (row.end) break;
    switch (row.device) {
      case 0x1F: case 0x48: case 0x71: case 0x73: case 0x75: case 0x76: case 0x79: case 0xDA:
        // Leaves only the switch, so a listed device goes on to the third-byte test, while the
        // default case moves to the next row.
        break;
      default:
        continue;
    }
    // These third bytes mark the parts of the same devices with 64-page blocks.
    if (row.third == 0x24 || row.third == 0x25 || row.third == 0x64) continue;
    return 1;
  }
  return 0;
}

// Works on a fresh read with the forced settings applied, so a forced maker or a chip limit can
// change the count.
int CChipDrive::CountMakerChips() {
  uint8_t block[kFlashIdBlockSize];
  ReadFlashIdBlock(block);
  const RowLayout layout = chipCode < kFirstFourByteChip ? RowLayout::SixByte : RowLayout::FourByte;
  int count = 0;
  for (size_t r = 0; r < kFlashIdRows; ++r) {
    const FlashIdRow row = ReadIdRow(block, layout, r);
    if (row.end) break;
    if (row.maker == kMakerCountedOld || row.maker == kMakerToshiba || row.maker == kMakerSamsung) ++count;
  }
  return count;
}

}  // namespace zql::drive
