// The W.Table firmware that chip codes 0x90-0x95 and 0xA0-0xAB share, and how a generation's
// system area differs in where it keeps things. Private to flashsim/.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "flashsim/firmware.h"
#include "flashsim/system_area_view.h"

namespace zql::flashsim {

struct TableLayout {
  uint32_t systemPage = 0;                // page of the information and spare-list pages
  std::optional<uint32_t> winInfoPage;    // none: the first entry of the page map on boot page 1
  bool checkFlashType = true;             // the boot record names the flash type of controller RAM
  std::vector<uint32_t> dataPages;        // the pages of a block that hold data, in order; empty: all
  std::vector<uint32_t> systemBlocks;     // blocks no table may map (the controller's own code)
};

// Decodes the system area whose boot record `view` holds and comes up on it, or refuses.
BootOutcome BootFromTables(const FlashPort& flash, const SystemAreaView& view, const TableLayout& layout);

// The 0xA0-0xAB generation.
void PowerUpRamA(std::span<uint8_t> ram, const FlashPort& flash);
BootOutcome BootA(const FlashPort& flash);

}  // namespace zql::flashsim
