// One port's flow on emulated older disks, without a window: a pass for each firmware type with
// its log in order and its result in the disk, each failing step with its line, and workers on
// sixteen disks at once ending the run once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mptest/commands.h"
#include "mptest/finalize.h"
#include "mptest/port_worker.h"
#include "flashsim/older_produced.h"
#include "mptest/tests/older_station.h"
#include "platform/bytes.h"
#include "platform/build_values.h"
#include "platform/tests/test_files.h"
#include "settings/password_scramble.h"

namespace zql::mptest {
namespace {

// Two banks of 512 blocks of 16 sectors (flash id 0xE3).
const std::string kSmallBanks = "flash_id = 98 E3 / 98 E3\nces = 2\nblocks = 512\npages = 16\npage_size = 512\n";

std::string FlowDisks(const std::string& chip, int count, const std::string& extra = "") {
  std::string ini;
  for (int n = 1; n <= count; ++n) {
    ini += "[disk" + std::to_string(n) + "]\nchip = " + chip + "\n" + kSmallBanks + "bad_blocks = 0:3, 1:7\n" + extra;
  }
  return ini;
}

class RecordingView : public PortView {
 public:
  void SetStatusText(uint8_t port, const std::string& text) override {
    std::lock_guard lock(mutex);
    texts[port].push_back(text);
    if (onText) onText(text);
  }
  std::function<void(const std::string&)> onText;  // sees every status text as it is shown
  void ShowPicture(uint8_t port, int picture) override {
    std::lock_guard lock(mutex);
    pictures[port] = picture;
  }
  void PostEndOfRun() override { ++endOfRun; }
  std::mutex mutex;
  std::vector<std::string> texts[kDeviceSlots];
  int pictures[kDeviceSlots] = {};
  std::atomic<int> endOfRun{0};
};

class PortFlowTest : public testing::OlderStationTest {
 protected:
  PortRun Run() {
    PortRun run;
    run.layer = layer.get();
    run.settings = &settings;
    run.view = &view;
    run.stop = &stop;
    run.running = &running;
    run.makerVendorId = 0xF0E1;
    run.finalize = [this](WorkerContext& context, uint32_t capacity) {
      return FinalizeDevice(context, capacity, platform::GetRandom(), copy);
    };
    return run;
  }
  int RunPort(uint8_t port) {
    record = TestPortRecord{};
    record.port = port;
    record.log = &log;
    running = static_cast<uint16_t>(1u << port);
    return PortWorker(record, Run());
  }
  // The log's lines without the elapsed time, which the clock decides.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
      const size_t end = log.find("\r\n", at);
      lines.push_back(log.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }

  size_t Erases() const {
    size_t n = 0;
    for (const auto& entry : station->TraceEntries()) n += !entry.cdb.empty() && entry.cdb[0] == 0xF2;
    return n;
  }

  // The "key" folder of a run: KEY.DAT, a long name, a subfolder, and a link out of the folder
  // (never followed). Notices of the copy are recorded.
  const FinalFolderCopy* KeyFolder(const std::string& driveName) {
    namespace fs = std::filesystem;
    const fs::path key = folder_.path() / "key";
    fs::remove_all(key);
    fs::create_directories(key / "SUB");
    std::ofstream(key / "KEY.DAT") << "key data";
    std::ofstream(key / "Long Key Name.txt") << "a long name";
    std::ofstream(key / "SUB" / "INNER.TXT") << std::string(5000, 'i');
    std::ofstream(folder_.path() / "outside.txt") << "outside";
    fs::create_symlink(folder_.path() / "outside.txt", key / "OUTSIDE.TXT");
    keyCopy.source = key;
    keyCopy.driveName = driveName;
    keyCopy.notice = [this](const std::string& text) { notices.push_back(text); };
    return &keyCopy;
  }

  TestSettings settings;
  const FinalFolderCopy* copy = nullptr;
  FinalFolderCopy keyCopy;
  std::vector<std::string> notices;
  RecordingView view;
  std::atomic<bool> stop{false};
  std::atomic<uint16_t> running{0};
  TestPortRecord record;
  std::string log;
};

using mptest_PortFlow = PortFlowTest;

TEST_F(mptest_PortFlow, EachFirmwareTypePassesAndLeavesItsResultInTheDisk) {
  // 512 blocks: zones of 256; bank 0 loses block 3 and its main and copy blocks, bank 1 block 7.
  const uint32_t capacity = (250 + 250 + 250 + 250) * 16;
  struct Case {
    const char* chip;
    std::string extra;
  };
  // A disk whose FF 02 fails reads as firmware type 0: none of the types' own steps, still a pass.
  const Case cases[] = {{"0x12", ""}, {"0x13", ""}, {"0x21", ""}, {"0x22", ""}, {"0x23", ""}, {"0x24", ""},
                        {"0x22", "fail_command = FF 02\n"}};
  settings.vendorName = "ZQL";
  settings.productName = "FLASH DISK";
  for (const Case& c : cases) {
    const std::string chip = c.chip;
    SCOPED_TRACE(chip + " " + c.extra);
    Start(FlowDisks(chip, 1, c.extra));
    log.clear();
    view.endOfRun = 0;
    notices.clear();
    copy = KeyFolder("E:");
    settings.test = chip == "0x23";  // one type through the block test
    station->ClearTrace();
    EXPECT_EQ(RunPort(0), 1) << log;
    if (!c.extra.empty()) {
      size_t sent = 0;
      for (const auto& entry : station->TraceEntries()) sent += entry.cdb.size() > 1 && entry.cdb[0] == 0xFF && entry.cdb[1] == 0x02;
      EXPECT_GT(sent, 0u) << "the failing command was asked";
    }
    if (!settings.test) {
      // A fresh disk's blocks are erased or factory-bad: only the verify blocks are erased, and the
      // CIS block once more when the finalisation records the reserve in it.
      EXPECT_EQ(Erases(), 3u);
    }
    EXPECT_EQ(record.result, 0);
    const std::vector<std::string> want = {
        "Device 1",
        "Flash Bank 1 : ID 0xe3, Good Blocks 511, Bad Blocks 1",
        "Flash Bank 2 : ID 0xe3, Good Blocks 511, Bad Blocks 1",
        "E:",
        "Elasped Time: 00 hr, 00 min, 00 secs",
        "Total Capacity: " + std::to_string(capacity) + " sectors, " + std::to_string(capacity * 512ull) + " bytes",
    };
    EXPECT_EQ(Lines(), want);
    EXPECT_EQ(record.goodBlocks[0], 511);
    EXPECT_EQ(record.badBlocks[1], 1);
    EXPECT_EQ(view.pictures[0], kPicturePassed);
    EXPECT_EQ(view.texts[0].back(), "8.0 MB");
    EXPECT_EQ(view.endOfRun, 1);
    EXPECT_EQ(running, 0);
    const auto state = station->disk(0).State();
    EXPECT_EQ(state.deviceStatus, 0x40);
    EXPECT_EQ(state.lamp[1], 0);

    // A re-plugged disk boots from its CIS to the same capacity.
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);
    auto reply = flashsim::testing::Send(station->disk(0), flashsim::testing::Cdb({0x25}), flashsim::testing::kIn, 8);
    EXPECT_EQ(GetBe32(reply.data.data()) + 1, capacity);
    auto inquiry = flashsim::testing::Send(station->disk(0), flashsim::testing::Cdb({0x12, 0, 0, 0, 36}),
                                           flashsim::testing::kIn, 36);
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 36), "ZQL     FLASH DISK      1.00");
    // The link out of the key folder was left out, and the window was told.
    EXPECT_EQ(notices.size(), 1u);

    // A disk produced here runs again: its old CIS block is wiped first, its blocks kept.
    log.clear();
    EXPECT_EQ(RunPort(0), 1) << log;
    EXPECT_EQ(record.goodBlocks[0], 511);
    TearDown();
  }
}

TEST_F(mptest_PortFlow, EachFailingStepEndsThePortWithItsLine) {
  struct Case {
    const char* what;
    std::string ini;
    uint8_t port;
    uint16_t boundary;
    bool stopped;
    std::string line;
  };
  const Case cases[] = {
      {"no disk on the port", FlowDisks("0x22", 1), 1, 0, false, "Device 2 is not connected."},
      {"write-protected", FlowDisks("0x22", 1, "write_protect = 1\n"), 0, 0, false, "Error: write-protected "},
      {"stopped", FlowDisks("0x22", 1), 0, 0, true, "Error: process terminated."},
      // Bank 2's first usable block cannot hold the verify page's bytes.
      {"verify", FlowDisks("0x22", 1, "stuck_bit = 1:0\n"), 0, 0, false, "Error: flash Error."},
      // The main block passes page 0 but loses a map sector.
      {"CIS block", FlowDisks("0x22", 1, "stuck_bit = 0:0\n"), 0, 0, false, "Error: can not create CIS block."},
      // Five banks of 16-sector blocks: the maps would run past the CIS block; nothing is scanned.
      {"layout", "[disk1]\nchip = 0x22\nflash_id = 98 E3 / 98 E3 / 98 E3 / 98 E3 / 98 E3\nces = 5\nblocks = 512\n"
                 "pages = 16\npage_size = 512\n", 0, 0, false, "Error: can not create CIS block."},
      {"boundary", FlowDisks("0x22", 1), 0, 82, false, "Error: Boundary Check is failed.(16400:16000)"},
      {"capacity", FlowDisks("0x22", 1, "fail_command = 25\n"), 0, 0, false, "Error: can not read the capacity."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.ini);
    log.clear();
    view.endOfRun = 0;
    settings.boundaryCheck = c.boundary;
    stop = c.stopped;
    EXPECT_EQ(RunPort(c.port), 0);
    EXPECT_EQ(record.result, 1);
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines().back(), c.line) << log;
    EXPECT_EQ(view.pictures[c.port], kPictureFailed);
    EXPECT_EQ(view.texts[c.port].back(), "ERROR");
    EXPECT_EQ(view.endOfRun, 1);
    if (std::string(c.what) == "layout") {
      EXPECT_EQ(Lines().size(), 2u) << "no bank line: nothing scanned";
    }
    if (std::string(c.what) == "verify") {
      // The failing bank, then every bank's counts from the map, then the error.
      const std::vector<std::string> want = {
          "Device 1",
          "Flash Bank 2 : found error while verifying flash.",
          "Flash Bank 1 : ID 0xe3, Good Blocks 511, Bad Blocks 1",
          "Flash Bank 2 : ID 0xe3, Good Blocks 511, Bad Blocks 1",
          "Error: flash Error.",
      };
      EXPECT_EQ(Lines(), want);
    }
    if (c.port == 0) {
      EXPECT_EQ(station->disk(0).State().deviceStatus, 0x80);
      EXPECT_EQ(station->disk(0).State().lamp[1], 1);
    }
    TearDown();
  }
}

// Stop pressed while the scan or the block test runs: the worker looks at the flag before the
// next block, shows no further progress and ends the port.
TEST_F(mptest_PortFlow, AStopDuringTheScanOrTheTestEndsThePort) {
  struct Case {
    bool test;
    std::string at;  // the status text on which Stop is pressed
  };
  const Case cases[] = {{false, "Scan Block\nBank 2\n  32// 512"}, {true, "Test 1\nBank 1\n  48// 512"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    Start(FlowDisks("0x23", 1));
    log.clear();
    view.texts[0].clear();
    settings.test = c.test;
    stop = false;
    view.onText = [&](const std::string& text) {
      if (text == c.at) stop = true;
    };
    EXPECT_EQ(RunPort(0), 0);
    view.onText = nullptr;
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines().back(), "Error: process terminated.");
    const auto& texts = view.texts[0];
    const auto at = std::find(texts.begin(), texts.end(), c.at);
    ASSERT_NE(at, texts.end());
    EXPECT_EQ(std::vector<std::string>(at + 1, texts.end()), std::vector<std::string>{"ERROR"});
    EXPECT_EQ(station->disk(0).State().deviceStatus, 0x80);
    TearDown();
  }
  stop = false;
}

// The scan reads each block's first page and sends what its class asks: F1 for data without a
// spare area, F2 for a page this system wrote or a record left in an erased page, nothing for an
// erased or factory-bad block; the map keeps the usable ones.
TEST_F(mptest_PortFlow, TheScanSendsEachPageClassItsCommand) {
  Start(FlowDisks("0x22", 1));
  const drive::DiskLink disk = Link();
  auto page = [](uint8_t data, std::vector<uint8_t> spare) {
    std::vector<uint8_t> p(kPageBytes, 0xFF);
    std::fill_n(p.begin(), 512, data);
    std::copy(spare.begin(), spare.end(), p.begin() + 512);
    return p;
  };
  const std::vector<uint8_t> ff(16, 0xFF);
  std::vector<uint8_t> firmwareRecord = ff;  // a firmware's record in spare bytes 6..15
  firmwareRecord[6] = 0xD5;
  struct Case {
    uint32_t block;
    std::vector<uint8_t> first;
    bool usable;
    uint8_t command;  // 0: none
  };
  const Case cases[] = {
      {10, page(0x5A, ff), false, 0xF1},
      {11, page(0x12, {'U', 'S', 'B', 'C', 0, 0, 0, 0}), true, 0xF2},
      {12, page(0xFF, firmwareRecord), true, 0xF2},
      {13, page(0x5A, firmwareRecord), true, 0xF2},
      {14, page(0xFF, ff), true, 0},
      {3, {}, false, 0},  // factory-bad
  };
  ASSERT_TRUE(CmdSelectBank(disk, 0));
  for (const Case& c : cases) {
    if (c.first.empty()) continue;
    ASSERT_TRUE(CmdWritePage(disk, c.block * 16, c.first.data()));
  }
  BadBlockMap map;
  std::string summary;
  WorkerContext context(disk);
  context.bankCount = 2;
  context.settings = &settings;
  context.map = &map;
  context.log = &log;
  context.summary = &summary;
  TestPortRecord port;
  station->ClearTrace();
  ASSERT_TRUE(ScanBlocks(context, port, Run()));
  std::map<uint32_t, uint8_t> sent;  // bank 0 only: the trace ends at the first bank switch
  for (const auto& entry : station->TraceEntries()) {
    if (entry.cdb.size() < 5) continue;
    if (entry.cdb[0] == 0xFB && entry.cdb[1] != 0) break;
    if (entry.cdb[0] == 0xF1 || entry.cdb[0] == 0xF2) sent[entry.cdb[2] | entry.cdb[3] << 8 | entry.cdb[4] << 16] = entry.cdb[0];
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(map.Usable(0, c.block), c.usable);
    const auto it = sent.find(c.block * 16);
    EXPECT_EQ(it == sent.end() ? 0 : it->second, c.command);
  }
  EXPECT_EQ(sent.size(), 4u) << "no command for any other block";
  EXPECT_EQ(port.goodBlocks[0], 512 - 2);
  EXPECT_EQ(port.badBlocks[0], 2);
  // The mark is in the cells: spare bytes 0..5 of block 10 programmed to zero.
  const std::vector<uint8_t> marked = RawSector(0, 10 * 16);
  ASSERT_EQ(marked.size(), kPageBytes);
  EXPECT_TRUE(std::all_of(marked.begin() + 512, marked.begin() + 518, [](uint8_t b) { return b == 0; }));
}

TEST_F(mptest_PortFlow, APortWithoutFinalisationFails) {
  Start(FlowDisks("0x22", 1));
  record = TestPortRecord{};
  record.log = &log;
  running = 1;
  PortRun run = Run();
  run.finalize = nullptr;
  EXPECT_EQ(PortWorker(record, run), 0);
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back(), "Error: no finalisation step.");
  EXPECT_EQ(station->disk(0).State().deviceStatus, 0x80);
}

// Each command of the finalisation failing on a disk whose flow got as far as its CIS block.
TEST_F(mptest_PortFlow, AFailedFinalisationCommandFailsWithItsLine) {
  struct Case {
    std::vector<uint8_t> command;
    uint32_t capacity;
    std::string line;
  };
  const Case cases[] = {
      {{}, 1000, "Error: the capacity holds no volume."},
      {{0x00}, 16000, "Error: can not build FAT."},       // TEST UNIT READY
      {{0x2A}, 16000, "Error: can not build FAT."},       // WRITE(10)
      {{0xFE}, 16000, "Error: can not set the device mode."},
      {{0xC3}, 16000, "Error: can not update CIS block."},
      {{0xFA}, 16000, "Error: can not update CIS block."},  // reading the block
      {{0xF2}, 16000, "Error: can not update CIS block."},  // erasing it
      {{0xE9}, 16000, "Error: can not update CIS block."},  // writing a page back
      {{0xC4}, 16000, "Error: can not update CIS block."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " " + (c.command.empty() ? std::string("-") : std::to_string(c.command[0])));
    Start(FlowDisks("0x22", 1));
    PortRun run = Run();
    run.finalize = [](WorkerContext&, uint32_t) { return true; };
    record = TestPortRecord{};
    record.log = &log;
    running = 1;
    ASSERT_EQ(PortWorker(record, run), 1) << log;
    log.clear();
    station->SetFailCommand(0, c.command);
    WorkerContext context(Link());
    context.log = &log;
    context.firmwareType = 0x22;
    EXPECT_FALSE(FinalizeDevice(context, c.capacity, platform::GetRandom()));
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines().back(), c.line);
    station->SetFailCommand(0, {});
    TearDown();
  }
}

// The finalisation's own failures through a whole port run: the secure block's hint page lost
// by the flash, and the fresh volume unreadable for the key folder's copy, each end the port
// failed with its line, LED on and the failure tag; a key folder that is not there is only a
// notice beside a passed disk.
TEST_F(mptest_PortFlow, TheFinalisationsFailuresEndThePortAndAMissingKeyFolderDoesNot) {
  struct Case {
    const char* what;
    std::string extra;
    bool keyFolder;
    std::string line;  // empty: passes
  };
  // 1,024 blocks: the secure block is block 768 of bank 0.
  const std::string disk = "[disk1]\nchip = 0x22\nflash_id = 98 73\nces = 1\nblocks = 1024\npages = 32\n"
                           "page_size = 512\n";
  const Case cases[] = {
      // The hint page's first byte ('H') has bit 0 clear: the stuck cell loses it.
      {"secure block", "stuck_bit = 0:768\n", false, "Error: can not write the secure block."},
      {"volume unreadable", "fail_command = 28\n", true, "Error: can not copy the key folder."},
      {"no key folder", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(disk + c.extra);
    log.clear();
    notices.clear();
    copy = KeyFolder("E:");
    if (!c.keyFolder) std::filesystem::remove_all(keyCopy.source);
    EXPECT_EQ(RunPort(0), c.line.empty() ? 1 : 0) << log;
    ASSERT_FALSE(Lines().empty());
    const auto state = station->disk(0).State();
    if (c.line.empty()) {
      EXPECT_EQ(Lines().back().rfind("Total Capacity:", 0), 0u) << log;
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_NE(notices[0].find("is not there"), std::string::npos) << notices[0];
      EXPECT_EQ(state.deviceStatus, 0x40);
    } else {
      EXPECT_EQ(Lines().back(), c.line) << log;
      EXPECT_EQ(view.texts[0].back(), "ERROR");
      EXPECT_EQ(state.deviceStatus, 0x80);
      EXPECT_EQ(state.lamp[1], 1);
    }
    TearDown();
  }
}

// From type 34 the secure block holds the transform of the build values' password and the
// scrambled hint, and FF 17 points there; type 19 gets neither (and has no FF 17).
TEST_F(mptest_PortFlow, TheSecureBlockFromType34) {
  for (const char* chip : {"0x13", "0x22", "0x24"}) {
    SCOPED_TRACE(chip);
    const bool secure = std::string(chip) != "0x13";
    // 1024 blocks: the secure block is chosen from block 768 on.
    Start(std::string("[disk1]\nchip = ") + chip +
          "\nflash_id = 98 73\nces = 1\nblocks = 1024\npages = 32\npage_size = 512\nbad_blocks = 0:770\n");
    PortRun run = Run();
    run.finalize = [](WorkerContext&, uint32_t) { return true; };
    record = TestPortRecord{};
    record.log = &log;
    running = 1;
    ASSERT_EQ(PortWorker(record, run), 1) << log;
    station->ClearTrace();
    WorkerContext context(Link());
    context.log = &log;
    context.firmwareType = ReadFirmwareType(Link());
    ASSERT_TRUE(FinalizeDevice(context, 16000, platform::GetRandom())) << log;
    size_t pageWrites = 0;
    for (const auto& entry : station->TraceEntries()) pageWrites += !entry.cdb.empty() && entry.cdb[0] == 0xE9;
    EXPECT_EQ(pageWrites, secure ? 32u + 2u : 32u) << "the CIS block, then the secure and hint pages";

    auto reply = flashsim::testing::Send(station->disk(0), flashsim::testing::Cdb({0xFF, 0x17}),
                                         flashsim::testing::kIn, 4);
    if (!secure) {
      EXPECT_NE(reply.result.status, 0);
      TearDown();
      continue;
    }
    ASSERT_EQ(reply.result.status, 0);
    const uint32_t at = GetLe32(reply.data.data());
    ASSERT_NE(at, 0u);
    ASSERT_NE(at, kNoCisPage);
    const std::vector<uint8_t> page = RawSector(0, at);
    const std::vector<uint8_t> hint = RawSector(0, at + 1);
    ASSERT_EQ(page.size(), kPageBytes);
    ASSERT_EQ(hint.size(), kPageBytes);

    std::array<uint8_t, 20> stored{};
    stored.fill(' ');
    const std::string password = platform::GetBuildValues().GetString("OlderLibrary", "SecurePassword");
    ASSERT_FALSE(password.empty());
    std::copy(password.begin(), password.end(), stored.begin());
    settings::TransformPassword(stored);
    std::vector<uint8_t> want(kPageBytes, 0xFF);
    std::copy_n("USBC", 4, want.begin());
    want[4] = 7;
    want[5] = 0;
    std::copy(stored.begin(), stored.end(), want.begin() + 20);
    std::copy(stored.begin(), stored.end(), want.begin() + 40);
    const uint8_t spare[16] = {'U', 'S', 'B', 'C', 0, 1, 0, 0};
    std::copy(spare, spare + 16, want.begin() + 512);
    EXPECT_EQ(page, want);

    EXPECT_EQ(std::string(hint.begin(), hint.begin() + 4), "HINT");
    std::array<uint8_t, 64> text{};
    std::copy_n(hint.begin() + 4, 64, text.begin());
    settings::UnscrambleHint64(text);
    EXPECT_EQ(std::string(text.begin(), text.begin() + 4),
              platform::GetBuildValues().GetString("OlderLibrary", "SecureHint"));
    EXPECT_TRUE(std::all_of(text.begin() + 4, text.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(hint.begin() + 68, hint.end(), want.begin() + 68)) << "the rest as the secure page";

    // The controller's own transform and scramble judge what the tool stored: after a re-plug the
    // disk is locked, opens with the build values' password and shows that hint.
    std::array<uint8_t, 64> shownHint{};
    const std::string hintText = platform::GetBuildValues().GetString("OlderLibrary", "SecureHint");
    std::copy(hintText.begin(), hintText.end(), shownHint.begin());
    const auto ownHint = flashsim::OlderScrambleHint(shownHint);
    EXPECT_TRUE(std::equal(ownHint.begin(), ownHint.end(), hint.begin() + 4)) << "the hint as the controller scrambles it";
    station->Unplug(0);
    station->Plug(0);
    flashsim::Disk& disk = station->disk(0);
    ASSERT_TRUE(disk.State().olderPassword.set);
    EXPECT_EQ(disk.State().status & 0x40, 0x40) << "locked at power-up";
    std::array<uint8_t, 20> typed{};
    typed.fill(' ');
    std::copy(password.begin(), password.end(), typed.begin());
    std::array<uint8_t, 20> wrong = typed;
    wrong[0] ^= 1;
    auto sendPassword = [&](std::array<uint8_t, 20> bytes) {
      return disk.Execute(flashsim::testing::Cdb({0xFF, 0x05, 0x00, 0x00}), flashsim::DataDirection::Out,
                          bytes.data(), static_cast<uint32_t>(bytes.size()));
    };
    EXPECT_EQ(sendPassword(flashsim::OlderTransformPassword(wrong)).sense, (flashsim::Sense{0x09, 0x09, 0x00}));
    EXPECT_EQ(sendPassword(flashsim::OlderTransformPassword(typed)).sense, flashsim::sense::kNone);
    EXPECT_EQ(disk.State().status & 0x40, 0) << "unlocked";
    TearDown();
  }
}

// After a re-plug the host's image carries one partition at 63 of its width's type, fsck.fat finds
// it clean, mtools lists the key folder's files in it (and not the link out of the folder), and
// the CIS block records the reserve.
TEST_F(mptest_PortFlow, OracleFinalisedDiskShowsACleanVolumeWithTheKeyFiles) {
  using testfiles::FindTool;
  using testfiles::Quote;
  using testfiles::RunTool;
  const std::string fsck = FindTool("fsck.fat");
  const std::string sfdisk = FindTool("sfdisk");
  const std::string mdir = FindTool("mdir");
  const std::string mtype = FindTool("mtype");
  if (fsck.empty() || sfdisk.empty() || mdir.empty() || mtype.empty()) {
    GTEST_SKIP() << "fsck.fat, sfdisk and mtools are needed (scripts/setup installs them)";
  }
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  struct Case {
    const char* what;
    std::string ini;
    uint32_t reserve;
    uint32_t partition;
    int type;
    const char* entries;
  };
  const Case cases[] = {
      // 16000 sectors less the reserve of 1058: 14942, 237 tracks = 3 x 79 (heads 3, 77 cylinders).
      {"FAT12", FlowDisks("0x24", 1), 1058, 3 * 78 * 63 - 63, 1, "12 bit entries"},
      // Two banks of 1,024 blocks of 32 sectors: 64000 less 1160 is 62840 (30 MB), 997 tracks,
      // a prime: heads 2 leave the smallest remainder, 496 cylinders.
      {"FAT16", "[disk1]\nchip = 0x22\nflash_id = 98 73 / 98 73\nces = 2\nblocks = 1024\npages = 32\n"
                "page_size = 512\nbad_blocks = 0:3, 1:7\n", 1160, 2 * 497 * 63 - 63, 4, "16 bit entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.ini);
    log.clear();
    notices.clear();
    copy = KeyFolder("E:");
    ASSERT_EQ(RunPort(0), 1) << log;
    const uint32_t cis = CmdReadCisPageAddress(Link());
    ASSERT_NE(cis, kNoCisPage);
    const std::vector<uint8_t> page0 = RawSector(0, cis);
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);

    const std::filesystem::path image = folder_.path() / "export.img";
    std::string error;
    ASSERT_TRUE(station->disk(0).ExportLunImage(image, &error)) << error;
    const auto dump = RunTool(sfdisk + " --dump " + Quote(image.string()));
    EXPECT_EQ(dump.status, 0) << dump.output;
    std::string squeezed;
    for (char ch : dump.output) {
      if (ch != ' ') squeezed += ch;
    }
    EXPECT_NE(squeezed.find("start=63,size=" + std::to_string(c.partition) + ",type=" + std::to_string(c.type)),
              std::string::npos)
        << dump.output;
    EXPECT_EQ(squeezed.find("start=", squeezed.find("start=") + 1), std::string::npos) << "one partition";

    std::ifstream in(image, std::ios::binary);
    std::vector<char> volume(size_t{c.partition} * 512);
    in.seekg(63 * 512);
    in.read(volume.data(), static_cast<std::streamsize>(volume.size()));
    ASSERT_TRUE(in);
    const std::filesystem::path volumeFile = folder_.path() / "volume.img";
    std::ofstream(volumeFile, std::ios::binary).write(volume.data(), static_cast<std::streamsize>(volume.size()));
    const auto check = RunTool(fsck + " -n -v " + Quote(volumeFile.string()));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find(c.entries), std::string::npos) << check.output;

    const std::string at = " -i " + Quote(image.string() + "@@" + std::to_string(63 * 512));
    const auto listing = RunTool(mdir + at + " -/ -b ::/");
    EXPECT_EQ(listing.status, 0) << listing.output;
    for (const char* file : {"::/KEY.DAT", "::/Long Key Name.txt", "::/SUB/INNER.TXT"}) {
      EXPECT_NE(listing.output.find(file), std::string::npos) << file << "\n" << listing.output;
    }
    EXPECT_EQ(listing.output.find("OUTSIDE"), std::string::npos) << listing.output;
    EXPECT_EQ(RunTool(mtype + at + " ::/KEY.DAT").output, "key data");
    EXPECT_EQ(RunTool(mtype + at + " ::/SUB/INNER.TXT").output, std::string(5000, 'i'));
    EXPECT_EQ(notices.size(), 1u);

    ASSERT_GE(page0.size(), 512u);
    EXPECT_EQ(std::string(page0.begin() + 300, page0.begin() + 304), "USBC");
    EXPECT_EQ(GetLe32(page0.data() + 304), c.reserve);
    EXPECT_EQ(page0[336], 0x66);
    TearDown();
  }
}

// Capacities across the reserve table's steps, the cluster-size table's steps and the FAT12/FAT16
// edge, finalised on one emulated disk: both volumes (at the start and behind the reserve) pass
// fsck.fat, with the partition type, cluster size and width the tables give; at the sizes worked
// through by hand the partition entry and boot sector hold exactly the expected bytes.
TEST_F(mptest_PortFlow, OracleCapacitySweepFinalisesToCleanVolumes) {
  using testfiles::FindTool;
  using testfiles::Quote;
  using testfiles::RunTool;
  const std::string fsck = FindTool("fsck.fat");
  if (fsck.empty()) GTEST_SKIP() << "fsck.fat is needed (scripts/setup installs it)";
  // Five banks of 2,048 blocks of 256 sectors: 2,560,000 sectors.
  Start("[disk1]\nchip = 0x22\nflash_id = 98 DA / 98 DA / 98 DA / 98 DA / 98 DA\nces = 5\nblocks = 2048\n"
        "pages = 256\npage_size = 512\n");
  PortRun run = Run();
  run.finalize = [](WorkerContext&, uint32_t) { return true; };
  record = TestPortRecord{};
  record.log = &log;
  running = 1;
  ASSERT_EQ(PortWorker(record, run), 1) << log;
  uint32_t real = 0;
  ASSERT_TRUE(CmdReadCapacity(Link(), &real));
  ASSERT_EQ(real, 2560000u);

  struct Case {
    uint32_t capacity;
    uint32_t reserve;
    uint8_t type;
    uint8_t sectorsPerCluster;
    const char* width;
    // Worked by hand (empty: not): the partition entry's 16 bytes, the partition's sectors and
    // the sectors of a FAT.
    std::vector<uint8_t> entry;
    uint32_t partition = 0;
    uint16_t fatSectors = 0;
  };
  const Case cases[] = {
      {4000, 1058, 1, 8, "12 bit", {}, 0, 0},
      // 28942 sectors, 459 tracks = 3 x 153: 3 heads, 151 cylinders; 3576 clusters.
      {30000, 1058, 1, 8, "12 bit",
       {0x80, 0x01, 0x01, 0x00, 0x01, 0x02, 0x3F, 0x97, 0x3F, 0, 0, 0, 0xF9, 0x6F, 0, 0}, 28665, 11},
      {32000, 1058, 1, 8, "12 bit", {}, 0, 0},
      {32001, 1160, 1, 8, "12 bit", {}, 0, 0},
      // 16 MB, yet 4064 clusters of 8 sectors: hosts read FAT12, so that is what is written.
      {33960, 1160, 1, 8, "12 bit", {}, 0, 0},
      {35000, 1160, 4, 8, "16 bit", {}, 0, 0},
      // 62840 sectors, 997 tracks (a prime): 2 heads, 496 cylinders.
      {64000, 1160, 4, 8, "16 bit",
       {0x80, 0x01, 0x01, 0x00, 0x04, 0x01, 0x7F, 0xF0, 0x3F, 0, 0, 0, 0x5F, 0xF4, 0, 0}, 62559, 31},
      {68000, 1284, 6, 2, "16 bit", {}, 0, 0},
      // 126716 sectors, 2011 tracks (a prime): 2 heads, 1003 cylinders; the total in the 32-bit field.
      {128000, 1284, 6, 2, "16 bit",
       {0x80, 0x01, 0x01, 0x00, 0x06, 0x01, 0xFF, 0xEB, 0x3F, 0, 0, 0, 0xE9, 0xED, 0x01, 0}, 126441, 247},
      {133000, 1534, 6, 4, "16 bit", {}, 0, 0},
      {300000, 1600, 6, 8, "16 bit", {}, 0, 0},
      {530000, 1700, 6, 16, "16 bit", {}, 0, 0},
      {1100000, 1800, 6, 32, "16 bit", {}, 0, 0},
      {2200000, 1800, 6, 64, "16 bit", {}, 0, 0},
  };
  const std::filesystem::path volumeFile = folder_.path() / "volume.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    WorkerContext context(Link());
    context.log = &log;
    context.firmwareType = 0x22;
    ASSERT_TRUE(FinalizeDevice(context, c.capacity, platform::GetRandom())) << log;
    for (uint32_t base : {0u, c.reserve}) {
      SCOPED_TRACE(base);
      std::vector<uint8_t> mbr(512);
      ASSERT_TRUE(CmdRead10(Link(), base, 1, mbr.data()));
      const uint8_t* entry = mbr.data() + 446;
      EXPECT_EQ(entry[4], c.type);
      EXPECT_EQ(GetLe32(entry + 8), 63u);
      const uint32_t partition = GetLe32(entry + 12);
      EXPECT_LE(partition + 63ull, c.capacity - c.reserve);
      EXPECT_EQ(mbr[510], 0x55);
      EXPECT_EQ(mbr[511], 0xAA);
      std::vector<uint8_t> boot(512);
      ASSERT_TRUE(CmdRead10(Link(), base + 63, 1, boot.data()));
      EXPECT_EQ(boot[13], c.sectorsPerCluster);
      const uint16_t fatSectors = GetLe16(boot.data() + 22);
      if (!c.entry.empty()) {
        EXPECT_EQ(std::vector<uint8_t>(entry, entry + 16), c.entry);
        std::vector<uint8_t> want(62, 0);
        const uint8_t jump[5] = {0xEB, 0x00, 0x90, 0xCD, 0x18};
        std::copy(jump, jump + 5, want.begin());
        std::copy(boot.begin() + 5, boot.begin() + 11, want.begin() + 5);  // the OEM name's tail: ours
        PutLe16(want.data() + 11, 512);
        want[13] = c.sectorsPerCluster;
        PutLe16(want.data() + 14, 1);
        want[16] = 2;
        PutLe16(want.data() + 17, 512);
        if (c.partition < 65536) {
          PutLe16(want.data() + 19, static_cast<uint16_t>(c.partition));
        } else {
          PutLe32(want.data() + 32, c.partition);
        }
        want[21] = 0xF8;
        PutLe16(want.data() + 22, c.fatSectors);
        PutLe16(want.data() + 24, 63);
        PutLe16(want.data() + 26, 32);
        PutLe32(want.data() + 28, 63);
        want[36] = 0x80;
        want[38] = 0x29;
        std::copy(boot.begin() + 39, boot.begin() + 43, want.begin() + 39);  // the serial: random
        std::memcpy(want.data() + 43, "NO NAME    ", 11);
        std::memcpy(want.data() + 54, c.width[0] == '1' && c.width[1] == '2' ? "FAT12   " : "FAT16   ", 8);
        EXPECT_EQ(std::vector<uint8_t>(boot.begin(), boot.begin() + 62), want);
        // The first copy, one track earlier, reaches the same FATs.
        std::vector<uint8_t> first(512);
        ASSERT_TRUE(CmdRead10(Link(), base + 32, 1, first.data()));
        PutLe16(want.data() + 14, 32);
        PutLe16(want.data() + 24, 32);
        PutLe32(want.data() + 28, 32);
        EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 62), want);
      }
      // fsck.fat reads the boot sector, both FATs and the root directory; the free data area's
      // bytes are no part of the volume's state, so the rest of the file stays a hole.
      const uint32_t meta = 1 + 2u * fatSectors + 32;
      std::vector<uint8_t> head(size_t{meta} * 512);
      for (uint32_t done = 0; done < meta;) {
        const uint32_t n = std::min<uint32_t>(64, meta - done);
        ASSERT_TRUE(CmdRead10(Link(), base + 63 + done, static_cast<uint16_t>(n), head.data() + size_t{done} * 512));
        done += n;
      }
      std::filesystem::remove(volumeFile);
      std::ofstream(volumeFile, std::ios::binary).write(reinterpret_cast<const char*>(head.data()),
                                                         static_cast<std::streamsize>(head.size()));
      std::filesystem::resize_file(volumeFile, uint64_t{partition} * 512);
      const auto check = RunTool(fsck + " -n -v " + Quote(volumeFile.string()));
      EXPECT_EQ(check.status, 0) << check.output;
      EXPECT_NE(check.output.find(std::string(c.width) + " entries"), std::string::npos) << check.output;
      EXPECT_NE(check.output.find(std::to_string(c.sectorsPerCluster * 512) + " bytes per cluster"), std::string::npos)
          << check.output;
    }
  }
  std::filesystem::remove(volumeFile);
}

// The check-only flow on a disk produced here, each case with one fault: the settings disagree
// with the disk, the disk is not produced, its volume is gone or its switch is on.
TEST_F(mptest_PortFlow, CheckOnlyReachesEveryMessage) {
  struct Case {
    const char* what;
    std::function<void(TestSettings&)> settingsChange;
    std::function<void(flashsim::Station&, drive::DiskLink)> diskChange;
    bool produce;
    uint8_t port;
    std::string line;  // empty: passes
    std::string text;  // the port's last status text
  };
  const auto none = [](TestSettings&) {};
  const auto untouched = [](flashsim::Station&, drive::DiskLink) {};
  const Case cases[] = {
      {"produced here", none, untouched, true, 0, "", "8.0 MB\r\nnon W.P\r\n"},
      {"write-protected", none, [](flashsim::Station& station, drive::DiskLink) { station.disk(0).SetWriteProtectSwitch(true); }, true, 0,
       "Error: write-protected ", "8.0 MB\r\nW.P\r\n"},
      {"not connected", none, untouched, true, 1, "Error: no flash", "ERROR"},
      {"not produced", none, untouched, false, 0, "Error: cis Information Block is not found.", "ERROR"},
      {"vid", [](TestSettings& s) { s.vid = 0x1235; }, untouched, true, 0, "Error: Wrong VID and PID.", "ERROR"},
      {"pid", [](TestSettings& s) { s.pid = 0x5679; }, untouched, true, 0, "Error: Wrong VID and PID.", "ERROR"},
      {"vendor longer on the disk", [](TestSettings& s) { s.vendorName = "ZQ"; }, untouched, true, 0,
       "Error: Wrong Vendor String.", "ERROR"},
      {"product", [](TestSettings& s) { s.productName = "FLASH"; }, untouched, true, 0,
       "Error: Wrong Product String.", "ERROR"},
      {"boundary", [](TestSettings& s) { s.boundaryCheck = 82; }, untouched, true, 0,
       "Error: Boundary Check is failed.(16400:16000)", "ERROR"},
      {"clip", [](TestSettings& s) { s.boundaryClip = 79; }, untouched, true, 0,
       "Error: Boundary Clip is failed.(15800:16000)", "ERROR"},
      {"boot sector gone",
       none,
       [](flashsim::Station&, drive::DiskLink disk) {
         std::vector<uint8_t> zeros(512);
         ASSERT_TRUE(CmdWrite10(disk, 63, 1, zeros.data()));
       },
       true, 0, "Error: Wrong FAT", "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(FlowDisks("0x22", 1));
    settings = TestSettings{};
    settings.vid = 0x1234;
    settings.pid = 0x5678;
    settings.vendorName = "ZQL";
    settings.productName = "FLASH DISK";
    if (c.produce) {
      ASSERT_EQ(RunPort(0), 1) << log;
    }
    c.diskChange(*station, Link());
    c.settingsChange(settings);
    log.clear();
    view.endOfRun = 0;
    record = TestPortRecord{};
    record.port = c.port;
    record.log = &log;
    running = static_cast<uint16_t>(1u << c.port);
    station->ClearTrace();
    EXPECT_EQ(CheckOnlyWorker(record, Run()), c.line.empty() ? 1 : 0) << log;
    for (const auto& entry : station->TraceEntries()) {
      ASSERT_FALSE(entry.cdb.empty());
      for (uint8_t write : {0xE9, 0xF1, 0xF2, 0xF6, 0xF8, 0x2A}) EXPECT_NE(entry.cdb[0], write) << "nothing written";
    }
    const std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Device " + std::to_string(c.port + 1));
    if (c.line.empty()) {
      EXPECT_EQ(lines.back().rfind("Elasped Time:", 0), 0u) << log;
      EXPECT_EQ(view.pictures[c.port], kPicturePassed);
    } else {
      EXPECT_EQ(lines.back(), c.line);
      EXPECT_EQ(view.pictures[c.port], kPictureFailed);
    }
    EXPECT_EQ(view.texts[c.port].back(), c.text);
    EXPECT_EQ(view.endOfRun, 1);
    EXPECT_EQ(running, 0);
    TearDown();
  }
}

TEST_F(mptest_PortFlow, WorkersOnSixteenDisksEndTheRunOnce) {
  constexpr int kDisks = 16;
  Start(FlowDisks("0x22", kDisks));
  std::vector<TestPortRecord> records(kDisks);
  std::vector<std::string> logs(kDisks);
  running = static_cast<uint16_t>((1u << kDisks) - 1);
  const PortRun run = Run();
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int p = 0; p < kDisks; ++p) {
    records[p].port = static_cast<uint8_t>(p);
    records[p].log = &logs[p];
    threads.emplace_back([&, p] { passed += PortWorker(records[p], run); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, kDisks);
  EXPECT_EQ(view.endOfRun, 1);
  EXPECT_EQ(running, 0);
}

}  // namespace
}  // namespace zql::mptest
