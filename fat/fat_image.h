// The FAT disk image: a complete FAT12, FAT16 or FAT32 volume, optionally behind a master boot
// record, filled from a host folder and read out window by window for the partition builder to
// write. Only the FAT and the folders are held in memory; the files' data is read from the host
// files as the image is read. Nothing here touches a device.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace zql::fat {

enum FatType : int { kFat12 = 0, kFat16 = 1, kFat32 = 2, kFatAutomatic = 3 };

// Error codes kept by the image builder.
enum ImageError : int { kImageOk = 0, kImageSourceNotFound = 35, kImageEntryNotCreated = 36, kImageFileNotRead = 37 };

// On-disk layouts shared by the image builder and the direct format.

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kDirEntrySize = 32;
constexpr uint32_t kEntriesPerSector = kSectorSize / kDirEntrySize;
constexpr uint32_t kFatCount = 2;
constexpr uint8_t kMedia = 0xF8;
constexpr uint16_t kRootEntries1216 = 512;
constexpr uint32_t kRootSectors1216 = kRootEntries1216 * kDirEntrySize / kSectorSize;
constexpr uint16_t kReservedSectors1216 = 1;
constexpr uint16_t kReservedSectors32 = 32;
constexpr uint32_t kRootCluster32 = 2;
constexpr uint16_t kFsInfoSector = 1;
constexpr uint16_t kBackupBootSector = 6;
constexpr uint8_t kExtendedBootSignature = 0x29;
constexpr size_t kSignatureOffset = 510;  // 0x55 0xAA
constexpr uint8_t kSignature0 = 0x55;
constexpr uint8_t kSignature1 = 0xAA;
constexpr size_t kOemNameLength = 8;
constexpr size_t kLabelLength = 11;
constexpr size_t kTypeNameLength = 8;
constexpr const char* kOemName = "QUERNA  ";
constexpr const char* kNoLabel = "NO NAME    ";

// Hosts tell the width of a FAT volume by the number of data clusters its boot sector describes,
// not by the type name it carries: below 4,085 it is FAT12, below 65,525 FAT16.
constexpr uint32_t kFat12MaxClusters = 4084;
constexpr uint32_t kFat16MaxClusters = 65524;
constexpr uint32_t kFat32MaxClusters = 0x0FFFFFF5;

// The width hosts read a volume of `clusters` data clusters as.
constexpr FatType WidthForClusters(uint64_t clusters) {
  return clusters <= kFat12MaxClusters ? kFat12 : clusters <= kFat16MaxClusters ? kFat16 : kFat32;
}

// Boot sector fields common to every width (BIOS parameter block).
namespace bs {
constexpr size_t kJump = 0;
constexpr size_t kOemName = 3;
constexpr size_t kBytesPerSector = 11;    // u16
constexpr size_t kSectorsPerCluster = 13;
constexpr size_t kReservedSectors = 14;   // u16
constexpr size_t kFatCount = 16;
constexpr size_t kRootEntries = 17;       // u16
constexpr size_t kTotalSectors16 = 19;    // u16
constexpr size_t kMedia = 21;
constexpr size_t kFatSize16 = 22;         // u16
constexpr size_t kSectorsPerTrack = 24;   // u16
constexpr size_t kHeads = 26;             // u16
constexpr size_t kHiddenSectors = 28;     // u32
constexpr size_t kTotalSectors32 = 32;    // u32
// FAT12/16 extended fields
constexpr size_t kDriveNumber16 = 36;
constexpr size_t kBootSignature16 = 38;
constexpr size_t kSerial16 = 39;          // u32
constexpr size_t kLabel16 = 43;
constexpr size_t kTypeName16 = 54;
constexpr size_t kBootCode16 = 62;
constexpr size_t kBootCodeLength16 = 448;
// FAT32 extended fields
constexpr size_t kFatSize32 = 36;         // u32
constexpr size_t kExtFlags32 = 40;        // u16
constexpr size_t kVersion32 = 42;         // u16
constexpr size_t kRootCluster32 = 44;     // u32
constexpr size_t kFsInfoSector32 = 48;    // u16
constexpr size_t kBackupBoot32 = 50;      // u16
constexpr size_t kDriveNumber32 = 64;
constexpr size_t kBootSignature32 = 66;
constexpr size_t kSerial32 = 67;          // u32
constexpr size_t kLabel32 = 71;
constexpr size_t kTypeName32 = 82;
constexpr size_t kBootCode32 = 90;
constexpr size_t kBootCodeLength32 = 420;
}  // namespace bs

// FSInfo sector of FAT32.
namespace fsinfo {
constexpr size_t kLeadSignature = 0;      // "RRaA"
constexpr size_t kStructSignature = 484;  // "rrAa"
constexpr size_t kFreeCount = 488;        // u32
constexpr size_t kNextFree = 492;         // u32
constexpr uint32_t kUnknownFreeCount = 0xFFFFFFFF;
constexpr uint32_t kFirstNextFree = 2;
}  // namespace fsinfo

// Master boot record.
namespace mbr {
constexpr size_t kBootCode = 0;
constexpr size_t kBootCodeLength = 440;
constexpr size_t kDiskSignature = 440;  // u32
constexpr size_t kPartition0 = 446;
// fields of a 16-byte partition entry
constexpr size_t kBootFlag = 0;
constexpr size_t kStartChs = 1;         // head, sector | cylinder bits 8-9, cylinder bits 0-7
constexpr size_t kType = 4;
constexpr size_t kEndChs = 5;
constexpr size_t kStartLba = 8;         // u32
constexpr size_t kSectors = 12;         // u32
constexpr uint8_t kActive = 0x80;
constexpr uint32_t kMaxCylinder = 1023;
constexpr uint8_t kTypeFat12 = 0x01;
constexpr uint8_t kTypeFat16Small = 0x04;
constexpr uint8_t kTypeFat16 = 0x06;
constexpr uint8_t kTypeFat32 = 0x0B;
}  // namespace mbr

// 32-byte directory entry and long-name entry.
namespace dir {
constexpr size_t kName = 0;             // 11 bytes, 8.3 blank-padded
constexpr size_t kAttribute = 11;
constexpr size_t kClusterHigh = 20;     // u16
constexpr size_t kWriteTime = 22;       // u16
constexpr size_t kWriteDate = 24;       // u16
constexpr size_t kClusterLow = 26;      // u16
constexpr size_t kSize = 28;            // u32
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kFreeEnd = 0x00;      // first byte: free, and no entry follows
constexpr uint8_t kDeleted = 0xE5;
// long-name entry
constexpr size_t kOrder = 0;
constexpr size_t kChecksum = 13;
constexpr uint8_t kLastLongEntry = 0x40;
constexpr size_t kCharsPerLongEntry = 13;
constexpr size_t kLongNameMax = 255;
// where the 13 UTF-16 characters of a long-name entry sit: 5, 6 and 2 of them
constexpr size_t kLongCharOffsets[kCharsPerLongEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
}  // namespace dir

// Packs a CHS address into the three bytes of a partition entry. Cylinders past the last one a
// partition entry can express are clamped to it: the LBA fields carry the real place.
void PutChs(uint8_t* p, uint32_t cylinder, uint32_t head, uint32_t sector);

// The boot code of our own that stands where a boot loader would: it tells the user that the disk
// holds no operating system and hands control back to the firmware. `bootable` false puts INT 18h
// in the first two bytes of a volume's boot code, so that the firmware moves on at once.
void PutMbrBootCode(uint8_t* sector);
// The same program for the older family's disks: its message holds the text "partition table",
// by which their tools know a table, and bytes kOlderMbrBlankFrom..+15 stay zero for the others.
constexpr size_t kOlderMbrBlankFrom = 416;
void PutOlderMbrBootCode(uint8_t* sector);
void PutVolumeBootCode(uint8_t* bootSector, bool fat32, bool bootable);

// The checksum of an 11-byte short name that ties long-name entries to it.
uint8_t ShortNameChecksum(const uint8_t* name11);

// A directory entry's time and date fields.
struct DosStamp {
  uint16_t time = 0;
  uint16_t date = 0;
};
DosStamp MakeDosStamp(const platform::LocalTime& t);

// The sectors of the image that the volume writes itself (boot records, folders), held sparsely:
// a sector never written with data reads as zeros and takes no memory. The FATs and the files'
// data are not kept here (see FatVolume::ReadImage).
class SectorStore {
 public:
  static constexpr uint32_t kSizeGranule = 4;    // image size is a multiple of this many sectors

  // False when the write would reach past 2^32 sectors or memory runs out; then the sectors
  // that did not fit keep what they held.
  bool Write(uint32_t sector, const uint8_t* data, uint32_t count);
  // Sectors never written read as zeros.
  void Read(uint32_t sector, uint8_t* data, uint32_t count) const;
  // Counts sectors held elsewhere (the files' data) into the image's size.
  void Reach(uint32_t end) { highestEnd_ = std::max(highestEnd_, end); }
  uint32_t HighestEnd() const { return highestEnd_; }
  uint64_t ImageBytes() const;
  size_t StoredSectors() const { return sectors_.size(); }

 private:
  std::map<uint32_t, std::array<uint8_t, 512>> sectors_;
  uint32_t highestEnd_ = 0;
};

// Reads `count` sectors of a disk from `lba` into `out`; false when they cannot be read.
using SectorReadFn = std::function<bool(uint32_t lba, uint32_t count, uint8_t* out)>;

// Sectors one after another: `count` of them from `first`.
struct SectorRun {
  uint32_t first = 0;
  uint32_t count = 0;
  bool operator==(const SectorRun&) const = default;
};

struct FatVolumeOptions {
  uint32_t totalSectors = 0;
  std::string label;  // empty: no label entry
  bool mbr = false;
  bool bootable = false;
};

// One FAT volume under construction. The width-specific FAT access is virtual; directories, names
// and cluster chains are common. Every Add* either completes or leaves the volume as it was (a
// FAT32 root that grew for the entry keeps its new, empty cluster).
class FatVolume {
 public:
  // Geometry of the image behind a master boot record.
  static constexpr uint32_t kMbrSectorsPerTrack = 63;
  static constexpr uint32_t kMbrHeads = 32;
  static constexpr uint32_t kMbrVolumeStart = kMbrSectorsPerTrack;

  // Builds the empty volume; nullptr when the type is not one of the three widths, the size
  // cannot hold a volume of that width, or memory runs out.
  static std::unique_ptr<FatVolume> Create(FatType type, const FatVolumeOptions& options);
  // Takes up the FAT12/16 volume a disk already holds, for entries to be added into it: its boot
  // sector is sector `volumeStart`, and it must end within `diskSectors`. Its boot sector, FAT and
  // folders are read through `read` and judged as outside input; nullptr when they cannot be
  // read or describe no volume of that kind (two FATs, the 512-entry root) inside the disk.
  // Sector numbers are the disk's from then on.
  static std::unique_ptr<FatVolume> Open(uint32_t volumeStart, uint32_t diskSectors, const SectorReadFn& read);
  virtual ~FatVolume() = default;
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;

  // Raw FAT access of the width (free clusters are counted by the allocation, not here).
  // FindFreeCluster: first free cluster above `after`, or NoFreeCluster().
  virtual uint32_t FindFreeCluster(uint32_t after) const = 0;
  virtual uint32_t GetFatEntry(uint32_t n) const = 0;
  virtual uint32_t ClusterToSector(uint32_t n) const = 0;
  virtual void SetFatEntry(uint32_t n, uint32_t value) = 0;
  virtual bool IsEndOfChain(uint32_t value) const = 0;
  virtual uint32_t NoFreeCluster() const = 0;
  virtual uint32_t EndOfChainMark() const = 0;

  FatType Type() const { return type_; }
  uint32_t VolumeStart() const { return volumeStart_; }
  uint32_t VolumeSectors() const { return volumeSectors_; }
  uint32_t FirstFatSector() const { return firstFat_; }
  uint32_t SectorsPerFat() const { return sectorsPerFat_; }
  uint32_t SectorsPerCluster() const { return sectorsPerCluster_; }
  // Data clusters that can be allocated: numbered 2 .. ClusterCount() + 1.
  uint32_t ClusterCount() const { return clusterCount_; }
  uint32_t FreeClusters() const { return freeClusters_; }

  // Current directory: its first cluster, 0 for the root.
  uint32_t CurrentDirectory() const { return currentDir_; }
  void GoToRoot() { currentDir_ = 0; }
  void EnterDirectory(uint32_t cluster) { currentDir_ = cluster; }
  // Enters the subfolder of the current directory with this 8.3 name ("DOCS", "..").
  bool ChangeDirectory(std::string_view shortName);

  // Adds a file of `size` bytes whose data `read` delivers in order, piece by piece. Returns an
  // ImageError: kImageOk; kImageFileNotRead when `read` fails; kImageEntryNotCreated when the
  // name, the directory's free slots or the free clusters do not allow the entry.
  using ReadFn = std::function<bool(uint8_t* out, size_t length)>;
  int AddFile(std::string_view name, uint64_t size, DosStamp stamp, const ReadFn& read);
  int AddFile(std::string_view name, std::span<const uint8_t> data, DosStamp stamp);
  // Adds a file whose `size` bytes stay in the host file `source`: only where its clusters lie is
  // kept, and ReadImage reads the data from there.
  int AddFile(std::string_view name, const std::filesystem::path& source, uint64_t size, DosStamp stamp);
  // Adds an empty subfolder; its first cluster goes to `cluster` when given.
  int AddFolder(std::string_view name, DosStamp stamp, uint32_t* cluster = nullptr);

  // The sectors a built volume needs on a disk, in order and not overlapping: everything up to
  // the data area as a formatter writes it (boot records, every sector of both FATs, the FAT12/16
  // root), every cluster of every folder, and of each file the sectors its bytes reach. Nothing
  // else of the data area needs writing, whatever a used disk holds there: hosts read no free
  // cluster and no slack behind a file's end. Empty for a volume taken up with Open.
  std::vector<SectorRun> NeededRuns() const;

  // `count` sectors of the image from `sector`: what the volume wrote, both copies of the FAT and
  // the files' data read from their sources. False when a source cannot be read whole (it went
  // or shrank since it was added).
  bool ReadImage(uint32_t sector, uint8_t* out, uint32_t count) const;
  const SectorStore& Store() const { return store_; }
  // What an opened volume has to write back for its new entries (read each run with ReadImage),
  // in the order that keeps the volume whole if the writing stops part way: the data area first
  // (files' data, new folders), then both FATs, then the root directory, which makes the new
  // entries reachable. Empty for a volume not opened with Open or with nothing added.
  std::vector<SectorRun> ChangedRuns() const;

 protected:
  FatVolume(FatType type, const FatVolumeOptions& options);
  std::vector<uint8_t> fat_;  // the one FAT, read as both copies of the image
  uint32_t maxCluster_ = 1;   // highest cluster number allocation may use

 private:
  struct Slot {
    uint32_t sector;
    uint32_t offset;
  };
  // Sectors of a file's data lying one after another on the volume, from `offset` of its source.
  struct FileRun {
    uint32_t first;
    uint32_t sectors;
    uint32_t source;
    uint32_t offsetSectors;
  };
  // A host file, kept small because a volume can hold tens of thousands: its folder's path is
  // kept once for all the files in it, its name in one shared string, running up to the next
  // file's name.
  struct Source {
    uint32_t size;
    uint32_t folder;
    uint32_t nameAt;
  };
  struct Entry {
    uint8_t shortName[11];
    std::u16string longName;
    uint8_t attribute;
    uint32_t cluster;
  };

  bool Build(const FatVolumeOptions& options);
  bool Load(uint32_t volumeStart, uint32_t diskSectors, const uint8_t* boot, const SectorReadFn& read);
  void ClearPastEnd(uint32_t dirCluster);
  bool BuildGeometry(uint32_t volumeSectors);
  void BuildBootSectors(const FatVolumeOptions& options, uint8_t* boot, uint8_t* fsInfo);
  void BuildMbr(const FatVolumeOptions& options, uint32_t partitionSectors, uint8_t* sector);
  bool WriteSectors(uint32_t sector, const uint8_t* data, uint32_t count);
  std::vector<uint32_t> Chain(uint32_t first) const;
  std::vector<uint32_t> DirectorySectors(uint32_t dirCluster) const;
  std::vector<Entry> ReadDirectory(uint32_t dirCluster) const;
  bool FindSlots(uint32_t dirCluster, uint32_t count, std::vector<Slot>& slots);
  bool ExtendRoot();
  bool AllocateChain(uint32_t count, std::vector<uint32_t>& chain);
  void FreeChain(const std::vector<uint32_t>& chain);
  // Works out the entries a name needs; kImageOk or kImageEntryNotCreated.
  int PrepareName(std::string_view name, const std::vector<Entry>& existing, uint8_t* shortName,
                  std::u16string& longName) const;
  void WriteEntries(const std::vector<Slot>& slots, const uint8_t* shortName, const std::u16string& longName,
                    uint8_t attribute, uint32_t cluster, uint32_t size, DosStamp stamp);
  void PutEntry(const Slot& slot, const uint8_t* raw);
  // Allocates the clusters and the entries of a file; its data is put by the caller.
  int PrepareFile(std::string_view name, uint64_t size, std::vector<Slot>& slots, uint8_t* shortName,
                  std::u16string& longName, std::vector<uint32_t>& chain);
  bool ReadRuns(uint32_t sector, uint8_t* out, uint32_t count) const;
  std::string SourcePath(uint32_t source) const;
  // Notes the sectors of a file kept in the store that its bytes reach.
  void NoteStoredFile(const std::vector<uint32_t>& chain, uint64_t size);

  FatType type_;
  SectorStore store_;
  uint32_t totalSectors_ = 0;
  bool mbr_ = false;
  uint32_t volumeStart_ = 0;
  uint32_t volumeSectors_ = 0;
  uint32_t reservedSectors_ = 0;
  uint32_t firstFat_ = 0;
  uint32_t sectorsPerFat_ = 0;
  uint32_t sectorsPerCluster_ = 0;
  uint32_t clusterCount_ = 0;
  uint32_t freeClusters_ = 0;
  uint32_t nextFreeHint_ = 2;
  uint32_t currentDir_ = 0;
  std::vector<FileRun> runs_;  // by first sector
  std::vector<Source> sources_;
  std::vector<std::string> folders_;  // of the sources
  std::string names_;                 // of the sources, one after another
  std::vector<uint32_t> folderClusters_;  // every cluster of every folder but the first of the FAT32 root
  std::vector<SectorRun> storedFiles_;    // sectors of files kept in the store
  // An opened volume: the FAT as read, and the sectors written since.
  bool opened_ = false;
  std::vector<uint8_t> openedFat_;
  std::set<uint32_t> written_;
};

class Fat12Volume : public FatVolume {
 public:
  explicit Fat12Volume(const FatVolumeOptions& options) : FatVolume(kFat12, options) {}
  uint32_t FindFreeCluster(uint32_t after) const override;
  uint32_t GetFatEntry(uint32_t n) const override;
  uint32_t ClusterToSector(uint32_t n) const override;
  void SetFatEntry(uint32_t n, uint32_t value) override;
  bool IsEndOfChain(uint32_t value) const override { return value >= 0xFF8; }
  uint32_t NoFreeCluster() const override { return 4095; }
  uint32_t EndOfChainMark() const override { return 0xFFF; }
};

class Fat16Volume : public FatVolume {
 public:
  explicit Fat16Volume(const FatVolumeOptions& options) : FatVolume(kFat16, options) {}
  uint32_t FindFreeCluster(uint32_t after) const override;
  uint32_t GetFatEntry(uint32_t n) const override;
  uint32_t ClusterToSector(uint32_t n) const override;
  void SetFatEntry(uint32_t n, uint32_t value) override;
  bool IsEndOfChain(uint32_t value) const override { return value >= 0xFFF8; }
  uint32_t NoFreeCluster() const override { return 0xFFFF; }
  uint32_t EndOfChainMark() const override { return 0xFFFF; }
};

class Fat32Volume : public FatVolume {
 public:
  // FAT32 entries carry a cluster number in their low 28 bits; the top four are reserved.
  static constexpr uint32_t kEntryMask = 0x0FFFFFFF;
  explicit Fat32Volume(const FatVolumeOptions& options) : FatVolume(kFat32, options) {}
  uint32_t FindFreeCluster(uint32_t after) const override;
  uint32_t GetFatEntry(uint32_t n) const override;
  uint32_t ClusterToSector(uint32_t n) const override;
  void SetFatEntry(uint32_t n, uint32_t value) override;
  bool IsEndOfChain(uint32_t value) const override { return (value & kEntryMask) >= 0x0FFFFFF8; }
  uint32_t NoFreeCluster() const override { return 0xFFFFFFFF; }
  uint32_t EndOfChainMark() const override { return kEntryMask; }
};

// The image object: picks the width, builds the empty volume and imports a host folder.
class FatImageBuilder {
 public:
  // Automatic type: FAT12 up to this many sectors, FAT16 below kFat32FromSectors, FAT32 from it.
  static constexpr uint32_t kFat12MaxSectors = 0x7FFF;
  static constexpr uint32_t kFat32FromSectors = 0x400000;

  FatImageBuilder(uint32_t totalSectors, std::string_view label, int fatType, bool mbr, bool bootable);
  // A builder that adds into the volume a disk already holds (FatVolume::Open); Volume() is null
  // when there is none, and ImportFolder then fails with kImageEntryNotCreated.
  static std::unique_ptr<FatImageBuilder> OpenVolume(uint32_t volumeStart, uint32_t diskSectors,
                                                     const SectorReadFn& read);

  // Imports the host folder into the root directory: its regular files, then its subfolders,
  // recursively. 1 when every entry was imported; 0 otherwise, with Error() telling why (the
  // import goes on past a failed entry). A link to a folder is never followed; a link to a file
  // brings the file, with `linksStayInside` only when the file lies inside `folder` (another is
  // left out, kImageSourceNotFound).
  int ImportFolder(const std::filesystem::path& folder, bool linksStayInside = false);
  // Files imported so far.
  int ImportedFiles() const { return importedFiles_; }

  // `bytes` of the image from `offset` (a multiple of 512), zeros past its size; false when a
  // file's data cannot be read from its source. The writer takes the image window by window.
  bool ReadImage(uint64_t offset, uint8_t* out, size_t bytes) const;
  // The whole image in memory, for tests and outside tools on small volumes; empty without a
  // volume or when a source cannot be read.
  std::span<const uint8_t> Data();
  // What the volume needs written on a disk (FatVolume::NeededRuns), inside Size(); empty
  // without a volume.
  std::vector<SectorRun> NeededRuns() const;
  // Up to the last sector written, rounded up to SectorStore::kSizeGranule sectors but never past
  // the total; 0 without a volume.
  uint64_t Size() const;
  int Error() const { return error_; }
  FatVolume* Volume() { return volume_.get(); }

  // The width the volume is built in. The automatic choice goes by the size; a FAT12 or FAT16
  // volume, chosen or asked for, whose cluster count hosts would take for another width is built
  // in that width instead. FAT32, which hosts tell by its boot sector, stays as chosen.
  // kFatAutomatic when `fatType` names no width (then there is no volume).
  static FatType ResolveType(uint32_t totalSectors, int fatType, bool mbr);

 private:
  FatImageBuilder() = default;
  void ImportInto(const std::filesystem::path& folder);
  void ImportFile(const std::filesystem::path& path, const std::string& name);
  bool LinkAllowed(const std::filesystem::path& link) const;

  uint32_t totalSectors_ = 0;
  std::filesystem::path confineTo_;  // links are followed only into this folder, when set
  int importedFiles_ = 0;
  std::unique_ptr<FatVolume> volume_;
  int error_ = kImageOk;
  std::vector<uint8_t> whole_;  // what Data() hands out
};

}  // namespace zql::fat
