// The direct format, the final check and an image of the builder on an emulated disk: what they
// send through the command sender lands in the disk's LBA image file, which is read here
// without any of the code that wrote it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drive/fat_disk.h"
#include "drive/lba_commands.h"
#include "fat/fat_format.h"
#include "fat/fat_image.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"
#include "platform/storage.h"

namespace zql::drive {
namespace {

using namespace fat;
namespace fs = std::filesystem;

// The tests run the format, the check and the image builder against a simulated station, then
// parse the resulting sectors by hand from the disk's lun0.img. FatOnStation prepares one station
// for each test: it installs the random source, opens the station, puts it behind the storage
// service and opens the volume, and Disk() pairs that handle with the sender. The thresholds test
// needs another capacity for each case, so it repeats that sequence inside its loop. Storage,
// random source and clock are global state and are set back to null at the end.
constexpr uint32_t kSector = 512;
constexpr uint32_t kSectors = 140000;

// The capacity repeats kSectors as text, so the two change together: the builder test makes its
// image for kSectors and writes it to this disk.
constexpr const char* kOneDisk = R"(
[station]
seed = 5
[disk1]
chip = 0x91
flash_id = 98 DA 90 15 76
capacity = 140000
)";

class FatOnStation : public flashsim::testing::StationTest {
 protected:
  // The order matters: the storage is built on the station, and OpenVolume goes through the
  // storage just installed. A failed ASSERT ends the set-up, and the test body is then not run.
  void SetUp() override {
    StationTest::SetUp();
    platform::SetRandom(std::make_shared<platform::SeededRandom>(5));
    station = Make(kOneDisk);
    ASSERT_TRUE(station);
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
    ASSERT_NE(handle, platform::kInvalidHandle);
    ClearAttention(*station);
  }
  void TearDown() override {
    platform::SetStorage(nullptr);
    platform::SetRandom(nullptr);
    platform::SetClock(nullptr);
  }

  // Sectors become byte offsets here, so Lun(63, 1) returns the 512 bytes from offset 32,256.
  std::vector<uint8_t> Lun(uint64_t sector, size_t count) {
    return flashsim::testing::ReadFileBytes(folder_.path() / "disk1" / "lun0.img", sector * kSector, count * kSector);
  }

  std::shared_ptr<flashsim::Station> station;
  platform::Handle handle = platform::kInvalidHandle;
  ScsiSender sender;
  DiskLink Disk() { return {sender, handle}; }
};

TEST_F(FatOnStation, FormattedVolumeIsOnTheDiskAndPassesBothChecks) {
  // Both widths use the same disk, so the FAT32 pass has to replace what the FAT16 pass left
  // behind.
  for (bool fat32 : {false, true}) {
    SCOPED_TRACE(fat32);
    DosLayoutOptions options{.fat32 = fat32};
    ASSERT_EQ(FormatDosDisk(Disk(), 0, 0, options, kDosFormatWrite), 1);  // size from the disk
    std::vector<uint8_t> mbr = Lun(0, 1);
    // The first partition entry begins at byte 446: its type is at +4 (450), its first sector at
    // +8 (454) and its sector count at +12 (458).
    uint32_t start = GetLe32(mbr.data() + 454);
    EXPECT_EQ(mbr[450], fat32 ? 0x0B : 0x06);
    EXPECT_EQ(start, fat32 ? 63u : 32u);
    std::vector<uint8_t> boot = Lun(start, 1);
    // The longer FAT32 parameter block moves the type name from byte 54 to byte 82.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data() + (fat32 ? 82 : 54)), 5), fat32 ? "FAT32" : "FAT16");
    uint32_t reserved = GetLe16(boot.data() + 14);
    // The first FAT follows the reserved sectors; with the partition at 32 and one reserved sector
    // that is sector 33.
    std::vector<uint8_t> fat = Lun(start + reserved, 1);
    EXPECT_EQ(fat[0], 0xF8);
    EXPECT_EQ(fat[1], 0xFF);

    EXPECT_EQ(FormatDosDisk(Disk(), 0, 0, options, kDosFormatCheck), 1);
    VolumeLabelText label;
    EXPECT_EQ(CheckDosFormat(Disk(), {}, &label), 1);
    EXPECT_STREQ(label.data(), "");
    // the other width does not compare equal
    EXPECT_EQ(FormatDosDisk(Disk(), 0, 0, DosLayoutOptions{.fat32 = !fat32}, kDosFormatCheck), 0);
  }
}

TEST_F(FatOnStation, BuilderImageWrittenInPiecesReadsBackWhole) {
  FatImageBuilder builder(kSectors, "PUBLIC", kFatAutomatic, true, false);
  ASSERT_NE(builder.Volume(), nullptr);
  std::vector<uint8_t> contents(300000);
  // Seven times i alone repeats every 256 bytes, which would make all sectors of the file alike.
  // The shifted term makes neighbours differ: the file's byte 0 is 0, and its byte 512 is 0 + 2.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  ASSERT_EQ(builder.Volume()->AddFile("data.bin", contents, {}), kImageOk);
  std::span<const uint8_t> image = builder.Data();
  ASSERT_EQ(image.size() % kSector, 0u);
  uint32_t sectors = static_cast<uint32_t>(image.size() / kSector);
  // WriteLba refuses more than 128 sectors of 512 bytes (65,536 bytes) in one request, so the
  // image goes out in pieces.
  constexpr uint16_t kPiece = 128;
  for (uint32_t s = 0; s < sectors; s += kPiece) {
    // The last piece may be shorter; a full one would read past the end of the image.
    uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(kPiece, sectors - s));
    ASSERT_EQ(WriteLba(Disk(), s, n, image.data() + size_t{s} * kSector), 1) << s;
  }
  EXPECT_EQ(Lun(0, sectors), std::vector<uint8_t>(image.begin(), image.end()));
  std::vector<uint8_t> back(size_t{kPiece} * kSector);
  ASSERT_EQ(ReadLba(Disk(), 0, kPiece, back.data()), 1);
  EXPECT_EQ(std::memcmp(back.data(), image.data(), back.size()), 0);
  // the volume the builder made is the partition the disk now carries
  std::vector<uint8_t> mbr = Lun(0, 1);
  // The 32-bit sector count at offset 32 is the one in use, as a volume of this size exceeds the
  // 16-bit field.
  EXPECT_EQ(GetLe32(mbr.data() + 458), GetLe32(Lun(63, 1).data() + 32));
}

// Every size just below and at a threshold of the layout: the width, the partition type, the
// cluster size, the heads. Each gets a disk of its own, formatted with the size the disk reports.
class FatThresholdsOnStation : public flashsim::testing::StationTest {};

TEST_F(FatThresholdsOnStation, FormatThenCheckPassesAroundEveryThreshold) {
  struct Case {
    uint32_t sectors;
    DosLayoutOptions options;
    // The expected width, which can differ from the one asked for: 133,119 sectors with fat32 set
    // still give FAT16, and 0x400000 without it gives FAT32.
    FatType width;
    uint32_t sectorsPerCluster;
  } cases[] = {
      {192, {}, kFat12, 8},  // the smallest disk the layout fits
      {0x7FFF, {}, kFat12, 8},
      {0x8000, {}, kFat12, 8},  // FAT16 by the size, too few clusters for it
      {32895, {}, kFat12, 8},
      {32896, {}, kFat16, 8},
      {34271, {.chsMode = true}, kFat12, 8},
      {34272, {.chsMode = true}, kFat16, 8},
      {33011, {.wideTracks = true}, kFat12, 8},
      {33012, {.wideTracks = true}, kFat16, 8},
      {0xFFFF, {}, kFat16, 8},
      {0x10000, {}, kFat16, 2},
      {0x1FFFF, {}, kFat16, 2},
      {0x20000, {}, kFat16, 4},
      {133119, {.fat32 = true}, kFat16, 4},
      {133120, {.fat32 = true}, kFat32, 2},
      {0x3FFFF, {}, kFat16, 4},
      {0x40000, {}, kFat16, 8},
      {0x3FFFF, {.fat32 = true}, kFat32, 2},
      {0x40000, {.fat32 = true}, kFat32, 4},
      {0x7FFFF, {}, kFat16, 8},
      {0x80000, {}, kFat16, 16},
      {0x81FFF, {.fat32 = true}, kFat32, 4},
      {0x82000, {.fat32 = true}, kFat32, 8},
      {0xFFFFF, {}, kFat16, 16},
      {0x100000, {}, kFat16, 32},
      {1965599, {}, kFat16, 32},  // 15 heads
      {1965600, {}, kFat16, 32},  // 16 heads
      {0x1FFFFF, {}, kFat16, 32},
      {0x200000, {}, kFat16, 64},
      {0x3FFFFF, {}, kFat16, 64},
      {0x400000, {}, kFat32, 8},
      {0x400000, {.chsMode = true}, kFat32, 8},
  };
  platform::SetRandom(std::make_shared<platform::SeededRandom>(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectors << (c.options.fat32 ? " fat32" : "") << (c.options.chsMode ? " chs" : "")
                                    << (c.options.wideTracks ? " wide" : ""));
    // Declared before the station so that it is destroyed after the local station pointer.
    flashsim::testing::TempFolder folder;
    flashsim::testing::WriteFile(folder.path() / "station.ini",
                                 "[station]\nseed = 5\n[disk1]\nchip = 0x91\nflash_id = 98 DA 90 15 76\ncapacity = " +
                                     std::to_string(c.sectors) + "\n");
    std::string error;
    auto station = flashsim::Station::Open(folder.path(), &error);
    ASSERT_TRUE(station) << error;
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    platform::Handle handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
    ASSERT_NE(handle, platform::kInvalidHandle);
    ScsiSender sender;
    const DiskLink disk{sender, handle};
    ClearAttention(*station);

    ASSERT_EQ(FormatDosDisk(disk, 0, 0, c.options, kDosFormatWrite), 1);
    EXPECT_EQ(FormatDosDisk(disk, 0, 0, c.options, kDosFormatCheck), 1);
    VolumeLabelText label;
    EXPECT_EQ(CheckDosFormat(disk, {}, &label), 1);

    // What the disk carries, read from its image file: the width its type name gives is the one
    // a host takes from the cluster count, and the partition type agrees.
    fs::path lun = folder.path() / "disk1" / "lun0.img";
    std::vector<uint8_t> mbr = flashsim::testing::ReadFileBytes(lun, 0, kSector);
    uint32_t start = GetLe32(mbr.data() + 454);
    uint32_t partition = GetLe32(mbr.data() + 458);
    std::vector<uint8_t> boot = flashsim::testing::ReadFileBytes(lun, uint64_t{start} * kSector, kSector);
    // A 16-bit FAT size of zero marks the FAT32 form of the boot sector, whose size field is the
    // 32-bit one at offset 36.
    bool fat32 = GetLe16(boot.data() + 22) == 0;
    uint32_t spc = boot[13];
    uint32_t reserved = GetLe16(boot.data() + 14);
    uint32_t fatSize = fat32 ? GetLe32(boot.data() + 36) : GetLe16(boot.data() + 22);
    // A root entry takes 32 bytes, so 512 entries fill 32 sectors. FAT32 has an entry count of
    // zero here, and the term drops out.
    uint32_t rootSectors = GetLe16(boot.data() + 17) * 32 / kSector;
    uint32_t total = GetLe16(boot.data() + 19) ? GetLe16(boot.data() + 19) : GetLe32(boot.data() + 32);
    // Guards the division by spc below.
    ASSERT_NE(spc, 0u);
    EXPECT_EQ(total, partition);
    EXPECT_LE(uint64_t{start} + partition, c.sectors);
    // What remains after the reserved sectors, two FATs and the root directory is data; the
    // division drops a last partial cluster.
    uint32_t clusters = (total - reserved - 2 * fatSize - rootSectors) / spc;
    // The count alone separates the narrower widths: 4,084 clusters are FAT12 and 4,085 are FAT16.
    // A 16-bit boot sector with 65,525 or more would count as FAT32 and fail against the table.
    FatType counted = fat32 ? kFat32 : clusters < 4085 ? kFat12 : clusters < 65525 ? kFat16 : kFat32;
    EXPECT_EQ(counted, c.width) << clusters << " clusters";
    EXPECT_EQ(spc, c.sectorsPerCluster);
    const char* name = c.width == kFat12 ? "FAT12   " : c.width == kFat16 ? "FAT16   " : "FAT32   ";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data() + (fat32 ? 82 : 54)), 8), name);
    // For FAT16 the type follows the size of the disk, not of the partition: 0xFFFF sectors give
    // 0x04 and 0x10000 give 0x06. FAT12 keeps 0x01 at any size in the table.
    uint8_t partitionType = c.width == kFat12 ? 0x01 : c.width == kFat32 ? 0x0B : c.sectors < 0x10000 ? 0x04 : 0x06;
    EXPECT_EQ(mbr[450], partitionType);
    // Entries 0 and 1 of a FAT stand for no cluster, hence the 2. One sector holds 341 FAT12, 256
    // FAT16 or 128 FAT32 entries.
    EXPECT_GE(uint64_t{fatSize} * kSector * 8 / (c.width == kFat12 ? 12 : c.width == kFat16 ? 16 : 32), clusters + 2u);

    // The arithmetic the engines place their data by finds the root directory where it is.
    FatLayoutContext context{.chipCode = static_cast<uint8_t>(c.options.wideTracks ? 0x90 : 0x75),
                             .chsMode = c.options.chsMode};
    uint32_t layoutSpc = 0;
    EXPECT_EQ(ComputeFatLayout(c.sectors, c.options.fat32, context, &layoutSpc), start + reserved + 2 * fatSize);
    EXPECT_EQ(layoutSpc, spc);

    platform::Storage().CloseHandle(handle);
    platform::SetStorage(nullptr);
  }
  platform::SetRandom(nullptr);
  platform::SetClock(nullptr);
}

}  // namespace
}  // namespace zql::drive
