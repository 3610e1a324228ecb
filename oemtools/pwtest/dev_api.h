// The flat device interface the console tester works through: a handful of calls over the older
// library's DiskDevice, each exclusive for the time it runs, with a small log buffer the library's
// lines go into. The library must run with the tester's profile (zqllib::kPwTestProfile) before
// the first open.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zqllib/device_library.h"
#include "zqllib/disk_device.h"

namespace zql::pwtest {

using Device = zqllib::DiskDevice;

constexpr size_t kMaxDevices = 8;
constexpr size_t kLogBufferBytes = 2048;
// The inquiry vendor (8) and product (16) a filter names.
constexpr size_t kFilterBytes = 24;
// Disks of this firmware version and later are not the tester's.
constexpr uint8_t kFirstForeignFirmware = 37;
constexpr char kUnknownLetter = '?';
constexpr size_t kLetterCellBytes = 3;  // letter, colon, zero
constexpr size_t kHintBufferBytes = zqllib::kHintBytes;

namespace unlock_mode {
constexpr int kCheckOnly = 0;   // unlock, no re-check
constexpr int kWithShell = 1;   // unlock, tell the windows, unlock with re-check, wait, open the drive
constexpr int kQuiet = 2;       // unlock, unlock with re-check, wait
}  // namespace unlock_mode

// The first open probes the OS class and the administrator right and keeps every disk below
// firmware 37 (and, with a 24-byte filter, of that inquiry vendor and product), 8 at most; later
// opens only count. The number of devices.
int DevApiOpen(std::span<const uint8_t> filter = {});
// The n-th device (from 0), its drive letter looked up; nullptr when n is out of range.
Device* DevApiGetDevice(int n);
// "X:" and a zero into `text`, looking the letter up again while it is unknown; 0 when unknown.
int DevApiGetDriveLetter(Device* device, std::span<char, kLetterCellBytes> text);
int DevApiReadHint(Device* device, std::span<uint8_t, kHintBufferBytes> hint);
// The password as typed (at most 20 characters, space-padded on its way to the disk). 1 or 0.
int DevApiUnlock(Device* device, std::string_view password, int mode);
int DevApiIsSecurityEnabled(Device* device);
int DevApiIsLocked(Device* device);
// With a known letter: the volume's removal told and the volume locked and let go, so that its
// file system is mounted afresh from the disk; its result. Without one: 1.
int DevApiRemount(Device* device);
int DevApiExecute(Device* device, std::span<const uint8_t, zqllib::kCdbSize> cdb, uint8_t flags, uint8_t* data,
                  uint32_t length);
// The last close destroys every device.
void DevApiClose();

// Appends the text and a line feed when both fit. A line holding the secret is never kept.
void DevApiLogSink(std::string_view text);
std::string DevApiLogText();
void DevApiClearLog();
// The password the program works with: the sink drops any line that holds it.
void DevApiSetSecret(std::string_view secret);

// What the first open found (0 and false before it).
int DevApiOsClass();
bool DevApiIsAdministrator();
int DevApiOpenCount();

}  // namespace zql::pwtest
