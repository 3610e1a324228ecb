/*
 * Writes the final partition and FAT layout to a device and records the reserved sectors in its
 * CIS block. FinalizeDevice leads: it takes the reserve off the capacity, has BuildDiskLayout
 * write the same layout at sector 0 and at the reserve, sets the device mode, copies a folder if
 * asked, and then rewrites the CIS block and, where there is one, the secure block.
 * PlanFinalLayout only calculates, so a capacity that holds no volume is refused before the first
 * write. The CIS block is read and checked before it is erased, because from then on its content
 * exists only in memory. A step that fails ends the run with a line in the log, and what was
 * written before it stays.
 */
#include "mptest/finalize.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fat/fat_format.h"
#include "mptest/commands.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "settings/password_scramble.h"

namespace zql::mptest {

namespace {


// upTo is the largest capacity, in sectors, that gets this reserve. The rows have to rise, because
// ReserveSectors takes the first one that fits.
struct ReserveStep {
  uint32_t upTo;
  uint32_t reserve;
};
constexpr std::array<ReserveStep, 6> kReserveSteps = {{
    {32000, 1058}, {64000, 1160}, {128000, 1284}, {256000, 1534}, {512000, 1600}, {1024000, 1700}}};
constexpr uint32_t kReserveAbove = 1800;

constexpr uint32_t kSectorsPerMb = 2048;
constexpr uint32_t kTrackSectors = 63;         // the partition table's geometry
constexpr uint32_t kPartitionStart = 63;
constexpr uint32_t kMinHeads = 2;
constexpr uint32_t kMaxCylinderSmall = 1023;
// Twelve bits of cylinder number: the usual ten, plus bits 10 and 11, which FillMasterBootRecord
// puts into the head byte.
constexpr uint32_t kMaxCylinderLarge = 4095;   // partition type 6 only
constexpr uint32_t kFat12BelowMb = 16;
constexpr uint32_t kSmallFat16BelowMb = 32;
// Both boot sectors describe the same FATs: the first copy at base + 32 with 32 reserved sectors,
// the second (the one the partition entry points at) at base + 63 with one.
constexpr uint32_t kFirstBootSector = 32;
constexpr uint16_t kFirstReserved = 32;
constexpr uint16_t kSecondReserved = 1;
constexpr uint16_t kFirstTrackSectors = 32;
constexpr uint16_t kSecondTrackSectors = 63;
constexpr uint16_t kBootHeads = 32;
// Both boot sectors lead to this sector: 32 + 32 reserved and 63 + 1 reserved are each 64. A
// change to one of these constants needs a matching change in the others.
constexpr uint32_t kFatStart = 64;
// 32 sectors of 512 bytes hold 512 entries of 32 bytes, which has to agree with
// fat::kRootEntries1216.
constexpr uint32_t kRootSectors = 32;
constexpr uint16_t kMaxWriteSectors = 64;
constexpr uint8_t kBootDrive = 0x80;
constexpr uint8_t kBootJump[5] = {0xEB, 0x00, 0x90, 0xCD, 0x18};  // to the next byte, then back to the firmware
constexpr char kFinalOemTail[] = "ZQL   ";                           // bytes 5..10 of the OEM name
constexpr uint8_t kFat16Head[4] = {0xF8, 0xFF, 0xFF, 0xFF};
// FAT12 packs two entries into three bytes, so the fourth byte already belongs to the first data
// cluster and has to be 0 for free.
constexpr uint8_t kFat12Head[4] = {0xF8, 0xFF, 0xFF, 0x00};
// Head 1, sector 1, cylinder 0: with 63 sectors to a track this is sector 63, the same place as
// kPartitionStart.
constexpr uint8_t kMbrFirstChs[3] = {0x01, 0x01, 0x00};
constexpr uint8_t kCylinderBit10 = 0x10;
constexpr uint8_t kCylinderBit11 = 0x20;

// Fields the finalisation adds to page 0 of the CIS block.
namespace cisfinal {
constexpr size_t kReserveMark = 300;
constexpr size_t kReserve = 304;     // u32, sectors
constexpr size_t kReserveFlag = 336;
constexpr uint8_t kReserveFlagValue = 0x66;
constexpr uint8_t kMark[4] = {'U', 'S', 'B', 'C'};
}  // namespace cisfinal
constexpr std::array<uint8_t, kSpareBytes> kFinalSpare = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0,
                                                          0xFF, 0xFF, 0xFF, 0,    0,    0xFF, 0xFF, 0xFF};
constexpr uint32_t kMaxPagesPerRead = 64;

// The secure block (firmware type 34 on): the secure page at its first sector, the hint page next.
namespace securepage {
constexpr uint8_t kFromType = 34;
constexpr size_t kAddressInCis = 359;  // u32 in CIS page 0; 0 for none
constexpr uint8_t kMark[4] = {'U', 'S', 'B', 'C'};
constexpr size_t kFlags = 4;
constexpr uint8_t kFlagsValue[2] = {7, 0};
constexpr size_t kFirstField = 20;
constexpr size_t kSecondField = 40;  // 0xFF from 6 to 19 and from 60 to the end
constexpr std::array<uint8_t, kSpareBytes> kSpare = {'U', 'S', 'B', 'C', 0, 1, 0, 0};
constexpr uint8_t kHintMark[4] = {'H', 'I', 'N', 'T'};
constexpr size_t kHintText = 4;
constexpr size_t kHintChars = 4;
constexpr size_t kHintPage = 1;
constexpr char kSection[] = "OlderLibrary";
constexpr char kPasswordKey[] = "SecurePassword";
constexpr char kHintKey[] = "SecureHint";
}  // namespace securepage

// From 32 MB on, the cluster size doubles with each doubling of the volume, which keeps the count
// within what FAT16 can number: 100 MB is 204800 sectors, and 4 per cluster make about 51200
// clusters.
uint8_t SectorsPerClusterFor(uint32_t mb) {
  if (mb < 32) return 8;
  if (mb < 64) return 2;
  if (mb < 128) return 4;
  if (mb < 256) return 8;
  if (mb < 512) return 16;
  if (mb < 1024) return 32;
  return 64;
}

// A pair of entries takes 3 bytes in FAT12 and 4 in FAT16, so the entries, with the two reserved
// ones, are counted in pairs and the bytes rounded up to sectors. For FAT16, 204800 sectors at 4
// per cluster are 51202 entries, 25601 pairs and 102404 bytes, which need 201 sectors.
uint32_t FatSectorsFor(fat::FatType width, uint32_t partitionSectors, uint32_t sectorsPerCluster) {
  const uint32_t k = width == fat::kFat12 ? 3 : 4;
  return (k * ((partitionSectors / sectorsPerCluster + 2) / 2) + 511) / 512;
}

// Takes off the reserved sector, both FATs and the root directory. With 204800 sectors, FATs of
// 201 and 4 sectors per cluster, 204365 sectors remain and give 51091 whole clusters. A partition
// no larger than the overhead gives 0 instead of wrapping below zero.
uint32_t ClustersFor(uint32_t partitionSectors, uint32_t fatSectors, uint32_t sectorsPerCluster) {
  const uint64_t overhead = uint64_t{kSecondReserved} + 2ull * fatSectors + kRootSectors;
  return partitionSectors > overhead ? static_cast<uint32_t>((partitionSectors - overhead) / sectorsPerCluster) : 0;
}

// The count is cut to 16 bits, which loses nothing as long as callers stay within
// kMaxWriteSectors.
bool WriteSectors(drive::DiskLink disk, uint32_t lba, uint32_t count, const uint8_t* data) {
  return CmdWrite10(disk, lba, static_cast<uint16_t>(count), data);
}

void FillBootSector(uint8_t* s, const FinalLayout& l, uint32_t serial, bool first) {
  std::memset(s, 0, kSectorBytes);
  std::memcpy(s, kBootJump, sizeof kBootJump);
  // The five jump bytes cover the first two of the eight OEM name bytes, which start at offset 3,
  // so 8 - (5 - 3) = 6 are left to fill.
  std::memcpy(s + sizeof kBootJump, kFinalOemTail, fat::kOemNameLength - (sizeof kBootJump - fat::bs::kOemName));
  PutLe16(s + fat::bs::kBytesPerSector, static_cast<uint16_t>(kSectorBytes));
  s[fat::bs::kSectorsPerCluster] = l.sectorsPerCluster;
  PutLe16(s + fat::bs::kReservedSectors, first ? kFirstReserved : kSecondReserved);
  s[fat::bs::kFatCount] = static_cast<uint8_t>(fat::kFatCount);
  PutLe16(s + fat::bs::kRootEntries, fat::kRootEntries1216);
  // Just one of the two total fields is in use, and the other stays 0: 65535 sectors go into the
  // 16-bit field, 65536 into the 32-bit one.
  PutLe16(s + fat::bs::kTotalSectors16, l.partitionSectors < 65536 ? static_cast<uint16_t>(l.partitionSectors) : 0);
  s[fat::bs::kMedia] = fat::kMedia;
  PutLe16(s + fat::bs::kFatSize16, l.sectorsPerFat);
  PutLe16(s + fat::bs::kSectorsPerTrack, first ? kFirstTrackSectors : kSecondTrackSectors);
  PutLe16(s + fat::bs::kHeads, kBootHeads);
  PutLe32(s + fat::bs::kHiddenSectors, first ? kFirstBootSector : kPartitionStart);
  PutLe32(s + fat::bs::kTotalSectors32, l.partitionSectors >= 65536 ? l.partitionSectors : 0);
  s[fat::bs::kDriveNumber16] = kBootDrive;
  s[fat::bs::kBootSignature16] = fat::kExtendedBootSignature;
  PutLe32(s + fat::bs::kSerial16, serial);
  std::memcpy(s + fat::bs::kLabel16, fat::kNoLabel, fat::kLabelLength);
  std::memcpy(s + fat::bs::kTypeName16, l.width == fat::kFat12 ? "FAT12   " : "FAT16   ", fat::kTypeNameLength);
  s[fat::kSignatureOffset] = fat::kSignature0;
  s[fat::kSignatureOffset + 1] = fat::kSignature1;
}

void FillMasterBootRecord(uint8_t* s, const FinalLayout& l) {
  std::memset(s, 0, kSectorBytes);
  fat::PutMbrBootCode(s);
  uint8_t* e = s + fat::mbr::kPartition0;
  e[fat::mbr::kBootFlag] = fat::mbr::kActive;
  std::memcpy(e + fat::mbr::kStartChs, kMbrFirstChs, sizeof kMbrFirstChs);
  e[fat::mbr::kType] = l.partitionType;
  uint8_t* end = e + fat::mbr::kEndChs;
  end[0] = static_cast<uint8_t>(l.heads - 1);
  if (l.cylinders & (1u << 10)) end[0] = static_cast<uint8_t>(end[0] + kCylinderBit10);
  if (l.cylinders & (1u << 11)) end[0] = static_cast<uint8_t>(end[0] + kCylinderBit11);
  // Cylinder bits 8 and 9 share this byte with the sector number. Cylinder 1000 is 0x3E8: 1000 >>
  // 2 is 0xFA, its top two bits are 0xC0, and with sector 63 the byte becomes 0xFF. The next byte
  // takes the low part, 0xE8.
  end[1] = static_cast<uint8_t>(((l.cylinders >> 2) & 0xC0) | kTrackSectors);
  end[2] = static_cast<uint8_t>(l.cylinders & 0xFF);
  PutLe32(e + fat::mbr::kStartLba, kPartitionStart);
  PutLe32(e + fat::mbr::kSectors, l.partitionSectors);
  s[fat::kSignatureOffset] = fat::kSignature0;
  s[fat::kSignatureOffset + 1] = fat::kSignature1;
}

// A page written through E9 counts only when E8 gives back the same bytes.
bool WritePageChecked(drive::DiskLink disk, uint32_t address, const uint8_t* page) {
  std::array<uint8_t, kPageBytes> back{};
  // The compare takes in the whole page with its spare bytes, so a difference there fails the
  // write too.
  return CmdWritePage(disk, address, page) && CmdReadPage(disk, address, back.data()) &&
         std::equal(back.begin(), back.end(), page);
}

// The secure page: its two stored fields hold the shared transform of the build values' password.
std::array<uint8_t, kPageBytes> SecurePage() {
  std::array<uint8_t, kPageBytes> page{};
  std::fill(page.begin(), page.begin() + kSectorBytes, uint8_t{0xFF});
  std::memcpy(page.data(), securepage::kMark, sizeof securepage::kMark);
  std::memcpy(page.data() + securepage::kFlags, securepage::kFlagsValue, sizeof securepage::kFlagsValue);
  std::array<uint8_t, settings::kScrambledPasswordSize> stored{};
  // The transform works on the whole fixed field, so a shorter password is padded with blanks
  // first and a longer one is cut.
  std::fill(stored.begin(), stored.end(), uint8_t{' '});
  const std::string password =
      platform::GetBuildValues().GetString(securepage::kSection, securepage::kPasswordKey);
  std::copy_n(password.begin(), std::min(password.size(), stored.size()), stored.begin());
  settings::TransformPassword(stored);
  // The same bytes go into both fields. They start 20 bytes apart, so the stored form may not grow
  // beyond 20 bytes without running into the second.
  std::copy(stored.begin(), stored.end(), page.begin() + securepage::kFirstField);
  std::copy(stored.begin(), stored.end(), page.begin() + securepage::kSecondField);
  std::copy(securepage::kSpare.begin(), securepage::kSpare.end(), page.begin() + kSectorBytes);
  return page;
}

// The hint page: the secure page with its first bytes given to the marker and the scrambled hint.
std::array<uint8_t, kPageBytes> HintPage() {
  std::array<uint8_t, kPageBytes> page = SecurePage();
  std::memcpy(page.data(), securepage::kHintMark, sizeof securepage::kHintMark);
  std::span<uint8_t, settings::kHintScramble64Size> hint(page.data() + securepage::kHintText,
                                                         settings::kHintScramble64Size);
  // Blanks fill the four text characters and zeros the rest before the scramble: a hint "ab" goes
  // in as a, b, two blanks and zeros. Characters after the fourth are dropped.
  std::fill(hint.begin(), hint.end(), uint8_t{0});
  std::fill_n(hint.begin(), securepage::kHintChars, uint8_t{' '});
  const std::string text = platform::GetBuildValues().GetString(securepage::kSection, securepage::kHintKey);
  std::copy_n(text.begin(), std::min(text.size(), securepage::kHintChars), hint.begin());
  settings::ScrambleHint64(hint);
  return page;
}

// Returns false in every case, so a caller can log and leave in one statement. Without a log the
// line is dropped.
bool Fail(WorkerContext& context, const char* line) {
  if (context.log) *context.log += line;
  return false;
}

}  // namespace

// A step's limit belongs to the step: 32000 sectors give 1058, and 32001 give 1160.
uint32_t ReserveSectors(uint32_t capacity) {
  for (const ReserveStep& step : kReserveSteps) {
    if (capacity <= step.upTo) return step.reserve;
  }
  return kReserveAbove;
}

std::optional<FinalLayout> PlanFinalLayout(uint32_t n) {
  FinalLayout l;
  l.volumeSectors = n;
  const uint32_t mb = n / kSectorsPerMb;
  const uint32_t tracks = n / kTrackSectors;
  const uint32_t maxCylinders = mb < kSmallFat16BelowMb ? kMaxCylinderSmall : kMaxCylinderLarge;
  l.heads = fat::HeadsBySmallestRemainder(n, kTrackSectors, maxCylinders);
  // At least three whole cylinders are needed: the last one stays outside the partition, and
  // l.cylinders is the number of the one before it, counted from 0. For 204800 sectors and 16
  // heads there are 3250 tracks and 203 cylinders, so l.cylinders is 201 and the partition has 16
  // * 202 * 63 - 63 = 203553 sectors.
  if (tracks / l.heads < kMinHeads + 1) return std::nullopt;
  l.cylinders = tracks / l.heads - 2;
  const uint64_t partition = uint64_t{l.heads} * (l.cylinders + 1) * kTrackSectors - kPartitionStart;
  if (partition > UINT32_MAX) return std::nullopt;
  l.partitionSectors = static_cast<uint32_t>(partition);
  l.sectorsPerCluster = SectorsPerClusterFor(mb);

  // The width hosts see follows the cluster count, whatever the size suggests: when the first
  // guess lands on the other side of the edge the other width is taken, and when that flips back
  // the wider FAT is kept with the narrow entries (room to spare, the count below the edge).
  fat::FatType width = mb < kFat12BelowMb ? fat::kFat12 : fat::kFat16;
  uint32_t fatSectors = FatSectorsFor(width, l.partitionSectors, l.sectorsPerCluster);
  uint32_t clusters = ClustersFor(l.partitionSectors, fatSectors, l.sectorsPerCluster);
  // For n = 32768 and 4 heads the partition has 32445 sectors, and 16 MB suggests FAT16. Its
  // 16-sector FATs leave 4047 clusters, below the 4085 where FAT16 begins. FAT12 needs 12 sectors
  // per FAT and gives 4048 clusters, which is FAT12 again, so that width is taken.
  if (fat::WidthForClusters(clusters) != width) {
    const fat::FatType other = width == fat::kFat12 ? fat::kFat16 : fat::kFat12;
    const uint32_t otherFat = FatSectorsFor(other, l.partitionSectors, l.sectorsPerCluster);
    const uint32_t otherClusters = ClustersFor(l.partitionSectors, otherFat, l.sectorsPerCluster);
    if (fat::WidthForClusters(otherClusters) == other) {
      width = other;
      fatSectors = otherFat;
      clusters = otherClusters;
    } else {
      fatSectors = std::max(fatSectors, otherFat);
      clusters = ClustersFor(l.partitionSectors, fatSectors, l.sectorsPerCluster);
      width = fat::WidthForClusters(clusters);
    }
  }
  // More clusters than FAT16 can number show up here as kFat32, which this layout has no form for.
  if (clusters == 0 || width == fat::kFat32 || fatSectors > UINT16_MAX) return std::nullopt;
  // FatSectorsFor only estimates, so this confirms that the final cluster count, with the two
  // reserved entries, fits into one FAT. FAT12 needs one and a half bytes per entry, and the extra
  // 1 covers an odd half.
  const uint64_t fatBytes = width == fat::kFat12 ? (uint64_t{clusters} + 2) * 3 / 2 + 1 : (uint64_t{clusters} + 2) * 2;
  if (fatBytes > uint64_t{fatSectors} * kSectorBytes) return std::nullopt;
  l.width = width;
  l.sectorsPerFat = static_cast<uint16_t>(fatSectors);
  l.clusters = clusters;
  l.partitionType = width == fat::kFat12            ? fat::mbr::kTypeFat12
                    : mb < kSmallFat16BelowMb ? fat::mbr::kTypeFat16Small
                                              : fat::mbr::kTypeFat16;
  return l;
}

// base moves every write, but the numbers inside the sectors stay relative to it: the partition
// entry says 63 for either copy. Passing 0 for sectors takes the size from the disk itself.
bool BuildDiskLayout(drive::DiskLink disk, uint32_t sectors, uint32_t base, uint32_t serial) {
  if (!CmdTestUnitReady(disk)) return false;
  if (sectors == 0 && !CmdReadCapacity(disk, &sectors)) return false;
  const std::optional<FinalLayout> plan = PlanFinalLayout(sectors);
  if (!plan) return false;
  const FinalLayout& l = *plan;
  std::array<uint8_t, kSectorBytes> sector{};
  FillMasterBootRecord(sector.data(), l);
  if (!WriteSectors(disk, base, 1, sector.data())) return false;
  FillBootSector(sector.data(), l, serial, true);
  if (!WriteSectors(disk, base + kFirstBootSector, 1, sector.data())) return false;
  FillBootSector(sector.data(), l, serial, false);
  if (!WriteSectors(disk, base + kPartitionStart, 1, sector.data())) return false;

  // Both FATs, the root directory and the first data sector, cleared; each FAT opens with the
  // media byte and the end mark of its width.
  const uint32_t total = 2u * l.sectorsPerFat + kRootSectors + 1;
  std::vector<uint8_t> zeros(size_t{kMaxWriteSectors} * kSectorBytes);
  const uint8_t* head = l.width == fat::kFat12 ? kFat12Head : kFat16Head;
  for (uint32_t done = 0; done < total;) {
    const uint32_t count = std::min<uint32_t>(kMaxWriteSectors, total - done);
    // The buffer is cleared again on each pass, or the head bytes of the pass before would be
    // written a second time.
    std::fill(zeros.begin(), zeros.end(), uint8_t{0});
    // A FAT's head goes into whichever piece holds its first sector. With FATs of 201 sectors, 435
    // sectors are cleared; the second FAT begins in the piece that starts at 192, 9 sectors into
    // the buffer.
    for (uint32_t fatStart : {0u, uint32_t{l.sectorsPerFat}}) {
      if (fatStart >= done && fatStart < done + count) std::memcpy(zeros.data() + (fatStart - done) * kSectorBytes, head, 4);
    }
    if (!WriteSectors(disk, base + kFatStart + done, count, zeros.data())) return false;
    done += count;
  }
  return true;
}

// The folder is added to the volume in memory, and only the sectors this changed are written back.
// The result keeps two kinds of trouble apart: diskFailed makes FinalizeDevice give up, while a
// notice alone lets it go on.
FolderCopyResult CopyFolderTree(const std::filesystem::path& source, drive::DiskLink disk, uint32_t volumeStart,
                                uint32_t diskSectors) {
  FolderCopyResult result;
  std::error_code ec;
  if (!std::filesystem::is_directory(source, ec)) {
    result.notice = "The folder " + source.string() + " is not there: nothing was copied.\n";
    return result;
  }
  const fat::SectorReadFn read = [disk](uint32_t lba, uint32_t count, uint8_t* out) {
    return count <= kMaxWriteSectors && CmdRead10(disk, lba, static_cast<uint16_t>(count), out);
  };
  // The volume is read back from the disk, so BuildDiskLayout has to have written it before. An
  // empty Volume() is treated as a disk failure.
  const std::unique_ptr<fat::FatImageBuilder> builder = fat::FatImageBuilder::OpenVolume(volumeStart, diskSectors, read);
  fat::FatVolume* volume = builder->Volume();
  if (!volume) {
    result.diskFailed = true;
    return result;
  }
  // A partial import does not stop the copy: what was imported is still written, and the notice
  // tells of the rest.
  if (!builder->ImportFolder(source, true)) {
    result.notice = "Copying the folder " + source.string() + ": some entries were not copied (error " +
                    std::to_string(builder->Error()) + ").\n";
  }
  std::vector<uint8_t> buffer(size_t{kMaxWriteSectors} * kSectorBytes);
  for (const fat::SectorRun& run : volume->ChangedRuns()) {
    for (uint32_t done = 0; done < run.count;) {
      // Long runs go out in pieces the buffer can hold: 150 sectors become 64, 64 and 22.
      const uint32_t n = std::min<uint32_t>(kMaxWriteSectors, run.count - done);
      // Only files' data is read from the host here, and it goes before the FATs and folders:
      // a file gone since it was listed stops the copy with nothing of it reachable.
      if (!volume->ReadImage(run.first + done, buffer.data(), n)) {
        result.notice = "Copying the folder " + source.string() + ": a file could not be read; nothing was copied.\n";
        result.files = 0;
        return result;
      }
      if (!WriteSectors(disk, run.first + done, n, buffer.data())) {
        result.diskFailed = true;
        return result;
      }
      done += n;
    }
  }
  result.files = builder->ImportedFiles();
  return result;
}

bool FinalizeDevice(WorkerContext& context, uint32_t capacity, platform::Random& random, const FinalFolderCopy* copy) {
  const drive::DiskLink disk = context.disk;
  const uint32_t reserve = ReserveSectors(capacity);
  // The first test also protects the subtraction, which would wrap to a huge size if the reserve
  // were larger than the capacity.
  if (capacity <= reserve || !PlanFinalLayout(capacity - reserve)) {
    return Fail(context, "Error: the capacity holds no volume.\r\n");
  }
  std::array<uint8_t, 4> serialBytes{};
  random.FillSecure(serialBytes);
  // One serial number serves both copies, so they describe the same volume.
  const uint32_t serial = GetLe32(serialBytes.data());
  // The second copy begins after the reserve and ends inside the capacity: 100000 sectors have a
  // reserve of 1284, so each volume is planned for 98716 sectors, and 1284 + 98716 is 100000.
  if (!BuildDiskLayout(disk, capacity - reserve, 0, serial) ||
      !BuildDiskLayout(disk, capacity - reserve, reserve, serial)) {
    return Fail(context, "Error: can not build FAT.\r\n");
  }
  if (!SetDeviceMode(disk)) return Fail(context, "Error: can not set the device mode.\r\n");
  if (copy) {
    if (context.log && !copy->driveName.empty()) *context.log += copy->driveName + "\r\n";
    const FolderCopyResult copied = CopyFolderTree(copy->source, disk, kPartitionStart, capacity - reserve);
    if (copied.diskFailed) return Fail(context, "Error: can not copy the key folder.\r\n");
    if (!copied.notice.empty() && copy->notice) copy->notice(copied.notice);
  }

  // The reserve goes into the CIS block: read it whole, erase it, write it back page by page.
  if (!CmdSelectBank(disk, 0)) return Fail(context, "Error: can not update CIS block.\r\n");
  const uint32_t sectorsPerBlock = GetSectorsPerBlock(disk);
  const uint32_t cis = CmdReadCisPageAddress(disk);
  // A block of zero sectors would leave the buffer empty, and the mark check below would read past
  // its end.
  if (sectorsPerBlock == 0 || cis == kNoCisPage) return Fail(context, "Error: can not update CIS block.\r\n");
  // Only the data part of each page is kept; the spare bytes are not read back from here but set
  // anew from kFinalSpare.
  std::vector<uint8_t> data(size_t{sectorsPerBlock} * kSectorBytes);
  for (uint32_t done = 0; done < sectorsPerBlock;) {
    const uint32_t pages = std::min(kMaxPagesPerRead, sectorsPerBlock - done);
    if (!CmdReadPages(disk, cis + done, static_cast<uint8_t>(pages), data.data() + size_t{done} * kSectorBytes)) {
      return Fail(context, "Error: can not update CIS block.\r\n");
    }
    done += pages;
  }
  // This is the last check before the erase: a block without the mark is not the expected one and
  // is left as it is.
  if (std::memcmp(data.data(), cisfinal::kMark, sizeof cisfinal::kMark) != 0) {
    return Fail(context, "Error: can not update CIS block.\r\n");
  }
  std::memcpy(data.data() + cisfinal::kReserveMark, cisfinal::kMark, sizeof cisfinal::kMark);
  PutLe32(data.data() + cisfinal::kReserve, reserve);
  data[cisfinal::kReserveFlag] = cisfinal::kReserveFlagValue;
  // From here until the last page is written, the only full copy of the block is in `data`.
  // Anything that can be checked beforehand belongs above this line.
  if (!CmdEraseBlock(disk, cis)) return Fail(context, "Error: can not update CIS block.\r\n");
  std::array<uint8_t, kPageBytes> page{};
  std::copy(kFinalSpare.begin(), kFinalSpare.end(), page.begin() + kSectorBytes);
  for (uint32_t s = 0; s < sectorsPerBlock; ++s) {
    std::copy_n(data.begin() + size_t{s} * kSectorBytes, kSectorBytes, page.begin());
    if (!WritePageChecked(disk, cis + s, page.data())) return Fail(context, "Error: can not update CIS block.\r\n");
  }
  // The secure block's address comes from the CIS page just rewritten. Both 0 and kNoCisPage mean
  // there is none, and firmware types below 34 skip this step whatever the field holds.
  const uint32_t secure = GetLe32(data.data() + securepage::kAddressInCis);
  if (context.firmwareType >= securepage::kFromType && secure != 0 && secure != kNoCisPage) {
    // One erase serves both pages, so it has to come before either write; the hint page is the one
    // right after the secure page.
    if (!CmdEraseBlock(disk, secure) || !WritePageChecked(disk, secure, SecurePage().data()) ||
        !WritePageChecked(disk, secure + securepage::kHintPage, HintPage().data())) {
      return Fail(context, "Error: can not write the secure block.\r\n");
    }
  }
  if (!CmdSendC4(disk)) return Fail(context, "Error: can not update CIS block.\r\n");
  return true;
}

}  // namespace zql::mptest
