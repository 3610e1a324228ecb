// Reading the machine's disks and mounts from sysfs and the mounts table (backend-internal).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zql::platform::linux_disks {

struct UsbDisk {
  std::string blockName;  // sdb
  std::string portPath;   // 1-2.3: bus, then the port at every hub on the way
  std::string serial;     // the USB serial number; empty when the device has none
  std::string lun;        // the SCSI unit on that USB device (a card reader has several)
  std::string sgName;     // sg2; empty when the sg driver gave it no node
  std::string scsiName;   // 4:0:0:0; new at every plug, since the kernel never reuses a host number
};

// Every whole disk under <sysfsRoot>/block whose device sits behind a USB device, in the
// kernel's naming order (sdb before sdc before sdaa).
std::vector<UsbDisk> FindUsbDisks(const std::filesystem::path& sysfsRoot);

// The disk itself and its partitions (sdb, sdb1, sdb2, ...).
std::vector<std::string> BlockNamesOfDisk(const std::filesystem::path& sysfsRoot, const std::string& disk);

struct MountEntry {
  std::string source;
  std::string mountPoint;
};

// Parses a mounts table ("source mount-point type options ..." per line, blanks in names
// written as \040); CRLF and LF lines.
std::vector<MountEntry> ParseMounts(std::string_view text);

// The mount points, in table order, whose source is one of `blockNames` under `devRoot`,
// directly or through a symbolic link (/dev/disk/by-label/...).
std::vector<std::string> MountPointsOf(const std::vector<MountEntry>& mounts, const std::filesystem::path& devRoot,
                                       const std::vector<std::string>& blockNames);

}  // namespace zql::platform::linux_disks
