// Picks the devices a program talks to, once at start: with ZQL_STATION naming a station folder
// the emulated station serves storage, ASPI and the maker's storage driver; without it the real
// disks of this machine do.
// Only programs and test fixtures link this: the libraries below them take whatever serves.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "flashsim/station.h"
#include "platform/storage.h"

namespace zql::backends {

constexpr const char* kStationVariable = "ZQL_STATION";

// Installs the backends; `message` says what serves (or why the station cannot). False only
// when ZQL_STATION names a station that cannot be opened; nothing is installed then.
// `openMode`: how the real disks are opened (the OEM tools share a mounted disk with the user's
// programs); the station opens its disks alike in both.
// The desktop's disk service, for the OEM programs on Linux: mounts a disk's unmounted volume for
// its files and unmounts one the user may not unmount himself (platform/qt/udisks.h). Unset: such
// a volume is refused with the node or mount named.
struct DesktopMounts {
  std::function<std::string(const std::filesystem::path& node, std::string* error)> mount;
  std::function<bool(const std::filesystem::path& node, const std::string& mountPoint, std::string* error)> unmount;
};

bool InstallPlatformServices(std::string* message,
                             platform::StorageOpenMode openMode = platform::StorageOpenMode::Production,
                             const DesktopMounts& desktopMounts = {});

// For a program that cleans the device registry (the sorting tool's port alignment): in a
// station run, a registry model holding what the station's disks left behind
// (flashsim/station_registry.h), shown with `vendorId`; without a station nothing changes (Linux
// keeps no such entries). Call after InstallPlatformServices.
void InstallStationRegistry(uint16_t vendorId);

// The station installed by InstallPlatformServices; nullptr when the real devices serve.
std::shared_ptr<flashsim::Station> InstalledStation();

}  // namespace zql::backends
