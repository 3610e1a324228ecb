// The vendor pages' writer, the password pages it and SetPassword leave on the flash, and the
// locating queries, against the station's disks: every page checked is read back from the
// emulated flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/build_values.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/tests/volume_images.h"
#include "settings/password_scramble.h"
#include "zqllib/commands.h"
#include "zqllib/disk_device.h"
#include "zqllib/mend_setting.h"
#include "zqllib/profile.h"
#include "zqllib/tests/zqllib_fixture.h"

namespace zql::zqllib {
namespace {

using Page = std::array<uint8_t, kPageBytes>;

constexpr uint8_t kPpb = 32;              // pages per block of flash code 0x75
constexpr uint32_t kCis = 300 * kPpb;     // the CIS block the tests lay down
constexpr uint32_t kSecure = 310 * kPpb;  // the secure page of firmware 34 and above

std::string PlainDisk(int n, int chip, const std::string& extra = "") {
  return "[disk" + std::to_string(n) + "]\nchip = " + std::to_string(chip) +
         "\nflash_id = 98 75\ncapacity = 4096\n" + extra;
}

std::string PageText(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

Page ReadPage(uint32_t page) {
  Page bytes{};
  EXPECT_EQ(CmdReadPage(0x80, kPpb, page, bytes.data()), 1) << page;
  return bytes;
}

Page Filled(uint8_t value) {
  Page p{};
  p.fill(value);
  return p;
}

class zqllib_Pages : public testing::LibraryStation {
 protected:
  // The tool's CIS block: the CIS page (spare "USBC" 0 0), a vendor page, a page past the run
  // and a further page, each with bytes of its own.
  void LayCisBlock(uint8_t banks) {
    ASSERT_EQ(CmdEraseBlock(0x80, kCis), 1);
    Page cis{};
    std::copy_n("USBC", 4, cis.begin());
    for (uint8_t b = 0; b < banks; ++b) PutLe32(cis.data() + 260 + 4 * b, 1000u * (b + 1));
    cis[100] = 0x5A;  // a zone byte
    PutLe32(cis.data() + 359, kSecure);
    std::copy_n("USBC\0\0", 6, cis.begin() + kSectorBytes);
    ASSERT_EQ(CmdWritePage(0x80, kPpb, kCis, cis.data()), 1);
    Page vendor{};
    std::copy_n("USBC", 4, vendor.begin());
    std::copy_n("OWN PRODUCT NAME", 16, vendor.begin() + 20);
    ASSERT_EQ(CmdWritePage(0x80, kPpb, kCis + 1, vendor.data()), 1);
    kept5 = Filled(0x35);
    kept5[kSectorBytes + 2] = 0x11;
    ASSERT_EQ(CmdWritePage(0x80, kPpb, kCis + 5, kept5.data()), 1);
    further = Filled(0x3A);
    ASSERT_EQ(CmdWritePage(0x80, kPpb, kCis + 10, further.data()), 1);
    last = Filled(0x3F);
    ASSERT_EQ(CmdWritePage(0x80, kPpb, kCis + 31, last.data()), 1);
  }
  std::vector<std::string> logged;
  Page kept5{}, further{}, last{};
  LogCallback Logger() {
    return [this](std::string_view line) { logged.emplace_back(line); };
  }
  // The page numbers E9 wrote since the last clear, in order.
  std::vector<uint32_t> PagesWritten() const {
    std::vector<uint32_t> pages;
    for (const auto& e : station->TraceEntries()) {
      if (e.note.empty() && !e.cdb.empty() && e.cdb[0] == 0xE9) pages.push_back(GetLe32(&e.cdb[7]));
    }
    return pages;
  }
};

// The copy written back: the device's zones and capacities, the limit on the last bank's
// capacity, the written mark; the vendor page as changed; every other page of the block kept;
// the CIS page last.
TEST_F(zqllib_Pages, WriteVendorSettingLeavesTheExpectedPages) {
  struct Case {
    int chip;
    uint8_t banks;
    uint32_t limit;  // vendor page 68 with its marker; 0 none
    uint32_t lastCapacity;
  } const cases[] = {
      {0x06, 2, 1500, 1500},
      {0x12, 2, 0, 2000},
      {0x15, 2, 2500, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    Start(PlainDisk(1, c.chip, "ces = " + std::to_string(c.banks) + "\nflash_id = 98 75 / 98 75\n"));
    {
      DiskDevice device(0, Logger());
      ASSERT_EQ(device.GetOpenStatus(), device_status::kSelected);
      LayCisBlock(c.banks);
      ASSERT_EQ(device.SetStatusFlags(0x04), 1);
      VendorSetting setting;
      ASSERT_EQ(device.ReadVendorSetting(setting), 1);
      const Page before = ReadPage(kCis);
      logged.clear();
      setting.cis[100] = 0;  // the device's zones win over the copy's
      SetRemovableMedia(setting, false);
      if (c.limit) {
        std::copy_n("USBC", 4, setting.vendor.begin() + 64);
        PutLe32(setting.vendor.data() + 68, c.limit);
      }
      station->ClearTrace();
      ASSERT_EQ(device.WriteVendorSetting(setting, false, false), 1);
      const auto written = PagesWritten();
      ASSERT_FALSE(written.empty());
      EXPECT_EQ(written.back(), kCis) << "the CIS page last";

      Page expected = before;
      expected[338] = 0x55;
      PutLe32(expected.data() + 256 + 4 * c.banks, c.lastCapacity);
      EXPECT_EQ(ReadPage(kCis), expected);
      const Page vendor = ReadPage(kCis + 1);
      EXPECT_EQ(vendor[5], 0x00);
      EXPECT_EQ(PageText(vendor.data() + 20, 16), "OWN PRODUCT NAME");
      EXPECT_EQ(ReadPage(kCis + 5), kept5);
      EXPECT_EQ(ReadPage(kCis + 10), further);
      EXPECT_EQ(ReadPage(kCis + 31), last);
      uint8_t flags = 0;
      ASSERT_EQ(device.GetStatusFlags(&flags), 1);
      EXPECT_EQ(flags & 0x04, 0x04) << "the flags restored";
      EXPECT_TRUE(logged.empty());
    }
    TearDown();
  }
}

// Each refusal before the erase: its text, the flags restored, the block as it was.
TEST_F(zqllib_Pages, WriteVendorSettingFailuresLeaveTheBlock) {
  struct Case {
    const char* what;
    int chip;
    std::string extra;
    bool layBlock;
    int banks;
    std::string failPrefix;  // hex, set after the read
    std::vector<std::string> texts;
  } const cases[] = {
      {"no CIS page", 0x15, "", false, 1, "", {"WriteVendorSetting(): CIS page not existing."}},
      {"a further page does not read", 0x06, "", true, 1, "E8 20 8A 25 00", {}},
      {"a kept page does not read", 0x15, "", true, 1, "E8 20 85 25 00", {}},
      {"the bank count fails", 0x15, "", true, 1, "C2", {"WriteVendorSetting(): Get bank num fail or bank num = 0"}},
      {"no flash row", 0x15, "", true, 1, "F7", {"WriteVendorSetting(): Incorrect SM type."}},
      {"write protected", 0x14, "write_protect = 1\n", true, 1, "", {"WriteVendorSetting(): Device is H/W write-protected."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(PlainDisk(1, c.chip, c.extra));
    {
      DiskDevice device(0, Logger());
      if (c.layBlock) LayCisBlock(static_cast<uint8_t>(c.banks));
      ASSERT_EQ(device.SetStatusFlags(0x04), 1);
      VendorSetting setting;
      if (c.layBlock) {
        ASSERT_EQ(device.ReadVendorSetting(setting), 1);
      }
      const Page before = ReadPage(kCis);
      if (!c.failPrefix.empty()) {
        std::vector<uint8_t> prefix;
        for (size_t at = 0; at < c.failPrefix.size(); at += 3) {
          prefix.push_back(static_cast<uint8_t>(std::stoul(c.failPrefix.substr(at, 2), nullptr, 16)));
        }
        station->disk(0).SetFailCommand(prefix);
      }
      logged.clear();
      station->ClearTrace();
      EXPECT_EQ(device.WriteVendorSetting(setting, false, false), 0);
      station->disk(0).SetFailCommand({});
      EXPECT_EQ(logged, c.texts);
      EXPECT_TRUE(PagesWritten().empty()) << "nothing written";
      EXPECT_EQ(ReadPage(kCis), before);
      if (c.layBlock) {
        EXPECT_EQ(ReadPage(kCis + 10), further);
      }
      uint8_t flags = 0;
      ASSERT_EQ(device.GetStatusFlags(&flags), 1);
      EXPECT_EQ(flags & 0x04, 0x04) << "the flags restored";
    }
    TearDown();
  }
}

// From firmware 34 the writer fills the secure page: its marker, both flag bytes normalised, the
// transformed password when one is set, and its spare; the hint page loses its marker.
TEST_F(zqllib_Pages, WriteVendorSettingFillsTheSecurePage) {
  Start(PlainDisk(1, 0x22));
  DiskDevice device(0);
  LayCisBlock(1);
  const Page besideSecure = Filled(0x5E);
  ASSERT_EQ(CmdWritePage(0x80, kPpb, kSecure + 5, besideSecure.data()), 1);
  VendorSetting setting;
  ASSERT_EQ(device.ReadVendorSetting(setting), 1);
  std::array<uint8_t, 20> password{};
  password.fill(' ');
  std::copy_n("secret", 6, password.begin());
  device.SetPasswordFields(setting, nullptr, password.data(), nullptr, 0);
  setting.secureFlagsLun0 |= 0x04;
  setting.secureFlagsLun1 = 0x08;
  ASSERT_EQ(device.WriteVendorSetting(setting, false, false), 1);
  std::array<uint8_t, 20> transformed = password;
  settings::TransformPassword(transformed);
  const Page secure = ReadPage(kSecure);
  EXPECT_EQ(PageText(secure.data(), 4), "USBC");
  EXPECT_EQ(secure[4], 0x07) << "bits 0 and 2: bit 1 set";
  EXPECT_EQ(secure[5], 0x0A) << "bit 3 without bit 0: bit 1 set";
  EXPECT_TRUE(std::equal(transformed.begin(), transformed.end(), secure.begin() + 20));
  EXPECT_EQ(PageText(secure.data() + kSectorBytes, 14), std::string("USBC\x00\x01\0\0\0\0\0\0\0\0", 14));
  EXPECT_EQ(PageText(ReadPage(kSecure + 1).data(), 4), std::string(4, '\0'));
  EXPECT_EQ(ReadPage(kCis)[338], 0x55);
  EXPECT_EQ(ReadPage(kCis + 10), further);
  EXPECT_EQ(ReadPage(kSecure + 5), besideSecure) << "the secure block's other pages kept";
}

// Firmware above 21: a failed erase or write of the secure page fails SetPassword and leaves the
// status flags as they were.
TEST_F(zqllib_Pages, SecurePageFailuresLeaveTheFlags) {
  std::array<uint8_t, 20> password{};
  password.fill(' ');
  for (uint8_t opcode : {uint8_t{0xF2}, uint8_t{0xE9}}) {
    SCOPED_TRACE(int(opcode));
    Start(PlainDisk(1, 0x22));
    {
      DiskDevice device(0);
      LayCisBlock(1);
      ASSERT_EQ(device.SetStatusFlags(0x01), 1);
      station->disk(0).SetFailCommand({opcode});
      EXPECT_EQ(device.SetPassword(nullptr, password.data(), nullptr, 255), 0);
      station->disk(0).SetFailCommand({});
      uint8_t flags = 0;
      ASSERT_EQ(device.GetStatusFlags(&flags), 1);
      EXPECT_EQ(flags, 0x01);
    }
    TearDown();
  }
}

// The block search finds the tool's copy; a rewrite with it refreshes the copy's two pages and
// keeps its others; the vendor page reads back by page number.
TEST_F(zqllib_Pages, BlockSearchCopyBlockAndSinglePages) {
  Start(PlainDisk(1, 0x15));
  DiskDevice device(0);
  LayCisBlock(1);
  VendorSetting bySearch;
  ASSERT_EQ(device.ReadVendorSetting(bySearch, DiskDevice::CisSearch::ByBlockSearch), 1);
  EXPECT_EQ(bySearch.cisPage, int32_t{kCis});
  EXPECT_EQ(PageText(bySearch.vendor.data() + 20, 16), "OWN PRODUCT NAME");
  EXPECT_TRUE(std::all_of(bySearch.cis.begin() + kSectorBytes, bySearch.cis.begin() + kSectorBytes + 6,
                          [](uint8_t b) { return b == 0xFF; }))
      << "the copy's spare marker erased";
  std::array<uint8_t, kSectorBytes> page{};
  ASSERT_EQ(device.ReadVendorPage(1, page), 1);
  EXPECT_EQ(PageText(page.data() + 20, 16), "OWN PRODUCT NAME");
  EXPECT_EQ(device.ReadVendorPage(4, page), 0) << "no page 4 in the run";

  const auto row = LookupFlashCode(0x75);
  ASSERT_TRUE(row);
  std::copy_n("NEW PRODUCT NAME", 16, bySearch.vendor.begin() + 20);
  EXPECT_EQ(device.WriteCisBlock(*row, bySearch.cis, bySearch.vendor), int32_t{kCis});
  const Page cis = ReadPage(kCis);
  EXPECT_EQ(PageText(cis.data() + kSectorBytes, 6), std::string("USBC\0\0", 6));
  EXPECT_EQ(PageText(ReadPage(kCis + 1).data() + 20, 16), "NEW PRODUCT NAME");
  EXPECT_EQ(ReadPage(kCis + 10), further);
  EXPECT_EQ(ReadPage(kCis + 31), last);
  EXPECT_TRUE(std::all_of(bySearch.cis.begin() + kSectorBytes, bySearch.cis.begin() + kSectorBytes + 6,
                          [](uint8_t b) { return b == 0xFF; }));
}

// Set, read the hint back and clear, on the flash each generation keeps the password in.
TEST_F(zqllib_Pages, SetPasswordLeavesTheTransformedPasswordAndHint) {
  std::array<uint8_t, 20> password{};
  std::fill(password.begin(), password.end(), ' ');
  std::copy_n("secret", 6, password.begin());
  std::array<uint8_t, 64> hint{};
  std::fill(hint.begin(), hint.end(), ' ');
  std::copy_n("the cat's name", 14, hint.begin());
  std::array<uint8_t, 20> transformed = password;
  settings::TransformPassword(transformed);
  struct Case {
    int chip;
    uint32_t passwordPage;  // where the transformed password lies
    size_t passwordAt;
  } const cases[] = {
      {0x06, kCis + 2, 0},
      {0x15, kCis + 2, 0},
      {0x22, kSecure, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    Start(PlainDisk(1, c.chip));
    {
      DiskDevice device(0);
      LayCisBlock(1);
      ASSERT_EQ(device.SetPassword(nullptr, password.data(), hint.data(), 255), 1);
      const Page stored = ReadPage(c.passwordPage);
      EXPECT_TRUE(std::equal(transformed.begin(), transformed.end(), stored.begin() + c.passwordAt));
      uint8_t flags = 0;
      ASSERT_EQ(device.GetStatusFlags(&flags), 1);
      EXPECT_EQ(flags & 0x04, 0x04);
      if (c.chip < 0x22) {
        const Page cis = ReadPage(kCis);
        EXPECT_EQ(PageText(cis.data() + 312, 4), "USBC") << "VSBC never reaches the flash";
        EXPECT_EQ(cis[310] & 0x01, 0x01);
      } else {
        EXPECT_EQ(PageText(stored.data(), 4), "USBC");
        EXPECT_EQ(stored[4] & 0x01, 0x01);
        EXPECT_EQ(PageText(stored.data() + kSectorBytes, 6), std::string("USBC\x00\x01", 6));
      }
      EXPECT_EQ(ReadPage(kCis + 10), further);
      std::array<uint8_t, 64> back{};
      ASSERT_EQ(device.ReadHint(back), 1);
      EXPECT_EQ(back, hint);

      ASSERT_EQ(device.SetPassword(password.data(), nullptr, nullptr, 255), 1);
      EXPECT_EQ(device.ReadHint(back), 0) << "a clear drops the hint";
      ASSERT_EQ(device.GetStatusFlags(&flags), 1);
      EXPECT_EQ(flags & 0x04, 0);
    }
    TearDown();
  }
}

// The letter of the disk whose volume serial matches, whichever way the volume is laid out.
TEST_F(zqllib_Pages, FindDriveLetterBySerial) {
  using platform::fakes::DiskWithVolume;
  using platform::fakes::VolumeKind;
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    int result;
    std::string letter;
  } const cases[] = {
      {"FAT at 32", DiskWithVolume(32, VolumeKind::Fat, 0x11112222), 1, "E:"},
      {"FAT32 at 2048", DiskWithVolume(2048, VolumeKind::Fat32, 0x33334444), 1, "E:"},
      {"NTFS at 2048", DiskWithVolume(2048, VolumeKind::Ntfs, 0x55556666), 1, "E:"},
      {"NTFS at 300", DiskWithVolume(300, VolumeKind::Ntfs, 0x77778888), 1, "E:"},
      {"no volume", std::vector<uint8_t>(512, 0), 0, "?:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(PlainDisk(1, 0x22) + PlainDisk(2, 0x22, "inquiry_tag = VNDSK\n"));
    {
      DiskDevice device(1);
      ASSERT_EQ(device.SelectedId(), 0x81);
      // Disk 1 (D:) has a volume of its own; disk 2 (E:) is the one asked for.
      SenseToStatus(0x80);  // the plug's unit attention
      const auto other = DiskWithVolume(32, VolumeKind::Fat, 0x0BADBEEF);
      ASSERT_EQ(CmdWrite10(0x80, 0, 1, other.data()), 1);
      ASSERT_EQ(CmdWrite10(0x80, 32, 1, other.data() + 32 * 512), 1);
      for (uint32_t lba = 0; lba * 512 < c.image.size(); ++lba) {
        const bool used = std::any_of(c.image.begin() + lba * 512, c.image.begin() + (lba + 1) * 512,
                                      [](uint8_t b) { return b != 0; });
        if (used || lba == 0) {
          ASSERT_EQ(CmdWrite10(0x81, lba, 1, c.image.data() + lba * 512), 1);
        }
      }
      ASSERT_EQ(device.SetStatusFlags(0x04), 1);
      std::string letter;
      EXPECT_EQ(device.FindDriveLetter(&letter), c.result);
      EXPECT_EQ(letter, c.letter);
      uint8_t flags = 0;
      ASSERT_EQ(device.GetStatusFlags(&flags), 1);
      EXPECT_EQ(flags, 0x04) << "the kept flags go back";
    }
    TearDown();
  }
}

// The repair build knows a partition table by the loader's text in its boot code, reads the
// start as 32 bits and takes FAT and FAT32 serials only. The suite's table carries the text and
// a blank 416..431, so the station's reader (the other rules) finds the same volume.
TEST_F(zqllib_Pages, RepairBuildFindsTheLetterByItsOwnRules) {
  using platform::fakes::DiskWithVolume;
  using platform::fakes::VolumeKind;
  auto withText = [](std::vector<uint8_t> image) {
    constexpr char kText[] = "Invalid partition table";
    std::copy_n(kText, sizeof kText - 1, image.begin() + 0x8B);
    return image;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    int result;
    std::string letter;
  } const cases[] = {
      {"table with its text, FAT at 2048", withText(DiskWithVolume(2048, VolumeKind::Fat, 0x11112222)), 1, "E:"},
      {"table with its text, FAT32 at 300", withText(DiskWithVolume(300, VolumeKind::Fat32, 0x33334444)), 1, "E:"},
      {"FAT at sector 0", DiskWithVolume(0, VolumeKind::Fat, 0x12123434), 1, "E:"},
      {"a table without the text is no table", DiskWithVolume(32, VolumeKind::Fat, 0x55556666), 0, "?:"},
      {"NTFS gives no serial", withText(DiskWithVolume(2048, VolumeKind::Ntfs, 0x77778888)), 0, "?:"},
  };
  ASSERT_TRUE(SetProfile(kDiskMendProfile));
  struct Restore {
    ~Restore() { SetProfile(kPasswordToolProfile); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(PlainDisk(1, 0x22) + PlainDisk(2, 0x22));
    {
      DiskDevice device(1);
      ASSERT_EQ(device.SelectedId(), 0x09);
      ClearAttention(*station);  // this build's open takes no sense
      const auto other = DiskWithVolume(32, VolumeKind::Fat, 0x0BADBEEF);
      ASSERT_EQ(CmdWrite10(0x08, 0, 1, other.data()), 1);
      ASSERT_EQ(CmdWrite10(0x08, 32, 1, other.data() + 32 * 512), 1);
      for (uint32_t lba = 0; lba * 512 < c.image.size(); ++lba) {
        const bool used = std::any_of(c.image.begin() + lba * 512, c.image.begin() + (lba + 1) * 512,
                                      [](uint8_t b) { return b != 0; });
        if (used || lba == 0) {
          ASSERT_EQ(CmdWrite10(0x09, lba, 1, c.image.data() + lba * 512), 1);
        }
      }
      std::string letter;
      EXPECT_EQ(device.FindDriveLetter(&letter), c.result);
      EXPECT_EQ(letter, c.letter);
    }
    TearDown();
  }
}

// A storage whose only disk letter is the floppy A: (the station's D:).
class FloppyStorage : public flashsim::StationStorage {
 public:
  using StationStorage::StationStorage;
  uint32_t LogicalDrives() override { return 1u << ('C' - 'A'); }
  std::optional<platform::VolumeInformation> GetVolumeInformation(char letter) override {
    if (letter == 'A') return StationStorage::GetVolumeInformation('D');
    if (letter == 'D') return std::nullopt;
    return StationStorage::GetVolumeInformation(letter);
  }
};

TEST_F(zqllib_Pages, FloppyLettersOnlyForAFloppySizedDisk) {
  using platform::fakes::DiskWithVolume;
  using platform::fakes::VolumeKind;
  for (uint32_t capacity : {2880u, 2881u}) {
    SCOPED_TRACE(capacity);
    Start("[disk1]\nchip = 34\nflash_id = 98 75\ncapacity = " + std::to_string(capacity) + "\n");
    platform::SetStorage(std::make_shared<FloppyStorage>(station));
    {
      DiskDevice device(0);
      const auto image = DiskWithVolume(0, VolumeKind::Fat, 0x0F10);
      ASSERT_EQ(CmdWrite10(0x80, 0, 1, image.data()), 1);
      std::string letter;
      EXPECT_EQ(device.FindDriveLetter(&letter), capacity == 2880 ? 1 : 0);
      EXPECT_EQ(letter, capacity == 2880 ? "A:" : "?:");
    }
    TearDown();
  }
}

// The station answers no volume while the unit is not ready; the library waits while busy.
TEST_F(zqllib_Pages, VolumeInformationNeedsAReadyUnitAndWaitingEndsWithTheBusyBit) {
  Start(PlainDisk(1, 0x22));
  {
    DiskDevice writer(0);
    const auto image = platform::fakes::DiskWithVolume(0, platform::fakes::VolumeKind::Fat, 0xFEED);
    ASSERT_EQ(CmdWrite10(0x80, 0, 1, image.data()), 1);
  }
  auto& storage = platform::Storage();
  ASSERT_TRUE(storage.GetVolumeInformation('D'));
  EXPECT_EQ(storage.GetVolumeInformation('D')->serial, 0xFEEDu);
  EXPECT_FALSE(storage.GetVolumeInformation('E')) << "no disk there";
  station->disk(0).SetFailCommand({0x00});
  EXPECT_FALSE(storage.GetVolumeInformation('D')) << "not ready";
  station->disk(0).SetFailCommand({});

  auto clock = std::make_shared<platform::FakeClock>();
  platform::SetClock(clock);
  {
    DiskDevice device(0);
    // The disk clears the busy bit 400 ms after it was set: the third round finds it clear.
    ASSERT_EQ(device.SetStatusFlags(0x02), 1);
    device.WaitUntilReady("D:");
    EXPECT_EQ(clock->SleepCalls(), 3u) << "two rounds of 200 ms and the settling wait";
    uint8_t flags = 0;
    ASSERT_EQ(device.GetStatusFlags(&flags), 1);
    EXPECT_EQ(flags & 0x02, 0);
    // Flags that cannot be read: every round is used.
    station->disk(0).SetFailCommand({0xFF, 0x01});
    auto before = clock->SleepCalls();
    device.WaitUntilReady("D:");
    EXPECT_EQ(clock->SleepCalls() - before, 26u) << "25 rounds of 200 ms and the settling wait";
    station->disk(0).SetFailCommand({});
    before = clock->SleepCalls();
    device.WaitUntilReady("D:");
    EXPECT_EQ(clock->SleepCalls(), before) << "ready at once";
    device.WaitUntilReady("?:");
    EXPECT_EQ(clock->SleepCalls(), before);
  }
  platform::SetClock(nullptr);
}

// The customer code: from the vendor page by the controller's CIS page below firmware 34.
TEST_F(zqllib_Pages, CustomerCodeFromTheVendorPage) {
  Start(PlainDisk(1, 0x15));
  DiskDevice device(0);
  LayCisBlock(1);
  Page vendor = ReadPage(kCis + 1);
  PutLe32(vendor.data() + 104, 0x00ABCDEF);
  ASSERT_EQ(CmdEraseBlock(0x80, kCis), 1);
  LayCisBlock(1);
  // Lay the vendor page again with the code (programming only clears bits: erase first).
  ASSERT_EQ(CmdEraseBlock(0x80, kCis), 1);
  Page cis{};
  std::copy_n("USBC", 4, cis.begin());
  std::copy_n("USBC\0\0", 6, cis.begin() + kSectorBytes);
  ASSERT_EQ(CmdWritePage(0x80, kPpb, kCis, cis.data()), 1);
  ASSERT_EQ(CmdWritePage(0x80, kPpb, kCis + 1, vendor.data()), 1);
  uint32_t code = 0;
  // C3 names block 300's page, past 512: the block search answers.
  ASSERT_EQ(device.ReadCustomerCode(&code), 1);
  EXPECT_EQ(code, 0x00ABCDEFu);
}

}  // namespace
}  // namespace zql::zqllib

namespace zql::zqllib {
namespace {

// A CIS block the controller boots from: one bank whose first zone maps one block, a secure
// area of 16 sectors on LUN 0, the secure page at block 310 (read from firmware 22 on).
void LayBootableCis() {
  ASSERT_EQ(CmdEraseBlock(0x80, kCis), 1);
  Page cis{};
  std::copy_n("USBC", 4, cis.begin());
  cis[4] = 1;
  PutLe32(cis.data() + 260, kPpb);
  PutLe32(cis.data() + 304, 16);
  PutLe32(cis.data() + 359, kSecure);
  std::copy_n("USBC\0\0", 6, cis.begin() + kSectorBytes);
  ASSERT_EQ(CmdWritePage(0x80, kPpb, kCis, cis.data()), 1);
  Page vendor{};
  std::copy_n("USBC", 4, vendor.begin());
  ASSERT_EQ(CmdWritePage(0x80, kPpb, kCis + 1, vendor.data()), 1);
}

std::array<uint8_t, 20> Password(const char* text) {
  std::array<uint8_t, 20> p{};
  p.fill(' ');
  std::copy_n(text, std::strlen(text), p.begin());
  return p;
}

class zqllib_PasswordRoundTrip : public testing::LibraryStation {
 protected:
  std::unique_ptr<DiskDevice> Replug(std::unique_ptr<DiskDevice> device) {
    device.reset();
    station->Unplug(0);
    station->Plug(0);
    auto fresh = std::make_unique<DiskDevice>(0);
    EXPECT_EQ(fresh->GetOpenStatus(), device_status::kSelected);
    return fresh;
  }
  bool Locked(const DiskDevice& device) {
    uint16_t word = 0;
    EXPECT_EQ(device.GetStatusWord(&word), 1);
    return IsLocked(device.FirmwareVersion(), word);
  }
};

// Per firmware group: set a password and hint, re-plug: locked; a wrong password uses a try, the
// right one unlocks; a change keeps a locked 6-21 disk locked; clear; the hint reads back.
TEST_F(zqllib_PasswordRoundTrip, EachFirmwareGroup) {
  const auto first = Password("first one");
  const auto second = Password("second one");
  const auto wrong = Password("not it");
  std::array<uint8_t, 64> hint{};
  hint.fill(' ');
  std::copy_n("a hint", 6, hint.begin());
  for (int chip : {5, 0x06, 0x12, 0x15, 0x16, 0x22}) {
    SCOPED_TRACE(chip);
    Start(PlainDisk(1, chip));
    auto device = std::make_unique<DiskDevice>(0);
    LayBootableCis();
    ASSERT_EQ(device->SetPassword(nullptr, first.data(), hint.data(), 255), 1);
    EXPECT_FALSE(Locked(*device)) << "setting does not lock";
    device = Replug(std::move(device));
    ASSERT_TRUE(Locked(*device)) << "a password-set disk powers up locked";
    if (chip > 5) {
      EXPECT_EQ(device->IsUnitReady(), 0) << "the secure LUN shows nothing while locked";
      EXPECT_EQ(device->HasPasswordFeature(), 1);
    }
    EXPECT_EQ(device->UnlockDisk(wrong, false, 0), 0);
    EXPECT_EQ(device->ReadSenseStatus(), sense_status::kVendor09);
    uint8_t left = 0, used = 0;
    ASSERT_EQ(device->GetRetryCounter(&left, &used), 1);
    if (chip > 5) {
      EXPECT_EQ(used, 1);
      EXPECT_EQ(left, 2);
    }
    ASSERT_EQ(device->UnlockDisk(first, false, 0), 1);
    EXPECT_FALSE(Locked(*device));
    std::array<uint8_t, 64> back{};
    ASSERT_EQ(device->ReadHint(back), 1);
    EXPECT_EQ(back, hint);
    if (chip >= 6 && chip <= 21) {
      device->LockDisk(false);
      ASSERT_TRUE(Locked(*device));
      ASSERT_EQ(device->SetPassword(first.data(), second.data(), nullptr, 255), 1);
      EXPECT_TRUE(Locked(*device)) << "a change keeps a locked disk locked";
      device = Replug(std::move(device));
      EXPECT_EQ(device->UnlockDisk(first, false, 0), 0) << "the old password is gone";
      ASSERT_EQ(device->UnlockDisk(second, false, 0), 1);
      EXPECT_EQ(device->ReadHint(back), 0) << "a change without a hint clears it";
      ASSERT_EQ(device->SetPassword(second.data(), nullptr, nullptr, 255), 1);
    } else {
      ASSERT_EQ(device->SetPassword(first.data(), nullptr, nullptr, 255), 1);
    }
    device = Replug(std::move(device));
    EXPECT_FALSE(Locked(*device)) << "cleared";
    EXPECT_EQ(device->IsUnitReady(), 1);
    device.reset();
    TearDown();
  }
}

// Firmware 4 and lower has no password: the calls answer without a command.
TEST_F(zqllib_PasswordRoundTrip, OldestFirmwareHasNone) {
  Start(PlainDisk(1, 4));
  DiskDevice device(0);
  const auto first = Password("first one");
  std::array<uint8_t, 64> hint{};
  station->ClearTrace();
  EXPECT_EQ(device.SetPassword(nullptr, first.data(), nullptr, 255), 0);
  EXPECT_EQ(device.ReadHint(hint), 0);
  device.LockDisk(false);
  EXPECT_EQ(CommandsSent(), 0u);
}

}  // namespace
}  // namespace zql::zqllib

namespace zql::zqllib {
namespace {

// A disk the station produced with its own encoder and transform comes up locked and opens with
// the build values' password through the library; its hint and customer code read back.
TEST_F(zqllib_PasswordRoundTrip, AProducedDiskUnlocksThroughTheLibrary) {
  const auto& values = platform::GetBuildValues();
  const std::string text = values.GetString("OlderLibrary", "SecurePassword");
  const std::string hintText = values.GetString("OlderLibrary", "SecureHint");
  ASSERT_FALSE(text.empty());
  const auto password = Password(text.c_str());
  const auto wrong = Password("not it");
  for (int chip : {5, 0x06, 0x12, 0x15, 0x16, 0x22}) {
    SCOPED_TRACE(chip);
    // a blank flash for each: the station produces only a disk that holds nothing yet
    station.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    Start("[disk1]\nchip = " + std::to_string(chip) + "\nflash_id = 98 75\nbad_blocks = 0:0, 0:7\nproduced = on\n");
    {
      DiskDevice device(0);
      ASSERT_EQ(device.GetOpenStatus(), device_status::kSelected);
      ASSERT_TRUE(Locked(device));
      if (chip > 5) {
        EXPECT_EQ(device.IsUnitReady(), 0);
      }
      EXPECT_EQ(device.UnlockDisk(wrong, false, 0), 0);
      ASSERT_EQ(device.UnlockDisk(password, false, 0), 1);
      EXPECT_FALSE(Locked(device));
      EXPECT_EQ(device.IsUnitReady(), 1);
      EXPECT_GT(device.GetCapacity(), 0u);
      std::array<uint8_t, 64> hint{};
      ASSERT_EQ(device.ReadHint(hint), 1);
      EXPECT_EQ(std::string(hint.begin(), hint.begin() + static_cast<std::ptrdiff_t>(hintText.size())), hintText);
      uint32_t code = 0;
      ASSERT_EQ(device.ReadCustomerCode(&code), 1);
      EXPECT_EQ(code, values.GetNumber("OlderLibrary", "CustomerCode"));
    }
    TearDown();
  }
}

// The tries the station gives: a wrong password uses one; with none left even the right one is
// refused until the next power-up.
TEST_F(zqllib_PasswordRoundTrip, TriesRunOutUntilTheNextPowerUp) {
  const std::string text = platform::GetBuildValues().GetString("OlderLibrary", "SecurePassword");
  const auto password = Password(text.c_str());
  const auto wrong = Password("not it");
  Start("[disk1]\nchip = 0x22\nflash_id = 98 75\nproduced = on\npassword_tries = 2\n");
  auto device = std::make_unique<DiskDevice>(0);
  struct Step {
    const std::array<uint8_t, 20>* password;
    int result;
    uint8_t sense, used, left;
  } const steps[] = {
      {&wrong, 0, sense_status::kVendor09, 1, 1},
      {&wrong, 0, sense_status::kVendor0A, 2, 0},
      {&password, 0, sense_status::kVendor0A, 2, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(device->UnlockDisk(*s.password, false, 0), s.result);
    EXPECT_EQ(device->ReadSenseStatus(), s.sense);
    uint8_t left = 0, used = 0;
    ASSERT_EQ(device->GetRetryCounter(&left, &used), 1);
    EXPECT_EQ(used, s.used);
    EXPECT_EQ(left, s.left);
  }
  device = Replug(std::move(device));
  EXPECT_EQ(device->UnlockDisk(password, false, 0), 1);
}


// The repair build's hidden sectors on a produced firmware-5 disk: written while locked (sector 1
// and the two sectors under the area's end), indexes 0 and 1 give pages c + 3 and c + 4 back
// locked and, once the password opened the disk, from below LBA 0.
TEST_F(zqllib_PasswordRoundTrip, HiddenSectorsRoundTripLockedAndUnlocked) {
  const std::string text = platform::GetBuildValues().GetString("OlderLibrary", "SecurePassword");
  Start("[disk1]\nchip = 5\nflash_id = 98 75\nbad_blocks = 0:0, 0:7\nproduced = on\n");
  ASSERT_TRUE(SetProfile(kDiskMendProfile));
  struct Restore {
    ~Restore() { SetProfile(kPasswordToolProfile); }
  } restore;
  {
    DiskDevice device(0);
    ASSERT_EQ(device.GetOpenStatus(), device_status::kSelected);
    ClearAttention(*station);  // this build's open takes no sense
    ASSERT_TRUE(Locked(device));
    uint8_t areaAnswer[4] = {};
    ASSERT_EQ(CmdReadSecureAreaSize(device.SelectedId(), areaAnswer), 1);
    const uint32_t area = GetLe32(areaAnswer);
    ASSERT_GT(area, 8u);

    MendVendorSetting setting;
    std::copy_n("USBC", 4, setting.common.cis.begin());
    std::copy_n("USBC", 4, setting.common.cis.begin() + 300);
    PutLe32(setting.common.cis.data() + 304, area);
    for (size_t i = 0; i < kSectorBytes; ++i) {
      setting.page3[i] = static_cast<uint8_t>(i * 3 + 1);
      setting.page4[i] = static_cast<uint8_t>(i * 5 + 2);
    }
    const std::vector<uint8_t> page3(setting.page3.begin(), setting.page3.begin() + kSectorBytes);
    const std::vector<uint8_t> page4(setting.page4.begin(), setting.page4.begin() + kSectorBytes);
    std::vector<uint8_t> both = page3;
    both.insert(both.end(), page4.begin(), page4.end());
    ASSERT_EQ(WriteHiddenSectors(device, setting), 1);

    auto read = [&](uint32_t index, uint16_t count) {
      std::vector<uint8_t> out(size_t{count} * kSectorBytes, 0xEE);
      EXPECT_EQ(ReadHiddenSectors(device, index, count, out.data()), 1);
      return out;
    };
    for (const bool locked : {true, false}) {
      SCOPED_TRACE(locked ? "locked" : "unlocked");
      if (!locked) {
        ASSERT_EQ(device.UnlockDisk(Password(text.c_str()), false, 0), 1);
        ASSERT_FALSE(Locked(device));
      }
      EXPECT_EQ(read(0, 1), page3);
      EXPECT_EQ(read(1, 1), page4);
      EXPECT_EQ(read(0, 2), both) << "last first";
      std::vector<uint8_t> out(2 * kSectorBytes);
      EXPECT_EQ(ReadHiddenSectors(device, locked ? area : 0xFFFFFFFF, 2, out.data()), 0) << "past the end";
    }

    // locked, a sector 1 without its marker gives nothing
    device.LockDisk(false);
    ClearAttention(*station);
    ASSERT_TRUE(Locked(device));
    setting.common.cis[300] = 0;
    ASSERT_EQ(WriteHiddenSectors(device, setting), 1);
    std::vector<uint8_t> out(kSectorBytes);
    EXPECT_EQ(ReadHiddenSectors(device, 0, 1, out.data()), 0);
  }
}
}  // namespace
}  // namespace zql::zqllib
