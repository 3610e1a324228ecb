// The run control on an emulated station with workers that only report: the disks-under-test
// limit, the counters and logs of a run, a stopped run, the loop test and the re-mapping of the
// port boxes when a disk is unplugged and plugged in again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "drive/tests/station_services.h"
#include "drive/usb_disk_table.h"
#include "flashsim/station_aspi.h"
#include "flashsim/station_storage.h"
#include "flashsim/station_usb.h"
#include "flashsim/tests/station_fixture.h"
#include "mptool/app/run_control.h"
#include "mptool/port/cis_programming.h"
#include "mptool/settings.h"
#include "platform/aspi.h"
#include "platform/device_events.h"
#include "platform/network.h"
#include "platform/profile.h"
#include "platform/storage.h"
#include "platform/usb_topology.h"

namespace zql::mptool {
namespace {

using testfiles::ReadFile;

// The window as the run control sees it, recorded.
class RecordingView : public RunView {
 public:
  void SetStatus(const std::string& text, uint32_t) override { status.push_back(text); }
  void EnableRunControls(bool enabled) override { controlsEnabled = enabled; }
  void EnableStart(bool enabled) override { startEnabled = enabled; }
  void ResetPortBoxes() override {
    boxes.clear();
    ++resets;
  }
  void SetPortBoxText(uint32_t port, const std::string& text) override { boxes[port] = text; }
  void ClearPortPicture(uint32_t port) override { clearedPictures.push_back(port); }
  void ShowRunPicture(int bitmapId) override { runPicture = bitmapId; }
  void ShowCounters(const CounterDisplay& display) override { counts = display.counts; }
  void ShowRunTime(const std::string& text) override { runTime = text; }
  void PlayEndSound(bool allPassed) override { sounds.push_back(allPassed); }
  void StartProgress() override { ++progressStarts; }
  void SetProgress(int position) override { progress = position; }
  void ScheduleStart(uint32_t delayMs) override { scheduled.push_back(delayMs); }

  std::vector<std::string> status;
  bool controlsEnabled = true;
  bool startEnabled = false;
  int resets = 0;
  std::map<uint32_t, std::string> boxes;
  std::vector<uint32_t> clearedPictures;
  int runPicture = -1;
  std::string counts;
  std::string runTime;
  std::vector<bool> sounds;
  int progressStarts = 0;
  int progress = -1;
  std::vector<uint32_t> scheduled;
};

// The ports' window: waits for the end-of-run post without sleeping.
class EndOfRunWindow : public PortWindow {
 public:
  void SetText(int, const std::string&) override {}
  void ShowPicture(int, int) override {}
  void PostEndOfRun(int first, int second) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(first, kEndOfRunFirst);
    EXPECT_EQ(second, kEndOfRunSecond);
    ++posts_;
    cv_.notify_all();
  }
  void WaitForPosts(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return posts_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int posts_ = 0;
};

std::string Disks(int n, const std::string& extraOfSecond = "") {
  std::string ini = "[station]\nseed = 1\n";
  for (int i = 1; i <= n; ++i) {
    ini += "[disk" + std::to_string(i) + "]\nchip = 0x91\nflash_id = 98 75\ncapacity = 64\n";
    if (i == 2) ini += extraOfSecond;
  }
  return ini;
}

class RunControlTest : public flashsim::testing::StationTest {
 protected:
  void TearDown() override {
    controller_.reset();
    Ports().window = nullptr;
    drive::testing::ReleaseStation();
    platform::SetDeviceEvents(nullptr);
  }

  void Open(int disks, const std::string& config, RunWorkers workers, int settingMode = 0,
            std::optional<std::filesystem::path> packedFile = std::nullopt) {
    station_ = Make(Disks(disks));
    ASSERT_TRUE(station_);
    drive::testing::ServeFromStation(station_);
    platform::SetDeviceEvents(std::make_shared<flashsim::StationDeviceEvents>(station_));
    platform::SetWindowsClass(5);
    drive::InitUsbDiskTable();

    program_ = folder_.path() / "program";
    std::filesystem::create_directories(program_ / "logs");
    testfiles::WriteFile(program_ / "CFG1.INI", "[INI]\r\nLog_Path=logs\r\n" + config);
    testfiles::WriteFile(program_ / "P.INI", "[OEM]\r\nVID=0x1234\r\nPID=0x5678\r\n");
    SetSettingFiles({program_, program_ / "CFG1.INI", program_ / "P.INI"});
    ASSERT_TRUE(LoadMpSettingFile());
    SetUpPortRecords(&Settings());
    Ports().window = &window_;

    controller_ = std::make_unique<RunController>(view_, std::move(workers));
    RunSetup setup;
    setup.configFile = program_ / "CFG1.INI";
    setup.settingFile = program_ / "P.INI";
    setup.logPlace.logFolder = program_ / "logs";
    setup.logPlace.configFile = setup.configFile;
    setup.settingMode = settingMode;
    setup.logPlace.settingMode = settingMode;
    setup.logPlace.activePackedFile = packedFile;
    controller_->Init(setup);
    controller_->Rescan();
    controller_->MapSlotsToPorts();
  }

  void RunToEnd(const std::string& dut, int runs = 1) {
    ASSERT_TRUE(controller_->Start({dut, false, false}));
    window_.WaitForPosts(runs);
    controller_->EndOfRun();
  }

  std::shared_ptr<flashsim::Station> station_;
  std::filesystem::path program_;
  RecordingView view_;
  EndOfRunWindow window_;
  std::unique_ptr<RunController> controller_;
};

// A worker that passes even ports and fails odd ones with code 12, as a port flow reports.
void ReportingWorker(PortRecord& rec) {
  if (rec.portIndex % 2 == 0) {
    ReportPortResult(rec, 0, 0);
  } else {
    ReportPortResult(rec, 1, 12);
  }
  rec.summaryLine = "line of port " + std::to_string(rec.portIndex + 1);
  FinishPortThread(rec.portIndex);
}

TEST_F(RunControlTest, DisksUnderTestLimitTheWorkersAndTheCounts) {
  std::mutex mu;
  std::vector<int> started;
  Open(4, "[OPERATOR]\r\nLogMode=2\r\nDUTs=16\r\n", {[&](PortRecord& rec) {
         {
           std::lock_guard lock(mu);
           started.push_back(rec.portIndex);
         }
         ReportingWorker(rec);
       }, nullptr});
  EXPECT_EQ(controller_->DeviceCount(), 4);
  EXPECT_EQ(view_.boxes[1], "Disk-E\n(0x91)");

  RunToEnd("3");
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(platform::ReadProfileString("OPERATOR", "DUTs", "", 20, program_ / "CFG1.INI"), "3");
  EXPECT_TRUE(view_.controlsEnabled);
  EXPECT_EQ(view_.runPicture, kFailWordBitmap);
  // The disk left out by the DUT number is not counted (it would count as a pass otherwise).
  EXPECT_EQ(view_.counts, "Test=3\nPass=2\nFail=1");
  EXPECT_EQ(controller_->Counters().runCount, 1u);
  EXPECT_EQ(ReadFile(program_ / "logs" / "DEFECT.log"),
            "\r\nline of port 1\r\nline of port 2\r\nline of port 3");
  EXPECT_EQ(view_.status.back().rfind("Process Done", 0), 0u);
  EXPECT_FALSE(controller_->Running());
  EXPECT_EQ(view_.scheduled.size(), 0u);

  // A smaller second run: the records left out bring no line of the first run.
  RunToEnd("1", 2);
  EXPECT_EQ(ReadFile(program_ / "logs" / "DEFECT.log"),
            "\r\nline of port 1\r\nline of port 2\r\nline of port 3\r\nline of port 1");
}

TEST_F(RunControlTest, StoppedRunShowsStopAndCountsNothing) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Open(2, "[OPERATOR]\r\nLogMode=1\r\n", {[&](PortRecord& rec) {
         std::unique_lock lock(mu);
         cv.wait(lock, [&] { return release; });
         if (!AppStopRequested()) ReportPortResult(rec, 0, 0);
         FinishPortThread(rec.portIndex);
       }, nullptr});
  ASSERT_TRUE(controller_->Start({"16", false, false}));
  EXPECT_FALSE(controller_->Start({"16", false, false}));  // a run in progress
  controller_->Stop();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  window_.WaitForPosts(1);
  controller_->EndOfRun();
  EXPECT_EQ(view_.runPicture, kStopBitmap);
  EXPECT_EQ(view_.counts, "Test=0\nPass=0\nFail=0");
  EXPECT_EQ(controller_->Counters().runCount, 0u);
  // The defect log is still written for a stopped run.
  EXPECT_NE(ReadFile(program_ / "logs" / "DEFECT.log").find("   0    0"), std::string::npos);
  EXPECT_TRUE(view_.controlsEnabled);
}

TEST_F(RunControlTest, LoopTestStartsTheNextRunUntilItsCountIsDone) {
  Open(1, "[ARCHAISM]\r\nTESTER_LOOP_TEST=2\r\n", {ReportingWorker, nullptr});
  RunToEnd("16", 1);
  EXPECT_EQ(view_.scheduled, std::vector<uint32_t>{kLoopStartDelayMs});
  EXPECT_EQ(controller_->LoopCounter(), 1u);
  RunToEnd("16", 2);
  EXPECT_EQ(view_.scheduled.size(), 1u);  // counted down to 0: no third run
  EXPECT_EQ(controller_->LoopCounter(), 2u);
  std::string log = ReadFile(program_ / "logs" / "SAVELOG.log");
  EXPECT_NE(log.find("Count:1   (P:1,F:0)"), std::string::npos) << log;
  EXPECT_NE(log.find("Count:2   (P:2,F:0)"), std::string::npos) << log;
}

TEST_F(RunControlTest, StartWithoutDevicesDoesNothing) {
  Open(1, "", {ReportingWorker, nullptr});
  station_->Unplug(0);
  EXPECT_FALSE(controller_->Start({"16", false, false}));
  EXPECT_TRUE(view_.controlsEnabled);
  EXPECT_EQ(view_.progressStarts, 0);
}

TEST_F(RunControlTest, PackedSettingCountersGoToTheirOwnKey) {
  const std::filesystem::path packed = folder_.path() / "A.KRX";
  testfiles::WriteBytes(packed, {'K', 'R', 'X', 0x44, 0x33, 0x22, 0x11});
  Open(1, "[KRX Database]\r\nKRX11223344=registration\r\n", {ReportingWorker, nullptr}, 5, packed);
  RunToEnd("16");
  const auto config = program_ / "CFG1.INI";
  EXPECT_EQ(platform::ReadProfileString("KRX Database", "KRX11223344", "", 100, config), "registration");
  EXPECT_EQ(platform::ReadProfileString("KRX Database", "KRX11223344_COUNTERS", "", 200, config).substr(0, 6),
            "0    ,");
}

// The stored per-port counters are what the brand record of each port's disk carries.
TEST_F(RunControlTest, StoredPortCountersReachTheBrandRecord) {
  // Before 8 o'clock: no daily roll-over zeroes them.
  platform::SetClock(std::make_shared<platform::FakeClock>(platform::LocalTime{2026, 1, 2, 7, 0, 0, 0, 5}));
  const std::filesystem::path packed = folder_.path() / "A.KRX";
  testfiles::WriteBytes(packed, {'K', 'R', 'X', 0x44, 0x33, 0x22, 0x11});
  Open(1, "[KRX Database]\r\nKRX11223344=registration\r\nKRX11223344_COUNTERS=7    ,12   ,\r\n",
       {ReportingWorker, nullptr}, 5, packed);
  EXPECT_EQ(PortSerialCounter(0), 7);
  EXPECT_EQ(PortSerialCounter(1), 12);
  EXPECT_EQ(PortSerialCounter(2), 0);
}

TEST_F(RunControlTest, UnplugAndPlugRemapThePortBoxes) {
  Open(3, "", {ReportingWorker, nullptr});
  std::vector<uint32_t> events;
  auto id = platform::DeviceEvents().Subscribe([&](const platform::DeviceEvent& e) {
    events.push_back(static_cast<uint32_t>(e.kind));
    controller_->OnDeviceChange(static_cast<uint32_t>(e.kind));
  });
  EXPECT_EQ(view_.boxes[1], "Disk-E\n(0x91)");
  station_->Unplug(1);
  EXPECT_EQ(controller_->DeviceCount(), 2);
  EXPECT_EQ(view_.boxes[1], "");
  EXPECT_EQ(Ports().records[1].handle, kNoPortHandle);
  EXPECT_EQ(view_.status.back(), "2 devices");
  station_->Plug(1);
  EXPECT_EQ(controller_->DeviceCount(), 3);
  EXPECT_NE(Ports().records[1].handle, kNoPortHandle);
  EXPECT_EQ(view_.boxes[1], "Disk-E\n(0x91)");
  EXPECT_TRUE(view_.startEnabled);
  platform::DeviceEvents().Unsubscribe(id);
  EXPECT_FALSE(events.empty());
}

}  // namespace
}  // namespace zql::mptool
