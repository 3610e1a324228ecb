/*
 * Lays out an empty FAT12, FAT16 or FAT32 volume in memory, or loads a FAT12 or FAT16 one from a
 * disk, adds files and folders, and hands out the resulting image or runs of its sectors.
 * Directory and boot sectors live in a sparse sector store and the FAT in an array of its own,
 * while files added by path are only recorded as runs and read from their source when the image is
 * read. Reading therefore overlays three layers: store, FAT copies, file runs. Adding a file
 * checks the name, finds directory slots, allocates clusters and writes the directory entry last,
 * so a failed step leaves no entry behind. Geometry has to be settled before any FAT or directory
 * access, because sector positions and table sizes follow from it.
 */
#include "fat/fat_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>

#include "platform/bytes.h"

namespace zql::fat {

namespace {

// Entry point of the boot code, as loaded by the firmware.
constexpr uint16_t kLoadAddress = 0x7C00;
constexpr char kNoSystemMessage[] = "This disk holds no operating system.\r\nPress a key to restart.\r\n";
// INT 18h, two bytes long like the jump that opens the boot program, so the one can replace the
// other without moving the code behind it.
constexpr uint8_t kInt18[2] = {0xCD, 0x18};
// The older family's readers know a partition table by this text in its boot code.
constexpr char kTableTextMessage[] =
    "Invalid partition table or no operating system on this disk.\r\nPress a key to restart.\r\n";

// Prints the message through the video service, waits for a key and asks the firmware to boot
// again. The first instruction (a two-byte jump to the next one) is where INT 18h goes on a
// volume that is not bootable. `base` is the load address of the first byte.
void PutBootProgram(uint8_t* p, size_t room, uint16_t base, const char* message = kNoSystemMessage) {
  // The relative jumps depend on these exact lengths: "next" is byte 16 and "done" byte 30, and
  // the whole program takes 38 bytes. An instruction added or removed between a jump and its
  // target needs that jump's displacement changed as well.
  static constexpr uint8_t kCode[] = {
      0xEB, 0x00,              // jmp +0 (INT 18h when not bootable)
      0xFA,                    // cli
      0x31, 0xC0,              // xor ax, ax
      0x8E, 0xD8,              // mov ds, ax
      0x8E, 0xD0,              // mov ss, ax
      0xBC, 0x00, 0x7C,        // mov sp, 0x7C00
      0xFB,                    // sti
      0xBE, 0x00, 0x00,        // mov si, message (patched)
      0xAC,                    // next: lodsb
      0x84, 0xC0,              // test al, al
      0x74, 0x09,              // jz done
      0xB4, 0x0E,              // mov ah, 0x0E
      0xBB, 0x07, 0x00,        // mov bx, 7
      0xCD, 0x10,              // int 0x10
      0xEB, 0xF2,              // jmp next
      0x31, 0xC0,              // done: xor ax, ax
      0xCD, 0x16,              // int 0x16
      0xCD, 0x19,              // int 0x19
      0xEB, 0xFE,              // jmp $
  };
  // The opcode of "mov si" is byte 13, so its 16-bit operand is bytes 14 and 15. Code inserted
  // before it moves this position too.
  constexpr size_t kMessageAddressField = 14;
  // Both sizes include the terminating zero, which the print loop needs to stop. The table text
  // has the tighter limit, so that it ends before the part of the older record that stays blank.
  static_assert(sizeof kCode + sizeof kNoSystemMessage <= mbr::kBootCodeLength);
  static_assert(sizeof kCode + sizeof kTableTextMessage <= kOlderMbrBlankFrom);
  // Clears the whole room, not just what the program covers, so nothing else may be placed in this
  // area before the call.
  std::memset(p, 0, room);
  std::memcpy(p, kCode, sizeof kCode);
  // The program sets DS to zero, so SI takes an absolute address: for a base of 0x7C00 the message
  // starts 38 bytes on, at 0x7C26.
  PutLe16(p + kMessageAddressField, static_cast<uint16_t>(base + sizeof kCode));
  std::memcpy(p + sizeof kCode, message, std::strlen(message) + 1);
}

}  // namespace

// Packs a cylinder, head and sector address into three bytes: the head, then the sector in six
// bits with cylinder bits 8 and 9 above it, then the low eight cylinder bits. Cylinder 700 (0x2BC)
// with sector 63 gives 0xBF and 0xBC. Cylinders beyond the limit are held at it, since larger
// values would lose their high bits and name a different place.
void PutChs(uint8_t* p, uint32_t cylinder, uint32_t head, uint32_t sector) {
  cylinder = std::min(cylinder, mbr::kMaxCylinder);
  p[0] = static_cast<uint8_t>(head);
  p[1] = static_cast<uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(cylinder);
}

// Fills only the boot code area; the disk signature, partition entries and end signature remain
// the caller's to write, as BuildMbr does afterwards.
void PutMbrBootCode(uint8_t* sector) {
  PutBootProgram(sector + mbr::kBootCode, mbr::kBootCodeLength, kLoadAddress + mbr::kBootCode);
}

// The same program as PutMbrBootCode in the same place, with the partition table text as its
// message.
void PutOlderMbrBootCode(uint8_t* sector) {
  PutBootProgram(sector + mbr::kBootCode, mbr::kBootCodeLength, kLoadAddress + mbr::kBootCode, kTableTextMessage);
}

// The code area starts at a different offset on FAT32, whose boot sector has more fields before
// it. The base passed on includes that offset, otherwise the message address would be wrong.
void PutVolumeBootCode(uint8_t* bootSector, bool fat32, bool bootable) {
  size_t at = fat32 ? bs::kBootCode32 : bs::kBootCode16;
  size_t room = fat32 ? bs::kBootCodeLength32 : bs::kBootCodeLength16;
  PutBootProgram(bootSector + at, room, static_cast<uint16_t>(kLoadAddress + at));
  // The first instruction only jumps to the next one, so overwriting it loses nothing and the
  // message program behind it stays whole.
  if (!bootable) std::memcpy(bootSector + at, kInt18, sizeof kInt18);
}

// Rotates the running sum right by one bit and adds the next byte, modulo 256. For a name starting
// "AB" the sum is 0x41 after the first byte, rotates to 0xA0 and becomes 0xE2 with the second.
// Long-name entries carry it, and ReadDirectory uses it to tell whether they belong to the short
// entry that follows.
uint8_t ShortNameChecksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

namespace {

// A directory holds at most this many entries (the FAT32 root grows up to it).
constexpr uint32_t kMaxDirectoryEntries = 65536;
// Punctuation that AliasChar carries over into a generated short name. FitsShortName is stricter,
// so a name containing one of these is still stored with long-name entries.
constexpr const char* kShortNameSpecials = "!#$%&'()-@^_`{}~";
// Both dot names are plain 11-byte fields without a terminating zero, to be copied by length and
// not handled as strings.
constexpr const char kDotName[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr const char kDotDotName[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// With six digits the tail "~999999" takes seven of the eight characters, which leaves one for the
// name itself.
constexpr uint32_t kAliasMaxTail = 999999;

// Text longer than the field is cut and shorter text is filled up with spaces, never with zeros,
// as FAT name fields require.
void PutPadded(uint8_t* p, std::string_view text, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// UTF-8 to UTF-16; false on a malformed sequence.
bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
  // The output is built up while the input is checked, so after a false return it may hold the
  // part decoded so far and must not be used.
  out.clear();
  size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<uint8_t>(in[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // The last byte of the sequence is at i + extra, so a sequence cut off by the end of the text
    // is refused before anything past it is read.
    if (i + extra >= in.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto c = static_cast<uint8_t>(in[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length. It refuses overlong forms: the bytes C0 AF
    // decode to 0x2F, which is below 0x80 and belongs in one byte. Surrogate values and anything
    // above 0x10FFFF are refused with them.
    static constexpr uint32_t kMinForLength[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two halves of ten. U+1F600 leaves
      // 0xF600, which gives 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

// Folds a to z only. Names that differ in the case of an accented letter count as different.
char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool SameNameIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// "NAME    EXT" -> "NAME.EXT"
std::u16string ShortDisplayName(const uint8_t* name11) {
  // The first space ends each part, and the dot appears only when there is an extension. Bytes are
  // widened one to one, without any code page conversion.
  std::u16string out;
  for (int i = 0; i < 8 && name11[i] != ' '; ++i) out.push_back(name11[i]);
  if (name11[8] != ' ') {
    out.push_back(u'.');
    for (int i = 8; i < 11 && name11[i] != ' '; ++i) out.push_back(name11[i]);
  }
  return out;
}

// A name stored as it stands: one optional dot that neither leads nor ends it, 1-8 characters
// before it and at most 3 after, each a digit, an upper-case letter or '@'.
bool FitsShortName(std::string_view name, uint8_t* name11) {
  // The output field is written only after every test has passed, so a false return leaves it
  // untouched. Lower-case letters fail: "README.TXT" is stored as it stands, "readme.txt" needs
  // long-name entries. Without a dot, the base is the whole name.
  size_t dot = name.find('.');
  if (dot != std::string_view::npos && name.find('.', dot + 1) != std::string_view::npos) return false;
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  // A trailing dot has no place in the 11-byte field and would be lost, so such a name goes the
  // long-name way.
  if (dot != std::string_view::npos && ext.empty()) return false;
  for (char c : name) {
    if (c == '.') continue;
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '@';
    if (!ok) return false;
  }
  PutPadded(name11, base, 8);
  PutPadded(name11 + 8, ext, 3);
  return true;
}

// One character of a generated short name: upper-cased when a letter, '_' when a short name
// cannot hold it.
char AliasChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char>(c - u'a' + 'A');
  if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return static_cast<char>(c);
  if (c < 0x80 && std::strchr(kShortNameSpecials, static_cast<char>(c)) != nullptr) return static_cast<char>(c);
  return '_';
}

// The limit counts characters kept, not characters looked at: "My Report 2024" with a limit of 8
// gives "MYREPORT". The first half of a surrogate pair has already become '_', so a character
// outside the basic plane costs one place, not two.
std::string AliasPart(std::u16string_view part, size_t limit) {
  std::string out;
  for (size_t i = 0; i < part.size() && out.size() < limit; ++i) {
    char16_t c = part[i];
    if (c == u' ' || c == u'.') continue;
    if (c >= 0xDC00 && c <= 0xDFFF) continue;  // second half of a pair already stood for
    out.push_back(AliasChar(c));
  }
  return out;
}

// Converts to local time, as FAT stamps carry no zone. The C structure counts years from 1900 and
// months from 0, hence the two additions.
void LocalStamp(time_t t, DosStamp& stamp) {
  std::tm tm{};
  localtime_r(&t, &tm);
  stamp = MakeDosStamp(platform::LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                           tm.tm_sec, 0, tm.tm_wday});
}

// Returns the first free cluster numbered above "after", and never one below 2, where the data
// clusters begin. It does not wrap round to the start; AllocateChain makes a second call for that.
// The 64-bit counter keeps after + 1 from wrapping to zero at the top of the range.
template <typename V>
uint32_t ScanForFree(const V& volume, uint32_t after, uint32_t maxCluster) {
  for (uint64_t c = std::max<uint64_t>(uint64_t{after} + 1, 2); c <= maxCluster; ++c) {
    if (volume.GetFatEntry(static_cast<uint32_t>(c)) == 0) return static_cast<uint32_t>(c);
  }
  return volume.NoFreeCluster();
}

// How a volume of one width lays out its sectors: the numbers its boot sector carries, the data
// clusters a host counts from them, and the clusters allocation may use.
struct VolumeGeometry {
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  // Sectors of one FAT copy, not of both.
  uint32_t sectorsPerFat = 0;
  // What a host computes from the boot sector. This count, not the type name written there,
  // decides which width the volume is read as.
  uint64_t dataClusters = 0;
  // At most dataClusters, and lower where the FAT has too few entries or the width's highest
  // cluster number comes first.
  uint32_t usableClusters = 0;
};

// False when the sectors cannot hold a volume of that width.
bool LayOutVolume(FatType type, uint32_t volumeSectors, VolumeGeometry& g) {
  g = VolumeGeometry{};
  uint64_t v = volumeSectors;
  uint32_t rootSectors = 0;
  uint64_t clusterEstimate = 0;
  if (type == kFat32) {
    // Besides refusing tiny volumes, this keeps the subtractions below from going under zero: five
    // sectors are 2560 bytes, more than the 2046 taken off the estimate.
    if (v <= kReservedSectors32 + 4) return false;
    // With 512-byte sectors the steps lie at 8, 16 and 32 GB, and clusters grow from 4 KB to 32
    // KB.
    g.sectorsPerCluster = v < 0x1000000 ? 8 : v < 0x2000000 ? 16 : v < 0x4000000 ? 32 : 64;
    g.reservedSectors = kReservedSectors32;
    // One FAT sector holds 128 four-byte entries, so with 8 sectors per cluster it describes 1024
    // data sectors. The next line divides by one more than that, to make room for the FAT sector
    // itself, and rounds up: 1,024,000 sectors after the reserved ones give 1000.
    uint64_t perFatSector = uint64_t{g.sectorsPerCluster} * 128;
    g.sectorsPerFat = static_cast<uint32_t>((v - kReservedSectors32 + perFatSector) / (perFatSector + 1));
    clusterEstimate = ((v - kReservedSectors32) * kSectorSize - 2046) / (g.sectorsPerCluster * kSectorSize + 8);
  } else {
    if (v <= kReservedSectors1216 + 4) return false;
    // 2048 sectors make a megabyte, and the remainder is dropped. A volume of 409,600 sectors
    // counts as 200 MB and, as FAT16, gets 8 sectors per cluster.
    uint64_t megabytes = v >> 11;
    if (type == kFat12) {
      g.sectorsPerCluster = megabytes <= 1 ? 2 : 8;
    } else {
      g.sectorsPerCluster = megabytes <= 127 ? 4 : megabytes <= 255 ? 8 : megabytes <= 511 ? 16 : megabytes <= 1023 ? 32 : 64;
    }
    g.reservedSectors = kReservedSectors1216;
    uint32_t perCluster = type == kFat12 ? 3 : 4;  // bytes both FATs spend on one cluster
    // A first estimate of the clusters, from which the FAT is sized; what can really be
    // allocated is worked out from the finished layout below.
    clusterEstimate = ((v - 1) * kSectorSize - 2046) / (g.sectorsPerCluster * kSectorSize + perCluster);
    // perCluster covers both copies, so dividing by 1024 bytes, one sector in each copy, gives the
    // size of one. FAT16 with an estimate of 60,000 clusters needs 240,000 bytes and gets 235
    // sectors, which hold 60,160 entries.
    g.sectorsPerFat = static_cast<uint32_t>((perCluster * clusterEstimate + 1022) / 1024);
    rootSectors = kRootSectors1216;
  }
  if (clusterEstimate == 0 || g.sectorsPerFat == 0) return false;

  // Sized from the estimate, the FAT can fall a few entries short of the data clusters the boot
  // sector describes (and the two reserved entries before them), and hosts refuse such a volume:
  // it then grows a sector at a time, each taking two sectors from the data area.
  uint64_t bits = type == kFat12 ? 12 : type == kFat16 ? 16 : 32;
  uint64_t fatEntries = 0;
  for (;;) {
    // Counted from the start of the volume, without the partition offset. It is worked out again
    // in each round, because a larger FAT moves the data area back and can cost a cluster.
    uint64_t dataStart = uint64_t{g.reservedSectors} + uint64_t{kFatCount} * g.sectorsPerFat + rootSectors;
    // The loop ends here when the growing FAT leaves no room for even one cluster.
    if (dataStart + g.sectorsPerCluster > v) return false;
    g.dataClusters = (v - dataStart) / g.sectorsPerCluster;
    fatEntries = uint64_t{g.sectorsPerFat} * kSectorSize * 8 / bits;
    // A FAT16 table of two sectors has 512 entries and serves up to 510 clusters; with 511 it has
    // to grow to a third sector. FAT12 entries are counted in bits because they do not fill whole
    // bytes.
    if (fatEntries >= g.dataClusters + 2) break;
    ++g.sectorsPerFat;
  }

  // What can really be allocated: the clusters that lie inside the volume after the reserved
  // sectors, both FATs and the root directory, and whose numbers stay clear of the width's
  // reserved values.
  uint64_t widthLimit = type == kFat12 ? kFat12MaxClusters : type == kFat16 ? kFat16MaxClusters : kFat32MaxClusters;
  // The two entries taken off are numbers 0 and 1, which stand for no cluster. The loop above
  // guarantees at least that many, so the subtraction cannot go below zero.
  uint64_t usable = std::min({g.dataClusters, fatEntries - 2, widthLimit});
  if (usable == 0) return false;
  g.usableClusters = static_cast<uint32_t>(usable);
  return true;
}

// Behind a master boot record the partition ends on the last whole cylinder, and the volume is
// exactly the partition: a boot sector that claimed more would reach past it. 0 when not even
// one cylinder fits.
uint32_t VolumeSectorsOf(uint32_t totalSectors, bool mbr) {
  // Without a partition table the volume takes the whole area, including sectors that do not fill
  // a cylinder.
  if (!mbr) return totalSectors;
  constexpr uint32_t kCylinder = FatVolume::kMbrHeads * FatVolume::kMbrSectorsPerTrack;
  uint32_t cylinders = totalSectors / kCylinder;
  // Whole cylinders less the sectors before the partition, so that partition start plus length is
  // an exact multiple of a cylinder. BuildMbr depends on this when it derives the last cylinder.
  return cylinders == 0 ? 0 : cylinders * kCylinder - FatVolume::kMbrVolumeStart;
}

}  // namespace

DosStamp MakeDosStamp(const platform::LocalTime& t) {
  // Dates outside what the fields hold are pinned to their ends.
  platform::LocalTime c = t;
  // The year field has seven bits counted from 1980, so it ends at 2107. The whole stamp is
  // replaced, not only the year, so an earlier date becomes midnight on 1 January 1980.
  if (c.year < 1980) c = platform::LocalTime{1980, 1, 1, 0, 0, 0, 0, 0};
  if (c.year > 2107) c = platform::LocalTime{2107, 12, 31, 23, 59, 58, 0, 0};
  DosStamp s;
  // Hours start at bit 11, minutes at bit 5, and seconds are stored halved, so an odd second is
  // lost. 13:45:30 gives 26624 + 1440 + 15 = 0x6DAF.
  s.time = static_cast<uint16_t>(c.hour * 2048 + c.minute * 32 + c.second / 2);
  // 15 March 2024 gives 44 * 512 + 3 * 32 + 15 = 0x586F.
  s.date = static_cast<uint16_t>((c.year - 1980) * 512 + c.month * 32 + c.day);
  return s;
}

// ---------------------------------------------------------------------------------------------
// SectorStore

bool SectorStore::Write(uint32_t sector, const uint8_t* data, uint32_t count) {
  // Computed in 64 bits so that a range running past the last 32-bit sector number is refused
  // instead of wrapping round to the start.
  const uint64_t end = uint64_t{sector} + count;
  if (end > UINT32_MAX) return false;
  static constexpr std::array<uint8_t, kSectorSize> kZeros{};
  try {
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* from = data + size_t{i} * kSectorSize;
      auto it = sectors_.find(sector + i);
      // A sector already held is overwritten even with zeros, or its old content would show
      // through. A sector not held is stored only if it has content, since Read supplies zeros for
      // the missing ones.
      if (it != sectors_.end()) {
        std::memcpy(it->second.data(), from, kSectorSize);
      } else if (std::memcmp(from, kZeros.data(), kSectorSize) != 0) {
        std::memcpy(sectors_[sector + i].data(), from, kSectorSize);
      }
    }
  } catch (const std::bad_alloc&) {
    // Sectors copied before memory ran out stay in the store; the caller has to give up whatever
    // they belonged to.
    return false;
  }
  // All-zero sectors leave no trace in the map, so the extent of the image is kept separately.
  Reach(static_cast<uint32_t>(end));
  return true;
}

void SectorStore::Read(uint32_t sector, uint8_t* data, uint32_t count) const {
  // Starts from zeros and copies over only the sectors held, found by walking the map from the
  // first one in range. A long empty stretch therefore costs no lookup for each sector.
  std::memset(data, 0, size_t{count} * kSectorSize);
  const uint64_t end = uint64_t{sector} + count;
  for (auto it = sectors_.lower_bound(sector); it != sectors_.end() && it->first < end; ++it) {
    std::memcpy(data + size_t{it->first - sector} * kSectorSize, it->second.data(), kSectorSize);
  }
}

// Rounds the highest sector reached up to the next multiple of the granule. FatImageBuilder::Size
// then caps the result at the area the image was built for.
uint64_t SectorStore::ImageBytes() const {
  uint64_t sectors = (uint64_t{highestEnd_} + kSizeGranule - 1) / kSizeGranule * kSizeGranule;
  return sectors * kSectorSize;
}

// ---------------------------------------------------------------------------------------------
// Width-specific FAT access

uint32_t Fat12Volume::FindFreeCluster(uint32_t after) const { return ScanForFree(*this, after, maxCluster_); }

// Two 12-bit entries share three bytes, so entry n starts at byte n * 1.5 rounded down. Entries 4
// and 5 start at bytes 6 and 7: the even one is the low 12 bits of its word, the odd one the high
// 12. An entry beyond the table reads as end of chain, which stops chain walks and never looks
// free.
uint32_t Fat12Volume::GetFatEntry(uint32_t n) const {
  size_t at = size_t{n} + n / 2;
  if (at + 1 >= fat_.size()) return EndOfChainMark();
  uint16_t word = GetLe16(fat_.data() + at);
  return (n & 1) ? word >> 4 : word & 0xFFF;
}

// The word also contains four bits of the neighbouring entry, which are kept. Entry 341 starts at
// byte 511 and crosses into the next sector; this works because the FAT is one continuous array. A
// number beyond the table is ignored.
void Fat12Volume::SetFatEntry(uint32_t n, uint32_t value) {
  size_t at = size_t{n} + n / 2;
  if (at + 1 >= fat_.size()) return;
  uint16_t word = GetLe16(fat_.data() + at);
  value &= 0xFFF;
  word = (n & 1) ? static_cast<uint16_t>((word & 0x000F) | (value << 4))
                 : static_cast<uint16_t>((word & 0xF000) | value);
  PutLe16(fat_.data() + at, word);
}

// Cluster numbering starts at 2, so cluster 2 is the first one behind the root directory. The
// result counts from the start of the image, as the first FAT sector already includes the
// partition offset. Numbers below 2 must not be passed, since the unsigned subtraction would wrap.
uint32_t Fat12Volume::ClusterToSector(uint32_t n) const {
  return FirstFatSector() + kFatCount * SectorsPerFat() + kRootSectors1216 + (n - 2) * SectorsPerCluster();
}

uint32_t Fat16Volume::FindFreeCluster(uint32_t after) const { return ScanForFree(*this, after, maxCluster_); }

// As in the FAT12 version, a number beyond the table reads as end of chain, so callers need no
// range check of their own.
uint32_t Fat16Volume::GetFatEntry(uint32_t n) const {
  size_t at = size_t{n} * 2;
  if (at + 2 > fat_.size()) return EndOfChainMark();
  return GetLe16(fat_.data() + at);
}

void Fat16Volume::SetFatEntry(uint32_t n, uint32_t value) {
  size_t at = size_t{n} * 2;
  if (at + 2 > fat_.size()) return;
  PutLe16(fat_.data() + at, static_cast<uint16_t>(value));
}

// The fixed root directory lies between the second FAT and cluster 2, just as on FAT12.
uint32_t Fat16Volume::ClusterToSector(uint32_t n) const {
  return FirstFatSector() + kFatCount * SectorsPerFat() + kRootSectors1216 + (n - 2) * SectorsPerCluster();
}

uint32_t Fat32Volume::FindFreeCluster(uint32_t after) const { return ScanForFree(*this, after, maxCluster_); }

// The top bits of an entry are reserved and do not belong to the cluster number, so they are
// masked off before callers compare the value with zero or an end mark.
uint32_t Fat32Volume::GetFatEntry(uint32_t n) const {
  size_t at = size_t{n} * 4;
  if (at + 4 > fat_.size()) return EndOfChainMark();
  return GetLe32(fat_.data() + at) & kEntryMask;
}

// Keeps the reserved top bits as they were and replaces only the part under the mask.
void Fat32Volume::SetFatEntry(uint32_t n, uint32_t value) {
  size_t at = size_t{n} * 4;
  if (at + 4 > fat_.size()) return;
  uint32_t reserved = GetLe32(fat_.data() + at) & ~kEntryMask;
  PutLe32(fat_.data() + at, reserved | (value & kEntryMask));
}

// There is no fixed root area on FAT32: cluster 2 follows the second FAT directly, and the root
// directory is itself a chain of clusters.
uint32_t Fat32Volume::ClusterToSector(uint32_t n) const {
  return FirstFatSector() + kFatCount * SectorsPerFat() + (n - 2) * SectorsPerCluster();
}

// ---------------------------------------------------------------------------------------------
// FatVolume: construction

FatVolume::FatVolume(FatType type, const FatVolumeOptions& options)
    : type_(type), totalSectors_(options.totalSectors), mbr_(options.mbr) {}

// Builds after construction, not in the constructor, because building calls the width's own FAT
// access, which the base constructor could not reach. Returns null for a type that is no width,
// for an area that cannot hold the volume and when memory runs out. The caller owns the result.
std::unique_ptr<FatVolume> FatVolume::Create(FatType type, const FatVolumeOptions& options) {
  std::unique_ptr<FatVolume> volume;
  try {
    switch (type) {
      case kFat12: volume = std::make_unique<Fat12Volume>(options); break;
      case kFat16: volume = std::make_unique<Fat16Volume>(options); break;
      case kFat32: volume = std::make_unique<Fat32Volume>(options); break;
      default: return nullptr;
    }
    if (!volume->Build(options)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return volume;
}

// The partition offset must be set before this call, since the first FAT sector is derived from it
// here.
bool FatVolume::BuildGeometry(uint32_t volumeSectors) {
  VolumeGeometry g;
  if (!LayOutVolume(type_, volumeSectors, g)) return false;
  volumeSectors_ = volumeSectors;
  sectorsPerCluster_ = g.sectorsPerCluster;
  reservedSectors_ = g.reservedSectors;
  sectorsPerFat_ = g.sectorsPerFat;
  firstFat_ = volumeStart_ + reservedSectors_;
  clusterCount_ = g.usableClusters;
  // Numbers run from 2, so 100 clusters are numbered 2 to 101.
  maxCluster_ = clusterCount_ + 1;
  // One table serves both copies on the disk; ReadImage lays it over each of them.
  fat_.assign(size_t{sectorsPerFat_} * kSectorSize, 0);
  return true;
}

// Fills the boot sector, and the information sector only on FAT32; for the other widths that
// buffer is left uninitialised and must not be written out. Geometry must already be set.
void FatVolume::BuildBootSectors(const FatVolumeOptions& options, uint8_t* boot, uint8_t* fsInfo) {
  std::memset(boot, 0, kSectorSize);
  bool fat32 = type_ == kFat32;
  static constexpr uint8_t kJump16[3] = {0xEB, 0x3E, 0x90};
  static constexpr uint8_t kJump32[3] = {0xEB, 0x58, 0x90};
  std::memcpy(boot + bs::kJump, fat32 ? kJump32 : kJump16, 3);
  PutPadded(boot + bs::kOemName, fat::kOemName, kOemNameLength);
  PutLe16(boot + bs::kBytesPerSector, kSectorSize);
  boot[bs::kSectorsPerCluster] = static_cast<uint8_t>(sectorsPerCluster_);
  PutLe16(boot + bs::kReservedSectors, static_cast<uint16_t>(reservedSectors_));
  boot[bs::kFatCount] = kFatCount;
  PutLe16(boot + bs::kRootEntries, fat32 ? 0 : kRootEntries1216);
  // The 16-bit count is used only below 65,536 sectors. A FAT16 volume of exactly that size gets 0
  // here, which sends readers to the 32-bit count below.
  PutLe16(boot + bs::kTotalSectors16, (!fat32 && volumeSectors_ < 0x10000) ? static_cast<uint16_t>(volumeSectors_) : 0);
  boot[bs::kMedia] = kMedia;
  PutLe16(boot + bs::kFatSize16, fat32 ? 0 : static_cast<uint16_t>(sectorsPerFat_));
  PutLe16(boot + bs::kSectorsPerTrack, kMbrSectorsPerTrack);
  PutLe16(boot + bs::kHeads, kMbrHeads);
  PutLe32(boot + bs::kHiddenSectors, mbr_ ? kMbrVolumeStart : 0);
  PutLe32(boot + bs::kTotalSectors32, volumeSectors_);

  uint8_t serial[4];
  // Drawn anew for each volume, so two images built from the same input are not byte for byte
  // equal.
  platform::GetRandom().FillSecure(serial);
  // An empty label still needs a text in this field, though no label entry is then made in the
  // root directory. Longer labels are cut, and their case is kept.
  std::string_view label = options.label.empty() ? std::string_view(kNoLabel) : std::string_view(options.label);
  label = label.substr(0, kLabelLength);
  if (fat32) {
    PutLe32(boot + bs::kFatSize32, sectorsPerFat_);
    PutLe16(boot + bs::kExtFlags32, 0);
    PutLe16(boot + bs::kVersion32, 0);
    PutLe32(boot + bs::kRootCluster32, kRootCluster32);
    PutLe16(boot + bs::kFsInfoSector32, kFsInfoSector);
    PutLe16(boot + bs::kBackupBoot32, kBackupBootSector);
    boot[bs::kDriveNumber32] = 0;
    // This mark tells hosts that the serial number, label and type name after it are valid.
    boot[bs::kBootSignature32] = kExtendedBootSignature;
    std::memcpy(boot + bs::kSerial32, serial, 4);
    PutPadded(boot + bs::kLabel32, label, kLabelLength);
    PutPadded(boot + bs::kTypeName32, "FAT32", kTypeNameLength);
  } else {
    boot[bs::kDriveNumber16] = 0;
    boot[bs::kBootSignature16] = kExtendedBootSignature;
    std::memcpy(boot + bs::kSerial16, serial, 4);
    PutPadded(boot + bs::kLabel16, label, kLabelLength);
    PutPadded(boot + bs::kTypeName16, type_ == kFat12 ? "FAT12" : "FAT16", kTypeNameLength);
  }
  PutVolumeBootCode(boot, fat32, options.bootable);
  boot[kSignatureOffset] = kSignature0;
  boot[kSignatureOffset + 1] = kSignature1;

  if (fat32) {
    std::memset(fsInfo, 0, kSectorSize);
    std::memcpy(fsInfo + fsinfo::kLeadSignature, "RRaA", 4);
    std::memcpy(fsInfo + fsinfo::kStructSignature, "rrAa", 4);
    // Marking the count as unknown makes hosts count for themselves, so this sector need not be
    // updated as files are added.
    PutLe32(fsInfo + fsinfo::kFreeCount, fsinfo::kUnknownFreeCount);
    PutLe32(fsInfo + fsinfo::kNextFree, fsinfo::kFirstNextFree);
    fsInfo[kSignatureOffset] = kSignature0;
    fsInfo[kSignatureOffset + 1] = kSignature1;
  }
}

void FatVolume::BuildMbr(const FatVolumeOptions& options, uint32_t partitionSectors, uint8_t* sector) {
  std::memset(sector, 0, kSectorSize);
  PutMbrBootCode(sector);
  uint8_t signature[4];
  platform::GetRandom().FillSecure(signature);
  std::memcpy(sector + mbr::kDiskSignature, signature, 4);
  uint8_t* entry = sector + mbr::kPartition0;
  entry[mbr::kBootFlag] = options.bootable ? mbr::kActive : 0;
  // Cylinder 0, head 1, sector 1: the start of the second track. Sectors count from 1, cylinders
  // and heads from 0.
  PutChs(entry + mbr::kStartChs, 0, 1, 1);
  entry[mbr::kType] = type_ == kFat12 ? mbr::kTypeFat12 : type_ == kFat16 ? mbr::kTypeFat16 : mbr::kTypeFat32;
  // The division is exact because VolumeSectorsOf ended the partition on a whole cylinder. Ten
  // cylinders give 9 as the last one; on larger disks PutChs holds the value at its limit.
  uint32_t lastCylinder = (kMbrVolumeStart + partitionSectors) / (kMbrHeads * kMbrSectorsPerTrack) - 1;
  PutChs(entry + mbr::kEndChs, lastCylinder, kMbrHeads - 1, kMbrSectorsPerTrack);
  PutLe32(entry + mbr::kStartLba, kMbrVolumeStart);
  PutLe32(entry + mbr::kSectors, partitionSectors);
  sector[kSignatureOffset] = kSignature0;
  sector[kSignatureOffset + 1] = kSignature1;
}

// On a volume opened from a disk, the sectors written are also noted, since only those go back. A
// new volume needs no such list: NeededRuns works out its sectors from the layout. If noting
// fails, the data is already in the store although the result is false.
bool FatVolume::WriteSectors(uint32_t sector, const uint8_t* data, uint32_t count) {
  if (!store_.Write(sector, data, count)) return false;
  if (opened_) {
    try {
      for (uint32_t i = 0; i < count; ++i) written_.insert(sector + i);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return true;
}

bool FatVolume::Build(const FatVolumeOptions& options) {
  uint32_t volumeSectors = VolumeSectorsOf(totalSectors_, mbr_);
  if (volumeSectors == 0) return false;
  // Has to come before the geometry, which turns offsets within the volume into sector numbers of
  // the image.
  if (mbr_) volumeStart_ = kMbrVolumeStart;
  if (!BuildGeometry(volumeSectors)) return false;

  uint8_t boot[kSectorSize];
  uint8_t fsInfo[kSectorSize];
  BuildBootSectors(options, boot, fsInfo);

  // The image reaches past the formatter's area however empty the volume stays. A fresh store
  // holds nothing, so its sectors there read as zeros without a buffer of zeros written in.
  uint64_t volumeEnd = uint64_t{volumeStart_} + volumeSectors_;
  uint32_t rootSectors = type_ == kFat32 ? sectorsPerCluster_ : kRootSectors1216;
  uint64_t clearEnd = uint64_t{firstFat_} + uint64_t{kFatCount} * sectorsPerFat_ + 32 + rootSectors;
  // Held at the end of the volume, since on a very small one the computed area could reach past
  // it.
  store_.Reach(static_cast<uint32_t>(std::min(clearEnd, volumeEnd)));

  if (mbr_) {
    uint8_t sector[kSectorSize];
    BuildMbr(options, volumeSectors_, sector);
    WriteSectors(0, sector, 1);
  }
  if (type_ == kFat32) {
    // FAT32 keeps three boot sectors; the third carries nothing but the end signature. The loop
    // writes the group at the start of the volume and again at the backup position named in the
    // boot sector.
    uint8_t third[kSectorSize] = {};
    third[kSignatureOffset] = kSignature0;
    third[kSignatureOffset + 1] = kSignature1;
    for (uint32_t copy : {0u, uint32_t{kBackupBootSector}}) {
      WriteSectors(volumeStart_ + copy, boot, 1);
      WriteSectors(volumeStart_ + copy + 1, fsInfo, 1);
      WriteSectors(volumeStart_ + copy + 2, third, 1);
    }
  } else {
    WriteSectors(volumeStart_, boot, 1);
    if (mbr_ && options.bootable) {
      // A second boot sector one track earlier for firmware that reads the disk with 32 sectors
      // per track; it reaches the same FATs through 31 more reserved sectors.
      constexpr uint32_t kShortTrackStart = 32;
      uint8_t copy[kSectorSize];
      std::memcpy(copy, boot, kSectorSize);
      PutLe16(copy + bs::kReservedSectors, static_cast<uint16_t>(reservedSectors_ + kMbrVolumeStart - kShortTrackStart));
      PutLe32(copy + bs::kHiddenSectors, kShortTrackStart);
      PutLe16(copy + bs::kSectorsPerTrack, kShortTrackStart);
      WriteSectors(kShortTrackStart, copy, 1);
    }
  }

  // Zero stands for the root directory on every width, including FAT32, where DirectorySectors
  // turns it into the root's first cluster.
  currentDir_ = 0;
  if (type_ == kFat12) {
    // The first entry repeats the media byte of the boot sector under set bits, and the second is
    // an end mark. Neither describes a cluster.
    SetFatEntry(0, 0xF00 | kMedia);
    SetFatEntry(1, 0xFFF);
    freeClusters_ = clusterCount_;
  } else if (type_ == kFat16) {
    SetFatEntry(0, 0xFF00 | kMedia);
    SetFatEntry(1, 0xFFFF);
    freeClusters_ = clusterCount_;
  } else {
    // Written directly because SetFatEntry would keep the reserved top bits of the freshly zeroed
    // table, and entry 0 needs them set. The third entry ends the chain of the root directory,
    // which starts out one cluster long.
    PutLe32(fat_.data(), 0xFFFFFF00u | kMedia);
    PutLe32(fat_.data() + 4, Fat32Volume::kEntryMask);
    PutLe32(fat_.data() + 8, Fat32Volume::kEntryMask);
      // The root directory already occupies one cluster, so one fewer is free and the search
      // begins behind it.
      freeClusters_ = clusterCount_ - 1;
    nextFreeHint_ = kRootCluster32 + 1;
  }

  // Comes after the FAT entries, because on FAT32 finding the first root sector means walking the
  // root's chain.
  if (!options.label.empty()) {
    uint8_t entry[kDirEntrySize] = {};
    PutPadded(entry + dir::kName, std::string_view(options.label).substr(0, kLabelLength), kLabelLength);
    entry[dir::kAttribute] = dir::kAttrVolumeLabel;
    DosStamp now = MakeDosStamp(platform::GetClock().Now());
    PutLe16(entry + dir::kWriteTime, now.time);
    PutLe16(entry + dir::kWriteDate, now.date);
    PutEntry(Slot{DirectorySectors(0).front(), 0}, entry);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// FatVolume: a volume a disk already holds

namespace {

// What is read of a disk in one go.
constexpr uint32_t kOpenReadSectors = 64;

// Splits a read so that no single call asks for more than the limit: 150 sectors become 64, 64 and
// 22. It stops at the first refusal, and the buffer is then only partly filled.
bool ReadPieces(const SectorReadFn& read, uint32_t lba, uint32_t count, uint8_t* out) {
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(kOpenReadSectors, count - done);
    if (!read(lba + done, n, out + size_t{done} * kSectorSize)) return false;
    done += n;
  }
  return true;
}

// Zero is not accepted, which also protects the division by the cluster size in Open.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

// Reads the boot sector to find the width, then lets Load check the rest and read the volume.
// Returns null for FAT32, for values that make no sense and for a failed read. Nothing is written
// to the disk.
std::unique_ptr<FatVolume> FatVolume::Open(uint32_t volumeStart, uint32_t diskSectors, const SectorReadFn& read) {
  if (!read || volumeStart >= diskSectors) return nullptr;
  uint8_t boot[kSectorSize];
  if (!read(volumeStart, 1, boot)) return nullptr;
  // The width is the one hosts read the volume as: by its cluster count.
  const uint32_t perCluster = boot[bs::kSectorsPerCluster];
  const uint32_t reserved = GetLe16(boot + bs::kReservedSectors);
  const uint32_t total16 = GetLe16(boot + bs::kTotalSectors16);
  const uint64_t total = total16 != 0 ? total16 : GetLe32(boot + bs::kTotalSectors32);
  const uint64_t dataStart = uint64_t{reserved} + uint64_t{kFatCount} * GetLe16(boot + bs::kFatSize16) + kRootSectors1216;
  // A data area starting at or beyond the end would make the cluster count wrap round in the
  // subtraction below.
  if (!IsPowerOfTwo(perCluster) || dataStart >= total) return nullptr;
  const FatType type = WidthForClusters((total - dataStart) / perCluster);
  if (type == kFat32) return nullptr;
  FatVolumeOptions options;
  options.totalSectors = diskSectors;
  std::unique_ptr<FatVolume> volume;
  try {
    if (type == kFat12) {
      volume = std::make_unique<Fat12Volume>(options);
    } else {
      volume = std::make_unique<Fat16Volume>(options);
    }
    if (!volume->Load(volumeStart, diskSectors, boot, read)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return volume;
}

// Accepts only the shape this class can extend: 512-byte sectors, two FATs and the fixed root
// size, since sector positions are computed from those constants. Fields are set along the way, so
// a volume that fails here is to be thrown away, as Open does.
bool FatVolume::Load(uint32_t volumeStart, uint32_t diskSectors, const uint8_t* boot, const SectorReadFn& read) {
  if (GetLe16(boot + kSignatureOffset) != (kSignature0 | kSignature1 << 8)) return false;
  if (GetLe16(boot + bs::kBytesPerSector) != kSectorSize || boot[bs::kFatCount] != kFatCount ||
      GetLe16(boot + bs::kRootEntries) != kRootEntries1216) {
    return false;
  }
  const uint32_t total16 = GetLe16(boot + bs::kTotalSectors16);
  const uint32_t total = total16 != 0 ? total16 : GetLe32(boot + bs::kTotalSectors32);
  sectorsPerCluster_ = boot[bs::kSectorsPerCluster];
  reservedSectors_ = GetLe16(boot + bs::kReservedSectors);
  sectorsPerFat_ = GetLe16(boot + bs::kFatSize16);
  // The volume has to lie wholly within the disk; the sum is taken in 64 bits so that it cannot
  // wrap.
  if (reservedSectors_ == 0 || sectorsPerFat_ == 0 || uint64_t{volumeStart} + total > diskSectors) return false;
  const uint64_t dataStart = uint64_t{reservedSectors_} + uint64_t{kFatCount} * sectorsPerFat_ + kRootSectors1216;
  if (dataStart + sectorsPerCluster_ > total) return false;
  const uint64_t dataClusters = (total - dataStart) / sectorsPerCluster_;
  const uint64_t fatEntries = uint64_t{sectorsPerFat_} * kSectorSize * 8 / (type_ == kFat12 ? 12 : 16);
  if (fatEntries <= 2) return false;
  // Clusters the FAT has no entry for, or whose numbers are the width's reserved values, are
  // never given out.
  const uint64_t usable =
      std::min({dataClusters, fatEntries - 2, uint64_t{type_ == kFat12 ? kFat12MaxClusters : kFat16MaxClusters}});
  if (usable == 0) return false;
  volumeStart_ = volumeStart;
  volumeSectors_ = total;
  // For an opened volume this is the end of the volume on the disk, not the size of the disk.
  totalSectors_ = volumeStart + total;
  firstFat_ = volumeStart + reservedSectors_;
  clusterCount_ = static_cast<uint32_t>(usable);
  maxCluster_ = clusterCount_ + 1;
  fat_.assign(size_t{sectorsPerFat_} * kSectorSize, 0);
  // Only the first copy is read. It then stands for both, and changed sectors are written to each.
  if (!ReadPieces(read, firstFat_, sectorsPerFat_, fat_.data())) return false;
  freeClusters_ = 0;
  for (uint32_t c = 2; c <= maxCluster_; ++c) freeClusters_ += GetFatEntry(c) == 0;

  // Every folder the volume holds, so that names already there are kept and their slots not
  // reused. A cluster is read once however many entries point at it, so a damaged tree that
  // loops ends.
  std::vector<uint8_t> sectors(size_t{kRootSectors1216} * kSectorSize);
  const uint32_t root = firstFat_ + kFatCount * sectorsPerFat_;
  if (!ReadPieces(read, root, kRootSectors1216, sectors.data()) || !store_.Write(root, sectors.data(), kRootSectors1216)) {
    return false;
  }
  ClearPastEnd(0);
  // Folders still to be read wait in the pending list, which starts with the root as 0. A cluster
  // number is noted when first met and not queued again.
  std::set<uint32_t> seen;
  std::vector<uint32_t> pending = {0};
  sectors.resize(size_t{sectorsPerCluster_} * kSectorSize);
  while (!pending.empty()) {
    const uint32_t folder = pending.back();
    pending.pop_back();
    for (const Entry& e : ReadDirectory(folder)) {
      // The dot entries are skipped because they point to the folder itself and its parent, and
      // labels because they describe no folder.
      if (!(e.attribute & dir::kAttrDirectory) || (e.attribute & dir::kAttrVolumeLabel) || e.shortName[0] == '.') continue;
      if (e.cluster < 2 || e.cluster > maxCluster_ || !seen.insert(e.cluster).second) continue;
      for (uint32_t c : Chain(e.cluster)) {
        const uint32_t first = ClusterToSector(c);
        if (!ReadPieces(read, first, sectorsPerCluster_, sectors.data()) ||
            !store_.Write(first, sectors.data(), sectorsPerCluster_)) {
          return false;
        }
      }
      ClearPastEnd(e.cluster);
      pending.push_back(e.cluster);
    }
  }
  currentDir_ = 0;
  nextFreeHint_ = 2;
  // The copy of the FAT is what ChangedRuns compares against later. The opened mark comes last, so
  // sectors read during loading do not count as changes.
  openedFat_ = fat_;
  opened_ = true;
  return true;
}

// Finds the first end mark in directory order and zeroes everything from there to the end of the
// folder, including its later sectors. A sector that is zero there already is left alone and not
// written back.
void FatVolume::ClearPastEnd(uint32_t dirCluster) {
  // Hosts stop reading a folder at its first end mark; an entry put there would bring back
  // whatever lies behind it, so that is cleared (and written back with the rest).
  bool ended = false;
  uint8_t sector[kSectorSize];
  for (uint32_t s : DirectorySectors(dirCluster)) {
    store_.Read(s, sector, 1);
    // Starting at the sector size means there is nothing to clear yet; the empty range then passes
    // the zero test below and the sector is skipped.
    uint32_t from = ended ? 0 : kSectorSize;
    for (uint32_t i = 0; !ended && i < kEntriesPerSector; ++i) {
      if (sector[i * kDirEntrySize] != dir::kFreeEnd) continue;
      ended = true;
      from = i * kDirEntrySize;
    }
    if (std::all_of(sector + from, sector + kSectorSize, [](uint8_t b) { return b == 0; })) continue;
    std::memset(sector + from, 0, kSectorSize - from);
    store_.Write(s, sector, 1);
    // Noted by hand, because this runs while loading, when WriteSectors does not yet keep track.
    written_.insert(s);
  }
}

// Returns file and folder clusters first, then the changed FAT sectors, then the root directory. A
// caller writing in this order puts down root entries only after the data and chains they point
// to. A newly built volume returns an empty list.
std::vector<SectorRun> FatVolume::ChangedRuns() const {
  if (!opened_) return {};
  const uint32_t root = firstFat_ + kFatCount * sectorsPerFat_;
  std::vector<SectorRun> data;
  std::vector<SectorRun> rootRuns;
  auto add = [](std::vector<SectorRun>& runs, uint32_t first, uint32_t count) {
    if (!runs.empty() && runs.back().first + runs.back().count == first) {
      runs.back().count += count;
    } else {
      runs.push_back(SectorRun{first, count});
    }
  };
  for (const FileRun& run : runs_) data.push_back(SectorRun{run.first, run.sectors});
  for (uint32_t s : written_) {
    // Root sectors are set aside for the end. Sectors before the root are dropped here, as the
    // FATs are compared separately below.
    if (s >= root && s < root + kRootSectors1216) {
      add(rootRuns, s, 1);
    } else if (s >= root + kRootSectors1216) {
      data.push_back(SectorRun{s, 1});
    }
  }
  std::sort(data.begin(), data.end(), [](const SectorRun& a, const SectorRun& b) { return a.first < b.first; });
  std::vector<SectorRun> out;
  for (const SectorRun& r : data) add(out, r.first, r.count);
  for (uint32_t copy = 0; copy < kFatCount; ++copy) {
    for (uint32_t s = 0; s < sectorsPerFat_; ++s) {
      const size_t at = size_t{s} * kSectorSize;
      // A table sector that differs from the one loaded goes out at the same place in both copies,
      // which keeps them equal.
      if (std::memcmp(fat_.data() + at, openedFat_.data() + at, kSectorSize) != 0) {
        add(out, firstFat_ + copy * sectorsPerFat_ + s, 1);
      }
    }
  }
  out.insert(out.end(), rootRuns.begin(), rootRuns.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// FatVolume: chains and directories

std::vector<uint32_t> FatVolume::Chain(uint32_t first) const {
  // Chains walked here are directories, which never outgrow kMaxDirectoryEntries; a damaged FAT
  // that loops or wanders ends the walk at the first cluster seen twice or out of range.
  uint64_t limit = (uint64_t{kMaxDirectoryEntries} * kDirEntrySize + sectorsPerCluster_ * kSectorSize - 1) /
                   (sectorsPerCluster_ * kSectorSize);
  std::vector<uint32_t> chain;
  uint32_t c = first;
  // With 4 KB clusters the limit is 65,536 entries of 32 bytes, or 512 clusters. A link of 0 or 1
  // also ends the walk, and the cluster holding it still belongs to the chain. An invalid first
  // number gives an empty chain.
  while (c >= 2 && c <= maxCluster_ && chain.size() < limit) {
    if (std::find(chain.begin(), chain.end(), c) != chain.end()) break;
    chain.push_back(c);
    uint32_t next = GetFatEntry(c);
    if (IsEndOfChain(next)) break;
    c = next;
  }
  return chain;
}

// Lists the sectors in directory order, which is not always rising order, since the clusters of a
// chain may lie anywhere.
std::vector<uint32_t> FatVolume::DirectorySectors(uint32_t dirCluster) const {
  std::vector<uint32_t> sectors;
  if (dirCluster == 0 && type_ != kFat32) {
    uint32_t root = firstFat_ + kFatCount * sectorsPerFat_;
    for (uint32_t i = 0; i < kRootSectors1216; ++i) sectors.push_back(root + i);
    return sectors;
  }
  for (uint32_t c : Chain(dirCluster == 0 ? kRootCluster32 : dirCluster)) {
    uint32_t first = ClusterToSector(c);
    for (uint32_t i = 0; i < sectorsPerCluster_; ++i) sectors.push_back(first + i);
  }
  return sectors;
}

// Long-name entries stand before the short entry they belong to, last piece first, so the pieces
// are gathered until that short entry arrives. The result also contains volume labels and the dot
// entries; callers filter out what they do not want.
std::vector<FatVolume::Entry> FatVolume::ReadDirectory(uint32_t dirCluster) const {
  std::vector<Entry> entries;
  std::u16string pendingLong;
  uint8_t pendingSum = 0;
  bool pending = false;
  uint8_t sector[kSectorSize];
  for (uint32_t s : DirectorySectors(dirCluster)) {
    store_.Read(s, sector, 1);
    for (uint32_t i = 0; i < kEntriesPerSector; ++i) {
      const uint8_t* e = sector + i * kDirEntrySize;
      // The end mark closes the whole directory, not just this sector.
      if (e[0] == dir::kFreeEnd) return entries;
      if (e[0] == dir::kDeleted) {
        pending = false;
        continue;
      }
      if (e[dir::kAttribute] == dir::kAttrLongName) {
        uint8_t order = e[dir::kOrder];
        size_t index = (order & 0x3F);
        if (index == 0) {
          pending = false;
          continue;
        }
        // The piece stored first is the last of the name, and its number gives the length: number
        // 3 makes room for 39 characters.
        if (order & dir::kLastLongEntry) {
          pendingLong.assign(index * dir::kCharsPerLongEntry, u'\0');
          pendingSum = e[dir::kChecksum];
          pending = true;
        }
        // A piece without a beginning, with a number past the announced length or with another
        // checksum spoils the name. The file is then listed under its short name alone.
        if (!pending || index * dir::kCharsPerLongEntry > pendingLong.size() || e[dir::kChecksum] != pendingSum) {
          pending = false;
          continue;
        }
        for (size_t k = 0; k < dir::kCharsPerLongEntry; ++k) {
          pendingLong[(index - 1) * dir::kCharsPerLongEntry + k] = static_cast<char16_t>(GetLe16(e + dir::kLongCharOffsets[k]));
        }
        continue;
      }
      Entry entry{};
      std::memcpy(entry.shortName, e + dir::kName, 11);
      entry.attribute = e[dir::kAttribute];
      entry.cluster = GetLe16(e + dir::kClusterLow) | (type_ == kFat32 ? uint32_t{GetLe16(e + dir::kClusterHigh)} << 16 : 0);
      // A tool unaware of long names may have replaced the short entry and left the long ones in
      // place. The checksum keeps such leftovers from naming the wrong file.
      if (pending && ShortNameChecksum(e + dir::kName) == pendingSum) {
        // A name that fills its last piece exactly has no terminating zero; the search then finds
        // none and the whole text is taken.
        size_t end = pendingLong.find(u'\0');
        entry.longName = pendingLong.substr(0, end);
      }
      pending = false;
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// Adds one cluster to the FAT32 root, and links it only after it has been cleared. Each failure
// undoes the steps before it, so the root stays as it was.
bool FatVolume::ExtendRoot() {
  std::vector<uint32_t> chain = Chain(kRootCluster32);
  if (chain.empty()) return false;
  std::vector<uint32_t> added;
  if (!AllocateChain(1, added)) return false;
  // The cluster may have held data and been given back, so zeros are written explicitly. They read
  // as end marks in a directory.
  std::vector<uint8_t> zeros(size_t{sectorsPerCluster_} * kSectorSize, 0);
  if (!WriteSectors(ClusterToSector(added[0]), zeros.data(), sectorsPerCluster_)) {
    FreeChain(added);
    return false;
  }
  SetFatEntry(chain.back(), added[0]);
  try {
    folderClusters_.push_back(added[0]);
  } catch (const std::bad_alloc&) {
    SetFatEntry(chain.back(), EndOfChainMark());
    FreeChain(added);
    return false;
  }
  return true;
}

// Looks for adjoining free entries, since the parts of a long name must directly precede the short
// entry. A used entry starts the count afresh, while a run may continue from one sector to the
// next. After the root has grown, the search starts over, so free entries at the old end join
// those in the new cluster.
bool FatVolume::FindSlots(uint32_t dirCluster, uint32_t count, std::vector<Slot>& slots) {
  for (;;) {
    std::vector<uint32_t> sectors = DirectorySectors(dirCluster);
    slots.clear();
    uint8_t sector[kSectorSize];
    for (uint32_t s : sectors) {
      store_.Read(s, sector, 1);
      for (uint32_t i = 0; i < kEntriesPerSector; ++i) {
        uint8_t first = sector[i * kDirEntrySize];
        if (first == dir::kFreeEnd || first == dir::kDeleted) {
          slots.push_back(Slot{s, i * kDirEntrySize});
          if (slots.size() == count) return true;
        } else {
          slots.clear();
        }
      }
    }
    // Only the FAT32 root grows; a subfolder keeps the cluster it was made with, and the
    // FAT12/16 root has its fixed area.
    bool growable = dirCluster == 0 && type_ == kFat32;
    // Refuses growth that would pass the entry limit. With 8 sectors per cluster, each extension
    // brings 128 entries.
    if (!growable || (sectors.size() + sectorsPerCluster_) * kEntriesPerSector > kMaxDirectoryEntries) return false;
    if (!ExtendRoot()) return false;
  }
}

// Searches from the hint to the end and then once more from cluster 2. A count of zero succeeds
// with an empty chain, which is what an empty file needs. If no cluster turns up in spite of the
// count, the ones already taken are given back.
bool FatVolume::AllocateChain(uint32_t count, std::vector<uint32_t>& chain) {
  chain.clear();
  if (count > freeClusters_) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // The search starts after the number it is given, hence one less than the hint.
    uint32_t c = FindFreeCluster(nextFreeHint_ - 1);
    if (c == NoFreeCluster()) c = FindFreeCluster(1);
    if (c == NoFreeCluster()) {
      FreeChain(chain);
      chain.clear();
      return false;
    }
    // Marked as the end at once, so that the next search does not find the same cluster again.
    // With 5, 6 and 9 free, three clusters become 5 to 6 to 9, and the hint moves to 10.
    SetFatEntry(c, EndOfChainMark());
    if (!chain.empty()) SetFatEntry(chain.back(), c);
    chain.push_back(c);
    --freeClusters_;
    nextFreeHint_ = c + 1;
  }
  return true;
}

// Lowers the hint to the smallest cluster freed, so the gap is reused first. The content of the
// clusters is not cleared, so later users must write them whole.
void FatVolume::FreeChain(const std::vector<uint32_t>& chain) {
  for (uint32_t c : chain) {
    SetFatEntry(c, 0);
    ++freeClusters_;
    nextFreeHint_ = std::min(nextFreeHint_, c);
  }
}

// Checks a name against the folder's entries and produces its short form. An empty long name on
// success means that the short entry alone is enough. The length limit counts UTF-16 units, not
// bytes of the input.
int FatVolume::PrepareName(std::string_view name, const std::vector<Entry>& existing, uint8_t* shortName,
                           std::u16string& longName) const {
  std::u16string wide;
  if (name.empty() || !Utf8ToUtf16(name, wide) || wide.size() > dir::kLongNameMax) return kImageEntryNotCreated;
  if (wide.find_first_not_of(u". ") == std::u16string::npos) return kImageEntryNotCreated;

  longName.clear();
  if (!FitsShortName(name, shortName)) {
    // Stored under its own name in long-name entries, with a short name made up for it.
    std::u16string_view rest = wide;
    // Leading dots are taken off first, otherwise ".profile" would be all extension. The last
    // remaining dot separates the extension: "archive.tar.gz" gives the base "ARCHIVET" and the
    // extension "GZ".
    rest.remove_prefix(std::min(rest.find_first_not_of(u'.'), rest.size()));
    size_t dot = rest.rfind(u'.');
    std::string base = AliasPart(rest.substr(0, dot), 8);
    std::string ext = dot == std::u16string_view::npos ? std::string() : AliasPart(rest.substr(dot + 1), 3);
    // Nothing is left of a base made only of spaces, and a short name must not start with one.
    if (base.empty()) base.push_back('_');
    bool found = false;
    for (uint32_t n = 1; n <= kAliasMaxTail && !found; ++n) {
      char tail[12];
      size_t tailLength = static_cast<size_t>(std::snprintf(tail, sizeof tail, "~%u", static_cast<unsigned>(n)));
      // The base gives way as the number grows: six characters before "~1", five before "~10". The
      // first short name on trial for "archive.tar.gz" is ARCHIV~1 with GZ.
      std::string candidate = base.substr(0, 8 - tailLength);
      candidate.append(tail, tailLength);
      PutPadded(shortName, candidate, 8);
      PutPadded(shortName + 8, ext, 3);
      found = std::none_of(existing.begin(), existing.end(),
                           [&](const Entry& e) { return std::memcmp(e.shortName, shortName, 11) == 0; });
    }
    if (!found) return kImageEntryNotCreated;
    longName = wide;
  }

  for (const Entry& e : existing) {
    // A volume label may share its text with a file, so it does not count as a clash.
    if (e.attribute & dir::kAttrVolumeLabel) continue;
    if (std::memcmp(e.shortName, shortName, 11) == 0) return kImageEntryNotCreated;
    // The wanted name is compared with both names of each entry, because hosts find a file by
    // either.
    if (SameNameIgnoringCase(ShortDisplayName(e.shortName), wide)) return kImageEntryNotCreated;
    if (!e.longName.empty() && SameNameIgnoringCase(e.longName, wide)) return kImageEntryNotCreated;
  }
  return kImageOk;
}

// Reads the sector, changes 32 bytes and writes it back, so the other entries in it are kept.
void FatVolume::PutEntry(const Slot& slot, const uint8_t* raw) {
  uint8_t sector[kSectorSize];
  store_.Read(slot.sector, sector, 1);
  std::memcpy(sector + slot.offset, raw, kDirEntrySize);
  WriteSectors(slot.sector, sector, 1);
}

// Expects one slot for each piece of the long name plus one for the short entry, in directory
// order, as FindSlots returns them.
void FatVolume::WriteEntries(const std::vector<Slot>& slots, const uint8_t* shortName, const std::u16string& longName,
                             uint8_t attribute, uint32_t cluster, uint32_t size, DosStamp stamp) {
  size_t longEntries = slots.size() - 1;
  uint8_t sum = ShortNameChecksum(shortName);
  for (size_t i = 0; i < longEntries; ++i) {
    // Physically first is the last piece of the name.
    size_t order = longEntries - i;
    uint8_t e[kDirEntrySize] = {};
    e[dir::kOrder] = static_cast<uint8_t>(order | (i == 0 ? dir::kLastLongEntry : 0));
    e[dir::kAttribute] = dir::kAttrLongName;
    e[dir::kChecksum] = sum;
    for (size_t k = 0; k < dir::kCharsPerLongEntry; ++k) {
      size_t at = (order - 1) * dir::kCharsPerLongEntry + k;
      // The rest of the last piece is one zero followed by 0xFFFF. A name of 20 characters takes
      // two entries: the first slot holds characters 13 to 19, a zero and five fillers, the second
      // characters 0 to 12. Lengths that are multiples of 13 have neither zero nor filler.
      uint16_t c = at < longName.size() ? longName[at] : at == longName.size() ? 0x0000 : 0xFFFF;
      PutLe16(e + dir::kLongCharOffsets[k], c);
    }
    PutEntry(slots[i], e);
  }
  uint8_t e[kDirEntrySize] = {};
  std::memcpy(e + dir::kName, shortName, 11);
  e[dir::kAttribute] = attribute;
  PutLe16(e + dir::kWriteTime, stamp.time);
  PutLe16(e + dir::kWriteDate, stamp.date);
  PutLe16(e + dir::kClusterLow, static_cast<uint16_t>(cluster));
  if (type_ == kFat32) PutLe16(e + dir::kClusterHigh, static_cast<uint16_t>(cluster >> 16));
  PutLe32(e + dir::kSize, size);
  PutEntry(slots.back(), e);
}

// ---------------------------------------------------------------------------------------------
// FatVolume: adding entries

bool FatVolume::ChangeDirectory(std::string_view shortName) {
  std::u16string wanted;
  for (char c : shortName) wanted.push_back(FoldAscii(static_cast<unsigned char>(c)));
  for (const Entry& e : ReadDirectory(currentDir_)) {
    if (!(e.attribute & dir::kAttrDirectory) || (e.attribute & dir::kAttrVolumeLabel)) continue;
    if (ShortDisplayName(e.shortName) != wanted) continue;
    // The root has to be known as 0 everywhere else, so its FAT32 cluster number is turned back
    // into that. If no folder matches, the current one stays.
    currentDir_ = (type_ == kFat32 && e.cluster == kRootCluster32) ? 0 : e.cluster;
    return true;
  }
  return false;
}

// Does everything that can fail for want of space before any content is moved. The clusters come
// last, so an earlier refusal leaves no chain to give back. Sizes over 32 bits are refused,
// because the directory entry has no room for them.
int FatVolume::PrepareFile(std::string_view name, uint64_t size, std::vector<Slot>& slots, uint8_t* shortName,
                           std::u16string& longName, std::vector<uint32_t>& chain) {
  if (size > UINT32_MAX) return kImageEntryNotCreated;
  if (int rc = PrepareName(name, ReadDirectory(currentDir_), shortName, longName)) return rc;
  uint64_t clusterBytes = uint64_t{sectorsPerCluster_} * kSectorSize;
  // Rounds up to whole clusters: 4097 bytes need two clusters of 4 KB, and an empty file needs
  // none.
  uint64_t clusters = (size + clusterBytes - 1) / clusterBytes;
  if (clusters > freeClusters_) return kImageEntryNotCreated;

  uint32_t longEntries = static_cast<uint32_t>((longName.size() + dir::kCharsPerLongEntry - 1) / dir::kCharsPerLongEntry);
  if (!FindSlots(currentDir_, longEntries + 1, slots)) return kImageEntryNotCreated;
  // Finding slots may have spent a cluster on the root directory, so AllocateChain checks the free
  // count again.
  if (!AllocateChain(static_cast<uint32_t>(clusters), chain)) return kImageEntryNotCreated;
  return kImageOk;
}

// Pulls the content through the callback one cluster at a time and keeps it in the store. Any
// failure gives the chain back, and the directory entry is written only at the end.
int FatVolume::AddFile(std::string_view name, uint64_t size, DosStamp stamp, const ReadFn& read) {
  uint8_t shortName[11];
  std::u16string longName;
  std::vector<Slot> slots;
  std::vector<uint32_t> chain;
  if (int rc = PrepareFile(name, size, slots, shortName, longName, chain)) return rc;
  const uint64_t clusterBytes = uint64_t{sectorsPerCluster_} * kSectorSize;
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(clusterBytes);
  } catch (const std::bad_alloc&) {
    FreeChain(chain);
    return kImageEntryNotCreated;
  }
  uint64_t left = size;
  for (uint32_t c : chain) {
    size_t piece = static_cast<size_t>(std::min(left, clusterBytes));
    // Cleared each time, so that the last cluster ends in zeros and not in the remains of the one
    // before.
    std::fill(buffer.begin(), buffer.end(), 0);
    if (!read(buffer.data(), piece)) {
      FreeChain(chain);
      return kImageFileNotRead;
    }
    if (!WriteSectors(ClusterToSector(c), buffer.data(), sectorsPerCluster_)) {
      FreeChain(chain);
      return kImageEntryNotCreated;
    }
    left -= piece;
  }
  try {
    NoteStoredFile(chain, size);
  } catch (const std::bad_alloc&) {
    FreeChain(chain);
    return kImageEntryNotCreated;
  }
  // An empty file has no chain, and its entry carries cluster 0.
  WriteEntries(slots, shortName, longName, dir::kAttrArchive, chain.empty() ? 0 : chain.front(),
               static_cast<uint32_t>(size), stamp);
  return kImageOk;
}

void FatVolume::NoteStoredFile(const std::vector<uint32_t>& chain, uint64_t size) {
  const uint64_t clusterBytes = uint64_t{sectorsPerCluster_} * kSectorSize;
  uint64_t left = size;
  for (uint32_t c : chain) {
    // Counts only sectors with content, not the unused end of the last cluster. A file of 5000
    // bytes in 4 KB clusters gives 8 + 2 = 10 sectors.
    const uint32_t sectors = static_cast<uint32_t>((std::min(left, clusterBytes) + kSectorSize - 1) / kSectorSize);
    const uint32_t first = ClusterToSector(c);
    if (!storedFiles_.empty() && storedFiles_.back().first + storedFiles_.back().count == first) {
      storedFiles_.back().count += sectors;
    } else {
      storedFiles_.push_back(SectorRun{first, sectors});
    }
    left -= std::min(left, clusterBytes);
  }
}

// Records where the content is to be found without reading it, so the source must stay in place
// and keep at least this size until the image has been read.
int FatVolume::AddFile(std::string_view name, const std::filesystem::path& source, uint64_t size, DosStamp stamp) {
  uint8_t shortName[11];
  std::u16string longName;
  std::vector<Slot> slots;
  std::vector<uint32_t> chain;
  if (int rc = PrepareFile(name, size, slots, shortName, longName, chain)) return rc;
  // The sizes before the call, to which the lists are cut back if memory runs out halfway.
  const size_t sourcesBefore = sources_.size(), foldersBefore = folders_.size(), namesBefore = names_.size();
  const size_t runsBefore = runs_.size();
  try {
    const uint32_t index = static_cast<uint32_t>(sources_.size());
    const std::string folder = source.parent_path().native();
    // Files of one folder usually come one after another, so comparing with the last entry is
    // enough to store the folder's path once for them.
    if (folders_.empty() || folders_.back() != folder) folders_.push_back(folder);
    const std::string fileName = source.filename().native();
    // Names are joined in one string without separators. Only the start is kept; SourcePath takes
    // the start of the next source as the end.
    sources_.push_back(Source{static_cast<uint32_t>(size), static_cast<uint32_t>(folders_.size() - 1),
                              static_cast<uint32_t>(names_.size())});
    names_ += fileName;
    // clusters that follow each other on the volume make one run
    std::vector<FileRun> runs;
    uint32_t offset = 0;
    for (uint32_t c : chain) {
      const uint32_t first = ClusterToSector(c);
      if (!runs.empty() && runs.back().first + runs.back().sectors == first) {
        runs.back().sectors += sectorsPerCluster_;
      } else {
        runs.push_back(FileRun{first, sectorsPerCluster_, index, offset});
      }
      offset += sectorsPerCluster_;
    }
    // Clusters are mostly given out in rising order, so a run nearly always goes at the end.
    for (const FileRun& run : runs) {
      auto at = runs_.end();
      if (!runs_.empty() && runs_.back().first > run.first) {
        at = std::lower_bound(runs_.begin(), runs_.end(), run.first,
                              [](const FileRun& r, uint32_t sector) { return r.first < sector; });
      }
      // The list stays sorted by first sector, because ReadRuns searches it by halves.
      runs_.insert(at, run);
    }
    // The content never passes through the store, so the image has to be told how far it now
    // extends.
    for (const FileRun& run : runs) store_.Reach(run.first + run.sectors);
  } catch (const std::bad_alloc&) {
    sources_.resize(sourcesBefore);
    folders_.resize(foldersBefore);
    names_.resize(namesBefore);
    if (runs_.size() > runsBefore) {
      // New runs may have been inserted anywhere in the list, so they are found by their source
      // number, not by position.
      std::erase_if(runs_, [&](const FileRun& r) { return r.source >= sourcesBefore; });
    }
    FreeChain(chain);
    return kImageEntryNotCreated;
  }
  WriteEntries(slots, shortName, longName, dir::kAttrArchive, chain.empty() ? 0 : chain.front(),
               static_cast<uint32_t>(size), stamp);
  return kImageOk;
}

int FatVolume::AddFile(std::string_view name, std::span<const uint8_t> data, DosStamp stamp) {
  size_t done = 0;
  return AddFile(name, data.size(), stamp, [&](uint8_t* out, size_t length) {
    std::memcpy(out, data.data() + done, length);
    done += length;
    return true;
  });
}

// Creates a folder of one cluster without entering it; the cluster number is passed out for that.
// The new cluster is written whole, so the entries after the two dot entries read as end marks.
int FatVolume::AddFolder(std::string_view name, DosStamp stamp, uint32_t* cluster) {
  uint8_t shortName[11];
  std::u16string longName;
  if (int rc = PrepareName(name, ReadDirectory(currentDir_), shortName, longName)) return rc;
  uint32_t longEntries = static_cast<uint32_t>((longName.size() + dir::kCharsPerLongEntry - 1) / dir::kCharsPerLongEntry);
  std::vector<Slot> slots;
  if (!FindSlots(currentDir_, longEntries + 1, slots)) return kImageEntryNotCreated;
  std::vector<uint32_t> chain;
  if (!AllocateChain(1, chain)) return kImageEntryNotCreated;

  std::vector<uint8_t> body(size_t{sectorsPerCluster_} * kSectorSize, 0);
  uint32_t parent = currentDir_;
  for (int i = 0; i < 2; ++i) {
    uint8_t* e = body.data() + i * kDirEntrySize;
    std::memcpy(e + dir::kName, i == 0 ? kDotName : kDotDotName, 11);
    e[dir::kAttribute] = dir::kAttrDirectory;
    // The parent entry of a folder in the root holds 0, on FAT32 too, which is the form FAT
    // prescribes and the one currentDir_ already has.
    uint32_t target = i == 0 ? chain.front() : parent;
    PutLe16(e + dir::kWriteTime, stamp.time);
    PutLe16(e + dir::kWriteDate, stamp.date);
    PutLe16(e + dir::kClusterLow, static_cast<uint16_t>(target));
    if (type_ == kFat32) PutLe16(e + dir::kClusterHigh, static_cast<uint16_t>(target >> 16));
  }
  if (!WriteSectors(ClusterToSector(chain.front()), body.data(), sectorsPerCluster_)) {
    FreeChain(chain);
    return kImageEntryNotCreated;
  }
  try {
    folderClusters_.push_back(chain.front());
  } catch (const std::bad_alloc&) {
    FreeChain(chain);
    return kImageEntryNotCreated;
  }
  WriteEntries(slots, shortName, longName, dir::kAttrDirectory, chain.front(), 0, stamp);
  if (cluster) *cluster = chain.front();
  return kImageOk;
}

// The store knows nothing of the FAT or of files added by path, so both are laid over what it
// returned. The result is false when a source file cannot be read.
bool FatVolume::ReadImage(uint32_t sector, uint8_t* out, uint32_t count) const {
  store_.Read(sector, out, count);
  const uint64_t end = uint64_t{sector} + count;
  for (uint32_t copy = 0; copy < kFatCount; ++copy) {
    const uint64_t fatStart = uint64_t{firstFat_} + uint64_t{copy} * sectorsPerFat_;
    // Cuts the requested range to the part that lies in this copy; an empty overlap is skipped.
    const uint64_t from = std::max<uint64_t>(sector, fatStart), to = std::min<uint64_t>(end, fatStart + sectorsPerFat_);
    if (from < to) {
      std::memcpy(out + (from - sector) * kSectorSize, fat_.data() + (from - fatStart) * kSectorSize,
                  (to - from) * kSectorSize);
    }
  }
  return ReadRuns(sector, out, count);
}

bool FatVolume::ReadRuns(uint32_t sector, uint8_t* out, uint32_t count) const {
  const uint64_t end = uint64_t{sector} + count;
  // Finds the first run that starts after the sector and steps back one, because the run before it
  // may reach into the range. If it ends earlier, the overlap is empty and the loop passes over
  // it.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), sector,
                             [](uint32_t s, const FileRun& r) { return s < r.first; });
  if (it != runs_.begin()) --it;
  std::string path;
  int fd = -1;
  uint32_t open = 0;
  bool ok = true;
  for (; ok && it != runs_.end() && it->first < end; ++it) {
    const uint64_t runEnd = uint64_t{it->first} + it->sectors;
    const uint64_t from = std::max<uint64_t>(sector, it->first), to = std::min(end, runEnd);
    if (from >= to) continue;
    const Source& source = sources_[it->source];
    uint8_t* into = out + (from - sector) * kSectorSize;
    std::memset(into, 0, (to - from) * kSectorSize);
    // Position within the file: the run's own offset plus the distance into the run. For a file of
    // 5000 bytes, a run at offset 8 starts at byte 4096 and has 904 bytes left to read.
    const uint64_t at = (uint64_t{it->offsetSectors} + (from - it->first)) * kSectorSize;
    // past the end of the file the last cluster is zeros
    const uint64_t want = std::min((to - from) * kSectorSize, source.size > at ? source.size - at : 0);
    if (want == 0) continue;
    // The file stays open from one run to the next while the source is the same, so a fragmented
    // file is not opened again for each piece.
    if (fd < 0 || open != it->source) {
      if (fd >= 0) ::close(fd);
      path = SourcePath(it->source);
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      open = it->source;
      if (fd < 0) {
        ok = false;
        break;
      }
    }
    for (uint64_t done = 0; done < want;) {
      const ssize_t n = ::pread(fd, into + done, want - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes before the expected end mean that the file has become shorter since it was
      // added, which counts as a failure and not as padding.
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<uint64_t>(n);
    }
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

// The last source has no successor, so its name runs to the end of the joined string.
std::string FatVolume::SourcePath(uint32_t source) const {
  const Source& s = sources_[source];
  const size_t end = source + 1 < sources_.size() ? sources_[source + 1].nameAt : names_.size();
  return (std::filesystem::path(folders_[s.folder]) / names_.substr(s.nameAt, end - s.nameAt)).native();
}

// Lists what must be written for a new volume: everything before the data area, the directories
// and the sectors that hold file content. Free clusters and the unused ends of last clusters are
// left out. For an opened volume ChangedRuns serves instead.
std::vector<SectorRun> FatVolume::NeededRuns() const {
  if (opened_) return {};
  std::vector<SectorRun> runs;
  const uint32_t dataStart = firstFat_ + kFatCount * sectorsPerFat_ + (type_ == kFat32 ? 0 : kRootSectors1216);
  runs.push_back(SectorRun{0, dataStart});
  if (type_ == kFat32) runs.push_back(SectorRun{ClusterToSector(kRootCluster32), sectorsPerCluster_});
  for (uint32_t c : folderClusters_) runs.push_back(SectorRun{ClusterToSector(c), sectorsPerCluster_});
  runs.insert(runs.end(), storedFiles_.begin(), storedFiles_.end());
  for (const FileRun& run : runs_) {
    const uint64_t size = sources_[run.source].size, offset = uint64_t{run.offsetSectors} * kSectorSize;
    // A run covers whole clusters, so it is cut to the sectors the file really fills.
    const uint64_t left = size > offset ? size - offset : 0;
    const uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(run.sectors, (left + kSectorSize - 1) / kSectorSize));
    if (sectors > 0) runs.push_back(SectorRun{run.first, sectors});
  }
  std::sort(runs.begin(), runs.end(), [](const SectorRun& a, const SectorRun& b) { return a.first < b.first; });
  std::vector<SectorRun> merged;
  for (const SectorRun& r : runs) {
    if (r.count == 0) continue;
    // Merges runs that touch or overlap, which works in one pass because they are sorted. The
    // larger end is taken, as a run may lie wholly inside the one before.
    if (!merged.empty() && uint64_t{merged.back().first} + merged.back().count >= r.first) {
      const uint64_t end = std::max(uint64_t{merged.back().first} + merged.back().count, uint64_t{r.first} + r.count);
      merged.back().count = static_cast<uint32_t>(end - merged.back().first);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// ---------------------------------------------------------------------------------------------
// FatImageBuilder

FatType FatImageBuilder::ResolveType(uint32_t totalSectors, int fatType, bool mbr) {
  // Even a width asked for by name can change: if the cluster count would make hosts read FAT12 as
  // FAT16, or the reverse, another width is chosen. A request for FAT32 is kept as it is.
  FatType type;
  if (fatType == kFat12 || fatType == kFat16 || fatType == kFat32) {
    type = static_cast<FatType>(fatType);
  } else if (fatType == kFatAutomatic) {
    type = totalSectors <= kFat12MaxSectors ? kFat12 : totalSectors < kFat32FromSectors ? kFat16 : kFat32;
  } else {
    return kFatAutomatic;  // not a width: no volume
  }
  VolumeGeometry g;
  uint32_t volumeSectors = VolumeSectorsOf(totalSectors, mbr);
  // A width that cannot be laid out is returned unchanged, and Create then refuses it.
  if (type == kFat32 || !LayOutVolume(type, volumeSectors, g)) return type;
  FatType counted = WidthForClusters(g.dataClusters);
  if (counted == type) return type;
  // Each width lays the volume out with a cluster size of its own, so the width the count points
  // to is tried first, then the others; the one taken must land in its own range.
  for (FatType candidate : {counted, kFat12, kFat16, kFat32}) {
    VolumeGeometry other;
    if (LayOutVolume(candidate, volumeSectors, other) && WidthForClusters(other.dataClusters) == candidate) {
      return candidate;
    }
  }
  // No width lands in its own range. This value is not a width, so Create returns no volume.
  return kFatAutomatic;
}

// A failure shows only as a missing volume: the size is then 0 and imports report an error.
FatImageBuilder::FatImageBuilder(uint32_t totalSectors, std::string_view label, int fatType, bool mbr, bool bootable)
    : totalSectors_(totalSectors) {
  FatVolumeOptions options;
  options.totalSectors = totalSectors;
  options.label = std::string(label);
  options.mbr = mbr;
  options.bootable = bootable;
  volume_ = FatVolume::Create(ResolveType(totalSectors, fatType, mbr), options);
}

// Placeholder
std::unique_ptr<FatImageBuilder> FatImageBuilder::OpenVolume(uint32_t volumeStart, uint32_t diskSectors,
                                                             const SectorReadFn& read) {
  std::unique_ptr<FatImageBuilder> builder(new FatImageBuilder());
  builder->volume_ = FatVolume::Open(volumeStart, diskSectors, read);
  // The end of the volume on the disk, so that Size covers the sectors before the volume as well.
  if (builder->volume_) builder->totalSectors_ = volumeStart + builder->volume_->VolumeSectors();
  return builder;
}

// Resolves the link completely and compares the result with the confining folder. With /data/a as
// that folder, /data/a/x is allowed, while /data/ab/x fails at the second component. An empty
// folder means no restriction, and a link that cannot be resolved is refused.
bool FatImageBuilder::LinkAllowed(const std::filesystem::path& link) const {
  if (confineTo_.empty()) return true;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(link, ec);
  if (ec) return false;
  // Inside means below the folder, component by component (not merely sharing a prefix).
  auto t = target.begin();
  for (auto f = confineTo_.begin(); f != confineTo_.end(); ++f, ++t) {
    if (t == target.end() || *t != *f) return false;
  }
  // The folder itself does not count as being inside.
  return t != target.end();
}

// Imports the content of a folder into the root directory, going on after single failures. Returns
// 1 only when everything was taken over; otherwise the error field holds the last failure of this
// call.
int FatImageBuilder::ImportFolder(const std::filesystem::path& folder, bool linksStayInside) {
  if (!volume_) {
    error_ = kImageEntryNotCreated;
    return 0;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    error_ = kImageSourceNotFound;
    return 0;
  }
  confineTo_.clear();
  if (linksStayInside) {
    // Links are resolved before they are compared, so the folder has to be in resolved form too.
    confineTo_ = std::filesystem::canonical(folder, ec);
    if (ec) {
      error_ = kImageSourceNotFound;
      return 0;
    }
  }
  // The error is cleared to see whether this call fails, and an earlier one is put back after a
  // success, so it is not lost over several imports.
  int before = error_;
  error_ = kImageOk;
  volume_->GoToRoot();
  ImportInto(folder);
  volume_->GoToRoot();
  bool clean = error_ == kImageOk;
  if (clean) error_ = before;
  return clean ? 1 : 0;
}

void FatImageBuilder::ImportInto(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  // Sorted into files and folders first. Importing all files before the first subfolder keeps
  // sources of one folder together, which lets their path be stored once.
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code kindError;
    fs::file_status own = entry.symlink_status(kindError);
    if (fs::is_symlink(own)) {
      // A link to a file brings the file (when it may); a link to a folder is not followed.
      if (!fs::is_regular_file(entry.status(kindError))) continue;
      if (LinkAllowed(entry.path())) {
        files.push_back(entry.path());
      } else {
        error_ = kImageSourceNotFound;
      }
    } else if (fs::is_regular_file(own)) {
      files.push_back(entry.path());
    } else if (fs::is_directory(own)) {
      folders.push_back(entry.path());
    }
  }
  // Entries listed before the failure are still imported; the error only marks the result as
  // incomplete.
  if (ec) error_ = kImageSourceNotFound;

  for (const fs::path& path : files) ImportFile(path, path.filename().string());
  for (const fs::path& path : folders) {
    DosStamp stamp;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      error_ = kImageSourceNotFound;
      continue;
    }
    LocalStamp(st.st_mtime, stamp);
    uint32_t cluster = 0;
    if (int rc = volume_->AddFolder(path.filename().string(), stamp, &cluster)) {
      error_ = rc;
      // Without the folder there is no place for its content, so the whole subtree is left out.
      continue;
    }
    // Remembered because the recursion moves the current directory, and the next folder has to be
    // created beside this one.
    uint32_t parent = volume_->CurrentDirectory();
    volume_->EnterDirectory(cluster);
    ImportInto(path);
    volume_->EnterDirectory(parent);
  }
}

void FatImageBuilder::ImportFile(const std::filesystem::path& path, const std::string& name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error_ = kImageSourceNotFound;
    return;
  }
  // read now that it can be, and again as the image is written
  std::ifstream in(path, std::ios::binary);
  // Opened only as a test, so that an unreadable file is reported and skipped here rather than
  // spoiling the whole image when it is read.
  if (!in) {
    error_ = kImageFileNotRead;
    return;
  }
  DosStamp stamp;
  LocalStamp(st.st_mtime, stamp);
  if (int rc = volume_->AddFile(name, path, static_cast<uint64_t>(st.st_size), stamp)) {
    error_ = rc;
  } else {
    ++importedFiles_;
  }
}

// Works in whole sectors: a remainder in the offset is dropped and the count is rounded up, so the
// buffer needs room for full sectors. Whatever lies beyond the image is filled with zeros. Without
// a volume the result is all zeros and counts as success.
bool FatImageBuilder::ReadImage(uint64_t offset, uint8_t* out, size_t bytes) const {
  const uint64_t size = Size();
  const size_t inside = offset < size ? static_cast<size_t>(std::min<uint64_t>(bytes, size - offset)) : 0;
  std::memset(out + inside, 0, bytes - inside);
  if (inside == 0) return true;
  const uint32_t sectors = static_cast<uint32_t>((inside + kSectorSize - 1) / kSectorSize);
  return volume_->ReadImage(static_cast<uint32_t>(offset / kSectorSize), out, sectors);
}

// Holds the whole image in memory. The span points into this object and is valid until the next
// call or until the builder goes. An empty span means no volume, too little memory or an
// unreadable source file.
std::span<const uint8_t> FatImageBuilder::Data() {
  if (!volume_) return {};
  try {
    whole_.assign(static_cast<size_t>(Size()), 0);
  } catch (const std::bad_alloc&) {
    return {};
  }
  if (!ReadImage(0, whole_.data(), whole_.size())) return {};
  return whole_;
}

std::vector<SectorRun> FatImageBuilder::NeededRuns() const {
  if (!volume_) return {};
  std::vector<SectorRun> runs = volume_->NeededRuns();
  const uint64_t end = Size() / kSectorSize;
  // The runs come sorted and merged, so after dropping those that start past the end only the last
  // can reach over it, and cutting that one is enough.
  std::erase_if(runs, [end](const SectorRun& r) { return r.first >= end; });
  if (!runs.empty() && uint64_t{runs.back().first} + runs.back().count > end) {
    runs.back().count = static_cast<uint32_t>(end - runs.back().first);
  }
  return runs;
}

uint64_t FatImageBuilder::Size() const {
  if (!volume_) return 0;
  // The rounding to whole steps never carries the image past the area it was built for.
  return std::min(volume_->Store().ImageBytes(), uint64_t{totalSectors_} * kSectorSize);
}

}  // namespace zql::fat
