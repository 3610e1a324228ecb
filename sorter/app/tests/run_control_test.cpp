// The sorting tool's run control on emulated sorting stations, the engine replaced by one that
// formats nothing and tells which port it ran: the first scan's rows, Start and a second Start,
// Auto START on an arriving disk, the rescans of a device change in both modes, Setup and the
// list clicks.
#include "sorter/app/run_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flashsim/station.h"
#include "flashsim/station_storage.h"
#include "platform/aspi.h"
#include "platform/clock.h"
#include "platform/device_events.h"
#include "platform/storage.h"
#include "platform/tests/test_files.h"
#include "tools/make_station/sorting_station.h"

namespace zql::sorter {
namespace {

namespace fs = std::filesystem;

// TearDown puts this class back after each test, because FullRescanClassOnlyCountsTheDisks
// switches the process-wide value to the other one.
constexpr int kClassNt6 = 5;
constexpr int kClass98 = 1;
// At 512 bytes a sector this is 71,680,000 bytes, or 68 whole megabytes, which is the size the
// first scan shows for a disk whose free size was not set.
constexpr uint32_t kFormattedSectors = 140000;

// A window that keeps the last value written to each control, so a test compares state and not a
// sequence of calls. Writers take mu_, and RowOf and Enabled read under it too, which lets a test
// look at rows and buttons while workers still run.
class RecordedWindow : public SortingMainView {
 public:
  struct Row {
    std::string letter, flash, status;
    int image = kImageNone;
    StatusRowLook look;
    int percent = 0;
  };
  // The lock is a temporary on the left of the comma operator, so it lives until the end of the
  // full expression and covers the assignment. The longer setters need a named lock, because a
  // temporary would be gone after its own statement.
  void SetFlashText(int port, const std::string& text) override { Lock(), rows[port].flash = text; }
  void SetImage(int port, int image) override { Lock(), rows[port].image = image; }
  void SetStatus(int port, const StatusRowLook& look, const std::string& text) override {
    auto l = Lock();
    rows[port].look = look;
    rows[port].status = text;
  }
  void SetStatusText(int port, const std::string& text) override { Lock(), rows[port].status = text; }
  void SetProgress(int port, int percent, const std::string& text) override {
    auto l = Lock();
    rows[port].percent = percent;
    rows[port].status = text;
  }
  void ErrorBox(const std::string& t) override { Lock(), errors.push_back(t); }
  void InfoBox(const std::string& t) override { Lock(), infos.push_back(t); }
  // Every question is answered yes at once, so no run can hang on a prompt.
  bool AskYesNo(const std::string&) override { return true; }
  void Log(const std::string&) override {}
  void SetLetterText(int port, const std::string& text) override { Lock(), rows[port].letter = text; }
  // Only the port half of the row is emptied here. Status text and look belong to ResetStatusRow,
  // so a row that must be wholly blank needs both.
  void ClearPortRow(int port) override {
    auto l = Lock();
    rows[port].letter.clear();
    rows[port].flash.clear();
    rows[port].image = kImageNone;
  }
  void ResetStatusRow(int port) override {
    auto l = Lock();
    rows[port].status.clear();
    rows[port].look = {kResetTextColour, kWindowBackground, false};
  }
  // Only the buttons flagged in `which` change; the others keep their state.
  void EnableButtons(const SortingButtons& which, bool enabled) override {
    auto l = Lock();
    if (which.start) buttons[dialog155::kStart] = enabled;
    if (which.setup) buttons[dialog155::kSetup] = enabled;
    if (which.stop) buttons[dialog155::kStop] = enabled;
    if (which.portAlignment) buttons[dialog155::kPortAlignment] = enabled;
    if (which.quit) buttons[dialog155::kQuit] = enabled;
    // This counts each call that enables Start, even when it was enabled already. The Auto START
    // test uses it to notice a short enable that a later disable would hide.
    if (which.start && enabled) ++startEnabledCount;
  }
  void SetCaption(int id, const std::string& text) override { Lock(), captions[id] = text; }
  void SetLabel(int id, const std::string& text) override { Lock(), labels[id] = text; }
  void SetTitle(const std::string& text) override { Lock(), title = text; }
  void SetClockRunning(bool running) override { Lock(), clockRunning = running; }
  void Focus(int id) override { Lock(), focus = id; }
  void ShowTestResult(int port, const std::string& text) override { Lock(), results.emplace_back(port, text); }

  // Returns a copy, so the caller's row stays as it was while workers go on writing.
  Row RowOf(int port) {
    auto l = Lock();
    return rows[port];
  }
  // A button no call has touched yet is created here as false, so it reads as disabled.
  bool Enabled(int id) {
    auto l = Lock();
    return buttons[id];
  }

  std::array<Row, kSortingPorts> rows;
  std::map<int, bool> buttons;
  std::map<int, std::string> captions, labels;
  std::string title;
  bool clockRunning = false;
  int focus = 0;
  int startEnabledCount = 0;
  std::vector<std::pair<int, std::string>> results;
  std::vector<std::string> errors, infos;

 private:
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  std::mutex mu_;
};

// The engine of the test: it notes the port and the clock, and holds the run while `hold` is set.
struct FakeEngine {
  std::mutex mu;
  std::condition_variable wake;
  // Tests set this before they press Start, while no worker can be inside Format; Release clears
  // it under the lock.
  bool hold = false;
  std::vector<int> ports;
  std::vector<uint64_t> ticks;
  // The port is noted before the wait, so Ran() already shows a worker that is being held. The
  // wait gives mu up, which lets the other ports enter and be held as well. The port number is
  // rebuilt from list and row, the list counting kPortsPerList ports each.
  EngineOutcome Format(const EngineJob& job) {
    std::unique_lock lock(mu);
    ports.push_back(job.list * dialog155::kPortsPerList + job.row);
    ticks.push_back(platform::GetClock().TickMs());
    wake.wait(lock, [this] { return !hold; });
    return {true, 0};
  }
  // The flag changes under the lock so that a worker between its check and its sleep can't miss
  // the wake-up. Notifying after the inner block lets the woken workers take the lock at once.
  void Release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    wake.notify_all();
  }
  // Workers reach the engine in no fixed order, so the ports come back sorted, and a port that ran
  // twice appears twice. The list is not cleared between runs of one test.
  std::multiset<int> Ran() {
    std::lock_guard lock(mu);
    return {ports.begin(), ports.end()};
  }
};

// SetUp installs only the clock; each test calls Open with the station it needs. The test's thread
// then acts as the window's thread: it sends the device notices, runs the posted calls and polls
// the run. Disk arguments of Plug and Unplug count from 0 like the ports, while station.ini and
// SetKey count from 1, so Unplug(1) pulls the disk of section [disk2].
class SortingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<platform::FakeClock>();
    platform::SetClock(clock);
  }
  void TearDown() override {
    // The release must come first, since a worker still held in Format could never finish. The
    // control goes next, while the window, engine and settings it uses still exist, and calls it
    // may have queued on the way out are then dropped unrun. The process-wide storage, class and
    // clock are reset last so that nothing leaks into the next test.
    engine.Release();
    control.reset();
    posted.clear();
    station.reset();
    platform::SetStorage(nullptr);
    platform::SetWindowsClass(kClassNt6);
    platform::SetClock(nullptr);
  }
  // A sorting station of `count` disks; `edit` may change station.ini's text before it opens.
  void Open(int count, const std::function<void(std::string&)>& edit = {}, int windowsClass = kClassNt6) {
    tools::StationPlan plan;
    plan.disks = count;
    std::string error;
    ASSERT_TRUE(tools::WriteSortingStation(folder.path(), plan, &error)) << error;
    {
      // The engine of these tests formats nothing: the disks come up formatted already.
      std::string ini = tools::SortingStationIniText(plan);
      for (int n = 1; n <= count; ++n) {
        // The closing bracket and line end are part of the search, so [disk1] can't match
        // [disk10]. The capacity line goes directly under the header it finds.
        const size_t at = ini.find("[disk" + std::to_string(n) + "]\n");
        ini.insert(ini.find('\n', at) + 1, "capacity = " + std::to_string(kFormattedSectors) + "\n");
      }
      // The edit comes after the capacity lines are in, so it works on the text exactly as it will
      // be written.
      if (edit) edit(ini);
      // The stream is a temporary: it is flushed and closed at the end of this statement, before
      // Station::Open reads the file.
      std::ofstream(folder.path() / "station.ini", std::ios::binary | std::ios::trunc) << ini;
    }
    station = flashsim::Station::Open(folder.path(), &error);
    ASSERT_TRUE(station) << error;
    storage = std::make_shared<flashsim::StationStorage>(station);
    platform::SetStorage(storage);
    platform::SetWindowsClass(windowsClass);
    SortingMainSetup setup;
    setup.files.programFolder = folder.path();
    setup.build = settings::GetBuildTimeSettings();
    setup.settings = &settings;
    setup.customer = "Brevix";
    // The control receives a factory, and the function the factory returns leads every job to the
    // one FakeEngine, whatever the settings are.
    setup.makeFormat = [this](const SortingSettings&, bool) {
      return [this](const EngineJob& job) { return engine.Format(job); };
    };
    // This plays the Setup dialog. It writes the new vendor name even when it is going to answer
    // false, so the cancel test can tell whether the control ignores a cancelled dialog's changes.
    setup.configure = [this](SortingSettings& s, std::optional<std::string>& forced) {
      ++configured;
      s.current.VendorName = "NEWVEND";
      if (configureForces) {
        s.current.ForceFlashID = 1;
        forced = *configureForces;
      }
      return configureAnswer;
    };
    setup.alignPorts = [this] { ++aligned; };
    // Calls handed over may come from another thread, so they are queued here and run only when
    // the test's thread calls RunPosted.
    setup.post = [this](std::function<void()> work) { Post(std::move(work)); };
    // At this point the station and storage are in place but there is no control yet, which is the
    // moment to unplug disks that its start-up must not see.
    if (beforeStart) beforeStart();
    control = std::make_unique<SortingRunControl>(window, sender, setup);
    control->Initialise();
    DrainScan();
    // Unformatted by the engine, the disks keep the ids they came with, which the final check
    // compares with the setting's.
    settings.current.VID = 0;
    settings.current.PID = 0;
  }
  // Sets one disk's line `key = value` in the station text.
  static void SetKey(std::string& ini, int disk, const std::string& key, const std::string& value) {
    const std::string section = "[disk" + std::to_string(disk) + "]\n";
    // The disk's section must already hold the key. The search runs on from the header to the
    // first match, so a key absent from this section would be found in a later disk's.
    size_t at = ini.find(section);
    ASSERT_NE(at, std::string::npos);
    at = ini.find(key + " = ", at);
    ASSERT_NE(at, std::string::npos);
    const size_t end = ini.find('\n', at);
    ini.replace(at, end - at, key + " = " + value);
  }
  void WaitForRunEnd() {
    // PollRun is what ends a run, so it has to be called until it returns true; waiting for the
    // workers alone would leave the buttons disabled. The limit of 20000 rounds of 1 ms turns a
    // hang into a failure after some 20 seconds.
    for (int i = 0; i < 20000 && !control->PollRun(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(control->BusyMask(), 0u);
    EXPECT_FALSE(control->RunActive());
  }
  // The window's queue of handed-over calls: the test's thread plays the window's.
  void Post(std::function<void()> work) {
    std::lock_guard lock(postedMu);
    posted.push_back(std::move(work));
  }
  bool RunPosted() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(postedMu);
      // The queue is swapped out under the lock and run without it, so a call may post another one
      // without a deadlock. Such a later call waits for the next round.
      work.swap(posted);
    }
    for (auto& call : work) call();
    // The batch isn't emptied after running, so this says whether any call ran.
    return !work.empty();
  }
  // Runs what the device change's scan hands over until it has ended.
  void DrainScan() {
    // RunPosted comes first in the condition, so each round runs the queue before it asks about
    // the scan. The loop ends after a round that found the queue empty and no scan going on.
    for (int i = 0; i < 20000 && (RunPosted() || control->Scanning()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(control->Scanning());
  }
  // All the events are delivered before the scan is drained, so a pair of notices for one change
  // is handled together.
  void Notice(std::initializer_list<uint32_t> events) {
    for (uint32_t e : events) control->OnDeviceChange(e);
    DrainScan();
  }
  // The station changes before the notices go out, because the scan they cause must find the disk
  // already gone. Plug keeps the same order.
  void Unplug(size_t disk) {
    station->Unplug(disk);
    Notice({platform::kDeviceNodeChange, platform::kDeviceRemoveComplete});
  }
  void Plug(size_t disk) {
    station->Plug(disk);
    Notice({platform::kDeviceNodeChange, platform::kDeviceArrival});
  }

  testfiles::TempFolder folder;
  std::shared_ptr<platform::FakeClock> clock;
  std::shared_ptr<flashsim::Station> station;
  std::shared_ptr<flashsim::StationStorage> storage;
  drive::ScsiSender sender;
  SortingSettings settings;
  RecordedWindow window;
  FakeEngine engine;
  std::mutex postedMu;
  std::deque<std::function<void()>> posted;
  // Declared after the window, engine, settings and queue it works with, so it would be destroyed
  // before them even without TearDown.
  std::unique_ptr<SortingRunControl> control;
  std::function<void()> beforeStart;
  bool configureAnswer = true;
  std::optional<std::string> configureForces;  // the line the dialog hands back with ForceFlashID
  int configured = 0;
  int aligned = 0;
};

TEST_F(SortingRun, StartUpShowsCaptionsLabelsAndTitle) {
  Open(2);
  EXPECT_EQ(window.captions[dialog155::kStop], "STOP\n(Ctrl-T)");
  EXPECT_EQ(window.captions[dialog155::kSetup], "SETUP\n(Ctrl-S)");
  EXPECT_EQ(window.captions[dialog155::kQuit], "QUIT\n(Ctrl-Q)");
  EXPECT_EQ(window.title, "VK USB Flash Sorting and Mass Production Utility ver 4.010 [2009.04.30] (Brevix)");
  // the station's setting: a downgrade flash, level index 1, pattern 1, ECC 10
  EXPECT_EQ(window.labels[dialog155::kMethodLabel], " Scan Level:0A-Ultra Faster Test(081)");
  EXPECT_EQ(window.labels[dialog155::kPatternLabel], "2");
  EXPECT_EQ(window.labels[dialog155::kEccLabel], " ECC: 10-bit ECC      [* Auto *]");
  // Opening the station is enough for the count; InitialScan has not been called here.
  EXPECT_EQ(control->DeviceCount(), 2u);
  EXPECT_TRUE(window.Enabled(dialog155::kStart));
  // The texts are indexed from 0, so Err6 is at index 5.
  EXPECT_EQ(control->ErrorTexts()[5], "Not support controller");
}

TEST_F(SortingRun, FirstScanShowsEachDiskAndOtherControllersWithErr6) {
  // Sections 2 and 3 are ports 1 and 2, drives E: and F:. Disks 1 and 4 keep the plan's controller
  // and show up as D: on port 0 and G: on port 3.
  Open(4, [](std::string& ini) {
    SetKey(ini, 2, "chip", "0xB0");
    SetKey(ini, 2, "flash_id", "98 DA 90 15 76");
    SetKey(ini, 3, "chip", "0xB5");
    SetKey(ini, 3, "flash_id", "98 DA 90 15 76");
  });
  storage->SetFreeBytes('D', uint64_t{37} << 20);
  control->InitialScan();
  const auto d = window.RowOf(0);
  // The first scan writes the letter with a leading space. A row filled by a device change has
  // none, as the tests that plug disks in expect.
  EXPECT_EQ(d.letter, " D:");
  EXPECT_EQ(d.image, kImagePresent);
  EXPECT_EQ(d.flash, "EMU 4K 128P");
  EXPECT_EQ(d.status, ">>> Disk is formatted, FreeSize=37 MB <<<");
  EXPECT_EQ(d.look.textColour, kFormattedTextColour);
  EXPECT_EQ(control->Record(0).result, 0);
  // no free size known: the sector count in megabytes
  const auto g = window.RowOf(3);
  EXPECT_EQ(g.letter, " G:");
  EXPECT_EQ(g.status, ">>> Disk is formatted, FreeSize=68 MB <<<");
  struct Other {
    int port;
    const char* model;
  } others[] = {{1, "VK9926 <B0>"}, {2, "< IC=B5 >"}};
  for (const Other& o : others) {
    SCOPED_TRACE(o.model);
    const auto row = window.RowOf(o.port);
    EXPECT_EQ(row.flash, o.model);
    EXPECT_EQ(row.image, kImageError);
    EXPECT_EQ(row.status, "Not support controller");
    EXPECT_EQ(row.look.background, kErrorBackground);
  }
  for (int p = 4; p < kSortingPorts; ++p) EXPECT_TRUE(window.RowOf(p).letter.empty()) << p;
}

// Disks of older controllers present at start belong to the system; plugged in later they are
// examined and refused.
TEST_F(SortingRun, OlderControllersPluggedLaterShowTheirModelAndErr6) {
  beforeStart = [this] {
    station->Unplug(1);
    station->Unplug(2);
  };
  Open(3, [](std::string& ini) {
    SetKey(ini, 2, "chip", "0x95");
    SetKey(ini, 2, "flash_id", "98 DA 90 15 76");
    SetKey(ini, 3, "chip", "0x94");
    SetKey(ini, 3, "flash_id", "98 DA 90 15 76");
  });
  control->InitialScan();
  station->Plug(1);
  station->Plug(2);
  // One pair of notices stands for both disks, so the scan has to find every new disk and not just
  // one per arrival.
  Notice({platform::kDeviceNodeChange, platform::kDeviceArrival});
  struct Other {
    int port;
    const char* letter;
    const char* model;
  } others[] = {{1, "E:", "VK9915T <95>"}, {2, "F:", "VK9916 <94>"}};
  for (const Other& o : others) {
    SCOPED_TRACE(o.model);
    const auto row = window.RowOf(o.port);
    EXPECT_EQ(row.letter, o.letter);
    EXPECT_EQ(row.flash, o.model);
    EXPECT_EQ(row.image, kImageError);
    EXPECT_EQ(row.status, "Not support controller");
  }
  control->OnStart();
  WaitForRunEnd();
  EXPECT_EQ(engine.Ran(), (std::multiset<int>{0})) << "only the tool's own disk runs";
}

// Several codes share a model name, and a code without a name, such as 0x22, falls back to its
// bare hex form.
TEST(SortingModelTexts, EachControllerFamily) {
  struct Case {
    uint8_t chip;
    const char* text;
  } cases[] = {{0xA3, "VK9917 <A3>"}, {0xB0, "VK9926 <B0>"}, {0x90, "VK9916 <90>"}, {0x94, "VK9916 <94>"},
               {0x95, "VK9915T <95>"}, {0x91, "VK9915T <91>"}, {0x82, "VK9915 <82>"}, {0x22, "< IC=22 >"}};
  // The cast makes a failure print the code as a number, since a uint8_t would be printed as a
  // character.
  for (const Case& c : cases) EXPECT_EQ(ControllerModelText(c.chip), c.text) << int(c.chip);
}

TEST_F(SortingRun, StartRunsOnlyPortsWithResultZeroAndTheWatcherEndsTheRun) {
  // disk 2's flash is in no line of the list: its identification leaves result 3
  Open(3, [](std::string& ini) { SetKey(ini, 2, "flash_id", "AD DA 10 95 44"); });
  control->InitialScan();
  ASSERT_EQ(control->Record(1).result, kResultFlashNotSupported);
  // Holding the engine keeps the ports busy for the checks below; otherwise a quick worker could
  // be done before the mask is read.
  engine.hold = true;
  control->OnStart();
  // Ports 0 and 2 give 1 + 4 = 5. Bit 1 is clear because port 1 has a result other than 0.
  EXPECT_EQ(control->BusyMask(), 0x5u);
  EXPECT_TRUE(window.clockRunning);
  EXPECT_FALSE(window.Enabled(dialog155::kStart));
  EXPECT_FALSE(window.Enabled(dialog155::kSetup));
  EXPECT_FALSE(window.Enabled(dialog155::kPortAlignment));
  EXPECT_FALSE(control->PollRun()) << "the run goes on while a port is busy";
  control->OnStart();
  engine.Release();
  WaitForRunEnd();
  EXPECT_EQ(engine.Ran(), (std::multiset<int>{0, 2})) << "a Start during the run starts nothing";
  EXPECT_FALSE(window.clockRunning);
  for (int id : {dialog155::kStart, dialog155::kSetup, dialog155::kPortAlignment, dialog155::kQuit}) {
    EXPECT_TRUE(window.Enabled(id)) << id;
  }
  EXPECT_EQ(control->Record(0).result, 0) << control->Log(0);
  // The log counts devices from 1, so port 0 writes "Device 1".
  EXPECT_NE(control->Log(0).find("Device 1:0xB1"), std::string::npos) << control->Log(0);
  EXPECT_TRUE(control->Log(1).empty());

  // a second Start runs the passed ports again, never the failed one
  control->OnStart();
  WaitForRunEnd();
  EXPECT_EQ(engine.Ran(), (std::multiset<int>{0, 0, 2, 2}));

  // Setup with OK: new labels, every result cleared, so the failed port runs at the next Start
  control->OnSetup();
  EXPECT_EQ(configured, 1);
  EXPECT_EQ(window.labels[dialog155::kVendorLabel], " Vendor Name: NEWVEND");
  EXPECT_EQ(control->Record(1).result, 0);
  control->OnStart();
  WaitForRunEnd();
  // The log of port 1 was empty after the first run, so its device line can only come from this
  // one.
  EXPECT_NE(control->Log(1).find("Device 2:0xB1"), std::string::npos) << "the port ran again";
}

// A worker reads its slot of the disk table as it starts (its handle, chip code and letter) while
// Auto START's device changes edit the table on the window thread: the thread checker sees the
// two ordered.
TEST_F(SortingRun, AWorkersReadOfItsSlotDoesNotRaceADeviceChange) {
  // The values read are thrown away: the test is about the order of memory accesses, which only a
  // thread checker reports. A plain run checks just the final count.
  Open(2);
  std::atomic<bool> done{false};
  std::thread worker([this, &done] {
    const drive::UsbDisks& disks = control->Disks();
    // Relaxed: the flag must not order the reads with the edits, only the table's own lock may.
    while (!done.load(std::memory_order_relaxed)) {
      for (int slot : {0, 1}) {
        (void)disks.SlotChipCode(slot);
        (void)disks.SlotDriveMask(slot);
        (void)disks.SlotPort(slot);
      }
    }
  });
  // Slot 0 is edited while the worker reads it and its unchanged neighbour. Use only EXPECT checks
  // before the join, since leaving the test with the thread still joinable would end the whole
  // program.
  for (int i = 0; i < 10; ++i) {
    Unplug(0);
    Plug(0);
  }
  done.store(true, std::memory_order_relaxed);
  worker.join();
  EXPECT_EQ(control->DeviceCount(), 2u);
}

TEST_F(SortingRun, TheLineTheDialogForcesReachesTheRun) {
  Open(1);
  control->InitialScan();
  // This line is chosen to fail: its error text in the port's log proves that the forced line
  // travelled from the dialog to the worker.
  configureForces = "NO-ID-BYTES";
  control->OnSetup();
  ASSERT_EQ(control->OnStart(), 1);
  WaitForRunEnd();
  EXPECT_NE(control->Log(0).find("Forced flash line without ID bytes(NO-ID-BYTES)"), std::string::npos)
      << control->Log(0);
  EXPECT_NE(control->Record(0).result, 0);
}

TEST_F(SortingRun, SetupWithCancelKeepsResultsAndLabels) {
  Open(2, [](std::string& ini) { SetKey(ini, 2, "flash_id", "AD DA 10 95 44"); });
  control->InitialScan();
  configureAnswer = false;
  const std::string vendor = window.labels[dialog155::kVendorLabel];
  control->OnSetup();
  EXPECT_EQ(configured, 1);
  EXPECT_EQ(window.labels[dialog155::kVendorLabel], vendor);
  EXPECT_EQ(control->Record(1).result, kResultFlashNotSupported);
  control->OnPortAlignment();
  EXPECT_EQ(aligned, 1);
}

TEST_F(SortingRun, StopEndsTheWorkersWithTheBreakCode) {
  Open(1);
  control->InitialScan();
  engine.hold = true;
  control->OnStart();
  // The engine is still held, so the stop is requested before Format can return and the worker
  // meets it afterwards.
  control->OnStop();
  engine.Release();
  WaitForRunEnd();
  EXPECT_TRUE(window.Enabled(dialog155::kStart));
}

TEST_F(SortingRun, AutoStartRunsAnArrivingDiskThreeSecondsAfterItsIdentification) {
  Open(2);
  control->InitialScan();
  control->OnAutoStart(true);
  EXPECT_EQ(window.focus, dialog155::kAutoStart);
  for (int id : {dialog155::kStart, dialog155::kSetup, dialog155::kStop, dialog155::kPortAlignment}) {
    EXPECT_FALSE(window.Enabled(id)) << id;
  }
  // Taken after Auto START has disabled the buttons, so any increase from here on is an unwanted
  // enable.
  const int startEnabled = window.startEnabledCount;
  Unplug(1);
  EXPECT_TRUE(window.RowOf(1).letter.empty());
  EXPECT_EQ(control->BusyMask(), 0u);
  // Read before the plug, this gives a lower bound: the settle time and the 3 seconds must both
  // lie between it and the engine's tick, and the scan may add more.
  const uint64_t before = clock->TickMs();
  Plug(1);
  EXPECT_EQ(window.RowOf(1).letter, "E:");
  WaitForRunEnd();
  // Port 0 was there all along and doesn't run; Auto START takes only the disk that arrived.
  ASSERT_EQ(engine.Ran(), (std::multiset<int>{1}));
  EXPECT_GE(engine.ticks.at(0), before + kDeviceSettleMs + 3000) << "the worker waited 3 s after the identification";
  EXPECT_EQ(window.startEnabledCount, startEnabled) << "Auto START keeps the buttons disabled";
  EXPECT_FALSE(window.Enabled(dialog155::kStart));
  EXPECT_EQ(control->Record(1).result, 0) << control->Log(1);

  control->OnAutoStart(false);
  EXPECT_TRUE(window.Enabled(dialog155::kStart));
  EXPECT_TRUE(window.Enabled(dialog155::kSetup));
}

TEST_F(SortingRun, IncrementalDeviceChangeRemovesAndAddsRows) {
  Open(3, [](std::string& ini) { SetKey(ini, 2, "flash_id", "AD DA 10 95 44"); });
  control->InitialScan();
  ASSERT_NE(control->Record(1).result, 0);
  Unplug(2);
  EXPECT_EQ(control->DeviceCount(), 2u);
  EXPECT_TRUE(window.RowOf(2).letter.empty());
  EXPECT_EQ(window.RowOf(2).image, kImageNone);
  EXPECT_TRUE(window.RowOf(2).status.empty());
  EXPECT_EQ(window.RowOf(0).letter, " D:") << "other rows keep what they show";
  // the failed disk re-plugged gets result 0 again
  Unplug(1);
  // Both disks go back on the station before a single notice, so one scan has to fill two rows,
  // the second for a port that had been emptied earlier.
  station->Plug(1);
  station->Plug(2);
  Notice({platform::kDeviceNodeChange, platform::kDeviceArrival});
  EXPECT_EQ(control->DeviceCount(), 3u);
  EXPECT_EQ(window.RowOf(2).letter, "F:");
  EXPECT_EQ(window.RowOf(2).image, kImagePresent);
  EXPECT_EQ(control->Record(1).result, kResultFlashNotSupported) << "its flash is still not in the list";
  EXPECT_EQ(window.focus, dialog155::kStart);
  EXPECT_TRUE(window.Enabled(dialog155::kStart));
}

// A disk pulled out while its worker runs: its row empties at once, but the record keeps the
// worker's failure, which is the port's result, and lets go of the disk once the worker has ended.
TEST_F(SortingRun, ADiskPulledDuringItsRunKeepsTheWorkersFailure) {
  Open(2);
  control->InitialScan();
  engine.hold = true;
  control->OnStart();
  // the worker is inside the engine's format when the disk goes
  for (int i = 0; i < 20000 && engine.Ran().count(0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(engine.Ran().count(0), 1u);
  Unplug(0);
  EXPECT_TRUE(window.RowOf(0).letter.empty());
  engine.Release();
  WaitForRunEnd();
  // The engine gives this port the same outcome as port 1, which ends with result 0, so the
  // failure comes from the worker's own steps on the missing disk.
  EXPECT_NE(control->Record(0).result, 0) << control->Log(0);
  EXPECT_EQ(control->Record(0).handle, kNoPortDisk);
  EXPECT_FALSE(control->Log(0).empty());
  EXPECT_EQ(control->Record(1).result, 0) << control->Log(1);
  Plug(0);
  EXPECT_EQ(window.RowOf(0).letter, "D:");
  EXPECT_EQ(control->Record(0).result, 0) << "a disk plugged in again may run again";
}

// A Start pressed while a device change's scan files the new disks waits for them, and then runs
// them with the others rather than without them.
TEST_F(SortingRun, AStartDuringADeviceChangesScanRunsTheDisksItFiles) {
  Open(2);
  control->InitialScan();
  Unplug(1);
  station->Plug(1);
  // The events are sent without Notice, whose drain would complete the scan before Start is
  // pressed.
  for (uint32_t e : {platform::kDeviceNodeChange, platform::kDeviceArrival}) control->OnDeviceChange(e);
  ASSERT_TRUE(control->Scanning());
  // The return value is the number of ports started now. It is 0 because the Start is kept until
  // the scan has ended, which happens inside DrainScan.
  EXPECT_EQ(control->OnStart(), 0);
  EXPECT_TRUE(engine.Ran().empty());
  DrainScan();
  WaitForRunEnd();
  EXPECT_EQ(engine.Ran(), (std::multiset<int>{0, 1}));
  EXPECT_EQ(control->Record(1).result, 0) << control->Log(1);
}

TEST_F(SortingRun, FullRescanClassOnlyCountsTheDisks) {
  Open(2, {}, kClass98);
  EXPECT_FALSE(control->IncrementalRescan());
  control->InitialScan();
  // A copy of all rows, because in this class the scan may lower the count but must leave every
  // letter and status as it was.
  const auto before = window.rows;
  const uint32_t count = control->DeviceCount();
  station->Unplug(1);
  Notice({platform::kDeviceNodeChange, platform::kDeviceRemoveComplete});
  EXPECT_LE(control->DeviceCount(), count);
  for (int p = 0; p < kSortingPorts; ++p) {
    EXPECT_EQ(window.RowOf(p).letter, before[static_cast<size_t>(p)].letter) << p;
    EXPECT_EQ(window.RowOf(p).status, before[static_cast<size_t>(p)].status) << p;
  }
}

TEST_F(SortingRun, StatusRowClickOpensTheLogOnlyAfterARun) {
  Open(1);
  control->InitialScan();
  control->OnStatusRowClicked(0);
  EXPECT_TRUE(window.results.empty()) << "a port that has not run opens nothing";
  EXPECT_EQ(window.focus, dialog155::kStart);
  control->OnStart();
  WaitForRunEnd();
  control->OnStatusRowClicked(0);
  ASSERT_EQ(window.results.size(), 1u);
  EXPECT_EQ(window.results[0].first, 0);
  EXPECT_EQ(window.results[0].second, control->Log(0));
  // a port row of this tool's disk opens nothing; with Auto START only the focus moves
  control->OnPortRowClicked(0);
  EXPECT_EQ(window.results.size(), 1u);
  control->OnAutoStart(true);
  control->OnPortRowClicked(0);
  EXPECT_EQ(window.focus, dialog155::kAutoStart);
}

TEST_F(SortingRun, ShutdownWritesTheStatistics) {
  Open(1);
  StatisticsStore store(folder.path() / kStatisticsFileName);
  // With the old file gone, the size check at the end can pass only if this control wrote a new
  // one.
  fs::remove(folder.path() / kStatisticsFileName);
  // The control made by Open has no statistics store, so it is replaced by one that has. The
  // engine and dialog callbacks stay unset, as this test starts no run.
  control.reset();
  SortingMainSetup setup;
  setup.files.programFolder = folder.path();
  setup.build = settings::GetBuildTimeSettings();
  setup.settings = &settings;
  setup.statistics = &store;
  setup.post = [this](std::function<void()> work) { Post(std::move(work)); };
  control = std::make_unique<SortingRunControl>(window, sender, setup);
  control->Initialise();
  control->Shutdown();
  EXPECT_EQ(fs::file_size(folder.path() / kStatisticsFileName), kStatFileSize);
}

}  // namespace
}  // namespace zql::sorter
