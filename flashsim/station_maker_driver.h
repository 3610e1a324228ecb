// The controller maker's USB storage driver of an emulated station: every plugged disk exposes
// the driver's interface class (member n is the n-th plugged disk in plug order) and takes the
// driver's control codes. [station] maker_driver = absent leaves it out: no interface is present.
// A handle dies when its disk is unplugged; a hanging command fails the call after the driver's
// time-out on the injected clock.
#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "flashsim/station.h"
#include "platform/maker_driver.h"

namespace zql::flashsim {

class StationMakerDriver : public platform::MakerDriverService {
 public:
  explicit StationMakerDriver(std::shared_ptr<Station> station);

  uint32_t EnumerateInterface(std::string_view interfaceClass, uint32_t index) override;
  std::optional<std::string> InterfacePath(std::string_view interfaceClass, uint32_t index) override;
  platform::Handle Open(std::string_view devicePath) override;
  bool Close(platform::Handle handle) override;
  bool Control(platform::Handle handle, uint32_t code, const uint8_t* in, uint32_t inSize, uint8_t* out,
               uint32_t outSize, uint32_t* returned) override;

 private:
  struct OpenDevice {
    size_t disk = 0;
    uint64_t connection = 0;
  };
  // The index-th plugged disk; nullopt past the last.
  std::optional<size_t> PluggedDisk(uint32_t index) const;
  bool Run(const OpenDevice& device, std::span<const uint8_t> cdb, DataDirection direction, uint8_t* data,
           uint32_t length);

  std::shared_ptr<Station> station_;
  std::mutex mu_;
  std::map<platform::Handle, OpenDevice> handles_;
  platform::Handle nextHandle_;
};

}  // namespace zql::flashsim
