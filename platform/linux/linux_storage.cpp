#include "platform/linux/linux_storage.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "platform/bytes.h"
#include "platform/linux/sysfs_disks.h"
#include "platform/text_format.h"

namespace zql::platform {

namespace {

constexpr size_t kNoLetter = kDiskLetterCount;

size_t LetterIndex(char letter) {
  return (letter >= kFirstDiskLetter && letter <= kLastDiskLetter) ? static_cast<size_t>(letter - kFirstDiskLetter)
                                                                   : kNoLetter;
}

// START STOP UNIT with the load/eject bit and the start bit clear: eject the medium.
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr size_t kStartStopCdbLength = 6;
constexpr size_t kStartStopFlagsByte = 4;
constexpr uint8_t kLoadEject = 0x02;
constexpr uint32_t kEjectTimeoutSeconds = 4;

// Sends the pass-through request in `buffer` on an sg node; false when the header is refused or
// the request never reached the device.
bool RunPassThrough(int fd, uint8_t* buffer, uint32_t inSize, uint32_t outSize) {
  std::array<uint8_t, kSgSenseSize> sense{};
  sg_io_hdr_t io{};
  if (!FillSgIo(buffer, inSize, outSize, sense, io)) return false;
  // No retry on EINTR: the command may have run, and a vendor command (an erase) must not run twice.
  if (ioctl(fd, SG_IO, &io) < 0) return false;
  buffer[spt::kScsiStatus] = SgIoResultStatus(io);
  return true;
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DescribeDisk(const std::string& blockName, const std::string& portPath, const std::string& serial,
                         const std::filesystem::path& devRoot, const std::string& sgName) {
  std::string line = FormatText("%s, USB port %s", {blockName, portPath});
  if (!serial.empty()) line += FormatText(", serial %s", {serial});
  line += sgName.empty() ? std::string(", no SCSI generic node (is the sg driver loaded?)")
                         : FormatText(", %s", {(devRoot / sgName).string()});
  return line;
}

}  // namespace

// An open sg node; the descriptor is closed when the last user lets go, so that a handle closed
// while another thread's command is still running does not pull the node from under it.
struct LinuxStorage::OpenDisk {
  OpenDisk(int f, std::string block) : fd(f), blockName(std::move(block)) {}
  ~OpenDisk() { ::close(fd); }
  OpenDisk(const OpenDisk&) = delete;
  OpenDisk& operator=(const OpenDisk&) = delete;
  const int fd;
  const std::string blockName;
};

LinuxStorage::LinuxStorage(LinuxStorageOptions options) : options_(std::move(options)) { Rescan(); }

LinuxStorage::~LinuxStorage() = default;

void LinuxStorage::Rescan() {
  std::vector<linux_disks::UsbDisk> found = linux_disks::FindUsbDisks(options_.sysfsRoot);
  std::lock_guard lock(mu_);
  for (auto& disk : letters_) disk.present = false;
  unlettered_.clear();
  for (auto& usb : found) {
    Disk disk;
    // The unit number keeps the slots of one card reader apart; the serial keeps apart two disks
    // plugged one after the other into the same port.
    disk.identity = usb.portPath + '\n' + usb.serial + '\n' + usb.lun;
    disk.portPath = std::move(usb.portPath);
    disk.serial = std::move(usb.serial);
    disk.blockName = std::move(usb.blockName);
    disk.sgName = std::move(usb.sgName);
    disk.present = true;
    auto known = std::find_if(letters_.begin(), letters_.end(),
                              [&](const Disk& d) { return !d.present && d.identity == disk.identity; });
    if (known != letters_.end()) {
      *known = std::move(disk);
    } else if (letters_.size() < kDiskLetterCount) {
      letters_.push_back(std::move(disk));
    } else {
      unlettered_.push_back(std::move(disk));
    }
  }
}

uint32_t LinuxStorage::LogicalDrives() {
  Rescan();
  std::lock_guard lock(mu_);
  uint32_t mask = 0;
  for (size_t i = 0; i < letters_.size(); ++i) {
    if (letters_[i].present) mask |= 1u << (kFirstDiskLetter - 'A' + i);
  }
  return mask;
}

DriveType LinuxStorage::GetDriveType(char letter) {
  std::lock_guard lock(mu_);
  size_t index = LetterIndex(letter);
  return index < letters_.size() && letters_[index].present ? DriveType::Removable : DriveType::NoRootDir;
}

Handle LinuxStorage::OpenVolume(std::string_view path) {
  size_t index = LetterIndex(VolumeLetterFromPath(path));
  if (index == kNoLetter) return kInvalidHandle;
  // Look again: the disk behind the letter may have gone, and its sg node gone to another disk.
  Rescan();
  std::string blockName, sgName;
  {
    std::lock_guard lock(mu_);
    if (index >= letters_.size() || !letters_[index].present) return kInvalidHandle;
    blockName = letters_[index].blockName;
    sgName = letters_[index].sgName;
  }
  if (sgName.empty()) return kInvalidHandle;
  const std::string node = (options_.devRoot / sgName).string();
  int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kInvalidHandle;
  auto disk = std::make_shared<OpenDisk>(fd, std::move(blockName));

  std::lock_guard lock(mu_);
  while (nextHandle_ == 0 || nextHandle_ == kInvalidHandle || handles_.count(nextHandle_) != 0) ++nextHandle_;
  Handle handle = nextHandle_++;
  handles_.emplace(handle, std::move(disk));
  return handle;
}

bool LinuxStorage::CloseHandle(Handle handle) {
  std::shared_ptr<OpenDisk> disk;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return false;
    disk = std::move(it->second);
    handles_.erase(it);
  }
  return true;  // the descriptor closes with the last reference, outside the lock
}

std::shared_ptr<LinuxStorage::OpenDisk> LinuxStorage::Find(Handle handle) const {
  std::lock_guard lock(mu_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second;
}

bool LinuxStorage::ScsiPassThrough(Handle handle, uint8_t* buffer, uint32_t inSize, uint32_t outSize) {
  auto disk = Find(handle);
  return disk && RunPassThrough(disk->fd, buffer, inSize, outSize);
}

std::vector<std::string> LinuxStorage::MountPointsOf(const std::string& blockName) const {
  return linux_disks::MountPointsOf(linux_disks::ParseMounts(ReadWholeFile(options_.mountsFile)), options_.devRoot,
                                    linux_disks::BlockNamesOfDisk(options_.sysfsRoot, blockName));
}

bool LinuxStorage::LockVolume(Handle handle) {
  auto disk = Find(handle);
  return disk && MountPointsOf(disk->blockName).empty();
}

bool LinuxStorage::DismountVolume(Handle handle) {
  auto disk = Find(handle);
  if (!disk) return false;
  std::vector<std::string> points = MountPointsOf(disk->blockName);
  bool all = true;
  // Last mounted first, so that a mount on top of another goes before the one beneath.
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if (::umount2(it->c_str(), MNT_DETACH) != 0) all = false;
  }
  return all;
}

bool LinuxStorage::EjectMedia(Handle handle) {
  auto disk = Find(handle);
  if (!disk) return false;
  std::array<uint8_t, spt::kHeaderSize> request{};
  PutLe16(&request[spt::kLength], spt::kHeaderSize);
  request[spt::kCdbLength] = kStartStopCdbLength;
  PutLe32(&request[spt::kTimeOut], kEjectTimeoutSeconds);
  request[spt::kCdb] = kStartStopUnit;
  request[spt::kCdb + kStartStopFlagsByte] = kLoadEject;
  return RunPassThrough(disk->fd, request.data(), spt::kHeaderSize, spt::kHeaderSize) &&
         request[spt::kScsiStatus] == 0;
}

std::string LinuxStorage::PortPathOfLetter(char letter) const {
  std::lock_guard lock(mu_);
  size_t index = LetterIndex(letter);
  return index < letters_.size() ? letters_[index].portPath : std::string();
}

std::string LinuxStorage::Describe() const {
  std::lock_guard lock(mu_);
  std::string text;
  auto addLine = [&text](const std::string& line) { text += (text.empty() ? "" : "\n") + line; };
  for (size_t i = 0; i < letters_.size(); ++i) {
    const Disk& d = letters_[i];
    if (!d.present) continue;
    addLine(FormatText("%c: ", {static_cast<char>(kFirstDiskLetter + i)}) +
            DescribeDisk(d.blockName, d.portPath, d.serial, options_.devRoot, d.sgName));
  }
  for (const Disk& d : unlettered_) {
    addLine(DescribeDisk(d.blockName, d.portPath, d.serial, options_.devRoot, d.sgName) + ": no drive letter left");
  }
  return text.empty() ? std::string("no removable USB disk found") : text;
}

std::shared_ptr<StorageService> MakeLinuxStorage(const LinuxStorageOptions& options) {
  return std::make_shared<LinuxStorage>(options);
}

std::string DescribeLinuxStorage(const StorageService& service) {
  auto backend = dynamic_cast<const LinuxStorage*>(&service);
  return backend ? backend->Describe() : std::string("storage is not served by the Linux backend");
}

}  // namespace zql::platform
