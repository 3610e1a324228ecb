// The CM engines of type-2 and type-5 flash on emulated 0xB1 disks of 8 KB pages: windows of one
// parity over each CE and range, the LB page, the capacity from the windows' logical blocks, the
// FAT volume a host writes; their failures with their codes and lines; hand-damaged tables the
// controller refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "drive/chip_commands.h"
#include "drive/fat_disk.h"
#include "platform/bytes.h"
#include "platform/tests/test_files.h"
#include "platform/text_format.h"
#include "sorter/c9930b_cm.h"
#include "sorter/tests/engine_station.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {
namespace {

using testing::EngineStation;
using testing::RowRecorder;

struct CmDisk {
  std::string ini;
  FlashListEntry entry;
};
// An 0xB1 disk of `ces` CEs of the flash `id`, `blocks` blocks of `pages` pages of 8 KB, and its
// flash-list entry of one range over them.
CmDisk CmPart(const std::string& id, const char* name, int type, int ces, int blocks, int pages, const std::string& extra) {
  std::string ids = id;
  for (int c = 1; c < ces; ++c) ids += " / " + id;
  CmDisk d;
  d.ini = "chip = 0xB1\nflash_id = " + ids + "\nces = " + std::to_string(ces) + "\nblocks = " + std::to_string(blocks) +
          "\npages = " + std::to_string(pages) + "\npage_size = 8192\n" + extra;
  d.entry.name = name;
  d.entry.ceCount = ces;
  d.entry.idCount = 6;
  d.entry.type = type;
  d.entry.a = 1;
  d.entry.b = 0, d.entry.c = blocks;
  return d;
}
// A type-2 flash of `ces` CEs, one or two ranges over `blocks` blocks (small, for time).
CmDisk Type2(int ces, int dies, int blocks = 1024, const std::string& extra = "") {
  CmDisk d = CmPart("98 D5 94 32 76 54", "EMU TYPE2 CM", 2, ces, blocks, 128, extra);
  d.entry.a = dies;
  if (dies == 2) d.entry.c = blocks / 2, d.entry.d = blocks / 2, d.entry.e = blocks;
  return d;
}
// A type-5 flash: 94 pages of 8 KB a block.
CmDisk Type5(int ces, int blocks = 1024, const std::string& extra = "") {
  return CmPart("98 DE 94 32 76 55", "EMU TSB56D3", 5, ces, blocks, 94, extra);
}

class BcmEngineOnDisk : public EngineStation {
 protected:
  void SetUp() override {
    EngineStation::SetUp();
    codeName = "D2CM";
    codePieces = 4;
    pageKb = 8;
    blockKb = 1024;
  }
  template <class E>
  std::unique_ptr<E> Make(drive::DiskLink link, FormatSettings s, const FlashListEntry& entry) {
    return EngineOf<E>(link, std::move(s), entry);
  }
  size_t WritesTo(uint32_t page) { return EngineStation::WritesTo(kSubWritePage, page); }
  size_t PageWrites() { return CommandCount(kSubWritePage); }
  // The MP code in the controller again, for reading and rewriting what the format left.
  void TakeOverWithMpCode(drive::DiskLink link) {
    ASSERT_TRUE(SendPreDownload(link));
    ASSERT_TRUE(DownloadRamCode(link, CodeFile()));
  }
  std::vector<uint8_t> ReadPageOf(drive::DiskLink link, uint32_t block, uint32_t page) {
    std::vector<uint8_t> bytes(kPageTransferBytes);
    EXPECT_TRUE(ReadFlashPage(link, PageAddress(0, block, page), bytes.data()));
    bytes.resize(kPageDataBytes);
    return bytes;
  }
};

// One and two CEs of one and two ranges: two windows a CE and range, the first eight in the first
// half of the root tables; each window's logical blocks in its L1 header and in the LB page at its
// slot; the disk boots with the capacity of their sum. Without bit 2 of ID28 no spare blocks are
// kept and every window gains 16 logical blocks.
TEST_F(BcmEngineOnDisk, Type2DisksFormatToTheCapacityOfTheirWindowsLogicalBlocks) {
  struct Case {
    const char* name;
    CmDisk disk;
    uint8_t id28;
  };
  const Case cases[] = {
      {"one CE, one range", Type2(1, 1, 1024, "bad_blocks = 0:17\n"), 0x04},
      {"one CE, two ranges", Type2(1, 2), 0x04},
      {"two CEs, one range", Type2(2, 1), 0x04},
      {"two CEs, two ranges", Type2(2, 2), 0x04},
      {"two CEs, two ranges, no spare blocks", Type2(2, 2), 0x00},
  };
  const auto slots = PageSlots(EngineClass::C9930B_CM, false);
  std::vector<int> withSpares;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive::DiskLink link = PlugDisk(c.disk.ini);
    FormatSettings s = Settings();
    s.id28 = c.id28;
    auto engine = Make<C9930B_CM>(link, s, c.disk.entry);
    struct ColourRecorder : RowRecorder {
      uint32_t colour = 0;
      void SetBarColour(int, int, uint32_t c) override { colour = c; }
    } rows;
    engine->portRows = &rows;
    station->ClearTrace();
    ASSERT_EQ(engine->Format(), 1) << log;
    EXPECT_EQ(rows.colour, 0xC83232u);
    // The scan walks each range in groups of 256 blocks, one FF 28 each.
    size_t groups = 0;
    for (const auto& t : station->TraceEntries()) groups += t.cdb.size() > 1 && t.cdb[0] == 0xFF && t.cdb[1] == 0x28;
    EXPECT_EQ(groups, static_cast<size_t>(c.disk.entry.ceCount * c.disk.entry.a * ((1024 / c.disk.entry.a + 255) / 256)));
    const int windows = 2 * c.disk.entry.ceCount * c.disk.entry.a;
    ExpectLinesInOrder({"   [7360 CM]\r\n", "   Scan All (", "   ---> Max BAD/DIE = ",
                        FormatText("   WinNoCount=%d\r\n", {windows}), "   >>> write L1(0x", "   === CM Preformat Done ===\r\n",
                        "   Low Level Format DONE\r\n", "   *** LLF done ***\r\n"});
    if (c.disk.ini.find("0:17") != std::string::npos) {
      ExpectLinesInOrder({"   Original Defect Block - 0:0:0x0011\r\n", "   ---> Max Bad of Plane (0,1)\r\n"});
    }
    EXPECT_EQ(log.find("### Err"), std::string::npos) << log;
    const std::vector<int>& lbs = engine->WindowLogicalBlocks();
    ASSERT_EQ(lbs.size(), static_cast<size_t>(windows));
    if (c.id28 == 0x04 && windows == 8) withSpares = lbs;
    if (c.id28 == 0 && !withSpares.empty()) {
      for (size_t w = 0; w < lbs.size(); ++w) EXPECT_EQ(lbs[w], withSpares[w] + 16) << w;
    }
    const int64_t total = std::accumulate(lbs.begin(), lbs.end(), int64_t{0});
    EXPECT_EQ(engine->MaxLba(), total * 2048 - 33);

    flashsim::Disk& disk = station->disk(0);
    ClearAttention(*station);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal() << "\n" << log;
    EXPECT_EQ(disk.Presented().capacity, InforMaxLba(static_cast<uint32_t>(engine->MaxLba())));

    // What the format left: the record names the LB page's page, which holds each window's count
    // in order; the root tables hold windows 0-7 in their first half and nothing in the second.
    TakeOverWithMpCode(link);
    const uint32_t primary = engine->PrimaryBase() >> 7;
    const auto parameter = ReadPageOf(link, primary, 0);
    EXPECT_EQ(parameter[fpr::kLbPage], slots[kSlotLbPage]);
    EXPECT_EQ(parameter[fpr::kWindowCount], windows);
    const auto lbPage = ReadPageOf(link, primary, slots[kSlotLbPage]);
    for (size_t w = 0; w < lbs.size(); ++w) EXPECT_EQ(GetBe16(lbPage.data() + 2 * w), lbs[w]) << w;
    EXPECT_TRUE(std::equal(lbPage.begin(), lbPage.begin() + 64, lbPage.end() - 64));
    for (size_t table : {ppage::kRootA, ppage::kRootB}) {
      for (int w = 0; w < 8; ++w) {
        const bool used = w < windows;
        EXPECT_EQ(parameter[table + 6 * static_cast<size_t>(w)] != 0xFF || parameter[table + 6 * w + 1] != 0xFF, used) << w;
      }
      EXPECT_TRUE(std::all_of(parameter.begin() + static_cast<std::ptrdiff_t>(table + 512),
                              parameter.begin() + static_cast<std::ptrdiff_t>(table + 512 + 6), [](uint8_t b) { return b == 0xFF; }));
    }
    // The second copy of the ParameterPage at slot 3.
    EXPECT_EQ(ReadPageOf(link, primary, slots[kSlotParameterCopy]), parameter);
  }
}

// A range of 8,192 blocks holds more than 2,048 blocks of each parity: a window takes no more
// entries than its RST page holds, and its logical blocks come from what it took.
TEST_F(BcmEngineOnDisk, AWindowTakesNoMoreEntriesThanItsRstPageHolds) {
  CmDisk d = Type2(1, 1, 8192);
  drive::DiskLink link = PlugDisk(d.ini);
  FormatSettings s = Settings();
  s.id28 = 0x04;
  auto engine = Make<C9930B_CM>(link, s, d.entry);
  ASSERT_EQ(engine->Format(), 1) << log;
  EXPECT_EQ(engine->WindowLogicalBlocks(), (std::vector<int>{2048 - 16 - 13, 2048 - 16 - 13}));
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal() << "\n" << log;
  EXPECT_EQ(station->disk(0).Presented().capacity, InforMaxLba(static_cast<uint32_t>(engine->MaxLba())));
}

// A page that fails to program ends the first build with 25; the retry takes other blocks.
TEST_F(BcmEngineOnDisk, ABlockThatFailsToProgramIsDroppedAndTheNextBuildSucceeds) {
  CmDisk d = Type2(1, 1, 1024, "program_fail = 0:1\n");
  drive::DiskLink link = PlugDisk(d.ini);
  auto engine = Make<C9930B_CM>(link, Settings(), d.entry);
  ASSERT_EQ(engine->Format(), 1) << log;
  ExpectLinesInOrder({"   *** Boot: 0001 / 0002 ***\r\n", "   ### CM Preformat Abort ###\r\n",
                      "   ### ParameterPage page write failed (00000080) ###\r\n", "\t*** Re-try 1 (",
                      "   *** Boot: 0002 / 0004 ***\r\n", "   === CM Preformat Done ===\r\n"});
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
}

// A parity with ten or fewer free blocks left gets an L1 page without entries and no logical
// block; the disk still boots with the other windows' capacity.
TEST_F(BcmEngineOnDisk, AParityWithTooFewBlocksGetsAnEmptyWindow) {
  // Range 0 of 40 blocks: block 0, the system blocks, the InforPage block and the root entries
  // take their blocks; the odd blocks from 11 on are bad.
  std::string bad = "bad_blocks = ";
  for (int b = 11; b < 64; b += 2) bad += FormatText(b == 11 ? "0:%d" : ", 0:%d", {b});
  CmDisk d = Type2(1, 1, 64, bad + "\n");
  drive::DiskLink link = PlugDisk(d.ini);
  // No spare blocks kept, so that the even window's few entries still give logical blocks.
  auto engine = Make<C9930B_CM>(link, Settings(), d.entry);
  ASSERT_EQ(engine->Format(), 1) << log;
  ExpectLinesInOrder({"   >>> write L1(0x", "   >>> maxLB=0, write L1(0x"});
  ASSERT_EQ(engine->WindowLogicalBlocks().size(), 2u);
  EXPECT_GT(engine->WindowLogicalBlocks()[0], 0);
  EXPECT_EQ(engine->WindowLogicalBlocks()[1], 0);
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal() << "\n" << log;
  EXPECT_EQ(station->disk(0).Presented().capacity, InforMaxLba(static_cast<uint32_t>(engine->MaxLba())));
}

// A disk formatted before: the engine finds its own single system blocks, keeps their defect
// table and safe-erases instead of scanning, and builds again.
TEST_F(BcmEngineOnDisk, FormatsAgainFromItsOwnSystemBlocks) {
  CmDisk d = Type2(1, 1, 1024, "bad_blocks = 0:17\n");
  drive::DiskLink link = PlugDisk(d.ini);
  FormatSettings s = Settings();
  s.useOldTable = true;
  ASSERT_EQ(Make<C9930B_CM>(link, s, d.entry)->Format(), 1) << log;
  log.clear();
  ASSERT_EQ(Make<C9930B_CM>(link, s, d.entry)->Format(), 1) << log;
  ExpectLinesInOrder({"   CM:CE-0, Found BACKUP Table (000000BB-0001)\r\n", "   CM:CE-0, Found BACKUP Table (0000013B-0002)\r\n",
                      "   Original Bad Block:\r\n      0:0x0011,\r\n", "   SafeErase All (", "   === CM Preformat Done ===\r\n"});
  EXPECT_EQ(log.find("   Scan All ("), std::string::npos) << log;
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
}

// Every failure with its code and lines; those before the build write no page.
TEST_F(BcmEngineOnDisk, Type2FailuresEndWithTheirCodesAndLines) {
  const std::string noRoot = NoRootBlockBadBlocks(64, 4);
  struct Case {
    const char* name;
    CmDisk disk;
    FailureSetUp setUp;
    uint8_t code;
    std::vector<std::string> lines;
    bool pagesWritten;
  };
  const auto none = [](FormatSettings&, FlashListEntry&, RowRecorder&) {};
  const Case cases[] = {
      {"a range past the slice", Type2(1, 1), [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.c = 9000; }, 3,
       {"   ### Error: Impossible flash geometry (", "   ### Error: Not supported Flash ###\r\n"}, false},
      {"another maker than the configured one", Type2(1, 1),
       [](FormatSettings& s, FlashListEntry& e, RowRecorder&) {
         e.ceCount = 0;
         s.geometry.flashMaker = 0xEC;
       },
       3, {"   ### Error: Wrong flash mfr (0xEC,0x98)\r\n", "   ### Error: Not supported Flash ###\r\n"}, false},
      {"stopped during the scan", Type2(1, 1),
       [&](FormatSettings&, FlashListEntry&, RowRecorder& rows) {
         rows.onText = [this](const std::string& text) {
           if (text.find("Scanning") != std::string::npos) stop.request_stop();
         };
       },
       5, {"   ### Error: Process Terminated ###\r\n"}, false},
      {"too many bad blocks", Type2(1, 1, 1024, "bad_blocks = 0:3\n"),
       [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.c = 16; }, 7, {"   ### Error: Too many bad blocks ###\r\n"},
       false},
      {"scan fails", Type2(1, 1, 1024, "fail_command = FF 28\n"), none, 42, {"   ### Error: ScanAll() Fail ###\r\n"}, false},
      {"safe erase fails", Type2(1, 1, 1024, "fail_command = FF 28\n"),
       [](FormatSettings& s, FlashListEntry&, RowRecorder&) { s.flashKind = kKindNormalDie; }, 42,
       {"   ### Error: SafeErase() Fail ###\r\n"}, false},
      {"no root block", Type2(1, 1, 1024, noRoot), none, 50,
       {"   ### Err: ROOT Block can not be allocated\r\n", "   ### Error: Low level format failed ###\r\n"}, false},
      // Eight CEs of two ranges ask for 32 windows: refused before anything is written, each build.
      {"more than 16 windows", Type2(8, 2, 256), none, 25,
       {"   ### CM Preformat Abort ###\r\n", "   ### a layout of 32 windows: the tables hold 1 to 16 ###\r\n",
        "\t*** Re-try 3 (", "   ### Error: Low level format failed ###\r\n"},
       false},
      {"a code file the class cannot install", Type2(1, 1),
       [&](FormatSettings&, FlashListEntry&, RowRecorder&) {
         auto code = CodeFile();
         code.resize(code.size() + 1000);
         WriteCode(code);
       },
       60, {"   ### Err: ISP code file of 17384 bytes ###\r\n", "   ### Error: ISP code file refused ###\r\n"}, false},
      // The code pages fail, the build writes the rest of its tables and then fails.
      {"the code file gone when its pages are due", Type2(1, 1),
       [&](FormatSettings&, FlashListEntry&, RowRecorder& rows) {
         rows.onText = [this](const std::string& text) {
           if (text.find("Install ISP Code") != std::string::npos) std::filesystem::remove(codePath());
         };
       },
       60,
       {"### Error: ISP code install failed.\r\n", "   (MaxLBA: ", "   ### Error: Low level format failed ###\r\n"}, true},
      {"no RAM code file", Type2(1, 1),
       [&](FormatSettings&, FlashListEntry&, RowRecorder&) { std::filesystem::remove(codePath()); }, 61,
       {"   ### Error: Download MP ISP ###\r\n"}, false},
      {"an AutoDiskSize list of sizes the disk cannot hold", Type2(1, 1),
       [](FormatSettings& s, FlashListEntry&, RowRecorder&) {
         s.diskSizeMode = 2;
         s.autoDiskSize[0] = 4000;
         s.autoDiskSize[1] = 1100;
       },
       8,
       {"   (MaxLBA: ", "   => AutoDiskSize-1: ", "   => AutoDiskSize-2: ", "### Error: No BIN allocated.\r\n",
        "   ### Error: Low level format failed ###\r\n"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFormatFails<C9930B_CM>(c.disk.ini, c.disk.entry, c.setUp, c.code, c.lines);
    EXPECT_EQ(PageWrites() != 0, c.pagesWritten) << log;
    ClearAttention(*station);
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
  }
}

// The type-5 class: list geometry of 94-page blocks, the fixed timing table, three or four code
// pieces by the file's size, its records in slot 25.
TEST_F(BcmEngineOnDisk, Type5DisksFormatWithTheFixedTimingTableAndTheirCodePieces) {
  codeName = "T56D3CM";
  const auto slots = PageSlots(EngineClass::C9930B_56D3CM, false);
  ASSERT_EQ(slots.size(), 32u);
  for (size_t pieces : {size_t{4}, size_t{5}}) {
    SCOPED_TRACE(pieces);
    codePieces = pieces;
    CmDisk d = Type5(1);
    drive::DiskLink link = PlugDisk(d.ini);
    station->ClearTrace();
    auto engine = Make<C9930B_56D3CM>(link, Settings(), d.entry);
    // The class names the search for old code before it runs it, whose result it never uses.
    RowRecorder rows;
    std::vector<std::string> progress;
    rows.onText = [&progress](const std::string& text) { progress.push_back(text); };
    engine->portRows = &rows;
    ASSERT_EQ(engine->Format(), 1) << log;
    const auto title = std::find(progress.begin(), progress.end(), "0 % - Erasing OLD F/W data ... ...");
    const auto search = std::find_if(progress.begin(), progress.end(),
                                     [](const std::string& t) { return t.find("Erasing 56D3CM OLD F/W data") != std::string::npos; });
    ASSERT_NE(title, progress.end());
    EXPECT_LT(title, search);
    ExpectLinesInOrder({"   [7360 TSB56D3 CM]\r\n", "   T56D3 SafeErase (0,1024)\r\n", "   write L1(0x",
                        "   === T56D3 Preformat Done ===\r\n", "   *** LLF done ***\r\n"});
    EXPECT_EQ(engine->pagesPerBlock, 94);
    EXPECT_EQ(engine->sectorsPerPage, 16);
    const int64_t total = std::accumulate(engine->WindowLogicalBlocks().begin(), engine->WindowLogicalBlocks().end(), int64_t{0});
    EXPECT_EQ(engine->MaxLba(), 94 * 16 * total - 33);
    // The file's fourth piece (bytes 16,384-20,479 after the RAM code) goes to slot 23.
    EXPECT_EQ(WritesTo(engine->PrimaryBase() + slots[kSlotCode4]), pieces == 5 ? 1u : 0u);
    EXPECT_EQ(WritesTo(engine->PrimaryBase() + slots[kSlotCode3]), 1u);
    // The completion record in slot 25, the table having no slot 40.
    EXPECT_EQ(WritesTo(engine->PrimaryBase() + slots[kSlot56d3ErrorRecord]), 1u);

    ClearAttention(*station);
    ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal() << "\n" << log;
    EXPECT_EQ(station->disk(0).Presented().capacity, InforMaxLba(static_cast<uint32_t>(engine->MaxLba())));

    TakeOverWithMpCode(link);
    const auto parameter = ReadPageOf(link, engine->PrimaryBase() >> 7, 0);
    const uint8_t pattern[12] = {0x41, 0x26, 0x75, 0x63, 0x40, 0x17, 0x05, 0x62, 0x31, 0x27, 0x04, 0x53};
    const uint8_t* timing = parameter.data() + ppage::kTiming;
    EXPECT_EQ(timing[0], 0x30);
    for (size_t i = 1; i <= 94; ++i) EXPECT_EQ(timing[i], pattern[(i - 1) % 12]) << i;
    EXPECT_EQ(timing[95], 0x54);
    EXPECT_TRUE(std::all_of(timing + 96, timing + 128, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(timing + 128, timing + 1024, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(parameter[fpr::kCode4Page], pieces == 5 ? slots[kSlotCode4] : 0);
  }
}

// A list entry without CEs (which the port flow never hands this class) is a flash without
// blocks: 7; a failure after the system blocks leaves its record in slot 25.
TEST_F(BcmEngineOnDisk, Type5FailuresEndWithTheirCodesAndTheirRecordInSlot25) {
  codeName = "T56D3CM";
  const auto slots = PageSlots(EngineClass::C9930B_56D3CM, false);
  {
    CmDisk d = Type5(1);
    d.entry.ceCount = 0;
    drive::DiskLink link = PlugDisk(d.ini);
    station->ClearTrace();
    auto engine = Make<C9930B_56D3CM>(link, Settings(), d.entry);
    EXPECT_EQ(engine->Format(), 0);
    EXPECT_EQ(engine->GetResultCode(), kFormatTooManyBad) << log;
    ExpectLinesInOrder({"   ### Error: Too many bad blocks ###\r\n"});
    EXPECT_NE(log.find("   Total good blocks after SCAN: 0 / 0, Bad block=0\r\n"), std::string::npos) << log;
    EXPECT_EQ(PageWrites(), 0u);
  }
  {
    CmDisk d = Type5(1);
    drive::DiskLink link = PlugDisk(d.ini);
    RowRecorder rows;
    rows.onText = [this](const std::string& text) {
      if (text.find("Install ISP Code") != std::string::npos) std::filesystem::remove(codePath());
    };
    auto engine = Make<C9930B_56D3CM>(link, Settings(), d.entry);
    engine->portRows = &rows;
    station->ClearTrace();
    EXPECT_EQ(engine->Format(), 0);
    EXPECT_EQ(engine->GetResultCode(), kFormatCodeInstallFailed) << log;
    ExpectLinesInOrder({"### Error: ISP code install failed.\r\n",
                        FormatText("   Store INI/ERROR MSG to Block-0x%04X:%d.\r\n",
                                   {engine->PrimaryBase() >> 7, slots[kSlot56d3ErrorRecord]})});
    EXPECT_EQ(WritesTo(engine->PrimaryBase() + slots[kSlot56d3ErrorRecord]), 1u);
    ClearAttention(*station);
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
  }
}

// Tables damaged by hand after the format, through the MP code: the controller shows no medium
// and says why in firmware.log.
TEST_F(BcmEngineOnDisk, DamagedCmTablesShowNoMedium) {
  const auto slots = PageSlots(EngineClass::C9930B_CM, false);
  struct Case {
    const char* name;
    std::string extra;
    // Given the engine that formatted, the system-block pages and window 0's L1 page.
    std::function<void(const C9930B_CM&, std::vector<std::vector<uint8_t>>& system, std::vector<uint8_t>& l1)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"an LB count above its entries", "",
       [&](const C9930B_CM&, std::vector<std::vector<uint8_t>>& p, std::vector<uint8_t>& l1) {
         const uint16_t entries = GetBe16(l1.data() + 168) / 2;
         auto& lb = p[slots[kSlotLbPage]];
         for (size_t at = 0; at < lb.size(); at += 64) PutBe16(lb.data() + at, static_cast<uint16_t>(entries + 1));
         PutBe16(l1.data() + 7168 + 21, static_cast<uint16_t>(entries + 1));
       },
       "logical blocks above its"},
      // Block 40 is bad from the factory and in the defect table: window 0 (even) may not name it.
      {"a type-A entry on a factory-bad block", "bad_blocks = 0:40\n",
       [&](const C9930B_CM&, std::vector<std::vector<uint8_t>>& p, std::vector<uint8_t>&) {
         auto& rst = p[slots[kSlotFirstRst]];
         rst[0] = 0, rst[1] = 40 / 2;
       },
       "window 0 RST entry 0: block 40 of CE 0 is bad in the defect table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmDisk d = Type2(1, 1, 1024, c.extra);
    drive::DiskLink link = PlugDisk(d.ini);
    auto engine = Make<C9930B_CM>(link, Settings(), d.entry);
    ASSERT_EQ(engine->Format(), 1) << log;
    ClearAttention(*station);
    ASSERT_TRUE(station->disk(0).FirmwareRunning());
    TakeOverWithMpCode(link);
    const auto parameter = ReadPageOf(link, engine->PrimaryBase() >> 7, 0);
    const uint32_t l1Block = EntryToPageAddress(parameter.data() + ppage::kRootA) >> 7;
    std::vector<uint8_t> l1 = ReadPageOf(link, l1Block, 0);
    const std::vector<uint8_t> original = l1;
    for (uint32_t block : {engine->Record().primaryBase >> 7, engine->Record().backupBase >> 7}) {
      RewriteBlock(link, block, 128, [&](std::vector<std::vector<uint8_t>>& pages) {
        l1 = original;
        c.damage(*engine, pages, l1);
      });
    }
    if (l1 != original) RewriteBlock(link, l1Block, 128, [&](std::vector<std::vector<uint8_t>>& pages) { pages[0] = l1; });
    ASSERT_TRUE(drive::ResetDevice(link));
    ClearAttention(*station);
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
    EXPECT_NE(FirmwareLog().find(c.reason), std::string::npos) << c.reason << "\n" << FirmwareLog();
    EXPECT_NE(FirmwareLog().find("sorting-tool CM system area refused: "), std::string::npos) << FirmwareLog();
  }
}

// The oracle: one CE of one range and two CEs of two ranges; a FAT volume written with WRITE(10)
// survives a re-plug and the export passes fsck.fat.
TEST_F(BcmEngineOnDisk, OracleDirectFormatSurvivesAReplugAndPassesFsck) {
  const std::string fsck = testfiles::FindTool("fsck.fat");
  if (fsck.empty()) GTEST_SKIP() << "fsck.fat is needed (scripts/setup installs it)";
  for (const CmDisk& d : {Type2(1, 1, 1024, "bad_blocks = 0:17\n"), Type2(2, 2, 1024, "bad_blocks = 1:600\n")}) {
    SCOPED_TRACE(d.entry.ceCount);
    drive::DiskLink link = PlugDisk(d.ini);
    FormatSettings s = Settings();
    s.diskSizeMode = 2;
    s.autoDiskSize[0] = 100;
    ASSERT_EQ(Make<C9930B_CM>(link, s, d.entry)->Format(), 1) << log;
    ExpectVolumeSurvivesReplugAndFsck(fsck);
  }
}

}  // namespace
}  // namespace zql::sorter
