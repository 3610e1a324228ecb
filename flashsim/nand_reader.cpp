#include "flashsim/nand_reader.h"

#include <fstream>

namespace zql::flashsim {

std::optional<std::vector<uint8_t>> ReadNandPage(const std::filesystem::path& file, const NandGeometry& geometry,
                                                 uint64_t page) {
  if (!geometry.Valid() || page >= geometry.TotalPages()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // bytes are stored complemented; what the file does not hold reads as 0x00, an erased 0xFF
  std::vector<uint8_t> bytes(geometry.PageStride(), 0);
  in.seekg(static_cast<std::streamoff>(page * geometry.PageStride()));
  if (in) in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  for (auto& b : bytes) b = static_cast<uint8_t>(~b);
  return bytes;
}

}  // namespace zql::flashsim
