/*
 * Clears out what removed disks left in the registry, in two steps that share one log file and one
 * status label. The node step walks three enumerators in turn, and the interface step walks the
 * storage interface classes and then their class keys. Each step reads the station config afresh
 * and holds its own log object until it returns, while running counts pass by reference through
 * the walk callbacks. A timer rule decides when to start: it calls the node cleaner first and goes
 * on to the interface cleaner only when the first one reports that it cleaned.
 */
#include "mptool/registry_clean.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "settings/build_time_settings.h"
#include "mptool/config_file.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/registry_walks.h"
#include "platform/text_format.h"

namespace zql::mptool {

namespace {

// Log modes: below the first nothing is logged; the first logs what was removed, the second
// everything examined as well.
constexpr uint32_t kLogRemoved = 1;
constexpr uint32_t kLogEverything = 2;

// "RegClean.log" in the log folder, appended to; lines are written with CRLF. Without a log
// mode, or when the file cannot be opened, every write is dropped.
class RegCleanLog {
 public:
  // A mode below kLogRemoved or a missing log folder leaves file_ null, and that null is what
  // Write tests, so callers may log without checking first.
  RegCleanLog(const RegCleanSetup& setup, const StationConfig& config) : mode_(setup.logRegClean) {
    if (mode_ < kLogRemoved || !config.logFolder) return;
    std::filesystem::path path = platform::FindFileNoCase(*config.logFolder / kRegCleanLogName);
    file_ = std::fopen(path.c_str(), "ab");
  }
  ~RegCleanLog() {
    if (file_) std::fclose(file_);
  }
  // The object owns the FILE handle; a copy would close the same handle a second time.
  RegCleanLog(const RegCleanLog&) = delete;
  RegCleanLog& operator=(const RegCleanLog&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  bool Detailed() const { return mode_ >= kLogEverything; }

  // `text` is already formatted; names inside it are data.
  void Write(std::string_view text) {
    if (!file_) return;
    std::string out;
    // Each '\n' gains a '\r', even one that already has it, so callers pass bare '\n'. The binary
    // open mode keeps the C library from adding another.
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

// One instance is shared by the walks of a cleaning, so label and log numbers run on from one
// enumerator or class to the next.
struct Counts {
  int seen = 0;
  int removed = 0;
};

// The vendor-id patterns of the build: the maker's mass-storage product and any brand product.
std::vector<std::string> VendorPatterns(const RegCleanSetup& setup) {
  return {platform::MakerProductPattern(setup.makerVendorId), platform::VendorPattern(setup.brandVendorId)};
}

// One enumerator's nodes with the label's running count; `examine` returns true when it removed
// the node at the index.
template <typename Examine>
void WalkNodes(platform::RegistryService& registry, const char* enumerator, RegCleanStatus& status, Counts& counts,
               Examine examine) {
  platform::WalkDeviceNodes(
      registry, enumerator,
      [&](platform::DeviceNodeList& list, uint32_t index) {
        // Counted before the node is examined, so the callbacks see a number that starts at 1, and
        // a node whose id cannot be read still counts. The label shows removals before this node:
        // the first one reads 0/1.
        counts.seen += 1;
        status.ShowStatus(FormatText("Reg. Cleaning ... %d/%d", {counts.removed, counts.seen}));
        return examine(list, index);
      },
      [&] { status.PumpMessages(); });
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
  // The zero test is needed because a cycle count of 1 or more is never below 0, which would clean
  // at every idle moment. With RegCleanCycle 3, cycles 1 and 2 return here, before the log is
  // opened, and cycle 3 cleans.
  if (config.RegCleanCycle == 0 || cycle < config.RegCleanCycle) return false;

  status.ShowStatus("Reg. Cleaning ...");
  RegCleanLog log(setup, config);
  if (log.IsOpen()) {
    platform::LocalTime t = platform::GetClock().Now();
    log.Write("\n\n\n" + platform::TimestampText(t));
  }

  Counts counts;
  // No stale test applies here: any USBSTOR node with a readable id is removed. The result tells
  // the walk whether the node at the index is gone, so it must be true only after Remove
  // succeeded.
  WalkNodes(registry, "USBSTOR", status, counts, [&](platform::DeviceNodeList& list, uint32_t index) {
    std::optional<std::string> id = list.InstanceId(index, platform::kRegistryNameChars);
    if (!id) return false;
    log.Detail(FormatText("\n\t%d-A%d-%s", {counts.seen, index, *id}));
    if (!list.Remove(index)) return false;
    // Logged before the count goes up, so the first removal is A0. The B and C lines carry the
    // number on: after three A and two B removals, the first C line is C5.
    log.Write(FormatText("\nA%d-%s", {counts.removed, *id}));
    counts.removed += 1;
    return true;
  });

  const std::vector<std::string> patterns = VendorPatterns(setup);
  // USB nodes are not all disks, so service name, upper-case id and vendor patterns decide
  // together. Remove stands last in the condition and runs only for a node found stale.
  WalkNodes(registry, "USB", status, counts, [&](platform::DeviceNodeList& list, uint32_t index) {
    std::string service = list.ServiceName(index, platform::kRegistryNameChars);
    std::optional<std::string> id = list.InstanceId(index, platform::kRegistryNameChars);
    if (!id) return false;
    log.Detail(FormatText("\n\t%d-%s", {counts.seen, *id}));
    std::string upper = platform::UpperAscii(*id);
    if (!platform::IsStaleUsbNode(service, upper, patterns) || !list.Remove(index)) return false;
    log.Write(FormatText("\nB%d-%s", {counts.removed, upper}));
    counts.removed += 1;
    return true;
  });

  WalkNodes(registry, "STORAGE", status, counts, [&](platform::DeviceNodeList& list, uint32_t index) {
    std::optional<std::string> id = list.InstanceId(index, platform::kRegistryNameChars);
    if (!id) return false;
    log.Detail(FormatText("\n\t%d-%s", {counts.seen, *id}));
    // Compared as read: only ids the system wrote in upper case qualify.
    if (!platform::ContainsText(*id, "REMOVABLEMEDIA") || !list.Remove(index)) return false;
    log.Write(FormatText("\nC%d-%s", {counts.removed, *id}));
    counts.removed += 1;
    return true;
  });

  // The total is the number of nodes examined in all three walks, including those left in place.
  log.Write(FormatText("\n==> Total %d Registration Items found", {counts.seen}));
  // True means that the cleaning ran, even when it removed nothing.
  return true;
}

int CleanDeviceInterfaces(const RegCleanSetup& setup, platform::RegistryService& registry, RegCleanStatus& status) {
  const StationConfig config = ReadStationConfig(setup.configFile, setup.programFolder);
  RegCleanLog log(setup, config);
  Counts counts;

  // An index rather than a range loop, because the class position is part of the detail line.
  for (size_t classIndex = 0; classIndex < platform::kStorageInterfaceClasses.size(); ++classIndex) {
    platform::WalkDeviceInterfaces(
        registry, platform::kStorageInterfaceClasses[classIndex],
        [&](platform::DeviceInterfaceList& list, uint32_t index, const std::optional<std::string>& path) {
          bool removed = false;
          // An interface without a path is counted but neither logged nor removed.
          if (path) {
            // Here the count goes up after the examination, so the first detail line of the first
            // class is D0-0, while the first removal is logged as D1.
            log.Detail(FormatText("\n\tD%d-%d-%s", {classIndex, counts.seen, *path}));
            std::string upper = platform::UpperAscii(*path);
            if (platform::IsStaleStorageInterface(upper) && list.Remove(index)) {
              removed = true;
              counts.removed += 1;
              log.Write(FormatText("\nD%d-%s", {counts.removed, upper}));
            }
          }
          counts.seen += 1;
          status.ShowStatus(FormatText("INT Clean...%d/%d", {counts.removed, counts.seen}));
          return removed;
        },
        [&] { status.PumpMessages(); });
  }
  log.Write(FormatText("\n==> Total %d Interface Items found", {counts.seen}));

  // Only the examined count restarts for the class keys. The removed count runs on, so after four
  // removed interfaces the first deleted key is logged as E5, and the returned number covers both
  // passes.
  counts.seen = 0;
  const std::vector<std::string> patterns = VendorPatterns(setup);
  for (const char* classGuid : platform::kStorageInterfaceClasses) {
    platform::WalkSubkeys(
        registry, platform::DeviceClassKeyPath(classGuid),
        [&](platform::RegistryKey& key, const std::string& name) {
          counts.seen += 1;
          status.ShowStatus(FormatText("Reg Delete...%d/%d", {counts.removed, counts.seen}));
          log.Detail(FormatText("\n\tE%d-%s", {counts.seen, name}));
          std::string upper = platform::UpperAscii(name);
          // The rule sees the upper-case name, but the deletion uses the name as read.
          // DeleteKeyTree is reached only for a stale key.
          bool removed = platform::IsStaleClassKey(upper, patterns) && platform::DeleteKeyTree(key, name);
          if (removed) {
            counts.removed += 1;
            log.Write(FormatText("\nE%d-%s", {counts.removed, upper}));
          }
          return removed;
        },
        [&] { status.PumpMessages(); });
  }
  log.Write(FormatText("\n==> Total %d [DeviceClasses] Items found", {counts.seen}));
  return counts.removed;
}

// The status label is kept by reference and must outlive this object; the two callbacks are moved
// in and owned.
IdleRegistryCleaning::IdleRegistryCleaning(CleanNodes cleanNodes, CleanInterfaces cleanInterfaces,
                                           RegCleanStatus& status)
    : cleanNodes_(std::move(cleanNodes)), cleanInterfaces_(std::move(cleanInterfaces)), status_(status) {}

bool IdleRegistryCleaning::OnTimer(bool runInProgress, bool devicePresent) {
  if (runInProgress || !runHappened_ || devicePresent) return false;
  // Lowered before any cleaning, so one run gives one idle moment however many ticks follow, and a
  // tick handled while a cleaner pumps messages returns at once unless another run has started.
  // While a disk is attached the flag stays up and waits for a later tick.
  runHappened_ = false;
  cycles_ += 1;
  // A refusal keeps cycles_, so idle moments add up until the cleaner accepts the number; only
  // then does the count return to 0.
  if (!cleanNodes_(cycles_)) return false;
  cleanInterfaces_();
  cycles_ = 0;
  status_.ShowStatus("");
  return true;
}

}  // namespace zql::mptool
