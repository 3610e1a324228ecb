// The controller's mask ROM as the emulator makes it up. The tools check a ROM by the sum of the
// bytes of its even pages against a value per chip code from the build values ([RomSums]), so
// each chip code's image is built to reach that sum. The image depends on the chip code alone,
// never on the station's seed: every disk of a chip code carries the same ROM, as real parts do.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ini_file.h"

namespace zql::flashsim {

constexpr uint32_t kRomPageSize = 512;

// The expected sum of `chip` among the keys of [RomSums] ("0x41", or a range "0x90-0x93").
// `sum` stays empty when no key names the chip. False, with `error` set, when a key or a value
// cannot be read or two keys name the chip.
bool FindRomSum(const platform::IniFile& buildValues, uint8_t chip, std::optional<uint32_t>* sum,
                std::string* error);

// `pages` × 512 bytes. With a sum, the even pages below `pages` (below 64 for chip codes
// 0xB0-0xBF, whose even pages from 64 are zero) add up to it (to the largest sum
// their bytes can reach when it is larger); without one the image is plain pseudo-random bytes.
// `fault` changes one byte of an even page, so that the sum misses by one.
std::vector<uint8_t> MakeRomImage(uint8_t chip, uint32_t pages, std::optional<uint32_t> sum, bool fault);

}  // namespace zql::flashsim
