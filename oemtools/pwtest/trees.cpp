/*
 * Copies a host folder tree onto a disk's volume, measures it, or compares it with what the volume
 * holds. Copying and measuring share one recursive walk, which measures when it has no volume;
 * comparing has a recursion of its own. Both list host folders through the same sorted listing and
 * carry the current place on the volume as a list of name parts, which grows and shrinks with the
 * depth. The first failure ends either walk, and files written before it stay on the volume.
 */
#include "oemtools/pwtest/trees.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/text_format.h"
#include "platform/volume_files.h"

namespace zql::pwtest {

namespace {

constexpr std::string_view kCopyFailure = "CopyFile() from %s to %s fail with error = %d\n";
// The error a failure of the host side carries when the system gave none.
constexpr int kHostError = -1;

// The name is kept apart from the path because it is both the sort key and the part added to the
// place on the volume.
struct HostEntry {
  std::filesystem::path path;
  std::string name;
  std::filesystem::file_type type = std::filesystem::file_type::none;
};

// The folder's entries in name order (so that a walk is the same each run); false when the folder
// cannot be read. Symlinks are reported as such, never followed.
bool ListHost(const std::filesystem::path& folder, std::vector<HostEntry>* entries) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    // Gives the type of the link itself, so a link counts as neither folder nor regular file. Both
    // walks therefore turn it down, and a link to a parent folder cannot make them run in circles.
    const auto status = entry.symlink_status(ec);
    if (ec) return false;
    entries->push_back({entry.path(), entry.path().filename().string(), status.type()});
  }
  std::sort(entries->begin(), entries->end(), [](const HostEntry& a, const HostEntry& b) { return a.name < b.name; });
  return true;
}

bool ReadHost(const std::filesystem::path& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Used for failure texts alone; the volume is given the parts. Letter D with SUB and B.BIN gives
// D:\SUB\B.BIN, and no parts give D: for the root.
std::string DiskPath(char letter, const platform::VolumeFileName& name) {
  std::string text(1, letter);
  text += ':';
  for (const auto& part : name) text += "\\" + part;
  return text;
}

class Walk {
 public:
  Walk(char letter, platform::VolumeFiles* volume, std::string* failure)
      : letter_(letter), volume_(volume), failure_(failure) {}

  // The place is shared by all levels of the recursion, so each name pushed is popped before the
  // result is looked at. A failure text is built deeper down, while the name is still in place.
  int64_t Copy(const std::filesystem::path& folder, platform::VolumeFileName& at) {
    std::vector<HostEntry> entries;
    if (!ListHost(folder, &entries)) return Fail(folder, at, kHostError);
    int64_t total = 0;
    for (const HostEntry& e : entries) {
      at.push_back(e.name);
      const int64_t n = One(e, at);
      at.pop_back();
      if (n < 0) return kTreeFailed;
      total += n;
    }
    return total;
  }

 private:
  // Returns what the entry adds to the total: sectors when measuring, 1 for a copied file, and for
  // a folder the sum of its contents, so the folder itself adds nothing.
  int64_t One(const HostEntry& e, platform::VolumeFileName& at) {
    using std::filesystem::file_type;
    if (e.type == file_type::directory) {
      // The folder has to exist on the volume before anything is written into it.
      if (volume_ != nullptr && !MakeFolder(at)) return Fail(e.path, at, code_);
      return Copy(e.path, at);
    }
    if (e.type != file_type::regular) return Fail(e.path, at, kHostError);
    std::vector<uint8_t> bytes;
    if (!ReadHost(e.path, &bytes)) return Fail(e.path, at, kHostError);
    // Rounds up: 3000 bytes give (3000 + 511) / 512 = 6 sectors, 512 bytes give 1 and an empty
    // file gives 0.
    if (volume_ == nullptr) return static_cast<int64_t>((bytes.size() + kSizeSectorBytes - 1) / kSizeSectorBytes);
    auto written = volume_->Write(at, bytes);
    // Runs only after a successful write, so the code reported below belongs to the step that
    // failed first.
    if (written) written = volume_->SetHidden(at, false);
    if (!written) return Fail(e.path, at, static_cast<int>(written.code));
    return 1;
  }

  // A folder that is already there is taken as it is.
  bool MakeFolder(const platform::VolumeFileName& at) {
    std::vector<platform::VolumeFileEntry> inside;
    // A successful listing serves as the test for an existing folder, which lets a second copy go
    // over the first.
    if (volume_->List(at, &inside)) return true;
    const auto made = volume_->MakeFolder(at);
    code_ = static_cast<int>(made.code);
    return static_cast<bool>(made);
  }

  // Returns the failure value so that callers can report and leave in one statement. Outer levels
  // pass that value on without calling this again, so the text keeps naming the innermost entry.
  int64_t Fail(const std::filesystem::path& from, const platform::VolumeFileName& to, int error) {
    if (failure_ != nullptr) *failure_ = FormatText(kCopyFailure, {from.string(), DiskPath(letter_, to), error});
    return kTreeFailed;
  }

  char letter_;
  platform::VolumeFiles* volume_;
  std::string* failure_;
  int code_ = 0;
};

// Looks only for what the host has: extra files on the volume go unnoticed, and an empty host
// subfolder counts as the same without the volume being asked.
bool SameTree(const std::filesystem::path& folder, platform::VolumeFiles& volume, platform::VolumeFileName& at) {
  std::vector<HostEntry> entries;
  if (!ListHost(folder, &entries)) return false;
  for (const HostEntry& e : entries) {
    at.push_back(e.name);
    bool same = false;
    if (e.type == std::filesystem::file_type::directory) {
      same = SameTree(e.path, volume, at);
    } else if (e.type == std::filesystem::file_type::regular) {
      std::vector<uint8_t> host, disk;
      uint64_t size = 0;
      // The sizes are compared first, so a file of another length is turned down without reading
      // it from the disk.
      same = ReadHost(e.path, &host) && volume.Size(at, &size) && size == host.size() && volume.Read(at, &disk) &&
             disk == host;
    }
    at.pop_back();
    if (!same) return false;
  }
  return true;
}

}  // namespace

int64_t CopyTreeToDisk(const std::filesystem::path& source, char letter, std::string* failure) {
  platform::VolumeFileName at;
  if (letter == 0) return Walk(0, nullptr, failure).Copy(source, at);
  std::string why;
  auto volume = platform::VolumeFileSystem().Open(letter, &why);
  if (!volume) {
    if (failure != nullptr) *failure = FormatText(kCopyFailure, {source.string(), DiskPath(letter, at), kHostError});
    return kTreeFailed;
  }
  // On failure the walk has already filled in the text, so nothing is added here.
  const int64_t copied = Walk(letter, volume.get(), failure).Copy(source, at);
  if (copied < 0) return kTreeFailed;
  // The count is returned only once the flush has succeeded; a failed flush fails the whole copy,
  // with the root as its target in the text.
  const auto flushed = volume->Flush();
  if (!flushed) {
    if (failure != nullptr) {
      *failure = FormatText(kCopyFailure, {source.string(), DiskPath(letter, at), static_cast<int>(flushed.code)});
    }
    return kTreeFailed;
  }
  return copied;
}

int CompareTrees(const std::filesystem::path& source, char letter) {
  std::vector<HostEntry> top;
  // The top folder is listed here as well because SameTree would call an empty tree equal.
  if (!ListHost(source, &top) || top.empty()) return 0;
  std::string why;
  auto volume = platform::VolumeFileSystem().Open(letter, &why);
  if (!volume) return 0;
  platform::VolumeFileName at;
  return SameTree(source, *volume, at) ? 1 : 0;
}

}  // namespace zql::pwtest
