/*
 * Keeps a table of driver services in memory and runs their drivers through the loader it was
 * given. A service is created with a file path, started by reading that file and loading its
 * image, and its device can then be opened until the service is stopped. Calls that manage
 * services check for administrator rights before they take the mutex or look at the table, so
 * other users learn nothing about which services exist. Names are matched without regard to case,
 * through lower-case keys.
 */
#include "flashsim/station_services.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/ini_file.h"

namespace zql::flashsim {

namespace {

namespace err = platform::driver_error;

constexpr std::string_view kHelperFileName = "ZqlHlpDr.sys";

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Stores the code when the caller wants it and turns it into the return value, so that the two
// cannot disagree.
bool Result(uint32_t* error, uint32_t value) {
  if (error) *error = value;
  return value == err::kNone;
}

}  // namespace

StationDriverServices::StationDriverServices(std::shared_ptr<Station> station, platform::DriverLoader loader)
    : station_(std::move(station)), loader_(std::move(loader)) {
  const uint32_t version = station_->config().helperRunning;
  if (version == 0) return;
  // A helper some earlier program installed: its file in the Windows folder, its service started.
  std::filesystem::path file = WindowsFolder() / kDriversFolder / kHelperFileName;
  // With an error code the call does not throw. If the folder cannot be made and no file is there,
  // the start below finds nothing and the service stays listed but stopped.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const std::vector<uint8_t> image =
      platform::EncodeDriverImage({std::string(kHelperServiceName), static_cast<uint16_t>(version)});
  // The stream is a temporary, closed at the end of this statement; the start below reads the file
  // back and needs it complete.
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(image.data()),
                                                                 static_cast<std::streamsize>(image.size()));
  Service& service = services_[Lower(kHelperServiceName)];
  service.displayName = std::string(kHelperServiceName);
  service.binaryPath = file;
  // No lock is needed, as no other thread can know the object yet. The result is dropped.
  StartLocked(service, nullptr);
}

std::filesystem::path StationDriverServices::WindowsFolder() { return station_->folder() / kWindowsFolderName; }

// The caller holds the mutex. The pointer stays good afterwards because entries are never erased
// and a map does not move them on insertion.
StationDriverServices::Service* StationDriverServices::Find(std::string_view name) {
  auto it = services_.find(Lower(name));
  return it == services_.end() ? nullptr : &it->second;
}

// The file is not looked at here, so a wrong path shows only when the service starts.
bool StationDriverServices::CreateService(std::string_view name, std::string_view displayName,
                                          const std::filesystem::path& binaryPath, uint32_t* error) {
  if (!station_->config().administrator) return Result(error, err::kAccessDenied);
  std::lock_guard lock(mu_);
  if (Find(name)) return Result(error, err::kServiceExists);
  Service& service = services_[Lower(name)];
  service.displayName = std::string(displayName);
  service.binaryPath = binaryPath;
  return Result(error, err::kNone);
}

bool StationDriverServices::OpenService(std::string_view name, uint32_t* error) {
  if (!station_->config().administrator) return Result(error, err::kAccessDenied);
  std::lock_guard lock(mu_);
  return Result(error, Find(name) ? err::kNone : err::kServiceDoesNotExist);
}

// The caller holds the mutex. The file is read anew at each start, so a replaced driver file takes
// effect only after a stop and a start. Without a loader, or when it returns null, the service
// stays stopped and the error is kBadExeFormat.
bool StationDriverServices::StartLocked(Service& service, uint32_t* error) {
  if (service.running) return Result(error, err::kServiceAlreadyRunning);
  std::ifstream in(service.binaryPath, std::ios::binary);
  if (!in) return Result(error, err::kFileNotFound);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  service.running = loader_ ? loader_(image) : nullptr;
  return Result(error, service.running ? err::kNone : err::kBadExeFormat);
}

bool StationDriverServices::StartService(std::string_view name, uint32_t* error) {
  if (!station_->config().administrator) return Result(error, err::kAccessDenied);
  std::lock_guard lock(mu_);
  Service* service = Find(name);
  if (!service) return Result(error, err::kServiceDoesNotExist);
  return StartLocked(*service, error);
}

bool StationDriverServices::StopService(std::string_view name, uint32_t* error) {
  if (!station_->config().administrator) return Result(error, err::kAccessDenied);
  std::lock_guard lock(mu_);
  Service* service = Find(name);
  if (!service) return Result(error, err::kServiceDoesNotExist);
  // Tested before the refusal setting, so a stopped service reports kServiceNotActive even on a
  // station that refuses stops.
  if (!service->running) return Result(error, err::kServiceNotActive);
  if (station_->config().serviceStopRefused) return Result(error, err::kServiceCannotAcceptControl);
  // This gives up the table's share of the driver; the object lives on while another shared
  // pointer holds it.
  service->running.reset();
  return Result(error, err::kNone);
}

// Searches by the device name the running driver reports, not by the service's name. An empty name
// matches nothing. The first match decides: if it is for administrators only and the user is not
// one, the search ends with access denied.
std::unique_ptr<platform::DeviceHandle> StationDriverServices::OpenDevice(std::string_view path, uint32_t* error) {
  const std::string name = platform::DeviceNameFromPath(path);
  std::lock_guard lock(mu_);
  for (const auto& [key, service] : services_) {
    if (!service.running || name.empty() || !platform::EqualsNoCase(service.running->DeviceName(), name)) continue;
    if (service.running->AdministratorsOnly() && !station_->config().administrator) {
      Result(error, err::kAccessDenied);
      return nullptr;
    }
    Result(error, err::kNone);
    return std::make_unique<platform::DeviceHandle>(service.running);
  }
  Result(error, err::kFileNotFound);
  return nullptr;
}

bool StationDriverServices::IsRunning(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(Lower(name));
  return it != services_.end() && it->second.running != nullptr;
}

}  // namespace zql::flashsim
