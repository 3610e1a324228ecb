// The table of the devices the production tool talks to: up to 16 disks of the
// controller family (slots 0-15), 4 tester units (16-19) and 4 sensor-kit units (20-23). It is
// filled by drive letter (pass-through on volume handles) or through the ASPI layer, as the
// Windows class decides, and kept current when drive letters come and go.
//
// Written by one thread at a time: the window's at start and rescan, the window's rescan thread
// at a device change, which may come while port workers run (Auto START). Workers read only their
// own slot, through the Slot and PortHandle calls, which take the slot lock the writers edit a
// slot under; Table() is for the writing thread. The one write a worker makes is its own slot's
// late disk (AwaitLateDisk), under that lock too.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drive/hub_walk.h"
#include "drive/scsi_sender.h"

namespace zql::drive {

constexpr size_t kTableSlots = 24;
constexpr size_t kDiskSlots = 16;
constexpr size_t kFirstTesterSlot = 16;
constexpr size_t kTesterSlots = 4;
constexpr size_t kFirstSensorKitSlot = 20;
constexpr size_t kSensorKitSlots = 4;
constexpr uint8_t kTesterChipCode = 0x10;
constexpr uint8_t kSensorKitChipCode = 0x11;
constexpr uint32_t kFreeSlotHandle = 0xFFFFFFFFu;
// The port of a disk that port alignment could not place in any socket.
constexpr uint32_t kNoSocket = 0xFFFFFFFFu;

struct UsbDiskSlot {
  uint32_t handle = kFreeSlotHandle;  // volume handle, or packed ASPI address
  uint32_t driveMask = 0;             // drive-letter mode: the letter's bit; ASPI: the slot's bit
  uint8_t chipCode = 0;
  // The slot index; with port alignment on and hubs found, the hub port the disk sits in, or
  // kNoSocket when alignment could not place it (a disk plugged beside the hubs): such a disk has
  // no socket, since its slot number may be the socket of another disk, or of an empty one.
  uint32_t port = 0;
};

// Where a disk found by drive letter is filed.
enum class SlotPlacement {
  // The production tool: the first free disk slot; with alignment on, its port from the hub walk.
  FirstFree,
  // The sorting tool: the slot is the ordinal of the disk's letter among the letters from C that
  // are not foreign (present or not), minus 1, so that disks take ports in the order of their
  // letters and a letter keeps its port while the program runs. No hub walk.
  LetterOrder,
};

// The setting values the table obeys, handed over by the program whenever its settings change.
struct UsbDiskTableSettings {
  bool portAlignment = false;  // EnableUSBPortAlignment: disks take the hub port they sit in
  std::string vendorName;      // VENDOR_NAME: blank-padded to 8 when set, empty when not
  SlotPlacement placement = SlotPlacement::FirstFree;
  // Letters of other drives (bit n: letter 'A' + n), never examined: a drive there may be the
  // operator's own disk, which no command of the tool may reach.
  uint32_t foreignDrives = 0;
};

struct UsbDiskTable {
  std::array<UsbDiskSlot, kTableSlots> slots;
  UsbDiskTableSettings settings;
  uint8_t diskCount = 0;
  uint8_t testerCount = 0;
  uint8_t sensorKitCount = 0;
  bool testerDuplicate = false;     // two testers reported the same id
  bool sensorKitDuplicate = false;  // two sensor kits reported the same id
  bool driveLetterMode = false;
  bool handlesOpen = false;         // the last enumeration opened volume handles
  // Port positions (bit k for position k) where a removable disk sits that was seen but not
  // recognised as a disk of the family: it has no slot, yet it holds its port, so that no other
  // disk is paired with that socket and its socket can be reported as not recognised. Filled
  // with port alignment on only, for ports the USB topology names for certain (never a guess);
  // rebuilt at every rescan and device change, so a device that has gone no longer holds one.
  uint32_t unrecognisedPorts = 0;
};

// The table and the hub walk that gives its disks their ports. The program (or a test fixture)
// owns one for the devices it talks to; two tables never see each other's slots. The table
// enumerates through the sender it is given and sets that sender's mode: its handles are that
// sender's handles, and whoever sends on them sends through it.
// A scan that leaves its late disks files what answered this long after the fastest letter; a
// disk that answers later keeps the slot it would have taken and is filed when it answers, and
// one that has not answered this long after the scan began is given up.
inline constexpr std::chrono::milliseconds kLateDiskGrace{400};
inline constexpr std::chrono::milliseconds kLateDiskLimit{60000};

// What a port worker finds in its slot of a scan that left late disks.
enum class LateDisk {
  None,      // the slot was filed with the scan, or is free
  Filed,     // its disk answered late and is filed now
  NoAnswer,  // its device never answered as a disk of the family in time: the slot stays empty
};

class UsbDisks {
 public:
  explicit UsbDisks(ScsiSender& sender) : sender_(sender) {}
  // The handles the table opened go with it.
  ~UsbDisks();
  UsbDisks(const UsbDisks&) = delete;
  UsbDisks& operator=(const UsbDisks&) = delete;

  const UsbDiskTable& Table() const { return table_; }
  // The sender the table's handles belong to.
  ScsiSender& Sender() const { return sender_; }
  // A handle of the table (a slot's, or one PortHandle gave) with the table's sender.
  DiskLink Link(uint32_t handle) const { return {sender_, handle}; }
  // The walk that gives the disks their ports, kept with the table it serves.
  HubWalk& Hubs() { return hubs_; }
  const HubWalk& Hubs() const { return hubs_; }

  // Every slot free, counts, flags and port maps cleared, the mode taken from the Windows class;
  // the settings are kept. Returns 1.
  int Init();
  // The settings of the next enumerations.
  void SetSettings(const UsbDiskTableSettings& settings);
  // The sockets by port path, as the station's configuration names them; nullopt: numbered from
  // the hub tree (HubWalk). For the next enumerations.
  void NameSockets(const std::optional<SocketPorts>& sockets) { hubs_.NameSockets(sockets); }
  // Closes the open handles, frees every slot and enumerates again. Returns the device summary:
  // (sensor kits & 0xF) << 12 | testers << 8 | disks.
  uint32_t Rescan();
  // Rescan, but the scan waits for its letters only until kLateDiskGrace after the fastest
  // answered (at most the late limit): a letter still opening keeps the slot and port it would
  // have taken (counted as a disk, in LateSlots()) and is filed when its port worker asks for it
  // (AwaitLateDisk), so a slow stick delays its own socket only.
  uint32_t RescanLeavingLateDisks();
  // Bit s: slot s waits for a disk that had not answered when the scan filed the others.
  uint32_t LateSlots() const;
  // For the slot's port worker, before PortHandle: waits for the slot's late disk until the late
  // limit from the scan's start, and files it when it answered as a disk of the family.
  LateDisk AwaitLateDisk(int slot);
  // For the end of the table's use, from any thread: every wait for late disks, under way or to
  // come, ends at once as at the late limit (what had not answered is given up), so the thread
  // that waits can be joined without waiting out the limit. For good: the table is closing.
  void StopLateWaits();
  // The late limit and grace of the next scans; tests shorten them.
  void SetLateDiskTimes(std::chrono::milliseconds grace, std::chrono::milliseconds limit);
  // Drive-letter mode only (ASPI mode: 0 at once): files the devices of new letters and frees
  // the slots of letters gone. `removed` and `added` get the slot bits (bit s for slot s) of the
  // devices concerned. Returns the device summary.
  // The handles of devices gone from slots in `busySlots` (a port worker still holds them) are set
  // aside, not closed: a handle number closed under a running worker could be given to a disk
  // plugged in after it, which would then get that worker's commands. CloseSetAsideHandles closes
  // them once their slot is idle.
  // With `leaveLate` the new letters are waited for as RescanLeavingLateDisks waits for them: a
  // letter still opening keeps its slot and port (in LateSlots(), not in `added`) until
  // AwaitLateDisks settles it. With `firstEnumeration` the new letters are the program's first
  // look at disks present when it started (held back behind a slow letter): each is sent FD 3F FF
  // as the first enumeration sends it.
  uint32_t OnDriveLettersChanged(uint32_t* removed, uint32_t* added, uint32_t busySlots = 0, bool leaveLate = false,
                                 bool firstEnumeration = false);
  // For the thread that made the table's last change, when no port worker waits for its late
  // disks: waits until one of them has answered (or the late limit has passed) and settles those
  // that have: a disk of the family is filed in the slot kept for it (its bit in `filed`), the
  // slot of anything else is freed, and a tester or sensor kit takes its own slot (that bit in
  // `filed`). Returns the disk slot bits settled; 0 when no slot waits.
  uint32_t AwaitLateDisks(uint32_t* filed);
  // The device summary of the table as it stands, as Rescan gives it.
  uint32_t Summary() const;
  // Closes the handles set aside for slots not in `busySlots`.
  void CloseSetAsideHandles(uint32_t busySlots);
  // Closes the handles the last enumeration opened, forgets the sensor kits and unloads the ASPI
  // library.
  void Close();
  // The system's drive letters without those of the tool's own disks: every removable letter from
  // C on that is not foreign yet and answers as a disk of the family with a chip code of at least
  // `firstOwnChipCode`, or as a tester or sensor kit, is left out. Every volume opened for it is closed again. Outside
  // drive-letter mode the system's letters as they are.
  uint32_t ForeignDriveMask(uint8_t firstOwnChipCode);
  // ForeignDriveMask, but its letters are waited for as a scan leaving late disks waits for them
  // (until the grace after the fastest, the late limit at most): `late` gets the letters still
  // opening, which the mask counts as foreign until AwaitForeignLetters has settled them.
  uint32_t ForeignDriveMaskLeavingLate(uint8_t firstOwnChipCode, uint32_t* late);
  // For the same thread: waits for the letters the last ForeignDriveMaskLeavingLate left late,
  // until its late limit or StopLateWaits, and returns the mask with those that answered as the
  // tool's own taken out. A letter that never answered stays foreign: no command is sent to it.
  uint32_t AwaitForeignLetters();

  // The slot's handle after a TEST UNIT READY (and a REQUEST SENSE when it fails, which clears a
  // pending unit attention); ASPI address 0 comes back as kAspiAddressZero; a free slot gives
  // kFreeSlotHandle without a command being sent. The sender forgets whether the disk stopped
  // answering before: each run starts afresh. Port workers call it for their own slot.
  uint32_t PortHandle(int slot) const;
  uint32_t SlotPort(int slot) const;
  uint32_t SlotDriveMask(int slot) const;
  // The chip code with (slot >> 4) << 8 added: tester and sensor-kit slots report 0x1xx.
  uint32_t SlotChipCode(int slot) const;

 private:
  void FreeSlot(size_t slot);
  void FreeAllSlots();
  void File(size_t slot, uint32_t handle, uint32_t mask, uint8_t chipCode);
  void CloseSlotHandles();
  std::optional<size_t> FirstFreeDiskSlot() const;
  bool PortAlignmentOn() const;
  void HoldPortOfUnrecognised(char letter);
  char FirstLetter() const;
  // The slot a disk is filed in by the placement; none when it has no room.
  std::optional<size_t> DiskSlotFor(uint32_t ordinal) const;
  static constexpr size_t kLetters = 26;
  struct LetterProbe;
  struct ProbeCalls;
  // Opens a removable letter and asks what answers there; at the first enumeration each accepted
  // device is sent FD 3F FF as well. Touches nothing of the table: several run at once.
  LetterProbe ProbeLetter(char letter, bool firstEnumeration, const std::string& vendorName);
  // Starts a probe of every letter, each on a thread of its own, and waits for them all, or with
  // `leaveLate` until the grace after the fastest.
  std::shared_ptr<ProbeCalls> ProbeLetters(uint32_t letters, bool firstEnumeration, bool leaveLate);
  uint32_t FileLetter(char letter, uint32_t ordinal, const LetterProbe& probe);
  // Keeps the slot a letter still opening would take. Returns the slot bit, 0 when none.
  uint32_t KeepSlotForLate(char letter, uint32_t ordinal, const std::shared_ptr<ProbeCalls>& calls);
  void PlaceDisk(size_t slot, char letter);
  // Waits for the late disk of a disk slot until the late limit, and takes the slot out of the late
  // ones: its probe, empty (no handle) when nothing answered in time; nullopt when the slot waits
  // for no disk. What the probe opened is the caller's.
  std::optional<LetterProbe> TakeLateProbe(size_t slot);
  char LateLetter(size_t slot) const {
    std::lock_guard lock(slotsMu_);
    return lateLetters_[slot];
  }
  // Frees the slots still waiting for late disks; what those disks open later is closed.
  void DropLateSlots();
  // Joins the probe threads that have ended; `all`: every one, waiting for those still opening.
  void JoinProbeThreads(bool all);
  // Waits for the probes of `asked` as a scan leaving late disks does: the late limit until the
  // fastest answered, the grace after it then; StopLateWaits ends the wait at once.
  void AwaitProbesLeavingLate(const std::shared_ptr<ProbeCalls>& calls, uint32_t asked);
  // Whether the letter holds a disk of the tool's own (`firstOwnChipCode` on), a tester or a sensor
  // kit; what it opens for that is closed again.
  bool IsOwnLetter(char letter, uint8_t firstOwnChipCode, const std::string& vendorName);
  uint32_t RescanLetters(bool leaveLate);
  void EnumerateByLetter(bool leaveLate);
  void EnumerateByAspi();
  void LowerCountOf(size_t slot);
  void CloseDevice(uint32_t handle);

  ScsiSender& sender_;
  UsbDiskTable table_;
  // Orders the edits of table_.slots with the workers' reads of their slot.
  mutable std::mutex slotsMu_;
  std::array<uint32_t, kTableSlots> setAside_ = FreeHandles();
  static std::array<uint32_t, kTableSlots> FreeHandles() {
    std::array<uint32_t, kTableSlots> handles;
    handles.fill(kFreeSlotHandle);
    return handles;
  }
  HubWalk hubs_;
  // The probes of the scan that left late disks, and the slot each late letter keeps (guarded
  // by slotsMu_ as the slots are).
  std::shared_ptr<ProbeCalls> lateCalls_;
  // The probes a scan leaving late disks waits for now (guarded by slotsMu_), for StopLateWaits.
  std::shared_ptr<ProbeCalls> probingCalls_;
  class ProbingWait;  // sets probingCalls_ while a wait lasts
  std::atomic<bool> lateStopped_{false};
  // The foreign look that left late letters: its probes (`own` holds its answers), the letters it
  // asked and the system's mask it started from.
  std::shared_ptr<ProbeCalls> foreignLook_;
  uint32_t foreignAsked_ = 0;
  uint32_t foreignSystemMask_ = 0;
  uint32_t lateSlots_ = 0;
  std::array<char, kDiskSlots> lateLetters_{};
  struct ProbeThread {
    std::thread thread;
    std::shared_ptr<ProbeCalls> calls;
    uint32_t letterBit = 0;
  };
  std::vector<ProbeThread> probeThreads_;
  std::chrono::milliseconds lateGrace_ = kLateDiskGrace;
  std::chrono::milliseconds lateLimit_ = kLateDiskLimit;
};

// INQUIRY: 1 when the device identifies itself as one of the controller family's or carries the
// configured vendor name (blank-padded to 8, empty = none), else 0.
int IsMakerDevice(DiskLink disk, const std::string& vendorName);

}  // namespace zql::drive
