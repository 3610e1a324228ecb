// The helper driver as this machine runs it: in the program, its relay going out as SG_IO on the
// disk's sg node opened read-write and shared.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "ZqlHlpDr/helper_driver.h"
#include "platform/bytes.h"
#include "platform/driver_services.h"
#include "platform/linux/linux_storage.h"
#include "platform/tests/fake_linux_machine.h"

namespace zql::hlpdr {
namespace {

namespace spt = platform::spt;
using platform::fakes::FakeMachine;

struct SgCall {
  std::vector<uint8_t> cdb;
  int direction = 0;
  unsigned length = 0;
  unsigned timeout = 0;
  int interfaceId = 0;
};

// A machine with two USB disks (B: on sg2, C: on sg3) and a SATA system disk, its storage in the
// OEM mode, every node open and every SG_IO recorded; an INQUIRY is answered with 36 bytes.
class helper_core_LinuxRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.AddUsbDisk("sdb", "1-2", "S1", "sg2");
    machine.AddUsbDisk("sdc", "1-3", "S2", "sg3");
    machine.AddAtaDisk("sda", "0", "sg0");
    platform::LinuxStorageOptions options = machine.Options();
    options.openMode = platform::StorageOpenMode::Oem;
    options.openNode = [this](const std::string& path, int flags) {
      opened.emplace_back(path, flags);
      if (refuseAll) {
        errno = EACCES;
        return -1;
      }
      return ::open(path.c_str(), flags & ~O_EXCL);
    };
    options.sgIo = [this](int, sg_io_hdr_t& io) {
      SgCall call;
      call.cdb.assign(io.cmdp, io.cmdp + io.cmd_len);
      call.direction = io.dxfer_direction;
      call.length = io.dxfer_len;
      call.timeout = io.timeout;
      call.interfaceId = io.interface_id;
      calls.push_back(call);
      if (io.cmdp[0] == 0x12 && io.dxfer_len >= 36) {
        std::fill_n(static_cast<uint8_t*>(io.dxferp), 36, uint8_t{0x49});
        io.resid = static_cast<int>(io.dxfer_len - 36);
      }
      return 0;
    };
    options.log = [](const std::string&) {};
    platform::SetStorage(platform::MakeLinuxStorage(options));
  }
  void TearDown() override { platform::SetStorage(nullptr); }

  // The request as the device library sends it, relayed by the core of `version`.
  DispatchResult Relay(HelperVersion version, std::vector<uint8_t>& request) {
    HelperCore core(version, {StorageTargets(), nullptr, nullptr});
    return core.Dispatch(code::kRelay, std::span(request.data(), spt::kHeaderSize), request);
  }

  static std::vector<uint8_t> Inquiry(uint8_t index) {
    std::vector<uint8_t> r(48 + 56, 0);
    PutLe16(&r[spt::kLength], 44);
    r[spt::kLun] = index;
    r[spt::kCdbLength] = 12;
    r[spt::kDataIn] = 1;
    PutLe32(&r[spt::kTransferLength], 56);
    PutLe32(&r[spt::kTimeOut], 2);
    PutLe32(&r[spt::kDataOffset], 48);
    r[spt::kCdb] = 0x12;
    r[spt::kCdb + 4] = 56;
    return r;
  }

  FakeMachine machine;
  std::vector<std::pair<std::string, int>> opened;
  std::vector<SgCall> calls;
  bool refuseAll = false;
};

TEST_F(helper_core_LinuxRelay, TheRelayedRequestGoesOutAsSgIoOnTheDisksSgNode) {
  std::vector<uint8_t> request = Inquiry(3);  // 1.03: index 3 is PhysicalDrive1, the disk of B:
  const DispatchResult r = Relay(HelperVersion::V103, request);
  ASSERT_EQ(r.status, status::kSuccess);
  ASSERT_EQ(calls.size(), 1u);
  const SgCall& call = calls[0];
  EXPECT_EQ(call.interfaceId, 'S');
  EXPECT_EQ(call.cdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 56, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(call.direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(call.length, 56u);
  EXPECT_EQ(call.timeout, 2000u);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, (machine.Dev() / "sg2").string());
  EXPECT_EQ(opened[0].second & (O_ACCMODE | O_EXCL), O_RDWR) << "read-write and shared";
  // The 36 bytes the disk gave, then zeros; the header says how many came. INQUIRY's length is
  // an allocation length: a shorter reply is the disk's whole answer, with a good status.
  EXPECT_EQ(request[spt::kScsiStatus], 0x00);
  EXPECT_EQ(GetLe32(&request[spt::kTransferLength]), 36u);
  EXPECT_EQ(request[48 + 35], 0x49);
  EXPECT_EQ(request[48 + 36], 0);
}

TEST_F(helper_core_LinuxRelay, NoRequestReachesTheSystemDiskOrAFloppy) {
  struct Case {
    HelperVersion version;
    uint8_t index;
  } cases[] = {
      {HelperVersion::V103, 0},  // A:
      {HelperVersion::V103, 1},  // B:, which is a USB disk's letter here, is not a relay target
      {HelperVersion::V103, 2},  // PhysicalDrive0
      {HelperVersion::V101, 0},  // PhysicalDrive0
      {HelperVersion::V103, 5},  // PhysicalDrive3: no disk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.index});
    std::vector<uint8_t> request = Inquiry(c.index);
    EXPECT_EQ(Relay(c.version, request).status, status::kObjectNameNotFound);
  }
  EXPECT_TRUE(calls.empty());
  for (const auto& [path, flags] : opened) EXPECT_NE(path, (machine.Dev() / "sg0").string());
  std::vector<uint8_t> request = Inquiry(3);  // 1.02: index 3 is PhysicalDrive1
  EXPECT_EQ(Relay(HelperVersion::V102, request).status, status::kSuccess);
}

TEST_F(helper_core_LinuxRelay, TheCarriedHelperOpensOnlyForAUserWhoReachesAnSgNode) {
  platform::InProcessDriverServices drivers(LoadHelperDriver, platform::UserReachesStorageDisks);
  drivers.CarryDriver(HelperDriverImage(HelperVersion::V103));
  uint32_t error = 0;
  auto handle = drivers.OpenDevice("\\\\.\\ZqlHlpDr", &error);
  ASSERT_NE(handle, nullptr);
  std::vector<uint8_t> version(2);
  uint32_t information = 0;
  ASSERT_EQ(handle->DeviceControl(code::kVersion, {}, version, &information), status::kSuccess);
  EXPECT_EQ(GetLe16(version.data()), 0x103);

  refuseAll = true;
  platform::InProcessDriverServices refused(LoadHelperDriver, platform::UserReachesStorageDisks);
  refused.CarryDriver(HelperDriverImage(HelperVersion::V103));
  EXPECT_EQ(refused.OpenDevice("\\\\.\\ZqlHlpDr", &error), nullptr);
  EXPECT_EQ(error, platform::driver_error::kAccessDenied);

  // Without USB disks there is nothing to refuse: the helper opens, and its scan finds nothing.
  machine.Unplug("sdb");
  machine.Unplug("sdc");
  EXPECT_NE(refused.OpenDevice("\\\\.\\ZqlHlpDr", &error), nullptr);
}

TEST(helper_core_DriverImage, ImagesTheLoaderRunsAndRefuses) {
  for (HelperVersion v : {HelperVersion::V101, HelperVersion::V102, HelperVersion::V103}) {
    auto device = LoadHelperDriver(HelperDriverImage(v));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceName(), "ZqlHlpDr");
    EXPECT_TRUE(device->AdministratorsOnly());
    std::vector<uint8_t> out(2);
    uint32_t information = 0;
    ASSERT_EQ(device->DeviceControl(code::kVersion, {}, out, &information), status::kSuccess);
    EXPECT_EQ(GetLe16(out.data()), static_cast<uint16_t>(v));
  }
  EXPECT_EQ(LoadHelperDriver(platform::EncodeDriverImage({"ZqlHlpDr", 0x104})), nullptr);
  EXPECT_EQ(LoadHelperDriver(platform::EncodeDriverImage({"ZqlHlpDx", 0x103})), nullptr);
  std::vector<uint8_t> cut = HelperDriverImage(HelperVersion::V103);
  cut.pop_back();
  EXPECT_EQ(LoadHelperDriver(cut), nullptr);
}

}  // namespace
}  // namespace zql::hlpdr
