/*
 * Exercises the registry cleaning against an in-memory registry model, a fake clock and a
 * temporary folder holding the config file and the log. The fixture writes the config, and the
 * tests fill a model, run the node cleaning and then the interface and class key cleaning, and
 * compare what is left, the log text and the recorded status calls. The last two tests drive
 * IdleRegistryCleaning, which decides on a timer tick whether the two cleanings run. The config's
 * RegCleanCycle has to be reached by the cycle passed to CleanUsbRegistry, otherwise that call
 * returns false and cleans nothing.
 */
#include "mptool/registry_clean.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "mptool/config_file.h"
#include "platform/clock.h"
#include "platform/registry_model.h"

namespace zql::mptool {
namespace {

namespace fs = std::filesystem;
using platform::RegistryFault;
using platform::RegistryModel;
using Strings = std::vector<std::string>;

constexpr const char* kDiskClass = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
constexpr const char* kUsbClass = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
// The same GUID as kDiskClass in lower case, here as the end of a key path. Its direct subkeys are
// the entries that the log marks with E.
constexpr const char* kDiskKey =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const char* kUsbKey =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// Keeps the status texts in call order and counts the pumps. Both add up over successive
// cleanings, so a test that checks one cleaning alone has to assign a new recorder first.
class StatusRecorder : public RegCleanStatus {
 public:
  void ShowStatus(const std::string& text) override { texts.push_back(text); }
  void PumpMessages() override { pumps += 1; }
  Strings texts;
  int pumps = 0;
};

// A small registry where each group has an entry that goes and one that stays, and group A has
// two stale nodes in a row.
void FillStation(RegistryModel& model) {
  model.AddDeviceNode("USBSTOR\\DISK&VEN_A\\1", "disk");
  model.AddDeviceNode("USBSTOR\\DISK&VEN_B\\2", "disk");
  model.AddDeviceNode("USB\\ROOT_HUB20\\4&1", "usbhub");
  // The mixed case matters for the log: the line for a listed entry keeps this spelling, while the
  // line for its removal is in upper case.
  model.AddDeviceNode("USB\\Vid_f0e3&Pid_0001\\SN", "");
  model.AddDeviceNode("STORAGE\\REMOVABLEMEDIA\\7&1&0&RM");
  model.AddDeviceInterface(kDiskClass, "\\\\?\\usbstor#disk&ven_a#1");
  model.AddDeviceInterface(kDiskClass, "\\\\?\\ide#disk#2");
  model.AddDeviceInterface(kUsbClass, "\\\\?\\usb#vid_f0e3&pid_0001#sn");
  // Subkeys below the entry make the deletion work through a tree, and give the DeleteKey fault a
  // deeper key to fail on.
  model.AddKey(std::string(kDiskKey) + "\\##?#USBSTOR#1\\#\\Control");
  model.AddKey(std::string(kDiskKey) + "\\##?#IDE#2");
  model.AddKey(std::string(kUsbKey) + "\\##?#USB#Vid_f0e3&Pid_0001#SN");
}

class RegistryClean : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folder.
    folder_ = fs::path(::testing::TempDir()) /
              ("zql_regclean_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "logs");
    // The log header carries the time, so exact comparison of log texts needs a clock that stands
    // at a known moment.
    platform::SetClock(std::make_shared<platform::FakeClock>());
    setup_.configFile = folder_ / kConfigFileName;
    setup_.programFolder = folder_;
    // The two vendor ids are treated differently: F0E3 entries go with product ids 1234 and 9999,
    // while for F0E1 the samples with product 0005 go and those with 0006 stay.
    setup_.makerVendorId = 0xF0E1;
    setup_.brandVendorId = 0xF0E3;
    // With a cycle of 1 in the config, CleanUsbRegistry(1, ...) cleans at once; tests that need
    // another cycle write the file again.
    WriteConfig(1);
  }
  void TearDown() override {
    platform::SetClock(nullptr);
    fs::remove_all(folder_);
  }
  // Replaces the whole config file. Binary mode keeps the CRLF as written, and the temporary
  // stream closes at the end of the statement, so the file is complete when this returns.
  void WriteConfig(int cycle, const std::string& logPath = "logs") {
    std::ofstream(setup_.configFile, std::ios::binary)
        << "[INI]\r\nLog_Path=" << logPath << "\r\n[ARCHAISM]\r\nRegCleanCycle=" << cycle << "\r\n";
  }
  // Gives nullopt when there is no log to open, which keeps "no log was written" apart from "the
  // log is empty".
  std::optional<std::string> Log() const {
    std::ifstream in(folder_ / "logs" / kRegCleanLogName, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Both operations, as the window runs them back to back.
  int CleanAll(RegistryModel& model) {
    // Passing 1 relies on RegCleanCycle=1 in the config. The nodes removed here are not part of
    // the returned number, which counts interfaces and class keys only.
    EXPECT_TRUE(CleanUsbRegistry(1, setup_, model, status_));
    return CleanDeviceInterfaces(setup_, model, status_);
  }

  fs::path folder_;
  RegCleanSetup setup_;
  StatusRecorder status_;
};

// Group and spelling both decide. REMOVABLEMEDIA goes but RemovableMedia stays, the service
// USBSTOR matches in either case, and an F0E3 id under HID stays because that group is not
// cleaned.
TEST_F(RegistryClean, NodesAreRemovedOrKeptByGroupAndPattern) {
  struct Case {
    const char* id;
    const char* service;
    bool removed;
  } cases[] = {
      {"USBSTOR\\DISK&VEN_X&PROD_Y\\0001", "disk", true},
      {"USBSTOR\\CDROM&VEN_X\\0002", "", true},
      {"USB\\VID_1234&PID_5678\\1", "USBSTOR", true},
      {"USB\\VID_1234&PID_5678\\2", "usbstor", true},
      {"USB\\VID_1234&PID_5678\\3", "HidUsb", false},
      {"USB\\VID_0000&PID_0000\\4", "", true},
      {"USB\\VID_0000&PID_0001\\5", "", false},
      {"USB\\Vid_f0e1&Pid_0005\\6", "", true},
      {"USB\\VID_F0E1&PID_0006\\7", "", false},
      {"USB\\VID_F0E3&PID_1234\\8", "", true},
      {"USB\\ROOT_HUB20\\9", "usbhub", false},
      {"STORAGE\\REMOVABLEMEDIA\\7&1&0&RM", "", true},
      {"STORAGE\\RemovableMedia\\7&2&0&RM", "", false},
      {"STORAGE\\VOLUME\\1&30A96598&0&SIGNATURE", "", false},
      {"HID\\VID_F0E3&PID_1234\\10", "", false},
  };
  RegistryModel model;
  // All cases share one model, so the removals also have to leave the neighbouring entries of the
  // same group alone.
  for (const Case& c : cases) model.AddDeviceNode(c.id, c.service);
  ASSERT_TRUE(CleanUsbRegistry(1, setup_, model, status_));
  Strings left = model.DeviceNodeIds();
  for (const Case& c : cases) {
    bool stayed = std::find(left.begin(), left.end(), c.id) != left.end();
    EXPECT_EQ(stayed, !c.removed) << c.id;
  }
}

// Interfaces and class keys follow different patterns: the F0E3 USB interface stays, while a class
// key with that vendor id goes. VID_0000&PID_0001 likewise goes as a class key but stays as a
// device node.
TEST_F(RegistryClean, InterfacesAndClassKeysAreRemovedOrKeptByPattern) {
  struct Case {
    const char* name;
    bool removed;
  } interfaces[] = {
      {"\\\\?\\usbstor#disk&ven_x#1", true},
      {"\\\\?\\storage#removablemedia#7&1", true},
      {"\\\\?\\ide#diskwdc#5", false},
      {"\\\\?\\usb#vid_f0e3&pid_0001#sn", false},
  };
  Case keys[] = {
      {"##?#STORAGE#RemovableMedia#7&1", true},
      {"##?#SCSI#Disk&Ven_X&Prod_USB_Mass_Storage#1", true},
      {"##?#USB#Vid_f0e1&Pid_0005#1", true},
      {"##?#USB#Vid_f0e1&Pid_0006#2", false},
      {"##?#USB#VID_F0E3&PID_9999#3", true},
      {"##?#USBSTOR#Disk#4", true},
      {"##?#USB#VID_0000&PID_0001#5", true},
      {"##?#IDE#DiskWDC#6", false},
      {"##?#HID#VID_1234&PID_0001#7", false},
  };
  RegistryModel model;
  for (const char* cls : {kDiskClass, kUsbClass}) {
    for (const Case& c : interfaces) model.AddDeviceInterface(cls, c.name);
  }
  for (const char* parent : {kDiskKey, kUsbKey}) {
    // Two levels are added below the entry, so it disappears only if its subkeys are deleted with
    // it.
    for (const Case& c : keys) model.AddKey(std::string(parent) + "\\" + c.name + "\\#\\Device Parameters");
  }
  CleanAll(model);
  for (const char* cls : {kDiskClass, kUsbClass}) {
    Strings left = model.DeviceInterfacePaths(cls);
    for (const Case& c : interfaces) {
      EXPECT_EQ(std::find(left.begin(), left.end(), c.name) != left.end(), !c.removed) << cls << " " << c.name;
    }
  }
  for (const char* parent : {kDiskKey, kUsbKey}) {
    for (const Case& c : keys) {
      EXPECT_EQ(model.KeyExists(std::string(parent) + "\\" + c.name), !c.removed) << parent << " " << c.name;
    }
  }
}

TEST_F(RegistryClean, LogModes) {
  // Log lines begin with CRLF instead of ending with it, so the text has no line end after the
  // last total.
  const std::string header = "\r\n\r\n\r\n2026-01-02 08:30:00";
  struct Case {
    // 0 writes no file, 1 logs removals and totals, 2 also logs a tabbed line for an entry before
    // it is handled. In "2-A0-" the 2 counts entries seen over all groups and the 0 is the index
    // within group A. On removal lines the number is the count of removals: taken before the
    // removal for A to C, after it for D and E, where E continues from D.
    uint32_t mode;
    std::optional<std::string> log;
  } cases[] = {
      {0, std::nullopt},
      {1, header +
              "\r\nA0-USBSTOR\\DISK&VEN_A\\1"
              "\r\nA1-USBSTOR\\DISK&VEN_B\\2"
              "\r\nB2-USB\\VID_F0E3&PID_0001\\SN"
              "\r\nC3-STORAGE\\REMOVABLEMEDIA\\7&1&0&RM"
              "\r\n==> Total 5 Registration Items found"
              "\r\nD1-\\\\?\\USBSTOR#DISK&VEN_A#1"
              "\r\n==> Total 3 Interface Items found"
              "\r\nE2-##?#USBSTOR#1"
              "\r\nE3-##?#USB#VID_F0E3&PID_0001#SN"
              "\r\n==> Total 3 [DeviceClasses] Items found"},
      {2, header +
              "\r\n\t1-A0-USBSTOR\\DISK&VEN_A\\1"
              "\r\nA0-USBSTOR\\DISK&VEN_A\\1"
              "\r\n\t2-A0-USBSTOR\\DISK&VEN_B\\2"  // the same index again after a removal
              "\r\nA1-USBSTOR\\DISK&VEN_B\\2"
              "\r\n\t3-USB\\ROOT_HUB20\\4&1"
              "\r\n\t4-USB\\Vid_f0e3&Pid_0001\\SN"
              "\r\nB2-USB\\VID_F0E3&PID_0001\\SN"
              "\r\n\t5-STORAGE\\REMOVABLEMEDIA\\7&1&0&RM"
              "\r\nC3-STORAGE\\REMOVABLEMEDIA\\7&1&0&RM"
              "\r\n==> Total 5 Registration Items found"
              "\r\n\tD0-0-\\\\?\\usbstor#disk&ven_a#1"
              "\r\nD1-\\\\?\\USBSTOR#DISK&VEN_A#1"
              "\r\n\tD0-1-\\\\?\\ide#disk#2"
              "\r\n\tD3-2-\\\\?\\usb#vid_f0e3&pid_0001#sn"
              "\r\n==> Total 3 Interface Items found"
              "\r\n\tE1-##?#USBSTOR#1"
              "\r\nE2-##?#USBSTOR#1"
              "\r\n\tE2-##?#IDE#2"
              "\r\n\tE3-##?#USB#Vid_f0e3&Pid_0001#SN"
              "\r\nE3-##?#USB#VID_F0E3&PID_0001#SN"
              "\r\n==> Total 3 [DeviceClasses] Items found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The log is appended to, so the text of the previous mode would otherwise end up in this
    // comparison.
    fs::remove(folder_ / "logs" / kRegCleanLogName);
    setup_.logRegClean = c.mode;
    RegistryModel model;
    FillStation(model);
    // One interface and two class keys, whatever the log mode: logging must not change what is
    // removed.
    EXPECT_EQ(CleanAll(model), 3);
    EXPECT_EQ(Log(), c.log);
  }
}

TEST_F(RegistryClean, LogIsAppendedAndFoundWhateverTheCaseOfItsName) {
  setup_.logRegClean = 1;
  // The existing file differs from kRegCleanLogName only in case. The new text must go into it,
  // and no second file may appear beside it.
  std::ofstream(folder_ / "logs" / "REGCLEAN.LOG", std::ios::binary) << "earlier";
  RegistryModel model;
  ASSERT_TRUE(CleanUsbRegistry(1, setup_, model, status_));
  std::ifstream in(folder_ / "logs" / "REGCLEAN.LOG", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "earlier\r\n\r\n\r\n2026-01-02 08:30:00\r\n==> Total 0 Registration Items found");
  EXPECT_FALSE(fs::exists(folder_ / "logs" / kRegCleanLogName));
}

TEST_F(RegistryClean, CleaningGoesOnWhenTheLogCannotBeOpened) {
  setup_.logRegClean = 2;
  // One relative folder that was not created and one path with a drive letter; with either, the
  // removals must be the same as with a working log.
  for (const char* logPath : {"missing\\folder", "C:\\logs"}) {
    SCOPED_TRACE(logPath);
    WriteConfig(1, logPath);
    RegistryModel model;
    FillStation(model);
    EXPECT_EQ(CleanAll(model), 3);
    EXPECT_EQ(model.DeviceNodeIds(), (Strings{"USB\\ROOT_HUB20\\4&1"}));
  }
}

TEST_F(RegistryClean, StatusTextsAndAPumpAfterEveryEntry) {
  RegistryModel model;
  FillStation(model);
  ASSERT_TRUE(CleanUsbRegistry(1, setup_, model, status_));
  // The numbers are removed/seen, shown before the entry is handled. The first node therefore
  // gives 0/1 although it is then removed, and the hub that stays leaves the count at 2 from 2/3
  // to 2/4.
  EXPECT_EQ(status_.texts, (Strings{"Reg. Cleaning ...", "Reg. Cleaning ... 0/1", "Reg. Cleaning ... 1/2",
                                    "Reg. Cleaning ... 2/3", "Reg. Cleaning ... 2/4", "Reg. Cleaning ... 3/5"}));
  EXPECT_EQ(status_.pumps, 5);

  // A new recorder, so the texts and pumps below belong to the second cleaning alone.
  status_ = StatusRecorder();
  CleanDeviceInterfaces(setup_, model, status_);
  // Interfaces show the count after the removal, hence 1/1 for the first. Class keys show it
  // before, and carry the interface count on: 1/1 before the first key goes, 2/2 once it has gone.
  EXPECT_EQ(status_.texts, (Strings{"INT Clean...1/1", "INT Clean...1/2", "INT Clean...1/3", "Reg Delete...1/1",
                                    "Reg Delete...2/2", "Reg Delete...2/3"}));
  EXPECT_EQ(status_.pumps, 6);
}

// A list that cannot be read adds nothing to the total, but an unreadable entry still counts as
// seen. After a failed read or removal the index moves on, as in "2-A1-", whereas a successful
// removal leaves the next entry at the same index.
TEST_F(RegistryClean, InjectedFailuresAreCountedAndSkipped) {
  struct Case {
    RegistryFault fault;
    std::string target;
    Strings logHas;     // lines of a log in mode 2, without their CRLF
    // Searched as plain substrings. The leading \n in some of them ties the match to the start of
    // a line, because the tabbed line "1-A0-..." contains the same text as the removal line.
    Strings logLacks;
    // Normally 3, one interface and two class keys. Faults on nodes leave it at 3; a fault that
    // costs one interface or one class key gives 2.
    int removed;        // by the interface cleaning
    Strings nodesLeft;
  } cases[] = {
      {RegistryFault::ListNodes, "USBSTOR",
       {"B0-USB\\VID_F0E3&PID_0001\\SN", "==> Total 3 Registration Items found"}, {"\t1-A0-"}, 3,
       {"USBSTOR\\DISK&VEN_A\\1", "USBSTOR\\DISK&VEN_B\\2", "USB\\ROOT_HUB20\\4&1"}},
      {RegistryFault::ReadInstanceId, "USBSTOR\\DISK&VEN_A\\1",
       {"\t2-A1-USBSTOR\\DISK&VEN_B\\2", "A0-USBSTOR\\DISK&VEN_B\\2", "==> Total 5 Registration Items found"},
       {"\t1-A0-"}, 3, {"USBSTOR\\DISK&VEN_A\\1", "USB\\ROOT_HUB20\\4&1"}},
      {RegistryFault::RemoveNode, "USBSTOR\\DISK&VEN_A\\1",
       {"\t1-A0-USBSTOR\\DISK&VEN_A\\1", "\t2-A1-USBSTOR\\DISK&VEN_B\\2", "A0-USBSTOR\\DISK&VEN_B\\2",
        "==> Total 5 Registration Items found"},
       {"\nA0-USBSTOR\\DISK&VEN_A\\1"}, 3, {"USBSTOR\\DISK&VEN_A\\1", "USB\\ROOT_HUB20\\4&1"}},
      {RegistryFault::RemoveNode, "STORAGE\\REMOVABLEMEDIA\\7&1&0&RM", {"\t5-STORAGE\\REMOVABLEMEDIA\\7&1&0&RM"},
       {"\nC3-STORAGE\\REMOVABLEMEDIA\\7&1&0&RM"}, 3, {"USB\\ROOT_HUB20\\4&1", "STORAGE\\REMOVABLEMEDIA\\7&1&0&RM"}},
      {RegistryFault::ListInterfaces, kDiskClass,
       {"\tD3-0-\\\\?\\usb#vid_f0e3&pid_0001#sn", "==> Total 1 Interface Items found", "E1-##?#USBSTOR#1"}, {}, 2,
       {"USB\\ROOT_HUB20\\4&1"}},
      {RegistryFault::ReadDevicePath, "\\\\?\\usbstor#disk&ven_a#1",
       {"\tD0-1-\\\\?\\ide#disk#2", "==> Total 3 Interface Items found"}, {"\tD0-0-"}, 2, {"USB\\ROOT_HUB20\\4&1"}},
      {RegistryFault::RemoveInterface, "\\\\?\\usbstor#disk&ven_a#1",
       {"\tD0-0-\\\\?\\usbstor#disk&ven_a#1", "\tD0-1-\\\\?\\ide#disk#2", "E1-##?#USBSTOR#1"},
       {"D1-\\\\?\\USBSTOR#DISK&VEN_A#1"}, 2, {"USB\\ROOT_HUB20\\4&1"}},
      {RegistryFault::OpenKey, kDiskKey,
       {"\tE1-##?#USB#Vid_f0e3&Pid_0001#SN", "E2-##?#USB#VID_F0E3&PID_0001#SN",
        "==> Total 1 [DeviceClasses] Items found"},
       {"##?#USBSTOR#1"}, 2, {"USB\\ROOT_HUB20\\4&1"}},
      {RegistryFault::DeleteKey, std::string(kDiskKey) + "\\##?#USBSTOR#1\\#\\Control",
       {"\tE1-##?#USBSTOR#1", "\tE2-##?#IDE#2", "E2-##?#USB#VID_F0E3&PID_0001#SN",
        "==> Total 3 [DeviceClasses] Items found"},
       {"E2-##?#USBSTOR#1"}, 2, {"USB\\ROOT_HUB20\\4&1"}},
  };
  setup_.logRegClean = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove(folder_ / "logs" / kRegCleanLogName);
    RegistryModel model;
    FillStation(model);
    model.InjectFault(c.fault, c.target);
    EXPECT_EQ(CleanAll(model), c.removed);
    EXPECT_EQ(model.DeviceNodeIds(), c.nodesLeft);
    std::string log = Log().value_or("") + "\r\n";  // every line then ends the same way
    // The CRLF on both sides demands a whole line, so a tabbed "E1-" line cannot pass for the
    // removal line "E1-".
    for (const std::string& line : c.logHas) EXPECT_NE(log.find("\r\n" + line + "\r\n"), std::string::npos) << line;
    for (const std::string& part : c.logLacks) EXPECT_EQ(log.find(part), std::string::npos) << part;
  }
}

// The window's one-second timer: an idle moment counts once per run, and the cleaning runs when
// the count reaches RegCleanCycle.
TEST_F(RegistryClean, IdleCycleRule) {
  struct Case {
    int regCleanCycle;
    int idleMoments;
    Strings cleaned;  // "1" for each idle moment that cleaned, "0" otherwise
  } cases[] = {
      {1, 3, {"1", "1", "1"}},
      {3, 7, {"0", "0", "1", "0", "0", "1", "0"}},
      {0, 4, {"0", "0", "0", "0"}},
  };
  setup_.logRegClean = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regCleanCycle);
    fs::remove(folder_ / "logs" / kRegCleanLogName);
    WriteConfig(c.regCleanCycle);
    status_ = StatusRecorder();
    RegistryModel model;
    int interfaceCleanings = 0;
    // The first callback reports whether it cleaned. Only then does the second run and the count
    // start again at 0.
    IdleRegistryCleaning idle([&](int cycle) { return CleanUsbRegistry(cycle, setup_, model, status_); },
                              [&] {
                                interfaceCleanings += 1;
                                CleanDeviceInterfaces(setup_, model, status_);
                              },
                              status_);
    Strings cleaned;
    int cleanings = 0;
    for (int i = 0; i < c.idleMoments; ++i) {
      // Without a new run before each tick, only the first tick would count.
      idle.RunStarted();
      bool did = idle.OnTimer(false, false);
      cleaned.push_back(did ? "1" : "0");
      cleanings += did;
      // For a cycle of 3 the count goes 1, 2, 0, 1, 2, 0, 1. With a cycle of 0 no cleaning ever
      // resets it, so it just grows.
      EXPECT_EQ(idle.IdleCycles(), did ? 0 : c.regCleanCycle == 0 ? i + 1 : (i + 1) % c.regCleanCycle);
    }
    EXPECT_EQ(cleaned, c.cleaned);
    EXPECT_EQ(interfaceCleanings, cleanings);
    if (cleanings == 0) {
      // An idle moment short of the cycle must leave no trace, neither a status text nor a log
      // file.
      EXPECT_TRUE(status_.texts.empty());
      EXPECT_EQ(Log(), std::nullopt);
    } else {
      // The status line is emptied once both cleanings are done.
      EXPECT_EQ(status_.texts.back(), "");
    }
  }
}

TEST_F(RegistryClean, IdleMomentNeedsAFinishedRunAndNoDevice) {
  WriteConfig(2);
  int calls = 0;
  // Returning false means "not cleaned", so the count is kept and can be followed from step to
  // step.
  IdleRegistryCleaning idle([&](int) { return ++calls, false; }, [] {}, status_);
  // The steps share one object and build on each other: the run started in the second step is
  // counted only in the fourth, when it is over and the disk is gone.
  struct Step {
    bool runStarted, runInProgress, devicePresent;
    int cycles;
  } steps[] = {
      {false, false, false, 0},  // no run since the program started
      {true, true, false, 0},    // the run goes on
      {false, false, true, 0},   // a disk is still attached
      {false, false, false, 1},
      {false, false, false, 1},  // counted once per run
      {true, false, false, 2},
  };
  for (const Step& s : steps) {
    if (s.runStarted) idle.RunStarted();
    EXPECT_FALSE(idle.OnTimer(s.runInProgress, s.devicePresent));
    EXPECT_EQ(idle.IdleCycles(), s.cycles);
  }
  // Six ticks but two counted moments: the callback is not asked on ticks that do not count.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zql::mptool
