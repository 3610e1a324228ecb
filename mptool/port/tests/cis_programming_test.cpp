// The identity programming of a port: serial formats as a table, then ProgramCis on emulated
// disks with what it wrote read back from the controller's store (cis.bin) and the flash, its
// failures as the port window shows them, and sixteen ports taking serials at once.
#include "mptool/port/cis_programming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive/tests/descriptor_bytes.h"
#include "flashsim/nand_reader.h"
#include "mptool/port/tests/port_check_station.h"
#include "platform/profile.h"

namespace zql::mptool {
namespace {

using Bytes = std::vector<uint8_t>;
namespace sim = flashsim::testing;

// One sector is 512 bytes, so a 2 KB page holds 4 of them and a block 256. Block 100 therefore
// starts at sector 25600, which is the 00006400 in the expected error lines; page 1 starts at
// 00006404.
constexpr uint32_t kBlockSectors = 64 * 4;      // DA part: 64 pages of 2 KB
constexpr uint32_t kCisAddress = 100 * kBlockSectors;
// The clip setting counts units of 200 sectors, so this capacity equals a clip of 500 and its 80 %
// limit lies at 400.
constexpr uint32_t kCapacity = 100000;

constexpr auto Text = drive::testing::TextBytes;
constexpr auto Wide = drive::testing::WideBytes;
Bytes Slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }
// Writes the low byte first at any alignment, as the record's fields at odd offsets need. The
// vector must already reach at + n, because nothing grows it.
void PutLe(Bytes& b, size_t at, uint32_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------- serial formats

TEST(SerialTextTest, EveryFormat) {
  // In the expected texts format 1 is date, hour, one hex digit for the port and four decimal
  // digits. Format 2 is the tester address, the customer code, the year's last digit, the month as
  // one hex digit, day and hour as two hex digits each, then the number in hex: 15 November, 11
  // o'clock gives 6B0F0B.
  const platform::LocalTime jan2{2026, 1, 2, 8, 30, 5, 0, 5};
  const platform::LocalTime nov15{2026, 11, 15, 11, 0, 0, 0, 0};
  struct Case {
    const char* name;
    uint32_t format;
    bool customer;
    uint32_t sn;
    uint8_t port;
    platform::LocalTime now;
    const char* text;
    uint32_t next;  // after SN_INC 1
  } cases[] = {
      {"date and port", 1, false, 9999, 3, jan2, "2601020839999", 0},
      {"date, port 12 as a hex digit", 1, false, 7, 12, jan2, "26010208C0007", 8},
      {"customer format", 2, false, 0x12AB, 0, nov15, "0011223344AA5C6B0F0B12AB", 0x12AC},
      {"customer format wraps at 65536", 2, false, 0xFFFF, 0, jan2, "0011223344AA5C610208FFFF", 0},
      {"customer vendor ID selects format 2", 0, true, 1, 0, jan2, "0011223344AA5C6102080001", 2},
      {"plain number", 4, false, 42, 5, jan2, "0000000000042", 43},
      {"plain number wraps at 10000", 4, false, 9999, 5, jan2, "0000000009999", 0},
      {"time and port, no number", 0, false, 42, 15, jan2, "260102083005F", 42},
      {"other values as 0", 7, false, 42, 1, jan2, "2601020830051", 42},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SerialText(c.format, c.customer, "0011223344AA", 0x5C, c.sn, c.port, c.now), c.text) << c.name;
    EXPECT_EQ(NextSerialNumber(c.format, c.customer, c.sn, 1), c.next) << c.name;
  }
  EXPECT_EQ(NextSerialNumber(1, false, 5, 0), 5u) << "an increment of 0 keeps SN";
  // The wrap keeps the remainder instead of restarting at 0: 9998 + 5 = 10003, which leaves 3.
  EXPECT_EQ(NextSerialNumber(4, false, 9998, 5), 3u);
}

TEST(CisPiecesTest, InquiryAndDescriptorBytes) {
  drive::CisRecord r;
  PutInquiryBlock(r, "VEND", "PRODUCT NAME");
  const Bytes b(r.bytes().begin(), r.bytes().end());
  // The block is the mark, the 8-byte header of a standard SCSI inquiry and 28 characters: vendor
  // padded to 8, product padded to 16, version 4. The length byte 0x1F counts what follows its own
  // position, 3 + 28 = 31.
  Bytes inquiry = Text("USBC");
  for (uint8_t x : {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00}) inquiry.push_back(x);
  for (uint8_t x : Text("VEND    PRODUCT NAME    1.00")) inquiry.push_back(x);
  EXPECT_EQ(Slice(b, 512, 40), inquiry);
  EXPECT_EQ(Slice(b, 640, 40), inquiry);

  // Empty vendor and product texts still take a 2-byte descriptor each, so the serial keeps its
  // place as the fourth descriptor. The location prefix joins the serial text: 3 + 13 = 16
  // characters, two bytes each, plus 2 for length and type.
  PutStringDescriptors(r, "", "", "TPE", "0000000000042");
  const Bytes d(r.bytes().begin() + 768, r.bytes().begin() + 768 + 128);
  Bytes expect = Text("USBC");
  for (uint8_t x : {0x04, 0x03, 0x09, 0x04, 0x02, 0x03, 0x02, 0x03, 2 + 2 * 16, 0x03}) expect.push_back(x);
  for (uint8_t x : Wide("TPE0000000000042")) expect.push_back(x);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(expect.size())), expect);
}

// ---------------------------------------------------------------- on the emulator

class ProgramCisTest : public testing::PortCheckStation {
 protected:
  void SetUp() override {
    PortCheckStation::SetUp();
  }

  // A disk whose format left a record naming the block at kCisAddress, and pages 1-4 of that
  // block holding data to be kept.
  void OpenDisk(std::string_view chip = "0x80", std::string_view extra = "") {
    // A blank disk each time, and one recording window.
    scope.reset();
    // Some tests call this once per case, so the old scope, storage and station are let go before
    // the folder is deleted. Opening then starts from nothing, and no stored record or programmed
    // page of one case can reach the next.
    platform::SetStorage(nullptr);
    station.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    std::string ini = "[station]\nseed = 3\n\n[disk1]\nchip = ";
    ini.append(chip);
    ini.append("\nflash_id = 98 DA 10 15 44\n");
    ini.append(extra);
    Open(ini);
    // PortWorker, which otherwise fills in the chip code from the disk table, does not run here.
    // Base 16 accepts the 0x prefix of the ini text.
    Rec().chipCode = static_cast<uint8_t>(std::stoi(std::string(chip), nullptr, 16));
    // Everything after the first 512 bytes stays 0xFF, so a test can tell an area that was left
    // alone from one that was written.
    formatRecord = Bytes(2048, 0xFF);
    std::fill(formatRecord.begin(), formatRecord.begin() + 512, 0);
    for (size_t i = 0; i < 4; ++i) formatRecord[i] = static_cast<uint8_t>("USBC"[i]);
    PutLe(formatRecord, 385, kCapacity, 4);
    PutLe(formatRecord, 393, kCisAddress, 4);
    PutLe(formatRecord, 402, 0x1000, 4);
    PutLe(formatRecord, 424, 4, 2);
    StoreRecord(formatRecord);
    for (uint32_t p = 1; p <= 4; ++p) {
      // A failing ASSERT leaves just this helper, not the test that called it; the test body would
      // go on with a half-prepared disk.
      ASSERT_EQ(Disk().ProgramPage(0, 100, p, sim::Pattern(2048, static_cast<uint8_t>(p)), Bytes(64, 0x3C)),
                flashsim::NandStatus::Ok);
    }
    // These serial settings overwrite what a test set before, so a test changes them after
    // OpenDisk. The setting and the shared counter start at the same number.
    settings.SN_Format = 4;
    settings.SN = 41;
    settings.SN_INC = 1;
    scope->serials.Reset(41);
    scope->serials.ClearRunTexts();
    // Preparing the disk sent an FF 1C of its own, which the command counts of the tests must not
    // include.
    station->ClearTrace();
  }

  flashsim::Disk& Disk() { return station->disk(0); }
  // Puts the record into the controller's store the way a format would leave it; Stored reads the
  // same bytes back from cis.bin.
  void StoreRecord(const Bytes& record) {
    auto r = sim::Send(Disk(), sim::Cdb({0xFF, 0x1C}), sim::kOut, 2048, record);
    ASSERT_EQ(r.result.status, flashsim::kStatusGood);
  }
  Bytes Stored() { return testfiles::ReadBytes(folder_.path() / "disk1" / "cis.bin"); }
  // Returns the data followed by the spare bytes, 2048 + 64 here, or nothing when the page cannot
  // be read. The page number assumes 64 pages to a block, so the disk with small pages needs its
  // own reader.
  Bytes NandPage(uint32_t block, uint32_t page) {
    auto bytes = flashsim::ReadNandPage(Disk().NandFile(0), Disk().config().geometry, block * 64 + page);
    return bytes ? *bytes : Bytes();
  }
  // A sub2 of 0 matches every third byte, so commands whose third byte is really 0 cannot be
  // counted separately.
  size_t CountVendor(uint8_t sub, uint8_t sub2 = 0) {
    size_t n = 0;
    for (const auto& e : station->TraceEntries())
      if (e.cdb[0] == 0xFF && e.cdb[1] == sub && (sub2 == 0 || e.cdb[2] == sub2)) ++n;
    return n;
  }

  // Kept after storing, so that a test can change a field and store it again, or compare the store
  // with what the format left.
  Bytes formatRecord;
};

TEST_F(ProgramCisTest, ProgramsIdentityIntoStoreAndFlashBlock) {
  OpenDisk();
  settings.VID = 0x1234;
  settings.PID = 0x5678;
  settings.VENDOR_NAME = "ACME    ";
  settings.PRODUCT_NAME = "FLASH DISK      ";
  settings.FEATURE = 3;
  settings.BOUNDARY_CLIP = 450;  // 90000 sectors: within 80 % of 100000

  ASSERT_TRUE(ProgramCis(Rec(), "0011223344AA"));
  const Bytes cis = Stored();
  ASSERT_EQ(cis.size(), 2048u);
  // The mark at 292 is followed by the vendor ID at 296 and the product ID at 298, both low byte
  // first.
  Bytes ids = Text("USBC");
  for (uint8_t x : {0x34, 0x12, 0x78, 0x56}) ids.push_back(x);
  EXPECT_EQ(Slice(cis, 292, 8), ids);
  EXPECT_EQ(cis[354], 3);
  // The clip replaces the capacity in the record: 450 * 200 = 90000 = 0x00015F90, low byte first.
  EXPECT_EQ(Slice(cis, 385, 4), (Bytes{0x90, 0x5F, 0x01, 0x00}));
  Bytes inquiry = Text("USBC");
  for (uint8_t x : {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00}) inquiry.push_back(x);
  for (uint8_t x : Text("ACME    FLASH DISK      1.00")) inquiry.push_back(x);
  EXPECT_EQ(Slice(cis, 512, 40), inquiry);
  EXPECT_EQ(Slice(cis, 640, 40), inquiry);
  // Each descriptor length is 2 + 2 * characters: 18 for the 8 of the vendor, 34 for the 16 of the
  // product, 28 for the 13 of the serial. Trailing spaces count, as the texts are stored
  // unshortened.
  Bytes strings = Text("USBC");
  for (uint8_t x : {0x04, 0x03, 0x09, 0x04, 18, 0x03}) strings.push_back(x);
  for (uint8_t x : Wide("ACME    ")) strings.push_back(x);
  for (uint8_t x : {34, 0x03}) strings.push_back(x);
  for (uint8_t x : Wide("FLASH DISK      ")) strings.push_back(x);
  for (uint8_t x : {28, 0x03}) strings.push_back(x);
  for (uint8_t x : Wide("0000000000041")) strings.push_back(x);
  EXPECT_EQ(Slice(cis, 768, strings.size()), strings);
  EXPECT_EQ(PortLog(), "\tSN=0000000000041\r\n");
  EXPECT_EQ(scope->serials.Current(), 42u);
  EXPECT_EQ(scope->serials.FirstRunText(), "0000000000041");

  // The flash block: the record page with its spare tags, the kept pages as they were.
  const Bytes first = NandPage(100, 0);
  EXPECT_EQ(Slice(first, 0, 2048), cis);
  // The 64 spare bytes are four groups of 16, and each group starts with the same six bytes.
  Bytes tag = Text("USBC");
  tag.push_back(0);
  tag.push_back(0);
  for (size_t g = 0; g < 4; ++g) EXPECT_EQ(Slice(first, 2048 + 16 * g, 6), tag) << g;
  for (uint32_t p = 1; p <= 4; ++p) {
    const Bytes page = NandPage(100, p);
    EXPECT_EQ(Slice(page, 0, 2048), sim::Pattern(2048, static_cast<uint8_t>(p))) << p;
    EXPECT_EQ(Slice(page, 2048, 64), Bytes(64, 0x3C)) << p;
  }
  // Every kept page was read before the erase; the controller was re-initialised at the end.
  const auto trace = station->TraceEntries();
  // FF 03 66 is the erase. It takes the whole block, so a kept page not yet read by then would be
  // lost; the count below expects one FF 0A for each of the four pages ahead of it.
  auto erase = std::find_if(trace.begin(), trace.end(),
                            [](const auto& e) { return e.cdb[0] == 0xFF && e.cdb[1] == 0x03 && e.cdb[2] == 0x66; });
  ASSERT_NE(erase, trace.end());
  EXPECT_EQ(std::count_if(trace.begin(), erase, [](const auto& e) { return e.cdb[0] == 0xFF && e.cdb[1] == 0x0A; }),
            4);
  EXPECT_EQ(trace.back().cdb[1], 0x1D);

  // The host now sees the identity.
  uint8_t info[16] = {};
  // Asks the controller itself instead of reading its file, which shows that the new IDs are in
  // use and not merely stored.
  auto r = sim::Send(Disk(), sim::Cdb({0xFF, 0x02}), sim::kIn, 16);
  std::copy_n(r.data.begin(), 16, info);
  EXPECT_EQ(info[4] | (info[5] << 8), 0x1234);
  EXPECT_EQ(info[6] | (info[7] << 8), 0x5678);
  EXPECT_EQ(Rec().result, 0);
}

TEST_F(ProgramCisTest, LocationPrefixAndEmptyTexts) {
  OpenDisk();
  // Of this setting only TPE reaches the serial.
  settings.Location = "TPE-LINE";
  settings.SN_Format = 2;
  settings.SN = 0x00AB;
  settings.SN_CustomerCode = 0x5C;
  scope->serials.Reset(0x00AB);
  ASSERT_TRUE(ProgramCis(Rec(), "0011223344AA"));
  const Bytes cis = Stored();
  // No vendor or product text: the inquiry area stays as the format left it.
  EXPECT_EQ(Slice(cis, 512, 168), Slice(formatRecord, 512, 168));
  // Made of TPE, the address, code 5C, then 6, 1, 02 and 08 for 2 January 2026 at 8 o'clock, and
  // the number in four hex digits. That is 27 characters, so the length byte is 56.
  const std::string serial = "TPE0011223344AA5C610208" "00AB";
  Bytes strings = Text("USBC");
  for (uint8_t x : {0x04, 0x03, 0x09, 0x04, 2, 3, 2, 3}) strings.push_back(x);
  strings.push_back(static_cast<uint8_t>(2 + 2 * serial.size()));  // every character counted
  strings.push_back(3);
  for (uint8_t x : Wide(serial)) strings.push_back(x);
  EXPECT_EQ(Slice(cis, 768, strings.size()), strings);
  EXPECT_EQ(scope->serials.Current(), 0xACu);
}

// A loop run must not use up serials: the disk gets thirteen zeros, while the counter, the port
// log and the run's last serial text stay untouched.
TEST_F(ProgramCisTest, LoopTestWritesZerosAndKeepsTheNumber) {
  OpenDisk();
  settings.TESTER_LOOP_TEST = 3;
  ASSERT_TRUE(ProgramCis(Rec(), "0011223344AA"));
  const Bytes cis = Stored();
  Bytes serial{28, 3};
  for (uint8_t x : Wide("0000000000000")) serial.push_back(x);
  // The descriptors start at 768 with the 4-byte mark and the 4-byte language entry, which puts
  // the vendor at 776. Two empty entries of 2 bytes each move the serial to 780.
  EXPECT_EQ(Slice(cis, 776 + 4, serial.size()), serial);
  EXPECT_EQ(scope->serials.Current(), 41u);
  EXPECT_TRUE(PortLog().empty());
  EXPECT_TRUE(scope->serials.LastRunText().empty());
}

// For chip 0x77 ProgramCis succeeds without writing: the record stays as formatted, no FF 1C is
// sent and no serial is taken.
TEST_F(ProgramCisTest, DescriptorControllersAreLeftAlone) {
  OpenDisk("0x77");
  ASSERT_TRUE(ProgramCis(Rec(), "0011223344AA"));
  EXPECT_EQ(Stored(), formatRecord);
  EXPECT_EQ(CountVendor(0x1C), 0u);
  EXPECT_EQ(scope->serials.Current(), 41u);
}

TEST_F(ProgramCisTest, BrandModeBySizeClass) {
  struct Case {
    uint8_t flashOp;
    // Goes into the record at offset 402; together with the flash code it selects the product
    // text, the size code and the IDs.
    uint32_t sizeValue;
    const char* product;  // empty: unmatched
    const char* sizeCode;
    uint16_t vid, pid;
  } cases[] = {
      {4, 0x1000, "BRDISK 128MB    ", "S128", 0xF0E3, 0x1128},
      {5, 0x1000, "BRDISK2 512MB   ", "T512", 0xF0E3, 0x2512},  // third id byte 0x10: bit 2 clear
      {6, 0x800, "BRDISK 256MB    ", "S256", 0xF0E3, 0x1256},   // device DA: the newer table
      {4, 0x1234, "", "", 0x1234, 0x5678},
  };
  for (const Case& c : cases) {
    OpenDisk();
    PutLe(formatRecord, 402, c.sizeValue, 4);
    // OpenDisk has already stored a record with 0x1000 at that offset, and the programming works
    // from the stored one, so the changed record must be sent again.
    StoreRecord(formatRecord);
    settings.flashOpCode = c.flashOp;
    settings.VID = 0x1234;
    settings.PID = 0x5678;
    settings.COMPUTER_NAME = "PC07";
    settings.PRODUCTION_PLACE = "TW01";
    scope->serials.SetPortCounter(0, 0x2A);
    ASSERT_TRUE(ProgramCis(Rec(), "0011223344AA")) << int(c.flashOp);
    const Bytes cis = Stored();
    Bytes brand = Text("BRANDCO ");
    if (*c.product) {
      for (uint8_t x : Text(c.product)) brand.push_back(x);
      for (uint8_t x : Text(c.sizeCode)) brand.push_back(x);
    } else {
      // An unmatched size leaves zeros for the 16 product and 4 size code characters, and the IDs
      // then come from the settings.
      brand.resize(brand.size() + 20, 0);
    }
    // The size code is split off because BRC1 stands between it and the product. The whole block
    // is 8 + 16 + 4 + 4 + 19 + 1 = 52 bytes.
    Bytes expect(brand.begin(), brand.begin() + 24);
    for (uint8_t x : Text("BRC1")) expect.push_back(x);
    expect.insert(expect.end(), brand.begin() + 24, brand.end());
    // Date, computer name, the port counter as five hex digits (0x2A becomes 0002a) and the
    // production place.
    for (uint8_t x : Text("260102PC070002aTW01")) expect.push_back(x);
    expect.push_back(0);
    EXPECT_EQ(Slice(cis, 896, 52), expect) << int(c.flashOp) << " " << c.sizeValue;
    EXPECT_EQ(cis[296] | (cis[297] << 8), c.vid);
    EXPECT_EQ(cis[298] | (cis[299] << 8), c.pid);
    // OpenDisk sets just the serial fields, so without this the flash code and names of one case
    // would carry into the next.
    settings = settings::MpSettings{};
  }
}

TEST_F(ProgramCisTest, BakTagFromChipCode0x90) {
  OpenDisk("0x91");
  ASSERT_TRUE(ProgramCis(Rec(), "0011223344AA"));
  // Chip 0x91 starts each spare group with BAK where chip 0x80 has USBC.
  const Bytes first = NandPage(100, 0);
  for (size_t g = 0; g < 4; ++g) EXPECT_EQ(Slice(first, 2048 + 16 * g, 3), Text("BAK")) << g;
}

// 512-byte pages in blocks of 32: the kept half pages stop at the block's end, and the next
// block is neither read nor written.
TEST_F(ProgramCisTest, HalfPagesStayInsideTheBlock) {
  // Opened directly, since OpenDisk prepares a part with 2 KB pages.
  Open("[station]\nseed = 3\n\n[disk1]\nchip = 0x45\nflash_id = 98 76 00\n");
  Rec().chipCode = 0x45;
  // A page is one sector here, so the 2048-byte record fills pages 0 to 3 and leaves 28 of the 32
  // pages to be kept.
  const uint32_t blockSectors = 32;
  const uint32_t address = 100 * blockSectors;
  Bytes record(2048, 0);
  for (size_t i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>("USBC"[i]);
  PutLe(record, 385, kCapacity, 4);
  PutLe(record, 393, address, 4);
  PutLe(record, 424, 4, 2);
  StoreRecord(record);
  for (uint32_t p = 4; p < 32; ++p)
    ASSERT_EQ(Disk().ProgramPage(0, 100, p, sim::Pattern(512, static_cast<uint8_t>(p)), Bytes(16, 0x11)),
              flashsim::NandStatus::Ok);
  // A marker in the first page of the next block; a loop running past page 31 would disturb it.
  ASSERT_EQ(Disk().ProgramPage(0, 101, 0, sim::Pattern(512, 0x77), Bytes(16, 0x22)), flashsim::NandStatus::Ok);
  station->ClearTrace();
  scope->serials.Reset(settings.SN);

  ASSERT_TRUE(ProgramCis(Rec(), "0011223344AA"));
  auto page = [&](uint32_t block, uint32_t p) {
    auto bytes = flashsim::ReadNandPage(Disk().NandFile(0), Disk().config().geometry, block * 32 + p);
    return bytes ? *bytes : Bytes();
  };
  const Bytes cis = Stored();
  for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(Slice(page(100, p), 0, 512), Slice(cis, 512 * p, 512)) << p;
  for (uint32_t p = 4; p < 32; ++p) {
    EXPECT_EQ(Slice(page(100, p), 0, 512), sim::Pattern(512, static_cast<uint8_t>(p))) << p;
    EXPECT_EQ(Slice(page(100, p), 512, 16), Bytes(16, 0x11)) << p;
  }
  EXPECT_EQ(Slice(page(101, 0), 0, 512), sim::Pattern(512, 0x77));
  for (const auto& e : station->TraceEntries()) {
    if (e.cdb[0] != 0xFF || e.cdb[1] != 0x03) continue;
    // The sector address is taken from bytes 4 to 6, low byte first. It must stay below 3200 + 32
    // = 3232, where block 101 begins.
    const uint32_t at = e.cdb[4] | (e.cdb[5] << 8) | (e.cdb[6] << 16);
    EXPECT_LT(at, address + blockSectors) << "command 03 " << int(e.cdb[2]);
  }
  // Each of these two commands goes out once per kept page, 32 - 4 = 28 times.
  EXPECT_EQ(CountVendor(0x03, 0x61), 28u);
  EXPECT_EQ(CountVendor(0x03, 0x80), 28u);
}

struct FailureCase {
  const char* name;
  uint32_t clip;
  std::string_view extraIni;
  // The leading bytes of the command that the emulated disk is to fail. Preparing the disk uses FF
  // 1C too, so setting this earlier would break the preparation.
  std::vector<uint8_t> failCommand;  // set once the disk is prepared
  bool validRecord;
  uint8_t code;
  const char* logLine;
  bool erased;  // whether the erase was sent
};

TEST_F(ProgramCisTest, FailuresAreReportedWithTheirCode) {
  // The erased column shows the order of the steps: a kept page that cannot be read, or a record
  // the controller refuses, stops the work while the flash block is still whole. For the clips,
  // 500 * 200 equals the capacity, and 399 * 200 = 79800 is just under the 80000 allowed.
  const FailureCase cases[] = {
      {"no record", 0, "", {}, false, 9, "\t### Error:CIS block is not found.!\r\n", false},
      {"clip equal to the capacity", kCapacity / 200, "", {}, true, 21, "Error:Device capacity not adequate to CLIP!\r\n",
       false},
      {"clip below 80 %", 399, "", {}, true, 22, "Error:The CLIP value is over range!\r\n", false},
      {"kept page unreadable", 0, "", {0xFF, 0x0A}, true, 25,
       "\t### Err: CIS block read fail at 00006404\r\n", false},
      {"erase fails", 0, "erase_fail = 0:100\n", {}, true, 25, "\t### Err: CIS block erase fail at 00006400\r\n", true},
      {"record page write fails", 0, "", {0xFF, 0x03, 0x62}, true, 25,
       "\t### Err: CIS block write fail at 00006400\r\n", true},
      {"record write fails", 0, "", {0xFF, 0x1C}, true, 25, "\t### Err: CIS write failed.\r\n", false},
  };
  for (const FailureCase& c : cases) {
    // Must come before OpenDisk, which sets the serial format and number again.
    settings = settings::MpSettings{};
    OpenDisk("0x80", c.extraIni);
    if (!c.validRecord) StoreRecord(Bytes(2048, 0xFF));
    if (!c.failCommand.empty()) station->SetFailCommand(0, c.failCommand);
    station->ClearTrace();
    const Bytes before = testfiles::ReadBytes(folder_.path() / "disk1" / "cis.bin");
    settings.BOUNDARY_CLIP = c.clip;
    EXPECT_FALSE(ProgramCis(Rec(), "0011223344AA")) << c.name;
    EXPECT_EQ(Rec().result, c.code) << c.name;
    EXPECT_EQ(Window().LastText(Rec().boxId), "Error " + std::to_string(c.code)) << c.name;
    EXPECT_NE(PortLog().find(c.logLine), std::string::npos) << c.name << ": " << PortLog();
    EXPECT_EQ(CountVendor(0x03, 0x66), c.erased ? 1u : 0u) << c.name;
    // Codes 9, 21 and 22 are refusals before anything is written. With code 25 the record may
    // already be in the store, since it is sent before the erase, so the file is not compared.
    if (c.code != 25) {
      EXPECT_EQ(CountVendor(0x1C), 0u) << c.name;
      EXPECT_EQ(testfiles::ReadBytes(folder_.path() / "disk1" / "cis.bin"), before) << c.name;
    }
  }
}

// ---------------------------------------------------------------- sixteen ports at once

class SixteenPortsTest : public flashsim::testing::StationTest {
 protected:
  // Storage and clock are global to the process; clearing them keeps later tests off this station.
  void TearDown() override {
    platform::SetStorage(nullptr);
    platform::SetClock(nullptr);
  }
};

TEST_F(SixteenPortsTest, EveryPortGetsItsOwnSerial) {
  std::string ini = "[station]\nseed = 5\n";
  for (int n = 1; n <= 16; ++n) ini += "\n[disk" + std::to_string(n) + "]\nchip = 0x80\nflash_id = 98 DA 10 15 44\n";
  auto station = Make(ini);
  ASSERT_TRUE(station);
  platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
  ClearAttention(*station);
  const auto configFile = folder_.path() / "CFG1.INI";

  settings::LoadedSettings file;
  file.mp.SN_Format = 4;
  file.mp.SN = 500;
  file.mp.SN_INC = 1;
  // The scope is given the address of the settings, so they are declared first and outlive it.
  testing::PortStationScope scope(&file);
  scope.serials.SetConfigFile(configFile);
  scope.serials.Reset(500);
  scope.serials.ClearRunTexts();
  // Holds just the mark and the capacity, with the block address left at 0; this test looks at the
  // controllers' stores and not at the flash.
  Bytes record(2048, 0);
  for (size_t i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>("USBC"[i]);
  PutLe(record, 385, kCapacity, 4);
  for (size_t n = 0; n < 16; ++n) {
    auto r = sim::Send(station->disk(n), sim::Cdb({0xFF, 0x1C}), sim::kOut, 2048, record);
    ASSERT_EQ(r.result.status, flashsim::kStatusGood);
    uint32_t handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(n)));
    PortRecord& rec = scope.station.records[n];
    LinkPortRecord(rec, handle, static_cast<uint32_t>(n));
    rec.chipCode = 0x80;
  }

  std::vector<std::thread> workers;
  // Whole ints, because vector<bool> packs its elements into shared words and threads writing
  // neighbouring results would race.
  std::vector<int> ok(16, 0);
  // The port index is captured by value, as the loop changes it while the threads start;
  // everything else is shared by reference.
  for (size_t n = 0; n < 16; ++n)
    workers.emplace_back([&, n] { ok[n] = ProgramCis(scope.station.records[n], "0011223344AA") ? 1 : 0; });
  for (auto& w : workers) w.join();

  std::set<std::string> serials;
  for (size_t n = 0; n < 16; ++n) {
    EXPECT_EQ(ok[n], 1) << n;
    const Bytes cis = testfiles::ReadBytes(folder_.path() / ("disk" + std::to_string(n + 1)) / "cis.bin");
    ASSERT_EQ(cis.size(), 2048u);
    std::string serial;
    // The serial's characters start at 780 + 2 = 782, and the low byte of each two-byte character
    // is its ASCII code.
    for (size_t i = 0; i < 13; ++i) serial.push_back(static_cast<char>(cis[782 + 2 * i]));
    serials.insert(serial);
    EXPECT_EQ(scope.station.logs[n], "\tSN=" + serial + "\r\n");
  }
  EXPECT_EQ(serials.size(), 16u);
  // Zero padding to a fixed width makes text order equal number order. Sixteen distinct values
  // from 500 to 515 mean that no number was skipped or given twice.
  EXPECT_EQ(*serials.begin(), "0000000000500");
  EXPECT_EQ(*serials.rbegin(), "0000000000515");
  EXPECT_EQ(scope.serials.Current(), 516u);
  // The saved number must match the counter in memory too: a port saving an older value last would
  // leave less than 516 in the file.
  EXPECT_EQ(platform::ReadProfileInt("OPERATOR", "CurrentSN", 0, configFile), 516);
}

}  // namespace
}  // namespace zql::mptool
