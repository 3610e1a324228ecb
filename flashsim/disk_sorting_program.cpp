// The sorting tool's on-card test program on the 0xB1 controller once it is in RAM: its banner,
// the flash ids of every CE, the test page list and pattern, and the three tests over groups of
// blocks. Test 1 erases the blocks (one whose erase fails is bad from then on); test 2 programs
// the pattern into the test pages and test 3 reports, per block and test page, the worst bit
// errors a sector of the page showed. The emulated program draws those from the station's seed
// and leaves the cells as test 1 left them (erased): what the tool reads of the flash afterwards
// is what a real program leaves once it has erased its patterns.
#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "flashsim/disk.h"
#include "flashsim/disk_request.h"
#include "flashsim/nand.h"

namespace zql::flashsim {

namespace {

constexpr std::string_view kSortingBannerText = "SORTING STAND-IN";
constexpr uint32_t kSortingBannerBytes = 512;
constexpr uint32_t kSortingIdReplyBytes = 512;
constexpr uint32_t kSortingIdRows = 8;
constexpr uint32_t kSortingIdRowBytes = 8;   // byte 0 unused, then seven id bytes
constexpr uint32_t kSortingListBytes = 512;  // FF E1's data: the test page list
constexpr uint32_t kSortingPatternBytes = 3072;
constexpr uint32_t kSortingCountsBytes = 1024;  // test 3's reply: per block, a count per test page
constexpr uint32_t kSortingMaxTestPages = 128;

// command block fields
constexpr size_t kSortingValueField = 2;      // FF EC
constexpr size_t kSortingPageCountField = 4;  // FF E1
constexpr size_t kSortingCeField = 2;         // the tests
constexpr size_t kSortingFirstField = 3;      // 24-bit block address, high byte first
constexpr size_t kSortingSecondField = 6;     // the second plane's, or 0
constexpr size_t kSortingBlockCountField = 10;

// The program's page class: a block address is block × this.
constexpr uint32_t kSmallClass = 64, kMiddleClass = 128, kLargeClass = 256;

// Test 3 reports a page no code would mend, and a bad block, with this count.
constexpr uint8_t kSortingNotCorrectable = 0xFF;
// The most bit errors a sector the program reports as a count; beyond, not correctable.
constexpr uint32_t kSortingMaxCount = 24;

uint8_t SortingByte(std::span<const uint8_t> cdb, size_t i) { return i < cdb.size() ? cdb[i] : 0; }

uint32_t SortingBe24(std::span<const uint8_t> cdb, size_t i) {
  return (uint32_t{SortingByte(cdb, i)} << 16) | (uint32_t{SortingByte(cdb, i + 1)} << 8) | SortingByte(cdb, i + 2);
}

uint64_t SortingMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

uint8_t Disk::SortingWorstFlips(uint32_t ce, uint32_t block, uint32_t page) {
  NandChip& chip = Chip(ce);
  if (chip.IsFactoryBad(block) || chip.IsGrownBad(block)) return kSortingNotCorrectable;
  const uint32_t as = answersAs_[ce];
  for (const FlashPageRef& weak : config_.weakPages) {
    if (answersAs_[weak.ce] == as && weak.block == block && weak.page == page) return kSortingNotCorrectable;
  }
  if (config_.bitFlips == 0) return 0;
  uint32_t worst = 0;
  const uint64_t key = SortingMix(SortingMix(SortingMix(uint64_t{seed_} << 8 | as) ^ block) ^ page);
  for (uint32_t s = 0; s < config_.geometry.SectorsPerPage(); ++s) {
    worst = std::max<uint32_t>(worst, static_cast<uint32_t>(SortingMix(key ^ s) % (uint64_t{config_.bitFlips} + 1)));
  }
  return worst > kSortingMaxCount ? kSortingNotCorrectable : static_cast<uint8_t>(worst);
}

Sense Disk::SortingBanner(Request& r) {
  if (state_.ramProgram != RamProgram::Sorting) return sense::kInvalidOpcode;
  std::vector<uint8_t> banner(kSortingBannerBytes, 0);
  std::copy(kSortingBannerText.begin(), kSortingBannerText.end(), banner.begin());
  r.Reply(banner);
  return sense::kNone;
}

// Eight rows of eight bytes: byte 0 unused, then the CE's first seven id bytes; 0xFF for a CE
// that is not there.
Sense Disk::SortingFlashIds(Request& r) {
  if (state_.ramProgram != RamProgram::Sorting) return sense::kInvalidOpcode;
  std::vector<uint8_t> reply(kSortingIdReplyBytes, 0);
  std::fill_n(reply.begin(), kSortingIdRows * kSortingIdRowBytes, 0xFF);
  for (uint32_t ce = 0; ce < config_.ces && ce < kSortingIdRows; ++ce) {
    const uint32_t as = answersAs_[ce];
    uint8_t* row = reply.data() + ce * kSortingIdRowBytes;
    row[0] = 0;
    if (as < config_.longFlashIds.size()) {
      std::copy_n(config_.longFlashIds[as].begin(), kSortingIdRowBytes - 1, row + 1);
    } else {
      std::fill_n(row + 1, kSortingIdRowBytes - 1, 0);
      std::copy(config_.flashIds[as].begin(), config_.flashIds[as].end(), row + 1);
    }
  }
  r.Reply(reply);
  return sense::kNone;
}

Sense Disk::SortingControl(Request& r) {
  if (state_.ramProgram != RamProgram::Sorting) return sense::kInvalidOpcode;
  state_.sortingControl = r.Byte(kSortingValueField);
  return sense::kNone;
}

// The test page list; a page the flash's blocks do not have is refused.
Sense Disk::SortingParameters(Request& r) {
  if (state_.ramProgram != RamProgram::Sorting) return sense::kInvalidOpcode;
  auto out = r.Out();
  const uint32_t count = r.Byte(kSortingPageCountField);
  if (out.size() < kSortingListBytes || count == 0 || count > kSortingMaxTestPages) return sense::kInvalidField;
  std::vector<uint8_t> pages(out.begin(), out.begin() + count);
  if (std::any_of(pages.begin(), pages.end(), [&](uint8_t p) { return p >= config_.geometry.pagesPerBlock; })) {
    return sense::kInvalidField;
  }
  state_.sortingTestPages = std::move(pages);
  return sense::kNone;
}

Sense Disk::SortingPattern(Request& r) {
  if (state_.ramProgram != RamProgram::Sorting) return sense::kInvalidOpcode;
  auto out = r.Out();
  if (out.size() < kSortingPatternBytes) return sense::kInvalidField;
  state_.sortingPattern.assign(out.begin(), out.begin() + kSortingPatternBytes);
  return sense::kNone;
}

namespace {

// The blocks a test command names: CE, the first block and how many, over one plane or two.
struct SortingGroup {
  uint32_t ce = 0;
  uint32_t first = 0;
  uint32_t blocks = 0;
};

uint32_t SortingPageClass(uint32_t pagesPerBlock) {
  if (pagesPerBlock > kMiddleClass) return kLargeClass;
  if (pagesPerBlock <= kSmallClass) return kSmallClass;
  return kMiddleClass;
}

// Refused: a CE or block the flash does not have, an address that is no block's, a second
// plane that is not the next block.
Sense ReadSortingGroup(std::span<const uint8_t> cdb, const DiskConfig& config, bool twoPlanes, SortingGroup& g) {
  const uint32_t pageClass = SortingPageClass(config.geometry.pagesPerBlock);
  const uint32_t first = SortingBe24(cdb, kSortingFirstField);
  const uint32_t second = twoPlanes ? SortingBe24(cdb, kSortingSecondField) : 0;
  g.ce = SortingByte(cdb, kSortingCeField);
  g.first = first / pageClass;
  uint32_t planes = 1;
  if (first % pageClass != 0) return sense::kInvalidField;
  if (second != 0) {
    if (second != first + pageClass) return sense::kInvalidField;
    planes = 2;
  }
  g.blocks = SortingByte(cdb, kSortingBlockCountField) * planes;
  if (g.ce >= config.ces || g.first + g.blocks > config.geometry.blocks) return sense::kOutOfRange;
  return sense::kNone;
}

}  // namespace

// Test 1 erases the group; a block marked bad is left alone, one whose erase fails is bad.
Sense Disk::SortingTest1(Request& r) {
  if (state_.ramProgram != RamProgram::Sorting) return sense::kInvalidOpcode;
  SortingGroup g;
  if (Sense s = ReadSortingGroup(r.cdb, config_, true, g); s != sense::kNone) return s;
  NandChip& chip = Chip(g.ce);
  for (uint32_t b = g.first; b < g.first + g.blocks; ++b) {
    if (chip.IsFactoryBad(b) || chip.IsGrownBad(b)) continue;
    r.costUs += Times().blockEraseUs;
    chip.EraseBlock(b);
  }
  dataBlocksKnown_ = false;
  return sense::kNone;
}

// Test 2 programs the pattern into every test page of the group.
Sense Disk::SortingTest2(Request& r) {
  if (state_.ramProgram != RamProgram::Sorting) return sense::kInvalidOpcode;
  if (state_.sortingPattern.empty() || state_.sortingTestPages.empty()) return sense::kInvalidField;
  SortingGroup g;
  if (Sense s = ReadSortingGroup(r.cdb, config_, true, g); s != sense::kNone) return s;
  r.costUs += uint64_t{g.blocks} * state_.sortingTestPages.size() * Times().pageProgramUs;
  return sense::kNone;
}

// Test 3: for each block of the group, the worst bit errors of each test page in list order.
Sense Disk::SortingTest3(Request& r) {
  if (state_.ramProgram != RamProgram::Sorting) return sense::kInvalidOpcode;
  if (state_.sortingTestPages.empty()) return sense::kInvalidField;
  SortingGroup g;
  if (Sense s = ReadSortingGroup(r.cdb, config_, false, g); s != sense::kNone) return s;
  const std::vector<uint8_t>& pages = state_.sortingTestPages;
  if (uint64_t{g.blocks} * pages.size() > kSortingCountsBytes) return sense::kInvalidField;
  std::vector<uint8_t> counts(kSortingCountsBytes, 0);
  size_t at = 0;
  for (uint32_t b = g.first; b < g.first + g.blocks; ++b) {
    for (uint8_t p : pages) {
      r.costUs += Times().pageReadUs;
      counts[at++] = SortingWorstFlips(g.ce, b, p);
    }
  }
  r.Reply(counts);
  return sense::kNone;
}

}  // namespace zql::flashsim
