// Whole port runs on emulated disks, without a window: the recorder stands in for it. A good
// disk, every way a run fails with its code and line, stops at each point a worker looks, and
// sixteen workers at once; and the disk a run produced, judged by fsck.fat and sfdisk.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive/chip_commands.h"
#include "drive/cis_record.h"
#include "drive/drive_objects.h"
#include "drive/scsi_sender.h"
#include "drive/usb_disk_table.h"
#include "engines/system_area_9x.h"
#include "flashsim/station_storage.h"
#include "flashsim/station_usb.h"
#include "flashsim/tests/station_fixture.h"
#include "mptool/port/cis_programming.h"
#include "mptool/port/copy_tests.h"
#include "mptool/port/final_check.h"
#include "mptool/port/port_worker.h"
#include "mptool/port/tests/port_recorder.h"
#include "settings/result_codes.h"
#include "platform/aspi.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "platform/tests/test_files.h"
#include "platform/text_format.h"
#include "platform/usb_topology.h"

namespace zql::mptool {
namespace {

namespace fs = std::filesystem;
using flashsim::Station;
using flashsim::TraceEntry;

constexpr int kClassNt6 = 5;  // drive-letter mode
constexpr std::string_view kDisk91 =
    "chip = 0x91\nflash_id = 98 DA 90 15 76\nces = 1\nblocks = 2048\npages = 64\npage_size = 2048\n"
    "bad_blocks = 0:17, 0:300\n";
// Controllers that run the code their format installs.
constexpr std::string_view kDiskA2 = "chip = 0xA2\nflash_id = EC DA 10 15 44\nbad_blocks = 0:17, 0:300\n";
constexpr std::string_view kDiskA4 = "chip = 0xA4\nflash_id = EC DA 10 15 44\nbad_blocks = 0:33, 0:1500\n";
// A controller that takes its program by download; 4 KB pages.
constexpr std::string_view kDiskB1 =
    "chip = 0xB1\nflash_id = EC D5 14 25 64\nblocks = 4096\npages = 128\npage_size = 4096\nbad_blocks = 0:33\n";

// The 0x91 and 0xB1 disks and the 0x7x/0x8x ones below with fewer blocks, for tests that judge a
// whole exported image; their factory-bad blocks stay inside. (The 0xA engines scan the flash
// table's block count whatever the part has.)
constexpr std::string_view kDisk91Head =
    "chip = 0x91\nflash_id = 98 DA 90 15 76\nces = 1\npages = 64\npage_size = 2048\nbad_blocks = 0:17, 0:300\n";
constexpr std::string_view kDiskB1Head =
    "chip = 0xB1\nflash_id = EC D5 14 25 64\npages = 128\npage_size = 4096\nbad_blocks = 0:33\n";
constexpr int kSmallBlocks = 1024;

// One disk of each 0x7x/0x8x engine class on the same part, two blocks bad.
// One flash, or two byte-interleaved (a twin: lane A on CE 0, lane B on CE 1).
struct Chip7x8x {
  std::string_view chip;
  bool twin;
};
constexpr Chip7x8x k7x8xChips[] = {{"0x81", false}, {"0x70", false}, {"0x76", false}, {"0x83", false},
                                   {"0x75", false}, {"0x81", true},  {"0x72", true},  {"0x76", true},
                                   {"0x83", true},  {"0x75", true},  {"0x32", false}, {"0x60", false}};
[[maybe_unused]] std::string Disk7x8x(const Chip7x8x& c, int blocks = 2048) {
  // chip code 0x60 takes only the 4-Gbit part, here cut to the same size
  const std::string id = c.chip == "0x60" ? "98 DC 90 15 76" : "98 DA 90 15 76";
  return "chip = " + std::string(c.chip) + "\nflash_id = " + id + "\n" +
         (c.twin ? "ces = 2\nbus = interleaved\n" : "ces = 1\n") + "blocks = " + std::to_string(blocks) +
         "\npages = 64\npage_size = 2048\n" +
         (c.twin ? "bad_blocks = 0:17, 1:300\n" : "bad_blocks = 0:17, 0:300\n");
}
[[maybe_unused]] std::string Name7x8x(const Chip7x8x& c) { return std::string(c.chip) + (c.twin ? " twin" : ""); }

std::string DiskSection(int n, std::string_view body) {
  return "\n[disk" + std::to_string(n) + "]\n" + std::string(body);
}

// An engine for disks whose class this build lacks: the card information a format leaves (the
// signature, no flash copy), and a formatted disk.
[[maybe_unused]] engines::PortFormatOutcome FakeFormat(drive::DiskLink disk, const engines::PortHookup&, const engines::EngineSettings& settings) {
  drive::CChipDrive drive(disk, settings.drive);
  drive::CisRecord record;
  record.SetSignature();
  drive.WriteCisRecord(record.bytes().data());
  drive.ResetController();
  engines::PortFormatOutcome out;
  out.formatted = 1;
  return out;
}
// An engine that leaves no card information behind.
[[maybe_unused]] engines::PortFormatOutcome BareFormat(drive::DiskLink, const engines::PortHookup&, const engines::EngineSettings&) {
  engines::PortFormatOutcome out;
  out.formatted = 1;
  return out;
}
// An engine that fails without saying why.
[[maybe_unused]] engines::PortFormatOutcome SilentFailure(drive::DiskLink, const engines::PortHookup&, const engines::EngineSettings&) {
  return {};
}

class PortFlowTest : public flashsim::testing::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    platform::SetRandom(std::make_shared<platform::SeededRandom>(11));
    platform::SetWindowsClass(kClassNt6);
    settingFile_.mp = GoodSettings();
  }
  void TearDown() override {
    scope.reset();
    SetCopyBufferAllocator({});
    diskTable.Close();
    diskTable.Init();
    platform::SetStorage(nullptr);
    platform::SetUsbTopology(nullptr);
    platform::SetRandom(nullptr);
    platform::SetClock(nullptr);
  }

  static settings::MpSettings GoodSettings() {
    settings::MpSettings s;
    s.flashOpCode = 2;  // "ALL123": any flash
    s.Support_All_VK_Model = 1;
    s.Support_KVTX2 = 1;
    s.ACTL = -1;
    s.SN_Format = 1;
    s.SN = 40;
    s.SN_INC = 1;
    s.LogMode = 2;
    s.DOS_Volume = "PORTDISK";
    return s;
  }

  // Opens the station, files its disks in the disk table and links the first `disks` records.
  void Start(const std::string& disks) {
    station = Make("[station]\nseed = 7\n" + disks);
    ASSERT_TRUE(station);
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    platform::SetUsbTopology(std::make_shared<flashsim::StationUsbTopology>(station));
    diskTable.Init();
    const uint32_t summary = diskTable.Rescan();
    count = static_cast<int>(summary & 0xFF);
    ASSERT_EQ(static_cast<size_t>(count), station->DiskCount());
    scope = std::make_unique<testing::PortStationScope>(&settingFile_, sender);
    for (int n = 0; n < count; ++n) {
      LinkPortRecord(Ports().records[n], diskTable.Table().slots[n].handle, diskTable.SlotPort(n));
    }
    Ports().run.disks = &diskTable;
    Ports().run.testerAddress = "02005E10203F";
    Ports().run.customerVendorId = 0x1234;
    Ports().run.programFolder = folder_.path();
    station->ClearTrace();
  }

  // One worker per linked record, all at once, the running mask set before the first starts.
  void RunPorts() {
    Ports().runningMask.store(static_cast<uint16_t>((1u << count) - 1));
    std::vector<std::thread> workers;
    for (int n = 0; n < count; ++n) workers.emplace_back([this, n] { PortWorker(Ports().records[n]); });
    for (auto& w : workers) w.join();
  }

  PortStation& Ports() const { return scope->station; }

  void ExpectHoldsFilesWrittenAfterTheRun(const std::string& disk);

  // The loaded settings with an MP program file for the controllers that take one by download.
  settings::LoadedSettings WithMpProgram() {
    settings::LoadedSettings own = settingFile_;
    const std::filesystem::path file = folder_.path() / "MPISP.BIN";
    testfiles::WriteFile(file, std::string(4096, '\x5A'));
    own.mp.ispCode = "MPISP.BIN";
    own.values.ispCodePath = file;
    return own;
  }

  const std::string& Log(int port = 0) const { return Ports().logs[port]; }
  PortRecord& Rec(int port = 0) { return Ports().records[port]; }

  // The trace entries of disk `disk` whose command block begins with `lead`.
  std::vector<TraceEntry> Sent(size_t disk, std::initializer_list<uint8_t> lead) const {
    std::vector<TraceEntry> out;
    for (const auto& e : station->TraceEntries()) {
      if (e.disk == disk && e.cdb.size() >= lead.size() && std::equal(lead.begin(), lead.end(), e.cdb.begin()))
        out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<Station> station;
  // The setting file the records run with.
  settings::LoadedSettings settingFile_;
  std::unique_ptr<testing::PortStationScope> scope;
  int count = 0;
  drive::ScsiSender sender;  // the program's: the disk table's and its ports'
  drive::UsbDisks diskTable{sender};
};


// The lines of a good run, in the order the flow writes them.
TEST_F(PortFlowTest, GoodDiskPassesWithItsLinesLampAndStatusByte) {
  Start(DiskSection(1, kDisk91));
  Ports().run.showPhysicalDiskSize = true;
  RunPorts();
  const std::string& log = Log();
  ASSERT_EQ(Rec().result, 0) << log;
  const std::vector<std::string> order = {"Device 1:0x91\r\n",
                                          "\tMP Version:2.103\r\n",
                                          "\tTotal good blocks after SCAN:",
                                          "\tSN=",
                                          "\t=91=> ",
                                          "\tTotal=",
                                          "\t--- T2 start ---",
                                          "\tTotal Capacity: ",
                                          "\tElasped Time = 00:"};
  size_t at = 0;
  for (const std::string& line : order) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found + line.size();
  }
  EXPECT_EQ(log.find("### Err"), std::string::npos) << log;
  // the engine found the flash type where the controller put it after its RAM test
  EXPECT_EQ(log.find("Unknown flash type"), std::string::npos) << log;
  EXPECT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
  for (const auto& e : station->TraceEntries()) EXPECT_EQ(e.note.find("NAND rule"), std::string::npos) << e.note;

  const uint32_t capacity = station->disk(0).Presented().capacity;
  ASSERT_GT(capacity, 8191u);
  EXPECT_EQ(Rec().capacity, capacity);
  EXPECT_NE(log.find(FormatText("\tTotal Capacity: %u sectors, %u MBytes\r\n", {capacity, capacity / 2048})),
            std::string::npos);
  EXPECT_NE(Rec().summaryLine.find("\tPort-1: "), std::string::npos) << Rec().summaryLine;
  EXPECT_NE(Rec().summaryLine.find(FormatText("%u sectors = %u bytes", {capacity, uint64_t{capacity} * 512})),
            std::string::npos);

  // The window: the pass picture, the size in the box, one end-of-run post.
  const auto pictures = scope->recorder.Pictures();
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures.back().pictureId, kPortPictureBaseId);
  EXPECT_EQ(pictures.back().bitmapId, kPassBitmap);
  EXPECT_EQ(scope->recorder.LastText(kPortBoxBaseId), FormatText("%.1f MB", {capacity * 0.0005}));
  EXPECT_EQ(scope->recorder.EndOfRunPosts().size(), 1u);
  EXPECT_EQ(Ports().runningMask.load(), 0);

  // The disk: running at the start, the pass lamp, the pass status byte, then its mode restored.
  const auto status = Sent(0, {0xFF, 0x14});
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status.front().cdb[2], 0x00);
  EXPECT_EQ(status.back().cdb[2], 0x40);
  const auto lamps = Sent(0, {0xFF, 0x08});
  ASSERT_EQ(lamps.size(), 1u);
  EXPECT_EQ(lamps[0].cdb[2], 0);
  EXPECT_EQ(lamps[0].cdb[3], 255);
  const auto entries = station->TraceEntries();
  auto lastStatus = std::find_if(entries.rbegin(), entries.rend(), [](const TraceEntry& e) {
    return e.cdb[0] == 0xFF && e.cdb[1] == 0x14;
  });
  auto restore = std::find_if(entries.rbegin(), entries.rend(), [](const TraceEntry& e) { return e.cdb[0] == 0xFE; });
  ASSERT_NE(restore, entries.rend());
  EXPECT_LT(restore - entries.rbegin(), lastStatus - entries.rbegin()) << "mode restored after the status byte";
  EXPECT_EQ(restore->cdb[2] & 0x03, 0x03);
  EXPECT_EQ(station->disk(0).State().deviceStatus, 0x40);
  EXPECT_EQ(station->disk(0).State().status & 0x03, 0x03);
  // 0x9x disks get the four hints of the password tip block.
  EXPECT_EQ(Sent(0, {0xFF, 0x1A}).size(), 1u);
}

// A record the run handed no setting file fails before any step: judged by an empty setting
// record, a disk could pass on nothing. Both workers refuse it.
TEST_F(PortFlowTest, ARecordWithoutASettingFileFailsBeforeAnyStep) {
  Start(DiskSection(1, kDisk91));
  Rec().settings = nullptr;
  RunPorts();
  EXPECT_EQ(Rec().result, settings::rc::kPreformat) << Log();
  EXPECT_NE(Log().find("\t### Err: no setting file.\r\n"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("\tTotal Capacity:"), std::string::npos) << Log();
  EXPECT_EQ(Ports().runningMask.load(), 0);

  Ports().runningMask.store(1);
  Rec().result = 0;
  CheckOnlyWorker(Rec());
  EXPECT_EQ(Rec().result, settings::rc::kPreformat) << Log();
  EXPECT_EQ(Ports().runningMask.load(), 0);
  EXPECT_EQ(scope->recorder.EndOfRunPosts().size(), 2u);
}

TEST_F(PortFlowTest, SlotWithoutDiskEndsSilently) {
  Start(DiskSection(1, kDisk91));
  count = 2;  // record 1 serves a slot nobody plugged into
  RunPorts();
  EXPECT_TRUE(Log(1).empty());
  EXPECT_EQ(Rec(1).result, 0);
  EXPECT_EQ(scope->recorder.EndOfRunPosts().size(), 1u);
  for (const auto& text : scope->recorder.Texts()) EXPECT_NE(text.controlId, kPortBoxBaseId + 1);
}

struct Scenario {
  const char* name;
  std::string disk;                        // the station section's body
  std::function<void(settings::MpSettings&)> settings;
  PortFormatRunner runner = nullptr;
  std::string stopOnText;                  // Stop pressed when a box shows this
  bool stopAtStart = false;
  bool noBuffers = false;                  // the copy tests get no memory
  int code;
  std::string line;                        // "{capacity}" stands for the disk's capacity
};

void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }

std::string WithCapacity(std::string line, uint32_t capacity) {
  for (const char* key : {"{capacity}", "{capacity8}"}) {
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::string value = key[9] == '8' ? FormatText("%08x", {capacity}) : std::to_string(capacity);
    line.replace(at, std::string_view(key).size(), value);
  }
  return line;
}

const std::string k91(kDisk91);
void Keep(settings::MpSettings&) {}

const Scenario kScenarios[] = {
    {"OldChip", "chip = 0x20\nflash_id = 98 75\n", Keep, nullptr, "", false, false, 255,
     "\t### Error: This chip(0x20) is not supported.\r\n"},
    {"ChipVersion", k91, [](settings::MpSettings& s) { s.FW_VERSION = 0x92; }, nullptr, "", false, false, 18,
     "\t### Err: Chip version is invalid.\r\n"},
    {"FlashOption", k91, [](settings::MpSettings& s) { s.flashOpCode = 0; }, nullptr, "", false, false, 4,
     "Error: the flash chips are not supported.\r\n"},
    {"Nickname", k91, [](settings::MpSettings& s) { s.nicknameCapacityMB = 999; }, nullptr, "", false, false, 20,
     "Error: the device capacity mismatch setting.\r\n"},
    {"ModelNotAllowed", "chip = 0x45\nflash_id = 98 75\n", [](settings::MpSettings& s) { s.Support_All_VK_Model = 0; },
     nullptr, "", false, false, 255, "\t### Err: Not supportted.\r\n"},
    {"UnknownChip", "chip = 0x89\nflash_id = 98 DA 90 15 76\n", Keep, nullptr, "", false, false, 255,
     "\tError: This chip(0x89) is not supported.\r\n"},
    {"BusMark", "chip = 0xA5\nflash_id = 98 DA 90 15 76\nbus = interleaved\nces = 2\n", Keep, nullptr, "", false,
     false, 3, "\t### Error: Something wrong on the FLASH interface.\r\n"},
    {"SilentEngine", k91, Keep, SilentFailure, "", false, false, 25, "\t### Err: Low level format failed.\r\n"},
    {"HighBoundary", k91, [](settings::MpSettings& s) { s.BOUNDARY_CHECK = 1; }, nullptr, "", false, false, 8,
     "Error: Boundary Check deevice capacity High is over (200:{capacity})\r\n"},
    {"LowBoundary", k91, [](settings::MpSettings& s) { s.BOUNDARY_CHECK_LOW = 1000000; }, nullptr, "", false, false, 8,
     "Error: Boundary Check device capacity Low is not adequate.(200000000:{capacity})\r\n"},
    {"BothBoundaries", k91, [](settings::MpSettings& s) { s.BOUNDARY_CHECK = 10; s.BOUNDARY_CHECK_LOW = 5; }, nullptr, "",
     false, false, 8, "### Error: Device capacity is out of Boundary (2000 > {capacity} > 1000)\r\n"},
    {"LunSizeWithoutCis", "chip = 0x77\nflash_id = 98 DA 90 15 76\ncapacity = 50000\n", Keep, BareFormat, "", false,
     false, 9, "### Err: CIS Information Block is not found.\r\n"},
    {"CdromTooLarge", k91, [](settings::MpSettings& s) { s.CDROM_ISO = "big.iso"; s.cdromSectors = 0xFFFFFFF0u; }, nullptr, "",
     false, false, 27, "\t### Err: CDROM file too large({capacity8}<fffffff0).\r\n"},
    {"PublicLargerThanDisk", k91, [](settings::MpSettings& s) { s.SecureEnable = 1; s.PublicPartitionSizeMB = 4000; }, nullptr,
     "", false, false, 28, "\t### Err: SECURE failed(33).\r\n"},
    {"ImageOutsideProgramFolder", k91, [](settings::MpSettings& s) { s.CDROM_ISO = "..\\..\\etc\\big.iso"; s.cdromSectors = 64; },
     nullptr, "", false, false, 28, "\t### Err: SECURE failed(32).\r\n"},
    {"TwoLunsReadBack", k91 + "fail_command = 28\n", [](settings::MpSettings& s) { s.Enable2Disks = 1; s.SecurePartitionSizeMB = 8; },
     nullptr, "", false, false, 28, "\t### Err: Two-LUN disk failed(40).\r\n"},
    {"ZeroFillWrite", k91 + "fail_command = 2A\n", Keep, nullptr, "", false, false, 29,
     "### LBA-0 write error ###\r\n"},
    {"LbaTestWithoutBuffer", k91, [](settings::MpSettings& s) { s.CopyTestMBytes = 1; }, nullptr, "", false, true, 29,
     "### CopyTest 10M fail ###\r\n"},
    {"CopyTestWithoutBuffer", k91, [](settings::MpSettings& s) { s.CopyTestPercent = 1; }, nullptr, "", false, true, 29,
     "### CopyTest fail ###\r\n"},
    {"DosFormatWrite", "chip = 0x82\nflash_id = 98 DA 90 15 76\ncapacity = 50000\nfail_command = 2A\n", Keep,
     FakeFormat, "", false, false, 19, "\t### Err: DOS format write failed.\r\n"},
    {"StopBeforeEngine", k91, Keep, nullptr, "", true, false, 5, "\t### Error: Process is terminated.\r\n"},
    {"StopAfterCis", k91, Keep, nullptr, "Create CIS", false, false, 5, "\t### Error: Process is terminated.\r\n"},
    {"StopAtDosFormat", k91, Keep, nullptr, "DOS Format", false, false, 5, "\t### Error: Process is terminated.\r\n"},
    {"StopDuringLbaTest", k91, [](settings::MpSettings& s) { s.CopyTestMBytes = 1; }, nullptr, "LBATest", false, false, 5,
     "\t### Error: Process is terminated.\r\n"},
    {"StopDuringCopyTest", k91, [](settings::MpSettings& s) { s.CopyTestPercent = 5; }, nullptr, "CopyTest", false, false, 5,
     "\t### Error: Process is terminated.\r\n"},
};

class PortFlowScenario : public PortFlowTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(PortFlowScenario, EndsWithItsCodeAndLine) {
  const Scenario& sc = GetParam();
  sc.settings(settingFile_.mp);
  if (sc.noBuffers) SetCopyBufferAllocator([](size_t) { return std::unique_ptr<uint8_t[]>(); });
  Start(DiskSection(1, sc.disk));
  Ports().run.formatRunner = sc.runner;
  if (!sc.stopOnText.empty()) scope->recorder.StopOnText(sc.stopOnText);
  if (sc.stopAtStart) Ports().stop.request_stop();
  RunPorts();

  const std::string& log = Log();
  EXPECT_EQ(Rec().result, sc.code) << log;
  const std::string line = WithCapacity(sc.line, station->disk(0).Presented().capacity);
  EXPECT_NE(log.find(line), std::string::npos) << "want: " << line << "\nlog:\n" << log;
  // The failure is the run's end: nothing of a passed disk follows.
  EXPECT_EQ(log.find("\tTotal Capacity:"), std::string::npos) << log;
  EXPECT_EQ(scope->recorder.LastText(kPortBoxBaseId), FormatText("Error %d", {sc.code}));
  const auto pictures = scope->recorder.Pictures();
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].bitmapId, kFailBitmap);
  EXPECT_EQ(scope->recorder.EndOfRunPosts().size(), 1u);
  EXPECT_EQ(Ports().flags[0].load() & kPortFailFlagBit, kPortFailFlagBit);
  EXPECT_EQ(station->disk(0).State().deviceStatus, 0x80);
  EXPECT_TRUE(Sent(0, {0xFE}).empty()) << "a failed disk keeps its mode";
}

INSTANTIATE_TEST_SUITE_P(Results, PortFlowScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// Chips below 0x90 get the plain DOS layout after a reset, which leaves a unit attention on the
// disk: the format must get past it to its capacity read and its writes, so that a failed write
// fails the disk as a write and a good disk passes.
TEST_F(PortFlowTest, PlainDosLayoutAfterTheResetReachesItsWrites) {
  struct Case {
    const char* what;
    const char* fault;
    int code;
  } cases[] = {
      {"good disk", "", 0},
      {"writes fail", "fail_command = 2A\n", 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(DiskSection(1, std::string("chip = 0x82\nflash_id = 98 DA 90 15 76\ncapacity = 50000\n") + c.fault));
    Ports().run.formatRunner = FakeFormat;
    RunPorts();
    EXPECT_EQ(Rec().result, c.code) << Log();
    const auto capacity = Sent(0, {0x25});
    ASSERT_FALSE(capacity.empty());
    EXPECT_EQ(capacity.back().status, flashsim::kStatusGood) << "the capacity read of the format";
    const auto writes = Sent(0, {0x2A});
    ASSERT_FALSE(writes.empty()) << "the format got to its writes";
    EXPECT_EQ(writes.front().status, c.code == 0 ? flashsim::kStatusGood : flashsim::kStatusCheckCondition);
    scope.reset();
    diskTable.Close();
  }
}

// Auto disk size: the capacity becomes the listed size plus the reserve, shown in whole MB even
// when the physical size is asked for.
TEST_F(PortFlowTest, AutoSizedDiskShowsWholeMegabytes) {
  settingFile_.mp.DiskSize = {300, 200, 64};  // the disk holds 252 MB: 200 is the first that fits
  Start(DiskSection(1, kDisk91));
  Ports().run.showPhysicalDiskSize = true;
  RunPorts();
  ASSERT_EQ(Rec().result, 0) << Log();
  EXPECT_EQ(Rec().capacity, 200u * 2048 + 128);
  EXPECT_EQ(scope->recorder.LastText(kPortBoxBaseId), "200 MB");
  EXPECT_NE(Log().find(FormatText("\tTotal=%u,PublicArea=%u, SecureArea=0\r\n", {200u * 2048 + 128, 200u * 2048})),
            std::string::npos)
      << Log();
}

// A disk whose block reads never complete, and one pulled out during the scan, end their ports
// with the no-answer code and its line, soon: the first after three time-outs in a row, with
// nothing sent to it after them. A disk with a single time-out goes on and passes, as does the
// rest of the batch beside them.
TEST_F(PortFlowTest, DiskThatStopsAnsweringEndsItsPortAloneAndSoon) {
  const std::string small = "chip = 0x91\nflash_id = 98 F1 80 15\n";
  Start(DiskSection(1, small + "hang_command = FF 0A\n") +
        DiskSection(2, small + "unplug_command = FF 03 66\nunplug_count = 200\n") +
        DiskSection(3, small + "hang_command = FF 0A\nhang_count = 1\n") + DiskSection(4, small));
  const uint64_t start = clock_->TickMs();
  RunPorts();

  const std::string noAnswer = "\t### Error: Device does not answer (removed or hung).\r\n";
  struct Expect {
    uint8_t result;
    size_t timeOuts;  // commands that never completed
  };
  const Expect expected[] = {{settings::rc::kNoAnswer, drive::kTimeOutsBeforeGivingUp}, {settings::rc::kNoAnswer, 0}, {settings::rc::kOk, 1}, {settings::rc::kOk, 0}};
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const Expect& e = expected[n];
    EXPECT_EQ(Rec(n).result, e.result) << Log(n);
    const std::vector<TraceEntry> sent = Sent(static_cast<size_t>(n), {});
    const auto incomplete = std::count_if(sent.begin(), sent.end(), [](const TraceEntry& t) { return !t.completed; });
    EXPECT_EQ(static_cast<size_t>(incomplete), e.timeOuts);
    if (e.result == settings::rc::kOk) continue;
    size_t lines = 0;
    for (size_t at = Log(n).find(noAnswer); at != std::string::npos; at = Log(n).find(noAnswer, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << Log(n);
    EXPECT_EQ(Log(n).find("Total good blocks"), std::string::npos) << "no count of blocks it never read";
    EXPECT_EQ(scope->recorder.LastText(kPortBoxBaseId + n), FormatText("Error %d", {e.result}));
  }
  // Nothing reached the hanging disk once it was given up: its last command is its third time-out.
  const std::vector<TraceEntry> hung = Sent(0, {});
  ASSERT_FALSE(hung.empty());
  EXPECT_FALSE(hung.back().completed);
  // Three time-outs of 4 s for the first disk and one for the third; the rest is the controllers'
  // own short waits. Without giving up, every block of the first disk would cost 8 s.
  EXPECT_LT(clock_->TickMs() - start, uint64_t{60} * 1000);
  EXPECT_EQ(scope->recorder.EndOfRunPosts().size(), 1u);
  EXPECT_EQ(Ports().runningMask.load(), 0);
}

// Sixteen disks at once: every one passes with a serial of its own, and the run ends once.
TEST_F(PortFlowTest, SixteenWorkersSideBySide) {
  std::string disks;
  // Small flash keeps sixteen formats quick, also under ThreadSanitizer.
  for (int n = 1; n <= 16; ++n) disks += DiskSection(n, "chip = 0x91\nflash_id = 98 F1 80 15\n");
  settingFile_.mp.DelayBeforeFlashFormat = 10;  // the handler's stations stagger the ports
  Start(disks);
  ASSERT_EQ(count, 16);
  Ports().run.settingMode = 5;
  RunPorts();
  std::set<std::string> serials;
  for (int n = 0; n < 16; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Rec(n).result, 0) << Log(n);
    const size_t at = Log(n).find("\tSN=");
    ASSERT_NE(at, std::string::npos) << Log(n);
    serials.insert(Log(n).substr(at, Log(n).find("\r\n", at) - at));
    EXPECT_EQ(Sent(static_cast<size_t>(n), {0xFF, 0x14}).back().cdb[2], 0x40 | n);
    EXPECT_NE(Log(n).find(FormatText("\tRandom delay %d msec\r\n", {10 * n})), std::string::npos);
  }
  EXPECT_EQ(serials.size(), 16u);
  EXPECT_EQ(scope->recorder.EndOfRunPosts().size(), 1u);
  EXPECT_EQ(Ports().runningMask.load(), 0);
}

// Two production runs side by side in one process, each with a port station, a setting file, a
// stop, a serial counter, a sender and a disk table of its own: the disks of each run carry their own run's volume label and serials, the
// stop of one run ends its ports (in the middle of the format) while the other run's ports pass,
// and the serials one run takes never advance the other's counter.
class SideBySideRuns : public PortFlowTest, public ::testing::WithParamInterface<int> {
 protected:
  // The first sector of the produced disk's first volume, as a host reads it through the disk's
  // controller.
  std::string VolumeBootSector(size_t disk) const {
    const fs::path image = folder_.path() / ("export" + std::to_string(disk) + ".img");
    std::string why;
    EXPECT_TRUE(station->disk(disk).ExportLunImage(image, &why)) << why;
    const std::vector<uint8_t> mbr = flashsim::testing::ReadFileBytes(image, 0, 512);
    const uint32_t start = GetLe32(mbr.data() + 454);
    const std::vector<uint8_t> boot = flashsim::testing::ReadFileBytes(image, uint64_t{start} * 512, 512);
    return std::string(boot.begin(), boot.end());
  }
};

TEST_P(SideBySideRuns, EachRunTakesItsOwnSettingsAndStopsAlone) {
  constexpr int kRuns = 2;
  constexpr int kPortsPerRun = 2;
  const int stopped = GetParam();
  std::string disks;
  for (int n = 1; n <= kRuns * kPortsPerRun; ++n) disks += DiskSection(n, "chip = 0x91\nflash_id = 98 F1 80 15\n");
  Start(disks);
  ASSERT_EQ(count, kRuns * kPortsPerRun);

  // Each run has its own port station (window, running mask, stop, run values), setting file,
  // serial counter, and sender with a disk table scanned through it; run r serves the disks in
  // slots r * 2 and r * 2 + 1.
  const char* const labels[kRuns] = {"FIRSTRUN", "SECONDRUN"};
  std::array<settings::LoadedSettings, kRuns> files;
  std::array<std::unique_ptr<testing::PortStationScope>, kRuns> runs;
  std::array<std::unique_ptr<drive::UsbDisks>, kRuns> tables;
  for (int run = 0; run < kRuns; ++run) {
    files[run].mp = GoodSettings();
    files[run].mp.DOS_Volume = labels[run];
    runs[run] = std::make_unique<testing::PortStationScope>(&files[run]);
    tables[run] = std::make_unique<drive::UsbDisks>(runs[run]->ownSender);
    tables[run]->Init();
    ASSERT_EQ(tables[run]->Rescan() & 0xFF, static_cast<uint32_t>(count));
    PortStation& ports = runs[run]->station;
    ports.run = Ports().run;
    ports.run.disks = tables[run].get();
    uint16_t mask = 0;
    for (int n = run * kPortsPerRun; n < (run + 1) * kPortsPerRun; ++n) {
      LinkPortRecord(ports.records[n], tables[run]->Table().slots[n].handle, tables[run]->SlotPort(n));
      mask = static_cast<uint16_t>(mask | 1u << n);
    }
    ports.runningMask.store(mask);
    if (run == stopped) runs[run]->recorder.StopOnText("Check FLASH");
  }
  std::vector<std::thread> workers;
  for (int n = 0; n < count; ++n) {
    PortRecord& rec = runs[n / kPortsPerRun]->station.records[n];
    workers.emplace_back([&rec] { PortWorker(rec); });
  }
  for (auto& w : workers) w.join();

  for (int n = 0; n < count; ++n) {
    const int run = n / kPortsPerRun;
    const PortStation& ports = runs[run]->station;
    SCOPED_TRACE(::testing::Message() << "port " << n << ", run " << run);
    if (run == stopped) {
      EXPECT_EQ(ports.records[n].result, settings::rc::kTerminated) << ports.logs[n];
      EXPECT_EQ(ports.logs[n].find("\tTotal Capacity:"), std::string::npos) << ports.logs[n];
      continue;
    }
    ASSERT_EQ(ports.records[n].result, 0) << ports.logs[n];
    EXPECT_TRUE(runs[1 - run]->station.logs[n].empty()) << "the other run's window saw this port";
    const std::string boot = VolumeBootSector(static_cast<size_t>(n));
    EXPECT_NE(boot.find(labels[run]), std::string::npos);
    EXPECT_EQ(boot.find(labels[1 - run]), std::string::npos);
  }
  for (int run = 0; run < kRuns; ++run) {
    EXPECT_EQ(runs[run]->station.runningMask.load(), 0) << run;
    EXPECT_EQ(runs[run]->recorder.EndOfRunPosts().size(), 1u) << "each run ends once, in its own window: " << run;
  }
  EXPECT_FALSE(runs[1 - stopped]->station.stop.stop_requested());
  EXPECT_FALSE(Ports().stop.stop_requested()) << "the fixture's own stop is not touched";
  // Both files start at the same SN: shared, the counter would have gone on to the next serials.
  const int passed = 1 - stopped;
  SerialCounter& passedSerials = runs[passed]->serials;
  EXPECT_EQ(passedSerials.Current(), GoodSettings().SN + kPortsPerRun * GoodSettings().SN_INC);
  EXPECT_FALSE(runs[stopped]->serials.Started()) << "the stopped run took no serial";
  EXPECT_NE(passedSerials.FirstRunText(), passedSerials.LastRunText());
  EXPECT_TRUE(runs[stopped]->serials.FirstRunText().empty());
  EXPECT_TRUE(scope->serials.FirstRunText().empty()) << "the fixture's own counter is not touched";
}

INSTANTIATE_TEST_SUITE_P(WhichRunStops, SideBySideRuns, ::testing::Values(0, 1));

// ---- pieces of the flow ----

TEST(PortFlowPieces, BoundaryWindows) {
  struct Case {
    uint32_t capacity, high, low;
    bool passes;
  } cases[] = {
      {1800, 10, 0, true}, {2000, 10, 0, true}, {1799, 10, 0, false}, {2001, 10, 0, false},  // high alone
      {999, 0, 5, false},  {1000, 0, 5, true},  {1000, 10, 5, true},  {2001, 10, 5, false},
      {999, 10, 5, false}, {7, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.high << " " << c.low);
    EXPECT_EQ(BoundaryCheckError(c.capacity, c.high, c.low).empty(), c.passes);
  }
}

TEST(PortFlowPieces, FormatFailureWithoutCodeIsAPreformatError) {
  engines::PortFormatOutcome o;
  EXPECT_EQ(FormatStepResult(o), 25);
  o.resultCode = 7;
  EXPECT_EQ(FormatStepResult(o), 7);
  o.formatted = 1;
  EXPECT_EQ(FormatStepResult(o), 0);
}

TEST(PortFlowPieces, SecureSizesNeverWrap) {
  settings::MpSettings s;
  s.SecurePartitionSizeMB = 100000;  // more than the disk: cut to what is there
  auto sizes = ComputeSecureLayout(300000, 1000, s);
  EXPECT_TRUE(sizes.fits);
  EXPECT_EQ(sizes.available, 300000u - 1000 - 128);
  EXPECT_EQ(sizes.secure, sizes.available);
  s = {};
  s.PublicPartitionSizeMB = 100;
  sizes = ComputeSecureLayout(300000, 0, s);
  EXPECT_TRUE(sizes.fits);
  EXPECT_EQ(sizes.secure, 300000u - 128 - 204800);
  s.PublicPartitionSizeMB = 147;  // 301056 sectors
  EXPECT_FALSE(ComputeSecureLayout(300000, 0, s).fits);
  EXPECT_FALSE(ComputeSecureLayout(1100, 1000, settings::MpSettings{}).fits);  // the reserve does not fit
}

TEST(PortFlowPieces, CapacityLineSwitchesToMegabytesAbove8191) {
  EXPECT_EQ(TotalCapacityLine(8191), "\tTotal Capacity: 8191 sectors, 4193792 Bytes\r\n");
  EXPECT_EQ(TotalCapacityLine(8192), "\tTotal Capacity: 8192 sectors, 4 MBytes\r\n");
}

// A format whose W.Tables would lose every file on a real disk: the controller refuses to come
// up from it and the run ends in a failure, with no image for outside tools. The station spoils
// the first W.Table on its way to the flash and hides that from the engine's read-back, as a
// builder that wrote it so would never notice.
TEST_F(PortFlowTest, ABuilderThatSpoilsItsTablesFailsTheRun) {
  constexpr std::string_view kFirstTable = "write_damage = match s0 10 00 F0, match s48 10 00 10, hide, ";
  const struct {
    std::string_view name;
    std::string_view damage;
  } cases[] = {
      {"the second pair on the first pair's blocks", "copy 0 4 4\n"},
      {"the second pair unmapped", "set 4 FF FF FF FF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scope.reset();
    station.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    Start(DiskSection(1, std::string(kDisk91) + std::string(kFirstTable) + std::string(c.damage)));
    RunPorts();
    EXPECT_NE(Rec().result, 0) << Log();
    EXPECT_FALSE(station->disk(0).FirmwareRunning());
    std::string why;
    EXPECT_FALSE(station->disk(0).ExportLunImage(folder_.path() / "export.img", &why));
    EXPECT_NE(why.find("refused"), std::string::npos) << why;
  }
}

// The 0xA controllers come up on the code and the system area their format wrote, through the
// whole run to the final check.
TEST_F(PortFlowTest, DisksRunningInstalledCodePassTheRun) {
  const settings::LoadedSettings own = WithMpProgram();
  for (std::string_view disk : {kDiskA2, kDiskA4, kDiskB1}) {
    SCOPED_TRACE(disk.substr(0, 11));
    scope.reset();
    station.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    Start(DiskSection(1, disk));
    // (the 0xA controllers would take the file as their controller code, of the wrong size)
    if (disk == kDiskB1) Rec().settings = &own;
    RunPorts();
    EXPECT_EQ(Rec().result, 0) << Log();
    EXPECT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
    EXPECT_NE(Log().find("\tSave SETTING to "), std::string::npos) << Log();
    // the ACTL the engine puts on the flash for an unset one stays its own
    EXPECT_EQ(settingFile_.mp.ACTL, -1);
  }
}

// The 0x7x/0x8x classes through the whole run, the final check included: their controllers come
// up on the system area their format wrote, also after a re-plug, with the capacity the run took.
TEST_F(PortFlowTest, Disks7x8xPassTheRun) {
  for (const Chip7x8x& chip : k7x8xChips) {
    SCOPED_TRACE(Name7x8x(chip));
    scope.reset();
    station.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    Start(DiskSection(1, Disk7x8x(chip)));
    RunPorts();
    EXPECT_EQ(Rec().result, 0) << Log();
    EXPECT_NE(Log().find("\t--- T2 start ---"), std::string::npos) << Log();
    station->Unplug(0);
    station->Plug(0);
    EXPECT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
    EXPECT_EQ(station->disk(0).Presented().capacity, Rec().capacity);
  }
}


// One disk of every engine class, each with its factory-bad blocks: `bad` of them on the first
// flash, `total` blocks in all.
struct ClassDisk {
  std::string name;
  std::string disk;
  uint32_t bad;
  uint32_t total;
  bool downloadsItsProgram = false;  // takes the setting's MP program file
  bool keepsEveryGoodCount = false;  // its format has no rule of good blocks (it fills what is left)
};
std::vector<ClassDisk> EveryClassDisk() {
  std::vector<ClassDisk> disks;
  for (const Chip7x8x& chip : k7x8xChips) disks.push_back({Name7x8x(chip), Disk7x8x(chip), 2, chip.twin ? 4096u : 2048u});
  disks.push_back({"0x91", std::string(kDisk91), 2, 2048});
  disks.push_back({"0x93 twin",
                   "chip = 0x93\nflash_id = 98 DA 90 15 76\nces = 2\nbus = interleaved\nblocks = 2048\npages = 64\n"
                   "bad_blocks = 0:17, 1:300\n",
                   2, 4096});
  disks.push_back({"0xA4", std::string(kDiskA4), 2, 2048, false, true});
  disks.push_back({"0xB1", std::string(kDiskB1), 1, 4096, true, true});
  for (const char* chip : {"0x41", "0x51"}) {
    disks.push_back({chip,
                     "chip = " + std::string(chip) +
                         "\nflash_id = EC 75 24\nces = 1\nblocks = 1024\npages = 64\npage_size = 512\nbad_blocks = 0:42\n",
                     1, 1024});
  }
  return disks;
}

// A good disk of every class passes the run and hands the port the blocks its scan counted (the
// line of the defect log) and carries the volume label the setting names, read back by the final
// check.
TEST_F(PortFlowTest, EveryClassHandsOnItsBlockCountsAndWritesTheLabel) {
  const settings::LoadedSettings own = WithMpProgram();
  settingFile_.mp.Uart_BaudRate = 9600;  // the interleaved 0x93 takes it into its system area
  for (const ClassDisk& c : EveryClassDisk()) {
    SCOPED_TRACE(c.name);
    scope.reset();
    station.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    Start(DiskSection(1, c.disk));
    if (c.downloadsItsProgram) Rec().settings = &own;
    RunPorts();
    ASSERT_EQ(Rec().result, 0) << Log();
    EXPECT_EQ(Rec().badBlocks, c.bad);
    EXPECT_EQ(Rec().totalBlocks, c.total);
    EXPECT_NE(Rec().summaryLine.find(FormatText("\t%5d/%-6d\t%5d\t", {c.total - c.bad, c.total, c.bad})),
              std::string::npos)
        << Rec().summaryLine;
    EXPECT_NE(Log().find("\tDOS Volume=PORTDISK   \r\n"), std::string::npos) << Log();
  }
}

// One fault, one code, whatever class formats the disk: a flash that takes no write, the
// write-protect switch, too many bad blocks (54 % of the first flash: on the interleaved bus
// only the pairs whose halves are both good hold data).
TEST_F(PortFlowTest, EveryClassEndsAFaultWithTheCodeThatNamesIt) {
  const settings::LoadedSettings own = WithMpProgram();
  settingFile_.mp.Uart_BaudRate = 9600;
  settingFile_.preFormat.flagsA = 1;  // the good-block rule on, as a setting file's ID25=1 has it
  std::string manyBad = "bad_blocks = 0:1";
  for (int b = 2; b <= 1100; ++b) manyBad += ", 0:" + std::to_string(b);
  manyBad += "\n";
  struct Fault {
    const char* name;
    std::string keys;
    uint8_t code;
  } const faults[] = {
      {"every flash write refused", "fail_command = FF 09\n", settings::rc::kPreformat},
      {"write-protect switch on", "write_protect = 1\n", settings::rc::kWriteProtect},
      {"too many bad blocks", manyBad, settings::rc::kTooManyBadBlocks},
  };
  for (const ClassDisk& c : EveryClassDisk()) {
    // The small-page plane-group disks write their pages with commands of their own, and have
    // fewer blocks than the list names.
    if (c.total == 1024) continue;
    for (const Fault& f : faults) {
      if (f.code == settings::rc::kTooManyBadBlocks && c.keepsEveryGoodCount) continue;
      SCOPED_TRACE(c.name + ": " + f.name);
      scope.reset();
      station.reset();
      std::filesystem::remove_all(folder_.path() / "disk1");
      std::string disk = c.disk;
      if (f.code == settings::rc::kTooManyBadBlocks) disk = disk.substr(0, disk.find("bad_blocks"));
      Start(DiskSection(1, disk + f.keys));
      if (c.downloadsItsProgram) Rec().settings = &own;
      RunPorts();
      EXPECT_EQ(Rec().result, f.code) << Log();
    }
  }
}

// Inverts `bits` bits (spread over its data) of every sector of CE 0's flash file that holds
// `sector`, as an outside hand editing the file would; how many sectors it changed.
int EditSectorsHolding(const fs::path& file, const flashsim::NandGeometry& g, const std::vector<uint8_t>& sector,
                       uint32_t bits) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<uint8_t> page(g.PageStride());
  int edited = 0;
  for (uint64_t p = 0; p < g.TotalPages(); ++p) {
    f.seekg(static_cast<std::streamoff>(p * g.PageStride()));
    if (!f.read(reinterpret_cast<char*>(page.data()), static_cast<std::streamsize>(page.size()))) break;
    for (uint32_t s = 0; s < g.SectorsPerPage(); ++s) {
      // the file holds every byte complemented
      const uint8_t* at = page.data() + s * 512;
      bool same = true;
      for (size_t i = 0; same && i < 512; ++i) same = static_cast<uint8_t>(~at[i]) == sector[i];
      if (!same) continue;
      for (uint32_t k = 0; k < bits; ++k) {
        const uint32_t q = k * 101 % (512 * 8);
        page[s * 512 + q / 8] ^= static_cast<uint8_t>(0x80 >> (q % 8));
      }
      ++edited;
      f.seekp(static_cast<std::streamoff>(p * g.PageStride()));
      f.write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
    }
  }
  return edited;
}

// The final check reads the first sector of each FAT through the controller: bits changed in the
// flash file up to what the controller corrects leave the disk good, beyond they make those reads
// an unrecovered read error and the disk fails the check.
TEST_F(PortFlowTest, FatSectorsChangedOnTheFlashBeyondTheEccFailTheFinalCheck) {
  Start(DiskSection(1, std::string(kDisk91Head) + "blocks = " + std::to_string(kSmallBlocks) + "\necc_bits = 4\n"));
  RunPorts();
  ASSERT_EQ(Rec().result, 0) << Log();
  flashsim::Disk& disk = station->disk(0);
  ClearAttention(*station);
  auto read = [&](uint32_t lba) { return flashsim::testing::Send(disk, flashsim::testing::Rw10(0x28, lba, 1), flashsim::testing::kIn, 512); };
  const uint32_t start = GetLe32(read(0).data.data() + 0x1C6);
  const uint32_t fat = start + GetLe16(read(start).data.data() + 0x0E);  // behind the reserved sectors
  const std::vector<uint8_t> first = read(fat).data;
  ASSERT_EQ(first[0], 0xF8);

  struct Step {
    const char* what;
    uint32_t bits;  // more, on top of the last step's
    int result;
  } steps[] = {{"four bits a sector: mended", 4, 0}, {"40 bits a sector: unrecovered", 36, settings::rc::kFinalFileSystem}};
  std::vector<uint8_t> cells = first;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int edited = EditSectorsHolding(disk.NandFile(0), disk.config().geometry, cells, step.bits);
    EXPECT_GE(edited, 2) << "the first sector of both FATs";
    for (uint32_t k = 0; k < step.bits; ++k) {
      const uint32_t q = k * 101 % (512 * 8);
      cells[q / 8] ^= static_cast<uint8_t>(0x80 >> (q % 8));
    }
    Rec().result = 0;
    EXPECT_EQ(RunT2Check(Rec()), step.result) << Log();
    ClearAttention(*station);
    EXPECT_EQ(read(fat).result.sense, step.result == 0 ? flashsim::sense::kNone : flashsim::sense::kUnrecoveredRead);
  }
}

using testfiles::FindTool;
using testfiles::RunTool;
using testfiles::ToolRun;

// The LBA image a good run leaves is a partitioned disk to sfdisk, and its volume is clean to
// fsck.fat.
TEST_F(PortFlowTest, ProducedDiskPassesOutsideTools) {
  const std::string sfdisk = FindTool("sfdisk"), fsck = FindTool("fsck.fat");
  const std::string mtype = FindTool("mtype");
  if (sfdisk.empty() || fsck.empty() || mtype.empty()) {
    GTEST_SKIP() << "sfdisk, fsck.fat and mtools are needed (scripts/setup installs them)";
  }
  // a file tree for the public area, copied onto the disk through its controller
  fs::create_directories(folder_.path() / "tree" / "docs");
  testfiles::WriteFile(folder_.path() / "tree" / "docs" / "readme.txt", "words on the flash");
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 23);
  testfiles::WriteFile(folder_.path() / "tree" / "big.bin", big);
  // a disk of each engine family, the 0xA ones running the controller code their format installed;
  // small flashes, since the outside tools judge the whole exported image
  const std::string small = "blocks = " + std::to_string(kSmallBlocks) + "\n";
  for (const std::string& disk : {std::string(kDisk91Head) + small, std::string(kDiskA2), std::string(kDiskA4),
                                  std::string(kDiskB1Head) + small}) {
    SCOPED_TRACE(disk.substr(0, 11));
    scope.reset();
    diskTable.Close();
    station.reset();
    fs::remove_all(folder_.path() / "disk1");
    Start(DiskSection(1, disk));
    settingFile_.mp.PublicCopyFolder = "tree";
    const settings::LoadedSettings own = WithMpProgram();
    if (disk.starts_with(kDiskB1Head)) Rec().settings = &own;
    RunPorts();
    ASSERT_EQ(Rec().result, 0) << Log();

    // what a host reads of the disk, through the controller's mapping into the flash
    const fs::path image = folder_.path() / "export.img";
    std::string why;
    ASSERT_TRUE(station->disk(0).ExportLunImage(image, &why)) << why;
    const ToolRun dump = RunTool(sfdisk + " -d '" + image.string() + "'");
    ASSERT_EQ(dump.status, 0) << dump.output;
    const std::vector<uint8_t> mbr = flashsim::testing::ReadFileBytes(image, 0, 512);
    const uint32_t start = GetLe32(mbr.data() + 454), size = GetLe32(mbr.data() + 458);
    ASSERT_GT(size, 0u);
    EXPECT_NE(dump.output.find(FormatText("start=%12u, size=%12u, type=%x", {start, size, mbr[450]})), std::string::npos)
        << dump.output;
    EXPECT_LE(uint64_t{start} + size, Rec().capacity);

    const fs::path copy = folder_.path() / "volume.img";
    ASSERT_TRUE(flashsim::testing::CopyFileRange(image, uint64_t{start} * 512, uint64_t{size} * 512, copy));
    const ToolRun check = RunTool(fsck + " -n -v '" + copy.string() + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    for (const auto& [name, content] : {std::pair<std::string, std::string>{"::/docs/readme.txt", "words on the flash"},
                                        std::pair<std::string, std::string>{"::/big.bin", big}}) {
      const ToolRun file = RunTool("MTOOLS_SKIP_CHECK=1 " + mtype + " -i '" + copy.string() + "' " + name);
      EXPECT_EQ(file.status, 0) << file.output;
      EXPECT_TRUE(file.output == content) << name << ": " << file.output.substr(0, 200);
    }

    // unplugged and plugged again, the controller finds every byte where it was
    station->Unplug(0);
    station->Plug(0);
    const fs::path again = folder_.path() / "again.img";
    ASSERT_TRUE(station->disk(0).ExportLunImage(again, &why)) << why;
    const ToolRun same = RunTool("cmp '" + image.string() + "' '" + again.string() + "'");
    EXPECT_EQ(same.status, 0) << same.output;
  }
}

// The tools a check of a produced disk's volume needs: fsck.fat and mtools.
bool HaveVolumeTools() {
  return !FindTool("fsck.fat").empty() && !FindTool("mcopy").empty() && !FindTool("mmd").empty() &&
         !FindTool("mtype").empty();
}

// A disk the run produced takes files from a host: written through its controller into the
// tables its format laid out, they are there after a re-plug, in a volume fsck.fat finds clean.
void PortFlowTest::ExpectHoldsFilesWrittenAfterTheRun(const std::string& disk) {
  const std::string fsck = FindTool("fsck.fat"), mcopy = FindTool("mcopy"), mmd = FindTool("mmd"),
                    mtype = FindTool("mtype");
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 23);
  testfiles::WriteFile(folder_.path() / "big.bin", big);
  testfiles::WriteFile(folder_.path() / "readme.txt", "words on the flash");
  const std::pair<std::string, std::string> files[] = {{"::/docs/readme.txt", "words on the flash"}, {"::/big.bin", big}};

  // The FAT volume of an export: its first sector and its size in bytes.
  auto volumeOf = [&](const fs::path& image, uint32_t& start) {
    const std::vector<uint8_t> mbr = flashsim::testing::ReadFileBytes(image, 0, 512);
    start = GetLe32(mbr.data() + 454);
    return uint64_t{GetLe32(mbr.data() + 458)} * 512;
  };
  scope.reset();
  station.reset();
  fs::remove_all(folder_.path() / "disk1");
  Start(DiskSection(1, disk));
  RunPorts();
  ASSERT_EQ(Rec().result, 0) << Log();
  station->Unplug(0);
  station->Plug(0);
  ClearAttention(*station);
  const fs::path image = folder_.path() / "export.img", copy = folder_.path() / "volume.img",
                 after = folder_.path() / "after.img";
  std::string why;
  ASSERT_TRUE(station->disk(0).ExportLunImage(image, &why)) << why;
  uint32_t start = 0;
  const uint64_t size = volumeOf(image, start);
  ASSERT_GT(size, 0u);
  ASSERT_TRUE(flashsim::testing::CopyFileRange(image, uint64_t{start} * 512, size, copy));
  const std::string on = "MTOOLS_SKIP_CHECK=1 ";
  ASSERT_EQ(RunTool(on + mmd + " -i '" + copy.string() + "' ::/docs").status, 0);
  ASSERT_EQ(RunTool(on + mcopy + " -i '" + copy.string() + "' '" + (folder_.path() / "readme.txt").string() +
                    "' ::/docs/readme.txt").status, 0);
  ASSERT_EQ(RunTool(on + mcopy + " -i '" + copy.string() + "' '" + (folder_.path() / "big.bin").string() +
                    "' ::/big.bin").status, 0);
  fs::copy_file(copy, after, fs::copy_options::overwrite_existing);
  // the sectors the host changed go to the disk through its WRITE path
  bool written = true;
  ASSERT_TRUE(flashsim::testing::VisitFileRanges(
      image, uint64_t{start} * 512, after, 0, size,
      [&](uint64_t at, std::span<const uint8_t> was, std::span<const uint8_t> is) {
        for (size_t sector = 0; written && sector < was.size(); sector += 512) {
          if (std::equal(was.begin() + sector, was.begin() + sector + 512, is.begin() + sector)) continue;
          const uint32_t lba = start + static_cast<uint32_t>((at + sector) / 512);
          const std::vector<uint8_t> data(is.begin() + sector, is.begin() + sector + 512);
          const auto cdb = flashsim::testing::Cdb({0x2A, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                                                   static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0, 0, 1});
          written = flashsim::testing::Send(station->disk(0), cdb, flashsim::testing::kOut, 512, data).result.status ==
                    flashsim::kStatusGood;
          EXPECT_TRUE(written) << lba;
        }
      }));
  ASSERT_TRUE(written);

  station->Unplug(0);
  station->Plug(0);
  ASSERT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
  const fs::path again = folder_.path() / "again.img";
  ASSERT_TRUE(station->disk(0).ExportLunImage(again, &why)) << why;
  ASSERT_EQ(volumeOf(again, start), size);
  EXPECT_TRUE(flashsim::testing::SameFileRanges(again, uint64_t{start} * 512, after, 0, size))
      << "the volume reads back as written";
  ASSERT_TRUE(flashsim::testing::CopyFileRange(again, uint64_t{start} * 512, size, copy));
  const ToolRun check = RunTool(fsck + " -n -v '" + copy.string() + "'");
  EXPECT_EQ(check.status, 0) << check.output;
  for (const auto& [name, content] : files) {
    const ToolRun file = RunTool(on + mtype + " -i '" + copy.string() + "' " + name);
    EXPECT_EQ(file.status, 0) << file.output;
    EXPECT_TRUE(file.output == content) << name << ": " << file.output.substr(0, 200);
  }
}

TEST_F(PortFlowTest, Disks7x8xHoldFilesWrittenAfterTheRun) {
  if (!HaveVolumeTools()) GTEST_SKIP() << "fsck.fat and mtools are needed (scripts/setup installs them)";
  for (const Chip7x8x& chip : k7x8xChips) {
    SCOPED_TRACE(Name7x8x(chip));
    ExpectHoldsFilesWrittenAfterTheRun(Disk7x8x(chip, kSmallBlocks));
  }
}

// The plane-group disks of chip codes 0x41 and 0x51, five pairs of groups with two bad planes
// each among their 1,024 blocks of 64 small pages, and a 0x41 disk whose partial groups are
// joined plane to another plane (P01 with P02, two P01 groups, a three-plane group with plane 2
// of another group): through the whole run, the final check included, and holding what a host
// writes afterwards, relinked blocks too.
TEST_F(PortFlowTest, Disks4x5xHoldFilesWrittenAfterTheRun) {
  if (!HaveVolumeTools()) GTEST_SKIP() << "fsck.fat and mtools are needed (scripts/setup installs them)";
  constexpr std::string_view kComplementary =
      "0:42, 0:43, 0:48, 0:49, 0:81, 0:83, 0:88, 0:90, 0:121, 0:122, 0:124, 0:127, 0:162, 0:163, 0:164, 0:165, 0:202, "
      "0:203, 0:208, 0:209";
  constexpr std::string_view kAcrossPlanes =
      "0:42, 0:43, 0:46, 0:47, 0:58, 0:59, 0:49, 0:51, 0:65, 0:67, 0:69, 0:71, 0:120, 0:124, 0:128, 0:132, 0:136, 0:161";
  const std::pair<std::string_view, std::string_view> disks[] = {
      {"0x41", kComplementary}, {"0x51", kComplementary}, {"0x41", kAcrossPlanes}};
  for (const auto& [chip, bad] : disks) {
    SCOPED_TRACE(std::string(chip) + ": " + std::string(bad));
    ExpectHoldsFilesWrittenAfterTheRun("chip = " + std::string(chip) +
                                       "\nflash_id = EC 75 24\nces = 1\nblocks = 1024\npages = 64\npage_size = 512\n"
                                       "bad_blocks = " +
                                       std::string(bad) + "\n");
    EXPECT_TRUE(station->disk(0).FirmwareRunning()) << station->disk(0).Refusal();
  }
}

}  // namespace
}  // namespace zql::mptool
