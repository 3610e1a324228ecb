// The helper driver's service life cycle on the emulated station: its file in the station's
// Windows folder, the version that runs read from it, the station keys of a running helper, a
// service that does not stop and a user without administrator rights.
#include <gtest/gtest.h>

#include <fstream>

#include "ZqlHlpDr/helper_driver.h"
#include "flashsim/station_services.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"
#include "platform/storage.h"

namespace zql::hlpdr {
namespace {

namespace spt = platform::spt;
namespace err = platform::driver_error;

constexpr std::string_view kDisk = "[disk1]\nchip = 0x91\nflash_id = 98 DA 90 15 76\ncapacity = 64\n";

class helper_core_Station : public flashsim::testing::StationTest {
 protected:
  std::shared_ptr<flashsim::StationDriverServices> Services(std::string_view stationKeys) {
    station = Make("[station]\n" + std::string(stationKeys) + "\n" + std::string(kDisk));
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    return std::make_shared<flashsim::StationDriverServices>(station, LoadHelperDriver);
  }
  void TearDown() override { platform::SetStorage(nullptr); }

  // The program's own steps: its image written into the Windows folder, the service made and
  // started.
  static bool Install(flashsim::StationDriverServices& drivers, HelperVersion version, uint32_t* error) {
    const auto file = drivers.WindowsFolder() / "System32" / "Drivers" / "ZqlHlpDr.sys";
    std::filesystem::create_directories(file.parent_path());
    const std::vector<uint8_t> image = HelperDriverImage(version);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!drivers.CreateService("ZqlHlpDr", "ZqlHlpDr", file, error) && !drivers.OpenService("ZqlHlpDr", error)) {
      return false;
    }
    return drivers.StartService("ZqlHlpDr", error);
  }

  static uint16_t VersionOf(platform::DeviceHandle& handle) {
    std::vector<uint8_t> out(2);
    uint32_t information = 0;
    if (handle.DeviceControl(code::kVersion, out, out, &information) != status::kSuccess) return 0;
    return GetLe16(out.data());
  }

  std::shared_ptr<flashsim::Station> station;
};

TEST_F(helper_core_Station, InstalledStartedAndReachingTheStationsDisks) {
  auto drivers = Services("");
  uint32_t error = 0;
  EXPECT_EQ(drivers->OpenDevice("\\\\.\\ZqlHlpDr", &error), nullptr) << "nothing installed yet";
  EXPECT_EQ(error, err::kFileNotFound);
  ASSERT_TRUE(Install(*drivers, HelperVersion::V103, &error)) << error;
  auto handle = drivers->OpenDevice("\\\\.\\ZqlHlpDr", &error);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(VersionOf(*handle), 0x103);

  // An INQUIRY relayed to index 3, PhysicalDrive1: the station's first disk.
  std::vector<uint8_t> request(48 + 56, 0);
  PutLe16(&request[spt::kLength], 44);
  request[spt::kLun] = 3;
  request[spt::kCdbLength] = 12;
  request[spt::kDataIn] = 1;
  PutLe32(&request[spt::kTransferLength], 56);
  PutLe32(&request[spt::kTimeOut], 2);
  PutLe32(&request[spt::kDataOffset], 48);
  request[spt::kCdb] = 0x12;
  request[spt::kCdb + 4] = 56;
  uint32_t information = 0;
  ASSERT_EQ(handle->DeviceControl(code::kRelay, std::span(request.data(), 44), request, &information),
            status::kSuccess);
  EXPECT_EQ(information, request.size());
  EXPECT_EQ(request[spt::kScsiStatus], 0);
  EXPECT_EQ(request[48 + 36], 'V') << "the controller tag at INQUIRY byte 36";
  // The floppies and the system disk are no targets.
  for (uint8_t index : {0, 1, 2}) {
    request[spt::kLun] = index;
    EXPECT_NE(handle->DeviceControl(code::kRelay, std::span(request.data(), 44), request, &information),
              status::kSuccess);
  }
  // Starting it again is refused as running; the second install finds the service there.
  EXPECT_FALSE(drivers->StartService("ZqlHlpDr", &error));
  EXPECT_EQ(error, err::kServiceAlreadyRunning);
}

// The program's open: an older helper found running is stopped, its file rewritten with the
// program's own version, and started again.
TEST_F(helper_core_Station, ARunningOlderHelperIsReplaced) {
  auto drivers = Services("helper_running = 0x102");
  uint32_t error = 0;
  auto old = drivers->OpenDevice("\\\\.\\ZqlHlpDr", &error);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(VersionOf(*old), 0x102);
  ASSERT_TRUE(drivers->StopService("zqlhlpdr", &error)) << error;
  EXPECT_EQ(VersionOf(*old), 0) << "the stopped driver's handle reaches nothing";
  EXPECT_EQ(drivers->OpenDevice("\\\\.\\ZqlHlpDr", &error), nullptr);
  ASSERT_TRUE(Install(*drivers, HelperVersion::V103, &error)) << error;
  auto current = drivers->OpenDevice("\\\\.\\ZqlHlpDr", &error);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(VersionOf(*current), 0x103);
}

TEST_F(helper_core_Station, AServiceThatWillNotStopAndAUserWithoutRights) {
  auto stuck = Services("helper_running = 0x102\nservice_stop = refuses");
  uint32_t error = 0;
  EXPECT_FALSE(stuck->StopService("ZqlHlpDr", &error));
  EXPECT_EQ(error, err::kServiceCannotAcceptControl);
  EXPECT_TRUE(stuck->IsRunning("ZqlHlpDr"));

  auto user = Services("helper_running = 0x103\nadministrator = 0");
  EXPECT_EQ(user->OpenDevice("\\\\.\\ZqlHlpDr", &error), nullptr) << "the device is for administrators";
  EXPECT_EQ(error, err::kAccessDenied);
  EXPECT_FALSE(user->StopService("ZqlHlpDr", &error));
  EXPECT_EQ(error, err::kAccessDenied);
  EXPECT_FALSE(Install(*user, HelperVersion::V103, &error));
  EXPECT_EQ(error, err::kAccessDenied);

  // A file that is no helper image does not start.
  auto drivers = Services("");
  const auto file = drivers->WindowsFolder() / "System32" / "Drivers" / "ZqlHlpDr.sys";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "MZ not ours";
  ASSERT_TRUE(drivers->CreateService("ZqlHlpDr", "ZqlHlpDr", file, &error));
  EXPECT_FALSE(drivers->StartService("ZqlHlpDr", &error));
  EXPECT_EQ(error, err::kBadExeFormat);
}

}  // namespace
}  // namespace zql::hlpdr
