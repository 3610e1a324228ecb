// The storage service of an emulated station: drive letters, volume handles and the SCSI
// pass-through request, served by the station's disks.
//
// Letters: A and B absent, C a fixed disk, every plugged disk its own removable letter from D
// on (a second LUN one more). Handles are never 0 or 0xFFFFFFFF. The station models no exclusive holds, so
// both open modes of the storage service open its disks alike. Volume locks and dismounts act on
// the station's own file system of the LUN (StationVolumes): a file another program holds open
// there makes them fail; a handle's lock ends when it is closed.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "flashsim/station.h"
#include "flashsim/station_volumes.h"
#include "platform/storage.h"

namespace zql::flashsim {

class StationStorage : public platform::StorageService {
 public:
  explicit StationStorage(std::shared_ptr<Station> station);

  uint32_t LogicalDrives() override;
  platform::DriveType GetDriveType(char letter) override;
  platform::Handle OpenVolume(std::string_view path) override;
  // PhysicalDrive1 is letter D (the first disk's), 2 is E, and so on, a second LUN's letter
  // included; PhysicalDrive0 is the fixed disk C and none of the station's.
  char PhysicalDriveLetter(uint32_t number) override;
  bool CloseHandle(platform::Handle handle) override;
  bool ScsiPassThrough(platform::Handle handle, uint8_t* buffer, uint32_t inSize, uint32_t outSize) override;
  bool LockVolume(platform::Handle handle) override;
  bool DismountVolume(platform::Handle handle) override;
  bool EjectMedia(platform::Handle handle) override;
  // Read through the letter's LUN as a host reads it: none while the unit is not ready (no
  // medium, locked, a unit attention pending).
  std::optional<platform::VolumeInformation> GetVolumeInformation(char letter) override;
  // The station models no file systems: a disk's letter has 0 bytes free unless a test set a
  // value for it; a letter without a disk has no volume.
  std::optional<uint64_t> FreeBytes(char letter) override;
  void SetFreeBytes(char letter, uint64_t bytes);
  bool UnlockVolume(platform::Handle handle) override;
  // The station's letters of unplugged disks (Station::ForgetLetters).
  bool ForgetDriveLetters() override;

 private:
  struct OpenVolumeEntry {
    std::optional<size_t> disk;  // none: the fixed disk C
    uint8_t lun = 0;
    uint64_t connection = 0;
  };
  std::optional<OpenVolumeEntry> Lookup(platform::Handle handle);
  // The disk behind a handle while it is still the connection the handle was opened on.
  std::optional<size_t> LiveDisk(platform::Handle handle);
  // The letter of a live handle's LUN; 0 for none.
  char LiveLetter(platform::Handle handle);
  // The station-wide owner of a lock taken through `handle` of this service.
  uint64_t LockOwner(platform::Handle handle) const { return (serial_ << 32) | handle; }

  static void PutSense(uint8_t* buffer, uint32_t outSize, std::span<const uint8_t> sense);
  std::vector<uint8_t> TakeKeptSense(size_t disk, uint64_t connection);
  void KeepSense(size_t disk, uint64_t connection, std::vector<uint8_t> sense);

  // The sense the transport fetched after a disk's last command, until the host asks for it.
  struct KeptSense {
    uint64_t connection = 0;
    std::vector<uint8_t> bytes;
  };

  std::shared_ptr<Station> station_;
  std::shared_ptr<StationVolumes> volumes_;
  uint64_t serial_;  // tells this service's handles from another's on the same station
  std::mutex senseMu_;
  std::map<size_t, KeptSense> keptSense_;
  std::mutex mu_;
  std::map<platform::Handle, OpenVolumeEntry> handles_;
  std::map<char, uint64_t> freeBytes_;
  platform::Handle nextHandle_;
};

}  // namespace zql::flashsim
