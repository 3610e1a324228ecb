#include "flashsim/system_area_view.h"

#include <algorithm>
#include <vector>

#include "platform/bytes.h"

namespace zql::flashsim {

namespace {

constexpr uint8_t kFirstChip = 0x90;
constexpr uint8_t kLastChip = 0x95;
// The controllers up to this chip code look for their boot block only among the topmost blocks
// of a single-bus flash; a format that cannot place it there fails.
constexpr uint8_t kLastNearTopChip = 0x91;
constexpr uint32_t kNearTopBlocks = 240;

// Boot page: eight copies of the 64-byte record in the first 512 bytes; numbers high byte first.
constexpr size_t kRecordSize = kBootRecordSize;
constexpr size_t kRecordCopies = 8;
constexpr uint8_t kRecordSignature[] = {0x5A, 0xA5, 0xA5, 0x5A};
constexpr size_t kRecordCapacity = 8;  // 32 bits

constexpr uint16_t kBootTag = 0x80;
constexpr size_t kTagFirst = 0;
constexpr size_t kTagGroups[] = {16, 32, 48};

bool HasSignature(const uint8_t* copy) {
  return std::equal(std::begin(kRecordSignature), std::end(kRecordSignature), copy);
}

// A copy counts once another copy bears it out: a single signed copy may be a torn write.
const uint8_t* TrustedRecord(const uint8_t* data) {
  for (size_t i = 0; i < kRecordCopies; ++i) {
    const uint8_t* copy = data + i * kRecordSize;
    if (!HasSignature(copy)) continue;
    for (size_t j = i + 1; j < kRecordCopies; ++j) {
      if (std::equal(copy, copy + kRecordSize, data + j * kRecordSize)) return copy;
    }
  }
  return nullptr;
}

uint64_t TotalBlocks(const SystemAreaFlash& flash) { return uint64_t{flash.ces} * flash.geometry.blocks; }

}  // namespace

bool HasSystemPageTag(const uint8_t* spare, uint16_t kind) {
  if (GetLe16(spare + kTagFirst) != kind || spare[kSystemTagMarkByte] != kSystemTagMark) return false;
  return std::all_of(std::begin(kTagGroups), std::end(kTagGroups), [&](size_t g) {
    return GetLe16(spare + g) == kind && spare[g + 2] == (spare[g] ^ spare[g + 1]);
  });
}

bool BootsFromSystemArea(uint8_t chip) { return chip >= kFirstChip && chip <= kLastChip; }

std::optional<BootRecordBytes> ReadBootRecord(std::span<const uint8_t> page, const SystemAreaFlash& flash) {
  const NandGeometry& g = flash.geometry;
  if (g.pageSize < kSystemPageData || page.size() < g.PageStride()) return std::nullopt;
  if (!HasSystemPageTag(page.data() + g.pageSize, kBootTag)) return std::nullopt;
  const uint8_t* record = TrustedRecord(page.data());
  if (!record) return std::nullopt;
  BootRecordBytes out;
  std::copy_n(record, kRecordSize, out.begin());
  return out;
}

std::optional<uint32_t> ReadBootPage(std::span<const uint8_t> page, const SystemAreaFlash& flash) {
  const NandGeometry& g = flash.geometry;
  auto trusted = ReadBootRecord(page, flash);
  if (!trusted) return std::nullopt;
  const uint8_t* record = trusted->data();
  // The single-bus format records the last sector, the interleaved one the number of sectors.
  const uint64_t word = GetBe32(record + kRecordCapacity);
  const uint64_t sectors = flash.interleaved ? word : word + 1;
  if (sectors == 0 || sectors > TotalBlocks(flash) * g.SectorsPerBlock()) return std::nullopt;
  return static_cast<uint32_t>(sectors);
}

std::optional<SystemAreaView> FindSystemArea(const SystemAreaFlash& flash, const FirstPageReader& read) {
  const NandGeometry& g = flash.geometry;
  if (!BootsFromSystemArea(flash.chip) || !g.Valid() || g.pageSize < kSystemPageData) return std::nullopt;
  const uint64_t total = TotalBlocks(flash);
  // Single bus: from the top of the flash down. Interleaved: the boot block is the first block of
  // a pair, so only the even CEs below the last pair's partner are looked at.
  uint64_t top = total;
  uint64_t bottom = 0;
  if (flash.interleaved) {
    top = flash.ces < 2 ? 0 : uint64_t{flash.ces - 1} * g.blocks;
  } else if (flash.chip <= kLastNearTopChip && total > kNearTopBlocks) {
    bottom = total - kNearTopBlocks;
  }
  std::vector<uint8_t> page(g.PageStride());
  for (uint64_t b = top; b-- > bottom;) {
    if (flash.interleaved && (b / g.blocks) % 2 != 0) continue;
    const auto block = static_cast<uint32_t>(b);
    std::fill(page.begin(), page.end(), 0xFF);
    if (!read(block, page)) continue;
    if (auto capacity = ReadBootPage(page, flash)) return SystemAreaView{block, *capacity, *ReadBootRecord(page, flash)};
  }
  return std::nullopt;
}

}  // namespace zql::flashsim
