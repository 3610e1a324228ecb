/*
 * Drives simulated USB flash disks with SCSI and vendor command blocks and checks the replies, the
 * image files and the time the latency model charges. A test typically passes a station
 * configuration as text to Make and sends commands through Send, which returns the result (status,
 * sense, completed) and the data. A disk opens with a power-on attention pending, so tests that
 * touch the media call ClearAttention first; INQUIRY and vendor commands work without it. Sense,
 * register, log blocks and busy time carry over from command to command, so the order of steps
 * within a test matters.
 */
#include "flashsim/disk.h"

#include <gtest/gtest.h>

#include <sstream>

#include "flashsim/flash_parts.h"
#include "flashsim/latency.h"
#include "flashsim/nand_reader.h"
#include "command_fixture.h"

namespace zql::flashsim {
namespace {

using testing::Rw10;
using testing::FlashCdb;
using testing::ReadFileBytes;

// Picks sense key, additional code and qualifier out of fixed-format sense data, so d must hold at
// least 14 bytes. Byte 2 is taken whole, which means flag bits set beside the key would make the
// comparison fail.
Sense SenseOf(const std::vector<uint8_t>& d) { return {d[2], d[12], d[13]}; }

class DiskTest : public StationTest {};

TEST_F(DiskTest, LbaAndFlashWritesReachTheFilesAndTheNextOpening) {
  auto station = Make("[disk1]\nchip = 0x91\nces = 2\ncapacity = 64\n" + kSmallFlash);
  Disk& disk = station->disk(0);
  EXPECT_EQ(std::filesystem::file_size(disk.LunImage()), 64u * 512);
  // Without this the first WRITE(10) below would end in the power-on attention instead of storing
  // its data.
  ClearAttention(*station);

  auto lba = Pattern(2 * 512, 1);
  ASSERT_EQ(Send(disk, Rw10(0x2A, 5, 2), kOut, lba.size(), lba).result.status, kStatusGood);
  // The LUN image is flat: sector n starts at byte n × 512, with no header before it, so LBA 5 is
  // found at byte 2,560.
  EXPECT_EQ(ReadFileBytes(disk.LunImage(), 5 * 512, lba.size()), lba);

  // 8 sectors with spare at block 17 = CE 1, block 1: two page slots of 2,048 data bytes and a
  // 512-byte spare area whose first 64 bytes are the page's spare
  uint32_t address = 17 * kGeometry.SectorsPerBlock();
  // Ten sectors travel for a count of 8: each slot is 2,048 data bytes plus a 512-byte spare area,
  // 2,560 bytes in all, and 8 sectors fill two slots.
  auto sectors = Pattern(10 * 512, 2);
  ASSERT_EQ(Send(disk, FlashCdb(0x09, 0, 8, address), kOut, sectors.size(), sectors).result.status, kStatusGood);

  // ReadNandPage counts pages from the start of one CE's file. With 4 pages to a block, block 1
  // begins at page 4.
  auto onFlash = ReadNandPage(disk.NandFile(1), kGeometry, 4);  // block 1, page 0
  ASSERT_TRUE(onFlash);
  std::vector<uint8_t> wantPage(kGeometry.PageStride());
  std::copy_n(sectors.begin(), 2048, wantPage.begin());
  std::copy_n(sectors.begin() + 2048, 64, wantPage.begin() + 2048);  // spare of sectors 0-3
  EXPECT_EQ(*onFlash, wantPage);
  // The same page of CE 0 is still erased, which shows that block 17 was split into a CE and a
  // block within it and not written to the first chip.
  EXPECT_EQ(ReadNandPage(disk.NandFile(0), kGeometry, 4), std::vector<uint8_t>(kGeometry.PageStride(), 0xFF));

  // The station is destroyed before Reopen so that the second one has only the files to read from.
  // What is checked after this point therefore proves persistence and not state left in memory.
  station.reset();
  auto again = Reopen();
  ClearAttention(*again);
  EXPECT_EQ(Send(again->disk(0), Rw10(0x28, 5, 2), kIn, 1024).data, lba);
  auto read = Send(again->disk(0), FlashCdb(0x0A, 1, 8, address), kIn, 10 * 512);
  EXPECT_EQ(read.result.status, kStatusGood);
  // Only 64 of a slot's 512 spare bytes exist on the flash. The other 448 were sent in the write
  // but are not stored, so they read back as 0xFF and not as the pattern.
  std::vector<uint8_t> want(10 * 512, 0xFF);  // each slot: data, 16 spare bytes a sector, then 0xFF
  for (size_t slot = 0; slot < 2; ++slot) {
    std::copy_n(sectors.begin() + slot * 2560, 2048 + 64, want.begin() + slot * 2560);
  }
  EXPECT_EQ(read.data, want);
}

TEST_F(DiskTest, PartialPagesAndSpareAreaOfFewSectors) {
  auto station = Make("[disk1]\nchip = 0x91\n" + kSmallFlash);
  Disk& disk = station->disk(0);
  // one sector has no spare in the transfer: the spare stays erased
  auto one = Pattern(512, 3);
  // Sector address 6 with 4 sectors to a page is page 1, sector 2, which puts the data at byte
  // 1,024 of the page. The neighbouring sectors must stay 0xFF.
  ASSERT_EQ(Send(disk, FlashCdb(0x09, 0, 1, 6), kOut, 512, one).result.status, kStatusGood);  // page 1, sector 2
  auto page = ReadNandPage(disk.NandFile(0), kGeometry, 1);
  ASSERT_TRUE(page);
  std::vector<uint8_t> want(kGeometry.PageStride(), 0xFF);
  std::copy(one.begin(), one.end(), want.begin() + 1024);
  EXPECT_EQ(*page, want);
  EXPECT_EQ(Send(disk, FlashCdb(0x0A, 0, 1, 6), kIn, 512).data, one);

  // The erase takes a sector address and rounds it down to its block: 7 / 16 is block 0. The page
  // written above must be erased although sector 7 is not the one that was written.
  ASSERT_EQ(Send(disk, FlashCdb(0x03, 0x66, 1, 7), kNone).result.status, kStatusGood);  // any sector of block 0
  EXPECT_EQ(ReadNandPage(disk.NandFile(0), kGeometry, 1), std::vector<uint8_t>(kGeometry.PageStride(), 0xFF));
}

// One disk runs through the whole table, so each row depends on the rows before it and cannot be
// moved alone. The power-on attention survives the failing commands and goes only when REQUEST
// SENSE reads it, whereas an ordinary error is also cleared by the next good command.
TEST_F(DiskTest, UnitAttentionAndSenseFollowTheCommands) {
  auto station = Make("[disk1]\nchip = 0x91\ncapacity = 64\n" + kSmallFlash);
  Disk& disk = station->disk(0);
  const auto kTur = Cdb({0x00});
  const auto kSense = Cdb({0x03, 0, 0, 0, 18});
  struct Step {
    const char* what;
    std::vector<uint8_t> cdb;
    DataDirection direction;
    size_t length;
    Sense want;         // of the command itself
    Sense wantReported; // for REQUEST SENSE: the sense data it returns
  };
  const Step steps[] = {
      {"plugged: media access holds the attention", kTur, kNone, 0, sense::kPowerOnReset, {}},
      {"INQUIRY is not held up", Cdb({0x12, 0, 0, 0, 56}), kIn, 56, sense::kNone, {}},
      {"vendor commands are not held up", Cdb({0xFF, 0x02}), kIn, 16, sense::kNone, {}},
      {"still pending", Cdb({0x25}), kIn, 8, sense::kPowerOnReset, {}},
      {"REQUEST SENSE reads it", kSense, kIn, 18, sense::kNone, sense::kPowerOnReset},
      {"and it is gone", kTur, kNone, 0, sense::kNone, {}},
      {"nothing to report", kSense, kIn, 18, sense::kNone, sense::kNone},
      {"FF 1D re-initialises", Cdb({0xFF, 0x1D}), kNone, 0, sense::kNone, {}},
      {"attention again", kTur, kNone, 0, sense::kPowerOnReset, {}},
      {"read", kSense, kIn, 18, sense::kNone, sense::kPowerOnReset},
      {"unknown operation code", Cdb({0xC4}), kNone, 0, sense::kInvalidOpcode, {}},
      {"its sense", kSense, kIn, 18, sense::kNone, sense::kInvalidOpcode},
      {"read once only", kSense, kIn, 18, sense::kNone, sense::kNone},
      {"an error", Rw10(0x28, 64, 1), kIn, 512, sense::kOutOfRange, {}},
      {"then a good command", kTur, kNone, 0, sense::kNone, {}},
      {"which cleared the error", kSense, kIn, 18, sense::kNone, sense::kNone},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = Send(disk, s.cdb, s.direction, s.length);
    // REQUEST SENSE itself succeeds, so its own sense is kNone even when it delivers an error;
    // what it delivers is compared separately below.
    EXPECT_EQ(r.result.sense, s.want);
    EXPECT_EQ(r.result.status, s.want == sense::kNone ? kStatusGood : kStatusCheckCondition);
    if (s.cdb[0] == 0x03) {
      EXPECT_EQ(r.data[0], 0x70);
      // The additional length counts the bytes after byte 7: 8 + 10 gives the 18 bytes asked for.
      EXPECT_EQ(r.data[7], 10);
      EXPECT_EQ(SenseOf(r.data), s.wantReported);
    }
  }
}

TEST_F(DiskTest, MediaAndFlashErrorsCarryTheirSense) {
  auto station = Make(
      "[disk1]\nchip = 0x91\ncapacity = 64\n" + kSmallFlash +
      "[disk2]\nchip = 0x91\ncapacity = 64\nwrite_protect = 1\n" + kSmallFlash +
      "[disk3]\nchip = 0x91\n" + kSmallFlash +
      "[disk4]\nchip = 0x91\nfail_command = FF 02\nprogram_fail = 0:2\nerase_fail = 0:3\nbit_flips = 5\necc_bits = 0\n" + kSmallFlash);
  ClearAttention(*station);
  // Sector address of a block's first sector. With 16 sectors to a block and one CE of 16 blocks,
  // block(16) is 256, the first address past the flash.
  auto block = [](uint32_t b) { return b * kGeometry.SectorsPerBlock(); };
  // a programmed page to read back on disk 4, whose raw reads show up to 5 flips per sector and
  // whose ECC corrects none
  ASSERT_EQ(Send(station->disk(3), FlashCdb(0x09, 0, 4, block(1)), kOut, 2560, Pattern(2560, 4)).result.status,
            kStatusGood);
  // A case names its disk by index from 0, so disk 3 is [disk4] in the configuration. The first
  // option byte of the 0x0A flash read selects ECC: 1 reports flips that cannot be corrected, 0
  // returns the raw bytes without an error.
  struct Case {
    const char* what;
    size_t disk;
    std::vector<uint8_t> cdb;
    DataDirection direction;
    size_t length;
    Sense want;
  } cases[] = {
      {"read past the end", 0, Rw10(0x28, 63, 2), kIn, 1024, sense::kOutOfRange},
      {"write past the end", 0, Rw10(0x2A, 64, 1), kOut, 512, sense::kOutOfRange},
      {"last sector", 0, Rw10(0x28, 63, 1), kIn, 512, sense::kNone},
      {"write brings too few bytes", 0, Rw10(0x2A, 0, 2), kOut, 512, sense::kInvalidField},
      {"write with the switch on", 1, Rw10(0x2A, 0, 1), kOut, 512, sense::kWriteProtected},
      {"read with the switch on", 1, Rw10(0x28, 0, 1), kIn, 512, sense::kNone},
      {"no capacity: READ CAPACITY", 2, Cdb({0x25}), kIn, 8, sense::kMediumNotPresent},
      {"no capacity: READ", 2, Rw10(0x28, 0, 1), kIn, 512, sense::kMediumNotPresent},
      {"no capacity: WRITE", 2, Rw10(0x2A, 0, 1), kOut, 512, sense::kMediumNotPresent},
      {"no capacity: flash still answers", 2, FlashCdb(0x0A, 1, 4, 0), kIn, 2560, sense::kNone},
      {"flash address past the end", 0, FlashCdb(0x0A, 1, 4, block(16) - 2), kIn, 2560, sense::kOutOfRange},
      {"erase past the end", 0, FlashCdb(0x03, 0x66, 1, block(16)), kNone, 0, sense::kOutOfRange},
      {"flash write brings too few bytes", 0, FlashCdb(0x09, 0, 4, 0), kOut, 1024, sense::kInvalidField},
      {"unknown vendor command", 0, Cdb({0xFF, 0x7E}), kNone, 0, sense::kInvalidOpcode},
      {"unknown flash sub-command", 0, Cdb({0xFF, 0x03, 0x7D}), kIn, 512, sense::kInvalidOpcode},
      {"fail_command", 3, Cdb({0xFF, 0x02}), kIn, 16, sense::kInternalFailure},
      {"program fails", 3, FlashCdb(0x09, 0, 4, block(2)), kOut, 2560, sense::kWriteFault},
      {"erase fails", 3, FlashCdb(0x03, 0x66, 1, block(3)), kNone, 0, sense::kEraseFailure},
      {"beyond the ECC", 3, FlashCdb(0x0A, 1, 4, block(1)), kIn, 2560, sense::kUnrecoveredRead},
      {"raw read", 3, FlashCdb(0x0A, 0, 4, block(1)), kIn, 2560, sense::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Send(station->disk(c.disk), c.cdb, c.direction, c.length, std::vector<uint8_t>(c.length, 0x5A));
    EXPECT_EQ(r.result.sense, c.want);
    EXPECT_EQ(r.result.status, c.want == sense::kNone ? kStatusGood : kStatusCheckCondition);
  }
}

TEST_F(DiskTest, InquiryLayout) {
  auto station = Make("[disk1]\nchip = 0x91\n" + kSmallFlash + "[disk2]\nchip = 0x91\ninquiry_tag = VNDSK\n"
                      "inquiry_vendor = ABCDEFGHIJ\ninquiry_product = Stick\ninquiry_revision = 2.5\n" + kSmallFlash);
  std::vector<uint8_t> want(56, 0);
  want[1] = 0x80;
  want[2] = 0x02;
  want[3] = 0x02;
  // The additional length leaves out the 5 bytes up to and including itself: 56 - 5 = 51.
  want[4] = 51;
  // Overwrites the text from byte 8 on and leaves the header bytes alone, so one expected reply
  // serves both disks. Both strings are 33 characters long, so the second covers the first
  // completely.
  auto put = [&](size_t at, std::string_view text) { std::copy(text.begin(), text.end(), want.begin() + at); };
  put(8, "ZQL     USB DISK        1.00VKDSK");
  EXPECT_EQ(Send(station->disk(0), Cdb({0x12, 0, 0, 0, 56}), kIn, 56).data, want);
  // Fields have fixed widths: vendor 8, product 16, revision 4, then the 5-byte tag at byte 36.
  // The ten-letter vendor is cut to ABCDEFGH, and the shorter product and revision are padded with
  // spaces.
  put(8, "ABCDEFGHStick           2.5 VNDSK");
  EXPECT_EQ(Send(station->disk(1), Cdb({0x12, 0, 0, 0, 56}), kIn, 56).data, want);

  // the allocation length bounds the reply; the rest of the transfer reads zero
  auto shortReply = Send(station->disk(0), Cdb({0x12, 0, 0, 0, 36}), kIn, 56).data;
  EXPECT_EQ(shortReply[8], 'Z');
  // With the allocation length ignored, the tag would show up at byte 36; instead the 20 bytes
  // from 36 to 55 are zero.
  EXPECT_EQ(std::count(shortReply.begin() + 36, shortReply.end(), 0), 20);
}

// The reply has one row per CE, then an end row 55 AA if the rows leave room before byte 48, then
// the bus marker at byte 48: 55 AA for a single bus, AA 55 for an interleaved one. The chip code
// selects the row length, and the cases with 0x5F and 0x60 sit on either side of the upper
// boundary.
TEST_F(DiskTest, FlashIdBlockLayouts) {
  struct Case {
    const char* what;
    std::string disk;
    // Pairs of an offset and the bytes that start there.
    std::vector<std::pair<size_t, std::vector<uint8_t>>> bytes;  // everything else 0xFF
  } cases[] = {
      {"six-byte rows, single bus",
       "chip = 0x91\nces = 2\nflash_id = 98 DA 90 15 76\n",
       {{0, {0x00, 0x98, 0xDA, 0x90, 0x15, 0x76, 0x00, 0x98, 0xDA, 0x90, 0x15, 0x76, 0x55, 0xAA}}, {48, {0x55, 0xAA}}}},
      {"six-byte rows below 0x40, a CE of each kind",
       "chip = 0x30\nces = 2\nflash_id = 98 DA 90 15 / EC F1 00 95 40\nbus = interleaved\n",
       {{0, {0x00, 0x98, 0xDA, 0x90, 0x15, 0x00, 0x00, 0xEC, 0xF1, 0x00, 0x95, 0x40, 0x55, 0xAA}}, {48, {0xAA, 0x55}}}},
      {"four-byte rows",
       "chip = 0x45\nflash_id = EC 75 A5 BD\nbus = interleaved\n",
       {{0, {0x00, 0xA5, 0xEC, 0x75, 0x55, 0xAA}}, {48, {0xAA, 0x55}}}},
      {"four-byte rows end at 0x5F",
       "chip = 0x5F\nces = 3\nflash_id = 98 76 00\n",
       {{0, {0x00, 0x00, 0x98, 0x76, 0x00, 0x00, 0x98, 0x76, 0x00, 0x00, 0x98, 0x76, 0x55, 0xAA}}, {48, {0x55, 0xAA}}}},
      {"six-byte rows again from 0x60, eight CEs leave no room for an end row",
       "chip = 0x60\nces = 8\nflash_id = AD DC 10 95 54\nbus = interleaved\n",
       {{0, {0x00, 0xAD, 0xDC, 0x10, 0x95, 0x54, 0x00, 0xAD, 0xDC, 0x10, 0x95, 0x54,
             0x00, 0xAD, 0xDC, 0x10, 0x95, 0x54, 0x00, 0xAD, 0xDC, 0x10, 0x95, 0x54,
             0x00, 0xAD, 0xDC, 0x10, 0x95, 0x54, 0x00, 0xAD, 0xDC, 0x10, 0x95, 0x54,
             0x00, 0xAD, 0xDC, 0x10, 0x95, 0x54, 0x00, 0xAD, 0xDC, 0x10, 0x95, 0x54, 0xAA, 0x55}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto station = Make("[disk1]\nblocks = 4\npages = 4\npage_size = 2048\n" + c.disk);
    std::vector<uint8_t> want(512, 0xFF);
    for (const auto& [at, bytes] : c.bytes) std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<long>(at));
    EXPECT_EQ(Send(station->disk(0), Cdb({0xFF, 0x03, 0x68}), kIn, 512).data, want);
  }
}

// Bit 3 of the value read is the stored bit OR the switch, while the stored register itself does
// not take on the switch. FF 04 writes the register, FE 00 writes it as the option byte, and both
// FF 01 forms read it.
TEST_F(DiskTest, StatusRegisterShowsTheSwitchAndPersists) {
  auto station = Make("[disk1]\nchip = 0x91\ncapacity = 8\n" + kSmallFlash +
                      "[disk2]\nchip = 0x91\ncapacity = 8\nwrite_protect = 1\n" + kSmallFlash);
  ClearAttention(*station);
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    Disk& disk = station->disk(on ? 1 : 0);
    uint8_t bit = on ? 0x08 : 0x00;
    EXPECT_EQ(Send(disk, Cdb({0xFF, 0x01}), kIn, 1).data[0], bit);
    EXPECT_EQ(Send(disk, Cdb({0xFF, 0x04, 0x00}), kNone).result.status, kStatusGood);
    EXPECT_EQ(Send(disk, Cdb({0xFF, 0x01}), kIn, 1).data[0], bit) << "clearing bit 3 holds only with the switch off";
    EXPECT_EQ(Send(disk, Cdb({0xFE, 0x00, 0x03}), kNone).result.status, kStatusGood);
    EXPECT_EQ(Send(disk, Cdb({0xFF, 0x01}), kIn, 2).data, (std::vector<uint8_t>{static_cast<uint8_t>(0x03 | bit), 0}));
    EXPECT_EQ(Send(disk, Cdb({0xFF, 0x01, 0x01}), kIn, 1).data[0], 0x03 | bit) << "the option byte is the same register";
    auto mode = Send(disk, Cdb({0x1A, 0x00, 0x3F, 0x00, 0x08}), kIn, 8);
    EXPECT_EQ(mode.result.status, kStatusGood);
    // MODE SENSE reports write protection in bit 7 of byte 2, so it has to agree with bit 3 of the
    // register.
    EXPECT_EQ(mode.data[2], on ? 0x80 : 0x00);
    // Flipping the switch must show at once and leave the other bits alone. It also leaves disk 0
    // protected and disk 1 writable, the opposite of the configuration, and the checks after the
    // loop rely on that.
    disk.SetWriteProtectSwitch(!on);
    EXPECT_EQ(Send(disk, Cdb({0xFF, 0x01}), kIn, 1).data[0], 0x03 | (on ? 0 : 0x08));
  }
  // with the switch off a written bit 3 reads back as written
  ASSERT_EQ(Send(station->disk(1), Cdb({0xFF, 0x04, 0x0A}), kNone).result.status, kStatusGood);
  EXPECT_EQ(Send(station->disk(1), Cdb({0xFF, 0x01}), kIn, 1).data[0], 0x0A);
  // Stores a value without bit 3, so that a bit 3 seen after reopening can come only from the
  // switch.
  ASSERT_EQ(Send(station->disk(1), Cdb({0xFF, 0x04, 0x02}), kNone).result.status, kStatusGood);

  // the register outlives the station; the switch comes from station.ini again
  station.reset();
  station = Reopen();
  EXPECT_EQ(Send(station->disk(0), Cdb({0xFF, 0x01}), kIn, 1).data[0], 0x03);
  // Stored 0x02 combined with the switch's 0x08 reads as 0x0A. State() below shows the stored
  // value without the switch.
  EXPECT_EQ(Send(station->disk(1), Cdb({0xFF, 0x01, 0x01}), kIn, 1).data[0], 0x0A);
  EXPECT_EQ(station->disk(1).State().status, 0x02);
}

TEST_F(DiskTest, CapacityChipInfoAndTheCallersTransfer) {
  auto station = Make("[disk1]\nchip = 0x93\ncapacity = 1000\n" + kSmallFlash);
  Disk& disk = station->disk(0);
  ClearAttention(*station);
  // READ CAPACITY returns the last LBA and not the count, both big-endian: 1000 - 1 = 999 =
  // 0x03E7, followed by the sector size 0x0200 = 512.
  EXPECT_EQ(Send(disk, Cdb({0x25}), kIn, 8).data, (std::vector<uint8_t>{0, 0, 0x03, 0xE7, 0, 0, 0x02, 0}));
  auto info = Send(disk, Cdb({0xFF, 0x02}), kIn, 20).data;
  EXPECT_EQ(info[0], 0x93);
  EXPECT_EQ(std::count(info.begin() + 1, info.end(), 0), 19) << "the reply is zero beyond its 16 bytes";
  // a data-in command sent without data transfers nothing and still runs
  EXPECT_EQ(Send(disk, Cdb({0xFF, 0x02}), kNone).result.status, kStatusGood);
  // a transfer shorter than the command's data gets what fits
  auto part = Send(disk, Rw10(0x28, 0, 4), kIn, 512);
  EXPECT_EQ(part.result.status, kStatusGood);
  // Sectors that were never written read as zeros, unlike erased flash, which reads as 0xFF.
  EXPECT_EQ(part.data, std::vector<uint8_t>(512, 0));
}

TEST_F(DiskTest, TraceRecordsEveryCommandIncludingHangsAndFaultsSetAtRunTime) {
  auto station = Make("[disk1]\nchip = 0x91\n" + kSmallFlash + "[disk2]\nchip = 0x91\nhang_command = FF 03 68\n" +
                      kSmallFlash);
  station->ClearTrace();
  Send(station->disk(0), Cdb({0xFF, 0x02}), kIn, 16);
  auto hung = Send(station->disk(1), Cdb({0xFF, 0x03, 0x68}), kIn, 512);
  // A hang shows only in completed. The trace records the same command with a good status, so code
  // that looks at the status alone would take it for a success.
  EXPECT_FALSE(hung.result.completed);
  EXPECT_EQ(hung.data, std::vector<uint8_t>(512, 0xEE)) << "a command that never completes returns nothing";
  station->SetFailCommand(0, {0xFF, 0x02});
  // An empty prefix removes the fault set in the configuration, and the same command then
  // completes. Disk numbers are indexes from 0 here too.
  station->SetHangCommand(1, {});
  Send(station->disk(0), Cdb({0xFF, 0x02}), kIn, 16);
  EXPECT_TRUE(Send(station->disk(1), Cdb({0xFF, 0x03, 0x68}), kIn, 512).result.completed);

  auto trace = station->TraceEntries();
  ASSERT_EQ(trace.size(), 4u);
  struct Want {
    size_t disk;
    std::vector<uint8_t> cdb;
    DataDirection direction;
    uint32_t length;
    uint8_t status;
    bool completed;
  } want[] = {
      {0, Cdb({0xFF, 0x02}), kIn, 16, kStatusGood, true},
      {1, Cdb({0xFF, 0x03, 0x68}), kIn, 512, kStatusGood, false},
      {0, Cdb({0xFF, 0x02}), kIn, 16, kStatusCheckCondition, true},
      {1, Cdb({0xFF, 0x03, 0x68}), kIn, 512, kStatusGood, true},
  };
  for (size_t i = 0; i < trace.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(trace[i].disk, want[i].disk);
    EXPECT_EQ(trace[i].cdb, want[i].cdb);
    EXPECT_EQ(trace[i].direction, want[i].direction);
    EXPECT_EQ(trace[i].length, want[i].length);
    EXPECT_EQ(trace[i].status, want[i].status);
    EXPECT_EQ(trace[i].completed, want[i].completed);
  }
  station->ClearTrace();
  EXPECT_TRUE(station->TraceEntries().empty());

  // With room for two entries, C0, C1 and C2 push out the oldest: C1 and C2 remain and one entry
  // counts as dropped.
  station->trace().SetLimit(2);
  for (int i = 0; i < 3; ++i) Send(station->disk(0), Cdb({static_cast<uint8_t>(0xC0 + i)}));
  trace = station->TraceEntries();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].cdb[0], 0xC1) << "the newest entries are kept";
  EXPECT_EQ(station->trace().Dropped(), 1u);
}

// The attention is deliberately not cleared, as a REQUEST SENSE would add its own time to the sum.
// TEST UNIT READY therefore ends in the attention but still costs its 500 us round trip. The sum
// is 2,000 + 900 + 650 + 500 + 2 × 147 = 4,344 us.
TEST_F(DiskTest, LatencyModelSleepsOnTheInjectedClockOnlyWhenOn) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    auto station = Make(std::string("[station]\nlatency = ") + (on ? "on" : "off") + "\n[disk1]\nchip = 0x91\n" +
                        kSmallFlash);
    uint64_t start = clock_->TickMs();
    Send(station->disk(0), FlashCdb(0x03, 0x66, 1, 0), kNone);               // 500 + 1500 us
    Send(station->disk(0), FlashCdb(0x09, 0, 8, 0), kOut, 5120, std::vector<uint8_t>(5120, 0));  // 500 + 2 × 200
    Send(station->disk(0), FlashCdb(0x0A, 1, 8, 0), kIn, 5120);              // 500 + 2 × 75
    Send(station->disk(0), Cdb({0x00}));                                     // 500
    // and 147 us for each 5,120 bytes on the line: 4,344 us, of which the sleeps leave the last
    // fraction of a millisecond
    EXPECT_EQ(clock_->TickMs() - start, on ? 4u : 0u);
    EXPECT_EQ(station->disk(0).ModelledBusyUs(), on ? 4344u : 0u);
  }
}

// A clock that never moves: every command of the model starts at 0, so the times a disk is held
// busy show what it waited for on the line as well as its own work.
class FrozenClock : public platform::FakeClock {
 public:
  // With sleeps swallowed, the second disk's command also starts at 0, while the first disk's
  // transfer still holds the line.
  void SleepMs(uint32_t) override {}
};

TEST_F(DiskTest, DisksBehindOneHostControllerShareItsBandwidth) {
  platform::SetClock(std::make_shared<FrozenClock>());
  // 64 KB to a fresh 2,048-byte-page part of two planes: 500 us, the line's 1,873 us, 16 two-plane
  // page programs
  constexpr uint64_t kAlone = 500 + 1873 + 16 * 200;
  struct Case {
    const char* name;
    const char* secondPort;
    uint64_t second;
  } cases[] = {
      {"the same controller through two hubs", "1-2.4", kAlone + 1873},
      {"another controller", "2-1", kAlone},
      {"plugged nowhere the station names", "", kAlone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string disk = "chip = 0x91\ncapacity = 4096\nflash_id = 98 DA 90 15 76\n";
    auto station = Make("[station]\nlatency = on\n[hub1]\nport = 1-1\n[hub2]\nport = 1-2\n[disk1]\n" + disk +
                        "hub_port = 1-1.1\n[disk2]\n" + disk + "hub_port = " + c.secondPort + "\n");
    // the power-on attention read without a transfer, so that the line is still free
    for (size_t d : {0, 1}) station->disk(d).Execute(Cdb({0x03, 0, 0, 0, 0}), DataDirection::None, nullptr, 0);
    // The sense commands above have already cost time, so only differences are compared. Both
    // values are taken before either disk writes.
    const uint64_t before[] = {station->disk(0).ModelledBusyUs(), station->disk(1).ModelledBusyUs()};
    const std::vector<uint8_t> data(128 * 512, 0x5A);
    for (size_t d : {0, 1}) {
      ASSERT_EQ(Send(station->disk(d), Rw10(0x2A, 0, 128), kOut, data.size(), data).result.status, kStatusGood);
    }
    EXPECT_EQ(station->disk(0).ModelledBusyUs() - before[0], kAlone);
    EXPECT_EQ(station->disk(1).ModelledBusyUs() - before[1], c.second);
    if (c.second != kAlone) {
      // the closing leaves the controller's time carrying data: 2 × 64 KB
      station.reset();
      const std::string log = testfiles::ReadFile(folder_.path() / "latency.log");
      EXPECT_NE(log.find("bus 1 = 3746\r\n"), std::string::npos) << log;
      // and each disk's commands by kind: the write's count, bytes out, bytes in and time
      EXPECT_NE(log.find("disk2 2A = 1 65536 0 " + std::to_string(c.second) + "\r\n"), std::string::npos) << log;
    }
  }
}

// A transfer takes the line's free time from its ready time on: a disk whose model runs ahead
// holds the line later, and one asking after it still uses the line before that.
TEST(UsbLineTest, ATransferTakesTheFreeTimeFromItsReadyTime) {
  // Whole bytes per microsecond, so that a transfer given as a number of microseconds takes
  // exactly that long without rounding.
  constexpr uint64_t kBytesPerUs = kLinePayloadBytesPerSecond / 1'000'000;
  struct Case {
    const char* what;
    uint64_t readyUs;
    uint64_t us;   // of the line
    uint64_t end;  // of the transfer
  } cases[] = {
      {"fits before the held time", 0, 1, 1},
      {"fills the gap before it exactly", 0, 1000, 1000},
      {"goes on after it", 0, 1500, 2500},
      {"ready inside it", 1500, 10, 2010},
      {"after it", 3000, 10, 3010},
  };
  for (const Case& c : cases) {
    UsbLine line;
    ASSERT_EQ(line.Transfer(1000, 1000 * kBytesPerUs), 2000u);  // held 1000-2000
    EXPECT_EQ(line.Transfer(c.readyUs, c.us * kBytesPerUs), c.end) << c.what;
    // Busy time counts only the microseconds carrying data and not the gaps or the waiting.
    EXPECT_EQ(line.BusyUs(), 1000 + c.us) << c.what;
  }
  // pieces left between held times are used in turn
  UsbLine line;
  line.Transfer(100, 100 * kBytesPerUs);  // 100-200
  line.Transfer(300, 100 * kBytesPerUs);  // 300-400
  // 250 us are gathered from 0-100, 200-300 and 400-450.
  EXPECT_EQ(line.Transfer(0, 250 * kBytesPerUs), 450u);
  EXPECT_EQ(line.Transfer(0, 10 * kBytesPerUs), 460u) << "the line is held without a gap until 450";
}

TEST_F(DiskTest, RewritesGoIntoALogBlockAndMergeOnlyOutOfOrder) {
  // 2,048-byte pages, 64 to a block on two planes: a block of the LBA space is a block of each
  // plane, 512 sectors; each write is 128 KB, half of it, its pages on both planes
  auto station = Make("[station]\nlatency = on\n[disk1]\nchip = 0x91\ncapacity = 4096\nflash_id = 98 DA 90 15 76\n");
  Disk& disk = station->disk(0);
  ClearAttention(*station);
  // Cost of a 128 KB write that needs no erase: 500 us round trip, 3,745 us on the line and 64
  // pages programmed two at a time, 10,645 us together.
  constexpr uint64_t kFresh = 500 + 3745 + 32 * 200;
  // Moving half a block along reads and programs 32 page pairs: 32 × 275 = 8,800 us.
  constexpr uint64_t kErase = 1500, kCopyHalf = 32 * (75 + 200);
  // The steps build on the log blocks left by earlier ones. Opening a log costs an erase, and
  // going on in order in an open log costs no more than a fresh write. At most four logs stay
  // open; a fifth closes the oldest first.
  struct Step {
    const char* what;
    uint32_t lba;
    uint64_t us;
  } steps[] = {
      {"first half, fresh", 0, kFresh},
      {"first half again: a log block, holding all the block holds", 0, kFresh + kErase},
      {"second half, fresh", 256, kFresh},
      {"first half again: a new log block", 0, kFresh + kErase},
      {"second half again: fills the log, nothing copied", 256, kFresh},
      {"first half again: another log block", 0, kFresh + kErase},
      {"first half once more: out of order, the second half moves along", 0, kFresh + kErase + kCopyHalf},
      {"second half again after the merge: a log block", 256, kFresh + kErase},
      {"another block stays fresh", 512, kFresh},
      {"its second half, fresh", 768, kFresh},
      {"block 2 filled", 1024, kFresh},
      {"", 1280, kFresh},
      {"block 3 filled", 1536, kFresh},
      {"", 1792, kFresh},
      {"block 1's first half again: a second log", 512, kFresh + kErase},
      {"block 2's first half again: a third", 1024, kFresh + kErase},
      {"block 3's first half again: a fourth, all a disk keeps open", 1536, kFresh + kErase},
      {"block 4 filled", 2048, kFresh},
      {"", 2304, kFresh},
      {"block 4 again: block 0's log, the oldest, closes; its first half lies below the pages it holds, so "
       "it merges", 2048, kFresh + 2 * kErase + 2 * kCopyHalf},
      {"block 5, fresh", 2560, kFresh},
      {"block 5 again: block 1's log, now the oldest, takes its second half in order", 2560,
       kFresh + kErase + kCopyHalf},
  };
  const std::vector<uint8_t> data(256 * 512, 0xA5);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const uint64_t before = disk.ModelledBusyUs();
    ASSERT_EQ(Send(disk, Rw10(0x2A, s.lba, 256), kOut, data.size(), data).result.status, kStatusGood);
    EXPECT_EQ(disk.ModelledBusyUs() - before, s.us);
  }
}

// Reads hex bytes separated by spaces into an ID. Text with fewer bytes than the ID leaves the
// rest at zero, because v starts at 0 for each byte and a failed extraction puts nothing else in
// it.
FlashIdBytes IdOf(const char* text) {
  FlashIdBytes id{};
  std::istringstream in(text);
  for (uint8_t& b : id) {
    unsigned v = 0;
    in >> std::hex >> v;
    b = static_cast<uint8_t>(v);
  }
  return id;
}

TEST_F(DiskTest, PlanesOfOnePartProgramAndReadSideBySide) {
  platform::SetClock(std::make_shared<FrozenClock>());
  // 64 KB of 2,048-byte pages, written and read back in one command each: on a one-plane part
  // every page waits for the one before, on a two-plane part the pages take turns on the planes.
  // What the line and the command's round trip take is the same for both.
  constexpr uint32_t kSectors = 128, kPages = kSectors / 4;
  // Subtracted from the measured times below, so that only the flash work remains: 32 page times
  // on one plane, 16 on two.
  const uint64_t kFixedUs = 500 + TransferUs(kSectors * 512);
  struct Case {
    const char* name;
    const char* flashId;
    uint32_t planes;
  } cases[] = {{"one plane", "98 F1 80 15 72", 1}, {"two planes", "98 DA 90 15 76", 2}};
  uint64_t programUs[2] = {}, readUs[2] = {};
  for (size_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto station = Make(std::string("[station]\nlatency = on\n[disk1]\nchip = 0x91\ncapacity = 4096\nflash_id = ") +
                        c.flashId + "\n");
    Disk& disk = station->disk(0);
    ClearAttention(*station);
    const std::vector<uint8_t> data(kSectors * 512, 0x3C);
    uint64_t before = disk.ModelledBusyUs();
    ASSERT_EQ(Send(disk, Rw10(0x2A, 0, kSectors), kOut, data.size(), data).result.status, kStatusGood);
    programUs[i] = disk.ModelledBusyUs() - before - kFixedUs;
    before = disk.ModelledBusyUs();
    // Reads the range just written in the same station, so that there are programmed pages on the
    // flash to be read.
    ASSERT_EQ(Send(disk, Rw10(0x28, 0, kSectors), kIn, data.size()).result.status, kStatusGood);
    readUs[i] = disk.ModelledBusyUs() - before - kFixedUs;
    const FlashTimes t = TimesOfPart(IdOf(c.flashId));
    EXPECT_EQ(t.planes, c.planes);
    EXPECT_EQ(programUs[i], kPages / c.planes * t.pageProgramUs);
    EXPECT_EQ(readUs[i], kPages / c.planes * t.pageReadUs);
  }
  EXPECT_EQ(programUs[1] * 2, programUs[0]) << "both parts program a page in the same time";
}

// Times may move within these limits without failing here, but the latency tests above that spell
// out sums with 200, 75 and 1,500 us need to change with their parts.
TEST_F(DiskTest, PartTimesLieWithinTheirKindsDataSheetRanges) {
  // typical to most, in microseconds, of page read (with the page's move out), program and erase
  struct Range {
    const char* kind;
    const char* flashId;
    uint32_t readMax, programMin, programMax, eraseMin, eraseMax;
  } ranges[] = {
      {"512-byte-page single-level", "EC 76 00 00 00", 40, 200, 500, 2000, 3000},
      {"2 KB-page single-level", "EC DA 10 15 00", 100, 200, 700, 1500, 3000},
      {"2 KB-page multi-level", "EC DC 14 25 00", 150, 800, 1500, 1500, 3000},
      {"4 KB-page multi-level", "EC D7 14 25 00", 200, 800, 1500, 1500, 3000},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.kind);
    const FlashTimes t = TimesOfPart(IdOf(r.flashId));
    EXPECT_LE(t.pageReadUs, r.readMax);
    EXPECT_GE(t.pageProgramUs, r.programMin);
    EXPECT_LE(t.pageProgramUs, r.programMax);
    EXPECT_GE(t.blockEraseUs, r.eraseMin);
    EXPECT_LE(t.blockEraseUs, r.eraseMax);
  }
}

TEST_F(DiskTest, FixturePagesGoStraightToTheFlashAndBlocksTellTheirFault) {
  auto station = Make("[disk1]\nchip = 0x91\nces = 2\nbad_blocks = 0:3\nerase_fail = 1:5\nprogram_fail = 0:7\n"
                      "wear_limit = 2\n" + kSmallFlash);
  Disk& disk = station->disk(0);
  // Empties the trace so that the later check sees only what ProgramPage might add.
  station->ClearTrace();
  const std::vector<uint8_t> data = Pattern(100, 1), spare = Pattern(10, 2);
  ASSERT_EQ(disk.ProgramPage(1, 2, 3, data, spare), NandStatus::Ok);
  std::vector<uint8_t> want(kGeometry.PageStride(), 0xFF);
  std::copy(data.begin(), data.end(), want.begin());
  std::copy(spare.begin(), spare.end(), want.begin() + 2048);
  // Block 2, page 3 is page 2 × 4 + 3 = 11 of the CE's file. Data starts at byte 0 and spare at
  // byte 2,048; whatever the short inputs do not reach stays erased.
  EXPECT_EQ(ReadNandPage(disk.NandFile(1), kGeometry, 2 * 4 + 3), want);
  // programming only clears bits
  ASSERT_EQ(disk.ProgramPage(1, 2, 3, std::vector<uint8_t>(1, 0x0F), {}), NandStatus::Ok);
  // A second program without an erase in between ANDs with the old content, so the high four bits
  // of the first byte become 0 and the rest keeps the pattern.
  want[0] &= 0x0F;
  EXPECT_EQ(ReadNandPage(disk.NandFile(1), kGeometry, 2 * 4 + 3), want);
  EXPECT_TRUE(station->TraceEntries().empty()) << "no command was sent";

  struct Refused {
    const char* what;
    uint32_t ce, block, page;
    size_t data, spare;
    NandStatus want;
  } refused[] = {
      {"a block that fails programs", 0, 7, 0, 1, 0, NandStatus::Failed},
      {"a CE past the last", 2, 0, 0, 1, 0, NandStatus::OutOfRange},
      {"a block past the last", 0, 16, 0, 1, 0, NandStatus::OutOfRange},
      {"a page past the block", 0, 0, 4, 1, 0, NandStatus::OutOfRange},
      {"more data than a page", 0, 0, 0, 2049, 0, NandStatus::OutOfRange},
      {"more spare than a page", 0, 0, 0, 0, 65, NandStatus::OutOfRange},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(disk.ProgramPage(r.ce, r.block, r.page, std::vector<uint8_t>(r.data, 0), std::vector<uint8_t>(r.spare, 0)),
              r.want);
  }

  // block 9 of CE 1 wears out with its second erase
  for (int i = 0; i < 2; ++i) Send(disk, FlashCdb(0x03, 0x66, 1, (16 + 9) * 16), kNone);
  struct Truth {
    uint32_t ce, block;
    BlockFault want;
  } truths[] = {{0, 3, BlockFault::FactoryBad}, {1, 5, BlockFault::EraseFails}, {0, 7, BlockFault::ProgramFails},
                {1, 9, BlockFault::WornOut},     {0, 0, BlockFault::None},       {1, 3, BlockFault::None}};
  for (const Truth& t : truths) EXPECT_EQ(disk.Fault(t.ce, t.block), t.want) << t.ce << ":" << t.block;
}

}  // namespace
}  // namespace zql::flashsim
