// The storage service on the real disks of this machine: USB disks found in sysfs get drive
// letters B..Z by the port they sit in, a volume handle is an open /dev/sgN held exclusively, and
// the pass-through request goes out as SG_IO.
#pragma once
#include <scsi/sg.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  // How a device node is opened (tests stand in for the kernel's refusals); ::open when empty.
  std::function<int(const std::string& path, int flags)> openNode;
  // How SG_IO is issued (tests stand in for the device); ioctl when empty.
  std::function<int(int fd, sg_io_hdr_t& io)> sgIo;
  // Where the backend's own log lines go; standard error when empty.
  std::function<void(const std::string& line)> log;
  // Production: the sg node and the block node held exclusively, a mounted disk refused. Oem: the
  // sg node opened read-write and shared, the block node not held, a mounted disk opened too.
  StorageOpenMode openMode = StorageOpenMode::Production;
  // The first letter a disk gets (the OEM programs' machines have C: and count disks from D:).
  char firstLetter = 'B';
  // How a mount is undone (tests stand in for the kernel); umount2 when empty.
  std::function<int(const char* mountPoint, int flags)> umount;
  // Oem mode: undoes a mount for a user without the right to (udisks2's Unmount over D-Bus);
  // false with the reason. Unset: such a mount is not undone.
  std::function<bool(const std::filesystem::path& node, const std::string& mountPoint, std::string* error)>
      unmountForUser;
};

// The group and the udev rule that give the production user access to the disks' nodes.
constexpr const char* kProductionGroup = "zqlprod";
constexpr const char* kUdevRuleFile = "59-zql-usb-disks.rules";

// Letter A is never handed out; B..Z are, one per disk, until they run out.
constexpr char kFirstDiskLetter = 'B';
constexpr char kLastDiskLetter = 'Z';
constexpr size_t kDiskLetterCount = kLastDiskLetter - kFirstDiskLetter + 1;

// Room for the sense data of one command. The kernel fetches the sense of a failed command
// itself, which clears it in the device: it is kept with the open disk and given back to the
// caller's next REQUEST SENSE, and to a request whose header asks for it.
constexpr size_t kSgSenseSize = 32;

// Fills `io` from the pass-through request in `buffer` (header at 0; `inSize` bytes are read by
// the request, up to `outSize` written back). The command block and the data area are used in
// place inside `buffer`; `sense` receives the sense data. Refuses (returns false) a header whose
// length field is not 44, whose command length is above 16, or whose data area does not fit in
// the sizes given.
bool FillSgIo(uint8_t* buffer, uint32_t inSize, uint32_t outSize, std::span<uint8_t> sense, sg_io_hdr_t& io);

// The status byte the caller finds in the header after SG_IO returned.
uint8_t SgIoResultStatus(const sg_io_hdr_t& io);

// Writes what came back from SG_IO into the request in `buffer` (as filled by FillSgIo): the
// status; for a command that moved fewer bytes than asked, the bytes moved in the length field
// and, unless the command failed already, spt::kStatusShortTransfer, except for a read whose
// length is an allocation length (INQUIRY, MODE SENSE, REQUEST SENSE, …): its shorter reply is
// the whole answer, so it keeps a good status and the rest of its data area is zeroed; and, when the header
// asks for sense data, up to that many bytes of `sense` at its sense offset, the length field
// then saying how many. `outSize` as for FillSgIo.
void ApplySgIoResult(const sg_io_hdr_t& io, std::span<const uint8_t> sense, uint8_t* buffer, uint32_t outSize);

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
  // Production mode: holds the disk for this program: its sg node and, where this user may open
  // it, its block node, both exclusively, until the last handle on the disk is closed. A mounted
  // disk, or one another program holds, is refused; OpenFailure says why. Oem mode: opens the sg
  // node read-write, shared, mounted or not.
  Handle OpenVolume(std::string_view path) override;
  // PhysicalDrive1 is letter B, 2 is C, and so on.
  char PhysicalDriveLetter(uint32_t number) override;
  std::string OpenFailure(char letter) override;
  bool CloseHandle(Handle handle) override;
  bool ScsiPassThrough(Handle handle, uint8_t* buffer, uint32_t inSize, uint32_t outSize) override;
  bool LockVolume(Handle handle) override;
  bool DismountVolume(Handle handle) override;
  bool EjectMedia(Handle handle) override;
  // Read from the letter's block node (shared, read only): none when the node does not open or
  // its sectors do not read, as while the disk has no medium.
  std::optional<VolumeInformation> GetVolumeInformation(char letter) override;
  // From the first mount point of the letter's disk (or of one of its partitions) in the mount
  // table that the system answers for.
  std::optional<uint64_t> FreeBytes(char letter) override;
  // Nothing is held by the lock: a live handle unlocks.
  bool UnlockVolume(Handle handle) override;
  // Letters of disks gone since they were given are free again, lowest first, for the next disks
  // in the order they are plugged; a port no longer keeps such a letter.
  bool ForgetDriveLetters() override;
  // Production mode: the lock fails while a partition of the disk is mounted, and the dismount
  // detaches every mount. Oem mode: the lock holds nothing, and the dismount unmounts every mount
  // of the disk, failing on one kept busy or one this user may not undo (through unmountForUser
  // when it is set); the log names the mount.

  // The block node name ("sdb") of the disk a letter was given to while it is present; empty
  // otherwise.
  std::string BlockNameOfLetter(char letter) const;
  // The USB port path ("1-2.3") of the disk a letter was given to, also while it is unplugged;
  // empty for a letter never given.
  std::string PortPathOfLetter(char letter) const;
  // One line per disk found at the last look, or "no removable USB disk found".
  std::string Describe() const;

 private:
  struct Disk {
    std::string location;   // port path and unit: a letter belongs to where a disk sits
    std::string portPath;
    std::string serial;
    std::string blockName;  // sdb
    std::string sgName;     // sg2; empty when the disk has no SCSI generic node
    std::string scsiName;   // 4:0:0:0: this plugging of the disk, whatever names it was given
    bool present = false;
    uint64_t lastSeen = 0;  // the look that last found a disk here
  };
  struct OpenDisk;

  void Rescan();
  size_t LetterIndexOf(char letter) const;
  size_t LetterCount() const;
  bool UnmountForOem(const std::string& blockName, const std::string& point);
  std::shared_ptr<OpenDisk> Find(Handle handle) const;
  std::vector<std::string> MountPointsOf(const std::string& blockName) const;
  // Opens the disk's nodes; on failure the operator's reason goes to `failure`.
  std::shared_ptr<OpenDisk> Open(const Disk& disk, char letter, std::string& failure);
  int OpenNode(const std::string& path, int flags) const;
  void Log(const std::string& line) const;
  bool RunRequest(OpenDisk& disk, uint8_t* buffer, uint32_t inSize, uint32_t outSize) const;
  // SG_IO, sent again when a signal cut it short and the command does the same a second time.
  int Issue(const OpenDisk& disk, sg_io_hdr_t& io) const;
  // Whether a transfer above `limit` bytes can go out as several commands over its blocks.
  static bool SplitsIntoPieces(const sg_io_hdr_t& io, uint32_t limit);
  int IssueInPieces(const OpenDisk& disk, sg_io_hdr_t& io) const;

  const LinuxStorageOptions options_;
  mutable std::mutex mu_;
  // By SCSI device: one open of a disk at a time, since a second would be refused as busy.
  std::map<std::string, std::shared_ptr<std::mutex>> openings_;
  std::vector<Disk> letters_;      // index 0 is letter B
  std::vector<Disk> unlettered_;   // present, but B..Z all held by present disks
  uint64_t looks_ = 0;
  std::array<std::string, kDiskLetterCount> failures_;
  // By SCSI device: the handles of one disk share its hold; a disk plugged again is another device
  // even when the kernel gives it the same node names.
  std::map<std::string, std::weak_ptr<OpenDisk>> openDisks_;
  std::map<Handle, std::shared_ptr<OpenDisk>> handles_;
  Handle nextHandle_ = 1;
};

std::shared_ptr<StorageService> MakeLinuxStorage(const LinuxStorageOptions& options = {});

// What the Linux backend found, for a start-up message; says so when `service` is another backend.
std::string DescribeLinuxStorage(const StorageService& service);

}  // namespace zql::platform
