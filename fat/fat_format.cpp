#include "fat/fat_format.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/text_format.h"

namespace zql::fat {

namespace {

constexpr uint32_t kCylinderLimit = 1023;
constexpr uint32_t kWideCylinderLimit = 4095;  // partition types 0x06 and 0x0B
constexpr uint32_t kStartHeads = 16;
constexpr uint32_t kMinHeads = 2;
constexpr uint32_t kChsModeSectorsPerTrack = 63;
constexpr uint32_t kChsModeHeads = 32;
constexpr uint32_t kShortTrack = 32;
constexpr uint32_t kLongTrack = 63;
constexpr uint16_t kFat32Heads = 255;
constexpr uint8_t kDriveNumber = 0x80;
constexpr uint32_t kZeroPieceSectors = SectorAccess::kMaxSectorsPerAccess;
constexpr uint32_t kTrailingZeroSectors = 32;  // the FAT12/16 root, or the start of the FAT32 data area
constexpr uint32_t kFat32ZeroBefore = 3;       // +3 .. +5 between the boot records and their copies
constexpr uint32_t kFat32ZeroAfter = 9;        // +9 .. end of the reserved sectors
constexpr uint32_t kFat32ThirdSector = 2;
constexpr uint32_t kSmallFat16Sectors = 0x10000;
constexpr size_t kPartitionStartField = mbr::kPartition0 + mbr::kStartLba;  // 454
constexpr uint32_t kMaxCheckedRootSectors = 32;
constexpr uint32_t kBoundarySectors = 2048;
constexpr uint32_t kMlcBoundarySectors = 4096;
constexpr uint32_t kClipUnitSectors = 200;
constexpr int kMbrTries = 2;

using Sector = std::array<uint8_t, kSectorSize>;

// Sectors of the partition before its first data cluster: reserved sectors, both FATs and the
// fixed FAT12/16 root directory.
uint64_t DataStart(const DosLayout& l) {
  return uint64_t{l.reservedSectors} + uint64_t{kFatCount} * l.sectorsPerFat + (l.type == kFat32 ? 0 : kRootSectors1216);
}

// The data clusters a host counts from the boot sector of the layout.
uint64_t DataClusters(const DosLayout& l) {
  uint64_t start = DataStart(l);
  return l.partitionSectors > start ? (l.partitionSectors - start) / l.sectorsPerCluster : 0;
}

// The first sector of each FAT: the media entry and the end marks.
Sector FirstFatSector(FatType type) {
  Sector s{};
  if (type == kFat12) {
    const uint8_t head[] = {kMedia, 0xFF, 0xFF};
    std::memcpy(s.data(), head, sizeof head);
  } else if (type == kFat16) {
    const uint8_t head[] = {kMedia, 0xFF, 0xFF, 0xFF};
    std::memcpy(s.data(), head, sizeof head);
  } else {
    PutLe32(s.data(), 0x0FFFFF00u | kMedia);
    PutLe32(s.data() + 4, Fat32Volume::kEntryMask);
    PutLe32(s.data() + 8, Fat32Volume::kEntryMask);
  }
  return s;
}

// How the partition's last cylinder is written into its end address. The format writes the sound
// form, the cylinder held at 1023 where the fields end. Disks formatted earlier by other lines
// may carry the other form: cylinder bits 10 and 11 in bits 4 and 5 of the head byte, bits 8
// and 9 in the top of the sector byte, the low byte as it is.
enum class EndChsForm { Clamped, HighBitsInHead };

constexpr uint32_t kHeadByteCylinderShift = 10;  // cylinder bits 10-11 ...
constexpr uint32_t kHeadByteCylinderAt = 4;      // ... to bits 4-5 of the head byte
constexpr uint32_t kSectorByteCylinderShift = 8;  // cylinder bits 8-9 ...
constexpr uint32_t kSectorByteCylinderAt = 6;     // ... to bits 6-7 of the sector byte
constexpr uint32_t kTwoBits = 0x03;
constexpr uint32_t kSectorBits = 0x3F;

void PutEndChsHighBitsInHead(uint8_t* p, uint32_t cylinder, uint32_t head, uint32_t sector) {
  p[0] = static_cast<uint8_t>(head | ((cylinder >> kHeadByteCylinderShift) & kTwoBits) << kHeadByteCylinderAt);
  p[1] = static_cast<uint8_t>((sector & kSectorBits) |
                              ((cylinder >> kSectorByteCylinderShift) & kTwoBits) << kSectorByteCylinderAt);
  p[2] = static_cast<uint8_t>(cylinder);
}

Sector BuildMbr(const DosLayout& l, EndChsForm form = EndChsForm::Clamped) {
  Sector s{};
  PutMbrBootCode(s.data());
  uint8_t* entry = s.data() + mbr::kPartition0;
  PutChs(entry + mbr::kStartChs, 0, 1, 1);
  entry[mbr::kType] = l.partitionType;
  if (form == EndChsForm::Clamped) {
    PutChs(entry + mbr::kEndChs, l.cylinders, l.heads - 1, l.sectorsPerTrack);
  } else {
    PutEndChsHighBitsInHead(entry + mbr::kEndChs, l.cylinders, l.heads - 1, l.sectorsPerTrack);
  }
  PutLe32(entry + mbr::kStartLba, l.partitionStart);
  PutLe32(entry + mbr::kSectors, l.partitionSectors);
  s[kSignatureOffset] = kSignature0;
  s[kSignatureOffset + 1] = kSignature1;
  return s;
}

void PutSignature(Sector& s) {
  s[kSignatureOffset] = kSignature0;
  s[kSignatureOffset + 1] = kSignature1;
}

void PutText(uint8_t* p, std::string_view text, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// The label of the boot sector: the configured one, else the text of a volume without one.
std::string_view BootLabel(std::string_view label) { return label.empty() ? std::string_view(kNoLabel) : label; }

void PutCommonBpb(Sector& s, const DosLayout& l) {
  PutText(s.data() + bs::kOemName, fat::kOemName, kOemNameLength);
  PutLe16(s.data() + bs::kBytesPerSector, kSectorSize);
  s[bs::kSectorsPerCluster] = static_cast<uint8_t>(l.sectorsPerCluster);
  PutLe16(s.data() + bs::kReservedSectors, static_cast<uint16_t>(l.reservedSectors));
  s[bs::kFatCount] = kFatCount;
  s[bs::kMedia] = kMedia;
  PutLe16(s.data() + bs::kSectorsPerTrack, static_cast<uint16_t>(l.sectorsPerTrack));
  PutLe32(s.data() + bs::kHiddenSectors, l.partitionStart);
}

uint32_t NewSerial() {
  uint8_t b[4];
  platform::GetRandom().FillSecure(b);
  return GetLe32(b);
}

Sector BuildBoot32(const DosLayout& l, std::string_view label) {
  Sector s{};
  const uint8_t jump[] = {0xEB, 0x58, 0x90};
  std::memcpy(s.data() + bs::kJump, jump, sizeof jump);
  PutCommonBpb(s, l);
  PutLe16(s.data() + bs::kRootEntries, 0);
  PutLe16(s.data() + bs::kFatSize16, 0);
  PutLe16(s.data() + bs::kHeads, kFat32Heads);
  PutLe32(s.data() + bs::kTotalSectors32, l.partitionSectors);
  PutLe32(s.data() + bs::kFatSize32, l.sectorsPerFat);
  PutLe32(s.data() + bs::kRootCluster32, kRootCluster32);
  PutLe16(s.data() + bs::kFsInfoSector32, kFsInfoSector);
  PutLe16(s.data() + bs::kBackupBoot32, kBackupBootSector);
  s[bs::kDriveNumber32] = kDriveNumber;
  s[bs::kBootSignature32] = kExtendedBootSignature;
  PutLe32(s.data() + bs::kSerial32, NewSerial());
  PutText(s.data() + bs::kLabel32, BootLabel(label), kLabelLength);
  PutText(s.data() + bs::kTypeName32, "FAT32", kTypeNameLength);
  PutVolumeBootCode(s.data(), true, false);
  PutSignature(s);
  return s;
}

Sector BuildBoot1216(const DosLayout& l, std::string_view label) {
  Sector s{};
  const uint8_t jump[] = {0xEB, 0x3E, 0x90};
  std::memcpy(s.data() + bs::kJump, jump, sizeof jump);
  PutCommonBpb(s, l);
  PutLe16(s.data() + bs::kRootEntries, kRootEntries1216);
  bool small = l.partitionSectors < kSmallFat16Sectors;
  PutLe16(s.data() + bs::kTotalSectors16, small ? static_cast<uint16_t>(l.partitionSectors) : 0);
  PutLe32(s.data() + bs::kTotalSectors32, small ? 0 : l.partitionSectors);
  PutLe16(s.data() + bs::kFatSize16, static_cast<uint16_t>(l.sectorsPerFat));
  PutLe16(s.data() + bs::kHeads, static_cast<uint16_t>(l.heads));
  s[bs::kDriveNumber16] = kDriveNumber;
  s[bs::kBootSignature16] = kExtendedBootSignature;
  PutLe32(s.data() + bs::kSerial16, NewSerial());
  PutText(s.data() + bs::kLabel16, BootLabel(label), kLabelLength);
  PutText(s.data() + bs::kTypeName16, l.type == kFat12 ? "FAT12" : "FAT16", kTypeNameLength);
  PutVolumeBootCode(s.data(), false, false);
  PutSignature(s);
  return s;
}

// The first root-directory sector of a volume with a label: the label entry, stamped now.
Sector BuildLabelSector(std::string_view label) {
  Sector s{};
  PutText(s.data() + dir::kName, label, kLabelLength);
  s[dir::kAttribute] = dir::kAttrVolumeLabel;
  const DosStamp now = MakeDosStamp(platform::GetClock().Now());
  PutLe16(s.data() + dir::kWriteTime, now.time);
  PutLe16(s.data() + dir::kWriteDate, now.date);
  return s;
}

Sector BuildFsInfo() {
  Sector s{};
  std::memcpy(s.data() + fsinfo::kLeadSignature, "RRaA", 4);
  std::memcpy(s.data() + fsinfo::kStructSignature, "rrAa", 4);
  PutLe32(s.data() + fsinfo::kFreeCount, fsinfo::kUnknownFreeCount);
  PutLe32(s.data() + fsinfo::kNextFree, fsinfo::kFirstNextFree);
  PutSignature(s);
  return s;
}

// One pass of the format: writes every piece, or reads it back and compares. A comparison may
// ignore the boot sector's serial number, which is new on every format.
class FormatPass {
 public:
  FormatPass(const SectorAccess& disk, bool check) : disk_(disk), check_(check) {}

  bool Put(uint32_t lba, const Sector& s, std::optional<size_t> serialAt = std::nullopt) {
    if (!check_) {
      disk_.write(lba, 1, s.data());
      return true;
    }
    Sector got{};
    if (!disk_.read(lba, 1, got.data())) return false;
    Sector want = s;
    if (serialAt) {
      std::memset(want.data() + *serialAt, 0, 4);
      std::memset(got.data() + *serialAt, 0, 4);
    }
    return got == want;
  }

  bool PutZeros(uint32_t lba, uint32_t count) {
    std::vector<uint8_t> zeros(size_t{kZeroPieceSectors} * kSectorSize, 0);
    std::vector<uint8_t> got(zeros.size());
    while (count > 0) {
      uint32_t n = std::min(count, kZeroPieceSectors);
      size_t bytes = size_t{n} * kSectorSize;
      if (!check_) {
        disk_.write(lba, n, zeros.data());
      } else {
        if (!disk_.read(lba, n, got.data())) return false;
        if (std::memcmp(got.data(), zeros.data(), bytes) != 0) return false;
      }
      lba += n;
      count -= n;
    }
    return true;
  }

 private:
  const SectorAccess& disk_;
  bool check_;
};

// Writes the master boot record, or checks it: a disk whose end address is in either form
// carries the volume this format lays out.
bool PutMbr(const SectorAccess& disk, uint32_t lba, const DosLayout& l, bool check) {
  const Sector mbrSector = BuildMbr(l);
  for (int attempt = 0; attempt < kMbrTries; ++attempt) {
    if (!check) {
      if (disk.write(lba, 1, mbrSector.data())) return true;
      continue;
    }
    Sector got{};
    if (disk.read(lba, 1, got.data())) return got == mbrSector || got == BuildMbr(l, EndChsForm::HighBitsInHead);
  }
  return false;
}

}  // namespace

namespace {

// The layout of one width by the format's rules: partition type, geometry, cluster size and FAT
// size. False when the disk is too small for it.
bool LayOutWidth(uint32_t n, const DosLayoutOptions& options, FatType type, DosLayout& l) {
  l = DosLayout{};
  l.type = type;
  switch (type) {
    case kFat12: l.partitionType = mbr::kTypeFat12; break;
    case kFat16: l.partitionType = n < kSmallFat16Sectors ? mbr::kTypeFat16Small : mbr::kTypeFat16; break;
    default: l.partitionType = mbr::kTypeFat32; break;
  }

  int64_t cylinders = 0;
  if (options.chsMode) {
    l.sectorsPerTrack = kChsModeSectorsPerTrack;
    l.heads = kChsModeHeads;
    cylinders = int64_t{n} / (kChsModeSectorsPerTrack * kChsModeHeads) - 1;
  } else {
    l.sectorsPerTrack = (l.type == kFat32 || options.wideTracks) ? kLongTrack : kShortTrack;
    uint32_t limit = (l.partitionType == mbr::kTypeFat16 || l.partitionType == mbr::kTypeFat32) ? kWideCylinderLimit
                                                                                                  : kCylinderLimit;
    uint32_t h = kStartHeads;
    while (n / l.sectorsPerTrack / (h - 1) < limit && h > kMinHeads) --h;
    l.heads = h;
    cylinders = int64_t{n} / l.sectorsPerTrack / h - 2;
  }
  if (cylinders < 0) return false;
  l.cylinders = static_cast<uint32_t>(cylinders);
  l.partitionStart = l.sectorsPerTrack;
  uint64_t partition = uint64_t{l.sectorsPerTrack} * (uint64_t{l.heads} * (l.cylinders + 1) - 1);
  l.partitionSectors = static_cast<uint32_t>(partition);

  if (l.type == kFat32) {
    l.sectorsPerCluster = n <= 0x3FFFF ? 2 : n < 0x82000 ? 4 : 8;
  } else {
    l.sectorsPerCluster = n < 0x10000 ? 8 : n <= 0x1FFFF ? 2 : n <= 0x3FFFF ? 4 : n <= 0x7FFFF ? 8 : n <= 0xFFFFF ? 16
                        : n < 0x200000 ? 32 : 64;
  }
  uint64_t clusters = partition / l.sectorsPerCluster;
  switch (l.type) {
    case kFat32: l.sectorsPerFat = static_cast<uint32_t>((clusters * 4 + 519) / kSectorSize); break;
    case kFat16: l.sectorsPerFat = static_cast<uint32_t>((clusters * 2 + 515) / kSectorSize); break;
    default: l.sectorsPerFat = static_cast<uint32_t>((((clusters + 2) / 2) * 3 + 511) / kSectorSize); break;
  }
  l.reservedSectors = l.type == kFat32 ? kReservedSectors32 : kReservedSectors1216;
  return partition >= DataStart(l) + l.sectorsPerCluster;
}

}  // namespace

bool ComputeDosLayout(uint32_t n, const DosLayoutOptions& options, DosLayout& l) {
  FatType type = kFat16;
  if (n <= kDosFat12MaxSectors) {
    type = kFat12;
  } else if (n >= kDosFat32FromSectors || (options.fat32 && n >= kFat32OptionFromSectors)) {
    type = kFat32;
  }
  if (!LayOutWidth(n, options, type, l)) return false;
  // FAT32 is told by its boot sector; FAT12 and FAT16 by their cluster count, so a FAT16 volume
  // of too few clusters would be read as FAT12 (and the other way round).
  FatType counted = WidthForClusters(DataClusters(l));
  if (type == kFat32 || counted == type) return true;
  // Each width has a cluster size of its own, so the width the count points to is tried first,
  // then the others; the one taken must land in its own range.
  for (FatType candidate : {counted, kFat12, kFat16, kFat32}) {
    DosLayout other;
    if (LayOutWidth(n, options, candidate, other) && WidthForClusters(DataClusters(other)) == candidate) {
      l = other;
      return true;
    }
  }
  return false;
}

int FormatDosVolume(const SectorAccess& disk, uint32_t sectors, uint32_t firstLba, const DosLayoutOptions& options,
                    int mode) {
  if (mode != kDosFormatWrite && mode != kDosFormatCheck) return 0;
  bool check = mode == kDosFormatCheck;
  DosLayout l;
  if (!ComputeDosLayout(sectors, options, l)) return 0;

  if (!PutMbr(disk, firstLba, l, check)) return 0;

  FormatPass pass(disk, check);
  uint32_t start = firstLba + l.partitionStart;
  const std::string_view label = options.label.substr(0, kLabelLength);
  bool ok = true;
  if (l.type == kFat32) {
    Sector boot = BuildBoot32(l, label);
    Sector info = BuildFsInfo();
    Sector third{};
    PutSignature(third);
    for (uint32_t copy : {0u, uint32_t{kBackupBootSector}}) {
      ok = ok && pass.Put(start + copy, boot, bs::kSerial32);
      ok = ok && pass.Put(start + copy + kFsInfoSector, info);
      ok = ok && pass.Put(start + copy + kFat32ThirdSector, third);
    }
    // The zero sectors between and after the boot records are written but not compared.
    if (!check) {
      pass.PutZeros(start + kFat32ZeroBefore, kBackupBootSector - kFat32ZeroBefore);
      pass.PutZeros(start + kFat32ZeroAfter, l.reservedSectors - kFat32ZeroAfter);
    }
  } else {
    ok = pass.Put(start, BuildBoot1216(l, label), bs::kSerial16);
  }

  Sector firstFat = FirstFatSector(l.type);
  for (uint32_t copy = 0; ok && copy < kFatCount; ++copy) {
    uint32_t fatStart = start + l.reservedSectors + copy * l.sectorsPerFat;
    ok = pass.Put(fatStart, firstFat) && pass.PutZeros(fatStart + 1, l.sectorsPerFat - 1);
  }
  // The root (FAT12/16) or the root cluster (FAT32) begins there. A label is its first entry, whose
  // stamp (write time and date, four bytes) is new on every format.
  const uint32_t root = start + l.reservedSectors + kFatCount * l.sectorsPerFat;
  static_assert(dir::kWriteDate == dir::kWriteTime + 2);
  if (label.empty()) {
    ok = ok && pass.PutZeros(root, kTrailingZeroSectors);
  } else {
    ok = ok && pass.Put(root, BuildLabelSector(label), dir::kWriteTime) && pass.PutZeros(root + 1, kTrailingZeroSectors - 1);
  }
  return (check && !ok) ? 0 : 1;
}

int CheckDosVolume(const SectorAccess& disk, const DosCheckExpectation& expected, VolumeLabelText* label,
                   DosCheckFailure* why) {
  DosCheckFailure ignored = DosCheckFailure::None;
  DosCheckFailure& failure = why ? *why : ignored;
  failure = DosCheckFailure::None;
  auto fail = [&failure](DosCheckFailure reason) {
    failure = reason;
    return 0;
  };
  if (label) label->fill(0);
  Sector s0{};
  if (!disk.read(0, 1, s0.data())) return fail(DosCheckFailure::Unreadable);
  uint32_t start = GetLe32(s0.data() + kPartitionStartField);
  Sector boot{};
  if (!disk.read(start, 1, boot.data())) return fail(DosCheckFailure::Unreadable);
  FatType type;
  uint32_t sectorsPerFat;
  if (std::memcmp(boot.data() + bs::kTypeName32, "FAT32", 5) == 0) {
    type = kFat32;
    sectorsPerFat = GetLe32(boot.data() + bs::kFatSize32);
  } else if (std::memcmp(boot.data() + bs::kTypeName16, "FAT16", 5) == 0) {
    type = kFat16;
    sectorsPerFat = GetLe16(boot.data() + bs::kFatSize16);
  } else if (std::memcmp(boot.data() + bs::kTypeName16, "FAT12", 5) == 0) {
    // What the format lays out on small disks, and where FAT16 would have too few clusters.
    type = kFat12;
    sectorsPerFat = GetLe16(boot.data() + bs::kFatSize16);
  } else {
    return fail(DosCheckFailure::UnknownType);
  }
  uint32_t sectorsPerCluster = boot[bs::kSectorsPerCluster];
  uint32_t reserved = GetLe16(boot.data() + bs::kReservedSectors);
  uint64_t fatStart = uint64_t{start} + reserved;
  uint64_t rootStart = fatStart + uint64_t{kFatCount} * sectorsPerFat;
  if (rootStart + kMaxCheckedRootSectors > UINT32_MAX) return fail(DosCheckFailure::Unreadable);

  if (expected.preCopyFolder) return 1;
  for (uint32_t copy = 0; copy < kFatCount; ++copy) {
    Sector got{};
    if (!disk.read(static_cast<uint32_t>(fatStart + uint64_t{copy} * sectorsPerFat), 1, got.data())) {
      return fail(DosCheckFailure::Unreadable);
    }
    Sector want = FirstFatSector(type);
    // Formatters differ in the reserved top bits of the FAT32 media entry.
    if (type == kFat32 && (got[3] == 0xFF || got[3] == 0x0F)) want[3] = got[3];
    if (got != want) return fail(type == kFat32 ? DosCheckFailure::Fat32NotEmpty : DosCheckFailure::FatNotEmpty);
  }

  uint32_t rootSectors = std::min(sectorsPerCluster, kMaxCheckedRootSectors);
  bool labelFound = false;
  for (uint32_t i = 0; i < rootSectors; ++i) {
    Sector got{};
    if (!disk.read(static_cast<uint32_t>(rootStart + i), 1, got.data())) return fail(DosCheckFailure::Unreadable);
    for (uint32_t e = 0; e < kEntriesPerSector; ++e) {
      const uint8_t* entry = got.data() + e * kDirEntrySize;
      if (entry[dir::kAttribute] == dir::kAttrVolumeLabel) {
        labelFound = true;
        if (label) std::memcpy(label->data(), entry + dir::kName, kLabelLength);
        // A setting longer than a label can hold is never what the disk carries.
        if (expected.label.size() > kLabelLength) return fail(DosCheckFailure::LabelDiffers);
        if (!expected.label.empty() &&
            std::memcmp(entry + dir::kName, expected.label.data(), expected.label.size()) != 0) {
          return fail(DosCheckFailure::LabelDiffers);
        }
      } else if (entry[0] != 0x00 && entry[0] != 0xFF) {
        return fail(DosCheckFailure::EntryInUse);
      }
    }
  }
  // A volume without the label the setting names is not the volume the setting asks for.
  return expected.label.empty() || labelFound ? 1 : fail(DosCheckFailure::LabelMissing);
}

uint32_t ComputeFatLayout(uint32_t sectors, bool fat32Option, const FatLayoutContext& context,
                          uint32_t* sectorsPerCluster) {
  constexpr uint8_t kWideTrackChips = 0x90;
  DosLayoutOptions options;
  options.fat32 = fat32Option;
  options.chsMode = context.chsMode;
  options.wideTracks = context.chipCode >= kWideTrackChips;
  DosLayout l;
  bool ok = ComputeDosLayout(sectors, options, l);
  if (sectorsPerCluster) *sectorsPerCluster = ok ? l.sectorsPerCluster : 0;
  if (!ok) return 0;
  return l.partitionStart + l.reservedSectors + kFatCount * l.sectorsPerFat;
}

uint16_t ComputeClusterAlignment(uint32_t sectors, uint32_t clip, bool fat32Option, int mode,
                                 const FatLayoutContext& context, std::string* log) {
  constexpr uint8_t kHalfBoundaryFromChip = 0x82;
  constexpr uint8_t kHalfBoundaryChip = 0x76;
  uint64_t clipped = uint64_t{clip} * kClipUnitSectors;
  if (clip != 0 && clipped < sectors) sectors = static_cast<uint32_t>(clipped);
  uint32_t sectorsPerCluster = 0;
  uint32_t root = ComputeFatLayout(sectors, fat32Option, context, &sectorsPerCluster);
  uint32_t boundary = context.mlc ? kMlcBoundarySectors : kBoundarySectors;
  if (context.chipCode >= kHalfBoundaryFromChip || context.chipCode == kHalfBoundaryChip) boundary /= 2;

  uint32_t offset = 0;
  if (sectorsPerCluster != 0) {
    uint64_t e = uint64_t{root} + kTrailingZeroSectors;
    if (e > boundary) e -= (e - boundary + sectorsPerCluster - 1) / sectorsPerCluster * sectorsPerCluster;
    uint32_t shortfall = boundary - static_cast<uint32_t>(e);
    offset = mode == kAlignmentModulo ? shortfall % sectorsPerCluster : shortfall;
  }
  if (log) {
    *log += FormatText("\tRootSector=0x%lX,ClusterOffset=%d,Sec/Cluster=%d,Boundary=%d\r\n",
                       {root, static_cast<uint16_t>(offset), sectorsPerCluster, boundary});
  }
  return static_cast<uint16_t>(offset);
}

uint32_t HeadsBySmallestRemainder(uint32_t sectors, uint32_t sectorsPerTrack, uint32_t maxCylinders) {
  constexpr uint32_t kFewestHeads = 2;
  constexpr uint32_t kMostHeads = 16;
  if (sectorsPerTrack == 0) return kFewestHeads;
  const uint32_t tracks = sectors / sectorsPerTrack;
  uint32_t best = kFewestHeads;
  uint32_t bestRemainder = UINT32_MAX;
  for (uint32_t h = kFewestHeads; h <= kMostHeads; ++h) {
    if (tracks / h > maxCylinders || tracks % h >= bestRemainder) continue;
    best = h;
    bestRemainder = tracks % h;
  }
  return best;
}

}  // namespace zql::fat
