// The controller presents the identity and capacity its card information carries: read at
// power-up and again at FF 1D, never at the write itself. (Controllers that boot from a system
// area take their capacity from there: system_area_test.cpp.)
#include <gtest/gtest.h>

#include <string_view>

#include "flashsim/disk.h"
#include "flashsim/station_usb.h"
#include "command_fixture.h"

namespace zql::flashsim {
namespace {

using testing::Rw10;
using testing::ReadFileBytes;
using namespace std::string_view_literals;

const std::string kStationIdentity =
    "inquiry_vendor = STATION\ninquiry_product = PLAIN DISK\ninquiry_revision = 0.01\n";

// A record as the tools start one: bytes 0-511 zero, the rest 0xFF; then the given fields.
struct Field {
  size_t at;
  std::vector<uint8_t> bytes;
};
Field Text(size_t at, std::string_view text) { return {at, std::vector<uint8_t>(text.begin(), text.end())}; }

std::vector<uint8_t> Record(std::initializer_list<Field> fields) {
  std::vector<uint8_t> r(2048, 0xFF);
  std::fill_n(r.begin(), 512, 0);
  for (const Field& f : fields) std::copy(f.bytes.begin(), f.bytes.end(), r.begin() + static_cast<long>(f.at));
  return r;
}

}  // namespace

void PrintTo(const Disk::Identity& id, std::ostream* out) {
  *out << '"' << id.vendor << "\" \"" << id.product << "\" \"" << id.revision << "\" " << std::hex << id.usbVendorId << ':'
       << id.usbProductId << std::dec << ' ' << id.capacity;
}

namespace {

class IdentityTest : public StationTest {
 protected:
  static void WriteRecord(Disk& disk, const std::vector<uint8_t>& record) {
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x1C}), kOut, 2048, record).result.status, kStatusGood);
  }
  static void Reset(Disk& disk) {
    ASSERT_EQ(Send(disk, Cdb({0xFF, 0x1D}), kNone).result.status, kStatusGood);
    auto sense = Send(disk, Cdb({0x03, 0, 0, 0, 18}), kIn, 18).data;
    EXPECT_EQ(Sense({sense[2], sense[12], sense[13]}), sense::kPowerOnReset) << "a reset is a unit attention";
  }

  // What the host sees: INQUIRY texts (without the blanks that fill them out), FF 02 ids, READ
  // CAPACITY (0 for no medium).
  static Disk::Identity Seen(Disk& disk) {
    Disk::Identity id;
    auto inquiry = Send(disk, Cdb({0x12, 0, 0, 0, 36}), kIn, 36).data;
    auto text = [&](size_t from, size_t to) {
      std::string t(inquiry.begin() + static_cast<long>(from), inquiry.begin() + static_cast<long>(to));
      return t.erase(t.find_last_not_of(' ') + 1);
    };
    id.vendor = text(8, 16);
    id.product = text(16, 32);
    id.revision = text(32, 36);
    auto info = Send(disk, Cdb({0xFF, 0x02}), kIn, 16).data;
    id.usbVendorId = static_cast<uint16_t>(info[4] | info[5] << 8);
    id.usbProductId = static_cast<uint16_t>(info[6] | info[7] << 8);
    auto capacity = Send(disk, Cdb({0x25}), kIn, 8);
    if (capacity.result.status == kStatusGood) {
      id.capacity = (uint32_t{capacity.data[0]} << 24 | capacity.data[1] << 16 | capacity.data[2] << 8 | capacity.data[3]) + 1;
    } else {
      EXPECT_EQ(capacity.result.sense, sense::kMediumNotPresent);
    }
    return id;
  }
};

TEST_F(IdentityTest, TheRecordsFieldsReplaceTheStationsAfterAReset) {
  // The station's own: its texts, no ids, 64 sectors.
  const Disk::Identity kStation{"STATION", "PLAIN DISK", "0.01", 0, 0, 64};
  const Field kSignature = Text(0, "USBC");
  const Field kIds = {292, {'U', 'S', 'B', 'C', 0x34, 0x12, 0xCD, 0xAB}};
  const Field kCapacity = {385, {0x45, 0x23, 0x01, 0x00}};  // 0x12345 sectors
  const Field kInquiry = Text(512, "USBC\x00\x80\x02\x02\x1F\x00\x00\x00" "ACME    FLASH STICK     2.10"sv);
  struct Case {
    const char* what;
    std::string chip;
    std::vector<uint8_t> record;
    Disk::Identity want;
  } cases[] = {
      {"no signature: nothing of it counts", "0x30", Record({kIds, kCapacity, kInquiry}), kStation},
      {"the signature alone", "0x30", Record({kSignature}), kStation},
      {"ids, inquiry block and capacity", "0x30", Record({kSignature, kIds, kCapacity, kInquiry}),
       {"ACME", "FLASH STICK", "2.10", 0x1234, 0xABCD, 0x12345}},
      {"marks missing: the ids and texts stay the station's", "0x30",
       Record({kSignature, {296, {0x34, 0x12}}, kCapacity, Text(524, "ACME    ")}),
       {"STATION", "PLAIN DISK", "0.01", 0, 0, 0x12345}},
      {"an unwritten text keeps the station's", "0x30",
       Record({kSignature, Text(512, "USBC"), Text(532, "FLASH STICK     ")}),
       {"STATION", "FLASH STICK", "0.01", 0, 0, 64}},
      // these controllers boot from a system area: the record's capacity only clips the one it
      // gives (the firmware's tests), so without one the station's key stands
      {"a descriptor set of its own: numbers high byte first", "0x77",
       Record({kSignature, kIds, kCapacity, kInquiry, {738, {0x00, 0x02, 0x00, 0x00}}, {755, {0x56, 0x78, 0x9A, 0xBC}},
               Text(800, "KVTXVEND" "KVTX PRODUCT 16B")}),
       {"KVTXVEND", "KVTX PRODUCT 16B", "0.01", 0x5678, 0x9ABC, 64}},
      {"a descriptor set without its numbers", "0x78", Record({kSignature, kCapacity, {738, {0, 0, 0, 0}}}),
       {"STATION", "PLAIN DISK", "0.01", 0, 0, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.path() / "disk1");  // a fresh disk for each case
    auto station = Make("[disk1]\nchip = " + c.chip + "\ncapacity = 64\nhub_port = 1-1\n" + kStationIdentity + kSmallFlash);
    Disk& disk = station->disk(0);
    ClearAttention(*station);
    WriteRecord(disk, c.record);
    EXPECT_EQ(Seen(disk), kStation) << "the write alone changes nothing";
    Reset(disk);
    EXPECT_EQ(Seen(disk), c.want);
    EXPECT_EQ(disk.Presented(), c.want);
    auto port = StationUsbTopology(station).PortConnection("usb1", 1);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->description, c.want.vendor + " " + c.want.product) << "the hub shows the same names";
  }
}

TEST_F(IdentityTest, CapacityFollowsTheRecordAcrossPowerUpsAndTheImageKeepsItsData) {
  auto station = Make("[disk1]\nchip = 0x30\n" + kSmallFlash);
  Disk& disk = station->disk(0);
  ClearAttention(*station);
  auto capacityRecord = [](uint32_t sectors) {
    return Record({Text(0, "USBC"), {385, {static_cast<uint8_t>(sectors), static_cast<uint8_t>(sectors >> 8), 0, 0}}});
  };
  EXPECT_EQ(Seen(disk).capacity, 0u) << "a fresh disk without a capacity has no medium";

  WriteRecord(disk, capacityRecord(100));
  Reset(disk);
  EXPECT_EQ(Seen(disk).capacity, 100u);
  EXPECT_EQ(std::filesystem::file_size(disk.LunImage()), 100u * 512);
  auto data = Pattern(512, 9);
  ASSERT_EQ(Send(disk, Rw10(0x2A, 90, 1), kOut, 512, data).result.status, kStatusGood);

  // a power-up reads the record as a reset does
  station.reset();
  station = Reopen();
  ClearAttention(*station);
  EXPECT_EQ(Seen(station->disk(0)).capacity, 100u);
  EXPECT_EQ(Send(station->disk(0), Rw10(0x28, 90, 1), kIn, 512).data, data);

  // a smaller capacity bounds the commands but the image keeps what lies beyond it
  WriteRecord(station->disk(0), capacityRecord(50));
  station->Unplug(0);
  station->Plug(0);
  ClearAttention(*station);
  EXPECT_EQ(Seen(station->disk(0)).capacity, 50u) << "plugging in is a power-up";
  EXPECT_EQ(Send(station->disk(0), Rw10(0x28, 90, 1), kIn, 512).result.sense, sense::kOutOfRange);
  EXPECT_EQ(std::filesystem::file_size(station->disk(0).LunImage()), 100u * 512);
  WriteRecord(station->disk(0), capacityRecord(100));
  Reset(station->disk(0));
  EXPECT_EQ(Send(station->disk(0), Rw10(0x28, 90, 1), kIn, 512).data, data);
  EXPECT_EQ(ReadFileBytes(station->disk(0).LunImage(), 90 * 512, 512), data);
}

}  // namespace
}  // namespace zql::flashsim
