// Reads one page of a station's flash file straight from the file, without the emulator's NAND
// model, so that tests can inspect what a tool left on the flash.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "flashsim/flash_parts.h"

namespace zql::flashsim {

// The page's data followed by its spare bytes (PageStride() bytes); nullopt when the file cannot
// be read or the page lies outside the geometry.
std::optional<std::vector<uint8_t>> ReadNandPage(const std::filesystem::path& file, const NandGeometry& geometry,
                                                 uint64_t page);

}  // namespace zql::flashsim
