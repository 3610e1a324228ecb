// The repair tool's volume formatter: the table and boot bytes of the sizes whose rule holds,
// worked out by hand; around every size class's edges each volume is one hosts read in the width
// it names (counted here from its boot sector) and passes fsck.fat and sfdisk, or the size gives
// no volume at all.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fat/fat_image.h"
#include "oemtools/diskmend/volume_formatter.h"
#include "platform/boot_sector.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/tests/test_files.h"

namespace zql::diskmend {
namespace {

// A disk of sectors kept sparsely: unwritten sectors read as zeros.
struct SparseDisk {
  std::map<uint32_t, std::array<uint8_t, 512>> sectors;
  uint32_t writes = 0;
  uint32_t largestRun = 0;
  VolumeTarget Target() {
    VolumeTarget t;
    t.access.write = [this](uint32_t lba, uint32_t count, const uint8_t* data) {
      ++writes;
      largestRun = std::max(largestRun, count);
      for (uint32_t i = 0; i < count; ++i) std::memcpy(sectors[lba + i].data(), data + size_t{i} * 512, 512);
      return true;
    };
    t.access.read = [this](uint32_t lba, uint32_t count, uint8_t* out) {
      for (uint32_t i = 0; i < count; ++i) {
        auto it = sectors.find(lba + i);
        if (it == sectors.end()) {
          std::memset(out + size_t{i} * 512, 0, 512);
        } else {
          std::memcpy(out + size_t{i} * 512, it->second.data(), 512);
        }
      }
      return true;
    };
    return t;
  }
  std::array<uint8_t, 512> At(uint32_t lba) const {
    auto it = sectors.find(lba);
    return it == sectors.end() ? std::array<uint8_t, 512>{} : it->second;
  }
  // Sectors first .. first + count - 1 as a sparse file.
  void Export(const std::filesystem::path& file, uint32_t first, uint64_t count) const {
    { std::ofstream(file, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(file, count * 512);
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [lba, bytes] : sectors) {
      if (lba < first || lba - first >= count) continue;
      out.seekp(static_cast<std::streamoff>(uint64_t{lba - first} * 512));
      out.write(reinterpret_cast<const char*>(bytes.data()), 512);
    }
  }
};

// The width hosts give a FAT12/16 boot sector, by its own fields.
fat::FatType WidthOfBootSector(const std::array<uint8_t, 512>& s, uint32_t* clusters) {
  const uint32_t spc = s[13];
  const uint32_t reserved = GetLe16(&s[14]);
  const uint32_t fats = s[16];
  const uint32_t root = GetLe16(&s[17]) * 32u / 512u;
  const uint32_t total = GetLe16(&s[19]) ? GetLe16(&s[19]) : GetLe32(&s[32]);
  const uint32_t fatSize = GetLe16(&s[22]);
  *clusters = (total - reserved - fats * fatSize - root) / spc;
  return fat::WidthForClusters(*clusters);
}

std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(diskmend_VolumeFormatter, BytesOfTheSizesWhoseRuleHolds) {
  struct Case {
    uint32_t sectors;
    std::array<uint8_t, 16> entry;
    uint8_t spc;
    uint16_t root, total16, fatSize;
    uint32_t total32;
    const char* type;
  } const cases[] = {
      // 125 MB: 8000 tracks, 4 heads (2 leave 4000 cylinders), last cylinder 1998 (bit 10 into the head byte)
      {256000, {0x80, 1, 1, 0, 0x06, 0x13, 0xE0, 0xCE, 32, 0, 0, 0, 0x60, 0xE7, 0x03, 0}, 4, 512, 0, 250, 255840, "FAT16   "},
      // 14 MB: 937 tracks, 2 heads, last cylinder 466
      {30000, {0x80, 1, 1, 0, 0x01, 0x01, 0x60, 0xD2, 32, 0, 0, 0, 0xA0, 0x74, 0, 0}, 8, 512, 29856, 11, 0, "FAT12   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    SparseDisk disk;
    int settled = 0;
    VolumeTarget target = disk.Target();
    target.settle = [&] { ++settled; };
    const auto serial = FormatVolume(target, c.sectors, 0, true, false, 32);
    ASSERT_TRUE(serial);
    EXPECT_EQ(settled, 1);
    const auto mbr = disk.At(0);
    EXPECT_EQ(std::vector<uint8_t>(mbr.begin() + 446, mbr.begin() + 462), std::vector<uint8_t>(c.entry.begin(), c.entry.end()));
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    EXPECT_NE(Text(mbr.data(), 446).find("partition table"), std::string::npos);
    EXPECT_EQ(std::vector<uint8_t>(mbr.begin() + 416, mbr.begin() + 432), std::vector<uint8_t>(16, 0));
    const auto boot = disk.At(32);
    EXPECT_EQ(std::vector<uint8_t>(boot.begin(), boot.begin() + 5), (std::vector<uint8_t>{0xEB, 0x00, 0x90, 0xCD, 0x18}));
    EXPECT_EQ(GetLe16(&boot[11]), 512);
    EXPECT_EQ(boot[13], c.spc);
    EXPECT_EQ(GetLe16(&boot[14]), 1);
    EXPECT_EQ(boot[16], 2);
    EXPECT_EQ(GetLe16(&boot[17]), c.root);
    EXPECT_EQ(GetLe16(&boot[19]), c.total16);
    EXPECT_EQ(boot[21], 0xF8);
    EXPECT_EQ(GetLe16(&boot[22]), c.fatSize);
    EXPECT_EQ(GetLe16(&boot[24]), 32);
    EXPECT_EQ(GetLe16(&boot[26]), 32);
    EXPECT_EQ(GetLe32(&boot[28]), 32u);
    EXPECT_EQ(GetLe32(&boot[32]), c.total32);
    EXPECT_EQ(GetLe32(&boot[39]), *serial);
    EXPECT_EQ(Text(&boot[43], 11), "NO NAME    ");
    EXPECT_EQ(Text(&boot[54], 8), c.type);
    // each FAT's first sector, and nothing else of the area
    const bool fat12 = std::string(c.type) == "FAT12   ";
    for (uint32_t f = 0; f < 2; ++f) {
      const auto first = disk.At(33 + f * c.fatSize);
      EXPECT_EQ(first[0], 0xF8);
      EXPECT_EQ(first[1], 0xFF);
      EXPECT_EQ(first[2], 0xFF);
      EXPECT_EQ(first[3], fat12 ? 0x00 : 0xFF);
    }
    EXPECT_EQ(disk.sectors.size(), 2u + 2u * c.fatSize + c.root / 16u + 1u);
    EXPECT_LE(disk.largestRun, 128u);
    // both readers of the older family find the volume's serial through this table
    for (const bool byText : {false, true}) {
      const auto info = platform::ReadVolumeInformation(
          [&](uint32_t lba, std::span<uint8_t, 512> out) {
            const auto s = disk.At(lba);
            std::copy(s.begin(), s.end(), out.begin());
            return true;
          },
          platform::VolumeRules{.tableByBootText = byText, .ntfs = !byText});
      ASSERT_TRUE(info) << byText;
      EXPECT_EQ(info->serial, *serial);
    }
  }
}

TEST(diskmend_VolumeFormatter, FloppyLayoutAndBootableVolumes) {
  auto clock = std::make_shared<platform::FakeClock>(platform::LocalTime{2026, 12, 18, 9, 5, 30, 250, 5});
  platform::SetClock(clock);
  SparseDisk disk;
  const auto serial = FormatVolume(disk.Target(), 2880, 0, true, false, 32);
  ASSERT_TRUE(serial);
  // day-month 0x0C12 + seconds-hundredths 0x1E19, year 2026 (0x07EA) + hours-minutes 0x0905
  EXPECT_EQ(*serial, 0x10EF2A2Bu);
  const auto boot = disk.At(0);
  EXPECT_EQ(Text(&boot[54], 8), "FAT12   ");
  EXPECT_EQ(GetLe16(&boot[19]), 2880);
  EXPECT_EQ(boot[21], 0xF0);
  EXPECT_EQ(GetLe16(&boot[22]), 9);
  EXPECT_EQ(GetLe16(&boot[24]), 18);
  EXPECT_EQ(GetLe16(&boot[26]), 2);
  EXPECT_EQ(GetLe16(&boot[17]), 224);
  EXPECT_EQ(boot[0], 0xEB);
  EXPECT_EQ(boot[3], 0xCD) << "not bootable: INT 18h at once";
  EXPECT_EQ(boot[4], 0x18);
  EXPECT_EQ(disk.At(1)[0], 0xF0);
  EXPECT_EQ(disk.At(10)[0], 0xF0);
  EXPECT_EQ(disk.sectors.size(), 34u);
  EXPECT_EQ(disk.writes, 34u) << "sector by sector";
  platform::SetClock(nullptr);

  // bootable: the template's jump and the boot program stay
  SparseDisk bootable;
  ASSERT_TRUE(FormatVolume(bootable.Target(), 100000, 0, true, true, 32));
  const auto b = bootable.At(32);
  EXPECT_EQ(b[0], 0xEB);
  EXPECT_EQ(b[1], 0x3C);
  EXPECT_EQ(b[2], 0x90);
  EXPECT_EQ(bootable.At(0)[446], 0x80);

  // the secure volume's copy starts at its own sector: table there, boot sector a track later
  SparseDisk shifted;
  ASSERT_TRUE(FormatVolume(shifted.Target(), 60000, 5000, true, false, 32));
  EXPECT_EQ(shifted.At(5000)[510], 0x55);
  EXPECT_EQ(Text(&shifted.At(5032)[54], 5), "FAT16");
}

// Around each class's edges (the last and first megabyte of each size rule, the sizes between
// the cluster table's ranges, the top of the 32 MB class, from 2 GB, and tiny disks): every
// volume is read by hosts in the width it names and passes fsck.fat and sfdisk, or no volume is
// written at all.
TEST(diskmend_VolumeFormatter, EveryClassEdgePassesTheOutsideTools) {
  const std::string fsck = testfiles::FindTool("fsck.fat"), sfdisk = testfiles::FindTool("sfdisk");
  if (fsck.empty() || sfdisk.empty()) GTEST_SKIP() << "fsck.fat and sfdisk are needed (scripts/setup installs them)";
  testfiles::TempFolder folder;
  std::vector<uint32_t> sizes = {0, 64, 95, 96, 150, 200, 300, 500, 1000, 2879, 2881};
  for (uint32_t mb : {1u, 8u, 9u, 15u, 16u, 17u, 18u, 19u, 31u, 32u, 33u, 34u, 35u, 129u, 130u, 257u, 258u, 259u,
                      513u, 514u, 515u, 1025u, 1026u, 2047u, 2048u, 4095u, 4096u}) {
    sizes.push_back(mb * 2048);
    sizes.push_back(mb * 2048 + 2047);
  }
  int volumes = 0;
  for (uint32_t sectors : sizes) {
    SCOPED_TRACE(sectors);
    SparseDisk disk;
    const auto serial = FormatVolume(disk.Target(), sectors, 0, true, false, 32);
    const auto plan = PlanFatVolume(sectors, 32);
    if (sectors >= 4096u * 2048u || sectors <= 64) {
      EXPECT_FALSE(serial) << "no volume of 64 KB clusters holds it, or not one cylinder";
      continue;
    }
    if (sectors < 2048 && !serial) continue;  // tiny: no volume, or a sound one
    if (sectors >= 4095u * 2048u && !serial) continue;  // 64 KB clusters reach their end in this megabyte
    ASSERT_TRUE(serial);
    ASSERT_TRUE(plan);
    ++volumes;
    const auto boot = disk.At(32);
    uint32_t clusters = 0;
    const fat::FatType width = WidthOfBootSector(boot, &clusters);
    EXPECT_EQ(Text(&boot[54], 5), width == fat::kFat12 ? "FAT12" : "FAT16") << clusters << " clusters";
    EXPECT_GE(clusters, 1u);
    if (GetLe16(&boot[19]) == 0) {
      EXPECT_GT(GetLe32(&boot[32]), 0u) << "a total in one of the fields";
    }
    const auto volume = folder.path() / "volume.img";
    disk.Export(volume, 32, plan->partitionSectors);
    const auto check = testfiles::RunTool(fsck + " -n " + testfiles::Quote(volume.string()));
    EXPECT_EQ(check.status, 0) << check.output;
    const auto whole = folder.path() / "disk.img";
    disk.Export(whole, 0, sectors);
    const auto dump = testfiles::RunTool(sfdisk + " -d " + testfiles::Quote(whole.string()));
    EXPECT_EQ(dump.status, 0) << dump.output;
    EXPECT_NE(dump.output.find("start=          32, size=" + std::string(12 - std::to_string(plan->partitionSectors).size(), ' ') +
                               std::to_string(plan->partitionSectors)),
              std::string::npos)
        << dump.output;
  }
  EXPECT_GT(volumes, 40);
}

}  // namespace
}  // namespace zql::diskmend
