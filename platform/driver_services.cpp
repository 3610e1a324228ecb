/*
 * Packs and unpacks driver images, and opens devices whose driver runs inside this process. An
 * image given to CarryDriver is only stored; OpenDevice decodes it, compares its name with the
 * path, loads the driver on first use and returns a handle to it. The handle does not keep the
 * driver alive, so each control call checks that it still exists. Until SetDrivers installs a
 * service, Drivers returns one that refuses every request.
 */
#include "platform/driver_services.h"

#include <algorithm>
#include <mutex>

#include "platform/bytes.h"
#include "platform/ini_file.h"
#include "platform/storage.h"

namespace zql::platform {

namespace {

// The image: marker, version (u16 LE), name (zero-padded).
constexpr std::string_view kImageMarker = "ZQLDRIMG";
constexpr size_t kMarkerField = 0;
// The marker takes 8 bytes, so the version lies at 8 and the name at 10.
constexpr size_t kVersionField = kImageMarker.size();
constexpr size_t kNameField = kVersionField + 2;
constexpr size_t kImageSize = kNameField + kDriverImageNameCapacity;

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr char kFirstLetter = 'A';
constexpr char kLastLetter = 'Z';

// Plain ASCII ranges, independent of the locale. Image names and device paths are held to this
// same set.
bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The default service: each operation fails with kNotSupported and the Windows folder is empty.
class NoDriverServices : public DriverServices {
 public:
  std::filesystem::path WindowsFolder() override { return {}; }
  bool CreateService(std::string_view, std::string_view, const std::filesystem::path&, uint32_t* error) override {
    return Fail(error);
  }
  bool OpenService(std::string_view, uint32_t* error) override { return Fail(error); }
  bool StartService(std::string_view, uint32_t* error) override { return Fail(error); }
  bool StopService(std::string_view, uint32_t* error) override { return Fail(error); }
  std::unique_ptr<DeviceHandle> OpenDevice(std::string_view, uint32_t* error) override {
    Fail(error);
    return nullptr;
  }

 private:
  static bool Fail(uint32_t* error) {
    if (error) *error = driver_error::kNotSupported;
    return false;
  }
};

std::mutex g_driversMu;
std::shared_ptr<DriverServices> g_drivers;
// A replaced service stays alive: a caller may still hold the reference it was handed.
std::vector<std::shared_ptr<DriverServices>> g_driversRetired;

// Returns true only for kNone, so a caller can store the code and return the outcome in one
// statement. The pointer may be null.
bool SetError(uint32_t* error, uint32_t value) {
  if (error) *error = value;
  return value == driver_error::kNone;
}

}  // namespace

std::vector<uint8_t> EncodeDriverImage(const DriverImage& image) {
  // Zero-filling first provides the padding that DecodeDriverImage insists on.
  std::vector<uint8_t> bytes(kImageSize, 0);
  std::copy(kImageMarker.begin(), kImageMarker.end(), bytes.begin() + kMarkerField);
  PutLe16(bytes.data() + kVersionField, image.version);
  // A longer name is cut to the capacity. Its characters are not checked here, so an empty name or
  // one with other characters encodes but will not decode.
  const size_t length = std::min(image.name.size(), kDriverImageNameCapacity);
  std::copy_n(image.name.begin(), length, bytes.begin() + kNameField);
  return bytes;
}

std::optional<DriverImage> DecodeDriverImage(std::span<const uint8_t> bytes) {
  // The exact size is required before anything else, which keeps all the fixed offsets below in
  // range.
  if (bytes.size() != kImageSize) return std::nullopt;
  if (!std::equal(kImageMarker.begin(), kImageMarker.end(), bytes.begin() + kMarkerField)) return std::nullopt;
  DriverImage image;
  image.version = GetLe16(bytes.data() + kVersionField);
  const auto name = bytes.subspan(kNameField, kDriverImageNameCapacity);
  const auto end = std::find(name.begin(), name.end(), uint8_t{0});
  // A name that fills the whole field has no ending zero; end is then name.end() and the padding
  // test passes on an empty range. An empty name, or a non-zero byte after the first zero, is
  // refused.
  if (end == name.begin() || !std::all_of(end, name.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
  for (auto it = name.begin(); it != end; ++it) {
    if (!IsNameCharacter(static_cast<char>(*it))) return std::nullopt;
    image.name += static_cast<char>(*it);
  }
  return image;
}

uint32_t DeviceHandle::DeviceControl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                                     uint32_t* information) {
  // Cleared before the driver is looked up, so a call on a vanished device reports zero bytes.
  if (information) *information = 0;
  // The strong reference keeps the driver alive until the call returns, even if CarryDriver drops
  // it meanwhile on another thread.
  std::shared_ptr<DeviceDriver> driver = driver_.lock();
  if (!driver) return kStatusDeviceGone;
  uint32_t written = 0;
  const uint32_t status = driver->DeviceControl(code, input, output, &written);
  if (information) *information = written;
  return status;
}

DriverServices& Drivers() {
  std::lock_guard lock(g_driversMu);
  if (!g_drivers) g_drivers = std::make_shared<NoDriverServices>();
  return *g_drivers;
}

void SetDrivers(std::shared_ptr<DriverServices> service) {
  std::lock_guard lock(g_driversMu);
  if (g_drivers) g_driversRetired.push_back(g_drivers);
  // A null service empties the slot, and the next call of Drivers creates the refusing default
  // again.
  g_drivers = std::move(service);
}

std::string DeviceNameFromPath(std::string_view path) {
  // At least one character must follow the prefix. For example \\.\Disk_1 gives Disk_1, while a
  // further backslash in the name gives an empty result.
  if (path.size() <= kDevicePrefix.size() || path.substr(0, kDevicePrefix.size()) != kDevicePrefix) return {};
  std::string_view name = path.substr(kDevicePrefix.size());
  if (!std::all_of(name.begin(), name.end(), IsNameCharacter)) return {};
  return std::string(name);
}

InProcessDriverServices::InProcessDriverServices(DriverLoader loader, std::function<bool()> mayOpen)
    : loader_(std::move(loader)), mayOpen_(std::move(mayOpen)) {}

bool InProcessDriverServices::CreateService(std::string_view, std::string_view, const std::filesystem::path&,
                                            uint32_t* error) {
  return SetError(error, driver_error::kNotSupported);
}
bool InProcessDriverServices::OpenService(std::string_view, uint32_t* error) {
  // Opening reports a missing service, unlike the other service calls here, which report an
  // unsupported operation.
  return SetError(error, driver_error::kServiceDoesNotExist);
}
bool InProcessDriverServices::StartService(std::string_view, uint32_t* error) {
  return SetError(error, driver_error::kNotSupported);
}
bool InProcessDriverServices::StopService(std::string_view, uint32_t* error) {
  return SetError(error, driver_error::kNotSupported);
}

void InProcessDriverServices::CarryDriver(std::span<const uint8_t> image) {
  std::lock_guard lock(mu_);
  carried_.assign(image.begin(), image.end());
  // Drops this object's hold on the old driver. Handles opened earlier report kStatusDeviceGone
  // once nothing else holds it, and the next OpenDevice loads the new image.
  running_.reset();
}

std::unique_ptr<DeviceHandle> InProcessDriverServices::OpenDevice(std::string_view path, uint32_t* error) {
  const std::string name = DeviceNameFromPath(path);
  std::lock_guard lock(mu_);
  auto image = DecodeDriverImage(carried_);
  // With no image carried, decoding fails on the size and the device is simply not found, as for a
  // wrong name or an absent loader.
  if (name.empty() || !image || !EqualsNoCase(name, image->name) || !loader_) {
    SetError(error, driver_error::kFileNotFound);
    return nullptr;
  }
  // Later opens share the driver already running. The loader is called with mu_ held, so two
  // threads can't both load it.
  if (!running_) running_ = loader_(carried_);
  if (!running_) {
    SetError(error, driver_error::kFileNotFound);
    return nullptr;
  }
  // The driver itself says whether it is restricted, so this check has to follow loading; after a
  // refusal the driver stays loaded. Without a mayOpen_ function nobody is refused.
  if (running_->AdministratorsOnly() && mayOpen_ && !mayOpen_()) {
    SetError(error, driver_error::kAccessDenied);
    return nullptr;
  }
  SetError(error, driver_error::kNone);
  return std::make_unique<DeviceHandle>(running_);
}

// Probes whether removable disks can be opened, by opening each one's volume and closing it at
// once. The first success settles the answer.
bool UserReachesStorageDisks() {
  StorageService& storage = Storage();
  const uint32_t drives = storage.LogicalDrives();
  bool anyDisk = false;
  for (char letter = kFirstLetter; letter <= kLastLetter; ++letter) {
    // Bit 0 stands for A, so C is tested with the mask 4.
    if ((drives & (1u << (letter - kFirstLetter))) == 0 || storage.GetDriveType(letter) != DriveType::Removable) {
      continue;
    }
    anyDisk = true;
    const Handle handle = storage.OpenVolume(VolumePath(letter));
    if (handle != kInvalidHandle) {
      storage.CloseHandle(handle);
      return true;
    }
  }
  // Reached only when no open succeeded: false if a removable disk was there, true if there was
  // none, since nothing was refused.
  return !anyDisk;
}

}  // namespace zql::platform
