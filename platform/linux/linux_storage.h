// The storage service on the real disks of this machine: USB disks found in sysfs get sticky
// drive letters B..Z, a volume handle is an open /dev/sgN, and the pass-through request goes
// out as SG_IO.
#pragma once
#include <scsi/sg.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/storage.h"

namespace zql::platform {

struct LinuxStorageOptions {
  std::filesystem::path sysfsRoot = "/sys";
  std::filesystem::path devRoot = "/dev";
  std::filesystem::path mountsFile = "/proc/mounts";
};

// Letter A is never handed out; B..Z are, one per disk, until they run out.
constexpr char kFirstDiskLetter = 'B';
constexpr char kLastDiskLetter = 'Z';
constexpr size_t kDiskLetterCount = kLastDiskLetter - kFirstDiskLetter + 1;

// Room for the sense data of one command; the pass-through callers never ask for it back (a
// caller that needs it sends REQUEST SENSE), but the driver must have somewhere to put it.
constexpr size_t kSgSenseSize = 32;

// Fills `io` from the pass-through request in `buffer` (header at 0; `inSize` bytes are read by
// the request, up to `outSize` written back). The command block and the data area are used in
// place inside `buffer`; `sense` receives the sense data. Refuses (returns false) a header whose
// length field is not 44, whose command length is above 16, or whose data area does not fit in
// the sizes given.
bool FillSgIo(uint8_t* buffer, uint32_t inSize, uint32_t outSize, std::span<uint8_t> sense, sg_io_hdr_t& io);

// The status byte the caller finds in the header after SG_IO returned.
uint8_t SgIoResultStatus(const sg_io_hdr_t& io);

class LinuxStorage : public StorageService {
 public:
  explicit LinuxStorage(LinuxStorageOptions options);
  ~LinuxStorage() override;
  LinuxStorage(const LinuxStorage&) = delete;
  LinuxStorage& operator=(const LinuxStorage&) = delete;

  // Looks at sysfs again before answering: disks plugged or pulled since show up here.
  uint32_t LogicalDrives() override;
  // Answers from the last look.
  DriveType GetDriveType(char letter) override;
  Handle OpenVolume(std::string_view path) override;
  bool CloseHandle(Handle handle) override;
  bool ScsiPassThrough(Handle handle, uint8_t* buffer, uint32_t inSize, uint32_t outSize) override;
  bool LockVolume(Handle handle) override;
  bool DismountVolume(Handle handle) override;
  bool EjectMedia(Handle handle) override;

  // The USB port path ("1-2.3") of the disk a letter was given to, also while it is unplugged;
  // empty for a letter never given.
  std::string PortPathOfLetter(char letter) const;
  // One line per disk found at the last look, or "no removable USB disk found".
  std::string Describe() const;

 private:
  struct Disk {
    std::string identity;   // port path, serial and unit: what makes a re-plugged disk the same
    std::string portPath;
    std::string serial;
    std::string blockName;  // sdb
    std::string sgName;     // sg2; empty when the disk has no SCSI generic node
    bool present = false;
  };
  struct OpenDisk;

  void Rescan();
  std::shared_ptr<OpenDisk> Find(Handle handle) const;
  std::vector<std::string> MountPointsOf(const std::string& blockName) const;

  const LinuxStorageOptions options_;
  mutable std::mutex mu_;
  std::vector<Disk> letters_;      // index 0 is letter B
  std::vector<Disk> unlettered_;   // present, but B..Z were all taken
  std::map<Handle, std::shared_ptr<OpenDisk>> handles_;
  Handle nextHandle_ = 1;
};

std::shared_ptr<StorageService> MakeLinuxStorage(const LinuxStorageOptions& options = {});

// What the Linux backend found, for a start-up message; says so when `service` is another backend.
std::string DescribeLinuxStorage(const StorageService& service);

}  // namespace zql::platform
