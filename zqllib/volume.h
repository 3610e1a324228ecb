// The disk's volume around the library's commands: before a secure area is locked, unlocked or
// formatted again the file system must let go of the volume, and afterwards the system must see
// the change. The NT class works on volume handles of the storage service; the 95/98/Me class on
// the DOS device calls of the "\\.\vwin32" device.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/storage.h"

namespace zql::zqllib {

// CanLockVolume's errors.
namespace volume_error {
constexpr int kNone = 0;
constexpr int kLockFailed = 3;
constexpr int kNoVolume = 16;
}  // namespace volume_error

namespace lock_flag {
constexpr int kEject = 0;
constexpr int kLockAndRelease = 1;
}  // namespace lock_flag

// The broadcasts' events and flags, and the volume record.
namespace device_broadcast {
constexpr uint32_t kQueryRemove = 0x8001;
constexpr uint32_t kRemoveComplete = 0x8004;
// query + ignore current task + flush disk + no hang
constexpr uint32_t kQueryFlags = 0x0F;
// ignore current task + no hang + post
constexpr uint32_t kCompleteFlags = 0x1A;
constexpr size_t kVolumeRecordSize = 20;
constexpr size_t kRecordSize = 0;      // u32
constexpr size_t kRecordType = 4;      // u32
constexpr size_t kRecordReserved = 8;  // u32
constexpr size_t kRecordUnitMask = 12; // u32
constexpr size_t kRecordFlags = 16;    // u16
constexpr uint32_t kTypeVolume = 2;
constexpr uint16_t kFlagMedia = 1;
}  // namespace device_broadcast

// "\\.\X:" for reading and writing, shared, existing only; kInvalidHandle when it does not open.
platform::Handle OpenVolume(char letter);
bool CloseVolume(platform::Handle handle);
bool LockVolume(platform::Handle handle);
bool UnlockVolume(platform::Handle handle);
bool DismountVolume(platform::Handle handle);
bool EjectMedia(platform::Handle handle);

// Lock and dismount; then, flag 1: unlock (its result); flag 0: unlock and eject (the eject's).
int LockDismountEjectNt(platform::Handle handle, int flag);
// The same through the DOS device calls: lock the logical volume; flag 0: release the media
// locks and eject; unlock the logical volume after a lock that held.
int LockDismountEject9x(std::string_view drive, int flag);

// `drive`: letter and colon. Flag 1 tests that the volume locks and lets go; flag 0 ejects.
// Letter 0 or '?': 0. NT class: a volume that does not open gives the flag itself.
int LockOrEjectVolume(std::string_view drive, int flag);
// 1 when the volume locks; else 0 with `error` 16 (the volume does not open) or 3 (the lock fails).
int CanLockVolume(std::string_view drive, int* error);
// Tells every window that the volume goes: the query first (its flags the profile's), then the
// removal. 1 when both are told.
int BroadcastVolumeRemoval(std::string_view drive);
// Opens the drive's root in the shell: through the shell service, never a command line.
int OpenExplorer(std::string_view drive);

}  // namespace zql::zqllib
