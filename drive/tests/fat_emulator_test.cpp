// The direct format, the final check and an image of the builder on an emulated disk: what they
// send through the command sender lands in the disk's LBA image file, which is read here
// without any of the code that wrote it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drive/fat_format.h"
#include "drive/fat_image.h"
#include "drive/lba_commands.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"
#include "platform/storage.h"

namespace zql::drive {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kSectors = 140000;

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

  std::vector<uint8_t> Lun(uint64_t sector, size_t count) {
    return flashsim::testing::ReadFileBytes(folder_.path() / "disk1" / "lun0.img", sector * kSector, count * kSector);
  }

  std::shared_ptr<flashsim::Station> station;
  platform::Handle handle = platform::kInvalidHandle;
};

TEST_F(FatOnStation, FormattedVolumeIsOnTheDiskAndPassesBothChecks) {
  for (bool fat32 : {false, true}) {
    SCOPED_TRACE(fat32);
    DosLayoutOptions options{.fat32 = fat32};
    ASSERT_EQ(FormatDosDisk(handle, 0, 0, options, kDosFormatWrite), 1);  // size from the disk
    std::vector<uint8_t> mbr = Lun(0, 1);
    uint32_t start = GetLe32(mbr.data() + 454);
    EXPECT_EQ(mbr[450], fat32 ? 0x0B : 0x06);
    EXPECT_EQ(start, fat32 ? 63u : 32u);
    std::vector<uint8_t> boot = Lun(start, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data() + (fat32 ? 82 : 54)), 5), fat32 ? "FAT32" : "FAT16");
    uint32_t reserved = GetLe16(boot.data() + 14);
    std::vector<uint8_t> fat = Lun(start + reserved, 1);
    EXPECT_EQ(fat[0], 0xF8);
    EXPECT_EQ(fat[1], 0xFF);

    EXPECT_EQ(FormatDosDisk(handle, 0, 0, options, kDosFormatCheck), 1);
    VolumeLabelText label;
    EXPECT_EQ(CheckDosFormat(handle, {}, &label), 1);
    EXPECT_STREQ(label.data(), "");
    // the other width does not compare equal
    EXPECT_EQ(FormatDosDisk(handle, 0, 0, DosLayoutOptions{.fat32 = !fat32}, kDosFormatCheck), 0);
  }
}

TEST_F(FatOnStation, BuilderImageWrittenInPiecesReadsBackWhole) {
  FatImageBuilder builder(kSectors, "PUBLIC", kFatAutomatic, true, false);
  ASSERT_NE(builder.Volume(), nullptr);
  std::vector<uint8_t> contents(300000);
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  ASSERT_EQ(builder.Volume()->AddFile("data.bin", contents, {}), kImageOk);
  std::span<const uint8_t> image = builder.Data();
  ASSERT_EQ(image.size() % kSector, 0u);
  uint32_t sectors = static_cast<uint32_t>(image.size() / kSector);
  constexpr uint16_t kPiece = 128;
  for (uint32_t s = 0; s < sectors; s += kPiece) {
    uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(kPiece, sectors - s));
    ASSERT_EQ(WriteLba(handle, s, n, image.data() + size_t{s} * kSector), 1) << s;
  }
  EXPECT_EQ(Lun(0, sectors), std::vector<uint8_t>(image.begin(), image.end()));
  std::vector<uint8_t> back(size_t{kPiece} * kSector);
  ASSERT_EQ(ReadLba(handle, 0, kPiece, back.data()), 1);
  EXPECT_EQ(std::memcmp(back.data(), image.data(), back.size()), 0);
  // the volume the builder made is the partition the disk now carries
  std::vector<uint8_t> mbr = Lun(0, 1);
  EXPECT_EQ(GetLe32(mbr.data() + 458), GetLe32(Lun(63, 1).data() + 32));
}

}  // namespace
}  // namespace zql::drive
