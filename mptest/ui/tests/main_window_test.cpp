// The test tool's main window on emulated stations of older disks behind a hub: Start with and
// without disks, the workers COB and the disk count start, the hot keys during a run, the
// pictures, Stop, Quit, device changes during and after a run, and the texts of the result and
// report dialogs.
#include "mptest/ui/test_main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "flashsim/station_aspi.h"
#include "flashsim/station_storage.h"
#include "flashsim/station_usb.h"
#include "flashsim/tests/station_fixture.h"
#include "mptest/finalize.h"
#include "platform/aspi.h"
#include "platform/clock.h"
#include "platform/storage.h"
#include "platform/tests/forwarding_storage.h"
#include "platform/usb_topology.h"

namespace zql::mptest {
namespace {

// Ends with a line end, so that callers can append further keys to the same disk section.
const std::string kSmallBanks = "flash_id = 98 E3 / 98 E3\nces = 2\nblocks = 512\npages = 16\npage_size = 512\n";

// `count` older disks on a hub of 16 ports (ports 1, 2, ...), each with `extra` keys.
std::string Disks(int count, const std::string& extra = "") {
  std::string ini = "[station]\nseed = 1\n[hub1]\nport = 1-1\nports = 16\n";
  for (int n = 1; n <= count; ++n) {
    // No section header follows the hub port, so the extra keys fall into this disk's own section.
    // Disk 3, for example, sits on hub port 1-1.3.
    ini += "[disk" + std::to_string(n) + "]\nchip = 0x22\n" + kSmallBanks + "hub_port = 1-1." + std::to_string(n) +
           "\n" + extra;
  }
  return ini;
}

// The station's storage behind a gate: while it is shut, every command of a worker thread waits
// (the window's own go through), so that a run stays in progress for as long as a test needs.
class GatedStorage : public platform::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  // The window's thread must pass freely: it is also the thread that calls Open(), so if it waited
  // here nothing would ever open the gate.
  bool ScsiPassThrough(platform::Handle handle, uint8_t* buffer, uint32_t inSize, uint32_t outSize) override {
    if (std::this_thread::get_id() != window_) {
      // The lock lives only inside this block. It is released before the command is forwarded, so
      // workers do not queue behind one another on the gate's mutex.
      std::unique_lock lock(mu_);
      // The condition is tested before waiting and after each wake-up, so an open gate lets a
      // worker straight through and a spurious wake-up does not.
      opened_.wait(lock, [this] { return open_; });
    }
    return inner_->ScsiPassThrough(handle, buffer, inSize, outSize);
  }

  void Shut() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    // Several workers may be waiting at once, so all of them are woken; waking one would leave the
    // others held.
    opened_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  // Open from the start, so a test that never calls Shut() runs without any holding.
  bool open_ = true;
  // Taken at construction, so the object has to be created on the thread that runs the window, as
  // the fixture's Open does.
  const std::thread::id window_ = std::this_thread::get_id();
};

class MainWindowTest : public flashsim::testing::StationTest {
 protected:
  // The order matters. The gate opens first so that no worker is left waiting, the window goes
  // before the layer it refers to, and the platform services are removed only after both. The
  // Windows class is put back because one test changes it for the whole process.
  void TearDown() override {
    if (storage) storage->Open();
    window.reset();
    layer.reset();
    platform::SetStorage(nullptr);
    platform::SetModules(nullptr);
    platform::SetDeviceEvents(nullptr);
    platform::SetUsbTopology(nullptr);
    platform::SetWindowsClass(kNt6);
  }

  // `stationEvents` false: the station's plugs reach the window as no device notice.
  void Open(const std::string& ini, WindowFlags flags = {}, bool stationEvents = true) {
    // Tests that loop over cases call this repeatedly. The previous window and layer go first,
    // while the services they were built on are still in place.
    window.reset();
    layer.reset();
    station = Make(ini);
    ASSERT_TRUE(station);
    storage = std::make_shared<GatedStorage>(std::make_shared<flashsim::StationStorage>(station));
    platform::SetStorage(storage);
    platform::SetModules(std::make_shared<flashsim::StationAspi>(station));
    platform::SetUsbTopology(std::make_shared<flashsim::StationUsbTopology>(station));
    if (stationEvents) platform::SetDeviceEvents(std::make_shared<flashsim::StationDeviceEvents>(station));
    else platform::SetDeviceEvents(std::make_shared<platform::DeviceEventDispatcher>());
    layer = std::make_unique<DeviceLayer>(sender);
    TestMainSetup setup;
    setup.settingsFolder = folder_.path().string();
    // The window gets a pointer to the fixture's own record, so the record must outlive the
    // window, and its contents carry over from one Open to the next within a test.
    setup.settings = &settings;
    setup.flags = flags;
    setup.makerVendorId = 0xF0E1;
    setup.finalize = [](WorkerContext& context, uint32_t capacity) {
      // The random source is fetched at each call, not when the setup is built, so the one
      // installed at that moment is used.
      return FinalizeDevice(context, capacity, platform::GetRandom());
    };
    window = std::make_unique<TestMainWindow>(*layer, setup);
    window->SetRunFinishedHook([this] { ++runsFinished; });
    // Each Open starts the count again, which lets every case of a loop wait for one finished run.
    runsFinished = 0;
  }

  // Waits (handling the window's events) until the run's end has been handled.
  void WaitForEnd(int runs = 1) {
    // The end of a run reaches the window as queued work, so events must be processed here; merely
    // sleeping would never see it. The limit is 120,000 ms, two minutes, and more ends than
    // expected fail the check as well.
    QElapsedTimer timer;
    timer.start();
    while (runsFinished < runs && timer.elapsed() < 120'000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(runsFinished, runs) << "the run did not end";
    QApplication::processEvents();
  }
  void Events() {
    // Several passes, because handling one queued call may queue another.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }

  QString Text(int id) const {
    auto* label = qobject_cast<QLabel*>(window->ControlById(id));
    // A missing control and one that is not a label both give an empty string, the same as a label
    // without text.
    return label ? label->text() : QString();
  }
  QPushButton* Button(int id) const { return qobject_cast<QPushButton*>(window->ControlById(id)); }
  void HotKey(const char* atom) {
    auto* shortcut = window->findChild<QShortcut*>(QString::fromLatin1(atom));
    ASSERT_NE(shortcut, nullptr) << atom;
    // Emitting the signal needs neither focus nor a shown window, and it also bypasses the
    // shortcut's enabled state. A key that must do nothing is therefore refused by the code behind
    // it.
    Q_EMIT shortcut->activated();
  }
  size_t PortsWithLog() const {
    size_t n = 0;
    for (size_t p = 0; p < kPortCount; ++p) n += !window->Control().Record(p).log->empty();
    return n;
  }

  static constexpr int kNt6 = 5;
  static constexpr int kClass98 = 1;

  // Members are destroyed in reverse order, so the window and the layer go before the sender and
  // settings they were given.
  drive::ScsiSender sender;
  TestSettings settings;
  std::shared_ptr<flashsim::Station> station;
  std::shared_ptr<GatedStorage> storage;
  std::unique_ptr<DeviceLayer> layer;
  std::unique_ptr<TestMainWindow> window;
  int runsFinished = 0;
};

using mptest_MainWindow = MainWindowTest;

TEST_F(mptest_MainWindow, StartWithoutDisksDoesNothing) {
  Open("[station]\nseed = 1\n");
  EXPECT_EQ(Text(dialog102::kDeviceCount), "0 devices");
  EXPECT_FALSE(Button(dialog102::kStart)->isEnabled());
  // The button is disabled, so the hot key and the direct call are the two ways left to reach
  // Start; both must find no disks and begin no run.
  HotKey("LOWFORMAT_START");
  window->Control().OnStart();
  Events();
  EXPECT_FALSE(window->Control().Running());
  EXPECT_EQ(PortsWithLog(), 0u);
  EXPECT_EQ(runsFinished, 0);
  EXPECT_TRUE(Button(dialog102::kQuit)->isEnabled());
}

// With COB, three disks leave 16 - 3 = 13 ports whose workers run only to log that nothing is
// connected. Twenty disks are cut to sixteen, so each port has a disk and that message appears
// nowhere.
TEST_F(mptest_MainWindow, WorkersStartForEveryPortWithCobAndForAtMostSixteenDisks) {
  struct Case {
    const char* what;
    int disks;
    bool cob;
    bool checkOnly;  // the check of blank disks ends at once where only the count matters
    size_t notConnected;
  };
  for (const Case& c : {Case{"COB with three disks", 3, true, false, 13}, Case{"twenty disks", 20, false, true, 0}}) {
    SCOPED_TRACE(c.what);
    WindowFlags flags;
    flags.cob = c.cob;
    flags.checkSettingOnly = c.checkOnly;
    Open(Disks(c.disks), flags);
    EXPECT_EQ(Text(dialog102::kDeviceCount), QString("%1 devices").arg(std::min(c.disks, 16)));
    Button(dialog102::kStart)->click();
    WaitForEnd();
    EXPECT_EQ(PortsWithLog(), 16u);
    size_t notConnected = 0;
    for (size_t p = 0; p < kPortCount; ++p) {
      const std::string& log = *window->Control().Record(p).log;
      // The message counts ports from 1 while the records count from 0, so record 3 must say
      // "Device 4". The whole log is compared, so a port that logged anything further is not
      // counted.
      if (log == "Device " + std::to_string(p + 1) + " is not connected.\r\n") {
        ++notConnected;
        EXPECT_NE(window->Control().Record(p).result, 0);
      }
    }
    EXPECT_EQ(notConnected, c.notConnected);
  }
}

TEST_F(mptest_MainWindow, DuringARunOnlyStopActsAndAStoppedRunShowsNoOverallPicture) {
  Open(Disks(2));
  // Shut before Start, so the workers stop at their first pass-through command and the run cannot
  // end while the checks below are made.
  storage->Shut();
  Button(dialog102::kStart)->click();
  ASSERT_TRUE(window->Control().Running());
  EXPECT_FALSE(Button(dialog102::kStart)->isEnabled());
  EXPECT_FALSE(Button(dialog102::kQuit)->isEnabled());
  for (const char* atom : {"LOWFORMAT_START", "LOWFORMAT_RESULT", "LOWFORMAT_BLINK", "LOWFORMAT_QUIT"}) HotKey(atom);
  Events();
  EXPECT_EQ(window->findChild<QDialog*>("dialog104"), nullptr);
  EXPECT_EQ(window->findChild<QDialog*>("dialog139"), nullptr);
  EXPECT_TRUE(window->Control().Running());
  // Quit asked another way is refused with the warning
  window->reject();
  Events();
  // The refusal returns with its box still open instead of blocking, which is why the test can
  // find the box and close it.
  auto* box = window->findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QString::fromLatin1(kQuitRefusedText));
  box->close();

  // Stop comes while the workers are still held. With the gate opened first, the run might finish
  // normally and show an overall picture.
  HotKey("LOWFORMAT_STOP");
  storage->Open();
  WaitForEnd();
  EXPECT_EQ(window->PictureOf(dialog102::kOverallPicture), kNoPicture);
  EXPECT_TRUE(Button(dialog102::kStart)->isEnabled());
  // The same key did nothing during the run, so this shows that the refusal depended on the run
  // and was not permanent.
  HotKey("LOWFORMAT_RESULT");
  EXPECT_NE(window->findChild<QDialog*>("dialog104"), nullptr) << "once the run has ended the hot keys act";
}

TEST_F(mptest_MainWindow, PicturesShowThePortsAndTheWholeRun) {
  struct Case {
    const char* what;
    std::string ini;
    int overall;
    std::vector<int> ports;
  };
  // The second case writes its disk2 section by hand because Disks() gives its extra keys to every
  // disk, and only one may be write-protected here.
  const Case cases[] = {
      {"all pass", Disks(2), kPictureAllPassed, {kPicturePassed, kPicturePassed}},
      {"one write-protected", Disks(1) + "[disk2]\nchip = 0x22\n" + kSmallBanks + "hub_port = 1-1.2\nwrite_protect = on\n",
       kPictureSomeFailed, {kPicturePassed, kPictureFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.ini);
    Button(dialog102::kStart)->click();
    WaitForEnd();
    EXPECT_EQ(window->PictureOf(dialog102::kOverallPicture), c.overall);
    for (size_t p = 0; p < c.ports.size(); ++p) {
      // The picture controls have consecutive ids, so port 1 is 1067 + 1 = 1068.
      EXPECT_EQ(window->PictureOf(dialog102::kFirstPicture + static_cast<int>(p)), c.ports[p]) << p;
    }
    // The count covers the disks that were run, whether they passed or failed, so both cases read
    // the same.
    EXPECT_EQ(Text(dialog102::kDeviceCount), "2 devices are done.");
  }
}

TEST_F(mptest_MainWindow, DeviceChangesCountPerSystemClass) {
  struct Case {
    const char* what;
    int systemClass;
    std::vector<uint32_t> events;
    bool refreshed;
  };
  // On the NT class a refresh takes the pair of notices, and neither alone is enough; on the 98
  // class the node change alone does it. Each case sends its events in the listed order.
  const Case cases[] = {
      {"NT: a node change then an arrival", kNt6, {platform::kDeviceNodeChange, platform::kDeviceArrival}, true},
      {"NT: an arrival alone", kNt6, {platform::kDeviceArrival}, false},
      {"NT: a node change alone", kNt6, {platform::kDeviceNodeChange}, false},
      {"98: a node change alone", kClass98, {platform::kDeviceNodeChange}, true},
      {"98: arrivals and removals", kClass98, {platform::kDeviceArrival, platform::kDeviceRemoveComplete}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SetWindowsClass(c.systemClass);
    // 98 and Me take their transport from the settings file: ASPI here
    flashsim::testing::WriteFile(folder_.path() / "mptest.ini", "[KESTAL]\r\nASPI=2\r\n");
    // the station's own notices do not reach the window: only the case's do
    Open(Disks(1), {}, false);
    ASSERT_EQ(Text(dialog102::kDeviceCount), "1 devices");
    // Now the station holds no disk while the label still says one, so the label's text tells
    // whether a refresh took place.
    station->Unplug(0);
    Events();
    for (uint32_t event : c.events) window->Control().OnDeviceChange(event);
    EXPECT_EQ(Text(dialog102::kDeviceCount), c.refreshed ? "0 devices" : "1 devices");
  }
}

TEST_F(mptest_MainWindow, APlugDuringARunWaitsForItsEnd) {
  Open(Disks(2) + "[disk3]\nchip = 0x22\n" + kSmallBanks + "hub_port = 1-1.3\n");
  // Disk indices count from 0, so this is disk3. It is declared in the station from the start,
  // which lets the test plug it in later.
  station->Unplug(2);
  Events();
  ASSERT_EQ(Text(dialog102::kDeviceCount), "2 devices");
  storage->Shut();
  Button(dialog102::kStart)->click();
  // The workers are still held at the gate, so this notice is certain to arrive in the middle of
  // the run.
  station->Plug(2);
  Events();
  EXPECT_TRUE(window->Control().Running());
  EXPECT_EQ(Text(dialog102::kDeviceCount), "2 devices") << "nothing changes while the run goes on";
  storage->Open();
  WaitForEnd();
  // the one refresh after the run counts the plugged disk
  EXPECT_EQ(Text(dialog102::kDeviceCount), "3 devices");
  EXPECT_EQ(window->PictureOf(dialog102::kFirstPicture), kPicturePassed) << "its port's disk is still there";
}

TEST_F(mptest_MainWindow, AfterARunAChangeKeepsThePortsWhoseDisksStay) {
  // disk1 passes on port 0; disk2 fails on port 1; disk3 fails on port 2 and is then unplugged
  Open(Disks(1) + "[disk2]\nchip = 0x22\n" + kSmallBanks + "hub_port = 1-1.2\nwrite_protect = on\n" +
       "[disk3]\nchip = 0x22\n" + kSmallBanks + "hub_port = 1-1.3\nwrite_protect = on\n" + "[disk4]\nchip = 0x22\n" +
       kSmallBanks + "hub_port = 1-1.4\n");
  // disk4 stays out of the run and is plugged in afterwards, as the new disk of the change.
  station->Unplug(3);
  Events();
  Button(dialog102::kStart)->click();
  WaitForEnd();
  ASSERT_EQ(window->PictureOf(dialog102::kFirstPicture + 1), kPictureFailed);
  ASSERT_EQ(window->PictureOf(dialog102::kFirstPicture + 2), kPictureFailed);
  // Without this the lamp could still be lit from the failed run, and the check below would pass
  // even if the window did nothing.
  station->disk(1).Execute(std::vector<uint8_t>{0xFF, 0x08, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                           flashsim::DataDirection::None, nullptr, 0);  // its LED off
  station->Unplug(2);
  // One disk leaves and another comes, so the number of disks stays at three. Keeping the right
  // pictures therefore has to go by each port's disk and not by the count.
  station->Plug(3);
  Events();
  EXPECT_EQ(window->PictureOf(dialog102::kFirstPicture), kPicturePassed);
  EXPECT_EQ(window->PictureOf(dialog102::kFirstPicture + 1), kPictureFailed);
  EXPECT_EQ(station->disk(1).State().lamp[1], 1) << "the failed disk still present shows its LED again";
  EXPECT_EQ(window->PictureOf(dialog102::kFirstPicture + 2), kNoPicture) << "the unplugged failed disk's port";
  EXPECT_EQ(Text(dialog102::kFirstStatus + 2), "");
  // Plugging the same disk back into the same port does not bring its old picture back.
  station->Plug(2);
  Events();
  EXPECT_EQ(window->PictureOf(dialog102::kFirstPicture + 2), kNoPicture) << "its tag no longer matches the port";
}

TEST_F(mptest_MainWindow, TestResultAndReportTexts) {
  WindowFlags flags;
  flags.autoShowReport = true;
  Open(Disks(1) + "[disk2]\nchip = 0x22\n" + kSmallBanks + "hub_port = 1-1.2\nwrite_protect = on\n", flags);
  Button(dialog102::kStart)->click();
  WaitForEnd();
  const TestMainDialog& control = window->Control();
  const std::string log0 = *control.Record(0).log;
  const std::string log1 = *control.Record(1).log;
  ASSERT_FALSE(log0.empty());
  ASSERT_FALSE(log1.empty());
  // the fake clock stands at 8:30:00 when the run starts and moves with the workers' waits
  const std::string result = control.TestResultText();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // stops before the ending time, which depends on how long the workers waited.
  ASSERT_EQ(result.rfind("Starting Time:  8:30: 0\r\n\r\n" + log0 + "\r\n" + log1 + "\r\nEnding Time: ", 0), 0u)
      << result;
  // The ending time is checked by length alone: "hh:mm:ss" stands for any eight characters. Times
  // are padded with blanks, as in " 8:30: 0", so their width does not change.
  EXPECT_EQ(result.size(), std::string("Starting Time:  8:30: 0\r\n\r\n\r\n\r\nEnding Time: hh:mm:ss\r\n").size() +
                               log0.size() + log1.size());

  // port 0 passed with both banks whole; port 1 (write-protected) failed before its scan
  const std::string expected =
      "Bank 1 : Good Block 512, Bad Block 0\r\nBank 2 : Good Block 512, Bad Block 0\r\n\r\n"
      "\r\nDevice Error\r\n";
  EXPECT_EQ(control.TestReportText(), expected);
  EXPECT_EQ(control.Record(1).result, 1);

  // the report opened by itself at the end; the result opens from Report
  auto* report = window->findChild<QDialog*>("dialog142");
  ASSERT_NE(report, nullptr);
  auto* reportEdit = report->findChild<QPlainTextEdit*>("id1120");
  ASSERT_NE(reportEdit, nullptr);
  // The edit control gives its lines back with a bare line feed, so the expected text is converted
  // before comparing.
  EXPECT_EQ(reportEdit->toPlainText(), QString::fromStdString(expected).replace("\r\n", "\n"));
  Button(dialog102::kReport)->click();
  auto* resultDialog = window->findChild<QDialog*>("dialog104");
  ASSERT_NE(resultDialog, nullptr);
  EXPECT_NE(resultDialog->findChild<QPlainTextEdit*>("id1065"), nullptr);
}

TEST_F(mptest_MainWindow, TestUsbLightsTheChosenDisks) {
  Open(Disks(2));
  HotKey("LOWFORMAT_BLINK");
  auto* dialog = window->findChild<QDialog*>("dialog139");
  ASSERT_NE(dialog, nullptr);
  // The buttons are looked up inside the dialog and not from the window, because ids 1096 and 2
  // also name controls of the main window.
  dialog->findChild<QPushButton*>("id1113")->click();
  EXPECT_EQ(station->disk(0).State().lamp[1], 1);
  EXPECT_EQ(station->disk(1).State().lamp[1], 1);
  dialog->findChild<QPushButton*>("id1096")->click();
  EXPECT_EQ(station->disk(0).State().lamp[1], 0);
  dialog->findChild<QPushButton*>("id2")->click();
}

}  // namespace
}  // namespace zql::mptest
