// The logic of the Test USB dialog: which disk-table slots get the lamp commands that make a
// disk's lamp blink (or stop it), and which controls are enabled. Used only while no port runs,
// so the disk table holds still while the dialog is open.
#pragma once
#include <cstdint>
#include <vector>

namespace zql::drive {
class UsbDisks;
}

namespace zql::mptool {

struct PortStation;

inline constexpr int kTestUsbFirstNumber = 1;
inline constexpr int kTestUsbLastNumber = 16;
// Lamp pattern values: (1, 255) blinks, (0, 255) back to normal.
inline constexpr uint8_t kLampBlink = 1;
inline constexpr uint8_t kLampNormal = 0;
inline constexpr uint8_t kLampPattern = 255;
// Chip codes whose lamp is left alone.
inline constexpr uint8_t kNoLampChipA = 0x32;
inline constexpr uint8_t kNoLampChipB = 0x41;

enum class TestUsbScope { AllDevices = 0, SelectedDevice = 1 };

// What the controls show; the dialog copies it after every step.
struct TestUsbView {
  int selectedNumber = kTestUsbFirstNumber;  // 1-16: disk-table slot + 1
  TestUsbScope scope = TestUsbScope::AllDevices;
  bool allDevicesEnabled = true;  // radio button "Test on all USB device"
  bool numberEnabled = false;     // the number field and its spin
  bool testEnabled = true;
};

// The disk table as the dialog reaches it: the program's table and the lamp command of the
// drive library (DiskTableLamps), or a test's stand-in.
class LampStation {
 public:
  virtual ~LampStation() = default;
  virtual int DeviceCount() = 0;
  // The slot's handle after a unit-ready test; drive::kFreeSlotHandle for none.
  virtual uint32_t PortHandle(int slot) = 0;
  virtual uint32_t SlotChipCode(int slot) = 0;
  virtual void SetLed(uint32_t handle, uint8_t first, uint8_t second) = 0;
};
class DiskTableLamps : public LampStation {
 public:
  explicit DiskTableLamps(const drive::UsbDisks& disks) : disks_(disks) {}
  int DeviceCount() override;
  uint32_t PortHandle(int slot) override;
  uint32_t SlotChipCode(int slot) override;
  void SetLed(uint32_t handle, uint8_t first, uint8_t second) override;

 private:
  const drive::UsbDisks& disks_;
};

class TestUsbModel {
 public:
  explicit TestUsbModel(LampStation& station);

  // The dialog opens: number 1, all devices, number field off, device count copied; without a
  // disk "Test on all USB device" is disabled.
  void Open();
  void SetScope(TestUsbScope scope);
  // The spin wrote a number into the field; it stays within 1-16.
  void SetSelectedNumber(int number);
  // Blink the lamps of the slots in scope, then disable "Test". Returns the slots sent to.
  std::vector<int> Test();
  // Lamps back to normal on the same slots, then enable "Test".
  std::vector<int> Stop();

  const TestUsbView& view() const { return view_; }
  int deviceCount() const { return deviceCount_; }

 private:
  std::vector<int> SendLamps(uint8_t first);

  LampStation& station_;
  TestUsbView view_;
  int deviceCount_ = 0;
};

// The dialog may open only while no port of `ports` runs (running mask 0).
bool TestUsbAllowed(const PortStation& ports);

}  // namespace zql::mptool
