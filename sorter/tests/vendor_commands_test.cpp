/*
 * Checks what the vendor command functions put on the wire. Each test calls a function on the
 * fixture's disk, and the fake device records the command block, direction, length and outgoing
 * data in device.sent for comparison. Tests that need a failing device install a respond callback.
 * Since the record accumulates, it is cleared before a case that counts commands, and a refused
 * request shows as an empty record.
 */
#include <gtest/gtest.h>

#include <vector>

#include "drive/tests/fake_device.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {
namespace {

using drive::kDirIn;
using drive::kDirNone;
using drive::kDirOut;
using drive::testing::Bytes;
using drive::testing::DeviceTest;
using drive::testing::MakeCdb;

// Adds nothing of its own; it only gives these tests their suite name on top of the shared device
// fixture.
class SortingCommands : public DeviceTest {};

TEST_F(SortingCommands, CommandBlocksAndDirections) {
  std::vector<uint8_t> buf(kPageTransferBytes);
  const std::vector<uint8_t> data(kPageDataBytes, 0x11), spare(kPageSpareBytes, 0x22);
  struct Case {
    const char* name;
    std::function<int()> send;
    drive::Cdb12 cdb;
    int direction;
    uint32_t length;
  };
  // Addresses go out big-endian: CE 7, block 16383, page 127 is 0x07000000 | 0x1FFF80 | 0x7F =
  // 0x071FFFFF. A full page moves 8192 + 1024 = 9216 bytes and a 4K page 4096 + 1024 = 5120. Of
  // the 5000 bytes of RAM code only 4096 are sent. The last driving byte is the code for the
  // current setting, 2 giving 1 and 3 giving 2.
  const Case cases[] = {
      {"rom page", [&] { return ReadRomPage(disk, 0x3E, buf.data()); }, MakeCdb({0xFF, 0x06, 0x00, 0x3E}), kDirIn, 512},
      {"result ram", [&] { return ReadBlockOpResult(disk, buf.data()); }, MakeCdb({0xFF, 0x11, 0x01, 0x00, 0xA0}),
       kDirIn, 512},
      // CE 2, block 0x1234, page 5: 0x02000000 | 0x1234 << 7 | 5 = 0x02091A05.
      {"read page", [&] { return ReadFlashPage(disk, PageAddress(2, 0x1234, 5), buf.data()); },
       MakeCdb({0xFF, 0x25, 0x01, 0x02, 0x09, 0x1A, 0x05}), kDirIn, 9216},
      {"write page", [&] { return WriteFlashPage(disk, PageAddress(7, 16383, 127), data.data(), spare.data()); },
       MakeCdb({0xFF, 0x24, 0x01, 0x07, 0x1F, 0xFF, 0xFF}), kDirOut, 9216},
      {"write 4K page", [&] { return WriteFlashPage4K(disk, PageAddress(0, 1, 0), data.data(), spare.data()); },
       MakeCdb({0xFF, 0x29, 0x01, 0x00, 0x00, 0x00, 0x80}), kDirOut, 5120},
      // Sent as "in" without data, which the request block carries as no transfer at all.
      {"table write on", [&] { return SetTableWriteMode(disk, true); }, MakeCdb({0xFF, 0x2C}), kDirNone, 0},
      {"table write off", [&] { return SetTableWriteMode(disk, false); }, MakeCdb({0xFF, 0x2B}), kDirNone, 0},
      {"pre-download", [&] { return SendPreDownload(disk); }, MakeCdb({0xFF, 0x2D}), kDirNone, 0},
      {"ram code", [&] { return DownloadRamCode(disk, Bytes(5000, 0x5A)); }, MakeCdb({0xFF, 0x50}), kDirOut, 4096},
      {"driving, 4 mA", [&] { return SetFlashDriving(disk, 1, false, 2); }, MakeCdb({0xFF, 0x71, 0x01, 64, 0x01}),
       kDirNone, 0},
      {"driving, wide, 6 mA", [&] { return SetFlashDriving(disk, 3, true, 3); },
       MakeCdb({0xFF, 0x71, 0x03, 128, 0x02}), kDirNone, 0},
      {"reboot", [&] { return RebootController(disk); }, MakeCdb({0xFF, 0x52}), kDirNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the commands of earlier cases would still be there, and the check for exactly
    // one would fail from the second case on.
    device.sent.clear();
    EXPECT_TRUE(c.send());
    ASSERT_EQ(device.sent.size(), 1u);
    EXPECT_EQ(device.sent[0].cdb, c.cdb) << drive::testing::Hex(device.sent[0].cdb);
    EXPECT_EQ(device.sent[0].direction, c.direction);
    EXPECT_EQ(device.sent[0].length, c.length);
  }
}

TEST_F(SortingCommands, PageWritesSendSpareFirstAndReportTheDevicesAnswer) {
  std::vector<uint8_t> data(kPageDataBytes), spare(kPageSpareBytes, 0xA5);
  // A running pattern, unlike the constant spare, so swapped or shifted parts cannot compare
  // equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(WriteFlashPage(disk, 0, data.data(), spare.data()));
  // Valid only until the next command is recorded, since appending to device.sent may move its
  // elements. The 4K check below therefore fetches back() again.
  const Bytes& out = device.sent.back().dataOut;
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 1024), spare);
  EXPECT_EQ(Bytes(out.begin() + 1024, out.end()), data);
  // Takes the same full-size buffer but sends only its first 4096 bytes, after the whole 1024-byte
  // spare.
  ASSERT_TRUE(WriteFlashPage4K(disk, 0, data.data(), spare.data()));
  EXPECT_EQ(Bytes(device.sent.back().dataOut.begin() + 1024, device.sent.back().dataOut.end()),
            Bytes(data.begin(), data.begin() + 4096));

  // A rejected write is a failed write: nothing in the settings turns it into a success.
  device.respond = [](const drive::testing::Sent&, Bytes&) { return false; };
  EXPECT_FALSE(WriteFlashPage(disk, 0, data.data(), spare.data()));
  EXPECT_FALSE(WriteFlashPage4K(disk, 0, data.data(), spare.data()));
}

// The parameter block is 2048 bytes. The head holds the CE at byte 1, then the block count and the
// first block as big-endian pairs, and ends with the last page number and the pages per block,
// such as 0x7F, 0x80 for 128. The bitmap starts at 1024.
TEST_F(SortingCommands, BlockOperationParameterBlocks) {
  struct Case {
    const char* name;
    BlockOp op;
    Bytes head;    // bytes 0-15
    Bytes bitmap;  // from 1024, then zeros
  };
  BlockOp safe;
  safe.kind = BlockOpKind::Erase;
  safe.ce = 1;
  safe.firstBlock = 0x0200;
  safe.blockCount = 12;
  safe.pagesPerBlock = 64;
  // Bit i, lowest first, stands for firstBlock + i. F5 0E leaves bits 1, 3 and 8 clear, so 9 of
  // the 12 blocks are selected.
  safe.bitmap = {0xF5, 0x0E};
  // AllBlocks sets a bit for each block in the count: 10 blocks give FF 03, with the upper six
  // bits of the second byte clear.
  BlockOp cmScan = AllBlocks(BlockOpKind::Scan, 0, 8, 10, 128);
  cmScan.layout4kCm = true;
  // With type2 set, 256 blocks fit in one operation, which fills a 32-byte bitmap. The scan then
  // sends 0x01 as its first byte instead of 0x02, and its tail matches that of an erase.
  BlockOp type2Scan = AllBlocks(BlockOpKind::Scan, 1, 0x0100, 256, 128);
  type2Scan.type2 = true;
  BlockOp type2Erase = AllBlocks(BlockOpKind::Erase, 0, 0x0000, 256, 128);
  type2Erase.type2 = true;
  const Case cases[] = {
      {"one-block erase", AllBlocks(BlockOpKind::Erase, 2, 0x1234, 1, 128),
       {0x00, 0x02, 0x00, 0x01, 0x12, 0x34, 0x03, 0, 0, 0, 0, 0x01, 0xFF, 0x00, 0x7F, 0x80}, {0x01}},
      {"scan of 128", AllBlocks(BlockOpKind::Scan, 1, 0x0100, 128, 64),
       {0x02, 0x01, 0x00, 0x80, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0xFF, 0xFF, 0x04, 0xFF, 0x40}, Bytes(16, 0xFF)},
      {"4K CM scan", cmScan, {0x02, 0x00, 0x00, 0x0A, 0x00, 0x08, 0x02, 0, 0, 0, 0, 0xFF, 0xFF, 0x05, 0xFF, 0x80},
       {0xFF, 0x03}},
      {"type-2 scan of 256", type2Scan,
       {0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0x01, 0xFF, 0x00, 0x7F, 0x80}, Bytes(32, 0xFF)},
      {"type-2 erase of 256", type2Erase,
       {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0x01, 0xFF, 0x00, 0x7F, 0x80}, Bytes(32, 0xFF)},
      {"safe erase", safe, {0x00, 0x01, 0x00, 0x0C, 0x02, 0x00, 0x03, 0, 0, 0, 0, 0x01, 0xFF, 0x00, 0x3F, 0x40},
       {0xF5, 0x0E}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.sent.clear();
    ASSERT_TRUE(SendBlockOp(disk, c.op));
    ASSERT_EQ(device.sent.size(), 1u);
    EXPECT_EQ(device.sent[0].cdb, MakeCdb({0xFF, 0x28}));
    EXPECT_EQ(device.sent[0].direction, kDirOut);
    const Bytes& p = device.sent[0].dataOut;
    ASSERT_EQ(p.size(), 2048u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 16), c.head);
    Bytes expected(1024, 0);
    std::copy(c.bitmap.begin(), c.bitmap.end(), expected.begin());
    // Bytes 16 to 1023 must be zero, so anything left over between head and bitmap is caught.
    Bytes zeros(1024 - 16, 0);
    EXPECT_EQ(Bytes(p.begin() + 16, p.begin() + 1024), zeros);
    EXPECT_EQ(Bytes(p.begin() + 1024, p.end()), expected);
  }
  // The shortcut must produce the same kind of block as the one-block erase above: a single bitmap
  // bit and 0x34, the low byte of the block number, at byte 5.
  EXPECT_TRUE(EraseFlashBlock(disk, 2, 0x1234, 128));
  EXPECT_EQ(device.sent.back().dataOut[1024], 0x01);
  EXPECT_EQ(device.sent.back().dataOut[5], 0x34);
}

TEST_F(SortingCommands, RefusedWithoutSending) {
  // One above the ordinary limit of 128 blocks. The type-2 case below needs 257 to be refused, as
  // its limit is 256.
  BlockOp tooMany = AllBlocks(BlockOpKind::Scan, 0, 0, 129, 64);
  BlockOp none = AllBlocks(BlockOpKind::Scan, 0, 0, 0, 64);
  // Nine blocks need two bitmap bytes, so cutting the map to one leaves the last block without a
  // bit.
  BlockOp shortMap = AllBlocks(BlockOpKind::Erase, 0, 0, 9, 64);
  shortMap.bitmap.resize(1);
  BlockOp tooManyType2 = AllBlocks(BlockOpKind::Scan, 0, 0, 257, 64);
  tooManyType2.type2 = true;
  EXPECT_FALSE(SendBlockOp(disk, tooManyType2));
  EXPECT_FALSE(SendBlockOp(disk, tooMany));
  EXPECT_FALSE(SendBlockOp(disk, none));
  EXPECT_FALSE(SendBlockOp(disk, shortMap));
  EXPECT_FALSE(DownloadRamCode(disk, Bytes(4095, 0)));
  // One check at the end covers all five calls, because nothing clears the record between them.
  EXPECT_TRUE(device.sent.empty());
}

// The two resets send the same pair of commands in opposite order, so the order is what tells them
// apart.
TEST_F(SortingCommands, ResetsSendTheirPairsAndWait) {
  struct Case {
    const char* name;
    std::function<int()> send;
    std::vector<uint8_t> subs;
  };
  const Case cases[] = {
      {"re-mount", [&] { return ReMountDisk(disk); }, {0x2D, 0x1D}},
      {"reset and resume", [&] { return ResetAndResume(disk); }, {0x1D, 0x2D}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.sent.clear();
    uint64_t before = clock->TickMs();
    EXPECT_TRUE(c.send());
    ASSERT_EQ(device.sent.size(), 2u);
    EXPECT_EQ(device.sent[0].cdb, MakeCdb({0xFF, c.subs[0]}));
    EXPECT_EQ(device.sent[1].cdb, MakeCdb({0xFF, c.subs[1]}));
    // The waits of the pair add up to 200 ms on the fixture's clock. The comparison is exact, so a
    // changed or added delay fails here.
    EXPECT_EQ(clock->TickMs() - before, 200u);
  }
  // Both are sent even when the first fails; the pair then reports failure.
  device.sent.clear();
  // Only 0x2D fails, which is the first command of a re-mount; the second one succeeds, and its
  // success must not hide the failure.
  device.respond = [](const drive::testing::Sent& s, Bytes&) { return s.cdb[1] != 0x2D; };
  EXPECT_FALSE(ReMountDisk(disk));
  EXPECT_EQ(device.sent.size(), 2u);
}

TEST(SortingCommandValues, IoCurrentCodes) {
  // Settings 2 to 4 give the setting minus one, while 0 and 1 both give 0. The out-of-range 7
  // gives 1, the same code as setting 2, rather than 0.
  const std::pair<int, uint8_t> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {7, 1}};
  for (const auto& [setting, code] : cases) EXPECT_EQ(IoCurrentCode(setting), code) << setting;
}

}  // namespace
}  // namespace zql::sorter
