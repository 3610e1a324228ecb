// Stations of firmware-5 disks as the production line leaves them for the tester: produced by the
// emulator with a password and hint of the case's own, a FAT volume on the view a locked disk
// shows (with the Key files on it) and one on the view it shows unlocked. The disks are written
// through the station's own commands and volumes, not through the library under test.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZqlHlpDr/helper_driver.h"
#include "fat/fat_format.h"
#include "flashsim/older_produced.h"
#include "flashsim/station_aspi.h"
#include "flashsim/station_services.h"
#include "flashsim/station_storage.h"
#include "flashsim/station_volumes.h"
#include "flashsim/station_vwin32.h"
#include "flashsim/tests/station_fixture.h"
#include "oemtools/pwtest/dev_api.h"
#include "platform/aspi.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "platform/driver_services.h"
#include "platform/storage.h"
#include "platform/volume_files.h"
#include "platform/vwin32.h"
#include "zqllib/device_library.h"
#include "zqllib/profile.h"

namespace zql::pwtest::testing {

using flashsim::testing::Cdb;
using flashsim::testing::Rw10;
using flashsim::testing::TempFolder;
using flashsim::testing::WriteFile;

constexpr const char* kDefaultPassword = "4727";
constexpr uint32_t kSector = 512;
constexpr size_t kSerialAt = 39;  // the FAT12/16 boot sector's volume serial
// The storage service's classes the library tells apart (platform::GetWindowsClass).
constexpr int kClassNt6 = 5;
constexpr int kClass98 = 1;

// A host tree: relative path → contents.
using Tree = std::map<std::string, std::string>;

inline void WriteTree(const std::filesystem::path& root, const Tree& tree) {
  std::filesystem::create_directories(root);
  for (const auto& [name, text] : tree) {
    const auto path = root / name;
    std::filesystem::create_directories(path.parent_path());
    WriteFile(path, text);
  }
}

inline const Tree& KeyTree() {
  static const Tree tree{{"KEY1.TXT", "line key 0001\r\n"}, {"KEYS/K2.BIN", std::string(700, 'k')}};
  return tree;
}

inline std::string Filler(size_t size, char salt) {
  std::string s(size, ' ');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(salt)) % 26);
  return s;
}

// A.TXT first (so that its clusters lead the data area), a folder after it.
inline const Tree& DirTree() {
  static const Tree tree{{"A.TXT", Filler(20000, 'a')}, {"SUB/B.BIN", Filler(3000, 'b')}, {"SUB/DEEP/C.TXT", "c"}};
  return tree;
}

struct DiskSpec {
  std::string chip = "0x05";
  std::string password = kDefaultPassword;  // what the disk is produced with
  std::string hint = kDefaultPassword;
  bool keyFiles = true;              // the Key tree on the locked view
  bool keyDiffers = false;           // ... with one byte of a file changed
  bool sameSerialAsPrevious = false; // the locked view's volume serial of the disk before it
  std::string extra;                 // station keys for the tester's run (faults)
  bool flipInDirData = false;        // read_flip in A.TXT's data on the unlocked view
};

class PwTestStation : public flashsim::testing::StationTest {
 protected:
  void TearDown() override {
    while (DevApiOpenCount() > 0) DevApiClose();
    while (zqllib::CloseDeviceLibrary() != 0) {
    }
    zqllib::UnloadAspi();
    zqllib::SetProfile(zqllib::kPasswordToolProfile);
    Uninstall();
    platform::ReloadBuildValues();
  }

  std::string DiskSection(size_t n, const DiskSpec& d, bool withExtra) const {
    std::string s = "\n[disk" + std::to_string(n) + "]\nchip = " + d.chip + "\nflash_id = 98 E6\nproduced = on\n";
    s += "hub_port = 1-1." + std::to_string(n) + "\n";
    if (withExtra && !d.extra.empty()) s += d.extra + "\n";
    if (withExtra && flips_.count(n - 1)) s += "read_flip = " + flips_.at(n - 1) + "\n";
    return s;
  }

  std::string Ini(const std::vector<DiskSpec>& disks, size_t upTo, bool withExtra) const {
    std::string ini = "[station]\nseed = 7\n[hub1]\nport = 1-1\nports = 8\n";
    for (size_t i = 0; i < upTo; ++i) ini += DiskSection(i + 1, disks[i], withExtra);
    return ini;
  }

  // A copy of the build values with the production line's password and hint of one disk.
  std::filesystem::path ValuesWith(const std::string& password, const std::string& hint) {
    std::ifstream in(platform::BuildValuesPath(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string out, line;
    std::istringstream lines(all.str());
    while (std::getline(lines, line)) {
      if (line.rfind("SecurePassword=", 0) == 0) line = "SecurePassword=" + password;
      if (line.rfind("SecureHint=", 0) == 0) line = "SecureHint=" + hint;
      out += line + "\n";
    }
    const auto path = values_.path() / ("values-" + std::to_string(valuesMade_++) + ".ini");
    WriteFile(path, out);
    return path;
  }

  static std::optional<flashsim::ScsiResult> Run(flashsim::Station& s, size_t i, const std::vector<uint8_t>& cdb,
                                                 flashsim::DataDirection d, uint8_t* data, uint32_t length) {
    return s.Execute(i, std::nullopt, cdb, d, data, length);
  }
  static bool Good(const std::optional<flashsim::ScsiResult>& r) {
    return r && r->completed && r->status == flashsim::kStatusGood;
  }
  static void ClearSense(flashsim::Station& s, size_t i) {
    uint8_t sense[18];
    Run(s, i, Cdb({0x03, 0, 0, 0, 18}), flashsim::DataDirection::In, sense, sizeof sense);
  }
  static uint32_t Capacity(flashsim::Station& s, size_t i) {
    ClearSense(s, i);
    uint8_t answer[8] = {};
    if (!Good(Run(s, i, Cdb({0x25}), flashsim::DataDirection::In, answer, sizeof answer))) return 0;
    return GetBe32(answer) + 1;
  }
  static fat::SectorAccess Access(flashsim::Station& s, size_t i) {
    fat::SectorAccess a;
    a.read = [&s, i](uint32_t lba, uint32_t count, uint8_t* out) {
      return Good(Run(s, i, Rw10(0x28, lba, static_cast<uint16_t>(count)), flashsim::DataDirection::In, out,
                      count * kSector));
    };
    a.write = [&s, i](uint32_t lba, uint32_t count, const uint8_t* data) {
      return Good(Run(s, i, Rw10(0x2A, lba, static_cast<uint16_t>(count)), flashsim::DataDirection::Out,
                      const_cast<uint8_t*>(data), count * kSector));
    };
    return a;
  }
  // The boot sector's LBA: the first partition of the master boot record the format wrote.
  static uint32_t BootLba(flashsim::Station& s, size_t i) {
    std::array<uint8_t, kSector> mbr{};
    EXPECT_TRUE(Access(s, i).read(0, 1, mbr.data()));
    return GetLe32(&mbr[0x1C6]);
  }
  // The first sector of the data area (cluster 2) of the view the disk shows now.
  static uint32_t DataStart(flashsim::Station& s, size_t i) {
    const uint32_t boot = BootLba(s, i);
    std::array<uint8_t, kSector> b{};
    EXPECT_TRUE(Access(s, i).read(boot, 1, b.data()));
    const uint32_t reserved = GetLe16(&b[14]), fats = b[16], rootEntries = GetLe16(&b[17]), perFat = GetLe16(&b[22]);
    return boot + reserved + fats * perFat + rootEntries * 32 / kSector;
  }
  static void Format(flashsim::Station& s, size_t i) {
    const uint32_t sectors = Capacity(s, i);
    ASSERT_GT(sectors, 0u);
    ASSERT_EQ(fat::FormatDosVolume(Access(s, i), sectors, 0, {}, fat::kDosFormatWrite), 1);
    // The master boot record as the older family's line leaves it, which is how the library
    // knows one: the first entry active, no boot code from byte 416 on.
    std::array<uint8_t, kSector> mbr{};
    ASSERT_TRUE(Access(s, i).read(0, 1, mbr.data()));
    std::fill(mbr.begin() + 416, mbr.begin() + 432, uint8_t{0});
    mbr[446] = 0x80;
    ASSERT_TRUE(Access(s, i).write(0, 1, mbr.data()));
  }
  static void PutFiles(const std::shared_ptr<flashsim::Station>& s, size_t i, const Tree& tree, bool changeOneByte) {
    flashsim::StationVolumeFiles service(s);
    std::string why;
    auto volume = service.Open(s->DriveLetter(i), &why);
    ASSERT_TRUE(volume) << why;
    for (const auto& [name, text] : tree) {
      platform::VolumeFileName chain;
      std::stringstream parts(name);
      for (std::string part; std::getline(parts, part, '/');) chain.push_back(part);
      for (size_t k = 1; k < chain.size(); ++k) {
        const platform::VolumeFileName folder(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(k));
        std::vector<platform::VolumeFileEntry> inside;
        if (!volume->List(folder, &inside)) {
          ASSERT_TRUE(volume->MakeFolder(folder));
        }
      }
      std::string bytes = text;
      if (changeOneByte && &text == &tree.begin()->second) bytes[0] ^= 0x20;
      ASSERT_TRUE(volume->Write(chain, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                                 bytes.size())));
    }
    ASSERT_TRUE(volume->Flush());
  }
  static void Unlock(flashsim::Station& s, size_t i, const std::string& password) {
    std::array<uint8_t, flashsim::kOlderPasswordSize> typed;
    typed.fill(' ');
    std::copy(password.begin(), password.end(), typed.begin());
    auto sent = flashsim::OlderTransformPassword(typed);
    ASSERT_TRUE(Good(Run(s, i, Cdb({0xFF, 0x05, 0, 0}), flashsim::DataDirection::Out, sent.data(),
                         static_cast<uint32_t>(sent.size()))));
    ClearSense(s, i);
  }

  // Produces the disks (each with its own password and hint), writes their volumes and leaves
  // the station folder with the case's faults in station.ini.
  void Prepare(const std::vector<DiskSpec>& disks) {
    for (size_t k = 0; k < disks.size(); ++k) {
      platform::ReloadBuildValues(ValuesWith(disks[k].password, disks[k].hint));
      WriteFile(folder_.path() / "station.ini", Ini(disks, k + 1, false));
      ASSERT_TRUE(Reopen());
    }
    platform::ReloadBuildValues();
    if (disks.empty()) WriteFile(folder_.path() / "station.ini", Ini(disks, 0, false));
    auto station = Reopen();
    ASSERT_TRUE(station);
    std::array<uint8_t, 4> lockedSerial{};
    for (size_t i = 0; i < disks.size(); ++i) {
      SCOPED_TRACE("disk " + std::to_string(i + 1));
      const DiskSpec& d = disks[i];
      ClearSense(*station, i);
      Format(*station, i);
      {
        // The locked view's serial: the one before it's (read before that disk was unlocked), or
        // the format's own.
        const uint32_t bootAt = BootLba(*station, i);
        std::array<uint8_t, kSector> boot{};
        ASSERT_TRUE(Access(*station, i).read(bootAt, 1, boot.data()));
        if (d.sameSerialAsPrevious && i > 0) {
          std::copy(lockedSerial.begin(), lockedSerial.end(), boot.begin() + kSerialAt);
          ASSERT_TRUE(Access(*station, i).write(bootAt, 1, boot.data()));
        }
        std::copy_n(boot.begin() + kSerialAt, lockedSerial.size(), lockedSerial.begin());
      }
      if (d.keyFiles) PutFiles(station, i, KeyTree(), d.keyDiffers);
      if (d.chip == "0x05") {
        // Unlocked, the disk shows the sectors after the locked view's: the flip names them so.
        const uint32_t lockedView = Capacity(*station, i);
        Unlock(*station, i, d.password);
        Format(*station, i);
        if (d.flipInDirData) flips_[i] = std::to_string(lockedView + DataStart(*station, i) + 30) + ":5";
      }
    }
    station.reset();
    WriteFile(folder_.path() / "station.ini", Ini(disks, disks.size(), true));
  }

  // The station's services installed as the program installs them, the library in the tester's
  // profile.
  std::shared_ptr<flashsim::Station> Install() {
    auto station = Reopen();
    if (!station) return station;
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    platform::SetDrivers(std::make_shared<flashsim::StationDriverServices>(station, hlpdr::LoadHelperDriver));
    platform::SetModules(std::make_shared<flashsim::StationAspi>(station));
    platform::SetVolumeFileSystem(std::make_shared<flashsim::StationVolumeFiles>(station));
    platform::SetVwin32(std::make_shared<flashsim::StationVwin32>(station));
    broadcasts_ = std::make_shared<flashsim::StationBroadcasts>();
    platform::SetDeviceBroadcasts(broadcasts_);
    zqllib::SetProfile(zqllib::kPwTestProfile);
    platform::SetWindowsClass(windowsClass_);
    return station;
  }
  void Uninstall() {
    platform::SetWindowsClass(kClassNt6);
    platform::SetDeviceBroadcasts(nullptr);
    platform::SetVwin32(nullptr);
    platform::SetVolumeFileSystem(nullptr);
    platform::SetModules(nullptr);
    platform::SetDrivers(nullptr);
    platform::SetStorage(nullptr);
  }

  int windowsClass_ = kClassNt6;
  std::shared_ptr<flashsim::StationBroadcasts> broadcasts_;
  TempFolder values_;
  int valuesMade_ = 0;
  std::map<size_t, std::string> flips_;
};

}  // namespace zql::pwtest::testing
