// The storage service: drive letters, volume handles and the SCSI pass-through request on a
// volume handle, as the production tools use them. Backends: the emulated station and Linux SG_IO.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/boot_sector.h"

namespace zql::platform {

using Handle = uint32_t;
constexpr Handle kInvalidHandle = 0xFFFFFFFFu;

enum class DriveType : uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};

// How a program holds the disks it opens, chosen once at its start. Production: each disk is held
// for the program alone and a mounted disk is refused, so that nothing else writes to a disk
// being produced. Oem: the end user's own machine, where the disk is mounted and other programs
// use it too; the program only sends its commands.
enum class StorageOpenMode { Production, Oem };

// The pass-through request: a 44-byte header followed, at the header's data offset, by the data
// area. Field offsets of the header; multi-byte fields are little-endian.
namespace spt {
constexpr size_t kHeaderSize = 44;
constexpr size_t kLength = 0;          // u16, 44
constexpr size_t kScsiStatus = 2;      // u8, written by the request
constexpr size_t kPathId = 3;
constexpr size_t kTargetId = 4;
constexpr size_t kLun = 5;
constexpr size_t kCdbLength = 6;
constexpr size_t kSenseLength = 7;
constexpr size_t kDataIn = 8;          // 1 = device to host, 0 = otherwise
constexpr size_t kTransferLength = 12; // u32
constexpr size_t kTimeOut = 16;        // u32, seconds
constexpr size_t kDataOffset = 20;     // u32
constexpr size_t kSenseOffset = 24;    // u32
constexpr size_t kCdb = 28;            // 16 bytes
constexpr size_t kCdbCapacity = 16;
// Status of a delivered command that moved fewer bytes than its transfer length (the length
// field then holds the bytes moved): not a SCSI status, so that no caller takes it for done.
// A command whose length is an allocation length (INQUIRY, MODE SENSE) may answer short with a
// good status: the length field then holds the bytes it sent.
constexpr uint8_t kStatusShortTransfer = 0xFF;
}  // namespace spt

class StorageService {
 public:
  virtual ~StorageService() = default;
  // Bit n set when drive letter 'A' + n is present.
  virtual uint32_t LogicalDrives() = 0;
  virtual DriveType GetDriveType(char letter) = 0;
  // Opens "\\.\X:" for reading and writing, shared; kInvalidHandle when it cannot be opened.
  // "\\.\PhysicalDriveN" opens the disk of PhysicalDriveLetter(N) as a pass-through target.
  virtual Handle OpenVolume(std::string_view path) = 0;
  // The drive letter of physical drive `number`; 0 when it is none of the disks this service
  // serves. PhysicalDrive0 is the system disk and never one of them: 1, 2, … follow the disks'
  // letters in order, from the first letter the service gives a disk, so that no command sent to
  // a physical drive reaches the system disk and a drive keeps its number while its disk stays.
  virtual char PhysicalDriveLetter(uint32_t /*number*/) { return 0; }
  // Why the last OpenVolume of `letter` failed, for the operator: the node, the reason and the
  // remedy. Empty when it opened, was not tried, or the backend has nothing to add.
  virtual std::string OpenFailure(char /*letter*/) { return {}; }
  virtual bool CloseHandle(Handle handle) = 0;
  // Executes the pass-through request held in `buffer` (header at 0). `inSize` bytes of it are
  // read by the request and up to `outSize` are written back (header and data in). Returns false
  // when the request itself fails (bad handle, device gone, malformed header); the SCSI status of
  // a delivered command is left in the header.
  virtual bool ScsiPassThrough(Handle handle, uint8_t* buffer, uint32_t inSize, uint32_t outSize) = 0;
  virtual bool LockVolume(Handle handle) = 0;
  virtual bool DismountVolume(Handle handle) = 0;
  virtual bool EjectMedia(Handle handle) = 0;
  // The volume on the letter's disk, from its boot sector; none for a letter without one, or while
  // its disk is not ready.
  virtual std::optional<VolumeInformation> GetVolumeInformation(char /*letter*/) { return std::nullopt; }
  // The bytes of the volume on `letter` that the caller may still fill; none when the letter has
  // no mounted volume or the system cannot tell.
  virtual std::optional<uint64_t> FreeBytes(char /*letter*/) { return std::nullopt; }
  // Ends a lock taken with LockVolume on this handle. Backends that keep no lock answer for the
  // handle alone; one that cannot tell says no.
  virtual bool UnlockVolume(Handle /*handle*/) { return false; }
  // Forgets the letters kept for disks that are not plugged in, so that the next disks take the
  // lowest free letters in the order they are plugged; a present disk keeps its letter. False
  // when the backend keeps no letters to forget.
  virtual bool ForgetDriveLetters() { return false; }
};

StorageService& Storage();
void SetStorage(std::shared_ptr<StorageService> service);

// "\\.\X:" -> 'X' (upper case); 0 when the path is not a volume path.
char VolumeLetterFromPath(std::string_view path);
std::string VolumePath(char letter);
// "\\.\PhysicalDriveN" -> N (decimal, no sign, no leading zero but for 0 itself); none otherwise.
std::optional<uint32_t> PhysicalDriveFromPath(std::string_view path);
std::string PhysicalDrivePath(uint32_t number);
// The letter a volume or physical-drive path names on `service`; 0 for none.
char LetterOfStoragePath(StorageService& service, std::string_view path);

}  // namespace zql::platform
