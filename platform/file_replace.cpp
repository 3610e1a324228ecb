/*
 * Writes a file by way of a temporary sibling renamed over it, and clears away siblings whose
 * writer has died. ReplaceFile names the sibling with ReplacementName, which puts the process id
 * in it; ReplacementWriter reads that id back, so both must keep to one format.
 * RemoveStaleReplacements goes through a folder with ReplacementWriter and asks `alive` about the
 * id it finds. ReplaceFile's order matters: write, fsync, close, rename, then fsync of the folder.
 */
#include "platform/file_replace.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace zql::platform {

namespace {

constexpr const char* kReplacementSuffix = ".tmp";
constexpr size_t kMaxNumberDigits = 10;  // a process id or a sequence number

// write() may take fewer bytes than asked or be interrupted by a signal, so the loop carries on
// from `done`. A return of 0 counts as failure, since retrying it could loop for ever.
bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The rename is only kept across a power loss once the folder that records it is on the disk.
void SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::filesystem::path ReplacementName(const std::filesystem::path& path, long pid, unsigned sequence) {
  std::filesystem::path temp = path;
  temp += "." + std::to_string(pid) + "-" + std::to_string(sequence) + kReplacementSuffix;
  return temp;
}

std::optional<long> ReplacementWriter(const std::string& fileName) {
  const std::string_view name(fileName);
  if (!name.ends_with(kReplacementSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - std::string_view(kReplacementSuffix).size());
  // "<name>.<pid>-<n>": the pid and the number are digits only, and a name comes before them.
  const size_t dash = stem.rfind('-');
  // "a.ini.1234-7.tmp" has the stem "a.ini.1234-7": the dash is at 10 and the last dot before it
  // at 5, which gives pid "1234" and number "7". Dots in the file's own name do no harm.
  const size_t dot = stem.rfind('.', dash == std::string_view::npos ? 0 : dash);
  if (dash == std::string_view::npos || dot == std::string_view::npos || dot == 0 || dot > dash) return std::nullopt;
  const std::string_view pid = stem.substr(dot + 1, dash - dot - 1);
  const std::string_view number = stem.substr(dash + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= kMaxNumberDigits &&
           t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(pid) || !digits(number)) return std::nullopt;
  const long writer = std::stol(std::string(pid));
  if (writer <= 0) return std::nullopt;
  return writer;
}

bool ProcessIsAlive(long pid) {
  // kill() takes 0 and negative numbers as process groups, not as one process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests; a failure such as EPERM still means the process
  // exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::vector<std::filesystem::path> RemoveStaleReplacements(const std::filesystem::path& folder, ProcessAlive alive) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  const long self = static_cast<long>(::getpid());
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& file = it->path();
    const std::optional<long> writer = ReplacementWriter(file.filename().string());
    // This process's own files stay, because another thread may be between creating and renaming
    // one.
    if (!writer || *writer == self || alive(*writer)) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    if (std::filesystem::remove(file, kind)) removed.push_back(file);
  }
  return removed;
}

bool ReplaceFile(const std::filesystem::path& path, std::string_view bytes, bool ownerOnly) {
  // Unique per process and call: workers may replace different files of one folder at once.
  static std::atomic<unsigned> sequence{0};
  const std::filesystem::path temp = ReplacementName(path, static_cast<long>(::getpid()), sequence++);
  // O_EXCL makes the call fail when the name already exists, instead of writing into that file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // close() stands first so that the descriptor is released even when the write failed; its own
  // error also prevents the rename.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    std::remove(temp.c_str());
    return false;
  }
  SyncFolder(path.parent_path());
  return true;
}

}  // namespace zql::platform
