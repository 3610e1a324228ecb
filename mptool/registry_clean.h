// Between runs, while no disk is attached, the production tool removes the device nodes,
// device interfaces and device-class keys that the disks which passed through the station left
// behind, so that drive letters and device entries do not pile up over a day of production. The
// walks and rules are shared (platform/registry_walks.h); this tool adds its patterns, its idle
// cycle, its log and its status label.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/registry.h"
#include "settings/setting_file.h"

namespace zql::mptool {

inline constexpr const char* kRegCleanLogName = "RegClean.log";
// Text colour of the status label while cleaning.
inline constexpr uint32_t kRegCleanTextColor = 0xC83232;

// The main window's status label as the cleaning uses it.
class RegCleanStatus {
 public:
  virtual ~RegCleanStatus() = default;
  // Sets the label text in kRegCleanTextColor and redraws it at once.
  virtual void ShowStatus(const std::string& text) = 0;
  // Handles pending window messages, so that the window stays responsive during a long cleaning.
  virtual void PumpMessages() = 0;
};

struct RegCleanSetup {
  // [ARCHAISM] RegCleanCycle and [INI] Log_Path are read from it at every call.
  std::filesystem::path configFile;
  std::filesystem::path programFolder;  // Log_Path lies inside it
  uint32_t logRegClean = 0;             // 0 no log, 1 removed entries, 2 or more also every entry seen
  uint16_t makerVendorId = 0;
  uint16_t brandVendorId = 0;
};

// From the program's setting files and LogRegClean, and the build values.
RegCleanSetup MakeRegCleanSetup(const settings::SettingFiles& files, uint32_t logRegClean);

// Removes stale device nodes when `cycle` idle moments have reached RegCleanCycle (never when it
// is 0). True when it cleaned.
bool CleanUsbRegistry(int cycle, const RegCleanSetup& setup, platform::RegistryService& registry,
                      RegCleanStatus& status);
// Removes the device interfaces and device-class keys of storage devices; the number removed.
int CleanDeviceInterfaces(const RegCleanSetup& setup, platform::RegistryService& registry, RegCleanStatus& status);

// The idle-cycle rule of the main window's one-second timer.
class IdleRegistryCleaning {
 public:
  using CleanNodes = std::function<bool(int cycle)>;
  using CleanInterfaces = std::function<void()>;

  // Both cleaners run on the window thread; `status` is the window's label.
  IdleRegistryCleaning(CleanNodes cleanNodes, CleanInterfaces cleanInterfaces, RegCleanStatus& status);

  // At every Start.
  void RunStarted() { runHappened_ = true; }
  // Every timer tick. True when a cleaning happened: the window then sets its progress bar to 0
  // unless the progress thread runs.
  bool OnTimer(bool runInProgress, bool devicePresent);

  int IdleCycles() const { return cycles_; }

 private:
  CleanNodes cleanNodes_;
  CleanInterfaces cleanInterfaces_;
  RegCleanStatus& status_;
  bool runHappened_ = false;
  int cycles_ = 0;
};

}  // namespace zql::mptool
