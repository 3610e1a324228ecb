#include "platform/linux/linux_storage.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/bytes.h"
#include "platform/linux/sysfs_disks.h"
#include "platform/text_format.h"

namespace zql::platform {

namespace {

constexpr size_t kNoLetter = kDiskLetterCount;


// START STOP UNIT with the load/eject bit and the start bit clear: eject the medium.
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr size_t kStartStopCdbLength = 6;
constexpr size_t kStartStopFlagsByte = 4;
constexpr uint8_t kLoadEject = 0x02;
constexpr uint32_t kEjectTimeoutSeconds = 4;

constexpr uint8_t kRequestSense = 0x03;
constexpr uint32_t kBytesPerKb = 1024;

// READ(10) and WRITE(10): a block address and a block count, so that a transfer above the disk's
// limit goes out as several commands over consecutive blocks.
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr size_t kBlockAddressByte = 2;  // big-endian u32
constexpr size_t kBlockCountByte = 7;    // big-endian u16

// Commands that do the same when sent again: a signal that cut one short is no reason to fail it.
// A vendor command is not among them (it may have run, and an erase must not run twice); nor is
// REQUEST SENSE, whose first sending may have cleared what a second would read.
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kReadFormatCapacities = 0x23;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr int kInterruptedTries = 5;

bool SafeToSendAgain(uint8_t opcode) {
  switch (opcode) {
    case kTestUnitReady:
    case kInquiry:
    case kModeSense6:
    case kReadFormatCapacities:
    case kReadCapacity10:
    case kRead10:
    case kWrite10:
    case kModeSense10:
      return true;
    default:
      return false;
  }
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The largest transfer the disk's request queue takes (max_hw_sectors_kb), in bytes; 0 when
// sysfs does not say.
uint32_t TransferLimitOf(const std::filesystem::path& sysfsRoot, const std::string& blockName) {
  std::ifstream in(sysfsRoot / "block" / blockName / "queue/max_hw_sectors_kb");
  uint64_t kb = 0;
  if (!(in >> kb)) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(kb * kBytesPerKb, UINT32_MAX));
}

std::string DescribeDisk(const std::string& blockName, const std::string& portPath, const std::string& serial,
                         const std::filesystem::path& devRoot, const std::string& sgName) {
  std::string line = FormatText("%s, USB port %s", {blockName, portPath});
  if (!serial.empty()) line += FormatText(", serial %s", {serial});
  line += sgName.empty() ? std::string(", no SCSI generic node (is the sg driver loaded?)")
                         : FormatText(", %s", {(devRoot / sgName).string()});
  return line;
}

std::string JoinedMountPoints(const std::vector<std::string>& points) {
  std::string text;
  for (const auto& point : points) text += (text.empty() ? "" : ", ") + point;
  return text;
}

}  // namespace

// An open disk: its sg node, and its block node where this user may hold it. Every handle on the
// disk shares it, so that this program opens the nodes once and holds them exclusively; the
// descriptors close when the last user lets go, so that a handle closed while another thread's
// command is still running does not pull the node from under it.
struct LinuxStorage::OpenDisk {
  OpenDisk(int sg, int block, std::string name, uint32_t limit)
      : sgFd(sg), blockFd(block), blockName(std::move(name)), transferLimit(limit) {}
  ~OpenDisk() {
    ::close(sgFd);
    if (blockFd >= 0) ::close(blockFd);
  }
  OpenDisk(const OpenDisk&) = delete;
  OpenDisk& operator=(const OpenDisk&) = delete;
  const int sgFd;
  const int blockFd;  // -1: not held (no access to the block node)
  const std::string blockName;
  const uint32_t transferLimit;  // bytes; 0: unknown
  std::mutex senseMu;
  std::vector<uint8_t> keptSense;  // of the last command, when it had any
};

LinuxStorage::LinuxStorage(LinuxStorageOptions options) : options_(std::move(options)) { Rescan(); }

LinuxStorage::~LinuxStorage() = default;

int LinuxStorage::OpenNode(const std::string& path, int flags) const {
  return options_.openNode ? options_.openNode(path, flags) : ::open(path.c_str(), flags);
}

void LinuxStorage::Log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void LinuxStorage::Rescan() {
  std::vector<linux_disks::UsbDisk> found = linux_disks::FindUsbDisks(options_.sysfsRoot);
  std::lock_guard lock(mu_);
  ++looks_;
  for (auto& disk : letters_) disk.present = false;
  unlettered_.clear();
  std::vector<Disk> newcomers;
  for (auto& usb : found) {
    Disk disk;
    // A letter belongs to where a disk sits: every disk plugged into one port gets that port's
    // letter, and the units of a card reader keep theirs apart.
    disk.location = usb.portPath + '\n' + usb.lun;
    disk.portPath = std::move(usb.portPath);
    disk.serial = std::move(usb.serial);
    disk.blockName = std::move(usb.blockName);
    disk.sgName = std::move(usb.sgName);
    disk.scsiName = std::move(usb.scsiName);
    disk.present = true;
    disk.lastSeen = looks_;
    auto known = std::find_if(letters_.begin(), letters_.end(),
                              [&](const Disk& d) { return !d.present && d.location == disk.location; });
    if (known != letters_.end()) {
      *known = std::move(disk);
    } else {
      newcomers.push_back(std::move(disk));
    }
  }
  // New places take a letter never given first, then the letter of the place whose disk has been
  // gone longest: a letter is held only while its disk is there.
  for (auto& disk : newcomers) {
    // A forgotten letter (ForgetDriveLetters) first: it is lower than any never given.
    auto forgotten = std::find_if(letters_.begin(), letters_.end(),
                                  [](const Disk& d) { return !d.present && d.location.empty(); });
    if (forgotten != letters_.end()) {
      *forgotten = std::move(disk);
      continue;
    }
    if (letters_.size() < LetterCount()) {
      letters_.push_back(std::move(disk));
      continue;
    }
    auto freeLetter = letters_.end();
    for (auto it = letters_.begin(); it != letters_.end(); ++it) {
      if (!it->present && (freeLetter == letters_.end() || it->lastSeen < freeLetter->lastSeen)) freeLetter = it;
    }
    if (freeLetter != letters_.end()) {
      failures_[static_cast<size_t>(freeLetter - letters_.begin())].clear();
      *freeLetter = std::move(disk);
    } else {
      unlettered_.push_back(std::move(disk));
    }
  }
  std::erase_if(openDisks_, [](const auto& entry) { return entry.second.expired(); });
  // An opening nobody is in: the next open of that disk makes it again.
  std::erase_if(openings_, [](const auto& entry) { return entry.second.use_count() == 1; });
}

bool LinuxStorage::ForgetDriveLetters() {
  Rescan();
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < letters_.size(); ++i) {
    if (letters_[i].present) continue;
    letters_[i] = Disk{};
    failures_[i].clear();
  }
  while (!letters_.empty() && !letters_.back().present) letters_.pop_back();
  return true;
}

size_t LinuxStorage::LetterIndexOf(char letter) const {
  return (letter >= options_.firstLetter && letter <= kLastDiskLetter)
             ? static_cast<size_t>(letter - options_.firstLetter)
             : kNoLetter;
}

size_t LinuxStorage::LetterCount() const {
  return options_.firstLetter >= kFirstDiskLetter && options_.firstLetter <= kLastDiskLetter
             ? static_cast<size_t>(kLastDiskLetter - options_.firstLetter + 1)
             : 0;
}

uint32_t LinuxStorage::LogicalDrives() {
  Rescan();
  std::lock_guard lock(mu_);
  uint32_t mask = 0;
  for (size_t i = 0; i < letters_.size(); ++i) {
    if (letters_[i].present) mask |= 1u << (options_.firstLetter - 'A' + i);
  }
  return mask;
}

DriveType LinuxStorage::GetDriveType(char letter) {
  std::lock_guard lock(mu_);
  size_t index = LetterIndexOf(letter);
  return index < letters_.size() && letters_[index].present ? DriveType::Removable : DriveType::NoRootDir;
}

std::shared_ptr<LinuxStorage::OpenDisk> LinuxStorage::Open(const Disk& disk, char letter, std::string& failure) {
  const std::string where = FormatText("Disk %c: (USB port %s)", {letter, disk.portPath});
  if (disk.sgName.empty()) {
    failure = FormatText("%s: %s has no SCSI generic node; load the sg driver (modprobe sg)", {where, disk.blockName});
    return nullptr;
  }
  const bool production = options_.openMode == StorageOpenMode::Production;
  // The program does not take a disk from under a file system the operator mounted.
  std::vector<std::string> mounted = production ? MountPointsOf(disk.blockName) : std::vector<std::string>{};
  if (!mounted.empty()) {
    failure = FormatText("%s: %s is mounted on %s; unmount it before the run",
                         {where, disk.blockName, JoinedMountPoints(mounted)});
    return nullptr;
  }
  const std::string sgNode = (options_.devRoot / disk.sgName).string();
  // Exclusive in production: no other program sends commands to the disk while this one holds it.
  const int sg = OpenNode(sgNode, O_RDWR | O_NONBLOCK | O_CLOEXEC | (production ? O_EXCL : 0));
  if (sg < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      failure = FormatText(
          "%s: cannot open %s: %s. Install the udev rule %s and add this user to the group %s, then log in "
          "again (station set-up in the README)",
          {where, sgNode, std::strerror(error), kUdevRuleFile, kProductionGroup});
    } else if (error == EBUSY) {
      failure = FormatText("%s: %s is in use by another program (%s)", {where, sgNode, std::strerror(error)});
    } else {
      failure = FormatText("%s: cannot open %s: %s", {where, sgNode, std::strerror(error)});
    }
    return nullptr;
  }
  // An OEM tool shares the disk with the user's file system and programs: it holds nothing.
  if (!production) {
    return std::make_shared<OpenDisk>(sg, -1, disk.blockName, TransferLimitOf(options_.sysfsRoot, disk.blockName));
  }
  // The block node held exclusively keeps the disk from being mounted or opened exclusively by
  // anybody else while it is ours; a user without access to it runs on the sg node alone.
  const std::string blockNode = (options_.devRoot / disk.blockName).string();
  const int block = OpenNode(blockNode, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_EXCL);
  if (block < 0 && errno == EBUSY) {
    const int error = errno;
    ::close(sg);
    mounted = MountPointsOf(disk.blockName);
    failure = mounted.empty()
                  ? FormatText("%s: %s is held by another program (%s)", {where, blockNode, std::strerror(error)})
                  : FormatText("%s: %s is mounted on %s; unmount it before the run",
                               {where, disk.blockName, JoinedMountPoints(mounted)});
    return nullptr;
  }
  return std::make_shared<OpenDisk>(sg, block, disk.blockName, TransferLimitOf(options_.sysfsRoot, disk.blockName));
}

char LinuxStorage::PhysicalDriveLetter(uint32_t number) {
  return number >= 1 && number <= LetterCount() ? static_cast<char>(options_.firstLetter + number - 1) : 0;
}

Handle LinuxStorage::OpenVolume(std::string_view path) {
  const char letter = LetterOfStoragePath(*this, path);
  size_t index = LetterIndexOf(letter);
  if (index == kNoLetter) return kInvalidHandle;
  // Look again: the disk behind the letter may have gone, and its sg node gone to another disk.
  Rescan();
  Disk disk;
  std::shared_ptr<std::mutex> diskOpening;
  {
    std::lock_guard lock(mu_);
    if (index >= letters_.size() || !letters_[index].present) {
      failures_[index].clear();
      return kInvalidHandle;
    }
    disk = letters_[index];
    auto& slot = openings_[disk.scsiName];
    if (!slot) slot = std::make_shared<std::mutex>();
    diskOpening = slot;
  }
  // One open of a disk at a time (a second would be refused as busy), but a disk slow to open
  // (the kernel reads a slow stick's capacity before its block node opens) holds only itself.
  std::lock_guard opening(*diskOpening);
  std::shared_ptr<OpenDisk> open;
  {
    std::lock_guard lock(mu_);
    if (auto it = openDisks_.find(disk.scsiName); it != openDisks_.end()) open = it->second.lock();
  }
  if (!open) {
    std::string failure;
    open = Open(disk, letter, failure);
    if (!open) {
      Log(failure);
      std::lock_guard lock(mu_);
      failures_[index] = std::move(failure);
      return kInvalidHandle;
    }
  }

  std::lock_guard lock(mu_);
  failures_[index].clear();
  openDisks_[disk.scsiName] = open;
  while (nextHandle_ == 0 || nextHandle_ == kInvalidHandle || handles_.count(nextHandle_) != 0) ++nextHandle_;
  Handle handle = nextHandle_++;
  handles_.emplace(handle, std::move(open));
  return handle;
}

std::string LinuxStorage::OpenFailure(char letter) {
  std::lock_guard lock(mu_);
  const size_t index = LetterIndexOf(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
  return index == kNoLetter ? std::string() : failures_[index];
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
  return true;  // the descriptors close with the last reference, outside the lock
}

std::shared_ptr<LinuxStorage::OpenDisk> LinuxStorage::Find(Handle handle) const {
  std::lock_guard lock(mu_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second;
}

// Sends the pass-through request in `buffer`; false when the header is refused, the transfer is
// larger than the disk takes, or the request never reached the device.
bool LinuxStorage::RunRequest(OpenDisk& disk, uint8_t* buffer, uint32_t inSize, uint32_t outSize) const {
  std::array<uint8_t, kSgSenseSize> sense{};
  sg_io_hdr_t io{};
  if (!FillSgIo(buffer, inSize, outSize, sense, io)) return false;
  const uint8_t opcode = buffer[spt::kCdb];
  const bool tooLarge = disk.transferLimit != 0 && io.dxfer_len > disk.transferLimit;
  if (tooLarge && !SplitsIntoPieces(io, disk.transferLimit)) {
    // The kernel would refuse it without saying why; the reason goes to the log instead.
    Log(FormatText("%s: command %02X not sent: its transfer of %u bytes is above the disk's limit of %u bytes "
                   "(max_hw_sectors_kb)",
                   {disk.blockName, opcode, io.dxfer_len, disk.transferLimit}));
    return false;
  }
  std::lock_guard senseLock(disk.senseMu);
  if (opcode == kRequestSense && io.cmd_len != 0 && !disk.keptSense.empty() &&
      io.dxfer_direction == SG_DXFER_FROM_DEV) {
    // The kernel fetched this sense already, which cleared it in the device: asking the device
    // again would read "no sense".
    const size_t length = std::min<size_t>(disk.keptSense.size(), io.dxfer_len);
    std::fill_n(static_cast<uint8_t*>(io.dxferp), io.dxfer_len, uint8_t{0});
    std::copy_n(disk.keptSense.begin(), length, static_cast<uint8_t*>(io.dxferp));
    disk.keptSense.clear();
    buffer[spt::kScsiStatus] = 0;
    return true;
  }
  const int done = tooLarge ? IssueInPieces(disk, io) : Issue(disk, io);
  if (done < 0) return false;
  const size_t senseLength = std::min<size_t>(io.sb_len_wr, sense.size());
  disk.keptSense.assign(sense.begin(), sense.begin() + static_cast<ptrdiff_t>(senseLength));
  ApplySgIoResult(io, sense, buffer, outSize);
  return true;
}

int LinuxStorage::Issue(const OpenDisk& disk, sg_io_hdr_t& io) const {
  for (int tries = 1;; ++tries) {
    const int done = options_.sgIo ? options_.sgIo(disk.sgFd, io) : ::ioctl(disk.sgFd, SG_IO, &io);
    if (done >= 0 || errno != EINTR) return done;
    if (!SafeToSendAgain(io.cmdp[0]) || tries >= kInterruptedTries) {
      Log(FormatText("%s: command %02X interrupted by a signal; not sent again", {disk.blockName, io.cmdp[0]}));
      return done;
    }
  }
}

bool LinuxStorage::SplitsIntoPieces(const sg_io_hdr_t& io, uint32_t limit) {
  if (io.cmd_len <= kBlockCountByte + 1 || (io.cmdp[0] != kRead10 && io.cmdp[0] != kWrite10)) return false;
  const uint32_t blocks = GetBe16(io.cmdp + kBlockCountByte);
  // Only a transfer of whole blocks, each no larger than the limit, divides into commands.
  return blocks != 0 && io.dxfer_len % blocks == 0 && io.dxfer_len / blocks <= limit;
}

// Sends a READ(10) or WRITE(10) above the disk's limit as commands of as many whole blocks as the
// limit takes, in block order, stopping at the first that does not end well. What comes back in
// `io` is what the whole transfer would have said: the failing piece's status and sense, and as
// residue all the bytes not moved.
int LinuxStorage::IssueInPieces(const OpenDisk& disk, sg_io_hdr_t& io) const {
  const uint32_t blocks = GetBe16(io.cmdp + kBlockCountByte);
  const uint32_t blockSize = io.dxfer_len / blocks;
  const uint32_t perPiece = disk.transferLimit / blockSize;
  const uint32_t firstBlock = GetBe32(io.cmdp + kBlockAddressByte);
  std::array<uint8_t, spt::kCdbCapacity> cdb{};
  std::copy_n(io.cmdp, io.cmd_len, cdb.begin());
  uint32_t moved = 0;
  sg_io_hdr_t piece = io;
  for (uint32_t done = 0; done < blocks;) {
    const uint32_t count = std::min(perPiece, blocks - done);
    PutBe32(&cdb[kBlockAddressByte], firstBlock + done);
    PutBe16(&cdb[kBlockCountByte], static_cast<uint16_t>(count));
    piece = io;
    piece.cmdp = cdb.data();
    piece.dxferp = static_cast<uint8_t*>(io.dxferp) + moved;
    piece.dxfer_len = count * blockSize;
    if (Issue(disk, piece) < 0) return -1;
    const uint32_t pieceResidue = std::min<uint32_t>(static_cast<uint32_t>(std::max(piece.resid, 0)), piece.dxfer_len);
    moved += piece.dxfer_len - pieceResidue;
    done += count;
    if (SgIoResultStatus(piece) != 0 || pieceResidue != 0) break;
  }
  unsigned char* cmdp = io.cmdp;
  void* dxferp = io.dxferp;
  const unsigned int total = io.dxfer_len;
  io = piece;
  io.cmdp = cmdp;
  io.dxferp = dxferp;
  io.dxfer_len = total;
  io.resid = static_cast<int>(total - moved);
  return 0;
}

bool LinuxStorage::ScsiPassThrough(Handle handle, uint8_t* buffer, uint32_t inSize, uint32_t outSize) {
  auto disk = Find(handle);
  return disk && RunRequest(*disk, buffer, inSize, outSize);
}

std::vector<std::string> LinuxStorage::MountPointsOf(const std::string& blockName) const {
  return linux_disks::MountPointsOf(linux_disks::ParseMounts(ReadWholeFile(options_.mountsFile)), options_.devRoot,
                                    linux_disks::BlockNamesOfDisk(options_.sysfsRoot, blockName));
}

std::optional<uint64_t> LinuxStorage::FreeBytes(char letter) {
  const std::string blockName = BlockNameOfLetter(letter);
  if (blockName.empty()) return std::nullopt;
  for (const std::string& point : MountPointsOf(blockName)) {
    struct statvfs info {};
    if (::statvfs(point.c_str(), &info) == 0) return uint64_t{info.f_bavail} * info.f_frsize;
  }
  return std::nullopt;
}

bool LinuxStorage::LockVolume(Handle handle) {
  auto disk = Find(handle);
  if (options_.openMode == StorageOpenMode::Oem) return disk != nullptr;
  return disk && MountPointsOf(disk->blockName).empty();
}

// A mount undone, not detached: a file held open on it keeps it, and the dismount fails.
bool LinuxStorage::UnmountForOem(const std::string& blockName, const std::string& point) {
  const int done = options_.umount ? options_.umount(point.c_str(), 0) : ::umount2(point.c_str(), 0);
  if (done == 0) return true;
  const int error = errno;
  if (error == EBUSY) {
    Log(FormatText("%s: %s is busy: a program holds a file or folder on it", {blockName, point}));
    return false;
  }
  if (error == EPERM && options_.unmountForUser) {
    std::string node;
    for (const auto& entry : linux_disks::ParseMounts(ReadWholeFile(options_.mountsFile))) {
      if (entry.mountPoint == point) node = entry.source;
    }
    std::string why;
    if (options_.unmountForUser(node, point, &why)) return true;
    Log(FormatText("%s: cannot unmount %s: %s", {blockName, point, why}));
    return false;
  }
  Log(FormatText("%s: cannot unmount %s: %s", {blockName, point, std::strerror(error)}));
  return false;
}

bool LinuxStorage::DismountVolume(Handle handle) {
  auto disk = Find(handle);
  if (!disk) return false;
  std::vector<std::string> points = MountPointsOf(disk->blockName);
  if (options_.openMode == StorageOpenMode::Oem) {
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
      if (!UnmountForOem(disk->blockName, *it)) return false;
    }
    return true;
  }
  bool all = true;
  // Last mounted first, so that a mount on top of another goes before the one beneath.
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if (::umount2(it->c_str(), MNT_DETACH) == 0) continue;
    // Detaching needs CAP_SYS_ADMIN, which the production user does not have.
    Log(FormatText("%s: cannot unmount %s: %s", {disk->blockName, *it, std::strerror(errno)}));
    all = false;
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
  return RunRequest(*disk, request.data(), spt::kHeaderSize, spt::kHeaderSize) && request[spt::kScsiStatus] == 0;
}

std::optional<VolumeInformation> LinuxStorage::GetVolumeInformation(char letter) {
  const std::string blockName = BlockNameOfLetter(letter);
  if (blockName.empty()) return std::nullopt;
  const int fd = OpenNode((options_.devRoot / blockName).string(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto info = ReadVolumeInformation([fd](uint32_t lba, std::span<uint8_t, kBootSectorBytes> out) {
    const off_t at = static_cast<off_t>(lba) * kBootSectorBytes;
    return ::pread(fd, out.data(), out.size(), at) == static_cast<ssize_t>(out.size());
  });
  ::close(fd);
  return info;
}

bool LinuxStorage::UnlockVolume(Handle handle) { return Find(handle) != nullptr; }

std::string LinuxStorage::BlockNameOfLetter(char letter) const {
  std::lock_guard lock(mu_);
  const size_t index = LetterIndexOf(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
  return index < letters_.size() && letters_[index].present ? letters_[index].blockName : std::string();
}

std::string LinuxStorage::PortPathOfLetter(char letter) const {
  std::lock_guard lock(mu_);
  size_t index = LetterIndexOf(letter);
  return index < letters_.size() ? letters_[index].portPath : std::string();
}

std::string LinuxStorage::Describe() const {
  std::lock_guard lock(mu_);
  std::string text;
  auto addLine = [&text](const std::string& line) { text += (text.empty() ? "" : "\n") + line; };
  for (size_t i = 0; i < letters_.size(); ++i) {
    const Disk& d = letters_[i];
    if (!d.present) continue;
    addLine(FormatText("%c: ", {static_cast<char>(options_.firstLetter + i)}) +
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
