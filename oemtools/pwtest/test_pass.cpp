/*
 * Runs the tester's pass: opens the devices, looks up every drive letter, then judges the disks
 * one after another and prints a verdict for each. Letters are gathered in a loop of their own,
 * because a duplicate can be known only once all of them are read. Judge stops at the first
 * failing check and returns its text, and RunTestPass compares that text with the OK line to count
 * passes and to send failed disks the end-of-test command. The open made at the start is paired
 * with one close on both ways out.
 */
#include "oemtools/pwtest/test_pass.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "oemtools/pwtest/trees.h"
#include "platform/text_format.h"

namespace zql::pwtest {

namespace {

constexpr uint8_t kVendorOpcode = 0xFF;
constexpr uint8_t kLampCommand = 0x08;
constexpr uint8_t kEndOfTestValue = 0xFF;
constexpr uint8_t kEndOfTestSecond = 0x01;
constexpr size_t kLampValueField = 2;
constexpr size_t kLampSecondField = 3;

constexpr std::string_view kNoDevice = "No device found.\n";
constexpr std::string_view kFound = "%d device found.\n";
constexpr std::string_view kProcess = "Process disk %d (%c:) ===> ";
constexpr std::string_view kInvalidLetter = "FAIL: invalid drive letter.\n";
constexpr std::string_view kDuplicated = "FAIL: duplicated drive letter.\n";
constexpr std::string_view kNotSecure = "FAIL: not security enabled.\n";
constexpr std::string_view kWrongHint = "FAIL: wrong password hint.\n";
constexpr std::string_view kKeyDiffers = "FAIL: compare files fail(Key).\n";
constexpr std::string_view kUnlockFailed = "FAIL: unlock disk fail.\n";
constexpr std::string_view kCopyFailed = "FAIL: copy file fail.\n";
constexpr std::string_view kDirDiffers = "FAIL: compare files fail(DIR).\n";
constexpr std::string_view kOk = "OK.\n";

// The unknown mark '?' is outside the range, so a disk without a letter fails this test too.
bool IsTestedLetter(char c) { return c >= 'A' && c <= 'Z'; }

struct Disk {
  Device* device = nullptr;
  char letter = kUnknownLetter;
  bool duplicated = false;
};

// The hint as text, up to its first zero byte.
bool HintIsPassword(Device* device, std::string_view password) {
  // Zeroed first, so a read that fills nothing leaves an empty text, which can't equal the
  // non-empty password.
  std::array<uint8_t, kHintBufferBytes> hint{};
  DevApiReadHint(device, hint);
  const auto end = std::find(hint.begin(), hint.end(), uint8_t{0});
  const std::string_view text(reinterpret_cast<const char*>(hint.data()), static_cast<size_t>(end - hint.begin()));
  const bool same = text == password;
  // The text is a view of these same bytes, so the comparison has to come before they are wiped.
  std::fill(hint.begin(), hint.end(), uint8_t{0});
  return same;
}

// The first check the disk fails, or "OK.".
std::string_view Judge(const Disk& disk, const PassSettings& settings) {
  // The letter checks come first because the tree calls reach a disk by its letter alone: with
  // none there is no path, and with a shared one the files could be another disk's.
  if (!IsTestedLetter(disk.letter)) return kInvalidLetter;
  if (disk.duplicated) return kDuplicated;
  if (!DevApiIsSecurityEnabled(disk.device)) return kNotSecure;
  if (!HintIsPassword(disk.device, settings.password)) return kWrongHint;
  // Must stay ahead of the unlock: a locked disk shows the volume with the Key files, and
  // unlocking can bring another volume into view.
  if (!CompareTrees(settings.key, disk.letter)) return kKeyDiffers;
  // A disk that is already unlocked skips the unlock and goes straight to the copy.
  if (DevApiIsLocked(disk.device) && !DevApiUnlock(disk.device, settings.password, unlock_mode::kQuiet)) {
    return kUnlockFailed;
  }
  std::string failure;  // kept for a debugger, never printed
  if (CopyTreeToDisk(settings.dir, disk.letter, &failure) <= 0) return kCopyFailed;
  // Without the fresh mount the comparison could be answered from data cached during the copy, and
  // a bad write would go unseen.
  DevApiRemount(disk.device);
  if (!CompareTrees(settings.dir, disk.letter)) return kDirDiffers;
  return kOk;
}

}  // namespace

int SendEndOfTest(Device* device) {
  std::array<uint8_t, zqllib::kCdbSize> cdb{};
  cdb[0] = kVendorOpcode;
  cdb[1] = kLampCommand;
  cdb[kLampValueField] = kEndOfTestValue;
  cdb[kLampSecondField] = kEndOfTestSecond;
  return DevApiExecute(device, cdb, 0, nullptr, 0);
}

int RunTestPass(const PassSettings& settings, std::ostream& out) {
  const int count = DevApiOpen();
  if (count <= 0) {
    out << kNoDevice << std::flush;
    // An open that finds nothing still counts as an open, so it needs its close as well.
    DevApiClose();
    return kNoDeviceFound;
  }
  out << FormatText(kFound, {count}) << std::flush;
  std::vector<Disk> disks(static_cast<size_t>(count));
  for (size_t i = 0; i < disks.size(); ++i) {
    Disk& disk = disks[i];
    disk.device = DevApiGetDevice(static_cast<int>(i));
    std::array<char, kLetterCellBytes> cell{};
    DevApiGetDriveLetter(disk.device, cell);
    disk.letter = cell[0] == '\0' ? kUnknownLetter : cell[0];
    // Two disks without letters are not duplicates of each other; Judge gives them the invalid
    // letter verdict.
    if (!IsTestedLetter(disk.letter)) continue;
    for (size_t j = 0; j < i; ++j) {
      // Marks both sides, so neither disk of a pair is tested. With letters E, F, E the third disk
      // matches the first: disks 1 and 3 are marked and disk 2 is judged normally.
      if (disks[j].letter == disk.letter) disk.duplicated = disks[j].duplicated = true;
    }
  }
  int passed = 0;
  for (size_t i = 0; i < disks.size(); ++i) {
    // Flushed before the slow checks, so the operator sees which disk is being worked on.
    out << FormatText(kProcess, {static_cast<int>(i + 1), std::string(1, disks[i].letter)}) << std::flush;
    const std::string_view verdict = Judge(disks[i], settings);
    out << verdict << std::flush;
    if (verdict == kOk) {
      ++passed;
    } else {
      SendEndOfTest(disks[i].device);
    }
  }
  DevApiClose();
  return count - passed;
}

}  // namespace zql::pwtest
