/*
 * Maintains the good-block bitmap of a flash drive, where a set bit marks a usable block. The
 * bitmap sits in CChipDrive and is filled from a backup block on the flash, a sorting-board table
 * or a "VLTS" table. The writers pick a backup block from it when none is set, erase that block,
 * then store a record page and the bitmap; the loaders locate the block through the CIS and read
 * the bitmap back. SafeErase needs the backup address set and erases good normal blocks. The block
 * geometry must be in place first, since block numbers and flash addresses derive from it.
 */
#include "drive/backup_tables.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string_view>
#include <vector>

#include "drive/cis_record.h"
#include "drive/drive_objects.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::drive {

namespace {

using BlockMap = std::array<uint8_t, kBlockMapBytes>;

// One bit per block, lowest bit first: block 13 is bit 5 of byte 1.
constexpr uint32_t kBitmapBits = kBlockMapBytes * 8;
constexpr uint32_t kSpareGroupBytes = 16;
constexpr uint8_t kPageSectors = 4;  // one 2 KB page, or four 512-byte pages
constexpr uint32_t kPageBytes = kPageSectors * kFlashSectorBytes;
constexpr uint32_t kEightSectorDataBytes = 4096;
constexpr uint32_t kPairDataBytes = 4096;
constexpr uint8_t kCorrected = 1;
constexpr uint8_t kRaw = 0;

// ---- the backup block ----
constexpr uint32_t kBackupBitmapPages = 4;      // pages 1-4 follow the record page
constexpr uint32_t kBackupSectorStep = 4;       // pairs and 512-byte pages: sector offsets 4, 8, ...
constexpr uint32_t kFirstChoosableMapByte = 1;  // blocks 0-7 never hold the backup
constexpr uint32_t kBackupSearchBlocks = 10;
constexpr size_t kSecondRecordAt = kBackupRecordSize;
constexpr std::string_view kBakTag = "BAK";
constexpr size_t kTagZeroAt = 4;          // "USBC" is followed by a zero word
constexpr size_t kOldBackupMarkAt = 512;  // "USBC" of the second record
constexpr uint8_t kFirstBakTagChip = 0x90;
constexpr uint8_t kFirstSectorWriteChip = 0x60;  // 512-byte pages: FF 09 instead of FF 03 62
constexpr uint16_t kLongBlockPages = 64;
constexpr uint32_t kShortMapPieces = 4;
constexpr uint32_t kLongMapPieces = 8;

// ---- sorting-board table ----
constexpr std::string_view kMakerName = "Teverin";
constexpr size_t kMakerNameAt = 1;
constexpr std::string_view kResultMark = "MP Result:";
constexpr size_t kResultMarkAt = 128;
constexpr std::string_view kTwoTableMark = "2Ta";
constexpr size_t kTwoTableMarkAt = 224;
constexpr size_t kTwoTableMarkAltAt = 232;
constexpr std::string_view kAutoMark = "AUTO:";
constexpr size_t kAutoMarkAt = 160;
constexpr size_t kAutoModeAt = 165;
constexpr size_t kAutoParam1At = 166;
constexpr size_t kAutoParam2At = 167;
constexpr size_t kAutoStrictAt = 168;
constexpr size_t kInfoTextAt = 1;
constexpr size_t kInfoTextSize = 58;
constexpr uint32_t kDefaultSearchLimit = 100;
constexpr uint32_t kWideSearchLimit = 0xFFFF;
constexpr uint8_t kWideSearchBit = 0x02;  // of the ID25 bits
constexpr int kInfoPageFromEnd = 3;
constexpr int kInfoPageFromEndMode2 = 2;
constexpr int kMapPageFromEnd = 4;
constexpr int kMapPageFromEndMode1 = 5;
constexpr uint32_t kSecondTablePage = 22;
constexpr uint32_t kSecondTablePageMode1 = 19;
constexpr uint8_t kUnmarkedEntry = 0xFF;  // a byte of the second table that leaves its block good
constexpr uint32_t kTableStatusEvery = 32;
constexpr std::string_view kSortingKeySection = "SortingTable";
constexpr std::string_view kSortingKeyName = "Key";

// ---- "VLTS" table ----
constexpr std::string_view kVostrelTag = "VLTS";
constexpr size_t kVlMakerAt = 4;
constexpr size_t kVlDeviceAt = 6;
constexpr size_t kVlSizeIndexAt = 8;
constexpr size_t kVlChannelAt = 9;
constexpr size_t kVlTotalAt = 10;
constexpr size_t kVlBadCountAt = 12;
constexpr size_t kVlChecksumAt = 14;
constexpr size_t kVlTableIdAt = 82;
constexpr size_t kVlEntriesAt = 83;
constexpr uint8_t kVlGood = 0xFF;
constexpr uint32_t kVlPerLine = 16;
constexpr uint32_t kEightSectorPages = 8;  // sectors per page that take FF 23

// ---- SafeErase ----
constexpr uint8_t kId27Mask = settings::kFlagsBId27Mask;
// One row per mode; each value is a page of the backup block, counted from the record page as 0.
// Row 0 matches the places where WriteBackupBlock puts the bitmap.
constexpr std::array<std::array<uint32_t, 4>, 3> kSafeErasePages = {{{1, 2, 3, 4}, {3, 5, 7, 9}, {2, 4, 6, 8}}};
constexpr uint32_t kSafeEraseStatusEvery = 32;

// ---------------------------------------------------------------- bitmap

bool IsGood(const BlockMap& map, uint32_t block) {
  // A block past the bitmap counts as bad, so callers may pass block numbers they have not
  // checked.
  return block < kBitmapBits && ((map[block / 8] >> (block % 8)) & 1) != 0;
}

// An index past the bitmap is refused.
void MarkGood(BlockMap& map, uint32_t block) {
  if (block < kBitmapBits) map[block / 8] = static_cast<uint8_t>(map[block / 8] | (1u << (block % 8)));
}
void MarkBad(BlockMap& map, uint32_t block) {
  if (block < kBitmapBits) map[block / 8] = static_cast<uint8_t>(map[block / 8] & ~(1u << (block % 8)));
}

int CountGood(const BlockMap& map) {
  int n = 0;
  for (uint8_t b : map) n += std::popcount(b);
  return n;
}

// Takes a block out of the good bitmap, lowering the good count only when it was counted.
void DropBlock(CChipDrive& d, uint32_t block) {
  if (!IsGood(d.goodBlockMap, block)) return;
  MarkBad(d.goodBlockMap, block);
  --d.goodBlockCount;
}

// A run of consecutive block numbers in the drive-wide numbering; a count of 0 means the CE has no
// such blocks.
struct Range {
  uint32_t first = 0;
  uint32_t count = 0;
};

// The normal blocks of every CE, CE by CE; then the extended blocks, CE by CE.
uint32_t NormalBlocksOfAllCes(const CChipDrive& d) {
  uint32_t n = 0;
  for (uint16_t b : d.blocksPerCe) n += b;
  return n;
}
// With 1,024 blocks on each of two CEs, CE 1 starts at block 1,024. The numbers are drive-wide and
// serve both as bitmap index and as input to PageAddress.
Range NormalRange(const CChipDrive& d, size_t ce) {
  Range r;
  for (size_t c = 0; c < ce; ++c) r.first += d.blocksPerCe[c];
  r.count = d.blocksPerCe[ce];
  return r;
}
// Extended blocks are numbered after the normal blocks of all CEs. With two CEs of 1,024 normal
// and 32 extended blocks, those of CE 1 start at 2,048 + 1 * 32 = 2,080. A CE without normal
// blocks gets an empty range, but its index still counts in the start of the CEs behind it.
Range ExtendedRange(const CChipDrive& d, size_t ce) {
  Range r;
  if (!d.extendedBlocks || d.extendedBlocksPerCe <= 0 || d.blocksPerCe[ce] == 0) return r;
  r.count = static_cast<uint32_t>(d.extendedBlocksPerCe);
  r.first = NormalBlocksOfAllCes(d) + static_cast<uint32_t>(ce) * r.count;
  return r;
}

// An unset page size counts as 4 sectors, so addresses still advance from page to page.
uint32_t SectorsPerPage(const CChipDrive& d) {
  return d.sectorsPerPage > 0 ? static_cast<uint32_t>(d.sectorsPerPage) : kPageSectors;
}
uint32_t BlockSectors(const CChipDrive& d) { return static_cast<uint32_t>(d.pagesPerBlock) * SectorsPerPage(d); }
// Flash addresses count sectors, not bytes or pages. With 128 pages of 4 sectors a block spans
// 512, so page 3 of block 10 is at 10 * 512 + 3 * 4 = 5,132.
uint32_t PageAddress(const CChipDrive& d, uint32_t block, uint32_t page) {
  return block * BlockSectors(d) + page * SectorsPerPage(d);
}

// Compares without a length check: the buffer must hold at least as many bytes as the text. An
// empty text matches any buffer.
bool HasText(const uint8_t* bytes, std::string_view text) {
  return std::equal(text.begin(), text.end(), bytes, [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
}

// ---------------------------------------------------------------- backup block

void PutText(uint8_t* at, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) at[i] = static_cast<uint8_t>(text[i]);
}

// The tag in front of each 16-byte spare group of the sectors written.
void PutSpareTags(uint8_t* spare, uint32_t groups, bool bakTag) {
  for (uint32_t g = 0; g < groups; ++g) {
    uint8_t* group = spare + g * kSpareGroupBytes;
    // "BAK" leaves the other 13 bytes of its group as they were, while "USBC" also clears the word
    // behind it. IsOldBackupPage relies on that zero word, which an erased spare would show as
    // 0xFFFF.
    if (bakTag) {
      PutText(group, kBakTag);
    } else {
      PutText(group, kUsbcTag);
      PutLe16(group + kTagZeroAt, 0);
    }
  }
}

bool UsesBakTag(const CChipDrive& d) { return d.chipCode >= kFirstBakTagChip; }

// A null record leaves its half of the page untouched, so a caller can replace one record and keep
// the other that was read from the flash.
void PutRecords(uint8_t* page, const uint8_t* first, const uint8_t* second) {
  if (first) std::copy_n(first, kBackupRecordSize, page);
  if (second) std::copy_n(second, kBackupRecordSize, page + kSecondRecordAt);
}

// The highest good block above block 7, as the bitmap holds it up to the total.
std::optional<uint32_t> HighestGoodBlock(const CChipDrive& d) {
  // Only whole bytes below the total are searched. With 1,020 blocks the last byte looked at is
  // 126, so block 1,015 is the highest that can be chosen.
  uint32_t lastByte = std::min<uint32_t>(d.totalBlocks / 8, kBlockMapBytes);
  for (uint32_t i = lastByte; i-- > kFirstChoosableMapByte;) {
    uint8_t b = d.goodBlockMap[i];
    if (b == 0) continue;
    // The width of the byte gives its highest set bit. Byte 127 holding 0x3F has width 6, which
    // makes block 127 * 8 + 6 - 1 = 1,021.
    return i * 8 + static_cast<uint32_t>(std::bit_width(b)) - 1;
  }
  return std::nullopt;
}

// Hands the result through unchanged, so that it can stand in an && chain: a failed erase is
// logged once and the write behind it is not tried.
bool LogErase(CChipDrive& d, bool ok, uint32_t address) {
  if (!ok) d.Log("\t### Err: Backup block erase fail at %08X\r\n", static_cast<int>(address));
  return ok;
}
bool LogWrite(CChipDrive& d, bool ok, uint32_t address) {
  if (!ok) d.Log("\t### Err: Backup block write fail at %08X\r\n", static_cast<int>(address));
  return ok;
}
void LogNoBlockLeft(CChipDrive& d) { d.Log("\t### Err: No good block left for the backup block.\r\n"); }

// Writes one page of a 512-byte-page backup block: four sectors and their spare.
bool WriteSmallPages(CChipDrive& d, uint32_t address, const uint8_t* pageWithSpare) {
  if (d.chipCode >= kFirstSectorWriteChip)
    return d.WriteFlashSectors(address, kPageSectors, pageWithSpare, kCorrected) != 0;
  return d.WritePage(address, pageWithSpare, false) != 0;
}

// The number of 2,048-byte bitmap pieces behind the record page. A block of 32 pages has room for
// 4 only, as 8 pieces and the record page would take 9 * 4 = 36 pages. With 8 pieces the copy
// reads 16,384 bytes, so the bitmap must be at least that long.
uint32_t SmallMapPieces(const CChipDrive& d) {
  return d.pagesPerBlock < kLongBlockPages || d.chipCode >= kFirstSectorWriteChip ? kShortMapPieces : kLongMapPieces;
}
// A bitmap length in sectors instead of pieces, because the loops that use it fetch one sector per
// ReadPageHalf: 4 * 4 = 16 sectors for blocks under 64 pages, otherwise 8 * 4 = 32.
uint32_t SmallMapHalfPages(const CChipDrive& d) {
  return (d.pagesPerBlock < kLongBlockPages ? kShortMapPieces : kLongMapPieces) * kPageSectors;
}

// The backup block the CIS names, when it is a block of the flash: an address inside a block
// would put the map pages behind it into the next block, which is counted free.
std::optional<uint32_t> CisBackupAddress(CChipDrive& d, uint32_t blockSectors) {
  CisRecord::Bytes bytes{};
  if (blockSectors == 0 || !d.ReadCisRecord(bytes.data())) return std::nullopt;
  CisRecord cis(bytes);
  uint32_t address = cis.BackupAddress();
  if (!cis.IsValid() || address == 0) return std::nullopt;
  // With 256 sectors per block, address 0x3F800 is the start of block 1,016 and passes if the
  // drive has that many blocks; 0x3F804 lies inside the block and is refused. Address 0 was
  // already taken as "no backup block".
  if (address % blockSectors != 0 || address / blockSectors >= d.totalBlocks) return std::nullopt;
  return address;
}

// Both signs are needed: the "USBC" of the second record in the data, and the zero word that
// PutSpareTags leaves behind the "USBC" of the spare. A page tagged "BAK" keeps 0xFF at that spare
// position and does not match.
bool IsOldBackupPage(const uint8_t* data, const uint8_t* spare) {
  return HasText(data + kOldBackupMarkAt, kUsbcTag) && GetLe16(spare + kTagZeroAt) == 0;
}

// The backup block's first page before its tags: the block chosen when there is none yet (false,
// logged, when none is left), else its page as it stands; the records put in, the spare erased.
bool FirstBackupPage(CChipDrive& d, uint32_t blockSectors, const uint8_t* first, const uint8_t* second,
                     std::vector<uint8_t>& page) {
  if (d.backupBlockAddress == kNoAddress) {
    std::optional<uint32_t> block = HighestGoodBlock(d);
    if (!block) {
      LogNoBlockLeft(d);
      return false;
    }
    // Kept in the drive even if the erase or a write fails later, so the next call works on the
    // same block instead of choosing another.
    d.backupBlockAddress = static_cast<int>(*block * blockSectors);
  } else if (!d.ReadFlashSectors(static_cast<uint32_t>(d.backupBlockAddress), kPageSectors, page.data(), kRaw)) {
    // An unreadable old page starts out as erased: a record that the caller passes as null is then
    // stored as 0xFF bytes.
    std::fill(page.begin(), page.end(), uint8_t{0xFF});
  }
  PutRecords(page.data(), first, second);
  // The page was read with its old spare bytes. They are reset here, before the caller puts in
  // fresh tags, so nothing of the old spare is written back.
  std::fill(page.begin() + kPageBytes, page.end(), uint8_t{0xFF});
  return true;
}

}  // namespace

// Stores the records on page 0 and the bitmap on pages 1 to 4. Each record may be null, which
// keeps the one already on the flash. With both null the call saves only the bitmap and also takes
// the backup block out of the good blocks. Returns 1 when the erase and every write succeeded.
int WriteBackupBlock(CChipDrive& d, const uint8_t* first, const uint8_t* second) {
  const bool records = first != nullptr || second != nullptr;
  const uint32_t blockSectors = BlockSectors(d);
  const uint32_t step = SectorsPerPage(d);
  std::vector<uint8_t> page(kPageWithSpareBytes, 0xFF);
  // Must come before the erase, because it reads the records that are to be kept from the block
  // itself.
  if (!FirstBackupPage(d, blockSectors, first, second, page)) return 0;
  const uint32_t address = static_cast<uint32_t>(d.backupBlockAddress);
  uint8_t* spare = page.data() + kPageBytes;
  PutSpareTags(spare, kPageSectors, UsesBakTag(d));

  bool ok = LogErase(d, d.EraseBlock(address) != 0, address) &&
            LogWrite(d, d.WriteFlashSectors(address, kPageSectors, page.data(), kCorrected) != 0, address);
  for (uint32_t k = 0; ok && k < kBackupBitmapPages; ++k) {
    // Only the data part is replaced; the spare tags set above go out with each bitmap page. Page
    // k + 1 takes bytes k * 2,048 onward, so four pages hold 8,192 bytes, the bits of 65,536
    // blocks.
    std::copy_n(d.goodBlockMap.begin() + k * kPageBytes, kPageBytes, page.begin());
    uint32_t at = address + (k + 1) * step;
    ok = LogWrite(d, d.WriteFlashSectors(at, kPageSectors, page.data(), kCorrected) != 0, at);
  }
  // Runs after the bitmap was written, so the copy just stored can still show the backup block as
  // good. SafeErase therefore skips that block by its number and does not depend on its bit.
  if (!records && blockSectors != 0) DropBlock(d, address / blockSectors);
  return ok ? 1 : 0;
}

// The counterpart of WriteBackupBlock for 512-byte pages. Every 2,048-byte piece takes four pages
// in a row, so piece k begins 4 * (k + 1) sectors into the block: piece 0 at offset 4, piece 1 at
// 8. The spare always gets the "USBC" tag here, whatever the chip code.
int WriteBackupBlockSmallPage(CChipDrive& d, const uint8_t* first, const uint8_t* second) {
  const bool records = first != nullptr || second != nullptr;
  const uint32_t blockSectors = d.pagesPerBlock;  // a sector is a page
  std::vector<uint8_t> page(kPageWithSpareBytes, 0xFF);
  if (!FirstBackupPage(d, blockSectors, first, second, page)) return 0;
  const uint32_t address = static_cast<uint32_t>(d.backupBlockAddress);
  uint8_t* spare = page.data() + kPageBytes;
  PutSpareTags(spare, kPageSectors, false);

  bool ok = LogErase(d, d.EraseBlock(address) != 0, address) &&
            LogWrite(d, WriteSmallPages(d, address, page.data()), address);
  const uint32_t pieces = SmallMapPieces(d);
  for (uint32_t k = 0; ok && k < pieces; ++k) {
    std::copy_n(d.goodBlockMap.begin() + k * kPageBytes, kPageBytes, page.begin());
    uint32_t at = address + (k + 1) * kBackupSectorStep;
    ok = LogWrite(d, WriteSmallPages(d, at, page.data()), at);
  }
  if (!records && blockSectors != 0) DropBlock(d, address / blockSectors);
  return ok ? 1 : 0;
}

// Writes the backup to two blocks at once, block n and block n + pairBlocksPerFlash, as one page
// pair with 4,096 data bytes. Four pairs therefore carry 16,384 bytes of bitmap. The drive keeps
// only the address of the first block; that of the second is worked out from it wherever it is
// needed.
int WriteBackupBlockPaired(CChipDrive& d, const uint8_t* first, const uint8_t* second) {
  const bool records = first != nullptr || second != nullptr;
  const uint32_t blockSectors = static_cast<uint32_t>(d.pagesPerBlock) * kBackupSectorStep;
  const uint32_t perFlash = d.pairBlocksPerFlash;
  std::vector<uint8_t> pair(kPagePairBytes, 0xFF);
  const bool wasSet = d.backupBlockAddress != kNoAddress;
  if (!wasSet) {
    std::optional<uint32_t> chosen;
    // Signed on purpose: with a single CE pair this is -1 and the loop does not run, where an
    // unsigned value would wrap to a huge start. With 1,024 blocks per flash and two pairs the
    // search goes from 1,023 down to 1, each tested together with its partner, 2,047 for the
    // first.
    const int64_t top = static_cast<int64_t>(perFlash) * (d.cePairCount - 1) - 1;
    for (int64_t n = top; n >= 1 && !chosen; --n) {
      uint32_t a = static_cast<uint32_t>(n);
      if (IsGood(d.goodBlockMap, a) && IsGood(d.goodBlockMap, a + perFlash)) chosen = a;
    }
    if (!chosen) {
      LogNoBlockLeft(d);
      return 0;
    }
    d.backupBlockAddress = static_cast<int>(*chosen * blockSectors);
  }
  const uint32_t addressA = static_cast<uint32_t>(d.backupBlockAddress);
  const uint32_t addressB = addressA + perFlash * blockSectors;
  // A newly chosen pair is not read; its buffer is still all 0xFF from the start. An existing one
  // is read first, so that a record passed as null survives the erase.
  if (wasSet && !d.ReadPagePair(addressA, addressB, pair.data(), false)) {
    std::fill(pair.begin(), pair.end(), uint8_t{0xFF});
  }
  uint8_t* spare = pair.data() + kPairDataBytes;
  PutRecords(pair.data(), first, second);
  std::fill(spare, pair.data() + pair.size(), uint8_t{0xFF});
  // One 16-byte group is tagged for the whole pair, at the start of the spare, which is where
  // LoadBackupBlockPaired looks for the zero word.
  PutSpareTags(spare, 1, false);

  bool ok = LogErase(d, d.EraseBlockPair(addressA, addressB) != 0, addressA) &&
            LogWrite(d, d.WritePagePair(addressA, addressB, pair.data(), true) != 0, addressA);
  for (uint32_t k = 0; ok && k < kBackupBitmapPages; ++k) {
    std::copy_n(d.goodBlockMap.begin() + k * kPairDataBytes, kPairDataBytes, pair.begin());
    uint32_t offset = (k + 1) * kBackupSectorStep;
    ok = LogWrite(d, d.WritePagePair(addressA + offset, addressB + offset, pair.data(), true) != 0, addressA + offset);
  }
  if (!records && blockSectors != 0) {
    // Both halves leave the good blocks. DropBlock checks each bit first, so a repeated call does
    // not lower the count twice.
    DropBlock(d, addressA / blockSectors);
    DropBlock(d, addressA / blockSectors + perFlash);
  }
  return ok ? 1 : 0;
}

// Puts the current CIS on the record page of an existing backup block and keeps the bitmap stored
// there. That bitmap is read from the flash, not taken from the drive's memory, so differences
// between the two are not carried over. Everything is read before the erase: a failed read returns
// 0 with the block untouched.
int UpdateBackupCis(CChipDrive& d) {
  if (d.backupBlockAddress == kNoAddress) return 0;
  // The tag follows the chip code the controller reports now; an unanswered read keeps the old.
  if (uint8_t code = d.ReadChipCode()) d.chipCode = code;
  CisRecord::Bytes cis{};
  if (!d.ReadCisRecord(cis.data())) {
    d.Log("\t### Err: Backup block update: CIS read failed.\r\n");
    return 0;
  }
  const uint32_t address = static_cast<uint32_t>(d.backupBlockAddress);
  const bool smallPages = d.chipCode < kFirstSectorWriteChip;

  // The bitmap pages as they stand, before the block is erased.
  std::vector<uint8_t> map;
  if (smallPages) {
    std::vector<uint8_t> half(kHalfPageBytes);
    for (uint32_t i = 0; i < SmallMapHalfPages(d); ++i) {
      uint32_t at = address + kBackupSectorStep + i;
      if (!d.ReadPageHalf(at, half.data(), true)) {
        d.Log("\t### Err: Backup block read fail at %08X\r\n", static_cast<int>(at));
        return 0;
      }
      // The buffer may hold more than the sector's data; only the first 512 bytes belong to the
      // bitmap.
      map.insert(map.end(), half.begin(), half.begin() + kFlashSectorBytes);
    }
  } else {
    std::vector<uint8_t> page(kPageWithSpareBytes);
    for (uint32_t k = 1; k <= kBackupBitmapPages; ++k) {
      uint32_t at = address + k * SectorsPerPage(d);
      if (!d.ReadFlashSectors(at, kPageSectors, page.data(), kCorrected)) {
        d.Log("\t### Err: Backup block read fail at %08X\r\n", static_cast<int>(at));
        return 0;
      }
      map.insert(map.end(), page.begin(), page.begin() + kPageBytes);
    }
  }

  std::vector<uint8_t> page(kPageWithSpareBytes, 0xFF);
  uint8_t* spare = page.data() + kPageBytes;
  PutSpareTags(spare, kPageSectors, UsesBakTag(d));
  // Whatever the CIS does not fill stays 0xFF. The old record page is not read, so nothing else
  // from it is carried over.
  std::copy(cis.begin(), cis.end(), page.begin());
  auto write = [&](uint32_t at) {
    bool written = smallPages ? WriteSmallPages(d, at, page.data())
                              : d.WriteFlashSectors(at, kPageSectors, page.data(), kCorrected) != 0;
    return LogWrite(d, written, at);
  };
  // The lambda sends the shared page buffer as it is at the moment of the call. The CIS must
  // therefore go out here, before the loop below overwrites the data part with bitmap bytes.
  bool ok = LogErase(d, d.EraseBlock(address) != 0, address) && write(address);
  const uint32_t step = smallPages ? kBackupSectorStep : SectorsPerPage(d);
  // The count follows from what was read: 16 sectors of 512 bytes give 8,192 / 2,048 = 4 pages, 32
  // sectors give 8.
  for (uint32_t k = 0; ok && k < map.size() / kPageBytes; ++k) {
    std::copy_n(map.begin() + k * kPageBytes, kPageBytes, page.begin());
    ok = write(address + (k + 1) * step);
  }
  return ok ? 1 : 0;
}

// Takes the address from the CIS if it is usable. Otherwise, below chip code 0x90, it looks for
// the old marks in the first page of the top ten blocks. The drive's bitmap and backup address
// change only after all four bitmap pages were read, so a return of 0 leaves both as they were.
int LoadBackupBlock(CChipDrive& d) {
  const uint32_t blockSectors = BlockSectors(d);
  const uint32_t step = SectorsPerPage(d);
  std::optional<uint32_t> address = CisBackupAddress(d, blockSectors);
  std::vector<uint8_t> page(kPageWithSpareBytes);
  if (!address && d.chipCode < kFirstBakTagChip) {
    // Goes down from the last block: with 1,024 blocks it tries 1,023 to 1,014. The test against
    // the total keeps the subtraction from wrapping on a very small drive.
    for (uint32_t i = 1; i <= kBackupSearchBlocks && i <= d.totalBlocks && !address; ++i) {
      uint32_t at = (d.totalBlocks - i) * blockSectors;
      if (d.ReadFlashSectors(at, kPageSectors, page.data(), kRaw) &&
          IsOldBackupPage(page.data(), page.data() + kPageBytes)) {
        address = at;
      }
    }
  }
  if (!address) return 0;
  std::vector<uint8_t> map;
  for (uint32_t k = 1; k <= kBackupBitmapPages; ++k) {
    if (!d.ReadFlashSectors(*address + k * step, kPageSectors, page.data(), kCorrected)) return 0;
    map.insert(map.end(), page.begin(), page.begin() + kPageBytes);
  }
  // Replaces the first 8,192 bytes of the bitmap; a longer bitmap keeps its remaining bytes.
  std::copy(map.begin(), map.end(), d.goodBlockMap.begin());
  d.backupBlockAddress = static_cast<int>(*address);
  return 1;
}

int LoadBackupBlockPaired(CChipDrive& d) {
  // From chip code 0x90 a twin keeps its backup block on the first flash alone, written page by
  // page as on a single bus: read as page pairs its map would come back with every byte doubled.
  if (UsesBakTag(d)) return LoadBackupBlock(d);
  const uint32_t blockSectors = static_cast<uint32_t>(d.pagesPerBlock) * kBackupSectorStep;
  const uint32_t perFlash = d.pairBlocksPerFlash;
  std::optional<uint32_t> addressA = CisBackupAddress(d, blockSectors);
  std::vector<uint8_t> pair(kPagePairBytes);
  if (!addressA && d.cePairCount > 1) {
    // The same upper end as in WriteBackupBlockPaired: 1,024 blocks per flash and two pairs give
    // 1,024 here, and i = 1 tests block 1,023 with its partner 2,047. The check for more than one
    // pair above keeps this product from being zero or wrapping.
    const uint32_t top = perFlash * static_cast<uint32_t>(d.cePairCount - 1);
    for (uint32_t i = 1; i <= kBackupSearchBlocks && i <= top && !addressA; ++i) {
      uint32_t a = (top - i) * blockSectors;
      uint32_t b = a + perFlash * blockSectors;
      if (d.ReadPagePair(a, b, pair.data(), false) && IsOldBackupPage(pair.data(), pair.data() + kPairDataBytes)) {
        addressA = a;
      }
    }
  }
  if (!addressA) return 0;
  const uint32_t addressB = *addressA + perFlash * blockSectors;
  std::vector<uint8_t> map;
  for (uint32_t k = 1; k <= kBackupBitmapPages; ++k) {
    uint32_t offset = k * kBackupSectorStep;
    if (!d.ReadPagePair(*addressA + offset, addressB + offset, pair.data(), true)) return 0;
    map.insert(map.end(), pair.begin(), pair.begin() + kPairDataBytes);
  }
  // Done only when all four pairs were read, so a failed read keeps the earlier bitmap. The pairs
  // bring 4 * 4,096 = 16,384 bytes.
  std::copy(map.begin(), map.end(), d.goodBlockMap.begin());
  d.backupBlockAddress = static_cast<int>(*addressA);
  return 1;
}

// For flash whose pages are single sectors, so the pages per block serve as the sectors per block.
// It depends on the CIS alone and has no search to fall back on; without a usable address it
// returns 0 and changes nothing.
int LoadBackupAddress(CChipDrive& d) {
  std::optional<uint32_t> address = CisBackupAddress(d, d.pagesPerBlock);
  if (!address) return 0;
  std::vector<uint8_t> half(kHalfPageBytes);
  std::vector<uint8_t> map;
  for (uint32_t i = 0; i < SmallMapHalfPages(d); ++i) {
    if (!d.ReadPageHalf(*address + kBackupSectorStep + i, half.data(), true)) return 0;
    map.insert(map.end(), half.begin(), half.begin() + kFlashSectorBytes);
  }
  std::copy(map.begin(), map.end(), d.goodBlockMap.begin());
  d.backupBlockAddress = static_cast<int>(*address);
  return 1;
}

// ---------------------------------------------------------------- sorting-board table

void DescrambleSortingPage(int a, int b, std::span<uint8_t, kSortingPageSize> page) {
  std::array<uint8_t, kSortingKeySize> key{};
  std::vector<uint8_t> values = platform::GetBuildValues().GetBytes(kSortingKeySection, kSortingKeyName);
  // A shorter build value leaves the rest of the key at zero, a longer one is cut.
  std::copy_n(values.begin(), std::min(values.size(), key.size()), key.begin());
  const uint32_t pageNumber = static_cast<uint32_t>(b);
  // One value for the whole page, kept to 8 bits: position 2 and page 125 give 127 plus the key
  // byte chosen by the page number.
  const uint8_t shift = static_cast<uint8_t>(static_cast<uint32_t>(a) + pageNumber + key[pageNumber % kSortingKeySize]);
  for (size_t i = 0; i < page.size(); ++i) {
    // The order of the three steps matters, and each wraps at 8 bits. With shift 0x10, key byte
    // 0x0F and i = 1, a stored 0x50 becomes 0x40, then 0x4F, then 0x4E.
    uint8_t v = static_cast<uint8_t>(page[i] - shift);
    v = static_cast<uint8_t>(v ^ key[i % kSortingKeySize]);
    page[i] = static_cast<uint8_t>(v - i);
  }
}

namespace {

// The maker's name from byte 1, one word of it at its own place suffices; or the result mark.
bool ShowsSortingMarker(const uint8_t* page) {
  size_t start = 0;
  while (start < kMakerName.size()) {
    size_t end = kMakerName.find(' ', start);
    if (end == std::string_view::npos) end = kMakerName.size();
    // The test for end > start leaves out empty words, which two spaces in a row would produce and
    // which HasText would match on any page.
    if (end > start && HasText(page + kMakerNameAt + start, kMakerName.substr(start, end - start))) return true;
    start = end + 1;
  }
  return HasText(page + kResultMarkAt, kResultMark);
}

// Ends at the first zero byte or after 58 bytes, so a text without a terminator does not run on
// into the marks behind it.
std::string InfoText(const uint8_t* page) {
  std::string text;
  for (size_t i = 0; i < kInfoTextSize && page[kInfoTextAt + i] != 0; ++i) {
    text += static_cast<char>(page[kInfoTextAt + i]);
  }
  return text;
}

// Bit n of a table page, n past the page reads as bad.
bool TableBit(const uint8_t* data, uint32_t n) { return n < kPageBytes * 8 && ((data[n / 8] >> (n % 8)) & 1) != 0; }

// Finds one table block per CE and builds a new bitmap from them in `work`. The drive's bitmap is
// replaced only at the end and only if a table was found; a stop or an empty search leaves it
// alone. Blocks of a CE without a table end up bad once another CE has one. The automatic
// parameters are different: they go into the drive as soon as they are read.
int LoadSortingBoardTable(CChipDrive& d) {
  const uint32_t limit = (d.settings.preFormat.flagsA & kWideSearchBit) ? kWideSearchLimit : kDefaultSearchLimit;
  const bool autoParameters = (d.settings.preFormat.flagsA & settings::kFlagsAId33) != 0;
  const int pages = d.pagesPerBlock;
  BlockMap work{};
  bool found = false;
  std::vector<uint8_t> page(kPageWithSpareBytes);
  std::vector<uint8_t> map(kPageWithSpareBytes);
  std::array<uint8_t, kSortingPageSize> copy{};

  for (size_t ce = 0; ce < kMaxCes; ++ce) {
    const Range normal = NormalRange(d, ce);
    if (normal.count == 0) continue;
    const Range extended = ExtendedRange(d, ce);
    d.SetStatusText("Scan Table %d", static_cast<int>(ce + 1));
    std::vector<uint32_t> candidates;
    // Extended blocks come first, then normal ones, each from the top down and together no more
    // than the limit. With 32 extended and 1,024 normal blocks on the first CE and a limit of 100,
    // the normal ones tried are 1,023 to 956. DescrambleSortingPage takes the position in this
    // list, so another order would break the decoding of scrambled tables.
    for (uint32_t i = extended.count; i-- > 0 && candidates.size() < limit;) candidates.push_back(extended.first + i);
    for (uint32_t i = normal.count; i-- > 0 && candidates.size() < limit;) candidates.push_back(normal.first + i);

    for (uint32_t position = 0; position < candidates.size(); ++position) {
      if (d.StopRequested()) return 0;
      if (position % kTableStatusEvery == 0) {
        d.SetStatusText("Scan Table\n(%d,%d)", static_cast<int>(ce + 1), static_cast<int>(position));
      }
      const uint32_t block = candidates[position];
      // Worked out anew for each block, because the automatic parameters of an earlier CE may have
      // changed sortingMode. With 128 pages this is page 125, or 126 in mode 2.
      const int infoPage = pages - (d.sortingMode == 2 ? kInfoPageFromEndMode2 : kInfoPageFromEnd);
      if (infoPage < 0) break;
      if (!d.ReadFlashSectors(PageAddress(d, block, static_cast<uint32_t>(infoPage)), kPageSectors, page.data(),
                              kRaw)) {
        // A failed read ends the search of this CE, not just of this block; the next CE is still
        // tried.
        break;
      }
      bool scrambled = false;
      if (!ShowsSortingMarker(page.data())) {
        // Decoded in a copy, so the page stays as read until the marker shows that the decoding
        // was right. The flag then makes the map page go through the same decoding.
        std::copy_n(page.begin(), kSortingPageSize, copy.begin());
        DescrambleSortingPage(static_cast<int>(position), infoPage, copy);
        if (!ShowsSortingMarker(copy.data())) continue;
        std::copy(copy.begin(), copy.end(), page.begin());
        scrambled = true;
        d.Log("<*>");
      }

      const bool twoTables = HasText(page.data() + kTwoTableMarkAt, kTwoTableMark) ||
                             HasText(page.data() + kTwoTableMarkAltAt, kTwoTableMark);
      d.Log("\t\tSorting Info: %d-%04X, ", static_cast<int>(ce), static_cast<int>(block));
      // The text comes from the flash and may contain a percent sign, so it is not passed to Log
      // as a format.
      d.LogText(InfoText(page.data()));
      if (twoTables) d.Log("(2 defect table mode)");
      d.Log("\r\n");
      if (d.sortingTableBlockCount < kSortingTableBlocks) {
        d.sortingTableBlocks[d.sortingTableBlockCount++] = static_cast<uint16_t>(block);
      }
      if (autoParameters && HasText(page.data() + kAutoMarkAt, kAutoMark)) {
        d.sortingMode = page[kAutoModeAt];
        d.sortingPresent = 1;
        d.sortingParam1 = page[kAutoParam1At];
        d.sortingParam2 = page[kAutoParam2At];
        d.strictWriteCheck = page[kAutoStrictAt];
        d.Log("\t\tAuto Parameters enable = %d,%d,%d,%d\r\n", d.sortingMode, d.sortingParam1, d.sortingParam2,
              d.strictWriteCheck);
      }

      // Has to follow the automatic parameters, which may just have set sortingMode. With 128
      // pages the map is on page 124, or 123 in mode 1. If it cannot be read, the blocks of this
      // CE stay bad.
      const int mapPage = pages - (d.sortingMode == 1 ? kMapPageFromEndMode1 : kMapPageFromEnd);
      if (mapPage >= 0 &&
          d.ReadFlashSectors(PageAddress(d, block, static_cast<uint32_t>(mapPage)), kPageSectors, map.data(), kRaw)) {
        if (scrambled) {
          std::copy_n(map.begin(), kSortingPageSize, copy.begin());
          DescrambleSortingPage(static_cast<int>(position), mapPage, copy);
          std::copy(copy.begin(), copy.end(), map.begin());
        }
        // The CE's normal blocks, then its extended ones from the next whole byte.
        for (uint32_t k = 0; k < normal.count; ++k) {
          if (TableBit(map.data(), k)) MarkGood(work, normal.first + k);
        }
        // Rounds up to the next whole byte: 1,020 normal blocks put the first extended bit at
        // 1,024.
        const uint32_t extendedAt = (normal.count + 7) / 8 * 8;
        for (uint32_t k = 0; k < extended.count; ++k) {
          if (TableBit(map.data(), extendedAt + k)) MarkGood(work, extended.first + k);
        }
        if (twoTables) {
          const uint32_t second = d.sortingMode == 1 ? kSecondTablePageMode1 : kSecondTablePage;
          if (d.ReadFlashSectors(PageAddress(d, block, second), kPageSectors, map.data(), kRaw)) {
            // The second table has one byte per block, not one bit, and covers normal blocks only,
            // at most 2,048 of them. It can only turn blocks bad, so it must be applied after the
            // first table.
            for (uint32_t k = 0; k < normal.count && k < kPageBytes; ++k) {
              if (map[k] != kUnmarkedEntry) MarkBad(work, normal.first + k);
            }
          }
        }
      }
      // Takes the block that holds the table out of use, even if the table calls it good, so that
      // SafeErase does not erase it. This must stay behind the marking above, which could set the
      // bit again.
      MarkBad(work, block);
      found = true;
      break;
    }
  }
  if (!found) return 0;
  d.goodBlockMap = work;
  d.goodBlockCount = CountGood(work);
  d.Log("\t\t==> Using Sortig Table (%d).\r\n", d.goodBlockCount);
  d.sortingTableLoaded = 1;
  return 1;
}

}  // namespace

int LoadSortingTable(CChipDrive& d, uint32_t defectTableFormat) {
  d.Log("\t==> Check SORTING TABLE (%d)...\r\n", static_cast<int>(defectTableFormat));
  // Format 1 selects the "VLTS" table; any other value goes to the sorting-board table.
  if (defectTableFormat == 1) return LoadVostrelTable(d);
  return LoadSortingBoardTable(d);
}

// ---------------------------------------------------------------- "VLTS" table

namespace {

// The next page of a table block: 2,048 data bytes, or 4,096 on flash with 8 sectors per page.
// A failed read reads as all bad.
std::vector<uint8_t> ReadTableContinuation(CChipDrive& d, uint32_t address) {
  if (SectorsPerPage(d) < kEightSectorPages) {
    std::vector<uint8_t> page(kPageWithSpareBytes, 0);
    if (!d.ReadFlashSectors(address, kPageSectors, page.data(), kRaw)) std::fill(page.begin(), page.end(), uint8_t{0});
    page.resize(kPageBytes);
    return page;
  }
  std::vector<uint8_t> page(kPagePairBytes, 0);
  if (!d.ReadFlashSectors8(address, page.data(), kRaw)) std::fill(page.begin(), page.end(), uint8_t{0});
  page.resize(kEightSectorDataBytes);
  return page;
}

void LogVostrelHeader(CChipDrive& d, const uint8_t* p) {
  d.Log("\tVostrel Table Information:\r\n");
  d.Log("\t\tManufacturer ID = %02X%02X\r\n", p[kVlMakerAt], p[kVlMakerAt + 1]);
  d.Log("\t\tDevice ID       = %02X%02X\r\n", p[kVlDeviceAt], p[kVlDeviceAt + 1]);
  d.Log("\t\tSize index      = %02X\r\n", p[kVlSizeIndexAt]);
  d.Log("\t\tChannel index   = %02X\r\n", p[kVlChannelAt]);
  d.Log("\t\tTotal blocks    = %02X%02X\r\n", p[kVlTotalAt], p[kVlTotalAt + 1]);
  d.Log("\t\tBad block count = %02X%02X\r\n", p[kVlBadCountAt], p[kVlBadCountAt + 1]);
  d.LogText(FormatText("\t\t   ==> CheckSum = %08X\r\n", {GetBe32(p + kVlChecksumAt)}));
  d.Log("\t\tDefect Table(%02X):", p[kVlTableIdAt]);
}

// Walks the defect bytes of the table that starts `page`: block `base` + k is good when its
// byte is 0xFF. The walk stays inside the CE's `blocks` and the table block's pages.
void WalkVostrelTable(CChipDrive& d, uint32_t tableBlock, std::vector<uint8_t> page, uint32_t base, uint32_t blocks) {
  const uint32_t continuationBytes = SectorsPerPage(d) < kEightSectorPages ? kPageBytes : kEightSectorDataBytes;
  // The first page holds 2,048 - 83 = 1,965 entries and each further page of the block adds a full
  // page of them. The total in the header comes from the flash, so it is cut to this room and to
  // the CE's own blocks.
  const uint32_t roomInBlock =
      kPageBytes - kVlEntriesAt + (d.pagesPerBlock > 0 ? d.pagesPerBlock - 1u : 0u) * continuationBytes;
  const uint32_t total = std::min<uint32_t>({GetBe16(page.data() + kVlTotalAt), blocks, roomInBlock});
  uint32_t pageIndex = 0;
  size_t at = kVlEntriesAt;
  int bad = 0;
  for (uint32_t k = 0; k < total; ++k) {
    if (at >= page.size()) {
      // Entry 1,965 is the first one on page 1, at its byte 0: only the first page has a header in
      // front of its entries.
      ++pageIndex;
      page = ReadTableContinuation(d, PageAddress(d, tableBlock, pageIndex));
      at = 0;
    }
    uint8_t entry = page[at++];
    if (entry == kVlGood) {
      MarkGood(d.goodBlockMap, base + k);
      continue;
    }
    // A bad entry is only logged and counted. Its bit is not cleared here, so a block that an
    // earlier table of the same CE called good stays good.
    if (bad % kVlPerLine == 0) d.Log("\r\n\t");
    d.Log("%04X,", static_cast<int>(k));
    ++bad;
  }
  d.Log("\r\n\tTotal bad = %d\r\n", bad);
}

}  // namespace

// Reads the first page of every normal block and applies each table it finds, so several tables in
// one CE add up their good blocks. The bitmap is cleared at the start, not swapped in at the end:
// after a return of 0 the earlier one is gone. Extended blocks are not visited and stay bad.
int LoadVostrelTable(CChipDrive& d) {
  d.goodBlockMap.fill(0);
  bool found = false;
  uint32_t base = 0;
  std::vector<uint8_t> page(kPageWithSpareBytes);
  for (size_t ce = 0; ce < kMaxCes; ++ce) {
    const uint32_t blocks = d.blocksPerCe[ce];
    if (blocks == 0) continue;
    d.SetStatusText("Scan Table %d", static_cast<int>(ce + 1));
    // Cleared once: a table found earlier in the CE stays.
    for (uint32_t k = 0; k < blocks; ++k) MarkBad(d.goodBlockMap, base + k);
    for (uint32_t j = 0; j < blocks; ++j) {
      if (d.StopRequested()) return 0;
      if (j % kTableStatusEvery == 0) {
        d.SetStatusText("Scan VL Table (%d,%d)", static_cast<int>(ce + 1), static_cast<int>(j));
      }
      const uint32_t block = base + j;
      if (!d.ReadFlashSectors(PageAddress(d, block, 0), kPageSectors, page.data(), kRaw)) continue;
      if (!HasText(page.data(), kVostrelTag)) continue;
      found = true;
      LogVostrelHeader(d, page.data());
      WalkVostrelTable(d, block, std::vector<uint8_t>(page.begin(), page.begin() + kPageBytes), base, blocks);
      d.LogText(FormatText("\tEnd Marker [%08X]\r\n", {GetLe32(page.data())}));
    }
    // Advances past the normal blocks of this CE, which gives the same start as NormalRange; CEs
    // without blocks add nothing.
    base += blocks;
  }
  if (found) d.goodBlockCount = CountGood(d.goodBlockMap);
  return found ? 1 : 0;
}

// ---------------------------------------------------------------- SafeErase

int SafeErase(CChipDrive& d) {
  if (d.backupBlockAddress == kNoAddress) return 0;
  d.SetStatusText("SafeErase ...");
  d.Log("\tSafeErase ...\r\n");
  const uint32_t backup = static_cast<uint32_t>(d.backupBlockAddress);
  const uint32_t step = SectorsPerPage(d);
  if (!d.sortingTableLoaded) {
    const uint32_t mode = d.settings.preFormat.flagsB & kId27Mask;
    // Modes 0 to 2 pick their own row; a larger value falls back to the last one, so the index
    // stays inside the table.
    const auto& pages = kSafeErasePages[std::min<uint32_t>(mode, kSafeErasePages.size() - 1)];
    std::vector<uint8_t> page(kPageWithSpareBytes);
    // Filled in a copy, so a failed page read leaves the drive's bitmap whole. Bytes past the four
    // pages keep their present value.
    BlockMap map = d.goodBlockMap;
    for (size_t k = 0; k < pages.size(); ++k) {
      if (!d.ReadFlashSectors(backup + pages[k] * step, kPageSectors, page.data(), kCorrected)) return 0;
      std::copy_n(page.begin(), kPageBytes, map.begin() + static_cast<std::ptrdiff_t>(k * kPageBytes));
    }
    d.goodBlockMap = map;
  }

  int good = 0;
  for (size_t ce = 0; ce < kMaxCes; ++ce)
    good += static_cast<int>(NormalRange(d, ce).count + ExtendedRange(d, ce).count);
  const uint32_t blockSectors = BlockSectors(d);
  // Without a block size there is no block number to compute; the largest value then stands in,
  // which also avoids a division by zero.
  const uint32_t backupBlock = blockSectors != 0 ? backup / blockSectors : UINT32_MAX;
  std::optional<uint32_t> lastBad;
  for (size_t ce = 0; ce < kMaxCes; ++ce) {
    const Range normal = NormalRange(d, ce);
    for (uint32_t i = 0; i < normal.count; ++i) {
      if (d.StopRequested()) {
        d.goodBlockCount = good;
        return 0;
      }
      if (i % kSafeEraseStatusEvery == 0) {
        d.SetStatusText("SafeErase-%d\n(%d/%d)", static_cast<int>(ce + 1), static_cast<int>(i),
                        static_cast<int>(normal.count));
      }
      const uint32_t block = normal.first + i;
      // The backup block may still be marked good in the bitmap read from it, so it is passed over
      // by number. Erasing it would destroy the records and the stored bitmap.
      if (block == backupBlock) continue;
      if (IsGood(d.goodBlockMap, block)) {
        d.EraseBlock(block * blockSectors);
      } else {
        --good;
        lastBad = block;
      }
    }
  }
  d.goodBlockCount = good;
  if (lastBad) {
    std::vector<uint8_t> page(kPageWithSpareBytes);
    if (!d.ReadFlashSectors(*lastBad * blockSectors, kPageSectors, page.data(), kRaw)) return 0;
  }
  d.SetStatusText("SafeErase ... Done");
  return 1;
}

}  // namespace zql::drive
