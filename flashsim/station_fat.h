// The emulated machine's own FAT12/FAT16 file system: what the station's operating system mounts
// on a disk's LUN, to serve the files on it, the volume's serial and the locks a mounted volume
// refuses. It reads what the disk holds through the sectors it is given and trusts none of it:
// a volume it cannot make sense of does not mount, a damaged directory or chain gives an error.
// Short (8.3) names only: it writes no long-name entries and shows the short name of a file that
// has one.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/volume_files.h"

namespace zql::flashsim {

namespace station_fat {
constexpr uint32_t kSectorSize = 512;
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrFolder = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLongName = 0x0F;
}  // namespace station_fat

// The sectors the file system lives on (a LUN's LBA space).
class FatSectors {
 public:
  virtual ~FatSectors() = default;
  // `data.size()` is a whole number of sectors. False when the medium refuses.
  virtual bool Read(uint64_t lba, std::span<uint8_t> data) = 0;
  virtual bool Write(uint64_t lba, std::span<const uint8_t> data) = 0;
};

class StationFat {
 public:
  // Reads the boot sector (at LBA 0, or the first partition the master boot record names) and the
  // first FAT. False with `error` set when it is no FAT12/16 volume this system mounts.
  bool Mount(FatSectors& sectors, std::string* error);

  uint32_t Serial() const { return serial_; }
  bool IsFat12() const { return fat12_; }
  // The boot sector the volume was mounted from: a changed one means another volume.
  const std::vector<uint8_t>& BootSector() const { return boot_; }
  uint64_t VolumeStart() const { return volumeStart_; }

  platform::VolumeFileResult List(const platform::VolumeFileName& folder, std::vector<platform::VolumeFileEntry>* out);
  platform::VolumeFileResult Read(const platform::VolumeFileName& file, std::vector<uint8_t>* data);
  platform::VolumeFileResult Write(const platform::VolumeFileName& file, std::span<const uint8_t> data);
  platform::VolumeFileResult MakeFolder(const platform::VolumeFileName& folder);
  platform::VolumeFileResult Remove(const platform::VolumeFileName& name);
  platform::VolumeFileResult SetHidden(const platform::VolumeFileName& name, bool hidden);

  // The 11-byte directory name of a plain name, upper case; empty when the name does not fit 8.3.
  static std::string ShortName(const std::string& name);

 private:
  // A directory: the fixed root area, or a chain of clusters.
  struct Dir {
    bool root = true;
    uint32_t cluster = 0;
  };
  struct Found {
    size_t offset = 0;  // of the entry in the directory's bytes
    uint8_t attributes = 0;
    uint32_t cluster = 0;
    uint32_t size = 0;
  };

  uint32_t FatEntry(uint32_t cluster) const;
  void SetFatEntry(uint32_t cluster, uint32_t value);
  bool IsEnd(uint32_t value) const;
  bool ValidCluster(uint32_t cluster) const { return cluster >= 2 && cluster < clusters_ + 2; }
  uint64_t ClusterLba(uint32_t cluster) const;
  platform::VolumeFileResult Chain(uint32_t first, std::vector<uint32_t>* chain) const;
  platform::VolumeFileResult ReadDir(const Dir& dir, std::vector<uint8_t>* bytes) const;
  platform::VolumeFileResult WriteDir(const Dir& dir, const std::vector<uint8_t>& bytes);
  // The folder a chain of names leads to.
  platform::VolumeFileResult Walk(const platform::VolumeFileName& folder, size_t count, Dir* dir) const;
  // The entry of `name` in the directory's bytes.
  static bool FindEntry(const std::vector<uint8_t>& bytes, const std::string& shortName, Found* found);
  platform::VolumeFileResult Allocate(uint32_t count, std::vector<uint32_t>* clusters);
  void FreeChain(const std::vector<uint32_t>& chain);
  platform::VolumeFileResult WriteFats();
  platform::VolumeFileResult ReadClusters(const std::vector<uint32_t>& chain, std::vector<uint8_t>* bytes) const;
  platform::VolumeFileResult WriteClusters(const std::vector<uint32_t>& chain, std::span<const uint8_t> bytes);
  // A new entry's place in the directory, growing a folder's chain by a cluster when it is full.
  platform::VolumeFileResult NewEntry(const Dir& dir, std::vector<uint8_t>* bytes, size_t* offset);
  platform::VolumeFileResult Parent(const platform::VolumeFileName& name, Dir* dir, std::vector<uint8_t>* bytes,
                                    std::string* shortName) const;
  void StampEntry(uint8_t* entry) const;
  // The last steps of a write, after the data: the entry at `offset` of the folder's bytes (made
  // anew for `shortName` with `attributes` when a name is given) gets its first cluster, size and
  // time, then the FAT and the folder are written.
  platform::VolumeFileResult FinishEntry(const Dir& dir, std::vector<uint8_t>& bytes, size_t offset,
                                         const std::string* shortName, uint8_t attributes, uint32_t cluster,
                                         uint32_t size);

  FatSectors* sectors_ = nullptr;
  std::vector<uint8_t> boot_;
  std::vector<uint8_t> fat_;
  uint64_t volumeStart_ = 0;
  uint32_t sectorsPerCluster_ = 0;
  uint32_t reservedSectors_ = 0;
  uint32_t fatCount_ = 0;
  uint32_t fatSectors_ = 0;
  uint32_t rootEntries_ = 0;
  uint32_t rootSectors_ = 0;
  uint32_t firstDataSector_ = 0;
  uint32_t clusters_ = 0;
  uint32_t serial_ = 0;
  bool fat12_ = false;
};

}  // namespace zql::flashsim
