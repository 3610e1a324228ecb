// The sorting window on an emulated sorting station: the hot keys act only while it is shown, a
// bar at 50 % as drawn, the background's first and last columns, the result dialog's Save and the
// logo through the shell service.
#include "sorter/ui/sorting_main_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QImage>
#include <QShortcut>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "flashsim/station.h"
#include "flashsim/station_registry.h"
#include "flashsim/station_storage.h"
#include "flashsim/station_usb.h"
#include "drive/tests/slow_storage.h"
#include "platform/aspi.h"
#include "platform/clock.h"
#include "platform/device_events.h"
#include "platform/registry_model.h"
#include "platform/shell.h"
#include "platform/storage.h"
#include "platform/tests/test_files.h"
#include "sorter/app/port_clean.h"
#include "sorter/ui/config_dialog.h"
#include "tools/make_station/sorting_station.h"
#include "widgets/message_box.h"
#include "widgets/tests/window_hold.h"

namespace zql::sorter {
namespace {

namespace fs = std::filesystem;

class SortingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(std::make_shared<platform::FakeClock>());
    tools::StationPlan plan;
    plan.disks = disks;
    std::string error;
    ASSERT_TRUE(tools::WriteSortingStation(folder.path(), plan, &error)) << error;
    if (!foreignFlashOfLastDisk.empty() || editStation) {
      std::string ini = tools::SortingStationIniText(plan);
      if (!foreignFlashOfLastDisk.empty()) {
        // The last disk carries a flash the list does not know: its identification fails.
        const size_t at = ini.find("flash_id = ", ini.find("[disk" + std::to_string(disks) + "]"));
        ini.replace(at, ini.find('\n', at) - at, "flash_id = " + foreignFlashOfLastDisk);
      }
      if (editStation) editStation(ini);
      std::ofstream(folder.path() / "station.ini", std::ios::binary | std::ios::trunc) << ini;
    }
    station = flashsim::Station::Open(folder.path(), &error);
    ASSERT_TRUE(station) << error;
    storage = std::make_shared<flashsim::StationStorage>(station);
    if (slowLetter != 0) {
      slow = std::make_shared<drive::testing::SlowStorage>(storage, slowLetter);
      slow->delayMs = slowAtStartMs;
      storage = slow;
    }
    platform::SetStorage(storage);
    if (hearPlugs) platform::SetDeviceEvents(std::make_shared<flashsim::StationDeviceEvents>(station));
    platform::SetWindowsClass(5);
    widgets::BoxPolicy boxes;
    boxes.unattended = true;
    boxes.timeoutMs = 10;
    widgets::SetBoxPolicy(boxes);
    SortingMainSetup setup;
    setup.files.programFolder = folder.path();
    setup.build = settings::GetBuildTimeSettings();
    setup.settings = &settings;
    if (fakeSeams) {
      setup.configure = [this](SortingSettings&, std::optional<std::string>&) {
        ++configured;
        return false;
      };
    }
    if (editSetup) editSetup(setup);
    // From before the window: its start-up is on the window's thread too.
    if (holdFromStart) hold = std::make_unique<widgets::testing::WindowHold>([] { return false; });
    window = std::make_unique<SortingMainWindow>(sender, setup);
  }
  void TearDown() override {
    if (slow) slow->Release();
    window.reset();
    hold.reset();
    station.reset();
    platform::SetDeviceEvents(nullptr);
    platform::SetStorage(nullptr);
    platform::SetRegistry(nullptr);
    platform::SetClock(nullptr);
  }
  QShortcut* HotKey(const char* name) { return window->findChild<QShortcut*>(QString::fromLatin1(name)); }

  // The window scans the ports once, a moment after it opens. A test that went on before that
  // scan would have it come in the middle of what it does (a cleaning pumps events) and rewrite
  // the rows there, so the tests start once it has run: every plugged disk has its letter.
  void WaitForTheFirstScan() {
    const auto scanned = [this] {
      int lettered = 0;
      for (int p = 0; p < kSortingPorts; ++p) lettered += Letter(p).empty() ? 0 : 1;
      return lettered == disks && !window->Control().Scanning();
    };
    ASSERT_TRUE(Until(scanned)) << "the window's own first scan never came";
  }
  std::string Letter(int port) const { return window->PortList(port)->At(port % dialog155::kPortsPerList).letter; }
  // Runs the window's events until `done` holds, 20 s at most.
  static bool Until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return done();
  }

  testfiles::TempFolder folder;
  std::shared_ptr<flashsim::Station> station;
  std::shared_ptr<platform::StorageService> storage;
  std::shared_ptr<drive::testing::SlowStorage> slow;
  drive::ScsiSender sender;
  SortingSettings settings;
  std::unique_ptr<SortingMainWindow> window;
  int configured = 0;
  int disks = 1;
  bool fakeSeams = true;  // Setup answered by a counter instead of the dialog
  std::string foreignFlashOfLastDisk;
  char slowLetter = 0;  // the letter of a disk slow to open (SlowStorage); 0: none
  uint32_t slowAtStartMs = 0;  // how slow it is to open from the start; 0: not slow until the test says so
  bool holdFromStart = false;  // `hold` watches the window's thread from before the window is made
  std::unique_ptr<widgets::testing::WindowHold> hold;
  bool hearPlugs = false;  // the window hears the station's plugs and unplugs
  std::function<void(std::string&)> editStation;
  std::function<void(SortingMainSetup&)> editSetup;
};

TEST_F(SortingWindowTest, HotKeysActOnlyWhileTheWindowIsShown) {
  QShortcut* setup = HotKey("LOWFORMAT_START");
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->context(), Qt::WindowShortcut);
  EXPECT_EQ(setup->key(), QKeySequence(QStringLiteral("Ctrl+S")));
  ASSERT_NE(HotKey("LOWFORMAT_STOP"), nullptr);
  ASSERT_NE(HotKey("LOWFORMAT_QUIT"), nullptr);
  Q_EMIT setup->activated();
  EXPECT_EQ(configured, 0) << "a hidden window ignores its hot keys";
  window->show();
  QApplication::processEvents();
  Q_EMIT setup->activated();
  EXPECT_EQ(configured, 1);
  window->showMinimized();
  QApplication::processEvents();
  if (window->isMinimized()) {
    Q_EMIT setup->activated();
    EXPECT_EQ(configured, 1) << "nor does a minimised one";
  }
}

TEST_F(SortingWindowTest, ControlsCarryTheirIds) {
  for (int id : {1001, 1096, 1097, 1098, 2, 1269, 1150, 1151, 1152, 1153, 1154, 1155, 1156, 1250, 1251, 1184, 1185,
                 1190, 1191}) {
    EXPECT_NE(window->findChild<QWidget*>(QStringLiteral("id%1").arg(id)), nullptr) << id;
  }
}

TEST_F(SortingWindowTest, ABarAtHalfFillsTheLeftHalfWithTheTextInTwoColours) {
  SortingList list(SortingList::Kind::Status, nullptr);
  SortingList::Row& row = list.At(0);
  row.progressShown = true;
  row.percent = 50;
  row.barColour = 0x0000FF;    // red
  row.background = 0x00FF00;  // green: the text over the bar
  row.text = std::string(40, 'W');
  const QImage image = list.grab().toImage();
  const BarLayout bar = LayoutBar({0, 0, kStatusColumnWidth, kStatusRowHeight}, 50);
  EXPECT_EQ(bar.bar.right, 3 + kStatusColumnWidth / 2);
  int red = 0, green = 0, restGround = 0, restText = 0;
  for (int y = bar.bar.top; y < bar.bar.bottom; ++y) {
    for (int x = bar.bar.left; x < bar.bar.right; ++x) {
      const QColor c = image.pixelColor(x, y);
      red += c == QColor(255, 0, 0);
      green += c.green() > 200 && c.red() < 60;
    }
    for (int x = bar.rest.left; x < bar.rest.right; ++x) {
      const QColor c = image.pixelColor(x, y);
      restGround += c == ToQColor(0xF0F0F0);
      restText += c.red() < 100 && c.green() < 100 && c.blue() < 100;
      EXPECT_NE(c, QColor(255, 0, 0)) << "the bar stops at half: " << x;
      if (c == QColor(255, 0, 0)) return;
    }
  }
  EXPECT_GT(red, 0);
  EXPECT_GT(green, 0) << "the text over the bar in the row's background colour";
  EXPECT_GT(restGround, 0);
  EXPECT_GT(restText, 0) << "the text over the rest in the default colour";
}

TEST_F(SortingWindowTest, BackgroundFirstAndLastColumnsUseTheirPens) {
  window->resize(300, 400);
  window->show();
  QApplication::processEvents();
  const QImage image = window->grab().toImage();
  ASSERT_GE(image.width(), 300);
  const int w = window->width(), h = window->height();
  // column 0: its upper line is a point at the top left in pen 0 (grey 13); the lower line of the
  // last column runs down the right edge in pen 112 (grey 125)
  EXPECT_EQ(image.pixelColor(0, 0), QColor(13, 13, 13));
  EXPECT_EQ(image.pixelColor(w - 1, h - 1), QColor(125, 125, 125));
  const GradientColumn last = GradientAt(w, w, h);
  EXPECT_EQ(last.upperLevel, 69);
  EXPECT_EQ(last.lowerLevel, 125);
}

TEST_F(SortingWindowTest, ResultSaveKeepsTheFolderAndUpperCasesTheName) {
  const fs::path lower = folder.path() / "reports";
  fs::create_directories(lower);
  TestResultDialog dialog(3, "log 100%\r\n", nullptr);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral(" Slot-4: Test Result ... ..."));
  ASSERT_TRUE(dialog.SaveTo(QString::fromStdString((lower / "report").string())));
  std::ifstream in(lower / "REPORT.TXT", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "log 100%\r\n");
  EXPECT_FALSE(dialog.SaveTo(QString::fromStdString((folder.path() / "gone" / "x").string())));
}

TEST_F(SortingWindowTest, LogoOpensItsAddressThroughTheShell) {
  auto shell = std::make_shared<platform::RecordingShell>();
  platform::SetShell(shell);
  window->SetLogoAddress("https://www.example.com/");
  window->OnLogo();
  window->SetLogoAddress("https://x.example/\" & calc");
  window->OnLogo();
  platform::SetShell(nullptr);
  ASSERT_EQ(shell->opened.size(), 1u) << "an address a command line would read is refused";
  EXPECT_EQ(shell->opened[0].second, "https://www.example.com/");
}

TEST_F(SortingWindowTest, ClockShowsTheTimeAndItsRunColours) {
  widgets::SevenSegmentClock* clock = window->Clock();
  ASSERT_EQ(window->ControlById(dialog155::kClock), clock);
  window->show();
  QApplication::processEvents();
  auto corner = [clock] { return clock->grab().toImage().pixelColor(0, 0); };
  EXPECT_EQ(clock->Text(), widgets::FormatClockTime("%H:%M", platform::GetClock().Now()));
  EXPECT_EQ(corner(), ToQColor(0x96C832));
  window->SetClockRunning(true);
  EXPECT_EQ(corner(), ToQColor(0x3232C8));
  clock->SetText("0");
  window->SetClockRunning(false);
  EXPECT_EQ(corner(), ToQColor(0x96C832));
  EXPECT_EQ(clock->Text(), widgets::FormatClockTime("%H:%M", platform::GetClock().Now())) << "idle shows the time";
}

// Calls `seen` with each message box as it is shown, before it waits for an answer, so that a box
// an unattended run answers at once is seen too.
class BoxWatch : public QObject {
 public:
  explicit BoxWatch(std::function<void(QMessageBox&)> seen) : seen_(std::move(seen)) {
    QApplication::instance()->installEventFilter(this);
  }
  ~BoxWatch() override { QApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      if (auto* box = qobject_cast<QMessageBox*>(target)) seen_(*box);
    }
    return false;
  }

 private:
  std::function<void(QMessageBox&)> seen_;
};

// Setup and Port Alignment as the program has them: the configuration dialog and the cleaning on
// the installed registry and storage.
class SortingWindowOnStation : public SortingWindowTest {
 protected:
  SortingWindowOnStation() {
    disks = 2;
    fakeSeams = false;
    foreignFlashOfLastDisk = "AD DA 10 95 44";
  }
  void SetUp() override {
    SortingWindowTest::SetUp();
    if (HasFatalFailure()) return;
    WaitForTheFirstScan();
  }
  // Runs `answer` on the first modal dialog of `T` that opens, from the event loop.
  template <typename T>
  void WhenModal(std::function<void(T&)> answer) {
    auto* poll = new QTimer(window.get());
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
      if (auto* dialog = dynamic_cast<T*>(QApplication::activeModalWidget())) {
        poll->stop();
        poll->deleteLater();
        answer(*dialog);
      }
    });
    poll->start(1);
  }
  QPushButton* Button(int id) { return qobject_cast<QPushButton*>(window->ControlById(id)); }
};

TEST_F(SortingWindowOnStation, SetupOpensTheDialogAndOkRelabelsAndClearsResults) {
  window->show();
  window->Control().InitialScan();
  ASSERT_NE(window->Control().Record(1).result, 0) << "the unknown flash fails";
  WhenModal<SortingConfigDialog>([](SortingConfigDialog& dialog) {
    auto* vendor = dialog.findChild<QLineEdit*>(QStringLiteral("id%1").arg(sorting_config_ids::kVendorName));
    ASSERT_NE(vendor, nullptr);
    vendor->setText(QStringLiteral("NEWVEND"));
    dialog.accept();
  });
  Button(dialog155::kSetup)->click();
  EXPECT_EQ(settings.current.VendorName, "NEWVEND");
  EXPECT_NE(qobject_cast<QLabel*>(window->ControlById(dialog155::kVendorLabel))->text().indexOf("NEWVEND"), -1);
  EXPECT_EQ(window->Control().Record(1).result, 0) << "OK gives the failed port another run";
  std::ifstream in(folder.path() / "MP9930.INI", std::ios::binary);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("NEWVEND"), std::string::npos);

  // Cancel changes nothing
  window->Control().InitialScan();
  WhenModal<SortingConfigDialog>([](SortingConfigDialog& dialog) { dialog.reject(); });
  Button(dialog155::kSetup)->click();
  EXPECT_NE(window->Control().Record(1).result, 0);
}

TEST_F(SortingWindowOnStation, PortAlignmentRemovesTheLeftoversAndTheNextDisksTakeLettersInPlugOrder) {
  auto registry = std::make_shared<platform::RegistryModel>();
  flashsim::AddStationRegistryTraces(*station, 0xF0E1, *registry);
  const size_t hostNodes = 2;
  ASSERT_GT(registry->DeviceNodeIds().size(), hostNodes);
  platform::SetRegistry(registry);
  window->show();
  window->Control().InitialScan();
  // the operator takes every disk out first
  for (size_t d = 0; d < station->DiskCount(); ++d) station->Unplug(d);

  // What the rows show while the second message waits: every row used, the removals in the
  // cleaning colour; the first row has wrapped round. Read as each box is shown, not by a timer: an
  // unattended run answers a box at once, before a timer need have come round.
  std::vector<std::vector<SortingList::Row>> shownAtBox;
  {
    BoxWatch boxes([&](QMessageBox&) {
      shownAtBox.emplace_back();
      for (int p = 0; p < kSortingPorts; ++p) shownAtBox.back().push_back(window->StatusList(p)->At(p % 4));
    });
    Button(dialog155::kPortAlignment)->click();
  }

  EXPECT_EQ(registry->DeviceNodeIds().size(), hostNodes) << "the host's own entries stay";
  ASSERT_EQ(shownAtBox.size(), 2u) << "one message before the cleaning, one after";
  const std::vector<SortingList::Row>& shown = shownAtBox[1];
  ASSERT_EQ(shown.size(), static_cast<size_t>(kSortingPorts));
  for (const SortingList::Row& row : shown) {
    EXPECT_FALSE(row.text.empty());
    EXPECT_EQ(row.textColour, kCleaningTextColour);
    EXPECT_FALSE(row.progressShown);
  }
  EXPECT_NE(shown[0].text.rfind("A0-", 0), 0u) << "the seventeenth removal took the first row: " << shown[0].text;
  for (int p = 0; p < kSortingPorts; ++p) {
    EXPECT_TRUE(window->StatusList(p)->At(p % 4).text.empty()) << p;
    EXPECT_EQ(window->StatusList(p)->At(p % 4).textColour, 0u) << p;
  }

  station->Plug(1);
  station->Plug(0);
  EXPECT_EQ(station->DriveLetter(1), 'D');
  EXPECT_EQ(station->DriveLetter(0), 'E');
}

// The engine of the slow-disk tests formats nothing (the disks come up formatted) and notes the
// ports it ran.
struct NotedRuns {
  std::mutex mu;
  std::vector<int> ports;
  EngineOutcome Format(const EngineJob& job) {
    std::lock_guard lock(mu);
    ports.push_back(job.list * dialog155::kPortsPerList + job.row);
    return {true, 0};
  }
  int Count(int port) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(ports.begin(), ports.end(), port));
  }
};

// Two disks, D: on port 0 and E: on port 1, E: slow to open when the test says so; Auto START on,
// both unplugged, and the window hearing the station's plugs: the test plugs them in together.
class SortingWindowWithASlowDisk : public SortingWindowTest {
 protected:
  static constexpr uint32_t kFormattedSectors = 140000;
  // Far longer than the test lets it take: the slow disk answers when the test releases it.
  static constexpr uint32_t kSlowMs = 10000;
  static constexpr std::chrono::milliseconds kTestGrace{500};
  static constexpr std::chrono::milliseconds kTestLimit{2000};
  SortingWindowWithASlowDisk() {
    disks = 2;
    slowLetter = 'E';
    hearPlugs = true;
    editStation = [this](std::string& ini) {
      for (int n = 1; n <= disks; ++n) {
        const size_t at = ini.find("[disk" + std::to_string(n) + "]\n");
        ini.insert(ini.find('\n', at) + 1, "capacity = " + std::to_string(kFormattedSectors) + "\n");
      }
    };
    editSetup = [this](SortingMainSetup& setup) {
      setup.makeFormat = [this](const SortingSettings&, bool) {
        return [this](const EngineJob& job) { return runs.Format(job); };
      };
    };
  }
  void SetUp() override {
    SortingWindowTest::SetUp();
    if (HasFatalFailure()) return;
    WaitForTheFirstScan();
    if (HasFatalFailure()) return;
    // Unformatted by the engine, the disks keep the ids they came with, which the final check
    // compares with the setting's.
    settings.current.VID = 0;
    settings.current.PID = 0;
    qobject_cast<QAbstractButton*>(window->ControlById(dialog155::kAutoStart))->click();
    ASSERT_TRUE(Control().AutoStart());
    station->Unplug(0);
    station->Unplug(1);
    ASSERT_TRUE(Until([&] { return Letter(0).empty() && Letter(1).empty() && !Control().Scanning(); }));
    slow->delayMs = kSlowMs;
  }
  SortingRunControl& Control() { return window->Control(); }
  // The port's run has ended: the engine ran it and its worker is done.
  bool RanAndEnded(int port) { return runs.Count(port) == 1 && !(Control().BusyMask() & (1u << port)); }

  NotedRuns runs;
};

// The fast disk plugged with a slow one is shown, run and passed while the slow one still opens;
// the slow one's run starts once it answers, and passes too. The window's thread is never held.
TEST_F(SortingWindowWithASlowDisk, TheFastDiskRunsWhileTheSlowOneOpensAndTheSlowOneRunsWhenItAnswers) {
  widgets::testing::WindowHold hold([&] { return RanAndEnded(1) && !Control().RunActive(); });
  station->Plug(0);
  station->Plug(1);
  ASSERT_TRUE(Until([&] { return RanAndEnded(0) || slow->slowOpened.load() != 0; }));
  EXPECT_EQ(slow->slowOpened.load(), 0) << "the fast disk's run waited for the slow disk";
  EXPECT_TRUE(RanAndEnded(0));
  EXPECT_EQ(Letter(0), "D:");
  EXPECT_TRUE(Letter(1).empty()) << "the slow disk is shown before it answered: " << Letter(1);
  EXPECT_EQ(Control().Record(0).result, 0) << Control().Log(0);
  EXPECT_EQ(Control().DeviceCount(), 2u) << "the slow disk keeps its port";

  slow->Release();
  ASSERT_TRUE(Until([&] { return RanAndEnded(1) && !Control().RunActive(); }));
  EXPECT_EQ(Letter(1), "E:");
  EXPECT_EQ(Control().Record(1).result, 0) << Control().Log(1);
  EXPECT_FALSE(Control().Log(1).empty());
  EXPECT_EQ(runs.Count(0), 1) << "the fast disk ran once";
  EXPECT_LT(hold.Longest(), widgets::testing::kHeldAtMost)
      << "the window's thread was held for " << hold.Longest().count() << " ms";
}

// A disk that has not answered by the late limit gives its port up: no run, no pass, no row; the
// disk plugged with it passes, and the window's thread is never held meanwhile.
TEST_F(SortingWindowWithASlowDisk, ADiskThatNeverAnswersGivesItsPortUpAndNoPass) {
  Control().Disks().SetLateDiskTimes(kTestGrace, kTestLimit);
  widgets::testing::WindowHold hold([&] { return RanAndEnded(0) && !Control().Scanning(); });
  station->Plug(0);
  station->Plug(1);
  ASSERT_TRUE(Until([&] { return RanAndEnded(0) && !Control().Scanning(); }));
  EXPECT_EQ(Control().Record(0).result, 0) << Control().Log(0);
  EXPECT_EQ(slow->slowOpened.load(), 0);
  EXPECT_EQ(runs.Count(1), 0);
  EXPECT_EQ(Control().Record(1).handle, kNoPortDisk);
  EXPECT_TRUE(Letter(1).empty()) << Letter(1);
  EXPECT_EQ(Control().DeviceCount(), 1u) << "the port given up is no longer counted";
  EXPECT_LT(hold.Longest(), widgets::testing::kHeldAtMost)
      << "the window's thread was held for " << hold.Longest().count() << " ms";
}

// Closing while the scan still waits for a slow disk ends that wait at once, not at the late limit
// (a minute), and the window's thread was not held by the scan before.
TEST_F(SortingWindowWithASlowDisk, ClosingEndsTheScansWaitForASlowDisk) {
  widgets::testing::WindowHold hold([] { return false; });
  station->Plug(1);
  ASSERT_TRUE(Until([&] { return slow->slowOpens.load() != 0; }));
  QApplication::processEvents();
  EXPECT_TRUE(Control().Scanning());
  EXPECT_LT(hold.Longest(), widgets::testing::kHeldAtMost)
      << "the window's thread was held for " << hold.Longest().count() << " ms";
  const auto before = std::chrono::steady_clock::now();
  window->reject();
  EXPECT_FALSE(Control().Scanning());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(slow->slowOpened.load(), 0);
  EXPECT_EQ(runs.Count(1), 0);
}

// Two disks plugged before the program starts, D: on port 0 and E: on port 1, E: slow to open.
class SortingWindowStartingWithASlowDisk : public SortingWindowTest {
 protected:
  SortingWindowStartingWithASlowDisk() {
    disks = 2;
    slowLetter = 'E';
    // Far longer than the test lets it take: the slow disk answers when the test releases it.
    slowAtStartMs = 10000;
    holdFromStart = true;
  }
  SortingRunControl& Control() { return window->Control(); }
  std::string FlashText(int port) const { return window->PortList(port)->At(port % dialog155::kPortsPerList).text; }
};

// The window opens and answers at once; D:'s row shows while E: still opens, and E:'s row, looked
// at as D:'s was, once it answers. The window's thread is never held meanwhile.
TEST_F(SortingWindowStartingWithASlowDisk, TheFastDisksRowShowsAtOnceAndTheSlowOnesWhenItAnswers) {
  ASSERT_TRUE(Until([&] { return !FlashText(0).empty() || slow->slowOpened.load() != 0; }));
  EXPECT_EQ(slow->slowOpened.load(), 0) << "the fast disk's row waited for the slow disk";
  EXPECT_EQ(Letter(0), " D:");
  EXPECT_FALSE(FlashText(0).empty());
  EXPECT_TRUE(Letter(1).empty()) << "the slow disk is shown before it answered: " << Letter(1);
  EXPECT_TRUE(Control().Scanning());

  slow->Release();
  ASSERT_TRUE(Until([&] { return !Control().Scanning(); }));
  EXPECT_EQ(Letter(1), " E:");
  EXPECT_FALSE(FlashText(1).empty()) << "its flash looked at as D:'s was";
  EXPECT_EQ(window->PortList(1)->At(1).image, kImagePresent);
  EXPECT_NE(Control().Record(1).handle, kNoPortDisk);
  EXPECT_EQ(Control().Record(1).chipCode, kOwnChipCode);
  EXPECT_EQ(Control().DeviceCount(), 2u);
  EXPECT_EQ(settings.ignoredDrives & 0x18u, 0u) << "D: and E: are the tool's own, not foreign";
  EXPECT_LT(hold->Longest(), widgets::testing::kHeldAtMost)
      << "the window's thread was held for " << hold->Longest().count() << " ms";
}

// Closing while the start-up scan still waits for the slow disk ends that wait at once.
TEST_F(SortingWindowStartingWithASlowDisk, ClosingEndsTheStartUpScansWaitForTheSlowDisk) {
  ASSERT_TRUE(Until([&] { return !FlashText(0).empty() || slow->slowOpened.load() != 0; }));
  EXPECT_TRUE(Control().Scanning());
  const auto before = std::chrono::steady_clock::now();
  window->reject();
  EXPECT_FALSE(Control().Scanning());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(slow->slowOpened.load(), 0);
  EXPECT_LT(hold->Longest(), widgets::testing::kHeldAtMost)
      << "the window's thread was held for " << hold->Longest().count() << " ms";
}

}  // namespace
}  // namespace zql::sorter
