// The Test USB dialog (139) without widgets: it lights the LED of every disk, or of the disk of
// one port, so that an operator finds a socket on the fixture. Opening it numbers the disks by
// hub port as Start does; closing it closes their handles.
#pragma once
#include <cstdint>

#include "mptest/device_layer.h"
#include "mptest/hub_walk.h"

namespace zql::mptest {

namespace dialog139 {
constexpr int kAll = 1106;
constexpr int kSelected = 1107;
constexpr int kPort = 1110;
constexpr int kSpin = 1111;
constexpr int kTest = 1113;
constexpr int kStop = 1096;
constexpr int kExit = 2;
}  // namespace dialog139

constexpr int kFirstBlinkPort = 1;
constexpr int kLastBlinkPort = 16;

class BlinkTestModel {
 public:
  BlinkTestModel(DeviceLayer& layer, uint8_t transportMode, bool cob);
  ~BlinkTestModel();
  BlinkTestModel(const BlinkTestModel&) = delete;
  BlinkTestModel& operator=(const BlinkTestModel&) = delete;

  uint8_t DeviceCount() const { return count_; }
  // "Test on all USB device" can be chosen only when disks were found.
  bool AllEnabled() const { return count_ != 0; }
  bool Selected() const { return selected_; }
  // Choosing the selected mode opens the port edit and its spin control.
  void ChooseSelected(bool on) { selected_ = on; }
  bool PortEditEnabled() const { return selected_; }
  int Port() const { return port_; }
  // Kept within 1..16: the spin control stops at both ends.
  void SetPort(int port);
  void StepPort(int delta) { SetPort(port_ + delta); }

  // Test: the LEDs on; Stop: off.
  void Test() { Light(true); }
  void Stop() { Light(false); }

 private:
  void Light(bool on);

  DeviceLayer& layer_;
  uint8_t count_ = 0;
  bool selected_ = false;
  int port_ = kFirstBlinkPort;
};

}  // namespace zql::mptest
