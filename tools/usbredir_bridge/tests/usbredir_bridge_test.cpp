// The bridge as QEMU's usb-redir device meets it: the hello and the device it announces, the
// descriptors, and command wrappers through the bulk endpoints to the emulated controller.
#include "tools/usbredir_bridge/usbredir_bridge.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "flashsim/tests/station_fixture.h"
#include "platform/bytes.h"

namespace zql::bridge {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x02;
// What QEMU offers: the device version, endpoint packet sizes, 64-bit ids, 32-bit bulk lengths.
constexpr uint32_t kGuestCaps = 1u << 1 | 1u << 4 | 1u << 5 | 1u << 6;

// After both hellos every frame carries a 64-bit id, as both sides offer them.
std::vector<Frame> Frames(const Bytes& bytes, bool longIds = true) {
  FrameReader reader;
  reader.UseLongIds(longIds);
  reader.Feed(bytes);
  std::vector<Frame> frames;
  while (auto f = reader.Next()) frames.push_back(*f);
  EXPECT_FALSE(reader.Broken());
  return frames;
}

Frame MakeFrame(uint32_t type, uint64_t id, Bytes body) { return Frame{type, id, std::move(body)}; }

Bytes ControlHeader(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  Bytes h(redir::kControlHeaderSize, 0);
  h[1] = request;
  h[2] = requestType;
  PutLe16(h.data() + 4, value);
  PutLe16(h.data() + 6, index);
  PutLe16(h.data() + 8, length);
  return h;
}

Bytes BulkHeader(uint8_t endpoint, uint32_t length) {
  Bytes h(redir::kBulkHeaderSize + redir::kBulkLengthHighSize, 0);
  h[0] = endpoint;
  PutLe16(h.data() + 2, static_cast<uint16_t>(length));
  PutLe16(h.data() + 8, static_cast<uint16_t>(length >> 16));
  return h;
}

Bytes Wrapper(uint32_t tag, uint32_t length, bool in, Bytes cdb) {
  Bytes w(31, 0);
  PutLe32(w.data(), 0x43425355);
  PutLe32(w.data() + 4, tag);
  PutLe32(w.data() + 8, length);
  w[12] = in ? 0x80 : 0x00;
  w[14] = static_cast<uint8_t>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), w.begin() + 15);
  return w;
}

class BridgeTest : public flashsim::testing::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    Connect("");
  }
  // A station of one disk with `extra` keys, bridged, the guest's hello answered.
  void Connect(const std::string& extra) {
    station = Make("[disk1]\nchip = 0x91\nflash_id = 98 75\ncapacity = 64\n" + extra);
    ASSERT_TRUE(station);
    disk = std::make_unique<BridgedDisk>(station, 0);
    Bytes hello(redir::kHelloVersionSize + 4, 0);
    PutLe32(hello.data() + redir::kHelloVersionSize, kGuestCaps);
    announced = Frames(disk->Handle(MakeFrame(redir::kHello, 0, hello)));
  }

  // One frame in, the one frame that answers it.
  Frame Ask(const Frame& frame) {
    auto out = Frames(disk->Handle(frame));
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? Frame{} : out[0];
  }
  Frame Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return Ask(MakeFrame(redir::kControlPacket, ++id, ControlHeader(requestType, request, value, index, length)));
  }
  // Data of a bulk reply, with its status and length checked.
  Bytes BulkIn(uint32_t length, uint8_t status = redir::kStatusSuccess) {
    const Frame reply = Ask(MakeFrame(redir::kBulkPacket, ++id, BulkHeader(kIn, length)));
    EXPECT_EQ(reply.id, id);
    EXPECT_EQ(reply.body.at(1), status);
    const size_t header = redir::kBulkHeaderSize + redir::kBulkLengthHighSize;
    Bytes data(reply.body.begin() + header, reply.body.end());
    EXPECT_EQ(GetLe16(reply.body.data() + 2) | GetLe16(reply.body.data() + 8) << 16, data.size());
    return data;
  }
  uint8_t BulkOut(const Bytes& data) {
    Bytes body = BulkHeader(kOut, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    return Ask(MakeFrame(redir::kBulkPacket, ++id, body)).body.at(1);
  }
  // The status wrapper: its status byte, after its signature, tag and residue are checked.
  uint8_t Status(uint32_t tag, uint32_t residue = 0) {
    const Bytes csw = BulkIn(13);
    if (csw.size() != 13) return 0xFF;
    EXPECT_EQ(GetLe32(csw.data()), 0x53425355u);
    EXPECT_EQ(GetLe32(csw.data() + 4), tag);
    EXPECT_EQ(GetLe32(csw.data() + 8), residue);
    return csw[12];
  }
  // What the controller itself answers, for comparison.
  Bytes Direct(Bytes cdb, uint32_t length) {
    Bytes data(length);
    auto r = station->Execute(0, std::nullopt, cdb, flashsim::DataDirection::In, data.data(), length);
    EXPECT_TRUE(r && r->completed);
    return data;
  }

  std::shared_ptr<flashsim::Station> station;
  std::unique_ptr<BridgedDisk> disk;
  std::vector<Frame> announced;
  uint64_t id = 0x1'0000'0000;  // past 32 bits
};

TEST_F(BridgeTest, AnnouncesABulkOnlyMassStorageDeviceWithTheControllersIds) {
  const std::vector<Frame> greeting = Frames(disk->Greeting(), false);
  ASSERT_EQ(greeting.size(), 1u);
  EXPECT_EQ(greeting[0].type, redir::kHello);
  ASSERT_EQ(greeting[0].body.size(), redir::kHelloVersionSize + 4);
  EXPECT_TRUE(disk->LongIds());

  ASSERT_EQ(announced.size(), 3u);
  EXPECT_EQ(announced[0].type, redir::kInterfaceInfo);
  ASSERT_EQ(announced[0].body.size(), 4u + 4 * 32);
  EXPECT_EQ(GetLe32(announced[0].body.data()), 1u);
  EXPECT_EQ(announced[0].body[4 + 32], 0x08);       // mass storage
  EXPECT_EQ(announced[0].body[4 + 64], 0x06);       // SCSI
  EXPECT_EQ(announced[0].body[4 + 96], 0x50);       // bulk-only
  EXPECT_EQ(announced[1].type, redir::kEpInfo);
  ASSERT_EQ(announced[1].body.size(), 32u * 5);     // types, intervals, interfaces, packet sizes
  EXPECT_EQ(announced[1].body[16 + 1], 2);          // 0x81 bulk
  EXPECT_EQ(announced[1].body[2], 2);               // 0x02 bulk
  EXPECT_EQ(announced[1].body[3], 255);             // no such endpoint
  EXPECT_EQ(GetLe16(announced[1].body.data() + 96 + 2 * 17), 512);
  EXPECT_EQ(announced[2].type, redir::kDeviceConnect);
  ASSERT_EQ(announced[2].body.size(), 10u);
  const flashsim::Disk::Identity identity = station->disk(0).Presented();
  EXPECT_EQ(GetLe16(announced[2].body.data() + 4), identity.usbVendorId);
  EXPECT_EQ(GetLe16(announced[2].body.data() + 6), identity.usbProductId);
}

TEST_F(BridgeTest, DescriptorsAndClassRequests) {
  const size_t header = redir::kControlHeaderSize;
  Frame device = Control(0x80, 6, 0x0100, 0, 18);
  EXPECT_EQ(device.body[3], redir::kStatusSuccess);
  ASSERT_EQ(device.body.size(), header + 18);
  EXPECT_EQ(device.body[header + 1], 1);
  EXPECT_EQ(GetLe16(device.body.data() + header + 8), station->disk(0).Presented().usbVendorId);
  EXPECT_EQ(Control(0x80, 6, 0x0100, 0, 8).body.size(), header + 8) << "no more than asked";

  Frame config = Control(0x80, 6, 0x0200, 0, 255);
  ASSERT_GE(config.body.size(), header + 9);
  EXPECT_EQ(config.body[header + 1], 2);
  EXPECT_EQ(GetLe16(config.body.data() + header + 2), config.body.size() - header) << "the whole configuration";

  Frame product = Control(0x80, 6, 0x0302, 0x0409, 255);
  const std::string name = "USB DISK";
  ASSERT_GE(product.body.size(), header + 2 + 2 * name.size());
  EXPECT_EQ(product.body[header + 2], 'U');

  Frame maxLun = Control(0xA1, 0xFE, 0, 0, 1);
  ASSERT_EQ(maxLun.body.size(), header + 1);
  EXPECT_EQ(maxLun.body[header], 0);
  EXPECT_EQ(Control(0x21, 0xFF, 0, 0, 0).body[3], redir::kStatusSuccess) << "bulk-only reset";
  EXPECT_EQ(Control(0xC0, 0x42, 0, 0, 4).body[3], redir::kStatusStall) << "a request the device does not know";

  const Frame configured = Ask(MakeFrame(redir::kSetConfiguration, ++id, Bytes{1}));
  EXPECT_EQ(configured.type, redir::kConfigurationStatus);
  EXPECT_EQ(configured.body, (Bytes{redir::kStatusSuccess, 1}));
}

// Every command goes to the controller as it came; the data and the status come back through
// the bulk endpoints in the pieces the host asks for.
TEST_F(BridgeTest, CommandsReachTheControllerThroughTheBulkEndpoints) {
  const Bytes inquiry = {0x12, 0, 0, 0, 96, 0};
  ASSERT_EQ(BulkOut(Wrapper(7, 96, true, inquiry)), redir::kStatusSuccess);
  EXPECT_EQ(disk->CurrentStage(), BridgedDisk::Stage::DataIn);
  Bytes got = BulkIn(64);
  const Bytes rest = BulkIn(512);
  EXPECT_EQ(rest.size(), 32u) << "the short packet ends the data";
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, Direct(inquiry, 96));
  EXPECT_EQ(Status(7), 0);

  // The plug's unit attention fails the first TEST UNIT READY; its sense is the controller's.
  auto sense = [&](uint32_t tag) {
    EXPECT_EQ(BulkOut(Wrapper(tag, 18, true, {0x03, 0, 0, 0, 18, 0})), redir::kStatusSuccess);
    const Bytes bytes = BulkIn(18);
    EXPECT_EQ(Status(tag), 0);
    return bytes.size() == 18 ? std::array<uint8_t, 2>{static_cast<uint8_t>(bytes[2] & 0x0F), bytes[12]}
                              : std::array<uint8_t, 2>{};
  };
  ASSERT_EQ(BulkOut(Wrapper(20, 0, false, {0x00, 0, 0, 0, 0, 0})), redir::kStatusSuccess);
  EXPECT_EQ(Status(20), 1);
  EXPECT_EQ(sense(21), (std::array<uint8_t, 2>{0x06, 0x29}));

  // A sector written in two pieces reads back in two.
  Bytes sector(512);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(BulkOut(Wrapper(8, 512, false, {0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0})), redir::kStatusSuccess);
  EXPECT_EQ(BulkOut(Bytes(sector.begin(), sector.begin() + 300)), redir::kStatusSuccess);
  EXPECT_EQ(disk->CurrentStage(), BridgedDisk::Stage::DataOut);
  EXPECT_EQ(BulkOut(Bytes(sector.begin() + 300, sector.end())), redir::kStatusSuccess);
  EXPECT_EQ(Status(8), 0);
  ASSERT_EQ(BulkOut(Wrapper(9, 512, true, {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0})), redir::kStatusSuccess);
  Bytes back = BulkIn(256);
  const Bytes second = BulkIn(256);
  back.insert(back.end(), second.begin(), second.end());
  EXPECT_EQ(back, sector);
  EXPECT_EQ(Status(9), 0);

  // A command the controller does not know fails, and its sense follows as the controller keeps it.
  ASSERT_EQ(BulkOut(Wrapper(10, 0, false, {0xC7, 0x11, 0, 0, 0, 0})), redir::kStatusSuccess);
  EXPECT_EQ(Status(10), 1);
  EXPECT_EQ(sense(11), (std::array<uint8_t, 2>{flashsim::sense::kInvalidOpcode.key, flashsim::sense::kInvalidOpcode.asc}));

  // What is no command wrapper is stalled, and the next wrapper is taken afresh.
  EXPECT_EQ(BulkOut(Bytes(31, 0)), redir::kStatusStall);
  EXPECT_EQ(BulkIn(13, redir::kStatusStall).size(), 0u) << "no status without a command";
  ASSERT_EQ(BulkOut(Wrapper(12, 0, false, {0x00, 0, 0, 0, 0, 0})), redir::kStatusSuccess);
  EXPECT_EQ(Status(12), 0);
}

// A short-answering disk ends its data with a short packet and tells the rest as the residue; a
// padding disk sends the whole transfer.
TEST_F(BridgeTest, AShortAnswerEndsEarlyWithItsResidue) {
  Connect("short_answers = on\nwrite_protect = 1\n");
  ASSERT_EQ(BulkOut(Wrapper(1, 18, true, {0x03, 0, 0, 0, 18, 0})), redir::kStatusSuccess);
  BulkIn(18);
  EXPECT_EQ(Status(1), 0) << "the plug's unit attention read";
  struct Case {
    const char* what;
    Bytes cdb;
    uint32_t length;
    uint32_t came;
  } cases[] = {
      {"INQUIRY of 96", {0x12, 0, 0, 0, 96, 0}, 96, 36},
      {"MODE SENSE of 8", {0x1A, 0, 0x3F, 0, 8, 0}, 8, 4},
      {"READ CAPACITY, whole", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 8},
  };
  uint32_t tag = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(BulkOut(Wrapper(++tag, c.length, true, c.cdb)), redir::kStatusSuccess);
    const Bytes data = BulkIn(c.length);
    Bytes direct = Direct(c.cdb, c.length);
    direct.resize(c.came);
    EXPECT_EQ(data, direct);
    EXPECT_EQ(Status(tag, c.length - c.came), 0);
  }
  ASSERT_EQ(BulkOut(Wrapper(++tag, 8, true, {0x1A, 0, 0x3F, 0, 8, 0})), redir::kStatusSuccess);
  EXPECT_EQ(BulkIn(8).at(2) & 0x80, 0x80) << "the write-protect bit in the header that came";
  EXPECT_EQ(Status(tag, 4), 0);
}

// A disk pulled out at a command leaves the bus: the guest gets the device's disconnect, not a
// failed status, and nothing after it is answered.
TEST_F(BridgeTest, APulledDiskDisconnects) {
  Connect("unplug_command = FF 02\n");
  ASSERT_EQ(BulkOut(Wrapper(1, 0, false, {0x00, 0, 0, 0, 0, 0})), redir::kStatusSuccess);
  EXPECT_EQ(Status(1), 1);
  const std::vector<Frame> out =
      Frames(disk->Handle(MakeFrame(redir::kBulkPacket, ++id, [] {
        Bytes body = BulkHeader(kOut, 31);
        const Bytes w = Wrapper(2, 8, true, {0xFF, 0x02, 0, 0, 0, 0});
        body.insert(body.end(), w.begin(), w.end());
        return body;
      }())));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, redir::kDeviceDisconnect);
  EXPECT_TRUE(disk->Gone());
  EXPECT_FALSE(station->IsPlugged(0));
  EXPECT_TRUE(disk->Handle(MakeFrame(redir::kBulkPacket, ++id, BulkHeader(kIn, 13))).empty());
  EXPECT_TRUE(disk->Handle(MakeFrame(redir::kControlPacket, ++id, ControlHeader(0x80, 6, 0x0100, 0, 18))).empty());
}

// A command that never completes leaves its transfer unanswered, as a hung stick does; the host's
// cancel is answered as cancelled, and after its reset the device takes commands again.
TEST_F(BridgeTest, AHungCommandIsNeverAnsweredUntilTheHostResets) {
  Connect("hang_command = FF 02\nhang_count = 2\n");
  for (const bool deviceReset : {true, false}) {
    SCOPED_TRACE(deviceReset ? "device reset" : "bulk-only reset");
    ASSERT_EQ(BulkOut(Wrapper(1, 8, true, {0xFF, 0x02, 0, 0, 0, 0})), redir::kStatusSuccess);
    const uint64_t waiting = ++id;
    EXPECT_TRUE(disk->Handle(MakeFrame(redir::kBulkPacket, waiting, BulkHeader(kIn, 8))).empty());
    EXPECT_TRUE(disk->Handle(MakeFrame(redir::kCancelDataPacket, waiting + 7, {})).empty()) << "not the waiting one";
    const Frame cancelled = Ask(MakeFrame(redir::kCancelDataPacket, waiting, {}));
    EXPECT_EQ(cancelled.type, redir::kBulkPacket);
    EXPECT_EQ(cancelled.id, waiting);
    EXPECT_EQ(cancelled.body.at(1), redir::kStatusCancelled);
    EXPECT_TRUE(disk->Handle(MakeFrame(redir::kBulkPacket, ++id, BulkHeader(kIn, 13))).empty()) << "still hung";
    if (deviceReset) {
      EXPECT_TRUE(disk->Handle(MakeFrame(redir::kReset, ++id, {})).empty());
    } else {
      EXPECT_EQ(Control(0x21, 0xFF, 0, 0, 0).body[3], redir::kStatusSuccess);
    }
    EXPECT_FALSE(disk->Gone());
    ASSERT_EQ(BulkOut(Wrapper(3, 0, false, {0x00, 0, 0, 0, 0, 0})), redir::kStatusSuccess);
    EXPECT_NE(Status(3), 0xFF) << "a status wrapper comes again";
  }
}

// A slow stick: the INQUIRY of the kernel's scan at plug-in, and of a program's first look, are
// answered at once; once a program sent a vendor command, the next INQUIRY (its second look) is
// held, once. Other commands never are.
TEST_F(BridgeTest, ASlowDiskHoldsOneInquiryAfterAProgramLookedAtIt) {
  const Bytes inquiry = {0x12, 0, 0, 0, 36, 0};
  const Bytes testUnitReady = {0x00, 0, 0, 0, 0, 0};
  const Bytes vendor = {0xFF, 0x02, 0, 0, 0, 0};
  struct Step {
    Bytes cdb;
    uint32_t length;
    long long heldMs;
  };
  const Step steps[] = {{inquiry, 36, 0}, {testUnitReady, 0, 0}, {inquiry, 36, 0}, {vendor, 8, 0},
                        {testUnitReady, 0, 0}, {inquiry, 36, 3000}, {inquiry, 36, 0}, {vendor, 8, 0},
                        {inquiry, 36, 0}};
  for (const bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "slow" : "not slow");
    Connect("");
    if (slow) disk->AnswerLate(std::chrono::seconds(3));
    uint32_t tag = 0;
    for (const Step& step : steps) {
      ++tag;
      ASSERT_EQ(BulkOut(Wrapper(tag, step.length, true, step.cdb)), redir::kStatusSuccess);
      EXPECT_EQ(disk->TakeHold().count(), slow ? step.heldMs : 0) << "command " << tag;
      EXPECT_EQ(disk->TakeHold().count(), 0) << "taken once";
      if (step.length != 0) BulkIn(step.length);
      EXPECT_NE(Status(tag), 0xFF) << "its status wrapper comes";
    }
    EXPECT_EQ(disk->CommandsTaken(), std::size(steps));
  }
}

// A guest that does not offer 64-bit ids gets 32-bit ones throughout.
TEST_F(BridgeTest, AGuestWithout64BitIdsKeeps32) {
  BridgedDisk plain(station, 0);
  Bytes hello(redir::kHelloVersionSize + 4, 0);
  PutLe32(hello.data() + redir::kHelloVersionSize, kGuestCaps & ~(1u << redir::kCap64BitIds));
  const Bytes out = plain.Handle(MakeFrame(redir::kHello, 0, hello));
  EXPECT_FALSE(plain.LongIds());
  EXPECT_EQ(Frames(out, false).size(), 3u);
}

// Behind a full-speed hub the device shows full speed, its bulk packets 64 bytes wherever told.
TEST_F(BridgeTest, AFullSpeedDeviceTellsItsSmallerPackets) {
  disk = std::make_unique<BridgedDisk>(station, 0, true);
  Bytes hello(redir::kHelloVersionSize + 4, 0);
  PutLe32(hello.data() + redir::kHelloVersionSize, kGuestCaps);
  const std::vector<Frame> out = Frames(disk->Handle(MakeFrame(redir::kHello, 0, hello)));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(GetLe16(out[1].body.data() + 96 + 2 * 17), 64);
  EXPECT_EQ(GetLe16(out[1].body.data() + 96 + 2 * 2), 64);
  EXPECT_EQ(out[2].body[0], 1) << "full speed";
  const Frame config = Control(0x80, 6, 0x0200, 0, 255);
  const size_t header = redir::kControlHeaderSize;
  ASSERT_EQ(config.body.size(), header + 32);
  EXPECT_EQ(GetLe16(config.body.data() + header + 18 + 4), 64);
  EXPECT_EQ(GetLe16(config.body.data() + header + 25 + 4), 64);
}

TEST(BridgeFrames, FramesAcrossReadsAndATooLongOne) {
  Bytes stream = EncodeFrame(redir::kControlPacket, 5, Bytes(10, 0xAA));
  const Bytes second = EncodeFrame(redir::kBulkPacket, 0x7'0000'0006, Bytes(3, 0xBB), true);
  stream.insert(stream.end(), second.begin(), second.end());
  FrameReader reader;
  for (uint8_t b : stream) reader.Feed(std::span<const uint8_t>(&b, 1));
  auto first = reader.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, redir::kControlPacket);
  EXPECT_EQ(first->id, 5u);
  EXPECT_EQ(first->body, Bytes(10, 0xAA));
  reader.UseLongIds(true);
  auto next = reader.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 0x7'0000'0006u);
  EXPECT_EQ(next->body, Bytes(3, 0xBB));
  EXPECT_FALSE(reader.Next());

  Bytes huge(redir::kHeaderSize, 0);
  PutLe32(huge.data() + 4, redir::kMaxBody + 1);
  reader.Feed(huge);
  EXPECT_FALSE(reader.Next());
  EXPECT_TRUE(reader.Broken());
  EXPECT_FALSE(reader.Feed(stream));
}

}  // namespace
}  // namespace zql::bridge
