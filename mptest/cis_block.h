// The test tool's CIS block: the block in bank 0 the older controllers boot from (zone
// capacities, USB ids, inquiry and string descriptors, serial, feature bytes and the usable-block
// map), built from the map the flash steps leave and from the settings, written, read back page
// by page, copied to a second block, with two further blocks marked.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "drive/scsi_sender.h"
#include "mptest/commands.h"
#include "mptest/test_settings.h"
#include "platform/clock.h"

namespace zql::mptest {

// A bit per block and bank, 1 for a usable block: bank b's block k is bit k % 8 of byte
// b x kMapBankBytes + k / 8.
constexpr uint32_t kMapBankBytes = 1024;
constexpr uint32_t kMaxBlocksPerBank = kMapBankBytes * 8;

class BadBlockMap {
 public:
  bool Usable(uint8_t bank, uint32_t block) const {
    return (bits_[bank * kMapBankBytes + block / 8] >> (block % 8)) & 1u;
  }
  void Set(uint8_t bank, uint32_t block, bool usable) {
    uint8_t& byte = bits_[bank * kMapBankBytes + block / 8];
    const auto bit = static_cast<uint8_t>(1u << (block % 8));
    byte = usable ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
  }
  void ClearBank(uint8_t bank) { std::fill_n(bits_.begin() + bank * kMapBankBytes, kMapBankBytes, uint8_t{0}); }
  const uint8_t* Bank(uint8_t bank) const { return bits_.data() + bank * kMapBankBytes; }

 private:
  std::array<uint8_t, kMaxBanks * kMapBankBytes> bits_{};
};

// What one port's flow hands its steps.
struct WorkerContext {
  explicit WorkerContext(drive::DiskLink link) : disk(link) {}

  drive::DiskLink disk;
  uint8_t port = 0;
  uint8_t firmwareType = 0;
  uint8_t bankCount = 0;  // C2 at the start of the flow
  const TestSettings* settings = nullptr;
  BadBlockMap* map = nullptr;
  std::string* log = nullptr;      // the port's log text
  std::string* summary = nullptr;  // appended to the port's log after the CIS step
  uint16_t makerVendorId = 0;      // the vendor id written when the setting gives none
  platform::LocalTime now;         // the serial's time stamp
};

// Where the chosen blocks of bank 0 sit (sector addresses); kNoCisPage for one not chosen.
struct CisBlocks {
  uint32_t main = kNoCisPage;
  uint32_t copy = kNoCisPage;
  uint32_t fourth = kNoCisPage;
  uint32_t secure = kNoCisPage;
};

// Whether the block's layout holds a disk of `banks` banks whose bank 0 has blocks of
// `sectorsPerBlock` sectors: its map sectors must end inside the block.
bool CisLayoutFits(uint8_t banks, uint32_t sectorsPerBlock);

// Writes the block. True when every page written read back as sent; on failure an error line
// (and on success one line per bank) goes to the context's summary. A bank count, flash id or
// block size the block's layout cannot hold fails before anything is written. The chosen blocks
// leave the map; `blocks` (when given) learns where they are.
bool ProgramCis(WorkerContext& context, CisBlocks* blocks = nullptr);

}  // namespace zql::mptest
