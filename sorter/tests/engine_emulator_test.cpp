// The 4K two-plane engine on emulated 0xB1 disks: from a bare flash to a system area the
// emulated controller boots from after the engine's re-mount, for each flash kind and size mode;
// a block that fails to program during a build; every failure with its code and log lines; and
// sixteen engines side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "drive/fat_disk.h"
#include "drive/scsi_sender.h"
#include "fat/fat_image.h"
#include "flashsim/stand_in_code.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "platform/tests/test_files.h"
#include "platform/text_format.h"
#include "sorter/c9930_4k.h"
#include "sorter/tests/engine_station.h"
#include "sorter/vendor_commands.h"
#include "tools/make_station/disk_export.h"

namespace zql::sorter {
namespace {

using testing::EngineStation;
using testing::FourKDisk;
using testing::RowRecorder;

// The MaxLBA of the sizing's summary line.
int64_t LoggedMaxLba(const std::string& log) {
  const size_t at = log.find("MaxLBA=");
  return at == std::string::npos ? -1 : std::stoll(log.substr(at + 7));
}

class EngineOnDisk : public EngineStation {};

// Each flash kind, each size mode, one and two CEs, two ranges, an IM 50 nm part, factory-bad and
// erase-failing blocks: the engine's verdict, its sizing lines, and the controller booting what
// it wrote with the setting's identity and the computed capacity.
TEST_F(EngineOnDisk, FormatsEachKindAndSizeModeToADiskThatBoots) {
  struct Case {
    const char* name;
    FourKDisk disk;
    int kind;
    bool useOldTable;
    int sizeMode;
    std::vector<int32_t> autoSizes;
    std::vector<std::string> lines;  // the sizing lines, in order
    int64_t maxLba;                  // the capacity the sizing arrives at
    uint32_t cdromSectors = 0;
    int securePercent = 0;
    bool registerCheck = false;  // the L1 headers then count the windows' spare blocks
  };
  const Case cases[] = {
      {"IM 50 nm, normal flash, the largest disk, bad and erase-failing blocks",
       FourKDisk::Im(1024, "bad_blocks = 0:17, 0:300, 0:301\nerase_fail = 0:40\n"), kKindNormal, false, 0, {},
       {"   *** IM 50nm Flash ***\r\n", "   Total good blocks after SCAN: 1020 / 1024, Bad block=4\r\n",
        "   ### Disk Size Parameters =>1024,409,416\r\n", "   ### Disk Size Parameters =>411,409\r\n",
        "   Adjust Max LBA = 848896, 837568\r\n",
        // W = 409 holds 102 units of four blocks a window: the capacity the tables carry
        "   Adjust Max LBA = 837568, 835584\r\n", "   MaxWindows=2/409, MaxLBA=835584, Size=408 MB\r\n"},
       835584},
      // The CD-ROM value is in sectors already: LUN 1 is the image, and the areas the port flow
      // lays out lie in LUN 0.
      {"a CD-ROM area and a secure area", FourKDisk::Im(1024, "bad_blocks = 0:17, 0:300, 0:301\nerase_fail = 0:40\n"),
       kKindNormal, false, 0, {},
       {"   Lun0(831488), Lun1(4096), Public=581952, Secure=249408, CDROM=4096\r\n",
        "   Special FE Config = 56-0B-00\r\n"},
       835584, 4096, 30},
      {"one CE past block 4,096, normal DIE flash, a size in MB",
       FourKDisk::Large(""), kKindNormalDie, false, 1, {64},
       {"   4K Erase All (0,8192)\r\n", "   => AutoDiskSize-1: 8192000 >= 64 MB(133033)\r\n", "   Adjust Max LBA = 133033, 131072\r\n",
        "   MaxWindows=2/66, MaxLBA=131072, Size=64 MB\r\n"},
       131072},
      {"the same with the flash status register checked",
       FourKDisk::Large(""), kKindNormalDie, false, 1, {64},
       {"   MaxWindows=2/66, MaxLBA=131072, Size=64 MB\r\n"}, 131072, 0, 0, true},
      {"downgrade flash through the on-card sorting, sizes in MB",
       FourKDisk::Im(1024, "bad_blocks = 0:99\n"), kKindDowngrade, true, 2, {9000, 100},
       {"   Sorting result: 1023/1024, 1 bad\r\n", "   --- Download MP ISP(MP_4K.BIN) ---\r\n",
        "   => AutoDiskSize-1: 1039360 >= 9000 MB(18451833)\r\n", "   => AutoDiskSize-2: 1039360 >= 100 MB(206833)\r\n",
        "   Adjust Max LBA = 206833, 204800\r\n", "   MaxWindows=2/102, MaxLBA=204800, Size=100 MB\r\n"},
       204800},
      {"sorted downgrade flash with a board table, two CEs of two ranges, a size in percent",
       FourKDisk::TwoRanges(""), kKindDowngradeSorted, true, 3, {150, 1},
       {"   => AutoDiskSize-2: ", " >= 1 %(81 MB,", "   MaxWindows=8/22, MaxLBA=163840, Size=80 MB\r\n"},
       163840},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive::DiskLink link = PlugDisk(c.disk.ini);
    if (c.kind == kKindDowngradeSorted) WriteBoardTable(40, {33, 301});
    FormatSettings s = Settings();
    s.flashKind = c.kind;
    s.useOldTable = c.useOldTable;
    s.diskSizeMode = c.sizeMode;
    std::copy(c.autoSizes.begin(), c.autoSizes.end(), s.autoDiskSize.begin());
    s.cdromSectors = c.cdromSectors;
    s.securePercent = c.securePercent;
    if (c.registerCheck) s.id28 |= 0x04;
    auto engine = Engine(link, s, c.disk.entry);
    ASSERT_EQ(engine->Format(), 1) << log;
    EXPECT_EQ(engine->GetResultCode(), 0);
    ExpectLinesInOrder(c.lines);
    EXPECT_NE(log.find("   Low Level Format DONE\r\n"), std::string::npos) << log;
    const int64_t maxLba = LoggedMaxLba(log);
    if (c.maxLba >= 0) {
      EXPECT_EQ(maxLba, c.maxLba);
    }
    if (c.kind == kKindDowngradeSorted) {
      EXPECT_NE(log.find("   --> Found at (0028-0:0)\r\n"), std::string::npos) << log;
    }
    if (c.disk.entry.a == 2) {
      EXPECT_NE(log.find("      --> curL1=2, remain = "), std::string::npos);
    }

    // The engine's re-mount left the controller running what the format wrote.
    flashsim::Disk& disk = station->disk(0);
    ClearAttention(*station);
    ASSERT_TRUE(disk.FirmwareRunning()) << disk.Refusal() << "\n" << log;
    const auto id = disk.Presented();
    EXPECT_EQ(id.capacity, InforMaxLba(static_cast<uint32_t>(maxLba)));
    EXPECT_EQ(id.vendor, "ZQL SORT");
    EXPECT_EQ(id.product, "Sorted 4K Disk  ");
    EXPECT_EQ(id.usbVendorId, 0x1234);
    EXPECT_EQ(id.usbProductId, 0x4321);
    EXPECT_EQ(disk.UsbSerial(), "SN0000000001");
  }
}

// A page whose program fails ends the first build with 25; its pair leaves the map, the retry
// takes other blocks and the disk boots.
TEST_F(EngineOnDisk, ABlockThatFailsToProgramIsDroppedAndTheNextBuildSucceeds) {
  // Block 2 is the first free pair on CE 0: the primary system block of the first build.
  drive::DiskLink link = PlugDisk(FourKDisk::Im(1024, "program_fail = 0:2\n").ini);
  auto engine = Engine(link, Settings(), FourKDisk::Im(1024, "").entry);
  ASSERT_EQ(engine->Format(), 1) << log;
  EXPECT_NE(log.find("   *** Boot: 0002 / 0004 ***\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("   ### ParameterPage page write failed (00000100) ###\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("   *** Re-try 1 ("), std::string::npos) << log;
  EXPECT_NE(log.find("   *** Boot: 0004 / 0006 ***\r\n"), std::string::npos) << log;
  EXPECT_FALSE(MapBit(engine->savedGoodMap, 2048, 0, 2));
  EXPECT_FALSE(MapBit(engine->savedGoodMap, 2048, 0, 3));
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
}

// A disk formatted before: the engine finds its own system blocks, takes their defect map (with the
// erase-failing block the first scan found, which the flash no longer marks), erases only the good
// blocks and builds again.
TEST_F(EngineOnDisk, AFormattedDiskFormatsAgainFromItsOwnTables) {
  drive::DiskLink link = PlugDisk(FourKDisk::Im(1024, "bad_blocks = 0:17\nerase_fail = 0:40\n").ini);
  FormatSettings s = Settings();
  s.useOldTable = true;
  ASSERT_EQ(Engine(link, s, FourKDisk::Im(1024, "").entry)->Format(), 1) << log;
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning());
  log.clear();
  auto again = Engine(link, s, FourKDisk::Im(1024, "").entry);
  ASSERT_EQ(again->Format(), 1) << log;
  for (const char* line : {"   4K:CE-0, Found BACKUP Table (0000013A-0002)\r\n", "   ==> ReBOOT Disk\r\n",
                           "   Original Bad Block:\r\n      0:0x0011,0:0x0028,\r\n",
                           "   SafeErase All (1,0400)\r\n", "   Total good blocks after SCAN: 1022 / 1024, Bad block=2\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("   Scan All ("), std::string::npos) << "the old table spares the scan";
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
}

// Between 7 and 8 GB the cluster alignment comes from the volume the port flow will build, laid
// out by the image builder, not from the estimate of the direct format.
TEST_F(EngineOnDisk, AlignsAVolumeOfSevenToEightGigabytesByTheImageBuilder) {
  // Two CEs of two dies, each die a range of 8,192 blocks.
  const FourKDisk disk{FourKDisk::TwoRanges("").ini, FourKDisk::Entry(2, {0x2C, 0x48}, 2, 0, 8192, 8192, 16384)};
  drive::DiskLink link = PlugDisk(disk.ini);
  FormatSettings s = Settings();
  s.diskSizeMode = 2;
  s.autoDiskSize[0] = 7500;
  s.dosVolume = "SORTED";
  ASSERT_EQ(Engine(link, s, disk.entry)->Format(), 1) << log;
  ASSERT_NE(log.find("   MaxWindows=8/1880, MaxLBA=15391835, Size=7515 MB\r\n"), std::string::npos) << log;
  // The public volume: the whole capacity but the 128 sectors the areas leave, behind its
  // partition table.
  fat::FatVolumeOptions options;
  options.totalSectors = 15391835 - 128;
  options.label = "SORTED";
  options.mbr = true;
  const auto volume = fat::FatVolume::Create(fat::FatImageBuilder::ResolveType(options.totalSectors, fat::kFatAutomatic, true), options);
  ASSERT_TRUE(volume);
  const uint32_t root = volume->FirstFatSector() + 2 * volume->SectorsPerFat();
  const uint32_t alignment = 16 - (root + volume->SectorsPerCluster()) % 16;
  EXPECT_NE(log.find(FormatText("   RootSector=0x%lX,Sec/Cluster=%d, SuperPage=16 ---> Alignment=%d\r\n",
                                {root, volume->SectorsPerCluster(), alignment})),
            std::string::npos)
      << log;
  ClearAttention(*station);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
  EXPECT_EQ(station->disk(0).Presented().capacity, 15391835u);
}

// Every failure the flow reports: its code, its lines, and where the primary system block was
// taken the error record in its slot before the safe erase.
TEST_F(EngineOnDisk, FailuresEndWithTheirCodesAndLines) {
  // The odd blocks of the system block's search groups: no pair is free.
  std::string noPairs = "bad_blocks = ";
  for (int start : {0, 128, 256, 512})
    for (int b = start + 1; b < start + 64; b += 2) noPairs += FormatText("0:%d, ", {b});
  noPairs += "0:1023\n";
  // Blocks 8k + 2 and 8k + 7 of the first 2,048 bad: no run of four is left there and as many
  // even as odd blocks, so every RST entry of a window becomes a type-B reference, and a window
  // wants more of them than its table holds.
  std::string noRuns = "bad_blocks = 0:2, 0:7";
  for (int b = 8; b < 2048; b += 8) noRuns += FormatText(", 0:%d, 0:%d", {b + 2, b + 7});
  noRuns += "\n";
  struct Case {
    const char* name;
    FourKDisk disk;
    FailureSetUp setUp;
    uint8_t code;
    std::vector<std::string> lines;
    bool record;  // the error record written to slot 40 before the safe erase
  };
  const Case cases[] = {
      {"unknown flash: a range no flash has", FourKDisk::Im(1024, ""),
       [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.c = 1000; }, 3,
       {"   ### Error: Impossible flash geometry (1,1000,128)\r\n", "   ### Error: Not supported Flash ###\r\n"}, false},
      {"unknown flash: no CE count", FourKDisk::Im(1024, ""),
       [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.ceCount = 0; }, 3,
       {"   ### Error: Not supported Flash ###\r\n"}, false},
      {"sorted flash without a table", FourKDisk::Im(1024, ""),
       [](FormatSettings& s, FlashListEntry&, RowRecorder&) { s.flashKind = kKindDowngradeSorted; }, 3,
       {"   ---> Not Found\r\n", "   ### Error: Not Sorted Flash ###\r\n"}, false},
      {"stopped during the scan", FourKDisk::Im(1024, ""),
       [&](FormatSettings&, FlashListEntry&, RowRecorder& rows) {
         rows.onText = [this](const std::string& text) {
           if (text.find("Normal Flash Scanning") != std::string::npos) stop.request_stop();
         };
       },
       5, {"   Scan All (1,0400)\r\n", "   ### Error: Process Terminated ###\r\n"}, false},
      {"too many bad blocks", FourKDisk::Im(1024, "bad_blocks = 0:3\n"),
       [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.c = 16; }, 7,
       {"   Total good blocks after SCAN: 15 / 16, Bad block=1\r\n", "   ### Error: Too many bad blocks ###\r\n"}, false},
      {"ROM sum", FourKDisk::Im(1024, "rom_fault = 1\n"), [](FormatSettings&, FlashListEntry&, RowRecorder&) {}, 16,
       {"   ### Err: ROM test failed.(It should be B1,"}, false},
      {"a window one block short, three builds", FourKDisk::Im(1024, ""),
       // One range in use of a CE whose second range the sizing counts: its blocks give the
       // first window one entry fewer than its data blocks and their minimum need.
       [](FormatSettings&, FlashListEntry& e, RowRecorder&) { e.c = e.d = 916, e.e = 1024; },
       25,
       {"      --> curL1=0, remain = 113, 1\r\n", "      D_BlockCnt = 411/4 = 102(3)\r\n",
        "   ### not enought block for d-block + min_algorithm_need ###\r\n", "   *** Re-try 1 (", "   *** Re-try 2 (",
        "   *** Re-try 3 (", "   ### Error: Low level format failed ###\r\n", "   Store INI/ERROR MSG to Block-0x0002:"},
       true},
      {"a type-B table that fills up", FourKDisk::Im(4096, noRuns),
       [](FormatSettings& s, FlashListEntry& e, RowRecorder&) {
         e.c = e.d = 1928, e.e = 4096;  // windows in [0, 2048); the sizing counts the rest as well
         s.diskSizeMode = 2;
         s.autoDiskSize[0] = 390;
       },
       25,
       // 179 entries a window: the 169th type-B entry would begin at byte 1,024 of its table.
       {"   MaxWindows=2/392, ", "      --> curL1=0, remain = 179, 1\r\n", "   ### not enought typeb ###\r\n", "   *** Re-try 3 (",
        "   ### Error: Low level format failed ###\r\n"},
       true},
      {"more windows than the tables hold: two ranges on 8 CEs",
       {"chip = 0xB1\nflash_id = 2C 48 04 46 89 / 2C 48 04 46 89 / 2C 48 04 46 89 / 2C 48 04 46 89 / "
        "2C 48 04 46 89 / 2C 48 04 46 89 / 2C 48 04 46 89 / 2C 48 04 46 89\nces = 8\nblocks = 1024\n",
        FourKDisk::Entry(8, {0x2C, 0x48}, 2, 0, 512, 512, 1024)},
       [](FormatSettings&, FlashListEntry&, RowRecorder&) {}, 25,
       {"   MaxWindows=32/", "   ### a layout of 32 windows: the tables hold 1 to 16 ###\r\n", "   *** Re-try 3 ("},
       false},
      {"scan fails", FourKDisk::Im(1024, "fail_command = FF 28\n"), [](FormatSettings&, FlashListEntry&, RowRecorder&) {},
       42, {"   ### Err: Scan (0,1024) fail\r\n", "   ### Error: ScanAll() Fail ###\r\n"}, false},
      {"no root block", FourKDisk::Im(1024, noPairs), [](FormatSettings&, FlashListEntry&, RowRecorder&) {}, 50,
       {"   ### Err: ROOT Block can not be allocated\r\n", "   ### Error: Low level format failed ###\r\n"}, false},
      {"a code file of the wrong size", FourKDisk::Im(1024, ""),
       [&](FormatSettings&, FlashListEntry&, RowRecorder&) {
         auto code = CodeFile();
         code.resize(code.size() - 100);
         WriteCode(code);
       },
       60, {"   ### Err: ISP code file of 16284 bytes ###\r\n", "   ### Error: ISP code file refused ###\r\n"}, false},
      {"a code file with an erased piece", FourKDisk::Im(1024, ""),
       [&](FormatSettings&, FlashListEntry&, RowRecorder&) {
         auto code = CodeFile();
         std::fill(code.begin() + 8192, code.begin() + 12288, uint8_t{0xFF});
         WriteCode(code);
       },
       60, {"   ### Err: ISP code file without its headers ###\r\n"}, false},
      {"the code file gone when its pages are due", FourKDisk::Im(1024, ""),
       [&](FormatSettings&, FlashListEntry&, RowRecorder& rows) {
         rows.onText = [this](const std::string& text) {
           if (text.find("Install ISP Code") != std::string::npos) std::filesystem::remove(codePath());
         };
       },
       60,
       {"### Error: ISP code install failed.\r\n", "   ### Error: Low level format failed ###\r\n",
        "   Store INI/ERROR MSG to Block-0x0002:"},
       true},
      {"no RAM code file", FourKDisk::Im(1024, ""),
       [&](FormatSettings&, FlashListEntry&, RowRecorder&) { std::filesystem::remove(codePath()); }, 61,
       {"   --- Download MP ISP(MP_4K.BIN) ---\r\n", "   ### Error: Download MP ISP ###\r\n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto engine = ExpectFormatFails<C9930_4K>(c.disk.ini, c.disk.entry, c.setUp, c.code, c.lines);
    // The error record goes to the primary block's slot 40, then the safe erase begins.
    const uint32_t recordPage = engine->PrimaryBase() + PageSlots(EngineClass::C9930_4K, true)[kSlotErrorRecord];
    size_t recordAt = 0, lastErase = 0;
    bool recordWritten = false;
    const auto trace = station->TraceEntries();
    for (size_t i = 0; i < trace.size(); ++i) {
      const auto& cdb = trace[i].cdb;
      if (cdb.size() < 7 || cdb[0] != 0xFF) continue;
      if (cdb[1] == kSubWritePage && GetBe32(cdb.data() + 3) == recordPage) recordWritten = true, recordAt = i;
      if (cdb[1] == kSubBlockOp) lastErase = i;
    }
    EXPECT_EQ(recordWritten, c.record);
    // A failure before the system blocks were taken has written no page.
    if (!c.record) {
      EXPECT_FALSE(std::any_of(trace.begin(), trace.end(), [](const flashsim::TraceEntry& t) {
        return t.cdb.size() > 1 && t.cdb[0] == 0xFF && t.cdb[1] == kSubWritePage;
      }));
    }
    if (c.record) {
      EXPECT_LT(recordAt, lastErase) << "the safe erase follows the record";
    }
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
  }
}

// Sixteen engines formatting sixteen disks at once, each with its own settings, stop and log.
TEST_F(EngineOnDisk, SixteenEnginesSideBySide) {
  constexpr size_t kDisks = 16;
  std::vector<std::string> disks(kDisks, FourKDisk::Im(1024, "bad_blocks = 0:17, 0:300\n").ini);
  const std::vector<drive::DiskLink> links = PlugAll(disks);
  ASSERT_EQ(links.size(), kDisks);
  WriteCode(CodeFile());
  std::atomic<uint32_t> serial{0};
  std::vector<int> results(kDisks, -1);
  std::vector<std::string> logs(kDisks);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < kDisks; ++i) {
    workers.emplace_back([&, i] {
      FormatSettings s = Settings();
      s.takeSerial = [&serial] { return SortingSerial{FormatText("SN%010u", {++serial}), true}; };
      C9930_4K engine(links[i], s);
      engine.logText = &logs[i];
      engine.codeFile = codePath();
      ApplyListEntry(engine, FourKDisk::Im(1024, "").entry, 4, 512);
      results[i] = engine.Format() ? 0 : engine.GetResultCode();
    });
  }
  for (auto& w : workers) w.join();
  for (size_t i = 0; i < kDisks; ++i) EXPECT_EQ(results[i], 0) << i << "\n" << logs[i];
  ClearAttention(*station);
  std::vector<std::string> serials;
  for (size_t i = 0; i < kDisks; ++i) {
    ASSERT_TRUE(station->disk(i).FirmwareRunning()) << i << ": " << station->disk(i).Refusal();
    serials.push_back(station->disk(i).UsbSerial());
  }
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(std::unique(serials.begin(), serials.end()), serials.end()) << "every disk its own serial";
}

// The oracle: the formatted disk takes the drive library's direct format through WRITE(10), keeps
// it across a re-plug, and what a host reads of it is a clean FAT volume to fsck.fat.
TEST_F(EngineOnDisk, OracleDirectFormatSurvivesAReplugAndPassesFsck) {
  const std::string fsck = testfiles::FindTool("fsck.fat");
  if (fsck.empty()) GTEST_SKIP() << "fsck.fat is needed (scripts/setup installs it)";
  drive::DiskLink link = PlugDisk(FourKDisk::Im(1024, "bad_blocks = 0:17\n").ini);
  FormatSettings s = Settings();
  s.diskSizeMode = 2;
  s.autoDiskSize[0] = 100;
  auto engine = Engine(link, s, FourKDisk::Im(1024, "").entry);
  ASSERT_EQ(engine->Format(), 1) << log;
  ExpectVolumeSurvivesReplugAndFsck(fsck);
}

}  // namespace
}  // namespace zql::sorter
