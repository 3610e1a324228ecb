// The CIS block's reader and writer on the selected disk: the block search, the copy block, the
// vendor-setting write and the single-page reads.
#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/text_format.h"
#include "zqllib/commands.h"
#include "zqllib/disk_device.h"

namespace zql::zqllib {

namespace vendor_writer {

constexpr uint32_t kNoPage = 0xFFFFFFFFu;
constexpr uint32_t kAddressAnswer = 4;
constexpr uint32_t kOneByteAnswer = 2;
constexpr uint32_t kFirmware5ReadTries = 100;
constexpr uint32_t kFirmware5RetryMs = 1;
constexpr uint32_t kHighestVendorPage = cis::kHintOffset;
constexpr uint8_t kSpareCopyZeros = 4;  // "USBC" 0 0: the tool's copy of the block
constexpr uint8_t kErasedByte = 0xFF;
constexpr char kNotExist[] = "WriteVendorSetting(): Device not exist.";
constexpr char kNotReady[] = "WriteVendorSetting(): Device not ready.";
constexpr char kWriteProtected[] = "WriteVendorSetting(): Device is H/W write-protected.";
constexpr char kPasswordProtected[] = "WriteVendorSetting(): Device is password-protected, status = 0x%x";
constexpr char kNoCisPage[] = "WriteVendorSetting(): CIS page not existing.";
constexpr char kIncorrectType[] = "WriteVendorSetting(): Incorrect SM type.";
constexpr char kNoBanks[] = "WriteVendorSetting(): Get bank num fail or bank num = 0";
// Stands at the password marker of the copy while a new password waits to be written.
// AcceptVendorPages() clears any marker but "USBC", so this one cannot come from a disk's page;
// WriteVendorPages() turns it into "USBC" as it stores the password.
constexpr uint8_t kPasswordWaiting[cis::kMarkerSize] = {'V', 'S', 'B', 'C'};
constexpr uint8_t kHintText[cis::kMarkerSize] = {'H', 'I', 'N', 'T'};

using Page = std::array<uint8_t, kPageBytes>;

// The spare must have at least kPageSpareBytes readable bytes. The two zeros after the marker are
// part of the test, so a marker followed by erased bytes is not taken for the copy block.
bool CopyBlockSpare(const uint8_t* spare) {
  return HasUsbcMarker(std::span<const uint8_t>(spare, kPageSpareBytes), 0) && spare[kSpareCopyZeros] == 0 &&
         spare[kSpareCopyZeros + 1] == 0;
}

bool AllErased(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == kErasedByte; });
}

// A page of the block kept across its erase.
struct KeptPage {
  // The page's number on the device, not its offset in the block, so it can be written back
  // without knowing which block it came from.
  uint32_t page;
  Page bytes;
};

}  // namespace vendor_writer

std::optional<hlpdr::FlashCodeRow> DiskDevice::FlashRow() const {
  uint8_t code[vendor_writer::kOneByteAnswer] = {};
  if (!CmdReadFlashCode(selected_, code)) return std::nullopt;
  auto row = LookupFlashCode(code[0]);
  // Callers divide by the pages per block and use it to size their loops, so a row with 0 is
  // treated like an unknown flash type.
  if (row && row->pagesPerBlock == 0) return std::nullopt;
  return row;
}

// Gives nothing when the command fails, the controller reports no page, or the number is so high
// that later sums could leave the signed 32-bit range. Page 0 passes here, whereas
// SecurePageAddress() takes 0 as "none".
std::optional<uint32_t> DiskDevice::CisPageAddress() const {
  uint8_t answer[vendor_writer::kAddressAnswer] = {};
  if (!CmdReadCisPageAddress(selected_, answer)) return std::nullopt;
  const uint32_t page = GetLe32(answer);
  if (page == vendor_writer::kNoPage || page > static_cast<uint32_t>(INT32_MAX) - kPageBytes) return std::nullopt;
  return page;
}

std::optional<uint32_t> DiskDevice::SecurePageAddress() const {
  uint8_t answer[vendor_writer::kAddressAnswer] = {};
  if (!CmdReadSecurePageAddress(selected_, answer)) return std::nullopt;
  const uint32_t page = GetLe32(answer);
  if (page == 0 || page == vendor_writer::kNoPage || page > static_cast<uint32_t>(INT32_MAX) - kPageBytes) {
    return std::nullopt;
  }
  return page;
}

// Looks for the copy block by the spare of each block's first page and returns that page's number,
// or -1. An output pointer may be null when its pages are not wanted. On -1 the outputs may
// already be partly filled, so callers must not use them.
int32_t DiskDevice::FindCisPage(const hlpdr::FlashCodeRow& row, std::array<uint8_t, kPageBytes>* cisOut,
                                std::array<uint8_t, kPageBytes>* vendorOut,
                                std::vector<std::array<uint8_t, kPageBytes>>* further) const {
  using namespace vendor_writer;
  const uint32_t ppb = row.pagesPerBlock;
  const auto ppbByte = static_cast<uint8_t>(ppb);
  // The buffer has at least 16 bytes because CopyBlockSpare() looks at that many. If the flash has
  // a smaller spare, the remainder stays 0xFF and cannot pass for the zeros of a copy block.
  std::vector<uint8_t> spare(std::max<uint32_t>(row.spareBytes, kPageSpareBytes), kErasedByte);
  for (uint32_t block = cis::kSearchFirstBlock; block <= cis::kSearchLastBlock; ++block) {
    const uint32_t first = block * ppb;
    std::fill(spare.begin(), spare.end(), kErasedByte);
    // A spare that cannot be read only rules out this block. Once a block is recognised as the
    // copy, though, a failed page read ends the search with -1.
    if (!CmdReadSpare(selected_, first, 1, row.spareBytes, spare.data())) continue;
    if (!CopyBlockSpare(spare.data())) continue;
    Page page{};
    if (!CmdReadPage(selected_, ppbByte, first, page.data()) || !HasUsbcMarker(page, cis::kMarker)) return -1;
    // The marker in the spare identifies the copy block alone, so the page is handed out with
    // those bytes erased, as a fresh copy has them.
    EraseSpareMarker(page);
    if (cisOut) *cisOut = page;
    if (vendorOut && !CmdReadPage(selected_, ppbByte, first + cis::kVendorOffset, vendorOut->data())) return -1;
    if (further) {
      further->clear();
      // These pages run from offset 8 to the end of the block: 56 pages when a block has 64, and
      // none when it has 8 or fewer.
      for (uint32_t p = first + cis::kFurtherOffset; p < first + ppb; ++p) {
        if (!CmdReadPage(selected_, ppbByte, p, page.data())) return -1;
        further->push_back(page);
      }
    }
    return static_cast<int32_t>(first);
  }
  return -1;
}

// Puts the two pages into the copy block and returns its first page, or -1. An existing copy block
// is preferred over an erased one, wherever each lies in the search range. cisPage has its spare
// marker set for the write and erased again afterwards, so it changes in the caller's hands.
int32_t DiskDevice::WriteCisBlock(const hlpdr::FlashCodeRow& row, std::array<uint8_t, kPageBytes>& cisPage,
                                  const std::array<uint8_t, kPageBytes>& vendorPage) const {
  using namespace vendor_writer;
  const uint32_t ppb = row.pagesPerBlock;
  const auto ppbByte = static_cast<uint8_t>(ppb);
  const uint32_t spareBytes = std::max<uint32_t>(row.spareBytes, 1);
  std::optional<uint32_t> target, erased;
  std::vector<uint8_t> spares(size_t{ppb} * spareBytes);
  for (uint32_t block = cis::kSearchFirstBlock; block <= cis::kSearchLastBlock && !target; ++block) {
    const uint32_t first = block * ppb;
    // Zeros are not the erased value, so bytes the read does not fill in cannot make a block look
    // free.
    std::fill(spares.begin(), spares.end(), 0);
    // Every page's spare: a block the firmware holds data in keeps its marker bytes erased, so
    // only a block erased throughout may take the copy.
    if (!CmdReadSpare(selected_, first, ppbByte, spareBytes, spares.data())) continue;
    // With fewer than 16 spare bytes CopyBlockSpare() would run past the first page's spare, so
    // such flash can only use an erased block.
    if (spareBytes >= kPageSpareBytes && CopyBlockSpare(spares.data())) {
      // Finding the copy block ends the loop, while an erased block is just remembered, because
      // the copy may still turn up further on.
      target = first;
    } else if (!erased && AllErased(spares)) {
      erased = first;
    }
  }
  const bool reused = target.has_value();
  if (!target) target = erased;
  if (!target) return -1;
  // What the block holds past the two pages it gets, read before the erase.
  std::vector<KeptPage> kept;
  if (reused) {
    for (uint32_t p = *target + cis::kPasswordOffset; p < *target + ppb; ++p) {
      KeptPage k{p, {}};
      // A failed read stops here, while the old block is still whole.
      if (!CmdReadPage(selected_, ppbByte, p, k.bytes.data())) return -1;
      // Pages that are blank throughout are left out, since the erase brings them back to that
      // state anyway.
      if (!AllErased(k.bytes)) kept.push_back(k);
    }
  }
  if (!CmdEraseBlock(selected_, *target)) return -1;
  PutUsbcMarker(std::span<uint8_t>(cisPage).subspan(kSectorBytes), 0);
  cisPage[kSectorBytes + kSpareCopyZeros] = 0;
  cisPage[kSectorBytes + kSpareCopyZeros + 1] = 0;
  const bool cisWritten = CmdWritePage(selected_, ppbByte, *target, cisPage.data()) != 0;
  // Done before the write's result is looked at, so the caller gets its page back unmarked even on
  // failure. WriteVendorPages() later writes the same page to the device's own CIS block, which
  // must not look like the copy.
  EraseSpareMarker(cisPage);
  if (!cisWritten || !CmdWritePage(selected_, ppbByte, *target + cis::kVendorOffset, vendorPage.data())) return -1;
  for (const KeptPage& k : kept) {
    if (!CmdWritePage(selected_, ppbByte, k.page, k.bytes.data())) return -1;
  }
  return static_cast<int32_t>(*target);
}

// Reads page n of the run, 0 to 3, and gives its first 512 bytes. The firmware decides between one
// direct page read and a repeated read of the whole run.
int DiskDevice::ReadVendorPage(uint32_t n, std::span<uint8_t, kSectorBytes> out) const {
  using namespace vendor_writer;
  if (n > kHighestVendorPage) return 0;
  const auto c = CisPageAddress();
  if (!c || !CmdTestUnitReady(selected_) || !PrepareFlashAccess()) return 0;
  const auto row = FlashRow();
  if (!row) return 0;
  const uint32_t pageBytes = uint32_t{row->pageUnits} * kPageUnitBytes;
  if (pageBytes == 0) return 0;
  const auto mode = static_cast<uint8_t>(row->pagesPerBlock);
  std::vector<uint8_t> pages;
  auto give = [&](uint32_t index) {
    // Clearing first means that a flash page of less than 512 bytes leaves zeros behind its data
    // rather than the caller's old content.
    std::fill(out.begin(), out.end(), 0);
    std::copy_n(pages.begin() + size_t{index} * pageBytes, std::min<uint32_t>(pageBytes, kSectorBytes), out.begin());
    return 1;
  };
  if (!firmware::KeepsSecureRecord(firmware_) && firmware::HasStatusFlags(firmware_)) {
    uint32_t page = *c + n;
    if (firmware::ReadsLunFlags(firmware_) && n >= cis::kPasswordOffset) {
      const auto s = SecurePageAddress();
      if (!s) return 0;
      // On these firmwares the pages from offset 2 on live at the secure page address: n = 2 reads
      // page s, and n = 3 reads s + 1.
      page = *s + n - cis::kPasswordOffset;
    }
    pages.assign(pageBytes, 0);
    if (!CmdReadPages(selected_, mode, page, 1, pageBytes, pages.data())) return 0;
    return give(0);
  }
  // Firmware 5 and older: the run from the CIS page in one read, until the controller shows it.
  pages.assign(size_t{n + 1} * pageBytes, 0);
  for (uint32_t tries = 0; tries < kFirmware5ReadTries; ++tries) {
    if (tries > 0) {
      platform::GetClock().SleepMs(kFirmware5RetryMs);
      // Flash access is prepared again before each retry. The read succeeds only if page 0 of the
      // run carries the marker, so an answer with other content is tried again, up to 100 times
      // with 1 ms between.
      PrepareFlashAccess();
    }
    if (CmdReadPages(selected_, mode, *c, n + 1, pageBytes, pages.data()) && HasUsbcMarker(pages, cis::kMarker)) {
      return give(n);
    }
  }
  return 0;
}

// Checks that the disk may be written, lifts the write-protect flag for the duration, and leaves
// the pages to WriteVendorPages(). Returns 1 only if all of those were written.
int DiskDevice::WriteVendorSetting(VendorSetting& setting, bool sendC4, bool rewriteCopyBlock) const {
  using namespace vendor_writer;
  if (!HasSelectedDevice()) {
    Log(kNotExist);
    return 0;
  }
  if (!ReadyWithRetry()) {
    Log(kNotReady);
    return 0;
  }
  if (firmware::LocksWithBit10(firmware_) && firmware::HasStatusFlags(firmware_) && IsWriteProtected() == 1) {
    Log(kWriteProtected);
    return 0;
  }
  uint16_t word = 0;
  if (!GetStatusWord(&word)) return 0;
  // The low byte of the status word holds the flags that are put back at the end.
  const auto kept = static_cast<uint8_t>(word & 0xFF);
  if (firmware::KeepsSecureRecord(firmware_)) {
    // A locked disk is unlocked with the old password only when a new one is waiting in the copy.
    // On the other firmwares a locked disk stops the write altogether.
    if (IsLocked(firmware_, word) &&
        std::memcmp(setting.cis.data() + cis::kPasswordMarker, kPasswordWaiting, cis::kMarkerSize) == 0) {
      if (!UnlockDisk(setting.firstField, false, 0)) return 0;
    }
  } else if (IsLocked(firmware_, word)) {
    Log(FormatText(kPasswordProtected, {word}));
    return 0;
  }
  if (kept & status_flag::kWriteProtect) SetStatusFlags(static_cast<uint8_t>(kept & ~status_flag::kWriteProtect));
  // The result is held back rather than returned at once, so that a failed write still reaches the
  // line that restores the flags.
  const int written = WriteVendorPages(setting, rewriteCopyBlock);
  // The flags go back whatever happened after they were changed.
  SetStatusFlags(kept);
  uint8_t sector[kSectorBytes] = {};
  // Sector 0 is read after the flags are back, also after a failed write. Its outcome only decides
  // whether the C4 command is sent; it does not turn a finished write into a failure.
  const int readBack = CmdRead10(selected_, 0, 1, sector);
  if (!written) return 0;
  if (readBack && sendC4) CmdSendC4(selected_);
  return 1;
}

// Gathers everything the affected blocks must hold in memory, and erases only after that. The
// flags, the password marker and the capacities are changed in the setting itself, so the caller's
// copy differs afterwards even if a later step fails.
int DiskDevice::WriteVendorPages(VendorSetting& setting, bool rewriteCopyBlock) const {
  using namespace vendor_writer;
  uint8_t answer[kAddressAnswer] = {};
  // The command is sent here instead of through CisPageAddress(), so that "no CIS page" can be
  // logged apart from a failed command.
  if (!CmdReadCisPageAddress(selected_, answer)) return 0;
  const uint32_t c = GetLe32(answer);
  if (c == kNoPage) {
    Log(kNoCisPage);
    return 0;
  }
  if (c > static_cast<uint32_t>(INT32_MAX) - kPageBytes) return 0;
  if (!PrepareFlashAccess()) return 0;
  const auto row = FlashRow();
  if (!row) {
    Log(kIncorrectType);
    return 0;
  }
  const uint32_t ppb = row->pagesPerBlock;
  const auto ppbByte = static_cast<uint8_t>(ppb);
  const uint32_t blockStart = c - c % ppb;
  // The run c .. c + 3 must lie in one block with the pages the writer keeps.
  if (c + cis::kHintOffset >= blockStart + ppb) return 0;
  // The page on the device must already carry its marker. A wrong address therefore stops the
  // write before any block is erased.
  Page device{};
  if (!CmdReadPage(selected_, ppbByte, c, device.data()) || !HasUsbcMarker(device, cis::kMarker)) return 0;

  uint32_t banks = 0;
  // Newer firmware is asked for the bank count. For version 5 and below it is the number of
  // non-zero running capacities from the start of the table, up to eight.
  if (firmware_ > 5) {
    uint8_t count[kOneByteAnswer] = {};
    if (!CmdReadBankCount(selected_, count) || count[0] == 0) {
      Log(kNoBanks);
      return 0;
    }
    banks = count[0];
  } else {
    while (banks < cis::kMaxBanks && GetLe32(device.data() + cis::kRunningCapacities + 4 * banks) != 0) ++banks;
    if (banks == 0) return 0;
  }
  // The running capacity after the last bank must lie in the table.
  if (banks > cis::kMaxBanks) return 0;

  const bool securePage = firmware::KeepsFieldsInVendorSetting(firmware_);
  // The LUN flags live in the secure page on firmware that has one, and otherwise in the CIS page
  // at 310 and 311. They are normalised wherever they are about to be written from.
  if (securePage) {
    setting.secureFlagsLun0 = NormalizeSecureFlags(setting.secureFlagsLun0);
    setting.secureFlagsLun1 = NormalizeSecureFlags(setting.secureFlagsLun1);
  } else if (firmware::PreparesFlashAccess(firmware_)) {
    setting.cis[cis::kLunSecureFlags] = NormalizeSecureFlags(setting.cis[cis::kLunSecureFlags]);
    setting.cis[cis::kLunSecureFlags + 1] = NormalizeSecureFlags(setting.cis[cis::kLunSecureFlags + 1]);
  }

  // The password and hint pages (or the secure page and its hint page), as the device holds them.
  Page passwordPage{}, hintPage{};
  uint32_t passwordAt = c + cis::kPasswordOffset, hintAt = c + cis::kHintOffset;
  if (securePage) {
    const auto s = SecurePageAddress();
    if (!s) return 0;
    passwordAt = *s;
    hintAt = *s + 1;
    // The page is read first and then patched, so whatever the setting does not replace goes back
    // as the device had it.
    if (!CmdReadPage(selected_, ppbByte, passwordAt, passwordPage.data())) return 0;
    PutUsbcMarker(passwordPage, secure_page::kMarker);
    passwordPage[secure_page::kLunFlags] = setting.secureFlagsLun0;
    passwordPage[secure_page::kLunFlags + 1] = setting.secureFlagsLun1;
    std::span<uint8_t> spare = std::span<uint8_t>(passwordPage).subspan(kSectorBytes);
    PutUsbcMarker(spare, 0);
    PutLe16(&spare[secure_page::kSpareWord], secure_page::kSpareWordValue);
    std::fill(spare.begin() + secure_page::kSpareWord + 2, spare.begin() + secure_page::kSpareZerosEnd, 0);
    if (!CmdReadPage(selected_, ppbByte, hintAt, hintPage.data())) return 0;
  } else {
    if (!CmdReadPage(selected_, ppbByte, passwordAt, passwordPage.data()) ||
        !CmdReadPage(selected_, ppbByte, hintAt, hintPage.data())) {
      return 0;
    }
  }
  if (!securePage) {
    // The stored password changes only on this request; otherwise the bytes read from the device
    // are written back. The marker has to become "USBC" here, before the CIS page goes out at the
    // end.
    if (std::memcmp(setting.cis.data() + cis::kPasswordMarker, kPasswordWaiting, cis::kMarkerSize) == 0) {
      PutUsbcMarker(setting.cis, cis::kPasswordMarker);
      std::copy(setting.secondField.begin(), setting.secondField.end(), passwordPage.begin() + password_page::kTransformed);
    }
    if (setting.copyThirdField) {
      std::copy(setting.thirdField.begin(), setting.thirdField.end(), passwordPage.begin() + password_page::kSecondField);
    }
  } else {
    if (setting.passwordSet) {
      std::copy(setting.secondField.begin(), setting.secondField.end(), passwordPage.begin() + secure_page::kTransformed);
    }
    if (setting.copyThirdField) {
      std::copy(setting.thirdField.begin(), setting.thirdField.end(), passwordPage.begin() + secure_page::kSecondField);
    }
  }
  // Under Leave, neither branch runs and the page read above is written back as it was, since its
  // block gets erased too. Clear zeroes the marker, which is what says that there is no hint.
  if (setting.hintMode == HintMode::Write) {
    std::copy(std::begin(kHintText), std::end(kHintText), hintPage.begin() + hint_page::kMarker);
    std::copy(setting.hint.begin(), setting.hint.end(), hintPage.begin() + hint_page::kHint);
  } else if (setting.hintMode == HintMode::Clear) {
    std::fill_n(hintPage.begin() + hint_page::kMarker, cis::kMarkerSize, 0);
  }

  // Every other page of the block (and of the secure page's block), read before anything is
  // erased: one that cannot be read stops the write with the blocks as they were.
  std::vector<KeptPage> kept;
  const uint32_t secureFirst = securePage ? passwordAt : kNoPage;
  const uint32_t secureBlock = securePage ? secureFirst - secureFirst % ppb : blockStart;
  // The secure page and the hint page after it must share a block. With 64 pages per block, s =
  // 255 is refused because s + 1 = 256 already belongs to the next one.
  if (securePage && secureFirst + 1 >= secureBlock + ppb) return 0;
  std::vector<uint32_t> erased{blockStart};
  // The list names each block once. With 64 pages per block, c = 128 and s = 200 give the blocks
  // 128 and 192; if both lie in one block, its pages are collected a single time.
  if (secureBlock != blockStart) erased.push_back(secureBlock);
  for (uint32_t block : erased) {
    for (uint32_t p = block; p < block + ppb; ++p) {
      if (p >= c && p <= c + cis::kHintOffset) continue;
      if (securePage && (p == secureFirst || p == secureFirst + 1)) continue;
      KeptPage k{p, {}};
      if (!CmdReadPage(selected_, ppbByte, p, k.bytes.data())) return 0;
      if (!AllErased(k.bytes)) kept.push_back(k);
    }
  }

  // The copy takes the device's zones and capacities; the capacity limit lowers the last one.
  std::copy(device.begin() + cis::kZoneBytes, device.begin() + cis::kRunningCapacitiesEnd,
            setting.cis.begin() + cis::kZoneBytes);
  if (!securePage && HasUsbcMarker(setting.vendor, vendor_page::kLimitMarker)) {
    const size_t lastAt = cis::kLastCapacityBase + 4 * banks;
    const uint32_t limit = GetLe32(setting.vendor.data() + vendor_page::kLimit);
    const uint32_t last = GetLe32(setting.cis.data() + lastAt);
    // The limit can only lower the value. With two banks the entry is at 264: a limit of 1000
    // replaces 2000, a limit of 3000 leaves it, and 0 means no limit.
    if (limit != 0 && limit < last) PutLe32(setting.cis.data() + lastAt, limit);
  }
  setting.cis[cis::kWrittenMark] = cis::kWrittenValue;

  // The copy block is refreshed only if one exists already; none is created here. It comes before
  // the erase below, so a failure at this point leaves the CIS block as it was.
  if (rewriteCopyBlock && FindCisPage(*row, nullptr, nullptr, nullptr) >= 0) {
    if (WriteCisBlock(*row, setting.cis, setting.vendor) < 0) return 0;
  }
  if (!CmdEraseBlock(selected_, blockStart)) return 0;
  if (!CmdWritePage(selected_, ppbByte, c + cis::kVendorOffset, setting.vendor.data())) return 0;
  // When the secure page shares the CIS block, the erase above has covered it, and a second one
  // would destroy the vendor page just written.
  if (securePage && secureBlock != blockStart && !CmdEraseBlock(selected_, secureBlock)) return 0;
  if (!CmdWritePage(selected_, ppbByte, passwordAt, passwordPage.data()) ||
      !CmdWritePage(selected_, ppbByte, hintAt, hintPage.data())) {
    return 0;
  }
  for (const KeptPage& k : kept) {
    if (!CmdWritePage(selected_, ppbByte, k.page, k.bytes.data())) return 0;
  }
  // The CIS page goes last, so its marker is back on the disk only once all the other pages are in
  // place. If an earlier write fails, the page stays erased.
  return CmdWritePage(selected_, ppbByte, c, setting.cis.data());
}

}  // namespace zql::zqllib
