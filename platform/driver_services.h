// Kernel driver services as the OEM programs use them: the service control manager (create,
// open, start and stop a driver service), the Windows folder the driver files are written to,
// and a driver's device opened by its user-mode path ("\\.\ZqlHlpDr") for device-control
// requests. Backends: the emulated station (a real service life cycle, driver files in its
// Windows folder) and this machine's, where nothing is installed and a program's own driver runs
// in the program.
//
// A driver file is a small image of our own (DriverImage): the system runs it with the loader it
// was given, which turns the image into the driver's logic.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zql::platform {

// The errors the calls give, as the system numbers them.
namespace driver_error {
constexpr uint32_t kNone = 0;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kBadExeFormat = 193;
constexpr uint32_t kServiceAlreadyRunning = 1056;
constexpr uint32_t kServiceDoesNotExist = 1060;
constexpr uint32_t kServiceCannotAcceptControl = 1061;
constexpr uint32_t kServiceNotActive = 1062;
constexpr uint32_t kServiceExists = 1073;
}  // namespace driver_error

// Status of a request on a device whose driver has been stopped since it was opened.
constexpr uint32_t kStatusDeviceGone = 0xC00000C0;

// A driver file: a marker, the driver's name (its service and device name) and its version.
struct DriverImage {
  std::string name;
  uint16_t version = 0;
  bool operator==(const DriverImage&) const = default;
};
constexpr size_t kDriverImageNameCapacity = 16;
std::vector<uint8_t> EncodeDriverImage(const DriverImage& image);
// None when the bytes are no driver image of ours.
std::optional<DriverImage> DecodeDriverImage(std::span<const uint8_t> bytes);

// A running driver's device.
class DeviceDriver {
 public:
  virtual ~DeviceDriver() = default;
  // The device's user-mode name, without "\\.\".
  virtual std::string DeviceName() const = 0;
  // Created with access for the system and the administrators only.
  virtual bool AdministratorsOnly() const = 0;
  // One device-control request: its status (0 = success); `information` the bytes of `output`
  // that carry the answer.
  virtual uint32_t DeviceControl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                                 uint32_t* information) = 0;
};

// Runs a driver file: nullptr when the bytes are no driver this system can run.
using DriverLoader = std::function<std::shared_ptr<DeviceDriver>(std::span<const uint8_t> image)>;

// An open device. Requests fail with kStatusDeviceGone once its driver is stopped.
class DeviceHandle {
 public:
  explicit DeviceHandle(std::weak_ptr<DeviceDriver> driver) : driver_(std::move(driver)) {}
  uint32_t DeviceControl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                         uint32_t* information);

 private:
  std::weak_ptr<DeviceDriver> driver_;
};

class DriverServices {
 public:
  virtual ~DriverServices() = default;
  // The folder the programs write driver files into (System32\Drivers below it); empty when this
  // system has none.
  virtual std::filesystem::path WindowsFolder() = 0;
  // A kernel driver service started automatically, `binaryPath` its file. A user without
  // administrator rights cannot open the service control manager (kAccessDenied).
  virtual bool CreateService(std::string_view name, std::string_view displayName,
                             const std::filesystem::path& binaryPath, uint32_t* error) = 0;
  virtual bool OpenService(std::string_view name, uint32_t* error) = 0;
  // Loads the service's file and runs it.
  virtual bool StartService(std::string_view name, uint32_t* error) = 0;
  // Sends the stop control; the service's device goes with it.
  virtual bool StopService(std::string_view name, uint32_t* error) = 0;
  // Opens "\\.\Name" for reading and writing; nullptr with `error` set.
  virtual std::unique_ptr<DeviceHandle> OpenDevice(std::string_view path, uint32_t* error) = 0;
  // The driver image the program carries for a device of its own. Where nothing is installed
  // (this machine), opening that device runs this image in the program; the station runs only
  // what its service control manager started.
  virtual void CarryDriver(std::span<const uint8_t> /*image*/) {}
};

DriverServices& Drivers();
void SetDrivers(std::shared_ptr<DriverServices> service);

// Nothing is installed: the service calls fail (kNotSupported) and a device opens only as the
// carried driver of that name, run in the program by `loader`, and only where `mayOpen` says the
// user may reach the disks that driver sends commands to (kAccessDenied otherwise).
class InProcessDriverServices : public DriverServices {
 public:
  InProcessDriverServices(DriverLoader loader, std::function<bool()> mayOpen);
  std::filesystem::path WindowsFolder() override { return {}; }
  bool CreateService(std::string_view, std::string_view, const std::filesystem::path&, uint32_t* error) override;
  bool OpenService(std::string_view, uint32_t* error) override;
  bool StartService(std::string_view, uint32_t* error) override;
  bool StopService(std::string_view, uint32_t* error) override;
  std::unique_ptr<DeviceHandle> OpenDevice(std::string_view path, uint32_t* error) override;
  void CarryDriver(std::span<const uint8_t> image) override;

 private:
  DriverLoader loader_;
  std::function<bool()> mayOpen_;
  std::mutex mu_;
  std::vector<uint8_t> carried_;
  std::shared_ptr<DeviceDriver> running_;
};

// Whether this user reaches the disks of the storage service: true when it serves no removable
// disk, or when at least one of them opens (with the mode the storage was installed with).
bool UserReachesStorageDisks();

// "\\.\Name" -> "Name"; empty when the path is not a device path.
std::string DeviceNameFromPath(std::string_view path);

}  // namespace zql::platform
