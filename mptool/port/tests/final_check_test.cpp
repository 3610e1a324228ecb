// The final check (T2) and the check-only worker on emulated disks: each failure with its log line
// and code through the recording window, and the pass on a well-made disk.
#include "mptool/port/final_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drive/cis_record.h"
#include "drive/fat_disk.h"
#include "drive/lba_commands.h"
#include "flashsim/nand_reader.h"
#include "settings/build_time_settings.h"
#include "mptool/port/cis_programming.h"
#include "mptool/port/tests/port_check_station.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::mptool {
namespace {

using flashsim::testing::Cdb;
using flashsim::testing::Send;
using testing::PortCheckStation;

// In sectors. The boundary settings count in units of 200 sectors, so this disk measures 200 in
// the log lines and in the settings of the cases.
constexpr uint32_t kCapacity = 40000;
constexpr uint16_t kVid = 0x1234, kPid = 0x5678;
// Blank-padded to the 8 and 16 characters of the inquiry fields, since the log prints the fields
// with their blanks.
constexpr const char* kVendor = "ACME    ";
constexpr const char* kProduct = "FLASH DISK      ";

// `extra` holds whole lines with their line ends; they become further keys of [disk1].
std::string DiskIni(const std::string& chip, const std::string& flashId, uint32_t capacity, const std::string& extra) {
  return "[station]\nseed = 3\n[disk1]\nchip = " + chip + "\nflash_id = " + flashId +
         "\ncapacity = " + std::to_string(capacity) + "\n" + extra;
}

// What a finished disk carries, changed case by case.
struct DiskSpec {
  std::string chip = "0x61";
  std::string flashId = "98 DA 90 15 76";
  uint32_t capacity = kCapacity;
  std::string extra;            // more station keys
  // False leaves the disk without a record of its own, as the tests of older controllers need.
  bool record = true;           // a card information record was written
  uint16_t vid = kVid, pid = kPid;
  std::string vendor = kVendor, product = kProduct;
  uint32_t sizeValue = 0;       // the record's size value (offset 402)
  // False leaves the sectors blank, so the boot signature is missing.
  bool formatted = true;
};

class FinalCheck : public PortCheckStation {
 protected:
  // Settings that match the default DiskSpec. BOUNDARY_CHECK becomes 40,000 / 200 = 200, and
  // FW_VERSION is the chip code, which the check compares with the chip it finds.
  void SetUp() override {
    PortCheckStation::SetUp();
    settings = settings::MpSettings{};
    settings.VID = kVid;
    settings.PID = kPid;
    settings.VENDOR_NAME = kVendor;
    settings.PRODUCT_NAME = kProduct;
    settings.BOUNDARY_CHECK = kCapacity / 200;
    settings.FW_VERSION = 0x61;
  }

  // Makes the disk: the record written and taken up by the controller, the volume formatted.
  void Make(const DiskSpec& d) {
    // Open() comes first: the station and its disk are used by all the steps below.
    Open(DiskIni(d.chip, d.flashId, d.capacity, d.extra));
    flashsim::Disk& disk = station->disk(0);
    if (d.record) {
      drive::CisRecord record;
      record.SetSignature();
      // With both ids zero the record gets no USB identity at all, which the "no id mark" case
      // uses.
      if (d.vid || d.pid) record.SetUsbIdentity(d.vid, d.pid);
      PutInquiryBlock(record, d.vendor, d.product);
      if (d.sizeValue) record.SetSizeTag(d.sizeValue, 64);
      std::vector<uint8_t> bytes(record.bytes().begin(), record.bytes().end());
      // FF 1C stores the record and FF 1D makes the controller take it up, so the order matters. A
      // failed ASSERT leaves just this helper; the calling test runs on.
      ASSERT_EQ(Send(disk, Cdb({0xFF, 0x1C}), flashsim::testing::kOut, bytes.size(), bytes).result.status, 0);
      Send(disk, Cdb({0xFF, 0x1D}));
      ClearAttention(*station);
    }
    if (d.formatted) {
      // FormatDosDisk() and WriteLba() report success as 1, not 0.
      ASSERT_EQ(drive::FormatDosDisk(DiskOf(Rec()), 0, 0, {}, fat::kDosFormatWrite), 1);
    }
    // Drops the commands of the preparation, so that a trace read later starts with the check.
    station->ClearTrace();
  }

  // A table row's change to the well-made disk and the settings.
  using Change = std::function<void(DiskSpec&, settings::MpSettings&)>;
  // Makes the disk of one row of a table of cases.
  void MakeChanged(const Change& change) {
    DiskSpec disk;
    change(disk, settings);
    Make(disk);
  }

  // The log of a check that failed at its last line.
  static std::string T2Fails(const std::string& before, const std::string& line) {
    return "\r\n\t--- T2 start ---\r\n" + before + line;
  }

  // The device information lines of the emulated disk of the well-made spec.
  static std::string InfoLines(uint8_t chip = 0x61, uint16_t vid = kVid, uint16_t pid = kPid) {
    // The chip code is what the log calls the FW version. The arguments let a case state the value
    // the disk really shows.
    return FormatText("\tFW version is: 0x%02X\r\n\tVendor ID is:0x%04X\r\n\tProduct ID is:0x%04X\r\n", {chip, vid, pid});
  }

  // A failure shows in three places that must agree: the record's result, the text of the box and
  // the last picture. The ASSERT keeps back() from being called on an empty list.
  void ExpectFailure(int code) {
    EXPECT_EQ(Rec().result, code);
    EXPECT_EQ(Window().LastText(Rec().boxId), FormatText("Error %d", {code}));
    ASSERT_FALSE(Window().Pictures().empty());
    EXPECT_EQ(Window().Pictures().back().bitmapId, kFailBitmap);
  }
};

// Shows the order of the checks: device information, strings, capacity, then the volume. The
// capacity line reads upper bound > measured > lower bound, here 200 > 200 > 0.
constexpr const char* kPassLog =
    "\r\n\t--- T2 start ---\r\n\tFW version is: 0x61\r\n\tVendor ID is:0x1234\r\n\tProduct ID is:0x5678\r\n"
    "\tVendor=ACME    \r\n\tProduct=FLASH DISK      \r\n\tDevice capacity : 200 > 200 > 0\r\n"
    "\tDOS Volume=\r\n\tDevice is formatted.\r\n\t--- T2 is done ---\r\n\r\n";

TEST_F(FinalCheck, WellMadeDiskPasses) {
  Make({});
  EXPECT_EQ(RunT2Check(Rec()), 0);
  EXPECT_EQ(PortLog(), kPassLog);
  EXPECT_EQ(Rec().result, 0);
  // The chip code is left in the port's record as well.
  EXPECT_EQ(Rec().chipCode, 0x61);
  EXPECT_TRUE(Window().Pictures().empty());  // the port flow reports the pass
  EXPECT_EQ(Window().LastText(Rec().boxId), "T2 Closing");
  // the running bit is the worker's to clear
  EXPECT_TRUE(Window().EndOfRunPosts().empty());
}

// The cases follow the order of the checks, so the expected log grows by the lines of the steps
// already passed. Each disk has one fault, since the first failure hides the later ones.
TEST_F(FinalCheck, EachFailureHasItsCodeAndLine) {
  const std::string info = InfoLines();
  const std::string strings = info + "\tVendor=ACME    \r\n\tProduct=FLASH DISK      \r\n";
  // This prefix belongs to the chip version and file system cases, which come after the capacity
  // was accepted.
  const std::string capacity = strings + "\tDevice capacity : 200 > 200 > 0\r\n";
  struct Case {
    const char* name;
    int code;
    Change change;
    std::string log;  // after "--- T2 start ---"
  } cases[] = {
      {"no device", 100, [](DiskSpec& d, settings::MpSettings&) { d.extra = "fail_command = FF 02\n"; },
       "\t### Err: No USB Device is found."},
      {"old chip", 101, [](DiskSpec& d, settings::MpSettings&) { d.chip = "0x31"; }, "\t### Err: Not supported ASIC"},
      {"no record", 102, [](DiskSpec& d, settings::MpSettings&) { d.extra = "fail_command = FF 1B\n"; },
       "\t### Err: Can't Get CIS Information from device.\r\n"},
      {"vendor id", 107, [](DiskSpec& d, settings::MpSettings&) { d.vid = 0x1235; },
       InfoLines(0x61, 0x1235) + "\t### Err: Vendor ID is wrong not match with INI setting\r\n"},
      {"product id", 108, [](DiskSpec& d, settings::MpSettings&) { d.pid = 0x5679; },
       InfoLines(0x61, kVid, 0x5679) + "\t### Err: Product ID is wrong not match with INI setting\r\n"},
      {"vendor string", 109, [](DiskSpec& d, settings::MpSettings&) { d.vendor = "ACNE"; },
       info + "\tVendor=ACNE    \r\n\t### Err: Vendor string is not match to the SETTING\r\n"},
      {"product string", 110, [](DiskSpec& d, settings::MpSettings&) { d.product = "FLASH DISC"; },
       info + "\tVendor=ACME    \r\n\tProduct=FLASH DISC      \r\n"
              "\t### Err: Product string is not match to the SETTING\r\n"},
      {"below low", 111,
       [](DiskSpec&, settings::MpSettings& s) {
         // Both bounds are set: 200 lies under the lower bound 250, which gives code 111.
         s.BOUNDARY_CHECK = 300;
         s.BOUNDARY_CHECK_LOW = 250;
       },
       strings + "\tDevice capacity : 300 > 200 > 250\r\n\t### Err: Device capacity Low not enough \r\n"},
      {"above high with low", 112,
       [](DiskSpec&, settings::MpSettings& s) {
         // 200 is over the upper bound 150, code 112. The case after this one sets no lower bound
         // and falls below the window of 202 alone: 40,400 - 200 = 40,200 sectors is more than
         // 40,000. It has code 112 too.
         s.BOUNDARY_CHECK = 150;
         s.BOUNDARY_CHECK_LOW = 100;
       },
       strings + "\tDevice capacity : 150 > 200 > 100\r\n\t### Err: Device capacity High is over\r\n"},
      {"below the window of high alone", 112, [](DiskSpec&, settings::MpSettings& s) { s.BOUNDARY_CHECK = 202; },
       strings + "\tDevice capacity : 202 > 200 > 0\r\n\t### Err: Device capacity High is over\r\n"},
      {"chip version", 113, [](DiskSpec&, settings::MpSettings& s) { s.FW_VERSION = 0x62; },
       capacity + "\t### Err: ASIC FW version is not match setting file.\r\n"},
      {"no boot signature", 114, [](DiskSpec& d, settings::MpSettings&) { d.formatted = false; },
       capacity + "\t### Err: DOS format error (0xAA55)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeChanged(c.change);
    EXPECT_EQ(RunT2Check(Rec()), c.code);
    EXPECT_EQ(PortLog(), T2Fails("", c.log));
    ExpectFailure(c.code);
    // Needed at the end of each row: the row after the two with a lower bound expects that bound
    // to be 0 again.
    NextCase();
  }
}

// High alone at 201 is 40,200 sectors, and 40,200 - 200 is exactly the disk's 40,000, so the edge
// itself passes. With both bounds, a capacity equal to the lower one passes too. Zero or empty
// settings switch their check off.
TEST_F(FinalCheck, BoundaryEdgesAndSkippedChecks) {
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      // high alone accepts high - 200 up to high
      {"high alone, capacity at high - 200", [](DiskSpec&, settings::MpSettings& s) { s.BOUNDARY_CHECK = 201; }},
      {"both bounds, inside", [](DiskSpec&, settings::MpSettings& s) { s.BOUNDARY_CHECK = 201, s.BOUNDARY_CHECK_LOW = 200; }},
      {"no boundary", [](DiskSpec&, settings::MpSettings& s) { s.BOUNDARY_CHECK = 0; }},
      // a CD-ROM image: the file system is not looked at
      {"cd-rom", [](DiskSpec& d, settings::MpSettings& s) { d.formatted = false, s.CDROM_ISO = "disk.iso"; }},
      // no vendor or product text: any inquiry passes
      {"no texts", [](DiskSpec& d, settings::MpSettings& s) { s.VENDOR_NAME.clear(), s.PRODUCT_NAME.clear(), d.vendor = "OTHER"; }},
      {"no VID", [](DiskSpec& d, settings::MpSettings& s) { s.VID = 0, d.vid = 0x4444; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeChanged(c.change);
    EXPECT_EQ(RunT2Check(Rec()), 0) << PortLog();
    NextCase();
  }
}

// The code is the same 114 as for a missing boot signature; the log line tells the two apart.
TEST_F(FinalCheck, ChangedFatFailsTheFileSystemCheck) {
  Make({});
  // FAT16 entries are two bytes and the first two are reserved. Byte 4 begins the entry of cluster
  // 2, the first data cluster.
  uint8_t fat[512] = {0xF8, 0xFF, 0xFF, 0xFF, 0x05};  // a cluster in use
  const uint32_t start = 32, reserved = 1;             // FAT16 of 40,000 sectors
  // The volume starts at sector 32 with one reserved sector, so the first FAT is at sector 33. It
  // is overwritten after the format, with the boot sector left intact.
  ASSERT_EQ(drive::WriteLba(DiskOf(Rec()), start + reserved, 1, fat), 1);
  EXPECT_EQ(RunT2Check(Rec()), 114);
  EXPECT_NE(PortLog().find("\t### Err: DOS format error (FAT)\r\n"), std::string::npos) << PortLog();
  ExpectFailure(114);
}

// Brand mode: the identity of the brand's size class. Codes 4 and 5 find the class by the flash
// size of the identification rows, code 6 as the identity was programmed: by the record's size
// value and the first row's id bytes.
TEST_F(FinalCheck, BrandDisksAreCheckedAgainstTheBrandOfTheirSize) {
  const settings::BuildTimeSettings build = settings::GetBuildTimeSettings();
  // EXPECT_TRUE does not leave the lambda, so a missing product is reported and 0 is returned in
  // place of a read from an empty optional.
  auto product = [](int series, BrandSize size) {
    auto p = FindBrandProduct(series, size);
    EXPECT_TRUE(p);
    return p ? p->productId : uint16_t{0};
  };
  const std::string brandVendor = build.BrandVendorString;
  // The " X" stands for text after the brand word: the passing rows show that the product string
  // may go on after it.
  const std::string brandProduct = build.BrandProductWord + " X";
  struct Case {
    const char* name;
    uint8_t flashOp;
    std::string chip, flashId;
    uint32_t sizeValue;
    uint16_t vid, pid;
    std::string vendor, product;
    int code;
    // The end of the log on a failure, empty for a pass. Codes 103 to 106 are the brand's; the
    // settings file's own identity has 107 to 110.
    std::string line;
  } cases[] = {
      // four-byte rows: one 0x79 part adds 0x1000
      {"4 pass", 4, "0x45", "98 79 A5 C0", 0, build.BrandVendorId, product(1, BrandSize::MB128), brandVendor,
       brandProduct, 0, ""},
      {"5 pass", 5, "0x45", "98 79 A5 C0", 0, build.BrandVendorId, product(2, BrandSize::GB1), brandVendor,
       brandProduct, 0, ""},
      {"4 vendor id", 4, "0x45", "98 79 A5 C0", 0, kVid, product(1, BrandSize::MB128), brandVendor, brandProduct,
       103, "Vendor ID is Wrong\r\n"},
      {"4 product id", 4, "0x45", "98 79 A5 C0", 0, build.BrandVendorId, 0x1111, brandVendor, brandProduct, 104,
       "Product ID is Wrong \r"},
      {"4 vendor string", 4, "0x45", "98 79 A5 C0", 0, build.BrandVendorId, product(1, BrandSize::MB128), "OTHER",
       brandProduct, 105, "Vendor string is wrong. \r\n"},
      {"4 product string", 4, "0x45", "98 79 A5 C0", 0, build.BrandVendorId, product(1, BrandSize::MB128),
       brandVendor, "OTHER", 106, "Product string is wrong. \r\n"},
      // six-byte rows from 0x60: DA adds 0x400, which names no class of code 4: nothing is checked
      {"4 unmatched size", 4, "0x61", "98 DA 90 15 76", 0, kVid, kPid, kVendor, kProduct, 0, ""},
      // code 6: DA in the first row's device byte, size value 0x400: 128 MB of series 1
      {"6 pass", 6, "0x61", "98 DA 90 15 76", 0x400, build.BrandVendorId, product(1, BrandSize::MB128), brandVendor,
       brandProduct, 0, ""},
      {"6 product id", 6, "0x61", "98 DA 90 15 76", 0x400, build.BrandVendorId, kPid, brandVendor, brandProduct,
       104, "Product ID is Wrong \r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.flashOpCode = c.flashOp;
    // Zero switches off the chip version check. With 0x61 from SetUp() the rows with chip 0x45
    // would end in code 113.
    settings.FW_VERSION = 0;
    DiskSpec disk;
    disk.chip = c.chip;
    disk.flashId = c.flashId;
    disk.sizeValue = c.sizeValue;
    disk.vid = c.vid;
    disk.pid = c.pid;
    disk.vendor = c.vendor;
    disk.product = c.product;
    Make(disk);
    EXPECT_EQ(RunT2Check(Rec()), c.code) << PortLog();
    if (c.code) {
      // Compares the tail alone, since the lines before it differ with the identity of each row.
      EXPECT_EQ(PortLog().substr(PortLog().size() - c.line.size()), c.line);
      ExpectFailure(c.code);
    }
    NextCase();
  }
}

// The failed reads do not end the check: it goes on with zeros for chip and ids.
TEST_F(FinalCheck, DeviceInformationReadThreeTimesThenTheCheckGoesOn) {
  // Only the reads after the identity update fail: the chip code was read before.
  class FailInfoOnUpdate : public testing::PortRecorder {
   public:
    explicit FailInfoOnUpdate(flashsim::Station& s) : station_(s) {}
    void SetText(int id, const std::string& text) override {
      PortRecorder::SetText(id, text);
      // The fault is armed when the update's text appears, so the first read of the device
      // information still works. Set in the disk's keys it would end the check with code 100.
      if (text == "Update VID PID") station_.SetFailCommand(0, {0xFF, 0x02});
    }

   private:
    flashsim::Station& station_;
  };
  // The ids read as zero here, so the vendor id check has to be off for the check to reach its
  // end.
  settings.VID = 0;
  settings.CONFIGURE_ONLY = 1;
  Make({});
  FailInfoOnUpdate window(*station);
  Ports().window = &window;
  EXPECT_EQ(RunT2Check(Rec()), 0);
  const std::string fail = "\tudisk_GetDeviceInfo() fail\r\n";
  // Three equal lines in a row and then the zeroed information: the read is tried three times
  // before the check goes on.
  EXPECT_NE(PortLog().find(fail + fail + fail + InfoLines(0, 0, 0)), std::string::npos) << PortLog();
}

// The disk starts with foreign ids and vendor text, which would fail the check. That it passes
// shows the rewrite comes first and is in force when the identity is read.
TEST_F(FinalCheck, ConfigureOnlyRewritesTheIdentityBeforeTheCheck) {
  settings.CONFIGURE_ONLY = 1;
  DiskSpec disk;
  disk.vid = 0x1111;
  disk.pid = 0x2222;
  disk.vendor = "OLD";
  Make(disk);
  EXPECT_EQ(RunT2Check(Rec()), 0) << PortLog();
  EXPECT_EQ(Window().Texts()[1].text, "Update VID PID");
  // The identity as the disk now shows it to a host, not just what the record holds.
  const flashsim::Disk::Identity shown = station->disk(0).Presented();
  EXPECT_EQ(shown.usbVendorId, kVid);
  EXPECT_EQ(shown.usbProductId, kPid);
  EXPECT_EQ(shown.vendor, "ACME");
  // the serial descriptor carries the time (the fake clock's 2026-01-02 08:30:00) and "0"
  std::vector<uint8_t> cis = flashsim::testing::ReadFileBytes(station->disk(0).CisFile(), 0, 2048);
  std::string wide;
  // The descriptor text is UTF-16 with the low byte first, so a zero byte follows each character.
  for (char ch : std::string("2601020830000")) wide += std::string{ch, '\0'};
  // The serial number is looked for in bytes 768 to 895 of the record, wherever it starts there.
  const std::string strings(cis.begin() + 768, cis.begin() + 896);
  const size_t at = strings.find(wide);
  ASSERT_NE(at, std::string::npos);
  // A USB string descriptor starts with its length and its type. The length covers these two
  // bytes: 13 characters * 2 + 2 = 28, and type 3 means string.
  EXPECT_EQ(static_cast<uint8_t>(strings[at - 2]), 28);  // its length byte
  EXPECT_EQ(strings[at - 1], 3);
}

// Runs once with a good block and once with block 40 of CE 0 refusing to be erased, which must
// fail the check with code 25.
TEST_F(FinalCheck, ConfigureOnlyRewritesTheRecordsFlashBlock) {
  for (bool eraseFails : {false, true}) {
    SCOPED_TRACE(eraseFails);
    settings.CONFIGURE_ONLY = 1;
    DiskSpec disk;
    disk.extra = eraseFails ? "erase_fail = 0:40\n" : "";
    Make(disk);
    // the record names block 40 (64 pages of 4 sectors) as the block of its flash copy
    drive::CisRecord record;
    auto reply = Send(station->disk(0), Cdb({0xFF, 0x1B}), flashsim::testing::kIn, 2048);
    ASSERT_EQ(reply.result.status, 0);
    std::copy(reply.data.begin(), reply.data.end(), record.bytes().begin());
    // The address is in sectors: 40 * 64 * 4 = 10,240. The geometry set next must have the same 64
    // and 4, or the address would lead to another block.
    record.SetBackupAddress(40 * 64 * 4);
    record.SetGeometry({.totalBlocks = 2048, .bootBlock = 0, .secondSystemBlock = 1, .pagesPerBlock = 64, .sectorsPerPage = 4});
    std::vector<uint8_t> out(record.bytes().begin(), record.bytes().end());
    // The changed record goes back before the check, which reads the block's address from it.
    // Clearing the trace follows for the same reason as in Make().
    Send(station->disk(0), Cdb({0xFF, 0x1C}), flashsim::testing::kOut, 2048, out);
    station->ClearTrace();
    if (eraseFails) {
      EXPECT_EQ(RunT2Check(Rec()), 25);
      ExpectFailure(25);
    } else {
      EXPECT_EQ(RunT2Check(Rec()), 0) << PortLog();
      std::vector<uint8_t> page =
          flashsim::ReadNandPage(station->disk(0).NandFile(0), station->disk(0).config().geometry, 40 * 64).value();
      EXPECT_EQ(std::string(page.begin(), page.begin() + 4), "USBC");
      // The vendor id is stored low byte first at offset 296 of the record, and so of the page
      // that holds its copy.
      EXPECT_EQ(GetLe16(page.data() + 296), kVid);
      // Four sectors make 2,048 data bytes, so this is the start of the spare bytes, which carry
      // the mark as well.
      EXPECT_EQ(std::string(page.begin() + 2048, page.begin() + 2052), "USBC");
    }
    NextCase();
  }
}

// ---------------------------------------------------------------- check-only worker

class CheckOnly : public FinalCheck {
 protected:
  // Bit 0 is the bit of the first port. The worker itself must clear it and post the end of the
  // run exactly once, whether the check passes or fails; RunT2Check() does neither.
  void Run() {
    Ports().runningMask.store(1);
    CheckOnlyWorker(Rec());
    EXPECT_EQ(Ports().runningMask.load(), 0);
    EXPECT_EQ(Window().EndOfRunPosts().size(), 1u);
  }

  // An older controller's card information page in block `block` of CE 0 (512-byte pages).
  void PlaceOldCisPage(uint32_t block, uint16_t vid, uint16_t pid) {
    // Such a page has the mark at 0 and again at 292, then the vendor id at 296 and the product id
    // at 298. The spare bytes begin with the mark too.
    std::vector<uint8_t> data(512, 0);
    std::copy_n("USBC", 4, data.begin());
    std::copy_n("USBC", 4, data.begin() + 292);
    PutLe16(data.data() + 296, vid);
    PutLe16(data.data() + 298, pid);
    const uint8_t spare[6] = {'U', 'S', 'B', 'C', 0, 0};
    // Programs page 0 of the block directly on the flash, so the disk must already be open.
    ASSERT_EQ(station->disk(0).ProgramPage(0, block, 0, data, spare), flashsim::NandStatus::Ok);
  }
};

TEST_F(CheckOnly, WellMadeDiskPasses) {
  Make({});
  Run();
  EXPECT_EQ(PortLog(), "Device 1\r\n\tElasped Time = 00:00:00\r\nnon W.P\r\n");
  EXPECT_EQ(Rec().result, 0);
  EXPECT_EQ(Rec().capacity, kCapacity);
  EXPECT_EQ(Window().Pictures().back().bitmapId, kPassBitmap);
  // 40,000 sectors at 2,000 to the megabyte. Megabytes of 1,048,576 bytes would give 19.5.
  EXPECT_EQ(Window().LastText(Rec().boxId), "20.0 MB");
  EXPECT_EQ(station->disk(0).State().deviceStatus, 0x40);  // pass status of port 0
}

// The worker has its own codes, 8 to 14 here, apart from those of the T2 check, and logs no
// elapsed time when a check fails.
TEST_F(CheckOnly, EachFailureHasItsCodeAndLine) {
  struct Case {
    const char* name;
    int code;
    Change change;
    // In the boundary and clip lines both numbers are sectors: 150 * 200 = 30,000 against 40,000.
    // With a lower bound of 250 the line still prints the upper one, 300 * 200 = 60,000.
    std::string line;
  } cases[] = {
      {"no record", 9, [](DiskSpec& d, settings::MpSettings&) { d.extra = "fail_command = FF 1B\n"; },
       "Error: cis Information Block is not found.\r\n"},
      {"ids", 10, [](DiskSpec& d, settings::MpSettings&) { d.pid = 0x5679; }, "Error: Wrong VID and PID.\r\n"},
      {"no id mark", 10, [](DiskSpec& d, settings::MpSettings&) { d.vid = 0, d.pid = 0; }, "Error: Wrong VID and PID.\r\n"},
      // the field must hold the text and blanks after it
      {"vendor", 11, [](DiskSpec& d, settings::MpSettings& s) { s.VENDOR_NAME = "ACME", d.vendor = "ACMEX"; },
       "Error: Wrong Vendor String.\r\n"},
      {"product", 12, [](DiskSpec& d, settings::MpSettings&) { d.product = "FLASH DISK 2"; }, "Error: Wrong Product String.\r\n"},
      {"boundary", 8, [](DiskSpec&, settings::MpSettings& s) { s.BOUNDARY_CHECK = 150; },
       "Error: Boundary Check is failed.(30000:40000)\r\n"},
      {"boundary low", 8, [](DiskSpec&, settings::MpSettings& s) { s.BOUNDARY_CHECK = 300, s.BOUNDARY_CHECK_LOW = 250; },
       "Error: Boundary Check is failed.(60000:40000)\r\n"},
      {"clip", 13, [](DiskSpec&, settings::MpSettings& s) { s.BOUNDARY_CLIP = 199; },
       "Error: Boundary Clip is failed.(39800:40000)\r\n"},
      {"fat", 14, [](DiskSpec& d, settings::MpSettings&) { d.formatted = false; }, "Error: Wrong FAT\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeChanged(c.change);
    Run();
    EXPECT_EQ(PortLog(), "Device 1\r\n" + c.line);
    ExpectFailure(c.code);
    // The result also goes to the disk as a status, 0x80 for a failure against 0x40 for a pass.
    EXPECT_EQ(station->disk(0).State().deviceStatus, 0x80);  // fail status of port 0
    NextCase();
  }
}

TEST_F(CheckOnly, WriteProtectedDiskFailsWithTwo) {
  DiskSpec disk;
  disk.extra = "write_protect = 1\n";
  // The format is left out of Make() because the switch is on from the start; the two sectors the
  // file system check needs are written by hand below.
  disk.formatted = false;
  Make(disk);
  // formatted before the switch: the sectors a format leaves
  uint8_t mbr[512] = {};
  // The partition table starts at byte 446, and the first entry holds its start sector at offset
  // 8, hence 454. The value 32 leads to the second sector written below.
  PutLe32(mbr + 454, 32);
  mbr[510] = 0x55, mbr[511] = 0xAA;
  station->disk(0).SetWriteProtectSwitch(false);
  ASSERT_EQ(drive::WriteLba(DiskOf(Rec()), 0, 1, mbr), 1);
  // The same bytes serve as boot sector: at sector 32 it is the 55 AA signature that counts.
  ASSERT_EQ(drive::WriteLba(DiskOf(Rec()), 32, 1, mbr), 1);
  station->disk(0).SetWriteProtectSwitch(true);
  Run();
  // The elapsed time comes before the error, so the write protection is looked at after the other
  // checks have passed.
  EXPECT_EQ(PortLog(), "Device 1\r\n\tElasped Time = 00:00:00\r\nError: write-protected \r\n");
  EXPECT_EQ(Rec().result, 2);
  // The box shows this text and not "Error 2", so ExpectFailure() does not fit here.
  EXPECT_EQ(Window().LastText(Rec().boxId), "W.P\r\n");
  EXPECT_EQ(Window().Pictures().back().bitmapId, kFailBitmap);
}

// A clip of 200 is 40,000 sectors, equal to the capacity, and passes; 199 fails in the test above.
// An empty vendor text switches off the product string check too.
TEST_F(CheckOnly, PassingEdges) {
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      {"capacity at the clip", [](DiskSpec&, settings::MpSettings& s) { s.BOUNDARY_CLIP = 200; }},
      {"no vendor text: no string checks", [](DiskSpec& d, settings::MpSettings& s) { s.VENDOR_NAME.clear(), d.vendor = "X", d.product = "Y"; }},
      {"no VID: no id check", [](DiskSpec& d, settings::MpSettings& s) { s.VID = 0, d.vid = 0x9999; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeChanged(c.change);
    Run();
    EXPECT_EQ(Rec().result, 0) << PortLog();
    NextCase();
  }
}

// The first partition may start beyond 65,535 sectors: its start is the whole 32-bit field.
TEST_F(CheckOnly, PartitionStartIsReadAsThirtyTwoBits) {
  DiskSpec disk;
  disk.capacity = 70000;
  disk.formatted = false;
  // The larger disk needs its own bound: 350 * 200 = 70,000 sectors.
  settings.BOUNDARY_CHECK = 350;
  Make(disk);
  uint8_t sector[512] = {};
  // 0x10020 is sector 65,568, inside the disk. Its low 16 bits are 0x20, so a start cut to 16 bits
  // would lead to the blank sector 0x20 and a wrong FAT failure.
  PutLe32(sector + 454, 0x10020);
  sector[510] = 0x55, sector[511] = 0xAA;
  ASSERT_EQ(drive::WriteLba(DiskOf(Rec()), 0, 1, sector), 1);
  ASSERT_EQ(drive::WriteLba(DiskOf(Rec()), 0x10020, 1, sector), 1);  // LBA 0x20 stays blank
  Run();
  EXPECT_EQ(Rec().result, 0) << PortLog();
}

// For these chips the ids come from a page on the flash and not from a record read by command. The
// flash is looked for first: the first row has a good page and still ends with code 3.
TEST_F(CheckOnly, OlderControllers) {
  struct Case {
    const char* name;
    std::string extra;
    bool page;   // a card information page on the flash
    uint16_t pid;
    int code;
    std::string line;  // the failure's line
  } cases[] = {
      {"no flash", "fail_command = C2\n", true, kPid, 3, "Error: no flash found.\r\n"},
      {"no cis page", "", false, kPid, 9, "Error: cis Information Block is not found.\r\n"},
      {"wrong ids", "", true, 0x1111, 10, "Error: Wrong VID and PID.\r\n"},
      {"pass", "", true, kPid, 0, "\tElasped Time = 00:00:00\r\nnon W.P\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskSpec disk;
    disk.chip = "0x21";
    disk.flashId = "98 75";
    disk.extra = c.extra;
    disk.record = false;
    Make(disk);
    // Placed after Make(), which opens the disk. The vendor id is right in all rows, so the
    // product id alone decides between code 10 and a pass.
    if (c.page) PlaceOldCisPage(300, kVid, c.pid);
    // The page made here holds no vendor or product text, so the string checks are switched off.
    settings.VENDOR_NAME.clear();
    Run();
    EXPECT_EQ(PortLog(), "Device 1\r\n" + c.line);
    EXPECT_EQ(Rec().result, c.code);
    NextCase();
  }
}

// With this code the product id of the settings no longer counts: kPid, which passes elsewhere,
// gives code 10. The vendor id and the strings stay those of the settings in both runs.
TEST_F(CheckOnly, BrandCodeFourExpectsTheBrandProductOfTheFlashSize) {
  const uint16_t brandPid = FindBrandProduct(1, BrandSize::MB128).value().productId;
  for (uint16_t pid : {brandPid, kPid}) {
    SCOPED_TRACE(pid);
    settings.flashOpCode = 4;
    DiskSpec disk;
    disk.chip = "0x45";
    disk.flashId = "98 79 A5 C0";  // one 0x79 part: 0x1000
    disk.pid = pid;
    Make(disk);
    Run();
    EXPECT_EQ(Rec().result, pid == brandPid ? 0 : 10) << PortLog();
    NextCase();
  }
}

}  // namespace
}  // namespace zql::mptool
