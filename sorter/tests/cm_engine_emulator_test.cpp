// The 4K CM engine on emulated 0xB1 disks of its one geometry (one CE of 8,192 blocks of 4 KB
// pages): in full and half page mode to a disk the controller boots with the capacity of the data
// blocks its tables were given; the table count at its edge; the FAT volume a host writes; its
// failures with their codes and lines; and a hand-damaged table the controller refuses.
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
#include "sorter/c9930_4kcm.h"
#include "sorter/tests/engine_station.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {
namespace {

using testing::EngineStation;
using testing::FourKDisk;
using testing::RowRecorder;

constexpr int kBlocks = 8192;
constexpr int64_t kSectorsPerBlock = 128 * 8;

// Factory-bad blocks from `first` on, `count` of them.
std::string BadRun(int first, int count) {
  std::string s = "bad_blocks = ";
  for (int b = first; b < first + count; ++b) s += FormatText(b == first ? "0:%d" : ", 0:%d", {b});
  return s + "\n";
}

class CmEngineOnDisk : public EngineStation {
 protected:
  void SetUp() override {
    EngineStation::SetUp();
    codeName = "K4CM";
  }
  std::unique_ptr<C9930_4KCM> Cm(drive::DiskLink link, FormatSettings s, const FlashListEntry& entry) {
    return EngineOf<C9930_4KCM>(link, std::move(s), entry);
  }
  static FourKDisk Disk(const std::string& extra) { return FourKDisk::Large(extra); }

  // The FF 29 writes of the last run to `page` (a page address).
  size_t HalfWritesTo(uint32_t page) { return WritesTo(kSubWritePage4k, page); }
  bool AnyPageWritten() {
    const auto trace = station->TraceEntries();
    return std::any_of(trace.begin(), trace.end(), [](const flashsim::TraceEntry& t) {
      return t.cdb.size() > 1 && t.cdb[0] == 0xFF && (t.cdb[1] == kSubWritePage || t.cdb[1] == kSubWritePage4k);
    });
  }
};

// Full and half page mode, a code file with its fourth piece, and the last table that a remainder
// just large enough for one data block gives: each boots with the capacity of its data blocks.
TEST_F(CmEngineOnDisk, FormatsToADiskThatBootsWithTheCapacityOfItsDataBlocks) {
  // Blocks 0, the two system blocks and the InforPage block leave 8,188; a table costs its 1,024
  // data blocks and 24 more.
  struct Case {
    const char* name;
    std::string extra;
    bool half;
    size_t pieces;
    std::vector<std::string> lines;
    int64_t dataBlocks;
  };
  const Case cases[] = {
      {"full pages", "", false, 4,
       {"   [7360 4K CM]\r\n", "   *** Boot: 0001 / 0002 ***\r\n", "   remain=8188, maxL1=8, maxWindow=8, maxPlane=1\r\n",
        "   --> L1(7):  D_block=033C  in 0x", "   === Preformat Done ===\r\n"},
       7 * 1024 + 828},
      {"half pages, the fourth code piece", "", true, 5,
       {"   remain=8188, maxL1=8, ", "   (MaxLBA: 003E77DF < 003E77DF)\r\n"}, 7 * 1024 + 828},
      // 7 x 1,048 + 25 left: the eighth table has one data block.
      {"one data block in the last table", BadRun(4000, 827), false, 4,
       {"   remain=7361, maxL1=8, ", "   --> L1(7):  D_block=0001  in 0x"}, 7 * 1024 + 1},
      // 7 x 1,048 + 24 left: no room for an eighth table's data block.
      {"no room for one more table", BadRun(4000, 828), false, 4,
       {"   remain=7360, maxL1=7, ", "   === Preformat Done ===\r\n"}, 7 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    codePieces = c.pieces;
    drive::DiskLink link = PlugDisk(Disk(c.extra).ini);
    station->ClearTrace();
    auto engine = Cm(link, Settings(), Disk("").entry);
    engine->partialPage = c.half ? 1 : 0;
    ASSERT_EQ(engine->Format(), 1) << log;
    ExpectLinesInOrder(c.lines);
    EXPECT_EQ(log.find("### Err"), std::string::npos) << log;
    const int64_t sectors = kSectorsPerBlock * c.dataBlocks;
    const int64_t maxLba = (c.half ? sectors / 2 : sectors) - kCmLbaMargin;
    EXPECT_NE(log.find(FormatText("   (MaxLBA: %08X < %08X)\r\n", {maxLba, maxLba})), std::string::npos) << log;
    const auto slots = PageSlots(EngineClass::C9930_4KCM, false);
    EXPECT_EQ(HalfWritesTo(engine->PrimaryBase() + slots[kSlotCode4]), c.pieces > 4 ? 1u : 0u);
    // The completion record in two halves.
    EXPECT_EQ(HalfWritesTo(engine->PrimaryBase() + slots[kSlotErrorRecord]), 1u);
    EXPECT_EQ(HalfWritesTo(engine->PrimaryBase() + slots[kSlotErrorRecord + 1]), 1u);

    flashsim::Disk& disk = station->disk(0);
    ClearAttention(*station);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal() << "\n" << log;
    EXPECT_EQ(disk.Presented().capacity, InforMaxLba(static_cast<uint32_t>(maxLba)));
    EXPECT_EQ(disk.UsbSerial(), "SN0000000001");
  }
}

TEST(CmTableCount, OneMoreTableOnlyWhereALastDataBlockFits) {
  const struct {
    int remain, tables;
  } cases[] = {{0, 0}, {24, 0}, {25, 1}, {1048, 1}, {1048 + 24, 1}, {1048 + 25, 2}, {8188, 8}, {7 * 1048 + 24, 7}};
  for (const auto& c : cases) EXPECT_EQ(C9930_4KCM::TableCount(c.remain, 1024), c.tables) << c.remain;
}

// A disk formatted before: the engine finds its own single system blocks (odd ones included) and
// builds again.
TEST_F(CmEngineOnDisk, FormatsAgainFromItsOwnSystemBlocks) {
  FlashListEntry entry = Disk("").entry;
  entry.c = 2048;
  drive::DiskLink link = PlugDisk(Disk("bad_blocks = 0:17\n").ini);
  FormatSettings s = Settings();
  s.useOldTable = true;
  ASSERT_EQ(Cm(link, s, entry)->Format(), 1) << log;
  log.clear();
  ASSERT_EQ(Cm(link, s, entry)->Format(), 1) << log;
  for (const char* line : {"   4KCM:CE-0, Found BACKUP Table (000000BE-0001)\r\n",
                           "   4KCM:CE-0, Found BACKUP Table (0000013E-0002)\r\n", "   Original Bad Block:\r\n      0:0x0011,\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
}

// Every failure with its code and lines; the geometry and code-file refusals before any page is
// written, the AutoDiskSize refusal after all the tables were.
TEST_F(CmEngineOnDisk, FailuresEndWithTheirCodesAndLines) {
  const std::string noRoot = NoRootBlockBadBlocks(65);
  struct Case {
    const char* name;
    std::string extra;
    FailureSetUp setUp;
    uint8_t code;
    std::vector<std::string> lines;
    bool pagesWritten;
  };
  const Case cases[] = {
      {"more blocks than the tables address", "",
       [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.ceCount = 8; }, 3,
       {"   ### Error: Block number too large to support.\r\n", "   ### Error: Not supported Flash ###\r\n"}, false},
      {"two block ranges", "",
       [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.a = 2, e.c = 2048, e.d = 4096, e.e = 6144; }, 3,
       {"   ### Error: 1 CE(s) of 2 block range(s): ", "   ### Error: Not supported Flash ###\r\n"}, false},
      {"stopped during the scan", "",
       [&](FormatSettings&, FlashListEntry&, RowRecorder& rows) {
         rows.onText = [this](const std::string& text) {
           if (text.find("Normal Flash Scanning") != std::string::npos) stop.request_stop();
         };
       },
       5, {"   ### Error: Process Terminated ###\r\n"}, false},
      {"too many bad blocks", "bad_blocks = 0:3\n", [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.c = 16; }, 7,
       {"   ### Error: Too many bad blocks ###\r\n"}, false},
      // 32 blocks, four of them bad, four taken before the count: 24 left.
      {"too few blocks for one table, three builds", "bad_blocks = 0:20, 0:21, 0:22, 0:23\n",
       [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.c = 32; }, 25,
       {"   remain=24, maxL1=0, ", "   ### 24 blocks give 0 tables: the layout holds 1 to 21 ###\r\n", "   *** Re-try 3 (",
        "   ### Error: Low level format failed ###\r\n", "   Store INI/ERROR MSG to Block-0x0001:82.\r\n"},
       true},
      {"scan fails", "fail_command = FF 28\n", [](FormatSettings&, FlashListEntry&, RowRecorder&) {}, 42,
       {"   ### Error: ScanAll() Fail ###\r\n"}, false},
      {"no root block", noRoot, [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.c = 2048; }, 50,
       {"   ### Err: ROOT Block can not be allocated\r\n", "   ### Error: Low level format failed ###\r\n"}, false},
      {"a code file the class cannot install", "",
       [&](FormatSettings&, FlashListEntry&, RowRecorder&) {
         auto code = CodeFile();
         code.resize(code.size() + 1000);
         WriteCode(code);
       },
       60, {"   ### Err: ISP code file of 17384 bytes ###\r\n", "   ### Error: ISP code file refused ###\r\n"}, false},
      {"the code file gone when its pages are due", "",
       [&](FormatSettings&, FlashListEntry& e, RowRecorder& rows) {
         e.c = 2048;
         rows.onText = [this](const std::string& text) {
           if (text.find("Install ISP Code") != std::string::npos) std::filesystem::remove(codePath());
         };
       },
       60, {"### Error: ISP code install failed.\r\n", "   ### Error: Low level format failed ###\r\n"}, true},
      {"no RAM code file", "",
       [&](FormatSettings&, FlashListEntry&, RowRecorder&) { std::filesystem::remove(codePath()); }, 61,
       {"   ### Error: Download MP ISP ###\r\n"}, false},
      {"an AutoDiskSize list of sizes the disk cannot hold", "",
       [](FormatSettings& s, FlashListEntry& e, RowRecorder&) {
         e.c = 2048;
         s.diskSizeMode = 2;
         s.autoDiskSize[0] = 4000;
         s.autoDiskSize[1] = 1100;
       },
       8,
       {"   --> L1(1):", "   => AutoDiskSize-1: ", "   => AutoDiskSize-2: ", "### Error: No BIN allocated.\r\n",
        "   ### Error: Low level format failed ###\r\n"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFormatFails<C9930_4KCM>(Disk(c.extra).ini, Disk("").entry, c.setUp, c.code, c.lines);
    EXPECT_EQ(AnyPageWritten(), c.pagesWritten);
    ClearAttention(*station);
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
  }
}

// Downgrade flash: the on-card sorting chooses half pages, the disk boots with half the capacity
// of its data blocks, and a volume written into the half pages survives a re-plug.
TEST_F(CmEngineOnDisk, TheOnCardSortingsHalfPageChoiceHalvesTheDisk) {
  FlashListEntry entry = Disk("").entry;
  entry.c = 2048;
  drive::DiskLink link = PlugDisk(Disk("").ini);
  FormatSettings s = Settings();
  s.flashKind = kKindDowngrade;
  s.sorting.pageMode = 2;
  auto engine = Cm(link, s, entry);
  ASSERT_EQ(engine->Format(), 1) << log;
  EXPECT_EQ(engine->partialPage, 1);
  EXPECT_EQ(engine->Record().pagesPerBlock, 64);
  const int64_t maxLba = (1024 + 972) * kSectorsPerBlock / 2 - kCmLbaMargin;
  EXPECT_NE(log.find(FormatText("   (MaxLBA: %08X < %08X)\r\n", {maxLba, maxLba})), std::string::npos) << log;
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
  EXPECT_EQ(station->disk(0).Presented().capacity, InforMaxLba(static_cast<uint32_t>(maxLba)));
  fat::DosLayoutOptions options;
  options.label = "HALF";
  ASSERT_EQ(drive::FormatDosDisk(Relink(), 0, 0, options, fat::kDosFormatWrite), 1);
  Replug();
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
  EXPECT_EQ(drive::FormatDosDisk(Relink(), 0, 0, options, fat::kDosFormatCheck), 1);
}

// ID17 keeps the capacity the tables carry: the AutoDiskSize list is not tried.
TEST_F(CmEngineOnDisk, Id17KeepsTheCapacityOfTheTables) {
  FlashListEntry entry = Disk("").entry;
  entry.c = 2048;
  drive::DiskLink link = PlugDisk(Disk("").ini);
  FormatSettings s = Settings();
  s.diskSizeMode = 2;
  s.autoDiskSize[0] = 4000;
  s.id17 = 1;
  ASSERT_EQ(Cm(link, s, entry)->Format(), 1) << log;
  EXPECT_EQ(log.find("AutoDiskSize"), std::string::npos) << log;
  // 2,044 blocks: a table of 1,024 data blocks and one of 972.
  const int64_t maxLba = (1024 + 972) * kSectorsPerBlock - kCmLbaMargin;
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
  EXPECT_EQ(station->disk(0).Presented().capacity, InforMaxLba(static_cast<uint32_t>(maxLba)));
}

// A page that fails to program ends the first build with 25; the retry takes other blocks.
TEST_F(CmEngineOnDisk, ABlockThatFailsToProgramIsDroppedAndTheNextBuildSucceeds) {
  FlashListEntry entry = Disk("").entry;
  entry.c = 2048;
  drive::DiskLink link = PlugDisk(Disk("program_fail = 0:1\n").ini);
  ASSERT_EQ(Cm(link, Settings(), entry)->Format(), 1) << log;
  EXPECT_NE(log.find("   ### ParameterPage page write failed (00000080) ###\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("   *** Boot: 0002 / 0003 ***\r\n"), std::string::npos) << log;
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
}

// Tables damaged by hand after the format, each block rewritten through the MP code: the
// controller shows no medium and says why in firmware.log.
TEST_F(CmEngineOnDisk, DamagedTablesShowNoMedium) {
  using Pages = std::vector<std::vector<uint8_t>>;
  const auto slots = PageSlots(EngineClass::C9930_4KCM, false);
  struct Case {
    const char* name;
    bool systemBlocks;  // the damage is to both system blocks, else to the InforPage block
    std::function<void(Pages& data, Pages& spare)> damage;
    std::vector<const char*> reasons;
  };
  const Case cases[] = {
      {"an entry used twice", true,
       [&](Pages& p, Pages&) {
         auto& rst = p[slots[kSlotFirstRst]];
         rst[2] = rst[0], rst[3] = rst[1];
       },
       {"table 0 RST entry 1: block ", "is in use twice"}},
      // Block 17 is bad: an entry naming it.
      {"an entry on a block the defect table marks bad", true,
       [&](Pages& p, Pages&) {
         auto& rst = p[slots[kSlotFirstRst]];
         rst[0] = 0x80, rst[1] = 0x08;
       },
       {"table 0 RST entry 0: block 17 of CE 0 is bad in the defect table"}},
      {"neither copy of the ParameterPage's second half", true,
       [&](Pages& p, Pages& spare) {
         for (int slot : {32, 33}) {
           p[slots[static_cast<size_t>(slot)]].assign(kPage4kDataBytes, 0xFF);
           spare[slots[static_cast<size_t>(slot)]].assign(kPageSpareBytes, 0xFF);
         }
       },
       {"the ParameterPage's second half (slots 32 and 33"}},
      {"an RST page that disagrees with its header", true,
       [&](Pages& p, Pages&) { p[slots[kSlotFirstRst]][2 * 100] = 0xFF, p[slots[kSlotFirstRst]][2 * 100 + 1] = 0xFF; },
       {"table 0: the header counts 1036 RST entries, the RST page holds 100"}},
      {"a capacity beyond the data blocks", false,
       [&](Pages& p, Pages&) {
         for (size_t i = 0; i < 4; ++i) PutBe32(p[0].data() + 6 + 4 * i, 1996 * 1024 + 1);
       },
       {"the windows cannot hold"}},
  };
  FlashListEntry entry = Disk("").entry;
  entry.c = 2048;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive::DiskLink link = PlugDisk(Disk("bad_blocks = 0:17\n").ini);
    auto engine = Cm(link, Settings(), entry);
    ASSERT_EQ(engine->Format(), 1) << log;
    ClearAttention(*station);
    ASSERT_TRUE(station->disk(0).FirmwareRunning());
    ASSERT_TRUE(SendPreDownload(link));
    ASSERT_TRUE(DownloadRamCode(link, CodeFile()));
    std::vector<uint32_t> blocks = {engine->Record().primaryBase >> 7, engine->Record().backupBase >> 7};
    if (!c.systemBlocks) blocks = {(EntryToPageAddress(engine->Record().inforEntry.data()) >> 7) & 0x1FFFF};
    for (uint32_t block : blocks) {
      Pages data(128), spare(128);
      std::vector<uint8_t> page(kPageTransferBytes);
      for (uint32_t p = 0; p < 128; ++p) {
        ASSERT_TRUE(ReadFlashPage(link, PageAddress(0, block, p), page.data()));
        data[p].assign(page.begin(), page.begin() + kPage4kDataBytes);
        spare[p].assign(page.begin() + kPageDataBytes, page.end());
      }
      c.damage(data, spare);
      ASSERT_TRUE(EraseFlashBlock(link, 0, static_cast<uint16_t>(block), 128));
      for (uint32_t p = 0; p < 128; ++p) {
        if (std::all_of(data[p].begin(), data[p].end(), [](uint8_t b) { return b == 0xFF; }) && spare[p][0] == 0xFF) continue;
        ASSERT_TRUE(WriteFlashPage4K(link, PageAddress(0, block, p), data[p].data(), spare[p].data()));
      }
    }
    ASSERT_TRUE(drive::ResetDevice(link));
    ClearAttention(*station);
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
    for (const char* reason : c.reasons) EXPECT_NE(FirmwareLog().find(reason), std::string::npos) << reason << "\n" << FirmwareLog();
  }
}

// The oracle: a FAT volume written with WRITE(10) survives a re-plug, and the export passes
// fsck.fat.
TEST_F(CmEngineOnDisk, OracleDirectFormatSurvivesAReplugAndPassesFsck) {
  const std::string fsck = testfiles::FindTool("fsck.fat");
  if (fsck.empty()) GTEST_SKIP() << "fsck.fat is needed (scripts/setup installs it)";
  FlashListEntry entry = Disk("").entry;
  entry.c = 2048;
  drive::DiskLink link = PlugDisk(Disk("bad_blocks = 0:17\n").ini);
  FormatSettings s = Settings();
  s.diskSizeMode = 2;
  s.autoDiskSize[0] = 100;
  ASSERT_EQ(Cm(link, s, entry)->Format(), 1) << log;
  ExpectVolumeSurvivesReplugAndFsck(fsck);
}

}  // namespace
}  // namespace zql::sorter
