/*
 * Keeps one process-wide list of opened devices and offers flat calls on them, each made under a
 * single lock. The first DevApiOpen scans and fills the list, further opens only raise a count,
 * and the DevApiClose that brings it back to zero destroys the devices. Calls that take a Device
 * pointer first look it up in the list and return 0 when it is not there. Log text collects in a
 * separate fixed buffer with its own lock, which outlives open and close.
 */
#include "oemtools/pwtest/dev_api.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "platform/os_probe.h"
#include "platform/storage.h"
#include "zqllib/builds.h"
#include "zqllib/volume.h"

namespace zql::pwtest {

namespace {

constexpr uint8_t kLockedBit = zqllib::status_flag::kLockedUpTo20;
constexpr char kPasswordPad = ' ';
constexpr size_t kFilterVendorProduct = 24;
static_assert(kFilterBytes == kFilterVendorProduct);

// The letter cell is a C string such as "E:"; only its first character changes, so the colon and
// the zero stay in place.
struct Slot {
  std::unique_ptr<Device> device;
  std::array<char, kLetterCellBytes> letter{kUnknownLetter, ':', '\0'};
};

// A plain lock: the program is single-threaded, and a wait that gave up would go on without it.
struct Interface {
  // Not recursive: a flat call that called another one while holding it would deadlock.
  std::mutex mu;
  int openCount = 0;
  std::array<Slot, kMaxDevices> slots;
  size_t count = 0;
  int osClass = 0;
  bool administrator = false;
};

Interface& Api() {
  static Interface api;
  return api;
}

// The log has its own lock: the library calls the sink while a flat call holds the interface's.
struct LogBuffer {
  std::mutex mu;
  std::array<char, kLogBufferBytes> bytes{};
  size_t used = 0;
  std::string secret;
};

LogBuffer& Logs() {
  static LogBuffer log;
  return log;
}

// Compares addresses without dereferencing the pointer, so one left over from before the last
// close can be passed in. The caller must hold the interface's lock.
Slot* SlotOf(Interface& api, const Device* device) {
  if (device == nullptr) return nullptr;
  for (size_t i = 0; i < api.count; ++i) {
    if (api.slots[i].device.get() == device) return &api.slots[i];
  }
  return nullptr;
}

bool IsVolumeLetter(char c) { return c >= 'A' && c <= 'Z'; }

void LookUpLetter(Slot& slot) {
  std::string drive;
  if (slot.device->FindDriveLetter(&drive) && !drive.empty() && IsVolumeLetter(drive.front())) {
    slot.letter[0] = drive.front();
  } else {
    slot.letter[0] = kUnknownLetter;
  }
}

// The firmware limit applies with or without a filter. A filter of any length other than
// kFilterBytes, an empty one included, lets the remaining devices through; with a proper filter, a
// device whose inquiry fails is left out.
bool Keeps(Device& device, std::span<const uint8_t> filter) {
  if (device.FirmwareVersion() >= kFirstForeignFirmware) return false;
  if (filter.size() != kFilterBytes) return true;
  std::array<uint8_t, kFilterBytes> inquiry{};
  if (!device.GetVendorProduct(inquiry)) return false;
  return std::equal(inquiry.begin(), inquiry.end(), filter.begin());
}

// The password as the disk takes it, wiped when it goes.
struct PasswordBlock {
  // Shorter text is padded with spaces to the full block. Longer text is not cut: ok stays false
  // and no character of it is copied.
  explicit PasswordBlock(std::string_view text) {
    ok = text.size() <= bytes.size();
    bytes.fill(static_cast<uint8_t>(kPasswordPad));
    if (ok) std::copy(text.begin(), text.end(), bytes.begin());
  }
  ~PasswordBlock() {
    // Volatile, so the wipe of a buffer about to die is not optimised away. Copying is deleted for
    // the same end: no second block to wipe.
    volatile uint8_t* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  }
  PasswordBlock(const PasswordBlock&) = delete;
  PasswordBlock& operator=(const PasswordBlock&) = delete;
  std::array<uint8_t, zqllib::kPasswordBlock> bytes{};
  bool ok = false;
};

}  // namespace

int DevApiOpen(std::span<const uint8_t> filter) {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  // Counts even when no device is found, so each open needs its own close. A nested open returns
  // the existing list and ignores its filter.
  if (api.openCount++ > 0) return static_cast<int>(api.count);
  api.osClass = platform::OemOsClass();
  api.administrator = platform::HasAdminRights(api.osClass, platform::Storage());
  api.count = 0;
  for (size_t index = 0; index < zqllib::kMaxSlots && api.count < kMaxDevices; ++index) {
    auto device = std::make_unique<Device>(static_cast<uint8_t>(index), DevApiLogSink);
    // The first index that does not open ends the scan, while a device that Keeps turns down is
    // merely skipped. List positions can therefore differ from device indexes.
    if (device->GetOpenStatus() != zqllib::device_status::kSelected) break;
    if (!Keeps(*device, filter)) continue;
    Slot& slot = api.slots[api.count++];
    slot.device = std::move(device);
    slot.letter[0] = kUnknownLetter;
  }
  return static_cast<int>(api.count);
}

Device* DevApiGetDevice(int n) {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  if (n < 0 || static_cast<size_t>(n) >= api.count) return nullptr;
  Slot& slot = api.slots[static_cast<size_t>(n)];
  // Looked up afresh on each call, as the letter can change while the device stays open. The
  // returned pointer still belongs to the list and dies with the last close.
  LookUpLetter(slot);
  return slot.device.get();
}

int DevApiGetDriveLetter(Device* device, std::span<char, kLetterCellBytes> text) {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  Slot* slot = SlotOf(api, device);
  if (slot == nullptr) return 0;
  // A letter already known is reused; only an unknown one is looked up. The cell is copied out in
  // both cases, and the result tells whether it holds a real letter.
  if (slot->letter[0] == kUnknownLetter) LookUpLetter(*slot);
  std::copy(slot->letter.begin(), slot->letter.end(), text.begin());
  return IsVolumeLetter(slot->letter[0]) ? 1 : 0;
}

int DevApiReadHint(Device* device, std::span<uint8_t, kHintBufferBytes> hint) {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  if (SlotOf(api, device) == nullptr) return 0;
  return device->ReadHint(hint);
}

int DevApiUnlock(Device* device, std::string_view password, int mode) {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  Slot* slot = SlotOf(api, device);
  if (slot == nullptr) return 0;
  PasswordBlock block(password);
  if (!block.ok) return 0;
  const std::span<const uint8_t, zqllib::kPasswordBlock> sent(block.bytes);
  // First pass with the flag false: a refused password ends here, before any volume is disturbed,
  // and check-only mode needs nothing more.
  if (!device->UnlockDisk(sent, false, 0)) return 0;
  if (mode == unlock_mode::kCheckOnly) return 1;
  // A view into the slot's cell, not a copy. WaitUntilReady gets the same cell writable, so
  // OpenExplorer is given whatever letter stands there afterwards.
  const std::string_view drive(slot->letter.data(), 2);
  if (mode == unlock_mode::kWithShell) zqllib::BroadcastVolumeRemoval(drive);
  if (!device->UnlockDisk(sent, true, 0)) return 0;
  device->WaitUntilReady(slot->letter.data());
  if (mode == unlock_mode::kWithShell) zqllib::OpenExplorer(drive);
  return 1;
}

int DevApiIsSecurityEnabled(Device* device) {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  if (SlotOf(api, device) == nullptr) return 0;
  return device->HasPasswordFeature();
}

int DevApiIsLocked(Device* device) {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  if (SlotOf(api, device) == nullptr) return 0;
  uint8_t flags = 0;
  // A failed status read gives 0, the same answer as an unlocked disk or an unknown device.
  if (!device->GetStatusFlags(&flags)) return 0;
  return (flags & kLockedBit) ? 1 : 0;
}

int DevApiRemount(Device* device) {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  Slot* slot = SlotOf(api, device);
  if (slot == nullptr) return 0;
  // Without a letter there is no volume to release, which counts as success. The stored letter is
  // used; no new lookup happens here.
  if (!IsVolumeLetter(slot->letter[0])) return 1;
  const std::string_view drive(slot->letter.data(), 2);
  zqllib::BroadcastVolumeRemoval(drive);
  return zqllib::LockOrEjectVolume(drive, zqllib::lock_flag::kLockAndRelease);
}

int DevApiExecute(Device* device, std::span<const uint8_t, zqllib::kCdbSize> cdb, uint8_t flags, uint8_t* data,
                  uint32_t length) {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  if (SlotOf(api, device) == nullptr) return 0;
  return zqllib::DevApiExecute(device->SelectedId(), cdb, flags, data, length);
}

void DevApiClose() {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  // A close without a matching open is ignored, which keeps the count from going negative.
  if (api.openCount == 0) return;
  if (--api.openCount > 0) return;
  for (size_t i = 0; i < api.count; ++i) {
    api.slots[i].device.reset();
    api.slots[i].letter[0] = kUnknownLetter;
  }
  api.count = 0;
}

void DevApiLogSink(std::string_view text) {
  LogBuffer& log = Logs();
  std::lock_guard lock(log.mu);
  // The empty check is needed because an empty string is found in any text, which would drop every
  // line. A line containing the secret is dropped whole.
  if (!log.secret.empty() && text.find(log.secret) != std::string_view::npos) return;
  // the text, its line feed and the zero that ends the buffer
  if (text.size() + 2 > log.bytes.size() - log.used) return;
  std::copy(text.begin(), text.end(), log.bytes.begin() + static_cast<std::ptrdiff_t>(log.used));
  log.used += text.size();
  log.bytes[log.used++] = '\n';
  // Not counted in used, so the next line overwrites this zero.
  log.bytes[log.used] = '\0';
}

std::string DevApiLogText() {
  LogBuffer& log = Logs();
  std::lock_guard lock(log.mu);
  return std::string(log.bytes.data(), log.used);
}

void DevApiClearLog() {
  LogBuffer& log = Logs();
  std::lock_guard lock(log.mu);
  // Clears the whole buffer, not just the first byte, so old text does not linger behind the new
  // end. The secret stays set.
  log.bytes.fill('\0');
  log.used = 0;
}

void DevApiSetSecret(std::string_view secret) {
  LogBuffer& log = Logs();
  std::lock_guard lock(log.mu);
  // Applies to lines logged from now on; those already in the buffer are not searched again. An
  // empty secret turns the filter off.
  log.secret.assign(secret);
}

int DevApiOsClass() {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  // Zero until the first open; the value then outlives the close and is refreshed when the list is
  // next filled.
  return api.osClass;
}

bool DevApiIsAdministrator() {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  return api.administrator;
}

int DevApiOpenCount() {
  Interface& api = Api();
  std::lock_guard lock(api.mu);
  return api.openCount;
}

}  // namespace zql::pwtest
