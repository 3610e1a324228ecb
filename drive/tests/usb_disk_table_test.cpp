// The disk table on temporary stations: where every kind of unit is filed, in drive-letter and
// ASPI mode, how device changes keep the table current, the hub walk and port alignment.
#include "drive/usb_disk_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive/chip_commands.h"
#include "drive/hub_walk.h"
#include "drive/inquiry_identity.h"
#include "drive/scsi_sender.h"
#include "drive/tests/fake_device.h"
#include "flashsim/station_aspi.h"
#include "flashsim/station_storage.h"
#include "flashsim/station_usb.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/aspi.h"
#include "platform/clock.h"
#include "platform/device_events.h"
#include "platform/network.h"
#include "platform/storage.h"
#include "platform/tests/forwarding_storage.h"
#include "platform/usb_topology.h"

namespace zql::drive {
namespace {

using flashsim::Station;

constexpr int kClassNt6 = 5;  // drive-letter mode
constexpr int kClass98 = 1;   // ASPI mode

uint32_t LetterBit(char letter) { return 1u << (letter - 'A'); }

// Sections of a station file. Chip 0x91 disks; testers and sensor kits by their id bytes.
std::string DiskSection(int n, const std::string& extra = "", int chip = 0x91) {
  return "[disk" + std::to_string(n) + "]\nchip = " + std::to_string(chip) + "\nflash_id = 98 75\ncapacity = 64\n" + extra;
}
std::string TesterSection(int n, uint8_t idByte, const std::string& extra = "") {
  return "[tester" + std::to_string(n) + "]\ntester_id = " + std::to_string(idByte) + "\n" + extra;
}
// The FF 03 E1 byte of a sensor kit with id 0-3.
std::string SensorKitSection(int n, int id, const std::string& extra = "") {
  return "[sensor" + std::to_string(n) + "]\nsensor_id = " + std::to_string((3 - id) << 2) + "\n" + extra;
}

// The station's storage, with a record of which handles are open, so that a test sees that a
// device the table does not keep is closed, and that nothing is closed twice. The table opens the
// disks of a scan at once; the records are read once the scan is over.
class CountingStorage : public platform::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  platform::Handle OpenVolume(std::string_view path) override {
    const char letter = platform::VolumeLetterFromPath(path);
    if (letter == slowLetter.load()) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs.load()));
    {
      std::unique_lock lock(mu_);
      opened.push_back(letter);
      begun_.notify_all();
      if (letter == waiter_ && !begun_.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::find(opened.begin(), opened.end(), awaited_) != opened.end();
          })) {
        return platform::kInvalidHandle;
      }
    }
    platform::Handle h = inner_->OpenVolume(path);
    std::lock_guard lock(mu_);
    if (h != platform::kInvalidHandle) open.insert(h);
    return h;
  }
  bool CloseHandle(platform::Handle handle) override {
    {
      std::lock_guard lock(mu_);
      if (open.erase(handle) == 0) ++strayCloses;
    }
    return inner_->CloseHandle(handle);
  }
  // The open of `waiter` waits until an open of `awaited` has begun, and finds no disk when none
  // begins within seconds: disks looked at one after another would never both open.
  void OpenOnlyAlongside(char waiter, char awaited) {
    std::lock_guard lock(mu_);
    opened.clear();
    waiter_ = waiter;
    awaited_ = awaited;
  }

  // A letter whose opens take `slowMs`, as a slow stick's do; 0: none.
  std::atomic<char> slowLetter{0};
  std::atomic<uint32_t> slowMs{0};
  // The handles open now, under the storage's lock: a late disk opens while the test looks.
  std::set<platform::Handle> OpenNow() {
    std::lock_guard lock(mu_);
    return open;
  }
  bool OpenTried(char letter) {
    std::lock_guard lock(mu_);
    return std::find(opened.begin(), opened.end(), letter) != opened.end();
  }

  std::set<platform::Handle> open;
  std::vector<char> opened;  // the letters of every open tried
  int strayCloses = 0;

 private:
  std::mutex mu_;
  std::condition_variable begun_;
  char waiter_ = 0;
  char awaited_ = 0;
};

// The station's hub tree, but knowing for each drive letter the hub port of its disk, as the
// Linux backend does.
class KnownPortsTopology : public flashsim::StationUsbTopology {
 public:
  explicit KnownPortsTopology(std::shared_ptr<Station> station)
      : StationUsbTopology(station), station_(std::move(station)) {}
  std::optional<platform::UsbHubPort> PortOfDriveLetter(char letter) override {
    auto index = station_->DiskAtLetter(letter);
    if (!index) return std::nullopt;
    return platform::ParentHubPort(station_->config().disks[*index].hubPort);
  }

 private:
  std::shared_ptr<Station> station_;
};

// The station's hub tree with no word on which port a drive letter's disk sits in: the table
// then pairs disks with ports by the order they come in.
class UnknownPortsTopology : public flashsim::StationUsbTopology {
 public:
  using StationUsbTopology::StationUsbTopology;
  std::optional<platform::UsbHubPort> PortOfDriveLetter(char) override { return std::nullopt; }
};

class TableTest : public flashsim::testing::StationTest {
 protected:
  void TearDown() override {
    disks.Close();
    platform::SetWindowsClass(kClassNt6);
    disks.Init();
    platform::SetStorage(nullptr);
    platform::SetModules(nullptr);
    platform::SetUsbTopology(nullptr);
    platform::SetNetwork(nullptr);
    platform::SetDeviceEvents(nullptr);
    platform::SetRandom(nullptr);
    platform::SetClock(nullptr);
    disks.SetSettings({});
  }

  // Opens the station behind every service the table uses and starts the table; the Windows
  // class picks the mode.
  std::shared_ptr<Station> Start(std::string_view ini, int windowsClass = kClassNt6) {
    if (station) disks.Close();
    station = Make(ini);
    if (!station) return nullptr;
    storage = std::make_shared<CountingStorage>(std::make_shared<flashsim::StationStorage>(station));
    platform::SetStorage(storage);
    platform::SetModules(std::make_shared<flashsim::StationAspi>(station));
    platform::SetUsbTopology(std::make_shared<flashsim::StationUsbTopology>(station));
    platform::SetNetwork(std::make_shared<flashsim::StationNetwork>(station));
    platform::SetWindowsClass(windowsClass);
    EXPECT_EQ(disks.Init(), 1);
    return station;
  }

  std::set<uint32_t> TableHandles() const {
    std::set<uint32_t> handles;
    for (const UsbDiskSlot& s : disks.Table().slots) {
      if (s.handle != kFreeSlotHandle) handles.insert(s.handle);
    }
    return handles;
  }

  // What a late disk opens after it was given up is closed once it has opened, and closing the
  // table leaves nothing open.
  void ExpectLateOpenClosed(char late) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!storage->OpenTried(late) || storage->OpenNow() != TableHandles()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(storage->OpenNow(), TableHandles());
    storage->slowLetter = 0;
    disks.Close();
    EXPECT_EQ(storage->OpenNow(), std::set<platform::Handle>{});
    EXPECT_EQ(storage->strayCloses, 0);
  }

  // The station units that were sent a command beginning with `lead`.
  std::set<size_t> UnitsSent(std::initializer_list<uint8_t> lead) const {
    std::set<size_t> units;
    for (const auto& e : station->TraceEntries()) {
      if (e.cdb.size() >= lead.size() && std::equal(lead.begin(), lead.end(), e.cdb.begin())) units.insert(e.disk);
    }
    return units;
  }

  // Unplugs `unit`, rescans, plugs it back and lets the table see it come; the table's summary
  // stays `summary` throughout. Returns the slot bits filed on its arrival.
  uint32_t PlugAfterRescan(size_t unit, uint32_t summary) {
    station->Unplug(unit);
    EXPECT_EQ(disks.Rescan(), summary);
    station->Plug(unit);
    uint32_t removed = 0, added = 0;
    EXPECT_EQ(disks.OnDriveLettersChanged(&removed, &added), summary);
    return added;
  }

  void ExpectFree(size_t slot) const {
    SCOPED_TRACE(::testing::Message() << "slot " << slot);
    const UsbDiskSlot& s = disks.Table().slots[slot];
    EXPECT_EQ(s.handle, kFreeSlotHandle);
    EXPECT_EQ(s.driveMask, 0u);
    EXPECT_EQ(s.chipCode, 0u);
    EXPECT_EQ(s.port, slot);
  }

  std::shared_ptr<Station> station;
  std::shared_ptr<CountingStorage> storage;
  ScsiSender sender;  // the test's own, as a program keeps one for its table
  UsbDisks disks{sender};
};

struct Filed {
  size_t slot;
  size_t unit;  // station index
  uint8_t chipCode;
  uint32_t port;
};

TEST_F(TableTest, DriveLetterEnumerationFilesEachKindInItsSlots) {
  ASSERT_TRUE(Start(DiskSection(1) + DiskSection(2, "", 0x75) +
                    DiskSection(3, "inquiry_tag = ABCDE\ninquiry_vendor = ACME\n") + TesterSection(1, 0xF0) +
                    TesterSection(2, 0xC5) + SensorKitSection(1, 2)));
  // units in plug order: disk1-3, tester1-2, sensor1
  EXPECT_EQ(disks.Rescan(), 1u << 12 | 2u << 8 | 2u);
  const UsbDiskTable& table = disks.Table();
  EXPECT_EQ(table.diskCount, 2);
  EXPECT_EQ(table.testerCount, 2);
  EXPECT_EQ(table.sensorKitCount, 1);
  EXPECT_FALSE(table.testerDuplicate);
  EXPECT_FALSE(table.sensorKitDuplicate);
  EXPECT_TRUE(table.handlesOpen);

  const Filed filed[] = {{0, 0, 0x91, 0}, {1, 1, 0x75, 1}, {16, 3, 0x10, 16}, {19, 4, 0x10, 19}, {22, 5, 0x11, 22}};
  std::set<size_t> used;
  for (const Filed& f : filed) {
    SCOPED_TRACE(::testing::Message() << "slot " << f.slot);
    used.insert(f.slot);
    const UsbDiskSlot& s = table.slots[f.slot];
    EXPECT_NE(s.handle, kFreeSlotHandle);
    EXPECT_EQ(disks.SlotDriveMask(static_cast<int>(f.slot)), LetterBit(station->DriveLetter(f.unit)));
    EXPECT_EQ(s.chipCode, f.chipCode);
    EXPECT_EQ(disks.SlotPort(static_cast<int>(f.slot)), f.port);
    EXPECT_EQ(disks.SlotChipCode(static_cast<int>(f.slot)), f.chipCode + (f.slot >= 16 ? 0x100u : 0u));
  }
  for (size_t slot = 0; slot < kTableSlots; ++slot) {
    if (!used.count(slot)) ExpectFree(slot);
  }
  EXPECT_EQ(storage->open, TableHandles()) << "the foreign disk's handle was not closed";
  std::vector<char> opened = storage->opened;  // opened at once, in any order
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<char>{'D', 'E', 'F', 'G', 'H', 'I'})) << "removable letters only, each once";
  EXPECT_EQ(storage->strayCloses, 0);
  EXPECT_EQ(UnitsSent({0xFD, 0x3F, 0xFF}), (std::set<size_t>{0, 1, 3, 4, 5})) << "every accepted unit, once";
  EXPECT_EQ(UnitsSent({0xFF, 0x02}), (std::set<size_t>{0, 1, 3, 4, 5})) << "the foreign disk is asked nothing more";
}

TEST_F(TableTest, TesterSlotComesFromTheHighNibbleOfItsIdByte) {
  struct Case {
    const char* what;
    uint8_t idByte;
    std::string extra;
    std::optional<size_t> slot;
  };
  const Case cases[] = {
      {"F0", 0xF0, "", 16},         {"FF", 0xFF, "", 16},         {"E0", 0xE0, "", 17},
      {"D7", 0xD7, "", 18},         {"C0", 0xC0, "", 19},         {"CF", 0xCF, "", 19},
      {"B0 is past the last", 0xB0, "", std::nullopt},
      {"00 is past the last", 0x00, "", std::nullopt},
      {"unreadable tester information", 0xF0, "fail_command = FF 81\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start(DiskSection(1) + TesterSection(1, c.idByte, c.extra)));
    const uint32_t summary = disks.Rescan();
    for (size_t slot = kFirstTesterSlot; slot < kFirstTesterSlot + kTesterSlots; ++slot) {
      if (c.slot == slot) {
        EXPECT_EQ(disks.SlotDriveMask(static_cast<int>(slot)), LetterBit(station->DriveLetter(1)));
        EXPECT_EQ(disks.SlotChipCode(static_cast<int>(slot)), 0x110u);
      } else {
        ExpectFree(slot);
      }
    }
    EXPECT_EQ(summary, (c.slot ? 1u << 8 : 0u) | 1u);
    EXPECT_EQ(storage->open, TableHandles()) << "a tester that is not filed is closed";
  }
}

TEST_F(TableTest, UnitsThatShareAnIdAreFlagged) {
  struct Case {
    const char* what;
    std::string units;  // after disk1
    size_t slot;
    size_t keptUnit;    // station index of the unit left in the slot
    bool testerDuplicate, sensorKitDuplicate;
    uint32_t summary;
  };
  const Case cases[] = {
      // the second tester replaces the first in its slot, and both are counted
      {"two testers", TesterSection(1, 0xE0) + TesterSection(2, 0xE3), 17, 2, true, false, 2u << 8 | 1u},
      {"two sensor kits", SensorKitSection(1, 1) + SensorKitSection(2, 1), 21, 1, false, true, 1u << 12 | 1u},
      {"testers with other ids", TesterSection(1, 0xE0) + TesterSection(2, 0xD0), 17, 1, false, false,
       2u << 8 | 1u},
      {"sensor kits with other ids", SensorKitSection(1, 1) + SensorKitSection(2, 3), 21, 1, false, false,
       2u << 12 | 1u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start(DiskSection(1) + c.units));
    EXPECT_EQ(disks.Rescan(), c.summary);
    const UsbDiskTable& table = disks.Table();
    EXPECT_EQ(table.testerDuplicate, c.testerDuplicate);
    EXPECT_EQ(table.sensorKitDuplicate, c.sensorKitDuplicate);
    EXPECT_EQ(disks.SlotDriveMask(static_cast<int>(c.slot)), LetterBit(station->DriveLetter(c.keptUnit)));
    EXPECT_EQ(storage->open, TableHandles()) << "the unit left out of the table is closed";
    EXPECT_EQ(storage->strayCloses, 0);
  }
}

TEST_F(TableTest, SensorKitWhoseIdCannotBeReadIsLeftOut) {
  ASSERT_TRUE(Start(DiskSection(1) + SensorKitSection(1, 0, "fail_command = FF 03 E1\n")));
  EXPECT_EQ(disks.Rescan(), 1u);
  for (size_t slot = kFirstSensorKitSlot; slot < kTableSlots; ++slot) ExpectFree(slot);
  EXPECT_FALSE(disks.Table().sensorKitDuplicate);
  EXPECT_EQ(storage->open, TableHandles());
}

class SeventeenDisks : public TableTest, public ::testing::WithParamInterface<int> {};

TEST_P(SeventeenDisks, TheSeventeenthIsNotFiled) {
  std::string ini;
  for (int n = 1; n <= 17; ++n) ini += DiskSection(n);
  ASSERT_TRUE(Start(ini, GetParam()));
  EXPECT_EQ(disks.Rescan(), 16u);
  const bool aspi = GetParam() == kClass98;
  for (size_t slot = 0; slot < kDiskSlots; ++slot) {
    SCOPED_TRACE(::testing::Message() << "slot " << slot);
    const UsbDiskSlot& s = disks.Table().slots[slot];
    if (aspi) {
      EXPECT_EQ(s.handle, (slot / 8) << 8 | slot % 8) << "adapter and target of disk n";
      EXPECT_EQ(s.driveMask, 1u << slot);
    } else {
      EXPECT_EQ(s.driveMask, LetterBit(station->DriveLetter(slot)));
    }
    EXPECT_EQ(s.port, slot);
  }
  for (size_t slot = kDiskSlots; slot < kTableSlots; ++slot) ExpectFree(slot);
  EXPECT_EQ(storage->open, aspi ? std::set<uint32_t>{} : TableHandles());
  EXPECT_EQ(UnitsSent({0xFF, 0x02}).count(16), 1u) << "the seventeenth is asked, then left out";
}

INSTANTIATE_TEST_SUITE_P(BothModes, SeventeenDisks, ::testing::Values(kClassNt6, kClass98),
                         [](const auto& info) { return info.param == kClassNt6 ? "DriveLetters" : "Aspi"; });

TEST_F(TableTest, AspiModeFilesTestersInTheOrderFoundAndEverythingElseAsDisks) {
  // units in plug order and their ASPI addresses: disk1-3 0x000-0x002, tester1-5 0x003-0x007,
  // sensor1 0x100
  std::string ini = "[station]\naspi_adapters = 2\n" + DiskSection(1) + DiskSection(2, "", 0x75) +
                    DiskSection(3, "", 0x92);
  for (int n = 1; n <= 5; ++n) ini += TesterSection(n, static_cast<uint8_t>(0xC0 + n));
  ini += SensorKitSection(1, 0);
  ASSERT_TRUE(Start(ini, kClass98));
  EXPECT_FALSE(disks.Table().driveLetterMode);
  EXPECT_EQ(disks.Rescan(), 4u << 8 | 4u);
  struct Expect {
    size_t slot;
    uint32_t handle;
    uint8_t chipCode;
  };
  const Expect expected[] = {{0, 0x000, 0x91}, {1, 0x001, 0x75}, {2, 0x002, 0x92}, {3, 0x100, 0x11},
                             {16, 0x003, 0x10}, {17, 0x004, 0x10}, {18, 0x005, 0x10}, {19, 0x006, 0x10}};
  for (const Expect& e : expected) {
    SCOPED_TRACE(::testing::Message() << "slot " << e.slot);
    const UsbDiskSlot& s = disks.Table().slots[e.slot];
    EXPECT_EQ(s.handle, e.handle);
    EXPECT_EQ(s.chipCode, e.chipCode);
    EXPECT_EQ(s.driveMask, 1u << e.slot);
    EXPECT_EQ(s.port, e.slot);
  }
  EXPECT_EQ(disks.Table().sensorKitCount, 0);
  EXPECT_TRUE(UnitsSent({0xFD}).empty()) << "FD 3F FF is for drive-letter mode";
  EXPECT_FALSE(disks.Table().handlesOpen);

  uint32_t removed = 7, added = 7;
  EXPECT_EQ(disks.OnDriveLettersChanged(&removed, &added), 0u);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(added, 0u);
}

TEST_F(TableTest, AspiModeWithoutAUsableLibraryFindsNothing) {
  for (const char* mode : {"missing", "no_entry", "bad_info"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Start(std::string("[station]\naspi = ") + mode + "\n" + DiskSection(1), kClass98));
    EXPECT_EQ(disks.Rescan(), 0u);
    EXPECT_TRUE(TableHandles().empty());
  }
}

TEST_F(TableTest, PortHandleClearsAPendingUnitAttention) {
  ASSERT_TRUE(Start(DiskSection(1)));
  disks.Rescan();
  station->ClearTrace();
  EXPECT_EQ(disks.PortHandle(3), kFreeSlotHandle);
  EXPECT_EQ(disks.PortHandle(-1), kFreeSlotHandle);
  EXPECT_EQ(disks.PortHandle(24), kFreeSlotHandle);
  EXPECT_TRUE(station->TraceEntries().empty()) << "a free slot sends nothing";

  // freshly plugged: TEST UNIT READY reports the attention, REQUEST SENSE takes it
  EXPECT_EQ(disks.PortHandle(0), disks.Table().slots[0].handle);
  EXPECT_EQ(disks.PortHandle(0), disks.Table().slots[0].handle);
  std::vector<uint8_t> ops;
  for (const auto& e : station->TraceEntries()) ops.push_back(e.cdb[0]);
  EXPECT_EQ(ops, (std::vector<uint8_t>{0x00, 0x03, 0x00}));
}

TEST_F(TableTest, PortHandleOfAspiAddressZero) {
  ASSERT_TRUE(Start(DiskSection(1) + DiskSection(2), kClass98));
  ASSERT_EQ(disks.Rescan(), 2u);
  EXPECT_EQ(disks.Table().slots[0].handle, 0u);
  EXPECT_EQ(disks.PortHandle(0), kAspiAddressZero);
  EXPECT_EQ(disks.PortHandle(1), 1u);
  EXPECT_EQ(UnitsSent({0x00}), (std::set<size_t>{0, 1})) << "the address reaches adapter 0, target 0";
}

TEST_F(TableTest, CloseClosesEveryHandleOnce) {
  ASSERT_TRUE(Start(DiskSection(1) + TesterSection(1, 0xF0) + SensorKitSection(1, 0)));
  EXPECT_EQ(disks.Rescan(), 1u << 12 | 1u << 8 | 1u);
  disks.Close();
  EXPECT_TRUE(storage->open.empty());
  EXPECT_EQ(disks.Table().sensorKitCount, 0);
  EXPECT_FALSE(sender.IsAspiLoaded());
  EXPECT_EQ(disks.Rescan(), 1u << 12 | 1u << 8 | 1u);
  disks.Close();
  disks.Close();
  EXPECT_TRUE(storage->open.empty());
  EXPECT_EQ(storage->strayCloses, 0);
}

TEST_F(TableTest, RescanClosesTheOldHandlesBeforeOpeningNewOnes) {
  ASSERT_TRUE(Start(DiskSection(1) + DiskSection(2)));
  disks.Rescan();
  const std::set<uint32_t> first = TableHandles();
  station->Unplug(0);
  EXPECT_EQ(disks.Rescan(), 1u);
  EXPECT_EQ(disks.SlotDriveMask(0), LetterBit(station->DriveLetter(1)));
  EXPECT_EQ(storage->open, TableHandles());
  for (uint32_t h : first) EXPECT_FALSE(storage->open.count(h));
  EXPECT_EQ(storage->strayCloses, 0);
}

// A disk slow to open holds up the disks of the same scan by its own time, not theirs added to
// it: the table opens them all at once, at a rescan, at a device change and for the foreign mask.
TEST_F(TableTest, TheDisksOfAScanAreOpenedAtOnce) {
  ASSERT_TRUE(Start(DiskSection(1) + DiskSection(2) + DiskSection(3)));
  const char first = station->DriveLetter(0);
  const char last = station->DriveLetter(2);
  storage->OpenOnlyAlongside(first, last);
  EXPECT_EQ(disks.Rescan(), 3u);
  EXPECT_EQ(disks.SlotDriveMask(0), LetterBit(first));

  station->Unplug(0);
  station->Unplug(2);
  EXPECT_EQ(disks.Rescan(), 1u);
  station->Plug(0);
  station->Plug(2);
  storage->OpenOnlyAlongside(first, last);
  uint32_t removed = 0, added = 0;
  EXPECT_EQ(disks.OnDriveLettersChanged(&removed, &added), 3u);
  EXPECT_EQ(added, 1u << 1 | 1u << 2) << "both filed, in letter order";
  EXPECT_EQ(disks.SlotDriveMask(1), LetterBit(first));
  EXPECT_EQ(disks.SlotDriveMask(2), LetterBit(last));
  EXPECT_EQ(storage->open, TableHandles());
  EXPECT_EQ(storage->strayCloses, 0);

  // The sorting tool's look for foreign letters asks its letters at once too.
  storage->OpenOnlyAlongside(first, last);
  EXPECT_EQ(disks.ForeignDriveMask(0) & (LetterBit(first) | LetterBit(last)), 0u) << "both the tool's";
  EXPECT_EQ(storage->open, TableHandles()) << "each volume it opened is closed again";
  EXPECT_EQ(storage->strayCloses, 0);
}

// A station of one four-port hub on root port 1 and a second on root port 2.
constexpr std::string_view kHubs = "[hub1]\nport = 1-1\n[hub2]\nport = 1-2\n";

// How long a scan waits past its fastest answer in these tests: wide enough that a disk answering
// in time is never taken for late on a loaded machine under the thread checker; the late disks'
// open times below are more than twice it.
constexpr std::chrono::milliseconds kTestGrace{500};

// D on 1-1.3 (position 2), E (the late disk) on 1-2.1 (4), F on 1-1.1 (0).
std::string LateDiskStation() {
  return std::string(kHubs) + DiskSection(1, "hub_port = 1-1.3\n") + DiskSection(2, "hub_port = 1-2.1\n") +
         DiskSection(3, "hub_port = 1-1.1\n");
}

// A scan that leaves its late disks files the others at once, in the slots and sockets they take
// when every disk answers in time; the late one keeps its own and is filed when its worker asks,
// or given up at the limit, and what it opens after that is closed.
TEST_F(TableTest, AScanLeavesALateDiskItsSlotAndSocket) {
  const std::string ini = LateDiskStation();
  struct Case {
    const char* what;
    uint32_t openMs;
    uint32_t limitMs;
    LateDisk found;
  };
  const Case cases[] = {
      {"answers late: filed where it would have been", 1200, 10000, LateDisk::Filed},
      {"answers after the limit: given up", 3000, 1200, LateDisk::NoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start(ini));
    platform::SetUsbTopology(std::make_shared<KnownPortsTopology>(station));
    disks.SetSettings({true, ""});
    disks.SetLateDiskTimes(kTestGrace, std::chrono::milliseconds(c.limitMs));
    const char late = station->DriveLetter(1);
    storage->slowLetter = late;
    storage->slowMs = c.openMs;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(disks.RescanLeavingLateDisks(), 3u);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(c.openMs)) << "the scan waited";
    EXPECT_EQ(disks.LateSlots(), 1u << 1);
    EXPECT_EQ(disks.SlotDriveMask(1), LetterBit(late));
    EXPECT_EQ(disks.Table().slots[1].handle, kFreeSlotHandle);
    const std::vector<uint32_t> ports = {2, 4, 0};
    for (size_t slot = 0; slot < ports.size(); ++slot) EXPECT_EQ(disks.SlotPort(static_cast<int>(slot)), ports[slot]);
    EXPECT_EQ(disks.AwaitLateDisk(0), LateDisk::None) << "a disk filed with the scan";

    EXPECT_EQ(disks.AwaitLateDisk(1), c.found);
    EXPECT_EQ(disks.LateSlots(), 0u);
    EXPECT_EQ(disks.SlotPort(1), 4u);
    if (c.found == LateDisk::Filed) {
      EXPECT_NE(disks.PortHandle(1), kFreeSlotHandle);
      EXPECT_EQ(disks.SlotChipCode(1), 0x91u);
    } else {
      EXPECT_EQ(disks.PortHandle(1), kFreeSlotHandle);
    }
    ExpectLateOpenClosed(late);
  }
}

// The look for foreign letters that leaves its late letters counts one still opening as foreign,
// so that nothing reaches it before it is known; it is the tool's own once it answers so, and one
// that answers after the limit stays foreign. What it opened is closed again either way.
TEST_F(TableTest, TheForeignLookCountsALateLetterForeignUntilItAnswers) {
  // The late letter's open time and the late limit; whether it ends the tool's own.
  const auto look = [this](uint32_t openMs, uint32_t limitMs, bool own) {
    ASSERT_TRUE(Start(DiskSection(1) + DiskSection(2)));
    disks.SetLateDiskTimes(kTestGrace, std::chrono::milliseconds(limitMs));
    const char fast = station->DriveLetter(0);
    const char late = station->DriveLetter(1);
    storage->slowLetter = late;
    storage->slowMs = openMs;
    uint32_t lateLetters = 0;
    const auto began = std::chrono::steady_clock::now();
    const uint32_t mask = disks.ForeignDriveMaskLeavingLate(0, &lateLetters);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(openMs)) << "the look waited";
    EXPECT_EQ(lateLetters, LetterBit(late));
    EXPECT_EQ(mask & LetterBit(fast), 0u);
    EXPECT_NE(mask & LetterBit(late), 0u) << "foreign until it answers";
    const uint32_t settled = disks.AwaitForeignLetters();
    EXPECT_EQ(settled & LetterBit(fast), 0u);
    EXPECT_EQ((settled & LetterBit(late)) == 0, own);
    ExpectLateOpenClosed(late);
  };
  {
    SCOPED_TRACE("answers late: the tool's own");
    look(1200, 10000, true);
  }
  {
    SCOPED_TRACE("answers after the limit: foreign");
    look(3000, 1200, false);
  }
}

// A device change that leaves its late disks files the others at once in the slots and sockets
// they take when all answer together; the late one keeps its own until AwaitLateDisks files it,
// or frees it at the limit.
TEST_F(TableTest, ADeviceChangeLeavesALateDiskItsSlotAndSocket) {
  // A tester (id F0: slot 16) on 1-2.1 in the late disk's place; the station numbers its testers
  // after its disks, so the tester is unit 2 with letter F, and the fast disk takes slot 1.
  const std::string testerIni = std::string(kHubs) + DiskSection(1, "hub_port = 1-1.3\n") +
                                TesterSection(1, 0xF0, "hub_port = 1-2.1\n") + DiskSection(3, "hub_port = 1-1.1\n");
  // The late unit's open time and the late limit; what AwaitLateDisks files, and the summary after it.
  struct Case {
    const char* what;
    bool tester;
    uint32_t openMs, limitMs, filed, summary;
  };
  const Case cases[] = {
      {"answers late: filed where it would have been", false, 1200, 10000, 1u << 1, 3},
      {"answers after the limit: its slot freed", false, 3000, 1200, 0, 2},
      {"a tester answers late: its disk slot freed, the tester filed", true, 1200, 10000, 1u << 16, 1u << 8 | 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start(c.tester ? testerIni : LateDiskStation()));
    platform::SetUsbTopology(std::make_shared<KnownPortsTopology>(station));
    disks.SetSettings({true, ""});
    ASSERT_EQ(disks.Rescan(), c.tester ? (1u << 8 | 2) : 3u);
    station->Unplug(1);
    station->Unplug(2);
    uint32_t removed = 0, added = 0;
    ASSERT_EQ(disks.OnDriveLettersChanged(&removed, &added), 1u);
    disks.SetLateDiskTimes(kTestGrace, std::chrono::milliseconds(c.limitMs));
    const size_t lateUnit = c.tester ? 2 : 1;
    const int lateSlot = c.tester ? 2 : 1;
    const int fastSlot = 3 - lateSlot;
    const char late = station->DriveLetter(lateUnit);
    storage->slowLetter = late;
    storage->slowMs = c.openMs;
    station->Plug(1);
    station->Plug(2);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(disks.OnDriveLettersChanged(&removed, &added, 0, true), 3u) << "the late unit counts as a disk";
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(c.openMs)) << "the change waited";
    EXPECT_EQ(added, 1u << fastSlot) << "the late unit is not filed yet";
    EXPECT_EQ(disks.LateSlots(), 1u << lateSlot);
    EXPECT_EQ(disks.SlotDriveMask(lateSlot), LetterBit(late));
    EXPECT_EQ(disks.SlotPort(0), 2u);
    EXPECT_EQ(disks.SlotPort(lateSlot), 4u) << "the socket it would have taken";
    EXPECT_EQ(disks.SlotPort(fastSlot), 0u);

    uint32_t filed = 0;
    EXPECT_EQ(disks.AwaitLateDisks(&filed), 1u << lateSlot);
    EXPECT_EQ(filed, c.filed);
    EXPECT_EQ(disks.LateSlots(), 0u);
    EXPECT_EQ(disks.Summary(), c.summary);
    EXPECT_EQ(disks.AwaitLateDisks(&filed), 0u) << "nothing left to wait for";
    if (c.filed == 1u << lateSlot) {
      EXPECT_EQ(disks.SlotPort(lateSlot), 4u);
      EXPECT_EQ(disks.SlotChipCode(lateSlot), 0x91u);
      EXPECT_NE(disks.PortHandle(lateSlot), kFreeSlotHandle);
    } else {
      EXPECT_EQ(disks.SlotDriveMask(lateSlot), 0u);
      EXPECT_EQ(disks.PortHandle(lateSlot), kFreeSlotHandle);
    }
    EXPECT_EQ(disks.SlotDriveMask(16), c.tester ? LetterBit(late) : 0u);
    ExpectLateOpenClosed(late);
  }
}

TEST_F(TableTest, DeviceChangesKeepTheTableCurrent) {
  // units: 0 on hub port 1-1.2 (position 1), 1 on 1-1.4 (3), 2 on 1-1.1 (0), a tester and a sensor kit
  ASSERT_TRUE(Start(std::string(kHubs) + DiskSection(1, "hub_port = 1-1.2\n") + DiskSection(2, "hub_port = 1-1.4\n") +
                    DiskSection(3, "hub_port = 1-1.1\n") + TesterSection(1, 0xF0, "hub_port = 1-2.1\n") +
                    SensorKitSection(1, 3, "hub_port = 1-2.2\n")));
  disks.SetSettings({true, ""});
  for (size_t i = 0; i < station->DiskCount(); ++i) station->Unplug(i);
  ASSERT_EQ(disks.Rescan(), 0u);

  // The program reacts to the arrival and removal that follow each node change.
  auto events = std::make_shared<flashsim::StationDeviceEvents>(station);
  struct Change {
    uint32_t removed, added, summary;
  };
  std::vector<Change> changes;
  events->Subscribe([&](const platform::DeviceEvent& e) {
    if (e.kind == platform::DeviceEventKind::NodeChange) return;
    Change c{};
    c.summary = disks.OnDriveLettersChanged(&c.removed, &c.added);
    changes.push_back(c);
  });
  station->ClearTrace();

  struct Step {
    const char* what;
    bool plug;
    size_t unit;
    uint32_t removed, added, summary;
    std::vector<std::pair<size_t, uint32_t>> ports;  // slot, port
  };
  const Step steps[] = {
      {"first disk", true, 0, 0, 1u << 0, 1, {{0, 1}}},
      {"second disk", true, 1, 0, 1u << 1, 2, {{0, 1}, {1, 3}}},
      {"first disk out", false, 0, 1u << 0, 0, 1, {{0, 0}, {1, 3}}},
      {"third disk takes the free slot", true, 2, 0, 1u << 0, 2, {{0, 0}, {1, 3}}},
      {"first disk back, its port free again", true, 0, 0, 1u << 2, 3, {{0, 0}, {1, 3}, {2, 1}}},
      {"tester", true, 3, 0, 1u << 16, 1u << 8 | 3, {{16, 16}}},
      {"sensor kit", true, 4, 0, 1u << 23, 1u << 12 | 1u << 8 | 3, {{23, 23}}},
      {"tester out", false, 3, 1u << 16, 0, 1u << 12 | 3, {{16, 16}}},
      {"sensor kit out", false, 4, 1u << 23, 0, 3, {{23, 23}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    changes.clear();
    if (s.plug) station->Plug(s.unit);
    else station->Unplug(s.unit);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].removed, s.removed);
    EXPECT_EQ(changes[0].added, s.added);
    EXPECT_EQ(changes[0].summary, s.summary);
    for (auto [slot, port] : s.ports) EXPECT_EQ(disks.SlotPort(static_cast<int>(slot)), port) << "slot " << slot;
    EXPECT_EQ(storage->open, TableHandles());
  }
  ExpectFree(16);
  ExpectFree(23);
  EXPECT_EQ(disks.SlotDriveMask(0), LetterBit(station->DriveLetter(2)));
  EXPECT_EQ(disks.SlotDriveMask(2), LetterBit(station->DriveLetter(0)));
  EXPECT_TRUE(UnitsSent({0xFD}).empty()) << "FD 3F FF only at enumeration";
  EXPECT_EQ(storage->strayCloses, 0);
}

TEST_F(TableTest, SeventeenthDiskPluggedLaterIsNotFiled) {
  std::string ini;
  for (int n = 1; n <= 17; ++n) ini += DiskSection(n);
  ASSERT_TRUE(Start(ini));
  EXPECT_EQ(PlugAfterRescan(16, 16u), 0u);
  EXPECT_EQ(storage->open, TableHandles());
}

TEST_F(TableTest, PortAlignmentAtStart) {
  // letters in plug order: D on 1-1.3 (position 2), E on 1-2.1 (4), F on 1-1.1 (0); G on no hub
  const std::string ini = std::string(kHubs) + DiskSection(1, "hub_port = 1-1.3\n") +
                          DiskSection(2, "hub_port = 1-2.1\n") + DiskSection(3, "hub_port = 1-1.1\n") + DiskSection(4);
  struct Case {
    const char* what;
    bool alignment;
    bool knownPorts;
    std::vector<uint32_t> ports;  // of slots 0-3
  };
  const Case cases[] = {
      {"off: the slot numbers", false, false, {0, 1, 2, 3}},
      // G finds no free present port left: it takes no socket, never its slot number.
      {"on: the present ports in order, none twice", true, false, {0, 2, 4, kNoSocket}},
      {"on, ports known: each disk its own port", true, true, {2, 4, 0, kNoSocket}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start(ini));
    if (c.knownPorts) {
      platform::SetUsbTopology(std::make_shared<KnownPortsTopology>(station));
    } else {
      platform::SetUsbTopology(std::make_shared<UnknownPortsTopology>(station));
    }
    disks.SetSettings({c.alignment, ""});
    EXPECT_EQ(disks.Rescan(), 4u);
    for (size_t slot = 0; slot < c.ports.size(); ++slot) EXPECT_EQ(disks.SlotPort(static_cast<int>(slot)), c.ports[slot]);
    const HubState& hubs = disks.Hubs().State();
    for (size_t k = 0; k < kPortPositions; ++k) {
      SCOPED_TRACE(::testing::Message() << "position " << k);
      const bool occupied = k == 0 || k == 2 || k == 4;
      EXPECT_EQ(hubs.present[k], occupied ? 1u : 0u);
      EXPECT_EQ(hubs.taken[k], occupied && c.alignment ? 1u : 0u);
    }
  }
}

TEST_F(TableTest, KnownPortWinsEvenWhenAnotherDiskWasGivenItFirst) {
  // D's port is unknown and takes the first present port, which is E's; E still gets its own.
  ASSERT_TRUE(Start(std::string(kHubs) + DiskSection(1, "hub_port = 1-2.1\n") + DiskSection(2, "hub_port = 1-1.1\n")));
  class OnlySecond : public KnownPortsTopology {
   public:
    using KnownPortsTopology::KnownPortsTopology;
    std::optional<platform::UsbHubPort> PortOfDriveLetter(char letter) override {
      return letter == 'E' ? KnownPortsTopology::PortOfDriveLetter(letter) : std::nullopt;
    }
  };
  platform::SetUsbTopology(std::make_shared<OnlySecond>(station));
  disks.SetSettings({true, ""});
  ASSERT_EQ(station->DriveLetter(1), 'E');
  EXPECT_EQ(disks.Rescan(), 2u);
  EXPECT_EQ(disks.SlotPort(0), 0u);
  EXPECT_EQ(disks.SlotPort(1), 0u);
}

// Four sockets filled, the second disk failing recognition. It gets no slot, yet holds its socket
// where the port it sits in is known, so that the disks behind it keep theirs and the socket can
// be told apart from an empty one.
TEST_F(TableTest, DiskNotRecognisedStillHoldsItsKnownPort) {
  const std::string sockets = std::string(kHubs) + DiskSection(1, "hub_port = 1-1.1\n");
  const std::string rest = DiskSection(3, "hub_port = 1-1.3\n") + DiskSection(4, "hub_port = 1-1.4\n");
  // Only the unrecognised disk's port known: the others are paired by the order they come in.
  class OnlySecondKnown : public KnownPortsTopology {
   public:
    using KnownPortsTopology::KnownPortsTopology;
    std::optional<platform::UsbHubPort> PortOfDriveLetter(char letter) override {
      return letter == 'E' ? KnownPortsTopology::PortOfDriveLetter(letter) : std::nullopt;
    }
  };
  enum class Topology { Station, OnlySecondKnown, NoneKnown };
  struct Case {
    const char* what;
    std::string second;  // the station section of the second unit
    Topology topology;
    bool alignment;
    std::vector<uint32_t> ports;  // of slots 0-2
    uint32_t unrecognised;
  };
  const Case cases[] = {
      {"INQUIRY fails", DiskSection(2, "hub_port = 1-1.2\nfail_command = 12\n"), Topology::Station, true, {0, 2, 3},
       1u << 1},
      {"INQUIRY never completes", DiskSection(2, "hub_port = 1-1.2\nhang_command = 12\n"), Topology::Station, true,
       {0, 2, 3}, 1u << 1},
      {"not of the family", DiskSection(2, "hub_port = 1-1.2\ninquiry_tag = OTHER\n"), Topology::Station, true,
       {0, 2, 3}, 1u << 1},
      {"the others paired in order around it", DiskSection(2, "hub_port = 1-1.2\nfail_command = 12\n"),
       Topology::OnlySecondKnown, true, {0, 2, 3}, 1u << 1},
      {"port not known: nothing held", DiskSection(2, "hub_port = 1-1.2\nfail_command = 12\n"), Topology::NoneKnown,
       true, {0, 1, 2}, 0},
      {"plugged beside the hubs: nothing held", DiskSection(2, "hub_port = 1-3\nfail_command = 12\n"),
       Topology::Station, true, {0, 2, 3}, 0},
      {"alignment off", DiskSection(2, "hub_port = 1-1.2\nfail_command = 12\n"), Topology::Station, false,
       {0, 1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start(sockets + c.second + rest));
    if (c.topology == Topology::OnlySecondKnown) platform::SetUsbTopology(std::make_shared<OnlySecondKnown>(station));
    if (c.topology == Topology::NoneKnown) platform::SetUsbTopology(std::make_shared<UnknownPortsTopology>(station));
    disks.SetSettings({c.alignment, ""});
    ASSERT_EQ(station->DriveLetter(1), 'E');
    EXPECT_EQ(disks.Rescan(), 3u);
    for (size_t slot = 0; slot < c.ports.size(); ++slot) {
      EXPECT_EQ(disks.SlotDriveMask(static_cast<int>(slot)), LetterBit(station->DriveLetter(slot == 0 ? 0 : slot + 1)));
      EXPECT_EQ(disks.SlotPort(static_cast<int>(slot)), c.ports[slot]) << "slot " << slot;
    }
    EXPECT_EQ(disks.Table().unrecognisedPorts, c.unrecognised);
    EXPECT_EQ(disks.Hubs().State().taken[1], c.unrecognised != 0 ? 1u : c.alignment && c.ports[1] == 1 ? 1u : 0u);
    EXPECT_EQ(storage->open, TableHandles()) << "the unrecognised disk's handle is closed";
  }
}

// A disk whose port the topology names but no recorded hub reaches sits in no socket: it takes
// none, neither by a guess (the next disk's socket) nor by its slot number (the socket of the
// disk before it, or an empty one).
TEST_F(TableTest, DiskOutsideTheSocketsTakesNoSocket) {
  struct Case {
    const char* what;
    std::string stray;  // the station section of the third unit
    std::vector<uint32_t> ports;  // of slots 0-2
  };
  const Case cases[] = {
      {"on a root port beside the hubs", DiskSection(3, "hub_port = 1-4\n"), {0, kNoSocket, 3}},
      {"behind a hub no walk reaches", DiskSection(3, "hub_port = 1-3.2\n"), {0, kNoSocket, 3}},
      {"in its own socket, for comparison", DiskSection(3, "hub_port = 1-1.3\n"), {0, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start(std::string(kHubs) + DiskSection(1, "hub_port = 1-1.1\n") +
                      DiskSection(2, "hub_port = 1-1.2\nfail_command = 12\n") + c.stray +
                      DiskSection(4, "hub_port = 1-1.4\n")));
    disks.SetSettings({true, ""});
    EXPECT_EQ(disks.Rescan(), 3u);
    for (size_t slot = 0; slot < c.ports.size(); ++slot) {
      EXPECT_EQ(disks.SlotPort(static_cast<int>(slot)), c.ports[slot]) << "slot " << slot;
    }
    EXPECT_EQ(disks.Table().unrecognisedPorts, 1u << 1);
  }
}

// Letters filed by a device change are sent FD 3F FF only when they are disks present at start,
// held back behind a slow letter; a disk plugged in later never is.
TEST_F(TableTest, OnlyTheStartsLettersFiledByAChangeAreSentTheFirstEnumerationsCommand) {
  for (bool atStart : {false, true}) {
    SCOPED_TRACE(atStart ? "disks present at start" : "a disk plugged in later");
    ASSERT_TRUE(Start(std::string(kHubs) + DiskSection(1, "hub_port = 1-1.1\n") + DiskSection(2, "hub_port = 1-1.2\n")));
    disks.SetSettings({true, ""});
    station->Unplug(1);
    ASSERT_EQ(disks.Rescan(), 1u);
    station->ClearTrace();
    station->Plug(1);
    uint32_t removed = 0, added = 0;
    EXPECT_EQ(disks.OnDriveLettersChanged(&removed, &added, 0, false, atStart), 2u);
    EXPECT_EQ(UnitsSent({0xFD, 0x3F, 0xFF}), atStart ? std::set<size_t>{1} : std::set<size_t>{});
  }
}

// The held port follows the device: let go when it is unplugged, held again when it comes back,
// forgotten at a start and rebuilt by a rescan.
TEST_F(TableTest, HeldPortOfAnUnrecognisedDiskFollowsItsDevice) {
  ASSERT_TRUE(Start(std::string(kHubs) + DiskSection(1, "hub_port = 1-1.1\n") +
                    DiskSection(2, "hub_port = 1-1.2\nfail_command = 12\n") + DiskSection(3, "hub_port = 1-2.1\n")));
  disks.SetSettings({true, ""});
  ASSERT_EQ(disks.Rescan(), 2u);
  ASSERT_EQ(disks.Table().unrecognisedPorts, 1u << 1);
  uint32_t removed = 0, added = 0;

  station->Unplug(1);
  EXPECT_EQ(disks.OnDriveLettersChanged(&removed, &added), 2u);
  EXPECT_EQ(disks.Table().unrecognisedPorts, 0u);
  EXPECT_EQ(disks.Hubs().State().taken[1], 0u);

  station->Plug(1);
  EXPECT_EQ(disks.OnDriveLettersChanged(&removed, &added), 2u);
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(disks.Table().unrecognisedPorts, 1u << 1);
  EXPECT_EQ(disks.Hubs().State().taken[1], 1u);

  // Another disk coming and going leaves the held port as it is.
  station->Unplug(2);
  EXPECT_EQ(disks.OnDriveLettersChanged(&removed, &added), 1u);
  EXPECT_EQ(disks.Table().unrecognisedPorts, 1u << 1);

  // Answering at last, it is filed in its own port and no longer counted as unrecognised.
  station->SetFailCommand(1, {});
  station->Unplug(1);
  disks.OnDriveLettersChanged(&removed, &added);
  station->Plug(1);
  EXPECT_EQ(disks.OnDriveLettersChanged(&removed, &added), 2u);
  EXPECT_EQ(disks.Table().unrecognisedPorts, 0u);
  EXPECT_EQ(disks.SlotPort(1), 1u);

  station->SetFailCommand(1, {0x12});
  EXPECT_EQ(disks.Rescan(), 1u);
  EXPECT_EQ(disks.Table().unrecognisedPorts, 1u << 1);
  disks.Init();
  EXPECT_EQ(disks.Table().unrecognisedPorts, 0u);
}

// A disk pulled out between its INQUIRY and its chip code is not filed: filed, it kept its slot
// number, the socket of the disk before it, and its failure landed there. Where its port is still
// known it holds it as a disk not recognised.
TEST_F(TableTest, DiskPulledOutWhileExaminedTakesNoSocket) {
  struct Case {
    const char* what;
    const char* pull;  // the station keys of the second disk's removal
    bool onArrival;    // examined when it comes, not by a rescan
    bool portKnown;    // the topology still names the port of its letter, as the Linux backend does
    uint32_t unrecognised;
  };
  const Case cases[] = {
      {"at the chip code of the second rescan", "unplug_command = FF 02\nunplug_count = 2\n", false, false, 0},
      {"at FD 3F FF of the second rescan", "unplug_command = FD 3F FF\nunplug_count = 2\n", false, false, 0},
      {"port still known", "unplug_command = FF 02\nunplug_count = 2\n", false, true, 1u << 2},
      {"at the chip code on its arrival", "unplug_command = FF 02\n", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first disk sits in position 1, the number of the second disk's slot.
    ASSERT_TRUE(Start(std::string(kHubs) + DiskSection(1, "hub_port = 1-1.2\n") +
                      DiskSection(2, std::string("hub_port = 1-1.3\n") + c.pull)));
    if (c.portKnown) platform::SetUsbTopology(std::make_shared<KnownPortsTopology>(station));
    disks.SetSettings({true, ""});
    if (c.onArrival) {
      EXPECT_EQ(PlugAfterRescan(1, 1u), 0u);
    } else {
      ASSERT_EQ(disks.Rescan(), 2u);
      EXPECT_EQ(disks.Rescan(), 1u);
    }
    ASSERT_FALSE(station->IsPlugged(1));
    EXPECT_EQ(disks.SlotDriveMask(0), LetterBit(station->DriveLetter(0)));
    EXPECT_EQ(disks.SlotPort(0), 1u);
    ExpectFree(1);
    EXPECT_EQ(disks.Table().unrecognisedPorts, c.unrecognised);
    EXPECT_EQ(storage->open, TableHandles()) << "the pulled disk's handle is closed";
  }
}

TEST_F(TableTest, HubWalkRecordsTwoHubsAndCountsAll) {
  ASSERT_TRUE(Start("[hub1]\nport = 1-1\nports = 7\n[hub2]\nport = 2-3\nports = 15\n[hub3]\nport = 1-4\n"
                    "[hub4]\nport = 1-1.2 ; behind a hub: its ports take the place of 1-1.2\n" +
                    DiskSection(1, "hub_port = 1-1.6\n") + DiskSection(2, "hub_port = 2-3.12\n") +
                    DiskSection(3, "hub_port = 2-3.13\n") + DiskSection(4, "hub_port = 1-2\n")));
  EXPECT_EQ(disks.Hubs().EnumerateHubs(), 0);
  const HubState& hubs = disks.Hubs().State();
  EXPECT_EQ(hubs.hubCount, 3u);
  EXPECT_EQ(hubs.slots[0].name, "1-1");
  EXPECT_EQ(hubs.slots[0].description, "USB hub");
  EXPECT_EQ(hubs.slots[0].node.portCount, 7u);
  EXPECT_EQ(hubs.slots[1].name, "1-4") << "bus 1 is walked before bus 2";
  EXPECT_EQ(hubs.slots[1].node.portCount, 4u);
  EXPECT_TRUE(hubs.slots[2].name.empty());
  EXPECT_TRUE(hubs.slots[3].name.empty());
  // Every hub on a root port, in bus and port order; the third hub's sockets too, up to sixteen.
  const SocketPorts sockets = {"1-1.1", "1-1.2.1", "1-1.2.2", "1-1.2.3", "1-1.2.4", "1-1.3", "1-1.4", "1-1.5",
                               "1-1.6", "1-1.7",   "1-4.1",   "1-4.2",   "1-4.3",   "1-4.4", "2-3.1", "2-3.2"};
  EXPECT_EQ(hubs.sockets, sockets);

  // Slot 0 refreshes the sockets of its own tree.
  disks.Hubs().UpdatePortStatus(0);
  std::array<uint32_t, kPortPositions> present{};
  present[8] = 1;  // disk1 on 1-1.6
  EXPECT_EQ(hubs.present, present);
  for (int slot : {1, 2, 3, -1, 4}) disks.Hubs().UpdatePortStatus(slot);
  EXPECT_EQ(hubs.present, present) << "other slots change nothing here";

  // Rebuilt from scratch: with 1-4 gone from the tree, the 15-port hub is recorded second and
  // writes positions 4-15; its port 13 would be position 16 and is not kept.
  ASSERT_TRUE(Start("[hub1]\nport = 1-1\n[hub2]\nport = 2-3\nports = 15\n" + DiskSection(1, "hub_port = 2-3.12\n") +
                    DiskSection(2, "hub_port = 2-3.13\n")));
  disks.Hubs().WalkHubs();
  present = {};
  present[15] = 1;
  EXPECT_EQ(disks.Hubs().State().hubCount, 2u);
  EXPECT_EQ(disks.Hubs().State().present, present);

  // A walk that finds fewer hubs leaves no stale slot behind.
  ASSERT_TRUE(Start("[hub1]\nport = 1-1\n" + DiskSection(1)));
  disks.Hubs().EnumerateHubs();
  EXPECT_EQ(disks.Hubs().State().hubCount, 1u);
  EXPECT_EQ(disks.Hubs().State().slots[0].name, "1-1");
  EXPECT_TRUE(disks.Hubs().State().slots[1].name.empty());
  EXPECT_TRUE(disks.Hubs().State().sockets[4].empty()) << "nor a stale socket";
}

// Boxes of cascaded hubs (a 7-port box is a 4-port hub with a second on its port 1) and a hub
// the operator plugged into a box: every disk is filed in its own socket, none is left out while
// there are sockets, and a station that numbers its boxes otherwise names its sockets by port.
TEST_F(TableTest, CascadedBoxesMapEveryDiskToItsSocket) {
  auto box = [](int n) {
    const std::string at = "1-" + std::to_string(n);
    return "[hub" + std::to_string(2 * n - 1) + "]\nport = " + at + "\n[hub" + std::to_string(2 * n) +
           "]\nport = " + at + ".1\n";
  };
  struct Case {
    const char* what;
    std::string hubs;
    std::optional<SocketPorts> named;
    std::vector<std::string> sockets;  // the port of each socket, in order
    std::vector<std::string> empty;    // sockets left without a disk: the table holds 16 disks
    std::vector<std::string> offSocket;
  };
  const Case cases[] = {
      {"two 7-port boxes, a hub in the first box's port 3: the tree's order",
       box(1) + box(2) + "[hub9]\nport = 1-1.3\n",
       std::nullopt,
       {"1-1.1.1", "1-1.1.2", "1-1.1.3", "1-1.1.4", "1-1.2", "1-1.3.1", "1-1.3.2", "1-1.3.3", "1-1.3.4", "1-1.4",
        "1-2.1.1", "1-2.1.2", "1-2.1.3", "1-2.1.4", "1-2.2", "1-2.3"},
       {"1-1.3.2"},
       {"1-2.4"}},
      {"four 7-port boxes and a hub in the third: sockets named by the station",
       box(1) + box(2) + box(3) + box(4) + "[hub9]\nport = 1-3.2\n",
       SocketPorts{"1-1.2", "1-1.3", "1-1.4", "1-1.1.1", "1-2.2", "1-2.3", "1-2.4", "1-2.1.1", "1-3.2.1", "1-3.3",
                   "1-3.4", "1-3.1.1", "1-4.2", "1-4.3", "1-4.4", "1-4.1.1"},
       {"1-1.2", "1-1.3", "1-1.4", "1-1.1.1", "1-2.2", "1-2.3", "1-2.4", "1-2.1.1", "1-3.2.1", "1-3.3", "1-3.4",
        "1-3.1.1", "1-4.2", "1-4.3", "1-4.4", "1-4.1.1"},
       {"1-1.3", "1-4.4"},
       {"1-4.1.2", "1-3.2.4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ini = "[hub10]\nport = 1-9 ; no disk: the hubs' order is not the sections'\n" + c.hubs;
    // Plugged in an order of their own, so that slots and letters say nothing of sockets.
    std::vector<std::string> all = c.offSocket;
    for (auto at = c.sockets.rbegin(); at != c.sockets.rend(); ++at) {
      if (std::find(c.empty.begin(), c.empty.end(), *at) == c.empty.end()) all.push_back(*at);
    }
    for (size_t n = 0; n < all.size(); ++n) ini += DiskSection(static_cast<int>(n + 1), "hub_port = " + all[n] + "\n");
    ASSERT_TRUE(Start(ini));
    disks.SetSettings({true, ""});
    disks.NameSockets(c.named);
    ASSERT_EQ(disks.Rescan(), all.size());
    std::set<uint32_t> sockets;
    for (size_t slot = 0; slot < all.size(); ++slot) {
      const uint32_t port = disks.SlotPort(static_cast<int>(slot));
      const size_t unit = *station->DiskAtLetter(static_cast<char>('A' + std::countr_zero(disks.SlotDriveMask(static_cast<int>(slot)))));
      const std::string& at = station->config().disks[unit].hubPort;
      const auto socket = std::find(c.sockets.begin(), c.sockets.end(), at);
      if (socket == c.sockets.end()) {
        EXPECT_EQ(port, kNoSocket) << at;
        continue;
      }
      EXPECT_EQ(port, static_cast<uint32_t>(socket - c.sockets.begin())) << at;
      EXPECT_TRUE(sockets.insert(port).second) << "socket " << port << " twice";
    }
    EXPECT_EQ(sockets.size(), c.sockets.size() - c.empty.size()) << "a disk without its socket";
    SocketPorts ports;
    std::copy_n(c.sockets.begin(), std::min(c.sockets.size(), ports.size()), ports.begin());
    EXPECT_EQ(disks.Hubs().State().sockets, ports);
  }

  // Named sockets hold without any hub too: disks straight on the root ports.
  ASSERT_TRUE(Start(DiskSection(1, "hub_port = 1-2\n") + DiskSection(2, "hub_port = 1-1\n")));
  disks.SetSettings({true, ""});
  SocketPorts rootPorts;
  rootPorts[0] = "1-1";
  rootPorts[1] = "1-2";
  disks.NameSockets(rootPorts);
  ASSERT_EQ(disks.Rescan(), 2u);
  EXPECT_EQ(disks.SlotPort(0), 1u);
  EXPECT_EQ(disks.SlotPort(1), 0u);
  disks.NameSockets(std::nullopt);
}

TEST_F(TableTest, UnpluggingClearsPresentAndTaken) {
  ASSERT_TRUE(Start(std::string(kHubs) + DiskSection(1, "hub_port = 1-2.3\n")));
  disks.SetSettings({true, ""});
  disks.Rescan();
  ASSERT_EQ(disks.SlotPort(0), 6u);
  EXPECT_EQ(disks.Hubs().State().taken[6], 1u);
  station->Unplug(0);
  disks.Hubs().WalkHubs();
  EXPECT_EQ(disks.Hubs().State().present[6], 0u);
  EXPECT_EQ(disks.Hubs().State().taken[6], 0u);
  station->Plug(0);
  disks.Hubs().WalkHubs();
  EXPECT_EQ(disks.Hubs().State().present[6], 1u);
  EXPECT_EQ(disks.Hubs().State().taken[6], 0u) << "free for the next disk plugged there";
  EXPECT_EQ(disks.Hubs().TakePortForDisk('D'), 6u);
}

// Two programs' tables over the same disks: each keeps its own slots, settings and port maps.
TEST_F(TableTest, TwoTablesSideBySideKeepTheirOwnSlotsAndPorts) {
  ASSERT_TRUE(Start(std::string(kHubs) + DiskSection(1, "hub_port = 1-2.3\n") + DiskSection(2, "hub_port = 1-1.1\n")));
  ScsiSender alignedSender;
  UsbDisks aligned(alignedSender);
  aligned.SetSettings({true, ""});
  aligned.Init();
  EXPECT_EQ(disks.Rescan(), 2u);
  EXPECT_EQ(aligned.Table().diskCount, 0u) << "the other table's scan filed nothing here";
  EXPECT_EQ(aligned.Rescan(), 2u);
  EXPECT_EQ(disks.SlotPort(0), 0u);
  EXPECT_EQ(disks.SlotPort(1), 1u);
  EXPECT_EQ(aligned.SlotPort(0), 6u);
  EXPECT_EQ(aligned.SlotPort(1), 0u);
  EXPECT_EQ(disks.Hubs().State().taken, (std::array<uint32_t, kPortPositions>{}));
  EXPECT_EQ(aligned.Hubs().State().taken[6], 1u);
  aligned.Close();
  EXPECT_NE(disks.PortHandle(0), kFreeSlotHandle) << "closing one table leaves the other's handles open";
  EXPECT_TRUE(disks.Table().handlesOpen);
}

TEST_F(TableTest, InitClearsThePortMaps) {
  ASSERT_TRUE(Start(std::string(kHubs) + DiskSection(1, "hub_port = 1-1.1\n")));
  disks.SetSettings({true, ""});
  disks.Rescan();
  ASSERT_EQ(disks.Hubs().State().taken[0], 1u);
  disks.Init();
  EXPECT_EQ(disks.Hubs().State().present, (std::array<uint32_t, kPortPositions>{}));
  EXPECT_EQ(disks.Hubs().State().taken, (std::array<uint32_t, kPortPositions>{}));
  for (size_t slot = 0; slot < kTableSlots; ++slot) ExpectFree(slot);
}

TEST_F(TableTest, AdapterAddress) {
  auto random = std::make_shared<platform::SeededRandom>(99);
  platform::SetRandom(random);
  platform::SeededRandom same(99);
  std::array<uint8_t, kAdapterAddressLength> made{};
  for (uint8_t& b : made) b = static_cast<uint8_t>(same.Next());

  ASSERT_TRUE(Start(DiskSection(1)));
  EXPECT_EQ(disks.Hubs().ReadAdapterMac(), 0) << "no adapter";
  EXPECT_EQ(disks.Hubs().State().adapterAddress, made);

  ASSERT_TRUE(Start("[station]\nmac = 02:00:5E:10:20:3F\n" + DiskSection(1)));
  EXPECT_EQ(disks.Hubs().ReadAdapterMac(), 1);
  EXPECT_EQ(disks.Hubs().State().adapterAddress, (std::array<uint8_t, kAdapterAddressLength>{2, 0, 0x5E, 0x10, 0x20, 0x3F}));
}

// INQUIRY replies from a scripted device: which identities are the controller family's.
class MakerDeviceTest : public testing::DeviceTest {};

TEST_F(MakerDeviceTest, TagsAndVendorsOfTheFamily) {
  struct Case {
    const char* tag;     // bytes 36..
    const char* vendor;  // bytes 8-15
    const char* setting;
    bool inquiryFails;
    int expected;
  };
  const Case cases[] = {
      {kFamilyTag.data(), "OTHER", "", false, 1},    {"VNDSK", "OTHER", "", false, 1},   {"VPDSK", "OTHER", "", false, 1},
      {"VRDSK", "OTHER", "", false, 1},    {"TESTK", "OTHER", "", false, 1},   {kLaterControllerTag.data(), "OTHER", "", false, 1},
      {"BELAQ", "OTHER", "", false, 1},    {"VPDSQ", "OTHER", "", false, 1},   {"VKDSQ", "OTHER", "", false, 0},
      {"ORVEDSK", "OTHER", "", false, 1},  {"ORVEDSQ", "OTHER", "", false, 0},
      {"ABCDE", kFamilyVendor.data(), "", false, 1}, {"ABCDE", "BELTRANX", "", false, 0},
      {"ABCDE", "ACME    ", "ACME    ", false, 1},
      {"ABCDE", "ACME    ", "ACMEX   ", false, 0},
      {"ABCDE", "ACME    ", "", false, 0},
      {kFamilyTag.data(), "OTHER", "", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tag << " / " << c.vendor << " / " << c.setting);
    device.respond = [&](const testing::Sent& s, testing::Bytes& reply) {
      if (s.cdb[0] != 0x12) return true;
      EXPECT_EQ(s.length, kInquiryLength);
      EXPECT_EQ(s.cdb[4], kInquiryLength);
      std::memcpy(reply.data() + 8, c.vendor, std::strlen(c.vendor));
      std::memcpy(reply.data() + 36, c.tag, std::strlen(c.tag));
      return !c.inquiryFails;
    };
    EXPECT_EQ(IsMakerDevice(disk, c.setting), c.expected);
  }
}

}  // namespace
}  // namespace zql::drive
