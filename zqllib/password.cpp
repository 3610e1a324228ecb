// The password protocol of the older family: the disk compares a transformed password with the
// one it keeps and never gives it back; a hint may be kept beside it, scrambled.
#include <algorithm>
#include <utility>
#include <vector>
#include <cstring>

#include "platform/bytes.h"
#include "settings/password_scramble.h"
#include "zqllib/commands.h"
#include "zqllib/disk_device.h"

namespace zql::zqllib {

namespace password_protocol {

// Passed as lunSelect, 255 stands for the LUN this object itself addresses; otherwise 0 picks LUN
// 0 and any other value LUN 1.
constexpr uint8_t kSelectedLun = 255;
constexpr uint8_t kProtectedLunBit = 0x01;
constexpr uint8_t kFirmware5Lock = status_flag::kLockedUpTo20 | status_flag::kBusy;
constexpr uint8_t kLockAll = status_flag::kLockedFrom21 | status_flag::kLockedUpTo20 | status_flag::kBusy;
constexpr uint8_t kSecureWriteProtect = 0x08;  // the secure flags' write-protect bit
constexpr uint8_t kSecurePasswordSet = 0x04;
// Goes to the CIS copy's password marker while a new password waits in secondField; a removed
// password leaves zeros there instead.
constexpr uint8_t kPasswordWaiting[cis::kMarkerSize] = {'V', 'S', 'B', 'C'};
constexpr uint8_t kHintText[cis::kMarkerSize] = {'H', 'I', 'N', 'T'};
constexpr uint8_t kUnlockPrepareArgument = 0;

// Volatile stores, so that the wipe is not dropped as a dead write.
void Wipe(uint8_t* bytes, size_t n) {
  volatile uint8_t* p = bytes;
  for (size_t i = 0; i < n; ++i) p[i] = 0;
}

// A transformed copy that is wiped when it goes.
struct Transformed {
  // Reads exactly kPasswordBlock bytes, so the pointer must cover that many. The transform runs in
  // place on the copy and leaves the caller's buffer unchanged.
  explicit Transformed(const uint8_t* password) {
    std::copy_n(password, kPasswordBlock, bytes.begin());
    settings::TransformPassword(bytes);
  }
  ~Transformed() { Wipe(bytes.data(), bytes.size()); }
  Transformed(const Transformed&) = delete;
  Transformed& operator=(const Transformed&) = delete;
  std::array<uint8_t, kPasswordBlock> bytes{};
};

// Takes kHintBytes bytes whatever they hold, without stopping at a zero, so a shorter hint has to
// be padded by the caller.
struct ScrambledHint {
  explicit ScrambledHint(const uint8_t* hint) {
    std::copy_n(hint, kHintBytes, bytes.begin());
    settings::ScrambleHint64(bytes);
  }
  ~ScrambledHint() { Wipe(bytes.data(), bytes.size()); }
  ScrambledHint(const ScrambledHint&) = delete;
  ScrambledHint& operator=(const ScrambledHint&) = delete;
  std::array<uint8_t, kHintBytes> bytes{};
};

// Stays copyable, unlike the two types above, because SetSecurePagePassword keeps pages in a
// vector. Each copy wipes itself when destroyed, including those the vector leaves behind as it
// grows.
struct WipedPage {
  ~WipedPage() { Wipe(bytes.data(), bytes.size()); }
  std::array<uint8_t, kPageBytes> bytes{};
};

}  // namespace password_protocol

// Sends the transformed password and, when asked to recheck on a generation that supports it,
// brings the write-protect status flag into line with the secure flags. A 0 may therefore also
// come from the flag steps, after the password command has already succeeded.
int DiskDevice::UnlockDisk(std::span<const uint8_t, kPasswordBlock> password, bool recheck, uint8_t mode) const {
  using namespace password_protocol;
  // A span of fixed extent can still be built over a null pointer, so its type alone does not rule
  // this out.
  if (password.data() == nullptr) return 0;
  {
    // The inner scope wipes the transformed copy before the flag commands run.
    Transformed sent(password.data());
    if (!CmdSendPassword(selected_, recheck, mode, sent.bytes.data())) return 0;
  }
  if (!firmware::RechecksAfterUnlock(firmware_) || !recheck) return 1;
  uint8_t flags = 0, secure = 0;
  if (!GetStatusFlags(&flags) || !ReadSecureFlags(&secure)) return 0;
  // Secure flags 0x0C contain 0x08, so write protection is set; 0x04 alone clears it. The other
  // status bits go back as they were read.
  flags = (secure & kSecureWriteProtect) ? static_cast<uint8_t>(flags | status_flag::kWriteProtect)
                                         : static_cast<uint8_t>(flags & ~status_flag::kWriteProtect);
  return SetStatusFlags(flags);
}

// Adds lock bits to the current status flags, chosen by generation. Where the firmware keeps a
// secure record, onlyLockedBit has no effect. Nothing is written if the flags cannot be read.
void DiskDevice::LockDisk(bool onlyLockedBit) const {
  using namespace password_protocol;
  uint8_t flags = 0;
  if (!GetStatusFlags(&flags) || !firmware::HasStatusFlags(firmware_)) return;
  if (firmware::KeepsSecureRecord(firmware_)) {
    flags |= kFirmware5Lock;
  } else if (onlyLockedBit) {
    flags |= status_flag::kLockedFrom21;
  } else {
    flags |= kLockAll;
    uint8_t secure = 0;
    // A full lock takes write protection from bit 0x04, while UnlockDisk takes it from 0x08. If
    // the secure flags cannot be read, the write-protect bit keeps its present value and the lock
    // still goes ahead.
    if (ReadSecureFlags(&secure)) {
      flags = (secure & kSecurePasswordSet) ? static_cast<uint8_t>(flags | status_flag::kWriteProtect)
                                            : static_cast<uint8_t>(flags & ~status_flag::kWriteProtect);
    }
  }
  SetStatusFlags(flags);
}

// Changes only the setting in memory; the caller has to write it to the disk. A null newPassword
// means removal, and a null oldPassword leaves firstField as it was.
void DiskDevice::SetPasswordFields(VendorSetting& setting, const uint8_t* oldPassword, const uint8_t* newPassword,
                                   const uint8_t* hint, uint8_t lunSelect) const {
  using namespace password_protocol;
  const uint8_t lun = lunSelect == kSelectedLun ? Lun() : (lunSelect ? 1 : 0);
  if (oldPassword) std::copy_n(oldPassword, kPasswordBlock, setting.firstField.begin());
  const bool ownFields = firmware::KeepsFieldsInVendorSetting(firmware_);
  // The references hide where the flags live, in the setting's own fields or in the CIS page, so
  // that the code below serves both layouts.
  uint8_t& selected = ownFields ? (lun ? setting.secureFlagsLun1 : setting.secureFlagsLun0)
                                : setting.cis[cis::kLunSecureFlags + lun];
  uint8_t& other = ownFields ? (lun ? setting.secureFlagsLun0 : setting.secureFlagsLun1)
                             : setting.cis[cis::kLunSecureFlags + (1 - lun)];
  if (newPassword) {
    if (ownFields) {
      setting.passwordSet = 1;
    } else {
      std::copy(std::begin(kPasswordWaiting), std::end(kPasswordWaiting), setting.cis.begin() + cis::kPasswordMarker);
    }
    selected |= kProtectedLunBit;
    // Protection moves to the selected LUN. With LUN 1 selected, flags of 0x05 for LUN 0 and 0x00
    // for LUN 1 become 0x04 and 0x01.
    other &= static_cast<uint8_t>(~kProtectedLunBit);
    Transformed transformed(newPassword);
    setting.secondField = transformed.bytes;
    if (hint) {
      ScrambledHint scrambled(hint);
      setting.hint = scrambled.bytes;
      setting.hintMode = HintMode::Write;
    } else {
      // A new password without a hint drops the former hint, which belonged to the former
      // password.
      setting.hintMode = HintMode::Clear;
    }
  } else {
    if (ownFields) {
      setting.passwordSet = 0;
    } else {
      std::fill_n(setting.cis.begin() + cis::kPasswordMarker, cis::kMarkerSize, 0);
    }
    selected &= static_cast<uint8_t>(~kProtectedLunBit);
    setting.hintMode = HintMode::Clear;
  }
}

// Sets, changes or, with a null newPassword, removes the password by one of three routes: the
// vendor setting alone where a secure record is kept, the secure page where LUN flags are read,
// and otherwise the vendor setting after an unlock. The last two end by updating the status flags.
int DiskDevice::SetPassword(const uint8_t* oldPassword, const uint8_t* newPassword, const uint8_t* hint,
                            uint8_t lunSelect) const {
  using namespace password_protocol;
  if (!firmware::HasStatusFlags(firmware_)) return 0;
  // Resolved to 0 or 1 here because SetSecurePagePassword uses the number directly as an index and
  // does not know 255.
  const uint8_t lun = lunSelect == kSelectedLun ? Lun() : (lunSelect ? 1 : 0);
  if (firmware::ReadsLunFlags(firmware_)) {
    if (!ReadyWithRetry()) return 0;
  }
  uint8_t flags = 0;
  if (!GetStatusFlags(&flags)) return 0;
  const bool locked = IsLocked(firmware_, flags);
  if (firmware::KeepsSecureRecord(firmware_)) {
    VendorSetting setting;
    if (!ReadVendorSetting(setting)) return 0;
    SetPasswordFields(setting, oldPassword, newPassword, hint, lun);
    if (!WriteVendorSetting(setting, false, false)) return 0;
    // The test uses the flags read before the write. Replacing an existing password needs neither
    // step; only a first password sets the flag, and only a removal sends C4.
    if ((flags & status_flag::kPasswordSet) == 0) {
      if (newPassword) SetStatusFlags(static_cast<uint8_t>(flags | status_flag::kPasswordSet));
    } else if (!newPassword) {
      CmdSendC4(selected_);
    }
    return 1;
  }
  if (locked) {
    if (!oldPassword) return 0;
    const bool recheck = firmware::LocksWithBit10(firmware_) && !firmware::ReadsLunFlags(firmware_);
    if (!UnlockDisk(std::span<const uint8_t, kPasswordBlock>(oldPassword, kPasswordBlock), recheck, 0)) return 0;
  }
  if (firmware::ReadsLunFlags(firmware_)) {
    if (!SetSecurePagePassword(newPassword, hint, lun)) return 0;
  } else {
    VendorSetting setting;
    if (!ReadVendorSetting(setting)) return 0;
    SetPasswordFields(setting, oldPassword, newPassword, hint, lun);
    if (!WriteVendorSetting(setting, false, false)) return 0;
  }
  // Read afresh, since the unlock and the write may have changed the flags; if this read fails,
  // the value from the start is used.
  uint8_t now = flags;
  GetStatusFlags(&now);
  now = newPassword ? static_cast<uint8_t>(now | status_flag::kPasswordSet)
                    : static_cast<uint8_t>(now & ~status_flag::kPasswordSet);
  // A disk that was locked on entry is locked again, with the bit its generation uses.
  if (locked) {
    now |= firmware::LocksWithBit10(firmware_) ? status_flag::kLockedUpTo20 : status_flag::kLockedFrom21;
  }
  return SetStatusFlags(now);
}

// Flash is erased by whole blocks, so this reads the secure page, the hint page after it and the
// rest of their block, edits the first two in memory, then erases and writes everything back.
// `lun` must be 0 or 1.
int DiskDevice::SetSecurePagePassword(const uint8_t* newPassword, const uint8_t* hint, uint8_t lun) const {
  using namespace password_protocol;
  const auto s = SecurePageAddress();
  if (!s || !CmdPrepareFlashAccess(selected_, kUnlockPrepareArgument)) return 0;
  const auto row = FlashRow();
  if (!row) return 0;
  const uint32_t ppb = row->pagesPerBlock;
  const auto ppbByte = static_cast<uint8_t>(ppb);
  WipedPage secure, hintPage;
  if (!CmdReadPage(selected_, ppbByte, *s, secure.bytes.data()) ||
      !CmdReadPage(selected_, ppbByte, *s + 1, hintPage.bytes.data())) {
    return 0;
  }
  // Without the marker the flag bytes mean nothing; on an erased page they would read 0xFF and
  // leave every bit set.
  if (!HasUsbcMarker(secure.bytes, secure_page::kMarker)) {
    secure.bytes[secure_page::kLunFlags] = 0;
    secure.bytes[secure_page::kLunFlags + 1] = 0;
  }
  uint8_t& selected = secure.bytes[secure_page::kLunFlags + lun];
  uint8_t& other = secure.bytes[secure_page::kLunFlags + (1 - lun)];
  if (newPassword) {
    selected |= kProtectedLunBit;
    other &= static_cast<uint8_t>(~kProtectedLunBit);
    Transformed transformed(newPassword);
    std::copy(transformed.bytes.begin(), transformed.bytes.end(), secure.bytes.begin() + secure_page::kTransformed);
  } else {
    selected &= static_cast<uint8_t>(~kProtectedLunBit);
  }
  selected = NormalizeSecureFlags(selected);
  PutUsbcMarker(secure.bytes, secure_page::kMarker);
  std::span<uint8_t> spare = std::span<uint8_t>(secure.bytes).subspan(kSectorBytes);
  PutUsbcMarker(spare, 0);
  PutLe16(&spare[secure_page::kSpareWord], secure_page::kSpareWordValue);
  std::fill(spare.begin() + secure_page::kSpareWord + 2, spare.begin() + secure_page::kSpareZerosEnd, 0);
  if (hint) {
    ScrambledHint scrambled(hint);
    std::copy(std::begin(kHintText), std::end(kHintText), hintPage.bytes.begin() + hint_page::kMarker);
    std::copy(scrambled.bytes.begin(), scrambled.bytes.end(), hintPage.bytes.begin() + hint_page::kHint);
  } else {
    // ReadHint's test of this marker is what decides whether a hint page holds a hint.
    std::fill_n(hintPage.bytes.begin() + hint_page::kMarker, cis::kMarkerSize, 0);
  }
  // The other pages of the block, read before the erase: one that cannot be read stops here.
  const uint32_t blockStart = *s - *s % ppb;
  // Only one block is saved and erased, so both pages must lie in it. With 64 pages per block,
  // page 130 passes (131 is below 192), but page 191 is refused because 192 starts the next block.
  if (*s + 1 >= blockStart + ppb) return 0;
  std::vector<std::pair<uint32_t, WipedPage>> kept;
  for (uint32_t p = blockStart; p < blockStart + ppb; ++p) {
    if (p == *s || p == *s + 1) continue;
    WipedPage page;
    if (!CmdReadPage(selected_, ppbByte, p, page.bytes.data())) return 0;
    // Pages that are all 0xFF are left out, as the erase restores them to that state.
    if (!std::all_of(page.bytes.begin(), page.bytes.end(), [](uint8_t b) { return b == 0xFF; })) {
      kept.emplace_back(p, page);
    }
  }
  // From the erase until the last write, the block's contents exist only in these buffers, which
  // is why the reads and range checks come first.
  if (!CmdEraseBlock(selected_, blockStart) || !CmdWritePage(selected_, ppbByte, *s, secure.bytes.data()) ||
      !CmdWritePage(selected_, ppbByte, *s + 1, hintPage.bytes.data())) {
    return 0;
  }
  for (const auto& [page, bytes] : kept) {
    if (!CmdWritePage(selected_, ppbByte, page, bytes.bytes.data())) return 0;
  }
  return 1;
}

// Returns 0 with `out` untouched when the page cannot be read or lacks the hint marker.
int DiskDevice::ReadHint(std::span<uint8_t, kHintBytes> out) const {
  if (!firmware::HasStatusFlags(firmware_)) return 0;
  password_protocol::WipedPage page;
  // Only the data sector is requested, so the rest of the page buffer stays zero.
  std::span<uint8_t, kSectorBytes> data(page.bytes.data(), kSectorBytes);
  if (!ReadVendorPage(cis::kHintOffset, data)) return 0;
  if (std::memcmp(page.bytes.data() + hint_page::kMarker, password_protocol::kHintText, cis::kMarkerSize) != 0) return 0;
  std::array<uint8_t, kHintBytes> hint{};
  std::copy_n(page.bytes.begin() + hint_page::kHint, kHintBytes, hint.begin());
  settings::UnscrambleHint64(hint);
  std::copy(hint.begin(), hint.end(), out.begin());
  password_protocol::Wipe(hint.data(), hint.size());
  return 1;
}

}  // namespace zql::zqllib
