#include "backends/install.h"

#include <cstdlib>
#include <mutex>

#include "ZqlHlpDr/helper_driver.h"
#include "flashsim/station_aspi.h"
#include "flashsim/station_maker_driver.h"
#include "flashsim/station_registry.h"
#include "flashsim/station_services.h"
#include "flashsim/station_storage.h"
#include "flashsim/station_usb.h"
#include "flashsim/station_volumes.h"
#include "flashsim/station_vwin32.h"
#include "platform/linux/device_events_linux.h"
#include "platform/linux/linux_storage.h"
#include "platform/linux/linux_volume_files.h"
#include "platform/linux/network_linux.h"
#include "platform/linux/usb_topology_linux.h"
#include "platform/registry_model.h"
#include "platform/text_format.h"

namespace zql::backends {

namespace {
constexpr char kOemFirstLetter = 'D';
std::mutex g_mu;
std::shared_ptr<flashsim::Station> g_station;
}  // namespace

bool InstallPlatformServices(std::string* message, platform::StorageOpenMode openMode,
                             const DesktopMounts& desktopMounts) {
  std::string note;
  const char* folder = std::getenv(kStationVariable);
  if (folder != nullptr && *folder != '\0') {
    std::string error;
    auto station = flashsim::Station::Open(folder, &error);
    if (!station) {
      if (message) *message = FormatText("Emulated station %s cannot be used: %s", {folder, error});
      return false;
    }
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    platform::SetModules(std::make_shared<flashsim::StationAspi>(station));
    platform::SetMakerDriver(std::make_shared<flashsim::StationMakerDriver>(station));
    platform::SetUsbTopology(std::make_shared<flashsim::StationUsbTopology>(station));
    platform::SetDeviceEvents(std::make_shared<flashsim::StationDeviceEvents>(station));
    platform::SetNetwork(std::make_shared<flashsim::StationNetwork>(station));
    platform::SetDrivers(std::make_shared<flashsim::StationDriverServices>(station, hlpdr::LoadHelperDriver));
    platform::SetVolumeFileSystem(std::make_shared<flashsim::StationVolumeFiles>(station));
    platform::SetVwin32(std::make_shared<flashsim::StationVwin32>(station));
    platform::SetDeviceBroadcasts(std::make_shared<flashsim::StationBroadcasts>());
    if (message) *message = FormatText("Emulated station %s: %u disks", {folder, station->DiskCount()});
    std::lock_guard lock(g_mu);
    g_station = std::move(station);
    // the services keep the station alive until the process ends; its disks' images are left
    // for outside tools when it does
    static std::once_flag exportAtExit;
    std::call_once(exportAtExit, [] {
      std::atexit([] {
        if (auto s = InstalledStation()) s->ExportImages();
      });
    });
    return true;
  }
  platform::LinuxStorageOptions storageOptions;
  storageOptions.openMode = openMode;
  if (openMode == platform::StorageOpenMode::Oem) {
    // An end user's machine: C: is the system's, the disks count from D: as the programs expect.
    storageOptions.firstLetter = kOemFirstLetter;
    storageOptions.unmountForUser = desktopMounts.unmount;
  }
  auto storage = platform::MakeLinuxStorage(storageOptions);
  if (message) *message = FormatText("Real devices: %s", {platform::DescribeLinuxStorage(*storage)});
  // The hub walk pairs a disk with its port by the port path the storage backend found it at.
  std::weak_ptr<platform::LinuxStorage> disks = std::dynamic_pointer_cast<platform::LinuxStorage>(storage);
  platform::SetUsbTopology(std::make_shared<platform::LinuxUsbTopology>("/sys", [disks](char letter) {
    auto storage = disks.lock();
    return storage ? storage->PortPathOfLetter(letter) : std::string();
  }));
  platform::SetDeviceEvents(std::make_shared<platform::LinuxDeviceEvents>());
  platform::SetNetwork(std::make_shared<platform::LinuxNetwork>());
  // Nothing is installed here: a program's own helper driver runs in the program, for a user who
  // reaches the disks' sg nodes.
  platform::SetDrivers(
      std::make_shared<platform::InProcessDriverServices>(hlpdr::LoadHelperDriver, platform::UserReachesStorageDisks));
  // The maker's storage driver has no Linux backend: its disks are reached by SG_IO like any other.
  platform::SetMakerDriver(nullptr);
  // A disk's files are where its partition is mounted.
  platform::LinuxVolumeFilesOptions volumeOptions;
  volumeOptions.mount = desktopMounts.mount;
  volumeOptions.blockOfLetter = [disks](char letter) {
    auto storage = disks.lock();
    return storage ? storage->BlockNameOfLetter(letter) : std::string();
  };
  platform::SetVolumeFileSystem(std::make_shared<platform::LinuxVolumeFilesService>(volumeOptions));
  // No DOS device calls here; and no windows to tell of a device change.
  platform::SetVwin32(nullptr);
  platform::SetDeviceBroadcasts(nullptr);
  platform::SetStorage(std::move(storage));
  std::lock_guard lock(g_mu);
  g_station.reset();
  return true;
}

void InstallStationRegistry(uint16_t vendorId) {
  std::shared_ptr<flashsim::Station> station = InstalledStation();
  if (!station) return;
  auto model = std::make_shared<platform::RegistryModel>();
  flashsim::AddStationRegistryTraces(*station, vendorId, *model);
  platform::SetRegistry(std::move(model));
}

std::shared_ptr<flashsim::Station> InstalledStation() {
  std::lock_guard lock(g_mu);
  return g_station;
}

}  // namespace zql::backends
