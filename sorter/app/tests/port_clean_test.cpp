/*
 * Runs the port alignment against a registry held in memory and checks exactly which entries go
 * and which stay. FillHost puts entries of USB disks next to entries of the host, RunPortAlignment
 * works through device nodes, interfaces and class keys in that order, and the recorders keep what
 * the operator would have seen and how often the drive letters were forgotten. Further tests cover
 * the wrapping of the display rows, single failures within the walk and the reading of the vendor
 * patterns from the build values.
 */
#include "sorter/app/port_clean.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "platform/registry_model.h"
#include "platform/registry_walks.h"

namespace zql::sorter {
namespace {

using platform::RegistryFault;
using platform::RegistryModel;
using Strings = std::vector<std::string>;

constexpr const char* kDiskClass = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
constexpr const char* kVolumeClass = "{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}";
constexpr const char* kUsbClass = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
constexpr const char* kHidClass = "{4D1E55B2-F16F-11CF-88CB-001111000030}";

// The first pattern names a product too, so another product of that vendor stays. The other three
// match a vendor with any product.
const Strings kPatterns = {"VID_F0E1&PID_0005", "VID_F0E2", "VID_F0E3", "VID_F0E4"};

// The defaulted comparison lets one check cover position, text and colour together.
struct Row {
  size_t row;
  std::string text;
  uint32_t colour;
  bool operator==(const Row&) const = default;
};

// Boxes and clears share one list because their order is checked; rows are kept apart, so their
// order relative to the boxes is not recorded.
struct ViewRecorder : PortAlignmentView {
  Strings events;  // messages and clears in order
  std::vector<Row> rows;
  int pumps = 0;
  void Message(const std::string& text) override { events.push_back("box:" + text); }
  void ShowRow(size_t row, const std::string& text, uint32_t colour) override { rows.push_back({row, text, colour}); }
  void ClearRows() override { events.push_back("clear"); }
  void PumpMessages() override { pumps += 1; }
};

// Counts the one storage call these tests look at. The rest answer as if there were no drive, so
// an alignment that relied on opening volumes would get nowhere.
struct StorageRecorder : platform::StorageService {
  int forgets = 0;
  uint32_t LogicalDrives() override { return 0; }
  platform::DriveType GetDriveType(char) override { return platform::DriveType::NoRootDir; }
  platform::Handle OpenVolume(std::string_view) override { return platform::kInvalidHandle; }
  bool CloseHandle(platform::Handle) override { return false; }
  bool ScsiPassThrough(platform::Handle, uint8_t*, uint32_t, uint32_t) override { return false; }
  bool LockVolume(platform::Handle) override { return false; }
  bool DismountVolume(platform::Handle) override { return false; }
  bool EjectMedia(platform::Handle) override { return false; }
  bool ForgetDriveLetters() override {
    forgets += 1;
    return true;
  }
};

// Without a name this is the key of the class itself, whose subkeys are listed in the checks; with
// a name it is one entry below it.
std::string Key(const char* classGuid, const std::string& name = {}) {
  return platform::DeviceClassKeyPath(classGuid) + (name.empty() ? "" : "\\" + name);
}

// Each group with entries that go and entries that stay.
void FillHost(RegistryModel& m) {
  m.AddDeviceNode("USBSTOR\\DISK&VEN_ZQL&PROD_USB_DISK\\1&0", "disk");
  m.AddDeviceNode("USBSTOR\\DISK&VEN_ZQL&PROD_USB_DISK\\2&0", "disk");
  m.AddDeviceNode("USB\\ROOT_HUB20\\4&1", "usbhub");
  m.AddDeviceNode("USB\\Vid_f0e2&Pid_1234\\SN", "");           // a configured vendor, any case
  m.AddDeviceNode("USB\\VID_ABCD&PID_0001\\X", "usbstor");      // a mass-storage function
  m.AddDeviceNode("USB\\VID_0000&PID_0000\\5&1", "");           // unconfigured
  m.AddDeviceNode("USB\\VID_F0E1&PID_0006\\Y", "");             // the maker, another product: stays
  m.AddDeviceNode("STORAGE\\REMOVABLEMEDIA\\7&1&0&RM");
  m.AddDeviceNode("STORAGE\\VOLUME\\1&30A96598&0&SIGNATURE");
  m.AddDeviceNode("HID\\VID_046D&PID_C31C\\7&2", "kbdhid");     // a keyboard: stays
  m.AddDeviceNode("HID\\VID_F0E3&PID_0001&MI_01\\8&1", "HidUsb");
  m.AddDeviceInterface(kDiskClass, "\\\\?\\usbstor#disk&ven_zql#1#{53f56307}");
  m.AddDeviceInterface(kDiskClass, "\\\\?\\ide#disk#2#{53f56307}");
  m.AddDeviceInterface(kVolumeClass, "\\\\?\\storage#removablemedia#7&1#{53f5630d}");
  m.AddDeviceInterface(kUsbClass, "\\\\?\\usb#vid_f0e2&pid_1234#sn#{a5dcbf10}");  // no storage word: stays
  m.AddDeviceInterface(kHidClass, "\\\\?\\hid#vid_f0e3&pid_0001&mi_01#8&1#{4d1e55b2}");
  m.AddDeviceInterface(kHidClass, "\\\\?\\HID#VID_F0E1&PID_0005&MI_01#8&2#{4D1E55B2}");
  m.AddDeviceInterface(kHidClass, "\\\\?\\hid#vid_046d&pid_c31c#7&2#{4d1e55b2}");
  // This entry has keys below it, which have to go before it can. The DeleteKey fault in a later
  // test hits the innermost one and so keeps the whole entry from being counted.
  m.AddKey(Key(kDiskClass, "##?#USBSTOR#DISK&VEN_ZQL#1#{53f56307}\\#\\Control"));
  m.AddKey(Key(kDiskClass, "##?#IDE#DISK#2#{53f56307}"));
  m.AddKey(Key(kUsbClass, "##?#USB#Vid_f0e4&Pid_0001#SN#{a5dcbf10}"));
  m.AddKey(Key(kUsbClass, "##?#USB#VID_0000&PID_0000#5&1#{a5dcbf10}"));
  m.AddKey(Key(kHidClass, "##?#HID#VID_F0E3&PID_0001&MI_01#8&1#{4d1e55b2}"));
  m.AddKey(Key(kHidClass, "##?#HID#VID_046D&PID_C31C#7&2#{4d1e55b2}"));
}

TEST(PortAlignment, RemovesExactlyTheEntriesUsbDisksLeftBehind) {
  RegistryModel model;
  FillHost(model);
  ViewRecorder view;
  StorageRecorder storage;
  LanguageTexts language;
  RunPortAlignment(kPatterns, language, {model, storage}, view);

  EXPECT_EQ(model.DeviceNodeIds(),
            (Strings{"USB\\ROOT_HUB20\\4&1", "USB\\VID_F0E1&PID_0006\\Y", "STORAGE\\VOLUME\\1&30A96598&0&SIGNATURE",
                     "HID\\VID_046D&PID_C31C\\7&2"}));
  EXPECT_EQ(model.DeviceInterfacePaths(kDiskClass), Strings{"\\\\?\\ide#disk#2#{53f56307}"});
  EXPECT_TRUE(model.DeviceInterfacePaths(kVolumeClass).empty());
  // The interface stays because its path has no storage word, although its vendor is configured.
  // The class keys are judged by the patterns as well, so the keys under the same class all go.
  EXPECT_EQ(model.DeviceInterfacePaths(kUsbClass), Strings{"\\\\?\\usb#vid_f0e2&pid_1234#sn#{a5dcbf10}"});
  EXPECT_EQ(model.DeviceInterfacePaths(kHidClass), Strings{"\\\\?\\hid#vid_046d&pid_c31c#7&2#{4d1e55b2}"});
  EXPECT_EQ(model.Subkeys(Key(kDiskClass)), Strings{"##?#IDE#DISK#2#{53f56307}"});
  EXPECT_TRUE(model.Subkeys(Key(kUsbClass)).empty());
  EXPECT_EQ(model.Subkeys(Key(kHidClass)), Strings{"##?#HID#VID_046D&PID_C31C#7&2#{4d1e55b2}"});

  // The rows in removal order, each in the cleaning colour, the node texts with the counter.
  const Strings expected = {
      "A0-USBSTOR\\DISK&VEN_ZQL&PROD_USB_DISK\\1&0",
      "A1-USBSTOR\\DISK&VEN_ZQL&PROD_USB_DISK\\2&0",
      "B2-USB\\VID_F0E2&PID_1234\\SN",
      "B3-USB\\VID_ABCD&PID_0001\\X",
      "B4-USB\\VID_0000&PID_0000\\5&1",
      "C5-STORAGE\\REMOVABLEMEDIA\\7&1&0&RM",
      "\nH6-HID\\VID_F0E3&PID_0001&MI_01\\8&1",
      "\\\\?\\USBSTOR#DISK&VEN_ZQL#1#{53F56307}",
      "\\\\?\\STORAGE#REMOVABLEMEDIA#7&1#{53F5630D}",
      "\\\\?\\HID#VID_F0E3&PID_0001&MI_01#8&1#{4D1E55B2}",
      "\\\\?\\HID#VID_F0E1&PID_0005&MI_01#8&2#{4D1E55B2}",
      "##?#USBSTOR#DISK&VEN_ZQL#1#{53f56307}",
      "##?#USB#Vid_f0e4&Pid_0001#SN#{a5dcbf10}",
      "##?#USB#VID_0000&PID_0000#5&1#{a5dcbf10}",
      "##?#HID#VID_F0E3&PID_0001&MI_01#8&1#{4d1e55b2}",
  };
  // The letter gives the group of the node: A for USBSTOR, B for USB, C for STORAGE, H for HID.
  // The number runs on across groups and counts removed nodes. Node and interface texts are shown
  // in upper case, key names as stored. Stopping here on a wrong count keeps the loop from reading
  // past the end.
  ASSERT_EQ(view.rows.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(view.rows[i], (Row{(i + 1) % kCleaningRows, expected[i], kCleaningTextColour})) << i;
  }
  // Both boxes come before the clear, so the rows remain visible until the operator has answered
  // the second one.
  EXPECT_EQ(view.events, (Strings{"box:Remove all USB and click OK",
                                  "box:Now, you have to is to plug-in the USB in sequence", "clear"}));
  EXPECT_EQ(storage.forgets, 1);
  EXPECT_GT(view.pumps, 0);
}

TEST(PortAlignment, WithNothingLeftBehindOnlyTheMessagesAndTheClear) {
  RegistryModel model;
  model.AddDeviceNode("USB\\ROOT_HUB20\\4&1", "usbhub");
  ViewRecorder view;
  StorageRecorder storage;
  LanguageTexts language;
  RunPortAlignment(kPatterns, language, {model, storage}, view);
  EXPECT_TRUE(view.rows.empty());
  EXPECT_EQ(view.events.size(), 3u);
  EXPECT_EQ(view.events.back(), "clear");
}

TEST(PortAlignment, TheSixteenthRemovalIsShownInTheFirstRow) {
  RegistryModel model;
  // Rows start at 1 and wrap at 16: removal 0 goes to row 1, removal 14 to row 15, removal 15 to
  // row 0 and removal 16 to row 1 again.
  for (int i = 0; i < 17; ++i) model.AddDeviceNode("USBSTOR\\DISK\\" + std::to_string(i), "disk");
  ViewRecorder view;
  CleaningRows rows(view);
  CleanUsbRegistry(model, kPatterns, rows);
  ASSERT_EQ(view.rows.size(), 17u);
  EXPECT_EQ(view.rows[0].row, 1u);
  EXPECT_EQ(view.rows[14].row, 15u);
  EXPECT_EQ(view.rows[15].row, 0u);
  EXPECT_EQ(view.rows[15].text, "A15-USBSTOR\\DISK\\15");
  EXPECT_EQ(view.rows[16].row, 1u);
  // The count itself does not wrap with the rows.
  EXPECT_EQ(rows.removed, 17);
}

// Failures are skipped without a row; the walk goes on past them and the cleaning ends.
TEST(PortAlignment, FailedRemovalsAreSkippedSilently) {
  struct Case {
    RegistryFault fault;
    std::string target;
    size_t rowsShown;
  };
  // A full run shows 15 rows and each fault takes away what it hides. Failing to list the USB
  // nodes loses three and leaves 12; failing to list the HID interfaces or to open the USB class
  // key loses two and leaves 13. A fault on a single entry loses one and leaves 14.
  const Case cases[] = {
      {RegistryFault::RemoveNode, "USBSTOR\\DISK&VEN_ZQL&PROD_USB_DISK\\1&0", 14},
      {RegistryFault::ReadInstanceId, "USB\\VID_ABCD&PID_0001\\X", 14},
      {RegistryFault::ListNodes, "USB", 12},
      {RegistryFault::RemoveInterface, "\\\\?\\HID#VID_F0E1&PID_0005&MI_01#8&2#{4D1E55B2}", 14},
      {RegistryFault::ListInterfaces, kHidClass, 13},
      {RegistryFault::OpenKey, Key(kUsbClass), 13},
      {RegistryFault::DeleteKey, Key(kDiskClass, "##?#USBSTOR#DISK&VEN_ZQL#1#{53f56307}\\#\\Control"), 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Every case needs a newly filled model, because a run removes entries and an injected fault
    // belongs to one case only.
    RegistryModel model;
    FillHost(model);
    model.InjectFault(c.fault, c.target);
    ViewRecorder view;
    StorageRecorder storage;
    LanguageTexts language;
    RunPortAlignment(kPatterns, language, {model, storage}, view);
    EXPECT_EQ(view.rows.size(), c.rowsShown);
    // The two boxes and the clear still come, and no box is added for the failure.
    EXPECT_EQ(view.events.size(), 3u);
  }
}

TEST(PortAlignment, PatternsOfTheBuildValues) {
  struct Case {
    const char* value;
    const char* pattern;  // nullptr: refused
  };
  const Case cases[] = {
      {"VID_F0E1&PID_0005", "VID_F0E1&PID_0005"},
      {"vid_abcd", "VID_ABCD"},
      {"", nullptr},
      {"VID_", nullptr},
      {"VID_F0E", nullptr},
      {"VID_F0E1&PID_05", nullptr},
      {"VID_G000", nullptr},
      {"PID_0005", nullptr},
      {"VID_F0E1 ", "VID_F0E1"},  // the INI reader trims the value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Only Pattern3 is given, so the three absent patterns are refused in every case. A good value
    // therefore makes three refusals and a bad one four.
    platform::BuildValues values(platform::IniFile::Parse(std::string("[PortAlignment]\nPattern3=") + c.value + "\n"));
    Strings refused;
    const Strings patterns = PortAlignmentPatterns(values, [&](const std::string& t) { refused.push_back(t); });
    if (c.pattern) {
      EXPECT_EQ(patterns, Strings{c.pattern});
      EXPECT_EQ(refused.size(), 3u);
    } else {
      EXPECT_TRUE(patterns.empty());
      EXPECT_EQ(refused.size(), 4u);
    }
  }
  // The tree's own values are four good patterns.
  EXPECT_EQ(PortAlignmentPatterns(platform::GetBuildValues()).size(), kVendorPatternCount);
}

}  // namespace
}  // namespace zql::sorter
