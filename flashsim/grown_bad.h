// The blocks a disk's controller retired because an erase or a program failed on them, kept in
// the disk's folder so that the next opening of the station still knows them for bad.
//
// One block a line, "CE:block" as in station.ini's bad_blocks; written with CRLF, read with CRLF
// or LF. A line that names no block of the flash (not a number pair, a CE or block out of range)
// is passed over: the file is the controller's own memory, and a damaged line loses that block
// alone.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "flashsim/station_config.h"

namespace zql::flashsim {

constexpr char kGrownBadFileName[] = "grown_bad.txt";

std::vector<BlockRef> ParseGrownBad(std::string_view text, uint32_t ces, uint32_t blocksPerCe);
// What the file holds; none when it is absent or cannot be read.
std::vector<BlockRef> LoadGrownBad(const std::filesystem::path& file, uint32_t ces, uint32_t blocksPerCe);
// Adds one block at the end of the file (made when absent).
bool AppendGrownBad(const std::filesystem::path& file, BlockRef block);

}  // namespace zql::flashsim
