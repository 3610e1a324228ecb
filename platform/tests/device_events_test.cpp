/*
 * Follows a plugged or pulled disk from the system to a listener. Events come either from a udev
 * event through TranslateUevent or from the difference of two looks at sysfs through
 * ChangesBetween, and the dispatcher hands them to its subscribers in order. The last tests run
 * LinuxDeviceEvents itself, first on the real machine and then on a fake one without a udev
 * daemon, where its own sysfs watch has to produce the events.
 */
#include "platform/device_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/device_events_linux.h"
#include "platform/tests/fake_linux_machine.h"

namespace {

using namespace zql::platform;
using Events = std::vector<DeviceEvent>;

// The second member is 0 in the events expected of the Linux side. The dispatcher test also sends
// 1u << 3 there, to see that the value arrives unchanged.
constexpr DeviceEvent kNode{DeviceEventKind::NodeChange, 0};
constexpr DeviceEvent kArrival{DeviceEventKind::Arrival, 0};
constexpr DeviceEvent kRemoval{DeviceEventKind::RemoveComplete, 0};

TEST(DeviceEventDispatcher, EveryListenerHearsEveryEventInOrder) {
  DeviceEventDispatcher events;
  Events first, second;
  events.Subscribe([&](const DeviceEvent& e) { first.push_back(e); });
  ListenerId id = events.Subscribe([&](const DeviceEvent& e) { second.push_back(e); });
  events.Emit(kNode);
  events.Emit({DeviceEventKind::Arrival, 1u << 3});
  events.Unsubscribe(id);
  events.Emit(kRemoval);
  EXPECT_EQ(first, (Events{kNode, {DeviceEventKind::Arrival, 1u << 3}, kRemoval}));
  EXPECT_EQ(second, (Events{kNode, {DeviceEventKind::Arrival, 1u << 3}}));
}

// Unsubscribe waits for a listener that is running, but it must not wait when called from inside
// that listener, or the thread would wait for itself.
TEST(DeviceEventDispatcher, ListenersMayRemoveThemselvesAndOthersWhileCalled) {
  DeviceEventDispatcher events;
  int selfCalls = 0, otherCalls = 0;
  ListenerId self = 0, other = 0;
  // The listener holds `self` and `other` by reference because neither id is known yet; both are
  // set before the first Emit.
  self = events.Subscribe([&](const DeviceEvent&) {
    ++selfCalls;
    events.Unsubscribe(self);
    events.Unsubscribe(other);
  });
  other = events.Subscribe([&](const DeviceEvent&) { ++otherCalls; });
  events.Emit(kNode);
  events.Emit(kNode);
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(otherCalls, 0) << "removed by an earlier listener of the same event";
}

TEST(DeviceEventDispatcher, UnsubscribeWaitsForACallInProgress) {
  DeviceEventDispatcher events;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> finished{false};
  ListenerId id = events.Subscribe([&](const DeviceEvent&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  std::thread emitter([&] { events.Emit(kNode); });
  {
    std::unique_lock lock(mu);
    // The remover may start only once the listener is running. Removed earlier, the listener would
    // never be called and `finished` would stay false.
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> removing{false};
  std::thread remover([&] {
    removing = true;
    events.Unsubscribe(id);
    EXPECT_TRUE(finished.load()) << "Unsubscribe returned while the listener was still running";
  });
  // Give the remover time to block inside Unsubscribe before the listener may finish.
  while (!removing) std::this_thread::yield();
  // The yields only make it likely that the remover is already waiting. If it is slower than that,
  // the test still passes but proves less.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  emitter.join();
  remover.join();
}

// A USB device gives a node change when added or removed. A USB disk's sg node gives a node change
// followed by the arrival or removal, so a plugged disk is told as node, node, arrival when both
// of its events are translated.
TEST(LinuxDeviceEvents, WhatAUdevEventMeans) {
  struct Case {
    const char* subsystem;
    const char* devtype;
    const char* action;
    const char* devpath;
    Events expected;
  };
  // one USB disk's unit, spelled out in full: its block and sg nodes sit below it
  const char* usbDisk = "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.3/1-1.3:1.0/host4/target4:0:0/4:0:0:0/block/sdb";
  const char* usbSg = "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.3/1-1.3:1.0/host4/target4:0:0/4:0:0:0/scsi_generic/sg2";
  const Case cases[] = {
      {"usb", "usb_device", "add", "/devices/pci0000:00/0000:00:14.0/usb1/1-1", {kNode}},
      {"usb", "usb_device", "remove", "/devices/pci0000:00/0000:00:14.0/usb1/1-1", {kNode}},
      {"usb", "usb_device", "bind", "/devices/pci0000:00/0000:00:14.0/usb1/1-1", {}},
      {"usb", "usb_interface", "add", "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", {}},
      // The disk is there for the programs once its sg node is, not at its block device.
      {"scsi_generic", "", "add", usbSg, {kNode, kArrival}},
      {"scsi_generic", "", "remove", usbSg, {kNode, kRemoval}},
      {"scsi_generic", "", "change", usbSg, {}},
      {"scsi_generic", "", "add", "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/scsi_generic/sg0", {}},
      {"block", "disk", "add", usbDisk, {}},
      {"block", "disk", "remove", usbDisk, {}},
      {"block", "partition", "add", "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.3/x/block/sdb/sdb1", {}},
      {"block", "disk", "add", "/devices/virtual/block/loop0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.subsystem << " " << c.devtype << " " << c.action << " " << c.devpath);
    EXPECT_EQ(TranslateUevent(c.subsystem, c.devtype, c.action, c.devpath), c.expected);
  }
}

// Whether a monitor can be opened depends on the machine; either way it starts and stops cleanly.
TEST(LinuxDeviceEvents, StartsAndStops) {
  LinuxDeviceEvents events;
  // Counted but not checked, since a real device may come or go on this machine during the test.
  int calls = 0;
  ListenerId id = events.Subscribe([&](const DeviceEvent&) { ++calls; });
  events.Unsubscribe(id);
  SUCCEED() << (events.Monitoring() ? "monitoring" : "no udev monitor here");
}

// Without a udev daemon the changes come from comparing two looks at sysfs, as udev would tell
// them: a disk is there with its sg node; a disk pulled and plugged again between two looks (a
// new SCSI device, the same sg name) left and came.
TEST(LinuxDeviceEvents, WhatChangedBetweenTwoLooksAtSysfs) {
  // A look holds the names of the USB devices, then one entry per disk made of its sg name and
  // SCSI address. Because the address is part of the entry, "sg2 4:0:0:0" turning into "sg2
  // 5:0:0:0" reads as one disk gone and another come.
  const SysfsDeviceLook empty;
  const SysfsDeviceLook hub{{"usb1", "1-2"}, {}};
  const SysfsDeviceLook disk{{"usb1", "1-2", "1-2.3"}, {"sg2 4:0:0:0"}};
  const SysfsDeviceLook replugged{{"usb1", "1-2", "1-2.3"}, {"sg2 5:0:0:0"}};
  const SysfsDeviceLook twoDisks{{"usb1", "1-2", "1-2.3", "1-2.4"}, {"sg2 4:0:0:0", "sg3 6:0:0:0"}};
  // From `disk` to `hub` the name 1-2.3 is missing, which gives one node change, and the sg2 entry
  // is missing, which gives a node change and a removal. In the replugged case the USB names are
  // equal, so only the sg entries speak, the removal before the arrival.
  struct Case {
    const char* name;
    const SysfsDeviceLook& before;
    const SysfsDeviceLook& after;
    Events expected;
  } cases[] = {
      {"nothing changed", disk, disk, {}},
      {"a hub came", empty, hub, {kNode}},
      {"a disk came", hub, disk, {kNode, kNode, kArrival}},
      {"a disk went", disk, hub, {kNode, kNode, kRemoval}},
      {"pulled and plugged again", disk, replugged, {kNode, kRemoval, kNode, kArrival}},
      {"a second disk came", disk, twoDisks, {kNode, kNode, kArrival}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChangesBetween(c.before, c.after), c.expected);
  }
}

TEST(LinuxDeviceEvents, ALookAtSysfsFindsUsbDevicesAndTheUsbDisksSgNodes) {
  fakes::FakeMachine m;
  // AddUsbDisk makes no entries in bus/usb/devices, so they are made here. The two names with a
  // colon are interfaces and must not appear in the look.
  for (const char* name : {"usb1", "1-2", "1-2.3", "1-2.3:1.0", "1-2:1.0"}) {
    std::filesystem::create_directories(m.Sys() / "bus/usb/devices" / name);
  }
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  m.AddUsbDisk("sdc", "1-2.4", "S2", "");  // no sg driver for it
  m.AddAtaDisk("sda", "0", "sg0");
  const SysfsDeviceLook look = LookAtSysfs(m.Sys());
  EXPECT_EQ(look.usbDevices, (std::set<std::string>{"1-2", "1-2.3", "usb1"}));
  // The fake machine numbers its SCSI hosts from 0 and sdb is its first disk, hence 0:0:0:0. The
  // disk without an sg node and the ATA disk are left out.
  EXPECT_EQ(look.diskNodes, (std::set<std::string>{"sg2 0:0:0:0"}));
}

// No udev daemon: the log and the notice say so, and a disk plugged and pulled is still heard.
TEST(LinuxDeviceEvents, WithoutAUdevDaemonSysfsIsWatched) {
  fakes::FakeMachine m;
  LinuxDeviceEventsOptions options;
  options.sysfsRoot = m.Sys();
  // Nothing creates this path under the fake root, so the service finds no udev daemon and falls
  // back to sysfs.
  options.udevControl = m.Root() / "run/udev/control";
  options.sysfsLookMs = 2;
  std::vector<std::string> log;
  options.log = [&log](const std::string& line) { log.push_back(line); };
  LinuxDeviceEvents events(options);
  ASSERT_TRUE(events.WatchingSysfs());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("No udev daemon runs"), std::string::npos) << log[0];
  EXPECT_EQ(events.Notice(), log[0]);

  std::mutex mu;
  std::condition_variable cv;
  Events heard;
  ListenerId id = events.Subscribe([&](const DeviceEvent& e) {
    std::lock_guard lock(mu);
    heard.push_back(e);
    cv.notify_all();
  });
  // Returns false after 20 s without enough events, so a missed change fails the test instead of
  // hanging it.
  auto waitFor = [&](size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return heard.size() >= count; });
  };
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  // The arrival must be heard before the disk is pulled: plugged and pulled between two looks, it
  // would leave no difference to report. Only two events are due, as no USB device entry is added.
  ASSERT_TRUE(waitFor(2));
  m.Unplug("sdb");
  ASSERT_TRUE(waitFor(4));
  // Ends the calls before `heard` is read without the lock, and before the mutex and the list,
  // which are destroyed earlier than `events`, go away.
  events.Unsubscribe(id);
  EXPECT_EQ(heard, (Events{kNode, kArrival, kNode, kRemoval}));
}

}  // namespace
