// Start-up of the password utility. It is usually started from the disk it protects, and a
// process started from a disk keeps that disk's volume busy, so the first run (the launcher)
// copies the program to a folder of the user's own and starts that copy (the working instance),
// which can then lock, unlock and re-mount the disk it came from. The working instance is told
// the name it was first started under with "/M<name>"; a later start makes a running instance
// exit first.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/single_instance.h"

namespace zql::zqlpwd {

// The instance handshake: the name the working instance listens under and its reply value.
constexpr const char* kInstanceName = "zqlpwd";
constexpr uint32_t kInstanceReply = 0x5A51'7077;  // "ZQpw"
// The copy's file name, and the fallback folder's name under the application-data folder.
constexpr const char* kCopyName = "zqlpwd";
constexpr const char* kFallbackFolder = "VaultinTmp";
constexpr int kCopyTries = 5;
constexpr uint32_t kCopyRetryMs = 300;
constexpr std::string_view kStartNameSwitch = "/M";

struct CommandLine {
  // The name after "/M": this run is the working instance. None: the launcher.
  std::optional<std::string> startName;
  // What was refused or ignored, one line each, for the log.
  std::vector<std::string> notes;
};

// The name after "/M" cut to its last path element ("/M../x" gives "x"); none when that leaves
// nothing usable as one plain file name (empty, ".", "..", a name a FAT volume cannot hold).
std::optional<std::string> CutStartName(std::string_view afterSwitch);

// The arguments after the program's own name. The first "/M" argument decides; every other
// argument is ignored with a note. A "/M" whose name is refused leaves the run a launcher.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// Step one of every start: a running instance that answers with our reply value is told to exit.
// True when one was told. A different answer, or none, leaves it alone.
bool EndRunningInstance(platform::SingleInstanceService& instances);

// Whether `folder` is a folder only this user can write: owned by the user, no write for group
// or others, not a symbolic link.
bool OnlyUserWrites(const std::filesystem::path& folder);

struct LauncherEnv {
  std::filesystem::path ownPath;       // the running program's file
  std::filesystem::path runtimeFolder; // the user's runtime folder; empty when there is none
  std::filesystem::path appDataFolder; // the user's application-data folder
  // Copies `from` to `to` whole and safely; the default writes a temporary name beside `to`,
  // flushes it, makes it executable for the user only and renames it over `to`.
  std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error)> copy;
  // Starts `program` detached with `arguments` in `workingFolder`, never through a shell.
  std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const std::filesystem::path& workingFolder)>
      start;
  std::function<void(const std::string&)> log;
};

// The default copy of LauncherEnv.
bool CopyProgramSafely(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error);

struct LaunchResult {
  std::filesystem::path target;  // where the copy went (or was last tried)
  std::filesystem::path workingFolder;
  bool copied = false;
  bool started = false;
  int tries = 0;  // copy attempts in all
};

// The launcher: the copy to the runtime folder (when only the user writes it), five tries 300 ms
// apart on the injected clock; then to the application-data folder's "VaultinTmp" (made for the
// user alone), five tries likewise; then the copy is started with "/M" and the starting file
// name, in the folder it lies in. A copy that fails every try is logged; the start is tried with
// the last target.
LaunchResult Launch(const LauncherEnv& env);

}  // namespace zql::zqlpwd
