/*
 * Answers drive queries, volume handles and SCSI requests from the disks of one Station. Opening a
 * volume records the disk, its LUN and the current connection under a handle; later calls look
 * that entry up and either compare the connection or hand it to the station with the command.
 * Locks and dismounts go on to the station's StationVolumes object, under an owner number made
 * from this service's serial and the handle. mu_ guards the handles and free-byte values, senseMu_
 * the kept sense; neither is held while the station runs a command.
 */
#include "flashsim/station_storage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/scsi_reply.h"

namespace zql::flashsim {

namespace {

using platform::DriveType;
using platform::Handle;
using platform::kInvalidHandle;

constexpr char kFixedDisk = 'C';
constexpr char kFirstDiskLetter = 'D';
constexpr Handle kFirstHandle = 0x100;
constexpr Handle kHandleStep = 4;
constexpr uint8_t kDataInFlag = 1;
constexpr uint8_t kRequestSense = 0x03;
constexpr size_t kRequestSenseLengthByte = 4;
constexpr uint8_t kAutoSenseLength = 18;

// Bit 0 is A, so C gives 4 and D gives 8. The letter must be upper case: 'a' would shift by 32,
// more than the type allows.
uint32_t LetterBit(char letter) { return 1u << (letter - 'A'); }

// Starts at 1 so that a lock owner, which has the serial in its upper 32 bits, is not 0;
// StationVolumes takes owner 0 as unlocked.
uint64_t NextStorageSerial() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

}  // namespace

StationStorage::StationStorage(std::shared_ptr<Station> station)
    : station_(std::move(station)),
      volumes_(StationVolumes::Of(station_)),
      serial_(NextStorageSerial()),
      nextHandle_(kFirstHandle) {}

// ReplugDue runs before the plugged checks, so a change it makes already shows in the mask. One
// plugged disk with letters D and E gives 4 + 8 + 16 = 28.
uint32_t StationStorage::LogicalDrives() {
  station_->ReplugDue();
  uint32_t mask = LetterBit(kFixedDisk);
  for (size_t i = 0; i < station_->DiskCount(); ++i) {
    if (!station_->IsPlugged(i)) continue;
    for (uint8_t lun = 0; lun < station_->LunCount(i); ++lun) {
      const char letter = station_->DriveLetter(i, lun);
      if (letter != 0) mask |= LetterBit(letter);
    }
  }
  return mask;
}

DriveType StationStorage::GetDriveType(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter == kFixedDisk) return DriveType::Fixed;
  auto unit = station_->UnitAtLetter(letter);
  if (!unit || !station_->IsPlugged(unit->disk)) return DriveType::NoRootDir;
  // an older disk's vendor page may make a LUN a fixed disk
  const bool fixed = station_->config().disks[unit->disk].fixedDisk || station_->disk(unit->disk).ShowsFixed(unit->lun);
  return fixed ? DriveType::Fixed : DriveType::Removable;
}

// 1 gives D and 23 gives Z; 0 and numbers from 24 up give 0.
char StationStorage::PhysicalDriveLetter(uint32_t number) {
  constexpr uint32_t kDiskLetters = 'Z' - kFirstDiskLetter + 1;
  return number >= 1 && number <= kDiskLetters ? static_cast<char>(kFirstDiskLetter + number - 1) : 0;
}

Handle StationStorage::OpenVolume(std::string_view path) {
  char letter = platform::LetterOfStoragePath(*this, path);
  if (letter == 0) return kInvalidHandle;
  // A volume opens for reading and writing to administrators only.
  if (!station_->config().administrator) return kInvalidHandle;
  OpenVolumeEntry entry;
  // The fixed disk leaves entry.disk empty. Its handle opens and closes normally, but LiveDisk and
  // ScsiPassThrough refuse it, so it cannot be locked, ejected or sent commands.
  if (letter != kFixedDisk) {
    auto unit = station_->UnitAtLetter(letter);
    if (!unit || !station_->IsPlugged(unit->disk)) return kInvalidHandle;
    entry.disk = unit->disk;
    entry.lun = unit->lun;
    entry.connection = station_->Connection(unit->disk);
  }
  std::lock_guard lock(mu_);
  // nextHandle_ is free already, so it is taken as it stands. The loop then steps by 4 (0x100,
  // 0x104, 0x108) to the next free number, and after a wrap passes over 0 and numbers still open.
  Handle handle = nextHandle_;
  do {
    nextHandle_ += kHandleStep;
  } while (nextHandle_ == 0 || nextHandle_ == kInvalidHandle || handles_.count(nextHandle_) != 0);
  handles_[handle] = entry;
  return handle;
}

bool StationStorage::CloseHandle(Handle handle) {
  {
    std::lock_guard lock(mu_);
    if (handles_.erase(handle) == 0) return false;
  }
  // Done after mu_ is released, so the two objects' mutexes do not nest. Release goes by owner and
  // needs no letter, so it works for an unplugged disk too.
  volumes_->Release(LockOwner(handle));
  return true;
}

std::optional<StationStorage::OpenVolumeEntry> StationStorage::Lookup(Handle handle) {
  std::lock_guard lock(mu_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

std::optional<size_t> StationStorage::LiveDisk(Handle handle) {
  station_->ReplugDue();
  auto entry = Lookup(handle);
  if (!entry || !entry->disk) return std::nullopt;
  // A handle opened on connection 3 is dead once the station reports 4 for that disk, even though
  // the disk is plugged.
  if (!station_->IsPlugged(*entry->disk) || station_->Connection(*entry->disk) != entry->connection) {
    return std::nullopt;
  }
  return entry->disk;
}

// Checks the request, then runs it and writes status, sense and lengths back into the same buffer.
// True means the command got a SCSI status, which may be a failure; false means the request was
// refused or the transport gave no answer.
bool StationStorage::ScsiPassThrough(Handle handle, uint8_t* buffer, uint32_t inSize, uint32_t outSize) {
  namespace spt = platform::spt;
  auto entry = Lookup(handle);
  // the fixed disk is not one of ours: it takes no commands
  if (!entry || !entry->disk || buffer == nullptr) return false;
  if (inSize < spt::kHeaderSize || outSize < spt::kHeaderSize) return false;
  if (GetLe16(buffer + spt::kLength) != spt::kHeaderSize) return false;
  uint8_t cdbLength = buffer[spt::kCdbLength];
  if (cdbLength == 0 || cdbLength > spt::kCdbCapacity) return false;
  bool dataIn = buffer[spt::kDataIn] == kDataInFlag;
  uint32_t length = GetLe32(buffer + spt::kTransferLength);
  // Held in 64 bits so that offset + length cannot wrap: 0xFFFFFFF0 + 0x20 must fail the limit
  // check, not come out as 0x10.
  uint64_t offset = GetLe32(buffer + spt::kDataOffset);
  uint32_t timeoutSeconds = GetLe32(buffer + spt::kTimeOut);
  DataDirection direction = DataDirection::None;
  if (length != 0) {
    direction = dataIn ? DataDirection::In : DataDirection::Out;
    uint64_t limit = dataIn ? outSize : inSize;
    if (offset < spt::kHeaderSize || offset + length > limit) return false;
  }
  const size_t disk = *entry->disk;
  if (buffer[spt::kCdb] == kRequestSense && direction == DataDirection::In) {
    std::vector<uint8_t> kept = TakeKeptSense(disk, entry->connection);
    if (!kept.empty()) {
      // The transport fetched this sense already, which cleared it in the device: asking the
      // device again would read "no sense".
      uint8_t* data = buffer + offset;
      // A request for 252 bytes with 18 kept gets those 18 and 234 zeros; a request for 8 gets the
      // first 8. The kept sense is used up either way.
      std::fill_n(data, length, uint8_t{0});
      std::copy_n(kept.begin(), std::min<size_t>(kept.size(), length), data);
      buffer[spt::kScsiStatus] = kStatusGood;
      PutSense(buffer, outSize, {});
      return true;
    }
  }
  auto result = station_->Execute(disk, entry->connection, std::span<const uint8_t>(buffer + spt::kCdb, cdbLength),
                                  direction, length != 0 ? buffer + offset : nullptr, length, entry->lun);
  if (!result) return false;
  if (!result->completed) {
    // A command that does not complete costs the caller its whole timeout. The cap of 4294967
    // seconds keeps the product within 32 bits.
    platform::GetClock().SleepMs(std::min<uint32_t>(timeoutSeconds, UINT32_MAX / 1000) * 1000);
    return false;
  }
  std::vector<uint8_t> sense;
  if (result->status == kStatusCheckCondition) {
    // A USB disk's transport asks for the sense of every failed command before it reports the
    // failure, whatever room the caller gave for it, and that read clears a unit attention in
    // the device: a host retrying after a reset finds the disk ready.
    std::array<uint8_t, kAutoSenseLength> fetched{};
    std::array<uint8_t, 6> cdb{kRequestSense, 0, 0, 0, 0, 0};
    cdb[kRequestSenseLengthByte] = kAutoSenseLength;
    auto asked = station_->Execute(disk, entry->connection, cdb, DataDirection::In, fetched.data(), kAutoSenseLength,
                                   entry->lun);
    if (asked && asked->completed && asked->status == kStatusGood) sense.assign(fetched.begin(), fetched.end());
  }
  uint8_t status = result->status;
  // With 512 bytes asked and a residue of 500 the length field becomes 12. A residue above the
  // length counts as the length, so the subtraction stops at 0.
  if (result->residue != 0 && direction == DataDirection::In) {
    // As a USB disk's transport reports it: the length field holds the bytes that came. Only a
    // command whose length is an allocation length may come back short and still be done.
    PutLe32(buffer + spt::kTransferLength, length - std::min(result->residue, length));
    if (status == kStatusGood && !spt::ReplyMayBeShort(buffer[spt::kCdb])) status = spt::kStatusShortTransfer;
  }
  buffer[spt::kScsiStatus] = status;
  // PutSense must come first: it reads the vector that KeepSense then moves away. An empty vector
  // is kept too, so sense from an earlier command cannot answer a later REQUEST SENSE.
  PutSense(buffer, outSize, sense);
  KeepSense(disk, entry->connection, std::move(sense));
  return true;
}

// One slot serves a disk, shared by its LUNs and by this service's handles. Taking the bytes
// leaves an empty vector, so sense is handed out once.
std::vector<uint8_t> StationStorage::TakeKeptSense(size_t disk, uint64_t connection) {
  std::lock_guard lock(senseMu_);
  auto it = keptSense_.find(disk);
  if (it == keptSense_.end() || it->second.connection != connection) return {};
  return std::exchange(it->second.bytes, {});
}

void StationStorage::KeepSense(size_t disk, uint64_t connection, std::vector<uint8_t> sense) {
  std::lock_guard lock(senseMu_);
  keptSense_[disk] = KeptSense{connection, std::move(sense)};
}

// Sense data goes back only where the header asks for it and its room lies inside the bytes
// written back; the length field then says how much came.
void StationStorage::PutSense(uint8_t* buffer, uint32_t outSize, std::span<const uint8_t> sense) {
  namespace spt = platform::spt;
  const uint8_t asked = buffer[spt::kSenseLength];
  if (asked == 0) return;
  const uint32_t offset = GetLe32(buffer + spt::kSenseOffset);
  size_t length = std::min<size_t>(asked, sense.size());
  // Sense room outside the returned bytes does not fail the request: the sense is left out and its
  // length is written as 0.
  if (offset < spt::kHeaderSize || uint64_t{offset} + length > outSize) length = 0;
  std::copy_n(sense.begin(), length, buffer + offset);
  buffer[spt::kSenseLength] = static_cast<uint8_t>(length);
}

std::optional<platform::VolumeInformation> StationStorage::GetVolumeInformation(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  station_->ReplugDue();
  const auto unit = station_->UnitAtLetter(letter);
  if (!unit || !station_->IsPlugged(unit->disk)) return std::nullopt;
  const uint64_t connection = station_->Connection(unit->disk);
  const std::array<uint8_t, 6> ready{};
  const auto answer = station_->Execute(unit->disk, connection, ready, DataDirection::None, nullptr, 0, unit->lun);
  if (!answer || !answer->completed || answer->status != kStatusGood) return std::nullopt;
  return platform::ReadVolumeInformation([&](uint32_t lba, std::span<uint8_t, platform::kBootSectorBytes> out) {
    constexpr uint8_t kRead10 = 0x28;
    std::array<uint8_t, 10> cdb{kRead10};
    // Reads one sector per call, with big-endian fields: LBA 2048 becomes 00 00 08 00 at byte 2.
    // The connection taken above goes with each read, so the reads are tied to one plugging.
    PutBe32(&cdb[2], lba);
    PutBe16(&cdb[7], 1);
    const auto read = station_->Execute(unit->disk, connection, cdb, DataDirection::In, out.data(),
                                        static_cast<uint32_t>(out.size()), unit->lun);
    return read && read->completed && read->status == kStatusGood;
  });
}

char StationStorage::LiveLetter(Handle handle) {
  auto disk = LiveDisk(handle);
  auto entry = Lookup(handle);
  return disk && entry ? station_->DriveLetter(*disk, entry->lun) : 0;
}

// Like unlock and dismount, finds the letter anew on each call, so a handle whose disk was
// replugged fails before StationVolumes is asked.
bool StationStorage::LockVolume(Handle handle) {
  const char letter = LiveLetter(handle);
  return letter != 0 && volumes_->Lock(letter, LockOwner(handle));
}

bool StationStorage::UnlockVolume(Handle handle) {
  const char letter = LiveLetter(handle);
  return letter != 0 && volumes_->Unlock(letter, LockOwner(handle));
}

bool StationStorage::DismountVolume(Handle handle) {
  const char letter = LiveLetter(handle);
  return letter != 0 && volumes_->Dismount(letter, LockOwner(handle));
}

std::optional<uint64_t> StationStorage::FreeBytes(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (GetDriveType(letter) != DriveType::Removable) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = freeBytes_.find(letter);
  return it == freeBytes_.end() ? 0 : it->second;
}

// The value belongs to the letter, not to the disk: it stays when another disk takes the letter,
// and may be set before one has it.
void StationStorage::SetFreeBytes(char letter, uint64_t bytes) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  std::lock_guard lock(mu_);
  freeBytes_[letter] = bytes;
}

// Unplugs the whole disk, not just the handle's LUN. The handle stays in handles_ until
// CloseHandle.
bool StationStorage::EjectMedia(Handle handle) {
  auto disk = LiveDisk(handle);
  if (!disk) return false;
  station_->Unplug(*disk);
  return true;
}

bool StationStorage::ForgetDriveLetters() {
  station_->ForgetLetters();
  return true;
}

}  // namespace zql::flashsim
