/*
 * Checks the encoded driver image and the services that run a carried driver inside the program.
 * CarryDriver takes the encoded bytes, LoadEcho turns them into an EchoDriver, and OpenDevice
 * gives a handle whose DeviceControl reaches it. The driver answers with the version from its
 * image, so the test can tell that the carried bytes reached it.
 */
#include "platform/driver_services.h"

#include <gtest/gtest.h>

#include "platform/bytes.h"

namespace zql::platform {
namespace {

class EchoDriver : public DeviceDriver {
 public:
  explicit EchoDriver(uint16_t version) : version_(version) {}
  std::string DeviceName() const override { return "EchoDrv"; }
  bool AdministratorsOnly() const override { return true; }
  uint32_t DeviceControl(uint32_t, std::span<const uint8_t>, std::span<uint8_t> output, uint32_t* information) override {
    // An output too short for the 16-bit version gives status 1 and leaves `information`
    // untouched.
    if (output.size() < 2) return 1;
    PutLe16(output.data(), version_);
    *information = 2;
    return 0;
  }

 private:
  uint16_t version_;
};

std::shared_ptr<DeviceDriver> LoadEcho(std::span<const uint8_t> bytes) {
  auto image = DecodeDriverImage(bytes);
  // Null both for bytes that do not decode and for an image with another driver's name.
  return image && image->name == "EchoDrv" ? std::make_shared<EchoDriver>(image->version) : nullptr;
}

TEST(DriverImage, RoundTripAndRefusedBytes) {
  const DriverImage image{"ZqlHlpDr", 0x103};
  const std::vector<uint8_t> bytes = EncodeDriverImage(image);
  EXPECT_EQ(DecodeDriverImage(bytes), image);
  // The name starts at byte 10, so b[12] is its third character, and the last byte is filler
  // behind the name that has to stay zero.
  struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>&);
  } cases[] = {
      {"marker changed", [](auto& b) { b[0] ^= 1; }},
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"one byte more", [](auto& b) { b.push_back(0); }},
      {"no name", [](auto& b) { std::fill(b.begin() + 10, b.end(), 0); }},
      {"a byte after the name's end", [](auto& b) { b.back() = 'x'; }},
      {"a blank in the name", [](auto& b) { b[12] = ' '; }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> broken = bytes;
    c.change(broken);
    EXPECT_FALSE(DecodeDriverImage(broken)) << c.name;
  }
}

TEST(InProcessDrivers, TheCarriedDriverOpensForAUserWhoReachesTheDisks) {
  bool reaches = true;
  // `reaches` is held by reference, so changing it later changes the answer for the next
  // OpenDevice.
  InProcessDriverServices drivers(LoadEcho, [&reaches] { return reaches; });
  uint32_t error = 0;
  EXPECT_EQ(drivers.OpenDevice("\\\\.\\EchoDrv", &error), nullptr) << "nothing carried yet";
  EXPECT_EQ(error, driver_error::kFileNotFound);
  EXPECT_TRUE(drivers.WindowsFolder().empty());
  EXPECT_FALSE(drivers.CreateService("EchoDrv", "EchoDrv", "x", &error));
  EXPECT_FALSE(drivers.StartService("EchoDrv", &error));
  EXPECT_FALSE(drivers.StopService("EchoDrv", &error));

  drivers.CarryDriver(EncodeDriverImage({"EchoDrv", 0x102}));
  EXPECT_EQ(drivers.OpenDevice("\\\\.\\OtherDrv", &error), nullptr);
  // The lower-case name opens the driver too: device names are compared without regard to case.
  auto handle = drivers.OpenDevice("\\\\.\\echodrv", &error);
  ASSERT_NE(handle, nullptr);
  std::vector<uint8_t> out(2);
  uint32_t information = 0;
  EXPECT_EQ(handle->DeviceControl(0, {}, out, &information), 0u);
  EXPECT_EQ(GetLe16(out.data()), 0x102);
  EXPECT_EQ(information, 2u);

  reaches = false;
  EXPECT_EQ(drivers.OpenDevice("\\\\.\\EchoDrv", &error), nullptr);
  EXPECT_EQ(error, driver_error::kAccessDenied);

  // Another carried driver replaces the running one: the old handle reaches nothing.
  reaches = true;
  drivers.CarryDriver(EncodeDriverImage({"EchoDrv", 0x103}));
  // The old handle can still be called, but it answers with the gone status and sets `information`
  // back from 2 to 0.
  EXPECT_EQ(handle->DeviceControl(0, {}, out, &information), kStatusDeviceGone);
  EXPECT_EQ(information, 0u);
}

}  // namespace
}  // namespace zql::platform
