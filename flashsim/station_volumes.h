// The station's operating system's view of its disks' volumes: the FAT file system it mounts on a
// LUN (at its first use after a plug, and again when the LUN shows another boot sector, as after
// a change of view), the volume's serial, the files other programs hold open, and the volume
// locks and dismounts of the storage service. One per station, shared by its services.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "flashsim/station.h"
#include "flashsim/station_fat.h"
#include "platform/volume_files.h"

namespace zql::flashsim {

class StationVolumes : public std::enable_shared_from_this<StationVolumes> {
 public:
  static std::shared_ptr<StationVolumes> Of(const std::shared_ptr<Station>& station);
  explicit StationVolumes(std::shared_ptr<Station> station);

  // The serial of the FAT volume on the letter's LUN; none when nothing mounts there.
  std::optional<uint32_t> Serial(char letter);

  // Volume locks, by the owner's handle. A lock fails while another program holds a file open on
  // the volume or another handle holds the lock; a dismount drops the mount, and fails the same
  // way unless the owner holds the lock.
  bool Lock(char letter, uint64_t owner);
  bool Unlock(char letter, uint64_t owner);
  bool Dismount(char letter, uint64_t owner);
  // A handle closed: its locks end.
  void Release(uint64_t owner);
  // Another program keeps a file of the volume open while the returned token lives.
  std::shared_ptr<void> HoldOpenFile(char letter);

  // The files of the letter's volume; nullptr with the reason when none mounts.
  std::unique_ptr<platform::VolumeFiles> OpenFiles(char letter, std::string* error);

 private:
  struct UnitKey {
    size_t disk = 0;
    uint8_t lun = 0;
    bool operator<(const UnitKey& o) const { return disk != o.disk ? disk < o.disk : lun < o.lun; }
  };
  struct Volume {
    std::optional<StationFat> fat;  // mounted
    uint64_t connection = 0;        // the plugging it was mounted under
    uint64_t lockOwner = 0;         // 0: not locked
    uint32_t heldFiles = 0;
  };
  class Files;
  class LunSectors;

  std::optional<UnitKey> UnitOf(char letter) const;
  // Mounts the unit's volume when it is not, or when the disk was re-plugged or shows another
  // boot sector since. Called under mu_.
  StationFat* Mounted(const UnitKey& unit, std::string* error);
  platform::VolumeFileResult WithVolume(char letter,
                                        const std::function<platform::VolumeFileResult(StationFat&)>& action);

  std::shared_ptr<Station> station_;
  std::mutex mu_;
  std::map<UnitKey, Volume> volumes_;
};

// The volume-files service of the station.
class StationVolumeFiles : public platform::VolumeFilesService {
 public:
  explicit StationVolumeFiles(std::shared_ptr<Station> station);
  std::unique_ptr<platform::VolumeFiles> Open(char letter, std::string* error) override;

 private:
  std::shared_ptr<StationVolumes> volumes_;
};

}  // namespace zql::flashsim
