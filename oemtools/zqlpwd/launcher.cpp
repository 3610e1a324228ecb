/*
 * Copies the running program into a folder that only the user can write to, and starts the copy
 * with the original file name behind a switch. Launch tries the runtime folder, then a fallback
 * under the application data; ParseCommandLine is the reading side of that switch.
 * EndRunningInstance stands apart and asks an instance already running to exit.
 */
#include "oemtools/zqlpwd/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "platform/clock.h"
#include "platform/text_format.h"
#include "platform/volume_files.h"

namespace zql::zqlpwd {

namespace fs = std::filesystem;

// Keeps what follows the last slash or backslash: "dir\tool" gives "tool", while "dir/" leaves
// nothing and is refused.
std::optional<std::string> CutStartName(std::string_view afterSwitch) {
  const size_t cut = afterSwitch.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? afterSwitch : afterSwitch.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The name is later written onto the disk's volume: it must be one plain name there.
  if (!platform::PlainNameRefusal(name).empty()) return std::nullopt;
  return std::string(name);
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  bool decided = false;
  for (const std::string& argument : arguments) {
    const bool isSwitch = argument.size() >= kStartNameSwitch.size() &&
                          (argument.compare(0, 2, "/M") == 0 || argument.compare(0, 2, "/m") == 0);
    if (!isSwitch || decided) {
      line.notes.push_back(FormatText("argument ignored: %s", {argument}));
      continue;
    }
    // The first switch decides even if its name is then refused; later ones are only noted as
    // ignored.
    decided = true;
    line.startName = CutStartName(std::string_view(argument).substr(kStartNameSwitch.size()));
    if (!line.startName) line.notes.push_back(FormatText("starting file name refused: %s", {argument}));
  }
  return line;
}

// True means that exit was requested, not that the instance has ended. The query comes first so
// that only an instance giving the expected reply is told to exit.
bool EndRunningInstance(platform::SingleInstanceService& instances) {
  const auto reply = instances.Ask(kInstanceName, platform::InstanceRequest::Query);
  if (!reply || *reply != kInstanceReply) return false;
  instances.Ask(kInstanceName, platform::InstanceRequest::Exit);
  return true;
}

bool OnlyUserWrites(const fs::path& folder) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder fails the directory test below. Of
  // the user's own folders, mode 0755 passes and 0775 does not.
  if (folder.empty() || ::lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool CopyProgramSafely(const fs::path& from, const fs::path& to, std::string* error) {
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    if (error) *error = FormatText("cannot read %s", {from.string()});
    return false;
  }
  // Written beside the target, "tool" as ".tool.part", so that the rename stays on one file system
  // and replaces the target in one step.
  const fs::path temporary = to.parent_path() / ("." + to.filename().string() + ".part");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    if (error) *error = FormatText("cannot write %s", {temporary.string()});
    return false;
  }
  bool ok = true;
  char buffer[65536];
  while (ok && in) {
    in.read(buffer, sizeof buffer);
    std::streamsize n = in.gcount();
    const char* p = buffer;
    // write may take fewer bytes than asked, so the rest is offered again.
    while (ok && n > 0) {
      const ssize_t written = ::write(fd, p, static_cast<size_t>(n));
      if (written <= 0) {
        ok = false;
        break;
      }
      p += written;
      n -= written;
    }
  }
  if (in.bad()) ok = false;
  // The mode given to open does not apply to a leftover temporary file, so it is set again here;
  // the data is synced before the rename.
  ok = ok && ::fchmod(fd, 0700) == 0 && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failure.
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  if (ok) {
    fs::rename(temporary, to, ec);
    ok = !ec;
  }
  if (!ok) {
    fs::remove(temporary, ec);
    if (error) *error = FormatText("cannot copy the program to %s", {to.string()});
  }
  return ok;
}

namespace {

// Pauses only between tries; result.tries adds up over both folders.
bool CopyWithTries(const LauncherEnv& env, const fs::path& target, LaunchResult& result) {
  const auto copy = env.copy ? env.copy : CopyProgramSafely;
  for (int attempt = 0; attempt < kCopyTries; ++attempt) {
    if (attempt > 0) platform::GetClock().SleepMs(kCopyRetryMs);
    ++result.tries;
    std::string error;
    if (copy(env.ownPath, target, &error)) return true;
    if (env.log) env.log(error);
  }
  return false;
}

bool MakeUserFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  // Checked after the change because the folder may have existed already, as a link for example.
  return !ec && OnlyUserWrites(folder);
}

}  // namespace

LaunchResult Launch(const LauncherEnv& env) {
  LaunchResult result;
  const std::string startName = env.ownPath.filename().string();
  if (OnlyUserWrites(env.runtimeFolder)) {
    result.workingFolder = env.runtimeFolder;
    result.target = env.runtimeFolder / kCopyName;
    result.copied = CopyWithTries(env, result.target, result);
  } else if (env.log) {
    env.log(FormatText("runtime folder %s is not the user's alone", {env.runtimeFolder.string()}));
  }
  if (!result.copied) {
    const fs::path fallback = env.appDataFolder / kFallbackFolder;
    if (!env.appDataFolder.empty() && MakeUserFolder(fallback)) {
      result.workingFolder = fallback;
      result.target = fallback / kCopyName;
      result.copied = CopyWithTries(env, result.target, result);
    } else if (env.log) {
      env.log(FormatText("fallback folder %s cannot be made the user's alone", {fallback.string()}));
    }
  }
  if (!result.copied && env.log) env.log("the program could not be copied; starting the last target");
  // Empty only when neither folder was accepted. After failed copies the target is still set, so a
  // copy left there earlier can be started.
  if (result.target.empty()) return result;
  const std::vector<std::string> arguments{std::string(kStartNameSwitch) + startName};
  result.started = env.start && env.start(result.target, arguments, result.workingFolder);
  if (!result.started && env.log) env.log(FormatText("cannot start %s", {result.target.string()}));
  return result;
}

}  // namespace zql::zqlpwd
