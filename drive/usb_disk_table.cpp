#include "drive/usb_disk_table.h"

#include "drive/inquiry_identity.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "drive/chip_commands.h"
#include "drive/hub_walk.h"
#include "drive/lba_commands.h"
#include "drive/scsi_sender.h"
#include "platform/aspi.h"
#include "platform/storage.h"

namespace zql::drive {

namespace {

constexpr char kFirstLetter = 'B';  // A is never tried
constexpr char kLastLetter = 'Z';
constexpr uint32_t kAspiTargetsPerAdapter = 8;
constexpr uint32_t kAspiAdapterShift = 8;
constexpr size_t kTesterInfoSlotByte = 2;
constexpr uint32_t kTesterIdShift = 4;
constexpr uint32_t kTesterIdMax = 15;
constexpr uint32_t kSummarySensorKitShift = 12;
constexpr uint32_t kSummarySensorKitMask = 0xF;
constexpr uint32_t kSummaryTesterShift = 8;
constexpr uint32_t kChipCodeGroupShift = 8;
constexpr size_t kSlotGroupShift = 4;

// Windows classes that use drive-letter mode: 2000, XP, NT 6.
constexpr int kClass2000 = 2;
constexpr int kClassXp = 4;
constexpr int kClassNt6 = 5;

// INQUIRY reply: the 8-byte vendor field and the controller tag.
constexpr size_t kVendorOffset = 8;
constexpr size_t kVendorLength = 8;
constexpr size_t kTagOffset = 36;
constexpr size_t kTagLength = 5;
constexpr size_t kTagPrefixLength = 4;
constexpr std::string_view kFamilyTags[] = {kFamilyTag, "VNDSK", "VPDSK", "VRDSK", "TESTK", kLaterControllerTag};
// Tags matched by their first four characters only.
constexpr std::string_view kFamilyTagPrefixes[] = {"BELAK", "VPDSK"};
constexpr std::string_view kLongFamilyTag = "ORVEDSK";

UsbDiskTable g_table;

bool BytesEqual(const uint8_t* bytes, std::string_view text, size_t length) {
  return text.size() >= length && std::memcmp(bytes, text.data(), length) == 0;
}

uint32_t LetterBit(char letter) { return 1u << (letter - 'A'); }
uint32_t SlotBit(size_t slot) { return 1u << slot; }

// Closes a handle the table opened; what the sender knew of its answers goes with it.
void CloseDevice(uint32_t handle) {
  ForgetDiskAnswers(handle);
  platform::Storage().CloseHandle(handle);
}

void FreeSlot(size_t slot) {
  g_table.slots[slot] = UsbDiskSlot{};
  g_table.slots[slot].port = static_cast<uint32_t>(slot);
}

void FreeAllSlots() {
  for (size_t slot = 0; slot < kTableSlots; ++slot) FreeSlot(slot);
  g_table.diskCount = 0;
  g_table.testerCount = 0;
  g_table.sensorKitCount = 0;
  g_table.testerDuplicate = false;
  g_table.sensorKitDuplicate = false;
  g_table.unrecognisedPorts = 0;
}

void File(size_t slot, uint32_t handle, uint32_t mask, uint8_t chipCode) {
  UsbDiskSlot& s = g_table.slots[slot];
  s.handle = handle;
  s.driveMask = mask;
  s.chipCode = chipCode;
}

void CloseSlotHandles() {
  for (UsbDiskSlot& s : g_table.slots) {
    if (s.handle == kFreeSlotHandle) continue;
    CloseDevice(s.handle);
    s.handle = kFreeSlotHandle;
  }
}

uint32_t Summary() {
  return (static_cast<uint32_t>(g_table.sensorKitCount) & kSummarySensorKitMask) << kSummarySensorKitShift |
         static_cast<uint32_t>(g_table.testerCount) << kSummaryTesterShift | g_table.diskCount;
}

std::optional<size_t> FirstFreeDiskSlot() {
  for (size_t slot = 0; slot < kDiskSlots; ++slot) {
    if (g_table.slots[slot].driveMask == 0) return slot;
  }
  return std::nullopt;
}

bool PortAlignmentOn() { return g_table.settings.portAlignment; }

// A removable device that is there but does not answer as a disk of the family still sits in
// its socket. With alignment on, the port it is known to sit in is held, so that no disk is
// paired with that socket and the socket can be reported as holding a disk not recognised. A
// port that is only guessed is not held: a drive of another kind plugged in elsewhere must not
// take a socket from a disk.
void HoldPortOfUnrecognised(char letter) {
  if (!PortAlignmentOn()) return;
  auto position = TakeKnownPort(letter);
  if (!position) return;
  g_table.unrecognisedPorts |= 1u << *position;
}

// Opens a removable letter and files what answers there. At the first enumeration each accepted
// device is sent FD 3F FF as well. Returns the slot bit filed, 0 when nothing was.
uint32_t ExamineLetter(char letter, bool firstEnumeration) {
  platform::StorageService& storage = platform::Storage();
  if (storage.GetDriveType(letter) != platform::DriveType::Removable) return 0;
  const uint32_t handle = storage.OpenVolume(platform::VolumePath(letter));
  if (handle == platform::kInvalidHandle) {
    HoldPortOfUnrecognised(letter);
    return 0;
  }
  if (!IsMakerDevice(handle, g_table.settings.vendorName)) {
    CloseDevice(handle);
    HoldPortOfUnrecognised(letter);
    return 0;
  }
  if (firstEnumeration) SendVendorFd3f(handle);  // what the controller makes of it is not looked at
  const uint8_t chipCode = ReadHandleChipCode(handle);

  if (chipCode == kTesterChipCode) {
    uint8_t info[kTesterInfoLength] = {};
    ReadTesterInfo(handle, info);
    const size_t slot = kFirstTesterSlot + (kTesterIdMax - (info[kTesterInfoSlotByte] >> kTesterIdShift));
    if (slot >= kFirstTesterSlot + kTesterSlots) {
      CloseDevice(handle);
      return 0;
    }
    if (g_table.slots[slot].handle != kFreeSlotHandle) {
      // The newcomer takes the slot; the unit it displaces is no longer reachable through the table.
      g_table.testerDuplicate = true;
      CloseDevice(g_table.slots[slot].handle);
    }
    ++g_table.testerCount;
    File(slot, handle, LetterBit(letter), kTesterChipCode);
    return SlotBit(slot);
  }

  if (chipCode == kSensorKitChipCode) {
    const uint8_t id = ReadSensorKitId(handle);
    if (id >= kSensorKitSlots) {
      CloseDevice(handle);
      return 0;
    }
    const size_t slot = kFirstSensorKitSlot + id;
    if (g_table.slots[slot].handle != kFreeSlotHandle) {
      g_table.sensorKitDuplicate = true;
      CloseDevice(handle);
      return 0;
    }
    ++g_table.sensorKitCount;
    File(slot, handle, LetterBit(letter), kSensorKitChipCode);
    return SlotBit(slot);
  }

  auto slot = FirstFreeDiskSlot();
  if (!slot) {
    CloseDevice(handle);
    return 0;
  }
  ++g_table.diskCount;
  File(*slot, handle, LetterBit(letter), chipCode);
  if (PortAlignmentOn()) {
    if (auto port = TakePortForDisk(letter)) g_table.slots[*slot].port = *port;
  }
  return SlotBit(*slot);
}

void EnumerateByLetter() {
  WalkHubs();
  g_table.handlesOpen = true;
  const uint32_t present = platform::Storage().LogicalDrives();
  for (char letter = kFirstLetter; letter <= kLastLetter; ++letter) {
    if (present & LetterBit(letter)) ExamineLetter(letter, true);
  }
}

void EnumerateByAspi() {
  WalkHubs();
  LoadAspiLibrary();
  g_table.handlesOpen = false;
  if (!IsAspiLoaded()) return;
  const uint32_t adapters = AspiAdapterCount();
  for (uint32_t adapter = 0; adapter < adapters; ++adapter) {
    for (uint32_t target = 0; target < kAspiTargetsPerAdapter; ++target) {
      const uint32_t address = adapter << kAspiAdapterShift | target;
      if (!IsMakerDevice(address, g_table.settings.vendorName)) continue;
      const uint8_t chipCode = ReadHandleChipCode(address);
      if (chipCode == kTesterChipCode) {
        if (g_table.testerCount >= kTesterSlots) continue;
        const size_t slot = kFirstTesterSlot + g_table.testerCount++;
        File(slot, address, SlotBit(slot), chipCode);
      } else {
        if (g_table.diskCount >= kDiskSlots) continue;
        const size_t slot = g_table.diskCount++;
        File(slot, address, SlotBit(slot), chipCode);
      }
    }
  }
}

void LowerCountOf(size_t slot) {
  uint8_t& count = slot < kDiskSlots          ? g_table.diskCount
                   : slot < kFirstSensorKitSlot ? g_table.testerCount
                                                : g_table.sensorKitCount;
  if (count > 0) --count;
}

bool ValidSlot(int slot) { return slot >= 0 && static_cast<size_t>(slot) < kTableSlots; }

}  // namespace

const UsbDiskTable& GetUsbDiskTable() { return g_table; }

int InitUsbDiskTable() {
  FreeAllSlots();
  ForgetAllDiskAnswers();
  g_table.handlesOpen = false;
  ClearPortMaps();
  UnloadAspiLibrary();
  const int windowsClass = platform::GetWindowsClass();
  g_table.driveLetterMode = windowsClass == kClass2000 || windowsClass == kClassXp || windowsClass == kClassNt6;
  SetDriveLetterMode(g_table.driveLetterMode);
  return 1;
}

void SetUsbDiskTableSettings(const UsbDiskTableSettings& settings) { g_table.settings = settings; }

uint32_t RescanUsbDisks() {
  if (g_table.driveLetterMode && g_table.handlesOpen) CloseSlotHandles();
  FreeAllSlots();
  // ASPI addresses are handed out again to whatever answers there now.
  ForgetAllDiskAnswers();
  if (g_table.driveLetterMode) {
    EnumerateByLetter();
  } else {
    EnumerateByAspi();
  }
  return Summary();
}

uint32_t OnDriveLettersChanged(uint32_t* removed, uint32_t* added) {
  uint32_t removedMask = 0;
  uint32_t addedMask = 0;
  if (!g_table.driveLetterMode) {
    if (removed) *removed = 0;
    if (added) *added = 0;
    return 0;
  }
  platform::StorageService& storage = platform::Storage();
  const uint32_t present = storage.LogicalDrives();
  uint32_t toExamine = present;
  for (size_t slot = 0; slot < kTableSlots; ++slot) {
    UsbDiskSlot& s = g_table.slots[slot];
    if (s.driveMask == 0) continue;
    if (present & s.driveMask) {
      toExamine &= ~s.driveMask;
      continue;
    }
    removedMask |= SlotBit(slot);
    CloseDevice(s.handle);
    FreeSlot(slot);
    LowerCountOf(slot);
  }
  WalkHubs();
  // The unrecognised devices are among the letters examined again: the ports they still hold
  // are held anew, those whose letter or device has gone are let go.
  for (uint32_t position = 0; position < kPortPositions; ++position) {
    if (g_table.unrecognisedPorts >> position & 1) ReleasePort(position);
  }
  g_table.unrecognisedPorts = 0;
  g_table.handlesOpen = true;
  for (char letter = kFirstLetter; letter <= kLastLetter; ++letter) {
    if (toExamine & LetterBit(letter)) addedMask |= ExamineLetter(letter, false);
  }
  if (removed) *removed = removedMask;
  if (added) *added = addedMask;
  return Summary();
}

void CloseUsbDisks() {
  // The slots keep what they describe but no longer a handle, so a later rescan closes nothing twice.
  if (g_table.handlesOpen) CloseSlotHandles();
  g_table.handlesOpen = false;
  g_table.sensorKitCount = 0;
  UnloadAspiLibrary();
}

uint32_t GetPortHandle(int slot) {
  if (!ValidSlot(slot)) return kFreeSlotHandle;
  const uint32_t handle = g_table.slots[static_cast<size_t>(slot)].handle;
  if (handle == kFreeSlotHandle) return kFreeSlotHandle;
  // Each run gives the disk a fresh start: one that hung in an earlier run may answer again.
  ForgetDiskAnswers(handle);
  if (!TestUnitReady(handle)) {
    uint8_t sense[kSenseLength] = {};
    RequestSense(handle, sense);
  }
  if (!g_table.driveLetterMode && handle == 0) return kAspiAddressZero;
  return handle;
}

uint32_t GetSlotPort(int slot) { return ValidSlot(slot) ? g_table.slots[static_cast<size_t>(slot)].port : 0; }

uint32_t GetSlotDriveMask(int slot) {
  return ValidSlot(slot) ? g_table.slots[static_cast<size_t>(slot)].driveMask : 0;
}

uint32_t GetSlotChipCode(int slot) {
  if (!ValidSlot(slot)) return 0;
  const size_t s = static_cast<size_t>(slot);
  return g_table.slots[s].chipCode + ((s >> kSlotGroupShift) << kChipCodeGroupShift);
}

int IsMakerDevice(uint32_t handle, const std::string& vendorName) {
  uint8_t inquiry[kInquiryLength] = {};
  if (!ReadInquiry(handle, inquiry, kInquiryLength)) return 0;
  const uint8_t* tag = inquiry + kTagOffset;
  for (std::string_view known : kFamilyTags) {
    if (BytesEqual(tag, known, kTagLength)) return 1;
  }
  for (std::string_view known : kFamilyTagPrefixes) {
    if (BytesEqual(tag, known, kTagPrefixLength)) return 1;
  }
  if (BytesEqual(tag, kLongFamilyTag, kLongFamilyTag.size())) return 1;
  const uint8_t* vendor = inquiry + kVendorOffset;
  if (BytesEqual(vendor, kFamilyVendor, kVendorLength)) return 1;
  // The setting's field is 8 bytes, blank-padded when set and all zero when not.
  uint8_t configured[kVendorLength] = {};
  std::memcpy(configured, vendorName.data(), std::min(vendorName.size(), kVendorLength));
  return std::memcmp(vendor, configured, kVendorLength) == 0 ? 1 : 0;
}

}  // namespace zql::drive
