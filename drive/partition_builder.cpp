/*
 * Divides a disk into CD-ROM, public and secure areas, fills each from an image file or with a FAT
 * volume, reads it back and records the layout in the card information. CreatePartition plans
 * sizes and checks its input before it sends anything; key, size commands, areas, card information
 * and password block follow in that order, and a failed area ends the run. The password block
 * copies bytes of the updated card information, so it comes last. The steps share the drive's
 * partitionResult and its one encryptionKey. SecureConfig makes two plain disks with the same
 * steps.
 */
#include "drive/partition_builder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include "drive/chip_commands.h"
#include "drive/cis_record.h"
#include "drive/lba_commands.h"
#include "fat/fat_image.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/sha1.h"
#include "settings/password_scramble.h"

namespace zql::drive {

namespace {

using namespace partition;
using Block = std::array<uint8_t, kBlockSize>;
using PasswordBytes = std::array<uint8_t, kPasswordSize>;

// ---- controllers ----
constexpr uint8_t kLastTooOldChip = 0x60;
constexpr uint8_t kFirstPasswordBlockChip = 0x90;
constexpr uint8_t kLastPasswordBlockChip = 0x9F;
constexpr uint8_t kPublicAesChip = 0x90;
constexpr uint8_t kKeyedChip = 0x92;     // password block of hashes and the wrapped key
constexpr uint8_t kUartKeyedChip = 0x93;  // key and password go over the secure packets
constexpr uint8_t kFirstSortingChip = 0xB0;
constexpr uint8_t kLastSortingChip = 0xBF;
bool HasPasswordBlock(uint8_t chip) { return chip >= kFirstPasswordBlockChip && chip <= kLastPasswordBlockChip; }
bool IsSortingChip(uint8_t chip) { return chip >= kFirstSortingChip && chip <= kLastSortingChip; }

// CreatePartition draws a fresh random key for these codes, and their password block is written
// with the second system block's number instead of 0.
bool TakesKey(uint8_t chip) { return chip == kKeyedChip || chip == kUartKeyedChip; }

// ---- encryption ----
constexpr uint8_t kEncryptionOn = 1;
constexpr uint8_t kEncryptionOff = 0;
constexpr uint32_t kKeyBits256 = 256;
constexpr uint32_t kKeyBits192 = 192;
constexpr uint8_t kKeyCode256 = 2;
constexpr uint8_t kKeyCode192 = 1;
constexpr uint8_t kKeyCodeOther = 0;
constexpr uint8_t kLun0 = 0;
constexpr uint8_t kLun1 = 1;

// ---- option byte ----
constexpr uint8_t kSecureOptionBit = 0x02;

// ---- writing ----
constexpr uint8_t kInquiryCdRomType = 5;
constexpr uint32_t kCdUnitsPerCommand = 32;    // 64 KB
constexpr uint32_t kDiskUnitsPerCommand = 128;  // 64 KB
// Sixteen commands of 64 KB: on a disk the status text changes about once per MB.
constexpr uint32_t kDiskCommandsPerStatus = 16;
constexpr size_t kImageFilePiece = 10u * 1024 * 1024;

// ---- card information ----
constexpr uint32_t kSeparateFirstLun = 0x80000000u;
constexpr uint8_t kLayoutFlagValue = 1;
constexpr uint8_t kRetryNibbles = 0x11;
constexpr uint8_t kRetryNibbleMask = 0x0F;
constexpr uint8_t kTwoDiskRetryLimit = 0x99;
constexpr uint8_t kCdromInstalled = 200;
constexpr uint8_t kInquiryRemovable = 0x80;
constexpr size_t kInquiryTypeByte = 0;
constexpr size_t kInquiryRemovableByte = 1;

// ---- password block ----
namespace pwb {
constexpr size_t kSignature = 0;  // "USBC"
constexpr size_t kMode = 4;
constexpr size_t kSecondMode = 5;
constexpr size_t kPublicSectors = 6;  // CIS bytes 304-307
constexpr size_t kPublicAes = 10;
constexpr size_t kPublicKeyCode = 11;
constexpr size_t kPublicWp = 12;
constexpr size_t kSecureAes = 13;
constexpr size_t kSecureKeyCode = 14;
constexpr size_t kSecureWp = 15;
constexpr size_t kHeaderEnd = 32;  // random from here wherever nothing is written
// The slots lie at 16, 48, 80 and 112. The layout for 0x92 uses 48, 80 and 112 for its hashes and
// wrapped key, so a block holds one layout or the other, chosen by the chip code.
constexpr size_t kFirstSlot = 16;
constexpr size_t kSlotStep = 32;
constexpr size_t kSlotCount = 4;
constexpr uint8_t kSlotMark = 'P';
constexpr uint8_t kOn = 0x50;
constexpr uint8_t kCdromMode = 2;
// chip code 0x92
constexpr size_t kKeyedZero = 30;
constexpr size_t kKeyedVersion = 31;
constexpr uint8_t kKeyedVersionMark = '3';
constexpr size_t kPasswordHash = 48;
constexpr size_t kWrappedKey = 80;
constexpr size_t kUser1Hash = 112;
constexpr size_t kUser1WrappedKey = 144;
constexpr size_t kHint = 256;
constexpr size_t kUser1Hint = 384;
}  // namespace pwb

// ---- password tip block ----
constexpr uint32_t kTipMark = 0x55AA1234;
constexpr size_t kTipFirstString = 4;
constexpr size_t kTipStringSize = 128;
// The last string is four bytes shorter to make room for the mark: 4 + 3 x 128 + 124 = 512.
constexpr std::array<size_t, 4> kTipStringSizes = {128, 128, 128, 124};

// ---- secure packet ----
constexpr uint8_t kPacketS = 'S';
constexpr uint8_t kPacketC = 'C';
constexpr uint8_t kPacketCommand = 0xA0;
constexpr size_t kPacketHeader = 5;  // 'S', 'C', 0xA0, type, length
constexpr uint8_t kPacketKey = 9;
constexpr uint8_t kPacketPassword = 5;

// A longer password is cut and a shorter one padded with zeros; one of full length has no zero
// after it.
PasswordBytes PasswordField(std::string_view text) {
  PasswordBytes out{};
  text = text.substr(0, kPasswordSize);
  std::copy(text.begin(), text.end(), out.begin());
  return out;
}

PasswordBytes Scrambled(std::string_view text, uint8_t chip) {
  PasswordBytes p = PasswordField(text);
  ScramblePassword(p, chip);
  return p;
}

uint8_t KeySizeCode(uint32_t bits) {
  return bits == kKeyBits256 ? kKeyCode256 : bits == kKeyBits192 ? kKeyCode192 : kKeyCodeOther;
}

// The byte after the data is the XOR of everything before it, so the XOR over header, data and
// check byte is 0. Type 5 with data 01 02 gives 53 ^ 43 ^ A0 ^ 05 ^ 02 ^ 01 ^ 02 = B4. The length
// is a single byte, and header, data and check byte must fit in one block.
Block MakeSecurePacket(uint8_t type, std::span<const uint8_t> data) {
  Block p{};
  p[0] = kPacketS;
  p[1] = kPacketC;
  p[2] = kPacketCommand;
  p[3] = type;
  p[4] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), p.begin() + kPacketHeader);
  uint8_t x = 0;
  for (size_t i = 0; i < kPacketHeader + data.size(); ++i) x ^= p[i];
  p[kPacketHeader + data.size()] = x;
  return p;
}

// ---- writing the areas ----

// The unit of the LUN: 2,048-byte blocks on a CD-ROM, else 512-byte sectors.
bool QueryUnit(CVKDrive& drive, uint32_t* unit) {
  uint8_t inquiry[kInquiryLength] = {};
  if (!ReadInquiry(drive.disk, inquiry, kInquiryLength)) {
    drive.partitionResult = kInquiryFailed;
    return false;
  }
  *unit = inquiry[kInquiryTypeByte] == kInquiryCdRomType ? kCdRomBlockSize : kLbaBlockSize;
  return true;
}

// What goes to the disk, a window at a time: `bytes` from `offset` of the data into `out`; false
// when it cannot be had (a source file went or shrank).
using WindowFill = std::function<bool(uint64_t offset, uint8_t* out, size_t bytes)>;

// Units of the data one after another: `count` of them from `first`, counted from its start.
struct UnitRun {
  // Relative to the data and not to the disk; WriteAndVerify adds firstUnit for the disk address.
  uint32_t first;
  uint32_t count;
};

// Writes the runs of the data at `firstUnit` onwards, then reads them back and compares them with
// the data taken again; 41, 40, or the image builder's 37 when the data cannot be had.
bool WriteAndVerify(CVKDrive& drive, uint32_t unit, uint32_t firstUnit, std::span<const UnitRun> runs,
                    const WindowFill& fill) {
  const bool cd = unit == kCdRomBlockSize;
  const uint32_t perCommand = cd ? kCdUnitsPerCommand : kDiskUnitsPerCommand;
  std::vector<uint8_t> window(size_t{perCommand} * unit);
  std::vector<uint8_t> back(window.size());
  uint32_t command = 0;
  for (const UnitRun& run : runs) {
    for (uint32_t done = 0; done < run.count; done += perCommand, ++command) {
      uint16_t n = static_cast<uint16_t>(std::min(perCommand, run.count - done));
      uint32_t at = run.first + done;
      uint32_t address = firstUnit + at;
      if (cd)
        drive.SetStatusText("Build CDROM (%08X)", static_cast<int>(address));
      else if (command % kDiskCommandsPerStatus == 0)
        drive.SetStatusText("Build DOS (%08X)", static_cast<int>(address));
      // The byte offset is 64 bits wide, as sector 8,388,608 already lies at 4 GB.
      if (!fill(uint64_t{at} * unit, window.data(), size_t{n} * unit)) {
        drive.partitionResult = fat::kImageFileNotRead;
        return false;
      }
      if (!WriteLba(drive.disk, address, n, window.data(), unit)) {
        drive.partitionResult = kWriteFailed;
        return false;
      }
    }
  }
  // Reading back starts only when everything is written, and the data is fetched a second time
  // instead of being kept. The source must therefore give the same bytes twice; a host file that
  // changes in between can show up as kReadBackDiffers.
  for (const UnitRun& run : runs) {
    for (uint32_t done = 0; done < run.count; done += perCommand) {
      uint16_t n = static_cast<uint16_t>(std::min(perCommand, run.count - done));
      uint32_t at = run.first + done;
      if (!fill(uint64_t{at} * unit, window.data(), size_t{n} * unit)) {
        drive.partitionResult = fat::kImageFileNotRead;
        return false;
      }
      if (!ReadLba(drive.disk, firstUnit + at, n, back.data(), unit) ||
          std::memcmp(back.data(), window.data(), size_t{n} * unit) != 0) {
        drive.partitionResult = kReadBackDiffers;
        return false;
      }
    }
  }
  return true;
}

// The size must be a whole number of units, since the division drops a remainder; WriteImageFile
// pads its pieces first.
bool WriteAndVerify(CVKDrive& drive, uint32_t unit, uint32_t firstUnit, std::span<const uint8_t> data) {
  const UnitRun whole{0, static_cast<uint32_t>(data.size() / unit)};
  return WriteAndVerify(drive, unit, firstUnit, std::span<const UnitRun>(&whole, 1),
                        [data](uint64_t offset, uint8_t* out, size_t bytes) {
                          std::memcpy(out, data.data() + offset, bytes);
                          return true;
                        });
}

// One FAT area: an image of `sectors` behind an MBR, the copy folder imported, written at
// `firstSector` and read back. A folder that cannot be copied whole fails the disk with the
// image builder's code: a disk never passes with files missing. The files' data goes from the
// host files to the disk a window at a time, never as a whole image in memory.
bool BuildImage(CVKDrive& drive, uint32_t firstSector, uint32_t sectors, const std::string& label,
                const std::string& folder) {
  uint32_t unit = 0;
  if (!QueryUnit(drive, &unit)) return false;
  // An optional, so that the constructor can run inside the try block while the builder lives on
  // to the end of the function.
  std::optional<fat::FatImageBuilder> builder;
  try {
    builder.emplace(sectors, label, fat::kFatAutomatic, true, false);
  } catch (const std::bad_alloc&) {
    drive.partitionResult = kNoMemory;
    return false;
  }
  if (builder->Volume() == nullptr) {
    drive.partitionResult = kNoMemory;
    return false;
  }
  if (!folder.empty() && !builder->ImportFolder(folder)) {
    drive.partitionResult = builder->Error();
    return false;
  }
  // Only what the volume needs goes on the line: old data in the free clusters and behind the
  // files' ends is never read by a host. Whole units: a CD-ROM LUN takes the sector address and
  // the image in 2,048-byte blocks.
  const uint32_t sectorsPerUnit = unit / kLbaBlockSize;
  try {
    std::vector<UnitRun> runs;
    for (const fat::SectorRun& r : builder->NeededRuns()) {
      // The start is rounded down and the end up. With 4 sectors per unit, sectors 5 to 10 become
      // units 1 and 2, that is sectors 4 to 11.
      const uint32_t first = r.first / sectorsPerUnit;
      const uint32_t end = static_cast<uint32_t>((uint64_t{r.first} + r.count + sectorsPerUnit - 1) / sectorsPerUnit);
      // After rounding, neighbours can touch or share a unit, and joining them keeps it from being
      // written twice. This needs the runs in ascending order. If sectors 11 and 12 follow the run
      // above, they give units 2 and 3, and the joined run is units 1 to 3.
      if (!runs.empty() && runs.back().first + runs.back().count >= first) {
        runs.back().count = std::max(runs.back().count, end - runs.back().first);
      } else {
        runs.push_back(UnitRun{first, end - first});
      }
    }
    return WriteAndVerify(drive, unit, firstSector / sectorsPerUnit, runs,
                          [&builder](uint64_t offset, uint8_t* out, size_t bytes) {
                            return builder->ReadImage(offset, out, bytes);
                          });
  } catch (const std::bad_alloc&) {
    drive.partitionResult = kNoMemory;
    return false;
  }
}

// The CD-ROM image file at block 0, in pieces of 10 MB, each rounded up to whole units.
bool WriteImageFile(CVKDrive& drive, const std::string& path) {
  uint32_t unit = 0;
  if (!QueryUnit(drive, &unit)) return false;
  std::ifstream in(path, std::ios::binary);
  if (path.empty() || !in) {
    drive.partitionResult = kImageNotOpened;
    return false;
  }
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(kImageFilePiece);
  } catch (const std::bad_alloc&) {
    drive.partitionResult = kNoMemory;
    return false;
  }
  uint32_t address = 0;
  // A short read sets the stream's fail state, so the loop stops after the last piece; gcount
  // still tells how much of it arrived.
  while (in) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    // 5,000 bytes with 2,048-byte units become 6,144, and the 1,144 bytes behind the file's end
    // are cleared, since the buffer may still hold the previous piece there.
    size_t whole = (got + unit - 1) / unit * unit;
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got), buffer.begin() + static_cast<std::ptrdiff_t>(whole), 0);
    if (!WriteAndVerify(drive, unit, address, std::span<const uint8_t>(buffer.data(), whole))) return false;
    address += static_cast<uint32_t>(whole / unit);
  }
  return true;
}

// Option byte with the secure option cleared, then the card information (30 when unreadable).
bool PrepareCis(CVKDrive& drive, CisRecord& record) {
  // The option byte is changed only if it could be read, and a failure there does not stop the
  // run: the result depends on reading the card information alone.
  uint8_t option = 0;
  if (ReadOptionByte(drive.disk, &option))
    WriteOptionByte(drive.disk, drive.chipCode, static_cast<uint8_t>(option & ~kSecureOptionBit));
  return drive.ReadSecureCis(record.bytes().data()) != 0;
}

// ---- the layout of the password product ----

struct Layout {
  uint32_t usable = 0;
  uint32_t cdrom = 0;  // LUN 0 when nonzero
  bool twoLuns = false;
  // When the CD-ROM takes the whole disk, this and the two sizes below stay 0.
  uint32_t lunSectors = 0;  // the LUN of the public and secure areas
  uint32_t publicSectors = 0;
  uint32_t secureSectors = 0;
};

// Sizes only: nothing is sent. 33 when an area cannot be made.
bool PlanLayout(CVKDrive& drive, const PartitionRequest& request, const PartitionSettings& settings, Layout& l) {
  // Tested before the subtraction, which would wrap round below zero.
  if (request.reservedSectors > request.totalSectors) {
    drive.partitionResult = kSizeDoesNotFit;
    return false;
  }
  l.usable = request.totalSectors - request.reservedSectors;
  l.secureSectors = request.secureSectors;
  // Three cases: a CD-ROM with room behind it, no CD-ROM, and a CD-ROM as large as the disk or
  // larger. In the first, a secure area that is too large is cut to fit: 1,000,000 usable sectors,
  // 200,000 for the CD-ROM and 900,000 asked for the secure area leave 800,000 secure and no
  // public ones. Without a CD-ROM the same excess is an error.
  if (request.cdromSectors != 0 && request.cdromSectors < l.usable) {
    l.cdrom = request.cdromSectors;
    l.twoLuns = true;
    l.lunSectors = l.usable - l.cdrom;
    l.secureSectors = std::min(l.secureSectors, l.lunSectors);
  } else if (request.cdromSectors == 0) {
    l.lunSectors = l.usable;
    if (l.secureSectors > l.lunSectors) {
      drive.partitionResult = kSizeDoesNotFit;
      return false;
    }
  } else {
    // The CD-ROM takes the whole disk.
    l.cdrom = l.usable;
    l.secureSectors = 0;
    return true;
  }
  l.publicSectors = l.lunSectors - l.secureSectors;
  // A public area of 0 is allowed, but one between 0 and the minimum is not, so it takes one
  // minimum from the secure area. With a minimum of M, 0.25 M public and 3 M secure become 1.25 M
  // and 2 M. One pass is enough, and the sum stays the same.
  if (l.publicSectors != 0 && l.publicSectors < kMinAreaSectors) {
    while (l.publicSectors != 0 && l.publicSectors < kMinAreaSectors) {
      if (l.secureSectors < kMinAreaSectors) {
        drive.partitionResult = kSizeDoesNotFit;
        return false;
      }
      l.publicSectors += kMinAreaSectors;
      l.secureSectors -= kMinAreaSectors;
    }
    drive.Log(settings.logIndent + "Secure Area Adjust(Public=%ld, Secure=%ld)\r\n", static_cast<int>(l.publicSectors),
              static_cast<int>(l.secureSectors));
  }
  return true;
}

// The CD-ROM image must open and fit its LUN.
bool CheckCdromImage(CVKDrive& drive, const PartitionRequest& request, const Layout& l) {
  if (request.cdromImage.empty()) return true;
  // Opened at its end, so tellg gives the file's length.
  std::ifstream in(request.cdromImage, std::ios::binary | std::ios::ate);
  if (!in) {
    drive.partitionResult = kImageNotOpened;
    return false;
  }
  uint64_t bytes = static_cast<uint64_t>(in.tellg());
  uint64_t sectors = (bytes + kLbaBlockSize - 1) / kLbaBlockSize;
  if (sectors > l.cdrom) {
    drive.partitionResult = kSizeDoesNotFit;
    return false;
  }
  return true;
}

// Chip code 0x93 hears its serial-line timer, the key and the password over its own commands.
bool SendUartSecrets(CVKDrive& drive, const PartitionRequest& request, const PartitionSettings& settings) {
  // The drive's encryptionKey must be filled before this call. The timer, the key and the password
  // go in this order, and the first failure keeps the rest from being sent.
  const DiskLink disk = drive.disk;
  PasswordBytes password = Scrambled(request.password, drive.chipCode);
  Block keyPacket = MakeSecurePacket(kPacketKey, drive.encryptionKey);
  Block passwordPacket = MakeSecurePacket(kPacketPassword, password);
  return SetUartTimer(disk, settings.uartBaudRate) && SendSecurePacket(disk, keyPacket.data()) &&
         SendSecurePacket(disk, passwordPacket.data());
}

// Changes only the layout and password fields of the record that PrepareCis read, so the other
// bytes go back to the disk as they came.
void UpdateLayoutCis(CisRecord& record, const PartitionRequest& request, const PartitionSettings& settings,
                     const Layout& l, uint8_t chip) {
  bool secure = l.secureSectors > 0;
  bool cdrom = l.cdrom > 0;
  record.SetSignature();
  record.SetSecureArea(secure);
  // The top bit tells that there is a separate first LUN: 0x10000 public sectors behind a CD-ROM
  // are stored as 0x80010000. Without a secure area the field is 0, even when there is a public
  // area.
  record.SetPublicAreaSectors(secure ? l.publicSectors | (l.twoLuns ? kSeparateFirstLun : 0) : 0);
  record.SetStringDescriptorFlag(settings.stringDescriptors);
  record.SetTwoLuns(l.twoLuns);
  record.SetFirstLunSectors(l.twoLuns ? l.cdrom : 0);
  record.SetLayoutFlag(kLayoutFlagValue);
  // Only the low four bits of the setting count, and they go into both halves of the byte: 0x13
  // gives 0x33.
  record.SetRetryLimit(static_cast<uint8_t>((settings.maxRetryCount & kRetryNibbleMask) * kRetryNibbles));
  record.SetDataSectors(l.usable);
  record.SetCdromFlag(cdrom ? kCdromInstalled : 0);
  record.InquiryData()[kInquiryTypeByte] = cdrom ? kInquiryCdRomType : 0;
  record.InquiryData()[kInquiryRemovableByte] = kInquiryRemovable;
  record.SetLayoutMark(true);
  record.SetModeBytes(!request.password.empty(), secure, l.publicSectors > 0, l.twoLuns);
  // Codes 0x90 to 0x9F do not get their password through the card information, so it is not put
  // there for them.
  if (!HasPasswordBlock(chip)) {
    if (!request.password.empty()) {
      PasswordBytes p = Scrambled(request.password, chip);
      std::copy(p.begin(), p.end(), record.Password().begin());
    }
    if (!request.hint.empty()) record.SetPasswordHint(request.hint);
  }
}

// XORs the key with the SHA-1 of the password's second scramble, so XOR with the same digest gives
// the key back. The digest has 20 bytes and is used again from its start for key bytes from index
// 20 on. The hash that MakePasswordBlock stores comes from the other scramble, which takes the
// chip code.
void PutWrapped(Block& block, size_t at, const std::array<uint8_t, kLunKeySize>& key, std::string_view password) {
  PasswordBytes second = PasswordField(password);
  ScramblePassword2(second);
  platform::Sha1Digest hash = platform::Sha1(second);
  for (size_t i = 0; i < key.size(); ++i) block[at + i] = static_cast<uint8_t>(key[i] ^ hash[i % hash.size()]);
}

// The field is cleared first, so no random fill is left behind the text. Text as wide as the field
// has no zero after it.
void PutText(Block& block, size_t at, std::string_view text, size_t width) {
  text = text.substr(0, width);
  std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(at), width, 0);
  std::copy(text.begin(), text.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
}

Block MakePasswordBlock(CVKDrive& drive, const CisRecord& record, const PartitionRequest& request,
                        const PartitionSettings& settings, bool cdrom) {
  Block block{};
  // Must come before the fields are set, because it overwrites everything from byte 32 on. Fields
  // left out later, such as an unused user 1 hash, keep random bytes.
  platform::GetRandom().FillSecure(std::span<uint8_t>(block).subspan(pwb::kHeaderEnd));
  const auto& cis = record.bytes();
  std::copy(kUsbcTag.begin(), kUsbcTag.end(), block.begin() + pwb::kSignature);
  // A CD-ROM overrides the mode byte of the card information. The second mode byte and the public
  // size are copied as they stand, so the record must have been through UpdateLayoutCis first.
  block[pwb::kMode] = cdrom ? pwb::kCdromMode : cis[cis::kPartitionMode];
  block[pwb::kSecondMode] = cis[cis::kSecondMode];
  std::copy_n(cis.begin() + cis::kPublicAreaSectors, 4, block.begin() + pwb::kPublicSectors);
  // Follows what CreatePartition decided for this chip code, not the bare setting.
  block[pwb::kPublicAes] = drive.publicEncryption ? pwb::kOn : 0;
  block[pwb::kPublicKeyCode] = KeySizeCode(settings.publicAesKeyBits);
  block[pwb::kPublicWp] = settings.publicWriteProtect ? pwb::kOn : 0;
  block[pwb::kSecureAes] = drive.secureEncryption ? pwb::kOn : 0;
  block[pwb::kSecureKeyCode] = KeySizeCode(settings.secureAesKeyBits);
  block[pwb::kSecureWp] = settings.secureWriteProtect ? pwb::kOn : 0;

  const uint8_t chip = drive.chipCode;
  if (chip == kKeyedChip) {
    block[pwb::kKeyedZero] = 0;
    block[pwb::kKeyedVersion] = pwb::kKeyedVersionMark;
    auto putHash = [&](size_t at, std::string_view password) {
      platform::Sha1Digest hash = platform::Sha1(Scrambled(password, chip));
      std::copy(hash.begin(), hash.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
    };
    putHash(pwb::kPasswordHash, request.password);
    PutWrapped(block, pwb::kWrappedKey, drive.encryptionKey, request.password);
    const std::string& user1 = settings.userPassword[0];
    if (!user1.empty()) {
      putHash(pwb::kUser1Hash, user1);
      PutWrapped(block, pwb::kUser1WrappedKey, drive.encryptionKey, user1);
    }
    if (!request.hint.empty()) PutText(block, pwb::kHint, request.hint, kHintSize);
    if (!settings.user1Hint.empty()) PutText(block, pwb::kUser1Hint, settings.user1Hint, kHintSize);
    return block;
  }
  // This controller gets the header alone here; SendUartSecrets has already sent its key and
  // password.
  if (chip == kUartKeyedChip) return block;

  const std::array<const std::string*, pwb::kSlotCount> passwords = {
      &request.password, &settings.userPassword[0], &settings.userPassword[1], &settings.userPassword[2]};
  for (size_t slot = 0; slot < pwb::kSlotCount; ++slot) {
    // An empty password leaves its slot unused and does not move the later ones: user 2 is at byte
    // 80 with or without user 1.
    if (passwords[slot]->empty()) continue;
    size_t at = pwb::kFirstSlot + slot * pwb::kSlotStep;
    block[at] = pwb::kSlotMark;
    PasswordBytes p = Scrambled(*passwords[slot], chip);
    std::copy(p.begin(), p.end(), block.begin() + static_cast<std::ptrdiff_t>(at + 1));
    drive.Log(settings.logIndent + "Password-%d installed\r\n", static_cast<int>(slot + 1));
  }
  return block;
}

bool SetEncryption(CVKDrive& drive, uint8_t flag, uint8_t lun, uint32_t keyBits) {
  return SetLunEncryption(drive.disk, drive.chipCode, flag, lun, KeySizeCode(keyBits),
                          drive.encryptionKey.data()) != 0;
}

}  // namespace

PartitionSettings MakePartitionSettings(const settings::MpSettings& mp) {
  PartitionSettings s;
  s.publicAes = mp.PublicAESEnable != 0;
  s.publicAesKeyBits = mp.PublicAESKey;
  s.publicWriteProtect = mp.PublicSoftwareWP != 0;
  s.secureAes = mp.SecureAESEnable != 0;
  s.secureAesKeyBits = mp.SecureAESKey;
  s.secureWriteProtect = mp.SecureSoftwareWP != 0;
  // slot 0 of the setting record repeats the disk password; users 1-3 follow it
  for (size_t i = 0; i < kUserSlots; ++i) s.userPassword[i] = mp.userPassword[i + 1];
  s.user1Hint = mp.userPasswordHint[1];
  s.publicLabel = mp.DOS_Volume;
  s.secureLabel = mp.secureDOS_Volume;
  s.maxRetryCount = mp.SetMaxRetryCount;
  s.uartBaudRate = mp.Uart_BaudRate;
  s.stringDescriptors = mp.STRING_DESC_ENABLE != 0;
  return s;
}

// The functions below pass fixed-size spans straight through, so the two sizes must agree.
static_assert(kPasswordSize == settings::kScrambledPasswordSize);

void ScramblePassword(std::span<uint8_t, kPasswordSize> password, uint8_t chipCode) {
  settings::ScramblePassword(password, chipCode);
}

void ScramblePassword2(std::span<uint8_t, kPasswordSize> password) { settings::ScramblePassword2(password); }

// Returns 1 when all is done and 0 on failure. The caller must test this value: a baud rate out of
// range, for one, is only logged and leaves partitionResult at kOk.
int CreatePartition(CVKDrive& drive, const PartitionRequest& request, const PartitionSettings& settings) {
  drive.SetStatusText("Create Partition");
  drive.partitionResult = kOk;
  const uint8_t chip = drive.chipCode;
  if (chip <= kLastTooOldChip) {
    drive.partitionResult = kControllerTooOld;
    return 0;
  }

  // Everything that can be known beforehand is checked before anything is sent.
  Layout l;
  if (!PlanLayout(drive, request, settings, l)) return 0;
  if (l.cdrom > 0 && request.cdromImage.empty()) {
    drive.partitionResult = kImageNotOpened;
    return 0;
  }
  if (!CheckCdromImage(drive, request, l)) return 0;
  if (chip == kUartKeyedChip &&
      (settings.uartBaudRate < kUartMinBaud || settings.uartBaudRate > kUartMaxBaud)) {
    drive.Log(settings.logIndent + "### Err: Uart_BaudRate %d out of range.\r\n", static_cast<int>(settings.uartBaudRate));
    return 0;
  }

  // The key is drawn before anything uses it: the packet for 0x93, the encryption commands and the
  // wrapped copy for 0x92 must all hold the same one.
  if (TakesKey(chip)) platform::GetRandom().FillSecure(drive.encryptionKey);
  if (chip == kUartKeyedChip && !SendUartSecrets(drive, request, settings)) {
    drive.Log(settings.logIndent + "### Err: Secure key install failed.\r\n");
    return 0;
  }

  // The public area can be encrypted on 0x90 alone, the secure area on 0x90, 0x92 and 0x93.
  drive.publicEncryption = chip == kPublicAesChip && settings.publicAes;
  if (drive.publicEncryption) drive.Log(settings.logIndent + "### Public Area AES enable ###\r\n");
  drive.secureEncryption = (chip == kPublicAesChip || TakesKey(chip)) && settings.secureAes;
  if (drive.secureEncryption) drive.Log(settings.logIndent + "### Secure Area AES enable ###\r\n");

  // With this set, the size and LUN commands, the card information and the password block are all
  // skipped.
  const bool imagesOnly = settings.imagesOnlyOnSortingChips && IsSortingChip(chip);
  CisRecord record;
  if (!imagesOnly && !PrepareCis(drive, record)) return 0;

  const bool cdrom = l.cdrom > 0;
  const bool secure = l.secureSectors > 0;
  drive.Log(settings.logIndent + "Create " + settings.layoutLogName + "(CDROM=%d,Public=%ld MB,Secure=%ld MB)\r\n",
            cdrom ? 1 : 0, static_cast<int>(l.publicSectors / kSectorsPerMB),
            static_cast<int>(l.secureSectors / kSectorsPerMB));
  if (!imagesOnly && (!SetTotalSectors(drive.disk, request.totalSectors) || !SetLunMode(drive.disk, 0))) return 0;

  const uint8_t publicFlag = drive.publicEncryption ? kEncryptionOn : kEncryptionOff;
  const uint8_t secureFlag = drive.secureEncryption ? kEncryptionOn : kEncryptionOff;
  auto buildPublic = [&](uint32_t at, uint32_t sectors, const char* status) {
    drive.SetStatusText(status);
    return BuildImage(drive, at, sectors, settings.publicLabel, request.publicFolder);
  };
  auto buildSecure = [&](uint32_t at, const char* status) {
    drive.SetStatusText(status);
    return BuildImage(drive, at, l.secureSectors, settings.secureLabel, request.secureFolder);
  };

  drive.SetStatusText("Build Lun(0)");
  // LUN 0 is the CD-ROM or, with no secure area, one public area over all usable sectors.
  // Otherwise it holds the public area, if there is one, with the secure area right behind it.
  if (cdrom || !secure) {
    if (!SetEncryption(drive, kEncryptionOff, kLun0, 0)) return 0;
    if (cdrom) {
      drive.SetStatusText("Build Lun(0) CD-ROM");
      if (!WriteImageFile(drive, request.cdromImage)) return 0;
    } else {
      if (!SetEncryption(drive, publicFlag, kLun0, settings.publicAesKeyBits)) return 0;
      if (!buildPublic(0, l.lunSectors, "Build Lun(0) PUBLIC")) return 0;
    }
  } else {
    // Each area's encryption is set before its data is written. The secure area goes by the
    // setting for kLun1, although it is built here as part of LUN 0.
    if (l.publicSectors > 0) {
      if (!SetEncryption(drive, publicFlag, kLun0, settings.publicAesKeyBits)) return 0;
      if (!buildPublic(0, l.publicSectors, "Build Lun(0) PUBLIC")) return 0;
    }
    if (!SetEncryption(drive, secureFlag, kLun1, settings.secureAesKeyBits)) return 0;
    if (!buildSecure(l.publicSectors, "Build Lun(0) SECURE")) return 0;
  }

  drive.SetStatusText("Build Lun(1)");
  if (l.twoLuns) {
    if (secure) {
      // Addresses count from the start of the whole disk: with 200,000 CD-ROM and 300,000 public
      // sectors the secure area starts at 500,000.
      if (l.publicSectors > 0 && !buildPublic(l.cdrom, l.publicSectors, "Build Lun(1) PUBLIC")) return 0;
      if (!buildSecure(l.cdrom + l.publicSectors, "Build Lun(1) SECURE")) return 0;
    } else if (!buildPublic(l.cdrom, l.lunSectors, "Build Lun(1) PUBLIC")) {
      return 0;
    }
  }

  // The sorting controller's layout is its own: the images written and verified are the end.
  if (imagesOnly) return 1;

  drive.SetStatusText("Update Secure CIS");
  // The card information is written only after the areas have passed, so a failed build leaves the
  // earlier record in place.
  UpdateLayoutCis(record, request, settings, l, chip);
  if (!drive.WriteSecureCis(record.bytes().data())) return 0;

  if (HasPasswordBlock(chip)) {
    Block block = MakePasswordBlock(drive, record, request, settings, cdrom);
    uint16_t value = TakesKey(chip) ? record.Geometry().secondSystemBlock : 0;
    if (!WritePasswordBlockCmd(drive.disk, value, block.data())) {
      drive.Log(chip == kKeyedChip ? "### Error: Password block create failed.\r\n"
                                   : "### Error: Password block update failed.\r\n");
      return 0;
    }
  }
  return 1;
}

// The settings not named here keep their defaults. On chip codes 0xB0 to 0xBF the last one ends
// CreatePartition after the images.
PartitionSettings SortingToolPartitionSettings() {
  PartitionSettings settings;
  settings.logIndent = "   ";
  settings.layoutLogName = "Partition";
  settings.imagesOnlyOnSortingChips = true;
  return settings;
}

// Makes two plain disks: disk 2 gets the requested size and disk 1 the rest, unless disk 1 has to
// be raised to the minimum. There is no password, encryption or copy folder, so both volumes are
// written empty.
int SecureConfig(CVKDrive& drive, const TwoDiskRequest& request, const PartitionSettings& settings) {
  drive.SetStatusText("Create Partition");
  drive.partitionResult = kOk;
  if (request.disk2Sectors > request.totalSectors) {
    drive.partitionResult = kSizeDoesNotFit;
    return 0;
  }
  uint32_t disk1 = request.totalSectors - request.disk2Sectors;
  uint32_t disk2 = request.disk2Sectors;
  if (disk1 != 0 && disk1 < kMinAreaSectors) {
    while (disk1 != 0 && disk1 < kMinAreaSectors) {
      if (disk2 < kMinAreaSectors) {
        drive.partitionResult = kSizeDoesNotFit;
        return 0;
      }
      disk1 += kMinAreaSectors;
      disk2 -= kMinAreaSectors;
    }
    drive.Log("\tDisk Size Adjust(Disk-1=%ld, Disk-2=%ld)\r\n", static_cast<int>(disk1), static_cast<int>(disk2));
  }

  CisRecord record;
  if (!PrepareCis(drive, record)) return 0;
  if (!SetTotalSectors(drive.disk, request.totalSectors) || !SetLunMode(drive.disk, 0)) return 0;

  drive.SetStatusText("Build Lun(0)");
  if (disk1 > 0) {
    drive.Log("\t### SecureConfig() : Build LUN(0) ...\r\n");
    if (!BuildImage(drive, 0, disk1, settings.publicLabel, {})) return 0;
  }
  drive.SetStatusText("Build Lun(1)");
  if (disk2 > 0) {
    drive.Log("\t### SecureConfig() : Build LUN(1) ...\r\n");
    if (!BuildImage(drive, disk1, disk2, settings.secureLabel, {})) return 0;
  }

  drive.SetStatusText("Update Secure CIS");
  record.SetSignature();
  // Secure area, public size and CD-ROM flag are cleared explicitly, because the record still
  // holds what was read from the disk.
  record.SetSecureArea(false);
  record.SetPublicAreaSectors(0);
  record.SetStringDescriptorFlag(settings.stringDescriptors);
  // With one of the disks at 0 there is a single LUN and no first LUN size.
  record.SetTwoLuns(disk1 > 0 && disk2 > 0);
  record.SetFirstLunSectors(disk1 > 0 && disk2 > 0 ? disk1 : 0);
  record.SetLayoutFlag(kLayoutFlagValue);
  record.SetRetryLimit(kTwoDiskRetryLimit);
  record.SetDataSectors(request.totalSectors);
  record.SetCdromFlag(0);
  record.InquiryData()[kInquiryTypeByte] = 0;
  record.InquiryData()[kInquiryRemovableByte] = kInquiryRemovable;
  record.SetLayoutMark(true);
  record.SetModeBytes(false, false, true, disk1 > 0 && disk2 > 0);
  return drive.WriteSecureCis(record.bytes().data()) ? 1 : 0;
}

namespace {

// When all strings are empty, a block of zeros without the mark is sent. Otherwise the mark is
// followed by the strings at fixed places, 4, 132, 260 and 388, so an empty string in the middle
// does not move the others. There may be at most four strings, the length of the width table.
int SendTip(CVKDrive& drive, std::span<const std::string_view> strings) {
  Block block{};
  bool any = std::any_of(strings.begin(), strings.end(), [](std::string_view s) { return !s.empty(); });
  if (any) {
    PutLe32(block.data(), kTipMark);
    size_t at = kTipFirstString;
    for (size_t i = 0; i < strings.size(); ++i) {
      size_t width = strings.size() == 1 ? kTipStringSize : kTipStringSizes[i];
      PutText(block, at, strings[i], width);
      at += width;
    }
  }
  return SendPasswordTipBlock(drive.disk, drive.chipCode, block.data());
}

}  // namespace

int SetPasswordTip(CVKDrive& drive, std::string_view hint) {
  std::array<std::string_view, 1> strings = {hint};
  return SendTip(drive, strings);
}

int SetPasswordTip2(CVKDrive& drive, const std::array<std::string, 4>& hints) {
  std::array<std::string_view, 4> strings = {hints[0], hints[1], hints[2], hints[3]};
  return SendTip(drive, strings);
}

}  // namespace zql::drive
