// The OEM programs' view of the operating system: its class by version, and whether the user may
// open the machine's volumes for reading and writing (the administrator's right).
#pragma once
#include <cstdint>

#include "platform/storage.h"

namespace zql::platform {

// The OEM programs' classes.
namespace os_class {
constexpr int k95Or98 = 3;
constexpr int kMe = 4;
constexpr int k2000 = 5;
constexpr int kXpOrLater = 6;
}  // namespace os_class

enum class OsFamily { Windows9x, WindowsNt };

// By the version the system reports: the NT family 6 when the major version is above 4 and the
// minor not 0, else 5; the 95/98/Me family 3 when the major version is below 4 or the minor below
// 90, else 4.
int OsClassOfVersion(OsFamily family, uint32_t major, uint32_t minor);

// The class of the system the storage service's class names (GetWindowsClass): 98 → 3, Me → 4,
// 2000 → 5, XP and NT 6 → 6; 0 for a class it does not name.
int OemOsClass();

// Class 4 or lower: yes. Otherwise yes when one of the volumes C: to G: opens for reading and
// writing on `storage`; the first that opens is closed at once.
bool HasAdminRights(int osClass, StorageService& storage);

}  // namespace zql::platform
