#include "mptool/registry_clean.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include "settings/build_time_settings.h"
#include "mptool/config_file.h"
#include "mptool/setting_record.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text_format.h"

namespace zql::mptool {

namespace {

// Instance ids and key names are read into buffers of this many characters.
constexpr size_t kNameChars = 260;
// Log modes: below the first nothing is logged; the first logs what was removed, the second
// everything examined as well.
constexpr uint32_t kLogRemoved = 1;
constexpr uint32_t kLogEverything = 2;

constexpr std::array<const char*, 4> kInterfaceClasses = {
    "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}",  // disk
    "{53F5630A-B6BF-11D0-94F2-00A0C91EFB8B}",  // partition
    "{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}",  // volume
    "{A5DCBF10-6530-11D2-901F-00C04FB951ED}",  // USB device
};
constexpr std::array<const char*, 4> kDeviceClassKeys = {
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{53f5630a-b6bf-11d0-94f2-00a0c91efb8b}",
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}",
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
};

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "RegClean.log" in the log folder, appended to; lines are written with CRLF. Without a log
// mode, or when the file cannot be opened, every write is dropped.
class RegCleanLog {
 public:
  RegCleanLog(const RegCleanSetup& setup, const StationConfig& config) : mode_(setup.logRegClean) {
    if (mode_ < kLogRemoved || !config.logFolder) return;
    std::filesystem::path path = platform::FindFileNoCase(*config.logFolder / kRegCleanLogName);
    file_ = std::fopen(path.c_str(), "ab");
  }
  ~RegCleanLog() {
    if (file_) std::fclose(file_);
  }
  RegCleanLog(const RegCleanLog&) = delete;
  RegCleanLog& operator=(const RegCleanLog&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  bool Detailed() const { return mode_ >= kLogEverything; }

  // `text` is already formatted; names inside it are data.
  void Write(std::string_view text) {
    if (!file_) return;
    std::string out;
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    std::fwrite(out.data(), 1, out.size(), file_);
  }
  void Detail(std::string_view text) {
    if (Detailed()) Write(text);
  }

 private:
  uint32_t mode_;
  std::FILE* file_ = nullptr;
};

struct Counts {
  int seen = 0;
  int removed = 0;
};

// The vendor-id patterns of the build: the maker's mass-storage product and any brand product.
std::string MakerPattern(const RegCleanSetup& setup) { return FormatText("VID_%04X&PID_0005", {setup.makerVendorId}); }
std::string BrandPattern(const RegCleanSetup& setup) { return FormatText("VID_%04X", {setup.brandVendorId}); }

// One enumerator's nodes walked by member index; `examine` returns true when it removed the
// node at the index, which then holds the node that followed.
template <typename Examine>
void WalkNodes(platform::RegistryService& registry, const char* enumerator, RegCleanStatus& status, Counts& counts,
               Examine examine) {
  std::unique_ptr<platform::DeviceNodeList> list = registry.DeviceNodes(enumerator);
  if (!list) return;
  for (uint32_t index = 0; list->Exists(index);) {
    counts.seen += 1;
    status.ShowStatus(FormatText("Reg. Cleaning ... %d/%d", {counts.removed, counts.seen}));
    bool removed = examine(*list, index);
    status.PumpMessages();
    if (!removed) ++index;
  }
}

}  // namespace

RegCleanSetup MakeRegCleanSetup(const settings::SettingFiles& files, uint32_t logRegClean) {
  settings::BuildTimeSettings build = settings::GetBuildTimeSettings();
  RegCleanSetup setup;
  setup.configFile = files.configFile;
  setup.programFolder = files.programFolder;
  setup.logRegClean = logRegClean;
  setup.makerVendorId = build.MakerVendorId;
  setup.brandVendorId = build.BrandVendorId;
  return setup;
}

bool CleanUsbRegistry(int cycle, const RegCleanSetup& setup, platform::RegistryService& registry,
                      RegCleanStatus& status) {
  const StationConfig config = ReadStationConfig(setup.configFile, setup.programFolder);
  if (config.RegCleanCycle == 0 || cycle < config.RegCleanCycle) return false;

  status.ShowStatus("Reg. Cleaning ...");
  RegCleanLog log(setup, config);
  if (log.IsOpen()) {
    platform::LocalTime t = platform::GetClock().Now();
    log.Write("\n\n\n" + platform::TimestampText(t));
  }

  Counts counts;
  WalkNodes(registry, "USBSTOR", status, counts, [&](platform::DeviceNodeList& list, uint32_t index) {
    std::optional<std::string> id = list.InstanceId(index, kNameChars);
    if (!id) return false;
    log.Detail(FormatText("\n\t%d-A%d-%s", {counts.seen, index, *id}));
    if (!list.Remove(index)) return false;
    log.Write(FormatText("\nA%d-%s", {counts.removed, *id}));
    counts.removed += 1;
    return true;
  });

  const std::string makerPattern = MakerPattern(setup);
  const std::string brandPattern = BrandPattern(setup);
  WalkNodes(registry, "USB", status, counts, [&](platform::DeviceNodeList& list, uint32_t index) {
    std::string service = list.ServiceName(index, kNameChars);
    std::optional<std::string> id = list.InstanceId(index, kNameChars);
    if (!id) return false;
    log.Detail(FormatText("\n\t%d-%s", {counts.seen, *id}));
    std::string upper = UpperText(*id);
    bool stale = UpperText(service) == "USBSTOR" || Contains(upper, "VID_0000&PID_0000") ||
                 Contains(upper, makerPattern) || Contains(upper, brandPattern);
    if (!stale || !list.Remove(index)) return false;
    log.Write(FormatText("\nB%d-%s", {counts.removed, upper}));
    counts.removed += 1;
    return true;
  });

  WalkNodes(registry, "STORAGE", status, counts, [&](platform::DeviceNodeList& list, uint32_t index) {
    std::optional<std::string> id = list.InstanceId(index, kNameChars);
    if (!id) return false;
    log.Detail(FormatText("\n\t%d-%s", {counts.seen, *id}));
    // Compared as read: only ids the system wrote in upper case qualify.
    if (!Contains(*id, "REMOVABLEMEDIA") || !list.Remove(index)) return false;
    log.Write(FormatText("\nC%d-%s", {counts.removed, *id}));
    counts.removed += 1;
    return true;
  });

  log.Write(FormatText("\n==> Total %d Registration Items found", {counts.seen}));
  return true;
}

int CleanDeviceInterfaces(const RegCleanSetup& setup, platform::RegistryService& registry, RegCleanStatus& status) {
  const StationConfig config = ReadStationConfig(setup.configFile, setup.programFolder);
  RegCleanLog log(setup, config);
  Counts counts;

  for (size_t classIndex = 0; classIndex < kInterfaceClasses.size(); ++classIndex) {
    std::unique_ptr<platform::DeviceInterfaceList> list = registry.DeviceInterfaces(kInterfaceClasses[classIndex]);
    if (!list) continue;
    for (uint32_t index = 0; list->Exists(index);) {
      bool removed = false;
      if (std::optional<std::string> path = list->DevicePath(index)) {
        log.Detail(FormatText("\n\tD%d-%d-%s", {classIndex, counts.seen, *path}));
        std::string upper = UpperText(*path);
        if ((Contains(upper, "REMOVABLEMEDIA") || Contains(upper, "USBSTOR")) && list->Remove(index)) {
          removed = true;
          counts.removed += 1;
          log.Write(FormatText("\nD%d-%s", {counts.removed, upper}));
        }
      }
      counts.seen += 1;
      status.ShowStatus(FormatText("INT Clean...%d/%d", {counts.removed, counts.seen}));
      status.PumpMessages();
      if (!removed) ++index;  // else the next interface has moved into this place
    }
  }
  log.Write(FormatText("\n==> Total %d Interface Items found", {counts.seen}));

  counts.seen = 0;
  const std::string makerPattern = MakerPattern(setup);
  const std::string brandPattern = BrandPattern(setup);
  for (const char* keyPath : kDeviceClassKeys) {
    std::unique_ptr<platform::RegistryKey> key = registry.OpenLocalMachineKey(keyPath);
    if (!key) continue;
    uint32_t index = 0;
    while (std::optional<std::string> name = key->SubkeyName(index, kNameChars)) {
      counts.seen += 1;
      status.ShowStatus(FormatText("Reg Delete...%d/%d", {counts.removed, counts.seen}));
      log.Detail(FormatText("\n\tE%d-%s", {counts.seen, *name}));
      std::string upper = UpperText(*name);
      bool stale = Contains(upper, "REMOVABLEMEDIA") || Contains(upper, "PROD_USB_MASS_STORAGE") ||
                   Contains(upper, makerPattern) || Contains(upper, brandPattern) || Contains(upper, "USBSTOR") ||
                   Contains(upper, "VID_0000");
      bool removed = stale && platform::DeleteKeyTree(*key, *name);
      if (removed) {
        counts.removed += 1;
        log.Write(FormatText("\nE%d-%s", {counts.removed, upper}));
      }
      status.PumpMessages();
      if (!removed) ++index;  // else the next subkey has moved into this place
    }
  }
  log.Write(FormatText("\n==> Total %d [DeviceClasses] Items found", {counts.seen}));
  return counts.removed;
}

IdleRegistryCleaning::IdleRegistryCleaning(CleanNodes cleanNodes, CleanInterfaces cleanInterfaces,
                                           RegCleanStatus& status)
    : cleanNodes_(std::move(cleanNodes)), cleanInterfaces_(std::move(cleanInterfaces)), status_(status) {}

bool IdleRegistryCleaning::OnTimer(bool runInProgress, bool devicePresent) {
  if (runInProgress || !runHappened_ || devicePresent) return false;
  runHappened_ = false;
  cycles_ += 1;
  if (!cleanNodes_(cycles_)) return false;
  cleanInterfaces_();
  cycles_ = 0;
  status_.ShowStatus("");
  return true;
}

}  // namespace zql::mptool
