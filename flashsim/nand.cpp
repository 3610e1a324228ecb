/*
 * Emulates one CE of NAND on two sparse files, one for the cells of each page (data, then spare)
 * and one for an ECC slot per sector. Both are stored complemented, so a hole, which reads as
 * zeros, is erased flash. Programming clears bits in the stored cells and codes the sectors it
 * changed; reading adds seeded bit flips and then corrects each sector from its slot. Fault sets
 * and per-page counts decide which programs and erases are refused. The page buffers are members
 * reused by every call, so calls on one chip must not overlap.
 */
#include "flashsim/file_io.h"
#include "flashsim/nand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

constexpr uint8_t kBadBlockMark = 0x00;
constexpr uint32_t kMarkedPages = 2;      // pages 0 and 1 of a factory-bad block
constexpr uint8_t kStuckBitMask = 0x01;   // the cell of data byte 0 that a stuck block cannot program
// a sector's flips fall on its data and on its spare bytes alike
constexpr uint32_t kBitsPerSector = (kSectorSize + kSpareBytesPerSector) * 8;
constexpr uint32_t kDataBitsPerSector = kSectorSize * 8;
// The maker's mark as a controller tells it from what a tool or a controller writes there: 0x00
// in spare byte 0 and the next three bytes erased.
constexpr size_t kMarkCheckedBytes = 4;

// CRC-32 (reflected, polynomial 0xEDB88320) of a sector as the program left it. Every program
// and every corrected read checks each sector, so eight bytes go through eight tables at once.
constexpr size_t kCrcSlices = 8;
using CrcTables = std::array<std::array<uint32_t, 256>, kCrcSlices>;

// Each table folds in the zero bytes that follow its byte in a group of eight: the first byte has
// seven after it and uses table 7, the last uses table 0. The running value is mixed into the
// first four bytes only, as it is 32 bits wide. A sector with its spare is 528 bytes, 66 whole
// groups, so the byte loop at the end is for other lengths.
uint32_t SectorCheck(std::span<const uint8_t> message) {
  static const CrcTables tables = [] {
    CrcTables t{};
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t c = v;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][v] = c;
    }
    // t[k][v]: byte v followed by k zero bytes
    for (size_t k = 1; k < kCrcSlices; ++k) {
      for (uint32_t v = 0; v < 256; ++v) t[k][v] = (t[k - 1][v] >> 8) ^ t[0][t[k - 1][v] & 0xFF];
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  const uint8_t* p = message.data();
  size_t left = message.size();
  for (; left >= kCrcSlices; p += kCrcSlices, left -= kCrcSlices) {
    const uint32_t low = crc ^ GetLe32(p);
    const uint32_t high = GetLe32(p + 4);
    crc = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^ tables[4][low >> 24] ^
          tables[3][high & 0xFF] ^ tables[2][(high >> 8) & 0xFF] ^ tables[1][(high >> 16) & 0xFF] ^
          tables[0][high >> 24];
  }
  for (; left > 0; ++p, --left) crc = tables[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The most sectors a page has (64 KB pages); a SectorMask tells the first 32 apart.
constexpr uint32_t kMaxSectorsPerPage = 128;
using SectorSet = std::bitset<kMaxSectorsPerPage>;
constexpr uint32_t kMaskedSectors = 32;

// The flash file keeps every byte complemented; pages go through these a word at a time, as the
// emulator moves every page it reads or programs through them.
constexpr size_t kWord = sizeof(uint64_t);
static_assert(kSectorSize % kWord == 0 && kSpareBytesPerSector % kWord == 0, "sectors and spares hold whole words");

// `from` and `to` may be the same buffer, as in ReadStored and ReadSlots: each word is read before
// it is written. The memcpy calls let either pointer be unaligned.
void Complement(const uint8_t* from, uint8_t* to, size_t n) {
  size_t i = 0;
  for (; i + kWord <= n; i += kWord) {
    uint64_t w;
    std::memcpy(&w, from + i, kWord);
    w = ~w;
    std::memcpy(to + i, &w, kWord);
  }
  for (; i < n; ++i) to[i] = static_cast<uint8_t>(~from[i]);
}

bool Erased(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + kWord <= n; i += kWord) {
    uint64_t w;
    std::memcpy(&w, p + i, kWord);
    if (w != ~uint64_t{0}) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

// The SplitMix64 step, without state of its own: the same input gives the same output, and
// neighbouring inputs give unrelated ones. The flip functions chain it over seed, CE, page, sector
// and program count.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

namespace {

// `code` is the code of `strength` (of strength 1 for 0).
void FillEccSlot(const BchCode& code, uint32_t strength, std::span<const uint8_t> sector, std::span<uint8_t> slot) {
  std::fill(slot.begin(), slot.end(), 0xFF);
  // The strength asked for is recorded, even 0, although the parity then comes from the code of
  // strength 1. CorrectSector needs the true figure to know how many flips it may accept.
  slot[kEccStrengthByte] = static_cast<uint8_t>(strength);
  PutBe32(slot.data() + kEccCheckOffset, SectorCheck(sector));
  code.Encode(sector, slot.subspan(kEccParityOffset, code.ParityBytes()));
}

}  // namespace

// Builds the slot ProgramPage would store for the same bytes and strength: both cap the strength
// at the maximum and encode strength 0 with the weakest code.
void MakeEccSlot(std::span<const uint8_t> sector, uint32_t strength, std::span<uint8_t> slot) {
  strength = std::min(strength, BchCode::kMaxStrength);
  FillEccSlot(*BchCode::Of(std::max<uint32_t>(strength, 1), kEccMessageBytes), strength, sector, slot);
}

std::unique_ptr<NandChip> NandChip::Open(const std::filesystem::path& file, const NandGeometry& geometry,
                                         uint32_t ce, uint32_t seed, NandFaults faults, std::string* error) {
  auto fail = [&](std::string_view what) -> std::unique_ptr<NandChip> {
    if (error) *error = FormatText("%s: %s (%s)", {file.string(), what, std::strerror(errno)});
    return nullptr;
  };
  if (!geometry.Valid()) {
    if (error) *error = FormatText("%s: no flash geometry", {file.string()});
    return nullptr;
  }
  bool fresh = false;
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL makes `fresh` mean that this call created the file. If another process creates it in
    // between, the open fails, rather than its contents being taken for new flash and marked.
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    fresh = true;
  }
  if (fd < 0) return fail("cannot open the flash file");
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return fail("cannot read the flash file's size");
  }
  // A station whose flash grew keeps what it had; the new pages read erased.
  if (static_cast<uint64_t>(st.st_size) < geometry.FileSize() &&
      ftruncate(fd, static_cast<off_t>(geometry.FileSize())) != 0) {
    ::close(fd);
    return fail("cannot size the flash file");
  }
  // The controller's code beside the flash: a station made before it existed gets an empty one,
  // so its programmed pages read as their cells hold until they are programmed again.
  const std::filesystem::path eccFile = EccFile(file);
  int eccFd = ::open(eccFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const uint64_t eccSize = geometry.TotalPages() * geometry.SectorsPerPage() * kEccSlotBytes;
  if (eccFd < 0 || fstat(eccFd, &st) != 0 ||
      (static_cast<uint64_t>(st.st_size) < eccSize && ftruncate(eccFd, static_cast<off_t>(eccSize)) != 0)) {
    if (eccFd >= 0) ::close(eccFd);
    ::close(fd);
    if (error) *error = FormatText("%s: cannot open the ECC file (%s)", {eccFile.string(), std::strerror(errno)});
    return nullptr;
  }
  // From here the chip owns both descriptors and its destructor closes them, so the failure below
  // needs no close of its own. `faults` has been moved from; the loop reads the chip's copy.
  std::unique_ptr<NandChip> chip(new NandChip(fd, eccFd, geometry, ce, seed, std::move(faults)));
  // Marks go only into a file made by this call. In an existing one the cells stand as they are,
  // so a mark wiped by an earlier erase does not come back.
  if (fresh) {
    std::vector<uint8_t> page(geometry.PageStride());
    for (uint32_t block : chip->faults_.factoryBad) {
      for (uint32_t p = 0; p < std::min(kMarkedPages, geometry.pagesPerBlock); ++p) {
        uint32_t address = block * geometry.pagesPerBlock + p;
        std::fill(page.begin(), page.end(), 0xFF);
        page[geometry.pageSize] = kBadBlockMark;
        // Written straight to the cells, past ProgramPage: the mark counts as no program of the
        // page, meets no rule or fault check and gets no ECC slot.
        if (!chip->WriteStored(address, page)) return fail("cannot mark a factory-bad block");
      }
    }
  }
  return chip;
}

NandChip::NandChip(int fd, int eccFd, const NandGeometry& geometry, uint32_t ce, uint32_t seed, NandFaults faults)
    : fd_(fd), eccFd_(eccFd), geometry_(geometry), ce_(ce), seed_(seed), faults_(std::move(faults)) {
  // Blocks already known as grown bad start out in the set, so MarkFailed does not report them to
  // the sink a second time.
  failed_ = faults_.grownBad;
  slots_.resize(size_t{geometry_.SectorsPerPage()} * kEccSlotBytes);
  cells_.resize(geometry_.PageStride());
  probe_.resize(geometry_.PageStride());
}

std::filesystem::path NandChip::EccFile(const std::filesystem::path& flashFile) {
  std::filesystem::path ecc = flashFile;
  ecc.replace_extension(".ecc");
  return ecc;
}

// Asks the file system for the first data at or after the block's start; none before the block's
// end means it is all hole. With 64 pages of 2,112 bytes a block is 135,168 bytes, and block 3
// starts at 405,504. False does not prove a programmed page, since zeros written where no hole
// could be punched count as data, so callers then read the cells.
bool NandChip::BlockErased(uint32_t block) const {
  const uint64_t length = static_cast<uint64_t>(geometry_.pagesPerBlock) * geometry_.PageStride();
  const off_t start = static_cast<off_t>(uint64_t{block} * length);
  const off_t data = lseek(fd_, start, SEEK_DATA);
  return data < 0 || static_cast<uint64_t>(data) >= static_cast<uint64_t>(start) + length;
}

NandChip::~NandChip() {
  ::close(fd_);
  ::close(eccFd_);
}

bool NandChip::ReadSlots(uint32_t page, std::span<uint8_t> slots) {
  size_t got = 0;
  const uint64_t offset = uint64_t{page} * geometry_.SectorsPerPage() * kEccSlotBytes;
  if (!PreadAll(eccFd_, slots.data(), slots.size(), offset, &got)) return false;
  // Slots past the end of the file become zeros here and 0xFF after the complement, the same as a
  // hole.
  std::fill(slots.begin() + static_cast<std::ptrdiff_t>(got), slots.end(), 0);
  Complement(slots.data(), slots.data(), slots.size());
  return true;
}

bool NandChip::WriteSlots(uint32_t page, std::span<const uint8_t> slots) {
  ++changes_;
  std::vector<uint8_t>& stored = stored_;
  stored.resize(slots.size());
  Complement(slots.data(), stored.data(), slots.size());
  return PwriteAll(eccFd_, stored.data(), stored.size(), uint64_t{page} * geometry_.SectorsPerPage() * kEccSlotBytes);
}

// Codes are fetched on first use and kept by strength. The strength is an index, so callers bound
// it first: CorrectSector refuses one above the maximum and ProgramPage caps it.
const BchCode& NandChip::CodeOf(uint32_t strength) {
  // a strength of 0 corrects nothing but still detects, with the weakest code
  const uint32_t t = std::max<uint32_t>(strength, 1);
  if (!codes_[t]) codes_[t] = BchCode::Of(t, kEccMessageBytes);
  return *codes_[t];
}

// Corrects `message` in place and tells whether the result can be relied on. After false the
// message may be half changed, so ReadPage works on a copy and takes it back only after true.
bool NandChip::CorrectSector(std::span<uint8_t> message, std::span<const uint8_t> slot) {
  const uint8_t strength = slot[kEccStrengthByte];
  if (strength > BchCode::kMaxStrength) return false;  // a slot the controller did not write
  const BchCode& code = CodeOf(strength);
  uint8_t parity[kEccSlotBytes];
  std::copy_n(slot.begin() + kEccParityOffset, code.ParityBytes(), parity);
  const int changed = code.Decode(message, std::span<uint8_t>(parity, code.ParityBytes()));
  // At strength 0 the weakest code may well repair one flip, but 1 > 0 still fails the sector:
  // errors are detected and never passed off as corrected.
  if (changed < 0 || static_cast<uint32_t>(changed) > strength) return false;
  // With more flips than its strength a BCH decoder can settle on a wrong codeword, so a repair
  // counts only if the CRC of the sector as programmed agrees. When nothing was changed the CRC is
  // skipped.
  return changed == 0 || SectorCheck(message) == GetBe32(slot.data() + kEccCheckOffset);
}

void NandChip::MarkFailed(uint32_t block) {
  ++changes_;
  // The sink hears of a block once; later failures of the same block find it in the set already.
  if (failed_.insert(block).second && grownBadSink_) grownBadSink_(block);
}

// Gives the cells without flips or correction. Programming and the erased tests have to start from
// these, or an injected flip would be written back as if it had been programmed.
bool NandChip::ReadStored(uint32_t page, std::span<uint8_t> out) {
  size_t got = 0;
  uint64_t offset = static_cast<uint64_t>(page) * geometry_.PageStride();
  if (!PreadAll(fd_, out.data(), out.size(), offset, &got)) return false;
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), 0);  // past the end: erased
  Complement(out.data(), out.data(), out.size());
  return true;
}

bool NandChip::WriteStored(uint32_t page, std::span<const uint8_t> flashBytes) {
  ++changes_;
  std::vector<uint8_t>& stored = stored_;
  stored.resize(flashBytes.size());
  Complement(flashBytes.data(), stored.data(), flashBytes.size());
  return PwriteAll(fd_, stored.data(), stored.size(), static_cast<uint64_t>(page) * geometry_.PageStride());
}

// A limit of 0 turns wear off. With a limit of 3 the third erase still succeeds, and after it both
// programs and further erases of the block fail.
bool NandChip::Worn(uint32_t block) const {
  return faults_.wearLimit != 0 && EraseCount(block) >= faults_.wearLimit;
}

// A block in several sets reports the first match in this order. Past failures held in failed_ are
// not looked at; IsGrownBad answers for those.
BlockFault NandChip::FaultOf(uint32_t block) const {
  if (faults_.factoryBad.count(block) != 0) return BlockFault::FactoryBad;
  if (faults_.eraseFail.count(block) != 0) return BlockFault::EraseFails;
  if (faults_.programFail.count(block) != 0) return BlockFault::ProgramFails;
  if (faults_.stuckBit.count(block) != 0) return BlockFault::StuckBit;
  if (Worn(block)) return BlockFault::WornOut;
  return BlockFault::None;
}

bool NandChip::IsGrownBad(uint32_t block) const { return failed_.count(block) != 0 || Worn(block); }

// Judges by the mark in the cells, not by the configured fault set, so a wiped mark is gone for
// the caller too. The bytes are compared as stored: the mark 0x00 is 0xFF in the file, and the
// three erased bytes after it are 0x00. A page that cannot be read is passed over.
bool NandChip::IsFactoryBad(uint32_t block) {
  if (BlockErased(block)) return false;
  uint8_t stored[kMarkCheckedBytes];
  for (uint32_t p = 0; p < std::min(kMarkedPages, geometry_.pagesPerBlock); ++p) {
    const uint64_t offset = uint64_t{block * geometry_.pagesPerBlock + p} * geometry_.PageStride() + geometry_.pageSize;
    size_t got = 0;
    if (!PreadAll(fd_, stored, sizeof stored, offset, &got)) continue;
    std::fill(stored + got, stored + sizeof stored, 0);  // past the end: erased
    // the file holds complements
    if (static_cast<uint8_t>(~stored[0]) == kBadBlockMark &&
        std::all_of(stored + 1, stored + kMarkCheckedBytes, [](uint8_t b) { return b == 0x00; })) {
      return true;
    }
  }
  return false;
}

uint32_t NandChip::EraseCount(uint32_t block) const {
  auto it = eraseCounts_.find(block);
  return it == eraseCounts_.end() ? 0 : it->second;
}

// How many flips a sector shows, and where, comes from the seed, the page's identity and its
// program count alone, so the same history gives the same flips whatever the order of reads, and
// every new program of the page (after an erase too) gives new ones.
uint32_t NandChip::FlipsOf(uint32_t page, uint32_t sector) const {
  if (faults_.bitFlips == 0) return 0;
  auto counted = programCounts_.find(page);
  uint64_t programs = counted == programCounts_.end() ? 0 : counted->second;
  // The last constant sets this draw apart from the one InjectFlips makes from the same chain;
  // without it the count and the positions would share their random value.
  uint64_t draw = Mix(Mix(Mix(Mix(Mix(Mix(seed_) ^ ce_) ^ page) ^ sector) ^ programs) ^ 0xC0u);
  // The + 1 makes the setting itself reachable: with bitFlips at 8 the draw is taken modulo 9 and
  // gives 0 to 8 flips.
  return static_cast<uint32_t>(draw % (std::min(faults_.bitFlips, kBitsPerSector) + 1));
}

void NandChip::InjectFlips(uint32_t page, uint32_t sector, std::span<uint8_t> bytes) const {
  auto counted = programCounts_.find(page);
  uint64_t programs = counted == programCounts_.end() ? 0 : counted->second;
  const uint32_t flips = FlipsOf(page, sector);
  std::vector<uint32_t> chosen;
  uint64_t base = Mix(Mix(Mix(Mix(Mix(seed_) ^ ce_) ^ page) ^ sector) ^ programs);
  // `k` moves on past repeated positions while `chosen` does not grow. The loop ends because
  // FlipsOf never asks for more than the 4,224 bits a sector has.
  for (uint64_t k = 0; chosen.size() < flips; ++k) {
    uint32_t bit = static_cast<uint32_t>(Mix(base ^ k) % kBitsPerSector);
    // Flipping the same bit twice would restore it and leave fewer flips than drawn.
    if (std::find(chosen.begin(), chosen.end(), bit) != chosen.end()) continue;
    chosen.push_back(bit);
    // Bits from 4,096 on belong to the spare, which lies behind all the page's data: bit 4,100 is
    // bit 4 of this sector's spare byte 0.
    size_t at = bit < kDataBitsPerSector
                    ? sector * kSectorSize + bit / 8
                    : geometry_.pageSize + sector * kSpareBytesPerSector + (bit - kDataBitsPerSector) / 8;
    bytes[at] ^= static_cast<uint8_t>(1u << (bit % 8));
  }
}

// Without `corrected` the caller gets the cells with their flips. `failed` may be null; otherwise
// it is zero on every return but Uncorrectable. Sectors from 32 on have no bit in it, so
// Uncorrectable with an empty mask can happen and the status is what counts.
NandStatus NandChip::ReadPage(uint32_t page, std::span<uint8_t> out, bool corrected, SectorMask* failed) {
  if (failed) *failed = 0;
  if (page >= geometry_.TotalPages() || out.size() < geometry_.PageStride()) return NandStatus::OutOfRange;
  auto bytes = out.first(geometry_.PageStride());
  if (!ReadStored(page, bytes)) return NandStatus::Failed;
  const uint32_t sectors = geometry_.SectorsPerPage();
  // cells all erased carry no charge to lose (no flips), and an erased sector needs no code
  SectorSet programmed;
  for (uint32_t sector = 0; sector < sectors; ++sector) {
    // Decided before any flip is added, because a flip in an erased sector would make it look
    // programmed. Either data or spare with a cleared bit is enough.
    programmed[sector] =
        !Erased(bytes.subspan(size_t{sector} * kSectorSize, kSectorSize)) ||
        !Erased(bytes.subspan(geometry_.pageSize + size_t{sector} * kSpareBytesPerSector, kSpareBytesPerSector));
  }
  if (programmed.none()) return NandStatus::Ok;
  if (faults_.bitFlips != 0) {
    for (uint32_t sector = 0; sector < sectors; ++sector) {
      if (programmed[sector]) InjectFlips(page, sector, bytes);
    }
  }
  if (!corrected) return NandStatus::Ok;
  const auto slots = std::span<uint8_t>(slots_).first(size_t{sectors} * kEccSlotBytes);
  if (!ReadSlots(page, slots)) return NandStatus::Failed;
  SectorMask beyond = 0;
  bool uncorrectable = false;
  uint8_t message[kEccMessageBytes];
  for (uint32_t sector = 0; sector < sectors; ++sector) {
    const auto slot = std::span<const uint8_t>(slots).subspan(size_t{sector} * kEccSlotBytes, kEccSlotBytes);
    // a sector left erased (its cells all 0xFF before any flip) reads as erased
    if (!programmed[sector] || slot[kEccStrengthByte] == kEccNoCode) continue;
    auto data = bytes.subspan(size_t{sector} * kSectorSize, kSectorSize);
    auto spare = bytes.subspan(geometry_.pageSize + size_t{sector} * kSpareBytesPerSector, kSpareBytesPerSector);
    // One code covers a sector's data and its spare, which lie apart in the page, so they are
    // joined for decoding and split again afterwards.
    std::copy(data.begin(), data.end(), message);
    std::copy(spare.begin(), spare.end(), message + kSectorSize);
    // A sector that fails does not end the read: it keeps its flips, and the others are still
    // corrected.
    if (!CorrectSector(message, slot)) {
      if (sector < kMaskedSectors) beyond |= SectorMask{1} << sector;  // the cells as they are
      uncorrectable = true;
      continue;
    }
    std::copy_n(message, kSectorSize, data.begin());
    std::copy_n(message + kSectorSize, kSpareBytesPerSector, spare.begin());
  }
  if (failed) *failed = beyond;
  return uncorrectable ? NandStatus::Uncorrectable : NandStatus::Ok;
}

// Returns the page after the highest programmed one, not that page itself: 5 when page 4 is the
// highest, 0 for an erased block. The first call for a block searches the cells from the top down;
// the result is then kept in nextPage_, which ProgramPage raises and EraseBlock resets.
uint32_t NandChip::HighestProgrammed(uint32_t block) {
  auto known = nextPage_.find(block);
  if (known != nextPage_.end()) return known->second;
  uint32_t next = 0;
  if (!BlockErased(block)) {
    std::vector<uint8_t>& cells = probe_;
    for (uint32_t p = geometry_.pagesPerBlock; p-- > 0;) {
      if (ReadStored(block * geometry_.pagesPerBlock + p, cells) && !Erased(cells)) {
        next = p + 1;
        break;
      }
    }
  }
  nextPage_[block] = next;
  return next;
}

bool NandChip::MayProgram(uint32_t page) {
  if (page >= geometry_.TotalPages()) return false;
  const NandRules rules = faults_.rules;
  // Under Trace, KeepsRules says yes even to a breach, so the rules are made strict for this one
  // question and put back after it. Only the rules are asked: a block whose programs fail, or a
  // worn one, can still get true.
  faults_.rules = NandRules::Strict;
  const bool kept = KeepsRules(page, true);
  faults_.rules = rules;
  return kept;
}

// Returns whether the program may go ahead. Each breach is noted unless `quiet`, and under Trace
// noting is all that happens. Nothing is counted here; ProgramPage does that once the program is
// let through.
bool NandChip::KeepsRules(uint32_t page, bool quiet) {
  const uint32_t block = page / geometry_.pagesPerBlock;
  const uint32_t within = page % geometry_.pagesPerBlock;
  const uint32_t limit = faults_.multiLevel ? kMultiLevelPrograms : kSingleLevelPrograms;
  auto counted = sinceErase_.find(page);
  uint32_t programs = 0;
  if (counted != sinceErase_.end()) {
    programs = counted->second;
  } else if (HighestProgrammed(block) > within) {
    // programmed before this opening of the station: once at least
    std::vector<uint8_t>& cells = probe_;
    // The exact number of earlier programs is not known for such a page, so it is taken as one if
    // its cells show any, else none.
    programs = ReadStored(page, cells) && !Erased(cells) ? 1 : 0;
  }
  bool kept = true;
  auto note = [&](std::string_view what) {
    kept = false;
    if (note_ && !quiet) note_(FormatText("NAND rule: CE %u block %u page %u: %s", {ce_, block, within, what}));
  };
  if (programs >= limit) note(FormatText("program %u of the page since its erase (the part takes %u)", {programs + 1, limit}));
  // With pages 0 to 4 programmed, HighestProgrammed gives 5: page 3 breaks this rule, page 4 again
  // does not (5 < 5 is false), and skipping ahead to page 9 is allowed.
  if (faults_.multiLevel && within + 1 < HighestProgrammed(block)) {
    note(FormatText("programmed below page %u of its multi-level block", {HighestProgrammed(block) - 1}));
  }
  return kept || faults_.rules == NandRules::Trace;
}

// Order matters here. A breach of the rules returns Failed without blaming the block, while a
// failing or worn block is marked grown bad; both leave the cells untouched.
NandStatus NandChip::ProgramPage(uint32_t page, std::span<const uint8_t> bytes) {
  // Raised before any check, and again by WriteStored and WriteSlots, so changes_ tells that
  // something may have changed and not how often.
  ++changes_;
  if (page >= geometry_.TotalPages() || bytes.size() < geometry_.PageStride()) return NandStatus::OutOfRange;
  uint32_t block = page / geometry_.pagesPerBlock;
  if (!KeepsRules(page)) return NandStatus::Failed;
  if (faults_.programFail.count(block) || Worn(block)) {
    MarkFailed(block);
    return NandStatus::Failed;
  }
  // Counted before the write, so an all-0xFF program also uses up one of the programs the page may
  // have between erases.
  ++sinceErase_[page];
  // KeepsRules has had HighestProgrammed fill this entry for a block not seen before. Without
  // that, operator[] would start it at 0 and pages programmed before this opening would be
  // forgotten.
  uint32_t& next = nextPage_[block];
  next = std::max(next, page % geometry_.pagesPerBlock + 1);
  std::vector<uint8_t>& cells = cells_;
  if (!ReadStored(page, cells)) return NandStatus::Failed;
  const uint32_t sectors = geometry_.SectorsPerPage();
  SectorSet changed;
  // a stuck block's cell of byte 0 cannot be programmed: as if the program left it alone
  std::vector<uint8_t>& wanted = wanted_;
  wanted.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cells.size()));
  // Asking for a 1 leaves the cell as it is. The program still returns Ok and the code is made
  // from the resulting cells, so a corrected read reports no error; only comparing the data shows
  // the lost bit.
  if (faults_.stuckBit.count(block) != 0) wanted[0] |= kStuckBitMask;
  // a cell changes where the program clears a bit the cell still holds
  const auto program = [&](size_t from, size_t length) {
    bool any = false;
    for (size_t i = from; i < from + length; i += kWord) {
      uint64_t c, w;
      std::memcpy(&c, cells.data() + i, kWord);
      std::memcpy(&w, wanted.data() + i, kWord);
      // A cell byte 0xF0 programmed with 0x3C has 0xC0 to clear, so it counts as changed and ends
      // as 0x30. Bits already 0 stay 0 whatever is asked.
      any = any || (c & ~w) != 0;
      c &= w;
      std::memcpy(cells.data() + i, &c, kWord);
    }
    return any;
  };
  for (uint32_t sector = 0; sector < sectors; ++sector) {
    const bool data = program(size_t{sector} * kSectorSize, kSectorSize);
    const bool spare = program(geometry_.pageSize + size_t{sector} * kSpareBytesPerSector, kSpareBytesPerSector);
    changed[sector] = data || spare;
  }
  // an all-0xFF program changes no cell and leaves an erased page a hole
  if (changed.any()) {
    if (!WriteStored(page, cells)) return NandStatus::Failed;
    // the controller codes what the program left in each sector it changed
    const auto slots = std::span<uint8_t>(slots_).first(size_t{sectors} * kEccSlotBytes);
    // sectors the program leaves alone keep their slots
    if (changed.count() != sectors && !ReadSlots(page, slots)) return NandStatus::Failed;
    const uint32_t strength = std::min(faults_.eccBits, BchCode::kMaxStrength);
    const BchCode& code = CodeOf(strength);
    uint8_t message[kEccMessageBytes];
    for (uint32_t sector = 0; sector < sectors; ++sector) {
      if (!changed[sector]) continue;
      std::copy_n(cells.begin() + size_t{sector} * kSectorSize, kSectorSize, message);
      std::copy_n(cells.begin() + geometry_.pageSize + size_t{sector} * kSpareBytesPerSector, kSpareBytesPerSector,
                  message + kSectorSize);
      // `message` comes from the merged cells, not the caller's bytes, so a second program over
      // part of a sector gets a code that fits both.
      FillEccSlot(code, strength, message, slots.subspan(size_t{sector} * kEccSlotBytes, kEccSlotBytes));
    }
    if (!WriteSlots(page, slots)) return NandStatus::Failed;
  }
  // An erase resets sinceErase_ but not this count, which the flip functions draw from.
  ++programCounts_[page];
  return NandStatus::Ok;
}

NandStatus NandChip::EraseBlock(uint32_t block) {
  ++changes_;
  if (block >= geometry_.blocks) return NandStatus::OutOfRange;
  // Under any other setting a factory-bad block can be erased, which takes its mark away along
  // with its cells.
  const bool refused = faults_.factoryBad.count(block) && faults_.factoryBadErase == FactoryBadErase::Refuses;
  if (refused || faults_.eraseFail.count(block) || Worn(block)) {
    MarkFailed(block);
    return NandStatus::Failed;
  }
  // a wiped factory-bad block is as good as the part lets it be from now on
  faults_.factoryBad.erase(block);
  uint64_t length = static_cast<uint64_t>(geometry_.pagesPerBlock) * geometry_.PageStride();
  uint64_t offset = static_cast<uint64_t>(block) * length;
  // Punching a hole leaves zeros, which read as 0xFF, and keeps the file's length even for the
  // last block. Where the file system refuses it, zeros are written instead, with the same result
  // for a reader.
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(length)) != 0) {
    std::vector<uint8_t> zeros(geometry_.PageStride(), 0);
    for (uint32_t p = 0; p < geometry_.pagesPerBlock; ++p) {
      if (!PwriteAll(fd_, zeros.data(), zeros.size(), offset + static_cast<uint64_t>(p) * zeros.size())) {
        return NandStatus::Failed;
      }
    }
  }
  const uint64_t eccLength = uint64_t{geometry_.pagesPerBlock} * geometry_.SectorsPerPage() * kEccSlotBytes;
  // The block's slots go with its cells, so no code of the old contents stays beside the erased
  // pages.
  if (fallocate(eccFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(block * eccLength),
                static_cast<off_t>(eccLength)) != 0) {
    std::vector<uint8_t> zeros(eccLength, 0);
    if (!PwriteAll(eccFd_, zeros.data(), zeros.size(), block * eccLength)) return NandStatus::Failed;
  }
  // Only an erase that went through adds wear; a refused one returned earlier.
  ++eraseCounts_[block];
  for (uint32_t p = 0; p < geometry_.pagesPerBlock; ++p) sinceErase_.erase(block * geometry_.pagesPerBlock + p);
  // Stored as 0 rather than dropped, so HighestProgrammed knows the block is empty without
  // searching it.
  nextPage_[block] = 0;
  return NandStatus::Ok;
}

}  // namespace zql::flashsim
