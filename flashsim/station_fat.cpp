/*
 * Reads and changes a FAT12 or FAT16 volume on a medium of 512-byte sectors. Mount works out the
 * layout and loads the first FAT into fat_; it has to succeed before the other methods are used. A
 * path is turned into 8.3 names and followed from the root folder down, one folder read whole at
 * each step, and the last part is then looked up in its parent's bytes. Changes are made first in
 * fat_ and in a copy of the folder's bytes, and go to the medium through WriteFats and WriteDir.
 * Methods that allocate clusters therefore share fat_ as the one record of what is free.
 */
#include "flashsim/station_fat.h"

#include <algorithm>
#include <cctype>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

using platform::VolumeFileCode;
using platform::VolumeFileError;
using platform::VolumeFileName;
using platform::VolumeFileResult;

// Boot sector fields.
constexpr size_t kBpbBytesPerSector = 11;
constexpr size_t kBpbSectorsPerCluster = 13;
constexpr size_t kBpbReservedSectors = 14;
constexpr size_t kBpbFatCount = 16;
constexpr size_t kBpbRootEntries = 17;
constexpr size_t kBpbTotalSectors16 = 19;
constexpr size_t kBpbFatSectors16 = 22;
constexpr size_t kBpbTotalSectors32 = 32;
constexpr size_t kBpbExtendedSignature = 38;
constexpr size_t kBpbSerial = 39;
// The serial number field counts only when this byte stands before it; otherwise Mount sets the
// serial to 0.
constexpr uint8_t kExtendedSignature = 0x29;
constexpr size_t kSignatureOffset = 510;
constexpr uint8_t kJumpShort = 0xEB;
constexpr uint8_t kJumpNear = 0xE9;
// Master boot record: the first partition entry.
constexpr size_t kFirstPartitionEntry = 446;
constexpr size_t kPartitionType = 4;
constexpr size_t kPartitionStart = 8;
// The partition types Mount accepts: FAT12, the two CHS kinds of FAT16 and FAT16 addressed by LBA.
// FAT32 and extended partitions are not in the list, so they are refused.
constexpr uint8_t kFatPartitionTypes[] = {0x01, 0x04, 0x06, 0x0E};
constexpr uint32_t kMaxFatCopies = 4;
// Clusters that make a volume FAT12, FAT16.
constexpr uint32_t kFat12Limit = 4085;
// The cluster count alone decides the type: 4084 clusters are FAT12, 4085 are FAT16, and 65525 or
// more are refused by Mount.
constexpr uint32_t kFat16Limit = 65525;
// Any entry from the End value up closes a chain, the Bad value marks an unusable cluster, and the
// mask is the widest value an entry holds. Allocate writes the mask itself as its end mark.
constexpr uint32_t kFat12End = 0xFF8, kFat12Bad = 0xFF7, kFat12Mask = 0xFFF;
constexpr uint32_t kFat16End = 0xFFF8, kFat16Bad = 0xFFF7, kFat16Mask = 0xFFFF;
// Directory entry fields.
constexpr size_t kEntrySize = 32;
constexpr size_t kEntryName = 0;
constexpr size_t kEntryNameLength = 11;
constexpr size_t kEntryAttributes = 11;
constexpr size_t kEntryCreateTime = 14;
constexpr size_t kEntryCreateDate = 16;
constexpr size_t kEntryAccessDate = 18;
constexpr size_t kEntryWriteTime = 22;
constexpr size_t kEntryWriteDate = 24;
constexpr size_t kEntryCluster = 26;
constexpr size_t kEntrySize32 = 28;
// As the first byte of an entry, this means that no entry in use follows, so searches stop there
// instead of going on to the end of the folder.
constexpr uint8_t kEntryEnd = 0x00;
constexpr uint8_t kEntryDeleted = 0xE5;
// Stands on the medium for a name whose first character is really 0xE5, which would otherwise read
// as a deleted entry. EntryName and FindEntry turn it back, FinishEntry puts it in.
constexpr uint8_t kEntryKanjiE5 = 0x05;
// Cluster numbers start at 2, so 0 is free to stand for the root folder, which on FAT12/16 has a
// fixed area and no chain.
constexpr uint8_t kRootCluster = 0;
// A folder holds at most 65,536 entries.
constexpr uint64_t kMaxFolderBytes = uint64_t{65536} * kEntrySize;
// Characters a short name holds beside letters and digits.
constexpr std::string_view kShortNameExtras = "!#$%&'()-@^_`{}~";

// Failures of the medium and of the volume's structure carry the same code, Failed; only the text
// tells them apart.
VolumeFileResult Medium(const char* what) {
  return VolumeFileError(VolumeFileCode::Failed, FormatText("the medium refused a %s", {what}));
}
VolumeFileResult Damaged(const std::string& what) {
  return VolumeFileError(VolumeFileCode::Failed, "the volume is damaged: " + what);
}

// Joins the two blank-padded fields of an entry: "README  " and "TXT" give "README.TXT", and a
// blank extension leaves out the dot. Only trailing blanks go; one inside the name stays.
std::string EntryName(const uint8_t* entry) {
  std::string base(reinterpret_cast<const char*>(entry), 8);
  std::string ext(reinterpret_cast<const char*>(entry + 8), 3);
  if (!base.empty() && static_cast<uint8_t>(base[0]) == kEntryKanjiE5) base[0] = static_cast<char>(kEntryDeleted);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

// The first byte is enough to tell "." and ".." from other entries, since ShortName yields no name
// that begins with a dot.
bool IsDotEntry(const uint8_t* entry) { return entry[0] == '.'; }

}  // namespace

// Finds the boot sector, directly or through the first partition, checks its fields and derives
// the layout from them. Fields are filled in as the checks go on, so after a false return the
// object holds a partly set layout and is not mounted. `error` may be null.
bool StationFat::Mount(FatSectors& sectors, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Only the address is kept, so the medium has to outlive the mounted volume.
  sectors_ = &sectors;
  std::vector<uint8_t> sector(station_fat::kSectorSize);
  if (!sectors.Read(0, sector)) return fail("sector 0 does not read");
  // Boot sectors and master boot records both end in 55 AA, so the signature cannot tell them
  // apart. The jump byte, the sector size and a cluster size other than 0 do.
  auto looksLikeBoot = [](const std::vector<uint8_t>& s) {
    return (s[0] == kJumpShort || s[0] == kJumpNear) && GetLe16(&s[kBpbBytesPerSector]) == station_fat::kSectorSize &&
           s[kBpbSectorsPerCluster] != 0;
  };
  volumeStart_ = 0;
  if (!looksLikeBoot(sector)) {
    if (sector[kSignatureOffset] != 0x55 || sector[kSignatureOffset + 1] != 0xAA) {
      return fail("sector 0 is neither a boot sector nor a master boot record");
    }
    const uint8_t* entry = &sector[kFirstPartitionEntry];
    if (std::find(std::begin(kFatPartitionTypes), std::end(kFatPartitionTypes), entry[kPartitionType]) ==
        std::end(kFatPartitionTypes)) {
      return fail("the first partition is no FAT12/16 partition");
    }
    // The boot sector replaces the master boot record in `sector`, so the parsing below is the
    // same with or without a partition table. From here on volumeStart_ is added to every sector
    // number within the volume.
    volumeStart_ = GetLe32(entry + kPartitionStart);
    if (volumeStart_ == 0 || !sectors.Read(volumeStart_, sector)) return fail("the partition's boot sector does not read");
    if (!looksLikeBoot(sector)) return fail("the partition holds no boot sector");
  }
  if (sector[kSignatureOffset] != 0x55 || sector[kSignatureOffset + 1] != 0xAA) return fail("no boot signature");
  sectorsPerCluster_ = sector[kBpbSectorsPerCluster];
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4 and is
  // refused. Zero has already been refused by looksLikeBoot.
  if ((sectorsPerCluster_ & (sectorsPerCluster_ - 1)) != 0) return fail("sectors per cluster not a power of two");
  reservedSectors_ = GetLe16(&sector[kBpbReservedSectors]);
  fatCount_ = sector[kBpbFatCount];
  rootEntries_ = GetLe16(&sector[kBpbRootEntries]);
  fatSectors_ = GetLe16(&sector[kBpbFatSectors16]);
  // The 16-bit total is 0 when the volume is too large for it, and the 32-bit field then holds the
  // count.
  uint32_t total = GetLe16(&sector[kBpbTotalSectors16]);
  if (total == 0) total = GetLe32(&sector[kBpbTotalSectors32]);
  if (reservedSectors_ == 0) return fail("no reserved sectors");
  if (fatCount_ == 0 || fatCount_ > kMaxFatCopies) return fail("the count of FATs is wrong");
  // FAT32 leaves the 16-bit FAT size at 0 and keeps the size elsewhere, which is how such a volume
  // is recognized here.
  if (fatSectors_ == 0) return fail("no FAT12/16 volume (FAT32 is not mounted here)");
  // The root folder has to fill whole sectors, because it is read and written as a run of them:
  // 512 entries of 32 bytes make 32 sectors.
  if (rootEntries_ == 0 || (rootEntries_ * kEntrySize) % station_fat::kSectorSize != 0) return fail("the root folder's size is wrong");
  rootSectors_ = rootEntries_ * kEntrySize / station_fat::kSectorSize;
  // Reserved sectors, FAT copies and root folder come before the data: 1 + 2 * 32 + 32 puts the
  // first data sector at 97. The sum is compared with the total before the subtraction below,
  // which would otherwise wrap.
  const uint64_t firstData = uint64_t{reservedSectors_} + uint64_t{fatCount_} * fatSectors_ + rootSectors_;
  if (firstData >= total) return fail("the volume is smaller than its own areas");
  firstDataSector_ = static_cast<uint32_t>(firstData);
  // Sectors left over at the end that do not fill a cluster are not used.
  clusters_ = (total - firstDataSector_) / sectorsPerCluster_;
  if (clusters_ == 0) return fail("the volume has no clusters");
  if (clusters_ >= kFat16Limit) return fail("too many clusters for FAT16");
  fat12_ = clusters_ < kFat12Limit;
  // Two entries come before cluster 2, hence the + 2. The extra byte for FAT12 covers the two-byte
  // access of FatEntry: with 11 clusters the last is number 12, read at bytes 18 and 19, so 20
  // bytes are needed, and 13 * 3 / 2 + 1 gives 20.
  const uint64_t fatBytesNeeded = fat12_ ? (uint64_t{clusters_} + 2) * 3 / 2 + 1 : (uint64_t{clusters_} + 2) * 2;
  if (uint64_t{fatSectors_} * station_fat::kSectorSize < fatBytesNeeded) return fail("the FAT is too small for the clusters");
  serial_ = sector[kBpbExtendedSignature] == kExtendedSignature ? GetLe32(&sector[kBpbSerial]) : 0;
  fat_.assign(size_t{fatSectors_} * station_fat::kSectorSize, 0);
  // Only the first copy is read, and it is the one believed; WriteFats later writes it over the
  // other copies as well.
  if (!sectors.Read(volumeStart_ + reservedSectors_, fat_)) return fail("the FAT does not read");
  boot_ = std::move(sector);
  return true;
}

// FAT12 packs two entries into three bytes. Cluster 2 starts at byte 3 and takes the low 12 bits
// of the pair there; cluster 3 starts at byte 4 and takes the high 12. The cluster must be a valid
// one, as the index is not checked here; Mount made sure that the FAT reaches to the last.
uint32_t StationFat::FatEntry(uint32_t cluster) const {
  if (fat12_) {
    const size_t at = cluster + cluster / 2;
    const uint16_t pair = GetLe16(&fat_[at]);
    return (cluster & 1) ? (pair >> 4) : (pair & kFat12Mask);
  }
  return GetLe16(&fat_[size_t{cluster} * 2]);
}

// Changes fat_ only. In FAT12 the pair also holds four bits of a neighbouring entry, and these are
// kept: setting cluster 3 to 0x123 stores 0x1230 with the old low four bits.
void StationFat::SetFatEntry(uint32_t cluster, uint32_t value) {
  if (fat12_) {
    const size_t at = cluster + cluster / 2;
    uint16_t pair = GetLe16(&fat_[at]);
    pair = (cluster & 1) ? static_cast<uint16_t>((pair & 0x000F) | ((value & kFat12Mask) << 4))
                         : static_cast<uint16_t>((pair & 0xF000) | (value & kFat12Mask));
    PutLe16(&fat_[at], pair);
    return;
  }
  PutLe16(&fat_[size_t{cluster} * 2], static_cast<uint16_t>(value & kFat16Mask));
}

bool StationFat::IsEnd(uint32_t value) const { return value >= (fat12_ ? kFat12End : kFat16End); }

// The data area begins with cluster 2, so with 4 sectors per cluster, cluster 5 lies 12 sectors
// after the first data sector. A number below 2 would wrap in the subtraction, so callers pass
// checked clusters.
uint64_t StationFat::ClusterLba(uint32_t cluster) const {
  return volumeStart_ + firstDataSector_ + uint64_t{cluster - 2} * sectorsPerCluster_;
}

// Follows fat_ from `first` to an end mark and collects the clusters in file order. A start of 0
// means no clusters, as for an empty file, and gives an empty chain without an error.
VolumeFileResult StationFat::Chain(uint32_t first, std::vector<uint32_t>* chain) const {
  chain->clear();
  if (first == 0) return {};
  uint32_t cluster = first;
  for (;;) {
    // The check comes before FatEntry because the number, taken from the volume, is about to index
    // fat_.
    if (!ValidCluster(cluster)) return Damaged(FormatText("a chain leads to cluster %u", {cluster}));
    // A sound chain visits a cluster once at most, so one that goes on after as many steps as
    // there are clusters must be repeating itself.
    if (chain->size() >= clusters_) return Damaged("a chain runs in a loop");
    chain->push_back(cluster);
    const uint32_t next = FatEntry(cluster);
    if (IsEnd(next)) return {};
    if (next == (fat12_ ? kFat12Bad : kFat16Bad)) return Damaged("a chain leads to a bad cluster");
    cluster = next;
  }
}

// Gives whole clusters in chain order; the caller cuts the result to the file's size. One read per
// cluster, since neighbours in the chain need not be neighbours on the medium.
VolumeFileResult StationFat::ReadClusters(const std::vector<uint32_t>& chain, std::vector<uint8_t>* bytes) const {
  const size_t clusterBytes = size_t{sectorsPerCluster_} * station_fat::kSectorSize;
  bytes->assign(chain.size() * clusterBytes, 0);
  for (size_t i = 0; i < chain.size(); ++i) {
    if (!sectors_->Read(ClusterLba(chain[i]), std::span<uint8_t>(bytes->data() + i * clusterBytes, clusterBytes))) {
      return Medium("read");
    }
  }
  return {};
}

// The chain decides how much is written, not the data: 700 bytes over two 512-byte clusters put
// 188 bytes and 324 zeros into the second. Clusters beyond the data are written as zeros.
VolumeFileResult StationFat::WriteClusters(const std::vector<uint32_t>& chain, std::span<const uint8_t> bytes) {
  const size_t clusterBytes = size_t{sectorsPerCluster_} * station_fat::kSectorSize;
  std::vector<uint8_t> cluster(clusterBytes);
  for (size_t i = 0; i < chain.size(); ++i) {
    std::fill(cluster.begin(), cluster.end(), uint8_t{0});
    const size_t from = i * clusterBytes;
    if (from < bytes.size()) {
      std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(from), std::min(clusterBytes, bytes.size() - from),
                  cluster.begin());
    }
    if (!sectors_->Write(ClusterLba(chain[i]), cluster)) return Medium("write");
  }
  return {};
}

// The root folder is read from its fixed place behind the last FAT copy, any other folder through
// its chain. Both come back as one run of 32-byte entries, so the callers need not tell them
// apart.
VolumeFileResult StationFat::ReadDir(const Dir& dir, std::vector<uint8_t>* bytes) const {
  if (dir.root) {
    bytes->assign(size_t{rootSectors_} * station_fat::kSectorSize, 0);
    if (!sectors_->Read(volumeStart_ + reservedSectors_ + uint64_t{fatCount_} * fatSectors_, *bytes)) {
      return Medium("read");
    }
    return {};
  }
  std::vector<uint32_t> chain;
  if (auto r = Chain(dir.cluster, &chain); !r) return r;
  // Checked before the clusters are read, so that a damaged chain cannot make a folder of more
  // than 2 MiB be loaded.
  if (uint64_t{chain.size()} * sectorsPerCluster_ * station_fat::kSectorSize > kMaxFolderBytes) {
    return Damaged("a folder is longer than a folder can be");
  }
  return ReadClusters(chain, bytes);
}

// Writes the whole folder back. The chain is taken from fat_ again, so a cluster that NewEntry has
// just added is already part of it and matches the longer `bytes`.
VolumeFileResult StationFat::WriteDir(const Dir& dir, const std::vector<uint8_t>& bytes) {
  if (dir.root) {
    if (!sectors_->Write(volumeStart_ + reservedSectors_ + uint64_t{fatCount_} * fatSectors_, bytes)) {
      return Medium("write");
    }
    return {};
  }
  std::vector<uint32_t> chain;
  if (auto r = Chain(dir.cluster, &chain); !r) return r;
  return WriteClusters(chain, bytes);
}

// Compares the 11 bytes as they lie on the medium, so `shortName` has to be in ShortName's padded
// upper-case form. Deleted entries, long-name entries and the volume label are passed over;
// `found` is set only on a match.
bool StationFat::FindEntry(const std::vector<uint8_t>& bytes, const std::string& shortName, Found* found) {
  for (size_t at = 0; at + kEntrySize <= bytes.size(); at += kEntrySize) {
    const uint8_t* entry = &bytes[at];
    if (entry[0] == kEntryEnd) return false;
    if (entry[0] == kEntryDeleted || entry[kEntryAttributes] == station_fat::kAttrLongName) continue;
    if (entry[kEntryAttributes] & station_fat::kAttrVolumeLabel) continue;
    std::string name(reinterpret_cast<const char*>(entry), kEntryNameLength);
    if (static_cast<uint8_t>(name[0]) == kEntryKanjiE5) name[0] = static_cast<char>(kEntryDeleted);
    if (name != shortName) continue;
    found->offset = at;
    found->attributes = entry[kEntryAttributes];
    found->cluster = GetLe16(entry + kEntryCluster);
    found->size = GetLe32(entry + kEntrySize32);
    return true;
  }
  return false;
}

// Makes the 11-byte form of an entry's name: "readme.txt" becomes "README  TXT". An empty result
// means that the name does not fit, as with "a.b.c" (a dot left in the base), "name." (nothing
// after the dot), a blank, or a base longer than 8 characters.
std::string StationFat::ShortName(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return {};
  if (dot != std::string::npos && ext.empty()) return {};
  std::string out(kEntryNameLength, ' ');
  auto put = [](const std::string& part, char* to) {
    for (size_t i = 0; i < part.size(); ++i) {
      const auto c = static_cast<unsigned char>(part[i]);
      if (std::isalnum(c) == 0 && kShortNameExtras.find(static_cast<char>(c)) == std::string_view::npos) return false;
      to[i] = static_cast<char>(std::toupper(c));
    }
    return true;
  };
  if (!put(base, out.data()) || !put(ext, out.data() + 8)) return {};
  return out;
}

// Goes down the first `count` parts of `folder`, beginning at the root, so a count of 0 gives the
// root itself. `dir` is set only when every step has succeeded.
VolumeFileResult StationFat::Walk(const VolumeFileName& folder, size_t count, Dir* dir) const {
  Dir at;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> bytes;
    if (auto r = ReadDir(at, &bytes); !r) return r;
    const std::string shortName = ShortName(folder[i]);
    Found found;
    if (shortName.empty() || !FindEntry(bytes, shortName, &found)) {
      return VolumeFileError(VolumeFileCode::NotFound, FormatText("%s: no such folder", {folder[i]}));
    }
    if (!(found.attributes & station_fat::kAttrFolder)) {
      return VolumeFileError(VolumeFileCode::NotAFolder, FormatText("%s: not a folder", {folder[i]}));
    }
    if (found.cluster == kRootCluster) {
      at = Dir{};  // a ".." that names the root
    } else {
      // ReadDir would refuse such a chain too, but only here can the message name the folder.
      if (!ValidCluster(found.cluster)) return Damaged(FormatText("%s starts outside the volume", {folder[i]}));
      at = Dir{false, found.cluster};
    }
  }
  *dir = at;
  return {};
}

// The common start of the methods that work on one name: finds the folder that holds the last part
// and reads its bytes, leaving the search for the entry to the caller. `name` needs at least one
// part. A name that does not fit 8.3 is refused before the medium is touched.
VolumeFileResult StationFat::Parent(const VolumeFileName& name, Dir* dir, std::vector<uint8_t>* bytes,
                                    std::string* shortName) const {
  *shortName = ShortName(name.back());
  if (shortName->empty()) {
    return VolumeFileError(VolumeFileCode::BadName,
                           FormatText("%s: this volume holds short (8.3) names only", {name.back()}));
  }
  if (auto r = Walk(name, name.size() - 1, dir); !r) return r;
  return ReadDir(*dir, bytes);
}

// An empty path lists the root folder. Entries are added to what `out` already holds, and folders
// are given size 0.
VolumeFileResult StationFat::List(const VolumeFileName& folder, std::vector<platform::VolumeFileEntry>* out) {
  Dir dir;
  if (auto r = Walk(folder, folder.size(), &dir); !r) return r;
  std::vector<uint8_t> bytes;
  if (auto r = ReadDir(dir, &bytes); !r) return r;
  for (size_t at = 0; at + kEntrySize <= bytes.size(); at += kEntrySize) {
    const uint8_t* entry = &bytes[at];
    if (entry[0] == kEntryEnd) break;
    if (entry[0] == kEntryDeleted || entry[kEntryAttributes] == station_fat::kAttrLongName) continue;
    if ((entry[kEntryAttributes] & station_fat::kAttrVolumeLabel) || IsDotEntry(entry)) continue;
    platform::VolumeFileEntry e;
    e.name = EntryName(entry);
    e.folder = (entry[kEntryAttributes] & station_fat::kAttrFolder) != 0;
    e.hidden = (entry[kEntryAttributes] & station_fat::kAttrHidden) != 0;
    e.size = e.folder ? 0 : GetLe32(entry + kEntrySize32);
    out->push_back(std::move(e));
  }
  return {};
}

VolumeFileResult StationFat::Read(const VolumeFileName& file, std::vector<uint8_t>* data) {
  Dir dir;
  std::vector<uint8_t> bytes;
  std::string shortName;
  if (auto r = Parent(file, &dir, &bytes, &shortName); !r) return r;
  Found found;
  if (!FindEntry(bytes, shortName, &found)) return VolumeFileError(VolumeFileCode::NotFound, file.back() + ": no such file");
  if (found.attributes & station_fat::kAttrFolder) return VolumeFileError(VolumeFileCode::NotAFolder, file.back() + ": a folder");
  std::vector<uint32_t> chain;
  if (auto r = Chain(found.cluster, &chain); !r) return r;
  const uint64_t clusterBytes = uint64_t{sectorsPerCluster_} * station_fat::kSectorSize;
  // Clusters the size calls for, rounded up: 700 bytes in 512-byte clusters need 2, an empty file
  // none. A longer chain is accepted and its surplus left unread, a shorter one is damage.
  const uint64_t needed = (uint64_t{found.size} + clusterBytes - 1) / clusterBytes;
  if (needed > chain.size()) return Damaged(file.back() + " is longer than its chain");
  chain.resize(needed);  // what the chain holds past the size is not the file's
  if (auto r = ReadClusters(chain, data); !r) return r;
  data->resize(found.size);
  return {};
}

// Takes the lowest free clusters, which need not lie together, and links them in fat_ alone. With
// too few free, fat_ stays as it was. A count of 0 succeeds with an empty list.
VolumeFileResult StationFat::Allocate(uint32_t count, std::vector<uint32_t>* clusters) {
  clusters->clear();
  for (uint32_t c = 2; c < clusters_ + 2 && clusters->size() < count; ++c) {
    if (FatEntry(c) == 0) clusters->push_back(c);
  }
  if (clusters->size() < count) {
    clusters->clear();
    return VolumeFileError(VolumeFileCode::Full, "the volume is full");
  }
  for (size_t i = 0; i < clusters->size(); ++i) {
    // Each cluster points to the next and the last gets the end mark: clusters 5, 6 and 9 become 5
    // -> 6, 6 -> 9, 9 -> end.
    SetFatEntry((*clusters)[i], i + 1 < clusters->size() ? (*clusters)[i + 1] : (fat12_ ? kFat12Mask : kFat16Mask));
  }
  return {};
}

void StationFat::FreeChain(const std::vector<uint32_t>& chain) {
  for (uint32_t c : chain) SetFatEntry(c, 0);
}

// Writes the whole FAT to every copy, so that the copies agree once it has succeeded.
VolumeFileResult StationFat::WriteFats() {
  for (uint32_t copy = 0; copy < fatCount_; ++copy) {
    if (!sectors_->Write(volumeStart_ + reservedSectors_ + uint64_t{copy} * fatSectors_, fat_)) return Medium("write");
  }
  return {};
}

// The date packs years since 1980, month and day into 7, 4 and 5 bits: 17 May 2024 is 44, 5, 17,
// or 0x58B1. The time keeps seconds in steps of two, so 13:45:30 is 13, 45, 15, or 0x6DAF.
// Clamping keeps an odd clock value from spilling into the neighbouring field; 2107 is the last
// year 7 bits hold.
void StationFat::StampEntry(uint8_t* entry) const {
  const platform::LocalTime now = platform::GetClock().Now();
  const int year = std::clamp(now.year, 1980, 2107);
  const auto date = static_cast<uint16_t>(((year - 1980) << 9) | (std::clamp(now.month, 1, 12) << 5) |
                                          std::clamp(now.day, 1, 31));
  const auto time = static_cast<uint16_t>((std::clamp(now.hour, 0, 23) << 11) | (std::clamp(now.minute, 0, 59) << 5) |
                                          (std::clamp(now.second, 0, 59) / 2));
  PutLe16(entry + kEntryCreateTime, time);
  PutLe16(entry + kEntryCreateDate, date);
  PutLe16(entry + kEntryAccessDate, date);
  PutLe16(entry + kEntryWriteTime, time);
  PutLe16(entry + kEntryWriteDate, date);
}

// Finds the place for a new entry, the first that is deleted or was never used. In a full
// subfolder it links one more cluster to the chain and lengthens `bytes` with zeros, which read as
// the end of the folder. All this stays in memory until FinishEntry, and a caller that gives up
// has to restore fat_.
VolumeFileResult StationFat::NewEntry(const Dir& dir, std::vector<uint8_t>* bytes, size_t* offset) {
  for (size_t at = 0; at + kEntrySize <= bytes->size(); at += kEntrySize) {
    const uint8_t first = (*bytes)[at];
    if (first == kEntryEnd || first == kEntryDeleted) {
      *offset = at;
      return {};
    }
  }
  // The root folder's sectors lie between the FATs and the data, so it cannot grow.
  if (dir.root) return VolumeFileError(VolumeFileCode::Full, "the root folder is full");
  std::vector<uint32_t> chain;
  if (auto r = Chain(dir.cluster, &chain); !r) return r;
  std::vector<uint32_t> added;
  if (auto r = Allocate(1, &added); !r) return r;
  SetFatEntry(chain.back(), added.front());
  *offset = bytes->size();
  bytes->resize(bytes->size() + size_t{sectorsPerCluster_} * station_fat::kSectorSize, 0);
  return {};
}

// Completes the entry at `offset` and sends fat_ and the folder to the medium; the clusters it
// points to have to be written before. A null `shortName` means an entry that exists: its name and
// attributes stay, `attributes` is ignored, and only times, cluster and size change.
VolumeFileResult StationFat::FinishEntry(const Dir& dir, std::vector<uint8_t>& bytes, size_t offset,
                                         const std::string* shortName, uint8_t attributes, uint32_t cluster,
                                         uint32_t size) {
  uint8_t* entry = &bytes[offset];
  if (shortName) {
    std::fill_n(entry, kEntrySize, uint8_t{0});
    std::copy(shortName->begin(), shortName->end(), entry + kEntryName);
    if (static_cast<uint8_t>(entry[0]) == kEntryDeleted) entry[0] = kEntryKanjiE5;
    entry[kEntryAttributes] = attributes;
  }
  StampEntry(entry);
  PutLe16(entry + kEntryCluster, static_cast<uint16_t>(cluster));
  PutLe32(entry + kEntrySize32, size);
  // The FAT goes out before the entry, so the entry does not appear on the medium ahead of the
  // chain it leads to.
  if (auto r = WriteFats(); !r) return r;
  return WriteDir(dir, bytes);
}

VolumeFileResult StationFat::Write(const VolumeFileName& file, std::span<const uint8_t> data) {
  Dir dir;
  std::vector<uint8_t> bytes;
  std::string shortName;
  if (auto r = Parent(file, &dir, &bytes, &shortName); !r) return r;
  // The entry's size field has 32 bits, so 0xFFFFFFFF bytes is the most it can state.
  if (data.size() > 0xFFFFFFFFu) return VolumeFileError(VolumeFileCode::Full, "a FAT file holds below 4 GB");
  // Freeing, allocating and growing the folder all change fat_, so one copy taken here undoes them
  // together when a step up to the data write fails.
  const std::vector<uint8_t> fatBefore = fat_;
  auto undo = [&](VolumeFileResult r) {
    fat_ = fatBefore;
    return r;
  };
  Found found;
  const bool exists = FindEntry(bytes, shortName, &found);
  if (exists && (found.attributes & station_fat::kAttrFolder)) {
    return VolumeFileError(VolumeFileCode::NotAFolder, file.back() + ": a folder of that name is there");
  }
  if (exists) {
    std::vector<uint32_t> old;
    if (auto r = Chain(found.cluster, &old); !r) return r;
    // Freed before Allocate runs, so the file's own clusters count as free: on a full volume a
    // file can still be replaced by one that needs no more clusters.
    FreeChain(old);
  }
  const size_t clusterBytes = size_t{sectorsPerCluster_} * station_fat::kSectorSize;
  std::vector<uint32_t> chain;
  if (auto r = Allocate(static_cast<uint32_t>((data.size() + clusterBytes - 1) / clusterBytes), &chain); !r) return undo(r);
  size_t offset = found.offset;
  if (!exists) {
    if (auto r = NewEntry(dir, &bytes, &offset); !r) return undo(r);
  }
  // Data first, then the FAT, then the entry: an interrupted write leaves at worst lost clusters.
  if (auto r = WriteClusters(chain, data); !r) return undo(r);
  // Empty data has no chain, and the entry then names cluster 0, which Chain reads as no clusters.
  return FinishEntry(dir, bytes, offset, exists ? nullptr : &shortName, station_fat::kAttrArchive,
                     chain.empty() ? 0 : chain.front(), static_cast<uint32_t>(data.size()));
}

// A folder that is already there counts as success and nothing is written. A new one takes a
// cluster of its own, filled before the entry in its parent is made.
VolumeFileResult StationFat::MakeFolder(const VolumeFileName& folder) {
  Dir dir;
  std::vector<uint8_t> bytes;
  std::string shortName;
  if (auto r = Parent(folder, &dir, &bytes, &shortName); !r) return r;
  Found found;
  if (FindEntry(bytes, shortName, &found)) {
    if (found.attributes & station_fat::kAttrFolder) return {};
    return VolumeFileError(VolumeFileCode::NotAFolder, folder.back() + ": a file of that name is there");
  }
  const std::vector<uint8_t> fatBefore = fat_;
  std::vector<uint32_t> chain;
  if (auto r = Allocate(1, &chain); !r) return r;
  size_t offset = 0;
  // The folder's own cluster is already marked in fat_, so if the parent cannot take another entry
  // the mark has to be taken back.
  if (auto r = NewEntry(dir, &bytes, &offset); !r) {
    fat_ = fatBefore;
    return r;
  }
  // The zeros behind the two dot entries mark the end of the folder; without them old data in the
  // cluster would read as entries.
  std::vector<uint8_t> own(size_t{sectorsPerCluster_} * station_fat::kSectorSize, 0);
  auto dotEntry = [&](size_t at, const char* name, uint32_t cluster) {
    std::fill_n(&own[at], kEntryNameLength, uint8_t{' '});
    std::copy_n(name, std::char_traits<char>::length(name), &own[at]);
    own[at + kEntryAttributes] = station_fat::kAttrFolder;
    StampEntry(&own[at]);
    PutLe16(&own[at + kEntryCluster], static_cast<uint16_t>(cluster));
  };
  dotEntry(0, ".", chain.front());
  // A parent that is the root is written as cluster 0, as it has no cluster number.
  dotEntry(kEntrySize, "..", dir.root ? kRootCluster : dir.cluster);
  if (auto r = WriteClusters(chain, own); !r) {
    fat_ = fatBefore;
    return r;
  }
  return FinishEntry(dir, bytes, offset, &shortName, station_fat::kAttrFolder, chain.front(), 0);
}

// Removes a file or an empty folder. The data clusters are not wiped, only marked free, and the
// entry keeps its bytes apart from the first.
VolumeFileResult StationFat::Remove(const VolumeFileName& name) {
  Dir dir;
  std::vector<uint8_t> bytes;
  std::string shortName;
  if (auto r = Parent(name, &dir, &bytes, &shortName); !r) return r;
  Found found;
  if (!FindEntry(bytes, shortName, &found)) return VolumeFileError(VolumeFileCode::NotFound, name.back() + ": not there");
  std::vector<uint32_t> chain;
  if (auto r = Chain(found.cluster, &chain); !r) return r;
  if (found.attributes & station_fat::kAttrFolder) {
    std::vector<uint8_t> inside;
    if (auto r = ReadClusters(chain, &inside); !r) return r;
    for (size_t at = 0; at + kEntrySize <= inside.size(); at += kEntrySize) {
      const uint8_t* entry = &inside[at];
      if (entry[0] == kEntryEnd) break;
      // A folder counts as empty when it has just its dot entries and deleted ones; anything else
      // found before the end mark, a long-name entry included, stops the removal.
      if (entry[0] == kEntryDeleted || IsDotEntry(entry)) continue;
      return VolumeFileError(VolumeFileCode::NotEmpty, name.back() + ": the folder is not empty");
    }
  }
  FreeChain(chain);
  bytes[found.offset] = kEntryDeleted;
  // Long-name entries of the removed name go with it.
  for (size_t at = found.offset; at >= kEntrySize && bytes[at - kEntrySize + kEntryAttributes] == station_fat::kAttrLongName &&
                                 bytes[at - kEntrySize] != kEntryDeleted;
       at -= kEntrySize) {
    bytes[at - kEntrySize] = kEntryDeleted;
  }
  // The reverse of the order in FinishEntry: the entry goes first, so a break in between leaves
  // clusters marked as used without an owner, not an entry that points to free ones.
  if (auto r = WriteDir(dir, bytes); !r) return r;
  return WriteFats();
}

// Changes one attribute bit and writes the folder back. No cluster is taken or freed, so the FAT
// is not written, and the entry's times stay.
VolumeFileResult StationFat::SetHidden(const VolumeFileName& name, bool hidden) {
  Dir dir;
  std::vector<uint8_t> bytes;
  std::string shortName;
  if (auto r = Parent(name, &dir, &bytes, &shortName); !r) return r;
  Found found;
  if (!FindEntry(bytes, shortName, &found)) return VolumeFileError(VolumeFileCode::NotFound, name.back() + ": not there");
  uint8_t& attributes = bytes[found.offset + kEntryAttributes];
  attributes = hidden ? (attributes | station_fat::kAttrHidden) : (attributes & ~station_fat::kAttrHidden);
  return WriteDir(dir, bytes);
}

}  // namespace zql::flashsim
