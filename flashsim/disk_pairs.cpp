// The page-pair commands of disks whose two flashes share one byte-interleaved bus (FF 03 D0 to
// D4). Each names two flash addresses, one per half; the two flashes work at once, so a pair
// costs the time of one page or one erase.
#include "flashsim/disk_request.h"
#include "flashsim/page_pair.h"

namespace zql::flashsim {

namespace {

constexpr uint8_t kReadPairCorrected = 0xD0;  // D1: raw
constexpr size_t kFirstAddressField = 4;      // 32 bits each, low byte first
constexpr size_t kSecondAddressField = 8;
// after the two pages' interleaved data and spare, the rest of a 512-byte spare area
constexpr size_t kPairSpareArea = 512;

}  // namespace

void InterleavePair(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t> out) {
  for (size_t i = 0; i < a.size(); ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
}

void SplitPair(std::span<const uint8_t> in, std::span<uint8_t> a, std::span<uint8_t> b) {
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = in[2 * i];
    b[i] = in[2 * i + 1];
  }
}

// A single-bus controller does not know the pair commands.
Sense Disk::ReadPagePair(Request& r) {
  if (config_.bus != Bus::Interleaved) return sense::kInvalidOpcode;
  uint64_t first = r.Le32(kFirstAddressField), second = r.Le32(kSecondAddressField);
  if (first >= FlashSectors() || second >= FlashSectors()) return sense::kOutOfRange;
  const NandGeometry& g = config_.geometry;
  bool corrected = r.Byte(kFlashOpField) == kReadPairCorrected;
  std::vector<uint8_t>& a = pageA_;
  std::vector<uint8_t>& b = pageB_;
  a.assign(g.PageStride(), 0);
  b.assign(g.PageStride(), 0);
  FlashLocation at = Locate(first), bt = Locate(second);
  bool ok = Chip(at.ce).ReadPage(at.page, a, corrected) == NandStatus::Ok;
  ok = Chip(bt.ce).ReadPage(bt.page, b, corrected) == NandStatus::Ok && ok;
  ShowAsSent(at.ce, at.page, a);
  ShowAsSent(bt.ce, bt.page, b);
  std::vector<uint8_t> reply(2 * static_cast<size_t>(g.pageSize) + kPairSpareArea, 0xFF);
  InterleavePair(a, b, reply);
  r.Reply(reply);
  r.costUs += Times().pageReadUs;
  return ok ? sense::kNone : sense::kUnrecoveredRead;
}

Sense Disk::WritePagePair(Request& r) {
  if (config_.bus != Bus::Interleaved) return sense::kInvalidOpcode;
  uint64_t first = r.Le32(kFirstAddressField), second = r.Le32(kSecondAddressField);
  if (first >= FlashSectors() || second >= FlashSectors()) return sense::kOutOfRange;
  const NandGeometry& g = config_.geometry;
  auto out = r.Out();
  if (out.size() < 2 * static_cast<size_t>(g.PageStride())) return sense::kInvalidField;
  std::vector<uint8_t>& a = pageA_;
  std::vector<uint8_t>& b = pageB_;
  a.resize(g.PageStride());
  b.resize(g.PageStride());
  SplitPair(out, a, b);
  FlashLocation at = Locate(first), bt = Locate(second);
  bool ok = !DamageInTransit(at.ce, at.page, a) || Chip(at.ce).ProgramPage(at.page, a) == NandStatus::Ok;
  ok = (!DamageInTransit(bt.ce, bt.page, b) || Chip(bt.ce).ProgramPage(bt.page, b) == NandStatus::Ok) && ok;
  r.costUs += Times().pageProgramUs;
  return ok ? sense::kNone : sense::kWriteFault;
}

Sense Disk::EraseBlockPair(Request& r) {
  if (config_.bus != Bus::Interleaved) return sense::kInvalidOpcode;
  uint64_t first = r.Le32(kFirstAddressField), second = r.Le32(kSecondAddressField);
  if (first >= FlashSectors() || second >= FlashSectors()) return sense::kOutOfRange;
  const uint32_t pages = config_.geometry.pagesPerBlock;
  FlashLocation at = Locate(first), bt = Locate(second);
  bool ok = Chip(at.ce).EraseBlock(at.page / pages) == NandStatus::Ok;
  ok = Chip(bt.ce).EraseBlock(bt.page / pages) == NandStatus::Ok && ok;
  dataBlocksKnown_ = false;  // a block may have worn out
  r.costUs += Times().blockEraseUs;
  return ok ? sense::kNone : sense::kEraseFailure;
}

}  // namespace zql::flashsim
