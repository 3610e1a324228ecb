// The run control on an emulated station with workers that only report: the disks-under-test
// limit, the counters and logs of a run, a stopped run, the loop test and the re-mapping of the
// port boxes when a disk is unplugged and plugged in again; and runs a test handler drives over
// a pseudo-terminal: sockets left empty by port alignment, a disk that fails recognition, and
// Starts that cannot run.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <bit>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "mptool/handler_link.h"
#include "mptool/port/cis_programming.h"
#include "mptool/app/program_settings.h"
#include "mptool/tests/refusing_storage.h"
#include "mptool/tests/wait_for.h"
#include "platform/aspi.h"
#include "platform/device_events.h"
#include "platform/linux/serial_linux.h"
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
  void ShowNotice(const std::string& text) override { notices.push_back(text); }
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
  std::vector<std::string> notices;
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
    drive::testing::ReleaseStation();
    platform::SetDeviceEvents(nullptr);
  }

  void Open(int disks, const std::string& config, RunWorkers workers, int settingMode = 0,
            std::optional<std::filesystem::path> packedFile = std::nullopt) {
    OpenStation(Disks(disks), config, std::move(workers), settingMode, std::move(packedFile));
  }

  void OpenStation(const std::string& stationIni, const std::string& config, RunWorkers workers,
                   int settingMode = 0, std::optional<std::filesystem::path> packedFile = std::nullopt) {
    station_ = Make(stationIni);
    ASSERT_TRUE(station_);
    drive::testing::ServeFromStation(station_);
    platform::SetDeviceEvents(std::make_shared<flashsim::StationDeviceEvents>(station_));
    platform::SetWindowsClass(5);

    program_ = folder_.path() / "program";
    std::filesystem::create_directories(program_ / "logs");
    testfiles::WriteFile(program_ / "CFG1.INI", "[INI]\r\nLog_Path=logs\r\n" + config);
    testfiles::WriteFile(program_ / "P.INI", "[OEM]\r\nVID=0x1234\r\nPID=0x5678\r\n");
    SetSettingFiles({program_, program_ / "CFG1.INI", program_ / "P.INI"});
    ASSERT_TRUE(LoadMpSettingFile());
    controller_ = std::make_unique<RunController>(view_, std::move(workers), sender_);
    controller_->Ports().window = &window_;
    RunSetup setup;
    setup.configFile = program_ / "CFG1.INI";
    setup.settingFile = program_ / "P.INI";
    setup.logPlace.logFolder = program_ / "logs";
    setup.logPlace.configFile = setup.configFile;
    setup.settingMode = settingMode;
    setup.logPlace.settingMode = settingMode;
    setup.logPlace.activePackedFile = packedFile;
    setup.handler = &handler_;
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
  PortStation& Ports() { return controller_->Ports(); }

  RecordingView view_;
  EndOfRunWindow window_;
  HandlerConnection handler_;
  drive::ScsiSender sender_;  // the program's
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
  FinishPortThread(rec);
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
         if (!rec.stop.stop_requested()) ReportPortResult(rec, 0, 0);
         FinishPortThread(rec);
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
  EXPECT_EQ(controller_->Serials().PortCounter(0), 7);
  EXPECT_EQ(controller_->Serials().PortCounter(1), 12);
  EXPECT_EQ(controller_->Serials().PortCounter(2), 0);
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

TEST_F(RunControlTest, ADiskThatCannotBeOpenedIsNamedOnceAndShowsWhyInAFreeBox) {
  Open(3, "", {ReportingWorker, nullptr});
  const std::string why = testing::PermissionDeniedText('E', "1-2", "/dev/sg3");
  auto storage = std::make_shared<testing::RefusingStorage>(std::make_shared<flashsim::StationStorage>(station_),
                                                   station_->DriveLetter(1), why);
  platform::SetStorage(storage);
  view_.ResetPortBoxes();
  controller_->Rescan();
  controller_->MapSlotsToPorts();
  controller_->ReportUnopenedDisks();
  EXPECT_EQ(controller_->DeviceCount(), 2);
  EXPECT_EQ(controller_->UnopenedDisks(), std::vector<std::string>{why});
  EXPECT_EQ(view_.boxes[0], "Disk-D\n(0x91)");
  EXPECT_EQ(view_.boxes[1], "Disk-F\n(0x91)");
  EXPECT_EQ(view_.boxes[2], why);
  EXPECT_EQ(view_.notices, std::vector<std::string>{why});

  // Put right and plugged again: the disk takes its box, the reason is gone, and nothing more is
  // shown as a notice.
  auto id = platform::DeviceEvents().Subscribe(
      [&](const platform::DeviceEvent& e) { controller_->OnDeviceChange(static_cast<uint32_t>(e.kind)); });
  storage->refusing = false;
  station_->Unplug(1);
  station_->Plug(1);
  platform::DeviceEvents().Unsubscribe(id);
  EXPECT_EQ(controller_->DeviceCount(), 3);
  EXPECT_TRUE(controller_->UnopenedDisks().empty());
  EXPECT_EQ(view_.boxes[2], "Disk-E\n(0x91)");
  EXPECT_EQ(view_.notices.size(), 1u);
}

// ---- Runs a test handler drives ----

using testing::WaitFor;

// The handler's end of the line: a pseudo-terminal whose other end the program opens as COM1.
class HandlerPty {
 public:
  HandlerPty() = default;
  HandlerPty(const HandlerPty&) = delete;
  HandlerPty& operator=(const HandlerPty&) = delete;
  ~HandlerPty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  // The line in raw mode, and the serial map that names it COM1.
  bool Open(const std::filesystem::path& serialMap) {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return false;
    for (int fd : {master_, slave_}) {
      termios t{};
      if (::tcgetattr(fd, &t) != 0) return false;
      ::cfmakeraw(&t);
      if (::tcsetattr(fd, TCSANOW, &t) != 0) return false;
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    testfiles::WriteFile(serialMap, "[Handler]\r\nCOM1=" + std::string(name) + "\r\n");
    return true;
  }

  void Send(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // What the program sent up to and including the next end-of-test reply; what came before it
  // (the start reply) is dropped. Empty when no whole reply arrives in time.
  std::string NextTestDone() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      const size_t at = received_.find("@TEST_DONE");
      const size_t end = at == std::string::npos ? at : received_.find('+', at);
      if (end != std::string::npos) {
        std::string reply = received_.substr(at, end + 1 - at);
        received_.erase(0, end + 1);
        return reply;
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) received_.append(buffer, static_cast<size_t>(n));
    }
    return {};
  }

  // Whether an end-of-test reply is waiting, after the start reply has come (which the link
  // sends before it hands the Start over).
  bool TestDoneWaiting() {
    char buffer[256];
    ssize_t n;
    while ((n = ::read(master_, buffer, sizeof buffer)) > 0) received_.append(buffer, static_cast<size_t>(n));
    return received_.find("@TEST_DONE") != std::string::npos;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string received_;
};

// The main window's side of the link: a Start the handler sends is counted; the test, as the
// window thread, then starts the run.
class StartCounter : public HandlerHost {
 public:
  void ShowReceived(const std::string&) override {}
  void ShowSent(const std::string&) override {}
  void SettingFileNamed(const NamedSettingFile&) override {}
  void StartRun() override { ++starts; }
  void StopRun() override {}
  void Quit() override {}
  std::atomic<int> starts{0};
};

std::string StartFrame(const std::string& mask) { return "@START_TEST XY" + mask + "+"; }

std::string TestDone(const std::string& sites) {
  std::string reply = "@TEST_DONE 1 ";
  for (size_t i = 0; i < 16; ++i) reply += (i < sites.size() / 2 ? sites.substr(i * 2, 2) : "FF") + " ";
  return reply + "+";
}

// One hub of four ports on root port 1: socket k is hub port k + 1.
std::string HubStation(const std::vector<std::pair<int, std::string>>& disks) {
  std::string ini = "[station]\nseed = 1\n[hub1]\nport = 1-1\n";
  int n = 0;
  for (const auto& [hubPort, extra] : disks) {
    ini += "[disk" + std::to_string(++n) + "]\nchip = 0x91\nflash_id = 98 75\ncapacity = 64\nhub_port = 1-1." +
           std::to_string(hubPort) + "\n" + extra;
  }
  return ini;
}

constexpr const char* kAlignedConfig = "[OPERATOR]\r\nEnableUSBPortAlignment=1\r\nSummaryReport=1\r\n";

class HandlerRunTest : public RunControlTest {
 protected:
  void SetUp() override {
    RunControlTest::SetUp();
    ASSERT_TRUE(pty_.Open(folder_.path() / "serial.ini"));
    platform::SetSerial(std::make_shared<platform::LinuxSerial>(folder_.path() / "serial.ini"));
    ASSERT_TRUE(handler_.line.Open(0, 1, true, 0, 0));
    link_ = std::make_unique<HandlerLinkThread>(handler_, host_, HandlerSettingFolder{});
  }
  void TearDown() override {
    link_.reset();
    handler_.line.Close();
    platform::SetSerial(nullptr);
    RunControlTest::TearDown();
  }

  // The handler's start frame reaches the window, which presses Start with `dut`.
  bool HandlerStart(const std::string& mask, const std::string& dut) {
    const int before = host_->starts.load();
    pty_.Send(StartFrame(mask));
    if (!WaitFor([&] { return host_->starts.load() > before; })) {
      ADD_FAILURE() << "the handler's start did not arrive";
      return false;
    }
    return controller_->Start({dut, false, false});
  }

  std::string SummaryLog() const {
    for (const auto& entry : std::filesystem::directory_iterator(program_ / "logs")) {
      if (entry.path().filename().string().rfind("SUMMARY_", 0) == 0) return ReadFile(entry.path());
    }
    return {};
  }

  HandlerPty pty_;
  std::shared_ptr<StartCounter> host_ = std::make_shared<StartCounter>();
  std::unique_ptr<HandlerLinkThread> link_;
};

// A worker that fails the disk in socket 2 with code 12 and passes every other.
void FailSecondSocket(PortRecord& rec) {
  const bool fail = rec.displayPort == 1;
  ReportPortResult(rec, fail ? 1 : 0, fail ? 12 : 0);
  FinishPortThread(rec);
}

void Pass(PortRecord& rec) {
  ReportPortResult(rec, 0, 0);
  FinishPortThread(rec);
}

// Sockets 1, 2 and 4 filled: the third disk found serves socket 4, and the empty socket 3 that
// the handler selected reads 23, never a pass. The counters and the summary count the same.
TEST_F(HandlerRunTest, EachSiteReportsTheDiskInItsSocket) {
  OpenStation(HubStation({{1, ""}, {2, ""}, {4, ""}}), kAlignedConfig, {FailSecondSocket, nullptr});
  ASSERT_EQ(controller_->DeviceCount(), 3);
  ASSERT_EQ(Ports().records[2].displayPort, 3u);

  ASSERT_TRUE(HandlerStart("1111", "16"));
  EXPECT_EQ(view_.boxes[3], "Handler Seen");
  window_.WaitForPosts(1);
  controller_->EndOfRun();
  EXPECT_EQ(pty_.NextTestDone(), TestDone("00122300"));
  EXPECT_EQ(view_.counts, "Test=4\nPass=2\nFail=2");
  EXPECT_EQ(view_.runPicture, kFailWordBitmap);
  const std::string summary = SummaryLog();
  EXPECT_NE(summary.find("Total : 4     Pass : 2     Fail : 2"), std::string::npos) << summary;
  EXPECT_NE(summary.find("12. Wrong product name"), std::string::npos) << summary;
  EXPECT_NE(summary.find(settings::ResultCodeSummaryText(settings::rc::kNotRecognized) + "  :  : Total = 1"), std::string::npos)
      << summary;
}

// The disks under test speak of sockets too: with two, only the disks in sockets 1 and 2 run.
TEST_F(HandlerRunTest, DisksUnderTestChooseTheSockets) {
  OpenStation(HubStation({{4, ""}, {1, ""}, {2, ""}}), kAlignedConfig, {Pass, nullptr});
  ASSERT_TRUE(HandlerStart("1111", "2"));
  window_.WaitForPosts(1);
  controller_->EndOfRun();
  EXPECT_EQ(controller_->LastRunRecords(), 0b110);
  EXPECT_EQ(pty_.NextTestDone(), TestDone("0000"));
  EXPECT_EQ(view_.counts, "Test=2\nPass=2\nFail=0");
}

// A Start that cannot run never leaves the handler waiting: it is answered at once, and the
// handler's next Start is served.
TEST_F(HandlerRunTest, StartThatCannotRunIsAnsweredAtOnce) {
  struct Case {
    const char* what;
    std::string dut;
    bool unplugAll;
    std::string reply;
    bool notice;
  };
  const Case cases[] = {
      {"DUTs 0", "0", false, TestDone(""), true},
      {"DUTs below 0", "-3", false, TestDone(""), true},
      {"DUTs above the sockets", "17", false, TestDone(""), true},
      {"a DUT text no number of sockets reads", "99999999999", false, TestDone(""), true},
      {"a DUT text that reads as 0", "x4", false, TestDone(""), true},
      {"no device at all", "16", true, TestDone("23232323"), false},
      {"no disk in the sockets under test", "1", false, TestDone("23"), false},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view_ = RecordingView{};
    OpenStation(HubStation({{2, ""}, {3, ""}}), kAlignedConfig, {Pass, nullptr});
    if (c.unplugAll) {
      station_->Unplug(0);
      station_->Unplug(1);
    }
    EXPECT_FALSE(HandlerStart("1111", c.dut));
    EXPECT_EQ(pty_.NextTestDone(), c.reply);
    EXPECT_FALSE(controller_->Running());
    EXPECT_TRUE(view_.controlsEnabled);
    EXPECT_EQ(view_.progressStarts, 0);
    EXPECT_EQ(Ports().runningMask.load(), 0);
    EXPECT_EQ(view_.notices.size(), c.notice ? 1u : 0u);
    if (c.notice) {
      EXPECT_EQ(view_.status.back(), view_.notices.back());
      EXPECT_EQ(platform::ReadProfileString("OPERATOR", "DUTs", "", 20, program_ / "CFG1.INI"), "")
          << "a refused DUT number is not written back";
    }

    if (c.unplugAll) {
      station_->Plug(0);
      station_->Plug(1);
    }
    ASSERT_TRUE(HandlerStart("1111", "4"));
    window_.WaitForPosts(++runs);
    controller_->EndOfRun();
    EXPECT_EQ(pty_.NextTestDone(), TestDone("23000023"));
    EXPECT_FALSE(pty_.TestDoneWaiting());
  }
}

// The second of four disks fails its INQUIRY: its socket reads 23 in the reply, and without the
// handler it still counts as a failed disk of the run.
TEST_F(HandlerRunTest, DiskThatFailsRecognitionIsAFailedSite) {
  const std::string station = HubStation({{1, ""}, {2, "fail_command = 12\n"}, {3, ""}, {4, ""}});
  OpenStation(station, kAlignedConfig, {Pass, nullptr});
  ASSERT_EQ(controller_->DeviceCount(), 3);
  ASSERT_TRUE(HandlerStart("1111", "16"));
  window_.WaitForPosts(1);
  controller_->EndOfRun();
  EXPECT_EQ(pty_.NextTestDone(), TestDone("00230000"));
  EXPECT_EQ(view_.counts, "Test=4\nPass=3\nFail=1");

  // Without the handler's line only the disk table knows that a disk sat in socket 2.
  link_.reset();
  handler_.line.Close();
  controller_->Rescan();
  ASSERT_EQ(controller_->Disks().Table().unrecognisedPorts, 1u << 1) << "the disk table does not report the socket";
  ASSERT_TRUE(controller_->Start({"16", false, false}));
  window_.WaitForPosts(2);
  controller_->EndOfRun();
  EXPECT_EQ(view_.counts, "Test=8\nPass=6\nFail=2");
  const std::string summary = SummaryLog();
  EXPECT_NE(summary.find("Total : 8     Pass : 6     Fail : 2"), std::string::npos) << summary;
  EXPECT_NE(summary.find(settings::ResultCodeSummaryText(settings::rc::kNotRecognized) + "  :  : Total = 2"), std::string::npos)
      << summary;
}

// A disk plugged where no socket is (a root port beside the hub) is no site's disk: it does not
// run, takes the socket of no other disk (the one before it failed recognition, or is empty),
// and is named in the defect log and the summary with its port path. Without alignment the
// disks take their sockets in the order they are found.
TEST_F(HandlerRunTest, DiskBesideTheSocketsIsNoSitesResult) {
  auto section = [](int n, const std::string& port, const std::string& extra = "") {
    return "[disk" + std::to_string(n) + "]\nchip = 0x91\nflash_id = 98 75\ncapacity = 64\nhub_port = " + port +
           "\n" + extra;
  };
  const std::string hub = "[station]\nseed = 1\n[hub1]\nport = 1-1\n";
  const std::string deadBesideStray = hub + section(1, "1-1.1") + section(2, "1-1.2", "fail_command = 12\n") +
                                      section(3, "1-4") + section(4, "1-1.4");
  const std::string emptyBesideStray = hub + section(1, "1-1.1") + section(2, "1-1.2") + section(3, "1-4") +
                                       section(4, "1-1.4");
  struct Case {
    const char* what;
    std::string station;
    bool alignment;
    std::string reply;
    std::string counts;
    bool strayNamed;
    int ran;  // disks the run served
  };
  const Case cases[] = {
      {"a dead disk beside the stray", deadBesideStray, true, TestDone("00232300"), "Test=4\nPass=2\nFail=2", true, 2},
      {"an empty socket beside the stray", emptyBesideStray, true, TestDone("00002300"), "Test=4\nPass=3\nFail=1",
       true, 3},
      {"alignment off: the order found", deadBesideStray, false, TestDone("00000023"), "Test=4\nPass=3\nFail=1",
       false, 3},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.path() / "program" / "logs");
    view_ = RecordingView{};
    OpenStation(c.station,
                std::string("[OPERATOR]\r\nSummaryReport=1\r\nLogMode=2\r\nEnableUSBPortAlignment=") +
                    (c.alignment ? "1" : "0") + "\r\n",
                {Pass, nullptr});
    ASSERT_TRUE(HandlerStart("1111", "16"));
    window_.WaitForPosts(++runs);
    std::vector<std::string> logged;
    SetProgramLog([&](const std::string& line) { logged.push_back(line); });
    controller_->EndOfRun();
    SetProgramLog(nullptr);
    EXPECT_EQ(pty_.NextTestDone(), c.reply);
    EXPECT_EQ(view_.counts, c.counts);
    const std::string named = "Disk-" + std::string(1, station_->DriveLetter(2)) + " at 1-4: not on a socket";
    EXPECT_EQ(logged, c.strayNamed ? std::vector<std::string>{named} : std::vector<std::string>{});
    const std::string defects = ReadFile(program_ / "logs" / "DEFECT.log");
    const std::string summary = SummaryLog();
    EXPECT_EQ(defects.find(named) != std::string::npos, c.strayNamed) << defects;
    EXPECT_EQ(summary.find(named) != std::string::npos, c.strayNamed) << summary;
    EXPECT_EQ(std::popcount(controller_->LastRunRecords()), c.ran);
  }
}

}  // namespace
}  // namespace zql::mptool
