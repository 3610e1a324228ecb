// On-card flash sorting: the sorting program downloaded into the controller tests every block,
// the bit-error counts of chosen pages decide which blocks are good for the configured ECC
// strength, and the counts are added to the flash statistics every port worker shares.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sorter/chip_drive.h"
#include "sorter/sorting_settings.h"
#include "sorter/statistics.h"

namespace zql::sorter {

inline constexpr uint32_t kPatternBytes = 3072;
inline constexpr uint32_t kPatternBaseBytes = 1024;
inline constexpr uint32_t kTestCountsBytes = 1024;
inline constexpr uint32_t kTestListBytes = 512;
inline constexpr uint32_t kBannerBytes = 512;
inline constexpr size_t kMaxTestPages = 128;
inline constexpr size_t kHalfPageCount = 64;
inline constexpr size_t kPreTestPages = 8;
inline constexpr uint8_t kEccUncorrectable = 0x0F;  // low nibble of a page that could not be corrected
inline constexpr uint8_t kEccAlreadyBad = 61;       // a block that was bad before the tests
inline constexpr uint8_t kEccAlreadyBadNibble = 0x0D;
inline constexpr uint32_t kStatSumLimit = 0x0FFFFFFF;

// "FlashStatic9930.BIN" as every worker of the program shares it: each update is applied and the
// whole file replaced under one lock.
class StatisticsStore {
 public:
  // A file of another size than the layout's is started afresh; `loadNote` then says so.
  explicit StatisticsStore(std::filesystem::path file);
  const std::string& loadNote() const { return loadNote_; }
  // Applies `change` and writes the file; false when it could not be written (the tables keep
  // the change).
  template <typename Change>
  bool Update(Change&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::forward<Change>(change)(stats_);
    return SaveLocked();
  }
  SortingStatistics Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
  }

 private:
  bool SaveLocked();
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  SortingStatistics stats_;
  std::string loadNote_;
};

// What the sorting reads of the settings and the program.
struct SortingRunSettings {
  int method = 1;         // SortingMethodIndex
  int patternNumber = 1;  // SortingPatternNumber
  int eccLimit = 10;      // SortingECCIndex
  int pageMode = 0;       // SortingPageMode: 0 auto, 1 full, 2 half
  int timing = 0;         // FlashTimingIndex (logged)
  bool useOldTable = true;
  int ioCurrent = 1;
  int ioDelay = 0;
  int id0Mode = 0;  // [FEATURE_SETTING] ID0 mode
  bool debugLog = false;
  std::filesystem::path codeFile;  // "ISP_CODE/SORTINGISP.BIN"
  StatisticsStore* statistics = nullptr;
};
SortingRunSettings SortingRunSettingsFrom(const CurrentSetting& current, int id0Mode, const SortingFiles& files,
                                          StatisticsStore* statistics);

struct SortingMethod {
  int divisor = 0;
  int loops = 0;
  std::string_view text;
};
// nullptr for 0 and unknown indexes.
const SortingMethod* MethodOf(int index);

// The page class of a block size: 64, 128 or 256.
uint32_t PageClassOf(uint32_t pagesPerBlock);
uint8_t TimingValue(int id0Mode);
uint8_t IoByte(int ioCurrent, int ioDelay);
// The test pattern of a pattern number, from the build's base table.
std::array<uint8_t, kPatternBytes> BuildTestPattern(int pattern);

// Test order: CE slots 0 to 7 that have blocks, range 0 before range 1 within each. The one
// mapping the ECC table, the factory-bad marks and the defect conversion share.
struct TestBlock {
  uint8_t ce = 0;
  uint32_t block = 0;
};
std::vector<TestBlock> TestOrder(const CChipDrive& d);

// The sorting members of the chip object.
class OnCardSorting {
 public:
  OnCardSorting(CChipDrive& drive, SortingRunSettings settings);

  // 0 with method 0; 3 when the engine parameter or the flash's MP digits cannot be served;
  // else RunOnCardSorting's code.
  int StartOnCardSorting(int engineParameter, uint32_t bytesPerCe);
  // 0 done, 5 stopped, 61 when the sorting could not run (code, download or parameters).
  int RunOnCardSorting(int divisor, int loops, uint32_t bytesPerCe);

  bool DownloadSortingIsp();
  bool SortingControl(uint8_t value);
  bool SetParameters(uint32_t pageClass, size_t count, std::span<const uint8_t> list);
  void RunSortingTest1(int base, int share);
  void RunSortingTest2(int pattern, int base, int share, uint32_t group, size_t pages);
  void RunSortingTest3(int loop, int base, int share, uint32_t group, size_t pages);
  size_t SelectTestPages(int pageMode, int divisor, int loop, size_t count, std::array<uint8_t, kMaxTestPages>& list);
  void MarkFactoryBadBlocks(std::span<const uint8_t> bitmap, uint32_t bytesPerCe);
  int SelectPageMode(int pageMode);
  void ConvertSortingDefectTable(uint32_t bytesPerCe);
  void UpdateSortingStatistics();

  // The run's working state, open to the tests.
  std::vector<TestBlock> order;
  std::vector<uint8_t> eccTable;  // order.size() rows of pagesPerBlock bytes
  std::array<uint8_t, kMaxTestPages> pageList{};
  size_t pageCount = 0;
  bool halfPage = false;

 private:
  bool Send(const drive::Cdb12& cdb, void* data, uint32_t length, int direction);
  bool Stopped();
  void TestProgress(int test, int base, int share, uint32_t done);
  void LogDuration(int test, uint64_t startMs);
  int MakerClass() const;
  uint8_t& Ecc(size_t row, uint32_t page) { return eccTable[row * drive_.pagesPerBlock + page]; }

  CChipDrive& drive_;
  SortingRunSettings settings_;
  bool stopped_ = false;
};

}  // namespace zql::sorter
