/*
 * Serves the files of a disk's volume as paths below the folder where it is mounted. Open turns a
 * letter into a block device name, looks for that disk's names in the mounts text, has the node
 * mounted through the caller's function when no mount is found, and hands out a FolderVolume on
 * the mount point. There, Resolve turns a name into a path without links, system calls work on
 * that path, and Errno turns their failures into results. FolderVolume keeps no descriptor open
 * between calls.
 */
#include "platform/linux/linux_volume_files.h"

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/linux/sysfs_disks.h"
#include "platform/text_format.h"

namespace zql::platform {

namespace {

namespace fs = std::filesystem;

// Reads to the end instead of asking for the size first, since files under /proc report a size of
// zero. A file that cannot be opened gives an empty text, which callers cannot tell from an empty
// mount table.
std::string ReadMountsText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int VfatAttributes(int fd, bool set, uint32_t* attributes) {
  return ::ioctl(fd, set ? FAT_IOCTL_SET_ATTRIBUTES : FAT_IOCTL_GET_ATTRIBUTES, attributes);
}

// Sorts errno values into codes a caller can act on: ENOTEMPTY from rmdir, for one, becomes
// NotEmpty. Values not listed, such as EACCES or EIO, stay Failed, with the system's own text
// after `what`.
VolumeFileResult Errno(const std::string& what, int error) {
  VolumeFileCode code = VolumeFileCode::Failed;
  if (error == ENOENT) code = VolumeFileCode::NotFound;
  if (error == ENOTDIR || error == EISDIR) code = VolumeFileCode::NotAFolder;
  if (error == ENOTEMPTY || error == EEXIST) code = VolumeFileCode::NotEmpty;
  if (error == ENOSPC) code = VolumeFileCode::Full;
  return VolumeFileError(code, FormatText("%s: %s", {what, std::strerror(error)}));
}

// A file descriptor closed when it goes.
class Fd {
 public:
  // Takes over the descriptor. The -1 of a failed open may be passed in: the destructor skips it,
  // and callers test get() before use.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then it could belong to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class FolderVolume : public VolumeFiles {
 public:
  // An empty function is replaced by the vfat ioctls here, so the methods can call attributes_
  // without testing it.
  FolderVolume(fs::path root, std::function<int(int, bool, uint32_t*)> attributes)
      : root_(std::move(root)), attributes_(attributes ? std::move(attributes) : VfatAttributes) {}

 protected:
  // Appends to `entries` in the order the directory gives, without clearing or sorting. An empty
  // name resolves to the root itself, so it lists the top of the volume.
  VolumeFileResult DoList(const VolumeFileName& folder, std::vector<VolumeFileEntry>* entries) override {
    fs::path path;
    if (auto r = Resolve(folder, &path); !r) return r;
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return Errno(Shown(folder), ec.value());
    for (const auto& entry : it) {
      VolumeFileEntry e;
      e.name = entry.path().filename().string();
      // symlink_status looks at the entry itself, not at what a link points to. An entry whose
      // status cannot be read is left out and the listing goes on.
      const auto status = entry.symlink_status(ec);
      if (ec || fs::is_symlink(status)) continue;  // a volume of ours holds none; never followed
      e.folder = fs::is_directory(status);
      if (!e.folder) e.size = entry.file_size(ec);
      e.hidden = IsHidden(entry.path(), e.folder);
      entries->push_back(std::move(e));
    }
    return {};
  }

  VolumeFileResult DoSize(const VolumeFileName& file, uint64_t* size) override {
    fs::path path;
    if (auto r = Resolve(file, &path); !r) return r;
    // Resolve lets a missing last name pass, so a file that is not there is first reported by this
    // lstat, as NotFound.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Errno(Shown(file), errno);
    if (!S_ISREG(st.st_mode)) return VolumeFileError(VolumeFileCode::NotAFolder, Shown(file) + ": not a file");
    *size = static_cast<uint64_t>(st.st_size);
    return {};
  }

  VolumeFileResult DoRead(const VolumeFileName& file, std::vector<uint8_t>* data) override {
    fs::path path;
    if (auto r = Resolve(file, &path); !r) return r;
    // O_NOFOLLOW checks the last name once more: if it became a link after Resolve looked, the
    // open fails.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Errno(Shown(file), errno);
    uint8_t chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno(Shown(file), errno);
      if (n == 0) break;
      // Chunks are added behind what `data` already holds. When a later read fails, the chunks
      // read so far stay in it.
      data->insert(data->end(), chunk, chunk + n);
    }
    return {};
  }

  VolumeFileResult DoWrite(const VolumeFileName& file, std::span<const uint8_t> data) override {
    fs::path path;
    if (auto r = Resolve(file, &path); !r) return r;
    // The file is created when missing, but its parent folder must exist. O_TRUNC empties an old
    // file before the first byte is written, so a failure further on leaves a shortened file, not
    // the former content.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return Errno(Shown(file), errno);
    size_t done = 0;
    // write may take less than it was offered. Of 10000 bytes with 4096 taken, the next round
    // offers the remaining 5904 from offset 4096.
    while (done < data.size()) {
      const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno(Shown(file), errno);
      done += static_cast<size_t>(n);
    }
    return {};
  }

  VolumeFileResult DoMakeFolder(const VolumeFileName& folder) override {
    fs::path path;
    if (auto r = Resolve(folder, &path); !r) return r;
    // EEXIST is let through because it does not tell a folder from a file. The lstat below
    // decides: an existing folder counts as success, anything else as NotAFolder.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Errno(Shown(folder), errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return VolumeFileError(VolumeFileCode::NotAFolder, Shown(folder) + ": a file of that name is there");
    }
    return {};
  }

  VolumeFileResult DoRemove(const VolumeFileName& name) override {
    fs::path path;
    if (auto r = Resolve(name, &path); !r) return r;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Errno(Shown(name), errno);
    // rmdir takes empty folders only, so a folder with content is refused and comes back as
    // NotEmpty; nothing is removed recursively.
    if ((S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) return Errno(Shown(name), errno);
    return {};
  }

  VolumeFileResult DoSetHidden(const VolumeFileName& name, bool hidden) override {
    fs::path path;
    if (auto r = Resolve(name, &path); !r) return r;
    // Read access is enough, as the attributes change through the ioctl and not through a write.
    // It also lets the same open serve folders, which cannot be opened for writing.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Errno(Shown(name), errno);
    uint32_t attributes = 0;
    if (attributes_(fd.get(), false, &attributes) != 0) {
      return Errno(Shown(name) + ": the volume keeps no FAT attributes", errno);
    }
    // The value read above is changed in one bit and written back whole, so the other attributes
    // survive: 0x21 becomes 0x23 when hidden and 0x21 again when shown.
    attributes = hidden ? (attributes | kFatAttributeHidden) : (attributes & ~kFatAttributeHidden);
    if (attributes_(fd.get(), true, &attributes) != 0) return Errno(Shown(name) + ": attributes not set", errno);
    return {};
  }

  VolumeFileResult DoFlush() override {
    // syncfs writes out the whole file system that holds the root, so it also covers files whose
    // descriptors DoWrite has already closed.
    Fd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::syncfs(fd.get()) != 0) return Errno(root_.string(), errno);
    return {};
  }

 private:
  // The path of a checked name under the root. No name on the way may be a link: a link could
  // lead out of the volume.
  VolumeFileResult Resolve(const VolumeFileName& name, fs::path* path) const {
    fs::path p = root_;
    for (size_t i = 0; i < name.size(); ++i) {
      p /= name[i];
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        // For the name {a, b}, a missing b still gives the path root/a/b, which DoWrite and
        // DoMakeFolder need to create it. A missing a ends in NotFound, because nothing could be
        // made below it.
        if (errno == ENOENT && i + 1 == name.size()) break;  // the last may be made
        return Errno(Shown(name), errno);
      }
      if (S_ISLNK(st.st_mode)) {
        return VolumeFileError(VolumeFileCode::BadName, Shown(name) + ": a link on the way is not followed");
      }
      // The last name may be a file or a folder; which of them is acceptable is left to the
      // calling method.
      if (i + 1 < name.size() && !S_ISDIR(st.st_mode)) {
        return VolumeFileError(VolumeFileCode::NotAFolder, Shown(name) + ": a name on the way is a file");
      }
    }
    *path = p;
    return {};
  }

  // A failed open or attribute query reads as not hidden, so a listing still works on a file
  // system without FAT attributes.
  bool IsHidden(const fs::path& path, bool folder) const {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    uint32_t attributes = 0;
    return fd.get() >= 0 && attributes_(fd.get(), false, &attributes) == 0 && (attributes & kFatAttributeHidden);
  }

  // Builds the name for messages: {A, B} gives \A\B and an empty name gives a single backslash.
  // The mount point does not appear in it.
  static std::string Shown(const VolumeFileName& name) {
    std::string text = "\\";
    for (size_t i = 0; i < name.size(); ++i) text += (i ? "\\" : "") + name[i];
    return text;
  }

  fs::path root_;
  std::function<int(int, bool, uint32_t*)> attributes_;
};

}  // namespace

std::unique_ptr<VolumeFiles> MakeFolderVolumeFiles(fs::path root, std::function<int(int, bool, uint32_t*)> fatAttributes) {
  return std::make_unique<FolderVolume>(std::move(root), std::move(fatAttributes));
}

// Only looks the mount up and never mounts, unlike Open. A letter without a disk and a disk
// without a mount both give an empty string.
std::string MountPointOfLetter(const LinuxVolumeFilesOptions& options, char letter) {
  const std::string block = options.blockOfLetter ? options.blockOfLetter(letter) : std::string();
  if (block.empty()) return {};
  const std::vector<std::string> points =
      linux_disks::MountPointsOf(linux_disks::ParseMounts(ReadMountsText(options.mountsFile)), options.devRoot,
                                 linux_disks::BlockNamesOfDisk(options.sysfsRoot, block));
  return points.empty() ? std::string() : points.front();
}

LinuxVolumeFilesService::LinuxVolumeFilesService(LinuxVolumeFilesOptions options) : options_(std::move(options)) {}

std::unique_ptr<VolumeFiles> LinuxVolumeFilesService::Open(char letter, std::string* error) {
  // `error` may be null; the reason is then dropped and the null result alone tells of the
  // failure.
  auto fail = [&](std::string why) -> std::unique_ptr<VolumeFiles> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  // An unset blockOfLetter is treated like a letter that has no disk.
  const std::string block = options_.blockOfLetter ? options_.blockOfLetter(letter) : std::string();
  if (block.empty()) return fail(FormatText("%c: no disk has this letter", {letter}));
  const std::vector<std::string> names = linux_disks::BlockNamesOfDisk(options_.sysfsRoot, block);
  const std::vector<std::string> points =
      linux_disks::MountPointsOf(linux_disks::ParseMounts(ReadMountsText(options_.mountsFile)), options_.devRoot, names);
  if (!points.empty()) return MakeFolderVolumeFiles(points.front(), options_.fatAttributes);
  // The volume is the first partition, or the whole disk when it has none.
  const fs::path node = options_.devRoot / (names.size() > 1 ? names[1] : block);
  if (!options_.mount) {
    return fail(FormatText("%c: %s is not mounted; mount it, then try again", {letter, node.string()}));
  }
  std::string why;
  const std::string point = options_.mount(node, &why);
  // An empty mount point is the only sign of failure looked at; `why` is used just for the
  // message.
  if (point.empty()) {
    return fail(FormatText("%c: %s is not mounted and could not be mounted: %s", {letter, node.string(), why}));
  }
  return MakeFolderVolumeFiles(point, options_.fatAttributes);
}

}  // namespace zql::platform
