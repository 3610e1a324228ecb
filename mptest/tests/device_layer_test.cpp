// The device layer on temporary stations: what each transport finds among older disks, a disk of
// another maker and the fixed disk, the ASPI stand-in for address 0 and a hanging request, the
// maker's driver present and absent, the unit attention after a plug, and the mends: a failed
// reopen empties its slot, a command on no handle reaches no device.
#include "mptest/device_layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "flashsim/station_aspi.h"
#include "flashsim/station_maker_driver.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "mptest/commands.h"
#include "platform/aspi.h"
#include "platform/bytes.h"
#include "platform/maker_driver.h"
#include "platform/storage.h"
#include "platform/tests/forwarding_storage.h"

namespace zql::mptest {
namespace {

using flashsim::Station;
namespace spt = platform::spt;

constexpr int kClassNt6 = 5;
constexpr int kClass98 = 1;
constexpr uint8_t kOlderChip = 0x22;

std::string OlderDisk(int n, const std::string& extra = "") {
  return "[disk" + std::to_string(n) + "]\nchip = 0x22\nflash_id = 98 75\n" + extra;
}
std::string ForeignDisk(int n) { return OlderDisk(n, "inquiry_tag = OTHER\ninquiry_vendor = ELSEWHER\n"); }

// The station's storage with a record of the handles open and of every command block sent on
// each, so that a test sees what was opened, asked and closed.
class RecordingStorage : public platform::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  platform::Handle OpenVolume(std::string_view path) override {
    platform::Handle h = inner_->OpenVolume(path);
    opened.push_back(platform::VolumeLetterFromPath(path));
    if (h != platform::kInvalidHandle) {
      open.insert(h);
      letterOf[h] = platform::VolumeLetterFromPath(path);
    }
    return h;
  }
  bool CloseHandle(platform::Handle handle) override {
    if (open.erase(handle) == 0) ++strayCloses;
    return inner_->CloseHandle(handle);
  }
  bool ScsiPassThrough(platform::Handle handle, uint8_t* buffer, uint32_t inSize, uint32_t outSize) override {
    sent[handle].push_back(buffer[spt::kCdb]);
    declared[handle].push_back(GetLe32(buffer + spt::kTransferLength));
    return inner_->ScsiPassThrough(handle, buffer, inSize, outSize);
  }

  std::set<platform::Handle> open;
  std::vector<char> opened;
  std::map<platform::Handle, char> letterOf;
  std::map<platform::Handle, std::vector<uint8_t>> sent;  // opcodes
  std::map<platform::Handle, std::vector<uint32_t>> declared;
  int strayCloses = 0;
};

class DeviceLayerTest : public flashsim::testing::StationTest {
 protected:
  void TearDown() override {
    layer.reset();
    platform::SetWindowsClass(kClassNt6);
    platform::SetStorage(nullptr);
    platform::SetModules(nullptr);
    platform::SetMakerDriver(nullptr);
    platform::SetClock(nullptr);
  }

  void Start(const std::string& ini, int windowsClass = kClassNt6) {
    station = Make(ini);
    ASSERT_TRUE(station);
    storage = std::make_shared<RecordingStorage>(std::make_shared<flashsim::StationStorage>(station));
    platform::SetStorage(storage);
    aspi = std::make_shared<flashsim::StationAspi>(station);
    platform::SetModules(aspi);
    platform::SetMakerDriver(std::make_shared<flashsim::StationMakerDriver>(station));
    platform::SetWindowsClass(windowsClass);
    layer = std::make_unique<DeviceLayer>(sender);
  }

  size_t CommandsReaching(size_t disk) const {
    size_t n = 0;
    for (const auto& entry : station->TraceEntries()) n += entry.note.empty() && entry.disk == disk;
    return n;
  }

  drive::ScsiSender sender;
  std::shared_ptr<Station> station;
  std::shared_ptr<RecordingStorage> storage;
  std::shared_ptr<flashsim::StationAspi> aspi;
  std::unique_ptr<DeviceLayer> layer;
};

// CTest names the tests by their fixture: the layer's all begin with the folder's name.
using mptest_DeviceLayer = DeviceLayerTest;

TEST_F(mptest_DeviceLayer, DriveLettersListOnlyTheFamily) {
  Start(OlderDisk(1) + ForeignDisk(2) + OlderDisk(3));
  ASSERT_TRUE(layer->NtFamily());
  EXPECT_EQ(layer->EnumerateDevices(kDriveLetterTransport), 2);
  const TestDeviceTable& table = layer->Table();
  EXPECT_TRUE(table.driveLetterFlag);
  EXPECT_TRUE(table.realHandlesFlag);
  EXPECT_FALSE(table.driverFlag);
  EXPECT_EQ(table.driveNames[0], "D:");
  EXPECT_EQ(table.driveNames[1], "F:");
  EXPECT_EQ(table.addresses[0], GetLe32(reinterpret_cast<const uint8_t*>("D:\0\0")));
  EXPECT_FALSE(table.handles[2]);
  // The fixed disk is never opened; the foreign disk is opened, asked INQUIRY and closed.
  EXPECT_EQ(storage->opened, (std::vector<char>{'D', 'E', 'F'}));
  for (const auto& [handle, letter] : storage->letterOf) {
    if (letter == 'E') {
      EXPECT_EQ(storage->sent[handle], std::vector<uint8_t>{0x12});
      EXPECT_EQ(storage->open.count(handle), 0u);
    }
  }
  EXPECT_EQ(storage->open, (std::set<platform::Handle>{*table.handles[0], *table.handles[1]}));

  // Commands reach the disk through pass-through; a one-byte answer travels as two.
  auto link = layer->Link(layer->GetPortHandle(1));
  ASSERT_TRUE(link);
  EXPECT_EQ(ReadFirmwareType(*link), kOlderChip);
  EXPECT_GE(CmdReadBankCount(*link), 1);
  EXPECT_EQ(storage->declared[link->handle].back(), 2u);

  // Closing every slot closes every handle; the names stay for a reopen.
  layer->CloseDeviceHandles(kAllSlots);
  EXPECT_TRUE(storage->open.empty());
  EXPECT_EQ(storage->strayCloses, 0);
  EXPECT_FALSE(layer->GetPortHandle(0));
  EXPECT_EQ(layer->ReopenDriveHandle(0), "D:");
  EXPECT_TRUE(layer->GetPortHandle(0));
}

TEST_F(mptest_DeviceLayer, AtMostSixteenDisksEnterTheTable) {
  std::string ini;
  for (int n = 1; n <= 17; ++n) ini += OlderDisk(n);
  Start(ini);
  EXPECT_EQ(layer->EnumerateDevices(kDriveLetterTransport), 16);
  EXPECT_EQ(storage->open.size(), 16u);  // the seventeenth was closed again
  EXPECT_EQ(layer->Table().driveNames[15], "S:");
  EXPECT_FALSE(layer->GetPortHandle(16));
  EXPECT_EQ(layer->EnumerateDevices(7), 0);  // no such transport: nothing, and nothing left open
  EXPECT_TRUE(storage->open.empty());
}

TEST_F(mptest_DeviceLayer, AspiHandsOutTheStandInAndAHangingRequestRunsOutOfPolls) {
  Start(OlderDisk(1) + ForeignDisk(2) + OlderDisk(3), kClass98);
  ASSERT_FALSE(layer->NtFamily());
  EXPECT_EQ(layer->EnumerateDevices(kDriveLetterTransport), 2);
  const TestDeviceTable& table = layer->Table();
  EXPECT_FALSE(table.realHandlesFlag);
  EXPECT_EQ(table.addresses[0], 0u);
  EXPECT_EQ(table.addresses[1], 2u);  // adapter 0, target 2
  EXPECT_TRUE(storage->opened.empty());
  const DeviceHandle first = layer->GetPortHandle(0);
  EXPECT_EQ(first, drive::kAspiAddressZero);
  EXPECT_EQ(layer->GetPortHandle(1), 2u);

  // The stand-in still reaches the disk at address 0.
  station->ClearTrace();
  EXPECT_EQ(ReadFirmwareType(*layer->Link(first)), kOlderChip);
  EXPECT_EQ(CommandsReaching(0), 1u);
  EXPECT_FALSE(layer->ReopenDriveHandle(0));  // ASPI addresses are not reopened

  // A request that never completes fails after its polls, on the injected clock.
  station->SetHangCommand(0, {0xC2});
  const uint64_t start = clock_->TickMs();
  EXPECT_EQ(CmdReadBankCount(*layer->Link(first)), 0);
  EXPECT_GE(clock_->TickMs() - start, 4000u);
  EXPECT_LE(clock_->TickMs() - start, 4100u);
  EXPECT_EQ(sender.AbandonedAspiRequests(), 1u);
}

TEST_F(mptest_DeviceLayer, DriverModeFindsTheDisksUnlessTheDriverIsAbsent) {
  Start(OlderDisk(1) + ForeignDisk(2) + OlderDisk(3));
  EXPECT_EQ(layer->EnumerateDevices(kDriverTransport), 2);
  const TestDeviceTable& table = layer->Table();
  EXPECT_TRUE(table.driverFlag);
  EXPECT_TRUE(table.realHandlesFlag);
  EXPECT_FALSE(table.driveLetterFlag);
  EXPECT_EQ(table.addresses[0], table.handles[0]);
  EXPECT_TRUE(table.driveNames[0].empty());
  EXPECT_TRUE(storage->opened.empty());  // no volume is opened in driver mode

  station->ClearTrace();
  auto link = layer->Link(layer->GetPortHandle(1));
  ASSERT_TRUE(link);
  EXPECT_EQ(ReadFirmwareType(*link), kOlderChip);
  uint8_t page[kPageBytes] = {};
  EXPECT_TRUE(CmdReadPage(*link, 0, page));
  EXPECT_GT(CommandsReaching(2), 0u);
  EXPECT_EQ(CommandsReaching(0), 0u);
  EXPECT_FALSE(layer->ReopenDriveHandle(1));  // driver handles are not drive letters

  // Unplugged, its handle dies with it: commands fail.
  station->Unplug(2);
  EXPECT_EQ(ReadFirmwareType(*link), 0);

  Start("[station]\nmaker_driver = absent\n" + OlderDisk(1) + OlderDisk(2));
  EXPECT_EQ(layer->EnumerateDevices(kDriverTransport), 0);
}

// A set-up interface scripted member by member.
class ScriptedDriver : public platform::MakerDriverService {
 public:
  // Per member: the enumeration's result, and whether it opens.
  struct Member {
    uint32_t result;
    bool opens;
  };
  std::vector<Member> members;
  std::vector<uint32_t> asked;

  uint32_t EnumerateInterface(std::string_view, uint32_t index) override {
    asked.push_back(index);
    return index < members.size() ? members[index].result : platform::kErrorNoMoreItems;
  }
  std::optional<std::string> InterfacePath(std::string_view, uint32_t index) override { return std::to_string(index); }
  platform::Handle Open(std::string_view path) override {
    const uint32_t index = static_cast<uint32_t>(std::stoul(std::string(path)));
    return members[index].opens ? 0x1000 + index : platform::kInvalidHandle;
  }
  bool Close(platform::Handle handle) override {
    closed.push_back(handle);
    return true;
  }
  struct Call {
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t outSize;
  };
  std::vector<Call> calls;
  uint32_t shortBy = 0;  // answers of SCSI commands this many bytes short

  bool Control(platform::Handle, uint32_t code, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize,
               uint32_t* returned) override {
    calls.push_back({code, in ? std::vector<uint8_t>(in, in + inSize) : std::vector<uint8_t>(), outSize});
    if (out) std::fill_n(out, outSize, uint8_t{0x5A});
    *returned = code == platform::maker_driver::kScsiCommand && outSize > shortBy ? outSize - shortBy : outSize;
    if (code == platform::maker_driver::kScsiCommand && in[platform::maker_driver::kCdb] == 0x12 && outSize >= 56) {
      std::memcpy(out + 36, "VNDSK", 5);
    }
    return true;
  }
  std::vector<platform::Handle> closed;
};

TEST_F(mptest_DeviceLayer, DriverEnumerationSkipsUnreadableMembersAndStopsAtAFailedOpen) {
  auto driver = std::make_shared<ScriptedDriver>();
  platform::SetMakerDriver(driver);
  layer = std::make_unique<DeviceLayer>(sender);
  const uint32_t kOtherError = 13;
  struct Case {
    const char* name;
    std::vector<ScriptedDriver::Member> members;
    uint8_t found;
    std::vector<uint32_t> asked;
  };
  const std::vector<Case> cases = {
      {"no member", {}, 0, {0}},
      {"an unreadable member is passed over",
       {{platform::kEnumSuccess, true}, {kOtherError, true}, {platform::kEnumSuccess, true}}, 2, {0, 1, 2, 3}},
      {"a member that does not open ends the walk",
       {{platform::kEnumSuccess, true}, {platform::kEnumSuccess, false}, {platform::kEnumSuccess, true}}, 1, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver->members = c.members;
    driver->asked.clear();
    EXPECT_EQ(layer->EnumerateDevices(kDriverTransport), c.found);
    EXPECT_EQ(driver->asked, c.asked);
  }
  // The handles of one enumeration are closed by the next.
  driver->closed.clear();
  driver->members.clear();
  layer->EnumerateDevices(kDriverTransport);
  EXPECT_EQ(driver->closed, std::vector<platform::Handle>{0x1000});
}

TEST_F(mptest_DeviceLayer, DriverRouteCarriesEachCommandByItsControlCode) {
  auto driver = std::make_shared<ScriptedDriver>();
  driver->members = {{platform::kEnumSuccess, true}};
  platform::SetMakerDriver(driver);
  layer = std::make_unique<DeviceLayer>(sender);
  ASSERT_EQ(layer->EnumerateDevices(kDriverTransport), 1);
  auto link = *layer->Link(layer->Table().handles[0]);
  uint8_t sense[kSenseBytes];
  uint8_t tag = 0;
  const uint8_t spare[kSpareBytes] = {1, 2, 3};
  uint8_t status = 0;
  driver->calls.clear();
  ASSERT_TRUE(CmdRequestSense(link, sense));
  ASSERT_TRUE(CmdReadDeviceTag(link, &tag));
  ASSERT_TRUE(CmdWriteDeviceTag(link, 0x47));
  ASSERT_TRUE(CmdSetSpareData(link, spare));
  ASSERT_TRUE(CmdReadStatusByte(link, &status));
  ASSERT_TRUE(CmdSendC4(link));
  EXPECT_EQ(sense[0], 0x5A);
  EXPECT_EQ(sense[1], 0);  // one byte comes back; the rest is not made up
  EXPECT_EQ(tag, 0x5A);
  namespace md = platform::maker_driver;
  auto record = [](uint32_t direction, uint32_t length, std::vector<uint8_t> cdb, std::vector<uint8_t> data) {
    std::vector<uint8_t> r(md::kHeaderSize, 0);
    PutLe32(r.data() + md::kDirection, direction);
    PutLe32(r.data() + md::kLength, length);
    std::copy(cdb.begin(), cdb.end(), r.begin() + md::kCdb);
    r.insert(r.end(), data.begin(), data.end());
    return r;
  };
  std::vector<uint8_t> spareBytes(spare, spare + kSpareBytes);
  ASSERT_EQ(driver->calls.size(), 6u);
  EXPECT_EQ(driver->calls[0].code, md::kRequestSense);
  EXPECT_EQ(driver->calls[0].outSize, 1u);
  EXPECT_EQ(driver->calls[1].code, md::kReadTag);
  EXPECT_EQ(driver->calls[1].outSize, 1u);
  EXPECT_EQ(driver->calls[2].code, md::kWriteTag);
  EXPECT_EQ(driver->calls[2].in, std::vector<uint8_t>{0x47});
  EXPECT_EQ(driver->calls[3].code, md::kScsiCommand);
  EXPECT_EQ(driver->calls[3].in, record(4, 16, {0xFF, 0x16}, spareBytes));
  EXPECT_EQ(driver->calls[3].outSize, 0u);
  EXPECT_EQ(driver->calls[4].in, record(2, 1, {0xFF, 0x01}, {}));
  EXPECT_EQ(driver->calls[4].outSize, 1u);
  EXPECT_EQ(driver->calls[5].in, record(0, 0, {0xC4}, {}));

  // An answer shorter than asked for fails its command.
  driver->shortBy = 4;
  uint8_t info[kDeviceInfoBytes];
  EXPECT_FALSE(CmdReadDeviceInfo(link, info, kDeviceInfoBytes));
  EXPECT_EQ(ReadFirmwareType(link), 0);
  driver->shortBy = 0;
  driver->calls.resize(6);

  // While the hub walk runs, its route carries every command; without one, nothing goes out.
  std::vector<uint8_t> hubCommands;
  layer->SetHubRouting(true);
  EXPECT_FALSE(CmdSendC4(link));
  layer->SetHubRoute([&](uint32_t, const drive::Cdb12& cdb, uint8_t*, uint32_t, int) {
    hubCommands.push_back(cdb[0]);
    return true;
  });
  EXPECT_TRUE(CmdWriteDeviceTag(link, 3));
  layer->SetHubRouting(false);
  EXPECT_EQ(hubCommands, std::vector<uint8_t>{0xFF});
  EXPECT_EQ(driver->calls.size(), 6u);
}

TEST_F(mptest_DeviceLayer, PortHandleClearsTheUnitAttentionOfAPlugWithOneRequestSense) {
  Start(OlderDisk(1));
  ASSERT_EQ(layer->EnumerateDevices(kDriveLetterTransport), 1);
  layer->GetPortHandle(0);  // the power-on attention
  station->Unplug(0);
  station->Plug(0);
  ASSERT_EQ(layer->EnumerateDevices(kDriveLetterTransport), 1);
  const uint32_t handle = *layer->Table().handles[0];
  storage->sent.clear();
  EXPECT_EQ(layer->GetPortHandle(0), handle);
  EXPECT_EQ(storage->sent[handle], (std::vector<uint8_t>{0x00, 0x03}));
  storage->sent.clear();
  EXPECT_EQ(layer->GetPortHandle(0), handle);
  EXPECT_EQ(storage->sent[handle], std::vector<uint8_t>{0x00});
}

TEST_F(mptest_DeviceLayer, AFailedReopenEmptiesTheSlotAndNoHandleReachesNoDevice) {
  Start(OlderDisk(1) + OlderDisk(2));
  ASSERT_EQ(layer->EnumerateDevices(kDriveLetterTransport), 2);
  const uint32_t before = *layer->Table().handles[1];
  const auto name = layer->ReopenDriveHandle(1);
  EXPECT_EQ(name, "E:");
  EXPECT_NE(*layer->Table().handles[1], before);
  EXPECT_EQ(storage->open.count(before), 0u);

  station->Unplug(0);
  EXPECT_FALSE(layer->ReopenDriveHandle(0));
  EXPECT_FALSE(layer->Table().handles[0]);
  EXPECT_TRUE(layer->Table().driveNames[0].empty());
  station->ClearTrace();
  const DeviceHandle none = layer->GetPortHandle(0);
  EXPECT_FALSE(none);
  EXPECT_FALSE(layer->Link(none));
  drive::Cdb12 tur{};
  EXPECT_FALSE(layer->SendScsiCommand(none, tur, nullptr, 0, drive::kDirNone));
  EXPECT_FALSE(layer->CheckInquirySignature(none));
  EXPECT_TRUE(station->TraceEntries().empty());
}

TEST_F(mptest_DeviceLayer, ATransferBeyondThePassThroughAreaFailsBeforeItIsSent) {
  Start(OlderDisk(1));
  ASSERT_EQ(layer->EnumerateDevices(kDriveLetterTransport), 1);
  const DeviceHandle handle = layer->GetPortHandle(0);
  storage->sent.clear();
  std::vector<uint8_t> data(drive::kMaxTransferLength + 1);
  drive::Cdb12 read{0x28};
  EXPECT_FALSE(layer->SendScsiCommand(handle, read, data.data(), drive::kMaxTransferLength + 1, drive::kDirIn));
  EXPECT_TRUE(storage->sent.empty());
  drive::Cdb12 inquiry{0x12, 0, 0, 0, 56};
  EXPECT_TRUE(layer->SendScsiCommand(handle, inquiry, data.data(), 56, drive::kDirIn));
  EXPECT_EQ(storage->sent[*handle], std::vector<uint8_t>{0x12});
}

// The write-protect rule against the older generation's own latch: a switch turned off since the
// plug leaves the bit latched until the write-back clears it; a switch still on holds it, and
// MODE SENSE, which shows the switch, decides.
TEST_F(mptest_DeviceLayer, WriteProtectOnTheOlderControllersLatch) {
  Start(OlderDisk(1) + OlderDisk(2, "write_protect = 1\n"));
  ASSERT_EQ(layer->EnumerateDevices(kDriveLetterTransport), 2);
  auto open = layer->Link(layer->GetPortHandle(0));
  auto locked = layer->Link(layer->GetPortHandle(1));
  ASSERT_TRUE(open && locked);
  EXPECT_FALSE(IsWriteProtected(*open)) << "switch off, latch clear";
  EXPECT_TRUE(IsWriteProtected(*locked)) << "switch on";
  EXPECT_TRUE(IsWriteProtected(*locked)) << "the write-back does not clear a latch the switch holds";

  station->disk(1).SetWriteProtectSwitch(false);
  uint8_t status = 0;
  ASSERT_TRUE(CmdReadStatusByte(*locked, &status));
  EXPECT_TRUE(status & 0x08) << "the latch outlives the switch";
  EXPECT_FALSE(IsWriteProtected(*locked)) << "switch turned off: the write-back clears the latch";
  ASSERT_TRUE(CmdReadStatusByte(*locked, &status));
  EXPECT_FALSE(status & 0x08);

  station->disk(0).SetWriteProtectSwitch(true);
  EXPECT_TRUE(IsWriteProtected(*open)) << "switch turned on after the plug";
}

}  // namespace
}  // namespace zql::mptest
