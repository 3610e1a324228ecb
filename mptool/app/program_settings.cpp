/*
 * Holds one process-wide set of settings and hands it out as locked copies or as plain references.
 * The file names and the notice receiver are stored first; the load then works from them and puts
 * its result in place of the stored settings. The reference accessors take no lock, so they rely
 * on the window thread being the one that changes those parts. Log lines have a mutex of their
 * own.
 */
#include "mptool/app/program_settings.h"

#include <cstdio>
#include <mutex>

namespace zql::mptool {

namespace {

struct ProcessSettings {
  std::mutex mu;  // guards files, notices and the format options
  settings::SettingFiles files;
  std::shared_ptr<settings::SettingNotices> notices;
  // Settings, LoadedValues and EditSettings refer straight into this; its preFormat part goes
  // through the locked functions.
  settings::LoadedSettings loaded;
};

ProcessSettings& State() {
  static ProcessSettings state;
  return state;
}

struct ProgramLog {
  std::mutex mu;
  std::function<void(const std::string&)> sink;
};

ProgramLog& Log() {
  static ProgramLog log;
  return log;
}

}  // namespace

// The sink runs with the log's mutex held, so it must not call ProgramLogLine or SetProgramLog
// itself.
void ProgramLogLine(const std::string& text) {
  std::lock_guard lock(Log().mu);
  if (Log().sink) {
    Log().sink(text);
    return;
  }
  std::fprintf(stderr, "ZQL_MP: %s\n", text.c_str());
  std::fflush(stderr);
}

void SetProgramLog(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(Log().mu);
  Log().sink = std::move(sink);
}

void SetSettingFiles(const settings::SettingFiles& files) {
  std::lock_guard lock(State().mu);
  State().files = files;
}

settings::SettingFiles CurrentSettingFiles() {
  std::lock_guard lock(State().mu);
  return State().files;
}

void SetSettingNotices(std::shared_ptr<settings::SettingNotices> notices) {
  std::lock_guard lock(State().mu);
  State().notices = std::move(notices);
}

bool LoadMpSettingFile() {
  auto& s = State();
  settings::SettingFiles files;
  std::shared_ptr<settings::SettingNotices> notices;
  settings::LoadedSettings next;
  {
    std::lock_guard lock(s.mu);
    files = s.files;
    notices = s.notices;
    next = s.loaded;
  }
  // The files are read outside the lock, on copies, so an engine storing its fields does not wait
  // for the disk.
  bool ok = settings::LoadMpSettingFile(files, settings::GetBuildTimeSettings(), next, notices.get());
  std::lock_guard lock(s.mu);
  // The engine fields may have moved while the files were read.
  next.preFormat.StoreEngineFields(s.loaded.preFormat);
  // The result is stored even when ok is false.
  s.loaded = std::move(next);
  return ok;
}

const settings::MpSettings& Settings() { return State().loaded.mp; }

const settings::SettingValues& LoadedValues() { return State().loaded.values; }

settings::MpSettings& EditSettings() { return State().loaded.mp; }

settings::LoadedSettings CopyLoadedSettings() {
  std::lock_guard lock(State().mu);
  return State().loaded;
}

settings::PreFormatOptions CopyPreFormatOptions() {
  std::lock_guard lock(State().mu);
  return State().loaded.preFormat;
}

void ReplacePreFormatOptions(const settings::PreFormatOptions& edited) {
  std::lock_guard<std::mutex> lock(State().mu);
  State().loaded.preFormat = edited;
}

void StoreEngineFields(const settings::PreFormatOptions& engineCopy) {
  std::lock_guard lock(State().mu);
  State().loaded.preFormat.StoreEngineFields(engineCopy);
}

}  // namespace zql::mptool
