// zql_disk_probe: the Linux storage backend against the USB disks of a real kernel, as the
// production program uses it: disks found in sysfs and lettered by port, volumes opened and held,
// commands through the one sender (and the pass-through where the status byte itself is shown).
// Built statically, so that it runs in a bare initramfs; scripts/vm-test runs it under QEMU.
//
//   zql_disk_probe check <disks> <replug port>   find the disks, exercise each, then follow one
//                                                 removal and a new disk in the same port
//   zql_disk_probe unprivileged <uid> <gid>       open the first disk as that user, without any
//                                                 supplementary group (the production group)
//   zql_disk_probe bridged <port> <tag> <chip>    the disk an emulated station's bridge shows at
//                                                 that port: the family's INQUIRY tag, its chip code
//                                                 through the vendor command, READ CAPACITY
//   zql_disk_probe short <port>                  a disk that answers short: MODE SENSE of 8 bytes
//                                                 gets the 4-byte header and its write-protect bit
//                                                 (the disk is write-protected), INQUIRY of 96 the
//                                                 standard 36 bytes, both done
//   zql_disk_probe pulled <port>                  the disk is pulled out at the vendor command
//                                                 FF 02: the command must fail and the disk leave
//   zql_disk_probe sockets <port>=<socket> ...    the hub walk on this machine's tree: the disk at
//                                                 each port gets that socket (1-16; "-": none)
//   zql_disk_probe named <port>=<socket> ...      the same with the sockets named by port path, as
//                                                 a station's configuration names them: each port
//                                                 given a number names that socket
//   zql_disk_probe relay <disks> [<uid> <gid>]    the OEM tools' road: the helper driver's core run
//                                                 in the program, its relay as SG_IO on the sg
//                                                 nodes opened read-write and shared (a mounted disk
//                                                 too); with a user given, that user must be refused
//
// Every line it prints starts with "probe: "; "probe: PASS" or "probe: FAIL ..." ends a run.
// "probe: REMOVE <port>" and "probe: PLUG <port>" ask whoever drives the machine to act.
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZqlHlpDr/helper_driver.h"
#include "drive/hub_walk.h"
#include "drive/scsi_sender.h"
#include "platform/driver_services.h"
#include "platform/bytes.h"
#include "platform/linux/linux_storage.h"
#include "platform/linux/usb_topology_linux.h"
#include "platform/storage.h"

namespace {

using namespace zql;
namespace spt = platform::spt;

constexpr int kWaitSeconds = 90;
constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kTestLba = 100;
constexpr size_t kSenseBytes = 18;
constexpr uint32_t kShortAsked = 16;
constexpr uint8_t kLongInquiry = 96;
constexpr uint32_t kInquiryStandard = 36;
constexpr uint8_t kModeSenseAsked = 192;
constexpr uint32_t kDataOffset = 48;

int g_failures = 0;

void Say(const std::string& line) {
  std::printf("probe: %s\n", line.c_str());
  std::fflush(stdout);
}

void Fail(const std::string& line) {
  ++g_failures;
  Say("FAIL " + line);
}

std::string Hex(uint32_t value, int digits = 2) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::vector<char> Letters(uint32_t mask) {
  std::vector<char> letters;
  for (char l = 'B'; l <= 'Z'; ++l) {
    if (mask & (1u << (l - 'A'))) letters.push_back(l);
  }
  return letters;
}

// Waits until `done` holds, looking every 100 ms; false after kWaitSeconds.
template <typename Done>
bool WaitFor(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A request with the status byte shown, as the pass-through gives it back.
struct RawResult {
  bool delivered = false;
  uint8_t status = 0;
  uint32_t moved = 0;
};

RawResult RawCommand(platform::Handle h, const std::vector<uint8_t>& cdb, uint32_t dataIn,
                     std::vector<uint8_t>* data = nullptr) {
  std::vector<uint8_t> buffer(kDataOffset + dataIn, 0);
  PutLe16(&buffer[spt::kLength], spt::kHeaderSize);
  buffer[spt::kCdbLength] = static_cast<uint8_t>(cdb.size());
  buffer[spt::kDataIn] = dataIn != 0 ? 1 : 0;
  PutLe32(&buffer[spt::kTransferLength], dataIn);
  PutLe32(&buffer[spt::kTimeOut], drive::kCommandTimeoutSeconds);
  PutLe32(&buffer[spt::kDataOffset], kDataOffset);
  std::copy(cdb.begin(), cdb.end(), buffer.begin() + spt::kCdb);
  RawResult r;
  r.delivered = platform::Storage().ScsiPassThrough(h, buffer.data(), spt::kHeaderSize,
                                                    static_cast<uint32_t>(buffer.size()));
  r.status = buffer[spt::kScsiStatus];
  r.moved = GetLe32(&buffer[spt::kTransferLength]);
  if (data) data->assign(buffer.begin() + kDataOffset, buffer.end());
  return r;
}

void ExerciseDisk(char letter, drive::DiskLink disk) {
  const platform::Handle h = disk.handle;
  const std::string d = std::string(1, letter) + ": ";
  // READ CAPACITY(10)
  uint8_t capacity[8] = {};
  if (!disk.Send({0x25}, capacity, sizeof capacity, drive::kDirIn)) {
    Fail(d + "READ CAPACITY failed");
    return;
  }
  const uint32_t lastLba = GetBe32(capacity);
  const uint32_t blockSize = GetBe32(capacity + 4);
  Say(d + "READ CAPACITY: last LBA " + std::to_string(lastLba) + ", " + std::to_string(blockSize) +
      "-byte blocks");
  if (blockSize != kBlockSize || lastLba <= kTestLba) Fail(d + "unexpected capacity");

  // WRITE(10) one block, READ(10) it back.
  std::vector<uint8_t> out(kBlockSize), in(kBlockSize, 0);
  for (uint32_t i = 0; i < kBlockSize; ++i) out[i] = static_cast<uint8_t>(letter * 31 + i * 7);
  drive::Cdb12 write10 = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1};
  drive::Cdb12 read10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 1};
  PutBe32(&write10[2], kTestLba);
  PutBe32(&read10[2], kTestLba);
  if (!disk.Send(write10, out.data(), kBlockSize, drive::kDirOut)) Fail(d + "WRITE(10) failed");
  if (!disk.Send(read10, in.data(), kBlockSize, drive::kDirIn)) Fail(d + "READ(10) failed");
  if (in == out) {
    Say(d + "WRITE(10) and READ(10) of LBA " + std::to_string(kTestLba) + ": the block read back is the one written");
  } else {
    Fail(d + "the block read back differs from the one written");
  }

  // A vendor command the device does not know: CHECK CONDITION, then its sense through the
  // sender's REQUEST SENSE, after the kernel has fetched it already.
  const RawResult vendor = RawCommand(h, {0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kBlockSize);
  uint8_t sense[kSenseBytes] = {};
  const bool senseRead = disk.Send({0x03, 0, 0, 0, kSenseBytes}, sense, kSenseBytes, drive::kDirIn);
  const uint8_t key = sense[2] & 0x0F;
  Say(d + "vendor command FF 01: status " + Hex(vendor.status) + (vendor.status == 0x02 ? " (CHECK CONDITION)" : "") +
      "; REQUEST SENSE: sense key " + Hex(key, 1) + (key == 5 ? " (ILLEGAL REQUEST)" : "") + ", ASC " +
      Hex(sense[12]) + "h, ASCQ " + Hex(sense[13]) + "h");
  if (!vendor.delivered || vendor.status != 0x02 || !senseRead || key != 5) Fail(d + "vendor command not refused as expected");

  // INQUIRY and MODE SENSE answer what they have: a shorter reply is the whole answer and passes,
  // and the library's callers read the length that came.
  uint8_t inquiry[kLongInquiry] = {};
  uint32_t inquiryCame = 0;
  const bool inquiryRead = disk.Receive({0x12, 0, 0, 0, kLongInquiry}, inquiry, kLongInquiry, inquiryCame) != 0;
  Say(d + "INQUIRY of " + std::to_string(kLongInquiry) + " bytes: " +
      (inquiryRead ? std::to_string(inquiryCame) + " came" : std::string("failed")));
  if (!inquiryRead || inquiryCame < kInquiryStandard) Fail(d + "INQUIRY with a shorter answer than asked failed");
  uint8_t modeHeader[kModeSenseAsked] = {};
  uint32_t modeCame = 0;
  const bool modeRead = disk.Receive({0x1A, 0, 0x3F, 0, kModeSenseAsked}, modeHeader, kModeSenseAsked, modeCame) != 0;
  Say(d + "MODE SENSE of " + std::to_string(kModeSenseAsked) + " bytes: " +
      (modeRead ? std::to_string(modeCame) + " came, write-protect bit " + std::to_string(modeHeader[2] >> 7)
                : std::string("failed")));
  if (!modeRead || modeCame < 4) Fail(d + "MODE SENSE not read");

  // A reply shorter than asked for reads as short, not as full: READ CAPACITY(10) has 8 bytes.
  const RawResult shortRead = RawCommand(h, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kShortAsked);
  Say(d + "READ CAPACITY into " + std::to_string(kShortAsked) + " bytes: status " + Hex(shortRead.status) + ", " +
      std::to_string(shortRead.moved) + " bytes moved");
  if (!shortRead.delivered || shortRead.status != spt::kStatusShortTransfer || shortRead.moved != sizeof capacity) {
    Fail(d + "a short reply was not reported as short");
  }
}

int Check(drive::ScsiSender& sender, int disks, const std::string& replugPort) {
  auto storage = std::make_shared<platform::LinuxStorage>(platform::LinuxStorageOptions{});
  platform::SetStorage(storage);
  Say("waiting for " + std::to_string(disks) + " USB disks");
  if (!WaitFor([&] { return std::popcount(storage->LogicalDrives()) >= disks; })) {
    Fail("found only: " + platform::DescribeLinuxStorage(*storage));
    return 1;
  }
  Say("found:");
  std::string text = platform::DescribeLinuxStorage(*storage);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    Say("  " + text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }

  std::vector<std::pair<char, platform::Handle>> open;
  for (char letter : Letters(storage->LogicalDrives())) {
    const platform::Handle h = storage->OpenVolume(platform::VolumePath(letter));
    if (h == platform::kInvalidHandle) {
      Fail(storage->OpenFailure(letter));
      continue;
    }
    open.emplace_back(letter, h);
    ExerciseDisk(letter, {sender, h});
  }
  if (open.empty()) return 1;

  // Held exclusively: a second program (here a second storage service) is refused the disk.
  {
    platform::LinuxStorage other(platform::LinuxStorageOptions{});
    other.LogicalDrives();
    const char letter = open.front().first;
    const platform::Handle h = other.OpenVolume(platform::VolumePath(letter));
    Say("second program opening " + std::string(1, letter) + ": " +
        (h == platform::kInvalidHandle ? other.OpenFailure(letter) : std::string("opened")));
    if (h != platform::kInvalidHandle) Fail("the disk was not held exclusively");
    // Its block node is claimed too, as a mount would need it: "B: sda, USB port ..." names it.
    const size_t at = text.find(std::string(1, letter) + ": ");
    const std::string block = "/dev/" + text.substr(at + 3, text.find(',', at) - at - 3);
    const int fd = ::open(block.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    const int error = errno;
    Say("exclusive open of " + block + " (as a mount makes): " + (fd < 0 ? std::strerror(error) : "opened"));
    if (fd >= 0) {
      ::close(fd);
      Fail("the block node was not held");
    }
  }

  // Above the disk's limit: a READ(10) goes out in pieces within it and reads what reads of the
  // pieces one by one give; a vendor command is refused before it is sent (the reason goes to
  // the log), and the disk is not given up for it.
  {
    const char letter = open.front().first;
    const platform::Handle h = open.front().second;
    const size_t at = text.find(std::string(1, letter) + ": ");
    const std::string block = text.substr(at + 3, text.find(',', at) - at - 3);
    uint32_t limitKb = 0;
    if (FILE* f = std::fopen(("/sys/block/" + block + "/queue/max_hw_sectors_kb").c_str(), "r")) {
      if (std::fscanf(f, "%u", &limitKb) != 1) limitKb = 0;
      std::fclose(f);
    }
    const uint32_t blocks = limitKb * 1024 / kBlockSize + 8;
    Say(std::string(1, letter) + ": the disk takes " + std::to_string(limitKb) + " KB at a time");
    if (limitKb == 0 || blocks > 0xFFFF) {
      Fail("no usable transfer limit in sysfs");
    } else {
      std::vector<uint8_t> read10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      PutBe16(&read10[7], static_cast<uint16_t>(blocks));
      const RawResult big = RawCommand(h, read10, blocks * kBlockSize);
      Say(std::string(1, letter) + ": READ(10) of " + std::to_string(blocks) + " blocks: " +
          (big.delivered ? "status " + Hex(big.status) + ", " + std::to_string(big.moved) + " bytes" : "refused"));
      if (!big.delivered || big.status != 0 || big.moved != blocks * kBlockSize) {
        Fail("a READ(10) above the disk's limit did not go out in pieces");
      }
      const RawResult vendor = RawCommand(h, {0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, blocks * kBlockSize);
      Say(std::string(1, letter) + ": vendor command of " + std::to_string(blocks * kBlockSize) + " bytes " +
          (vendor.delivered ? "sent" : "refused"));
      if (vendor.delivered) Fail("a vendor command above the disk's limit was sent");
      uint8_t capacity[8] = {};
      if (!sender.Send(h, {0x25}, capacity, sizeof capacity, drive::kDirIn) || !sender.DiskAnswers(h)) {
        Fail("the disk was given up after a refused command");
      }
    }
  }
  for (auto& [letter, h] : open) storage->CloseHandle(h);

  // Removal and a new disk in the same port.
  char replugLetter = 0;
  for (char letter : Letters(storage->LogicalDrives())) {
    if (storage->PortPathOfLetter(letter) == replugPort) replugLetter = letter;
  }
  if (replugLetter == 0) {
    Fail("no disk at port " + replugPort);
    return 1;
  }
  const uint32_t bit = 1u << (replugLetter - 'A');
  Say("REMOVE " + replugPort);
  if (!WaitFor([&] { return (storage->LogicalDrives() & bit) == 0; })) {
    Fail("the disk at " + replugPort + " was not seen to go");
    return 1;
  }
  Say("removal: " + std::string(1, replugLetter) + ": (USB port " + replugPort + ") is gone");
  Say("PLUG " + replugPort);
  if (!WaitFor([&] { return (storage->LogicalDrives() & bit) != 0; })) {
    Fail("no disk came back as " + std::string(1, replugLetter) + ": at " + replugPort + ": " +
         platform::DescribeLinuxStorage(*storage));
    return 1;
  }
  const platform::Handle h = storage->OpenVolume(platform::VolumePath(replugLetter));
  Say("arrival: " + std::string(1, replugLetter) + ": (USB port " + storage->PortPathOfLetter(replugLetter) +
      ") is the new disk's letter, the letter of its port");
  if (h == platform::kInvalidHandle) {
    Fail(storage->OpenFailure(replugLetter));
  } else {
    ExerciseDisk(replugLetter, {sender, h});
    storage->CloseHandle(h);
  }
  return g_failures == 0 ? 0 : 1;
}

int Unprivileged(uid_t uid, gid_t gid) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    Fail("cannot become uid " + std::to_string(uid) + ": " + std::strerror(errno));
    return 1;
  }
  auto storage = platform::MakeLinuxStorage();
  Say("running as uid " + std::to_string(::getuid()) + ", gid " + std::to_string(::getgid()));
  const std::vector<char> letters = Letters(storage->LogicalDrives());
  if (letters.empty()) {
    Fail("no disk found");
    return 1;
  }
  const platform::Handle h = storage->OpenVolume(platform::VolumePath(letters.front()));
  const std::string why = storage->OpenFailure(letters.front());
  Say("opening " + std::string(1, letters.front()) + ": " + (h == platform::kInvalidHandle ? why : "opened"));
  if (h != platform::kInvalidHandle || why.find("Permission denied") == std::string::npos ||
      why.find(platform::kUdevRuleFile) == std::string::npos) {
    Fail("no permission message");
    return 1;
  }
  return 0;
}

// One relayed request through the helper's device: the header as the older device library
// builds it, the data at 48.
struct RelayAnswer {
  bool done = false;
  std::vector<uint8_t> data;
  uint8_t scsiStatus = 0;
  uint32_t moved = 0;
};

RelayAnswer RelayDataIn(platform::DeviceHandle& helper, uint8_t index, const std::vector<uint8_t>& cdb,
                        uint32_t length) {
  std::vector<uint8_t> request(kDataOffset + length, 0);
  PutLe16(&request[spt::kLength], spt::kHeaderSize);
  request[spt::kLun] = index;
  request[spt::kCdbLength] = 12;
  request[spt::kDataIn] = 1;
  PutLe32(&request[spt::kTransferLength], length);
  PutLe32(&request[spt::kTimeOut], 2);
  PutLe32(&request[spt::kDataOffset], kDataOffset);
  std::copy(cdb.begin(), cdb.end(), request.begin() + spt::kCdb);
  uint32_t information = 0;
  const uint32_t status = helper.DeviceControl(hlpdr::code::kRelay, std::span(request.data(), spt::kHeaderSize),
                                               request, &information);
  RelayAnswer answer;
  answer.done = status == hlpdr::status::kSuccess;
  answer.scsiStatus = request[spt::kScsiStatus];
  answer.moved = GetLe32(&request[spt::kTransferLength]);
  answer.data.assign(request.begin() + kDataOffset, request.end());
  return answer;
}

// The older library's open result when the helper does not open for this user.
constexpr uint32_t kHelperDoesNotOpen = 0x80000007;
constexpr uint8_t kFirstPhysicalDriveIndex = 3;  // 1.03: 0 A:, 1 B:, 2 PhysicalDrive0
constexpr uint32_t kInquiryLength = 56;
constexpr uint32_t kCapacityLength = 8;

int Relay(int disks, std::optional<std::pair<uid_t, gid_t>> user) {
  if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0)) {
    Fail("cannot become uid " + std::to_string(user->first) + ": " + std::strerror(errno));
    return 1;
  }
  platform::LinuxStorageOptions options;
  options.openMode = platform::StorageOpenMode::Oem;
  auto storage = platform::MakeLinuxStorage(options);
  platform::SetStorage(storage);
  std::string disksFound = platform::DescribeLinuxStorage(*storage);
  std::replace(disksFound.begin(), disksFound.end(), '\n', ';');
  Say("relay as uid " + std::to_string(::getuid()) + ": " + disksFound);
  platform::InProcessDriverServices drivers(hlpdr::LoadHelperDriver, platform::UserReachesStorageDisks);
  drivers.CarryDriver(hlpdr::HelperDriverImage(hlpdr::HelperVersion::V103));
  uint32_t error = 0;
  auto helper = drivers.OpenDevice("\\\\.\\ZqlHlpDr", &error);
  if (user) {
    Say(helper ? std::string("the helper opened") : "the helper does not open (error " + std::to_string(error) +
                                                         "): the library's open gives 0x" + Hex(kHelperDoesNotOpen, 8));
    if (helper || error != platform::driver_error::kAccessDenied) Fail("a user without access reached the helper");
    return g_failures == 0 ? 0 : 1;
  }
  if (!helper) {
    Fail("the helper does not open (error " + std::to_string(error) + ")");
    return 1;
  }
  for (int n = 0; n < disks; ++n) {
    const auto index = static_cast<uint8_t>(kFirstPhysicalDriveIndex + n);
    const std::string name = "PhysicalDrive" + std::to_string(n + 1) + " (index " + std::to_string(index) + ")";
    RelayAnswer inquiry = RelayDataIn(*helper, index, {0x12, 0, 0, 0, kInquiryLength}, kInquiryLength);
    // A disk answers fewer INQUIRY bytes than asked, with a good status: the header says how many came.
    const bool inquiryDone = inquiry.done && inquiry.scsiStatus == 0 && inquiry.moved >= kInquiryStandard;
    if (!inquiryDone) {
      Fail(name + ": INQUIRY not answered (status " + Hex(inquiry.scsiStatus) + ")");
      continue;
    }
    std::string product(inquiry.data.begin() + 8, inquiry.data.begin() + 32);
    Say(name + ": INQUIRY " + std::to_string(inquiry.moved) + " bytes, \"" + product + "\"");
    RelayAnswer capacity = RelayDataIn(*helper, index, {0x25}, kCapacityLength);
    if (!capacity.done || capacity.scsiStatus != 0) {
      Fail(name + ": READ CAPACITY not answered (status " + Hex(capacity.scsiStatus) + ")");
      continue;
    }
    Say(name + ": READ CAPACITY " + std::to_string(GetBe32(capacity.data.data()) + uint64_t{1}) + " sectors of " +
        std::to_string(GetBe32(capacity.data.data() + 4)));
  }
  // Nothing beyond the disks, and never the system disk.
  for (uint8_t index : {uint8_t{2}, static_cast<uint8_t>(kFirstPhysicalDriveIndex + disks)}) {
    if (RelayDataIn(*helper, index, {0x12, 0, 0, 0, kInquiryLength}, kInquiryLength).done) {
      Fail("index " + std::to_string(index) + " reached a device");
    }
  }
  return g_failures == 0 ? 0 : 1;
}

}  // namespace

// The inquiry's controller tag, and the chip code of the vendor command FF 02.
constexpr size_t kInquiryTagOffset = 36;
constexpr size_t kChipInfoBytes = 16;

// The letter of the disk at `port`, once it is there; 0 after kWaitSeconds.
char LetterAt(platform::LinuxStorage& storage, const std::string& port) {
  char letter = 0;
  WaitFor([&] {
    for (char l : Letters(storage.LogicalDrives())) {
      if (storage.PortPathOfLetter(l) == port) letter = l;
    }
    return letter != 0;
  });
  return letter;
}

// The bridged disk at `port` on this machine's storage, opened; its handle is kInvalidHandle (a
// failure said) when it is not there.
struct BridgedOpen {
  std::shared_ptr<platform::LinuxStorage> storage;
  platform::Handle handle = platform::kInvalidHandle;
  std::string d;  // "X: ", the start of each line said of it
  char letter = 0;
};

BridgedOpen OpenBridged(const std::string& port) {
  BridgedOpen open;
  open.storage = std::make_shared<platform::LinuxStorage>(platform::LinuxStorageOptions{});
  platform::SetStorage(open.storage);
  Say("waiting for the bridged disk at " + port);
  const char letter = open.letter = LetterAt(*open.storage, port);
  if (letter == 0) {
    Fail("no disk at " + port + ": " + platform::DescribeLinuxStorage(*open.storage));
    return open;
  }
  open.d = std::string(1, letter) + ": ";
  open.handle = open.storage->OpenVolume(platform::VolumePath(letter));
  if (open.handle == platform::kInvalidHandle) Fail("the bridged disk does not open: " + open.storage->OpenFailure(letter));
  return open;
}

int Bridged(const std::string& port, const std::string& tag, uint8_t chip) {
  const BridgedOpen open = OpenBridged(port);
  const platform::Handle h = open.handle;
  const std::string& d = open.d;
  if (h == platform::kInvalidHandle) return 1;
  std::vector<uint8_t> data;
  const RawResult inquiry = RawCommand(h, {0x12, 0, 0, 0, kLongInquiry, 0}, kLongInquiry, &data);
  const std::string seen(data.begin() + kInquiryTagOffset, data.begin() + kInquiryTagOffset + tag.size());
  const std::string vendor(data.begin() + 8, data.begin() + 16);
  Say(d + "INQUIRY: status " + Hex(inquiry.status) + ", vendor [" + vendor + "], controller tag [" + seen + "]");
  if (!inquiry.delivered || inquiry.status != 0 || seen != tag) Fail(d + "not the family's INQUIRY");
  // The power-on unit attention goes with the first media command; TEST UNIT READY takes it.
  RawCommand(h, {0x00, 0, 0, 0, 0, 0}, 0);
  const RawResult info = RawCommand(h, {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kChipInfoBytes, &data);
  Say(d + "vendor command FF 02: status " + Hex(info.status) + ", chip code " + Hex(data[0]));
  if (!info.delivered || info.status != 0 || data[0] != chip) Fail(d + "the vendor command did not reach the controller");
  const RawResult capacity = RawCommand(h, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, &data);
  Say(d + "READ CAPACITY: status " + Hex(capacity.status) + ", last block " + std::to_string(GetBe32(data.data())));
  if (!capacity.delivered || capacity.status != 0) Fail(d + "no capacity");
  open.storage->CloseHandle(h);
  return g_failures == 0 ? 0 : 1;
}

int ShortAnswers(drive::ScsiSender& sender, const std::string& port) {
  const BridgedOpen open = OpenBridged(port);
  const platform::Handle h = open.handle;
  const std::string& d = open.d;
  if (h == platform::kInvalidHandle) return 1;
  RawCommand(h, {0x00, 0, 0, 0, 0, 0}, 0);
  // As the controller library reads them: what came is the answer.
  constexpr uint32_t kModeAsked = 8, kModeHeader = 4;
  constexpr size_t kModeFlags = 2;
  constexpr uint8_t kWriteProtectBit = 0x80;
  const drive::DiskLink disk(sender, h);
  uint8_t header[kModeAsked] = {};
  uint32_t modeCame = 0;
  const int modeRead = disk.Receive({0x1A, 0, 0x3F, 0, kModeAsked}, header, kModeAsked, modeCame);
  const bool writeProtect = modeCame > kModeFlags && (header[kModeFlags] & kWriteProtectBit) != 0;
  Say(d + "MODE SENSE of 8 bytes: " + (modeRead ? "done, " : "failed, ") + std::to_string(modeCame) +
      " came; write-protect bit " + (writeProtect ? "1" : "0"));
  if (!modeRead || modeCame != kModeHeader || !writeProtect) Fail(d + "the 4-byte mode header lost the write-protect bit");
  uint8_t inquiry[kLongInquiry] = {};
  uint32_t came = 0;
  const int read = disk.Receive({0x12, 0, 0, 0, kLongInquiry}, inquiry, kLongInquiry, came);
  Say(d + "INQUIRY of 96 bytes: " + (read ? "done, " : "failed, ") + std::to_string(came) + " came, vendor [" +
      std::string(inquiry + 8, inquiry + 16) + "]");
  if (!read || came != kInquiryStandard) Fail(d + "a 36-byte INQUIRY did not pass");
  open.storage->CloseHandle(h);
  return g_failures == 0 ? 0 : 1;
}

int Pulled(drive::ScsiSender& sender, const std::string& port) {
  const BridgedOpen open = OpenBridged(port);
  if (open.handle == platform::kInvalidHandle) return 1;
  uint8_t info[kChipInfoBytes] = {};
  const int sent = drive::DiskLink(sender, open.handle).Send({0xFF, 0x02}, info, sizeof info, drive::kDirIn);
  Say(open.d + "vendor command FF 02 with the disk pulled out at it: " + (sent ? "done" : "failed"));
  if (sent) Fail(open.d + "a command the disk never answered passed");
  const uint32_t bit = 1u << (open.letter - 'A');
  const bool left = WaitFor([&] { return (open.storage->LogicalDrives() & bit) == 0; });
  Say(open.d + (left ? "removed from " + port : "still at " + port));
  if (!left) Fail(open.d + "the pulled disk stays");
  open.storage->CloseHandle(open.handle);
  return g_failures == 0 ? 0 : 1;
}

// `expected`: port=socket pairs. `named`: the sockets are named by those pairs (the walk numbers
// nothing itself), as a station's configuration names them.
int Sockets(const std::vector<std::string>& expected, bool named) {
  auto storage = std::make_shared<platform::LinuxStorage>(platform::LinuxStorageOptions{});
  platform::SetStorage(storage);
  platform::SetUsbTopology(std::make_shared<platform::LinuxUsbTopology>(
      "/sys", [storage](char letter) { return storage->PortPathOfLetter(letter); }));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& pair : expected) {
    const size_t eq = pair.find('=');
    pairs.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
  }
  drive::HubWalk walk;
  if (named) {
    drive::SocketPorts names;
    for (const auto& [port, socket] : pairs) {
      const int number = std::atoi(socket.c_str());
      if (number >= 1 && static_cast<size_t>(number) <= names.size()) names[static_cast<size_t>(number - 1)] = port;
    }
    walk.NameSockets(names);
  }
  walk.WalkHubs();
  std::string sockets;
  for (const std::string& path : walk.State().sockets) sockets += (sockets.empty() ? "" : " ") + (path.empty() ? "-" : path);
  Say(std::string(named ? "sockets as named: " : "sockets by the hub tree: ") + sockets);
  for (const auto& [port, socket] : pairs) {
    const char letter = LetterAt(*storage, port);
    if (letter == 0) {
      Fail("no disk at " + port);
      continue;
    }
    const auto got = walk.TakePortForDisk(letter);
    const std::string shown = got ? std::to_string(*got + 1) : "-";
    Say(std::string(1, letter) + ": (USB port " + port + ") socket " + shown);
    if (shown != socket) Fail(port + " should be socket " + socket);
  }
  return g_failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // The probe's commands go through one sender, as the production program's do.
  drive::ScsiSender sender;
  int rc = 2;
  if (mode == "check" && argc == 4) {
    rc = Check(sender, std::atoi(argv[2]), argv[3]);
  } else if (mode == "unprivileged" && argc == 4) {
    rc = Unprivileged(static_cast<uid_t>(std::atoi(argv[2])), static_cast<gid_t>(std::atoi(argv[3])));
  } else if (mode == "bridged" && argc == 5) {
    rc = Bridged(argv[2], argv[3], static_cast<uint8_t>(std::strtoul(argv[4], nullptr, 16)));
  } else if (mode == "short" && argc == 3) {
    rc = ShortAnswers(sender, argv[2]);
  } else if (mode == "pulled" && argc == 3) {
    rc = Pulled(sender, argv[2]);
  } else if (mode == "sockets" && argc >= 3) {
    rc = Sockets(std::vector<std::string>(argv + 2, argv + argc), false);
  } else if (mode == "named" && argc >= 3) {
    rc = Sockets(std::vector<std::string>(argv + 2, argv + argc), true);
  } else if (mode == "relay" && argc == 3) {
    rc = Relay(std::atoi(argv[2]), std::nullopt);
  } else if (mode == "relay" && argc == 5) {
    rc = Relay(std::atoi(argv[2]),
               std::make_pair(static_cast<uid_t>(std::atoi(argv[3])), static_cast<gid_t>(std::atoi(argv[4]))));
  } else {
    std::fprintf(stderr,
                 "usage: zql_disk_probe check <disks> <replug port> | unprivileged <uid> <gid> | bridged <port> <tag> "
                 "<chip> | short <port> | pulled <port> | sockets|named <port>=<socket> ... | relay <disks> [<uid> <gid>]\n");
    return 2;
  }
  Say(rc == 0 ? "PASS" : "FAIL");
  return rc;
}
