// The drive objects against the emulated station: the controller self-test, write protection,
// the renamed controller, flash identification and sector writes, and every command wrapper
// answered by an independent model of the controller.
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "drive/asic_test.h"
#include "drive/chip_commands.h"
#include "drive/drive_objects.h"
#include "drive/flash_id.h"
#include "drive/inquiry_identity.h"
#include "drive/lba_commands.h"
#include "drive/tests/fake_device.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/storage.h"
#include "platform/text_format.h"

namespace zql::drive {
namespace {

using testing::Bytes;
using testing::DefaultSettings;

// Judges each drive object twice: by what its methods return and log, and by what the emulated
// station traced or holds in its state afterwards. A test describes a disk as ini lines, Plug
// builds a station from them and installs it as the platform storage, and Drive puts a CChipDrive
// on the returned handle with the fixture's log and stop source attached. Sent then counts
// commands in the trace of the current station, so a test that wants only the commands of one call
// clears the trace just before it. Each successful Plug replaces the station, so a handle belongs
// to the station it was opened on.
class EmulatorTest : public flashsim::testing::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
  }
  // Storage and clock are installed platform-wide, so they are taken back here; left in place,
  // they would carry this test's station over into the next one.
  void TearDown() override {
    platform::SetStorage(nullptr);
    platform::SetClock(nullptr);
  }

  // One disk plugged into a fresh station; returns its volume handle with the test's sender.
  DiskLink Plug(std::string_view disk) {
    // The section header comes first, so the caller's lines land in [disk1]. Each of those lines
    // has to bring its own line end.
    std::string ini = "[station]\nseed = 7\n\n[disk1]\n";
    ini.append(disk);
    station = Make(ini);
    // A description the station refuses gives an invalid handle instead of a null dereference two
    // lines further down.
    if (!station) return {sender, platform::kInvalidHandle};
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    // The storage has to be installed before this line, because the volume is opened through
    // whatever platform::Storage() returns at that moment.
    return {sender, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)))};
  }

  // The log is attached only after construction, so nothing the constructor does can appear in it.
  // The drive keeps a plain pointer to the fixture's string, which is shared by all drives of one
  // test.
  std::unique_ptr<CChipDrive> Drive(DiskLink disk, DriveSettings settings = DefaultSettings()) {
    auto d = std::make_unique<CChipDrive>(disk, std::move(settings));
    d->logText = &log;
    d->stopToken = stop.get_token();
    return d;
  }

  // Counts the traced commands that begin with the given bytes. The size check comes first and the
  // && stops at the first mismatch, so a command shorter than the prefix is never indexed past its
  // end.
  size_t Sent(std::initializer_list<uint8_t> prefix) const {
    size_t n = 0;
    for (const auto& e : station->TraceEntries()) {
      bool match = e.cdb.size() >= prefix.size();
      size_t i = 0;
      for (uint8_t b : prefix) match = match && e.cdb[i++] == b;
      n += match;
    }
    return n;
  }

  std::shared_ptr<flashsim::Station> station;
  ScsiSender sender;  // the test's own: its disks' commands go through it
  std::string log;
  std::stop_source stop;  // the run of every drive the test makes
};

// Takes the sum from ExpectedRomSum, so this checks how the line is put together and not the sums
// themselves. The cast is there because drive text values are ints; a sum of 0xFFFFFFFF would
// become -1 and leave its conversion unfilled.
std::string RomFailedLine(uint8_t chip) {
  return FormatDriveText("\t### Err: ROM test failed.(It should be %02X,%08lX).\r\n", chip,
                         static_cast<int>(ExpectedRomSum(chip)));
}

// The log expectations are kept apart from the result because they can disagree: with checkRom off
// a ROM mismatch is still logged, yet the result stays 1 and the code 0. Otherwise code 16 goes
// with the ROM and 17 with the RAM.
struct AsicCase {
  const char* name;
  std::string disk;
  bool checkRom;
  int result;
  uint8_t resultCode;
  bool romLines;   // the checksum and the failure line
  bool ramFailed;  // the RAM failure line after its retry
};

TEST_F(EmulatorTest, ControllerSelfTest) {
  // A stuck bit is given as address, bit and value. The last two rows put the same fault at
  // 0xC300, which is 0x100 into the window at 0xC200: chip 0x81 must find it and 0x82 must pass
  // over it, which pins the chip code where that window drops out.
  const AsicCase cases[] = {
      {"ROM of 256 pages", "chip = 0x91\nflash_id = 98 DA 90 15 76\n", true, 1, 0, false, false},
      {"RAM windows from 0x9000", "chip = 0x81\nflash_id = 98 DA 90 15 76\n", true, 1, 0, false, false},
      {"half-size ROM", "chip = 0xA1\nflash_id = 98 DA 90 15 76\n", true, 1, 0, false, false},
      {"RAM windows from 0x1200", "chip = 0x75\nflash_id = 98 DA 90 15 76\n", true, 1, 0, false, false},
      {"small-page controller", "chip = 0x41\nflash_id = EC 75 A5 BD\n", true, 1, 0, false, false},
      {"ROM mismatch", "chip = 0x91\nflash_id = 98 DA 90 15 76\nrom_fault = on\n", true, 0, 16, true, false},
      {"ROM mismatch without Check_ROM is only logged", "chip = 0x91\nflash_id = 98 DA 90 15 76\nrom_fault = on\n",
       false, 1, 0, true, false},
      {"stuck RAM bit", "chip = 0x75\nflash_id = 98 DA 90 15 76\nram_stuck_bit = 0x2210:3:1\n", true, 0, 17, false,
       true},
      {"stuck RAM bit, newer", "chip = 0x83\nflash_id = 98 DA 90 15 76\nram_stuck_bit = 0xB404:0:1\n", true, 0, 17,
       false, true},
      // The first byte of the pattern is 0x01: a bit stuck at 1 there only shows with the complement.
      {"RAM bit stuck at the pattern's own value, newer",
       "chip = 0x91\nflash_id = 98 DA 90 15 76\nram_stuck_bit = 0x9000:0:1\n", true, 0, 17, false, true},
      {"RAM bit stuck at the pattern's own value", "chip = 0x75\nflash_id = 98 DA 90 15 76\nram_stuck_bit = 0x1200:0:1\n",
       true, 0, 17, false, true},
      {"window 0xC200 tested on 0x81", "chip = 0x81\nflash_id = 98 DA 90 15 76\nram_stuck_bit = 0xC300:7:1\n", true, 0,
       17, false, true},
      {"window 0xC200 not tested from 0x82", "chip = 0x82\nflash_id = 98 DA 90 15 76\nram_stuck_bit = 0xC300:7:1\n",
       true, 1, 0, false, false},
  };
  for (const auto& c : cases) {
    // The station is new in each round but the log is the fixture's, and it is compared as a whole
    // below, so text left from the previous case would fail this one.
    log.clear();
    const DiskLink h = Plug(c.disk);
    DriveSettings s = DefaultSettings();
    s.checkRom = c.checkRom;
    auto d = Drive(h, s);
    EXPECT_EQ(d->RunAsicTest(), c.result) << c.name;
    EXPECT_EQ(d->resultCode, c.resultCode) << c.name;
    std::string expected;
    if (c.romLines) {
      // The faulty ROM misses its sum; the line shows what it did sum to.
      ASSERT_TRUE(log.starts_with("\t### ROM checksum=")) << c.name << ": " << log;
      // The prefix "\t### ROM checksum=" is 18 characters long, so the hex digits run from offset
      // 18 up to the line end.
      size_t end = log.find("\r\n");
      uint32_t sum = static_cast<uint32_t>(std::stoul(log.substr(18, end - 18), nullptr, 16));
      EXPECT_NE(sum, ExpectedRomSum(d->chipCode)) << c.name;
      // The printed sum depends on the emulated fault, so that line is taken over as it was
      // logged, with its two line-end characters. The failure line must then follow exactly. For a
      // case without log lines the expected text stays empty, so any output fails it.
      expected = log.substr(0, end + 2);
      expected.append(RomFailedLine(d->chipCode));
    }
    if (c.ramFailed) expected += "\t### Err: RAM test is failed.\r\n";
    EXPECT_EQ(log, expected) << c.name;
  }
}

TEST_F(EmulatorTest, RamFailureIsRetriedOnceAfterTwoHundredMilliseconds) {
  const DiskLink h = Plug("chip = 0x75\nflash_id = 98 DA 90 15 76\nram_stuck_bit = 0x1200:0\n");
  auto d = Drive(h);
  station->ClearTrace();
  // Read after the drive is made, so that time spent in construction does not count towards the
  // 600 ms below.
  uint64_t before = clock_->TickMs();
  ASSERT_EQ(d->RunAsicTest(), 0);
  EXPECT_EQ(d->resultCode, 17);
  // Each failed pass writes its 11 windows, fails on the first read and resets the controller.
  EXPECT_EQ(Sent({0xFF, 0x12}), 22u);
  // Two reads against 22 writes show that a pass stops at its first bad window rather than going
  // through all 11.
  EXPECT_EQ(Sent({0xFF, 0x11}), 2u);
  EXPECT_EQ(Sent({0xFF, 0x1D}), 2u);
  // Of the 600 ms, 200 are the wait before the retry, which leaves 200 for each of the two resets.
  EXPECT_EQ(clock_->TickMs() - before, 600u) << "two resets and the wait before the retry";
}

TEST_F(EmulatorTest, SelfTestOfAPassingControllerEndsWithAReset) {
  const DiskLink h = Plug("chip = 0x41\nflash_id = EC 75 A5 BD\n");
  auto d = Drive(h);
  station->ClearTrace();
  ASSERT_EQ(d->RunAsicTest(), 1);
  EXPECT_EQ(Sent({0xFF, 0x06}), 128u) << "the even ROM pages";
  EXPECT_EQ(Sent({0xFF, 0x12}), 22u) << "11 windows with the pattern, then with its complement";
  // As many reads as writes: 11 windows in each of the two passes. A passing controller is also
  // reset just once, where the failing one above is reset after each pass.
  EXPECT_EQ(Sent({0xFF, 0x11}), 22u);
  EXPECT_EQ(Sent({0xFF, 0x1D}), 1u);
}

TEST_F(EmulatorTest, UntestedControllerAndUnknownRom) {
  const DiskLink h = Plug("chip = 0xB1\nflash_id = 98 DA 90 15 76\n");
  auto d = Drive(h);
  // Plugging in and building the drive may already have sent commands, and the check below wants a
  // completely empty trace.
  station->ClearTrace();
  EXPECT_EQ(d->RunAsicTest(), 1);
  EXPECT_TRUE(station->TraceEntries().empty()) << "0xB1 is not tested at all";

  // A chip code without a sum expects 0xFFFFFFFF, which cannot be shown as a value.
  log.clear();
  // The code 0x45 fills the first conversion of the failure line. The sum 0xFFFFFFFF turns into
  // the int -1, which counts as no value, so "%08lX" is expected in the log literally.
  const DiskLink unknownDisk = Plug("chip = 0x45\nflash_id = EC 75 A5 BD\n");
  auto unknown = Drive(unknownDisk);
  EXPECT_EQ(unknown->RunAsicTest(), 0);
  EXPECT_EQ(unknown->resultCode, 16);
  EXPECT_NE(log.find("\t### Err: ROM test failed.(It should be 45,%08lX).\r\n"), std::string::npos) << log;
}

TEST_F(EmulatorTest, StopEndsTheSelfTestWithTheStopCode) {
  const DiskLink h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\n");
  auto d = Drive(h);
  // The drive already holds its token, but a token shares its state with the source, so a stop
  // requested now still reaches it. The empty log and the absence of ROM reads show that the stop
  // is noticed before the first page.
  stop.request_stop();
  station->ClearTrace();
  EXPECT_EQ(d->RunAsicTest(), 0);
  EXPECT_EQ(d->resultCode, 5);
  EXPECT_EQ(log, "");
  EXPECT_EQ(Sent({0xFF, 0x06}), 0u);
}

TEST_F(EmulatorTest, WriteProtectFromTheStatusByteAndModeSense) {
  const DiskLink h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\nwrite_protect = 1\n");
  ClearAttention(*station);
  auto d = Drive(h);
  EXPECT_EQ(d->CheckWriteProtect(), 1);
  station->disk(0).SetWriteProtectSwitch(false);
  EXPECT_EQ(d->CheckWriteProtect(), 0);

  // A bit latched in the status register clears on write-back.
  ASSERT_EQ(WriteOptionByte(h, 0x91, 0x0A), 1);
  EXPECT_EQ(d->CheckWriteProtect(), 0);
  EXPECT_EQ(station->disk(0).State().status, 0x02) << "only bit 3 was cleared";

  // Without the status byte MODE SENSE tells.
  station->SetFailCommand(0, {0xFF, 0x01});
  EXPECT_EQ(d->CheckWriteProtect(), 0);
  station->disk(0).SetWriteProtectSwitch(true);
  EXPECT_EQ(d->CheckWriteProtect(), 1);
  EXPECT_GT(Sent({0x1A}), 0u);
}

TEST_F(EmulatorTest, RestoreDeviceModeSetsTheModeBits) {
  const DiskLink h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\n");
  // Starts from a status with bit 6 set, so the expected 0x43 shows bits 0 and 1 coming on while
  // bit 6 stays.
  ASSERT_EQ(WriteOptionByte(h, 0x91, 0x40), 1);
  ASSERT_EQ(RestoreDeviceMode(h), 1);
  EXPECT_EQ(station->disk(0).State().status, 0x43);
  uint8_t option = 0;
  ASSERT_EQ(ReadOptionByte(h, &option), 1);
  EXPECT_EQ(option, 0x43) << "one status register behind FF 01, FF 01 01, FF 04 and FE";
}

TEST_F(EmulatorTest, RenamedControllerIsKnownByItsInquiry) {
  struct Case {
    const char* name;
    std::string extra;
    std::string vendorSetting;
    uint8_t expected;
  };
  // The configured vendor is padded to eight characters, the width of the INQUIRY vendor field,
  // while the disk description gives it without padding.
  const Case cases[] = {
      {"plain 0x72", "", "", 0x72},
      {"tagged", "inquiry_tag = " + std::string(kLaterControllerTag) + "\n", "", 0x77},
      {"vendor of the later controller", "inquiry_vendor = " + std::string(kFamilyVendor) + "\n", "", 0x77},
      {"the configured vendor", "inquiry_vendor = ACME\n", "ACME    ", 0x77},
      {"another vendor", "inquiry_vendor = ACME\n", "OTHER   ", 0x72},
  };
  for (const auto& c : cases) {
    std::string disk = "chip = 0x72\nflash_id = 98 DA 90 15 76\n";
    disk.append(c.extra);
    const DiskLink h = Plug(disk);
    DriveSettings s = DefaultSettings();
    s.vendorName = c.vendorSetting;
    // The code is settled inside the constructor, so the vendor setting has to be in place before
    // the drive is made.
    CVKDrive d(h, s);
    EXPECT_EQ(d.chipCode, c.expected) << c.name;
  }
}

TEST_F(EmulatorTest, FlashIdentificationOfEmulatedDisks) {
  struct Case {
    const char* name;
    std::string disk;
    size_t ces;
    uint16_t blocks;
    uint16_t pages;
    int sectorsPerPage;
    FlashBus bus;
  };
  const Case cases[] = {
      {"2 KB-page SLC", "chip = 0x91\nflash_id = 98 DA 90 15 76\nces = 2\n", 2, 2048, 64, 4, FlashBus::Single},
      {"byte-interleaved pair", "chip = 0x81\nflash_id = EC DC 10 95 54\nces = 2\nbus = interleaved\n", 2, 4096, 64, 4,
       FlashBus::Interleaved},
      {"small-page part", "chip = 0x41\nflash_id = EC 76 00\n", 1, 4096, 32, 4, FlashBus::Single},
  };
  for (const auto& c : cases) {
    const DiskLink h = Plug(c.disk);
    auto d = Drive(h);
    // Stops the test on failure, because the geometry compared below means nothing unless the
    // identification succeeded.
    ASSERT_EQ(d->GetFlashInfo(), 1) << c.name << "\n" << log;
    EXPECT_EQ(d->ceCount, c.ces) << c.name;
    EXPECT_EQ(d->blocksPerCe[0], c.blocks) << c.name;
    EXPECT_EQ(d->pagesPerBlock, c.pages) << c.name;
    EXPECT_EQ(d->sectorsPerPage, c.sectorsPerPage) << c.name;
    // The bus is checked from a separate read of the identification block, independent of what the
    // drive object stored.
    uint8_t block[512];
    ASSERT_EQ(ReadPortFlashIdBlock(h, block, DefaultSettings()), 1);
    EXPECT_EQ(ReadBusMark(block), c.bus) << c.name;
  }
}

TEST_F(EmulatorTest, SectorWritesAreCheckedByReadingThemBack) {
  // 2,560 bytes are one slot: four sectors of 512 make 2,048 data bytes, and 512 more follow. The
  // first comparison below covers the 2,048 only.
  Bytes data(2560);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  {
    const DiskLink h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\n");
    auto d = Drive(h);
    EXPECT_EQ(d->EraseBlock(0x100), 1);
    EXPECT_EQ(d->WriteFlashSectors(0x100, 4, data.data(), 1), 1);
    Bytes back(2560);
    ASSERT_EQ(d->ReadFlashSectors(0x100, 4, back.data(), 1), 1);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2048, back.begin()));
    // Programming only clears bits: a second, different write does not read back as written.
    Bytes other(2560, 0xF0);
    // The first byte on the flash is 0x01; programming 0xF0 over it leaves 0x01 & 0xF0 = 0x00, not
    // 0xF0, so the read-back differs and the write reports 0.
    EXPECT_EQ(d->WriteFlashSectors(0x100, 4, other.data(), 1), 0);
    // Eight pages at once travel as eight 2,560-byte slots; only their data bytes are compared,
    // not the spare areas between them.
    Bytes eight(8 * 2560);
    for (size_t i = 0; i < eight.size(); ++i) eight[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(d->EraseBlock(0x200), 1);
    EXPECT_EQ(d->WriteFlashSectors(0x200, 32, eight.data(), 1), 1);
    Bytes eightBack(8 * 2560);
    ASSERT_EQ(d->ReadFlashSectors(0x200, 32, eightBack.data(), 1), 1);
    // Each slot is compared over 2,048 + 64 = 2,112 bytes, and the remaining 448 are left out.
    // Slot 3, for example, starts at byte 7,680.
    for (size_t slot = 0; slot < 8; ++slot) {
      EXPECT_TRUE(std::equal(eight.begin() + slot * 2560, eight.begin() + slot * 2560 + 2048 + 64,
                             eightBack.begin() + slot * 2560))
          << slot;
    }
  }
  {
    // Block 1 of 64 pages of 4 sectors starts at sector 256.
    const DiskLink h = Plug("chip = 0x91\nflash_id = 98 DA 90 15 76\nprogram_fail = 0:1\n");
    auto strict = Drive(h);
    EXPECT_EQ(strict->WriteFlashSectors(0x100, 4, data.data(), 1), 0);
    DriveSettings lax = DefaultSettings();
    // Clearing flagsB takes out the ID28 flag, which turns the strict write check off; without it
    // the erase of the failing block is expected to report success.
    lax.preFormat.flagsB = 0;
    EXPECT_EQ(Drive(h, lax)->EraseBlock(0x100), 1);
  }
}

// Each command wrapper against the emulator's own reading of the command block.
TEST_F(EmulatorTest, WrappersAreUnderstoodByTheController) {
  const DiskLink h = Plug("chip = 0x92\nflash_id = 98 DA 90 15 76\ncapacity = 4096\n");
  auto d = Drive(h);
  Bytes block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  Bytes key(32, 0x5C);

  EXPECT_EQ(SetPortLed(h, 1, 255), 1);
  EXPECT_EQ(SendPortStatus(h, 0x43), 1);
  // The three low bytes all differ, so a wrong byte order in the command would show up in the
  // stored total.
  EXPECT_EQ(SetTotalSectors(h, 0x00ABCDEF), 1);
  EXPECT_EQ(SetLunMode(h, 0), 1);
  EXPECT_EQ(SetUartTimer(h, 9600), 1);
  EXPECT_EQ(SendPasswordTipBlock(h, 0x92, block.data()), 1);
  EXPECT_EQ(d->WritePasswordBlock(0x1234, block.data()), 1);
  EXPECT_EQ(SetLunEncryption(h, 0x92, 1, 1, 2, key.data()), 1);
  EXPECT_EQ(SendSecurePacket(h, block.data()), 1);
  EXPECT_EQ(d->SetFlashAccessMode(3), 1);
  EXPECT_EQ(d->SetFlashFeature(1), 1);
  uint8_t status = 0;
  EXPECT_EQ(ReadDeviceStatusByte(h, &status), 1);
  EXPECT_EQ(status, 0x43);

  // The state is copied once after all the setters have run, so a later command that overwrote an
  // earlier one's value would show here too.
  flashsim::ControllerState st = station->disk(0).State();
  EXPECT_EQ(st.lamp[0], 1);
  EXPECT_EQ(st.lamp[1], 255);
  EXPECT_EQ(st.totalSectors, 0x00ABCDEFu);
  EXPECT_EQ(st.uartTimer, UartTimerValue(9600));
  EXPECT_EQ(st.passwordTip, block);
  EXPECT_EQ(st.passwordValue, 0x1234);
  EXPECT_EQ(st.passwordBlock, block);
  EXPECT_EQ(st.securePacket, block);
  EXPECT_EQ(st.accessMode, 3);
  EXPECT_TRUE(st.extendedBlocks);
  // The entry must be known to exist first, because operator[] would quietly insert an empty one
  // for a missing key.
  ASSERT_EQ(st.lunEncryption.count(1), 1u);
  EXPECT_EQ(st.lunEncryption[1].flag, 1);
  EXPECT_EQ(st.lunEncryption[1].keySizeCode, 2);
  EXPECT_EQ(st.lunEncryption[1].key, key);

  // The card information goes out and comes back.
  Bytes cis(2048, 0);
  std::memcpy(cis.data(), "USBC", 4);
  cis[100] = 0x77;
  EXPECT_EQ(d->WriteCisRecord(cis.data()), 1);
  Bytes back(2048);
  EXPECT_EQ(d->ReadSecureCis(back.data()), 1);
  EXPECT_EQ(back, cis);

  // Reads that only have to come back.
  uint8_t info[16];
  EXPECT_EQ(d->ReadChipInfo(info, 16), 1);
  EXPECT_EQ(info[0], 0x92);
  EXPECT_EQ(ReadHandleChipCode(h), 0x92);
  uint8_t inquiry[56];
  EXPECT_EQ(ReadInquiry(h, inquiry, 56), 1);
  uint8_t sense[18];
  EXPECT_EQ(RequestSense(h, sense), 1);
  Bytes buffer(5120);
  EXPECT_EQ(d->ReadExtendedFlashId(buffer.data()), 1);
  EXPECT_EQ(d->ReadBlockStatusList(0, 256, 0, buffer.data()), 1);
  EXPECT_EQ(d->ReadPageHalf(0, buffer.data(), true), 1);
  EXPECT_EQ(d->ReadFlashSectors8(0, buffer.data(), 1), 1);
  EXPECT_EQ(d->ReadRomPage(0, buffer.data()), 1);
  EXPECT_EQ(SendVendorFd3f(h), 1);
  EXPECT_EQ(d->ResetController(), 1);
  // The pending unit attention is collected here, so that it does not get in the way of the
  // capacity read that follows.
  EXPECT_EQ(RequestSense(h, sense), 1) << "the reset left a unit attention";
  EXPECT_EQ(ReadCapacitySectors(h), 4096u);
}

// Port workers drive their own disks side by side; the drive objects share only read-only
// settings, the build values and the stop flag.
TEST_F(EmulatorTest, PortsTestTheirControllersSideBySide) {
  constexpr size_t kPorts = 4;
  std::string ini = "[station]\nseed = 7\n";
  // Port i gets section disk i+1 and chip 0x81+i, so the four ports run 0x81 to 0x84 and a
  // mixed-up reply shows as a wrong chip code.
  for (size_t i = 0; i < kPorts; ++i) {
    ini += FormatText("\n[disk%u]\nchip = 0x%02X\nflash_id = 98 DA 90 15 76\nces = 2\n", {i + 1, 0x81 + i});
  }
  station = Make(ini);
  ASSERT_TRUE(station);
  platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
  std::vector<uint32_t> handles;
  for (size_t i = 0; i < kPorts; ++i) {
    handles.push_back(platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(i))));
  }
  // Workers write to these without a lock, which works because each touches only its own element.
  // A vector<bool> would not do, as its elements share bytes. Both vectors have their full size
  // before any thread starts, so &logs[i] stays valid.
  std::vector<int> passed(kPorts, 0);
  std::vector<std::string> logs(kPorts);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < kPorts; ++i) {
    workers.emplace_back([&, i] {
      CChipDrive d({sender, handles[i]}, DefaultSettings());
      d.logText = &logs[i];
      passed[i] = d.RunAsicTest() && d.GetFlashInfo() && d.ceCount == 2 && d.chipCode == 0x81 + i;
    });
  }
  // Results are read only after every worker has been joined, which also keeps the gtest checks on
  // the main thread.
  for (auto& w : workers) w.join();
  for (size_t i = 0; i < kPorts; ++i) EXPECT_EQ(passed[i], 1) << "port " << i << "\n" << logs[i];
}

}  // namespace
}  // namespace zql::drive
