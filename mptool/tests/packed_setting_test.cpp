/*
 * Tests the packed setting container (KRX), its registration in the configuration file and the
 * chooser that lists and unpacks such files. One group checks the byte layout against sizes, masks
 * and sums worked out here, and against a fixture packed elsewhere. A second works in a temporary
 * folder: an INI source is packed, the packing enters the file's checksum in the configuration,
 * and listing or unpacking then looks for that entry. The clock and random source are replaced for
 * these folder tests, so log times and filler repeat from run to run. The dialogs are replaced by
 * a recorder that gives preset answers, so the order of questions and errors can be checked.
 */
#include "mptool/packed_setting.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>

#include "mptool/config_file.h"
#include "platform/bytes.h"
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
// The product7 fixtures were made with these keys: the container test opens the packed file and
// recomputes its registration entry with them. Changing the keys means making both fixtures again.
PackageKeys TestKeys() { return testing::TestPackageKeys(); }


void WriteText(const fs::path& p, const std::string& s) { WriteBytes(p, Bytes(s.begin(), s.end())); }

// Gives a file a modification time of the local clock, so that the expected text does not depend
// on the host's zone.
void SetLocalModificationTime(const fs::path& p, int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so November 2025 goes in as 125 and 10.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies on that date. A fixed 0
  // would shift summer dates by an hour on hosts that observe it.
  tm.tm_isdst = -1;
  auto sys = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // The file clock may count from another epoch than the system clock, so the time point has to be
  // converted and cannot be assigned directly.
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// Stands in for the user: each call is recorded and answered at once from the preset fields. The
// records add up over the object's life, so a test that counts boxes clears them before the next
// step.
class RecordedMessages : public SelectionMessages {
 public:
  struct Box {
    std::string text, title;
    MessageIcon icon;
  };
  void ShowMessage(const std::string& text, const std::string& title, MessageIcon icon) override {
    boxes.push_back({text, title, icon});
  }
  bool AskYesNo(const std::string& text, MessageIcon icon) override {
    // Questions carry no title, so that field stays empty and the same Box type serves for both
    // lists.
    questions.push_back({text, "", icon});
    return answerYes;
  }
  std::optional<std::string> AskPassword() override {
    ++passwordAsked;
    return typedPassword;
  }
  std::vector<Box> boxes;
  std::vector<Box> questions;
  bool answerYes = true;
  // Without a value this acts as a cancelled password dialog, which is distinct from typing a
  // wrong password.
  std::optional<std::string> typedPassword;
  int passwordAsked = 0;
};

// Gives each test its own folder with a "logs" subfolder but no configuration file. Tests that
// need one write it themselves or let a packing create it, and some rely on its absence at the
// start.
class PackedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests apart when several run at the same time. The
    // folder is still removed first, since process ids come round again and an aborted run may
    // have left files.
    folder_ = fs::path(::testing::TempDir()) /
              ("zql_krx_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "logs");
    config_ = folder_ / kConfigFileName;
    // The log text expected in the Accept test, "2026-03-09 07:05:04", comes from this time.
    // Changing it breaks that comparison.
    platform::SetClock(std::make_shared<platform::FakeClock>(platform::LocalTime{2026, 3, 9, 7, 5, 4, 0, 1}));
    platform::SetRandom(std::make_shared<platform::SeededRandom>(77));
  }
  void TearDown() override {
    // The clock and random source are set through free functions and not held by the fixture
    // object, so they would otherwise outlast the test.
    platform::SetClock(nullptr);
    platform::SetRandom(nullptr);
    fs::remove_all(folder_);
  }
  // An INI source of `size` bytes with a few keys the list shows.
  fs::path MakeIni(const std::string& name, const std::string& pn, size_t size = 0) {
    std::string text = "[OEM]\r\nPN=" + pn + "\r\nNote=note of " + pn + "\r\nVID=0x1234\r\n";
    // Padding follows the last line break, so it forms one long comment line and leaves the keys
    // as they were. A size below the text's own length, such as the default 0, adds nothing and
    // cuts nothing.
    if (text.size() < size) text += std::string(size - text.size(), ';');
    fs::path p = folder_ / name;
    WriteText(p, text);
    return p;
  }
  fs::path folder_;
  fs::path config_;
  PackageKeys keys_ = TestKeys();
};

// The fixture was made by a separate script from the layout alone.
TEST(KrxContainer, OpensAFileMadeElsewhere) {
  const PackageKeys keys = TestKeys();
  const Bytes file = ReadBytes(Fixture("product7.krx"));
  // A 259-byte head, a data area of 8000 bytes and a 4-byte checksum. Shorter INI texts are filled
  // up to the 8000, so the length field, not the file size, tells where the INI ends.
  ASSERT_EQ(file.size(), 259u + 8000u + 4u);
  auto contents = OpenKrxFile(file, keys);
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->ini, ReadBytes(Fixture("product7.ini")));
  EXPECT_EQ(contents->source.iniName, "C:\\MP\\SETTINGS\\PRODUCT7.INI");
  EXPECT_EQ(contents->source.iniDate, "2025-03-04 05:06:07");
  EXPECT_EQ(contents->checksum, GetLe32(&file[file.size() - 4]));

  // Its registration entry, as the script computed it.
  auto registration = platform::IniFile::Load(Fixture("product7_registration.ini"));
  ASSERT_TRUE(registration.has_value());
  const std::string name = KrxDatabaseEntryName(contents->checksum);
  EXPECT_EQ(registration->Keys(kKrxDatabaseSection), std::vector<std::string>{name});
  // The text behind an entry is the source name, a line feed and the source date. The checksum
  // goes into the scrambling as well as into the entry's name, so both have to fit the same file.
  EXPECT_EQ(ScrambleDatabaseKey(keys, contents->checksum, contents->source.iniName + "\n" + contents->source.iniDate),
            registration->Get(kKrxDatabaseSection, name));
  EXPECT_TRUE(IsKrxRegistered(platform::Profile(*registration), *contents, keys));

  // The same entry text under another checksum is another text.
  EXPECT_NE(ScrambleDatabaseKey(keys, contents->checksum + 1, "C:\\A.INI\n2025-01-01 00:00:00"),
            ScrambleDatabaseKey(keys, contents->checksum, "C:\\A.INI\n2025-01-01 00:00:00"));
}

// Rebuilds the expected file from plain arithmetic instead of relying on OpenKrxFile alone,
// because a mistake made alike in packing and unpacking would pass a round trip.
TEST(KrxContainer, BuiltFileLayout) {
  const PackageKeys keys = TestKeys();
  platform::SetRandom(std::make_shared<platform::SeededRandom>(5));
  // The file size is 259 + max(INI size, 8000) + 4. So 500, 0 and 8000 bytes all give 8263, 8001
  // gives 8264 and 9000 gives 9263. The last case is the largest length that the 16-bit field can
  // hold.
  struct Case {
    size_t iniBytes;
    size_t fileBytes;
  } cases[] = {{500, 8263}, {9000, 9263}, {0, 8263}, {8000, 8263}, {8001, 8264}, {kKrxMaxIniBytes, 259 + 65535 + 4}};
  const KrxSource source{"/SETTINGS/PRODUCT.INI", "2026-01-02 03:04:05"};
  const std::string header =
      "VK USB Setting Format Ver 1.0 created by VK USB MP Ver 2.103\r\nOriginal INI=/SETTINGS/PRODUCT.INI\r\n"
      "Original INI file date=2026-01-02 03:04:05\r\n\r\n\r\n\r\n\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iniBytes);
    Bytes ini(c.iniBytes);
    // Neighbouring bytes differ by 7 modulo 256, and the pattern repeats only after 256 bytes, so
    // data shifted by a few places does not compare equal.
    for (size_t i = 0; i < ini.size(); ++i) ini[i] = static_cast<uint8_t>(i * 7 + 3);
    auto file = BuildKrxFile(ini, source, keys);
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(file->size(), c.fileBytes);
    EXPECT_EQ(std::string(file->begin(), file->begin() + static_cast<std::ptrdiff_t>(header.size())), header);
    // The header text ends in a NUL, and filler follows up to offset 256. With this 21-character
    // source name the text takes 152 bytes.
    EXPECT_EQ((*file)[header.size()], 0);
    EXPECT_EQ(GetLe16(&(*file)[256]), c.iniBytes);
    const uint8_t mask = (*file)[258];
    for (size_t i = 0; i < ini.size(); ++i) {
      // The key position follows the offset in the file, not the offset in the INI. The first INI
      // byte sits at 259, and 259 % 62 = 11, so it is combined with key character 11. The mask
      // byte at 258 is the same for the whole file.
      size_t at = 259 + i;
      ASSERT_EQ((*file)[at], ini[i] ^ static_cast<uint8_t>(keys.packageKey[at % 62]) ^ mask) << at;
    }
    uint32_t sum = 0;
    // The checksum is the plain sum of all bytes before its own four, with header, filler and mask
    // included. Writing the bound as i + 4 < size avoids an unsigned subtraction.
    for (size_t i = 0; i + 4 < file->size(); ++i) sum += (*file)[i];
    EXPECT_EQ(GetLe32(&(*file)[file->size() - 4]), sum);
    auto back = OpenKrxFile(*file, keys);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->ini, ini);
    EXPECT_EQ(back->source.iniName, source.iniName);
    EXPECT_EQ(back->source.iniDate, source.iniDate);
  }

  // The filler and the mask differ from file to file.
  Bytes ini(100, 'x');
  EXPECT_NE(BuildKrxFile(ini, source, keys), BuildKrxFile(ini, source, keys));
  // What the length field cannot hold, or a header beyond its area, is refused.
  EXPECT_FALSE(BuildKrxFile(Bytes(kKrxMaxIniBytes + 1), source, keys).has_value());
  // The fixed header text takes 131 bytes besides the source name. A name of 200 would need 331,
  // more than the 256-byte area. The name of 120 below needs 251 and still leaves room for the
  // closing NUL.
  EXPECT_FALSE(BuildKrxFile(ini, KrxSource{std::string(200, 'N'), source.iniDate}, keys).has_value());
  EXPECT_TRUE(BuildKrxFile(ini, KrxSource{std::string(120, 'N'), source.iniDate}, keys).has_value());
}

// Damage is tried in two ways: with the old checksum left in place, and with the checksum
// recomputed so that the checks on version and length have to refuse the file by themselves.
TEST(KrxContainer, DamagedFilesDoNotOpen) {
  const PackageKeys keys = TestKeys();
  const Bytes good = ReadBytes(Fixture("product7.krx"));
  // Takes its argument by value, so the good file stays untouched. The file must have at least
  // four bytes, since the last four are overwritten.
  auto withChecksum = [](Bytes b) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 < b.size(); ++i) sum += b[i];
    PutLe32(&b[b.size() - 4], sum);
    return b;
  };
  auto flipped = [](Bytes b, size_t at) {
    // Flipping a single bit changes the byte by exactly 16 up or down, so the byte sum cannot come
    // out the same.
    b[at] ^= 0x10;
    return b;
  };
  // Each row changes one thing. The flip at size - 5 hits the last byte that the sum covers, and
  // the one at size - 1 hits the stored sum itself. The cut file of 262 bytes is one short of the
  // 263 that head and checksum need without any data.
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"header text changed", flipped(good, 3)},
      {"filler changed", flipped(good, 200)},
      {"length changed", flipped(good, 256)},
      {"mask changed", flipped(good, 258)},
      {"INI byte changed", flipped(good, 300)},
      {"last filler byte changed", flipped(good, good.size() - 5)},
      {"checksum changed", flipped(good, good.size() - 1)},
      {"another format version, checksum made good", withChecksum([&] {
         Bytes b = good;
         b[26] = '2';  // "Ver 2.0"
         return b;
       }())},
      {"length beyond the data, checksum made good", withChecksum([&] {
         Bytes b = good;
         // The data area of this file holds 8000 bytes, so 8001 is the smallest length that would
         // run into the checksum.
         PutLe16(&b[256], 8001);
         return b;
       }())},
      {"cut to the header", Bytes(good.begin(), good.begin() + 262)},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(OpenKrxFile(c.file, keys).has_value());
  }
  // A length up to the data's end is still taken in.
  Bytes longest = good;
  PutLe16(&longest[256], 8000);
  EXPECT_TRUE(OpenKrxFile(withChecksum(longest), keys).has_value());
}

// A column entry reads as alignment letter, dot, section, $, key, $, type letter, and the last
// part decides how the INI value is shown. The INI text below has one key for each oddity of
// quoting, length and number form.
TEST(KrxColumns, CellTexts) {
  const std::string text =
      "[OEM]\r\nPN=  PN-1 ; comment\r\nNote=\"quoted; part\" after\r\nQ=\"in quotes\" after\r\nOne=\"open only\r\nLong=" + std::string(70, 'L') +
      "\r\nVID=0x1234\r\nPID=4660\r\nNeg=-2\r\nEmpty=\r\nFW=0x9\r\nBig=0x123\r\nHIGH_POWER_ENABLE=0\r\n"
      "[KVTX]\r\nNOTE=HIGH_POWER_ENABLE\r\n[FEATURE_SETTING]\r\nID0=\"02\"\r\n";
  const platform::Profile ini(platform::IniFile::Parse(text));
  // H gives at least four hex digits and B at least two, so decimal 4660 shows as 1234h and 0x9 as
  // 09h, while 0x123 keeps its third digit. A missing or empty number stays blank and does not
  // turn into 0. X shows On when HIGH_POWER_ENABLE occurs in the section, be it as a key set to 0
  // or as another key's value. An unknown or absent type letter gives the error text.
  struct Case {
    const char* entry;
    const char* cell;
  } cases[] = {
      {"L.OEM$PN$S", "PN-1"},
      {"L.OEM$Q$S", "in quotes"},
      {"L.OEM$Note$S", "\"quoted"},  // the comment is cut before the quotes are looked at
      {"L.OEM$One$S", "\"open only"},
      {"L.OEM$Long$S", "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL"},
      {"L.OEM$Missing$S", ""},
      {"C.FEATURE_SETTING$ID0$S", "02"},
      {"C.OEM$VID$H", "1234h"},
      {"C.OEM$PID$H", "1234h"},
      {"C.OEM$Neg$W", "-2"},
      {"C.OEM$Empty$W", ""},
      {"C.OEM$Missing$W", ""},
      {"C.OEM$FW$B", "09h"},
      {"C.OEM$Big$B", "123h"},
      {"C.OEM$HIGH_POWER_ENABLE$X", "On"},
      {"C.KVTX$Anything$X", "On"},
      {"C.FEATURE_SETTING$HIGH_POWER_ENABLE$X", ""},
      {"C.OEM$PN$Q", "Program ERROR, please call VK"},
      {"C.OEM$PN", "Program ERROR, please call VK"},
      {"L.INI FileName", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(ColumnCellText(ini, ParseColumnEntry(c.entry)), c.cell);
  }

  // Only the first dot separates the alignment, so the header keeps its own dot. Without a $ the
  // entry names no section and its type is 0; such columns are filled by the list, not from the
  // INI.
  ColumnEntry e = ParseColumnEntry("R.No.");
  EXPECT_EQ(e.align, ColumnAlign::Right);
  EXPECT_EQ(e.header, "No.");
  EXPECT_EQ(e.type, 0);
  e = ParseColumnEntry("C.TESTER$POWER_ON_TIME$W");
  EXPECT_EQ(e.align, ColumnAlign::Centre);
  EXPECT_EQ(e.section, "TESTER");
  EXPECT_EQ(e.header, "POWER_ON_TIME");
  EXPECT_EQ(e.type, 'W');
  EXPECT_EQ(ParseColumnEntry(kKrxColumnEntries[kKrxFileNameColumn]).header, "KRX FileName");
  EXPECT_EQ(ParseColumnEntry(kKrxColumnEntries[kKrxColumns - 1]).header, "Version");
}

TEST_F(PackedFolder, PackRegisterAndUnpack) {
  fs::path source = MakeIni("Product.ini", "PN-PACKED", 500);
  // Has to come before the packing, which copies the file's date into the header.
  SetLocalModificationTime(source, 2025, 11, 30, 17, 45, 1);
  fs::path target = folder_ / "PRODUCT.KRX";
  ASSERT_EQ(PackKrxFile(source, target, config_, keys_), PackResult::Ok);
  const Bytes packed = ReadBytes(target);
  EXPECT_EQ(packed.size(), 8263u);

  // The header names the source in upper case with its date; the entry is keyed by the checksum.
  auto contents = OpenKrxFile(packed, keys_);
  ASSERT_TRUE(contents.has_value());
  const std::string upper = [&] {
    std::string s = source.string();
    // The cast is needed because toupper is undefined for negative values, which a non-ASCII path
    // character can be where char is signed.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  EXPECT_EQ(contents->source.iniName, upper);
  EXPECT_EQ(contents->source.iniDate, "2025-11-30 17:45:01");
  const std::string entry = KrxDatabaseEntryName(contents->checksum);
  // "KRX", eight hex digits and the closing NUL take 12 of the 16 bytes.
  char wantName[16];
  std::snprintf(wantName, sizeof wantName, "KRX%08X", contents->checksum);
  EXPECT_EQ(entry, wantName);
  auto cfg = platform::Profile::Open(config_);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Find(kKrxDatabaseSection, entry), ScrambleDatabaseKey(keys_, contents->checksum, upper + "\n" + "2025-11-30 17:45:01"));

  KrxSource recorded;
  // The first argument asks for the registration check. It passes here because the packing has
  // just entered this file in the same configuration.
  ASSERT_TRUE(UnpackKrxFile(true, target, folder_ / "back.ini", config_, keys_, &recorded));
  EXPECT_EQ(ReadBytes(folder_ / "back.ini"), ReadBytes(source));
  EXPECT_EQ(recorded.iniName, upper);

  // Unpacking replaces a file that is there.
  WriteText(folder_ / "back.ini", std::string(9000, 'x'));
  ASSERT_TRUE(UnpackKrxFile(false, target, folder_ / "back.ini", config_, keys_));
  EXPECT_EQ(ReadBytes(folder_ / "back.ini"), ReadBytes(source));
}

TEST_F(PackedFolder, RegistrationDecidesWhatIsListed) {
  fs::copy_file(Fixture("product7.krx"), folder_ / "product7.krx");
  const std::string registration = ReadFile(Fixture("product7_registration.ini"));
  // The section name also begins with "KRX", but a blank follows there, so searching for "KRX0"
  // finds the entry. Its first digit is 0 because the sum of about 8260 bytes stays far below
  // 0x10000000. The name is 3 + 8 = 11 characters long.
  const std::string entryName = registration.substr(registration.find("KRX0"), 11);
  struct Case {
    const char* name;
    std::string config;  // "" for no configuration file
    bool listed;
  } cases[] = {
      {"registered", registration, true},
      {"copied from another station", "[KRX Database]\r\n", false},
      {"no configuration file", "", false},
      {"entry of another text", "[KRX Database]\r\n" + entryName + "=not the entry\r\n", false},
      {"check off", "[KRX Database]\r\nEnableKRXDataBaseCheck=0\r\n", true},
      {"check on", "[KRX Database]\r\nEnableKRXDataBaseCheck=1\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a configuration, so the one with no text really runs without the
    // file.
    fs::remove(config_);
    if (!c.config.empty()) WriteText(config_, c.config);
    KrxSelection chooser({folder_, folder_ / "logs"}, config_, keys_, SupervisorPassword::FromText(""));
    chooser.Refresh();
    EXPECT_EQ(chooser.Rows().size(), c.listed ? 1u : 0u);
    // The switch in the configuration counts for the listing alone. With the check off the file is
    // listed, yet unpacking with the check asked for still fails, so only the true registration
    // passes here.
    EXPECT_EQ(UnpackKrxFile(true, folder_ / "product7.krx", folder_ / "x.ini", config_, keys_),
              c.config == registration);
  }

  // One changed byte anywhere hides the file even without the check.
  WriteText(config_, "[KRX Database]\r\nEnableKRXDataBaseCheck=0\r\n");
  Bytes damaged = ReadBytes(folder_ / "product7.krx");
  damaged[4000] ^= 1;
  WriteBytes(folder_ / "product7.krx", damaged);
  KrxSelection chooser({folder_, folder_ / "logs"}, config_, keys_, SupervisorPassword::FromText(""));
  chooser.Refresh();
  EXPECT_TRUE(chooser.Rows().empty());
}

TEST_F(PackedFolder, ListRowsAndColumns) {
  // The copied fixture has no entry in this configuration, so it would be missing from the list
  // with the check on. Packing a.krx later adds its entry and leaves this switch in force.
  WriteText(config_, "[KRX Database]\r\nEnableKRXDataBaseCheck=0\r\n");
  fs::copy_file(Fixture("product7.krx"), folder_ / "b_product7.KRX");
  SetLocalModificationTime(folder_ / "b_product7.KRX", 2026, 2, 3, 4, 5, 6);
  fs::path source = MakeIni("A.INI", "PN-A");
  ASSERT_EQ(PackKrxFile(source, folder_ / "a.krx", config_, keys_), PackResult::Ok);
  // Has the right extension but is no container, while d.ini below has the wrong extension.
  // Neither may take up a row or a row number.
  WriteText(folder_ / "c.krx", "not a packed file");
  WriteText(folder_ / "d.ini", "[OEM]\r\nPN=not listed\r\n");

  KrxSelection chooser({folder_, folder_ / "logs"}, config_, keys_, SupervisorPassword::FromText(""));
  chooser.Refresh();
  const auto& rows = chooser.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].file, folder_ / "a.krx");
  EXPECT_EQ(rows[0].cells[0], "1  ");
  EXPECT_EQ(rows[0].cells[1], "PN-A");

  // Starts with empty strings, and the whole array is compared, so each column not set below is
  // also checked to be empty.
  std::array<std::string, kKrxColumns> want{};
  want[0] = "2  ";
  want[1] = "PN-KRX-7";
  want[2] = "Line 3";
  want[3] = "1234h";
  want[4] = "1234h";
  want[5] = "20160";
  want[9] = "91h";
  want[11] = "VENDOR";
  want[15] = "On";
  want[20] = "02";
  want[21] = "42h";
  want[23] = "65535";
  want[55] = "PRODUCT";
  want[kKrxIniNameColumn] = "C:\\MP\\SETTINGS\\PRODUCT7.INI";
  want[kKrxIniDateColumn] = "2025-03-04 05:06:07";
  want[kKrxFileNameColumn] = "b_product7.KRX";
  want[kKrxFileDateColumn] = "2026-02-03 04:05:06";
  want[62] = "v7";
  EXPECT_EQ(rows[1].cells, want);

  // Outside supervisor mode only number, PN, note and the packed file's columns show; each at
  // its longest text (10 units a character, 13 for texts of up to five).
  const size_t longestName = std::max(std::string("b_product7.KRX").size(), std::string("KRX FileName").size());
  EXPECT_EQ(chooser.ColumnWidth(0), 3 * 13);
  EXPECT_EQ(chooser.ColumnWidth(1), 8 * 10);
  EXPECT_EQ(chooser.ColumnWidth(3), 0);
  EXPECT_EQ(chooser.ColumnWidth(kKrxIniNameColumn), 0);
  EXPECT_EQ(chooser.ColumnWidth(kKrxFileNameColumn), static_cast<int>(longestName) * 10);
  EXPECT_EQ(chooser.ColumnWidth(kKrxColumns), 0);
  EXPECT_EQ(KrxSelection::RowBackground(6), 0xC8FFC8u);

  RecordedMessages messages;
  // The list is not refreshed between the two sets of widths, so the same rows must give other
  // widths as soon as the mode changes.
  chooser.ToggleSupervisorMode(messages);
  ASSERT_TRUE(chooser.SupervisorMode());
  EXPECT_EQ(chooser.ColumnWidth(3), 5 * 13);  // "1234h"
  // 27 is the length of the source name in the fixture. The other row's source lies in the
  // temporary folder, whose path length depends on the host.
  const size_t longestSource = std::max<size_t>(27, rows[0].cells[kKrxIniNameColumn].size());
  EXPECT_EQ(chooser.ColumnWidth(kKrxIniNameColumn), static_cast<int>(longestSource) * 10);
  EXPECT_EQ(chooser.ColumnWidth(6), 0);  // no file sets BOUNDARY_CHECK_LOW
}

// Covers the ways into supervisor mode and the way back. A refused or cancelled password leaves
// the mode off without a message box. The wrong password is the right one without its last
// character, so comparing a prefix would not do.
TEST_F(PackedFolder, SupervisorMode) {
  struct Case {
    const char* name;
    std::string password;
    std::optional<std::string> typed;
    bool enters;
    int asked;
  } cases[] = {
      {"no password: no question", "", std::nullopt, true, 0},
      {"right password", "5830617", "5830617", true, 1},
      {"wrong password", "5830617", "583061", false, 1},
      {"cancelled", "5830617", std::nullopt, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KrxSelection chooser({folder_, folder_ / "logs"}, config_, keys_, SupervisorPassword::FromText(c.password));
    RecordedMessages messages;
    messages.typedPassword = c.typed;
    chooser.ToggleSupervisorMode(messages);
    EXPECT_EQ(chooser.SupervisorMode(), c.enters);
    EXPECT_EQ(messages.passwordAsked, c.asked);
    EXPECT_TRUE(messages.boxes.empty());
    if (c.enters) {
      chooser.ToggleSupervisorMode(messages);  // leaving asks nothing
      EXPECT_FALSE(chooser.SupervisorMode());
      EXPECT_EQ(messages.passwordAsked, c.asked);
    }
  }
}

TEST_F(PackedFolder, SupervisorModeChecksAChangedPasswordStoredAsAHash) {
  const uint8_t salt[16] = {1, 2, 3};
  auto stored = SupervisorPassword::FromHash(HashPassword("new-secret", salt, 1000));
  // Deduction turns both literals into const char*, so the two pairs have the same type although
  // the texts differ in length.
  for (auto [typed, enters] : {std::pair{"new-secret", true}, std::pair{"5830617", false}}) {
    KrxSelection chooser({folder_, folder_ / "logs"}, config_, keys_, stored);
    RecordedMessages messages;
    messages.typedPassword = typed;
    chooser.ToggleSupervisorMode(messages);
    EXPECT_EQ(chooser.SupervisorMode(), enters) << typed;
    EXPECT_EQ(messages.passwordAsked, 1);
  }
}

TEST_F(PackedFolder, Accept) {
  RecordedMessages messages;
  KrxSelection empty({folder_, folder_ / "logs"}, config_, keys_, SupervisorPassword::FromText(""));
  empty.Refresh();
  // Row 0 is asked for, yet the message speaks of missing files: an empty list is reported before
  // the selection is looked at.
  EXPECT_FALSE(empty.Accept(0, messages).has_value());
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.boxes[0].text,
            "No available KRX Setting file found\n\nPlease EXIT this tool and ask ENGINEER for the database");
  EXPECT_EQ(messages.boxes[0].title, "Error");

  fs::copy_file(Fixture("product7.krx"), folder_ / "product7.krx");
  fs::copy_file(Fixture("product7_registration.ini"), config_);
  KrxSelection chooser({folder_, folder_ / "logs"}, config_, keys_, SupervisorPassword::FromText(""));
  chooser.Refresh();
  ASSERT_EQ(chooser.Rows().size(), 1u);
  messages.boxes.clear();
  EXPECT_FALSE(chooser.Accept(std::nullopt, messages).has_value());
  // With one row the valid index is 0, so 1 is just past the end and is treated like no selection
  // at all.
  EXPECT_FALSE(chooser.Accept(1, messages).has_value());
  ASSERT_EQ(messages.boxes.size(), 2u);
  EXPECT_EQ(messages.boxes[1].text, "No SETTING selected, Please choice one");
  EXPECT_EQ(messages.boxes[1].title, "ERROR");
  EXPECT_FALSE(fs::exists(folder_ / "logs" / kSelectKrxLogName));

  // The listing applied the registration check; OK unpacks without it.
  WriteText(config_, "");
  messages.boxes.clear();
  auto chosen = chooser.Accept(0, messages);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_TRUE(messages.boxes.empty());
  EXPECT_EQ(chosen->PN, "PN-KRX-7");
  EXPECT_EQ(chosen->Note, "Line 3");
  EXPECT_EQ(chosen->packedFile, folder_ / "product7.krx");
  EXPECT_EQ(chosen->settingFile, folder_ / kActiveSettingFileName);
  EXPECT_EQ(ReadBytes(chosen->settingFile), ReadBytes(Fixture("product7.ini")));
  // The entry begins with two line breaks and ends without one, so a later entry is set off from
  // it by its own beginning. The file is named without its folder.
  EXPECT_EQ(ReadFile(folder_ / "logs" / kSelectKrxLogName),
            "\r\n\r\n2026-03-09 07:05:04\r\n\t   PN  : PN-KRX-7\r\n\t   Note: Line 3\r\n\t   KRX_File=product7.krx");

  // A file gone since the listing keeps the chooser open, and the active setting file of the
  // earlier choice is not left behind to be loaded instead.
  fs::path active = chosen->settingFile;
  fs::remove(folder_ / "product7.krx");
  EXPECT_FALSE(chooser.Accept(0, messages).has_value());
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.boxes[0].text,
            "### Err: " + active.string() + " cannot be written\n\nThe SETTING was not taken");
  EXPECT_EQ(messages.boxes[0].icon, MessageIcon::Error);
  EXPECT_FALSE(fs::exists(active));
}

TEST_F(PackedFolder, SupervisorConversions) {
  fs::path source = MakeIni("Line.ini", "PN-L", 9000);
  // Only the file name goes to upper case, not the folder. ".INI" becomes ".KRX" wherever it
  // stands in the name, and a name without it gets ".KRX" added at the end.
  EXPECT_EQ(KrxTargetFor(source), folder_ / "LINE.KRX");
  EXPECT_EQ(KrxTargetFor(folder_ / "setting"), folder_ / "SETTING.KRX");
  EXPECT_EQ(KrxTargetFor(folder_ / "a.ini.old"), folder_ / "A.KRX.OLD");

  RecordedMessages messages;
  messages.answerYes = false;
  EXPECT_FALSE(IniToKrx(source, config_, keys_, messages));
  ASSERT_EQ(messages.questions.size(), 1u);
  std::string upper = source.string();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The question shows the whole source path in upper case, the form that the header records, but
  // the target with its folder as written.
  EXPECT_EQ(messages.questions[0].text, "Convert\n\n" + upper + "\n\nto\n\n" + (folder_ / "LINE.KRX").string());
  EXPECT_EQ(messages.questions[0].icon, MessageIcon::Information);
  EXPECT_FALSE(fs::exists(folder_ / "LINE.KRX"));
  // Declining must leave no trace, neither a packed file nor a configuration file created for the
  // registration.
  EXPECT_FALSE(fs::exists(config_));

  messages.answerYes = true;
  ASSERT_TRUE(IniToKrx(source, config_, keys_, messages));
  EXPECT_TRUE(messages.boxes.empty());
  EXPECT_EQ(ReadBytes(folder_ / "LINE.KRX").size(), 9263u);
  EXPECT_EQ(platform::Profile::Open(config_)->Ini().Keys(kKrxDatabaseSection).size(), 1u);

  struct Case {
    const char* name;
    // A function and not a path, so that each source is made when its case runs and not while the
    // table is built.
    std::function<fs::path()> prepare;  // gives the source
    const char* error;
  } cases[] = {
      {"source missing", [&] { return folder_ / "missing.ini"; }, "### Err: Input File Read Error"},
      {"source too long for the length field",
       [&] { return MakeIni("big.ini", "PN-B", kKrxMaxIniBytes + 1); }, "### Err: Input File Read Error"},
      {"target cannot be created",
       [&] {
         // A folder with the name that blocked.ini would be packed to. The source can be read, but
         // the output file cannot be opened.
         fs::create_directory(folder_ / "BLOCKED.KRX");
         return MakeIni("blocked.ini", "PN-X");
       },
       "### Err: Output File Open Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages.boxes.clear();
    EXPECT_FALSE(IniToKrx(c.prepare(), config_, keys_, messages));
    ASSERT_EQ(messages.boxes.size(), 1u);
    EXPECT_EQ(messages.boxes[0].text, c.error);
    EXPECT_EQ(messages.boxes[0].icon, MessageIcon::Error);
  }
  // Failed packings leave no registration.
  EXPECT_EQ(platform::Profile::Open(config_)->Ini().Keys(kKrxDatabaseSection).size(), 1u);

  // KRX to INI needs no registration and asks first.
  fs::copy_file(Fixture("product7.krx"), folder_ / "other.krx");
  messages.answerYes = false;
  EXPECT_FALSE(KrxToIni(folder_ / "other.krx", folder_ / "out.ini", config_, keys_, messages));
  EXPECT_FALSE(fs::exists(folder_ / "out.ini"));
  messages.answerYes = true;
  EXPECT_TRUE(KrxToIni(folder_ / "other.krx", folder_ / "out.ini", config_, keys_, messages));
  EXPECT_EQ(messages.questions.back().icon, MessageIcon::Question);
  EXPECT_EQ(ReadBytes(folder_ / "out.ini"), ReadBytes(Fixture("product7.ini")));
}

// The other tests use the test keys; this one looks at the keys the program itself supplies, and
// checks their form without writing down their value.
TEST(SelectionKeys, TheShippedPackageKeys) {
  PackageKeys shipped = GetPackageKeys();
  ASSERT_EQ(shipped.packageKey.size(), kPackageKeySize);
  EXPECT_EQ(shipped.packageKey.find('\0'), std::string::npos);  // all 62 characters given
  EXPECT_NE(shipped.packageKey, TestKeys().packageKey);
  // Entries must survive the profile reader: no blanks, no double quotes.
  std::string entry = ScrambleDatabaseKey(shipped, 0x12345678, std::string(256, '\0') + "ABC xyz\n\"\\~");
  for (char ch : entry) {
    // Together the checks allow 0x21 to 0x7E without the double quote. Line breaks fall below the
    // lower bound, and the cast makes bytes from 0x80 up fail the upper one whether char is signed
    // or not.
    EXPECT_GT(ch, ' ');
    EXPECT_NE(ch, '"');
    EXPECT_LT(static_cast<unsigned char>(ch), 0x7F);
  }
}

}  // namespace
}  // namespace zql::mptool
