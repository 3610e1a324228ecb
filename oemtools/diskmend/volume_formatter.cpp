/*
 * Lays out a FAT12 or FAT16 volume for a given sector count and writes its opening sectors through
 * the caller's access functions. PlanFatVolume does the arithmetic without touching the disk:
 * geometry first, then cluster size and FAT size, adjusted until the cluster count fits the width.
 * FormatVolume turns the plan into sectors, the partition table first, then the boot sector, then
 * the FATs and root folder. A size of exactly 2880 skips the plan and takes fixed floppy values.
 * Nothing is undone when a write fails, so a failed call can leave a partly written volume.
 */
#include "oemtools/diskmend/volume_formatter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "fat/fat_image.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace zql::diskmend {

namespace {

using fat::kSectorSize;
namespace bs = fat::bs;
namespace mbr = fat::mbr;

constexpr uint32_t kSmallTypeBelowMb = 16;     // type 0x01 below, 0x04 below 32, else 0x06
constexpr uint32_t kMiddleTypeBelowMb = 32;
constexpr uint32_t kFat12UpToMb = 16;
constexpr uint32_t kTotal16UpToMb = 32;
constexpr uint32_t kSmallRootUpToMb = 8;
constexpr uint16_t kSmallRootEntries = 224;
constexpr uint16_t kRootEntries = 512;
constexpr uint32_t kMaxCylinderSmall = 1023;   // tracks / heads below 1024, or 2048 for type 0x06
constexpr uint32_t kMaxCylinderLarge = 2047;
constexpr uint32_t kTrackOfVolume = 1;         // the volume starts on track 1 of cylinder 0
constexpr uint32_t kCylindersNotUsed = 2;      // last cylinder = tracks / heads - 2
constexpr uint8_t kStartHead = 1;
constexpr uint8_t kStartSector = 1;
constexpr uint8_t kEndHeadBit10 = 0x10;
constexpr uint8_t kEndHeadBit11 = 0x20;
constexpr uint16_t kReserved = 1;
constexpr uint8_t kMaxSectorsPerCluster = 128;
constexpr uint16_t kBootHeads = 32;
constexpr uint8_t kHardDiskNumber = 0x80;
constexpr uint8_t kFloppyNumber = 0x00;
constexpr uint32_t kFat12Bytes = 3;            // per two clusters
constexpr uint32_t kFat16Bytes = 4;
constexpr uint32_t kFirstCluster = 2;
constexpr uint32_t kRunSectors = 128;
constexpr uint8_t kJump[3] = {0xEB, 0x3C, 0x90};
// The jump lands on the 0x90 at offset 2 and execution continues into CD 18, which is INT 18h. The
// five bytes reach past the jump field into the first two of the OEM name.
constexpr uint8_t kNotBootable[5] = {0xEB, 0x00, 0x90, 0xCD, 0x18};
// Entries 0 and 1 are reserved, with the media byte in the lowest eight bits of entry 0. Packed at
// 12 bits each, F8 FF FF reads as 0xFF8 and 0xFFF; the 16-bit form needs a fourth byte for 0xFFF8
// and 0xFFFF.
constexpr uint8_t kFat12Start[3] = {0xF8, 0xFF, 0xFF};
constexpr uint8_t kFat16Start[4] = {0xF8, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kFloppyFatStart[3] = {0xF0, 0xFF, 0xFF};

// The floppy layout, fixed.
constexpr uint16_t kFloppyRootEntries = 224;
constexpr uint16_t kFloppyFatSectors = 9;
constexpr uint16_t kFloppyTrackSectors = 18;
constexpr uint16_t kFloppyHeads = 2;
constexpr uint8_t kFloppyMedia = 0xF0;

// Sectors per cluster by size class; the sizes between classes take the largest.
struct ClusterClass {
  uint32_t fromMb, toMb;
  uint8_t sectorsPerCluster;
};
// Both ends of a range count, and the first match wins. 18, 34, 258 and 514 lie in no range.
constexpr ClusterClass kClusterClasses[] = {
    {0, 17, 8}, {19, 33, 4}, {35, 129, 4}, {130, 257, 8}, {259, 513, 16}, {515, 1025, 32}, {1026, UINT32_MAX, 64},
};
constexpr uint8_t kBetweenClasses = 64;

uint8_t ClusterSizeFor(uint32_t megabytes) {
  for (const ClusterClass& c : kClusterClasses) {
    if (megabytes >= c.fromMb && megabytes <= c.toMb) return c.sectorsPerCluster;
  }
  return kBetweenClasses;
}

// 224 entries of 32 bytes take 14 sectors and 512 take 32. The division truncates, so an entry
// count must fill whole sectors.
uint32_t RootSectors(uint16_t entries) { return uint32_t{entries} * fat::kDirEntrySize / kSectorSize; }

// Counts entries in pairs, since two FAT12 entries share three bytes. All n sectors are taken as
// data, overhead included: 255840 sectors at 4 per cluster give 63962 entries, 31981 pairs, 127924
// bytes and so 250 sectors.
uint32_t FatSectorsFor(uint32_t n, uint32_t spc, bool fat12) {
  const uint64_t bytes = uint64_t{fat12 ? kFat12Bytes : kFat16Bytes} * ((n / spc + kFirstCluster) >> 1);
  return static_cast<uint32_t>((bytes + kSectorSize - 1) / kSectorSize);
}

// The comparison guards the unsigned subtraction, which would wrap for a tiny volume. With
// 250-sector FATs and 512 root entries, 255840 - 1 - 500 - 32 leaves 255307 sectors, or 63826
// whole clusters of 4.
uint32_t DataClusters(uint32_t n, uint32_t spc, uint32_t fatSectors, uint16_t rootEntries) {
  const uint64_t overhead = uint64_t{kReserved} + uint64_t{fat::kFatCount} * fatSectors + RootSectors(rootEntries);
  return n > overhead ? static_cast<uint32_t>((n - overhead) / spc) : 0;
}

// Whether FATs of `fatSectors` hold an entry for every cluster (the two reserved ones too).
bool FatHoldsClusters(uint32_t fatSectors, uint32_t clusters, bool fat12) {
  const uint64_t entries = uint64_t{clusters} + kFirstCluster;
  // An odd number of FAT12 entries ends in half a byte, which the + 1 rounds up: 3727 entries need
  // 5591 bytes, and 11 sectors hold 5632.
  const uint64_t need = fat12 ? (entries * 3 + 1) / 2 : entries * 2;
  return uint64_t{fatSectors} * kSectorSize >= need;
}

// Fixed-width field: padded with spaces, cut at the length, and without a closing zero.
void PutText(uint8_t* at, const char* text, size_t length) {
  std::memset(at, ' ', length);
  std::memcpy(at, text, std::min(length, std::strlen(text)));
}

void PutCommonFields(uint8_t* s, bool bootable) {
  std::memcpy(s + bs::kJump, kJump, sizeof kJump);
  PutText(s + bs::kOemName, fat::kOemName, fat::kOemNameLength);
  PutLe16(s + bs::kBytesPerSector, kSectorSize);
  PutLe16(s + bs::kReservedSectors, kReserved);
  s[bs::kFatCount] = fat::kFatCount;
  s[bs::kBootSignature16] = fat::kExtendedBootSignature;
  PutText(s + bs::kLabel16, fat::kNoLabel, fat::kLabelLength);
  // The order matters: the not-bootable bytes overlay the jump and the start of the OEM name, so
  // writing either of those afterwards would break the INT 18h sequence.
  fat::PutVolumeBootCode(s, false, bootable);
  // A volume nobody boots from hands the boot to the next device at once.
  if (!bootable) std::memcpy(s, kNotBootable, sizeof kNotBootable);
  s[fat::kSignatureOffset] = fat::kSignature0;
  s[fat::kSignatureOffset + 1] = fat::kSignature1;
}

uint32_t RandomSerial() {
  uint8_t b[4];
  platform::GetRandom().FillSecure(b);
  return GetLe32(b);
}

// The floppy's serial from the local date and time, as a formatter of that medium stamps it:
// day-month word plus seconds-hundredths, year plus hours-minutes.
uint32_t SerialOfNow() {
  const platform::LocalTime t = platform::GetClock().Now();
  auto word = [](int hi, int lo) { return (static_cast<uint32_t>(hi & 0xFF) << 8) | static_cast<uint32_t>(lo & 0xFF); };
  // 2 March 2025, 14:07:45.99 gives 0x0302 + 0x2D63 = 0x3065 here and 0x07E9 + 0x0E07 = 0x15F0 for
  // the high half, so the serial is 0x15F03065.
  const uint32_t low = word(t.month, t.day) + word(t.second, t.millisecond / 10);
  const uint32_t high = static_cast<uint32_t>(t.year) + word(t.hour, t.minute);
  return ((high & 0xFFFF) << 16) | (low & 0xFFFF);
}

// Expects whole sectors; a trailing part would not be written. 533 sectors go out as four runs of
// 128 and one of 21. The first failed run ends the job with the earlier ones already on the disk.
bool WriteRuns(const fat::SectorAccess& access, uint32_t lba, const std::vector<uint8_t>& sectors) {
  const uint32_t count = static_cast<uint32_t>(sectors.size() / kSectorSize);
  for (uint32_t done = 0; done < count;) {
    const uint32_t run = std::min(kRunSectors, count - done);
    if (!access.write(lba + done, run, sectors.data() + size_t{done} * kSectorSize)) return false;
    done += run;
  }
  return true;
}

}  // namespace

std::optional<FatPlan> PlanFatVolume(uint32_t sectors, uint32_t spt) {
  // The sector number in a partition table entry has six bits, so a track holds at most 63; zero
  // would divide by zero below.
  if (spt == 0 || spt > 63) return std::nullopt;
  const uint32_t megabytes = sectors / kSectorsPerMegabyte;
  FatPlan p;
  p.partitionType = megabytes < kSmallTypeBelowMb    ? mbr::kTypeFat12
                    : megabytes < kMiddleTypeBelowMb ? mbr::kTypeFat16Small
                                                     : mbr::kTypeFat16;
  const uint32_t tracks = sectors / spt;
  p.heads = fat::HeadsBySmallestRemainder(sectors, spt,
                                          p.partitionType == mbr::kTypeFat16 ? kMaxCylinderLarge : kMaxCylinderSmall);
  // Also keeps the next subtraction from wrapping. A quotient of exactly 2 passes and leaves
  // cylinder 0 alone.
  if (tracks / p.heads < kCylindersNotUsed) return std::nullopt;  // not one cylinder for the table and the volume
  p.lastCylinder = tracks / p.heads - kCylindersNotUsed;
  // Cylinders 0 to lastCylinder, less the first track. For 256000 sectors with 4 heads: 8000
  // tracks, 2000 cylinders, the last one used 1998, so 32 * (4 * 1999 - 1) = 255840.
  const uint64_t n = uint64_t{spt} * (uint64_t{p.heads} * (p.lastCylinder + 1) - kTrackOfVolume);
  if (n > UINT32_MAX) return std::nullopt;
  p.partitionSectors = static_cast<uint32_t>(n);
  p.fat12 = megabytes <= kFat12UpToMb;
  p.rootEntries = megabytes <= kSmallRootUpToMb ? kSmallRootEntries : kRootEntries;
  // Only a starting value. 34815 sectors with 2 heads count as 16 MB and start at 8, but 4324
  // clusters are too many for FAT12, so spc doubles to 16. 36864 sectors, 18 MB, with 2 heads
  // start at 64 and halve three times to 8, which gives 4587 clusters, enough for FAT16.
  uint32_t spc = ClusterSizeFor(megabytes);
  uint32_t fatSectors = FatSectorsFor(p.partitionSectors, spc, p.fat12);
  uint32_t clusters = DataClusters(p.partitionSectors, spc, fatSectors, p.rootEntries);
  // FAT size and cluster count both follow from spc; changing it alone would leave the checks
  // below working on stale numbers.
  auto resize = [&](uint32_t newSpc) {
    spc = newSpc;
    fatSectors = FatSectorsFor(p.partitionSectors, spc, p.fat12);
    clusters = DataClusters(p.partitionSectors, spc, fatSectors, p.rootEntries);
  };
  // Hosts tell the width by the cluster count: keep it inside the width the volume names.
  const uint32_t widthMax = p.fat12 ? fat::kFat12MaxClusters : fat::kFat16MaxClusters;
  while (clusters > widthMax && spc < kMaxSectorsPerCluster) resize(spc * 2);
  while (!p.fat12 && clusters <= fat::kFat12MaxClusters && spc > 1) resize(spc / 2);
  // The size rule rounds the entry count down; a FAT one sector short grows by it.
  while (!FatHoldsClusters(fatSectors, clusters, p.fat12)) {
    // The loop ends because each step adds FAT space while the cluster count can only stay or
    // fall.
    ++fatSectors;
    clusters = DataClusters(p.partitionSectors, spc, fatSectors, p.rootEntries);
  }
  // Still needed after the loops: they stop at 128 or 1 sectors per cluster whether or not the
  // count fits, and growing the FAT can lower the count again.
  if (clusters == 0 || clusters > widthMax || (!p.fat12 && clusters <= fat::kFat12MaxClusters)) return std::nullopt;
  if (fatSectors > UINT16_MAX) return std::nullopt;
  p.sectorsPerCluster = static_cast<uint8_t>(spc);
  p.sectorsPerFat = static_cast<uint16_t>(fatSectors);
  p.clusters = clusters;
  // 29856 sectors at 14 MB use the 16-bit field; 255840 would not fit it. BuildMendBootSector
  // leaves the field not chosen at zero, which tells readers to use the other.
  p.total16 = megabytes <= kTotal16UpToMb && p.partitionSectors <= UINT16_MAX;
  return p;
}

void BuildMendMbr(const FatPlan& plan, uint32_t spt, uint8_t* s) {
  std::memset(s, 0, kSectorSize);
  fat::PutOlderMbrBootCode(s);
  uint8_t* e = s + mbr::kPartition0;
  e[mbr::kBootFlag] = mbr::kActive;
  e[mbr::kStartChs] = kStartHead;
  e[mbr::kStartChs + 1] = kStartSector;
  e[mbr::kStartChs + 2] = 0;
  e[mbr::kType] = plan.partitionType;
  const uint32_t c = plan.lastCylinder;
  // The entry has ten cylinder bits of its own; bits 10 and 11 are added to the head byte.
  // Cylinder 1998 is 0x7CE: with 4 heads the head byte becomes 3 + 0x10 = 0x13, the sector byte 32
  // + 0xC0 = 0xE0 and the last byte 0xCE.
  uint8_t endHead = static_cast<uint8_t>(plan.heads - 1);
  if (c & (1u << 10)) endHead = static_cast<uint8_t>(endHead + kEndHeadBit10);
  if (c & (1u << 11)) endHead = static_cast<uint8_t>(endHead + kEndHeadBit11);
  e[mbr::kEndChs] = endHead;
  e[mbr::kEndChs + 1] = static_cast<uint8_t>(spt + ((c >> 2) & 0xC0));
  e[mbr::kEndChs + 2] = static_cast<uint8_t>(c & 0xFF);
  // Counted from the table's own sector, so a nonzero start in FormatVolume does not show here.
  PutLe32(e + mbr::kStartLba, spt);
  PutLe32(e + mbr::kSectors, plan.partitionSectors);
  s[fat::kSignatureOffset] = fat::kSignature0;
  s[fat::kSignatureOffset + 1] = fat::kSignature1;
}

void BuildMendBootSector(const FatPlan& plan, uint32_t spt, bool bootable, uint32_t serial, uint8_t* s) {
  std::memset(s, 0, kSectorSize);
  PutCommonFields(s, bootable);
  s[bs::kSectorsPerCluster] = plan.sectorsPerCluster;
  PutLe16(s + bs::kRootEntries, plan.rootEntries);
  if (plan.total16) {
    PutLe16(s + bs::kTotalSectors16, static_cast<uint16_t>(plan.partitionSectors));
  } else {
    PutLe32(s + bs::kTotalSectors32, plan.partitionSectors);
  }
  s[bs::kMedia] = fat::kMedia;
  PutLe16(s + bs::kFatSize16, plan.sectorsPerFat);
  PutLe16(s + bs::kSectorsPerTrack, static_cast<uint16_t>(spt));
  // A fixed value, separate from plan.heads, which goes into the partition table entry.
  PutLe16(s + bs::kHeads, kBootHeads);
  PutLe32(s + bs::kHiddenSectors, spt);
  s[bs::kDriveNumber16] = kHardDiskNumber;
  PutLe32(s + bs::kSerial16, serial);
  PutText(s + bs::kTypeName16, plan.fat12 ? "FAT12" : "FAT16", fat::kTypeNameLength);
}

void BuildFloppyBootSector(bool bootable, uint32_t serial, uint8_t* s) {
  std::memset(s, 0, kSectorSize);
  PutCommonFields(s, bootable);
  s[bs::kSectorsPerCluster] = 1;
  PutLe16(s + bs::kRootEntries, kFloppyRootEntries);
  PutLe16(s + bs::kTotalSectors16, kFloppySectors);
  s[bs::kMedia] = kFloppyMedia;
  PutLe16(s + bs::kFatSize16, kFloppyFatSectors);
  PutLe16(s + bs::kSectorsPerTrack, kFloppyTrackSectors);
  PutLe16(s + bs::kHeads, kFloppyHeads);
  s[bs::kDriveNumber16] = kFloppyNumber;
  PutLe32(s + bs::kSerial16, serial);
  PutText(s + bs::kTypeName16, "FAT12", fat::kTypeNameLength);
}

std::optional<uint32_t> FormatVolume(const VolumeTarget& disk, uint32_t sectors, uint32_t start, bool withMbr,
                                     bool bootable, uint32_t spt) {
  if (!disk.access.write) return std::nullopt;
  // Only this exact size is a floppy; 2879 and 2881 go through the plan. withMbr, spt and settle
  // play no part in this branch.
  if (sectors == kFloppySectors) {
    // One boot sector, two FATs of 9, 14 root sectors and one more make 34. They start zeroed, so
    // apart from the FAT starts they read as free entries and an empty folder.
    std::vector<uint8_t> area(size_t{1 + 2 * kFloppyFatSectors + RootSectors(kFloppyRootEntries) + 1} * kSectorSize);
    const uint32_t serial = SerialOfNow();
    BuildFloppyBootSector(bootable, serial, area.data());
    for (uint32_t f = 0; f < fat::kFatCount; ++f) {
      std::memcpy(area.data() + size_t{1 + f * kFloppyFatSectors} * kSectorSize, kFloppyFatStart,
                  sizeof kFloppyFatStart);
    }
    // sector by sector, as that medium is written
    for (uint32_t k = 0; k < area.size() / kSectorSize; ++k) {
      if (!disk.access.write(start + k, 1, area.data() + size_t{k} * kSectorSize)) return std::nullopt;
    }
    return serial;
  }
  const auto plan = PlanFatVolume(sectors, spt);
  if (!plan) return std::nullopt;
  if (uint64_t{start} + spt + plan->partitionSectors > UINT32_MAX) return std::nullopt;
  // Runs only once the size has been accepted, so a refused size leaves the disk alone.
  if (disk.settle) disk.settle();
  std::array<uint8_t, kSectorSize> sector{};
  if (withMbr) {
    BuildMendMbr(*plan, spt, sector.data());
    if (!disk.access.write(start, 1, sector.data())) return std::nullopt;
  }
  const uint32_t boot = withMbr ? start + spt : start;
  const uint32_t serial = RandomSerial();
  // The buffer is shared with the table; the builder clears it first, so nothing of the table
  // carries over.
  BuildMendBootSector(*plan, spt, bootable, serial, sector.data());
  if (!disk.access.write(boot, 1, sector.data())) return std::nullopt;
  // both FATs and the root folder, and one sector more
  const uint32_t count = 2u * plan->sectorsPerFat + plan->rootEntries / fat::kEntriesPerSector;
  // With 250-sector FATs and 512 root entries this is 500 + 32 + 1 = 533 sectors. The extra one is
  // the first sector of cluster 2; the data sectors after it are not written.
  std::vector<uint8_t> area(size_t{count + 1} * kSectorSize);
  for (uint32_t f = 0; f < fat::kFatCount; ++f) {
    uint8_t* first = area.data() + size_t{f} * plan->sectorsPerFat * kSectorSize;
    if (plan->fat12) {
      std::memcpy(first, kFat12Start, sizeof kFat12Start);
    } else {
      std::memcpy(first, kFat16Start, sizeof kFat16Start);
    }
  }
  if (!WriteRuns(disk.access, boot + 1, area)) return std::nullopt;
  return serial;
}

}  // namespace zql::diskmend
