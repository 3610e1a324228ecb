#include "ZqlHlpDr/helper_driver.h"

#include "platform/ini_file.h"
#include "platform/storage.h"

namespace zql::hlpdr {

namespace {

constexpr std::string_view kPhysicalDriveName = "\\DosDevices\\PhysicalDrive";

// One open volume of the storage service, closed when the request lets it go.
class StorageTarget : public RelayTarget {
 public:
  explicit StorageTarget(platform::Handle handle) : handle_(handle) {}
  ~StorageTarget() override { platform::Storage().CloseHandle(handle_); }
  StorageTarget(const StorageTarget&) = delete;
  StorageTarget& operator=(const StorageTarget&) = delete;
  uint32_t PassThrough(uint8_t* buffer, uint32_t inSize, uint32_t outSize) override {
    return platform::Storage().ScsiPassThrough(handle_, buffer, inSize, outSize) ? status::kSuccess
                                                                                 : status::kIoDeviceError;
  }

 private:
  platform::Handle handle_;
};

class StorageTargetService : public TargetService {
 public:
  std::unique_ptr<RelayTarget> Open(std::string_view name, uint32_t* status) override {
    *status = status::kObjectNameNotFound;
    // Only physical drives reach the storage service: the floppies are absent.
    if (name.size() <= kPhysicalDriveName.size() ||
        !platform::EqualsNoCase(name.substr(0, kPhysicalDriveName.size()), kPhysicalDriveName)) {
      return nullptr;
    }
    const std::string path = "\\\\.\\PhysicalDrive" + std::string(name.substr(kPhysicalDriveName.size()));
    if (!platform::PhysicalDriveFromPath(path)) return nullptr;
    const platform::Handle handle = platform::Storage().OpenVolume(path);
    if (handle == platform::kInvalidHandle) return nullptr;
    *status = status::kSuccess;
    return std::make_unique<StorageTarget>(handle);
  }
};

class HelperDevice : public platform::DeviceDriver {
 public:
  explicit HelperDevice(HelperVersion version) : core_(version, {StorageTargets(), nullptr, nullptr}) {}
  std::string DeviceName() const override { return std::string(kHelperDriverName); }
  bool AdministratorsOnly() const override { return true; }
  uint32_t DeviceControl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                         uint32_t* information) override {
    const DispatchResult result = core_.Dispatch(code, input, output);
    if (information) *information = result.information;
    return result.status;
  }

 private:
  HelperCore core_;
};

}  // namespace

std::vector<uint8_t> HelperDriverImage(HelperVersion version) {
  return platform::EncodeDriverImage({std::string(kHelperDriverName), static_cast<uint16_t>(version)});
}

std::shared_ptr<TargetService> StorageTargets() { return std::make_shared<StorageTargetService>(); }

std::shared_ptr<platform::DeviceDriver> LoadHelperDriver(std::span<const uint8_t> image) {
  auto decoded = platform::DecodeDriverImage(image);
  if (!decoded || decoded->name != kHelperDriverName || !IsHelperVersion(decoded->version)) return nullptr;
  return std::make_shared<HelperDevice>(static_cast<HelperVersion>(decoded->version));
}

}  // namespace zql::hlpdr
