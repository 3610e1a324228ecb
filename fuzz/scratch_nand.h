// Fresh flash files in the scratch folder, one a CE, for the targets that boot a firmware decoder
// from pages they lay out. Rule checks are traced, not enforced: the input decides what is written.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "flashsim/nand.h"
#include "fuzz/fuzz_support.h"

namespace zql::fuzz {

// Empty when a file does not open.
inline std::vector<std::unique_ptr<flashsim::NandChip>> OpenScratchChips(const flashsim::NandGeometry& g,
                                                                         uint32_t ces, const std::string& prefix) {
  std::vector<std::unique_ptr<flashsim::NandChip>> chips;
  for (uint32_t ce = 0; ce < ces; ++ce) {
    const auto file = ScratchFolder() / (prefix + std::to_string(ce) + ".nand");
    std::error_code ec;
    std::filesystem::remove(file, ec);
    flashsim::NandFaults faults;
    faults.rules = flashsim::NandRules::Trace;
    std::string error;
    chips.push_back(flashsim::NandChip::Open(file, g, ce, 1, faults, &error));
    if (!chips.back()) return {};
  }
  return chips;
}

}  // namespace zql::fuzz
