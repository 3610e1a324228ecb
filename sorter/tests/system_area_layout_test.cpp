/*
 * Checks the page images of the system area byte by byte: the builders get fixed inputs, and their
 * output is compared with bytes spelled out here. Whole-page expectations start from a buffer of
 * 0xFF and are then patched at fixed offsets, so a stray byte anywhere in the page also fails.
 * SampleRecord and SampleInfor provide valid inputs shared by several tests, and changing a value
 * there can move literal expectations elsewhere. The last test pushes single inputs past their
 * limits and expects LayoutError. No device is involved.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drive/partition_builder.h"
#include "sorter/block_allocator.h"
#include "sorter/chip_drive.h"
#include "sorter/system_area_layout.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns a copy; at + n must stay within the page, as nothing checks it.
Bytes At(const Bytes& page, size_t at, size_t n) { return Bytes(page.begin() + static_cast<long>(at), page.begin() + static_cast<long>(at + n)); }
// True for n = 0. The range is not checked against the page size either.
bool AllAre(const Bytes& page, size_t at, size_t n, uint8_t v) {
  for (size_t i = at; i < at + n; ++i)
    if (page[i] != v) return false;
  return true;
}
// Overwrites in place and never grows the page, so the target bytes must already exist.
void Poke(Bytes& page, size_t at, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) page[at++] = b;
}
void PokeText(Bytes& page, size_t at, std::string_view text) {
  for (char c : text) page[at++] = static_cast<uint8_t>(c);
}
// Puts a zero after each character, which is UTF-16LE for ASCII text. Eight characters thus take
// 16 bytes, and the offsets of neighbouring fields must allow for that.
void PokeWide(Bytes& page, size_t at, std::string_view text) {
  for (char c : text) page[at++] = static_cast<uint8_t>(c), page[at++] = 0;
}

// The values are mostly distinct so that a swapped field shows up in the encoded bytes. The
// literal table in FlashParamRecordBytes belongs to exactly these values; the parameter page test
// encodes the record anew instead.
FlashParamRecord SampleRecord() {
  FlashParamRecord r;
  r.clusterAlignment = 7;
  r.windowCount = 2;
  r.ceInterleave = CeInterleaveMode(0, 2);
  r.flags = 0x80;
  r.primaryBase = 2u << 7;
  r.backupBase = 4u << 7;
  r.blocksPerWindow = 3820;
  r.slotCount = 64;
  r.planesPerWindow = 4;
  r.pagesPerBlock = 128;
  r.inforEntry = {0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF};
  r.featureFlags = FeatureFlags(false, true, false);
  r.hidByte = 0x0B;
  r.byte37 = 64;
  r.ioCurrent = IoCurrentCode(1);
  r.ioDelay = IoDelayCode(2);
  r.power = 50;
  r.pageSlots = PageSlots(EngineClass::C9930_4K, false);
  return r;
}

TEST(SortingLayout, FlashParamRecordBytes) {
  const auto rec = EncodeFlashParamRecord(SampleRecord());
  // Multi-byte values are big-endian: primary base 2 << 7 is 00 00 01 00 at byte 12 and backup
  // base 4 << 7 is 00 00 02 00 at byte 16. The 3820 blocks a window appear halved, as 0x0776 =
  // 1910, at byte 21. The last row is the slot table from slot 4 on, so it begins with page 4, not
  // page 0.
  const Bytes expected = {
      0x5A, 0xA5, 0xA5, 0x5A, 0x07, 0x02, 0x12, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00,  // 0
      0x00, 0x00, 0x02, 0x00, 0x24, 0x07, 0x76, 0x40, 0x02, 0x80, 0x25, 0x28, 0x00, 0x00, 0x03, 0xFF,  // 16
      0xFF, 0xFF, 0x54, 0x0B, 0x00, 0x40, 0x00, 0x15, 0x32, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 32
      0x04, 0x05, 0x08, 0x09, 0x0C, 0x0D, 0x10, 0x11, 0x14, 0x15, 0x18, 0x19, 0x1C, 0x1D, 0x20, 0x21,  // 48
  };
  EXPECT_EQ(Bytes(rec.begin(), rec.end()), expected);
}

TEST(SortingLayout, SettingCodes) {
  struct Case {
    int id0, ces;
    uint8_t mode;
  };
  // With id0 = 0 the CE count decides: 1 gives 0, 4 to 7 give 1, 8 gives 2. The ids 4 and 9 yield
  // 0 even with 8 CEs.
  for (const Case& c : {Case{0, 1, 0}, Case{0, 4, 1}, Case{0, 7, 1}, Case{0, 8, 2}, Case{2, 1, 2}, Case{3, 8, 3},
                        Case{5, 1, 8}, Case{6, 1, 4}, Case{4, 8, 0}, Case{9, 8, 0}})
    EXPECT_EQ(CeInterleaveMode(c.id0, c.ces), c.mode) << c.id0 << "/" << c.ces;
  // Settings 2 to 4 map to 21 * (setting - 1); 0 and 5 lie outside that range and fall back to 0.
  EXPECT_EQ((Bytes{IoDelayCode(0), IoDelayCode(2), IoDelayCode(3), IoDelayCode(4), IoDelayCode(5)}),
            (Bytes{0, 21, 42, 63, 0}));
  // 0x44 is set whatever the arguments; the three flags together add 0x32.
  EXPECT_EQ(FeatureFlags(true, true, true), 0x76);
  EXPECT_EQ(FeatureFlags(false, false, false), 0x44);
  // A mark is the first byte of a 64-byte segment. The 1024-byte spare has 16 such segments, so
  // index 7 * 64 is the last marked one and 8 * 64 the first without.
  EXPECT_EQ(SpareMarks(kMarkL1)[64], 0xF3);
  EXPECT_EQ(SpareMarks(kMarkL1)[65], 0x00);
  EXPECT_EQ(SpareMarks(kMarkInfor)[7 * 64], 0xFA);
  EXPECT_EQ(SpareMarks(kMarkInfor)[8 * 64], 0x00) << "eight segments carry the mark";
}

TEST(SortingLayout, ParameterPageTables) {
  ParameterPageInputs in;
  in.record = SampleRecord();
  in.ceDeviceIds = {0xD7, 0xD5};
  in.rootA = {{0x00, 0x00, 0x05, 0xFF, 0xFF, 0xFF}, {0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF}};
  in.rootB = {{0x00, 0x00, 0x06, 0xFF, 0xFF, 0xFF}, {0x01, 0x00, 0x03, 0xFF, 0xFF, 0xFF}};
  // Both variants must agree on everything except the table at 5120, so the common checks run
  // twice with only im50nm changed.
  for (bool im : {false, true}) {
    SCOPED_TRACE(im ? "IM 50 nm" : "normal");
    in.im50nm = im;
    const Bytes page = BuildParameterPage(in);
    ASSERT_EQ(page.size(), 8192u);
    const auto rec = EncodeFlashParamRecord(in.record);
    // Sixteen copies of 64 bytes fill the first 1024 bytes exactly.
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(At(page, 64 * i, 64), Bytes(rec.begin(), rec.end()));
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(At(page, 1024 + 64 * i, 3), (Bytes{0xD7, 0xD5, 0xFF}));
      EXPECT_TRUE(AllAre(page, 1024 + 64 * i + 2, 62, 0xFF));
      // After the first four slots the pages run in pairs with a gap of two: 4, 5, 8, 9, 12, 13
      // and so on. Slot 62 is therefore page 4 + 29 * 4 = 120, and slot 63 is page 121.
      EXPECT_EQ(At(page, 2048 + 64 * i, 8), (Bytes{0, 1, 2, 3, 4, 5, 8, 9}));
      EXPECT_EQ(page[2048 + 64 * i + 63], 121);
    }
    for (size_t copy = 0; copy < 8; ++copy) {
      // Root entries are 6 bytes each, so eight windows take 48 of the 64 bytes in a copy. The two
      // windows given here end at byte 12, and the 0xFF there shows that nothing follows them.
      EXPECT_EQ(At(page, 3072 + 64 * copy, 13), (Bytes{0x00, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}));
      EXPECT_EQ(At(page, 4096 + 64 * copy, 9), (Bytes{0x00, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03}));
      EXPECT_TRUE(AllAre(page, 3072 + 512 + 64 * copy, 64, 0xFF)) << "windows 8-15 are not there";
    }
    // Start of the table that depends on im50nm. The samples include both sides of the 512-byte
    // middle and the last four bytes, where a pattern that restarts or runs on wrongly would show.
    const size_t t = 5120;
    if (!im) {
      EXPECT_EQ(At(page, t, 16), (Bytes{0, 0, 0, 0, 0, 0, 0x34, 0x45, 0, 0, 0x56, 0x67, 0, 0, 0x56, 0x67}));
      EXPECT_EQ(At(page, t + 448, 8), (Bytes{0, 0, 0, 0, 0, 0, 0x34, 0x45}));
      EXPECT_EQ(At(page, t + 512, 8), (Bytes{0, 0, 0x56, 0x67, 0, 0, 0x56, 0x67}));
      EXPECT_EQ(At(page, t + 1020, 4), (Bytes{0, 0, 0x56, 0x67}));
    } else {
      EXPECT_EQ(At(page, t, 12), (Bytes{0, 0, 0, 0, 4, 4, 0, 0, 6, 6, 0, 0}));
      EXPECT_EQ(At(page, t + 62, 4), (Bytes{0, 0, 0, 0}));
      EXPECT_EQ(At(page, t + 512, 6), (Bytes{6, 6, 0, 0, 6, 6}));
      EXPECT_EQ(At(page, t + 1020, 4), (Bytes{6, 6, 4, 4}));
    }
    EXPECT_TRUE(AllAre(page, 6144, 2048, 0xFF));
  }
}

TEST(SortingLayout, L1HeaderAndPage) {
  L1HeaderInputs in;
  in.ce = 1;
  in.secondRange = true;
  in.reserveCount = 5;
  in.entryCount = 464;
  in.spareCount = 3;
  // Gives each spare entry its own second byte, 0, 2, 4 and so on, so that an entry in the wrong
  // place is noticed.
  for (size_t i = 0; i < kL1SpareEntries; ++i) in.spareEntries[i] = {0x00, static_cast<uint8_t>(2 * i), 0xFF, 0xFF, 0, 0, 0, 0};
  in.extraSpare = {0x00, 0x20, 0xFF, 0xFF, 0x00, 0x00};
  in.rootA = {0x01, 0x00, 0x05, 0xFF, 0xFF, 0xFF};
  in.rootB = {0x01, 0x00, 0x07, 0xFF, 0xFF, 0xFF};
  in.record.fill(0xAB);
  in.pageSlots = {0, 1, 2};
  const Bytes h = BuildL1Header(in);
  Bytes expected(2048, 0xFF);
  for (size_t i = 0; i < 9; ++i) Poke(expected, 8 * i, {0x00, static_cast<uint8_t>(2 * i), 0xFF, 0xFF, 0, 0, 0, 0});
  Poke(expected, 128, {0, 1, 2, 3, 4, 5, 6, 7});
  // The entry count is stored as a byte length: 464 entries of 2 bytes are 928, or 0x03A0, at
  // offset 168. The reserve count 5 is at 163 and the spare count 3 at 171.
  Poke(expected, 160, {0x01, 0x10, 0x08, 0x05, 0, 0, 0, 0, 0x03, 0xA0, 0x00, 0x03, 0x08});
  // Three 6-byte entries follow each other from 183: the extra spare, root A at 189 and root B at
  // 195.
  Poke(expected, 183, {0x00, 0x20, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x07, 0xFF,
                       0xFF, 0xFF, 0x00, 0x00});
  for (size_t i = 0; i < 64; ++i) expected[1024 + i] = 0xAB;
  Poke(expected, 1088, {0, 1, 2});
  EXPECT_EQ(h, expected);

  const Bytes typeB = {0x01, 0x56, 0x02, 0x05, 0x00, 0x07};
  // The 2048-byte header is split: its first half opens the page and its second half, with the
  // record and slot table, moves to 7168, the last 1024 bytes. The type-B entries sit between them
  // at 3072, and the gaps stay 0xFF.
  const Bytes page = BuildL1Page(h, typeB);
  EXPECT_EQ(At(page, 0, 1024), At(h, 0, 1024));
  EXPECT_TRUE(AllAre(page, 1024, 2048, 0xFF));
  EXPECT_EQ(At(page, 3072, 6), typeB);
  EXPECT_TRUE(AllAre(page, 3078, 7168 - 3078, 0xFF));
  EXPECT_EQ(At(page, 7168, 1024), At(h, 1024, 1024));
}

TEST(SortingLayout, RstCodeAndDefectPages) {
  const std::vector<std::array<uint8_t, 2>> entries = {{0x00, 0x02}, {0xB4, 0x00}, {0x15, 0x23}};
  const Bytes rst = BuildRstPage(entries);
  EXPECT_EQ(At(rst, 0, 7), (Bytes{0x00, 0x02, 0xB4, 0x00, 0x15, 0x23, 0xFF}));
  EXPECT_TRUE(AllAre(rst, 6, 8192 - 6, 0xFF));

  Bytes code(5 * 4096);
  // Each 4096-byte chunk gets its own value, 0x10 to 0x14, so the pages below reveal which chunk
  // they came from.
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i / 4096 + 0x10);
  const auto three = BuildCodePages(code);
  ASSERT_EQ(three.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Page i holds chunk i + 1: the first chunk of the file, 0x10, is not among the pages. Each
    // chunk fills only the lower half of its page.
    EXPECT_TRUE(AllAre(three[i], 0, 4096, static_cast<uint8_t>(0x11 + i)));
    EXPECT_TRUE(AllAre(three[i], 4096, 4096, 0xFF));
  }
  EXPECT_EQ(BuildCodePages(code, true).size(), 4u);

  Bytes map(16384);
  // The value changes every 256 bytes and runs from 0 to 63, so the second page starts at 32 and
  // swapped halves would be caught.
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint8_t>(i >> 8);
  const auto defect = BuildDefectPages(map);
  EXPECT_EQ(defect[0], At(map, 0, 8192));
  EXPECT_EQ(defect[1], At(map, 8192, 8192));
}

// A valid input throughout, which the refusal test relies on: it alters one field and attributes
// the error to that field.
InforPageInputs SampleInfor() {
  InforPageInputs in;
  in.productId = 0;
  in.vendorId = 0x1234;
  in.led = true;
  in.maxLba = 0x00F00000;
  in.publicSectors = 0x1000;
  in.secureSectors = 0x200;
  in.secureConfigured = true;
  in.lun0Sectors = 0x1200;
  in.lun1Sectors = 0;
  in.vendor = "ZQL";
  in.product = "Flash Disk";
  in.maxRetryCount = 0x105;
  in.securePassword = "abc";
  in.passwordHint = "hint";
  in.user1PasswordHint = "u1";
  in.serial = "2601020830123";
  return in;
}

TEST(SortingLayout, InforPageBytes) {
  const Bytes page = BuildInforPage(SampleInfor());
  Bytes expected(8192, 0xFF);
  Poke(expected, 0, {0x00, 0x05, 0x12, 0x34, 0x01, 0x64});
  // The even limit 0x00F00000 is written as 0x00EFFFFF, one less, in four places. The check of
  // InforMaxLba at the end of this test shows that an odd limit is left as it is.
  for (size_t i = 0; i < 4; ++i) Poke(expected, 6 + 4 * i, {0x00, 0xEF, 0xFF, 0xFF});
  // Big-endian 32-bit sector counts: the public 0x1000 at 26, the secure 0x200 at 34 and LUN 0 at
  // 38, whose 0x1200 is the sum of the two.
  Poke(expected, 22, {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00,
                      0x00, 0x00, 0x12, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Poke(expected, 77, {3, 3, 0xFF, 0, 0});
  expected[85] = 0;
  Poke(expected, 89, {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00});
  // Fixed-width text padded with spaces: 8 characters of vendor, 16 of product and 4 of revision.
  PokeText(expected, 97, "ZQL     Flash Disk      1.00");
  // USB string descriptors, each starting with its length in bytes and type 3. The first lists
  // language 0x0409; the vendor's length is 2 + 8 * 2 = 18 (0x12), and the product's below is 2 +
  // 16 * 2 = 34 (0x22).
  Poke(expected, 161, {0x04, 0x03, 0x09, 0x04, 0x12, 0x03});
  PokeWide(expected, 167, "ZQL     ");
  Poke(expected, 183, {0x22, 0x03});
  PokeWide(expected, 185, "Flash Disk      ");
  Poke(expected, 243, {0x00, 0x05, 0x00, 0x00});
  std::array<uint8_t, 20> password{'a', 'b', 'c'};
  drive::ScramblePassword(password, 0xB1);
  std::copy(password.begin(), password.end(), expected.begin() + 256);
  // ScramblePassword changes the array in place, so the copy at 304 is the result of a second pass
  // over the bytes at 256, not of a fresh pass over the plain text.
  drive::ScramblePassword(password, 0xB1);
  std::copy(password.begin(), password.end(), expected.begin() + 304);
  // Both hint fields are 32 bytes and padded with zeros, in contrast to the 0xFF background.
  for (size_t i = 0; i < 32; ++i) expected[352 + i] = expected[400 + i] = 0;
  PokeText(expected, 352, "hint");
  PokeText(expected, 400, "u1");
  // The field holds 2 header bytes and up to 24 wide characters, 50 bytes in all. For this
  // 13-character serial the length byte is 2 + 26 = 28 (0x1C).
  for (size_t i = 0; i < 50; ++i) expected[448 + i] = 0;
  Poke(expected, 448, {0x1C, 0x03});
  PokeWide(expected, 450, "2601020830123");
  EXPECT_EQ(page, expected);
  EXPECT_NE(At(page, 256, 3), (Bytes{'a', 'b', 'c'})) << "the password is written transformed";
  EXPECT_EQ(InforMaxLba(0x00F00001), 0x00F00001u);
}

TEST(SortingLayout, ErrorRecordMasksPasswords) {
  ErrorRecordInputs in;
  in.version = "1.0.0";
  in.timestamp = "2026-01-02 08:30:00";
  in.resultCode = 25;
  in.resultText = "Low level format failed";
  in.portLog = "   [7360 4K]\r\n";
  in.settingFile =
      "[CurrentSetting]\r\nSecurePassword = secret1\r\nPasswordHint=keep\r\n[OEM]\r\nPASSWORD=abc\r\n"
      "User1Password =x y\nVID=4660\r\n";
  const Bytes page = BuildErrorRecord(in);
  const std::string headline = "ZQL_MP(V1.0.0) 2026-01-02 08:30:00, ### Err:25 Low level format failed ###";
  EXPECT_EQ(At(page, 0, headline.size()), Bytes(headline.begin(), headline.end()));
  EXPECT_TRUE(AllAre(page, headline.size(), 128 - headline.size(), 0));
  EXPECT_EQ(At(page, 128, in.portLog.size()), Bytes(in.portLog.begin(), in.portLog.end()));
  // Keys ending in "password" are masked in any letter case, while PasswordHint is kept. Each
  // value character becomes one star, including the space in "x y"; blanks around the equals sign
  // and the line endings stay.
  const std::string masked =
      "[CurrentSetting]\r\nSecurePassword = *******\r\nPasswordHint=keep\r\n[OEM]\r\nPASSWORD=***\r\n"
      "User1Password =***\nVID=4660\r\n";
  // Masking keeps the length, so the text after a password does not move.
  ASSERT_EQ(masked.size(), in.settingFile.size());
  EXPECT_EQ(At(page, 6144, masked.size()), Bytes(masked.begin(), masked.end()));
  EXPECT_TRUE(AllAre(page, 6144 + masked.size(), 2048 - masked.size(), 0));
  // Only the first 2048 bytes of the file, and at most 6000 of the log.
  in.settingFile = std::string(3000, 'x');
  in.portLog = std::string(7000, 'y');
  const Bytes big = BuildErrorRecord(in);
  EXPECT_TRUE(AllAre(big, 128, 6000, 'y'));
  // The log area ends at 128 + 6000 = 6128, which leaves 16 zero bytes before the settings at
  // 6144.
  EXPECT_TRUE(AllAre(big, 6128, 16, 0));
  EXPECT_TRUE(AllAre(big, 6144, 2048, 'x'));
}

TEST(SortingLayout, InputsOutsideTheTablesAreRefused) {
  // Only a LayoutError counts as a refusal; any other exception escapes and fails the test.
  const auto refused = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const LayoutError&) {
      return true;
    }
    return false;
  };
  std::vector<std::array<uint8_t, 6>> seventeen(17, std::array<uint8_t, 6>{});
  ParameterPageInputs pp;
  pp.record = SampleRecord();
  pp.ceDeviceIds = {0xD7};
  pp.rootA = pp.rootB = seventeen;
  const std::vector<std::array<uint8_t, 2>> tooMany(2049);
  // Returns a closure that owns its altered copy of the sample, so it can run later, after this
  // call's local has gone.
  const auto infor = [](std::function<void(InforPageInputs&)> change) {
    InforPageInputs in = SampleInfor();
    change(in);
    return [in] { BuildInforPage(in); };
  };
  struct Case {
    const char* name;
    std::function<void()> build;
  };
  const Case cases[] = {
      {"17 windows", [&] { BuildParameterPage(pp); }},
      {"RST entries past the page", [&] { BuildRstPage(tooMany); }},
      {"code file one byte short", [] { BuildCodePages(Bytes(4 * 4096 - 1)); }},
      {"vendor of 9", infor([](InforPageInputs& in) { in.vendor = "123456789"; })},
      {"product of 17", infor([](InforPageInputs& in) { in.product = std::string(17, 'p'); })},
      {"password of 21", infor([](InforPageInputs& in) { in.securePassword = std::string(21, 'p'); })},
      {"serial of 25", infor([](InforPageInputs& in) { in.serial = std::string(25, '1'); })},
      {"hint of 33", infor([](InforPageInputs& in) { in.passwordHint = std::string(33, 'h'); })},
      {"L1 entries past the RST page", [] {
         L1HeaderInputs h;
         // One more than 1024, the cap the system area fixture puts on a window's entries.
         h.entryCount = 1025;
         BuildL1Header(h);
       }},
  };
  for (const Case& c : cases) EXPECT_TRUE(refused(c.build)) << c.name;
  // The shortest accepted code file, one byte longer than the refused one above, so the pair fixes
  // the limit from both sides.
  EXPECT_FALSE(refused([] { BuildCodePages(Bytes(4 * 4096)); }));
}

}  // namespace
}  // namespace zql::sorter
