/*
 * Gives one disk, chosen by index, as an object: the constructor opens the library, scans for
 * devices, picks an id and settles the firmware number, and the destructor closes the library. The
 * other methods send commands to `selected_` and let `firmware_` decide which command holds an
 * answer, or whether one is sent at all. ReadVendorSetting is the long way to the disk's stored
 * pages; ReadSecureFlags and ReadCustomerCode turn to it when no quicker source serves. The wait
 * and drive letter methods join the disk's flags with what Windows reports of its volumes.
 */
#include "zqllib/disk_device.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/bytes.h"
#include "platform/boot_sector.h"
#include "platform/clock.h"
#include "platform/storage.h"
#include "zqllib/commands.h"
#include "zqllib/builds.h"
#include "zqllib/enumerate.h"
#include "zqllib/profile.h"

namespace zql::zqllib {

namespace {

constexpr uint32_t kDeviceInfoBytes = 16;
constexpr size_t kFirmwareByte = 0;
constexpr size_t kInquiryVendor = 8;
constexpr size_t kVendorProductBytes = 24;
constexpr size_t kSecureRecordBytes = 4;
constexpr size_t kSecureRecordFlags = 1;  // byte 1 + LUN: the LUNs' secure flags
constexpr uint8_t kRecordPasswordFeature = 0x10;
constexpr uint32_t kFloppySectors = 2880;  // a secure area of this size is no password area
// Bit 31 of the secure area's size is no part of the size; it tells which LUN holds the area.
constexpr uint32_t kAreaLunBit = 0x80000000u;
constexpr uint8_t kRetryLeftMask = 0x0F;
constexpr unsigned kRetryUsedShift = 4;
constexpr uint8_t kNoCounter = 255;
constexpr uint32_t kIdlePollMs = 475;
constexpr int kIdleEqualReadings = 4;  // after the first: about 1.9 s on an idle disk
constexpr uint32_t kProbeSector = 1;
constexpr uint32_t kWideAnswer = 2;  // a one-byte answer travels as two
constexpr size_t kDeviceInfoA = 4;
constexpr size_t kDeviceInfoB = 6;
constexpr uint8_t kPrepareArgument = 0;
// The customer code is read by the controller's CIS page only while that page is where a
// produced disk has it and the disk shows a medium.
constexpr uint32_t kCustomerCodeCisLimit = 512;
constexpr uint32_t kCustomerCodeMinSectors = 2;
constexpr size_t kInquiryCustomerCode = 41;
constexpr int kReadyRounds = 25;
constexpr uint32_t kReadyPollMs = 200;
constexpr uint32_t kReadySettleMs = 100;
constexpr char kFirstSearchedLetter = 'C';
constexpr char kLastLetter = 'Z';
constexpr char kFloppyLetters[] = {'B', 'A'};

}  // namespace

int OpenResultToStatus(uint32_t openResult) {
  switch (openResult) {
    case open_result::kOpened: return device_status::kSelected;
    case open_result::kOutOfMemory: return device_status::kOutOfMemory;
    case open_result::kHelperDoesNotOpen: return device_status::kHelperUnavailable;
    case open_result::kOldHelperStuck: return device_status::kOldHelperStuck;
    default: return device_status::kOpenFailed;
  }
}

// Either of the two bits is enough. Which pair counts depends on the firmware, so a status word
// must be judged with the version of the disk it came from.
bool IsLocked(uint8_t firmwareVersion, uint16_t statusWord) {
  if (!firmware::HasStatusFlags(firmwareVersion)) return false;
  if (firmware::LocksWithBit10(firmwareVersion)) {
    return (statusWord & (status_flag::kLockedUpTo20 | status_flag::kWordLockedUpTo20)) != 0;
  }
  return (statusWord & (status_flag::kLockedFrom21 | status_flag::kWordLockedFrom21)) != 0;
}

DiskDevice::DiskDevice(uint8_t index, LogCallback log) {
  // Every open is counted, a failed one too: the destructor closes either.
  const uint32_t opened = OpenDeviceLibrary(std::move(log));
  // The repair build numbers its statuses its own way.
  const bool mend = Profile().build == LibraryBuild::DiskMend;
  status_ = mend ? MendOpenResultToStatus(opened) : OpenResultToStatus(opened);
  if (opened != open_result::kOpened) return;
  EnumerateDevices(&count_, ids_);
  uint8_t seen = 0;
  // `index` counts marked ids from 0: with slots unmarked, marked, marked, index 1 selects the
  // third slot.
  for (uint8_t slot = 0; slot < std::min<size_t>(count_, kMaxSlots); ++slot) {
    // The scan marks every id it gives with the build's bit; the card-reader units' fixed ids
    // have none and are never selected.
    if ((ids_[slot] & Profile().idAssigned) == 0) continue;
    if (seen++ == index) {
      selected_ = ids_[slot];
      break;
    }
  }
  if (selected_ == kNoSelection) {
    status_ = mend ? mend_status::kNoDevice : device_status::kNoDevice;
    return;
  }
  // A build for one generation takes its number from the profile and sends no command.
  if (Profile().oneGeneration != 0) {
    firmware_ = Profile().oneGeneration;
    return;
  }
  const uint8_t version = ReadFirmwareVersion();
  // 0 means that the read failed or gave no version; the later firmware tests then go by the
  // fallback.
  firmware_ = version != 0 ? version : kFallbackFirmware;
}

// With several objects alive, only the last close releases the transport.
DiskDevice::~DiskDevice() { CloseDeviceLibrary(); }

uint8_t DiskDevice::Lun() const { return (selected_ & Profile().idSecondLun) ? 1 : 0; }

bool DiskDevice::HasSelectedDevice() const {
  if (selected_ == kNoSelection) return false;
  // The library's table, not this object's copy: a later scan may have dropped the id.
  const DeviceTable& table = Table();
  const auto end = table.ids.begin() + std::min<size_t>(table.deviceCount, kMaxSlots);
  return std::find(table.ids.begin(), end, selected_) != end;
}

uint8_t DiskDevice::ReadSenseStatus() const { return SenseToStatus(selected_); }

// Depending on the profile, this command uses up a pending sense, so read the sense status first
// if it matters.
uint8_t DiskDevice::ReadFirmwareVersion() const {
  uint8_t info[kDeviceInfoBytes] = {};
  if (!CmdReadDeviceInfo(selected_, info, kDeviceInfoBytes)) return 0;
  return info[kFirmwareByte];
}

uint32_t DiskDevice::GetCapacity() const { return GetCapacitySectors(selected_); }

int DiskDevice::GetVendorProduct(std::span<uint8_t, 24> out) const {
  uint8_t inquiry[kInquiryAsked] = {};
  if (!CmdInquiry(selected_, inquiry, kInquiryAsked)) return 0;
  // Bytes 8 to 31 are the 8-byte vendor and the 16-byte product name, copied without a terminating
  // zero.
  std::memcpy(out.data(), inquiry + kInquiryVendor, kVendorProductBytes);
  return 1;
}

int DiskDevice::IsUnitReady() const { return CmdTestUnitReady(selected_); }
int DiskDevice::LoadMedia() const { return CmdLoadMedia(selected_); }

int DiskDevice::GetStatusFlags(uint8_t* flags) const {
  if (flags == nullptr) return 0;
  if (!firmware::HasStatusFlags(firmware_)) {
    *flags = status_flag::kNoFlags;
    return 1;
  }
  uint8_t answer[kWideAnswer] = {};
  if (!CmdReadStatusByte(selected_, answer)) return 0;
  *flags = answer[0];
  return 1;
}

int DiskDevice::SetStatusFlags(uint8_t flags) const {
  // Firmware without flags counts as a success with nothing sent, so callers need no test of their
  // own.
  if (!firmware::HasStatusFlags(firmware_)) return 1;
  return CmdWriteStatusFlags(selected_, flags);
}

int DiskDevice::GetStatusWord(uint16_t* word) const {
  if (word == nullptr) return 0;
  if (!firmware::HasStatusFlags(firmware_)) {
    *word = status_flag::kNoFlags;
    return 1;
  }
  uint8_t answer[kWideAnswer] = {};
  // These disks give the flags as a single byte, so the word's high byte is 0. On the others the
  // answer bytes 34 12 make 0x1234.
  if (firmware::KeepsSecureRecord(firmware_)) {
    if (!CmdReadStatusByte(selected_, answer)) return 0;
    *word = answer[0];
    return 1;
  }
  if (!CmdReadStatusWord(selected_, answer)) return 0;
  *word = GetLe16(answer);
  return 1;
}

int DiskDevice::IsWriteProtected() const {
  if (!firmware::HasStatusFlags(firmware_)) {
    // No flags to ask: try the medium itself, writing back what it holds.
    CmdTestUnitReady(selected_);
    uint8_t sense[kSenseAsked] = {};
    // Taking the sense clears a pending unit attention, which could otherwise fail the read below.
    CmdRequestSense(selected_, sense, kSenseAsked);
    uint8_t sector[kSectorBytes] = {};
    // A sector that cannot be read counts as protected, and nothing is written.
    if (!CmdRead10(selected_, kProbeSector, 1, sector)) return 1;
    return CmdWrite10(selected_, kProbeSector, 1, sector) ? 0 : 1;
  }
  uint8_t flags = 0;
  if (!GetStatusFlags(&flags)) return 0;
  if (firmware::KeepsSecureRecord(firmware_)) return (flags & status_flag::kWriteProtect) ? 1 : 0;
  if ((flags & status_flag::kWriteProtect) == 0) return 0;
  // The bit latches: it is the switch only when it cannot be cleared.
  int protectedNow = 0;
  uint8_t again = 0;
  // If the bit reads back clear, it was just latched and the answer is 0; if it reads back set,
  // the switch is on. A failed write or read-back counts as protected.
  if (SetStatusFlags(flags & ~status_flag::kWriteProtect) && GetStatusFlags(&again)) {
    protectedNow = (again & status_flag::kWriteProtect) ? 1 : 0;
  } else {
    protectedNow = 1;
  }
  // The test may have changed the disk's flags, so the old ones are written back whatever it
  // found.
  SetStatusFlags(flags);
  return protectedNow;
}

int DiskDevice::ReadSecureFlags(uint8_t* flags) const {
  if (flags == nullptr || !firmware::HasStatusFlags(firmware_)) return 0;
  if (firmware::KeepsSecureRecord(firmware_)) {
    uint8_t record[kSecureRecordBytes] = {};
    if (!CmdReadSecureStatus(selected_, record)) return 0;
    // LUN 0 reads byte 1 of the record and LUN 1 reads byte 2.
    const size_t at = kSecureRecordFlags + Lun();
    if (at >= kSecureRecordBytes) return 0;
    *flags = record[at];
    return 1;
  }
  if (firmware::ReadsLunFlags(firmware_)) {
    uint8_t answer[2] = {};
    if (!CmdReadLunFlags(selected_, answer)) return 0;
    *flags = answer[Lun()];
    return 1;
  }
  // Firmware 6 to 21 keeps them in the CIS page.
  VendorSetting setting;
  if (!ReadVendorSetting(setting)) return 0;
  *flags = setting.cis[cis::kLunSecureFlags + Lun()];
  return 1;
}

int DiskDevice::HasPasswordFeature() const {
  if (!firmware::HasStatusFlags(firmware_)) return 0;
  if (firmware::KeepsSecureRecord(firmware_)) {
    uint8_t record[kSecureRecordBytes] = {};
    if (!CmdReadSecureStatus(selected_, record)) return 0;
    return (record[kSecureRecordFlags] & kRecordPasswordFeature) ? 1 : 0;
  }
  uint8_t answer[4] = {};
  if (!CmdReadSecureAreaSize(selected_, answer)) return 0;
  const uint32_t size = GetLe32(answer);
  // The LUN bit is masked off first: 0x80000B40 is 2,880 sectors on LUN 1 and so no password area.
  if (size == 0 || (size & ~kAreaLunBit) == kFloppySectors) return 0;
  const uint8_t areaLun = (size & kAreaLunBit) ? 1 : 0;
  // An area of 0x80004000 belongs to LUN 1, so LUN 0 of the same disk gets 0.
  return areaLun == Lun() ? 1 : 0;
}

int DiskDevice::GetRetryCounter(uint8_t* left, uint8_t* used) const {
  if (left == nullptr || used == nullptr) return 0;
  // 255 is outside what a real counter can give, as each half of its byte is at most 15.
  if (!firmware::HasRetryCounter(firmware_)) {
    *left = kNoCounter;
    *used = kNoCounter;
    return 1;
  }
  // One byte holds both numbers: 0x37 means 7 left and 3 used.
  uint8_t answer[kWideAnswer] = {};
  if (!CmdReadRetryCounter(selected_, answer)) return 0;
  *left = answer[0] & kRetryLeftMask;
  *used = static_cast<uint8_t>(answer[0] >> kRetryUsedShift);
  return 1;
}

int DiskDevice::IsDeviceIdle() const {
  uint8_t answer[kWideAnswer] = {};
  if (!CmdReadBusyCounter(selected_, answer)) return 0;
  uint8_t last = answer[0];
  // A change or a failed read ends the test at once with 0, so a busy disk answers sooner than an
  // idle one.
  for (int equal = 0; equal < kIdleEqualReadings; ++equal) {
    platform::GetClock().SleepMs(kIdlePollMs);
    if (!CmdReadBusyCounter(selected_, answer) || answer[0] != last) return 0;
    last = answer[0];
  }
  return 1;
}

int DiskDevice::PrepareFlashAccess() const {
  if (!firmware::PreparesFlashAccess(firmware_)) return 1;
  return CmdPrepareFlashAccess(selected_, kPrepareArgument);
}

// A first refusal may just report a unit attention; reading the sense clears it, so the second try
// shows the real state.
int DiskDevice::ReadyWithRetry() const {
  if (CmdTestUnitReady(selected_)) return 1;
  ReadSenseStatus();
  return CmdTestUnitReady(selected_);
}

// The fields are filled in step by step, so after a 0 `setting` may be partly written and should
// not be used.
int DiskDevice::ReadVendorSetting(VendorSetting& setting, CisSearch mode) const {
  if (!HasSelectedDevice() || !ReadyWithRetry()) return 0;
  uint8_t info[kDeviceInfoBytes] = {};
  if (!CmdReadDeviceInfo(selected_, info, kDeviceInfoBytes)) return 0;
  setting.deviceInfoA = GetLe16(info + kDeviceInfoA);
  setting.deviceInfoB = GetLe16(info + kDeviceInfoB);
  setting.firmwareVersion = info[kFirmwareByte];
  if (firmware::PreparesFlashAccess(firmware_)) {
    uint8_t banks[kWideAnswer] = {};
    // The count itself is not used further; a disk that reports no banks is given up here.
    if (!CmdReadBankCount(selected_, banks) || banks[0] == 0) return 0;
  }
  if (!PrepareFlashAccess()) return 0;
  const auto row = FlashRow();
  if (!row) return 0;
  const auto pagesPerBlock = static_cast<uint8_t>(row->pagesPerBlock);
  std::array<uint8_t, kPageBytes> cisBytes{};
  std::array<uint8_t, kPageBytes> vendorBytes{};
  uint32_t cisPage = 0;
  bool vendorRead = false;
  if (mode == CisSearch::ByController) {
    const auto address = CisPageAddress();
    if (!address || !PrepareFlashAccess()) return 0;
    cisPage = *address;
    if (!CmdReadPage(selected_, pagesPerBlock, cisPage, cisBytes.data())) return 0;
    // The vendor page may fail to read here; AcceptVendorPages then gets an empty span in its
    // place.
    vendorRead = CmdReadPage(selected_, pagesPerBlock, cisPage + 1, vendorBytes.data()) != 0;
  } else {
    // The search is given both buffers to fill, and a negative result means that no page was
    // found.
    const int32_t found = FindCisPage(*row, &cisBytes, &vendorBytes, nullptr);
    if (found < 0) return 0;
    cisPage = static_cast<uint32_t>(found);
    vendorRead = true;
  }
  if (!AcceptVendorPages(setting, cisBytes, vendorRead ? std::span<const uint8_t>(vendorBytes)
                                                       : std::span<const uint8_t>())) {
    return 0;
  }
  setting.cisPage = static_cast<int32_t>(cisPage);
  setting.vendorPage = static_cast<int32_t>(cisPage + 1);
  if (firmware::KeepsFieldsInVendorSetting(firmware_)) {
    uint8_t flags[2] = {};
    if (!CmdReadLunFlags(selected_, flags)) return 0;
    setting.secureFlagsLun0 = flags[0];
    setting.secureFlagsLun1 = flags[1];
  }
  return 1;
}

int DiskDevice::ReadCustomerCode(uint32_t* code) const {
  if (code == nullptr) return 0;
  const auto c = CisPageAddress();
  // Page 512 itself still passes. When the shortcut fails at some step, control falls through to
  // the block search below instead of giving up.
  if (c && *c <= kCustomerCodeCisLimit && GetCapacity() >= kCustomerCodeMinSectors) {
    if (firmware::KeepsFieldsInVendorSetting(firmware_)) {
      uint8_t inquiry[kInquiryAsked] = {};
      if (CmdInquiry(selected_, inquiry, kInquiryAsked)) {
        *code = GetLe32(inquiry + kInquiryCustomerCode);
        return 1;
      }
    } else {
      std::array<uint8_t, kSectorBytes> page{};
      if (ReadVendorPage(cis::kVendorOffset, page)) {
        *code = GetLe32(page.data() + vendor_page::kCustomerCode);
        return 1;
      }
    }
  }
  VendorSetting setting;
  // ByBlockSearch does not take the CIS address from the controller, so it can succeed where the
  // shortcut failed.
  if (!ReadVendorSetting(setting, CisSearch::ByBlockSearch)) return 0;
  *code = firmware::KeepsFieldsInVendorSetting(firmware_) ? GetLe32(setting.cis.data() + cis::kCustomerCode)
                                                          : GetLe32(setting.vendor.data() + vendor_page::kCustomerCode);
  return 1;
}

void DiskDevice::WaitUntilReady(const char* drive) const {
  // FindDriveLetter leaves "?:" when it finds no letter; there is then no volume to wait for.
  if (drive == nullptr || drive[0] == 0 || drive[0] == '?') return;
  int rounds = 0;
  // A disk ready in the first round costs no sleep. One ready in the third costs 200 + 200 + 100 =
  // 500 ms, and one that stays busy ends the wait after 25 rounds, 5.1 s of sleeping, without any
  // sign to the caller.
  while (rounds < kReadyRounds) {
    ++rounds;
    // A volume that does not answer leaves its unit attention for the sense read to clear.
    if (!platform::Storage().GetVolumeInformation(drive[0])) ReadSenseStatus();
    uint8_t flags = 0;
    if (GetStatusFlags(&flags) && (flags & status_flag::kBusy) == 0) break;
    platform::GetClock().SleepMs(kReadyPollMs);
  }
  if (rounds > 1) platform::GetClock().SleepMs(kReadySettleMs);
}

int DiskDevice::FindDriveLetter(std::string* drive) const {
  if (drive == nullptr) return 0;
  *drive = "?:";
  std::array<char, 3> known{};
  if (GetDriveLetterOfId(selected_, known)) {
    *drive = std::string(known.data(), 2);
    return 1;
  }
  uint8_t kept = 0;
  const bool haveFlags = GetStatusFlags(&kept) != 0;
  // Called on each way out from here on, since the busy bit may be set during the search.
  auto restore = [&] {
    if (haveFlags) SetStatusFlags(kept);
  };
  std::array<uint8_t, kSectorBytes> first{};
  bool showBusy = false;
  if (!CmdRead10(selected_, 0, 1, first.data())) {
    // The test and the sense read clear a pending unit attention, after which sector 0 is tried
    // once more.
    CmdTestUnitReady(selected_);
    ReadSenseStatus();
    if (!CmdRead10(selected_, 0, 1, first.data())) {
      restore();
      return 0;
    }
    showBusy = true;
  }
  // Sector 0 comes from the copy already read; further sectors are read from the disk when asked
  // for.
  const auto volume = platform::ReadVolumeInformation([&](uint32_t lba, std::span<uint8_t, kSectorBytes> out) {
    if (lba == 0) {
      std::copy(first.begin(), first.end(), out.begin());
      return true;
    }
    return CmdRead10(selected_, lba, 1, out.data()) != 0;
  }, platform::VolumeRules{.tableByBootText = Profile().tableByBootText, .ntfs = Profile().ntfsSerial});
  if (!volume) {
    restore();
    return 0;
  }
  // The busy bit is set only when sector 0 needed the second try and the old flags are known, so
  // that they can be put back.
  if (showBusy && haveFlags) SetStatusFlags(static_cast<uint8_t>(kept | status_flag::kBusy));
  platform::StorageService& storage = platform::Storage();
  // A letter matches by the volume serial alone, so of two volumes from C up with the same serial
  // the lower letter is taken.
  auto matches = [&](char letter) {
    const auto info = storage.GetVolumeInformation(letter);
    return info && info->serial == volume->serial;
  };
  char found = 0;
  const uint32_t present = storage.LogicalDrives();
  for (char letter = kFirstSearchedLetter; letter <= kLastLetter && found == 0; ++letter) {
    // Bit 0 of the mask stands for A, so C is tested with 1 << 2 = 4.
    if ((present & (1u << (letter - 'A'))) != 0 && matches(letter)) found = letter;
  }
  // The floppy letters are tried only for a disk of exactly 2,880 sectors, B first, and without a
  // look at the drive mask.
  if (found == 0 && Profile().floppyFallback && GetCapacity() == kFloppySectors) {
    for (char letter : kFloppyLetters) {
      if (matches(letter)) {
        found = letter;
        break;
      }
    }
  }
  restore();
  if (found == 0) return 0;
  *drive = std::string(1, found) + ":";
  return 1;
}

}  // namespace zql::zqllib
