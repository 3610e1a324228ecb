/*
 * Keeps one process-wide set of loaded settings behind free functions. A load works on copies
 * outside the lock and swaps the result in at the end, so engines can store their format fields
 * meanwhile. Settings and values go out as unlocked references, which must not be read during a
 * load; the format options go out as copies.
 */
#include "mptool/settings.h"

#include <mutex>

namespace zql::mptool {

namespace {

struct ProcessSettings {
  std::mutex mu;  // guards files, notices and the format options
  SettingFiles files;
  std::shared_ptr<SettingNotices> notices;
  LoadedSettings loaded;
};

ProcessSettings& State() {
  static ProcessSettings state;
  return state;
}

}  // namespace

void SetSettingFiles(const SettingFiles& files) {
  std::lock_guard lock(State().mu);
  State().files = files;
}

SettingFiles CurrentSettingFiles() {
  std::lock_guard lock(State().mu);
  return State().files;
}

void SetSettingNotices(std::shared_ptr<SettingNotices> notices) {
  std::lock_guard lock(State().mu);
  State().notices = std::move(notices);
}

bool LoadMpSettingFile() {
  auto& s = State();
  SettingFiles files;
  std::shared_ptr<SettingNotices> notices;
  LoadedSettings next;
  {
    // Held for the copying only: the mutex is not recursive, so a notice that called an accessor
    // here during a locked load would deadlock.
    std::lock_guard lock(s.mu);
    files = s.files;
    notices = s.notices;
    next = s.loaded;
  }
  bool ok = LoadMpSettingFile(files, GetBuildTimeSettings(), next, notices.get());
  std::lock_guard lock(s.mu);
  // The engine fields may have moved while the files were read.
  next.preFormat.StoreEngineFields(s.loaded.preFormat);
  // Done whatever ok says, so a failed load also replaces the settings.
  s.loaded = std::move(next);
  return ok;
}

const MpSettings& Settings() { return State().loaded.mp; }

const SettingValues& LoadedValues() { return State().loaded.values; }

MpSettings& EditSettings() { return State().loaded.mp; }

PreFormatOptions CopyPreFormatOptions() {
  std::lock_guard lock(State().mu);
  return State().loaded.preFormat;
}

void ReplacePreFormatOptions(const PreFormatOptions& edited) {
  std::lock_guard<std::mutex> lock(State().mu);
  State().loaded.preFormat = edited;
}

void StoreEngineFields(const PreFormatOptions& engineCopy) {
  std::lock_guard lock(State().mu);
  State().loaded.preFormat.StoreEngineFields(engineCopy);
}

}  // namespace zql::mptool
