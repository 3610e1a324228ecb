// The controller maker's own USB storage driver: its disks are found through the set-up
// interface by a device-interface class (member index 0, 1, 2, ... until there are no more),
// opened by their interface path, and commanded by four private control codes. Backends: the
// emulated station only; without one the driver is absent and no interface is present.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/storage.h"

namespace zql::platform {

// The device-interface class the driver's disks expose.
constexpr std::string_view kMakerDriverInterfaceClass = "{AA454B35-8E2A-49DD-AB97-B284A9F975FC}";

// Results of an interface enumeration step.
constexpr uint32_t kEnumSuccess = 0;
constexpr uint32_t kErrorNoMoreItems = 259;

namespace maker_driver {
// A 12-byte command block with its data: input {u32 direction (2 in, 4 out, 0 without data),
// u32 length, the command block, then the data of a data-out command}; the output buffer is the
// data of a data-in command.
constexpr uint32_t kScsiCommand = 0x220052;
// The disk's pending sense, as one byte of output.
constexpr uint32_t kRequestSense = 0x220056;
// The disk's one-byte tag: one byte of input / of output.
constexpr uint32_t kWriteTag = 0x220086;
constexpr uint32_t kReadTag = 0x22008A;

constexpr size_t kDirection = 0;  // u32
constexpr size_t kLength = 4;     // u32
constexpr size_t kCdb = 8;        // 12 bytes
constexpr size_t kCdbLength = 12;
constexpr size_t kHeaderSize = 20;
}  // namespace maker_driver

class MakerDriverService {
 public:
  virtual ~MakerDriverService() = default;
  // Member `index` of the present devices exposing `interfaceClass`: kEnumSuccess,
  // kErrorNoMoreItems after the last, another error for a member that cannot be read.
  virtual uint32_t EnumerateInterface(std::string_view interfaceClass, uint32_t index) = 0;
  // The member's device path (its detail); nullopt when it cannot be read.
  virtual std::optional<std::string> InterfacePath(std::string_view interfaceClass, uint32_t index) = 0;
  // Opens a device path for reading and writing, shared; kInvalidHandle when it cannot be opened.
  virtual Handle Open(std::string_view devicePath) = 0;
  virtual bool Close(Handle handle) = 0;
  // One control call; `returned` gets the bytes written to `out`. False when the call fails.
  virtual bool Control(Handle handle, uint32_t code, const uint8_t* in, uint32_t inSize, uint8_t* out,
                       uint32_t outSize, uint32_t* returned) = 0;
};

MakerDriverService& MakerDriver();
void SetMakerDriver(std::shared_ptr<MakerDriverService> service);

}  // namespace zql::platform
