/*
 * Checks an in-memory registry that holds device nodes, device interfaces and keys. The tests fill
 * it with the Add calls, work through the lists and keys it hands out, then ask the model what is
 * left, so a removal made through a list must show in both. Names match without regard to case,
 * and InjectFault makes one kind of operation fail on one target. The last test covers the global
 * service, which must answer even when no model is set.
 */
#include "platform/registry_model.h"

#include <gtest/gtest.h>

#include <functional>

namespace zql::platform {
namespace {

using Strings = std::vector<std::string>;

// Nodes and interfaces are added under this spelling and also looked up in lower case, so the
// comparison of classes must ignore case.
constexpr const char* kDiskClass = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
constexpr const char* kClasses = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";

// Exists alone ends the walk. A node whose id cannot be read shows as "?" and keeps its place, so
// a failed read is not taken for the end of the list.
Strings Walk(DeviceNodeList& list) {
  Strings ids;
  for (uint32_t i = 0; list.Exists(i); ++i) ids.push_back(list.InstanceId(i, 260).value_or("?"));
  return ids;
}

TEST(RegistryModelNodes, ListsTheNodesOfOneEnumeratorInOrderAndRemovalClosesTheGap) {
  RegistryModel model;
  model.AddDeviceNode("USBSTOR\\DISK&VEN_A\\1", "disk");
  model.AddDeviceNode("USB\\VID_1234&PID_0001\\9", "usbhub");
  // The lower case prefix still belongs to USBSTOR, and the id is returned in the spelling it was
  // added with.
  model.AddDeviceNode("usbstor\\DISK&VEN_B\\2", "disk");
  model.AddDeviceNode("USBSTOR\\DISK&VEN_C\\3", "disk");

  auto list = model.DeviceNodes("USBSTOR");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Walk(*list), (Strings{"USBSTOR\\DISK&VEN_A\\1", "usbstor\\DISK&VEN_B\\2", "USBSTOR\\DISK&VEN_C\\3"}));

  // Later nodes move down by one: the node at index 1 is now at 0 and index 2 is past the end. A
  // loop that removes nodes must therefore not advance after a removal.
  ASSERT_TRUE(list->Remove(0));
  EXPECT_EQ(list->InstanceId(0, 260), "usbstor\\DISK&VEN_B\\2");
  EXPECT_FALSE(list->Exists(2));
  EXPECT_EQ(model.DeviceNodeIds(),
            (Strings{"USB\\VID_1234&PID_0001\\9", "usbstor\\DISK&VEN_B\\2", "USBSTOR\\DISK&VEN_C\\3"}));

  auto usb = model.DeviceNodes("usb");
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(Walk(*usb), (Strings{"USB\\VID_1234&PID_0001\\9"}));
  EXPECT_EQ(usb->ServiceName(0, 260), "usbhub");
  // An enumerator without nodes gives an empty list; a null list is kept for a listing that
  // failed.
  EXPECT_FALSE(model.DeviceNodes("STORAGE")->Exists(0));
}

TEST(RegistryModelNodes, TextsMustFitTheCallersBuffer) {
  RegistryModel model;
  model.AddDeviceNode("USB\\ABCD", "USBSTOR");
  model.AddDeviceNode("USB\\NOSERVICE");
  auto list = model.DeviceNodes("USB");
  // Sizes count the terminator: "USB\ABCD" has 8 characters and needs 9, and "USBSTOR" has 7 and
  // needs 8.
  EXPECT_EQ(list->InstanceId(0, 9), "USB\\ABCD");
  EXPECT_EQ(list->InstanceId(0, 8), std::nullopt);
  EXPECT_EQ(list->ServiceName(0, 8), "USBSTOR");
  // A service name that does not fit reads as empty, just like a node without a service, whereas
  // an instance id that does not fit gives no value.
  EXPECT_EQ(list->ServiceName(0, 7), "");
  EXPECT_EQ(list->ServiceName(1, 260), "");
}

TEST(RegistryModelInterfaces, ListsOneClassAndRemovalClosesTheGap) {
  RegistryModel model;
  model.AddDeviceInterface(kDiskClass, "\\\\?\\usbstor#disk#1");
  model.AddDeviceInterface("{A5DCBF10-6530-11D2-901F-00C04FB951ED}", "\\\\?\\usb#vid_1#2");
  model.AddDeviceInterface(kDiskClass, "\\\\?\\ide#disk#3");

  auto list = model.DeviceInterfaces("{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  ASSERT_NE(list, nullptr);
  // Indexes count only the asked class, so the interface of the other class added in between takes
  // no number.
  EXPECT_EQ(list->DevicePath(1), "\\\\?\\ide#disk#3");
  ASSERT_TRUE(list->Remove(0));
  EXPECT_EQ(list->DevicePath(0), "\\\\?\\ide#disk#3");
  EXPECT_FALSE(list->Exists(1));
  EXPECT_EQ(model.DeviceInterfacePaths(kDiskClass), (Strings{"\\\\?\\ide#disk#3"}));
}

// Builds a key path below one made-up class; an empty tail names the class key itself.
std::string Path(const std::string& tail) {
  std::string path(kClasses);
  path += "\\{A}";
  path += tail;
  return path;
}

// Only the deepest keys are named, and AddKey makes the parents. The result is one branch with two
// leaves under "#", beside a second key that has no children and must survive the deletions.
void AddTree(RegistryModel& model) {
  model.AddKey(Path("\\##?#USBSTOR#1\\#\\Control"));
  model.AddKey(Path("\\##?#USBSTOR#1\\#\\Device Parameters"));
  model.AddKey(Path("\\##?#IDE#2"));
}

class RegistryModelKeys : public ::testing::Test {
 protected:
  void SetUp() override { AddTree(model_); }
  RegistryModel model_;
};

TEST_F(RegistryModelKeys, OpensKeysAndWalksSubkeysInOrder) {
  auto key = model_.OpenLocalMachineKey(Path(""));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->SubkeyName(0, 260), "##?#USBSTOR#1");
  EXPECT_EQ(key->SubkeyName(1, 260), "##?#IDE#2");
  // The end of the subkeys and a name that does not fit both give no value, so a walk with too
  // small a buffer stops early.
  EXPECT_EQ(key->SubkeyName(2, 260), std::nullopt);
  EXPECT_EQ(key->SubkeyName(1, 9), std::nullopt);  // 9 characters and the terminator
  EXPECT_EQ(model_.OpenLocalMachineKey(Path("\\missing")), nullptr);
  EXPECT_NE(model_.OpenLocalMachineKey("system\\currentcontrolset\\control\\deviceclasses\\{a}"), nullptr);
}

TEST_F(RegistryModelKeys, DeletesOnlyLeafKeysButATreeAsAWhole) {
  auto key = model_.OpenLocalMachineKey(Path(""));
  // A key with subkeys is refused and stays whole, which is why DeleteKeyTree has to clear the
  // lower levels first.
  EXPECT_FALSE(key->DeleteSubkey("##?#USBSTOR#1"));
  EXPECT_TRUE(model_.KeyExists(Path("\\##?#USBSTOR#1\\#\\Control")));

  EXPECT_TRUE(DeleteKeyTree(*key, "##?#usbstor#1"));
  EXPECT_EQ(model_.Subkeys(Path("")), (Strings{"##?#IDE#2"}));
  // The tree is gone by now, and deleting an absent key counts as a failure.
  EXPECT_FALSE(DeleteKeyTree(*key, "##?#USBSTOR#1"));
}

TEST(RegistryModelTree, DeletionStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    RegistryFault fault;
    const char* target;
    // Leaves go in order, Control before Device Parameters, and parents after their children. A
    // fault on the second leaf thus leaves one subkey and a fault on the first leaves both. When
    // "#" cannot be opened nothing below it is touched, and when only the top key resists,
    // everything below it is already gone.
    Strings leftUnderHash;  // subkeys of "...\##?#USBSTOR#1\#" afterwards
  } cases[] = {
      {"second leaf cannot be deleted", RegistryFault::DeleteKey, "\\##?#USBSTOR#1\\#\\Device Parameters",
       {"Device Parameters"}},
      {"first leaf cannot be deleted", RegistryFault::DeleteKey, "\\##?#USBSTOR#1\\#\\Control",
       {"Control", "Device Parameters"}},
      {"middle key cannot be opened", RegistryFault::OpenKey, "\\##?#USBSTOR#1\\#", {"Control", "Device Parameters"}},
      {"top key cannot be deleted", RegistryFault::DeleteKey, "\\##?#USBSTOR#1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryModel model;
    AddTree(model);
    model.InjectFault(c.fault, Path(c.target));
    auto key = model.OpenLocalMachineKey(Path(""));
    EXPECT_FALSE(DeleteKeyTree(*key, "##?#USBSTOR#1"));
    // A failure undoes nothing: the top key remains, perhaps with part of its branch missing.
    EXPECT_TRUE(model.KeyExists(Path("\\##?#USBSTOR#1")));
    EXPECT_EQ(model.Subkeys(Path("\\##?#USBSTOR#1\\#")), c.leftUnderHash);
    EXPECT_TRUE(model.KeyExists(Path("\\##?#IDE#2")));
  }
}

TEST(RegistryModelFaults, EachInjectedFaultHitsOnlyItsTarget) {
  struct Case {
    RegistryFault fault;
    // An enumerator or class for the two list faults, otherwise the id, device path or key path of
    // a single entry. Some are spelled in another case than the entry, which must still match.
    const char* target;
    std::function<bool(RegistryModel&)> fails;  // true when the operation on the target failed
    std::function<bool(RegistryModel&)> otherWorks;
  } cases[] = {
      {RegistryFault::ListNodes, "usbstor", [](RegistryModel& m) { return m.DeviceNodes("USBSTOR") == nullptr; },
       [](RegistryModel& m) { return m.DeviceNodes("USB") != nullptr; }},
      {RegistryFault::ReadInstanceId, "usb\\b",
       [](RegistryModel& m) { return !m.DeviceNodes("USB")->InstanceId(1, 260).has_value(); },
       [](RegistryModel& m) { return m.DeviceNodes("USB")->InstanceId(0, 260).has_value(); }},
      {RegistryFault::RemoveNode, "USB\\A",
       [](RegistryModel& m) { return !m.DeviceNodes("USB")->Remove(0) && m.DeviceNodeIds().size() == 3; },
       [](RegistryModel& m) { return m.DeviceNodes("USB")->Remove(1); }},
      {RegistryFault::ListInterfaces, kDiskClass, [](RegistryModel& m) { return m.DeviceInterfaces(kDiskClass) == nullptr; },
       [](RegistryModel& m) { return m.DeviceInterfaces("{other}") != nullptr; }},
      {RegistryFault::ReadDevicePath, "\\\\?\\X",
       [](RegistryModel& m) { return !m.DeviceInterfaces(kDiskClass)->DevicePath(0).has_value(); },
       [](RegistryModel& m) { return m.DeviceInterfaces(kDiskClass)->DevicePath(1).has_value(); }},
      {RegistryFault::RemoveInterface, "\\\\?\\x",
       [](RegistryModel& m) { return !m.DeviceInterfaces(kDiskClass)->Remove(0) && m.DeviceInterfacePaths(kDiskClass).size() == 2; },
       [](RegistryModel& m) { return m.DeviceInterfaces(kDiskClass)->Remove(1); }},
      {RegistryFault::OpenKey, "K\\A", [](RegistryModel& m) { return m.OpenLocalMachineKey("K\\A") == nullptr; },
       [](RegistryModel& m) { return m.OpenLocalMachineKey("K")->OpenSubkey("B") != nullptr; }},
      {RegistryFault::DeleteKey, "k\\a", [](RegistryModel& m) { return !m.OpenLocalMachineKey("K")->DeleteSubkey("A"); },
       [](RegistryModel& m) { return m.OpenLocalMachineKey("K")->DeleteSubkey("B"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RegistryModel model;
    model.AddDeviceNode("USB\\A");
    model.AddDeviceNode("USB\\B");
    model.AddDeviceNode("USBSTOR\\C");
    model.AddDeviceInterface(kDiskClass, "\\\\?\\X");
    model.AddDeviceInterface(kDiskClass, "\\\\?\\Y");
    model.AddKey("K\\A");
    model.AddKey("K\\B");
    model.InjectFault(c.fault, c.target);
    // Runs first on the shared model. A failed removal must close no gap, because the second check
    // then removes index 1, which would not exist had index 0 gone.
    EXPECT_TRUE(c.fails(model));
    EXPECT_TRUE(c.otherWorks(model));
  }
}

TEST(RegistryService, WithoutAModelEverythingIsEmpty) {
  SetRegistry(nullptr);
  // Lists come back empty but never null here, so callers can walk them without a check; opening a
  // key does give null.
  RegistryService& none = Registry();
  for (const char* enumerator : {"USBSTOR", "USB", "STORAGE"}) {
    auto list = none.DeviceNodes(enumerator);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->Exists(0));
  }
  auto interfaces = none.DeviceInterfaces(kDiskClass);
  ASSERT_NE(interfaces, nullptr);
  EXPECT_FALSE(interfaces->Exists(0));
  EXPECT_EQ(none.OpenLocalMachineKey(std::string(kClasses) + "\\{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"), nullptr);

  auto model = std::make_shared<RegistryModel>();
  model->AddDeviceNode("USB\\A");
  SetRegistry(model);
  EXPECT_TRUE(Registry().DeviceNodes("USB")->Exists(0));
  // The model set here would otherwise stay in place for tests that run later in the same process.
  SetRegistry(nullptr);
}

}  // namespace
}  // namespace zql::platform
