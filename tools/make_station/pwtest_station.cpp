/*
 * Gives each produced disk its two volumes by talking to it as a host does, with command blocks
 * sent through an opened station. PreparePwtestDisks walks the disks: a PwDisk formats the view
 * shown while locked, CopyFolder fills it through the station's volume files, then the unlock
 * switches the view and a second format follows. That order is fixed, because the same sector
 * commands reach one view before the unlock and the other after it. PwtestDiskKeys must have put
 * the same password into station.ini beforehand, or the unlock fails.
 */
#include "tools/make_station/pwtest_station.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "fat/fat_format.h"
#include "flashsim/older_produced.h"
#include "flashsim/station.h"
#include "flashsim/station_volumes.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::tools {

namespace {

constexpr uint32_t kPwSector = 512;
constexpr uint8_t kPwRead10 = 0x28;
constexpr uint8_t kPwWrite10 = 0x2A;
constexpr uint8_t kPwReadCapacity = 0x25;
constexpr uint8_t kPwRequestSense = 0x03;
constexpr uint8_t kPwSenseLength = 18;
constexpr uint8_t kPwVendor = 0xFF;
constexpr uint8_t kPwSendPassword = 0x05;
// Shorter commands are sent at this length too: the array's remaining bytes are zero.
constexpr size_t kPwCdb = 12;
// The master boot record the library knows: its first entry active, no boot code from 416 on.
constexpr size_t kPwBlankCodeFirst = 416;
// One past the last byte cleared: 416 to 431 go to zero, which stays below the partition table at
// 446.
constexpr size_t kPwBlankCodeEnd = 432;
constexpr size_t kPwFirstEntry = 446;
constexpr uint8_t kPwActive = 0x80;

std::string DefaultPassword() { return platform::GetBuildValues().GetString("OemTools", "DefaultPassword"); }

class PwDisk {
 public:
  PwDisk(flashsim::Station& station, size_t index) : s_(station), i_(index) {}

  // True only when the station gave a result, the command completed and its status is good;
  // callers cannot tell these failures apart.
  bool Run(std::array<uint8_t, kPwCdb> cdb, flashsim::DataDirection d, uint8_t* data, uint32_t length) {
    const auto r = s_.Execute(i_, std::nullopt, cdb, d, data, length);
    return r && r->completed && r->status == flashsim::kStatusGood;
  }
  // REQUEST SENSE takes a pending condition off the disk so that it is not reported on the next
  // command. Its own result is ignored, since there may be nothing to clear.
  void ClearSense() {
    std::array<uint8_t, kPwSenseLength> sense{};
    Run({kPwRequestSense, 0, 0, 0, kPwSenseLength}, flashsim::DataDirection::In, sense.data(), kPwSenseLength);
  }
  // The answer holds the last sector's number, big-endian, so one is added: 0x0003FFFF means
  // 262144 sectors. Zero stands for failure, and Format refuses it.
  uint32_t Capacity() {
    ClearSense();
    std::array<uint8_t, 8> answer{};
    if (!Run({kPwReadCapacity}, flashsim::DataDirection::In, answer.data(), 8)) return 0;
    return GetBe32(answer.data()) + 1;
  }
  // The sector number goes big-endian into bytes 2-5 and the count into bytes 7-8, so `count` must
  // fit 16 bits. `data` must hold count * 512 bytes.
  bool Transfer(uint8_t op, uint32_t lba, uint32_t count, uint8_t* data) {
    std::array<uint8_t, kPwCdb> cdb{op};
    PutBe32(&cdb[2], lba);
    PutBe16(&cdb[7], static_cast<uint16_t>(count));
    return Run(cdb, op == kPwRead10 ? flashsim::DataDirection::In : flashsim::DataDirection::Out, data,
               count * kPwSector);
  }
  bool Format(std::string* why) {
    const uint32_t sectors = Capacity();
    fat::SectorAccess access;
    access.read = [this](uint32_t lba, uint32_t count, uint8_t* out) { return Transfer(kPwRead10, lba, count, out); };
    // Run has one mutable pointer for both directions, hence the cast.
    access.write = [this](uint32_t lba, uint32_t count, const uint8_t* in) {
      return Transfer(kPwWrite10, lba, count, const_cast<uint8_t*>(in));
    };
    std::array<uint8_t, kPwSector> mbr{};
    if (sectors == 0 || fat::FormatDosVolume(access, sectors, 0, {}, fat::kDosFormatWrite) != 1 ||
        !access.read(0, 1, mbr.data())) {
      *why = "the format failed";
      return false;
    }
    // The record was read back after the format, so the partition entries just made are kept and
    // only these 16 bytes and the active flag change.
    std::fill(mbr.begin() + kPwBlankCodeFirst, mbr.begin() + kPwBlankCodeEnd, uint8_t{0});
    mbr[kPwFirstEntry] = kPwActive;
    if (!access.write(0, 1, mbr.data())) {
      *why = "the master boot record was not written";
      return false;
    }
    return true;
  }
  // The password is cut or blank-padded to the fixed size before the transform. The result is kept
  // before the sense is cleared, so clearing cannot change it.
  bool Unlock(const std::string& password) {
    std::array<uint8_t, flashsim::kOlderPasswordSize> typed;
    typed.fill(' ');
    std::copy_n(password.begin(), std::min(password.size(), typed.size()), typed.begin());
    auto sent = flashsim::OlderTransformPassword(typed);
    const bool ok = Run({kPwVendor, kPwSendPassword}, flashsim::DataDirection::Out, sent.data(),
                        static_cast<uint32_t>(sent.size()));
    ClearSense();
    return ok;
  }

 private:
  flashsim::Station& s_;
  size_t i_;
};

// The folder's files and folders onto the volume, names as they are (the volume refuses one it
// cannot hold); symlinks and special files are refused.
bool CopyFolder(const std::filesystem::path& from, platform::VolumeFiles& volume, platform::VolumeFileName& at,
                std::string* why) {
  // `at` is one path shared by the whole recursion: each entry pushes its name and pops it again,
  // also on failure, so the caller gets it back unchanged.
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (const auto& e : std::filesystem::directory_iterator(from, ec)) entries.push_back(e);
  if (ec) {
    *why = from.string() + ": " + ec.message();
    return false;
  }
  // Directory order is unspecified; sorting writes the files in the same order on each run.
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    at.push_back(e.path().filename().string());
    // symlink_status does not follow a link, so a link to a plain file still ends in the refusal
    // below.
    const auto type = e.symlink_status(ec).type();
    bool ok = false;
    if (type == std::filesystem::file_type::directory) {
      const auto made = volume.MakeFolder(at);
      ok = made ? CopyFolder(e.path(), volume, at, why) : (*why = e.path().string() + ": " + made.message, false);
    } else if (type == std::filesystem::file_type::regular) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto written = in.bad() ? platform::VolumeFileError(platform::VolumeFileCode::Failed, "unreadable")
                                    : volume.Write(at, bytes);
      ok = static_cast<bool>(written);
      if (!ok) *why = e.path().string() + ": " + written.message;
    } else {
      *why = e.path().string() + ": neither a folder nor a plain file";
    }
    at.pop_back();
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string PwtestDiskKeys() {
  const std::string password = DefaultPassword();
  return FormatText("produced_password = %s\nproduced_hint = %s\n", {password, password});
}

bool PreparePwtestDisks(const std::filesystem::path& folder, const std::filesystem::path& keyFolder,
                        std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::string why;
  auto station = flashsim::Station::Open(folder, &why);
  if (!station) return fail(why);
  flashsim::StationVolumeFiles files(station);
  const std::string password = DefaultPassword();
  for (size_t i = 0; i < station->DiskCount(); ++i) {
    // The switch would refuse the writes a format needs, so such a disk keeps no volumes.
    if (station->config().disks[i].writeProtect) continue;
    const std::string name = FormatText("disk %d: ", {static_cast<int>(i + 1)});
    PwDisk disk(*station, i);
    disk.ClearSense();
    if (!disk.Format(&why)) return fail(name + "locked view: " + why);
    auto volume = files.Open(station->DriveLetter(i), &why);
    platform::VolumeFileName root;
    if (!volume) return fail(name + why);
    if (!CopyFolder(keyFolder, *volume, root, &why) || !volume->Flush()) return fail(name + "Key files: " + why);
    // The volume is flushed and closed before the unlock, while the drive still shows the view it
    // was opened on.
    volume.reset();
    if (!disk.Unlock(password)) return fail(name + "the default password does not unlock it");
    if (!disk.Format(&why)) return fail(name + "unlocked view: " + why);
  }
  return true;
}

}  // namespace zql::tools
