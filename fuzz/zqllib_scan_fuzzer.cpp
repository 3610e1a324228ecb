// The older device library's scan over a helper whose relay answers come from the input: the
// request's status, the transfer length handed back (also longer than asked) and the data bytes.
// The scan and ExecuteViaHelper read every answer; nothing may be read or written outside the
// caller's buffers, whatever the device says it moved.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ZqlHlpDr/helper_core.h"
#include "platform/aspi.h"
#include "platform/bytes.h"
#include "platform/driver_services.h"
#include "platform/storage.h"
#include "zqllib/device_library.h"
#include "zqllib/enumerate.h"

namespace {

namespace spt = zql::platform::spt;
namespace hs = zql::hlpdr::status;

// Each relayed request takes a record: a status byte (bit 0: the request fails, bits 1-2: the SCSI
// status), the transfer length handed back (u32), then the answer bytes taken cyclically from
// the rest of the input.
constexpr size_t kRecordBytes = 5;
constexpr int kClassNt6 = 5;

struct Script {
  std::vector<uint8_t> bytes;
  size_t next = 0;
  uint8_t Take() { return bytes.empty() ? 0 : bytes[next++ % bytes.size()]; }
};

class ScriptedHelper : public zql::platform::DeviceDriver {
 public:
  explicit ScriptedHelper(Script* script) : script_(script) {}
  std::string DeviceName() const override { return "ZqlHlpDr"; }
  bool AdministratorsOnly() const override { return false; }
  uint32_t DeviceControl(uint32_t code, std::span<const uint8_t>, std::span<uint8_t> output,
                         uint32_t* information) override {
    *information = 0;
    if (code == zql::hlpdr::code::kVersion) {
      if (output.size() < 2) return hs::kBufferTooSmall;
      zql::PutLe16(output.data(), 0x103);
      *information = 2;
      return hs::kSuccess;
    }
    if (code != zql::hlpdr::code::kRelay || output.size() < spt::kHeaderSize) return hs::kInvalidParameter;
    uint8_t record[kRecordBytes];
    for (uint8_t& b : record) b = script_->Take();
    if (record[0] & 1) return hs::kIoDeviceError;
    // The data area as the header names it, bounded by the output the library handed over.
    const uint32_t offset = zql::GetLe32(output.data() + spt::kDataOffset);
    const uint32_t length = zql::GetLe32(output.data() + spt::kTransferLength);
    if (output[spt::kDataIn] == 1 && offset <= output.size()) {
      const size_t room = std::min<size_t>(length, output.size() - offset);
      for (size_t i = 0; i < room; ++i) output[offset + i] = script_->Take();
    }
    output[spt::kScsiStatus] = static_cast<uint8_t>((record[0] >> 1) & 3);
    zql::PutLe32(output.data() + spt::kTransferLength, zql::GetLe32(record + 1));
    *information = static_cast<uint32_t>(output.size());
    return hs::kSuccess;
  }

 private:
  Script* script_;
};

class ScriptedDrivers : public zql::platform::DriverServices {
 public:
  explicit ScriptedDrivers(std::shared_ptr<ScriptedHelper> helper) : helper_(std::move(helper)) {}
  std::filesystem::path WindowsFolder() override { return {}; }
  bool CreateService(std::string_view, std::string_view, const std::filesystem::path&, uint32_t* error) override {
    *error = zql::platform::driver_error::kNotSupported;
    return false;
  }
  bool OpenService(std::string_view, uint32_t* error) override {
    *error = zql::platform::driver_error::kNotSupported;
    return false;
  }
  bool StartService(std::string_view, uint32_t* error) override {
    *error = zql::platform::driver_error::kNotSupported;
    return false;
  }
  bool StopService(std::string_view, uint32_t* error) override {
    *error = zql::platform::driver_error::kNotSupported;
    return false;
  }
  std::unique_ptr<zql::platform::DeviceHandle> OpenDevice(std::string_view, uint32_t*) override {
    return std::make_unique<zql::platform::DeviceHandle>(helper_);
  }

 private:
  std::shared_ptr<ScriptedHelper> helper_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script;
  script.bytes.assign(data, data + size);
  auto helper = std::make_shared<ScriptedHelper>(&script);
  zql::platform::SetDrivers(std::make_shared<ScriptedDrivers>(helper));
  zql::platform::SetWindowsClass(kClassNt6);
  if (zql::zqllib::OpenDeviceLibrary() == zql::zqllib::open_result::kOpened) {
    uint8_t count = 0;
    std::array<uint8_t, 16> ids{};
    const uint8_t n = zql::zqllib::EnumerateDevices(&count, ids);
    if (n > zql::zqllib::kMaxSlots || n != count) std::abort();
    for (uint8_t i = 0; i < n; ++i) {
      if (zql::zqllib::FindSlotOfId(ids[i]) == zql::zqllib::kNotFound) std::abort();
    }
  }
  while (zql::zqllib::CloseDeviceLibrary() != 0) {
  }
  zql::platform::SetDrivers(nullptr);
  return 0;
}
