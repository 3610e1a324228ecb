/*
 * Writes the control sectors of an already produced disk onto erased flash. ProduceOlderDisk first
 * settles which blocks each bank can use; zone counts, running capacities and block maps all
 * derive from that table, so the CIS and secure blocks leave it before any counting. It then fills
 * the sectors in memory, passing password and hint through OlderTransformPassword and
 * OlderScrambleHint, and programs them one by one, all on bank 0. The chip type chooses where
 * password, hint and customer code go. Nothing is erased here, and a program only clears bits, so
 * the target blocks must be blank beforehand.
 */
#include "flashsim/older_produced.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "flashsim/firmware_older.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

constexpr std::string_view kPdScramble = "PasswordScramble";
constexpr std::string_view kPdHintScramble = "HintScramble";
constexpr std::string_view kPdLibrary = "OlderLibrary";
constexpr size_t kPdWords = kOlderPasswordSize / 4;
constexpr size_t kPdPairs = 10;

// where the produced disk puts things (numbers low byte first)
constexpr size_t kPdCisZones = 4;                // + 32 × bank + zone
// The zone table ends at 4 + 32 × 8 = 260, exactly where the running totals begin, so neither more
// zones nor more than eight banks fit.
constexpr size_t kPdCisZonesPerBank = 32;
constexpr size_t kPdCisRunning = 260;            // + 4 × bank
// Bit 31 clear, as here, means LUN 0.
constexpr size_t kPdCisSecureArea = 304;         // sectors of the secure LUN, bit 31 its LUN
constexpr size_t kPdCisLunFlags = 310;
constexpr size_t kPdCisPasswordMark = 312;
constexpr size_t kPdCisWritten = 338;
constexpr uint8_t kPdCisWrittenValue = 0x55;
constexpr size_t kPdCisCustomerCode = 351;       // from type 34
constexpr size_t kPdCisSecurePage = 359;
constexpr size_t kPdVendorInquiry = 4;
constexpr size_t kPdVendorRemovable = 5;
constexpr uint8_t kPdRemovable = 0x80;
constexpr size_t kPdVendorBankMark = 46;
constexpr size_t kPdVendorBanks = 50;
constexpr size_t kPdVendorCustomerCode = 104;    // below type 34
constexpr size_t kPdSecureFlags = 4;
constexpr size_t kPdSecureFirst = 20;
constexpr size_t kPdSecureSecond = 40;
constexpr size_t kPdHintText = 4;
constexpr uint8_t kPdProtectedLun0 = 0x01;
// Chip types from 0x16 (22) keep the password and hint in a block of their own; lower types keep
// them in the CIS block, right after the vendor sector.
constexpr uint8_t kPdSecureFromChip = 0x16;
constexpr uint8_t kPdCustomerCodeInCisFromChip = 0x22;
// Bank 3, for example, has its map in sectors 8 + 2 × 3 = 14 and 15 of the CIS block.
constexpr uint32_t kPdMapSector = 8;             // + 2 × bank, two sectors
constexpr uint32_t kPdZoneBlocks = 256;
constexpr uint32_t kPdMaxZoneByte = 250;
constexpr uint32_t kPdStandIns = 4;              // usable blocks of a zone kept to stand in
// 1024 bytes give one bit each to 8192 blocks, which is 32 zones of 256.
constexpr size_t kPdMapBytes = 2 * kSectorSize;
// Starts with 0xFF, so spare byte 0 of the CIS block's first page does not take the 0x00 that
// marks a factory-bad block.
constexpr uint8_t kPdOwnSpare[kSpareBytesPerSector] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kPdMapSpare[kSpareBytesPerSector] = {'U', 'S', 'B', 'C', 0x55, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kPdSecureSpare[kSpareBytesPerSector] = {'U', 'S', 'B', 'C', 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr uint8_t kPdDefaultInquiry[] = {0x00, 0x80, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00};

using ProducedSector = std::vector<uint8_t>;

// No bounds check: the caller keeps at + text.size() inside the sector.
void ProducedPutText(ProducedSector& s, size_t at, std::string_view text) { std::copy(text.begin(), text.end(), s.begin() + static_cast<std::ptrdiff_t>(at)); }

// Longer text is cut at width, shorter text is filled with spaces: "ZQL" in 8 bytes is followed by
// five.
void ProducedPutPadded(ProducedSector& s, size_t at, const std::string& text, size_t width) {
  std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(at), width, uint8_t{' '});
  std::copy_n(text.begin(), std::min(text.size(), width), s.begin() + static_cast<std::ptrdiff_t>(at));
}

// Programs one sector, addressed from the start of the chip, by sending its whole page with 0xFF
// everywhere else; those bits clear nothing, so neighbours written earlier survive. With 4 sectors
// per page, sector 10 goes to page 2, slot 2: data at byte 1024, spare at pageSize + 32.
bool ProducedProgramSector(NandChip& chip, const NandGeometry& g, uint64_t sector, const ProducedSector& bytes) {
  std::vector<uint8_t> page(g.PageStride(), 0xFF);
  const uint32_t spp = g.SectorsPerPage();
  const uint32_t s = static_cast<uint32_t>(sector % spp);
  std::copy_n(bytes.begin(), kSectorSize, page.begin() + size_t{s} * kSectorSize);
  std::copy_n(bytes.begin() + kSectorSize, kSpareBytesPerSector, page.begin() + g.pageSize + size_t{s} * kSpareBytesPerSector);
  return chip.ProgramPage(static_cast<uint32_t>(sector / spp), page) == NandStatus::Ok;
}

// One buffer holds the data and then the spare, so offset kSectorSize is the first spare byte.
ProducedSector ProducedBlank(uint8_t fill) { return ProducedSector(kOlderSectorBytes, fill); }

// Only an absent password takes the build value; an empty one becomes all spaces. Text beyond the
// array is dropped.
std::array<uint8_t, kOlderPasswordSize> ProducedBuildPassword(const std::optional<std::string>& given) {
  std::array<uint8_t, kOlderPasswordSize> p{};
  p.fill(' ');
  const std::string text = given ? *given : platform::GetBuildValues().GetString(kPdLibrary, "SecurePassword");
  std::copy_n(text.begin(), std::min(text.size(), p.size()), p.begin());
  return p;
}

// Padded with zeros, unlike the password, which is padded with spaces.
std::array<uint8_t, kOlderHintSize> ProducedBuildHint(const std::optional<std::string>& given) {
  std::array<uint8_t, kOlderHintSize> h{};
  const std::string text = given ? *given : platform::GetBuildValues().GetString(kPdLibrary, "SecureHint");
  std::copy_n(text.begin(), std::min(text.size(), h.size()), h.begin());
  return h;
}

}  // namespace

// Swaps bytes of a working copy, adds a constant to each 32-bit word, then mixes the copy and its
// byte sum back into the original password. The order matters: the sum is taken after both steps.
std::array<uint8_t, kOlderPasswordSize> OlderTransformPassword(const std::array<uint8_t, kOlderPasswordSize>& password) {
  const auto& values = platform::GetBuildValues();
  const std::vector<uint8_t> pairs = values.GetBytes(kPdScramble, "Pairs");
  const std::string constants = values.GetString(kPdScramble, "Constants");
  std::array<uint8_t, kOlderPasswordSize> work = password;
  for (size_t i = 0; i < kPdPairs && 2 * i + 1 < pairs.size(); ++i) {
    const uint8_t a = pairs[2 * i], b = pairs[2 * i + 1];
    // A pair naming an offset outside the password is skipped.
    if (a < work.size() && b < work.size()) std::swap(work[a], work[b]);
  }
  const char* p = constants.c_str();
  for (size_t w = 0; w < kPdWords; ++w) {
    char* end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-zero octal. The list ends at the first thing that
    // is not a number, and the words left over get no addition.
    const unsigned long add = std::strtoul(p, &end, 0);
    if (end == p) break;
    p = end;
    // Carries run through the four bytes of a word but not into the next word.
    PutLe32(work.data() + 4 * w, GetLe32(work.data() + 4 * w) + static_cast<uint32_t>(add));
  }
  uint8_t total = 0;
  for (uint8_t b : work) total = static_cast<uint8_t>(total + b);
  std::array<uint8_t, kOlderPasswordSize> out = password;
  // Modulo 256: password byte 0x20, total 0x10 and working byte 0x30 give 0x00.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(out[i] + total - work[i]);
  return out;
}

// Adds a table byte to each hint byte modulo 256, so 0xF0 + 0x20 gives 0x10; bytes beyond the
// table's end stay as they were.
std::array<uint8_t, kOlderHintSize> OlderScrambleHint(const std::array<uint8_t, kOlderHintSize>& hint) {
  const std::vector<uint8_t> offsets = platform::GetBuildValues().GetBytes(kPdHintScramble, "Offsets64");
  std::array<uint8_t, kOlderHintSize> out = hint;
  for (size_t i = 0; i < out.size() && i < offsets.size(); ++i) out[i] = static_cast<uint8_t>(out[i] + offsets[i]);
  return out;
}

// Returns false with the reason in `error`, which may be null. A failure after programming has
// begun leaves the sectors already written on the flash.
bool ProduceOlderDisk(const OlderProduction& p, std::string* error) {
  const NandGeometry& g = p.geometry;
  const uint32_t spb = g.SectorsPerBlock();
  // A chip of fewer than 256 blocks still gets one zone, a short one.
  const uint32_t zones = std::max(1u, g.blocks / kPdZoneBlocks);
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (zones > kPdCisZonesPerBank || p.banks == 0 || p.banks > 8) return fail("no produced disk of this geometry");
  // the good blocks of each bank; bank 0 gives its first to the CIS block, its last to the
  // secure page
  std::vector<std::vector<bool>> usable(p.banks);
  for (uint32_t b = 0; b < p.banks; ++b) {
    usable[b].resize(g.blocks);
    // Only the maker's marks count. A block that merely fails to program is still listed as
    // usable, and production fails if the CIS or secure block is such a one.
    for (uint32_t k = 0; k < g.blocks; ++k) usable[b][k] = !p.chipAt(b).IsFactoryBad(k);
  }
  const auto cisIt = std::find(usable[0].begin(), usable[0].end(), true);
  if (cisIt == usable[0].end()) return fail("bank 0 has no good block");
  const uint32_t cisBlock = static_cast<uint32_t>(cisIt - usable[0].begin());
  usable[0][cisBlock] = false;
  const auto secureIt = std::find(usable[0].rbegin(), usable[0].rend(), true);
  if (secureIt == usable[0].rend()) return fail("bank 0 has no good block for the secure page");
  // A reverse iterator's distance to rend() is the index plus one: if the last good block is 1020,
  // the distance is 1021.
  const uint32_t secureBlock = static_cast<uint32_t>(usable[0].rend() - secureIt - 1);
  const bool securePage = p.chip >= kPdSecureFromChip;
  // Lower types leave this block usable, though the search above must succeed for them too.
  if (securePage) usable[0][secureBlock] = false;

  ProducedSector cis = ProducedBlank(0), vendor = ProducedBlank(0), password = ProducedBlank(0), hint = ProducedBlank(0);
  ProducedPutText(cis, 0, "USBC");
  uint64_t running = 0;
  for (uint32_t b = 0; b < p.banks; ++b) {
    for (uint32_t z = 0; z < zones; ++z) {
      uint32_t good = 0;
      for (uint32_t k = z * kPdZoneBlocks; k < std::min(g.blocks, (z + 1) * kPdZoneBlocks); ++k) good += usable[b][k];
      // A zone with 200 good blocks records 196; a full one has 256 - 4 = 252 and is capped at
      // 250.
      const uint32_t byte = std::min<uint32_t>(good > kPdStandIns ? good - kPdStandIns : 0, kPdMaxZoneByte);
      cis[kPdCisZones + kPdCisZonesPerBank * b + z] = static_cast<uint8_t>(byte);
      running += uint64_t{byte} * spb;
    }
    // The total is not reset between banks: each entry is the capacity in sectors up to and
    // including its bank.
    PutLe32(&cis[kPdCisRunning + 4 * b], static_cast<uint32_t>(running));
  }
  // the secure LUN: the first half of the capacity, on LUN 0
  PutLe32(&cis[kPdCisSecureArea], static_cast<uint32_t>(running / 2));
  const auto stored = OlderTransformPassword(ProducedBuildPassword(p.password));
  const auto scrambled = OlderScrambleHint(ProducedBuildHint(p.hint));
  const uint32_t customer = platform::GetBuildValues().GetNumber(kPdLibrary, "CustomerCode");
  cis[kPdCisWritten] = kPdCisWrittenValue;
  if (p.chip >= kPdCustomerCodeInCisFromChip) PutLe32(&cis[kPdCisCustomerCode], customer);
  std::copy(std::begin(kPdOwnSpare), std::end(kPdOwnSpare), cis.begin() + kSectorSize);

  ProducedPutText(vendor, 0, "USBC");
  std::copy(std::begin(kPdDefaultInquiry), std::end(kPdDefaultInquiry), vendor.begin() + kPdVendorInquiry);
  vendor[kPdVendorRemovable] = kPdRemovable;
  const auto& values = platform::GetBuildValues();
  // Offsets 8, 16 and 32 are the vendor, product and revision fields of standard SCSI INQUIRY
  // data, which the sector holds from byte 4 on.
  ProducedPutPadded(vendor, kPdVendorInquiry + 8, values.GetString("Emulator", "InquiryVendor", "ZQL"), 8);
  ProducedPutPadded(vendor, kPdVendorInquiry + 16, values.GetString("Emulator", "InquiryProduct", "USB DISK"), 16);
  ProducedPutPadded(vendor, kPdVendorInquiry + 32, values.GetString("Emulator", "InquiryRevision", "1.00"), 4);
  ProducedPutText(vendor, kPdVendorBankMark, "USBC");
  vendor[kPdVendorBanks] = static_cast<uint8_t>(p.banks);
  if (p.chip < kPdCustomerCodeInCisFromChip) PutLe32(&vendor[kPdVendorCustomerCode], customer);

  ProducedSector secure = ProducedBlank(0xFF);
  if (securePage) {
    // A sector address within bank 0, not a block number. It must be set before the CIS sector is
    // programmed below.
    PutLe32(&cis[kPdCisSecurePage], secureBlock * spb);
    ProducedPutText(secure, 0, "USBC");
    secure[kPdSecureFlags] = kPdProtectedLun0;
    secure[kPdSecureFlags + 1] = 0;
    std::copy(stored.begin(), stored.end(), secure.begin() + kPdSecureFirst);
    std::copy(stored.begin(), stored.end(), secure.begin() + kPdSecureSecond);
    std::copy(std::begin(kPdSecureSpare), std::end(kPdSecureSpare), secure.begin() + kSectorSize);
  } else {
    cis[kPdCisLunFlags] = kPdProtectedLun0;
    ProducedPutText(cis, kPdCisPasswordMark, "USBC");
    std::copy(stored.begin(), stored.end(), password.begin());
    std::copy(stored.begin(), stored.end(), password.begin() + kOlderPasswordSize);
  }
  ProducedPutText(hint, 0, "HINT");
  std::copy(scrambled.begin(), scrambled.end(), hint.begin() + kPdHintText);

  NandChip& bank0 = p.chipAt(0);
  const uint64_t base = uint64_t{cisBlock} * spb;
  bool ok = ProducedProgramSector(bank0, g, base, cis) && ProducedProgramSector(bank0, g, base + 1, vendor);
  if (!securePage) ok = ok && ProducedProgramSector(bank0, g, base + 2, password) && ProducedProgramSector(bank0, g, base + 3, hint);
  for (uint32_t b = 0; b < p.banks && ok; ++b) {
    ProducedSector first = ProducedBlank(0), second = ProducedBlank(0);
    // One bit per block, lowest bit first, set when usable. Block 5000 is bit 0 of byte 625, which
    // is byte 113 of the second sector. The CIS block, and the secure block where one is reserved,
    // stay clear.
    for (uint32_t k = 0; k < g.blocks && k < kPdMapBytes * 8; ++k) {
      if (!usable[b][k]) continue;
      ProducedSector& s = k / 8 < kSectorSize ? first : second;
      s[(k / 8) % kSectorSize] = static_cast<uint8_t>(s[(k / 8) % kSectorSize] | (1u << (k % 8)));
    }
    std::copy(std::begin(kPdMapSpare), std::end(kPdMapSpare), first.begin() + kSectorSize);
    std::copy(std::begin(kPdMapSpare), std::end(kPdMapSpare), second.begin() + kSectorSize);
    const uint64_t at = base + kPdMapSector + 2ull * b;
    // One bank needs at least 10 sectors per block, eight banks need 24.
    if (at + 1 >= base + spb) return fail("the bank maps do not fit in the CIS block");
    ok = ProducedProgramSector(bank0, g, at, first) && ProducedProgramSector(bank0, g, at + 1, second);
  }
  // The hint follows the secure page here, in the next sector, instead of going to the CIS block.
  if (ok && securePage) {
    const uint64_t s = uint64_t{secureBlock} * spb;
    ok = ProducedProgramSector(bank0, g, s, secure) && ProducedProgramSector(bank0, g, s + 1, hint);
  }
  if (!ok) return fail(FormatText("a program of the produced disk failed (CIS block %u)", {cisBlock}));
  return true;
}

}  // namespace zql::flashsim
