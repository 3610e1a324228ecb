// The platform services served by an emulated station, so that the disk table finds its disks,
// and handed back after the test: shared by the tests that scan a whole station.
#pragma once
#include <memory>

#include "drive/usb_disk_table.h"
#include "flashsim/station.h"
#include "flashsim/station_aspi.h"
#include "flashsim/station_storage.h"
#include "flashsim/station_usb.h"
#include "platform/aspi.h"
#include "platform/clock.h"
#include "platform/network.h"
#include "platform/storage.h"
#include "platform/usb_topology.h"

namespace zql::drive::testing {

// Storage, ASPI, USB topology and network from `station`.
inline void ServeFromStation(const std::shared_ptr<flashsim::Station>& station) {
  platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
  platform::SetModules(std::make_shared<flashsim::StationAspi>(station));
  platform::SetUsbTopology(std::make_shared<flashsim::StationUsbTopology>(station));
  platform::SetNetwork(std::make_shared<flashsim::StationNetwork>(station));
}

// Closes the disks of `disks` (when given), empties that table and hands those services and the
// clock back.
inline void ReleaseStation(UsbDisks* disks = nullptr) {
  if (disks) {
    disks->Close();
    disks->Init();
  }
  platform::SetStorage(nullptr);
  platform::SetModules(nullptr);
  platform::SetUsbTopology(nullptr);
  platform::SetNetwork(nullptr);
  platform::SetClock(nullptr);
}

}  // namespace zql::drive::testing
