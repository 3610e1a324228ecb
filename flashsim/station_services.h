// The driver services of an emulated station: a service control manager whose services live as
// long as the station is open, a Windows folder inside the station folder, and the devices of the
// services it started. A service's file is read when it starts: the version of the driver that
// runs is the one written there.
//
// Station keys ([station]): `helper_running` (a helper driver of that version already installed
// and running, its file written at the opening), `service_stop = refuses` (a started service does
// not stop), `administrator = 0` (the user may neither open the service control manager nor a
// device made for administrators).
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "flashsim/station.h"
#include "platform/driver_services.h"

namespace zql::flashsim {

// The helper driver's service and device name, and where the station's Windows folder keeps
// driver files.
constexpr std::string_view kHelperServiceName = "ZqlHlpDr";
constexpr std::string_view kWindowsFolderName = "windows";
constexpr std::string_view kDriversFolder = "System32/Drivers";

class StationDriverServices : public platform::DriverServices {
 public:
  StationDriverServices(std::shared_ptr<Station> station, platform::DriverLoader loader);

  std::filesystem::path WindowsFolder() override;
  bool CreateService(std::string_view name, std::string_view displayName, const std::filesystem::path& binaryPath,
                     uint32_t* error) override;
  bool OpenService(std::string_view name, uint32_t* error) override;
  bool StartService(std::string_view name, uint32_t* error) override;
  bool StopService(std::string_view name, uint32_t* error) override;
  std::unique_ptr<platform::DeviceHandle> OpenDevice(std::string_view path, uint32_t* error) override;

  // Tests: whether the service of that name is running, and its driver's image.
  bool IsRunning(std::string_view name) const;

 private:
  struct Service {
    std::string displayName;
    std::filesystem::path binaryPath;
    std::shared_ptr<platform::DeviceDriver> running;
  };
  Service* Find(std::string_view name);
  bool StartLocked(Service& service, uint32_t* error);

  std::shared_ptr<Station> station_;
  platform::DriverLoader loader_;
  mutable std::mutex mu_;
  std::map<std::string, Service> services_;  // by name in lower case
};

}  // namespace zql::flashsim
