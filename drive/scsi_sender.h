// The one road by which every device command of the production tools leaves: a 12-byte
// command block, an optional data buffer, a length and a direction, delivered either through
// the ASPI layer or as a SCSI pass-through request on the disk's volume handle.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zql::drive {

using Cdb12 = std::array<uint8_t, 12>;

enum Direction : int { kDirNone = 0, kDirIn = 2, kDirOut = 4 };

// ASPI address 0 (adapter 0, target 0) is handed out as this value so that it cannot be taken
// for "no handle".
constexpr uint32_t kAspiAddressZero = 0x5013;
// The pass-through data area holds no more than this.
constexpr uint32_t kMaxTransferLength = 65540;
constexpr uint32_t kCommandTimeoutSeconds = 4;

// A disk that stopped answering: its handle no longer reaches a device (it was pulled out), or
// this many of its commands in a row ran out of their time-out. A request refused on the way
// (too large for the disk, interrupted by a signal) is not the disk's silence: when a request
// fails without reaching the disk, a TEST UNIT READY asks whether it still answers. Every further command to it then
// fails at once without being sent, so that a step looping over blocks or pages ends in moments
// instead of waiting out each command; the step can tell why by asking DiskAnswers. A command
// the disk answers, even with an error, starts the count again. Kept per handle, for every
// worker thread at once.
constexpr uint32_t kTimeOutsBeforeGivingUp = 3;

// LoadAspiLibrary results.
constexpr uint32_t kAspiLoaded = 0x80000000u;
constexpr uint32_t kAspiMissing = 0x80000001u;
constexpr uint32_t kAspiNoEntryPoint = 0x80000005u;
constexpr uint32_t kAspiUnusable = 0x80000006u;

// One sender: its record of which disks still answer, its ASPI transport and its mode. Whoever
// keeps it shares it between its worker threads; two senders know nothing of each other.
class ScsiSender {
 public:
  ScsiSender();
  // Unloads the ASPI layer, and with it the requests it left abandoned.
  ~ScsiSender();
  ScsiSender(const ScsiSender&) = delete;
  ScsiSender& operator=(const ScsiSender&) = delete;

  // Nonzero on success, 0 when the command failed, timed out or could not be sent. A command that
  // takes its device longer than the usual time-out (a block operation over a group of blocks)
  // is given its own.
  int Send(uint32_t handle, const Cdb12& cdb, void* data, uint32_t length, int direction,
           uint32_t timeoutSeconds = kCommandTimeoutSeconds);
  // A read whose length is an allocation length (INQUIRY, MODE SENSE, REQUEST SENSE): a device
  // may answer with fewer bytes, which is its whole answer. `received` says how many came; the
  // rest of `data` is zero. Nonzero as Send.
  int Receive(uint32_t handle, const Cdb12& cdb, void* data, uint32_t length, uint32_t& received,
              uint32_t timeoutSeconds = kCommandTimeoutSeconds);

  bool DiskAnswers(uint32_t handle) const;
  // Gives the disk behind `handle` a fresh start: a new run on it, or a handle opened anew (ASPI
  // addresses are used again by the next enumeration).
  void ForgetDiskAnswers(uint32_t handle);
  void ForgetAllDiskAnswers();

  uint32_t LoadAspiLibrary();
  void UnloadAspiLibrary();
  bool IsAspiLoaded() const;
  uint8_t AspiAdapterCount() const;

  // Drive-letter mode (pass-through on volume handles) or ASPI mode; set by the disk table from
  // the Windows class at start.
  bool IsDriveLetterMode() const;
  void SetDriveLetterMode(bool on);

  // A route of the program's own (a storage driver's control call, a tunnel through a hub),
  // tried before ASPI and pass-through: it gives the command's success, or nullopt to leave the
  // command to them. It sees the handle as the routes do (ASPI address 0 as 0). Empty: none.
  using OwnRoute = std::function<std::optional<bool>(uint32_t handle, const Cdb12& cdb, uint8_t* data,
                                                     uint32_t length, int direction)>;
  void SetOwnRoute(OwnRoute route);

  // ASPI requests that ran out of polls, kept alive until the library is unloaded (tests).
  size_t AbandonedAspiRequests() const;

 private:
  int SendCommand(uint32_t handle, const Cdb12& cdb, void* data, uint32_t length, int direction,
                  uint32_t timeoutSeconds, uint32_t* received);

  struct State;
  std::unique_ptr<State> state_;
};

// A disk as the commands reach it: the sender that carries them and the disk's handle in that
// sender's mode. Every function that sends a command takes one; whoever opened the handle knows
// which sender it belongs to.
class DiskLink {
 public:
  DiskLink(ScsiSender& sender, uint32_t diskHandle) : handle(diskHandle), sender_(&sender) {}

  ScsiSender& Sender() const { return *sender_; }
  int Send(const Cdb12& cdb, void* data, uint32_t length, int direction,
           uint32_t timeoutSeconds = kCommandTimeoutSeconds) const {
    return sender_->Send(handle, cdb, data, length, direction, timeoutSeconds);
  }
  int Receive(const Cdb12& cdb, void* data, uint32_t length, uint32_t& received) const {
    return sender_->Receive(handle, cdb, data, length, received);
  }
  bool Answers() const { return sender_->DiskAnswers(handle); }

  uint32_t handle;

 private:
  ScsiSender* sender_;  // a link is always made from a sender, so never null
};

}  // namespace zql::drive
