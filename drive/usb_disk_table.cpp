#include "drive/usb_disk_table.h"

#include "drive/inquiry_identity.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "drive/chip_commands.h"
#include "drive/hub_walk.h"
#include "drive/lba_commands.h"
#include "drive/scsi_sender.h"
#include "platform/aspi.h"
#include "platform/storage.h"

namespace zql::drive {

namespace {

constexpr char kFirstLetter = 'B';  // A is never tried
// The sorting tool's letters begin at C: A and B are the floppy drives' there.
constexpr char kFirstLetterInOrder = 'C';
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

bool BytesEqual(const uint8_t* bytes, std::string_view text, size_t length) {
  return text.size() >= length && std::memcmp(bytes, text.data(), length) == 0;
}

uint32_t LetterBit(char letter) { return 1u << (letter - 'A'); }
uint32_t SlotBit(size_t slot) { return 1u << slot; }

bool ValidSlot(int slot) { return slot >= 0 && static_cast<size_t>(slot) < kTableSlots; }

}  // namespace

// Closes a handle the table opened; what the sender knew of its answers goes with it.
void UsbDisks::CloseDevice(uint32_t handle) {
  sender_.ForgetDiskAnswers(handle);
  platform::Storage().CloseHandle(handle);
}

void UsbDisks::FreeSlot(size_t slot) {
  std::lock_guard lock(slotsMu_);
  table_.slots[slot] = UsbDiskSlot{};
  table_.slots[slot].port = static_cast<uint32_t>(slot);
}

void UsbDisks::FreeAllSlots() {
  for (size_t slot = 0; slot < kTableSlots; ++slot) FreeSlot(slot);
  table_.diskCount = 0;
  table_.testerCount = 0;
  table_.sensorKitCount = 0;
  table_.testerDuplicate = false;
  table_.sensorKitDuplicate = false;
  table_.unrecognisedPorts = 0;
}

void UsbDisks::File(size_t slot, uint32_t handle, uint32_t mask, uint8_t chipCode) {
  std::lock_guard lock(slotsMu_);
  UsbDiskSlot& filed = table_.slots[slot];
  filed.handle = handle;
  filed.driveMask = mask;
  filed.chipCode = chipCode;
}

void UsbDisks::CloseSlotHandles() {
  for (UsbDiskSlot& filed : table_.slots) {
    if (filed.handle == kFreeSlotHandle) continue;
    CloseDevice(filed.handle);
    std::lock_guard lock(slotsMu_);
    filed.handle = kFreeSlotHandle;
  }
}

uint32_t UsbDisks::Summary() const {
  return (static_cast<uint32_t>(table_.sensorKitCount) & kSummarySensorKitMask) << kSummarySensorKitShift |
         static_cast<uint32_t>(table_.testerCount) << kSummaryTesterShift | table_.diskCount;
}

std::optional<size_t> UsbDisks::FirstFreeDiskSlot() const {
  for (size_t slot = 0; slot < kDiskSlots; ++slot) {
    if (table_.slots[slot].driveMask == 0) return slot;
  }
  return std::nullopt;
}

bool UsbDisks::PortAlignmentOn() const { return table_.settings.portAlignment; }

// A removable device that is there but does not answer as a disk of the family still sits in
// its socket. With alignment on, the port it is known to sit in is held, so that no disk is
// paired with that socket and the socket can be reported as holding a disk not recognised. A
// port that is only guessed is not held: a drive of another kind plugged in elsewhere must not
// take a socket from a disk.
void UsbDisks::HoldPortOfUnrecognised(char letter) {
  if (!PortAlignmentOn()) return;
  auto position = hubs_.TakeKnownPort(letter);
  if (!position) return;
  table_.unrecognisedPorts |= 1u << *position;
}

char UsbDisks::FirstLetter() const {
  return table_.settings.placement == SlotPlacement::LetterOrder ? kFirstLetterInOrder : kFirstLetter;
}

std::optional<size_t> UsbDisks::DiskSlotFor(uint32_t ordinal) const {
  if (table_.settings.placement == SlotPlacement::FirstFree) return FirstFreeDiskSlot();
  if (ordinal == 0 || ordinal > kDiskSlots) return std::nullopt;
  const size_t slot = ordinal - 1;
  // The letter's own slot; a filed one would be another letter's, which never shares an ordinal.
  if (table_.slots[slot].driveMask != 0) return std::nullopt;
  return slot;
}

// What a letter's device answered. Gathered for every letter at once, each on a thread of its
// own: a slow disk (the kernel reads its capacity before its node opens) delays the disks of the
// same scan by its own time at most, not by the sum of all.
struct UsbDisks::LetterProbe {
  bool removable = false;
  uint32_t handle = kFreeSlotHandle;  // open and of the family; kFreeSlotHandle: none kept
  uint8_t chipCode = 0;
  uint8_t testerInfo[kTesterInfoLength] = {};
  uint8_t sensorKitId = 0;
};

// The probes of one scan, shared by their threads, the scan and the workers of late disks.
struct UsbDisks::ProbeCalls {
  std::mutex mu;
  std::condition_variable answered;
  std::array<LetterProbe, kLetters> probes;
  uint32_t done = 0;       // letter bits whose probe is in `probes`
  uint32_t abandoned = 0;  // letter bits nobody files: what their probe opens is closed
  uint32_t ended = 0;      // letter bits whose thread has nothing left to do
  uint32_t own = 0;        // a foreign look's letters that hold the tool's own devices
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> firstDone;
};

UsbDisks::LetterProbe UsbDisks::ProbeLetter(char letter, bool firstEnumeration, const std::string& vendorName) {
  LetterProbe probe;
  platform::StorageService& storage = platform::Storage();
  if (storage.GetDriveType(letter) != platform::DriveType::Removable) return probe;
  probe.removable = true;
  const uint32_t handle = storage.OpenVolume(platform::VolumePath(letter));
  if (handle == platform::kInvalidHandle) return probe;
  if (!IsMakerDevice(Link(handle), vendorName)) {
    CloseDevice(handle);
    return probe;
  }
  if (firstEnumeration) SendVendorFd3f(Link(handle));  // what the controller makes of it is not looked at
  probe.chipCode = ReadHandleChipCode(Link(handle));
  // Pulled out while it was being looked at: its letter may no longer name its port, and a disk
  // filed without one keeps a number that can be the socket of a disk sitting there, whose result
  // it would then spoil. It goes as a disk that vanished a moment earlier would have gone.
  if (!Link(handle).Answers()) {
    CloseDevice(handle);
    return probe;
  }
  if (probe.chipCode == kTesterChipCode) ReadTesterInfo(Link(handle), probe.testerInfo);
  if (probe.chipCode == kSensorKitChipCode) probe.sensorKitId = ReadSensorKitId(Link(handle));
  probe.handle = handle;
  return probe;
}

std::shared_ptr<UsbDisks::ProbeCalls> UsbDisks::ProbeLetters(uint32_t letters, bool firstEnumeration, bool leaveLate) {
  auto calls = std::make_shared<ProbeCalls>();
  uint32_t asked = 0;
  for (char letter = FirstLetter(); letter <= kLastLetter; ++letter) {
    if ((letters & LetterBit(letter)) == 0) continue;
    asked |= LetterBit(letter);
    const uint32_t bit = LetterBit(letter);
    auto run = [this, calls, letter, bit, firstEnumeration, vendorName = table_.settings.vendorName] {
      const LetterProbe probe = ProbeLetter(letter, firstEnumeration, vendorName);
      std::unique_lock lock(calls->mu);
      if (calls->abandoned & bit) {
        calls->ended |= bit;
        lock.unlock();
        if (probe.handle != kFreeSlotHandle) CloseDevice(probe.handle);
        return;
      }
      calls->probes[static_cast<size_t>(letter - 'A')] = probe;
      calls->done |= bit;
      calls->ended |= bit;
      if (!calls->firstDone) calls->firstDone = std::chrono::steady_clock::now();
      calls->answered.notify_all();
    };
    probeThreads_.push_back({std::thread(run), calls, bit});
  }
  if (leaveLate) {
    AwaitProbesLeavingLate(calls, asked);
  } else {
    std::unique_lock lock(calls->mu);
    calls->answered.wait(lock, [&] { return (calls->done & asked) == asked; });
  }
  JoinProbeThreads(false);
  return calls;
}

// Names the probes a thread waits for, so that StopLateWaits can wake it, while it waits.
class UsbDisks::ProbingWait {
 public:
  ProbingWait(UsbDisks& disks, const std::shared_ptr<ProbeCalls>& calls) : disks_(disks) {
    std::lock_guard lock(disks_.slotsMu_);
    disks_.probingCalls_ = calls;
  }
  ~ProbingWait() {
    std::lock_guard lock(disks_.slotsMu_);
    disks_.probingCalls_.reset();
  }
  ProbingWait(const ProbingWait&) = delete;
  ProbingWait& operator=(const ProbingWait&) = delete;

 private:
  UsbDisks& disks_;
};

void UsbDisks::AwaitProbesLeavingLate(const std::shared_ptr<ProbeCalls>& calls, uint32_t asked) {
  const ProbingWait registered(*this, calls);
  std::unique_lock lock(calls->mu);
  // Until the fastest has answered the limit is the bound; then a short grace for the rest.
  const auto limitAt = calls->began + lateLimit_;
  while ((calls->done & asked) != asked && !lateStopped_.load()) {
    const auto until = calls->firstDone ? std::min(*calls->firstDone + lateGrace_, limitAt) : limitAt;
    if (calls->answered.wait_until(lock, until) == std::cv_status::timeout && std::chrono::steady_clock::now() >= until) {
      break;
    }
  }
}

void UsbDisks::JoinProbeThreads(bool all) {
  for (auto it = probeThreads_.begin(); it != probeThreads_.end();) {
    bool ended = all;
    if (!ended) {
      std::lock_guard lock(it->calls->mu);
      ended = (it->calls->ended & it->letterBit) != 0;
    }
    if (!ended) {
      ++it;
      continue;
    }
    it->thread.join();
    it = probeThreads_.erase(it);
  }
}

void UsbDisks::DropLateSlots() {
  std::shared_ptr<ProbeCalls> calls;
  uint32_t slots = 0;
  std::array<char, kDiskSlots> letters{};
  {
    std::lock_guard lock(slotsMu_);
    calls = std::move(lateCalls_);
    slots = lateSlots_;
    letters = lateLetters_;
    lateSlots_ = 0;
  }
  if (!calls) return;
  uint32_t toClose[kLetters] = {};
  size_t closing = 0;
  {
    std::lock_guard lock(calls->mu);
    const uint32_t unfiled = ~calls->abandoned;
    for (size_t slot = 0; slot < kDiskSlots; ++slot) {
      if ((slots & SlotBit(slot)) == 0) continue;
      const uint32_t bit = LetterBit(letters[slot]);
      if ((unfiled & bit) == 0) continue;
      if (calls->done & bit) {
        const uint32_t handle = calls->probes[static_cast<size_t>(letters[slot] - 'A')].handle;
        if (handle != kFreeSlotHandle) toClose[closing++] = handle;
      }
      calls->abandoned |= bit;
    }
  }
  for (size_t i = 0; i < closing; ++i) CloseDevice(toClose[i]);
  for (size_t slot = 0; slot < kDiskSlots; ++slot) {
    if ((slots & SlotBit(slot)) == 0) continue;
    FreeSlot(slot);
    LowerCountOf(slot);
  }
}

// Files what answered at a letter, in letter order. Returns the slot bit filed, 0 when nothing was.
uint32_t UsbDisks::FileLetter(char letter, uint32_t ordinal, const LetterProbe& probe) {
  if (!probe.removable) return 0;
  const uint32_t handle = probe.handle;
  if (handle == kFreeSlotHandle) {
    HoldPortOfUnrecognised(letter);
    return 0;
  }
  const uint8_t chipCode = probe.chipCode;

  if (chipCode == kTesterChipCode) {
    const size_t slot = kFirstTesterSlot + (kTesterIdMax - (probe.testerInfo[kTesterInfoSlotByte] >> kTesterIdShift));
    if (slot >= kFirstTesterSlot + kTesterSlots) {
      CloseDevice(handle);
      return 0;
    }
    if (table_.slots[slot].handle != kFreeSlotHandle) {
      // The newcomer takes the slot; the unit it displaces is no longer reachable through the table.
      table_.testerDuplicate = true;
      CloseDevice(table_.slots[slot].handle);
    }
    ++table_.testerCount;
    File(slot, handle, LetterBit(letter), kTesterChipCode);
    return SlotBit(slot);
  }

  if (chipCode == kSensorKitChipCode) {
    const uint8_t id = probe.sensorKitId;
    if (id >= kSensorKitSlots) {
      CloseDevice(handle);
      return 0;
    }
    const size_t slot = kFirstSensorKitSlot + id;
    if (table_.slots[slot].handle != kFreeSlotHandle) {
      table_.sensorKitDuplicate = true;
      CloseDevice(handle);
      return 0;
    }
    ++table_.sensorKitCount;
    File(slot, handle, LetterBit(letter), kSensorKitChipCode);
    return SlotBit(slot);
  }

  auto slot = DiskSlotFor(ordinal);
  if (!slot) {
    CloseDevice(handle);
    return 0;
  }
  ++table_.diskCount;
  File(*slot, handle, LetterBit(letter), chipCode);
  PlaceDisk(*slot, letter);
  return SlotBit(*slot);
}

// Alignment places disks against the hubs the walk recorded. A station without any (each disk on
// a port of its own controller) has no hub port to give: its disks keep the order they are found
// in, as without alignment; sockets the station names are its sockets, hubs or not.
void UsbDisks::PlaceDisk(size_t slot, char letter) {
  if (!PortAlignmentOn() || (hubs_.State().hubCount == 0 && !hubs_.SocketsNamed())) return;
  const uint32_t port = hubs_.TakePortForDisk(letter).value_or(kNoSocket);
  std::lock_guard lock(slotsMu_);
  table_.slots[slot].port = port;
}

// A letter still opening is taken for a disk: it keeps the slot and the port it would take if it
// had answered, so the disks after it take theirs as ever.
uint32_t UsbDisks::KeepSlotForLate(char letter, uint32_t ordinal, const std::shared_ptr<ProbeCalls>& calls) {
  const auto slot = DiskSlotFor(ordinal);
  if (!slot) {
    std::lock_guard lock(calls->mu);
    calls->abandoned |= LetterBit(letter);
    return 0;
  }
  ++table_.diskCount;
  File(*slot, kFreeSlotHandle, LetterBit(letter), 0);
  PlaceDisk(*slot, letter);
  std::lock_guard lock(slotsMu_);
  lateCalls_ = calls;
  lateSlots_ |= SlotBit(*slot);
  lateLetters_[*slot] = letter;
  return SlotBit(*slot);
}

uint32_t UsbDisks::LateSlots() const {
  std::lock_guard lock(slotsMu_);
  return lateSlots_;
}

std::optional<UsbDisks::LetterProbe> UsbDisks::TakeLateProbe(size_t slot) {
  std::shared_ptr<ProbeCalls> calls;
  char letter = 0;
  {
    std::lock_guard lock(slotsMu_);
    if ((lateSlots_ & SlotBit(slot)) == 0 || !lateCalls_) return std::nullopt;
    calls = lateCalls_;
    letter = lateLetters_[slot];
  }
  const uint32_t bit = LetterBit(letter);
  LetterProbe probe;
  {
    std::unique_lock lock(calls->mu);
    if (calls->answered.wait_until(lock, calls->began + lateLimit_,
                                   [&] { return (calls->done & bit) != 0 || lateStopped_.load(); }) &&
        (calls->done & bit) != 0) {
      probe = calls->probes[static_cast<size_t>(letter - 'A')];
    }
    calls->abandoned |= bit;  // filed by the caller or never: nobody else closes what it opened
  }
  std::lock_guard lock(slotsMu_);
  lateSlots_ &= ~SlotBit(slot);
  return probe;
}

// Only a disk of the family is produced in a disk slot; a tester or sensor kit answering late
// has no disk slot to take.
static bool IsLateFamilyDisk(uint32_t handle, uint8_t chipCode) {
  return handle != kFreeSlotHandle && chipCode != kTesterChipCode && chipCode != kSensorKitChipCode;
}

LateDisk UsbDisks::AwaitLateDisk(int slot) {
  if (!ValidSlot(slot) || static_cast<size_t>(slot) >= kDiskSlots) return LateDisk::None;
  const size_t index = static_cast<size_t>(slot);
  const char letter = LateLetter(index);
  const auto probe = TakeLateProbe(index);
  if (!probe) return LateDisk::None;
  if (!IsLateFamilyDisk(probe->handle, probe->chipCode)) {
    if (probe->handle != kFreeSlotHandle) CloseDevice(probe->handle);
    return LateDisk::NoAnswer;
  }
  File(index, probe->handle, LetterBit(letter), probe->chipCode);
  return LateDisk::Filed;
}

uint32_t UsbDisks::AwaitLateDisks(uint32_t* filed) {
  std::shared_ptr<ProbeCalls> calls;
  uint32_t slots = 0;
  std::array<char, kDiskSlots> letters{};
  {
    std::lock_guard lock(slotsMu_);
    calls = lateCalls_;
    slots = lateSlots_;
    letters = lateLetters_;
  }
  if (filed) *filed = 0;
  if (!calls || slots == 0) return 0;
  uint32_t letterBits = 0;
  for (size_t slot = 0; slot < kDiskSlots; ++slot) {
    if (slots & SlotBit(slot)) letterBits |= LetterBit(letters[slot]);
  }
  const auto limitAt = calls->began + lateLimit_;
  uint32_t answered = 0;
  {
    std::unique_lock lock(calls->mu);
    calls->answered.wait_until(lock, limitAt, [&] { return (calls->done & letterBits) != 0 || lateStopped_.load(); });
    answered = calls->done & letterBits;
  }
  const bool over = std::chrono::steady_clock::now() >= limitAt || lateStopped_.load();
  uint32_t settled = 0;
  for (size_t slot = 0; slot < kDiskSlots; ++slot) {
    if ((slots & SlotBit(slot)) == 0) continue;
    if (!over && (answered & LetterBit(letters[slot])) == 0) continue;
    settled |= SlotBit(slot);
    const auto probe = TakeLateProbe(slot);
    if (probe && IsLateFamilyDisk(probe->handle, probe->chipCode)) {
      File(slot, probe->handle, LetterBit(letters[slot]), probe->chipCode);
      if (filed) *filed |= SlotBit(slot);
      continue;
    }
    // No disk of the family answered there: the slot is free again, and the letter is looked at
    // anew at the next device change rather than taken for a disk that is not there. A tester or
    // sensor kit that answered late takes its own slot, as it would have with the others.
    FreeSlot(slot);
    LowerCountOf(slot);
    if (!probe || probe->handle == kFreeSlotHandle) continue;
    const uint32_t unit = FileLetter(letters[slot], 0, *probe);
    if (filed) *filed |= unit;
  }
  return settled;
}

void UsbDisks::StopLateWaits() {
  lateStopped_.store(true);
  std::shared_ptr<ProbeCalls> waits[2];
  {
    std::lock_guard lock(slotsMu_);
    waits[0] = lateCalls_;
    waits[1] = probingCalls_;
  }
  // Under each wait's own lock, so a waiter between its look at the flag and its sleep is woken.
  for (const auto& calls : waits) {
    if (!calls) continue;
    std::lock_guard lock(calls->mu);
    calls->answered.notify_all();
  }
}

void UsbDisks::SetLateDiskTimes(std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
  lateGrace_ = grace;
  lateLimit_ = limit;
}

void UsbDisks::EnumerateByLetter(bool leaveLate) {
  if (table_.settings.placement == SlotPlacement::FirstFree) hubs_.WalkHubs();
  table_.handlesOpen = true;
  const uint32_t present = platform::Storage().LogicalDrives() & ~table_.settings.foreignDrives;
  const auto calls = ProbeLetters(present, true, leaveLate);
  uint32_t done = 0;
  std::array<LetterProbe, kLetters> probes;
  {
    std::lock_guard lock(calls->mu);
    done = calls->done;
    probes = calls->probes;
  }
  uint32_t ordinal = 0;
  for (char letter = FirstLetter(); letter <= kLastLetter; ++letter) {
    if (table_.settings.foreignDrives & LetterBit(letter)) continue;
    ++ordinal;  // an absent letter counts too: the letters after it keep their ports
    if ((present & LetterBit(letter)) == 0) continue;
    if (done & LetterBit(letter)) {
      FileLetter(letter, ordinal, probes[static_cast<size_t>(letter - 'A')]);
    } else {
      KeepSlotForLate(letter, ordinal, calls);
    }
  }
}

void UsbDisks::EnumerateByAspi() {
  if (table_.settings.placement == SlotPlacement::FirstFree) hubs_.WalkHubs();
  sender_.LoadAspiLibrary();
  table_.handlesOpen = false;
  if (!sender_.IsAspiLoaded()) return;
  const uint32_t adapters = sender_.AspiAdapterCount();
  for (uint32_t adapter = 0; adapter < adapters; ++adapter) {
    for (uint32_t target = 0; target < kAspiTargetsPerAdapter; ++target) {
      const uint32_t address = adapter << kAspiAdapterShift | target;
      if (!IsMakerDevice(Link(address), table_.settings.vendorName)) continue;
      const uint8_t chipCode = ReadHandleChipCode(Link(address));
      if (chipCode == kTesterChipCode) {
        if (table_.testerCount >= kTesterSlots) continue;
        const size_t slot = kFirstTesterSlot + table_.testerCount++;
        File(slot, address, SlotBit(slot), chipCode);
      } else {
        if (table_.diskCount >= kDiskSlots) continue;
        const size_t slot = table_.diskCount++;
        File(slot, address, SlotBit(slot), chipCode);
      }
    }
  }
}

void UsbDisks::LowerCountOf(size_t slot) {
  uint8_t& count = slot < kDiskSlots          ? table_.diskCount
                   : slot < kFirstSensorKitSlot ? table_.testerCount
                                                : table_.sensorKitCount;
  if (count > 0) --count;
}


UsbDisks::~UsbDisks() {
  Close();
  JoinProbeThreads(true);
}

int UsbDisks::Init() {
  FreeAllSlots();
  sender_.ForgetAllDiskAnswers();
  table_.handlesOpen = false;
  hubs_.ClearPortMaps();
  sender_.UnloadAspiLibrary();
  const int windowsClass = platform::GetWindowsClass();
  table_.driveLetterMode = windowsClass == kClass2000 || windowsClass == kClassXp || windowsClass == kClassNt6;
  sender_.SetDriveLetterMode(table_.driveLetterMode);
  return 1;
}

void UsbDisks::SetSettings(const UsbDiskTableSettings& settings) { table_.settings = settings; }

uint32_t UsbDisks::Rescan() { return RescanLetters(false); }

uint32_t UsbDisks::RescanLeavingLateDisks() { return RescanLetters(true); }

uint32_t UsbDisks::RescanLetters(bool leaveLate) {
  DropLateSlots();
  CloseSetAsideHandles(0);
  if (table_.driveLetterMode && table_.handlesOpen) CloseSlotHandles();
  FreeAllSlots();
  // ASPI addresses are handed out again to whatever answers there now.
  sender_.ForgetAllDiskAnswers();
  if (table_.driveLetterMode) {
    EnumerateByLetter(leaveLate);
  } else {
    EnumerateByAspi();
  }
  return Summary();
}

uint32_t UsbDisks::OnDriveLettersChanged(uint32_t* removed, uint32_t* added, uint32_t busySlots, bool leaveLate,
                                         bool firstEnumeration) {
  uint32_t removedMask = 0;
  uint32_t addedMask = 0;
  if (!table_.driveLetterMode) {
    if (removed) *removed = 0;
    if (added) *added = 0;
    return 0;
  }
  DropLateSlots();
  platform::StorageService& storage = platform::Storage();
  const uint32_t present = storage.LogicalDrives();
  uint32_t toExamine = present;
  for (size_t slot = 0; slot < kTableSlots; ++slot) {
    UsbDiskSlot& filed = table_.slots[slot];
    if (filed.driveMask == 0) continue;
    if (present & filed.driveMask) {
      toExamine &= ~filed.driveMask;
      continue;
    }
    removedMask |= SlotBit(slot);
    if (busySlots & SlotBit(slot)) {
      if (setAside_[slot] != kFreeSlotHandle) CloseDevice(setAside_[slot]);
      setAside_[slot] = filed.handle;
    } else {
      CloseDevice(filed.handle);
    }
    FreeSlot(slot);
    LowerCountOf(slot);
  }
  if (table_.settings.placement == SlotPlacement::FirstFree) hubs_.WalkHubs();
  // The unrecognised devices are among the letters examined again: the ports they still hold
  // are held anew, those whose letter or device has gone are let go.
  for (uint32_t position = 0; position < kPortPositions; ++position) {
    if (table_.unrecognisedPorts >> position & 1) hubs_.ReleasePort(position);
  }
  table_.unrecognisedPorts = 0;
  table_.handlesOpen = true;
  const auto calls = ProbeLetters(toExamine & ~table_.settings.foreignDrives, firstEnumeration, leaveLate);
  uint32_t done = 0;
  std::array<LetterProbe, kLetters> probes;
  {
    std::lock_guard lock(calls->mu);
    done = calls->done;
    probes = calls->probes;
  }
  uint32_t ordinal = 0;
  for (char letter = FirstLetter(); letter <= kLastLetter; ++letter) {
    if (table_.settings.foreignDrives & LetterBit(letter)) continue;
    ++ordinal;
    if ((toExamine & LetterBit(letter)) == 0) continue;
    // Kept in letter order with the others, so each disk takes the slot it would take had all answered.
    if (done & LetterBit(letter)) {
      addedMask |= FileLetter(letter, ordinal, probes[static_cast<size_t>(letter - 'A')]);
    } else {
      KeepSlotForLate(letter, ordinal, calls);
    }
  }
  if (removed) *removed = removedMask;
  if (added) *added = addedMask;
  return Summary();
}

void UsbDisks::CloseSetAsideHandles(uint32_t busySlots) {
  for (size_t slot = 0; slot < kTableSlots; ++slot) {
    if (setAside_[slot] == kFreeSlotHandle || (busySlots & SlotBit(slot))) continue;
    CloseDevice(setAside_[slot]);
    setAside_[slot] = kFreeSlotHandle;
  }
}

void UsbDisks::Close() {
  DropLateSlots();
  JoinProbeThreads(false);
  CloseSetAsideHandles(0);
  // The slots keep what they describe but no longer a handle, so a later rescan closes nothing twice.
  if (table_.handlesOpen) CloseSlotHandles();
  table_.handlesOpen = false;
  table_.sensorKitCount = 0;
  sender_.UnloadAspiLibrary();
}

uint32_t UsbDisks::ForeignDriveMask(uint8_t firstOwnChipCode) {
  platform::StorageService& storage = platform::Storage();
  uint32_t mask = storage.LogicalDrives();
  if (!table_.driveLetterMode) return mask;
  // Each letter is asked on a thread of its own, as a scan asks them: a disk slow to open delays
  // the mask by its own time, not every other letter's by it.
  std::array<bool, kLetters> own{};
  std::vector<std::thread> threads;
  for (char letter = kFirstLetterInOrder; letter <= kLastLetter; ++letter) {
    const uint32_t bit = LetterBit(letter);
    if (!(mask & bit) || (table_.settings.foreignDrives & bit)) continue;
    bool* isOwn = &own[static_cast<size_t>(letter - 'A')];
    threads.emplace_back([this, isOwn, letter, firstOwnChipCode] {
      *isOwn = IsOwnLetter(letter, firstOwnChipCode, table_.settings.vendorName);
    });
  }
  for (std::thread& t : threads) t.join();
  for (char letter = kFirstLetterInOrder; letter <= kLastLetter; ++letter) {
    if (own[static_cast<size_t>(letter - 'A')]) mask &= ~LetterBit(letter);
  }
  return mask;
}

bool UsbDisks::IsOwnLetter(char letter, uint8_t firstOwnChipCode, const std::string& vendorName) {
  platform::StorageService& storage = platform::Storage();
  if (storage.GetDriveType(letter) != platform::DriveType::Removable) return false;
  const uint32_t handle = storage.OpenVolume(platform::VolumePath(letter));
  if (handle == platform::kInvalidHandle) return false;
  bool own = false;
  if (IsMakerDevice(Link(handle), vendorName)) {
    // Testers and sensor kits serve every tool of the family: the table has entries for them.
    const uint8_t chipCode = ReadHandleChipCode(Link(handle));
    own = chipCode >= firstOwnChipCode || chipCode == kTesterChipCode || chipCode == kSensorKitChipCode;
  }
  CloseDevice(handle);
  return own;
}

uint32_t UsbDisks::ForeignDriveMaskLeavingLate(uint8_t firstOwnChipCode, uint32_t* late) {
  if (late) *late = 0;
  foreignLook_.reset();
  foreignAsked_ = 0;
  foreignSystemMask_ = platform::Storage().LogicalDrives();
  if (!table_.driveLetterMode) return foreignSystemMask_;
  auto calls = std::make_shared<ProbeCalls>();
  for (char letter = kFirstLetterInOrder; letter <= kLastLetter; ++letter) {
    const uint32_t bit = LetterBit(letter);
    if (!(foreignSystemMask_ & bit) || (table_.settings.foreignDrives & bit)) continue;
    foreignAsked_ |= bit;
    auto run = [this, calls, letter, bit, firstOwnChipCode, vendorName = table_.settings.vendorName] {
      const bool own = IsOwnLetter(letter, firstOwnChipCode, vendorName);
      std::lock_guard lock(calls->mu);
      if (own) calls->own |= bit;
      calls->done |= bit;
      calls->ended |= bit;
      if (!calls->firstDone) calls->firstDone = std::chrono::steady_clock::now();
      calls->answered.notify_all();
    };
    probeThreads_.push_back({std::thread(run), calls, bit});
  }
  AwaitProbesLeavingLate(calls, foreignAsked_);
  uint32_t own = 0, done = 0;
  {
    std::lock_guard lock(calls->mu);
    own = calls->own;
    done = calls->done;
  }
  JoinProbeThreads(false);
  if ((foreignAsked_ & ~done) != 0) {
    foreignLook_ = calls;
    if (late) *late = foreignAsked_ & ~done;
  }
  return foreignSystemMask_ & ~own;
}

uint32_t UsbDisks::AwaitForeignLetters() {
  const std::shared_ptr<ProbeCalls> calls = std::move(foreignLook_);
  foreignLook_.reset();
  if (!calls) return foreignSystemMask_;
  uint32_t own = 0;
  {
    const ProbingWait registered(*this, calls);
    std::unique_lock lock(calls->mu);
    calls->answered.wait_until(lock, calls->began + lateLimit_, [&] {
      return (calls->done & foreignAsked_) == foreignAsked_ || lateStopped_.load();
    });
    own = calls->own;
  }
  JoinProbeThreads(false);
  return foreignSystemMask_ & ~own;
}

uint32_t UsbDisks::PortHandle(int slot) const {
  if (!ValidSlot(slot)) return kFreeSlotHandle;
  uint32_t handle = kFreeSlotHandle;
  {
    std::lock_guard lock(slotsMu_);
    handle = table_.slots[static_cast<size_t>(slot)].handle;
  }
  if (handle == kFreeSlotHandle) return kFreeSlotHandle;
  // Each run gives the disk a fresh start: one that hung in an earlier run may answer again.
  sender_.ForgetDiskAnswers(handle);
  if (!TestUnitReady(Link(handle))) {
    uint8_t sense[kSenseLength] = {};
    RequestSense(Link(handle), sense);
  }
  if (!table_.driveLetterMode && handle == 0) return kAspiAddressZero;
  return handle;
}

uint32_t UsbDisks::SlotPort(int slot) const {
  if (!ValidSlot(slot)) return 0;
  std::lock_guard lock(slotsMu_);
  return table_.slots[static_cast<size_t>(slot)].port;
}

uint32_t UsbDisks::SlotDriveMask(int slot) const {
  if (!ValidSlot(slot)) return 0;
  std::lock_guard lock(slotsMu_);
  return table_.slots[static_cast<size_t>(slot)].driveMask;
}

uint32_t UsbDisks::SlotChipCode(int slot) const {
  if (!ValidSlot(slot)) return 0;
  const size_t index = static_cast<size_t>(slot);
  std::lock_guard lock(slotsMu_);
  return table_.slots[index].chipCode + ((index >> kSlotGroupShift) << kChipCodeGroupShift);
}

int IsMakerDevice(DiskLink disk, const std::string& vendorName) {
  uint8_t inquiry[kInquiryLength] = {};
  uint32_t received = 0;
  if (!ReadInquiry(disk, inquiry, kInquiryLength, &received)) return 0;
  const uint8_t* tag = inquiry + kTagOffset;
  // A disk that sends the standard data alone is known by its vendor field only.
  auto tagIs = [&](std::string_view known, size_t length) {
    return received >= kTagOffset + length && BytesEqual(tag, known, length);
  };
  for (std::string_view known : kFamilyTags) {
    if (tagIs(known, kTagLength)) return 1;
  }
  for (std::string_view known : kFamilyTagPrefixes) {
    if (tagIs(known, kTagPrefixLength)) return 1;
  }
  if (tagIs(kLongFamilyTag, kLongFamilyTag.size())) return 1;
  const uint8_t* vendor = inquiry + kVendorOffset;
  if (BytesEqual(vendor, kFamilyVendor, kVendorLength)) return 1;
  // The setting's field is 8 bytes, blank-padded when set and all zero when not.
  uint8_t configured[kVendorLength] = {};
  std::memcpy(configured, vendorName.data(), std::min(vendorName.size(), kVendorLength));
  return std::memcmp(vendor, configured, kVendorLength) == 0 ? 1 : 0;
}

}  // namespace zql::drive
