// A produced disk of the older generation, written by the emulator's own encoder: what the
// production line leaves on a disk (zones from the bank's good blocks, maps, vendor page, secure
// setup, customer code, password and hint), with the emulator's own password transform and hint
// scramble, so that a test can judge the tools' and the library's against it.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "flashsim/nand.h"

namespace zql::flashsim {

constexpr size_t kOlderPasswordSize = 20;
constexpr size_t kOlderHintSize = 64;

// The transform a disk keeps and compares: the password copied into a work buffer, ten pairs of
// its bytes swapped, five little-endian words raised by their constants, then each password byte
// raised by the sum of the other work bytes. Pairs and constants are the build values'.
std::array<uint8_t, kOlderPasswordSize> OlderTransformPassword(const std::array<uint8_t, kOlderPasswordSize>& password);
// Each hint byte raised by its position's offset (build values), modulo 256.
std::array<uint8_t, kOlderHintSize> OlderScrambleHint(const std::array<uint8_t, kOlderHintSize>& hint);

struct OlderProduction {
  uint8_t chip = 0;
  uint32_t banks = 1;
  NandGeometry geometry;
  std::function<NandChip&(uint32_t bank)> chipAt;
  // The password and hint the line gives the disk; none: the build values'.
  std::optional<std::string> password;
  std::optional<std::string> hint;
};

// Writes the produced disk into a fresh flash; false with `error` set when bank 0 has no good
// block for the CIS block or a program fails.
bool ProduceOlderDisk(const OlderProduction& p, std::string* error);

}  // namespace zql::flashsim
