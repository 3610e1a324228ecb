// The chooser of backends: ZQL_STATION names the station that serves, or the real devices do.
#include "backends/install.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "flashsim/tests/station_fixture.h"
#include "platform/aspi.h"
#include "platform/maker_driver.h"
#include "platform/registry.h"
#include "platform/storage.h"

namespace zql::backends {
namespace {

using flashsim::testing::StationTest;
using platform::DriveType;

// The two sections give the "2 disks" the message must report; unplugging station index 1 is what
// takes drive E away.
constexpr const char* kTwoDisks =
    "[disk1]\nchip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 4\npages = 4\npage_size = 2048\ncapacity = 64\n"
    "[disk2]\nchip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 4\npages = 4\npage_size = 2048\ncapacity = 64\n";

// Adds to the station fixture the cleanup of what an installation leaves in the process, so the
// tests can run in any order.
class InstallTest : public StationTest {
 protected:
  // The variable and the platform services outlive a test object. Left set, they would let the
  // next test start with this one's folder or devices.
  void TearDown() override {
    unsetenv(kStationVariable);
    platform::SetStorage(nullptr);
    platform::SetModules(nullptr);
    platform::SetMakerDriver(nullptr);
    platform::SetRegistry(nullptr);
  }
};

TEST_F(InstallTest, ZqlStationInstallsTheEmulatedStation) {
  Make(kTwoDisks);
  setenv(kStationVariable, folder_.path().c_str(), 1);
  std::string message;
  // An ASSERT, because the checks after it use the station and would mean nothing without one.
  ASSERT_TRUE(InstallPlatformServices(&message)) << message;
  EXPECT_NE(message.find(folder_.path().string()), std::string::npos) << message;
  EXPECT_NE(message.find("2 disks"), std::string::npos) << message;
  auto station = InstalledStation();
  ASSERT_TRUE(station);
  EXPECT_EQ(platform::Storage().GetDriveType('E'), DriveType::Removable);
  // Unplugging through the returned pointer and seeing it in storage proves that both are the same
  // live station.
  station->Unplug(1);
  EXPECT_EQ(platform::Storage().GetDriveType('E'), DriveType::NoRootDir);
  EXPECT_TRUE(platform::Modules().LoadModule("WNASPI32.DLL"));
  EXPECT_EQ(platform::MakerDriver().EnumerateInterface(platform::kMakerDriverInterfaceClass, 0), platform::kEnumSuccess);

  setenv(kStationVariable, (folder_.path() / "nowhere").c_str(), 1);
  EXPECT_FALSE(InstallPlatformServices(&message));
  EXPECT_NE(message.find("nowhere"), std::string::npos) << message;
  // Compares pointers, so opening the same folder anew would fail here too.
  EXPECT_EQ(InstalledStation(), station) << "a failed installation changes nothing";

  unsetenv(kStationVariable);
  EXPECT_TRUE(InstallPlatformServices(&message));
  // rfind from position 0 finds only a prefix, so the message has to begin with these words.
  EXPECT_EQ(message.rfind("Real devices", 0), 0u) << message;
  EXPECT_FALSE(InstalledStation());
  // The maker's driver has no backend on this machine's devices.
  EXPECT_EQ(platform::MakerDriver().EnumerateInterface(platform::kMakerDriverInterfaceClass, 0),
            platform::kErrorNoMoreItems);
}

// A tool that cleans the registry finds what the station's disks left there; on this machine's
// devices the registry stays empty.
TEST_F(InstallTest, StationRegistryHoldsWhatTheDisksLeftBehind) {
  Make(kTwoDisks);
  setenv(kStationVariable, folder_.path().c_str(), 1);
  std::string message;
  ASSERT_TRUE(InstallPlatformServices(&message)) << message;
  // Comes after the installation because the model is filled from the installed station's disks.
  // The id passed here returns as VID_F0E1 below.
  InstallStationRegistry(0xF0E1);
  auto nodes = platform::Registry().DeviceNodes("USBSTOR");
  ASSERT_TRUE(nodes);
  // Nodes count from 0: index 1 present and 2 absent fits one node for each of the two disks.
  EXPECT_TRUE(nodes->Exists(1));
  EXPECT_FALSE(nodes->Exists(2));
  auto usb = platform::Registry().DeviceNodes("USB");
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->InstanceId(1, 260), "USB\\VID_F0E1&PID_0005\\ZQL00000001");

  // Without a station InstallStationRegistry changes nothing, so the earlier model must go first
  // or its nodes would still be found.
  platform::SetRegistry(nullptr);
  unsetenv(kStationVariable);
  ASSERT_TRUE(InstallPlatformServices(&message));
  InstallStationRegistry(0xF0E1);
  auto none = platform::Registry().DeviceNodes("USBSTOR");
  // No node list and an empty one are equally good here.
  EXPECT_TRUE(!none || !none->Exists(0));
}

}  // namespace
}  // namespace zql::backends
