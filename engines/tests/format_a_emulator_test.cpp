// Formats of emulated 0xA0-0xAB disks: the system area and the controller code read back from
// the emulated flash files, the half-page modes, the retries, the code files of a setting, and
// the controller that comes up only on what the install left.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drive/block_scans.h"
#include "drive/drive_objects.h"
#include "drive/scsi_sender.h"
#include "engines/c9930_byte.h"
#include "engines/c9935_byte.h"
#include "engines/isp_images.h"
#include "engines/system_area_a.h"
#include "flashsim/nand_reader.h"
#include "flashsim/station_storage.h"
#include "engines/tests/format_station.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "platform/tests/forwarding_storage.h"
#include "settings/result_codes.h"

namespace zql::engines {
namespace {

namespace fs = std::filesystem;

// Single-level 2 KB pages, 64 pages a block, 2048 blocks.
constexpr std::string_view kSlcFlash = "flash_id = EC DA 10 15 44\nbad_blocks = 0:17, 0:300, 0:2047\n";
constexpr std::string_view kMicronFlash = "flash_id = 2C DA 10 15 44\nbad_blocks = 0:17\n";
// Multi-level 2 KB pages, 128 pages a block, 4096 blocks.
constexpr std::string_view kMlcFlash = "flash_id = EC D3 14 A5 64\nbad_blocks = 0:9\n";

struct Geometry {
  uint32_t blocks;
  uint32_t pages;
  uint32_t pageSize;
};
constexpr Geometry kSlc{2048, 64, 2048};
constexpr Geometry kMlc{4096, 128, 2048};
// Multi-level 4 KB pages, 128 pages a block, 4096 blocks: in this generation's rows the 4th id
// byte gives 8 sectors a page and 512 KB a block.
constexpr std::string_view kFlashB = "flash_id = EC D5 14 25 64\nblocks = 4096\npages = 128\npage_size = 4096\n"
                                     "bad_blocks = 0:33\n";
constexpr Geometry kGeometryB{4096, 128, 4096};

EngineSettings PlainSettingsA() {
  EngineSettings s;
  s.drive.preFormat.ID22 = 0x31;
  s.mp.ACTL = -1;
  // no user ranges, as a loaded setting without [Block Manager] has them
  s.mp.markBadFirst.fill(0xFFFFFFFFu);
  s.mp.markBadLast.fill(0xFFFFFFFFu);
  return s;
}

class FormatATest : public testing::FormatStationTest {
 protected:
  // A blank disk: nothing of an earlier case is left on its flash.
  drive::DiskLink Plug(uint8_t chip, std::string_view flash, std::string_view extra = "") {
    station.reset();
    fs::remove_all(folder_.path() / "disk1");
    return FormatStationTest::Plug("chip = 0x" + HexByte(chip) + "\n" + std::string(flash) + std::string(extra));
  }

  static std::string HexByte(uint8_t v) {
    const char* digits = "0123456789ABCDEF";
    return {digits[v >> 4], digits[v & 15]};
  }

  fs::path NandFile() const { return folder_.path() / "disk1" / "ce0.nand"; }

  std::vector<uint8_t> Page(const Geometry& g, uint32_t block, uint32_t page) const {
    flashsim::NandGeometry n;
    n.blocks = g.blocks;
    n.pagesPerBlock = g.pages;
    n.pageSize = g.pageSize;
    auto bytes = flashsim::ReadNandPage(NandFile(), n, uint64_t{block} * g.pages + page);
    // a page the file cannot give (a table that names no block) fails the test and reads as
    // erased, so that the test goes on to its other checks
    if (!bytes) ADD_FAILURE() << "page " << page << " of block " << block << " lies beyond the flash";
    return bytes ? *bytes : std::vector<uint8_t>(n.PageStride(), 0xFF);
  }

  // Changes a page in the flash file as a hand with a hex editor would (the file keeps every
  // byte complemented), and gives it the code a program of those bytes would leave, so that the
  // controller judges the bytes rather than the edit.
  void PatchPage(const Geometry& g, uint32_t block, uint32_t page, size_t offset, std::span<const uint8_t> bytes) {
    const uint64_t stride = g.pageSize + g.pageSize / 32;
    {
      std::fstream f(NandFile(), std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(f);
      f.seekp(static_cast<std::streamoff>((uint64_t{block} * g.pages + page) * stride + offset));
      for (uint8_t b : bytes) f.put(static_cast<char>(static_cast<uint8_t>(~b)));
    }
    flashsim::testing::RecodePage(station->disk(0), 0, uint64_t{block} * g.pages + page);
  }

  // Sectors written through the controller read back the same, also after a re-plug.
  void ExpectDataRoundTrip() {
    flashsim::Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal();
    ClearAttention(*station);
    ExpectSectorsRoundTrip(*station, 40000);
  }

  // Plain settings with an MP ISP program file of `bytes` bytes, for chip codes 0xB0-0xB8.
  EngineSettings WithProgramFile(size_t bytes) {
    const fs::path file = folder_.path() / "MPISP.BIN";
    flashsim::testing::WriteFile(file, std::string(bytes, '\x5A'));
    EngineSettings s = PlainSettingsA();
    s.mp.ispCode = "MPISP.BIN";
    s.values.ispCodePath = file;
    return s;
  }

  // The settings page of a PlainSettingsA format: the options (format started, ID22, flagsB),
  // nothing up to byte 512, then the settings record with the ACTL the controller runs with.
  static void ExpectSettingsPage(const std::vector<uint8_t>& page, uint8_t flagsB) {
    ASSERT_GE(page.size(), 2048u);
    EXPECT_EQ(GetLe32(page.data() + 32), 1u) << "format started";
    EXPECT_EQ(page[85], 0x31) << "ID22";
    EXPECT_EQ(page[90], flagsB);
    EXPECT_TRUE(std::all_of(page.begin() + 92, page.begin() + 512, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(GetLe16(page.data() + 512), 1700) << "the record's size";
    EXPECT_EQ(GetLe32(page.data() + 512 + 992), 0x00800AA1u) << "ACTL";
    EXPECT_EQ(GetLe32(page.data() + 512 + 1564), 0xFFFFFFFFu) << "no user bad range";
  }

  // The header page and the code pages of a firmware block against the image and header text.
  void ExpectCode(const Geometry& g, uint32_t block, uint32_t headerPage, uint32_t d, uint32_t s, const isp::Image& image,
                  const std::string& header) {
    const auto head = Page(g, block, headerPage);
    ASSERT_EQ(head.size(), g.pageSize + g.pageSize / 32);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head.data())), header);
    EXPECT_TRUE(std::all_of(head.begin() + static_cast<std::ptrdiff_t>(header.size()), head.begin() + 2048,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(GetLe16(head.data() + g.pageSize), isp::kPageTag);
    for (uint32_t k = 0; k < isp::kCodePages; ++k) {
      const auto code = Page(g, block, d + s * (16 + k));
      ASSERT_FALSE(code.empty());
      EXPECT_TRUE(std::equal(code.begin(), code.begin() + 2048, image.begin() + k * 2048)) << "code page " << k;
      EXPECT_EQ(GetLe16(code.data() + g.pageSize), isp::kPageTag) << k;
    }
  }

};

// ---- the built-in images and their patch ----

TEST(IspImages, StandInsHaveTheirSizeHeaderAndPatchFields) {
  for (uint8_t chip : {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}) {
    const isp::ImageFamily* f = isp::FamilyOf(chip);
    ASSERT_NE(f, nullptr) << int{chip};
    const isp::Image image = isp::BuiltInImage(*f);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(image.data()), 25), "STAND-IN CONTROLLER CODE ");
  }
  EXPECT_EQ(isp::FamilyOf(0xA0), nullptr);
  EXPECT_EQ(isp::FamilyOf(0xA8), nullptr);
  // ID32 = 0x35: bits 0-1, 4-6 and 2-3.
  EXPECT_EQ(isp::Id32Fields(0x35), (std::array<uint8_t, 3>{1, 3, 1}));
  const isp::ImageFamily& a4 = *isp::FamilyOf(0xA4);
  isp::Image image = isp::BuiltInImage(a4);
  isp::ApplyIntelMicronPatch(image, a4, 0x35);
  const auto small = isp::SmallPatch(a4);
  const auto large = isp::LargePatch(a4);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), image.begin() + 0x5000));
  // The ID32 fields lie inside the large patch and take its place there.
  EXPECT_TRUE(std::equal(large.begin(), large.begin() + 30, image.begin() + 0x57F0));
  EXPECT_EQ(image[22546], 1);
  EXPECT_EQ(image[22585], 3);
  EXPECT_EQ(image[22624], 1);
  // A step without a patch keeps its image.
  const isp::ImageFamily& a1 = *isp::FamilyOf(0xA1);
  isp::Image plain = isp::BuiltInImage(a1);
  isp::ApplyIntelMicronPatch(plain, a1, 0x35);
  EXPECT_EQ(plain, isp::BuiltInImage(a1));
}

// ---- whole formats ----

TEST_F(FormatATest, SingleLevelDisksGetTheirSystemAreaAndCode) {
  struct Case {
    uint8_t chip;
    uint8_t writeOptions;  // boot record byte 15
  };
  for (const Case c : {Case{0xA2, 0xFF}, Case{0xA4, 0xFE}}) {
    SCOPED_TRACE(int{c.chip});
    const drive::DiskLink h = Plug(c.chip, kSlcFlash);
    std::string log;
    C9935Byte engine(h, PlainSettingsA());
    engine.logText = &log;
    ASSERT_EQ(engine.Format(), 1) << log;
    EXPECT_NE(log.find("\tLow Level Format DONE\r\n"), std::string::npos);

    // Backup block on the highest good block, the boot block below it, the code on block 4 and on
    // the highest block of the same low bits.
    EXPECT_EQ(engine.backupBlockAddress, static_cast<int>(2046u * 64 * 4));
    EXPECT_EQ(engine.bootBlock, 2045u);
    EXPECT_EQ(engine.ispBlocks, (std::array<uint16_t, 2>{4, 2044}));
    const isp::ImageFamily& family = *isp::FamilyOf(c.chip);
    ExpectCode(kSlc, 4, 0, 1, 2, isp::BuiltInImage(family), std::string(family.header));
    ExpectCode(kSlc, 2044, 0, 1, 2, isp::BuiltInImage(family), std::string(family.header));

    const auto boot = Page(kSlc, engine.bootBlock, 0);
    ASSERT_FALSE(boot.empty());
    for (size_t copy = 1; copy < 8; ++copy)
      EXPECT_TRUE(std::equal(boot.begin(), boot.begin() + 64, boot.begin() + copy * 64)) << copy;
    const uint8_t* r = boot.data();
    EXPECT_EQ(GetBe32(r), 0x5AA5A55Au);
    EXPECT_EQ(r[43], c.chip);
    EXPECT_EQ(r[30], 0) << "one CE";
    EXPECT_EQ(GetBe16(r + 34), engine.infoBlock);
    EXPECT_EQ(GetBe16(r + 46), engine.spareListBlock);
    EXPECT_EQ(GetBe16(r + 12), engine.secondSystemBlock);
    EXPECT_EQ(r[15], c.writeOptions);
    EXPECT_EQ(r[24], 0xFF);
    EXPECT_EQ(r[49], 0x11);
    EXPECT_EQ(GetBe16(r + 52), 4 >> 2);
    EXPECT_EQ(GetBe16(r + 54), 2044 >> 2);
    EXPECT_EQ(GetBe32(r + 56), 0x00800AA1u) << "the ACTL the controller runs with";
    EXPECT_EQ(GetBe16(r + 62), 0xFFFF);
    EXPECT_EQ(GetLe16(r + 2048), kTagBoot);
    // 2048 blocks less 3 bad and the backup block: 4 bad allowed; R = 7 + 6 x ceil(2041 / 512)
    // = 31; D = 2048 - 4 - 31 = 2013, rounded down to 2012: three W.Tables of 512 and one of 238
    // pairs.
    const uint32_t tables = r[21];
    EXPECT_EQ(tables, 4u);
    EXPECT_EQ(GetBe16(r + 22), 238);
    EXPECT_EQ(GetBe32(r + 8), 2012u * 64 * 4 - 1) << "the last sector of the mapped blocks";
    EXPECT_NE(log.find("\tMax. Bad Block Allowed = 4(4)\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tData block = 2012 / 31 / 2048\r\n"), std::string::npos) << log;
    // The boot page keeps the information page's gDIRC bytes (0 without gDIRC) behind the records.
    EXPECT_TRUE(std::all_of(boot.begin() + 512, boot.begin() + 544, [](uint8_t b) { return b == 0; }));

    // The information page names the W.Tables, the page map and the settings page follow.
    const auto info = Page(kSlc, engine.infoBlock, 0);
    EXPECT_EQ(GetLe16(info.data() + 2048), kTagInfo);
    for (uint32_t t = 0; t < tables; ++t) EXPECT_NE(GetBe16(info.data() + 2 * t), 0xFFFF) << t;
    EXPECT_EQ(GetBe16(info.data() + 2 * tables), 0xFFFF);
    const auto map = Page(kSlc, engine.bootBlock, 1);
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(map[i], i);
    ExpectSettingsPage(Page(kSlc, engine.bootBlock, 2), 0);

    // The controller comes up on it and keeps what a host writes.
    Replug();
    ExpectDataRoundTrip();
  }
}

TEST_F(FormatATest, IntelMicronFlashTakesThePatchedImage) {
  const drive::DiskLink h = Plug(0xA4, kMicronFlash);
  std::string log;
  EngineSettings s = PlainSettingsA();
  s.drive.preFormat.ID32 = 0x35;
  C9935Byte engine(h, s);
  engine.logText = &log;
  ASSERT_EQ(engine.Format(), 1) << log;
  EXPECT_NE(log.find("\t>> Enable IM feature setting (1,3,1)\r\n"), std::string::npos) << log;
  const isp::ImageFamily& a4 = *isp::FamilyOf(0xA4);
  isp::Image image = isp::BuiltInImage(a4);
  isp::ApplyIntelMicronPatch(image, a4, 0x35);
  ExpectCode(kSlc, engine.ispBlocks[0], 0, 1, 2, image, "Teverin, USB Product-7320(0xA4), Ver A4.01");
}

// Half-page modes of the multi-level parts: the boot pages, the settings page, the setting file
// and the error slot on the pages of the mode's page map.
TEST_F(FormatATest, HalfPageModesPlaceTheirPages) {
  struct Case {
    uint8_t chip;
    int mode;
    uint32_t bootPage, mapPage, settingsPage, fileCopyPage, errorPage;
  };
  const Case cases[] = {
      {0xA6, 1, 1, 3, 5, 11, 11},
      {0xA6, 2, 0, 2, 4, 10, 10},
      {0xA7, 3, 0, 1, 2, 11, 10},
  };
  const fs::path file = folder_.path() / "setting.ini";
  std::string text = "[OEM]\r\nVID=1234\r\n";
  text.resize(2048, ';');
  flashsim::testing::WriteFile(file, text + "beyond the page");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const drive::DiskLink h = Plug(c.chip, kMlcFlash);
    std::string log;
    EngineSettings s = PlainSettingsA();
    s.drive.preFormat.flagsB = static_cast<uint8_t>(c.mode);
    s.settingFile = file;
    C9935Byte engine(h, s);
    engine.logText = &log;
    ASSERT_EQ(engine.Format(), 1) << log;
    EXPECT_NE(log.find("\t--> Half.Page Mode (" + std::to_string(c.mode) + ") Activated\r\n"), std::string::npos);
    const uint32_t boot = engine.bootBlock;
    const auto page0 = Page(kMlc, boot, c.bootPage);
    ASSERT_FALSE(page0.empty());
    EXPECT_EQ(GetBe32(page0.data()), 0x5AA5A55Au);
    EXPECT_EQ(page0[15] & 0x02, 0) << "half-page mode in the record";
    EXPECT_EQ(page0[576], 0x40);
    const auto map = Page(kMlc, boot, c.mapPage);
    EXPECT_TRUE(std::equal(map.begin(), map.begin() + 64, page0.begin() + 512));
    EXPECT_EQ(map[0], c.bootPage);
    ExpectSettingsPage(Page(kMlc, boot, c.settingsPage), static_cast<uint8_t>(c.mode));
    const auto copy = Page(kMlc, boot, c.fileCopyPage);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.data()), 2048), text.substr(0, 2048));
    // The capacity is what half the pages hold: 4096 blocks less the bad one and the backup
    // block, R = 7 + 6 x ceil(4089 / 512) = 55, D = 4096 - 2 - 55 = 4039: seven W.Tables of 512
    // and one of 227 pairs, 4038 blocks of 128 pages, halved.
    EXPECT_EQ(page0[21], 8);
    EXPECT_EQ(GetBe16(page0.data() + 22), 227);
    EXPECT_EQ(GetBe32(page0.data() + 8), (4038u * 128 * 4 - 1) >> 1);

    // An error message goes to the page of the sorting table's block that the mode names.
    engine.sortingTableLoaded = 1;
    engine.sortingTableBlocks[0] = 3000;
    engine.SetFormatError(settings::rc::kPreformat, "slot test");
    const auto slot = Page(kMlc, 3000, c.errorPage);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(slot.data())).find("slot test"), std::string::npos);

    Replug();
    ExpectDataRoundTrip();
  }
}

// ---- failures ----

// The multi-level part with its top 350 blocks marked bad by the maker.
std::string_view TopBlocksBad() {
  static const std::string text = [] {
    std::string t = "flash_id = EC D3 14 A5 64\nbad_blocks = ";
    for (uint32_t b = 4096 - 350; b < 4096; ++b) t += (b == 4096 - 350 ? "0:" : ", 0:") + std::to_string(b);
    return t + "\n";
  }();
  return text;
}

// The single-level part with its top `n` blocks marked bad by the maker.
std::string TopBlocksBadOfSlc(uint32_t n) {
  std::string t = "flash_id = EC DA 10 15 44\nbad_blocks = ";
  for (uint32_t b = 2048 - n; b < 2048; ++b) t += (b == 2048 - n ? "0:" : ", 0:") + std::to_string(b);
  return t + "\n";
}

TEST_F(FormatATest, FailuresEndWithTheirCodes) {
  struct Case {
    const char* name;
    uint8_t chip;
    std::string flash;
    uint8_t flagsA;
    uint8_t resultCode;
    const char* line;
  };
  const Case cases[] = {
      {"no sorting table where one is required", 0xA2, std::string(kSlcFlash), 0x02, settings::rc::kDefectTableNotFound,
       "\t### Error: Sorting Table not found\r\n"},
      {"a chip code without controller code", 0xA8, std::string(kSlcFlash), 0, settings::rc::kIspInstall,
       "### Err: no ISP code for this ASIC=0xA8"},
      {"no good block of the boot window", 0xA7, std::string(TopBlocksBad()), 0, settings::rc::kPreformat,
       "Can't allocate block for SYSTEM:BOOT"},
      {"4 KB single-level pages before 0xA4", 0xA3, "flash_id = EC D3 10 26 44\n", 0, settings::rc::kNoFlash,
       "\t### Error: Not support SLC Flash\r\n"},
      // backup block 1797, boot block 1796 = 0x0704: 252 blocks below the total
      {"a boot block more than 240 below the top", 0xA2, TopBlocksBadOfSlc(250), 0, settings::rc::kPreformat,
       "\t### Err (0800,0704)\r\n"},
      {"the same on 0xA3", 0xA3, TopBlocksBadOfSlc(250), 0, settings::rc::kPreformat, "SYSTEM:BOOT is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const drive::DiskLink h = Plug(c.chip, c.flash);
    std::string log;
    EngineSettings s = PlainSettingsA();
    s.drive.preFormat.flagsA = c.flagsA;
    C9935Byte engine(h, s);
    engine.logText = &log;
    EXPECT_EQ(engine.Format(), 0);
    EXPECT_EQ(engine.GetResultCode(), c.resultCode) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

TEST_F(FormatATest, UnknownRomSumIsLoggedAndPasses) {
  const drive::DiskLink h = Plug(0xA8, kSlcFlash);
  std::string log;
  C9935Byte engine(h, PlainSettingsA());
  engine.logText = &log;
  EXPECT_EQ(engine.Format(), 0);
  EXPECT_NE(log.find("\t### ROM checksum="), std::string::npos) << log;
  EXPECT_EQ(log.find("ROM test failed"), std::string::npos) << log;
  EXPECT_EQ(engine.GetResultCode(), settings::rc::kIspInstall);
}

// A page write that fails drops its block and the build is tried again without it.
TEST_F(FormatATest, AFailedInformationPageIsRetriedOnAnotherBlock) {
  drive::DiskLink h = Plug(0xA2, kSlcFlash);
  uint16_t info = 0;
  {
    C9935Byte first(h, PlainSettingsA());
    ASSERT_EQ(first.Format(), 1);
    info = first.infoBlock;
  }
  h = Plug(0xA2, kSlcFlash, "program_fail = 0:" + std::to_string(info) + "\n");
  std::string log;
  C9935Byte engine(h, PlainSettingsA());
  engine.logText = &log;
  ASSERT_EQ(engine.Format(), 1) << log;
  EXPECT_NE(log.find(drive::FormatDriveText("\t### Write Error: Info-block(%04X).\r\n", info)), std::string::npos) << log;
  EXPECT_NE(log.find("\t*** Re-try 0 ("), std::string::npos) << log;
  EXPECT_EQ(log.find("\t*** Re-try 1 ("), std::string::npos) << log;
  EXPECT_NE(engine.infoBlock, info);
  Replug();
  EXPECT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
}


TEST_F(FormatATest, ChipCodeA0RunsWithoutControllerCode) {
  const drive::DiskLink h = Plug(0xA0, kSlcFlash);
  std::string log;
  C9935Byte engine(h, PlainSettingsA());
  engine.logText = &log;
  ASSERT_EQ(engine.Format(), 1) << log;
  EXPECT_EQ(engine.ispBlocks, (std::array<uint16_t, 2>{0xFFFF, 0xFFFF}));
  const auto page = Page(kSlc, 4, 0);
  EXPECT_NE(GetLe16(page.data() + 2048), isp::kPageTag);
  Replug();
  EXPECT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
}

// [ISP] CODE: a whole image, the second half of a double one, and every other size refused
// before anything reaches the flash.
TEST_F(FormatATest, CodeFilesOfTheSetting) {
  struct Case {
    const char* name;
    size_t size;  // 0: no such file
    bool installed;
    size_t imageFrom;
  };
  const Case cases[] = {
      {"a whole image", 32768, true, 0},
      {"a double image gives its second half", 65536, true, 32768},
      {"a larger file gives bytes 32768-65535", 70000, true, 32768},
      {"too short", 1000, false, 0},
      {"between one and two images", 40000, false, 0},
      {"one byte short of two images", 65535, false, 0},
      {"no such file", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder_.path() / "CODE_A2.BIN";
    fs::remove(file);
    std::string bytes;
    for (size_t i = 0; i < c.size; ++i) bytes += static_cast<char>((i * 7 + i / 2048) & 0xFF);
    if (c.size != 0) flashsim::testing::WriteFile(file, bytes);
    const drive::DiskLink h = Plug(0xA2, kSlcFlash);
    EngineSettings s = PlainSettingsA();
    s.mp.ispCode = "CODE_A2.BIN";
    s.values.ispCodePath = file;
    std::string log;
    C9935Byte engine(h, s);
    engine.logText = &log;
    EXPECT_EQ(engine.Format(), c.installed ? 1 : 0) << log;
    if (c.installed) {
      isp::Image image;
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(c.imageFrom), image.size(), image.begin());
      EXPECT_NE(log.find("Loading ... New code [" + file.string() + "]\r\n"), std::string::npos) << log;
      ExpectCode(kSlc, 4, 0, 1, 2, image, file.string());
      Replug();
      EXPECT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
    } else {
      EXPECT_EQ(engine.GetResultCode(), settings::rc::kIspInstall);
      EXPECT_NE(log.find(c.size == 0 ? "### Could not open ISP file:" : "not 32768 or 65536 or more"), std::string::npos)
          << log;
      for (uint32_t block : {4u, 2044u}) {
        const auto page = Page(kSlc, block, 0);
        EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0xFF; })) << block;
      }
    }
  }
}

// [ISP] Block on the codes that take it: a good block of CE 0 that the system area does not use.
TEST_F(FormatATest, ConfiguredCodeBlock) {
  struct Case {
    uint8_t chip;
    int32_t block;
    uint8_t result;
    uint16_t firstCodeBlock;
  };
  const Case cases[] = {
      {0xA6, 101, 0, 101},
      {0xA4, 101, 0, 4},  // not taken below 0xA6
      {0xA6, 9, settings::rc::kIspInstall, 0},     // marked bad by the maker
      {0xA6, 4095, settings::rc::kIspInstall, 0},  // the backup block
      {0xA6, 4094, settings::rc::kIspInstall, 0},  // the boot block
      {0xA6, 5000, settings::rc::kIspInstall, 0},  // beyond CE 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const drive::DiskLink h = Plug(c.chip, c.chip == 0xA6 ? kMlcFlash : kSlcFlash);
    EngineSettings s = PlainSettingsA();
    s.values.ispBlock = c.block;
    std::string log;
    C9935Byte engine(h, s);
    engine.logText = &log;
    EXPECT_EQ(engine.Format(), c.result == 0 ? 1 : 0) << log;
    EXPECT_EQ(engine.GetResultCode(), c.result) << log;
    if (c.result != 0) {
      EXPECT_NE(log.find("can not hold the controller code"), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(engine.ispBlocks[0], c.firstCodeBlock);
    // the boot record gives the low bits once for both copies
    EXPECT_EQ(engine.ispBlocks[1] & 3, engine.ispBlocks[0] & 3);
    Replug();
    EXPECT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
  }
}

// A system area spoiled by hand, or controller code that is not there, never comes up.
TEST_F(FormatATest, SpoiledSystemAreaShowsNoMedium) {
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"a table entry aliased", "in use twice"},
      {"a factory-bad block mapped", "marked bad by the flash maker"},
      {"no controller code header", "no controller code to run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const drive::DiskLink h = Plug(0xA2, kSlcFlash);
    std::array<uint16_t, 2> code{};
    {
      C9935Byte engine(h, PlainSettingsA());
      ASSERT_EQ(engine.Format(), 1);
      code = engine.ispBlocks;
    }
    const auto boot = Page(kSlc, 2045, 0);
    const auto info = Page(kSlc, GetBe16(boot.data() + 34), 0);
    const uint16_t table0 = GetBe16(info.data());
    const auto table = Page(kSlc, table0, 0);
    const std::string what = c.name;
    if (what == "a table entry aliased") {
      PatchPage(kSlc, table0, 0, 2, std::span<const uint8_t>(table.data(), 2));
    } else if (what == "a factory-bad block mapped") {
      const uint8_t bad[] = {0x01, 0x2C};  // block 300
      PatchPage(kSlc, table0, 0, 4, bad);
    } else {
      const uint8_t notText[] = {0x01};
      for (uint16_t block : code) PatchPage(kSlc, block, 0, 0, notText);
    }
    Replug();
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
    EXPECT_NE(station->disk(0).Refusal().find(c.reason), std::string::npos) << station->disk(0).Refusal();
  }
}


// Where the code blocks go when every fourth block of CE 0 is bad.
TEST_F(FormatATest, CodeBlocksAmongBadOnes) {
  // `from` 8 leaves block 4 good and block 0, the last of its low bits, bad
  auto everyFourth = [](uint32_t from, uint32_t blocks) {
    std::string t = from == 8 ? "bad_blocks = 0:0, " : "bad_blocks = ";
    for (uint32_t b = from; b < blocks; b += 4) t += (b == from ? "0:" : ", 0:") + std::to_string(b);
    return t + "\n";
  };
  struct Case {
    const char* name;
    uint8_t chip;
    std::string disk;
    uint8_t flagsA;
    uint8_t result;
    std::array<uint16_t, 2> blocks;
    const char* line;
  };
  const Case cases[] = {
      {"0xA6 takes any good block", 0xA6, "flash_id = EC D3 14 A5 64\n" + everyFourth(4, 4096), 0, 0, {0, 0xFFFF}, ""},
      {"0xA2 takes only every fourth", 0xA2, "flash_id = EC DA 10 15 44\n" + everyFourth(4, 2048), 0,
       settings::rc::kIspInstall, {0xFFFF, 0xFFFF}, "No GOOD block on CE-0 for ISP code(1)\r\n"},
      {"no second block: one copy", 0xA2, "flash_id = EC DA 10 15 44\n" + everyFourth(8, 2048), 0, 0, {4, 0xFFFF}, ""},
      {"no second block where two are required", 0xA2, "flash_id = EC DA 10 15 44\n" + everyFourth(8, 2048), 0x01,
       settings::rc::kIspInstall, {4, 0xFFFF}, "No GOOD block on CE-0 for ISP code(2)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const drive::DiskLink h = Plug(c.chip, c.disk);
    EngineSettings s = PlainSettingsA();
    s.drive.preFormat.flagsA = c.flagsA;
    std::string log;
    C9935Byte engine(h, s);
    engine.logText = &log;
    EXPECT_EQ(engine.Format(), c.result == 0 ? 1 : 0) << log;
    EXPECT_EQ(engine.GetResultCode(), c.result);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    if (c.result != 0) continue;
    EXPECT_EQ(engine.ispBlocks, c.blocks);
    Replug();
    EXPECT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
  }
}


TEST(DefectFilter, MasksSparseBytesAndLoneBlocks) {
  struct Case {
    uint8_t byte;
    uint32_t threshold;
    uint8_t left;
    int maskings;
  };
  const Case cases[] = {
      {0x81, 1, 0x00, 2},  // the upper half keeps only its top block, then the lower only its first
      {0x0F, 3, 0x0F, 0},  // four good blocks over a threshold of 3, and neither half rule applies
      {0x07, 3, 0x00, 1},  // at the threshold: masked whole
      {0xF1, 1, 0xF0, 1},
      {0x8E, 1, 0x0E, 1},
      {0x00, 3, 0x00, 0},  // nothing left to mask
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 2> bitmap{0xFF, c.byte};
    int maskings = 0;
    FilterDefectBitmap(bitmap, c.threshold, [&](uint32_t first, uint32_t last, uint8_t byte) {
      EXPECT_EQ(first, 8u);
      EXPECT_EQ(last, 15u);
      EXPECT_NE(byte, 0);
      ++maskings;
    });
    EXPECT_EQ(bitmap[0], 0xFF) << int{c.byte};
    EXPECT_EQ(bitmap[1], c.left) << int{c.byte};
    EXPECT_EQ(maskings, c.maskings) << int{c.byte};
  }
}

// The format takes its good count from the filtered map, so that masked blocks never stand in
// for spares.
TEST_F(FormatATest, FilteredBlocksLeaveTheGoodCount) {
  const drive::DiskLink h = Plug(0xA2, kSlcFlash);
  EngineSettings s = PlainSettingsA();
  s.mp.DefectTableFilterMode = 7;  // a bitmap byte with a bad block is masked whole
  std::string log;
  C9935Byte engine(h, s);
  engine.logText = &log;
  ASSERT_EQ(engine.Format(), 1) << log;
  EXPECT_NE(log.find("\t--> Defect Table Filer ... 7\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tBlock 0010-0017(FD) be masked\r\n"), std::string::npos) << log;
  // 2048 blocks, bytes of 17, 300 and 2047 masked whole, the backup block 2046 gone before.
  EXPECT_NE(log.find("Max. Bad Block Allowed = 24(24)"), std::string::npos) << log;
}

// The pattern test's pages and passes, as the controller sees them.
TEST_F(FormatATest, FlashTestLevels) {
  struct Case {
    uint32_t level;
    uint32_t passes;
    std::vector<uint32_t> pages;
  };
  std::vector<uint32_t> every(64);
  for (uint32_t p = 0; p < 64; ++p) every[p] = p;
  std::vector<uint32_t> eachFourth;
  for (uint32_t p = 0; p < 64; p += 4) eachFourth.push_back(p);
  const Case cases[] = {{16, 1, eachFourth}, {250, 3, every}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const drive::DiskLink h = Plug(0xA2, kSlcFlash);
    std::string log;
    C9935Byte engine(h, PlainSettingsA());
    engine.logText = &log;
    ASSERT_EQ(engine.ReadFlashInfo(), 1);
    engine.totalBlocks = 20;  // a few blocks show it all: block 17 is bad, as its scan found
    engine.goodBlockMap.fill(0xFF);
    engine.goodBlockMap[2] = 0xFD;
    station->ClearTrace();
    engine.FlashTest(c.level);
    std::map<uint32_t, std::vector<uint32_t>> written;  // by block, the pages in order
    std::vector<std::vector<uint8_t>> firstPageData;
    for (const auto& e : station->TraceEntries()) {
      if (e.cdb.size() < 8 || e.cdb[0] != 0xFF || e.cdb[1] != 0x09) continue;
      const uint32_t page = GetLe32(e.cdb.data() + 4) / 4;
      written[page / 64].push_back(page % 64);
    }
    std::vector<uint32_t> want;
    for (uint32_t p = 0; p < c.passes; ++p) want.insert(want.end(), c.pages.begin(), c.pages.end());
    EXPECT_EQ(written[3], want);
    EXPECT_EQ(written.count(17), 0u) << "a bad block is not written";
    EXPECT_NE(log.find("\t==> Block 0011 is original defect.\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\t*** Flash Testing-" + std::to_string(c.passes - 1) + ": " + std::to_string(c.passes) + ",20,64,4 ***\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(engine.goodBlockCount, 19);
  }
}


// Every storage request goes to the station; of each flash page write the command and the first
// bytes sent are kept, so that a test sees the data a step sent, not only what stayed on the flash.
class PageWriteRecorder : public platform::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  struct Write {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> data;  // the first kKept bytes
  };
  static constexpr size_t kKept = 64;
  std::vector<Write> writes;

  bool ScsiPassThrough(platform::Handle handle, uint8_t* buffer, uint32_t inSize, uint32_t outSize) override {
    namespace spt = platform::spt;
    const uint8_t* cdb = buffer + spt::kCdb;
    const uint32_t length = GetLe32(buffer + spt::kTransferLength);
    const uint32_t at = GetLe32(buffer + spt::kDataOffset);
    if (buffer[spt::kDataIn] == 0 && cdb[0] == 0xFF && cdb[1] == 0x09 && length >= kKept && at + kKept <= inSize)
      writes.push_back({{cdb, cdb + 12}, {buffer + at, buffer + at + kKept}});
    return inner_->ScsiPassThrough(handle, buffer, inSize, outSize);
  }
};

// A block whose pages fail the pattern test leaves the good map in the pass it fails; the odd
// passes write the complement of the pattern the even pass before them made.
TEST_F(FormatATest, FlashTestDropsFailingBlocksAndInvertsOddPasses) {
  Plug(0xA2, kSlcFlash, "program_fail = 0:5\n");
  auto recorder = std::make_shared<PageWriteRecorder>(std::make_shared<flashsim::StationStorage>(station));
  platform::SetStorage(recorder);
  const drive::DiskLink h(sender, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0))));
  std::string log;
  C9935Byte engine(h, PlainSettingsA());
  engine.logText = &log;
  ASSERT_EQ(engine.ReadFlashInfo(), 1);
  engine.totalBlocks = 20;
  engine.goodBlockMap.fill(0xFF);
  engine.goodBlockMap[2] = 0xFD;  // block 17, as its scan found
  recorder->writes.clear();
  engine.FlashTest(250);

  EXPECT_NE(log.find("\t==> Block 0005-0 : Test failed\r\n"), std::string::npos) << log;
  EXPECT_FALSE(drive::IsBlockGood(engine, 5));
  EXPECT_TRUE(drive::IsBlockGood(engine, 6));
  EXPECT_EQ(engine.goodBlockCount, 18) << "20 blocks less 17 and 5";

  // Page 0 of block 3 in each of the three passes: the pattern, its complement, a new pattern.
  std::vector<std::vector<uint8_t>> page0;
  for (const auto& w : recorder->writes) {
    if (GetLe32(w.cdb.data() + 4) == 3u * 64 * 4) page0.push_back(w.data);
  }
  ASSERT_EQ(page0.size(), 3u);
  // Each byte is the one before it plus the next step of 0x81, 0x2C, 0x68, 0x32, 0x09, 0x90, 0x27, 0xE4.
  const uint8_t steps[] = {0x81, 0x2C, 0x68, 0x32, 0x09, 0x90, 0x27, 0xE4};
  for (size_t i = 1; i < PageWriteRecorder::kKept; ++i)
    EXPECT_EQ(static_cast<uint8_t>(page0[0][i] - page0[0][i - 1]), steps[i % 8]) << i;
  for (size_t i = 0; i < PageWriteRecorder::kKept; ++i)
    EXPECT_EQ(page0[1][i], static_cast<uint8_t>(~page0[0][i])) << "pass 1, byte " << i;
  for (size_t i = 1; i < PageWriteRecorder::kKept; ++i)
    EXPECT_EQ(static_cast<uint8_t>(page0[2][i] - page0[2][i - 1]), steps[i % 8]) << "pass 2, byte " << i;
}

// The CE check of both generations: a second CE that answers as the first overwrites the first
// one's test page, and the format stops before anything is built.
TEST_F(FormatATest, ShortedCesStopBothGenerations) {
  struct Case {
    const char* name;
    bool later;
    std::string disk;
    const char* line;
  };
  const Case cases[] = {
      {"0xA2", false, "chip = 0xA2\nflash_id = EC DA 10 15 44\nces = 2\nce_alias = 1:0\n",
       "### Err:Flash CE-0: Block=0x0000 found error while verifying flash(0-02!=01).\r\n"},
      {"0xB1", true, "chip = 0xB1\n" + std::string(kFlashB) + "ces = 2\nce_alias = 1:0\n",
       "### Err:Flash CE-0: Block=0x0000 found error while verifying flash(0-02!=01).\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const drive::DiskLink h = PlugDisk(c.disk);
    std::string log;
    EngineSettings s = c.later ? WithProgramFile(4096) : PlainSettingsA();
    std::unique_ptr<C9935Byte> engine =
        c.later ? std::make_unique<C9930Byte>(h, s) : std::make_unique<C9935Byte>(h, s);
    engine->logText = &log;
    EXPECT_EQ(engine->Format(), 0);
    EXPECT_EQ(engine->GetResultCode(), settings::rc::kCeShorted) << log;
    EXPECT_NE(log.find("Some CEs are shorted together"), std::string::npos) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("Data block ="), std::string::npos) << "no system area";
  }
}

// ID13 and ID14: the FAT blocks and the FAT table, the gDIRC list behind the W.Tables, sides
// taken alternately from the two CEs' zones (side 0 the first, side 1 the second).
TEST_F(FormatATest, FatBlocksAndGdircListWithId13AndId14) {
  // one plane (5th byte): the sides decide where each system block goes
  const drive::DiskLink h = PlugDisk("chip = 0xA4\nflash_id = EC DA 10 15 40\nces = 2\nblocks = 2048\npages = 64\npage_size = 2048\n");
  std::string log;
  EngineSettings s = PlainSettingsA();
  s.drive.preFormat.ID13 = 1;
  s.drive.preFormat.ID14 = 255;
  s.drive.preFormat.flagsA = 0x04;  // ID29: no two-plane workaround, so single blocks by side
  C9935Byte engine(h, s);
  engine.logText = &log;
  ASSERT_EQ(engine.Format(), 1) << log;
  EXPECT_NE(log.find("\tEnable gDIRC:\r\n"), std::string::npos) << log;
  // R0 = 5 + 18 + 2 = 25, v = ceil((4096 - 25) / 512) = 8, R = 25 + 8 x 7
  EXPECT_NE(log.find(" / 81 / 4096\r\n"), std::string::npos) << log;
  auto firstCe = [](uint16_t b) { return b < 2048; };
  auto pageAt = [&](uint16_t block, uint32_t page) {
    flashsim::NandGeometry n;
    n.blocks = kSlc.blocks;
    n.pagesPerBlock = kSlc.pages;
    n.pageSize = kSlc.pageSize;
    const fs::path file = folder_.path() / "disk1" / (block < 2048 ? "ce0.nand" : "ce1.nand");
    return flashsim::ReadNandPage(file, n, uint64_t{block % 2048u} * 64 + page).value_or(std::vector<uint8_t>{});
  };

  const auto info = pageAt(engine.infoBlock, 0);
  ASSERT_FALSE(info.empty());
  // v = 8 entries, sides 1, 0, 1 …; the rest unused
  for (size_t i = 0; i < 16; ++i) {
    const uint16_t b = GetBe16(info.data() + 512 + 2 * i);
    if (i >= 8) {
      EXPECT_EQ(b, 0xFFFF) << i;
      continue;
    }
    EXPECT_EQ(firstCe(b), i % 2 == 1) << "gDIRC entry " << i << " block " << b;
    EXPECT_EQ(b, engine.gdircBlocks[i]);
  }

  const auto spareList = pageAt(engine.spareListBlock, 0);
  ASSERT_FALSE(spareList.empty());
  std::array<uint16_t, 17> fat{};
  for (size_t i = 0; i < fat.size(); ++i) {
    fat[i] = GetBe16(spareList.data() + 12 + 2 * i);
    EXPECT_EQ(firstCe(fat[i]), i % 2 == 0) << "FAT block " << i << " block " << fat[i];
  }
  const uint16_t fatTable = GetBe16(spareList.data() + 46);
  EXPECT_TRUE(firstCe(fatTable)) << fatTable;
  // Every second FAT block's first page carries its index, the FAT table its own tag.
  for (uint16_t k = 0; k < 8; ++k) {
    const auto page = pageAt(fat[2 * k], 0);
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(GetLe16(page.data() + 2048), k) << k;
    EXPECT_TRUE(std::all_of(page.begin(), page.begin() + 2048, [](uint8_t b) { return b == 0xFF; })) << k;
  }
  EXPECT_EQ(GetLe16(pageAt(fatTable, 0).data() + 2048), 0x15);

  const auto boot = pageAt(engine.bootBlock, 0);
  ASSERT_FALSE(boot.empty());
  const uint8_t* r = boot.data();
  EXPECT_EQ(r[14] & 0x01, 0) << "option byte A without bit 0 under ID14";
  EXPECT_EQ(r[44] & 0x03, 0x01) << "option byte B: ID13, and no ID14 bit above 0xA0";
  EXPECT_EQ(GetBe16(r + 36), 64 * 16 - engine.Options().clusterOffset);
  // Page 0 is built over the FAT table's page: nothing of the gDIRC list shows behind the records.
  EXPECT_TRUE(std::all_of(boot.begin() + 512, boot.begin() + 544, [](uint8_t b) { return b == 0xFF; }));
}

// A code page that never takes: each block gets three attempts in each of the three builds of the
// system area, then the format ends with 60.
TEST_F(FormatATest, ControllerCodeGetsThreeAttemptsPerBuild) {
  // code page 5 of block 4: page 1 + 2 x (16 + 5) = 43, sector (4 x 64 + 43) x 4 = 0x04AC
  const drive::DiskLink h = Plug(0xA2, kSlcFlash, "fail_command = FF 09 01 04 AC 04 00 00\n");
  std::string log;
  C9935Byte engine(h, PlainSettingsA());
  engine.logText = &log;
  EXPECT_EQ(engine.Format(), 0);
  EXPECT_EQ(engine.GetResultCode(), settings::rc::kIspInstall) << log;
  EXPECT_NE(log.find("### Err: ISP code install fail(0004:43:"), std::string::npos) << log;
  EXPECT_NE(log.find("\t*** Re-try 1 ("), std::string::npos) << log;
  size_t tries = 0, headers = 0;
  const std::vector<uint8_t> failing{0xFF, 0x09, 0x01, 0x04, 0xAC, 0x04, 0x00, 0x00};
  const std::vector<uint8_t> header{0xFF, 0x09, 0x01, 0x04, 0x00, 0x04, 0x00, 0x00};
  for (const auto& e : station->TraceEntries()) {
    if (e.cdb.size() < 8) continue;
    tries += std::equal(failing.begin(), failing.end(), e.cdb.begin());
    headers += std::equal(header.begin(), header.end(), e.cdb.begin());
  }
  EXPECT_EQ(tries, 9u);
  EXPECT_EQ(headers, 9u);
  // the second block is never reached
  for (const auto& e : station->TraceEntries()) {
    if (e.cdb.size() < 8 || e.cdb[0] != 0xFF || e.cdb[1] != 0x09) continue;
    EXPECT_NE(GetLe32(e.cdb.data() + 4) / 256, 2044u);
  }
}

// The backup block whose writes fail gives way to the next good block below it.
TEST_F(FormatATest, BackupBlockMovesDownWhenItsWriteFails) {
  const drive::DiskLink h = Plug(0xA2, kSlcFlash, "program_fail = 0:2046\n");
  std::string log;
  C9935Byte engine(h, PlainSettingsA());
  engine.logText = &log;
  ASSERT_EQ(engine.Format(), 1) << log;
  // block 2045 at sector 2045 x 64 x 4
  EXPECT_NE(log.find("\t==>Write BACKUP block = 0007FD00(07FD)\r\n"), std::string::npos) << log;
  EXPECT_EQ(engine.backupBlockAddress, 0x7FD00);
  const auto first = Page(kSlc, 2045, 0);
  EXPECT_EQ(first[2048], 'B');
  EXPECT_EQ(first[2049], 'A');
  EXPECT_EQ(first[2050], 'K');
  EXPECT_LT(engine.bootBlock, 2045u);
  Replug();
  EXPECT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
}

// ---- chip codes 0xB0-0xB8 ----


class FormatBTest : public FormatATest {
 protected:
  EngineSettings WithProgram(size_t bytes) { return WithProgramFile(bytes); }
  size_t Downloads() const {
    size_t n = 0;
    for (const auto& e : station->TraceEntries()) n += e.cdb.size() > 1 && e.cdb[0] == 0xFF && e.cdb[1] == 0x50;
    return n;
  }
};

TEST_F(FormatBTest, FourKilobytePagesFormatAfterTheDownload) {
  const drive::DiskLink h = Plug(0xB1, kFlashB, "erase_fail = 0:500\n");
  ClearAttention(*station);
  EXPECT_EQ(flashsim::testing::Send(station->disk(0), flashsim::testing::Cdb({0xFF, 0x03, 0x68}), flashsim::testing::kIn, 512)
                .result.status,
            flashsim::kStatusCheckCondition)
      << "the flash commands wait for the program";
  station->ClearTrace();
  std::string log;
  C9930Byte engine(h, WithProgram(4096));
  engine.logText = &log;
  ASSERT_EQ(engine.Format(), 1) << log;
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_NE(log.find("\tLow Level Format DONE\r\n"), std::string::npos) << log;
  // the controller's scan found the block whose erase fails by trying it
  EXPECT_FALSE(drive::IsBlockGood(engine, 500));
  EXPECT_NE(log.find("0x01F4"), std::string::npos) << log;
  // R = 7 + 6 x ceil((4096 - 7) / 512), no FAT or gDIRC blocks
  EXPECT_NE(log.find(" / 55 / 4096\r\n"), std::string::npos) << log;
  const auto boot = Page(kGeometryB, engine.bootBlock, 0);
  ASSERT_FALSE(boot.empty());
  EXPECT_EQ(GetBe32(boot.data()), 0x5AA5A55Au);
  EXPECT_EQ(boot[43], 0xB1);
  EXPECT_EQ(boot[38], 3) << "no format-started flag in a process that formatted only this class";
  EXPECT_EQ(boot[39], 3);
  EXPECT_EQ(boot[24], 0x10) << "code block 0, more than 64 pages a block";
  EXPECT_EQ(GetBe32(boot.data() + 52), 0u);
  EXPECT_EQ(engine.Options().formatStarted, 0u);
  Replug();
  ExpectDataRoundTrip();
}

TEST_F(FormatBTest, NoProgramNoFormat) {
  struct Case {
    const char* name;
    size_t bytes;  // 0: none configured
    const char* line;
  };
  const Case cases[] = {
      {"one byte short", 4095, "\t### Error: Download MP ISP ###\r\n"},
      {"not configured", 0, "\t### Err: ISP code is not set ###\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const drive::DiskLink h = Plug(0xB1, kFlashB);
    station->ClearTrace();
    std::string log;
    C9930Byte engine(h, c.bytes ? WithProgram(c.bytes) : PlainSettingsA());
    engine.logText = &log;
    EXPECT_EQ(engine.Format(), 0);
    EXPECT_EQ(engine.GetResultCode(), settings::rc::kMpIspInstall);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(Downloads(), 0u);
  }
}

// Both generations' flash readers hold each row to the configured maker and size before they
// take it: a disk with other flash stops there.
TEST_F(FormatBTest, FlashOfAnotherMakerOrSizeIsRefused) {
  struct Case {
    const char* name;
    bool later;  // the generation that takes a program by download
    uint8_t maker;
    uint32_t mb;
    const char* line;
  };
  const Case cases[] = {
      {"0xA2, another maker", false, 0x98, 0, "\t### Error: Wrong flash mfr (0x98,0xEC)\r\n"},
      {"0xA2, another size", false, 0, 1024, "\t### Error: Wrong flash size (1024MB,256MB)\r\n"},
      {"0xB1, another maker", true, 0x98, 0, "\t### Error: Wrong flash mfr (0x98,0xEC)\r\n"},
      {"0xB1, another size", true, 0, 1024, "\t### Error: Wrong flash size (1024MB,2048MB)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const drive::DiskLink h = c.later ? Plug(0xB1, kFlashB) : Plug(0xA2, kSlcFlash);
    std::string log;
    EngineSettings s = c.later ? WithProgram(4096) : PlainSettingsA();
    s.drive.expectedMaker = c.maker;
    s.drive.expectedChipMB = c.mb;
    std::unique_ptr<C9935Byte> engine =
        c.later ? std::make_unique<C9930Byte>(h, s) : std::make_unique<C9935Byte>(h, s);
    engine->logText = &log;
    EXPECT_EQ(engine->Format(), 0);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
  }
}

TEST_F(FormatBTest, SpoiledSystemAreaShowsNoMedium) {
  for (const bool aliased : {true, false}) {
    SCOPED_TRACE(aliased);
    const drive::DiskLink h = Plug(0xB1, kFlashB);
    uint16_t boot = 0;
    {
      C9930Byte engine(h, WithProgram(4096));
      ASSERT_EQ(engine.Format(), 1);
      boot = engine.bootBlock;
    }
    const auto record = Page(kGeometryB, boot, 0);
    const auto info = Page(kGeometryB, GetBe16(record.data() + 34), 0);
    const uint16_t table0 = GetBe16(info.data());
    const auto table = Page(kGeometryB, table0, 0);
    const uint8_t factoryBad[] = {0x00, 0x21};  // block 33
    if (aliased) {
      PatchPage(kGeometryB, table0, 0, 2, std::span<const uint8_t>(table.data(), 2));
    } else {
      PatchPage(kGeometryB, table0, 0, 4, factoryBad);
    }
    Replug();
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
    EXPECT_NE(station->disk(0).Refusal().find(aliased ? "in use twice" : "marked bad by the flash maker"), std::string::npos)
        << station->disk(0).Refusal();
  }
}

// Level 16 on 128 pages a block: every 8th page, in one pass, with the 8-sector page commands.
TEST_F(FormatBTest, FlashTestOnEightSectorPages) {
  const drive::DiskLink h = Plug(0xB1, kFlashB);
  std::string log;
  C9930Byte engine(h, WithProgram(4096));
  engine.logText = &log;
  ASSERT_EQ(engine.DownloadMpIsp(), 1);
  ASSERT_EQ(engine.ReadFlashInfo(), 1);
  engine.totalBlocks = 4;
  engine.goodBlockMap.fill(0xFF);
  station->ClearTrace();
  engine.FlashTest(16);
  std::vector<uint32_t> pages;
  for (const auto& e : station->TraceEntries()) {
    if (e.cdb.size() < 8 || e.cdb[0] != 0xFF || e.cdb[1] != 0x22) continue;
    EXPECT_EQ(e.cdb[3], 8);
    EXPECT_EQ(e.length, 9u * 512);
    const uint32_t page = GetLe32(e.cdb.data() + 4) / 8;
    if (page / 128 == 2) pages.push_back(page % 128);
  }
  std::vector<uint32_t> want;
  for (uint32_t p = 0; p < 128; p += 8) want.push_back(p);
  EXPECT_EQ(pages, want);
  EXPECT_EQ(engine.goodBlockCount, 4) << log;
}

// Three builds that all fail: the format ends with 25 and only then erases the good blocks.
TEST_F(FormatBTest, FailedSystemAreaEndsWith25ThenErasesAll) {
  // the backup block takes 4095; each build's boot block is the highest good block left, and
  // writes below it fail far enough for every build
  const drive::DiskLink h =
      Plug(0xB1, kFlashB, "program_fail = 0:4094, 0:4093, 0:4092, 0:4091, 0:4090, 0:4089, 0:4088\n");
  std::string log;
  C9930Byte engine(h, WithProgram(4096));
  engine.logText = &log;
  EXPECT_EQ(engine.Format(), 0);
  EXPECT_EQ(engine.GetResultCode(), settings::rc::kPreformat) << log;
  // each build loses its boot block and its information block to the failing writes
  for (const char* lost : {"Boot-block(0x0FFE)", "Info-block(0FFC)", "Boot-block(0x0FFD)", "Info-block(0FFB)",
                           "Boot-block(0x0FFA)", "Info-block(0FF8)"})
    EXPECT_NE(log.find(lost), std::string::npos) << lost;
  EXPECT_NE(log.find("\t*** Re-try 1 ("), std::string::npos) << log;
  const size_t failed = log.find("Low level format failed");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find("\t--> Erase All Block Activated.\r\n", failed), std::string::npos) << "erased after the failure";
  // nothing the controller could boot from is left
  for (uint32_t block = 4088; block <= 4094; ++block) {
    const auto page = Page(kGeometryB, block, 0);
    EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0xFF; })) << block;
  }
  Replug();
  EXPECT_FALSE(station->disk(0).FirmwareRunning());
}

// A build that fails with a code of its own is still reported as 25, and the erase follows.
TEST_F(FormatBTest, AnyBuildFailureIsReportedAs25) {
  const drive::DiskLink h = Plug(0xB1, kFlashB);
  EngineSettings s = WithProgram(4096);
  s.drive.preFormat.ID19 = 5000;  // more data blocks than the flash has
  std::string log;
  C9930Byte engine(h, s);
  engine.logText = &log;
  EXPECT_EQ(engine.Format(), 0);
  EXPECT_NE(log.find("ID19 setting too large."), std::string::npos) << log;
  EXPECT_EQ(engine.GetResultCode(), settings::rc::kPreformat) << log;
  const size_t failed = log.find("\t### Error: Low level format failed ###\r\n");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find("\t--> Erase All Block Activated.\r\n", failed), std::string::npos) << log;
}

// This generation's rows under the byte rules both readers share: geometry comes from the 4th id
// byte only where the part gives it.
TEST_F(FormatBTest, FlashIdRowsOfThisGeneration) {
  struct Case {
    const char* name;
    std::string disk;
    uint32_t sectorsPerPage, pagesPerBlock, totalBlocks;
  };
  const Case cases[] = {
      // 4th byte 0x25: 4 << 1 sectors, 128 << 2 KB blocks; 2048 MB
      {"the 4th byte sets the geometry", std::string(kFlashB), 8, 128, 4096},
      // echoed maker and device are taken as 0: 4 sectors, 128 KB blocks
      {"3rd and 4th echo maker and device", "flash_id = EC D5 EC D5 64\nblocks = 16384\npages = 64\npage_size = 2048\n", 4,
       64, 16384},
      // a 32 MB part: 3rd and 4th taken as 0
      {"a small part", "flash_id = EC 75 14 25 64\nblocks = 256\npages = 64\npage_size = 2048\n", 4, 64, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const drive::DiskLink h = PlugDisk("chip = 0xB1\n" + c.disk);
    std::string log;
    C9930Byte engine(h, WithProgram(4096));
    engine.logText = &log;
    ASSERT_EQ(engine.DownloadMpIsp(), 1);
    ASSERT_EQ(engine.ReadFlashInfo(), 1) << log;
    EXPECT_EQ(engine.sectorsPerPage, static_cast<int>(c.sectorsPerPage));
    EXPECT_EQ(engine.pagesPerBlock, c.pagesPerBlock);
    EXPECT_EQ(engine.totalBlocks, c.totalBlocks);
  }
}

// The setting file's copy on page 11 of the boot block keeps its text and layout, but not one byte
// of a password.
TEST_F(FormatBTest, SettingFileCopyHoldsNoPassword) {
  const std::string text =
      "[OEM]\r\nVID=1234\r\n[SECURE]\r\nSecureEnable=1\r\nSecurePassword=Zq7!pass\r\nSecurePasswordHint=hint\r\n"
      "User1Password=u1-secret\r\nUser2Password = u2\r\nUser3Password=\r\n";
  const std::string blanked =
      "[OEM]\r\nVID=1234\r\n[SECURE]\r\nSecureEnable=1\r\nSecurePassword=        \r\nSecurePasswordHint=hint\r\n"
      "User1Password=         \r\nUser2Password =   \r\nUser3Password=\r\n";
  ASSERT_EQ(text.size(), blanked.size());
  const fs::path file = folder_.path() / "setting.ini";
  flashsim::testing::WriteFile(file, text);
  struct Case {
    const char* name;
    bool later;
    uint8_t chip;
    std::string_view flash;
    Geometry geometry;
  };
  const Case cases[] = {
      {"0xA2", false, 0xA2, kSlcFlash, kSlc},
      {"0xB1", true, 0xB1, kFlashB, kGeometryB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const drive::DiskLink h = Plug(c.chip, c.flash);
    EngineSettings s = c.later ? WithProgram(4096) : PlainSettingsA();
    s.settingFile = file;
    s.mp.SecurePassword = "Zq7!pass";
    s.mp.userPassword = {"Zq7!pass", "u1-secret", "u2", ""};
    std::string log;
    std::unique_ptr<C9935Byte> engine =
        c.later ? std::make_unique<C9930Byte>(h, s) : std::make_unique<C9935Byte>(h, s);
    engine->logText = &log;
    ASSERT_EQ(engine->Format(), 1) << log;
    const auto copy = Page(c.geometry, engine->bootBlock, 11);
    ASSERT_GE(copy.size(), 2048u);
    EXPECT_EQ(std::string(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(blanked.size())), blanked);
    EXPECT_TRUE(std::all_of(copy.begin() + static_cast<std::ptrdiff_t>(blanked.size()), copy.begin() + 2048,
                            [](uint8_t b) { return b == 0xFF; }));
    // nor anywhere else in the boot block
    for (uint32_t p = 0; p < c.geometry.pages; ++p) {
      const auto page = Page(c.geometry, engine->bootBlock, p);
      const std::string bytes(page.begin(), page.end());
      for (const char* secret : {"Zq7!pass", "u1-secret"}) EXPECT_EQ(bytes.find(secret), std::string::npos) << p << secret;
    }
  }
}

}  // namespace
}  // namespace zql::engines
