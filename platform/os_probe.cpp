/*
 * Maps Windows versions to the OEM class numbers and tests for administrator rights by trying to
 * open volumes. The class can come from raw version numbers or from GetWindowsClass, and
 * HasAdminRights depends on the numeric order of those classes.
 */
#include "platform/os_probe.h"

#include "platform/aspi.h"

namespace zql::platform {

namespace {
// GetWindowsClass's values.
constexpr int kWindowsClass98 = 1;
constexpr int kWindowsClass2000 = 2;
constexpr int kWindowsClassMe = 3;
constexpr int kWindowsClassXp = 4;
constexpr int kWindowsClassNt6 = 5;
constexpr uint32_t kNtMajorBeforeXp = 4;
constexpr uint32_t k9xMajor = 4;
constexpr uint32_t kMeMinor = 90;
constexpr char kFirstProbedLetter = 'C';
constexpr char kLastProbedLetter = 'G';
}  // namespace

int OsClassOfVersion(OsFamily family, uint32_t major, uint32_t minor) {
  if (family == OsFamily::WindowsNt) {
    // Version 5.1 gives kXpOrLater, while 5.0 gives k2000 because its minor is 0.
    return (major > kNtMajorBeforeXp && minor != 0) ? os_class::kXpOrLater : os_class::k2000;
  }
  return (major < k9xMajor || minor < kMeMinor) ? os_class::k95Or98 : os_class::kMe;
}

int OemOsClass() {
  switch (GetWindowsClass()) {
    case kWindowsClass98: return os_class::k95Or98;
    case kWindowsClassMe: return os_class::kMe;
    case kWindowsClass2000: return os_class::k2000;
    case kWindowsClassXp:
    case kWindowsClassNt6: return os_class::kXpOrLater;
    default: return 0;
  }
}

bool HasAdminRights(int osClass, StorageService& storage) {
  // Classes 3 and 4 sort below the NT ones and pass without touching storage.
  if (osClass <= os_class::kMe) return true;
  for (char letter = kFirstProbedLetter; letter <= kLastProbedLetter; ++letter) {
    const Handle handle = storage.OpenVolume(VolumePath(letter));
    // A failed letter may just be an absent drive, so the probe moves on.
    if (handle == kInvalidHandle) continue;
    storage.CloseHandle(handle);
    return true;
  }
  return false;
}

}  // namespace zql::platform
