/*
 * Gives file access to the FAT volumes on a station's LUNs and keeps their locks and open-file
 * holds. Per disk and LUN it stores the mounted FAT, its connection, a lock owner and a count of
 * held files, guarded by mu_. A file call turns a letter into a unit, brings the mount up to date
 * and then works on a freshly read FAT, whose sectors travel as READ(10) and WRITE(10) commands
 * through LunSectors. A changed connection number makes Mounted, Lock and HoldOpenFile drop the
 * holds of the old plugging.
 */
#include "flashsim/station_volumes.h"

#include "flashsim/scsi.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

using platform::VolumeFileCode;
using platform::VolumeFileError;
using platform::VolumeFileResult;

constexpr uint8_t kVolumeRead10 = 0x28;
constexpr uint8_t kVolumeWrite10 = 0x2A;
constexpr size_t kRw10CdbSize = 10;
constexpr size_t kRw10Lba = 2;
constexpr size_t kRw10Count = 7;
// One command moves at most this many sectors, as the host's block layer splits its requests.
constexpr uint32_t kVolumeSectorsPerCommand = 128;

std::mutex g_volumesMu;
// Weak pointers, so the registry keeps nothing alive. A live StationVolumes owns its Station, so
// the address used as key cannot pass to another station meanwhile.
std::map<const Station*, std::weak_ptr<StationVolumes>> g_volumesByStation;

char UpperLetter(char letter) { return (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter; }

}  // namespace

// The LUN's LBA space through the disk's controller, on the plugging the volume was mounted under.
class StationVolumes::LunSectors : public FatSectors {
 public:
  LunSectors(Station& station, size_t disk, uint8_t lun, uint64_t connection)
      : station_(station), disk_(disk), lun_(lun), connection_(connection) {}
  bool Read(uint64_t lba, std::span<uint8_t> data) override { return Move(lba, data.data(), data.size(), true); }
  bool Write(uint64_t lba, std::span<const uint8_t> data) override {
    return Move(lba, const_cast<uint8_t*>(data.data()), data.size(), false);
  }

 private:
  // 300 sectors go as 128, 128 and 44. The first failed command ends the move, and chunks written
  // before it stay on the disk. Bytes short of a full sector are not moved.
  bool Move(uint64_t lba, uint8_t* data, size_t bytes, bool in) {
    const uint64_t count = bytes / station_fat::kSectorSize;
    for (uint64_t done = 0; done < count;) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kVolumeSectorsPerCommand, count - done));
      // Keeps the end of the chunk within 32 bits, the width of the LBA field, so the cast below
      // loses nothing.
      if (lba + done + n > 0xFFFFFFFFull) return false;
      uint8_t cdb[kRw10CdbSize] = {};
      cdb[0] = in ? kVolumeRead10 : kVolumeWrite10;
      PutBe32(&cdb[kRw10Lba], static_cast<uint32_t>(lba + done));
      PutBe16(&cdb[kRw10Count], static_cast<uint16_t>(n));
      auto result = station_.Execute(disk_, connection_, cdb, in ? DataDirection::In : DataDirection::Out,
                                     data + done * station_fat::kSectorSize, n * station_fat::kSectorSize, lun_);
      if (!result || !result->completed || result->status != kStatusGood) return false;
      done += n;
    }
    return true;
  }

  Station& station_;
  size_t disk_;
  uint8_t lun_;
  uint64_t connection_;
};

// One opened volume of the service: every call finds the volume mounted again when it has to.
class StationVolumes::Files : public platform::VolumeFiles {
 public:
  // Keeps the letter rather than the unit, so after a replug the next call works on the disk that
  // has the letter then.
  Files(std::shared_ptr<StationVolumes> volumes, char letter) : volumes_(std::move(volumes)), letter_(letter) {}

 protected:
  VolumeFileResult DoList(const platform::VolumeFileName& folder, std::vector<platform::VolumeFileEntry>* e) override {
    return volumes_->WithVolume(letter_, [&](StationFat& fat) { return fat.List(folder, e); });
  }
  VolumeFileResult DoSize(const platform::VolumeFileName& file, uint64_t* size) override {
    // Finding a size costs a full read of the file; on failure *size is left alone.
    std::vector<uint8_t> data;
    auto r = DoRead(file, &data);
    if (r) *size = data.size();
    return r;
  }
  VolumeFileResult DoRead(const platform::VolumeFileName& file, std::vector<uint8_t>* data) override {
    return volumes_->WithVolume(letter_, [&](StationFat& fat) { return fat.Read(file, data); });
  }
  VolumeFileResult DoWrite(const platform::VolumeFileName& file, std::span<const uint8_t> data) override {
    return volumes_->WithVolume(letter_, [&](StationFat& fat) { return fat.Write(file, data); });
  }
  VolumeFileResult DoMakeFolder(const platform::VolumeFileName& folder) override {
    return volumes_->WithVolume(letter_, [&](StationFat& fat) { return fat.MakeFolder(folder); });
  }
  VolumeFileResult DoRemove(const platform::VolumeFileName& name) override {
    return volumes_->WithVolume(letter_, [&](StationFat& fat) { return fat.Remove(name); });
  }
  VolumeFileResult DoSetHidden(const platform::VolumeFileName& name, bool hidden) override {
    return volumes_->WithVolume(letter_, [&](StationFat& fat) { return fat.SetHidden(name, hidden); });
  }
  // Every write goes to the disk at once: nothing waits.
  VolumeFileResult DoFlush() override {
    // Still passes through WithVolume, so a flush fails for a missing, locked or unmountable
    // volume.
    return volumes_->WithVolume(letter_, [](StationFat&) { return VolumeFileResult{}; });
  }

 private:
  std::shared_ptr<StationVolumes> volumes_;
  char letter_;
};

std::shared_ptr<StationVolumes> StationVolumes::Of(const std::shared_ptr<Station>& station) {
  std::lock_guard lock(g_volumesMu);
  for (auto it = g_volumesByStation.begin(); it != g_volumesByStation.end();) {
    it = it->second.expired() ? g_volumesByStation.erase(it) : std::next(it);
  }
  auto& slot = g_volumesByStation[station.get()];
  auto volumes = slot.lock();
  if (!volumes) {
    // Must be owned by a shared_ptr, because HoldOpenFile and OpenFiles make pointers from the
    // object itself.
    volumes = std::make_shared<StationVolumes>(station);
    slot = volumes;
  }
  return volumes;
}

StationVolumes::StationVolumes(std::shared_ptr<Station> station) : station_(std::move(station)) {}

// State is filed by disk and LUN without the connection, so an entry outlives an unplug; code that
// uses it has to compare the connection.
std::optional<StationVolumes::UnitKey> StationVolumes::UnitOf(char letter) const {
  auto unit = station_->UnitAtLetter(UpperLetter(letter));
  if (!unit || !station_->IsPlugged(unit->disk)) return std::nullopt;
  return UnitKey{unit->disk, unit->lun};
}

// Call with mu_ held. The pointer leads into volumes_ and holds until the mount is reset. A unit
// seen for the first time gets its entry here.
StationFat* StationVolumes::Mounted(const UnitKey& unit, std::string* error) {
  Volume& volume = volumes_[unit];
  const uint64_t connection = station_->Connection(unit.disk);
  LunSectors sectors(*station_, unit.disk, unit.lun, connection);
  if (volume.fat && volume.connection == connection) {
    // Another boot sector where the mounted one was: the LUN shows another volume now.
    std::vector<uint8_t> boot(station_fat::kSectorSize);
    if (sectors.Read(volume.fat->VolumeStart(), boot) && boot == volume.fat->BootSector()) {
      return &*volume.fat;
    }
  }
  volume.fat.reset();
  // A new plugging ends what other programs held on the old one.
  if (volume.connection != connection) volume.heldFiles = 0;
  volume.connection = connection;
  // Mounted in a local first: on failure the entry stays without a mount, and the next call tries
  // again.
  StationFat fat;
  if (!fat.Mount(sectors, error)) return nullptr;
  volume.fat = std::move(fat);
  return &*volume.fat;
}

std::optional<uint32_t> StationVolumes::Serial(char letter) {
  std::lock_guard lock(mu_);
  auto unit = UnitOf(letter);
  if (!unit) return std::nullopt;
  std::string error;
  StationFat* fat = Mounted(*unit, &error);
  if (!fat) return std::nullopt;
  return fat->Serial();
}

// mu_ is held while the action runs, so file calls on one station take turns. The action must not
// keep the StationFat, which ends with this call.
VolumeFileResult StationVolumes::WithVolume(char letter, const std::function<VolumeFileResult(StationFat&)>& action) {
  std::lock_guard lock(mu_);
  auto unit = UnitOf(letter);
  if (!unit) return VolumeFileError(VolumeFileCode::NoVolume, FormatText("%c: no disk", {letter}));
  // File calls carry no owner, so a lock shuts out its own holder as well.
  if (volumes_[*unit].lockOwner != 0) {
    return VolumeFileError(VolumeFileCode::Failed, FormatText("%c: the volume is locked", {letter}));
  }
  std::string error;
  StationFat* fat = Mounted(*unit, &error);
  if (!fat) return VolumeFileError(VolumeFileCode::NoVolume, FormatText("%c: %s", {letter, error}));
  // The sectors it works through belong to this call's plugging.
  LunSectors sectors(*station_, unit->disk, unit->lun, volumes_[*unit].connection);
  // Its FAT is read again: the tools write to the disk behind the file system's back.
  StationFat working;
  if (!working.Mount(sectors, &error)) {
    volumes_[*unit].fat.reset();
    return VolumeFileError(VolumeFileCode::NoVolume, FormatText("%c: %s", {letter, error}));
  }
  return action(working);
}

bool StationVolumes::Lock(char letter, uint64_t owner) {
  std::lock_guard lock(mu_);
  auto unit = UnitOf(letter);
  if (!unit) return false;
  Volume& volume = volumes_[*unit];
  if (volume.connection != station_->Connection(unit->disk)) {
    volume = Volume{};
    volume.connection = station_->Connection(unit->disk);
  }
  // If owner 5 holds the lock it may lock again, without a count, so one unlock ends it; owner 7
  // gets false. A held file refuses both.
  if (volume.heldFiles != 0 || (volume.lockOwner != 0 && volume.lockOwner != owner)) return false;
  volume.lockOwner = owner;
  return true;
}

bool StationVolumes::Unlock(char letter, uint64_t owner) {
  std::lock_guard lock(mu_);
  auto unit = UnitOf(letter);
  if (!unit) return false;
  Volume& volume = volumes_[*unit];
  if (volume.lockOwner != owner) return false;
  volume.lockOwner = 0;
  return true;
}

bool StationVolumes::Dismount(char letter, uint64_t owner) {
  std::lock_guard lock(mu_);
  auto unit = UnitOf(letter);
  if (!unit) return false;
  Volume& volume = volumes_[*unit];
  // The lock holder gets through in any case, others only with no lock and no held file. The lock
  // itself stays, and a later file call mounts the volume again.
  if (volume.lockOwner != owner && (volume.heldFiles != 0 || volume.lockOwner != 0)) return false;
  volume.fat.reset();
  return true;
}

void StationVolumes::Release(uint64_t owner) {
  std::lock_guard lock(mu_);
  for (auto& [unit, volume] : volumes_) {
    if (volume.lockOwner == owner) volume.lockOwner = 0;
  }
}

// The count falls when the last copy of the returned pointer goes, since a shared_ptr runs its
// deleter even for a null pointer. get() is null for a good hold too; use_count tells it from a
// failure.
std::shared_ptr<void> StationVolumes::HoldOpenFile(char letter) {
  std::lock_guard lock(mu_);
  auto unit = UnitOf(letter);
  if (!unit) return nullptr;
  Volume& volume = volumes_[*unit];
  const uint64_t connection = station_->Connection(unit->disk);
  if (volume.connection != connection) {
    volume = Volume{};
    volume.connection = connection;
  }
  ++volume.heldFiles;
  std::weak_ptr<StationVolumes> self = weak_from_this();
  const UnitKey key = *unit;
  return std::shared_ptr<void>(nullptr, [self, key, connection](void*) {
    auto volumes = self.lock();
    if (!volumes) return;
    std::lock_guard relock(volumes->mu_);
    Volume& v = volumes->volumes_[key];
    // A hold taken on connection 3 must not lower the count begun on connection 4.
    if (v.connection == connection && v.heldFiles > 0) --v.heldFiles;
  });
}

// Mounts here to report an error early; later file calls check the mount for themselves. A lock
// does not stop the opening, but the file calls after it fail. `error` may be null.
std::unique_ptr<platform::VolumeFiles> StationVolumes::OpenFiles(char letter, std::string* error) {
  std::lock_guard lock(mu_);
  auto unit = UnitOf(letter);
  std::string why;
  if (!unit) {
    why = FormatText("%c: no disk has this letter", {letter});
  } else if (!Mounted(*unit, &why)) {
    why = FormatText("%c: no FAT volume mounts: %s", {letter, why});
  } else {
    return std::make_unique<Files>(shared_from_this(), UpperLetter(letter));
  }
  if (error) *error = why;
  return nullptr;
}

// Of gives the same object that StationStorage uses for this station, so a lock taken through a
// volume handle stops files opened here.
StationVolumeFiles::StationVolumeFiles(std::shared_ptr<Station> station) : volumes_(StationVolumes::Of(station)) {}

std::unique_ptr<platform::VolumeFiles> StationVolumeFiles::Open(char letter, std::string* error) {
  return volumes_->OpenFiles(letter, error);
}

}  // namespace zql::flashsim
