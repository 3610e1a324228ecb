// The repair build's own vendor-setting reader and writer on a produced firmware-5 disk: the pages
// it writes read back from the emulated flash equal bytes worked out here (the password through
// the emulator's own transform), the CIS page goes first, and the disk boots from them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "flashsim/older_produced.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "zqllib/commands.h"
#include "zqllib/disk_device.h"
#include "zqllib/mend_setting.h"
#include "zqllib/profile.h"
#include "zqllib/tests/zqllib_fixture.h"

namespace zql::zqllib {
namespace {

using Page = std::array<uint8_t, kPageBytes>;
// Besides addressing the page reads, this rounds the CIS page down to the first page of its block,
// so it has to match the flash code given to the station.
constexpr uint8_t kMendPpb = 32;  // pages per block of flash code 0x75

// Pads with blanks to the fixed block size and cuts longer text. "mended 49" fills 9 bytes and the
// rest stay blank, the form both the unlock and the password fields are given.
std::array<uint8_t, kPasswordBlock> MendPassword(const std::string& text) {
  std::array<uint8_t, kPasswordBlock> p{};
  p.fill(' ');
  std::copy_n(text.begin(), std::min(text.size(), p.size()), p.begin());
  return p;
}

// Runs the library under the repair profile on a produced disk, and reads flash pages directly so
// that results do not rest on the setting reader alone.
class zqllib_MendWriter : public testing::LibraryStation {
 protected:
  // The library is closed before the profile goes back, and the profile must go back because it
  // outlives the test. The refusal test also calls this after each case, so a second call in a row
  // has to do no harm.
  void TearDown() override {
    LibraryStation::TearDown();
    SetProfile(kPasswordToolProfile);
  }
  // The extra text is appended to the disk's section, so it may hold only keys of that disk, each
  // ending in a newline. A failed assertion here leaves this helper, not the calling test.
  void StartProduced(const std::string& extra = "") {
    Start("[disk1]\nchip = 5\nflash_id = 98 75\nbad_blocks = 0:0, 0:7\nproduced = on\n" + extra);
    ASSERT_TRUE(SetProfile(kDiskMendProfile));
  }
  Page FlashPage(uint8_t id, uint32_t page) {
    Page bytes{};
    // An EXPECT, since ASSERT cannot be used in a function that returns a value; after a failed
    // read the test goes on with whatever the buffer holds.
    EXPECT_EQ(CmdReadPage(id, kMendPpb, page, bytes.data()), 1) << page;
    return bytes;
  }
  bool Locked(const DiskDevice& device) {
    uint8_t flags = 0;
    // If the status read fails, the flags stay 0 and the disk counts as unlocked, with the failure
    // recorded.
    EXPECT_EQ(device.GetStatusFlags(&flags), 1);
    return (flags & status_flag::kLockedUpTo20) != 0;
  }
};

TEST_F(zqllib_MendWriter, PagesReadBackAsWorkedOutAndTheDiskBootsFromThem) {
  const std::string produced = platform::GetBuildValues().GetString("OlderLibrary", "SecurePassword");
  const auto newPassword = MendPassword("mended 49");
  StartProduced();
  std::vector<std::string> logged;
  Page cisWant{}, vendorWant{}, passwordWant{}, page3Want{}, page4Want{};
  uint32_t c = 0;
  std::vector<std::pair<uint32_t, Page>> othersBefore;
  {
    DiskDevice device(0, [&](std::string_view line) { logged.emplace_back(line); });
    ASSERT_EQ(device.GetOpenStatus(), device_status::kSelected);
    const uint8_t id = device.SelectedId();
    // Takes the attention pending since the plug, so that it does not answer one of the commands
    // below.
    ClearAttention(*station);
    ASSERT_TRUE(Locked(device));

    MendVendorSetting setting;
    ASSERT_EQ(device.ReadVendorSetting(setting), 1);
    // The page number is signed and negative when no page was found, so it is checked before the
    // cast.
    ASSERT_GE(setting.common.cisPage, 0);
    c = static_cast<uint32_t>(setting.common.cisPage);
    EXPECT_EQ(setting.page3, FlashPage(id, c + 3));
    EXPECT_EQ(setting.page4, FlashPage(id, c + 4));
    EXPECT_EQ(std::memcmp(setting.common.cis.data(), "USBC", 4), 0);
    // the block's pages past the run (the banks' maps among them) as they were
    const uint32_t block = c - c % kMendPpb;
    for (uint32_t p = block; p < block + kMendPpb; ++p) {
      // The run is the five pages c to c + 4. The others share its block, are lost in the erase,
      // and must be put back by the writer.
      if (p < c || p > c + 4) othersBefore.emplace_back(p, FlashPage(id, p));
    }

    SetInquiryStrings(setting, "ACME", "Mended Stick", 0);
    SetUsbIds(setting, 0x1234, 0x5678);
    SetFloppyFlag(setting, true);
    SetSecureConfig(setting, produced, 0, 0, 0, false, 0);  // the old password opens the locked disk
    // This changes only the copy in memory: bits 0 and 1 at 310 and a provisional VSBC marker at
    // 312, which the writer has to turn into USBC on the flash.
    device.SetPasswordFields(setting, newPassword.data());
    EXPECT_EQ(std::memcmp(setting.common.cis.data() + 312, "VSBC", 4), 0);
    EXPECT_EQ(setting.common.cis[310] & 0x03, 0x03);

    // worked out from the copy and the device's pages before the write
    const Page deviceCis = FlashPage(id, c);
    // The expected page starts as the edited copy and is then overlaid from the device: bytes 4 to
    // 291 and the spare area keep the device's values, while the edits from 292 on survive.
    cisWant = setting.common.cis;
    std::copy_n("USBC", 4, cisWant.begin() + 312);
    std::copy(deviceCis.begin() + 4, deviceCis.begin() + 292, cisWant.begin() + 4);
    std::copy(deviceCis.begin() + kSectorBytes, deviceCis.end(), cisWant.begin() + kSectorBytes);
    vendorWant = setting.common.vendor;
    // Only bytes 0 to 39 change, holding the transformed password twice, 20 bytes each; the rest
    // of the page must come back as it was.
    passwordWant = FlashPage(id, c + 2);
    const auto transformed = flashsim::OlderTransformPassword(newPassword);
    std::copy(transformed.begin(), transformed.end(), passwordWant.begin());
    std::copy(transformed.begin(), transformed.end(), passwordWant.begin() + 20);
    page3Want = FlashPage(id, c + 3);
    page4Want = FlashPage(id, c + 4);

    // Drops the earlier commands, so that the first erase or page write found below belongs to
    // this write.
    station->ClearTrace();
    ASSERT_EQ(device.WriteVendorSetting(setting, true), 1);
    // the erase, then the CIS page before any other page of the run
    std::vector<std::vector<uint8_t>> flashWrites;
    for (const auto& e : station->TraceEntries()) {
      // Entries with a note are not commands. F2 erases a block and E9 writes a page.
      if (e.note.empty() && !e.cdb.empty() && (e.cdb[0] == 0xF2 || e.cdb[0] == 0xE9)) flashWrites.push_back(e.cdb);
    }
    // At least one erase and the run's five pages.
    ASSERT_GE(flashWrites.size(), 6u);
    EXPECT_EQ(flashWrites[0][0], 0xF2);
    EXPECT_EQ(flashWrites[1][0], 0xE9);
    // The page number lies little-endian from byte 7: page 9600, 0x2580, would appear as 80 25 00.
    EXPECT_EQ(flashWrites[1][7] | flashWrites[1][8] << 8 | flashWrites[1][9] << 16, static_cast<int>(c));
    bool c4 = false;
    for (const auto& e : station->TraceEntries()) c4 = c4 || (e.note.empty() && !e.cdb.empty() && e.cdb[0] == 0xC4);
    EXPECT_TRUE(c4);

    EXPECT_EQ(FlashPage(id, c), cisWant);
    EXPECT_EQ(FlashPage(id, c + 1), vendorWant);
    EXPECT_EQ(FlashPage(id, c + 2), passwordWant);
    EXPECT_EQ(FlashPage(id, c + 3), page3Want);
    EXPECT_EQ(FlashPage(id, c + 4), page4Want);
    for (const auto& [p, bytes] : othersBefore) EXPECT_EQ(FlashPage(id, p), bytes) << "page " << p;
  }

  // after a re-plug the disk boots from them: locked by the new password, the new texts and ids
  station->Unplug(0);
  station->Plug(0);
  {
    DiskDevice device(0);
    ASSERT_EQ(device.GetOpenStatus(), device_status::kSelected);
    ClearAttention(*station);
    ASSERT_TRUE(Locked(device));
    EXPECT_EQ(device.UnlockDisk(MendPassword(produced), false, 0), 0) << "the old password is gone";
    ASSERT_EQ(device.UnlockDisk(newPassword, false, 0), 1);
    // 8 characters of vendor and 16 of product, so "Mended Stick" comes back with four blanks
    // behind it.
    std::array<uint8_t, 24> texts{};
    ASSERT_EQ(device.GetVendorProduct(texts), 1);
    EXPECT_EQ(std::string(texts.begin(), texts.end()), "ACME    Mended Stick    ");
    uint8_t info[16] = {};
    ASSERT_EQ(CmdReadDeviceInfo(device.SelectedId(), info, sizeof info), 1);
    EXPECT_EQ(GetLe16(info + 4), 0x1234);
    EXPECT_EQ(GetLe16(info + 6), 0x5678);
    EXPECT_GT(device.GetCapacity(), 0u);
  }
}

// The write's refusals: each leaves the flash as it was and says why.
TEST_F(zqllib_MendWriter, RefusalsLeaveTheFlashAlone) {
  struct Case {
    const char* what;
    std::string extra;
    bool wrongOldPassword;
    const char* line;  // logged, or null
  } const cases[] = {
      {"write-protected", "write_protect = 1\n", false, "WriteVendorSetting(): Device is H/W write-protected."},
      {"locked, the old password does not open it", "", true, nullptr},
  };
  const std::string produced = platform::GetBuildValues().GetString("OlderLibrary", "SecurePassword");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A disk is produced only on a blank flash. Without removing the folder, the second case would
    // start from the first one's disk; the station is let go before its files are deleted.
    station.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    StartProduced(k.extra);
    std::vector<std::string> logged;
    {
      DiskDevice device(0, [&](std::string_view line) { logged.emplace_back(line); });
      ASSERT_EQ(device.GetOpenStatus(), device_status::kSelected);
      ClearAttention(*station);
      MendVendorSetting setting;
      ASSERT_EQ(device.ReadVendorSetting(setting), 1);
      const uint32_t c = static_cast<uint32_t>(setting.common.cisPage);
      const Page before = FlashPage(device.SelectedId(), c);
      // The write-protected case gets the right password, so only the protection can be the reason
      // for its refusal.
      SetSecureConfig(setting, k.wrongOldPassword ? "not it" : produced, 0, 0, 0, false, 0);
      // Different ids make a write that slipped through visible in the page comparison.
      SetUsbIds(setting, 0x1111, 0x2222);
      EXPECT_EQ(device.WriteVendorSetting(setting, true), 0);
      EXPECT_EQ(FlashPage(device.SelectedId(), c), before);
      if (k.line) {
        // Other log lines may stand beside the expected one.
        EXPECT_NE(std::find(logged.begin(), logged.end(), k.line), logged.end());
      }
    }
    TearDown();
  }
}

}  // namespace
}  // namespace zql::zqllib
