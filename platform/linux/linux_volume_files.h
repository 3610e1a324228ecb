// The volume-files service on this machine: a letter's volume is where the disk's partition is
// mounted. An unmounted volume is mounted through the desktop's disk service where one is wired
// in, else refused with the node named. Hidden is the FAT attribute, set with the vfat ioctl.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/volume_files.h"

namespace zql::platform {

struct LinuxVolumeFilesOptions {
  std::filesystem::path sysfsRoot = "/sys";
  std::filesystem::path devRoot = "/dev";
  std::filesystem::path mountsFile = "/proc/mounts";
  // The block node name ("sdb") of the disk behind a letter; empty for none.
  std::function<std::string(char letter)> blockOfLetter;
  // Mounts the node for this user (udisks2's Mount over D-Bus) and gives the mount point; empty
  // with the reason in `error` when it cannot. Unset: an unmounted volume is refused.
  std::function<std::string(const std::filesystem::path& node, std::string* error)> mount;
  // The FAT attribute byte of an open file or folder: get (set = false) or set; 0 or -1 with errno,
  // as the ioctl. Unset: the vfat ioctls.
  std::function<int(int fd, bool set, uint32_t* attributes)> fatAttributes;
};

constexpr uint32_t kFatAttributeHidden = 0x02;

class LinuxVolumeFilesService : public VolumeFilesService {
 public:
  explicit LinuxVolumeFilesService(LinuxVolumeFilesOptions options);
  std::unique_ptr<VolumeFiles> Open(char letter, std::string* error) override;

 private:
  const LinuxVolumeFilesOptions options_;
};

// Where the letter's volume is mounted (its first mount); empty when it is not.
std::string MountPointOfLetter(const LinuxVolumeFilesOptions& options, char letter);

// The files under `root` (a mounted volume), as the Linux service serves them.
std::unique_ptr<VolumeFiles> MakeFolderVolumeFiles(std::filesystem::path root,
                                                   std::function<int(int, bool, uint32_t*)> fatAttributes = {});

}  // namespace zql::platform
