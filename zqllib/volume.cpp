/*
 * Frees a drive's volume for other work, ejects its media, and tells the system and the shell
 * about the drive. The lock and eject work has two paths, chosen by the Windows class: the NT
 * family works on one volume handle, the rest sends DOS device calls through a vwin32 handle. Both
 * paths take the same flag and give 1 or 0, so the callers only pick a path and map its failures.
 * The lock comes first on either path, and the handle stays open until the last step has run.
 */
#include "zqllib/volume.h"

#include <array>
#include <cctype>
#include <string>

#include "platform/aspi.h"
#include "platform/bytes.h"
#include "platform/shell.h"
#include "platform/vwin32.h"
#include "zqllib/profile.h"

namespace zql::zqllib {

namespace {

namespace vw = platform::vwin32;

// GetWindowsClass's NT-family classes: 2000, XP, NT 6.
bool VolumeNtClass(int windowsClass) { return windowsClass == 2 || windowsClass == 4 || windowsClass == 5; }

constexpr uint16_t kDosGenericBlock = 0x440D;
constexpr uint16_t kDosLockLogicalVolume = 0x084A;
constexpr uint16_t kDosUnlockLogicalVolume = 0x086A;
constexpr uint16_t kDosLockRemovableMedia = 0x0848;
constexpr uint16_t kDosEjectMedia = 0x0849;
constexpr uint8_t kMediaUnlockOperation = 1;
constexpr uint8_t kMediaStatusOperation = 2;
constexpr size_t kMediaParameterSize = 2;  // operation, lock count
// Answers of the status call that mean the drive keeps no lock count.
constexpr uint16_t kStatusNotLocked = 0xB0;
constexpr uint16_t kStatusInvalidFunction = 0x01;
constexpr uint8_t kLockLevel = 0;
constexpr uint16_t kLockPermissions = 0;
// Drive numbers count from 1 = A.
constexpr char kDriveNumberBase = 0x40;

// Only the first character counts, so "c:" and "C:\" both give 'C'; an empty drive gives 0. The
// cast to unsigned char is needed because toupper is undefined for negative values other than EOF.
char DriveLetter(std::string_view drive) {
  return drive.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(drive.front())));
}

bool IsVolumeLetter(char letter) { return letter >= 'A' && letter <= 'Z'; }

// One DOS device call: success = the call went through and the carry flag is clear. `error` takes
// AX of a failed call.
bool DosCall(platform::Handle vwin32, uint16_t function, uint8_t drive, uint8_t bh, uint16_t dx,
             std::span<uint8_t> parameters, uint16_t* error = nullptr) {
  platform::Vwin32Registers registers{};
  PutLe32(&registers[vw::kEax], kDosGenericBlock);
  // The drive fills BL and `bh` the byte above it: drive 3 with bh 1 gives 0x0103.
  PutLe32(&registers[vw::kEbx], static_cast<uint32_t>(drive) | (static_cast<uint32_t>(bh) << 8));
  PutLe32(&registers[vw::kEcx], function);
  PutLe32(&registers[vw::kEdx], dx);
  PutLe32(&registers[vw::kFlags], vw::kCarryFlag);  // set: a call that does nothing fails
  if (!platform::Vwin32().Call(vwin32, vw::kDosIoctl, registers, parameters)) {
    // No AX to report here; 0 matches neither status that ReleaseMediaLocks9x tolerates, so it
    // counts as a real failure there.
    if (error) *error = 0;
    return false;
  }
  const bool carry = (GetLe32(&registers[vw::kFlags]) & vw::kCarryFlag) != 0;
  if (carry && error) *error = static_cast<uint16_t>(GetLe32(&registers[vw::kEax]));
  return !carry;
}

// Every media lock released: the status call counts them, then one unlock call for each.
bool ReleaseMediaLocks9x(platform::Handle vwin32, uint8_t drive) {
  // The block goes both ways: the operation is passed in byte 0 and the lock count is read back
  // from byte 1.
  std::array<uint8_t, kMediaParameterSize> block{kMediaStatusOperation, 0};
  uint16_t error = 0;
  uint32_t locks = 0;
  if (DosCall(vwin32, kDosLockRemovableMedia, drive, 0, 0, block, &error)) {
    locks = block[1];
  } else if (error != kStatusNotLocked && error != kStatusInvalidFunction) {
    // With any other error the count is unknown, so the caller must not go on to eject.
    return false;
  }
  for (uint32_t i = 0; i < locks; ++i) {
    // Filled again on each round, as the block still holds the status operation at first and every
    // call gets it writable. A count of 2 makes two unlock calls, a count of 0 none.
    block = {kMediaUnlockOperation, 0};
    if (!DosCall(vwin32, kDosLockRemovableMedia, drive, 0, 0, block)) return false;
  }
  return true;
}

}  // namespace

platform::Handle OpenVolume(char letter) { return platform::Storage().OpenVolume(platform::VolumePath(letter)); }
bool CloseVolume(platform::Handle handle) { return platform::Storage().CloseHandle(handle); }
bool LockVolume(platform::Handle handle) { return platform::Storage().LockVolume(handle); }
bool UnlockVolume(platform::Handle handle) { return platform::Storage().UnlockVolume(handle); }
bool DismountVolume(platform::Handle handle) { return platform::Storage().DismountVolume(handle); }
bool EjectMedia(platform::Handle handle) { return platform::Storage().EjectMedia(handle); }

int LockDismountEjectNt(platform::Handle handle, int flag) {
  // The dismount is tried only under a held lock. On failure the handle stays open, and closing it
  // is the caller's job.
  if (!LockVolume(handle) || !DismountVolume(handle)) return 0;
  if (flag == lock_flag::kLockAndRelease) return UnlockVolume(handle) ? 1 : 0;
  // The result is dropped: from here on the eject alone decides the answer.
  UnlockVolume(handle);
  return EjectMedia(handle) ? 1 : 0;
}

int LockDismountEject9x(std::string_view drive, int flag) {
  const char letter = DriveLetter(drive);
  // 'C' is 0x43, so its number is 3.
  const auto number = static_cast<uint8_t>(letter - kDriveNumberBase);
  const platform::Handle vwin32 = platform::Vwin32().Open();
  if (vwin32 == platform::kInvalidHandle) return 0;
  bool ok = DosCall(vwin32, kDosLockLogicalVolume, number, kLockLevel, kLockPermissions, {});
  if (ok) {
    if (flag != lock_flag::kLockAndRelease) {
      // The order matters: the eject is sent only once the media locks are gone.
      ok = ReleaseMediaLocks9x(vwin32, number) && DosCall(vwin32, kDosEjectMedia, number, 0, 0, {});
    }
    // Runs after a failed eject too, and its result is ignored so that `ok` still tells how the
    // lock and eject went.
    DosCall(vwin32, kDosUnlockLogicalVolume, number, 0, 0, {});
  }
  platform::Vwin32().Close(vwin32);
  return ok ? 1 : 0;
}

int LockOrEjectVolume(std::string_view drive, int flag) {
  const char letter = DriveLetter(drive);
  if (letter == 0 || letter == '?') return 0;
  if (!VolumeNtClass(platform::GetWindowsClass())) return LockDismountEject9x(drive, flag);
  const platform::Handle handle = OpenVolume(letter);
  // A failed open thus reads as success for flag 1 and as failure for flag 0, whereas
  // CanLockVolume reports it as an error.
  if (handle == platform::kInvalidHandle) return flag;
  const int result = LockDismountEjectNt(handle, flag);
  CloseVolume(handle);
  return result;
}

int CanLockVolume(std::string_view drive, int* error) {
  auto fail = [error](int code) {
    if (error) *error = code;
    return 0;
  };
  if (VolumeNtClass(platform::GetWindowsClass())) {
    const char letter = DriveLetter(drive);
    // An empty drive takes the same way out as a volume that does not open.
    const platform::Handle handle = letter != 0 ? OpenVolume(letter) : platform::kInvalidHandle;
    if (handle == platform::kInvalidHandle) return fail(volume_error::kNoVolume);
    // Nothing is ejected with this flag, but the test does dismount the volume.
    const int locked = LockDismountEjectNt(handle, lock_flag::kLockAndRelease);
    CloseVolume(handle);
    if (!locked) return fail(volume_error::kLockFailed);
  } else if (!LockDismountEject9x(drive, lock_flag::kLockAndRelease)) {
    // On this path a vwin32 device that does not open also ends as kLockFailed, never as
    // kNoVolume.
    return fail(volume_error::kLockFailed);
  }
  if (error) *error = volume_error::kNone;
  return 1;
}

int BroadcastVolumeRemoval(std::string_view drive) {
  namespace db = device_broadcast;
  const char letter = DriveLetter(drive);
  if (!IsVolumeLetter(letter)) return 0;
  // Zeroed first, so the two bytes after the 16-bit flags are 0 as well.
  std::array<uint8_t, db::kVolumeRecordSize> record{};
  PutLe32(&record[db::kRecordSize], db::kVolumeRecordSize);
  PutLe32(&record[db::kRecordType], db::kTypeVolume);
  PutLe32(&record[db::kRecordReserved], 0);
  // One bit for each drive, A at bit 0: 'C' gives 1 << 2 = 4. The letter check above keeps the
  // shift within 0 to 25.
  PutLe32(&record[db::kRecordUnitMask], 1u << (letter - 'A'));
  PutLe16(&record[db::kRecordFlags], db::kFlagMedia);
  auto& broadcasts = platform::DeviceBroadcasts();
  // Both results are stored before they are combined; joining the calls with && would skip the
  // removal message after a failed query.
  const bool queried = broadcasts.Broadcast(db::kQueryRemove, Profile().queryRemoveFlags, record);
  const bool completed = broadcasts.Broadcast(db::kRemoveComplete, db::kCompleteFlags, record);
  return queried && completed ? 1 : 0;
}

int OpenExplorer(std::string_view drive) {
  const char letter = DriveLetter(drive);
  if (!IsVolumeLetter(letter)) return 0;
  // The backslash makes it the root: "C:" alone means the current directory on that drive.
  const std::string root = std::string(1, letter) + ":\\";
  return platform::OpenFolder(root) ? 1 : 0;
}

}  // namespace zql::zqllib
