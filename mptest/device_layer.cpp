/*
 * Finds disks by their INQUIRY answer, files them in a slot table and chooses the way a command
 * takes to its disk. EnumerateDevices closes the old handles, empties the table, sets the route
 * flags and then fills the slots by a walk over drive letters, ASPI addresses or driver
 * interfaces. The constructor gives the sender a function that ends in Route, which picks the hub,
 * the sender's own path or the maker's driver. The route flags are held twice, in the table and in
 * atomics that commands on worker threads can read. A handle has to be closed by the service that
 * opened it, which handlesFromDriver_ records.
 */
#include "mptest/device_layer.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "mptest/commands.h"
#include "platform/aspi.h"
#include "platform/bytes.h"
#include "platform/maker_driver.h"
#include "platform/storage.h"

namespace zql::mptest {

namespace {

namespace md = platform::maker_driver;

// The drive-letter walk: USB disks get letters from B on.
constexpr char kFirstLetter = 'B';
constexpr char kLastLetter = 'Z';
constexpr uint32_t kAspiTargets = 8;
// A packed address holds the target in its low byte and the adapter above it: adapter 1, target 3
// is 0x103.
constexpr uint32_t kAspiAdapterShift = 8;
// A set-up interface that never says "no more" ends the walk here.
constexpr uint32_t kMaxInterfaceMembers = 1024;

constexpr int kClass2000 = 2;
constexpr int kClassXp = 4;
constexpr int kClassNt6 = 5;

// The compare covers bytes 36 to 40, just past the standard 36 bytes of INQUIRY data, so
// kInquiryBytes has to be at least 41.
constexpr size_t kSignatureOffset = 36;
constexpr size_t kSignatureLength = 5;
// Every entry needs kSignatureLength characters, since the compare reads that many from it.
constexpr std::string_view kSignatures[] = {"VKDSK", "VMDSK", "VNDSK"};

// Commands the driver carries by control codes of their own.
constexpr uint8_t kOpRequestSense = 0x03;
constexpr uint8_t kOpVendor = 0xFF;
constexpr uint8_t kSubReadTag = 0x13;
constexpr uint8_t kSubWriteTag = 0x14;
constexpr size_t kTagByte = 2;

// Packs up to four characters, the first in the lowest byte, and leaves missing ones zero: "E:" is
// 0x45, 0x3A and gives 0x00003A45.
uint32_t DriveNameAddress(const std::string& name) {
  uint8_t bytes[4] = {};
  std::memcpy(bytes, name.data(), std::min<size_t>(name.size(), sizeof bytes));
  return GetLe32(bytes);
}

}  // namespace

// The registered function holds a plain pointer to this layer, so the layer must stay at its
// address for as long as the sender can call it.
DeviceLayer::DeviceLayer(drive::ScsiSender& sender) : sender_(sender) {
  sender_.SetOwnRoute([this](uint32_t handle, const drive::Cdb12& cdb, uint8_t* data, uint32_t length, int direction) {
    return Route(handle, cdb, data, length, direction);
  });
  InitDeviceLayer();
}

// The sender is held by reference and used here, so it has to outlive the layer. Taking the route
// out keeps it from calling into a destroyed object.
DeviceLayer::~DeviceLayer() {
  ShutdownDeviceLayer();
  sender_.SetOwnRoute(nullptr);
}

// The table's flag and the atomic are set together so that they cannot drift apart; Route reads
// only the atomic.
void DeviceLayer::SetDriveLetterFlag(bool on) {
  table_.driveLetterFlag = on;
  routeDriveLetter_.store(on);
}

// Empties the slots without closing anything, so CloseAllHandles has to run first or open handles
// would be lost.
void DeviceLayer::ResetSlots() {
  table_.handles.fill(std::nullopt);
  table_.addresses.fill(std::nullopt);
  table_.driveNames.fill(std::string());
  table_.deviceCount = 0;
}

void DeviceLayer::InitDeviceLayer() {
  // This has to come before the table is replaced: the handles and the realHandlesFlag that
  // CloseAllHandles goes by are both in it.
  CloseAllHandles();
  ResetSlots();
  // A fresh table also resets the flags, the hub port count and cobFlag, which ResetSlots leaves
  // alone. EnumerateDevices uses only ResetSlots, so cobFlag survives a new enumeration.
  table_ = TestDeviceTable{};
  SetDriveLetterFlag(false);
  SetHubRouting(false);
  sender_.UnloadAspiLibrary();
  sender_.ForgetAllDiskAnswers();
  systemClass_ = platform::GetWindowsClass();
  ntFamily_ = systemClass_ == kClass2000 || systemClass_ == kClassXp || systemClass_ == kClassNt6;
}

void DeviceLayer::ShutdownDeviceLayer() {
  CloseAllHandles();
  // CloseAllHandles returns early in ASPI mode and leaves the addresses in place, so the slots are
  // emptied here too.
  table_.handles.fill(std::nullopt);
  sender_.UnloadAspiLibrary();
}

void DeviceLayer::CloseHandle(uint32_t handle) {
  // The system may give the same handle number to a disk opened later, which must not inherit the
  // answers remembered for this one.
  sender_.ForgetDiskAnswers(handle);
  if (handlesFromDriver_) {
    platform::MakerDriver().Close(handle);
  } else {
    platform::Storage().CloseHandle(handle);
  }
}

void DeviceLayer::CloseAllHandles() {
  if (!table_.realHandlesFlag) return;
  for (DeviceHandle& handle : table_.handles) {
    if (handle) CloseHandle(*handle);
    handle.reset();
  }
}

void DeviceLayer::CloseDeviceHandles(uint8_t slot) {
  // kAllSlots is 255, beyond the table, so it is tested before the range check that would turn it
  // away.
  if (slot == kAllSlots) {
    CloseAllHandles();
    table_.handles.fill(std::nullopt);
    return;
  }
  if (slot >= kDeviceSlots || !table_.handles[slot]) return;
  if (table_.realHandlesFlag) CloseHandle(*table_.handles[slot]);
  table_.handles[slot].reset();
}

// Slots fill from 0 without gaps, so deviceCount is also the index of the next free one. On false
// the handle still belongs to the caller, who has to close it if it is real.
bool DeviceLayer::File(uint32_t handle, std::string driveName, uint32_t address) {
  if (table_.deviceCount >= kDeviceSlots) return false;
  const size_t slot = table_.deviceCount++;
  table_.handles[slot] = handle;
  table_.driveNames[slot] = std::move(driveName);
  table_.addresses[slot] = address;
  return true;
}

uint8_t DeviceLayer::EnumerateDevices(uint8_t transportMode) {
  // The old handles go first, while realHandlesFlag and handlesFromDriver_ still tell how they
  // were opened. Changing either flag earlier could leave them open or hand them to the wrong
  // service.
  CloseAllHandles();
  ResetSlots();
  sender_.ForgetAllDiskAnswers();
  SetDriveLetterFlag(transportMode == kDriveLetterTransport);
  table_.driverFlag = false;
  handlesFromDriver_ = false;
  if (transportMode == kDriveLetterTransport) {
    EnumerateDisks();
  } else if (transportMode == kDriverTransport) {
    table_.driverFlag = true;
    table_.realHandlesFlag = true;
    handlesFromDriver_ = true;
    sender_.SetDriveLetterMode(true);
    EnumerateDriverInterfaces();
  } else {
    // Any other mode runs no walk: the table stays empty and the count returned is 0.
    table_.realHandlesFlag = true;
    sender_.SetDriveLetterMode(true);
  }
  return table_.deviceCount;
}

void DeviceLayer::EnumerateDisks() {
  if (ntFamily_) {
    table_.realHandlesFlag = true;
    sender_.SetDriveLetterMode(true);
    platform::StorageService& storage = platform::Storage();
    for (char letter = kFirstLetter; letter <= kLastLetter; ++letter) {
      if (storage.GetDriveType(letter) != platform::DriveType::Removable) continue;
      const platform::Handle handle = storage.OpenVolume(platform::VolumePath(letter));
      if (handle == platform::kInvalidHandle) continue;
      const std::string name = std::string(1, letter) + ":";
      // A handle that is not filed, because the signature differs or all 16 slots are taken, has
      // no owner after this step and is closed at once.
      if (!CheckInquirySignature(handle) || !File(handle, name, DriveNameAddress(name))) CloseHandle(handle);
    }
    return;
  }
  // ASPI addresses are no handles: nothing is closed, and address 0 goes out as its stand-in.
  table_.realHandlesFlag = false;
  // CheckInquirySignature sends through the sender, so the address mode and the library are set up
  // before the loops begin.
  sender_.SetDriveLetterMode(false);
  LoadAspi();
  const uint32_t adapters = sender_.AspiAdapterCount();
  for (uint32_t adapter = 0; adapter < adapters; ++adapter) {
    for (uint32_t target = 0; target < kAspiTargets; ++target) {
      const uint32_t address = adapter << kAspiAdapterShift | target;
      if (CheckInquirySignature(address)) File(address, std::string(), address);
    }
  }
}

void DeviceLayer::EnumerateDriverInterfaces() {
  platform::MakerDriverService& driver = platform::MakerDriver();
  const std::string_view interfaceClass = platform::kMakerDriverInterfaceClass;
  for (uint32_t index = 0; index < kMaxInterfaceMembers; ++index) {
    const uint32_t result = driver.EnumerateInterface(interfaceClass, index);
    if (result == platform::kErrorNoMoreItems) return;
    // Another error skips just this index, so one bad member does not hide those after it.
    if (result != platform::kEnumSuccess) continue;
    const std::optional<std::string> path = driver.InterfacePath(interfaceClass, index);
    const platform::Handle handle = path ? driver.Open(*path) : platform::kInvalidHandle;
    // A member that cannot be opened ends the walk; the devices found so far stay.
    if (handle == platform::kInvalidHandle) return;
    if (!CheckInquirySignature(handle) || !File(handle, std::string(), handle)) CloseHandle(handle);
  }
}

DeviceHandle DeviceLayer::GetPortHandle(uint8_t slot) {
  if (slot >= kDeviceSlots || !table_.handles[slot]) return std::nullopt;
  const uint32_t handle = *table_.handles[slot];
  // Each run gives the disk a fresh start: one that hung in an earlier run may answer again.
  sender_.ForgetDiskAnswers(handle);
  const DeviceHandle out = !table_.realHandlesFlag && handle == 0 ? drive::kAspiAddressZero : handle;
  // The link can be used unchecked because the handle holds a value here. Neither command's result
  // is passed on: the handle is returned even if the disk is not ready, and the caller has to find
  // that out from its own commands.
  if (!CmdTestUnitReady(*Link(out))) {
    uint8_t sense[kSenseBytes] = {};
    CmdRequestSense(*Link(out), sense);
  }
  return out;
}

std::optional<std::string> DeviceLayer::ReopenDriveHandle(uint8_t slot) {
  if (!table_.driveLetterFlag || !ntFamily_ || slot >= kDeviceSlots || table_.driveNames[slot].empty()) {
    return std::nullopt;
  }
  if (table_.handles[slot]) CloseHandle(*table_.handles[slot]);
  table_.handles[slot].reset();
  const std::string name = table_.driveNames[slot];
  const platform::Handle handle = platform::Storage().OpenVolume(platform::VolumePath(name[0]));
  if (handle == platform::kInvalidHandle) {
    // Without a name the slot fails the first check of this method, so later calls return at once
    // instead of trying the letter again.
    table_.driveNames[slot].clear();
    return std::nullopt;
  }
  table_.handles[slot] = handle;
  return name;
}

bool DeviceLayer::SendScsiCommand(DeviceHandle handle, const drive::Cdb12& cdb, void* data, uint32_t length,
                                  int direction) {
  if (!handle) return false;
  return sender_.Send(*handle, cdb, data, length, direction) != 0;
}

bool DeviceLayer::CheckInquirySignature(DeviceHandle handle) {
  auto link = Link(handle);
  if (!link) return false;
  uint8_t inquiry[kInquiryBytes] = {};
  // A disk that does not answer INQUIRY counts as foreign.
  if (!CmdInquiry(*link, inquiry, kInquiryBytes)) return false;
  return std::any_of(std::begin(kSignatures), std::end(kSignatures), [&](std::string_view signature) {
    return std::memcmp(inquiry + kSignatureOffset, signature.data(), kSignatureLength) == 0;
  });
}

uint32_t DeviceLayer::LoadAspi() { return sender_.LoadAspiLibrary(); }

std::optional<drive::DiskLink> DeviceLayer::Link(DeviceHandle handle) const {
  if (!handle) return std::nullopt;
  return drive::DiskLink(sender_, *handle);
}

// Reads from a copy, since slots are overwritten while others still wait to be moved. With from[0]
// = 1 and from[1] = 0 two slots change places. With 1 in both, slot 0 gets the device, the second
// claim is turned away by `taken` and slot 1 stays empty; old slot 0, which nobody claimed, is
// closed in the last loop. One device in two slots would have its handle closed twice.
void DeviceLayer::ArrangeSlots(const std::array<std::optional<uint8_t>, kDeviceSlots>& from) {
  const TestDeviceTable before = table_;
  std::array<bool, kDeviceSlots> taken{};
  for (size_t slot = 0; slot < kDeviceSlots; ++slot) {
    table_.handles[slot].reset();
    table_.driveNames[slot].clear();
    table_.addresses[slot].reset();
    const std::optional<uint8_t> source = from[slot];
    if (!source || *source >= kDeviceSlots || taken[*source]) continue;
    taken[*source] = true;
    table_.handles[slot] = before.handles[*source];
    table_.driveNames[slot] = before.driveNames[*source];
    table_.addresses[slot] = before.addresses[*source];
  }
  for (size_t slot = 0; slot < kDeviceSlots; ++slot) {
    if (!taken[slot] && before.handles[slot] && table_.realHandlesFlag) CloseHandle(*before.handles[slot]);
  }
}

void DeviceLayer::SetHubRoute(HubRoute route) { hubRoute_ = std::move(route); }

void DeviceLayer::SetHubRouting(bool on) {
  table_.hubRoutingFlag = on;
  routeHub_.store(on);
}

// True or false is the final result of the command, while nullopt hands it back to the sender's
// own path. Hub routing is tested first and so overrides the transport mode.
std::optional<bool> DeviceLayer::Route(uint32_t handle, const drive::Cdb12& cdb, uint8_t* data, uint32_t length,
                                       int direction) {
  if (routeHub_.load()) return hubRoute_ ? hubRoute_(handle, cdb, data, length, direction) : false;
  // Drive letters: ASPI when it is loaded, else pass-through, both the sender's own.
  if (routeDriveLetter_.load()) return std::nullopt;
  return SendThroughDriver(handle, cdb, data, length, direction);
}

bool DeviceLayer::SendThroughDriver(uint32_t handle, const drive::Cdb12& cdb, uint8_t* data, uint32_t length,
                                    int direction) {
  platform::MakerDriverService& driver = platform::MakerDriver();
  uint32_t returned = 0;
  if (cdb[0] == kOpRequestSense && direction == drive::kDirIn && length >= 1) {
    // The driver returns a single byte, but the caller's sense buffer may be longer; clearing it
    // gives the rest a defined value.
    std::fill_n(data, length, uint8_t{0});
    return driver.Control(handle, md::kRequestSense, nullptr, 0, data, 1, &returned) && returned == 1;
  }
  if (cdb[0] == kOpVendor && cdb[1] == kSubReadTag && direction == drive::kDirIn && length >= 1) {
    return driver.Control(handle, md::kReadTag, nullptr, 0, data, 1, &returned) && returned == 1;
  }
  if (cdb[0] == kOpVendor && cdb[1] == kSubWriteTag) {
    const uint8_t tag = cdb[kTagByte];
    return driver.Control(handle, md::kWriteTag, &tag, 1, nullptr, 0, &returned);
  }
  const bool out = direction == drive::kDirOut && length != 0;
  const bool in = direction == drive::kDirIn && length != 0;
  // Data going out follows the header in the same record, so a 512-byte write needs kHeaderSize +
  // 512 bytes. A read sends the header alone and receives straight into the caller's buffer.
  std::vector<uint8_t> record(md::kHeaderSize + (out ? length : 0), 0);
  // A command without data gets direction 0, whatever direction the caller passed.
  PutLe32(record.data() + md::kDirection, length == 0 ? 0 : static_cast<uint32_t>(direction));
  PutLe32(record.data() + md::kLength, length);
  std::memcpy(record.data() + md::kCdb, cdb.data(), md::kCdbLength);
  if (out) std::memcpy(record.data() + md::kHeaderSize, data, length);
  if (!driver.Control(handle, md::kScsiCommand, record.data(), static_cast<uint32_t>(record.size()), in ? data : nullptr,
                      in ? length : 0, &returned)) {
    return false;
  }
  // A data-in command that brought fewer bytes than asked for did not do what its caller needs.
  return !in || returned == length;
}

}  // namespace zql::mptest
