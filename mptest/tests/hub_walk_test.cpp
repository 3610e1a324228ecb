// The hub walk on emulated hub trees (which disk gets which number and slot, with and without
// COB), the tunnel's requests as a recording hub sees them, and the mends: a walk that numbers
// nothing, tags no slot can take, answers that claim more than was asked.
#include "mptest/hub_walk.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flashsim/station_usb.h"
#include "mptest/commands.h"
#include "mptest/tests/older_station.h"
#include "platform/bytes.h"

namespace zql::mptest {
namespace {

using platform::UsbDescriptorRequest;

// Writes one disk's ini section. Lines in extra come after hub_port and stay in the same section,
// so a caller can add keys such as usb_string_ff. With an empty port the hub_port key has no
// value, and the disk then sits on no hub.
std::string Older(int n, const std::string& port, const std::string& extra = "") {
  return "[disk" + std::to_string(n) + "]\nchip = 0x22\nflash_id = 98 75\nhub_port = " + port + "\n" + extra;
}
// A disk of another maker on a hub: its own string 0xFF, its own INQUIRY.
std::string Foreign(int n, const std::string& port) {
  return Older(n, port, "usb_string_ff = XQ DISK\ninquiry_tag = XQDSK\n");
}
// A hub behind another hub takes the port path it hangs on: Hub(2, "1-1.2", 3) plugs into port 2
// of hub 1-1, and its own disks are then 1-1.2.1 to 1-1.2.3.
std::string Hub(int n, const std::string& port, int ports, const std::string& extra = "") {
  return "[hub" + std::to_string(n) + "]\nport = " + port + "\nports = " + std::to_string(ports) + "\n" + extra;
}

// The device layer and the topology are built on the same emulated station, so the walk meets, by
// hub port, the same disks the layer has already opened by drive letter. That lets a test compare
// the table before and after.
class HubWalkTest : public testing::OlderStationTest {
 protected:
  // The walk works on the layer and topology it is given by reference, and Start replaces the
  // layer. The old walk therefore goes first, and the new one is made last, once the station has
  // been enumerated.
  void StartWalk(const std::string& ini) {
    walk.reset();
    Start(ini);
    topology = std::make_shared<flashsim::StationUsbTopology>(station);
    walk = std::make_unique<HubWalk>(*layer, *topology);
  }
  // The base class destroys the layer, so the walk that refers to it has to be gone before that.
  void TearDown() override {
    walk.reset();
    OlderStationTest::TearDown();
  }
  // The drive names of the 16 slots, "" for an empty one.
  std::vector<std::string> Slots() const {
    std::vector<std::string> names;
    for (size_t i = 0; i < kDeviceSlots; ++i) {
      names.push_back(layer->Table().handles[i] ? layer->Table().driveNames[i] : "");
    }
    while (!names.empty() && names.back().empty()) names.pop_back();
    // Trailing empty slots are trimmed, while gaps before the last disk stay. Disks in slots 1 and
    // 3 of 16 read as {"", "D:", "", "E:"}, so an expected list ends at its last disk.
    return names;
  }

  std::shared_ptr<flashsim::StationUsbTopology> topology;
  std::unique_ptr<HubWalk> walk;
};

// Without COB only the family's disks take a number; with COB empty ports take one too. In the
// deep tree the order is 1-1.1, then 1-1.2.1 to 1-1.2.3, then 1-1.3 and 1-1.4. Without COB disk3,
// disk4, disk2 and disk1 get 0, 1, 2 and 3. With COB the empty 1-1.2.2 and 1-1.3 use up 2 and 4,
// so disk2 gets 3, disk1 gets 5 and the count is 6. The port that carries the lower hub takes no
// number itself.
TEST_F(HubWalkTest, DisksAreNumberedByTheirPlaceOnTheHubs) {
  struct Case {
    const char* what;
    std::string ini;
    bool cob;
    uint8_t ports;                     // numbered by the walk
    std::vector<uint8_t> tags;         // of disk1, disk2, ... after the walk
    std::vector<std::string> slots;    // drive names by slot (disks have D:, E:, ... in plug order)
  };
  const std::string twoOnFour = Hub(1, "1-1", 4) + Older(1, "1-1.2") + Older(2, "1-1.4");
  // disk1 on the upper hub's last port, the lower hub's disks in between
  const std::string deep = Hub(1, "1-1", 4) + Hub(2, "1-1.2", 3) + Older(1, "1-1.4") + Older(2, "1-1.2.3") +
                           Older(3, "1-1.1") + Older(4, "1-1.2.1");
  // Port 1 holds the foreign disk and port 2 has failed, so neither moves the count on. Disk2 on
  // port 3 gets 0, and with COB the empty port 4 raises the count to 2. The foreign disk's
  // expected tag of 0 is not a number from the walk, which is why its drive D: appears in no slot.
  const std::string strangers = Hub(1, "1-1", 4, "failed_ports = 2\n") + Foreign(1, "1-1.1") + Older(2, "1-1.3");
  const Case cases[] = {
      {"two disks, COB off", twoOnFour, false, 2, {0, 1}, {"D:", "E:"}},
      {"two disks, COB on: empty ports count", twoOnFour, true, 4, {1, 3}, {"", "D:", "", "E:"}},
      {"a hub behind a hub is walked at its port", deep, false, 4, {3, 2, 0, 1}, {"F:", "G:", "E:", "D:"}},
      {"the same with COB", deep, true, 6, {5, 3, 0, 1}, {"F:", "G:", "", "E:", "", "D:"}},
      {"another maker's disk and a failed port are not numbered", strangers, false, 1, {0, 0}, {"E:"}},
      {"nor with COB", strangers, true, 2, {0, 0}, {"E:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartWalk(c.ini);
    const PortAssignment result = walk->AssignPortsByHub(c.cob);
    EXPECT_EQ(result.hubPortCount, c.ports);
    EXPECT_FALSE(result.keptEnumerationOrder);
    EXPECT_TRUE(result.notes.empty()) << result.notes.front();
    std::vector<uint8_t> tags;
    // The tag is read from the emulated disk's own state, not through a command, so a wrong route
    // in the layer cannot hide a wrong tag.
    for (size_t i = 0; i < station->DiskCount(); ++i) tags.push_back(station->disk(i).State().deviceStatus);
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(Slots(), c.slots);
    EXPECT_FALSE(layer->Table().hubRoutingFlag);
    // the rebuilt table reaches its disks through the normal route again
    for (size_t slot = 0; slot < kDeviceSlots; ++slot) {
      if (!layer->Table().handles[slot]) continue;
      // No slot has the number 0xEE, so a read that reports success without storing a tag still
      // fails the comparison below.
      uint8_t tag = 0xEE;
      ASSERT_TRUE(CmdReadDeviceTag(Link(static_cast<uint8_t>(slot)), &tag));
      EXPECT_EQ(tag, slot);
    }
  }
}

TEST_F(HubWalkTest, AWalkThatNumbersNothingKeepsTheEnumerationOrder) {
  // no hub_port: no tree to walk
  StartWalk(Older(1, "") + Older(2, ""));
  const PortAssignment result = walk->AssignPortsByHub(false);
  EXPECT_TRUE(result.keptEnumerationOrder);
  EXPECT_EQ(result.tagged, 0);
  EXPECT_EQ(Slots(), (std::vector<std::string>{"D:", "E:"}));
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_EQ(result.notes[0], "The hub walk numbered no disk: the ports keep the order the disks were found in.");
}

// A disk the walk cannot tag still answers with the tag it held before, and the rebuilt table goes
// by that answer. Disk1 on port 1 is tagged 0. A stale 5 puts disk2 in free slot 5, a stale 20
// lies past the 16 slots, and a stale 0 clashes, which leaves out both disks because the answer
// cannot tell them apart.
TEST_F(HubWalkTest, ADiskNoSlotCanTakeIsClosedAndNamed) {
  struct Case {
    const char* what;
    uint8_t staleTag;  // left in the disk the walk cannot reach
    std::vector<std::string> slots;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"a tag past the table", 20, {"D:"}, {"The disk E: is left out: it answers port number 20, which no port has."}},
      {"a tag another disk has",
       0,
       {},
       {"The disk D: is left out: another disk answers its port number 0 as well.",
        "The disk E: is left out: another disk answers its port number 0 as well."}},
      {"a tag of a free slot", 5, {"D:", "", "", "", "", "E:"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // disk2 answers INQUIRY as the family does but its tunnel is shut: the walk cannot tag it
    StartWalk(Hub(1, "1-1", 4) + Older(1, "1-1.1") + Older(2, "1-1.2", "usb_string_ff = XQ\n"));
    // The handle is copied before the walk because the rebuilt table no longer lists a disk that
    // was left out. The stale tag too must be written now, while slot 1 still leads to disk2.
    const uint32_t handle2 = *layer->Table().handles[1];
    ASSERT_TRUE(CmdWriteDeviceTag(Link(1), c.staleTag));
    const PortAssignment result = walk->AssignPortsByHub(true);
    EXPECT_EQ(result.tagged, 1);
    EXPECT_EQ(Slots(), c.slots);
    EXPECT_EQ(result.notes, c.notes);
    if (!c.notes.empty()) {
      uint8_t tag = 0;
      // The link is built straight from the saved handle, as no slot leads to this disk any more.
      // The case with tag 5 skips this check, since its disk2 stays in the table.
      EXPECT_FALSE(CmdReadDeviceTag(drive::DiskLink(sender, handle2), &tag)) << "the left-out handle is closed";
    }
  }
}

// A hub that records every request and answers the tunnel as a disk would, with what a test
// sets: the status of the command and how many bytes each answer claims.
class RecordingTopology : public platform::UsbTopologyService {
 public:
  // The tree queries answer with nothing because the route tests hand SendCommandThroughHub a
  // ready hub name and port. Only the descriptor requests below matter to them.
  std::vector<std::string> HostControllers() override { return {}; }
  std::optional<std::string> RootHubName(std::string_view) override { return std::nullopt; }
  std::optional<platform::UsbHubNode> HubNode(std::string_view) override { return std::nullopt; }
  std::optional<platform::UsbPortConnection> PortConnection(std::string_view, uint32_t) override {
    return std::nullopt;
  }
  std::optional<platform::UsbHubPort> PortOfDriveLetter(char) override { return std::nullopt; }
  std::optional<uint32_t> PortConnectionStatus(std::string_view, uint32_t) override { return std::nullopt; }
  std::optional<size_t> PortDescriptorRequest(std::string_view hub, uint32_t port, const UsbDescriptorRequest& r,
                                              std::span<uint8_t> answer) override {
    // The request is recorded before it can fail, so the list's size is already this request's
    // 1-based number when it is compared with failAt. The buffer's size is kept beside the length
    // asked for, so that a test can compare the two.
    requests.push_back({std::string(hub), port, r.value, r.index, r.length, answer.size()});
    if (failAt && requests.size() == *failAt) return std::nullopt;
    if (r.value == 0xF500) {
      // This is the 13-byte status wrapper of USB bulk-only transport: the signature "USBS" in
      // little-endian order, with the status in byte 12. Setting statusBytes to 12 thus cuts off
      // exactly the byte that says whether the command passed.
      std::vector<uint8_t> csw(13, 0);
      PutLe32(csw.data(), 0x53425355);
      csw[12] = statusByte;
      std::copy_n(csw.begin(), std::min(answer.size(), statusBytes), answer.begin());
      // A set claim changes only the count reported, not the bytes copied. An answer can thus
      // claim 300 bytes while its 13 real ones are intact.
      return claim.value_or(std::min(answer.size(), statusBytes));
    }
    if (r.value == 0xF300) {
      // Each byte is the low byte of its offset in the whole transfer, so the chunk at 128 starts
      // with 0x80 and the one at 256 with 0 again. The caller's buffer then shows where each chunk
      // landed.
      for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(r.index + i);
    }
    return claim.value_or(r.length);
  }

  struct Request {
    std::string hub;
    uint32_t port;
    uint16_t value, index, length;
    size_t buffer;
    // The comparison includes the buffer size, so a request with the right fields but a buffer of
    // another size does not match.
    bool operator==(const Request&) const = default;
  };
  std::vector<Request> requests;
  uint8_t statusByte = 0;
  size_t statusBytes = 13;
  std::optional<size_t> claim;   // every answer claims this many bytes
  std::optional<size_t> failAt;  // this request (1-based) fails
};

class HubRouteTest : public ::testing::Test {
 protected:
  // The order of these members matters: the layer is built from the sender, and the walk from the
  // layer and the hub. Members are constructed in the order they are declared.
  drive::ScsiSender sender;
  DeviceLayer layer{sender};
  RecordingTopology hub;
  HubWalk walk{layer, hub};
  const HubRoute route{"1-1", 3};

  // Each step is given as value, index and length. The buffer is expected to equal the length, and
  // the hub and port to be those of the fixture's route.
  std::vector<RecordingTopology::Request> Expected(std::vector<std::array<uint16_t, 3>> steps) {
    std::vector<RecordingTopology::Request> out;
    for (auto [value, index, length] : steps) {
      out.push_back({"1-1", 3, value, index, length, length});
    }
    return out;
  }
};

TEST_F(HubRouteTest, DeviceTagTravelsAsTheTunnelsSteps) {
  drive::Cdb12 cdb{0xFF, 0x14, 0x05};
  // Each 0xF1xx request carries three wrapper bytes: the first in the low byte of the value, the
  // next two in the index, low byte first. Its length is the number of the triple, 1 to 7. The
  // third triple is bytes 14 to 16, 0C FF 14, and so becomes value 0xF10C with index 0x14FF.
  ASSERT_TRUE(walk.SendCommandThroughHub(route, cdb, nullptr, 0, drive::kDirNone));
  // Wrapper bytes 8-28: length 0, flags 0x80 (a command without data goes as data in), LUN 0,
  // command length 12, then FF 14 05 and zeros.
  EXPECT_EQ(hub.requests, Expected({{0xF000, 0x0000, 1},
                                    {0xF100, 0x0000, 1},
                                    {0xF100, 0x0080, 2},
                                    {0xF10C, 0x14FF, 3},
                                    {0xF105, 0x0000, 4},
                                    {0xF100, 0x0000, 5},
                                    {0xF100, 0x0000, 6},
                                    {0xF100, 0x0000, 7},
                                    {0xF400, 0x0000, 1},
                                    {0xF500, 0x0000, 13}}));
}

TEST_F(HubRouteTest, DataOutGoesByTwosAndDataInByChunks) {
  uint8_t five[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_TRUE(walk.SendCommandThroughHub(route, drive::Cdb12{0xFF, 0x1F}, five, 5, drive::kDirOut));
  std::vector<RecordingTopology::Request> dataOut;
  for (const auto& r : hub.requests) {
    if ((r.value & 0xFF00) == 0xF200) dataOut.push_back(r);
  }
  // The value's low byte is the low byte of the offset, and the index holds two data bytes, low
  // byte first. Five bytes need three steps, and the missing sixth byte goes out as zero.
  EXPECT_EQ(dataOut, Expected({{0xF200, 0x2211, 1}, {0xF202, 0x4433, 1}, {0xF204, 0x0055, 1}}));
  EXPECT_EQ(hub.requests[1].index, 0x0000) << "wrapper length 5";
  EXPECT_EQ(hub.requests[1].value, 0xF105);
  EXPECT_EQ(hub.requests[2].index, 0x0000) << "flags 0: data out";

  // A long data out: its offsets' high byte goes into the length, up to 256.
  hub.requests.clear();
  std::vector<uint8_t> big(40000, 0x5A);
  ASSERT_TRUE(walk.SendCommandThroughHub(route, drive::Cdb12{0x2A}, big.data(), 40000, drive::kDirOut));
  size_t steps = 0;
  uint16_t lastLength = 0;
  for (const auto& r : hub.requests) {
    if ((r.value & 0xFF00) != 0xF200) continue;
    ++steps;
    lastLength = r.length;
    ASSERT_EQ(r.buffer, r.length) << "every step has room for all it asks for";
  }
  EXPECT_EQ(steps, 20000u);
  // The last pair starts at offset 39998, whose high byte is 156, so the length is 157 although
  // the step moves only two bytes. The buffer has to grow with that length, as the loop checks.
  EXPECT_EQ(lastLength, (39998 >> 8) + 1);

  hub.requests.clear();
  std::vector<uint8_t> in(300, 0);
  ASSERT_TRUE(walk.SendCommandThroughHub(route, drive::Cdb12{0x12}, in.data(), 300, drive::kDirIn));
  std::vector<RecordingTopology::Request> dataIn;
  for (const auto& r : hub.requests) {
    if (r.value == 0xF300) dataIn.push_back(r);
  }
  EXPECT_EQ(dataIn, Expected({{0xF300, 0, 128}, {0xF300, 128, 128}, {0xF300, 256, 44}}));
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(in[i], static_cast<uint8_t>(i)) << "each chunk at its offset: " << i;
}

TEST_F(HubRouteTest, OnlyAWholeStatusThatSaysPassedIsAPass) {
  struct Case {
    const char* what;
    uint8_t statusByte = 0;
    size_t statusBytes = 13;
    std::optional<size_t> claim;
    std::optional<size_t> failAt;
    bool passes = false;
  };
  // A claim of 300 still passes because the 13 status bytes are really there, while a claim of 0
  // fails even though they were written. For this one-byte read, request 4 is the third wrapper
  // triple, and request 9 follows the opening request and the seven triples.
  const Case cases[] = {
      {"passed", 0, 13, std::nullopt, std::nullopt, true},
      {"failed status", 1, 13, std::nullopt, std::nullopt, false},
      {"status cut short", 0, 12, std::nullopt, std::nullopt, false},
      {"answers claim more than asked", 0, 13, 300, std::nullopt, true},
      {"answers claim nothing", 0, 13, 0, std::nullopt, false},
      {"a wrapper step fails", 0, 13, std::nullopt, 4, false},
      {"the execute step fails", 0, 13, std::nullopt, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hub is shared by the cases and failAt counts from the start of the list, so requests
    // left from an earlier case would shift the step that fails.
    hub.requests.clear();
    hub.statusByte = c.statusByte;
    hub.statusBytes = c.statusBytes;
    hub.claim = c.claim;
    hub.failAt = c.failAt;
    uint8_t tag = 0;
    EXPECT_EQ(walk.SendCommandThroughHub(route, drive::Cdb12{0xFF, 0x13}, &tag, 1, drive::kDirIn), c.passes);
    for (const auto& r : hub.requests) EXPECT_LE(r.length, r.buffer) << "no request asks for more than its buffer";
  }
  // A transfer the tunnel's 16-bit offsets cannot reach is refused before anything is sent.
  hub.requests.clear();
  std::vector<uint8_t> big(kMaxHubRouteData + 1);
  EXPECT_FALSE(walk.SendCommandThroughHub(route, drive::Cdb12{0x28}, big.data(), kMaxHubRouteData + 1, drive::kDirIn));
  EXPECT_TRUE(hub.requests.empty());
}

TEST(HubWalkAnswers, TargetDescriptorsAndHubNames) {
  // A 9-byte configuration descriptor is followed by an interface descriptor, whose class,
  // subclass and protocol are bytes 14 to 16. The total length of 32 exceeds the 18 bytes given,
  // and that is accepted. A total of 8 is refused, being shorter than the configuration descriptor
  // itself.
  std::vector<uint8_t> config = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                                 0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00};
  EXPECT_TRUE(ConfigurationShowsStorage(config));
  for (auto [at, value] : {std::pair{2, 8}, std::pair{14, 3}, std::pair{15, 5}, std::pair{16, 0x62}}) {
    SCOPED_TRACE(at);
    auto changed = config;
    changed[at] = static_cast<uint8_t>(value);
    EXPECT_FALSE(ConfigurationShowsStorage(changed));
  }
  // Sixteen bytes end just before the protocol byte at index 16, so a cut descriptor must not
  // count as storage.
  EXPECT_FALSE(ConfigurationShowsStorage(std::span(config).first(16)));

  EXPECT_TRUE(StringFfShowsFamily(std::vector<uint8_t>{7, 3, 'V', 'N'}));
  EXPECT_FALSE(StringFfShowsFamily(std::vector<uint8_t>{7, 3, 'V', 'K'}));
  EXPECT_FALSE(StringFfShowsFamily(std::vector<uint8_t>{7, 3, 'V'}));

  EXPECT_EQ(CheckedHubName("1-2.3"), "1-2.3");
  EXPECT_EQ(CheckedHubName(std::string(kMaxHubNameLength, 'h')), std::string(kMaxHubNameLength, 'h'));
  EXPECT_FALSE(CheckedHubName(std::string(kMaxHubNameLength + 1, 'h')));
  EXPECT_FALSE(CheckedHubName(""));
  // The explicit length 4 keeps the zero byte in the string. Without it the literal would end at
  // "1-2" and the embedded zero would go untested.
  EXPECT_FALSE(CheckedHubName(std::string("1-2\0", 4)));
}

}  // namespace
}  // namespace zql::mptest
