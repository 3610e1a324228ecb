#include "flashsim/flash_parts.h"

#include "flashsim/latency.h"

namespace zql::flashsim {

namespace {

constexpr uint32_t kKiB = 1024;

struct Part {
  uint8_t device;
  uint32_t sizeMb;
  // single-level geometry; multi-level parts take page and block size from the 4th id byte
  uint32_t pageSize;
  uint32_t pagesPerBlock;
  // page read (with the page's move to the controller), page program and block erase
  FlashTimes singleLevel;
  FlashTimes multiLevel;
};

// Small pages move less to the controller; the larger multi-level dies move 4 KB pages and
// program slower. The sources of the figures: flashsim/README.md, "The latency model".
constexpr FlashTimes kSmallPageTimes{25, 200, 2000, 1};
constexpr FlashTimes kOnePlaneTimes{75, 200, 1500, 1};
constexpr FlashTimes kLargeMultiLevelTimes{170, 900, 2000, 2};

// The one table of parts the emulator knows by device code.
constexpr Part kParts[] = {
    // the small parts of the older controllers' banks: 16-page blocks below 0x73
    {0x6B, 4, 512, 16, kSmallPageTimes, kSmallPageTimes},
    {0xE3, 4, 512, 16, kSmallPageTimes, kSmallPageTimes},
    {0xE5, 4, 512, 16, kSmallPageTimes, kSmallPageTimes},
    {0xE6, 8, 512, 16, kSmallPageTimes, kSmallPageTimes},
    {0x73, 16, 512, 32, kSmallPageTimes, kSmallPageTimes},
    {0x75, 32, 512, 32, kSmallPageTimes, kSmallPageTimes},
    {0x76, 64, 512, 32, kSmallPageTimes, kSmallPageTimes},
    {0x79, 128, 512, 32, kSmallPageTimes, kSmallPageTimes},
    {0xF1, 128, 2048, 64, kOnePlaneTimes, kMultiLevelTimes},
    {0xDA, 256, 2048, 64, kSingleLevelTimes, kMultiLevelTimes},
    {0xDC, 512, 2048, 64, kSingleLevelTimes, kMultiLevelTimes},
    {0xD3, 1024, 2048, 64, kSingleLevelTimes, kMultiLevelTimes},
    {0xD5, 2048, 2048, 64, kSingleLevelTimes, kLargeMultiLevelTimes},
    {0xD7, 4096, 2048, 64, kSingleLevelTimes, kLargeMultiLevelTimes},
};

// The parts of the 0xB0-0xBF controllers' disks, told apart by maker and device code: large
// pages (4 or 8 KB), 64, 94 or 128 pages a block, up to 16,384 blocks a CE. Looked up before the
// table above, whose device codes some of them share.
struct LargePagePart {
  uint8_t maker;
  uint8_t device;
  NandGeometry geometry;
};
constexpr LargePagePart kLargePageParts[] = {
    {0x2C, 0x68, {8192, 128, 4096}},   // 4 KB pages, 512 KB blocks, 4 GB
    {0x2C, 0x88, {8192, 128, 8192}},   // 8 KB pages, 1 MB blocks, 8 GB
    {0x98, 0xDE, {8192, 94, 8192}},    // 8 KB pages, 94 pages (752 KB) a block
    {0xAD, 0xD7, {16384, 64, 4096}},   // 4 KB pages, 256 KB blocks, 4 GB
    {0xEC, 0xDE, {8192, 128, 8192}},   // 8 KB pages, 1 MB blocks, 8 GB
    {0x89, 0x68, {4096, 128, 4096}},   // 4 KB pages, 512 KB blocks, 2 GB: its one range ends at block 4,096
    {0x2C, 0x48, {16384, 128, 4096}},  // 4 KB pages, 512 KB blocks, 8 GB: two dies, two block ranges a CE
};

constexpr uint8_t kCellTypeMask = 0x0C;       // 3rd id byte
constexpr uint8_t kPageSizeMask = 0x03;       // 4th id byte: 1, 2, 4 or 8 KB
constexpr uint8_t kBlockSizeShift = 4;        // 4th id byte bits 4-5: 64, 128, 256 or 512 KB
constexpr uint8_t kBlockSizeMask = 0x03;
constexpr uint32_t kSmallestBlockKb = 64;

}  // namespace

bool IsMlcPart(const FlashIdBytes& id) { return (id[2] & kCellTypeMask) != 0; }

std::optional<NandGeometry> GeometryFromFlashId(const FlashIdBytes& id) {
  for (const LargePagePart& part : kLargePageParts) {
    if (part.maker == id[0] && part.device == id[1]) return part.geometry;
  }
  for (const Part& part : kParts) {
    if (part.device != id[1]) continue;
    uint64_t sizeKb = static_cast<uint64_t>(part.sizeMb) * kKiB;
    NandGeometry g;
    if (IsMlcPart(id) && part.pageSize > kSectorSize) {
      uint32_t pageKb = 1u << (id[3] & kPageSizeMask);
      uint32_t blockKb = kSmallestBlockKb << ((id[3] >> kBlockSizeShift) & kBlockSizeMask);
      if (blockKb < pageKb) return std::nullopt;
      g.pageSize = pageKb * kKiB;
      g.pagesPerBlock = blockKb / pageKb;
      g.blocks = static_cast<uint32_t>(sizeKb / blockKb);
    } else {
      g.pageSize = part.pageSize;
      g.pagesPerBlock = part.pagesPerBlock;
      g.blocks = static_cast<uint32_t>(sizeKb * kKiB / (static_cast<uint64_t>(part.pageSize) * part.pagesPerBlock));
    }
    return g;
  }
  return std::nullopt;
}

FlashTimes TimesOfPart(const FlashIdBytes& id) {
  const bool mlc = IsMlcPart(id);
  for (const Part& part : kParts) {
    if (part.device == id[1]) return mlc ? part.multiLevel : part.singleLevel;
  }
  return mlc ? kMultiLevelTimes : kSingleLevelTimes;
}

}  // namespace zql::flashsim
