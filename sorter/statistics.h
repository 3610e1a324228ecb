// "FlashStatic9930.BIN": the per-page error statistics of the on-card sorting, three tables of
// little-endian u32.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace zql::sorter {

inline constexpr size_t kStatMethods = 20;
inline constexpr size_t kStatMakerClasses = 5;
inline constexpr size_t kStatPages = 128;
inline constexpr size_t kStatSumCount = kStatMethods * kStatMakerClasses * kStatPages;
inline constexpr size_t kStatFailCount = kStatMakerClasses * kStatPages;
inline constexpr size_t kStatSumsOffset = 0;
inline constexpr size_t kStatOverflowOffset = kStatSumCount * 4;
inline constexpr size_t kStatFailOffset = kStatOverflowOffset + kStatSumCount * 4;
inline constexpr size_t kStatFileSize = kStatFailOffset + kStatFailCount * 4;

struct SortingStatistics {
  std::vector<uint32_t> sums = std::vector<uint32_t>(kStatSumCount);
  std::vector<uint32_t> overflows = std::vector<uint32_t>(kStatSumCount);
  std::vector<uint32_t> failedPages = std::vector<uint32_t>(kStatFailCount);

  static size_t SumIndex(size_t method, size_t makerClass, size_t page) {
    return (method * kStatMakerClasses + makerClass) * kStatPages + page;
  }
  static size_t FailIndex(size_t makerClass, size_t page) { return makerClass * kStatPages + page; }

  // A short input leaves the rest zero; bytes past the file's size are ignored.
  static SortingStatistics Decode(std::span<const uint8_t> bytes);
  std::vector<uint8_t> Encode() const;
};

// A file that cannot be opened gives zero tables.
SortingStatistics LoadStatistics(const std::filesystem::path& path);
// False when the file cannot be written.
bool SaveStatistics(const std::filesystem::path& path, const SortingStatistics& stats);

}  // namespace zql::sorter
