// The emulated station: the disks of a station folder, which of them are plugged in, their
// drive letters and the trace of every command they were sent.
//
// Thread-safe: port workers drive their disks side by side while a test plugs and unplugs.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flashsim/disk.h"
#include "flashsim/station_config.h"
#include "flashsim/trace.h"

namespace zql::flashsim {

class Station {
 public:
  // Reads station.ini and opens (or makes) every disk's files; all disks start plugged in, in
  // the order of their sections. nullptr with `error` set when the folder cannot be used.
  static std::shared_ptr<Station> Open(const std::filesystem::path& folder, std::string* error = nullptr);
  // Closing the station leaves in every disk's lun0.img what a host reads of it, through the
  // controller's READ path (an empty image for a disk that shows no medium), for outside tools.
  ~Station();
  // The same now, for a program whose station lives on until the process ends.
  void ExportImages();

  const std::filesystem::path& folder() const { return folder_; }
  const StationConfig& config() const { return config_; }
  size_t DiskCount() const { return slots_.size(); }
  Disk& disk(size_t index) { return *slots_.at(index).disk; }

  // Unplugging kills every handle opened on the disk; plugging it in again gives it its drive
  // letter back and a unit attention.
  void Plug(size_t index);
  void Unplug(size_t index);
  bool IsPlugged(size_t index) const;
  // Told of every plug and unplug that changes a unit's state, after the change and outside the
  // station's lock, on the caller's thread; one listener at a time, empty for none.
  using PlugListener = std::function<void(size_t index, bool plugged)>;
  void SetPlugListener(PlugListener listener);
  // Changes at each unplug: a handle remembers the value it was opened under.
  uint64_t Connection(size_t index) const;

  // The letter a disk's LUN was given when first plugged ('D' onwards, a second LUN's right after
  // its first's); 0 when letters ran out or the disk has no such LUN.
  char DriveLetter(size_t index, uint8_t lun = 0) const;
  // Drops the letters of the disks not plugged in now; each takes the lowest free letter when it
  // is plugged again, as a disk never seen does.
  void ForgetLetters();
  // The disk behind a letter of either of its LUNs; UnitAtLetter also tells which LUN.
  std::optional<size_t> DiskAtLetter(char letter) const;
  struct Unit {
    size_t disk = 0;
    uint8_t lun = 0;
  };
  std::optional<Unit> UnitAtLetter(char letter) const;
  // 2 for a disk with second_lun, else 1.
  uint8_t LunCount(size_t index) const;

  // Runs a command on a plugged disk; nullopt when the disk is not plugged in or, for a given
  // `connection`, has been unplugged since. The command its unplug_command fault waits for pulls
  // the disk out instead (telling the plug listener) and finds it gone.
  // A `lun` the disk does not have finds nothing.
  std::optional<ScsiResult> Execute(size_t index, std::optional<uint64_t> connection, std::span<const uint8_t> cdb,
                                    DataDirection direction, uint8_t* data, uint32_t length, uint8_t lun = 0);

  // Brings back the disks whose replug_after_ms has run out since their fault pulled them out,
  // telling the plug listener. Commands and the storage service's polls call it.
  void ReplugDue();

  // Faults seeded at run time (an empty prefix clears one).
  void SetFailCommand(size_t index, std::vector<uint8_t> prefix) { disk(index).SetFailCommand(std::move(prefix)); }
  void SetHangCommand(size_t index, std::vector<uint8_t> prefix, uint32_t count = 0) {
    disk(index).SetHangCommand(std::move(prefix), count);
  }

  std::vector<TraceEntry> TraceEntries() const { return trace_.Entries(); }
  void ClearTrace() { trace_.Clear(); }
  Trace& trace() { return trace_; }

  // Disk n (in plug order) answers ASPI at adapter n / kAspiTargetsPerAdapter, target
  // n % kAspiTargetsPerAdapter, its LUNs at LUN 0 and 1.
  static constexpr uint32_t kAspiTargetsPerAdapter = 8;
  // ASPI host adapters: [station] aspi_adapters, else one per 8 disks (at least one).
  uint32_t AspiAdapterCount() const;

 private:
  struct Slot {
    std::unique_ptr<Disk> disk;
    bool plugged = false;
    uint64_t connection = 0;
    char letter = 0;
    char secondLetter = 0;  // the second LUN's, for a disk that has one
    uint32_t unplugMatches = 0;  // commands of the unplug_command fault seen so far
    uint32_t commands = 0;       // commands that reached the disk, for unplug_after
    bool unplugAfterFired = false;
    std::optional<uint64_t> replugAt = std::nullopt;  // clock tick at which a fault's unplug ends
  };

  Station(std::filesystem::path folder, StationConfig config);
  void PlugLocked(size_t index);
  // The lowest letter from D that no disk holds; 0 when none is left.
  char FreeLetterLocked() const;
  // Whether the command pulls the disk out by a seeded fault.
  bool PullsOut(Slot& slot, std::span<const uint8_t> cdb, uint64_t now);
  void WriteLatencyLog() const;

  std::filesystem::path folder_;
  StationConfig config_;
  Trace trace_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  PlugListener plugListener_;
  bool exported_ = false;
  uint64_t openedAt_ = 0;  // clock tick of the opening, for unplug_after in milliseconds
  std::map<uint32_t, std::shared_ptr<UsbLine>> lines_;  // the host controllers' lines, by bus
};

}  // namespace zql::flashsim
