// The type-2 two-plane engine on emulated 0xB1 disks of 8 KB pages, the parts of its table of
// flash IDs: formatting in and out of LGA mode, its failures with their codes and lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "drive/chip_commands.h"
#include "drive/fat_disk.h"
#include "platform/bytes.h"
#include "platform/tests/test_files.h"
#include "platform/text_format.h"
#include "sorter/c9930_byte.h"
#include "sorter/tests/engine_station.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {
namespace {

using testing::EngineStation;
using testing::RowRecorder;

// A type-2 part of the table: its six ID bytes, the blocks the emulated flash has, and the list
// entry the port flow would hand the engine.
struct Type2Disk {
  std::string ini;
  FlashListEntry entry;
};
Type2Disk Part(const std::string& id, int ces, int blocks, int dies, std::array<int, 4> ranges,
               const std::string& extra = "") {
  std::string ids = id;
  for (int c = 1; c < ces; ++c) ids += " / " + id;
  Type2Disk d;
  d.ini = "chip = 0xB1\nflash_id = " + ids + "\nces = " + std::to_string(ces) + "\nblocks = " + std::to_string(blocks) +
          "\npages = 128\npage_size = 8192\n" + extra;
  d.entry.name = "EMU TYPE2";
  d.entry.ceCount = ces;
  d.entry.idCount = 6;
  d.entry.type = 2;
  d.entry.a = dies;
  d.entry.b = ranges[0], d.entry.c = ranges[1], d.entry.d = ranges[2], d.entry.e = ranges[3];
  return d;
}
Type2Disk OneDie(const std::string& extra = "") { return Part("98 D5 94 32 76 54", 1, 2084, 1, {0, 2084, 0, 0}, extra); }
// One die whose range ends at 4,148: LGA mode, two windows on the die.
Type2Disk Lga(int ces, const std::string& extra = "") {
  return Part("98 D7 94 32 76 54", ces, 4148, 1, {0, 4148, 0, 0}, extra);
}

class ByteEngineOnDisk : public EngineStation {
 protected:
  void SetUp() override {
    EngineStation::SetUp();
    codeName = "D2";
    codePieces = 4;
    pageKb = 8;
    blockKb = 1024;
  }
  std::unique_ptr<C9930Byte> Byte(drive::DiskLink link, FormatSettings s, const FlashListEntry& entry) {
    return EngineOf<C9930Byte>(link, std::move(s), entry);
  }
};

TEST_F(ByteEngineOnDisk, FormatsOneDieAndLgaParts) {
  struct Case {
    const char* name;
    Type2Disk disk;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one die", OneDie("bad_blocks = 0:17\n"),
       {"   [7360]\r\n", "   \tOriginal Defect Block - 0:0:0x0011\r\n", "   \t---> Max Bad of Plane (0,1)\r\n",
        "   \t---> Max BAD/DIE = 1\r\n", "   MaxWindows=1/", "   *** Boot: 0001 / 0002 ***\r\n",
        "   === Preformat Done ===\r\n"}},
      // Range 0 ends at 4,148: two windows on the die, each seeing half its bad blocks (rounded up).
      {"LGA", Lga(1, "bad_blocks = 0:17, 0:19, 0:21\n"),
       {"   \t---> Max BAD/DIE = 3\r\n", "   \t---> (LGA mode) Max BAD/DIE = 2\r\n", "   MaxWindows=2/",
        "      --> curL1=1, ", "   === Preformat Done ===\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive::DiskLink link = PlugDisk(c.disk.ini);
    station->ClearTrace();
    auto engine = Byte(link, Settings(), c.disk.entry);
    ASSERT_EQ(engine->Format(), 1) << log;
    ExpectLinesInOrder(c.lines);
    EXPECT_EQ(log.find("### Err"), std::string::npos) << log;
    // This class leaves the flash driving alone.
    EXPECT_EQ(CommandCount(kSubFlashDriving), 0u);
    ClearAttention(*station);
    flashsim::Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal() << "\n" << log;
    EXPECT_EQ(disk.Presented().capacity, InforMaxLba(static_cast<uint32_t>(engine->MaxLba())));
  }
}

// Every part of the table of flash IDs, its geometry read from the IDs (the entry gives no CE
// count): each formats and boots with its capacity. A configured maker or size other than the
// part's ends with 3 and its line before anything is written.
TEST_F(ByteEngineOnDisk, EachPartOfTheIdTableFormatsAndTheConfiguredFlashIsChecked) {
  struct Row {
    const char* id;
    int ces, blocks;  // the emulated flash: the last range's end
    const char* windows;
  };
  const Row rows[] = {
      {"98 D5 94 32 76 54", 1, 2084, "MaxWindows=1/"}, {"98 D7 95 32 7A 54", 1, 6180, "MaxWindows=2/"},
      {"98 D7 94 32 76 54", 1, 4148, "MaxWindows=2/"}, {"98 D5 84 32 76 54", 1, 2084, "MaxWindows=1/"},
      {"45 C5 94 32 76 54", 1, 2084, "MaxWindows=1/"}, {"45 C7 95 32 7A 54", 1, 6180, "MaxWindows=2/"},
      {"45 C7 94 32 76 54", 1, 4148, "MaxWindows=2/"}, {"45 D5 94 32 76 54", 2, 2084, "MaxWindows=2/"},
      {"45 D7 95 32 7A 54", 1, 6180, "MaxWindows=2/"}, {"45 D7 94 32 76 54", 1, 4148, "MaxWindows=2/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    // The parts whose second die starts at block 4,096 have no blocks between the dies.
    Type2Disk d = Part(r.id, r.ces, r.blocks, 1, {0, 0, 0, 0}, r.blocks == 6180 ? "missing_blocks = 2084-4096\n" : "");
    d.entry.ceCount = 0;
    drive::DiskLink link = PlugDisk(d.ini);
    auto engine = Byte(link, Settings(), d.entry);
    ASSERT_EQ(engine->Format(), 1) << log;
    ExpectLinesInOrder({r.windows, "   === Preformat Done ===\r\n"});
    ClearAttention(*station);
    flashsim::Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal() << "\n" << log;
    EXPECT_EQ(disk.Presented().capacity, InforMaxLba(static_cast<uint32_t>(engine->MaxLba())));
  }

  struct Refusal {
    const char* name;
    uint8_t maker;
    uint32_t sizeMb;
    const char* line;
  };
  const Refusal refusals[] = {
      {"another maker", 0xEC, 0, "   ### Error: Wrong flash mfr (0xEC,0x98)\r\n"},
      {"another size", 0, 4096, "   ### Error: Wrong flash size (4096MB,2048MB)\r\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Type2Disk d = OneDie();
    d.entry.ceCount = 0;
    drive::DiskLink link = PlugDisk(d.ini);
    station->ClearTrace();
    FormatSettings s = Settings();
    s.geometry.flashMaker = r.maker;
    s.geometry.flashSizeMb = r.sizeMb;
    auto engine = Byte(link, s, d.entry);
    EXPECT_EQ(engine->Format(), 0);
    EXPECT_EQ(engine->GetResultCode(), kFormatNotSupportedFlash);
    ExpectLinesInOrder({r.line, "   ### Error: Not supported Flash ###\r\n"});
    EXPECT_EQ(CommandCount(kSubWritePage), 0u);
  }
}

// Downgrade flash of two CEs: the on-card sorting leaves each CE's map in its 1,024-byte slice,
// and the disk boots with the capacity of its windows.
TEST_F(ByteEngineOnDisk, TheOnCardSortingFillsEachCesSlice) {
  Type2Disk d = Part("45 D5 94 32 76 54", 2, 2084, 1, {0, 2084, 0, 0}, "bad_blocks = 1:40\n");
  drive::DiskLink link = PlugDisk(d.ini);
  FormatSettings s = Settings();
  s.flashKind = kKindDowngrade;
  auto engine = Byte(link, s, d.entry);
  ASSERT_EQ(engine->Format(), 1) << log;
  EXPECT_EQ(log.find("### Err"), std::string::npos) << log;
  // CE 1's bad block in CE 1's slice, and nowhere in CE 0's.
  EXPECT_EQ((engine->savedGoodMap[1024 + 40 / 8] >> (40 % 8)) & 1, 0);
  EXPECT_EQ((engine->savedGoodMap[40 / 8] >> (40 % 8)) & 1, 1);
  ClearAttention(*station);
  flashsim::Disk& disk = station->disk(0);
  ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal() << "\n" << log;
  EXPECT_EQ(disk.Presented().capacity, InforMaxLba(static_cast<uint32_t>(engine->MaxLba())));
}

// Sorted flash: the board's table is looked for on pages 0, 1 and 3 of each candidate block (not
// page 2), and the engine shows its progress in its own colour.
TEST_F(ByteEngineOnDisk, TheSortingBoardTableIsReadFromPagesZeroOneAndThree) {
  for (uint32_t page : {1u, 3u, 2u}) {
    SCOPED_TRACE(page);
    drive::DiskLink link = PlugDisk(OneDie().ini);
    std::vector<uint8_t> table(8192, 0xFF);
    const std::string_view marker = "VK 7360 SORTING ";
    std::copy(marker.begin(), marker.end(), table.begin());
    table[2048 + 40 / 8] &= static_cast<uint8_t>(~(1u << (40 % 8)));
    ASSERT_EQ(station->disk(0).ProgramPage(0, 5, page, table, {}), flashsim::NandStatus::Ok);
    FormatSettings s = Settings();
    s.flashKind = kKindDowngradeSorted;
    s.useOldTable = true;
    struct ColourRecorder : RowRecorder {
      uint32_t colour = 0;
      void SetBarColour(int, int, uint32_t c) override { colour = c; }
    } rows;
    auto engine = Byte(link, s, OneDie().entry);
    engine->portRows = &rows;
    EXPECT_EQ(rows.colour, 0u);
    const int result = engine->Format();
    EXPECT_EQ(rows.colour, 0xC83232u);
    if (page == 2) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(engine->GetResultCode(), kFormatNotSupportedFlash);
      ExpectLinesInOrder({"   ---> Not Found\r\n", "   ### Error: Not Sorted Flash ###\r\n"});
      continue;
    }
    ASSERT_EQ(result, 1) << log;
    ExpectLinesInOrder({FormatText("   --> Found at (0005-%d:0)\r\n", {page}), "      0:0x0028,"});
    EXPECT_EQ((engine->savedGoodMap[40 / 8] >> (40 % 8)) & 1, 0);
  }
}

// A disk formatted before: the engine finds both its single system blocks, the odd one too.
TEST_F(ByteEngineOnDisk, FormatsAgainFromItsOwnSystemBlocks) {
  drive::DiskLink link = PlugDisk(OneDie("bad_blocks = 0:17\n").ini);
  FormatSettings s = Settings();
  s.useOldTable = true;
  ASSERT_EQ(Byte(link, s, OneDie().entry)->Format(), 1) << log;
  log.clear();
  ASSERT_EQ(Byte(link, s, OneDie().entry)->Format(), 1) << log;
  ExpectLinesInOrder({"   CE-0, Found BACKUP Table (000000BB-0001)\r\n", "   CE-0, Found BACKUP Table (0000013B-0002)\r\n",
                      "   Original Bad Block:\r\n      0:0x0011,\r\n", "   === Preformat Done ===\r\n"});
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
}

// Every failure with its code and lines; those before the build write no page.
TEST_F(ByteEngineOnDisk, FailuresEndWithTheirCodesAndLines) {
  const std::string noRoot = NoRootBlockBadBlocks(65);
  struct Case {
    const char* name;
    Type2Disk disk;
    FailureSetUp setUp;
    uint8_t code;
    std::vector<std::string> lines;
    bool pagesWritten;
  };
  const auto none = [](FormatSettings&, FlashListEntry&, RowRecorder&) {};
  const Case cases[] = {
      {"a range past the CE's 8,192 blocks", OneDie(), [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.c = 9000; }, 3,
       {"   ### Error: Impossible flash geometry (", "   ### Error: Not supported Flash ###\r\n"}, false},
      {"stopped during the scan", OneDie(),
       [&](FormatSettings&, FlashListEntry&, RowRecorder& rows) {
         rows.onText = [this](const std::string& text) {
           if (text.find("Normal Flash Scanning") != std::string::npos) stop.request_stop();
         };
       },
       5, {"   ### Error: Process Terminated ###\r\n"}, false},
      {"too many bad blocks", OneDie("bad_blocks = 0:3\n"), [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.c = 16; },
       7, {"   ### Error: Too many bad blocks ###\r\n"}, false},
      {"scan fails", OneDie("fail_command = FF 28\n"), none, 42, {"   ### Error: ScanAll() Fail ###\r\n"}, false},
      {"no root block", OneDie(noRoot), none, 50,
       {"   ### Err: ROOT Block can not be allocated\r\n", "   ### Error: Low level format failed ###\r\n"}, false},
      {"a code file the class cannot install", OneDie(),
       [&](FormatSettings&, FlashListEntry&, RowRecorder&) {
         auto code = CodeFile();
         code.resize(code.size() + 1000);
         WriteCode(code);
       },
       60, {"   ### Err: ISP code file of 17384 bytes ###\r\n", "   ### Error: ISP code file refused ###\r\n"}, false},
      {"the code file gone when its pages are due", OneDie(),
       [&](FormatSettings&, FlashListEntry&, RowRecorder& rows) {
         rows.onText = [this](const std::string& text) {
           if (text.find("Install ISP Code") != std::string::npos) std::filesystem::remove(codePath());
         };
       },
       60, {"### Error: ISP code install failed.\r\n", "   ### Error: Low level format failed ###\r\n"}, true},
      {"no RAM code file", OneDie(), [&](FormatSettings&, FlashListEntry&, RowRecorder&) { std::filesystem::remove(codePath()); },
       61, {"   ### Error: Download MP ISP ###\r\n"}, false},
      // Unlike the 4K engine's, the search ends the format rather than falling back to the estimate.
      {"DiskSizeMode 1 with a too large entry", OneDie(),
       [](FormatSettings& s, FlashListEntry&, RowRecorder&) {
         s.diskSizeMode = 1;
         s.autoDiskSize[0] = 4000;
         s.autoDiskSize[1] = 100;
       },
       8,
       {"   => AutoDiskSize-1: ", "### Error: No BIN allocated.\r\n", "   ### Error: Low level format failed ###\r\n"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFormatFails<C9930Byte>(c.disk.ini, c.disk.entry, c.setUp, c.code, c.lines);
    EXPECT_EQ(CommandCount(kSubWritePage) != 0, c.pagesWritten) << log;
    ClearAttention(*station);
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
  }
}

// LGA mode on eight CEs of two dies asks for 32 windows: refused with its line and 25 before any
// page is written, in each of the three builds.
TEST_F(ByteEngineOnDisk, LgaModeOnEightCesOfTwoDiesIsRefusedBeforeWriting) {
  Type2Disk d = Part("98 D7 94 32 76 54", 8, 8192, 2, {0, 4148, 4148, 8192});
  drive::DiskLink link = PlugDisk(d.ini);
  station->ClearTrace();
  auto engine = Byte(link, Settings(), d.entry);
  EXPECT_EQ(engine->Format(), 0) << log;
  EXPECT_EQ(engine->GetResultCode(), kFormatBuildFailed);
  ExpectLinesInOrder({"   MaxWindows=32/", "   ### a layout of 32 windows: the tables hold 1 to 16 ###\r\n",
                      "\t*** Re-try 3 (", "   ### Error: Low level format failed ###\r\n"});
  EXPECT_EQ(CommandCount(kSubWritePage), 0u);
}

// A page that fails to program ends the first build with 25; the retry takes other blocks.
TEST_F(ByteEngineOnDisk, ABlockThatFailsToProgramIsDroppedAndTheNextBuildSucceeds) {
  drive::DiskLink link = PlugDisk(OneDie("program_fail = 0:1\n").ini);
  auto engine = Byte(link, Settings(), OneDie().entry);
  ASSERT_EQ(engine->Format(), 1) << log;
  ExpectLinesInOrder({"   *** Boot: 0001 / 0002 ***\r\n", "   ### ParameterPage page write failed (00000080) ###\r\n",
                      "\t*** Re-try 1 (", "   *** Boot: 0002 / 0004 ***\r\n", "   === Preformat Done ===\r\n"});
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
}

// Tables damaged by hand after the format, the system blocks rewritten through the MP code: the
// controller shows no medium and says why in firmware.log.
TEST_F(ByteEngineOnDisk, DamagedTablesShowNoMedium) {
  using Pages = std::vector<std::vector<uint8_t>>;
  const auto slots = PageSlots(EngineClass::C9930Byte, false);
  struct Case {
    const char* name;
    std::function<void(Pages& data)> damage;
    std::vector<const char*> reasons;
  };
  const Case cases[] = {
      {"an entry used twice",
       [&](Pages& p) {
         auto& rst = p[slots[kSlotFirstRst]];
         rst[2] = rst[0], rst[3] = rst[1];
       },
       {"window 0 RST entry 1: block ", "is in use twice"}},
      // Offset 0 of the type-B area lies below the table's first pair at 640.
      {"a type-B reference outside its table",
       [&](Pages& p) {
         auto& rst = p[slots[kSlotFirstRst]];
         rst[0] = 0xB4, rst[1] = 0x00;
       },
       {"window 0 RST entry 0: type-B reference B4 00 lies outside the L1 page's table"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive::DiskLink link = PlugDisk(OneDie().ini);
    auto engine = Byte(link, Settings(), OneDie().entry);
    ASSERT_EQ(engine->Format(), 1) << log;
    ClearAttention(*station);
    ASSERT_TRUE(station->disk(0).FirmwareRunning());
    ASSERT_TRUE(SendPreDownload(link));
    ASSERT_TRUE(DownloadRamCode(link, CodeFile()));
    for (uint32_t block : {engine->Record().primaryBase >> 7, engine->Record().backupBase >> 7}) {
      RewriteBlock(link, block, 128, c.damage);
    }
    ASSERT_TRUE(drive::ResetDevice(link));
    ClearAttention(*station);
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
    for (const char* reason : c.reasons) EXPECT_NE(FirmwareLog().find(reason), std::string::npos) << reason << "\n" << FirmwareLog();
  }
}

// The oracle: in and out of LGA mode, a FAT volume written with WRITE(10) survives a re-plug and
// the export passes fsck.fat.
TEST_F(ByteEngineOnDisk, OracleDirectFormatSurvivesAReplugAndPassesFsck) {
  const std::string fsck = testfiles::FindTool("fsck.fat");
  if (fsck.empty()) GTEST_SKIP() << "fsck.fat is needed (scripts/setup installs it)";
  for (const Type2Disk& d : {OneDie("bad_blocks = 0:17\n"), Lga(1, "bad_blocks = 0:17\n")}) {
    SCOPED_TRACE(d.entry.c);
    drive::DiskLink link = PlugDisk(d.ini);
    FormatSettings s = Settings();
    s.diskSizeMode = 2;
    s.autoDiskSize[0] = 100;
    ASSERT_EQ(Byte(link, s, d.entry)->Format(), 1) << log;
    ExpectVolumeSurvivesReplugAndFsck(fsck);
  }
}

}  // namespace
}  // namespace zql::sorter
