// The production window on emulated stations with the real port flow: a good run, a run with one
// failing disk and a stopped run with their pictures, counters and logs; the disks-under-test
// limit, plugging and unplugging, the loop test, the hot keys, the languages and leaving.
#include "mptool/ui/main_dialog.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "drive/drive_objects.h"
#include "drive/tests/slow_storage.h"
#include "drive/tests/station_services.h"
#include "flashsim/station_aspi.h"
#include "flashsim/station_storage.h"
#include "flashsim/station_usb.h"
#include "flashsim/tests/station_fixture.h"
#include "mptool/port/final_check.h"
#include "mptool/port/port_worker.h"
#include "mptool/run_logs.h"
#include "mptool/app/program_settings.h"
#include "mptool/tests/refusing_storage.h"
#include "mptool/ui/color_edit.h"
#include "widgets/colour_value.h"
#include "widgets/seven_segment_clock.h"
#include "widgets/tests/window_hold.h"
#include "platform/aspi.h"
#include "platform/device_events.h"
#include "platform/network.h"
#include "platform/profile.h"
#include "platform/source_tree.h"
#include "platform/storage.h"
#include "platform/tests/forwarding_storage.h"
#include "platform/text_format.h"
#include "platform/usb_topology.h"
#include "settings/result_codes.h"

namespace zql::mptool {
namespace {

namespace fs = std::filesystem;
using testfiles::ReadFile;
using drive::testing::SlowStorage;
using widgets::testing::kHeldAtMost;
using widgets::testing::WindowHold;

constexpr std::string_view kDisk91 =
    "chip = 0x91\nflash_id = 98 DA 90 15 76\nces = 1\nblocks = 2048\npages = 64\npage_size = 2048\n";

std::string Station(int disks, const std::string& extraOfSecond = "") {
  std::string ini = "[station]\nseed = 7\nmac = 02:00:5E:10:20:3F\n";
  for (int i = 1; i <= disks; ++i) {
    ini += "[disk" + std::to_string(i) + "]\n" + std::string(kDisk91);
    if (i == 2) ini += extraOfSecond;
  }
  return ini;
}

// The configuration file of the tests, which serves as the setting file too (mode 0).
std::string Config(const std::string& extra = "", int duts = 16) {
  return "[INI]\r\nSetting_Mode=0\r\nLog_Path=logs\r\n"
         "[OEM]\r\nPN=DEMO-64\r\nVID=0x1234\r\nPID=0x5678\r\nVENDOR_NAME=DEMO\r\nPRODUCT_NAME=FLASH DISK\r\n"
         "DOS_Volume=PORTDISK\r\nSN_Format=1\r\n"
         "[OPERATOR]\r\nLogMode=2\r\nSummaryReport=1\r\nCurrentSN=40\r\nDUTs=" + std::to_string(duts) + "\r\n" +
         extra;
}

// The window's port station whose run StopDuringFormat stops.
PortStation* stationToStop = nullptr;

// Sets both stop flags as the engine starts, as Stop pressed during the format.
engines::PortFormatOutcome StopDuringFormat(drive::DiskLink disk, const engines::PortHookup& hookup,
                                            const engines::EngineSettings& settings) {
  if (stationToStop) stationToStop->stop.request_stop();
  return engines::RunPortFormat(disk, hookup, settings);
}

// Lets the workers of a run go through the flow one after another in port order, so that the
// shared clock and the serial numbers give the same log texts in every run of the test.
class PortOrder {
 public:
  void Run(PortRecord& rec) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return turn_ == rec.portIndex; });
    }
    PortWorker(rec);
    std::lock_guard lock(mu_);
    ++turn_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int turn_ = 0;
};


// The slow disk whose opens the format steps are counted against, and the format steps that began
// while it had opened fewer than twice (the first scan's open and the Start's).
SlowStorage* slowToWatch = nullptr;
std::atomic<int> formatsBeforeSlowOpened{0};

engines::PortFormatOutcome CountFormatsBeforeSlowOpened(drive::DiskLink disk, const engines::PortHookup& hookup,
                                                        const engines::EngineSettings& settings) {
  if (slowToWatch && slowToWatch->slowOpened.load() < 2) ++formatsBeforeSlowOpened;
  return engines::RunPortFormat(disk, hookup, settings);
}

// A run of a few emulated disks takes seconds; under the sanitizers, on a busy machine, minutes.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRunLimitMs = 600000;
#else
constexpr int kRunLimitMs = 120000;
#endif

class MainDialogTest : public flashsim::testing::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    platform::SetRandom(std::make_shared<platform::SeededRandom>(11));
    platform::SetWindowsClass(5);
    program_ = folder_.path() / "program";
    fs::create_directories(program_);
  }

  void TearDown() override {
    stationToStop = nullptr;
    slowToWatch = nullptr;
    if (slow_) slow_->Release();
    dialog_.reset();
    drive::testing::ReleaseStation();
    platform::SetDeviceEvents(nullptr);
    platform::SetRandom(nullptr);
    EditSettings() = settings::MpSettings{};
  }

  void Open(const std::string& stationIni, const std::string& config = Config(),
            const std::string& commandLine = "ZQL_MP", bool inPortOrder = false) {
    station_ = Make(stationIni);
    ASSERT_TRUE(station_);
    drive::testing::ServeFromStation(station_);
    if (slowLetter_ != 0) {
      slow_ = std::make_shared<SlowStorage>(std::make_shared<flashsim::StationStorage>(station_), slowLetter_);
      slow_->delayMs = slowMsAtStart_;
      platform::SetStorage(slow_);
    }
    if (refuse_) {
      refusing_ = std::make_shared<testing::RefusingStorage>(std::make_shared<flashsim::StationStorage>(station_),
                                                            station_->DriveLetter(refuse_->disk), refuse_->why);
      platform::SetStorage(refusing_);
    }
    platform::SetDeviceEvents(std::make_shared<flashsim::StationDeviceEvents>(station_));
    testfiles::WriteFile(program_ / "CFG1.INI", config);

    MainDialogOptions options;
    options.startup = RunStartup(commandLine, program_, {});
    ASSERT_TRUE(options.startup.proceed);
    options.commandLine = commandLine;
    if (inPortOrder) {
      options.workers.produce = [this](PortRecord& rec) { order_.Run(rec); };
    } else {
      options.workers.produce = [](PortRecord& rec) { PortWorker(rec); };
    }
    options.workers.checkOnly = [](PortRecord& rec) { CheckOnlyWorker(rec); };
    options.hooks.errorBox = [this](QWidget*, const std::string& text) { errors_.push_back(text); };
    options.hooks.notice = [this](QWidget*, const std::string& text) { notices_.push_back(text); };
    if (adjust_) adjust_(options);
    dialog_ = std::make_unique<MainDialog>(std::move(options), sender_);
    if (slow_) slowOpenedWhenBuilt_ = slow_->slowOpened.load();
    // The first scan runs off the window's thread; the tests look at the window it leaves.
    ASSERT_TRUE(Until([&] { return dialog_->FirstScanDone(); }));
    // Not shown: nothing is painted, so Qt's image threads (not built for the race checker)
    // stay out of the thread-sanitizer runs. The window ends through done(), which the tests see.
    QObject::connect(dialog_.get(), &QDialog::finished, [this](int) { closed_ = true; });
  }

  template <typename T = QWidget>
  T* Id(int id) const {
    T* w = dialog_->findChild<T*>(QStringLiteral("id%1").arg(id));
    EXPECT_NE(w, nullptr) << "control " << id;
    return w;
  }
  std::string Text(int id) const {
    QWidget* w = Id(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    return {};
  }
  int Bitmap(int id) const { return Id(id)->property("bitmap").toInt(); }

  // Handles the window's events until the condition holds; every step of a run arrives as one.
  // False, with a failure, when the run never gets there: the caller stops before it reads what
  // the still-running workers write.
  template <typename Done>
  [[nodiscard]] bool Until(Done done) {
    QTimer guard;  // a run that never ends fails the test instead of hanging it
    bool expired = false;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] { expired = true; });
    guard.start(kRunLimitMs);
    while (!done() && !expired) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (expired) ADD_FAILURE() << "not reached in " << kRunLimitMs << " ms";
    return !expired;
  }
  // Start opens the disks off the window's thread; the run begins once they are open.
  [[nodiscard]] bool StartRun() {
    Id<QAbstractButton>(1001)->click();
    return Until([&] { return !dialog_->Starting(); });
  }
  [[nodiscard]] bool RunToEnd() {
    if (!StartRun()) return false;
    EXPECT_TRUE(dialog_->Controller().Running());
    return Until([&] { return !dialog_->Controller().Running(); });
  }
  // The window's port station.
  PortStation& Ports() const { return dialog_->Controller().Ports(); }
  std::string PortLogs() const {
    std::string all;
    for (int p = 0; p < 3; ++p) all += "--- port " + std::to_string(p + 1) + "\n" + Ports().logs[p];
    return all;
  }
  // A log text with the test's folder written as {program}.
  std::string Logged(const std::string& name) const {
    std::string text = ReadFile(program_ / "logs" / name);
    const std::string folder = program_.string();
    for (size_t at; (at = text.find(folder)) != std::string::npos;) text.replace(at, folder.size(), "{program}");
    return text;
  }

  fs::path program_;
  std::shared_ptr<flashsim::Station> station_;
  drive::ScsiSender sender_;  // the program's
  std::unique_ptr<MainDialog> dialog_;
  std::vector<std::string> errors_;
  std::vector<std::string> notices_;
  // A disk the storage refuses to open, as for a user without access to its node.
  struct Refusal {
    size_t disk;
    std::string why;
  };
  std::optional<Refusal> refuse_;
  std::shared_ptr<testing::RefusingStorage> refusing_;
  // A disk slow to open, by its letter; 0: none.
  char slowLetter_ = 0;
  std::shared_ptr<SlowStorage> slow_;
  uint32_t slowMsAtStart_ = 0;    // the slow disk's open time from the window's start on
  int slowOpenedWhenBuilt_ = -1;  // its opens done when the window had been built
  PortOrder order_;
  bool closed_ = false;
  // Changes the window's options after start-up, before the window is made.
  std::function<void(MainDialogOptions&)> adjust_;
};

TEST_F(MainDialogTest, ThreeGoodDisksPassWithTheirPicturesCountersAndLogs) {
  Open(Station(3), Config(), "ZQL_MP", true);
  EXPECT_EQ(dialog_->Layout(), WindowLayout::Compact);
  EXPECT_EQ(Text(1004), "3 devices\nMAC=02005E10203F, SN=0028");
  EXPECT_EQ(Text(1013), "Disk-E\n(0x91)");
  EXPECT_TRUE(Id(1001)->isEnabled());
  EXPECT_EQ(Bitmap(1084), kNoBitmap);  // ID26 not set

  ASSERT_TRUE(StartRun());
  EXPECT_FALSE(Id(1001)->isEnabled());
  EXPECT_FALSE(Id(2)->isEnabled());
  EXPECT_TRUE(Id(1096)->isEnabled());
  ASSERT_TRUE(Until([&] { return !dialog_->Controller().Running(); }));
  ASSERT_EQ(Bitmap(1084), kOkBitmap) << PortLogs();
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(Bitmap(kPortPictureBaseId + p), kPassBitmap) << p;
    EXPECT_EQ(Ports().records[p].result, 0);
  }
  EXPECT_EQ(Bitmap(kPortPictureBaseId + 3), kNoBitmap);
  EXPECT_EQ(Text(1129), "Test=3\nPass=3\nFail=0");
  EXPECT_TRUE(Id(1001)->isEnabled());
  EXPECT_TRUE(Id(2)->isEnabled());
  EXPECT_EQ(Text(1004).rfind("Process Done (SN=", 0), 0u) << Text(1004);
  EXPECT_EQ(dialog_->findChild<widgets::SevenSegmentClock*>("id1151")->Text(),
            RunTimeText(dialog_->Controller().StartTick(), dialog_->Controller().EndTick()));

  DayFile day;
  day.dateText = "Friday, January 02,2026";
  day.hour = 8;
  day.runCount = 1;
  std::vector<uint8_t> expectedDay = EncodeDayFile(day);
  EXPECT_EQ(testfiles::ReadBytes(program_ / "logs" / "MP.log"), expectedDay);
  EXPECT_EQ(Logged("DEFECT.log"), ReadFile((platform::SourceTreeDir() / ZQL_TEST_DATA_IN_TREE) / "good_run_DEFECT.log"));
  EXPECT_EQ(Logged("SUMMARY_20260102-000.log"), ReadFile((platform::SourceTreeDir() / ZQL_TEST_DATA_IN_TREE) / "good_run_SUMMARY.log"));
  EXPECT_EQ(platform::ReadProfileString("OPERATOR", "CurrentSN", "", 20, program_ / "CFG1.INI"), "43");
}

TEST_F(MainDialogTest, FailingDiskShowsItsCrossAndTheFailPicture) {
  Open(Station(3, "write_protect = 1\n"));
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Bitmap(1084), kFailWordBitmap);
  EXPECT_EQ(Bitmap(kPortPictureBaseId + 0), kPassBitmap);
  EXPECT_EQ(Bitmap(kPortPictureBaseId + 1), kFailBitmap);
  EXPECT_EQ(Bitmap(kPortPictureBaseId + 2), kPassBitmap);
  EXPECT_EQ(Text(kPortBoxBaseId + 1), "Error 2");
  EXPECT_EQ(Ports().records[1].result, 2) << PortLogs();
  EXPECT_EQ(Text(1129), "Test=3\nPass=2\nFail=1");
  const std::string defects = Logged("DEFECT.log");
  EXPECT_NE(defects.find("\tPort-1: "), std::string::npos) << defects;
  EXPECT_EQ(defects.find("\tPort-2: "), std::string::npos) << defects;
  EXPECT_NE(defects.find("\tPort-3: "), std::string::npos) << defects;
  const std::string summary = Logged("SUMMARY_20260102-000.log");
  EXPECT_NE(summary.find("Total : 3     Pass : 2     Fail : 1\r\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("02. Write-Protect switch is turned on"), std::string::npos) << summary;
  EXPECT_TRUE(Id(1001)->isEnabled());
  EXPECT_TRUE(Id(2)->isEnabled());
}

TEST_F(MainDialogTest, StoppedRunShowsStopAndRaisesNoCounts) {
  Open(Station(3));
  stationToStop = &Ports();
  dialog_->Controller().SetFormatRunner(StopDuringFormat);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Bitmap(1084), kStopBitmap);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(Ports().records[p].result, 5) << PortLogs();
    EXPECT_EQ(Bitmap(kPortPictureBaseId + p), kFailBitmap);
  }
  EXPECT_EQ(Text(1129), "Test=0\nPass=0\nFail=0");
  EXPECT_EQ(dialog_->Controller().Counters().runCount, 0u);
  // The per-code counters still take the stopped disks.
  const std::string summary = Logged("SUMMARY_20260102-000.log");
  EXPECT_NE(summary.find("Total : 0     Pass : 0     Fail : 0\r\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find(":  : Total = 3\r\n"), std::string::npos) << summary;
  EXPECT_TRUE(fs::exists(program_ / "logs" / "DEFECT.log"));
  EXPECT_TRUE(Id(1001)->isEnabled());
  EXPECT_TRUE(Id(2)->isEnabled());
}

TEST_F(MainDialogTest, DisksUnderTestLimitTheStartedPorts) {
  Open(Station(3));
  EXPECT_TRUE(Id(1120)->isHidden());  // the compact layout keeps the DUT count out of sight
  Id<QLineEdit>(1120)->setText("2");
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Bitmap(kPortPictureBaseId + 0), kPassBitmap);
  EXPECT_EQ(Bitmap(kPortPictureBaseId + 1), kPassBitmap);
  EXPECT_EQ(Bitmap(kPortPictureBaseId + 2), kNoBitmap);
  EXPECT_TRUE(Ports().logs[2].empty());
  EXPECT_EQ(Text(1129), "Test=2\nPass=2\nFail=0");
  EXPECT_EQ(platform::ReadProfileString("OPERATOR", "DUTs", "", 20, program_ / "CFG1.INI"), "2");
}

// A run of no disks would never end: Start refuses it, tells the operator and keeps the
// controls; a DUT number set right then starts.
TEST_F(MainDialogTest, StartWithNoDisksUnderTestIsRefused) {
  Open(Station(1));
  Id<QLineEdit>(1120)->setText("0");
  Id<QAbstractButton>(1001)->click();
  EXPECT_FALSE(dialog_->Controller().Running());
  const std::string notice = FormatText(kNoDutsNotice, {0});
  EXPECT_EQ(notices_, std::vector<std::string>{notice});
  EXPECT_EQ(Text(1004), notice);
  EXPECT_TRUE(Id(1001)->isEnabled());
  EXPECT_TRUE(Id(2)->isEnabled());
  EXPECT_EQ(platform::ReadProfileString("OPERATOR", "DUTs", "", 20, program_ / "CFG1.INI"), "16");

  Id<QLineEdit>(1120)->setText("1");
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Text(1129), "Test=1\nPass=1\nFail=0");
}

TEST_F(MainDialogTest, FewDisksUnderTestShowEightPortBoxesAndId26ItsPicture) {
  Open(Station(1), Config("[FEATURE_SETTING]\r\nID26=1\r\n", 8));
  EXPECT_EQ(Bitmap(1084), kId26Bitmap);
  EXPECT_FALSE(Id(1194 + 7)->isHidden());
  EXPECT_TRUE(Id(1194 + 8)->isHidden());
  EXPECT_TRUE(Id(kPortBoxBaseId + 15)->isHidden());
}

TEST_F(MainDialogTest, UnplugAndPlugRemapThePortBoxes) {
  Open(Station(3));
  ASSERT_EQ(Text(kPortBoxBaseId + 1), "Disk-E\n(0x91)");
  station_->Unplug(1);
  ASSERT_TRUE(Until([&] { return Text(kPortBoxBaseId + 1).empty(); }));
  EXPECT_EQ(Text(1004), "2 devices");
  EXPECT_EQ(Text(kPortBoxBaseId + 0), "Disk-D\n(0x91)");
  EXPECT_EQ(Text(kPortBoxBaseId + 2), "Disk-F\n(0x91)");
  station_->Plug(1);
  ASSERT_TRUE(Until([&] { return !Text(kPortBoxBaseId + 1).empty(); }));
  EXPECT_EQ(Text(kPortBoxBaseId + 1), "Disk-E\n(0x91)");
  EXPECT_EQ(Text(1004), "3 devices");
  for (int i = 0; i < 3; ++i) station_->Unplug(static_cast<size_t>(i));
  ASSERT_TRUE(Until([&] { return Text(1004) == "0 devices"; }));
  EXPECT_FALSE(Id(1001)->isEnabled());
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kSlowMs = 4000;
#else
constexpr uint32_t kSlowMs = 2000;
#endif

// A disk plugged in that takes seconds to open: the rescan it starts runs off the window's
// thread, which never stops answering for longer than 100 ms, and the disk takes its box when
// it has opened. A Start pressed meanwhile runs once the rescan is over; its own opens of the
// disks leave the slow one behind: the other disks' workers start and reach their format before
// it has opened, its socket (the one it would take anyway) starts late and passes, and the run
// ends only after it.
TEST_F(MainDialogTest, ASlowDiskNeverHoldsTheWindow) {
  slowLetter_ = 'E';
  Open(Station(3));
  ASSERT_EQ(Text(kPortBoxBaseId + 1), "Disk-E\n(0x91)");
  station_->Unplug(1);
  ASSERT_TRUE(Until([&] { return Text(kPortBoxBaseId + 1).empty(); }));

  slow_->delayMs = kSlowMs;
  slowToWatch = slow_.get();
  dialog_->Controller().SetFormatRunner(CountFormatsBeforeSlowOpened);
  formatsBeforeSlowOpened = 0;
  WindowHold hold([&] { return dialog_->Controller().RunHappened() && Ports().runningMask.load() == 0; });
  const auto plugged = std::chrono::steady_clock::now();
  station_->Plug(1);
  ASSERT_TRUE(Until([&] { return slow_->slowOpens.load() >= 1; }));
  Id<QAbstractButton>(1001)->click();  // Start while the slow disk is still opening
  EXPECT_FALSE(dialog_->Controller().Running()) << "the Start waits for the rescan";
  // The Start opens the disks again, the slow one as slowly, and runs without waiting for it.
  ASSERT_TRUE(Until([&] { return slow_->slowOpens.load() >= 2; }));
  ASSERT_TRUE(Until([&] { return dialog_->Controller().Running(); }));
  EXPECT_EQ(slow_->slowOpened.load(), 1) << "the run waited for the slow disk";
  ASSERT_TRUE(Until([&] { return !dialog_->Controller().Running(); }));
  EXPECT_EQ(slow_->slowOpened.load(), 2);
  EXPECT_EQ(formatsBeforeSlowOpened.load(), 2) << "the other disks' workers waited for the slow disk";
  EXPECT_GE(std::chrono::steady_clock::now() - plugged, std::chrono::milliseconds(2 * kSlowMs));
  EXPECT_LT(hold.Longest(), kHeldAtMost) << "the window's thread was held for " << hold.Longest().count() << " ms";
  EXPECT_EQ(dialog_->Controller().Counters().runCount, 1u);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(Ports().records[p].result, 0) << PortLogs();
  EXPECT_EQ(Bitmap(kPortPictureBaseId + 1), kPassBitmap);
  EXPECT_EQ(Text(1129), "Test=3\nPass=3\nFail=0");
}

// Two disks plugged in together, one slow to open: the device change's rescan shows the other in
// its box at once, the slow one takes the box it would have taken anyway once it answers, and
// the window's thread is never held meanwhile.
TEST_F(MainDialogTest, ADeviceChangeShowsTheOtherDisksBeforeASlowOne) {
  slowLetter_ = 'E';
  Open(Station(3));
  station_->Unplug(1);
  station_->Unplug(2);
  ASSERT_TRUE(Until([&] { return Text(kPortBoxBaseId + 1).empty() && Text(kPortBoxBaseId + 2).empty(); }));

  slow_->delayMs = kSlowMs;
  WindowHold hold([&] { return slow_->slowOpened.load() >= 1; });
  station_->Plug(1);
  station_->Plug(2);
  ASSERT_TRUE(Until([&] { return Text(kPortBoxBaseId + 2) == "Disk-F\n(0x91)" || slow_->slowOpened.load() >= 1; }));
  EXPECT_EQ(slow_->slowOpened.load(), 0) << "the fast disk's box waited for the slow disk";
  EXPECT_EQ(Text(kPortBoxBaseId + 2), "Disk-F\n(0x91)");
  EXPECT_TRUE(Text(kPortBoxBaseId + 1).empty()) << Text(kPortBoxBaseId + 1);
  ASSERT_TRUE(Until([&] { return Text(kPortBoxBaseId + 1) == "Disk-E\n(0x91)"; }));
  EXPECT_EQ(Text(kPortBoxBaseId + 2), "Disk-F\n(0x91)");
  EXPECT_EQ(Text(1004).rfind("3 devices", 0), 0u) << Text(1004);
  EXPECT_LT(hold.Longest(), kHeldAtMost) << "the window's thread was held for " << hold.Longest().count() << " ms";

  // The run that follows finds every disk where the boxes show it.
  slow_->delayMs = 0;
  ASSERT_TRUE(RunToEnd());
  for (int p = 0; p < 3; ++p) EXPECT_EQ(Ports().records[p].result, 0) << PortLogs();
}

// Closing while a device change's rescan waits for a slow disk ends that wait at once, not at the
// late limit (a minute).
TEST_F(MainDialogTest, ClosingEndsTheRescansWaitForASlowDisk) {
  slowLetter_ = 'E';
  Open(Station(3));
  station_->Unplug(1);
  ASSERT_TRUE(Until([&] { return Text(kPortBoxBaseId + 1).empty(); }));
  slow_->delayMs = kRunLimitMs;  // until the test lets it go
  station_->Plug(1);
  ASSERT_TRUE(Until([&] { return slow_->slowOpens.load() != 0; }));
  const auto before = std::chrono::steady_clock::now();
  dialog_->reject();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(slow_->slowOpened.load(), 0);
}

// A disk that never answers a Start's open in time fails its own socket with the code of a disk
// that does not answer, never a pass, and the other disks pass; the run ends without it.
TEST_F(MainDialogTest, ADiskThatNeverAnswersFailsItsSocketOnly) {
  slowLetter_ = 'E';
  Open(Station(3));
  dialog_->Controller().SetLateDiskTimes(std::chrono::milliseconds(200), std::chrono::milliseconds(kSlowMs / 2));
  slow_->delayMs = kRunLimitMs;  // until the test lets it go
  WindowHold hold([&] { return dialog_->Controller().RunHappened() && Ports().runningMask.load() == 0; });
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(slow_->slowOpened.load(), 0) << "the run waited for the disk that does not answer";
  EXPECT_LT(hold.Longest(), kHeldAtMost) << "the window's thread was held for " << hold.Longest().count() << " ms";
  EXPECT_EQ(Ports().records[0].result, 0) << PortLogs();
  EXPECT_EQ(Ports().records[1].result, settings::rc::kNoAnswer) << PortLogs();
  EXPECT_EQ(Ports().records[2].result, 0) << PortLogs();
  EXPECT_EQ(Text(kPortBoxBaseId + 1), "Error 80");
  EXPECT_EQ(Bitmap(kPortPictureBaseId + 1), kFailBitmap);
  EXPECT_NE(Ports().logs[1].find(std::string(drive::kNoAnswerText)), std::string::npos) << PortLogs();
  EXPECT_EQ(Bitmap(1084), kFailWordBitmap);
  EXPECT_EQ(Text(1129), "Test=3\nPass=2\nFail=1");
}

// The window's first scan and the lamp button open every disk too: the window is built, and the
// button's click returns, before a slow disk has opened, and the disk takes its box once it has.
TEST_F(MainDialogTest, TheFirstScanAndTheLampsLeaveTheWindowToItself) {
  constexpr uint32_t kSlowMs = 500;
  slowLetter_ = 'E';
  slowMsAtStart_ = kSlowMs;
  Open(Station(3));
  EXPECT_EQ(slowOpenedWhenBuilt_, 0) << "the window waited for the slow disk";
  EXPECT_EQ(slow_->slowOpened.load(), 1);
  EXPECT_EQ(Text(kPortBoxBaseId + 1), "Disk-E\n(0x91)");
  EXPECT_EQ(Text(1004), "3 devices\nMAC=02005E10203F, SN=0028");
  EXPECT_TRUE(Id(1001)->isEnabled());

  auto* lamps = Id<QAbstractButton>(1113);
  lamps->click();
  EXPECT_EQ(slow_->slowOpened.load(), 1) << "the click waited for the slow disk";
  EXPECT_FALSE(lamps->isEnabled());
  ASSERT_TRUE(Until([&] { return lamps->isEnabled(); }));
  EXPECT_EQ(slow_->slowOpened.load(), 2);
  EXPECT_TRUE(dialog_->Controller().LampOn());
}

TEST_F(MainDialogTest, ADiskThatCannotBeOpenedIsNamedAtStartAndInAPortBox) {
  const std::string why = testing::PermissionDeniedText('E', "1-2", "/dev/sg3");
  refuse_ = Refusal{1, why};
  Open(Station(3));
  EXPECT_EQ(notices_, std::vector<std::string>{why});
  EXPECT_EQ(Text(kPortBoxBaseId + 0), "Disk-D\n(0x91)");
  EXPECT_EQ(Text(kPortBoxBaseId + 1), "Disk-F\n(0x91)");
  EXPECT_EQ(Text(kPortBoxBaseId + 2), why);
  EXPECT_EQ(Text(1004).rfind("2 devices\n", 0), 0u) << Text(1004);

  // Access given and the disk plugged again: it takes the box, and no second notice comes.
  refusing_->refusing = false;
  station_->Unplug(1);
  station_->Plug(1);
  ASSERT_TRUE(Until([&] { return Text(kPortBoxBaseId + 2) == "Disk-E\n(0x91)"; }));
  EXPECT_EQ(notices_.size(), 1u);
}

// With port alignment on, the boxes are the sockets the station's configuration names by port
// path, not the hub's order.
TEST_F(MainDialogTest, SocketsNamedByTheStationTakeTheirBoxes) {
  std::string ini = "[station]\nseed = 7\n[hub1]\nport = 1-1\n";
  for (const char* at : {"1-1.1", "1-1.3"}) ini += "[disk" + std::string(at + 4) + "]\n" + std::string(kDisk91) + "hub_port = " + at + "\n";
  Open(ini, Config("EnableUSBPortAlignment=1\r\n[Sockets]\r\n1 = 1-1.3\r\n2 = 1-1.1\r\n"));
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(Text(kPortBoxBaseId + 0), "Disk-E\n(0x91)");
  EXPECT_EQ(Text(kPortBoxBaseId + 1), "Disk-D\n(0x91)");
  EXPECT_EQ(Text(kPortBoxBaseId + 2), "");
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Text(1129), "Test=2\nPass=2\nFail=0");
  EXPECT_EQ(Ports().records[0].displayPort, 1u) << "D sits in socket 2";
  EXPECT_EQ(Ports().records[1].displayPort, 0u);
}

TEST_F(MainDialogTest, LoopTestStartsTheNextRun) {
  Open(Station(1), Config("[ARCHAISM]\r\nTESTER_LOOP_TEST=2\r\n"));
  ASSERT_TRUE(RunToEnd());
  auto* loop = dialog_->findChild<QTimer*>("loopStartTimer");
  ASSERT_NE(loop, nullptr);
  EXPECT_TRUE(loop->isActive());
  EXPECT_EQ(loop->interval(), static_cast<int>(kLoopStartDelayMs));
  loop->start(0);  // the test does not wait the three seconds
  ASSERT_TRUE(Until([&] { return dialog_->Controller().Counters().runCount == 2 && !dialog_->Controller().Running(); }));
  EXPECT_FALSE(loop->isActive());
  EXPECT_EQ(dialog_->Controller().LoopCounter(), 2u);
  const std::string log = Logged("SAVELOG.log");
  EXPECT_NE(log.find("Count:1   (P:1,F:0)"), std::string::npos) << log;
  EXPECT_NE(log.find("Count:2   (P:2,F:0)"), std::string::npos) << log;
}

TEST_F(MainDialogTest, HotKeysAreApplicationShortcuts) {
  Open(Station(1));
  struct Key {
    const char* name;
    const char* keys;
  } keys[] = {{"LOWFORMAT_START", "Ctrl+S"}, {"LOWFORMAT_RESULT", "Ctrl+R"}, {"LOWFORMAT_STOP", "Ctrl+T"},
              {"LOWFORMAT_BLINK", "Ctrl+U"}, {"LOWFORMAT_QUIT", "Ctrl+Q"}};
  for (const auto& k : keys) {
    auto* shortcut = dialog_->findChild<QShortcut*>(k.name);
    ASSERT_NE(shortcut, nullptr) << k.name;
    EXPECT_EQ(shortcut->key(), QKeySequence(QString::fromLatin1(k.keys))) << k.name;
    EXPECT_EQ(shortcut->context(), Qt::ApplicationShortcut) << k.name;
  }
  // Ctrl+T while idle only sets the stop flags; the next Start clears them.
  Q_EMIT dialog_->findChild<QShortcut*>("LOWFORMAT_STOP")->activated();
  EXPECT_TRUE(Ports().stop.stop_requested());
  Q_EMIT dialog_->findChild<QShortcut*>("LOWFORMAT_START")->activated();
  ASSERT_TRUE(Until([&] { return !dialog_->Starting(); }));
  EXPECT_FALSE(Ports().stop.stop_requested());
  ASSERT_TRUE(dialog_->Controller().Running());
  // Ctrl+Q, Escape and the close box are refused while a port runs.
  Q_EMIT dialog_->findChild<QShortcut*>("LOWFORMAT_QUIT")->activated();
  EXPECT_FALSE(closed_);
  dialog_->reject();
  EXPECT_FALSE(closed_);
  ASSERT_TRUE(Until([&] { return !dialog_->Controller().Running(); }));
  EXPECT_EQ(Bitmap(1084), kOkBitmap) << PortLogs();
  Q_EMIT dialog_->findChild<QShortcut*>("LOWFORMAT_QUIT")->activated();
  EXPECT_TRUE(closed_);
}

TEST_F(MainDialogTest, LeavingDeletesTheActiveSettingFile) {
  Open(Station(1));
  testfiles::WriteFile(program_ / "vkusbmp.ini", "[OEM]\r\n");
  Id<QAbstractButton>(2)->click();
  EXPECT_TRUE(closed_);
  EXPECT_EQ(dialog_->result(), QDialog::Rejected);
  EXPECT_FALSE(fs::exists(program_ / "vkusbmp.ini"));
}

TEST_F(MainDialogTest, CommandLineGivesTheAutomationLayoutAndCaptionsFollowTheLanguage) {
  struct Case {
    int language;
    const char* start;
    const char* errorCode;
  } cases[] = {{0, "Start", "Error Code Information:"}, {1, "開始", "錯誤代碼"}, {2, "開始", "错误代码"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    dialog_.reset();
    station_.reset();
    testfiles::WriteFile(program_ / "P.INI", "[OEM]\r\nPN=AUTO-1\r\nNote=line two\r\nVID=0x1234\r\n");
    const std::string config = Config("Language=" + std::to_string(c.language) + "\r\n");
    const std::string cfg = (program_ / "CFG1.INI").string();
    const std::string set = (program_ / "P.INI").string();
    Open(Station(1), config, "ZQL_MP [" + cfg + "] [" + set + "]");
    EXPECT_EQ(dialog_->Layout(), WindowLayout::Automation);
    EXPECT_FALSE(Id(1120)->isHidden());
    EXPECT_EQ(Text(1001), c.start);
    EXPECT_EQ(Text(1193), c.errorCode);
    EXPECT_EQ(Text(1113), "Reset");
    EXPECT_EQ(Text(1150), "PN=AUTO-1 (Note:line two) VID/PID=1234/0000 Vendor: Product:");
    EXPECT_EQ(Text(1004), "1 devices\nMAC=02005E10203F, SN=0028");
    // The layout's VID/PID label says what the setting information says, before and after a run.
    EXPECT_EQ(Text(1130), "VID=1234.PID=0000");
    if (c.language == 0) {
      ASSERT_TRUE(RunToEnd());
      EXPECT_EQ(Text(1130), "VID=1234.PID=0000");
    }
  }
}

// Device changes heard another way than the backend's usual one, with a word for the operator.
class EventsWithNotice : public platform::DeviceEventDispatcher {
 public:
  explicit EventsWithNotice(std::string notice) : notice_(std::move(notice)) {}
  std::string Notice() const override { return notice_; }

 private:
  std::string notice_;
};

// What the station runs without is told at the window's start, in a notice and the program's log:
// a log folder that was refused, a handler's line that is not open, and device changes that are
// not heard as usual (no udev daemon).
TEST_F(MainDialogTest, WhatTheStationRunsWithoutIsToldAtStart) {
  HandlerConnection closedLine;
  const std::string config = (program_ / "CFG1.INI").string();
  const std::string noHandlerLine = "The test handler's line is not open: no handler hears of the runs";
  struct Case {
    const char* what;
    std::string config;
    bool handlerMode;
    std::vector<std::string> told;
    std::string eventsNotice = {};
  };
  std::string outside = Config();
  outside.replace(outside.find("Log_Path=logs"), 13, "Log_Path=..\\logs");
  const Case cases[] = {
      {"nothing missing", Config(), false, {}},
      {"a log folder outside the program folder", outside, false,
       {"Log_Path [..\\logs] lies outside the program folder: the logs go to " + program_.string()}},
      {"handler mode without [Handler]", Config(), true, {noHandlerLine + " ([Handler] is missing from " + config + ")"}},
      {"handler mode whose line did not open", Config("[Handler]\r\nCOM1=/dev/null/none\r\n"), true, {noHandlerLine}},
      {"device changes watched without udev", Config(), false, {"No udev daemon runs"}, "No udev daemon runs"},
      {"sockets named where no port is", Config("[Sockets]\r\n1=nowhere\r\n"), false,
       {"[Sockets] of the configuration is not used, so no disk has a socket: socket 1: \"nowhere\" is no USB port "
        "path (1-2.3)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dialog_.reset();
    station_.reset();
    notices_.clear();
    std::vector<std::string> logged;
    SetProgramLog([&](const std::string& line) { logged.push_back(line); });
    adjust_ = [&](MainDialogOptions& options) {
      if (!c.eventsNotice.empty()) platform::SetDeviceEvents(std::make_shared<EventsWithNotice>(c.eventsNotice));
      if (!c.handlerMode) return;
      options.startup.settingMode = 7;
      options.handler = &closedLine;
    };
    Open(Station(1), c.config);
    SetProgramLog(nullptr);
    EXPECT_EQ(notices_, c.told);
    EXPECT_EQ(logged, c.told);
  }
}

TEST_F(MainDialogTest, RepeatedTesterIdsEndTheProgram) {
  Open(Station(1) + "[tester1]\ntester_id = 240\n[tester2]\ntester_id = 240\n");
  EXPECT_EQ(errors_, std::vector<std::string>{"Some TESTERs may use the same ID, please double check"});
  ASSERT_TRUE(Until([&] { return closed_; }));
}

TEST(WindowBitmaps, EachPictureHasItsInk) {
  struct Case {
    int id;
    QColor ink;
  } cases[] = {{kFailBitmap, QColor(220, 0, 0)}, {kPassBitmap, QColor(0, 60, 220)}, {kOkBitmap, QColor(0, 60, 220)},
               {kFailWordBitmap, QColor(220, 0, 0)}, {kStopBitmap, QColor(200, 120, 0)},
               {kId26Bitmap, QColor(90, 0, 160)}};
  for (const auto& c : cases) {
    QImage image = MakeWindowBitmap(c.id).toImage();
    ASSERT_FALSE(image.isNull()) << c.id;
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) inked += image.pixelColor(x, y) == c.ink;
    EXPECT_GT(inked, 20) << c.id;
  }
  // The cross crosses in the middle; the ring leaves its middle white.
  QImage cross = MakeWindowBitmap(kFailBitmap).toImage();
  EXPECT_EQ(cross.pixelColor(cross.width() / 2, cross.height() / 2), QColor(220, 0, 0));
  QImage ring = MakeWindowBitmap(kPassBitmap).toImage();
  EXPECT_EQ(ring.pixelColor(ring.width() / 2, ring.height() / 2), QColor(Qt::white));
  EXPECT_TRUE(MakeWindowBitmap(kNoBitmap).isNull());
}

}  // namespace
}  // namespace zql::mptool
