/*
 * Follows a setting record from its scrambled file to a row in the chooser and on to the INI text
 * that the settings loader reads. The layout tests build the expected bytes by hand, and the
 * fixture files, made with a key of their own, check the same layout from outside. The folder
 * tests list real files with FillRecordList and hand the rows to AcceptRecord, which reads the
 * chosen file again before it writes the active setting file and the log. Message boxes are
 * recorded instead of shown, so a refusal can be checked by its text, title and icon.
 */
#include "mptool/setting_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "mptool/config_file.h"
#include "settings/setting_file.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "mptool/tests/selection_fixtures.h"
#include "platform/tests/test_files.h"

namespace zql::mptool {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testfiles::ReadBytes;
using testfiles::WriteBytes;
using testfiles::ReadFile;

using testing::Fixture;
// The fixture files can be read with this key alone. With the shipped one their check would not
// come out as zero.
RecordKey TestKey() { return testing::TestRecordKey(); }


// Splits at line feeds and leaves the carriage return at the end of a line, so searches in CRLF
// text have to look for the line plus "\r".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Stands in for the user: boxes are kept in the order they were shown, a question is answered with
// yes and a password request is cancelled.
class RecordedBoxes : public SelectionMessages {
 public:
  struct Box {
    std::string text, title;
    MessageIcon icon;
  };
  void ShowMessage(const std::string& text, const std::string& title, MessageIcon icon) override {
    boxes.push_back({text, title, icon});
  }
  bool AskYesNo(const std::string&, MessageIcon) override { return true; }
  std::optional<std::string> AskPassword() override { return std::nullopt; }
  std::vector<Box> boxes;
};

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id joins the test name, so two runs of the program at the same time work in
    // different folders.
    folder_ = fs::path(::testing::TempDir()) /
              ("zql_rec_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The chooser tests install a fake clock, which must not reach the tests that come later in
    // the process.
    platform::SetClock(nullptr);
    fs::remove_all(folder_);
  }
  fs::path folder_;
};

// Every field a value of its own, each text at the longest its field keeps, so that a field
// written at the wrong place or width shows.
SettingRecord DistinctRecord(int version) {
  SettingRecord r;
  r.version = version;
  // The vendor name starts at byte 51, so 50 characters are the longest text that leaves an end
  // byte. The other texts up to FLASH_OP follow the same rule, for example 10 characters in the 11
  // bytes of the vendor name.
  r.PN = std::string(50, 'P');
  r.VENDOR_NAME = "VENDOR-10C";
  r.PRODUCT_NAME = "PRODUCT-NINETEEN-C!";
  r.VID = 0x1122;
  r.PID = 0x3344;
  // Version 1 stores the boundaries in 16 bits, so its values must fit there or the round trip
  // would not give the same record back.
  r.BOUNDARY_CHECK = version == 1 ? 0x7788 : 0x55667788;
  r.BOUNDARY_CHECK_LOW = version == 1 ? 0x99AA : 0x0199AA00;
  r.BOUNDARY_CLIP = version == 1 ? 0xBBCC : 0x02BBCC00;
  r.CHECK_SETTING_ONLY = 0x01020304;
  r.Location = "LOC-06";
  r.Nickname = "NICKNAME-13CH";
  r.FAT32 = 0x05060708;
  r.FW_VERSION = 0x91;
  r.STRING_DESC_ENABLE = 0x0A0B0C0D;
  r.HIGH_POWER_ENABLE = 0x0E0F1011;
  r.TEST = 0x12131415;
  r.TEST_ALLBLOCK = 0x16171819;
  r.FEATURE = 0x1A;
  r.FLASH_OP = "FLASHOPTION13";
  r.POWER_ON_TIME = 0x1B1C;
  r.SUSPENDED_TIME = 0x1D1E;
  r.CHECK_SUSPENDED = 0x1F202122;
  r.POWER_CHECK_DISABLE = 0x23242526;
  r.DUTs = 0x2728292A;
  r.T1T2Function = 0x2B2C2D2E;
  // Each ID gets its own number, so two swapped entries show.
  for (size_t n = 0; n < kRecordIds; ++n) r.ID[n] = 0x30000000u + static_cast<uint32_t>(n);
  // The note starts at byte 316 and the check byte is byte 367, so all 51 characters fit with no
  // end byte between them.
  r.Note = std::string(51, 'N');
  return r;
}

// Copies the characters and nothing else. The end byte and the rest of the field are the zeros the
// buffer started with.
void PutText(Bytes& b, size_t at, const std::string& s) { std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at)); }
// Low byte first: 0x1122 at offset 82 with width 2 gives 22 11.
void PutLe(Bytes& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(SettingRecordLayout, EveryFieldAtItsOffsetInBothVersions) {
  for (int version : {2, 1}) {
    SCOPED_TRACE(version);
    const SettingRecord r = DistinctRecord(version);
    const size_t size = version == 2 ? kSettingRecordSize : kSettingRecordV1Size;
    // Version 1 has 16-bit capacity fields and everything after them 8 bytes earlier.
    const size_t s = version == 2 ? 0 : 8;
    // The bytes between fields, such as 104 to 110 in version 2, stay zero here, so the comparison
    // also shows that the encoder leaves nothing in the gaps.
    Bytes want(size, 0);
    PutText(want, 0, r.PN);
    PutText(want, 51, r.VENDOR_NAME);
    PutText(want, 62, r.PRODUCT_NAME);
    PutLe(want, 82, r.VID, 2);
    PutLe(want, 84, r.PID, 2);
    if (version == 2) {
      // Version 2 aligns the three capacities to four bytes, leaving 86 and 87 unused, and ends at
      // 100. Version 1 packs them from 86 on and ends at 92, which is where the shift of 8 for the
      // later fields comes from.
      PutLe(want, 88, r.BOUNDARY_CHECK, 4);
      PutLe(want, 92, r.BOUNDARY_CHECK_LOW, 4);
      PutLe(want, 96, r.BOUNDARY_CLIP, 4);
    } else {
      PutLe(want, 86, r.BOUNDARY_CHECK, 2);
      PutLe(want, 88, r.BOUNDARY_CHECK_LOW, 2);
      PutLe(want, 90, r.BOUNDARY_CLIP, 2);
    }
    PutLe(want, 100 - s, r.CHECK_SETTING_ONLY, 4);
    PutText(want, 111 - s, r.Location);
    PutText(want, 118 - s, r.Nickname);
    PutLe(want, 132 - s, r.FAT32, 4);
    PutLe(want, 136 - s, r.FW_VERSION, 1);
    PutLe(want, 140 - s, r.STRING_DESC_ENABLE, 4);
    PutLe(want, 144 - s, r.HIGH_POWER_ENABLE, 4);
    PutLe(want, 148 - s, r.TEST, 4);
    PutLe(want, 152 - s, r.TEST_ALLBLOCK, 4);
    PutLe(want, 156 - s, r.FEATURE, 1);
    PutText(want, 160 - s, r.FLASH_OP);
    PutLe(want, 174 - s, r.POWER_ON_TIME, 2);
    PutLe(want, 176 - s, r.SUSPENDED_TIME, 2);
    PutLe(want, 180 - s, r.CHECK_SUSPENDED, 4);
    PutLe(want, 184 - s, r.POWER_CHECK_DISABLE, 4);
    PutLe(want, 188 - s, r.DUTs, 4);
    PutLe(want, 192 - s, r.T1T2Function, 4);
    // 30 numbers of four bytes run from 196 to 315, so the note begins directly behind them at
    // 316.
    for (size_t n = 0; n < kRecordIds; ++n) PutLe(want, 196 - s + 4 * n, r.ID[n], 4);
    PutText(want, 316 - s, r.Note);
    // The last byte is still zero while the sum is formed, so storing the XOR of the others there
    // makes the XOR of the whole record zero. Reading tests exactly that.
    uint8_t check = 0;
    for (uint8_t b : want) check ^= b;
    want.back() = check;

    const Bytes got = EncodeSettingRecord(r);
    EXPECT_EQ(got, want);
    EXPECT_EQ(RecordXor(got), 0);
    // Decoding must also bring back the version, which is not among the stored fields and has to
    // follow from the size.
    EXPECT_EQ(DecodeSettingRecord(got), r);
  }
}

TEST(SettingRecordLayout, VersionOneKeepsSixteenBitCapacitiesAndOtherSizesAreRefused) {
  SettingRecord r = DistinctRecord(2);
  r.version = 1;
  // Needs 17 bits. Version 1 keeps the low 16, so 0x12345 comes back as 0x2345 without an error.
  r.BOUNDARY_CHECK = 0x12345;
  auto back = DecodeSettingRecord(EncodeSettingRecord(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->version, 1);
  EXPECT_EQ(back->BOUNDARY_CHECK, 0x2345u);

  // Just the two exact sizes decode: 360 bytes for version 1 and 368 for version 2. One byte less
  // or more is refused; choosing a size for a damaged file is the job of ReadRecordFile.
  for (size_t size : {size_t{0}, kSettingRecordV1Size - 1, kSettingRecordV1Size + 1, kSettingRecordSize + 1}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(DecodeSettingRecord(Bytes(size, 0)).has_value());
  }
}

// The fixtures were made by a separate script from the layout alone.
TEST(SettingRecordFile, ReadsRecordsMadeElsewhereAndWritesTheSameBytes) {
  const RecordKey key = TestKey();
  RecordFile v2 = ReadRecordFile(Fixture("record_v2.zql"), key);
  ASSERT_EQ(v2.status, RecordFile::Status::Ok);
  EXPECT_EQ(v2.recordSize, kSettingRecordSize);
  const SettingRecord& r = v2.record;
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(r.PN, "PN-V2-0001");
  EXPECT_EQ(r.VENDOR_NAME, "VENDOR");
  EXPECT_EQ(r.PRODUCT_NAME, "USB DISK 2.0");
  EXPECT_EQ(r.VID, 0x1234);
  EXPECT_EQ(r.PID, 0x5678);
  EXPECT_EQ(r.BOUNDARY_CHECK, 20160u);
  EXPECT_EQ(r.BOUNDARY_CHECK_LOW, 20000u);
  // The fixture leaves the clip unset. The marker is 65535, which fits into 16 bits, so it reads
  // the same from a version 1 record further down.
  EXPECT_EQ(r.BOUNDARY_CLIP, kRecordUnsetWord);
  EXPECT_EQ(r.Location, "TW1");
  EXPECT_EQ(r.Nickname, "sabyl");
  EXPECT_EQ(r.FW_VERSION, 0x91);
  EXPECT_EQ(r.HIGH_POWER_ENABLE, kRecordUnsetFlag);
  EXPECT_EQ(r.FEATURE, 2);
  EXPECT_EQ(r.FLASH_OP, "ALL123");
  EXPECT_EQ(r.POWER_ON_TIME, 300);
  EXPECT_EQ(r.SUSPENDED_TIME, 500);
  EXPECT_EQ(r.T1T2Function, 1u);
  EXPECT_EQ(r.ID[0], 4u);
  // Kept as an unsigned pattern, 0xFFFFFFFB is -5. The loader test below gets -5 from the text
  // made of this same record.
  EXPECT_EQ(r.ID[19], 0xFFFFFFFBu);
  EXPECT_EQ(r.ID[3], kRecordUnsetWord);
  EXPECT_EQ(r.Note, "Second line of the 2 GB disks");
  // Writing the record again must give the fixture byte for byte, which covers the gaps, the check
  // byte and the scrambling together.
  EXPECT_EQ(RecordFileBytes(r, key), ReadBytes(Fixture("record_v2.zql")));

  RecordFile v1 = ReadRecordFile(Fixture("record_v1.zql"), key);
  ASSERT_EQ(v1.status, RecordFile::Status::Ok);
  EXPECT_EQ(v1.recordSize, kSettingRecordV1Size);
  EXPECT_EQ(v1.record.version, 1);
  EXPECT_EQ(v1.record.PN, "PN-V1-256");
  EXPECT_EQ(v1.record.BOUNDARY_CHECK, 2520u);
  EXPECT_EQ(v1.record.BOUNDARY_CHECK_LOW, 2452u);
  EXPECT_EQ(v1.record.BOUNDARY_CLIP, kRecordUnsetWord);
  EXPECT_EQ(v1.record.Nickname, "orik");
  EXPECT_EQ(v1.record.POWER_CHECK_DISABLE, 1u);
  EXPECT_EQ(v1.record.Note, "256 MB");
  EXPECT_EQ(RecordFileBytes(v1.record, key), ReadBytes(Fixture("record_v1.zql")));
}

TEST_F(TempFolder, DamagedRecordFiles) {
  const RecordKey key = TestKey();
  const Bytes v2 = ReadBytes(Fixture("record_v2.zql"));
  const Bytes v1 = ReadBytes(Fixture("record_v1.zql"));
  // Takes the bytes by value, so the good records stay as they are for the cases that follow.
  auto flipped = [](Bytes b, size_t at, uint8_t bits) {
    b[at] ^= bits;
    return b;
  };
  auto firstBytes = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); };
  auto plus = [](Bytes b, Bytes tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // XOR of the unscrambled record when the file holds only the first n bytes of a good one:
  // the missing file bytes count as 0, so their plain value is the key byte.
  auto xorOfCut = [&](const Bytes& good, size_t n, size_t recordSize) {
    Bytes plain(recordSize, 0);
    std::copy(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n), plain.begin());
    // Scrambling is an XOR with the key repeated over the record. A flipped bit in the file is
    // therefore the same bit in the plain record, and the 0x24 flipped in one case comes out as an
    // XOR of exactly 0x24.
    for (size_t i = 0; i < recordSize; ++i) plain[i] ^= key[i % kRecordKeySize];
    return RecordXor(plain);
  };
  struct Case {
    const char* name;
    Bytes file;
    RecordFile::Status status;
    // The size the reader settled on: a file longer than 360 bytes is taken for version 2,
    // anything up to 360 for version 1. Bytes past the record do no harm, so 368 plus three still
    // reads as good.
    size_t recordSize;
    // Zero normally means a good record, but the empty file also gives zero, so the status has to
    // be checked and not this value alone.
    uint8_t xorOfBytes;
  } cases[] = {
      {"version 2 with bytes beyond the record", plus(v2, {1, 2, 3}), RecordFile::Status::Ok, kSettingRecordSize, 0},
      {"one byte flipped", flipped(v2, 200, 0x24), RecordFile::Status::Crashed, kSettingRecordSize, 0x24},
      {"check byte flipped", flipped(v1, kSettingRecordV1Size - 1, 0x80), RecordFile::Status::Crashed,
       kSettingRecordV1Size, 0x80},
      // 361 bytes are taken for version 2, and 368 are asked for
      {"361 bytes", firstBytes(v2, 361), RecordFile::Status::Crashed, kSettingRecordSize,
       xorOfCut(v2, 361, kSettingRecordSize)},
      {"a version-1 record cut short", firstBytes(v1, 300), RecordFile::Status::Crashed, kSettingRecordV1Size,
       xorOfCut(v1, 300, kSettingRecordV1Size)},
      // the key repeated 72 times XORs to 0, yet an empty file holds no record
      {"empty", Bytes{}, RecordFile::Status::Crashed, kSettingRecordV1Size, 0},
      {"version 1 padded to 361 bytes", plus(v1, {0}), RecordFile::Status::Crashed, kSettingRecordSize,
       xorOfCut(plus(v1, {0}), 361, kSettingRecordSize)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(folder_ / "case.zql", c.file);
    RecordFile got = ReadRecordFile(folder_ / "case.zql", key);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.recordSize, c.recordSize);
    EXPECT_EQ(got.xorOfBytes, c.xorOfBytes);
  }
  // A file that is missing must be told apart from one that is damaged.
  EXPECT_EQ(ReadRecordFile(folder_ / "missing.zql", key).status, RecordFile::Status::CannotOpen);
}

TEST_F(TempFolder, RecordListRows) {
  const RecordKey key = TestKey();
  // An empty folder gives an empty list and no error; AcceptRecord turns that into a message.
  EXPECT_TRUE(FillRecordList(folder_, key).empty());

  fs::copy_file(Fixture("record_v2.zql"), folder_ / "b_second.ZQL");
  fs::copy_file(Fixture("record_v1.zql"), folder_ / "A_first.zql");
  Bytes crashed = ReadBytes(Fixture("record_v2.zql"));
  // Flips bits in one byte, so the XOR of the record becomes 5A, the value shown in the file name
  // cell below.
  crashed[10] ^= 0x5A;
  WriteBytes(folder_ / "c_crashed.Zql", crashed);
  fs::copy_file(Fixture("record_v2.zql"), folder_ / "not_a_record.zqlx");
  // A folder with the right ending and a file with one letter more must both stay out of the list,
  // whereas ZQL and Zql count as the ending in other letter case.
  fs::create_directory(folder_ / "folder.zql");

  auto rows = FillRecordList(folder_, key);
  ASSERT_EQ(rows.size(), 3u);

  // version 1: unset fields leave their cells empty, both boundaries joined by a minus sign
  const std::array<std::string, kRecordColumns> v1Cells = {
      "1", "PN-V1-256", "256 MB", "OLDVEND", "OLD DISK", "0DEF", "0ABC", "2520-2452", "", "AUTO", "", "", "",
      "OFF/65535 ms", "OFF/65535 ms",
      "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
      "", "", "A_first.zql", "1.0"};
  // Rows come in order of file name, which makes this the version 1 record. The cells put the PID
  // before the VID, the other way round from the log line and the INI file.
  EXPECT_EQ(rows[0].cells, v1Cells);
  EXPECT_TRUE(rows[0].available);
  EXPECT_EQ(rows[0].file, folder_ / "A_first.zql");

  // The IDs start at column 15, so FFFFFFFB stands at 15 + 19 = 34 for ID19. They appear in
  // hexadecimal, with two digits for small values and four for 1234.
  const std::array<std::string, kRecordColumns> v2Cells = {
      "2", "PN-V2-0001", "Second line of the 2 GB disks", "VENDOR", "USB DISK 2.0", "5678", "1234", "20160-20000",
      "", "FAT32", "91", "02", "ALL123", "ON/300 ms", "ON/500 ms",
      "04", "42", "26", "", "", "", "", "", "", "", "", "", "", "", "", "80", "1234", "", "", "FFFFFFFB", "", "", "",
      "", "", "", "", "", "", "00", "b_second.ZQL", "2.0"};
  EXPECT_EQ(rows[1].cells, v2Cells);

  std::array<std::string, kRecordColumns> crashedCells{};
  crashedCells[0] = "3";
  // The name is followed by the record size the file was taken for and the XOR of its bytes in
  // hexadecimal. The other cells stay empty because the contents cannot be relied on.
  crashedCells[kRecordFileNameColumn] = "c_crashed.Zql(CheckSum Failed 368,5A )";
  EXPECT_EQ(rows[2].cells, crashedCells);
  EXPECT_FALSE(rows[2].available);

  // The PN column fits the longest PN, at least five characters.
  EXPECT_EQ(RecordPnColumnWidth(rows), 10 * 96 / 9);
  // Integer division: 5 * 96 / 9 gives 53 for an empty list, and the ten characters of PN-V2-0001
  // above give 106.
  EXPECT_EQ(RecordPnColumnWidth({}), 5 * 96 / 9);
}

TEST_F(TempFolder, RecordListStopsAtAHundredFiles) {
  const Bytes file = ReadBytes(Fixture("record_v1.zql"));
  // The names run from r1000 to r1100, one file too many. Four digits throughout make the order by
  // name the same as the order by number.
  for (int i = 0; i < 101; ++i) WriteBytes(folder_ / ("r" + std::to_string(1000 + i) + ".zql"), file);
  auto rows = FillRecordList(folder_, TestKey());
  ASSERT_EQ(rows.size(), kRecordListMax);
  // The hundredth name. The file after it, r1100, is dropped without a message.
  EXPECT_EQ(rows.back().cells[kRecordFileNameColumn], "r1099.zql");
}

TEST(RecordListCells, ValuesAtTheirLimits) {
  struct Case {
    const char* name;
    std::function<void(SettingRecord&)> set;
    // Counted from 0, with ID n in column 15 + n.
    size_t column;
    const char* text;
  } cases[] = {
      {"both boundaries unset", [](SettingRecord&) {}, 7, ""},
      {"only the lower boundary set", [](SettingRecord& r) { r.BOUNDARY_CHECK_LOW = 2452; }, 7, "65535-2452"},
      {"clip", [](SettingRecord& r) { r.BOUNDARY_CLIP = 0; }, 8, "0"},
      {"automatic FAT", [](SettingRecord& r) { r.FAT32 = 0; }, 9, "AUTO"},
      {"FAT unset", [](SettingRecord&) {}, 9, ""},
      {"ASIC", [](SettingRecord& r) { r.FW_VERSION = 0x0A; }, 10, "0A"},
      {"ID up to 0xFF", [](SettingRecord& r) { r.ID[5] = 0xFF; }, 15 + 5, "FF"},
      {"ID above 0xFF", [](SettingRecord& r) { r.ID[5] = 0x100; }, 15 + 5, "0100"},
      {"ID unset", [](SettingRecord&) {}, 15 + 5, ""},
      {"power-on check disabled", [](SettingRecord& r) { r.POWER_CHECK_DISABLE = 1; r.POWER_ON_TIME = 0; }, 13,
       "OFF/0 ms"},
      {"power-on check on", [](SettingRecord& r) { r.POWER_CHECK_DISABLE = 0; r.POWER_ON_TIME = 250; }, 13,
       "ON/250 ms"},
      {"power-on check unset", [](SettingRecord& r) { r.POWER_ON_TIME = 250; }, 13, "ON/250 ms"},
      {"suspend check set", [](SettingRecord& r) { r.CHECK_SUSPENDED = 1; r.SUSPENDED_TIME = 20; }, 14,
       "ON/20 ms"},
      {"suspend check off", [](SettingRecord& r) { r.CHECK_SUSPENDED = 0; r.SUSPENDED_TIME = 20; }, 14,
       "OFF/20 ms"},
  };
  // These tests do not use the TempFolder fixture, so they make their folder themselves and remove
  // it at the end.
  fs::path folder = fs::path(::testing::TempDir()) / ("zql_cells_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const RecordKey key = TestKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record has its fields unset, so a case changes just the fields it names and nothing
    // carries over from the one before.
    SettingRecord r;
    c.set(r);
    // The value goes through the scrambled file and the list, not straight into a cell, so a
    // marker for an unset field has to survive encoding as well. The one file is overwritten each
    // time, which keeps the list at a single row.
    WriteBytes(folder / "one.zql", RecordFileBytes(r, key));
    auto rows = FillRecordList(folder, key);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cells[c.column], c.text);
  }
  fs::remove_all(folder);
}

TEST(RecordListCells, RowAndColumnColours) {
  // The arguments are mode, row and column. In mode 2 row 7 takes colour 7 mod 5 = 2, and the
  // column plays no part.
  EXPECT_EQ(RecordCellBackground(2, 7, 0), 0xFFFFC8u);  // rows, by row number mod 5
  EXPECT_EQ(RecordCellBackground(2, 4, 3), 0xC8C8C8u);
  // In mode 1 the column counts instead: 8 mod 5 = 3 here, and column 5 below starts over at
  // colour 0 whatever the row.
  EXPECT_EQ(RecordCellBackground(1, 0, 8), 0xC8C8FFu);  // columns, by column number mod 5
  EXPECT_EQ(RecordCellBackground(1, 3, 5), 0xFFC8C8u);
  // Modes outside the two striped ones have no background of their own, which the empty result
  // tells the caller.
  EXPECT_FALSE(RecordCellBackground(5, 0, 0).has_value());
  EXPECT_FALSE(RecordCellBackground(0, 0, 0).has_value());
}

TEST(ActiveSettingFile, LinesOfARecord) {
  RecordFile v2 = ReadRecordFile(Fixture("record_v2.zql"), TestKey());
  ASSERT_EQ(v2.status, RecordFile::Status::Ok);
  std::string text = MpSettingFileText(v2.record);
  // Compared by lines first because a difference is easier to find that way; the comparison of the
  // whole text follows.
  EXPECT_EQ(Lines(text), Lines(ReadFile(Fixture("record_v2.ini"))));
  EXPECT_EQ(text, ReadFile(Fixture("record_v2.ini")));  // CRLF line ends included

  // A record with nothing set keeps the lines written always.
  EXPECT_EQ(MpSettingFileText(SettingRecord{}),
            "[OEM]\r\nVID=0x0000\r\nPID=0x0000\r\nVENDOR_NAME=\r\nPRODUCT_NAME=\r\n\r\n"
            "[FEATURE_SETTING]\r\nFLASH_OP=\r\n\r\n[TESTER]\r\n\r\n[OPERATOR]\r\n");

  // The marker for an unset field depends on the field: 0xFF leaves out the firmware version but
  // is a real value for an ID, and 0xFFFF is a value for a flag. ID0 is written as a quoted
  // decimal of at least two digits, the other IDs here as plain signed decimals.
  struct Case {
    const char* name;
    std::function<void(SettingRecord&)> set;
    const char* line;  // present, or absent when `present` is false
    bool present;
  } cases[] = {
      {"boundaries of a version-1 record", [](SettingRecord& r) { r.version = 1; r.BOUNDARY_CHECK = 2520; },
       "BOUNDARY_CHECK=2520", true},
      {"lower boundary", [](SettingRecord& r) { r.BOUNDARY_CHECK_LOW = 2452; }, "BOUNDARY_CHECK_LOW=2452", true},
      {"ID0 as two digits in quotes", [](SettingRecord& r) { r.ID[0] = 4; }, "ID0=\"04\"", true},
      {"ID0 of three digits", [](SettingRecord& r) { r.ID[0] = 123; }, "ID0=\"123\"", true},
      {"negative ID", [](SettingRecord& r) { r.ID[19] = static_cast<uint32_t>(-7); }, "ID19=-7", true},
      {"ID of 0xFF is a value", [](SettingRecord& r) { r.ID[22] = 0xFF; }, "ID22=255", true},
      {"location of two characters", [](SettingRecord& r) { r.Location = "AB"; }, "Location=AB", false},
      {"location of three characters", [](SettingRecord& r) { r.Location = "ABC"; }, "Location=ABC", true},
      {"nickname", [](SettingRecord& r) { r.Nickname = "orik"; }, "Nickname=orik", true},
      {"FW version", [](SettingRecord& r) { r.FW_VERSION = 0x0B; }, "FW_VERSION=0x0B", true},
      {"FW version unset", [](SettingRecord&) {}, "FW_VERSION=0xFF", false},
      {"high power 0 is still written", [](SettingRecord& r) { r.HIGH_POWER_ENABLE = 0; }, "HIGH_POWER_ENABLE=0",
       true},
      {"flag of 0xFFFF is a value", [](SettingRecord& r) { r.TEST = 0xFFFF; }, "TEST=65535", true},
      {"time", [](SettingRecord& r) { r.SUSPENDED_TIME = 0; }, "SUSPENDED_TIME=0", true},
      {"disks under test", [](SettingRecord& r) { r.DUTs = 8; }, "DUTs=8", true},
      {"test function", [](SettingRecord& r) { r.T1T2Function = 0; }, "T1/T2 Function=0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingRecord r;
    c.set(r);
    auto lines = Lines(MpSettingFileText(r));
    // The lines keep their carriage return, so it has to be part of the text looked for. Without
    // it the cases that expect a line would fail and those that expect none would pass for the
    // wrong reason.
    bool found = std::find(lines.begin(), lines.end(), std::string(c.line) + "\r") != lines.end();
    EXPECT_EQ(found, c.present);
  }
}

TEST_F(TempFolder, ActiveSettingFileIsReadBackByTheLoader) {
  RecordFile v2 = ReadRecordFile(Fixture("record_v2.zql"), TestKey());
  ASSERT_EQ(v2.status, RecordFile::Status::Ok);
  // An existing file of another case is replaced, not joined by a second one.
  WriteBytes(folder_ / "vkusbmp.ini", Bytes(5000, 'x'));
  // The old file is 5000 bytes of filler. A write that did not cut it to length would leave some
  // of that behind the new text.
  ASSERT_TRUE(WriteMpSettingFile(v2.record, folder_));
  EXPECT_EQ(ReadFile(folder_ / "vkusbmp.ini"), ReadFile(Fixture("record_v2.ini")));
  // The file keeps the name it already had. A second one under the usual name would leave it open
  // which of the two is read.
  EXPECT_FALSE(fs::exists(folder_ / kActiveSettingFileName));

  settings::LoadedSettings loaded;
  settings::SettingFiles files{folder_, folder_ / kConfigFileName, folder_ / "vkusbmp.ini"};
  ASSERT_TRUE(settings::LoadMpSettingFile(files, settings::BuildTimeSettings{}, loaded, nullptr));
  EXPECT_EQ(loaded.mp.VID, 0x1234);
  EXPECT_EQ(loaded.mp.BOUNDARY_CHECK, 20160u);
  EXPECT_EQ(loaded.mp.BOUNDARY_CHECK_LOW, 20000u);
  // The record's nickname "sabyl" is translated to its capacity by the loader.
  EXPECT_EQ(loaded.mp.nicknameCapacityMB, 2048);
  // The loader fills the vendor name with spaces to eight characters; the file itself holds
  // "VENDOR".
  EXPECT_EQ(loaded.mp.VENDOR_NAME, "VENDOR  ");
  EXPECT_EQ(loaded.preFormat.ID0Mode, 3);  // ID0 "04"
  // The record's 0xFFFFFFFB is written as signed decimal text and read back as -5.
  EXPECT_EQ(loaded.preFormat.ID19, -5);
  EXPECT_EQ(loaded.preFormat.ID15, 0x80u);
  // High power is unset in the record, so its line is left out, and the loader ends up with 0.
  EXPECT_EQ(loaded.preFormat.highPower, 0);

  // A folder that cannot be written to leaves no file and says so.
  EXPECT_FALSE(WriteMpSettingFile(v2.record, folder_ / "missing"));
}

class RecordChooser : public TempFolder {
 protected:
  void SetUp() override {
    // Must come first, because it sets folder_ and creates the folder that the next lines build
    // on.
    TempFolder::SetUp();
    fs::create_directories(folder_ / "logs");
    // The setting files lie in the folder itself and the log in a folder below it, so checks on
    // one do not meet files of the other.
    place_ = {folder_, folder_ / "logs"};
    // The one-digit hour, minute and second make the time in the log line show its zeros:
    // 07:05:04.
    platform::SetClock(std::make_shared<platform::FakeClock>(platform::LocalTime{2026, 3, 9, 7, 5, 4, 0, 1}));
  }
  SelectionPlace place_;
  RecordedBoxes messages_;
};

TEST_F(RecordChooser, RefusedChoices) {
  const RecordKey key = TestKey();
  Bytes crashed = ReadBytes(Fixture("record_v1.zql"));
  // One bit of the first byte is enough to make the XOR of the record differ from zero.
  crashed[0] ^= 1;
  WriteBytes(folder_ / "crashed.zql", crashed);
  // Taken before the good file is copied in, so this list holds the crashed record alone. The list
  // made afterwards has the crashed one in row 0 and the good one in row 1, by name.
  auto onlyCrashed = FillRecordList(folder_, key);
  fs::copy_file(Fixture("record_v2.zql"), folder_ / "good.zql");
  auto mixed = FillRecordList(folder_, key);
  ASSERT_EQ(mixed.size(), 2u);

  const std::string noFile = "No available ZQL Setting file found\n\nSTOP running this tool";
  const std::string noSelection = "No SETTING selected, Please choice one";
  const std::string crashedText = "### Warning ... ...\n\n\nThe SETTING file was crashed\nplease select another one";
  struct Case {
    const char* name;
    // Null stands for an empty list.
    const std::vector<RecordRow>* rows;
    std::optional<size_t> selected;
    std::string text, title;
    MessageIcon icon;
  } cases[] = {
      {"empty folder", nullptr, 0, noFile, "Error", MessageIcon::Error},
      {"only crashed records", &onlyCrashed, 0, noFile, "Error", MessageIcon::Error},
      {"nothing selected", &mixed, std::nullopt, noSelection, "ERROR", MessageIcon::Question},
      {"selection beyond the rows", &mixed, 2, noSelection, "ERROR", MessageIcon::Question},
      {"crashed row", &mixed, 0, crashedText, "ERROR", MessageIcon::Question},
  };
  const std::vector<RecordRow> none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages_.boxes.clear();
    // The checks run in a fixed order. A list without a usable record is reported first, even
    // though row 0 is selected in those cases, then a missing or too large selection, then a
    // crashed row.
    EXPECT_FALSE(AcceptRecord(c.rows ? *c.rows : none, c.selected, place_, key, messages_).has_value());
    ASSERT_EQ(messages_.boxes.size(), 1u);
    EXPECT_EQ(messages_.boxes[0].text, c.text);
    EXPECT_EQ(messages_.boxes[0].title, c.title);
    EXPECT_EQ(messages_.boxes[0].icon, c.icon);
  }

  // A file that was good when listed and crashed since is refused at OK.
  WriteBytes(folder_ / "good.zql", crashed);
  // The rows still describe the good file, so the refusal below can only come from reading the
  // file again.
  messages_.boxes.clear();
  EXPECT_FALSE(AcceptRecord(mixed, 1, place_, key, messages_).has_value());
  ASSERT_EQ(messages_.boxes.size(), 1u);
  EXPECT_EQ(messages_.boxes[0].text, crashedText);
  // A refused choice leaves neither a setting file nor a log entry behind.
  EXPECT_FALSE(fs::exists(folder_ / kActiveSettingFileName));
  EXPECT_FALSE(fs::exists(folder_ / "logs" / kSelectZqlLogName));
}

TEST_F(RecordChooser, ChosenRecordIsLoggedAndWrittenOut) {
  const RecordKey key = TestKey();
  fs::copy_file(Fixture("record_v1.zql"), folder_ / "a.zql");
  fs::copy_file(Fixture("record_v2.zql"), folder_ / "b.zql");
  auto rows = FillRecordList(folder_, key);

  // The rows follow the file names, so index 1 is b.zql, the version 2 record.
  auto chosen = AcceptRecord(rows, 1, place_, key, messages_);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_TRUE(messages_.boxes.empty());
  EXPECT_EQ(chosen->PN, "PN-V2-0001");
  EXPECT_EQ(chosen->Note, "Second line of the 2 GB disks");
  EXPECT_EQ(chosen->settingFile, folder_ / kActiveSettingFileName);
  EXPECT_EQ(ReadFile(chosen->settingFile), ReadFile(Fixture("record_v2.ini")));

  // A second choice in the same folder has to replace the active file and add to the log.
  chosen = AcceptRecord(rows, 0, place_, key, messages_);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->PN, "PN-V1-256");
  EXPECT_NE(ReadFile(chosen->settingFile).find("BOUNDARY_CHECK=2520\r\nBOUNDARY_CHECK_LOW=2452\r\n"),
            std::string::npos);

  // The log pads the part number to 50 characters: 10 + 40 here and 9 + 41 below.
  const std::string pn2 = "PN-V2-0001" + std::string(40, ' ');
  const std::string pn1 = "PN-V1-256" + std::string(41, ' ');
  // Vendor and product are padded to 8 and 16 characters, so the columns line up. VID comes before
  // PID, in four hexadecimal digits, and the unset clip appears as the number 65535. Entries
  // follow the order of the choices.
  EXPECT_EQ(ReadFile(folder_ / "logs" / kSelectZqlLogName),
            "\r\n2026-03-09 07:05:04\tPN:" + pn2 +
                "\tVendor:VENDOR  \tProduct:USB DISK 2.0    \tVID/PID=1234/5678\tBoundary(20160,20000,65535)"
                "\r\n2026-03-09 07:05:04\tPN:" + pn1 +
                "\tVendor:OLDVEND \tProduct:OLD DISK        \tVID/PID=0ABC/0DEF\tBoundary(2520,2452,65535)");

  // Without a log folder the choice still stands.
  fs::remove(folder_ / kActiveSettingFileName);
  // The log folder is optional. With none given the entry is dropped, but the setting file must
  // still be written.
  EXPECT_TRUE(AcceptRecord(rows, 1, SelectionPlace{folder_, std::nullopt}, key, messages_).has_value());
  EXPECT_TRUE(fs::exists(folder_ / kActiveSettingFileName));
}

TEST_F(RecordChooser, AnActiveSettingFileThatCannotBeWrittenKeepsTheChooserOpen) {
  const RecordKey key = TestKey();
  fs::copy_file(Fixture("record_v2.zql"), folder_ / "b.zql");
  auto rows = FillRecordList(folder_, key);
  // A stale file of an earlier run, in the other case, that cannot be replaced: a folder in its place.
  fs::create_directories(folder_ / "vkusbmp.ini" / "stale");
  // The folder standing in the file's place is not empty, so a plain remove fails on it, and the
  // setting cannot be written out. The empty result tells the caller that no record was taken
  // over.
  EXPECT_FALSE(AcceptRecord(rows, 0, place_, key, messages_).has_value());
  ASSERT_EQ(messages_.boxes.size(), 1u);
  EXPECT_EQ(messages_.boxes[0].title, "Error");
  EXPECT_EQ(messages_.boxes[0].icon, MessageIcon::Error);
  EXPECT_NE(messages_.boxes[0].text.find("cannot be written"), std::string::npos);
  // The log lists choices that took effect, so a failed write must not leave an entry.
  EXPECT_FALSE(fs::exists(folder_ / "logs" / kSelectZqlLogName));

  // A stale file that can go is removed before the new one is written (no second file beside it).
  fs::remove_all(folder_ / "vkusbmp.ini");
  WriteBytes(folder_ / "vkusbmp.ini", Bytes(100, 'x'));
  messages_.boxes.clear();
  auto chosen = AcceptRecord(rows, 0, place_, key, messages_);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_TRUE(messages_.boxes.empty());
  // The file in the other letter case goes away and the usual name takes over. This differs from
  // calling WriteMpSettingFile alone, which kept the existing name in the loader test.
  EXPECT_FALSE(fs::exists(folder_ / "vkusbmp.ini"));
  EXPECT_EQ(ReadFile(folder_ / kActiveSettingFileName), ReadFile(Fixture("record_v2.ini")));
}

TEST(ActiveSettingFile, TextsLoseLineBreaksAndZeros) {
  SettingRecord r;
  // If the line break were kept, the rest of the name would become a VID line of its own and
  // compete with the real one. With the break removed it stays part of the vendor name.
  r.VENDOR_NAME = "VEN\r\nVID=0x9999";
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  r.PRODUCT_NAME = std::string("PRO\0D", 5);
  r.Location = "\r\nX";  // one character left: no line at all
  r.Nickname = "2048\nMB";
  r.FLASH_OP = "OP\r";
  auto lines = Lines(MpSettingFileText(r));
  for (const char* line : {"VENDOR_NAME=VENVID=0x9999\r", "PRODUCT_NAME=PROD\r", "Nickname=2048MB\r", "FLASH_OP=OP\r"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(line)), lines.end()) << line;
  }
  // The search set is built with its length for the same reason: it consists of the line feed and
  // the zero byte.
  for (const auto& line : lines) EXPECT_EQ(line.find_first_of(std::string("\n\0", 2)), std::string::npos);
  // The minimum length of three applies after the line breaks are taken out. Counted before,
  // "\r\nX" would have three characters and be written.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Location=", 0) == 0; }), 0);
  // Exactly one line starts with VID=, the record's own.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("VID=", 0) == 0; }), 1);
}

TEST(SelectionKeys, TheShippedKeysAreComplete) {
  // A build-values file without the record key would read every record as unscrambled.
  RecordKey shipped = GetRecordKey();
  EXPECT_NE(shipped, RecordKey{});
  // The fixtures carry a key made for testing, so equal keys would mean that the test values had
  // found their way into the shipped ones.
  EXPECT_NE(shipped, TestKey());
}

}  // namespace
}  // namespace zql::mptool
