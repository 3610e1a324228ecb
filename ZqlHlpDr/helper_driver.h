// The helper driver as this system runs it: the image each OEM program carries (a small blob of
// our own naming the driver and its version), and the loader that turns such an image into the
// driver's device, whose requests reach a HelperCore of that version. The relay's targets are
// the storage service's disks: "\DosDevices\PhysicalDriveN" opens "\\.\PhysicalDriveN" there
// (the disk of the N-th letter, never the system disk), and the floppies A: and B: are absent.
// The first sector of the system disk and the CMOS are not reachable: those requests fail.
#pragma once
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ZqlHlpDr/helper_core.h"
#include "platform/driver_services.h"

namespace zql::hlpdr {

constexpr std::string_view kHelperDriverName = "ZqlHlpDr";

std::vector<uint8_t> HelperDriverImage(HelperVersion version);

// Relay targets on the storage service that serves when a request comes.
std::shared_ptr<TargetService> StorageTargets();

// The device of a helper driver image; nullptr for any other image or an unknown version.
std::shared_ptr<platform::DeviceDriver> LoadHelperDriver(std::span<const uint8_t> image);

}  // namespace zql::hlpdr
