/*
 * Sends lamp commands to disk-table slots and keeps the control states that go with them. Open
 * copies the device count once, and the later walks use that copy. Test and Stop share one walk
 * over the slots and differ only in the first lamp value and in the button state they leave
 * behind. The model reaches the table through the station interface, which DiskTableLamps forwards
 * to the drive library.
 */
#include "mptool/models/test_usb_model.h"

#include <algorithm>

#include "drive/chip_commands.h"
#include "drive/usb_disk_table.h"
#include "mptool/port/port_record.h"

namespace zql::mptool {

int DiskTableLamps::DeviceCount() { return disks_.Table().diskCount; }
uint32_t DiskTableLamps::PortHandle(int slot) { return disks_.PortHandle(slot); }
uint32_t DiskTableLamps::SlotChipCode(int slot) { return disks_.SlotChipCode(slot); }
void DiskTableLamps::SetLed(uint32_t handle, uint8_t first, uint8_t second) {
  drive::SetPortLed(disks_.Link(handle), first, second);  // the lamp's answer is not looked at
}

TestUsbModel::TestUsbModel(LampStation& station) : station_(station) {}

void TestUsbModel::Open() {
  view_ = TestUsbView{};
  deviceCount_ = station_.DeviceCount();
  view_.allDevicesEnabled = deviceCount_ > 0;
}

void TestUsbModel::SetScope(TestUsbScope scope) {
  view_.scope = scope;
  view_.numberEnabled = scope == TestUsbScope::SelectedDevice;
}

void TestUsbModel::SetSelectedNumber(int number) {
  view_.selectedNumber = std::clamp(number, kTestUsbFirstNumber, kTestUsbLastNumber);
}

std::vector<int> TestUsbModel::SendLamps(uint8_t first) {
  int firstSlot = 0;
  int endSlot = deviceCount_;
  if (view_.scope == TestUsbScope::SelectedDevice) {
    // Number 3 gives the single slot 2. The device count is not consulted in this scope, so a
    // number beyond the last disk is passed over by the free-handle test in the loop.
    firstSlot = view_.selectedNumber - 1;
    endSlot = firstSlot + 1;
  }
  std::vector<int> sent;
  for (int slot = firstSlot; slot < endSlot; ++slot) {
    const uint32_t handle = station_.PortHandle(slot);
    if (handle == drive::kFreeSlotHandle) continue;
    // Only the low byte of the chip code is compared, so a code of 0x0132 would count as 0x32.
    const uint8_t chip = static_cast<uint8_t>(station_.SlotChipCode(slot));
    if (chip == kNoLampChipA || chip == kNoLampChipB) continue;
    station_.SetLed(handle, first, kLampPattern);
    sent.push_back(slot);
  }
  return sent;
}

std::vector<int> TestUsbModel::Test() {
  std::vector<int> sent = SendLamps(kLampBlink);
  view_.testEnabled = false;
  return sent;
}

std::vector<int> TestUsbModel::Stop() {
  std::vector<int> sent = SendLamps(kLampNormal);
  view_.testEnabled = true;
  return sent;
}

bool TestUsbAllowed(const PortStation& ports) { return ports.runningMask.load() == 0; }

}  // namespace zql::mptool
