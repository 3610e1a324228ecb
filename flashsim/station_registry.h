// What the station's disks leave in a host's device registry once they have been plugged: for
// each disk its mass-storage node, its USB device node, its removable-media node, its disk,
// volume, USB-device and configuration (HID) interfaces and the device-class keys of those
// interfaces; beside them some entries of the host's own devices, which no cleaning may touch.
// The port alignment of the sorting tool then has something to remove in a station run.
#pragma once
#include <cstdint>

#include "flashsim/station.h"
#include "platform/registry_model.h"

namespace zql::flashsim {

// `vendorId`: the USB vendor id the disks showed (with product id 0005).
void AddStationRegistryTraces(const Station& station, uint16_t vendorId, platform::RegistryModel& model);

}  // namespace zql::flashsim
