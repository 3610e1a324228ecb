// DiskDevice on the station: which id it selects, what a failed open leaves, and for each firmware
// generation which queries send a command and which answer without one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "zqllib/commands.h"
#include "zqllib/disk_device.h"
#include "zqllib/tests/zqllib_fixture.h"

namespace zql::zqllib {
namespace {

// Builds one disk section of the station's ini text. `chip` becomes the firmware version the
// device reports, which selects the generation under test. `extra` must hold whole lines ending in
// a newline, because another section may be appended after it.
std::string Disk(int n, int chip, const std::string& extra = "") {
  return "[disk" + std::to_string(n) + "]\nchip = " + std::to_string(chip) +
         "\nflash_id = 98 75\ncapacity = 4096\n" + extra;
}

class zqllib_Device : public testing::LibraryStation {
 protected:
  // The vendor commands (0xFE and 0xFF 0x..) the device sent since the last clear.
  std::vector<std::vector<uint8_t>> VendorSent() const {
    std::vector<std::vector<uint8_t>> sent;
    for (const auto& entry : station->TraceEntries()) {
      if (!entry.note.empty() || entry.cdb.empty()) continue;
      // Three bytes are enough to tell the vendor queries apart. A two-byte command such as FF 15
      // therefore shows up with a zero third byte, and the expected lists have to include it.
      if (entry.cdb[0] == 0xFE || entry.cdb[0] == 0xFF) sent.push_back({entry.cdb.begin(), entry.cdb.begin() + 3});
    }
    return sent;
  }
};

TEST_F(zqllib_Device, SelectionAndOpenStatus) {
  struct Case {
    const char* what;
    std::string ini;
    uint8_t index;
    int status;
    uint8_t id;
  } const cases[] = {
      {"first disk", Disk(1, 0x22), 0, device_status::kSelected, 0x80},
      {"second of two", Disk(1, 0x22) + Disk(2, 0x22, "inquiry_tag = VNDSK\n"), 1, device_status::kSelected, 0x81},
      {"past the list", Disk(1, 0x22), 1, device_status::kNoDevice, kNoSelection},
      {"no helper", "[station]\nadministrator = 0\n" + Disk(1, 0x22), 0, device_status::kHelperUnavailable,
       kNoSelection},
      {"old helper stuck", "[station]\nhelper_running = 0x102\nservice_stop = refuses\n" + Disk(1, 0x22), 0,
       device_status::kOldHelperStuck, kNoSelection},
  };
  // The last two cases fail before any disk is looked for. Without administrator rights the helper
  // cannot be had; with an older helper, 0x102, whose service refuses to stop, the newer one
  // cannot take its place. Both must leave kNoSelection, not an id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.ini);
    {
      // The inner block ends the object's life before openCount is read below, so the check sees
      // what the destructor did.
      DiskDevice device(c.index);
      EXPECT_EQ(device.GetOpenStatus(), c.status);
      EXPECT_EQ(device.SelectedId(), c.id);
      EXPECT_EQ(device.HasSelectedDevice(), c.id != kNoSelection);
      if (c.status == device_status::kSelected) {
        EXPECT_EQ(device.FirmwareVersion(), 0x22);
      }
    }
    EXPECT_EQ(Table().openCount, 0) << "the object closes what it opened, a failed open too";
    TearDown();
  }
}

TEST_F(zqllib_Device, OpenResultsMapToStatuses) {
  EXPECT_EQ(OpenResultToStatus(open_result::kOpened), device_status::kSelected);
  EXPECT_EQ(OpenResultToStatus(open_result::kOutOfMemory), device_status::kOutOfMemory);
  EXPECT_EQ(OpenResultToStatus(open_result::kHelperDoesNotOpen), device_status::kHelperUnavailable);
  EXPECT_EQ(OpenResultToStatus(open_result::kOldHelperStuck), device_status::kOldHelperStuck);
  EXPECT_EQ(OpenResultToStatus(open_result::kNoAspiLibrary), device_status::kOpenFailed);
  EXPECT_EQ(OpenResultToStatus(open_result::kAspiUnusable), device_status::kOpenFailed);
}

// The lock bit moved between generations. Firmware 4 has none, 5 and 20 use 0x10, and 21 and 34
// use 0x40. From the cases for 20 and 21, the same bit one byte higher counts too: 0x1000 and
// 0x4000. So 0x10 locks firmware 20 but not 21, and 0x44 locks 34 because it contains 0x40.
TEST_F(zqllib_Device, LockedBitFollowsTheGeneration) {
  struct Case {
    uint8_t firmware;
    uint16_t word;
    bool locked;
  } const cases[] = {
      {4, 0x10, false},     {4, 0x40, false},    {5, 0x10, true},     {20, 0x10, true},   {20, 0x1000, true},
      {20, 0x40, false},    {20, 0x4000, false}, {21, 0x10, false},   {21, 0x40, true},   {21, 0x4000, true},
      {34, 0x1000, false},  {34, 0x44, true},    {6, 0x0C, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLocked(c.firmware, c.word), c.locked) << int(c.firmware) << " " << c.word;
  }
}

// Firmware 4 and lower has no flags to ask: every flag query answers at once, and nothing leaves.
TEST_F(zqllib_Device, OldestFirmwareAnswersWithoutCommands) {
  Start(Disk(1, 4));
  DiskDevice device(0);
  ASSERT_EQ(device.GetOpenStatus(), device_status::kSelected);
  ASSERT_EQ(device.FirmwareVersion(), 4);
  // Drops the commands of the scan and the open, so that the VendorSent check below covers the
  // queries alone.
  station->ClearTrace();
  uint8_t flags = 0;
  EXPECT_EQ(device.GetStatusFlags(&flags), 1);
  EXPECT_EQ(flags, status_flag::kNoFlags);
  uint16_t word = 0;
  EXPECT_EQ(device.GetStatusWord(&word), 1);
  EXPECT_EQ(word, 0x0001);
  // Reports success although nothing is sent or stored, so a 1 from this generation does not mean
  // that the flags changed.
  EXPECT_EQ(device.SetStatusFlags(0x40), 1);
  uint8_t left = 0, used = 0;
  EXPECT_EQ(device.GetRetryCounter(&left, &used), 1);
  EXPECT_EQ(left, 255);
  EXPECT_EQ(used, 255);
  EXPECT_EQ(device.HasPasswordFeature(), 0);
  EXPECT_EQ(device.ReadSecureFlags(&flags), 0);
  EXPECT_TRUE(VendorSent().empty());
  // Write protection by a read and write of sector 1: a writable disk.
  EXPECT_EQ(device.IsWriteProtected(), 0);
}

TEST_F(zqllib_Device, QueriesSendTheirGenerationsCommands) {
  using Cdb = std::vector<uint8_t>;
  // An empty list means the query must answer without a command, as the retry counter does on
  // firmware 5. That generation also reads its status word with the one-byte query FF 01 01, where
  // 6 and 34 use FF 01 02.
  struct Case {
    int chip;
    std::vector<Cdb> statusWord;  // what GetStatusWord sends
    std::vector<Cdb> retry;       // what GetRetryCounter sends
    std::vector<Cdb> feature;     // what HasPasswordFeature sends
  } const cases[] = {
      {5, {{0xFF, 0x01, 0x01}}, {}, {{0xFF, 0x03, 0x00}}},
      {6, {{0xFF, 0x01, 0x02}}, {{0xFF, 0x15, 0x00}}, {{0xFF, 0x0D, 0x00}}},
      {34, {{0xFF, 0x01, 0x02}}, {{0xFF, 0x15, 0x00}}, {{0xFF, 0x0D, 0x00}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    Start(Disk(1, c.chip));
    {
      DiskDevice device(0);
      ASSERT_EQ(device.FirmwareVersion(), c.chip);
      station->ClearTrace();
      uint16_t word = 0;
      device.GetStatusWord(&word);
      EXPECT_EQ(VendorSent(), c.statusWord);
      station->ClearTrace();
      uint8_t left = 0, used = 0;
      device.GetRetryCounter(&left, &used);
      EXPECT_EQ(VendorSent(), c.retry);
      station->ClearTrace();
      device.HasPasswordFeature();
      EXPECT_EQ(VendorSent(), c.feature);
    }
    TearDown();
  }
}

TEST_F(zqllib_Device, StatusFlagsRoundTripAndWriteProtection) {
  for (int on : {0, 1}) {
    SCOPED_TRACE(on);
    Start(Disk(1, 0x22, "write_protect = " + std::to_string(on) + "\n"));
    {
      DiskDevice device(0);
      uint8_t flags = 0;
      ASSERT_EQ(device.SetStatusFlags(0x04), 1);
      ASSERT_EQ(device.GetStatusFlags(&flags), 1);
      // The write-protect bit is masked out because the disk sets it from its switch: with the
      // switch on, the flags may read back with that bit added to the 0x04 written.
      EXPECT_EQ(flags & ~status_flag::kWriteProtect, 0x04);
      EXPECT_EQ(device.IsWriteProtected(), on);
      ASSERT_EQ(device.GetStatusFlags(&flags), 1);
      EXPECT_EQ(flags & ~status_flag::kWriteProtect, 0x04) << "the flags read first are written back";
    }
    TearDown();
  }
}

// The bit latches once the switch was on; a latched bit that clears is no protection.
TEST_F(zqllib_Device, ALatchedWriteProtectBitThatClearsIsNotProtection) {
  Start(Disk(1, 0x22));
  DiskDevice device(0);
  // Sets the bit by command while the switch is off, which imitates the latch. IsWriteProtected
  // then clears it, reads again and finds it still clear, so the answer is 0. With the switch on
  // the bit would come back and the answer would be 1.
  ASSERT_EQ(device.SetStatusFlags(status_flag::kWriteProtect), 1);
  EXPECT_EQ(device.IsWriteProtected(), 0);
  uint8_t flags = 0;
  ASSERT_EQ(device.GetStatusFlags(&flags), 1);
  EXPECT_EQ(flags, status_flag::kWriteProtect) << "the kept flags go back";
}

TEST_F(zqllib_Device, PlainQueries) {
  Start(Disk(1, 0x22));
  DiskDevice device(0);
  EXPECT_EQ(device.GetCapacity(), 4096u);
  EXPECT_EQ(device.IsUnitReady(), 1);
  std::array<uint8_t, 24> vendorProduct{};
  ASSERT_EQ(device.GetVendorProduct(vendorProduct), 1);
  uint8_t inquiry[kInquiryAsked] = {};
  // Bytes 8 to 31 of standard INQUIRY data are the 8-byte vendor and the 16-byte product name, the
  // 24 bytes compared below.
  ASSERT_EQ(CmdInquiry(0x80, inquiry, kInquiryAsked), 1);
  EXPECT_TRUE(std::equal(vendorProduct.begin(), vendorProduct.end(), inquiry + 8));
}

// A clock whose sleeps let another program read the disk.
class BusyClock : public platform::FakeClock {
 public:
  std::function<void()> duringSleep;
  void SleepMs(uint32_t ms) override {
    FakeClock::SleepMs(ms);
    // The hook runs after the wait is counted, and only if one is set: calling an empty
    // std::function throws.
    if (duringSleep) duringSleep();
  }
};

TEST_F(zqllib_Device, IdleAfterFourEqualReadingsBusyOnAChange) {
  Start(Disk(1, 0x22));
  auto clock = std::make_shared<BusyClock>();
  // The clock is shared by the whole process, so it is put back at the end of the test; otherwise
  // later tests would run on this one.
  platform::SetClock(clock);
  {
    DiskDevice device(0);
    EXPECT_EQ(device.IsDeviceIdle(), 1);
    EXPECT_EQ(clock->SleepCalls(), 4u) << "four waits of 475 ms";
    int sleeps = 0;
    // The disk is read during the third wait, so the reading after it differs from the earlier
    // ones. The device must report busy at once, which the count of 3 proves: the fourth wait
    // never happens.
    clock->duringSleep = [&] {
      if (++sleeps == 3) {
        uint8_t sector[kSectorBytes] = {};
        CmdRead10(0x80, 0, 1, sector);
      }
    };
    EXPECT_EQ(device.IsDeviceIdle(), 0) << "a read between two polls";
    EXPECT_EQ(sleeps, 3);
  }
  platform::SetClock(nullptr);
}

// The CIS block the tool leaves (spare "USBC" 0 0) written with the library's own page commands.
void WriteCisBlock(uint8_t id, uint32_t firstPage, const std::string& passwordMarker, bool withVendor) {
  constexpr uint8_t kPagesPerBlock = 32;
  // A page write can only clear bits, so the block is erased first; otherwise leftovers from an
  // earlier case would mix with the new contents.
  ASSERT_EQ(CmdEraseBlock(id, firstPage), 1);
  std::vector<uint8_t> page(kPageBytes, 0);
  std::copy_n("USBC", 4, page.begin());
  std::copy(passwordMarker.begin(), passwordMarker.end(), page.begin() + 312);
  // The spare starts right after the 512 data bytes. The count of 6 matters because it carries the
  // two zero bytes along with the four letters.
  std::copy_n("USBC\0\0", 6, page.begin() + kSectorBytes);
  ASSERT_EQ(CmdWritePage(id, kPagesPerBlock, firstPage, page.data()), 1);
  if (!withVendor) return;
  std::vector<uint8_t> vendor(kPageBytes, 0);
  std::copy_n("USBC", 4, vendor.begin());
  std::copy_n("OWN PRODUCT NAME", 16, vendor.begin() + 20);
  ASSERT_EQ(CmdWritePage(id, kPagesPerBlock, firstPage + 1, vendor.data()), 1);
}

TEST_F(zqllib_Device, ReadVendorSettingTakesTheCisBlockTheControllerNames) {
  // Page 9600, the first page of block 300. It must be the page the emulated controller names,
  // since ReadVendorSetting asks the controller and does not search the flash.
  constexpr uint32_t kCisPage = 300 * 32;
  struct Case {
    const char* what;
    int chip;
    bool write;
    std::string marker;
    int result;
    std::string markerAfter;
  } const cases[] = {
      // first: the station's flash stays from one case to the next
      {"no CIS block", 0x15, false, "", 0, std::string(4, '\0')},
      {"password set", 0x15, true, "USBC", 1, "USBC"},
      {"a stray marker is dropped", 0x06, true, "VSBX", 1, std::string(4, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(Disk(1, c.chip));
    {
      DiskDevice device(0);
      ASSERT_EQ(device.GetOpenStatus(), device_status::kSelected);
      if (c.write) WriteCisBlock(0x80, kCisPage, c.marker, true);
      VendorSetting setting;
      EXPECT_EQ(device.ReadVendorSetting(setting), c.result);
      // Offset 312 is where WriteCisBlock put the marker. "USBC" comes through, while "VSBX" is
      // returned as four zeros, so a caller may take any non-zero marker here as a password being
      // set.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(setting.cis.data()) + 312, 4), c.markerAfter);
      if (c.result == 1) {
        EXPECT_EQ(setting.cisPage, int32_t{kCisPage});
        EXPECT_EQ(setting.vendorPage, int32_t{kCisPage} + 1);
        EXPECT_EQ(setting.firmwareVersion, c.chip);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(setting.vendor.data()) + 20, 16), "OWN PRODUCT NAME");
      } else {
        // Page 0 is a valid page number, so "not found" needs the negative value.
        EXPECT_EQ(setting.cisPage, -1);
      }
    }
    TearDown();
  }
}

}  // namespace
}  // namespace zql::zqllib
