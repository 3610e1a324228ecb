// The direct format, the final check and the layout arithmetic, against a disk kept in memory
// that counts every read and write. Its OracleTest cases judge the volumes of the format and of
// the image builder with outside tools.
#include "fat/fat_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fat/fat_image.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/tests/test_files.h"

namespace zql::fat {
namespace {

namespace fs = std::filesystem;

using Block = std::array<uint8_t, kSectorSize>;

// A disk whose blocks live in a map; blocks never written read as zeros.
class MemoryDisk {
 public:
  explicit MemoryDisk(uint32_t sectors) : sectors_(sectors) {}

  struct Call {
    bool write;
    uint32_t lba;
    uint32_t count;
  };

  // Whether a sector has an entry here matters as much as its contents. The tests use
  // blocks.count() to tell a sector written with zeros from one that was left alone, and both read
  // back the same through Get.
  std::map<uint32_t, Block> blocks;
  std::vector<Call> calls;        // every read and write, in order
  // Takes effect after the checks in Take, so the failing write is still recorded in calls. It
  // applies to a write that starts at LBA 0, whatever its length. With the value 1 the first such
  // write fails and the next one succeeds, which is how a retry is tested.
  int failWritesAt0 = 0;          // a write at LBA 0 fails this many times
  std::set<uint32_t> failWrites;  // a write covering one of these fails
  std::set<uint32_t> failReads;

  // Creates a zeroed block when the sector has none, so calling it makes the sector count as
  // written. Use Get where a later blocks.count() must still tell the truth.
  uint8_t* At(uint32_t lba) { return blocks[lba].data(); }
  Block Get(uint32_t lba) const {
    auto it = blocks.find(lba);
    return it == blocks.end() ? Block{} : it->second;
  }
  // Failed and refused calls are included, because Take records a call before it judges it.
  // CountOf(false) is the number of reads attempted, not of reads that delivered data.
  size_t CountOf(bool write) const {
    size_t n = 0;
    for (const Call& c : calls) n += c.write == write;
    return n;
  }

  // Both callbacks capture this, so the returned access must not be used after the disk is gone.
  // They work on the live object: failures that a test sets after calling Access still apply.
  SectorAccess Access() {
    SectorAccess access;
    access.read = [this](uint32_t lba, uint32_t count, uint8_t* out) {
      // A refused read leaves the output buffer untouched, since the check covers the whole range
      // before the first sector is copied.
      if (!Take(false, lba, count)) return false;
      for (uint32_t i = 0; i < count; ++i) {
        Block blk = Get(lba + i);
        std::memcpy(out + size_t{i} * kSectorSize, blk.data(), kSectorSize);
      }
      return true;
    };
    access.write = [this](uint32_t lba, uint32_t count, const uint8_t* data) {
      if (!Take(true, lba, count)) return false;
      if (lba == 0 && failWritesAt0 > 0) {
        --failWritesAt0;
        return false;
      }
      // The copy starts after each failure check has passed, so a failing write changes no sector
      // at all, not even those ahead of the failing one.
      for (uint32_t i = 0; i < count; ++i) std::memcpy(At(lba + i), data + size_t{i} * kSectorSize, kSectorSize);
      return true;
    };
    return access;
  }

 private:
  // Records the call; false when it reaches past the disk, asks more than one access may carry
  // or covers a failing sector.
  bool Take(bool write, uint32_t lba, uint32_t count) {
    calls.push_back({write, lba, count});
    // The sum is formed in 64 bits. In 32 bits, an LBA of 0xFFFFFFFF with a count of 2 would wrap
    // to 1 and pass as lying inside the disk.
    if (count == 0 || count > SectorAccess::kMaxSectorsPerAccess || uint64_t{lba} + count > sectors_) return false;
    // Reads and writes have separate failing sets, so a test can format a disk normally and then
    // make a sector unreadable. One failing sector inside the range fails the whole call.
    const std::set<uint32_t>& failing = write ? failWrites : failReads;
    for (uint32_t i = 0; i < count; ++i) {
      if (failing.count(lba + i)) return false;
    }
    return true;
  }

  uint32_t sectors_;
};

// Gives each test a fake clock and a random source with a fixed seed, so that runs repeat exactly,
// and holds the disk that the code under test reaches through Disk().
class DiskTest : public ::testing::Test {
 protected:
  // Replaces the disk that Disk() reaches. The returned pointer shares ownership, so a test that
  // attaches a second disk can still hold the first, but from then on the format and the check see
  // the new one.
  std::shared_ptr<MemoryDisk> Attach(uint32_t sectors) {
    disk_ = std::make_shared<MemoryDisk>(sectors);
    return disk_;
  }
  void SetUp() override {
    platform::SetClock(std::make_shared<platform::FakeClock>());
    platform::SetRandom(std::make_shared<platform::SeededRandom>(11));
  }
  void TearDown() override {
    platform::SetClock(nullptr);
    platform::SetRandom(nullptr);
  }
  // The disk attached last, as the format and the check reach it.
  SectorAccess Disk() { return disk_->Access(); }

 private:
  std::shared_ptr<MemoryDisk> disk_;
};


// ---------------------------------------------------------------------------------------------
// Layout arithmetic

TEST(DosLayout, TypeGeometryClustersAndFatSize) {
  struct Case {
    uint32_t sectors;
    // fat32 is a request that the size can overrule: 131,072 sectors with the option still give
    // FAT16. In the other direction, 0x400000 sectors give FAT32 without it.
    DosLayoutOptions options;
    FatType type;
    // The two FAT16 codes part at a disk size of 0x10000 sectors, not at that partition size. The
    // row of 0x10000 expects 0x06 although its partition has 65,440 sectors, which is below
    // 0x10000.
    uint8_t partitionType;
    // cylinders is the number of the partition's last cylinder, counted from 0, and the first
    // track is kept out of the partition. So partitionSectors = (cylinders + 1) * heads * spt -
    // spt. For 0x7FFF sectors that is 510 * 2 * 32 - 32 = 32,608. In that row the disk holds 511
    // whole cylinders and the last of them stays unused; in the chsMode row of 34,272 sectors,
    // exactly 17 cylinders, the last one is used.
    uint32_t spt, heads, cylinders, partitionSectors, spc, fatSize;
  } cases[] = {
      {0x7FFF, {}, kFat12, 0x01, 32, 2, 509, 32608, 8, 12},
      // FAT16 by the size, but hosts would count fewer than 4,085 clusters and read it as FAT12
      {0x8000, {}, kFat12, 0x01, 32, 2, 510, 32672, 8, 12},
      {32895, {}, kFat12, 0x01, 32, 2, 511, 32736, 8, 12},
      {32896, {}, kFat16, 0x04, 32, 2, 512, 32800, 8, 17},  // 4,091 clusters
      {34271, {.chsMode = true}, kFat12, 0x01, 63, 32, 15, 32193, 8, 12},
      {34272, {.chsMode = true}, kFat16, 0x04, 63, 32, 16, 34209, 8, 17},
      {33011, {.wideTracks = true}, kFat12, 0x01, 63, 2, 259, 32697, 8, 12},
      {33012, {.wideTracks = true}, kFat16, 0x04, 63, 2, 260, 32823, 8, 17},
      {0xFFFF, {}, kFat16, 0x04, 32, 3, 680, 65344, 8, 32},
      {0x10000, {}, kFat16, 0x06, 32, 2, 1022, 65440, 2, 128},
      // FAT32 is told by its boot sector and stays, even with 65,208 clusters of 4 sectors
      {0x3FFFF, {.fat32 = true}, kFat32, 0x0B, 63, 2, 2078, 261891, 2, 1024},
      {0x40000, {.fat32 = true}, kFat32, 0x0B, 63, 2, 2078, 261891, 4, 512},
      {140000, {}, kFat16, 0x06, 32, 2, 2185, 139872, 4, 137},
      {140000, {.fat32 = true}, kFat32, 0x0B, 63, 2, 1109, 139797, 2, 547},
      {131072, {.fat32 = true}, kFat16, 0x06, 32, 2, 2046, 130976, 4, 128},
      {0x3FFFFF, {}, kFat16, 0x06, 32, 16, 8189, 4193248, 64, 256},
      {0x400000, {}, kFat32, 0x0B, 63, 16, 4159, 4193217, 8, 4095},
      {100000, {.chsMode = true}, kFat16, 0x06, 63, 32, 48, 98721, 2, 193},
      {140000, {.wideTracks = true}, kFat16, 0x06, 63, 2, 1109, 139797, 4, 137},
      {200, {}, kFat12, 0x01, 32, 2, 1, 96, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    DosLayout l;
    ASSERT_TRUE(ComputeDosLayout(c.sectors, c.options, l));
    EXPECT_EQ(l.type, c.type);
    EXPECT_EQ(l.partitionType, c.partitionType);
    EXPECT_EQ(l.sectorsPerTrack, c.spt);
    EXPECT_EQ(l.heads, c.heads);
    EXPECT_EQ(l.cylinders, c.cylinders);
    // The partition begins on the second track, so its start equals the track length: 32 or 63
    // sectors.
    EXPECT_EQ(l.partitionStart, c.spt);
    EXPECT_EQ(l.partitionSectors, c.partitionSectors);
    EXPECT_EQ(l.sectorsPerCluster, c.spc);
    EXPECT_EQ(l.sectorsPerFat, c.fatSize);
    EXPECT_EQ(l.reservedSectors, c.type == kFat32 ? 32u : 1u);
  }
  DosLayout l;
  // With 2 heads of 32 sectors a cylinder has 64 sectors. 191 sectors hold just two whole
  // cylinders and are refused, while the 200 of the table hold three and give a partition that
  // ends on cylinder 1.
  for (uint32_t tooSmall : {0u, 100u, 127u, 128u, 191u}) EXPECT_FALSE(ComputeDosLayout(tooSmall, {}, l)) << tooSmall;
  // The chsMode geometry of the table is 32 heads of 63 sectors, so one cylinder takes 2,016
  // sectors and 2,000 do not fill even that.
  EXPECT_FALSE(ComputeDosLayout(2000, {.chsMode = true}, l));
}

TEST(DosLayout, HeadsLeaveTheFewestTracksOver) {
  struct Case {
    // tracks is the count of whole tracks handed in, and heads the expected answer. A head count
    // qualifies when tracks / heads stays within maxCylinders; among those, the smallest tracks %
    // heads wins, and the lowest count wins a tie. 2,048 tracks at 1,023 cylinders rule out 2
    // heads (1,024 cylinders), 3 heads leave 2 tracks over and 4 leave none, so the answer is 4.
    // 100,000 tracks at 4,095 cylinders would need 25 heads, and the answer falls back to 2.
    uint32_t tracks, sectorsPerTrack, maxCylinders, heads;
  };
  const Case cases[] = {
      {1000, 63, 1023, 2},     // no remainder at once
      {2047, 63, 1023, 2},     // remainder 1 at 2, 3, 6 and 11: the first
      {2048, 63, 1023, 4},     // 2 heads would need 1,024 cylinders
      {2048, 32, 1023, 4},     // the track length is the caller's
      {60000, 63, 4095, 15},   // 15 and 16 both divide: the first
      {100000, 63, 4095, 2},   // no head count fits
      {100000, 63, 1023, 2},
      {0, 63, 1023, 2},
  };
  for (const Case& c : cases) {
    // Adds one sector less than a full track to the size. The function has to round down to whole
    // tracks: 1,000 tracks of 63 become 63,062 sectors and must still count as 1,000 tracks.
    EXPECT_EQ(HeadsBySmallestRemainder(c.tracks * c.sectorsPerTrack + c.sectorsPerTrack - 1, c.sectorsPerTrack,
                                       c.maxCylinders),
              c.heads)
        << c.tracks << " tracks of " << c.sectorsPerTrack;
  }
}

TEST(FatLayout, RootSectorAndClusterAlignment) {
  struct Case {
    uint32_t sectors, clip;
    bool fat32;
    int mode;
    FatLayoutContext context;
    // root is the partition start plus the reserved sectors plus two FATs, as in 32 + 1 + 2 * 137
    // = 307 for 140,000 sectors, or 63 + 32 + 2 * 547 = 1,189 with fat32.
    uint32_t root, spc;
    // Two rules show in the rows. Where the offset is large, root + 32 + offset meets the
    // boundary: 307 + 32 + 1,709 = 2,048, with 32 sectors allowed for the root directory. Where it
    // is 1 or 3, root + offset is a multiple of the cluster size: 307 + 1 = 77 * 4 and 93 + 3 = 12
    // * 8. The row with chip code 0x90 follows the second rule although it asks for
    // kAlignmentOffset.
    uint16_t offset;
    uint32_t boundary;
  } cases[] = {
      {140000, 0, false, kAlignmentOffset, {}, 307, 4, 1709, 2048},
      {140000, 0, false, kAlignmentModulo, {}, 307, 4, 1, 2048},
      {140000, 0, true, kAlignmentOffset, {.mlc = true}, 1189, 2, 2875, 4096},
      {0x400000, 0, false, kAlignmentOffset, {.chipCode = 0x90}, 8285, 8, 3, 1024},
      {0x400000, 300, false, kAlignmentModulo, {.chipCode = 0x76}, 93, 8, 3, 1024},  // clipped to 60,000
      {0x7FFF, 0, false, kAlignmentOffset, {.chipCode = 0x91}, 88, 8, 904, 1024},    // 63 sectors per track
      {0x7FFF, 0, false, kAlignmentOffset, {.chipCode = 0x75}, 57, 8, 1959, 2048},
      {0x8000, 0, false, kAlignmentOffset, {}, 57, 8, 1959, 2048},  // the FAT12 the format writes there
      {32896, 0, false, kAlignmentOffset, {}, 67, 8, 1949, 2048},
      {1000000, 0, false, kAlignmentOffset, {.chipCode = 0x82, .mlc = true}, 523, 16, 1493, 2048},
      {140000, 1000, false, kAlignmentOffset, {}, 307, 4, 1709, 2048},  // a clip above the size changes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    uint32_t spc = 0;
    // A clip counts in units of 200 sectors and applies when it lies below the disk size: 300
    // gives 60,000 sectors, while 1,000 gives 200,000 and leaves a disk of 140,000 as it is.
    // ComputeFatLayout expects the clipped size, whereas ComputeClusterAlignment is given the size
    // and the clip and has to reach the same root by itself.
    uint32_t clipped = (c.clip && c.clip * 200 < c.sectors) ? c.clip * 200 : c.sectors;
    EXPECT_EQ(ComputeFatLayout(clipped, c.fat32, c.context, &spc), c.root);
    EXPECT_EQ(spc, c.spc);
    // The text already in the log must survive, which shows that the function appends its line
    // instead of replacing the string.
    std::string log = "before\r\n";
    EXPECT_EQ(ComputeClusterAlignment(c.sectors, c.clip, c.fat32, c.mode, c.context, &log), c.offset);
    char expected[128];
    std::snprintf(expected, sizeof expected, "before\r\n\tRootSector=0x%X,ClusterOffset=%d,Sec/Cluster=%u,Boundary=%u\r\n",
                  c.root, c.offset, c.spc, c.boundary);
    EXPECT_EQ(log, expected);
  }
  // Starts at a value that cannot be mistaken for a result. A disk too small for a layout must set
  // the cluster size to 0 as well as return 0, rather than leave the old number behind.
  uint32_t spc = 99;
  EXPECT_EQ(ComputeFatLayout(50, false, {}, &spc), 0u);
  EXPECT_EQ(spc, 0u);
  // The log may be null, and a disk without a layout gives offset 0.
  EXPECT_EQ(ComputeClusterAlignment(50, 0, false, kAlignmentOffset, {}, nullptr), 0);
}

// ---------------------------------------------------------------------------------------------
// The direct format

class DosFormat : public DiskTest {};

TEST_F(DosFormat, WritesTheEmptyVolumeFieldByField) {
  struct Case {
    const char* name;
    uint32_t sectors;
    DosLayoutOptions options;
    // Where the master boot record goes. The disk is made larger by this many sectors, so a format
    // that ignored the offset would leave blocks in front of it and be caught below.
    uint32_t firstLba;
    uint8_t type;
    // The last three bytes of the partition entry's end address. The middle byte holds the sector
    // in its low six bits and cylinder bits 8-9 on top: cylinder 509 is 0x1FD, so sector 32 gives
    // 0x20 | 0x40 = 0x60, followed by 0xFD. Cylinder 512 in the small FAT16 row gives 0x20 | 0x80
    // = 0xA0 and 0x00.
    uint8_t endChs[3];
    uint32_t start, partition, spc, fatSize;
    const char* typeName;
  } cases[] = {
      {"fat12", 0x7FFF, {}, 0, 0x01, {1, 0x60, 0xFD}, 32, 32608, 8, 12, "FAT12   "},
      // 2,185 cylinders: the end address stops at cylinder 1023
      {"fat16", 140000, {}, 0, 0x06, {1, 0xE0, 0xFF}, 32, 139872, 4, 137, "FAT16   "},
      {"fat12 where fat16 would count too few clusters, further in", 0x8000, {}, 100, 0x01, {1, 0x60, 0xFE}, 32, 32672,
       8, 12, "FAT12   "},
      {"fat16 small", 32896, {}, 0, 0x04, {1, 0xA0, 0x00}, 32, 32800, 8, 17, "FAT16   "},
      {"fat32", 140000, {.fat32 = true}, 0, 0x0B, {1, 0xFF, 0xFF}, 63, 139797, 2, 547, "FAT32   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = Attach(c.sectors + c.firstLba);
    ASSERT_EQ(FormatDosVolume(Disk(), c.sectors, c.firstLba, c.options, kDosFormatWrite), 1);
    for (uint32_t lba = 0; lba < c.firstLba; ++lba) EXPECT_EQ(disk->blocks.count(lba), 0u);

    Block mbr = disk->Get(c.firstLba);
    const uint8_t* e = mbr.data() + 446;
    // Head 1, sector 1, cylinder 0: the same place as the start LBA below, since the partition
    // opens on the second track.
    EXPECT_EQ(std::vector<uint8_t>(e + 1, e + 4), (std::vector<uint8_t>{1, 1, 0}));
    EXPECT_EQ(e[4], c.type);
    EXPECT_EQ(std::vector<uint8_t>(e + 5, e + 8), std::vector<uint8_t>(c.endChs, c.endChs + 3));
    EXPECT_EQ(GetLe32(e + 8), c.start);
    EXPECT_EQ(GetLe32(e + 12), c.partition);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);

    // The partition entry counts from its own boot record, not from the start of the disk. With
    // firstLba 100 and a start of 32 in the entry, the volume's boot sector sits at LBA 132, while
    // its hidden sector count at offset 28 is still 32.
    uint32_t start = c.firstLba + c.start;
    Block bs = disk->Get(start);
    bool fat32 = c.type == 0x0B;
    EXPECT_EQ(GetLe16(bs.data() + 11), 512);
    EXPECT_EQ(bs[13], c.spc);
    EXPECT_EQ(GetLe16(bs.data() + 14), fat32 ? 32 : 1);
    EXPECT_EQ(bs[16], 2);
    EXPECT_EQ(GetLe16(bs.data() + 17), fat32 ? 0 : 512);
    EXPECT_EQ(bs[21], 0xF8);
    EXPECT_EQ(GetLe16(bs.data() + 24), c.start);
    EXPECT_EQ(GetLe32(bs.data() + 28), c.start);
    EXPECT_EQ(bs[510], 0x55);
    if (fat32) {
      // FAT32 must leave the 16-bit total and the 16-bit FAT size at 0. Readers take that as the
      // sign to use the 32-bit fields at offsets 32 and 36.
      EXPECT_EQ(GetLe16(bs.data() + 19), 0);
      EXPECT_EQ(GetLe16(bs.data() + 22), 0);
      // The FAT32 boot sector states 255 heads although the disk is laid out with 2, as head 1 in
      // the end address shows. The FAT12 and FAT16 boot sectors below state the 2 heads of the
      // layout.
      EXPECT_EQ(GetLe16(bs.data() + 26), 255);
      EXPECT_EQ(GetLe32(bs.data() + 32), c.partition);
      EXPECT_EQ(GetLe32(bs.data() + 36), c.fatSize);
      // Root directory in cluster 2, FSInfo in sector 1 and the backup boot sector in sector 6 of
      // the volume. The comparison of the copies further down relies on that 6.
      EXPECT_EQ(GetLe32(bs.data() + 44), 2u);
      EXPECT_EQ(GetLe16(bs.data() + 48), 1);
      EXPECT_EQ(GetLe16(bs.data() + 50), 6);
      EXPECT_EQ(bs[66], 0x29);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs.data() + 71), 11), "NO NAME    ");
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs.data() + 82), 8), c.typeName);
      Block info = disk->Get(start + 1);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data()), 4), "RRaA");
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data() + 484), 4), "rrAa");
      // 0xFFFFFFFF means that the count of free clusters is unknown. The field after it is the
      // hint where a search for free clusters starts, here at cluster 2.
      EXPECT_EQ(GetLe32(info.data() + 488), 0xFFFFFFFFu);
      EXPECT_EQ(GetLe32(info.data() + 492), 2u);
      EXPECT_EQ(disk->Get(start + 2)[510], 0x55);
      for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(disk->Get(start + k), disk->Get(start + 6 + k)) << k;
      // These reserved sectors lie outside the two groups of three. Looking for the entry in
      // blocks instead of comparing contents proves that they were written, not just that they
      // read as zeros.
      for (uint32_t k : {3u, 4u, 5u, 9u, 31u}) EXPECT_TRUE(disk->blocks.count(start + k)) << k;
    } else {
      // A total below 0x10000 goes into the 16-bit field and the 32-bit one is 0; otherwise it is
      // the reverse. 32,608 sectors use offset 19, and 139,872 use offset 32.
      bool small = c.partition < 0x10000;
      EXPECT_EQ(GetLe16(bs.data() + 19), small ? c.partition : 0);
      EXPECT_EQ(GetLe32(bs.data() + 32), small ? 0 : c.partition);
      EXPECT_EQ(GetLe16(bs.data() + 22), c.fatSize);
      EXPECT_EQ(GetLe16(bs.data() + 26), 2);
      EXPECT_EQ(bs[36], 0x80);
      EXPECT_EQ(bs[38], 0x29);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs.data() + 43), 11), "NO NAME    ");
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs.data() + 54), 8), c.typeName);
    }

    // The reserved entries that open an empty FAT. Two entries take 3 bytes in FAT12 and 4 in
    // FAT16. FAT32 needs a third 4-byte entry, because its root directory occupies cluster 2 and
    // that chain has to be closed. The rest of the sector must be zero, or a cluster would count
    // as taken.
    std::vector<uint8_t> head = fat32 ? std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}
                                : c.type == 0x01 ? std::vector<uint8_t>{0xF8, 0xFF, 0xFF}
                                                 : std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF};
    uint32_t reserved = fat32 ? 32 : 1;
    for (uint32_t copy = 0; copy < 2; ++copy) {
      uint32_t fat = start + reserved + copy * c.fatSize;
      Block first = disk->Get(fat);
      EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + head.size()), head);
      EXPECT_TRUE(std::all_of(first.begin() + head.size(), first.end(), [](uint8_t b) { return b == 0; }));
      EXPECT_TRUE(disk->blocks.count(fat + c.fatSize - 1)) << "last FAT sector written";
    }
    uint32_t root = start + reserved + 2 * c.fatSize;
    // The format clears 32 sectors from the start of the root. For FAT12 and FAT16 that is the
    // whole root, 512 entries of 32 bytes; for FAT32 it is the beginning of the data area. The
    // sector after them must have no block, since the data area is otherwise left as it was.
    EXPECT_TRUE(disk->blocks.count(root + 31));
    EXPECT_FALSE(disk->blocks.count(root + 32));
    for (const MemoryDisk::Call& call : disk->calls) EXPECT_LE(call.count, 128u);

    // and the check of the same layout finds it equal
    EXPECT_EQ(FormatDosVolume(Disk(), c.sectors, c.firstLba, c.options, kDosFormatCheck), 1);
  }
}

TEST_F(DosFormat, CheckFindsEveryDifferenceButANewSerial) {
  struct Case {
    const char* name;
    bool fat32;
    uint32_t lba;   // relative to the partition start; 0xFFFFFFFF: the master boot record
    // 0xFFFF lies beyond a sector and stands for no change. Offsets 39 and 67 fall into the serial
    // number of the FAT16 and the FAT32 boot sector, which the check leaves out of its comparison;
    // offset 450 is the type byte of the partition entry. The check also passes over the reserved
    // sector 4 of FAT32.
    size_t offset;  // byte changed
    int expected;
  } cases[] = {
      {"nothing changed", false, 0, 0xFFFF, 1},
      {"serial of the boot sector", false, 0, 39, 1},
      {"label of the boot sector", false, 0, 45, 0},
      {"master boot record", false, 0xFFFFFFFF, 450, 0},
      {"first FAT", false, 1, 5, 0},
      {"second FAT, last sector", false, 1 + 137 + 136, 500, 0},
      {"root directory", false, 1 + 2 * 137 + 31, 0, 0},
      {"fat32 serial", true, 0, 67, 1},
      {"fat32 backup boot sector", true, 6, 3, 0},
      {"fat32 fsinfo", true, 1, 488, 0},
      {"fat32 third sector copy", true, 8, 0, 0},
      {"fat32 zero sector between", true, 4, 0, 1},
      {"fat32 data area start", true, 32 + 2 * 547 + 20, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = Attach(140000);
    DosLayoutOptions options{.fat32 = c.fat32};
    ASSERT_EQ(FormatDosVolume(Disk(), 140000, 0, options, kDosFormatWrite), 1);
    uint32_t start = c.fat32 ? 63 : 32;
    // Flipping one bit guarantees that the byte differs from what the format wrote, whatever that
    // was. Writing a fixed value could happen to match it.
    if (c.offset != 0xFFFF) disk->At(c.lba == 0xFFFFFFFF ? 0 : start + c.lba)[c.offset] ^= 0x40;
    EXPECT_EQ(FormatDosVolume(Disk(), 140000, 0, options, kDosFormatCheck), c.expected);
  }
}

// A configured label goes into the boot sector and as the first root entry; the check of the
// format passes it a minute later (its stamp is new on every format) and fails another label,
// and so does the final check.
TEST_F(DosFormat, TheLabelGoesToTheBootSectorAndTheRoot) {
  struct Case {
    const char* name;
    uint32_t sectors;
    bool fat32;
    size_t bootLabelAt;
  } const cases[] = {
      {"fat12", 0x8000, false, fat::bs::kLabel16},
      {"fat16", 140000, false, fat::bs::kLabel16},
      {"fat32", 140000, true, fat::bs::kLabel32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = Attach(c.sectors);
    const DosLayoutOptions options{.fat32 = c.fat32, .label = "STATION"};
    ASSERT_EQ(FormatDosVolume(Disk(), c.sectors, 0, options, kDosFormatWrite), 1);
    DosLayout l;
    ASSERT_TRUE(ComputeDosLayout(c.sectors, options, l));
    // The first sector after both FATs. For FAT32 this is cluster 2, which holds the root, so one
    // formula serves the three widths.
    const uint32_t root = l.partitionStart + l.reservedSectors + 2 * l.sectorsPerFat;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(disk->At(l.partitionStart) + c.bootLabelAt), 11), "STATION    ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(disk->At(root)), 11), "STATION    ");
    // 0x08 alone marks the entry as the volume label instead of a file or a folder.
    EXPECT_EQ(disk->At(root)[11], 0x08);
    EXPECT_NE(GetLe16(disk->At(root) + 24), 0) << "a date";

    // The cast is valid because SetUp installed a FakeClock. Moving the time forward makes the
    // stamp that a new format would use differ from the one on the disk, so a check comparing it
    // byte for byte would fail here.
    static_cast<platform::FakeClock&>(platform::GetClock()).Advance(60000);
    EXPECT_EQ(FormatDosVolume(Disk(), c.sectors, 0, options, kDosFormatCheck), 1);
    VolumeLabelText label{};
    EXPECT_EQ(CheckDosVolume(Disk(), {.label = "STATION"}, &label), 1);
    EXPECT_STREQ(label.data(), "STATION    ");

    // Changes the root entry and leaves the boot sector's label alone. Both checks have to fail on
    // it, so the final check cannot be content with the copy in the boot sector.
    disk->At(root)[0] = 'X';
    EXPECT_EQ(FormatDosVolume(Disk(), c.sectors, 0, options, kDosFormatCheck), 0);
    EXPECT_EQ(CheckDosVolume(Disk(), {.label = "STATION"}, nullptr), 0);
  }
}

// The format writes the end address with its cylinder held at 1023. A disk formatted earlier by
// another line may carry cylinder bits 10-11 in bits 4-5 of the head byte: the check takes either
// form, and nothing else.
TEST_F(DosFormat, CheckTakesTheEndAddressInEitherForm) {
  struct Case {
    const char* name;
    uint32_t sectors;
    bool fat32;
    // For cylinder 0x889 the second form puts bits 10-11 (binary 10) into the head byte as 0x20 |
    // head 1 = 0x21. Bits 8-9 are 0, so the sector byte is plain 0x20, and the low byte is 0x89.
    // For 0x455 the same steps give 0x11, 0x3F and 0x55. A mixture of the two forms must fail.
    // Cylinder 509 fits in ten bits, so there is nothing to move into the head byte.
    std::array<uint8_t, 3> endChs;  // head, sector | cylinder bits 8-9, cylinder bits 0-7
    int expected;
  } cases[] = {
      // FAT16, 2 heads of 32 sectors, last cylinder 2185 (0x889)
      {"fat16, as written", 140000, false, {0x01, 0xE0, 0xFF}, 1},
      {"fat16, bits 10-11 in the head byte", 140000, false, {0x21, 0x20, 0x89}, 1},
      {"fat16, cylinder 1022", 140000, false, {0x01, 0xE0, 0xFE}, 0},
      {"fat16, bits 10-11 in the head byte but 8-9 held", 140000, false, {0x21, 0xE0, 0x89}, 0},
      {"fat16, other head", 140000, false, {0x00, 0xE0, 0xFF}, 0},
      // FAT32, 2 heads of 63 sectors, last cylinder 1109 (0x455)
      {"fat32, as written", 140000, true, {0x01, 0xFF, 0xFF}, 1},
      {"fat32, bits 10-11 in the head byte", 140000, true, {0x11, 0x3F, 0x55}, 1},
      {"fat32, bits 10-11 lost", 140000, true, {0x01, 0x3F, 0x55}, 0},
      {"fat32, other sector", 140000, true, {0x11, 0x3E, 0x55}, 0},
      // FAT12, last cylinder 509: both forms are one
      {"fat12, as written", 0x7FFF, false, {0x01, 0x60, 0xFD}, 1},
      {"fat12, cylinder 508", 0x7FFF, false, {0x01, 0x60, 0xFC}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = Attach(c.sectors);
    const DosLayoutOptions options{.fat32 = c.fat32};
    ASSERT_EQ(FormatDosVolume(Disk(), c.sectors, 0, options, kDosFormatWrite), 1);
    // Overwrites bytes 5 to 7 of the first partition entry, which begins at offset 446. The rest
    // of the disk stays as formatted, so the result depends on the end address alone.
    std::copy(c.endChs.begin(), c.endChs.end(), disk->At(0) + 446 + 5);
    EXPECT_EQ(FormatDosVolume(Disk(), c.sectors, 0, options, kDosFormatCheck), c.expected);
  }
}

TEST_F(DosFormat, FailuresOfTheDiskAndOfTheRequest) {
  struct Case {
    const char* name;
    // Runs after the disk is attached and before the call under test, to plant the failures.
    std::function<void(MemoryDisk&)> arrange;
    uint32_t sectors;
    // Given as a number so that an unknown mode fits in the table: 0 writes, 1 checks and 2 must
    // be refused.
    int mode;
    int expected;
    // Tells whether LBA 32 received a block. That is the first sector of the partition on this
    // disk, not the master boot record at LBA 0.
    bool bootWritten;
  } cases[] = {
      {"boot record written on the second try", [](MemoryDisk& d) { d.failWritesAt0 = 1; }, 140000, 0, 1, true},
      {"boot record never written", [](MemoryDisk& d) { d.failWritesAt0 = 2; }, 140000, 0, 0, false},
      {"a later write fails unnoticed", [](MemoryDisk& d) { d.failWrites = {32, 40}; }, 140000, 0, 1, false},
      {"no size", [](MemoryDisk&) {}, 0, 0, 0, false},
      {"too small", [](MemoryDisk&) {}, 100, 0, 0, false},
      {"unknown mode", [](MemoryDisk&) {}, 140000, 2, 0, false},
      {"check of a blank disk", [](MemoryDisk&) {}, 140000, 1, 0, false},
      {"check when a read fails", [](MemoryDisk& d) { d.failReads = {0}; }, 140000, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = Attach(140000);
    c.arrange(*disk);
    EXPECT_EQ(FormatDosVolume(Disk(), c.sectors, 0, {}, c.mode), c.expected);
    EXPECT_EQ(disk->blocks.count(32) == 1, c.bootWritten);
    // A format that reports failure must not have touched the disk: a refused size is turned down
    // before the first write, and a boot record that cannot be written stops the rest.
    if (c.expected == 0 && c.mode == 0) {
      EXPECT_EQ(disk->blocks.size(), 0u);
    }
  }
  // a check that fails on a read of the master boot record tries once more
  auto disk = Attach(140000);
  ASSERT_EQ(FormatDosVolume(Disk(), 140000, 0, {}, kDosFormatWrite), 1);
  // Forgets the calls of the format, so that the count below covers the reads of the check: the
  // first attempt and one more, with nothing read after the second failure.
  disk->calls.clear();
  disk->failReads = {0};
  EXPECT_EQ(FormatDosVolume(Disk(), 140000, 0, {}, kDosFormatCheck), 0);
  EXPECT_EQ(disk->CountOf(false), 2u);
}

// ---------------------------------------------------------------------------------------------
// The final check

class DosCheck : public DiskTest {};

// Places a bare directory entry by its index. A sector holds 16 entries of 32 bytes, so index 17
// goes to the second root sector at byte 32. name11 must supply at least 11 characters, padded
// with spaces, since exactly 11 are copied without looking for an end. The other bytes of the
// entry keep their values.
void PutRootEntry(MemoryDisk& disk, uint32_t rootLba, int index, const char* name11, uint8_t attribute) {
  uint8_t* e = disk.At(rootLba + index / 16) + (index % 16) * 32;
  std::memcpy(e, name11, 11);
  e[11] = attribute;
}

TEST_F(DosCheck, LabelRootAndFatsOfTheFormattedVolume) {
  struct Case {
    const char* name;
    FatType width;  // FAT12 on 0x8000 sectors, FAT16 or FAT32 on 140,000
    // Alters the formatted disk just before the check; null leaves it as it is. fat is the LBA of
    // the first FAT, root that of the root directory.
    std::function<void(MemoryDisk&, uint32_t fat, uint32_t root)> change;
    // The label setting works as a prefix: "MYDISK" accepts "MYDISKXX" on the disk but not
    // "MYDIS". A setting of twelve characters cannot match, as a label holds eleven. With
    // preCopyFolder, clusters in use are expected and do not fail the check.
    DosCheckExpectation expected;
    // The rows also fix how far the root is searched. On FAT32 a file at index 17, in the second
    // sector, fails, while one at index 32, in the third, passes. On FAT12 index 127, the last
    // entry of the eighth sector, still fails. Entries filled with 0xFF do not count as in use.
    int result;
    // The label is handed back on failure too, so that a caller can show what was found. Without a
    // label entry, or without a known FAT type, the text is empty.
    const char* labelSeen;
  } cases[] = {
      {"as formatted", kFat16, nullptr, {}, 1, ""},
      {"label as configured", kFat16, [](MemoryDisk& d, uint32_t, uint32_t r) { PutRootEntry(d, r, 0, "MYDISK     ", 0x08); },
       {.label = "MYDISK"}, 1, "MYDISK     "},
      {"label shorter than the setting", kFat16,
       [](MemoryDisk& d, uint32_t, uint32_t r) { PutRootEntry(d, r, 0, "MYDIS      ", 0x08); }, {.label = "MYDISK"}, 0,
       "MYDIS      "},
      {"label named by the setting, none on the disk", kFat16, nullptr, {.label = "MYDISK"}, 0, ""},
      {"label longer than the setting", kFat32,
       [](MemoryDisk& d, uint32_t, uint32_t r) { PutRootEntry(d, r, 1, "MYDISKXX   ", 0x08); }, {.label = "MYDISK"}, 1,
       "MYDISKXX   "},
      {"a file in the root", kFat16, [](MemoryDisk& d, uint32_t, uint32_t r) { PutRootEntry(d, r, 5, "FILE    TXT", 0x20); },
       {}, 0, ""},
      {"a file in the root of fat32", kFat32,
       [](MemoryDisk& d, uint32_t, uint32_t r) { PutRootEntry(d, r, 17, "FILE    TXT", 0x20); }, {}, 0, ""},
      {"erased entries", kFat16,
       [](MemoryDisk& d, uint32_t, uint32_t r) { std::memset(d.At(r + 3), 0xFF, 512); }, {}, 1, ""},
      {"a cluster taken", kFat16, [](MemoryDisk& d, uint32_t f, uint32_t) { d.At(f)[4] = 0xFF; }, {}, 0, ""},
      {"a cluster taken, files copied on", kFat16, [](MemoryDisk& d, uint32_t f, uint32_t) { d.At(f)[4] = 0xFF; },
       {.preCopyFolder = true}, 1, ""},
      {"second FAT differs", kFat32, [](MemoryDisk& d, uint32_t f, uint32_t) { d.At(f + 547)[8] = 0x05; }, {}, 0, ""},
      {"fat32 media entry 0xFFFFFFF8", kFat32, [](MemoryDisk& d, uint32_t f, uint32_t) {
         // Byte 3 holds the top four bits of the 32-bit entry 0, which turns from 0x0FFFFFF8 into
         // 0xFFFFFFF8. The next line changes the second FAT, 547 sectors further on, in the same
         // way; otherwise the row would fail because the copies differ.
         d.At(f)[3] = 0xFF;
         d.At(f + 547)[3] = 0xFF;
       }, {}, 1, ""},
      {"fat32 media entry 0x7FFFFFF8", kFat32, [](MemoryDisk& d, uint32_t f, uint32_t) { d.At(f)[3] = 0x7F; }, {}, 0, ""},
      {"entry beyond the checked sectors", kFat32,
       [](MemoryDisk& d, uint32_t, uint32_t r) { PutRootEntry(d, r, 2 * 16, "FILE    TXT", 0x20); }, {}, 1, ""},
      {"called FAT12 over the tables of FAT16", kFat16, [](MemoryDisk& d, uint32_t, uint32_t) { d.At(32)[58] = '2'; }, {},
       0, ""},
      {"not a FAT volume", kFat16, [](MemoryDisk& d, uint32_t, uint32_t) { d.At(32)[54] = 'X'; }, {}, 0, ""},
      {"setting of eleven characters", kFat16,
       [](MemoryDisk& d, uint32_t, uint32_t r) { PutRootEntry(d, r, 0, "MYDISKLABEL", 0x08); }, {.label = "MYDISKLABEL"},
       1, "MYDISKLABEL"},
      {"setting longer than a label can hold", kFat16,
       [](MemoryDisk& d, uint32_t, uint32_t r) { PutRootEntry(d, r, 0, "MYDISKLABEL", 0x08); }, {.label = "MYDISKLABEL2"},
       0, "MYDISKLABEL"},
      {"fat12 as formatted", kFat12, nullptr, {}, 1, ""},
      {"fat12 label as configured", kFat12,
       [](MemoryDisk& d, uint32_t, uint32_t r) { PutRootEntry(d, r, 0, "MYDISK     ", 0x08); }, {.label = "MYDISK"}, 1,
       "MYDISK     "},
      {"fat12 cluster taken", kFat12, [](MemoryDisk& d, uint32_t f, uint32_t) { d.At(f)[3] = 0x40; }, {}, 0, ""},
      {"fat12 second FAT differs", kFat12, [](MemoryDisk& d, uint32_t f, uint32_t) { d.At(f + 12)[2] = 0x0F; }, {}, 0, ""},
      {"fat12 file in the last checked root sector", kFat12,
       [](MemoryDisk& d, uint32_t, uint32_t r) { PutRootEntry(d, r, 8 * 16 - 1, "FILE    TXT", 0x20); }, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t sectors = c.width == kFat12 ? 0x8000 : 140000;
    auto disk = Attach(sectors);
    ASSERT_EQ(FormatDosVolume(Disk(), sectors, 0, {.fat32 = c.width == kFat32}, kDosFormatWrite), 1);
    uint32_t fat = c.width == kFat32 ? 63 + 32 : 32 + 1;
    // Gives 57 for FAT12, 307 for FAT16 and 1,189 for FAT32, the same root sectors that the
    // FatLayout test expects for these disk sizes.
    uint32_t root = fat + 2 * (c.width == kFat12 ? 12 : c.width == kFat16 ? 137 : 547);
    if (c.change) c.change(*disk, fat, root);
    VolumeLabelText label;
    // Filled with question marks, so that comparing it as a string proves that the check wrote the
    // text and its end mark itself, in the failing rows as well.
    label.fill('?');
    EXPECT_EQ(CheckDosVolume(Disk(), c.expected, &label), c.result);
    EXPECT_STREQ(label.data(), c.labelSeen);
  }
}

TEST_F(DosCheck, FailureSaysWhy) {
  using F = DosCheckFailure;
  struct Case {
    const char* name;
    FatType width;
    std::function<void(MemoryDisk&, uint32_t fat, uint32_t root)> change;
    DosCheckExpectation expected;
    // Also decides the expected return value: None goes with 1, and each other reason with 0.
    F why;
  } cases[] = {
      {"passed", kFat16, nullptr, {}, F::None},
      {"no FAT type", kFat16, [](MemoryDisk& d, uint32_t, uint32_t) { d.At(32)[54] = 'X'; }, {}, F::UnknownType},
      {"fat32 cluster taken", kFat32, [](MemoryDisk& d, uint32_t f, uint32_t) { d.At(f)[8] = 0x05; }, {},
       F::Fat32NotEmpty},
      {"fat16 second FAT differs", kFat16, [](MemoryDisk& d, uint32_t f, uint32_t) { d.At(f + 137)[4] = 0xFF; }, {},
       F::FatNotEmpty},
      {"fat12 cluster taken", kFat12, [](MemoryDisk& d, uint32_t f, uint32_t) { d.At(f)[3] = 0x40; }, {},
       F::FatNotEmpty},
      {"other label", kFat16, [](MemoryDisk& d, uint32_t, uint32_t r) { PutRootEntry(d, r, 0, "OTHER      ", 0x08); },
       {.label = "MYDISK"}, F::LabelDiffers},
      {"no label", kFat16, nullptr, {.label = "MYDISK"}, F::LabelMissing},
      {"a file", kFat32, [](MemoryDisk& d, uint32_t, uint32_t r) { PutRootEntry(d, r, 3, "FILE    TXT", 0x20); }, {},
       F::EntryInUse},
      {"boot sector unreadable", kFat16, [](MemoryDisk& d, uint32_t, uint32_t) { d.failReads = {32}; }, {},
       F::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t sectors = c.width == kFat12 ? 0x8000 : 140000;
    auto disk = Attach(sectors);
    ASSERT_EQ(FormatDosVolume(Disk(), sectors, 0, {.fat32 = c.width == kFat32}, kDosFormatWrite), 1);
    uint32_t fat = c.width == kFat32 ? 63 + 32 : 32 + 1;
    uint32_t root = fat + 2 * (c.width == kFat12 ? 12 : c.width == kFat16 ? 137 : 547);
    if (c.change) c.change(*disk, fat, root);
    F why = F::Unreadable;
    if (c.why == F::None) why = F::LabelDiffers;  // overwritten by a pass too
    // The label output is null here while the reason is asked for: the two outputs are independent
    // of each other.
    EXPECT_EQ(CheckDosVolume(Disk(), c.expected, nullptr, &why), c.why == F::None ? 1 : 0);
    EXPECT_EQ(why, c.why);
  }
}

TEST_F(DosCheck, PassesTheSmallestVolumesAndFailsOnUnreadableDisks) {
  auto disk = Attach(0x7FFF);
  ASSERT_EQ(FormatDosVolume(Disk(), 0x7FFF, 0, {}, kDosFormatWrite), 1);
  EXPECT_EQ(CheckDosVolume(Disk(), {}, nullptr), 1);  // FAT12, as the format lays it out
  auto other = Attach(140000);
  ASSERT_EQ(FormatDosVolume(Disk(), 140000, 0, {}, kDosFormatWrite), 1);
  // One sector from each area the check has to read on this disk: master boot record, boot sector
  // at 32, first FAT at 33, second FAT at 170 and root at 307. Each one unreadable by itself must
  // be enough to fail the check.
  for (uint32_t lba : {0u, 32u, 33u, 33u + 137u, 33u + 274u}) {
    other->failReads = {lba};
    EXPECT_EQ(CheckDosVolume(Disk(), {}, nullptr), 0) << lba;
  }
}


// ---------------------------------------------------------------------------------------------
// Outside tools judge what we write.

using testfiles::FindTool;
using testfiles::Quote;
using testfiles::RunTool;
using testfiles::TempFolder;
using testfiles::ToolRun;
using testfiles::WriteBytes;

// A sparse file of `sectors` sectors holding `bytes` at `atSector`.
void WriteImageFile(const fs::path& path, std::span<const uint8_t> bytes, uint64_t atSector, uint64_t sectors) {
  {
    // The inner block closes the stream before truncate runs. Data still in the stream's buffer
    // could otherwise be written after the size is set, or be missed by a tool that opens the
    // file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.seekp(static_cast<std::streamoff>(atSector * kSectorSize));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Grows the file to the full size of the disk without writing the rest, which then reads as
  // zeros. An ASSERT macro returns from the function without a value, which is why this one
  // returns void and its callers go on after a failure.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(sectors * kSectorSize)), 0);
}

// Declared ahead of its definition because WriteOnUsedDisk uses it first.
std::vector<uint8_t> PseudoRandomBytes(size_t n, uint32_t seed);

// The image as production puts it on a used disk: garbage everywhere the image reaches (and a
// little past it), then only the sectors the volume needs written over it. Returns the bytes
// written before the disk's sparse end.
std::vector<uint8_t> WriteOnUsedDisk(const fs::path& path, const FatImageBuilder& b, std::span<const uint8_t> image,
                                     uint64_t sectors) {
  constexpr size_t kPastImage = 64 * kSectorSize;
  // The garbage is what gives the test its force. A sector that the volume needs but NeededRuns
  // leaves out stays garbage here, and the outside tools see it; on a zeroed disk it could pass
  // unnoticed. The size is capped so that a small disk does not grow past its end.
  std::vector<uint8_t> disk = PseudoRandomBytes(std::min<uint64_t>(image.size() + kPastImage, sectors * kSectorSize), 97);
  for (const SectorRun& r : b.NeededRuns()) {
    const size_t at = size_t{r.first} * kSectorSize, bytes = size_t{r.count} * kSectorSize;
    // A run reaching past the image is reported as a failure, and the condition on the next line
    // then keeps the copy from reading beyond the buffer.
    EXPECT_LE(at + bytes, image.size());
    if (at + bytes <= image.size()) std::memcpy(disk.data() + at, image.data() + at, bytes);
  }
  WriteImageFile(path, disk, 0, sectors);
  return disk;
}

// A file that cannot be opened gives an empty vector, the same as an empty file. CopyOut therefore
// checks the status of the tool before it relies on the contents.
std::vector<uint8_t> ReadHostFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same length and seed give the same bytes on each run and platform, because the arithmetic
// wraps in 32 unsigned bits. Trees can thus be built again and compared without keeping files. The
// byte comes from bits 16-23, since the low bits of such a generator repeat after short periods.
std::vector<uint8_t> PseudoRandomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

class OracleTest : public DiskTest {
 protected:
  void SetUp() override {
    // Overriding SetUp hides the one of DiskTest, so it has to be called by hand; without it the
    // clock and the random source would not be set.
    DiskTest::SetUp();
    fsck_ = FindTool("fsck.fat");
    mdir_ = FindTool("mdir");
    mcopy_ = FindTool("mcopy");
    sfdisk_ = FindTool("sfdisk");
    if (fsck_.empty() || mdir_.empty() || mcopy_.empty() || sfdisk_.empty()) {
      // Skipping in SetUp keeps the test body from running, so a machine without the tools reports
      // skipped tests instead of failures.
      GTEST_SKIP() << "fsck.fat, mtools and sfdisk are needed (scripts/setup installs them)";
    }
    // Tells mtools to relax its own checks of the boot sector, which can refuse a volume before
    // listing it. The variable goes to the child processes and stays set for the rest of the test
    // program.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
  }

  // fsck.fat reads a volume from its first byte, so a volume behind a boot record is copied out.
  // `fewFat32Clusters`: a FAT32 volume kept below the cluster count FAT32 is meant for, which
  // fsck.fat accepts with a warning about it.
  void ExpectCleanVolume(const fs::path& volume, bool fewFat32Clusters = false) {
    // With -n fsck.fat changes nothing and answers no to its own questions, and -v makes it print
    // the details that the word search below depends on.
    ToolRun r = RunTool(fsck_ + " -n -v " + Quote(volume.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    constexpr const char* kFewClusters = "less than the required minimum of 65525";
    // Works in both directions: the message must appear when it is expected and must be absent
    // otherwise, so a volume that slips below the FAT32 minimum by accident fails as well.
    EXPECT_EQ(r.output.find(kFewClusters) != std::string::npos, fewFat32Clusters) << r.output;
    // An unknown free count in FSInfo is reported as "uninitialized": allowed, not a fault.
    for (const char* bad : {"differ", "Wrong", "wrong", "invalid", "Invalid", "Warning", "not same", "Dropping",
                            "Reclaimed", "clusters but only space"}) {
      // Excuses just the word that the cluster count message brings with it. The other words still
      // fail such a volume.
      if (fewFat32Clusters && std::string_view(bad) == "Warning") continue;
      EXPECT_EQ(r.output.find(bad), std::string::npos) << bad << "\n" << r.output;
    }
  }

  // Returns the dump.
  std::string ExpectPartition(const fs::path& image, uint32_t start, uint32_t size, uint8_t type) {
    ToolRun r = RunTool(sfdisk_ + " --dump " + Quote(image.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    char expected[96];
    // The type is printed in hexadecimal without a leading zero, as sfdisk does: 0x0B becomes
    // "type=b".
    std::snprintf(expected, sizeof expected, "start=%12u, size=%12u, type=%x", start, size, type);
    std::string squeezed;
    // Blanks are removed from both texts, so the comparison does not depend on the column widths
    // of sfdisk. A FAT12 partition is then searched for as "start=32,size=32608,type=1".
    for (char ch : r.output) {
      if (ch != ' ') squeezed += ch;
    }
    std::string want;
    for (char ch : std::string(expected)) {
      if (ch != ' ') want += ch;
    }
    EXPECT_NE(squeezed.find(want), std::string::npos) << want << "\n" << r.output;
    return r.output;
  }

  std::string MtoolsImage(const fs::path& image, uint64_t offsetSectors) {
    // mtools takes the position of the volume in bytes after "@@": a volume at sector 32 becomes
    // "@@16384". An offset of 0 serves an image without a boot record.
    return "-i " + Quote(image.string() + "@@" + std::to_string(offsetSectors * kSectorSize));
  }

  // Every path mdir lists, recursively, without the leading "::".
  std::set<std::string> ListAll(const fs::path& image, uint64_t offsetSectors) {
    // The options ask for a recursive listing with one full path to a line, which the loop below
    // can split without knowing mdir's usual columns.
    ToolRun r = RunTool(mdir_ + " " + MtoolsImage(image, offsetSectors) + " -/ -b ::/");
    EXPECT_EQ(r.status, 0) << r.output;
    std::set<std::string> out;
    size_t from = 0;
    while (from < r.output.size()) {
      size_t to = r.output.find('\n', from);
      // Takes the rest of the output as the last line when it does not end in a line break.
      if (to == std::string::npos) to = r.output.size();
      std::string line = r.output.substr(from, to - from);
      if (!line.empty() && line.back() == '/') line.pop_back();  // folders end in '/'
      // Lines that do not begin with "::/" are passed over. "::/Docs/Sub Folder/" has lost its
      // final slash by now and is stored as "Docs/Sub Folder", the form that PathsOf produces.
      if (line.rfind("::/", 0) == 0) out.insert(line.substr(3));
      from = to + 1;
    }
    return out;
  }

  std::vector<uint8_t> CopyOut(const fs::path& image, uint64_t offsetSectors, const std::string& inside,
                               const fs::path& to) {
    // With -n mcopy overwrites the target without asking. The caller uses one output file for all
    // copies, so a question would come up from the second copy on.
    ToolRun r = RunTool(mcopy_ + " -n " + MtoolsImage(image, offsetSectors) + " " + Quote("::/" + inside) + " " +
                    Quote(to.string()));
    EXPECT_EQ(r.status, 0) << inside << "\n" << r.output;
    return ReadHostFile(to);
  }

  std::string fsck_, mdir_, mcopy_, sfdisk_;
};

// ---------------------------------------------------------------------------------------------

struct HostTree {
  std::map<std::string, std::vector<uint8_t>> files;  // relative path -> contents
  // Needed for folders without files; a folder above a file may be left out, as MakeTree creates
  // it and PathsOf derives it from the path.
  std::set<std::string> folders;
};

void MakeTree(const fs::path& root, const HostTree& tree) {
  for (const auto& f : tree.folders) fs::create_directories(root / f);
  for (const auto& [path, bytes] : tree.files) {
    fs::create_directories((root / path).parent_path());
    WriteBytes(root / path, bytes);
  }
}

// Names of exactly one and two long-name entries (no end mark, no padding).
constexpr std::string_view kThirteen = "Thirteen.char";
constexpr std::string_view kTwentySix = "Twenty-six characters.long";
// Keeps the lengths at exact multiples of the 13 characters that one long-name entry holds. A
// changed name would otherwise still compile and no longer test that edge.
static_assert(kThirteen.size() == 13 && kTwentySix.size() == 26);
// Two host names that a FAT directory cannot hold side by side: one of them is refused.
constexpr std::string_view kClashUpper = "README.TXT";
constexpr std::string_view kClashLower = "readme.txt";

// Gathers names and contents that take different paths through the import: characters a short name
// cannot hold, two dots, a leading dot, files without data, nested folders and an empty one. big
// enlarges one file from 40,000 to 1,200,000 bytes, so that its cluster chain becomes long.
HostTree MixedTree(bool big) {
  HostTree t;
  t.files[std::string(kClashUpper)] = {'h', 'i', '\r', '\n'};
  t.files[std::string(kClashLower)] = {'l', 'o', 'w', '\r', '\n'};
  t.files["Long file name with spaces.txt"] = PseudoRandomBytes(3000, 1);
  t.files["Long file name one.txt"] = PseudoRandomBytes(20, 11);  // their short names differ only by the tail
  t.files["Long file name two.txt"] = PseudoRandomBytes(30, 12);
  t.files[std::string(kThirteen)] = PseudoRandomBytes(13, 13);
  t.files["semi;colon=equals.dat"] = PseudoRandomBytes(700, 2);
  t.files["archive.tar.gz"] = PseudoRandomBytes(1500, 3);
  t.files[".hidden"] = PseudoRandomBytes(10, 4);
  t.files["EMPTY.BIN"] = {};
  t.files["Docs/Manual.pdf"] = PseudoRandomBytes(big ? 1200000 : 40000, 5);
  t.files["Docs/Sub Folder/deep.txt"] = PseudoRandomBytes(100, 6);
  t.files["Docs/Sub Folder/" + std::string(kTwentySix)] = PseudoRandomBytes(26, 26);
  t.files["Docs/Sub Folder/Deeper/DEEPEST.TXT"] = PseudoRandomBytes(5000, 7);
  t.files["Docs/Sub Folder/Deeper/empty"] = {};
  t.folders.insert("Empty Folder");
  return t;
}

// Every path of the tree as mdir lists it: files, folders and the folders above them.
std::set<std::string> PathsOf(const HostTree& tree) {
  std::set<std::string> out(tree.folders.begin(), tree.folders.end());
  for (const auto& [path, bytes] : tree.files) {
    out.insert(path);
    // Adds the part before each slash: "Docs/Sub Folder/deep.txt" contributes "Docs" and "Docs/Sub
    // Folder". Entries of tree.folders get no such treatment, so a nested folder listed there
    // needs its parents listed too.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      out.insert(path.substr(0, slash));
    }
  }
  return out;
}

// Sizes on both sides of every width's limits and cluster-size steps, bare and behind a boot
// record, bootable or not; each on a used disk that got only what the volume needs.
TEST_F(OracleTest, ImagesOfTheBuilderPassTheOutsideTools) {
  struct Case {
    const char* name;
    uint32_t total;
    // A request that the cluster count can overrule: FAT12 asked for on 0x8000 sectors ends as
    // FAT16, and FAT16 on 16,404 sectors ends as FAT12. width holds the type that has to come out.
    int type;
    bool mbr;
    bool bootable;
    const char* label;
    FatType width;
    bool big;
    int rootFiles;  // extra small files in the root (enough to grow a FAT32 root)
  } cases[] = {
      {"fat12 bare, 1 KB clusters", 4095, kFatAutomatic, false, false, "SMALL", kFat12, false, 0},
      {"fat12 bare, 4 KB clusters", 4096, kFatAutomatic, false, true, "SMALL", kFat12, false, 0},
      {"fat12 bare, 4,084 clusters", 32736, kFatAutomatic, false, false, "EDGE", kFat12, false, 0},
      {"fat16 bare, as fat12 it would count 4,085 clusters", 32737, kFatAutomatic, false, false, "EDGE", kFat16, false, 0},
      {"fat12 behind a boot record", 0x7FFF, kFatAutomatic, true, false, "TWELVE", kFat12, false, 0},
      {"fat12 behind a boot record, bootable", 0x7FFF, kFatAutomatic, true, true, "TWELVE", kFat12, false, 0},
      {"fat16 behind a boot record, bootable", 0x8000, kFatAutomatic, true, true, "SIXTEEN", kFat16, false, 0},
      {"fat12 asked for, too many clusters for it", 0x8000, kFat12, false, false, "ASKED", kFat16, false, 0},
      {"fat16 asked for, too few clusters for it", 16404, kFat16, false, false, "ASKED", kFat12, false, 0},
      {"fat16 behind a boot record", 131072, kFatAutomatic, true, false, "PUBLIC", kFat16, true, 0},
      {"fat16 bare, no label", 200000, kFatAutomatic, false, false, "", kFat16, true, 0},
      {"fat16 bare, FAT one sector longer than its estimate", 524561, kFatAutomatic, false, false, "FATSIZE", kFat16, false,
       0},
      {"fat16 behind a boot record, FAT one sector longer", 746000, kFatAutomatic, true, false, "FATSIZE", kFat16, false, 0},
      {"fat16 bare, 65,524 clusters", 4194144, kFatAutomatic, false, false, "LARGEST", kFat16, false, 0},
      {"fat32 bare, as fat16 it would count 65,525 clusters", 4194145, kFatAutomatic, false, false, "LARGEST", kFat32,
       false, 0},
      {"fat16 behind a boot record, bootable, below fat32", 0x3FFFFF, kFatAutomatic, true, true, "BELOW32", kFat16, false,
       0},
      {"fat32 behind a boot record, full root", 0x400000, kFatAutomatic, true, false, "SECURE", kFat32, true, 200},
      {"fat32 behind a boot record, bootable", 0x400000, kFatAutomatic, true, true, "BOOT32", kFat32, false, 0},
      {"fat32 bare", 600000, kFat32, false, false, "BARE32", kFat32, false, 140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    HostTree tree = MixedTree(c.big);
    for (int i = 0; i < c.rootFiles; ++i) {
      // Sizes and seeds differ from file to file, so two files with their clusters exchanged would
      // not pass the comparison of contents.
      tree.files["root file " + std::to_string(i) + ".txt"] = PseudoRandomBytes(50 + i, 100 + i);
    }
    MakeTree(tmp.path() / "src", tree);

    FatImageBuilder b(c.total, c.label, c.type, c.mbr, c.bootable);
    ASSERT_NE(b.Volume(), nullptr);
    EXPECT_EQ(b.Volume()->Type(), c.width);
    // the clashing pair costs one entry; everything else comes over
    EXPECT_EQ(b.ImportFolder(tmp.path() / "src"), 0);
    EXPECT_EQ(b.Error(), kImageEntryNotCreated);
    std::span<const uint8_t> image = b.Data();
    fs::path disk = tmp.path() / "disk.img";
    // The bytes are kept in memory because the volume behind a boot record is cut out of them
    // again below.
    const std::vector<uint8_t> written = WriteOnUsedDisk(disk, b, image, c.total);
    uint32_t start = b.Volume()->VolumeStart();
    uint32_t volumeSectors = b.Volume()->VolumeSectors();

    if (c.mbr) {
      // The builder marks FAT16 as 0x06 at 0x8000 sectors too, whereas the direct format uses 0x04
      // for FAT16 on disks below 0x10000 sectors.
      uint8_t type = c.width == kFat12 ? 0x01 : c.width == kFat16 ? 0x06 : 0x0B;
      std::string dump = ExpectPartition(disk, start, volumeSectors, type);
      EXPECT_EQ(dump.find("bootable") != std::string::npos, c.bootable) << dump;
      fs::path volume = tmp.path() / "volume.img";
      // Cuts off what lies in front of the volume and sizes the file to exactly the volume's
      // sectors, so that fsck.fat judges the length given in the boot sector against the real one.
      WriteImageFile(volume, std::span<const uint8_t>(written).subspan(size_t{start} * kSectorSize), 0, volumeSectors);
      ExpectCleanVolume(volume);
    } else {
      ExpectCleanVolume(disk);
    }

    std::set<std::string> listed = ListAll(disk, start);
    // The test leaves open which of the two names is refused. It looks up which one came over and
    // drops the other from the expected set before comparing.
    bool upper = listed.count(std::string(kClashUpper)) == 1;
    bool lower = listed.count(std::string(kClashLower)) == 1;
    EXPECT_NE(upper, lower) << "exactly one of the clashing names";
    std::set<std::string> expected = PathsOf(tree);
    expected.erase(std::string(upper ? kClashLower : kClashUpper));
    EXPECT_EQ(listed, expected);
    for (const auto& path : expected) {
      auto file = tree.files.find(path);
      // Folders are in the expected set as well but have no contents to compare.
      if (file == tree.files.end()) continue;
      EXPECT_EQ(CopyOut(disk, start, path, tmp.path() / "out.bin"), file->second) << path;
    }
    // The case without a label skips this search, as mdir then has no name to print.
    if (*c.label) {
      ToolRun r = RunTool(mdir_ + " " + MtoolsImage(disk, start) + " ::/");
      EXPECT_NE(r.output.find(std::string("Volume in drive : is ") + c.label), std::string::npos) << r.output;
    }
  }
}

TEST_F(OracleTest, VolumesOfTheDirectFormatPassTheOutsideTools) {
  struct Case {
    const char* name;
    uint32_t sectors;
    DosLayoutOptions options;
    // Set for 0x40000 sectors with fat32, where clusters of 4 sectors give (261,891 - 32 - 2 *
    // 512) / 4 = 65,208 clusters, fewer than the 65,525 fsck.fat asks for.
    bool fewFat32Clusters = false;
  } cases[] = {
      {"fat12", 0x7FFF, {}},
      {"fat12 where fat16 would count too few clusters", 0x8000, {}},
      {"fat12, last before fat16", 32895, {}},
      {"fat16, first after fat12", 32896, {}},
      {"fat12, alternate geometry", 34271, {.chsMode = true}},
      {"fat16, alternate geometry", 34272, {.chsMode = true}},
      {"fat12, wide tracks", 33011, {.wideTracks = true}},
      {"fat16, wide tracks", 33012, {.wideTracks = true}},
      {"fat16 below 32 MB", 0xC000, {}},
      {"fat16 small, last", 0xFFFF, {}},
      {"fat16, first of type 6", 0x10000, {}},
      {"fat16", 140000, {}},
      {"fat16 alternate geometry", 100000, {.chsMode = true}},
      {"fat16, last before the fat32 setting", 133119, {.fat32 = true}},
      {"fat32 by the setting, first", 133120, {.fat32 = true}},
      {"fat32 by option", 140000, {.fat32 = true}},
      {"fat32 by the setting, 4-sector clusters", 0x40000, {.fat32 = true}, true},
      {"fat16, last", 0x3FFFFF, {}},
      {"fat32 by size", 0x400000, {}},
      {"fat12 with a label", 0x8000, {.label = "STATION"}},
      {"fat16 with a label", 140000, {.label = "STATION"}},
      {"fat32 with a label", 140000, {.fat32 = true, .label = "STATION"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = Attach(c.sectors);
    ASSERT_EQ(FormatDosVolume(Disk(), c.sectors, 0, c.options, kDosFormatWrite), 1);
    DosLayout l;
    // The format does not hand out its layout, so it is computed again from the same size and
    // options to learn where the partition lies.
    ASSERT_TRUE(ComputeDosLayout(c.sectors, c.options, l));
    TempFolder tmp;
    fs::path image = tmp.path() / "disk.img";
    fs::path volume = tmp.path() / "volume.img";
    {
      std::ofstream out(image, std::ios::binary);
      std::ofstream vol(volume, std::ios::binary);
      // Copies just the sectors that the format wrote. Seeking past the end leaves gaps that read
      // as zeros, like the blocks missing from the memory disk.
      for (const auto& [lba, block] : disk->blocks) {
        out.seekp(static_cast<std::streamoff>(uint64_t{lba} * kSectorSize));
        out.write(reinterpret_cast<const char*>(block.data()), kSectorSize);
        // Sectors from the partition start on go into the second file as well, counted from 0:
        // with a start of 32, LBA 33 becomes sector 1 of the volume.
        if (lba >= l.partitionStart) {
          vol.seekp(static_cast<std::streamoff>(uint64_t{lba - l.partitionStart} * kSectorSize));
          vol.write(reinterpret_cast<const char*>(block.data()), kSectorSize);
        }
      }
    }
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(uint64_t{c.sectors} * kSectorSize)), 0);
    // The volume file ends with the partition, not with the disk. The disk can have sectors left
    // over behind the partition, and fsck.fat should see just those that belong to the volume.
    ASSERT_EQ(truncate(volume.c_str(), static_cast<off_t>(uint64_t{l.partitionSectors} * kSectorSize)), 0);
    ExpectPartition(image, l.partitionStart, l.partitionSectors, l.partitionType);
    ExpectCleanVolume(volume, c.fewFat32Clusters);
    ToolRun listing = RunTool(mdir_ + " " + MtoolsImage(image, l.partitionStart) + " ::/");
    EXPECT_EQ(listing.status, 0) << listing.output;
    // mdir prints this for a root without files or folders. A label entry is not counted as a
    // file, so the rows with a label pass here too.
    EXPECT_NE(listing.output.find("No files"), std::string::npos) << listing.output;
    if (!c.options.label.empty()) {
      EXPECT_NE(listing.output.find("is STATION"), std::string::npos) << listing.output;
    }
  }
}


}  // namespace
}  // namespace zql::fat
