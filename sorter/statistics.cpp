/*
 * Converts the per-page error statistics between three in-memory tables and one fixed-size
 * little-endian file image. Loading reads at most one image and decodes what arrived, so a missing
 * or short file gives zeros where data is lacking. Saving encodes all three tables and replaces
 * the file.
 */
#include "sorter/statistics.h"

#include <fstream>
#include <iterator>

#include "platform/bytes.h"

namespace zql::sorter {

namespace {

// Stops at the first entry that isn't wholly present: with 6 bytes from `offset`, entry 0 is read
// and entry 1 keeps its value.
void DecodeTable(std::span<const uint8_t> bytes, size_t offset, std::vector<uint32_t>& table) {
  for (size_t i = 0; i < table.size(); ++i) {
    size_t at = offset + i * 4;
    if (at + 4 > bytes.size()) return;
    table[i] = GetLe32(bytes.data() + at);
  }
}

// `out` must already reach `offset` + 4 * table.size(); nothing is grown or checked here.
void EncodeTable(std::vector<uint8_t>& out, size_t offset, const std::vector<uint32_t>& table) {
  for (size_t i = 0; i < table.size(); ++i) PutLe32(out.data() + offset + i * 4, table[i]);
}

}  // namespace

SortingStatistics SortingStatistics::Decode(std::span<const uint8_t> bytes) {
  SortingStatistics s;
  DecodeTable(bytes, kStatSumsOffset, s.sums);
  DecodeTable(bytes, kStatOverflowOffset, s.overflows);
  DecodeTable(bytes, kStatFailOffset, s.failedPages);
  return s;
}

std::vector<uint8_t> SortingStatistics::Encode() const {
  std::vector<uint8_t> out(kStatFileSize);
  EncodeTable(out, kStatSumsOffset, sums);
  EncodeTable(out, kStatOverflowOffset, overflows);
  EncodeTable(out, kStatFailOffset, failedPages);
  return out;
}

SortingStatistics LoadStatistics(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SortingStatistics();
  std::vector<uint8_t> bytes(kStatFileSize);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Cut to the bytes really read, so Decode drops a half-read last entry instead of completing it
  // with zeros.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return SortingStatistics::Decode(bytes);
}

bool SaveStatistics(const std::filesystem::path& path, const SortingStatistics& stats) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  std::vector<uint8_t> bytes = stats.Encode();
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushing first brings out write errors still held in the buffer.
  return static_cast<bool>(out.flush());
}

}  // namespace zql::sorter
