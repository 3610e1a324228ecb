/*
 * Finds the disks once at construction, has the hub walk assign them to ports, then switches LEDs
 * through the table's slots, either on one chosen port or on every counted slot, until destruction
 * closes the handles.
 */
#include "mptest/app/blink_test_model.h"

#include <algorithm>

#include "mptest/commands.h"
#include "platform/usb_topology.h"

namespace zql::mptest {

BlinkTestModel::BlinkTestModel(DeviceLayer& layer, uint8_t transportMode, bool cob) : layer_(layer) {
  count_ = layer_.EnumerateDevices(transportMode);
  if (count_ > 0) {
    HubWalk walk(layer_, platform::UsbTopology());
    walk.AssignPortsByHub(cob);
  }
}

BlinkTestModel::~BlinkTestModel() { layer_.CloseDeviceHandles(kAllSlots); }

void BlinkTestModel::SetPort(int port) { port_ = std::clamp(port, kFirstBlinkPort, kLastBlinkPort); }

void BlinkTestModel::Light(bool on) {
  if (selected_) {
    // Ports count from 1 and slots from 0, so port 16 addresses slot 15.
    const uint8_t slot = static_cast<uint8_t>(port_ - 1);
    if (auto link = layer_.Link(layer_.GetPortHandle(slot))) CmdSetLed(*link, on);
    return;
  }
  for (uint8_t slot = 0; slot < count_ && slot < kDeviceSlots; ++slot) {
    if (auto link = layer_.Link(layer_.GetPortHandle(slot))) CmdSetLed(*link, on);
  }
}

}  // namespace zql::mptest
