// One emulated USB disk: the controller answering SCSI and vendor commands, its NAND flash (one
// chip per CE) and the LBA image of LUN 0.
//
// Thread-safe: every command runs under the disk's own lock, so port workers may each drive a
// disk of their own side by side.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "flashsim/nand.h"
#include "flashsim/scsi.h"
#include "flashsim/station_config.h"
#include "flashsim/trace.h"

namespace zql::flashsim {

class Disk {
 public:
  // Opens (and makes, when absent) the disk's folder `folder` with its flash and LBA files.
  static std::unique_ptr<Disk> Open(const DiskConfig& config, const std::filesystem::path& folder, size_t index,
                                    uint32_t seed, bool latency, Trace* trace, std::string* error);
  ~Disk();

  // `data` holds `length` bytes: the caller's transfer in the given direction. A data-in reply
  // fills the whole transfer, zeros beyond what the command returns.
  ScsiResult Execute(std::span<const uint8_t> cdb, DataDirection direction, uint8_t* data, uint32_t length);

  // Plugged in: the next media access reports the power-on unit attention.
  void PowerOn();

  // Faults seeded at run time; an empty prefix clears the fault.
  void SetFailCommand(std::vector<uint8_t> prefix);
  void SetHangCommand(std::vector<uint8_t> prefix);
  void SetWriteProtectSwitch(bool on);
  void SetBitFlips(uint32_t flips);

  const DiskConfig& config() const { return config_; }
  size_t index() const { return index_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path NandFile(uint32_t ce) const;
  std::filesystem::path LunImage() const;

 private:
  struct Request;
  using Handler = Sense (Disk::*)(Request&);
  struct CommandEntry {
    std::array<uint8_t, 4> prefix;
    size_t prefixLength;
    Handler handler;
  };
  struct FlashLocation {
    uint32_t ce;
    uint32_t page;    // within the CE
    uint32_t sector;  // within the page
  };

  Disk(const DiskConfig& config, std::filesystem::path folder, size_t index, bool latency, Trace* trace);

  static std::span<const CommandEntry> StandardCommands();
  // The vendor commands of the controller generation a chip code belongs to.
  static std::span<const CommandEntry> VendorCommands(uint8_t chip);
  const CommandEntry* Find(std::span<const uint8_t> cdb) const;

  Sense MediaGate() const;
  uint64_t FlashSectors() const;
  FlashLocation Locate(uint64_t sector) const;
  void ChargeLatency(uint64_t microseconds);

  // standard commands
  Sense TestUnitReady(Request& r);
  Sense RequestSense(Request& r);
  Sense Inquiry(Request& r);
  Sense ModeSense6(Request& r);
  Sense ReadCapacity10(Request& r);
  Sense Read10(Request& r);
  Sense Write10(Request& r);
  // vendor commands
  Sense ReadStatusByte(Request& r);
  Sense WriteStatusByte(Request& r);
  Sense ReadChipInfo(Request& r);
  Sense ReadFlashIdBlock(Request& r);
  Sense EraseBlock(Request& r);
  Sense WriteFlashSectors(Request& r);
  Sense ReadFlashSectors(Request& r);
  Sense Reinitialise(Request& r);

  DiskConfig config_;
  std::filesystem::path folder_;
  size_t index_;
  bool latency_;
  Trace* trace_;

  std::mutex mu_;
  std::vector<std::unique_ptr<NandChip>> chips_;
  int lunFd_ = -1;
  Sense sense_;
  bool unitAttention_ = false;
  uint8_t statusByte_ = 0;
  bool writeProtectSwitch_ = false;
  std::vector<uint8_t> failCommand_;
  std::vector<uint8_t> hangCommand_;
  uint64_t owedUs_ = 0;  // latency not yet slept, below a millisecond
};

}  // namespace zql::flashsim
