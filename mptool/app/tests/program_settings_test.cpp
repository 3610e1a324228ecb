/*
 * Checks the settings loader by writing INI files into a temporary folder, loading them and
 * comparing single fields or whole encoded records with expected values. The fixture supplies the
 * folder, a fixed random source and a recorder for message boxes and log lines, and LoadTexts
 * gives each case fresh records. Two tests compare complete record images byte by byte, and tables
 * of short fragments vary a few keys at a time. The remaining tests cover missing and damaged
 * files, fields that survive a load, the process-wide records used by several threads, and the
 * build-time values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "settings/setting_file.h"
#include "mptool/app/program_settings.h"
#include "platform/clock.h"
#include "platform/tests/beef_random.h"
#include "platform/tests/test_files.h"
#include "platform/source_tree.h"

namespace zql::mptool {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Boxes and log lines go into separate lists in order of arrival, so a test can demand an exact
// number of either. The lists grow without a lock, so two threads must not report to one object at
// the same time.
class RecordingNotices : public settings::SettingNotices {
 public:
  void ErrorBox(const std::string& text) override { boxes.push_back(text); }
  void LogLine(const std::string& text) override { logLines.push_back(text); }
  std::vector<std::string> boxes;
  std::vector<std::string> logLines;
};

// Handing these values to the loader directly keeps the expectations independent of how the tree
// is configured. The three ids differ in their last digit, so the brand case, which expects
// 0xF0E3, fails if the loader takes one of the other two.
const settings::BuildTimeSettings kBuild{0xF0E1, 0xF0E2, 0xF0E3, "BRANDCO", "BRDISK"};

// A text field: the characters, then zeros to the field's width.
Bytes Text(std::string_view s, size_t width) {
  // The width includes the closing zero: Text("ZQL     ", 9) is eight characters and one zero. A
  // text as long as the width gets no zero, and a longer one is cut by the resize.
  Bytes b(s.begin(), s.end());
  b.resize(width, 0);
  return b;
}

// Repeat({0xFF}, 80), for example, covers offsets 1564 to 1643: the two tables of 40 bytes which
// the full image checks separately at 1564 and 1604.
Bytes Repeat(std::initializer_list<uint8_t> pattern, size_t times) {
  Bytes b;
  for (size_t i = 0; i < times; ++i) b.insert(b.end(), pattern);
  return b;
}

// One group may span several neighbouring fields; the name only serves the failure messages.
// Numbers are written low byte first, as the record holds them: {0xA4, 0x06} is 0x06A4, or 1700.
struct Group {
  const char* name;
  size_t offset;
  Bytes bytes;
};

// The image must hold every group at its offset and zero everywhere else.
template <size_t N>
void ExpectImage(const std::array<uint8_t, N>& image, const std::vector<Group>& groups) {
  std::array<uint8_t, N> expected{};
  std::vector<bool> covered(N, false);
  for (const auto& g : groups) {
    // This check must come before the loop, which would otherwise write past the end of `covered`.
    // A failing ASSERT leaves only this function; the calling test goes on.
    ASSERT_LE(g.offset + g.bytes.size(), N) << g.name;
    for (size_t i = 0; i < g.bytes.size(); ++i) {
      // An overlap is a mistake in the expected table itself: two groups claim the same byte, so
      // one of them has a wrong offset or length.
      EXPECT_FALSE(covered[g.offset + i]) << g.name << " overlaps at " << g.offset + i;
      covered[g.offset + i] = true;
      expected[g.offset + i] = g.bytes[i];
    }
    EXPECT_EQ(Bytes(image.begin() + static_cast<std::ptrdiff_t>(g.offset),
                    image.begin() + static_cast<std::ptrdiff_t>(g.offset + g.bytes.size())),
              g.bytes)
        << g.name << " at " << g.offset;
  }
  // Bytes that no group claims must be zero, so a field that gains a nonzero value needs a group
  // of its own before these tests pass again.
  for (size_t i = 0; i < N; ++i) {
    if (!covered[i]) {
      EXPECT_EQ(image[i], 0) << "byte " << i << " outside every field group";
    }
  }
}

class SettingsLoad : public ::testing::Test {
 protected:
  // The serial number a station without "CurrentSN" starts from comes from the random source.
  void SetUp() override { platform::SetRandom(std::make_shared<testrandom::BeefRandom>()); }
  // The fixed source is installed through a free function and would outlive the fixture, so it is
  // taken away again after each test.
  void TearDown() override { platform::SetRandom(nullptr); }

  // Files land directly in the temporary folder, without their fixture's name. copy_file throws
  // when the target exists, so a fixture has to be copied before a test writes a file of the same
  // name.
  void CopyFixture(const char* name) {
    for (const auto& e : fs::directory_iterator((platform::SourceTreeDir() / ZQL_TEST_DATA_IN_TREE) / "settings" / name)) {
      fs::copy_file(e.path(), folder_ / e.path().filename());
    }
  }
  // Binary mode keeps line ends and byte-order marks exactly as the test spells them. The stream
  // is a temporary that closes at the end of the statement, so the text is in the file before a
  // load reads it. An existing file is replaced.
  void WriteFile(const fs::path& relative, const std::string& text) {
    fs::create_directories((folder_ / relative).parent_path());
    std::ofstream(folder_ / relative, std::ios::binary) << text;
  }
  // The file is created empty and then extended, which fills it with zeros. That suits the CD-ROM
  // images, where only the length matters to the expected values.
  void WriteSizedFile(const fs::path& relative, uint64_t size) {
    WriteFile(relative, "");
    fs::resize_file(folder_ / relative, size);
  }
  // The configuration named by default need not exist: cases with an empty configuration text load
  // without one.
  settings::SettingFiles Files(const char* setting, const char* config = "CFG1.INI") const {
    return {folder_, folder_ / config, folder_ / setting};
  }
  // Loads a setting file text (and a configuration text when given) into fresh records.
  settings::LoadedSettings LoadTexts(const std::string& setting, const std::string& config = {}) {
    // The setting file is rewritten on each call, but the configuration only when a text is given.
    // One written by an earlier call therefore stays in force, which is why the tables that loop
    // over this helper delete it first.
    WriteFile("SET.INI", setting);
    if (!config.empty()) WriteFile("CFG1.INI", config);
    settings::LoadedSettings loaded;
    EXPECT_TRUE(settings::LoadMpSettingFile(Files("SET.INI"), kBuild, loaded, &notices_));
    return loaded;
  }

  // Members are initialised in the order of their declaration, and `folder_` takes its path from
  // `temp_`, so these two lines must keep their order.
  testfiles::TempFolder temp_;
  const fs::path folder_ = temp_.path();
  RecordingNotices notices_;
};

// The listed groups are the loader's nonzero defaults. Read low byte first, the delay is 0x02BC or
// 700, the baud rate 0x2580 or 9600, and the serial number 0xBEEF, which comes from the fixed
// random source because the station carries none.
TEST_F(SettingsLoad, NearlyEmptyFilesGiveTheDefaultImages) {
  CopyFixture("nearly_empty");
  settings::LoadedSettings loaded;
  ASSERT_TRUE(settings::LoadMpSettingFile(Files("setting.ini"), kBuild, loaded, &notices_));
  EXPECT_TRUE(notices_.boxes.empty());

  ExpectImage(loaded.mp.Encode(), {
      {"record size", 0, {0xA4, 0x06}},
      {"computer name and place", 28, {'0', '0', '0', '0', 0, '0', '0', '0', '0', 0}},
      {"string descriptors on", 76, {0x01, 0, 0, 0}},
      {"disks under test, FLASH_OP absent", 85, {0x10, 0x02}},
      {"testing time shown, always one", 112, {0x78, 0, 0, 0, 0x01, 0, 0, 0}},
      {"model support, ROM check", 144, {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0}},
      {"KVTX texts padded", 160, Text("       ", 8)},
      {"KVTX product padded", 170, Text("              ", 15)},
      {"KVTX place padded", 190, Text(" ", 2)},
      {"Version blanks", 280, Text("          ", 11)},
      {"delay before format", 292, {0xBC, 0x02, 0, 0}},
      {"public AES key bits", 736, {0x80, 0, 0, 0}},
      {"secure AES key bits", 748, {0x80, 0, 0, 0}},
      {"serial number", 980, {0xEF, 0xBE, 0, 0, 0x01, 0, 0, 0}},
      {"ACTL", 992, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"baud rate", 1244, {0x80, 0x25, 0, 0}},
      {"copy test size", 1560, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"bad block ranges", 1564, Repeat({0xFF}, 80)},
      {"customer code", 1676, {0x5C}},
  });
  // Group names follow the order of the bytes, which is not the order of the key numbers: the five
  // bytes at offset 50 belong to ID7, ID10, ID11 and ID6.
  ExpectImage(loaded.preFormat.Encode(), {
      {"ID13 ID14", 0, {0x01, 0, 0, 0, 0xFF, 0, 0, 0}},
      {"ID3 ID2 ID1", 24, {0xFF, 0xFF, 0, 0, 0x26}},
      {"ID1", 30, {0x42, 0}},
      {"ID4", 38, {0xFF}},
      {"ID9 ID8", 44, {0x01, 0, 0, 0, 0x26}},
      {"ID7 ID10 ID11 ID6", 50, {0x42, 0, 0x07, 0, 0x04}},
      {"ID22 ID24", 85, {0xD3, 0, 0x01}},
      {"flagsA ID26 flagsB ID32", 88, {0x05, 0xFF, 0x04, 0x0F}},
  });
  // These values are not part of the two encoded images, so they are checked one by one. An ISP
  // block of -1 stands apart from block 0, which is a real number.
  EXPECT_EQ(loaded.values.flash.makerCode, 0);
  EXPECT_EQ(loaded.values.ispBlock, -1);
  EXPECT_TRUE(loaded.values.showPhysicalDiskSize);
  EXPECT_FALSE(loaded.values.checkDeviceSetting);
  EXPECT_FALSE(loaded.values.ispCodePath.has_value());
}

TEST_F(SettingsLoad, EverySectionLandsInItsFieldGroup) {
  CopyFixture("full");
  // The four hex digits in the name are the expected sum of the bytes: 300 bytes of value 1 give
  // 300, or 0x012C. Changing the length without the name would bring up the box for a damaged code
  // file, and this test allows no box.
  WriteFile("ISP_CODE/9930_012C.BIN", std::string(300, '\x01'));  // sums to 0x012C
  WriteSizedFile("CD/image.iso", 1024 * 1024 + 1);                 // 513 units of 2048 bytes
  settings::LoadedSettings loaded;
  ASSERT_TRUE(settings::LoadMpSettingFile(Files("PRODUCT.INI"), kBuild, loaded, &notices_));
  // The streamed text is evaluated only when the check fails, which means that a box exists, so
  // front() is not called on an empty list.
  EXPECT_TRUE(notices_.boxes.empty()) << notices_.boxes.front();

  // The record keeps the code path as text with backslashes, while `ispCodePath`, checked near the
  // end of this test, is a path in the local form. Both name the file written above.
  const std::string isp = folder_.string() + "\\ISP_CODE\\9930_012C.BIN";
  // The CD-ROM size can be traced from the image written above: one byte over 1 MiB starts a 513th
  // unit of 2048 bytes, and 513 units are 2052 sectors of 512 bytes, 0x0804, stored as 04 08. User
  // 0 holds the same password and hint as the secure fields at 428 and 449.
  ExpectImage(loaded.mp.Encode(), {
      {"size VID PID nickname", 0, {0xA4, 0x06, 0x34, 0x12, 0x78, 0x56, 0x00, 0x02}},
      {"boundaries and clip", 8, {0xA0, 0x25, 0x26, 0x00, 0x00, 0x10, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00}},
      {"computer name, place", 28, {'P', 'C', '7', ' ', 0, 'T', 'W', 'T', 'P', 0}},
      {"loop test, FAT32, FW_VERSION", 40, {0x03, 0, 0, 0, 0x01, 0, 0, 0, 0x91}},
      {"vendor name", 49, Text("ZQL     ", 9)},
      {"product name", 58, Text("Flash Disk 2.0 E", 17)},
      {"FEATURE", 80, {0x03}},
      {"DUTs, FLASH_OP", 85, {0x0C, 0x03}},
      {"testing time, always one", 112, {0x3C, 0, 0, 0, 0x01, 0, 0, 0}},
      {"Location", 124, Text("ABCDEFGHIJK", 12)},
      {"log modes, model support, ROM check",
       136, {0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x00, 0, 0, 0, 0x02, 0, 0, 0, 0x00, 0, 0, 0}},
      {"iManufacturer", 160, Text("ZQLTech", 8)},
      {"iProduct", 170, Text("Disk          ", 15)},
      {"KVTX place", 190, Text("T", 2)},
      {"CIS file", 195, Text("cis\\default.bin", 81)},
      {"Version", 280, Text("3.07      ", 11)},
      {"delay", 292, {0xF4, 0x01, 0, 0}},
      {"CD-ROM image", 296, Text("cd\\Image.ISO", 121)},
      {"CD-ROM sectors, secure on", 420, {0x04, 0x08, 0, 0, 0x01, 0, 0, 0}},
      {"secure password", 428, Text("pass word", 21)},
      {"secure hint", 449, Text("hint", 33)},
      {"secure size from Disk2SizeMB", 484, {0x2C, 0x01, 0, 0}},
      {"secure copy folder", 488, Text("secure\\files", 121)},
      {"public copy folder", 609, Text("public\\files", 121)},
      {"AES and write protection",
       732, {0x01, 0, 0, 0, 0x00, 0x01, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0xC0, 0, 0, 0, 0x00, 0, 0, 0}},
      {"user 0", 756, Text("pass word", 21)},
      {"user 0 hint", 777, Text("hint", 33)},
      {"user 1", 810, Text("u1", 21)},
      {"user 1 hint", 831, Text("h1", 33)},
      {"user 2", 864, Text("u2", 21)},
      {"user 3", 918, Text("u3", 21)},
      {"user 3 hint", 939, Text("h3", 33)},
      {"HID, serial number, CHS, ACTL",
       972, {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x34, 0x12, 0, 0, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x03, 0, 0, 0}},
      {"ISP code", 996, Text(isp, 200)},
      {"volume label", 1196, Text("MY DISK", 12)},
      {"secure volume label", 1216, Text("secret area", 20)},
      {"public size, retries, baud, two disks, erase, test, alignment",
       1236, {0xC8, 0, 0, 0, 0x05, 0, 0, 0, 0x00, 0xC2, 0x01, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x0A, 0, 0, 0,
              0x01, 0, 0, 0}},
      {"auto disk sizes", 1264, {0xB6, 0x03, 0, 0, 0x6C, 0x07, 0, 0}},
      {"defect table, summary, copy test", 1344, {0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x0A, 0, 0, 0}},
      {"copy test pattern", 1360, Text("pattern.bin", 200)},
      {"copy test size", 1560, {0x14, 0, 0, 0}},
      {"bad block firsts", 1564, [] {
         // Four entries of four bytes, then 24 bytes for the six unused ones, fill a table of ten.
         // Together with the last blocks below, entry 1 is the range 100 to 200, entry 2 is
         // unused, and entries 3 and 4 are the single blocks 100 and 7.
         Bytes b = {0x64, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x64, 0, 0, 0, 0x07, 0, 0, 0};
         Bytes rest = Repeat({0xFF}, 24);
         b.insert(b.end(), rest.begin(), rest.end());
         return b;
       }()},
      {"bad block lasts", 1604, [] {
         // A single block has the same number in both tables, as 100 and 7 do here. An unused
         // entry is all 0xFF in both, so block 0 can still be marked.
         Bytes b = {0xC8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x64, 0, 0, 0, 0x07, 0, 0, 0};
         Bytes rest = Repeat({0xFF}, 24);
         b.insert(b.end(), rest.begin(), rest.end());
         return b;
       }()},
      {"LED", 1644, {0x01, 0x64}},
      {"fast init, forced flash", 1648, {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x91, 0, 0, 0}},
      {"forced flash id", 1660, {0x98, 0xDA, 0x90, 0x15, 0x76}},
      {"customer code, language", 1676, {0x21, 0x02}},
      {"customer string", 1678, Text("Customer 42", 17)},
  });
  // The group at 56 holds seven numbers of four bytes, FAT32 first and then ID15 to ID20. ID19 is
  // signed: 4A FC FF FF is 0xFFFFFC4A, or -950. The clip value E8 03, which is 1000, stands in
  // both records.
  ExpectImage(loaded.preFormat.Encode(), {
      {"ID0 mode, high power", 8, {0x02, 0x55}},
      {"clip, TEST", 12, {0xE8, 0x03, 0, 0, 0x01, 0, 0, 0}},
      {"ID3 ID2", 24, {0x34, 0x12, 0, 0, 0x28}},
      {"ID1", 30, {0x64, 0}},
      {"ID4 ID5 ID12", 38, {0x06, 0x09, 0xFE, 0xFF}},
      {"ID9 ID8", 44, {0x03, 0, 0, 0, 0x24}},
      {"ID7 ID10 ID11 ID6", 50, {0x46, 0, 0x05, 0x01, 0x02}},
      {"FAT32 ID15..ID20",
       56, {0x01, 0, 0, 0, 0x81, 0, 0, 0, 0xC0, 0, 0, 0, 0x01, 0, 0, 0, 0x07, 0, 0, 0, 0x4A, 0xFC, 0xFF, 0xFF,
            0x05, 0, 0, 0}},
      {"ID21..ID24", 84, {0x01, 0x0C, 0x02, 0x00}},
      {"flagsA ID26 flagsB ID32", 88, {0x2A, 0x10, 0x01, 0x2D}},
  });
  const settings::SettingValues& v = loaded.values;
  EXPECT_EQ(v.flash.makerCode, 0xEC);
  EXPECT_EQ(v.flash.sizePerChipMB, 1024u);
  EXPECT_EQ(v.flash.chipCount, 2u);
  EXPECT_EQ(v.DoNotUseBlock0, 1u);
  EXPECT_EQ(v.ispBlock, 12);
  EXPECT_EQ(v.ispCodePath, folder_ / "ISP_CODE" / "9930_012C.BIN");
  EXPECT_EQ(v.loopCounter, 3u);
  EXPECT_FALSE(v.showPhysicalDiskSize);
  EXPECT_TRUE(v.checkDeviceSetting);
  EXPECT_TRUE(v.checkDeviceSettingLocked);
}

TEST_F(SettingsLoad, SingleKeysAndTheirEdgeCases) {
  // An empty `config` means that the case runs without a configuration file. Each check looks only
  // at the fields its keys concern; other fields keep defaults that the image tests cover.
  struct Case {
    const char* name;
    std::string setting;
    std::string config;
    std::function<void(const settings::LoadedSettings&)> check;
  };
  // The packed bytes need their defaults to be understood. ID27=5 keeps only its two low bits, 5 &
  // 3 = 1, and the absent ID28 contributes its default bit 2, so flagsB is 1 + 4 = 5. With both
  // keys at 0 the byte is 0. ID29=0x100 has a low byte of 0 and so sets no bit in flagsA, which
  // stays at the 0xC3 of ID25.
  const Case cases[] = {
      {"ID15 keeps bit 7 only with low bits 0 to 2",
       "[FEATURE_SETTING]\nID15=0x80\n", "", [](const settings::LoadedSettings& l) { EXPECT_EQ(l.preFormat.ID15, 0x80u); }},
      {"ID15 0x83 is taken whole", "[FEATURE_SETTING]\nID15=0x83\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.preFormat.ID15, 0x83u); }},
      {"ID15 0x101 gives 1", "[FEATURE_SETTING]\nID15=0x101\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.preFormat.ID15, 1u); }},
      {"ID15 0x182 gives 0x82", "[FEATURE_SETTING]\nID15=0x182\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.preFormat.ID15, 0x82u); }},
      {"ID19 negative", "[FEATURE_SETTING]\nID19=-1900\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.preFormat.ID19, -1900); }},
      {"ID27 5 gives bits 0-1 = 1", "[FEATURE_SETTING]\nID27=5\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.preFormat.flagsB, 0x05); }},
      {"ID27 0 and ID28 0 leave flagsB 0", "[FEATURE_SETTING]\nID27=0\nID28=0\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.preFormat.flagsB, 0x00); }},
      {"ID25 high bits stay, ID29 bit from its low byte", "[FEATURE_SETTING]\nID25=0xC3\nID29=0x100\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.preFormat.flagsA, 0xC3); }},
      {"DUTs of the station override TEST_DEVICE_NUMBER", "[OEM]\nTEST_DEVICE_NUMBER=8\n", "[OPERATOR]\nDUTs=4\n",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.mp.disksUnderTest, 4); }},
      {"without DUTs the station's default 16 wins too", "[OEM]\nTEST_DEVICE_NUMBER=8\n", "[OPERATOR]\n",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.mp.disksUnderTest, 16); }},
      {"Version empty gives ten blanks", "[OEM]\nVersion=\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.mp.Version, "          "); }},
      {"Version longer than ten is cut", "[OEM]\nVersion=12345678901\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.mp.Version, "1234567890"); }},
      {"VENDOR_NAME absent stays empty", "[OEM]\nPRODUCT_NAME=\"P\"\n", "",
       [](const settings::LoadedSettings& l) {
         // An absent key and an empty one differ: without VENDOR_NAME the field stays empty, while
         // empty quotes give eight blanks in a case below. A product name that is present is
         // padded to 16 characters, here "P" and 15 blanks.
         EXPECT_EQ(l.mp.VENDOR_NAME, "");
         EXPECT_EQ(l.mp.PRODUCT_NAME, "P               ");
       }},
      {"VENDOR_NAME short is padded", "[OEM]\nVENDOR_NAME=USB\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.mp.VENDOR_NAME, "USB     "); }},
      {"VENDOR_NAME empty quotes are eight blanks", "[OEM]\nVENDOR_NAME=\"\"\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.mp.VENDOR_NAME, "        "); }},
      {"VENDOR_NAME long is cut to 8", "[OEM]\nVENDOR_NAME=\"LONG VENDOR\"\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.mp.VENDOR_NAME, "LONG VEN"); }},
      {"brand FLASH_OP replaces vendor, product and VID",
       "[OEM]\nVID=0x1111\nVENDOR_NAME=A\nPRODUCT_NAME=B\n[FEATURE_SETTING]\nFLASH_OP=\"TSB90nm\"\n", "",
       [](const settings::LoadedSettings& l) {
         // The brand values win over keys that stand in the same file: 0x1111, "A" and "B" all
         // give way. The build's strings are padded like any other, to 8 and 16 characters.
         EXPECT_EQ(l.mp.flashOpCode, 5);
         EXPECT_EQ(l.mp.VID, 0xF0E3);
         EXPECT_EQ(l.mp.VENDOR_NAME, "BRANDCO ");
         EXPECT_EQ(l.mp.PRODUCT_NAME, "BRDISK          ");
       }},
      {"FEATURE of 5 or more is 0", "[FEATURE_SETTING]\nFEATURE=5\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.mp.FEATURE, 0); }},
      {"FEATURE negative is 0", "[FEATURE_SETTING]\nFEATURE=-1\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.mp.FEATURE, 0); }},
      {"FAT32 and CONFIGURE_ONLY only on 1", "[OEM]\nFAT32=2\nCONFIGURE_ONLY=1\n", "",
       [](const settings::LoadedSettings& l) {
         // The value 2 does not count as on. FAT32 is held in both records, so both are checked; a
         // load that changed only one would leave them contradicting each other.
         EXPECT_EQ(l.mp.FAT32, 0u);
         EXPECT_EQ(l.preFormat.FAT32, 0u);
         EXPECT_EQ(l.mp.CONFIGURE_ONLY, 1u);
       }},
      {"CHECK_SETTING_ONLY second field alone locks the box", "[OEM]\nCHECK_SETTING_ONLY=0,1\n", "",
       [](const settings::LoadedSettings& l) {
         EXPECT_FALSE(l.values.checkDeviceSetting);
         EXPECT_TRUE(l.values.checkDeviceSettingLocked);
       }},
      {"HIGH_POWER_ENABLE absent", "[OEM]\nVID=1\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.preFormat.highPower, 0); }},
      {"FLASH text", "[FEATURE_SETTING]\nFLASH=toshiba 8G*2\n", "",
       [](const settings::LoadedSettings& l) {
         // The size in the text counts bits: 8G is 8192 megabits, which makes 1024 megabytes per
         // chip. The number after the star is the chip count and is not multiplied into that size.
         // The maker's name is accepted in lower case.
         EXPECT_EQ(l.values.flash.makerCode, 0x98);
         EXPECT_EQ(l.values.flash.sizePerChipMB, 1024u);
         EXPECT_EQ(l.values.flash.chipCount, 2u);
       }},
      {"ID0 text 02 gives mode 1", "[FEATURE_SETTING]\nID0=\"02\"\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.preFormat.ID0Mode, 1); }},
      {"SecureEnable 0 forces the secure values",
       "[OEM]\nPreCopyFolder=pre\n[SECURE]\nSecureEnable=0\nSecureAESEnable=1\nSecurePassword=pw\n"
       "SecurePartitionSizeMB=64\nSetMaxRetryCount=5\nUart_BaudRate=115200\nPublicCopyFolder=pub\n", "",
       [](const settings::LoadedSettings& l) {
         // The fragment gives each switched-off key a value other than the expected one, so a key
         // that still got through would show: 5 retries become 0, 115200 baud becomes 9600 and
         // "pub" yields to "pre". PublicAESKey is not in the fragment, and 128 is its default.
         EXPECT_EQ(l.mp.SecureAESEnable, 0u);
         EXPECT_EQ(l.mp.SecurePassword, "");
         EXPECT_EQ(l.mp.SecurePartitionSizeMB, 0u);
         EXPECT_EQ(l.mp.SetMaxRetryCount, 0u);
         EXPECT_EQ(l.mp.Uart_BaudRate, 9600u);
         EXPECT_EQ(l.mp.PublicAESKey, 128u);
         EXPECT_EQ(l.mp.PublicCopyFolder, "pre");
       }},
      {"SecureEnable on keeps PreCopyFolder when PublicCopyFolder is empty",
       "[OEM]\nPreCopyFolder=pre\n[SECURE]\nSecureEnable=1\n", "",
       [](const settings::LoadedSettings& l) {
         // Only SecureEnable is given in this section, so the 1 and the 3 are the defaults that
         // hold while the secure part is on. With it off, the previous case expects 0 for both.
         EXPECT_EQ(l.mp.PublicCopyFolder, "pre");
         EXPECT_EQ(l.mp.SecureAESEnable, 1u);
         EXPECT_EQ(l.mp.SetMaxRetryCount, 3u);
       }},
      {"two disks off keeps the secure sizes",
       "[SECURE]\nSecureEnable=1\nSecurePartitionSizeMB=64\nPublicPartitionSizeMB=32\n[TWO_DISKS]\nDisk1SizeMB=1\n",
       "", [](const settings::LoadedSettings& l) {
         // Disk1SizeMB alone does not switch the two-disk mode on, so its 1 must not reach the
         // public size. In the full fixture, where the mode is on, the secure size comes from
         // Disk2SizeMB instead.
         EXPECT_EQ(l.mp.SecurePartitionSizeMB, 64u);
         EXPECT_EQ(l.mp.PublicPartitionSizeMB, 32u);
       }},
      {"serial number of the station when the setting has no format",
       "[OEM]\nSN_INC=5\n", "[OPERATOR]\nSN_Format=2\nSN=77\n",
       [](const settings::LoadedSettings& l) {
         // The setting file has no SN_Format, so format and number come from the station, yet the
         // setting's own step of 5 remains in force.
         EXPECT_EQ(l.mp.SN_Format, 2u);
         EXPECT_EQ(l.mp.SN, 77u);
         EXPECT_EQ(l.mp.SN_INC, 5u);
       }},
      {"a carried CurrentSN goes on past the station's seed SN",
       "[OEM]\nSN_INC=5\n", "[OPERATOR]\nCurrentSN=10\nSN_Format=2\nSN=77\n",
       [](const settings::LoadedSettings& l) {
         // SN is only the starting point; CurrentSN is where the station has got to, so 10 wins
         // over 77. Starting from the seed again at each load would hand out the same serials
         // twice.
         EXPECT_EQ(l.mp.SN_Format, 2u);
         EXPECT_EQ(l.mp.SN, 10u);
       }},
      {"station SN defaults to CurrentSN", "[OEM]\n", "[OPERATOR]\nCurrentSN=10\nSN_INC=3\n",
       [](const settings::LoadedSettings& l) {
         // The customer code is in neither text: 92 is 0x5C, the default that the first image
         // shows at offset 1676.
         EXPECT_EQ(l.mp.SN, 10u);
         EXPECT_EQ(l.mp.SN_INC, 3u);
         EXPECT_EQ(l.mp.SN_CustomerCode, 92);
       }},
      {"MarkBad with a blank before the tilde is one block", "[Block Manager]\nMarkBad2=100 ~ 200\n", "",
       [](const settings::LoadedSettings& l) {
         // The array counts from 0, so MarkBad2 is entry 1. The number ends at the blank and the
         // range is not seen, which leaves the last block equal to the first, 100, and not 200.
         EXPECT_EQ(l.mp.markBadFirst[1], 100u);
         EXPECT_EQ(l.mp.markBadLast[1], 100u);
       }},
      {"ForceFlashID reads at most ten pairs",
       "[FLASH]\nForceFlashID=0102030405060708090A0B0C\n", "", [](const settings::LoadedSettings& l) {
         // The text holds twelve pairs; 0B and 0C find no place in the array of ten and are
         // dropped.
         EXPECT_EQ(l.mp.forceFlashIdSet, 1u);
         EXPECT_EQ(l.mp.ForceFlashID,
                   (std::array<uint8_t, 10>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}));
       }},
      {"CDROM_Size 0 without an image", "[CDROM]\nCDROM_Size=0\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.mp.cdromSectors, 0u); }},
      {"CDROM_Size raises a smaller image", "[CDROM]\nCDROM_ISO=one.iso\nCDROM_Size=8\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.mp.cdromSectors, 16384u); }},
      {"an image with a drive letter is not opened", "[CDROM]\nCDROM_ISO=C:\\one.iso\n", "",
       [](const settings::LoadedSettings& l) { EXPECT_EQ(l.mp.cdromSectors, 0u); }},
      {"a code file not named 9930_ is not checked", "[ISP]\nCODE=isp_code\\a.bin\nBlock=7\n", "",
       [](const settings::LoadedSettings& l) {
         // This code file does not exist, yet its path is returned and no box appears: the check
         // after the loop accepts only boxes about the [OEM] section.
         EXPECT_EQ(l.mp.ispCode, "isp_code\\a.bin");
         EXPECT_EQ(l.values.ispBlock, 7);
         ASSERT_TRUE(l.values.ispCodePath.has_value());
         EXPECT_EQ(l.values.ispCodePath->filename(), "a.bin");
       }},
  };
  // One MiB is 2048 sectors of 512 bytes. CDROM_Size=8 asks for 8 MiB, or 16384 sectors, so the
  // larger size wins. The case with a drive letter must give 0 although this file lies in the
  // folder.
  WriteSizedFile("ONE.ISO", 1024 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A configuration left by the previous case would change this one, for instance by its DUTs or
    // serial number. Removing a file that does not exist is no error.
    fs::remove(folder_ / "CFG1.INI");
    c.check(LoadTexts(c.setting, c.config));
  }
  // Most fragments carry no product keys, which is reported; nothing else is.
  for (const std::string& box : notices_.boxes) EXPECT_NE(box.find("[OEM] section"), std::string::npos) << box;
}

// A failed load does not leave every field alone. VID keeps its value, but the disk count goes
// from 3 to 16 and the copy folder is emptied, so a caller cannot count on getting its old records
// back. The last call shows that an empty setting path fails in the same way and that null is
// accepted for the notices.
TEST_F(SettingsLoad, AMissingSettingFileIsReportedAndLeavesTheRecords) {
  settings::LoadedSettings loaded;
  loaded.mp.VID = 0x1234;
  loaded.mp.disksUnderTest = 3;
  loaded.mp.PublicCopyFolder = "old";
  EXPECT_FALSE(settings::LoadMpSettingFile(Files("absent.ini"), kBuild, loaded, &notices_));
  ASSERT_EQ(notices_.boxes.size(), 1u);
  EXPECT_EQ(notices_.boxes[0], "INI file [" + (folder_ / "absent.ini").string() + "] is missing");
  EXPECT_EQ(loaded.mp.VID, 0x1234);
  EXPECT_EQ(loaded.mp.disksUnderTest, 16);
  EXPECT_EQ(loaded.mp.PublicCopyFolder, "");
  EXPECT_FALSE(settings::LoadMpSettingFile({folder_, folder_ / "CFG1.INI", {}}, kBuild, loaded, nullptr));
}

// Editors that save as UTF-8 put a byte-order mark in front of "[OEM]"; both readers of the
// setting file and the configuration's reader must still see that section.
TEST_F(SettingsLoad, AByteOrderMarkDoesNotHideTheFirstSection) {
  const std::string bom = "\xEF\xBB\xBF";
  settings::LoadedSettings loaded = LoadTexts(bom + "[OEM]\r\nVID=0x1234\r\nPID=0x5678\r\nVENDOR_NAME=ACME\r\n"
                                          "PRODUCT_NAME=\"FLASH DISK\"\r\nSTRING_DESC_ENABLE=0\r\n",
                                    bom + "[OPERATOR]\r\nDUTs=4\r\n");
  // The expected values differ from the defaults, so a section that went unseen would show:
  // without its first section the setting file would give STRING_DESC_ENABLE 1, and the
  // configuration 16 disks.
  EXPECT_EQ(loaded.mp.VID, 0x1234);
  EXPECT_EQ(loaded.mp.PID, 0x5678);
  EXPECT_EQ(loaded.mp.VENDOR_NAME, "ACME    ");
  EXPECT_EQ(loaded.mp.PRODUCT_NAME, "FLASH DISK      ");
  EXPECT_EQ(loaded.mp.STRING_DESC_ENABLE, 0u);  // through the profile view
  EXPECT_EQ(loaded.mp.disksUnderTest, 4);        // the configuration's first section
  EXPECT_TRUE(notices_.boxes.empty());
}

TEST_F(SettingsLoad, ASettingFileServesARunOnlyWithKeysInOem) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nullopt: no file
    settings::SettingFileVerdict verdict;
    std::string message;
  };
  // Only a key counts, not a comment, and the search ends at the next section: Block=3 under [ISP]
  // does not make the empty [OEM] usable. An empty file gives the same verdict as one whose
  // sections do not include [OEM].
  const Case cases[] = {
      {"product keys", "[OEM]\r\nVID=0x1234\r\n", settings::SettingFileVerdict::Usable, ""},
      {"behind a byte-order mark", "\xEF\xBB\xBF[OEM]\r\nPN=P1\r\n", settings::SettingFileVerdict::Usable, ""},
      {"lower-case section", "[oem]\nPN=P1\n", settings::SettingFileVerdict::Usable, ""},
      {"no [OEM]", "[FEATURE_SETTING]\r\nFEATURE=1\r\n", settings::SettingFileVerdict::NoOemSection,
       "### Err: INI file [X\\SET.INI] has no [OEM] section ###"},
      {"empty file", "", settings::SettingFileVerdict::NoOemSection, "### Err: INI file [X\\SET.INI] has no [OEM] section ###"},
      {"[OEM] with a comment only", "[OEM]\r\n; later\r\n[ISP]\r\nBlock=3\r\n", settings::SettingFileVerdict::EmptyOemSection,
       "### Err: INI file [X\\SET.INI] has an empty [OEM] section ###"},
      {"no file", std::nullopt, settings::SettingFileVerdict::CannotOpen, "INI file [X\\SET.INI] is missing"},
  };
  for (const Case& c : cases) {
    // The file of the previous case has to go first, or the case without a text would judge that
    // one instead of a missing file.
    fs::remove(folder_ / "SET.INI");
    if (c.text) WriteFile("SET.INI", *c.text);
    const settings::SettingFileVerdict verdict = settings::JudgeSettingFile(folder_ / "set.ini");  // any case of the name
    EXPECT_EQ(verdict, c.verdict) << c.what;
    // The message uses the name passed in, not the path that was judged, so the expected texts do
    // not depend on the temporary folder.
    EXPECT_EQ(settings::SettingFileVerdictText(verdict, "X\\SET.INI"), c.message) << c.what;
  }
}

TEST_F(SettingsLoad, ASettingFileWithoutProductKeysIsReportedWhenLoaded) {
  // The faults that JudgeSettingFile names appear here as one box each, but they do not stop the
  // load: LoadTexts expects it to succeed all the same.
  const std::pair<const char*, const char*> cases[] = {
      {"[FEATURE_SETTING]\r\nID13=1\r\n", "has no [OEM] section"},
      {"[OEM]\r\n; later\r\n[FEATURE_SETTING]\r\nID13=1\r\n", "has an empty [OEM] section"},
  };
  for (const auto& [text, why] : cases) {
    notices_.boxes.clear();
    LoadTexts(text);
    ASSERT_EQ(notices_.boxes.size(), 1u) << text;
    EXPECT_NE(notices_.boxes[0].find(why), std::string::npos) << notices_.boxes[0];
  }
  notices_.boxes.clear();
  LoadTexts("\xEF\xBB\xBF[OEM]\r\nVID=0x1234\r\n");
  EXPECT_TRUE(notices_.boxes.empty()) << "a byte-order mark hides no section";
}

TEST_F(SettingsLoad, ADamagedCodeFileIsReportedOnceAndLoadingGoesOn) {
  // Sixteen bytes of value 1 sum to 0x0010, which does not match the FFFF in the name. The second
  // name in the loop has no file at all, and both must give the same single box.
  WriteFile("ISP_CODE/9930_FFFF.BIN", std::string(16, '\x01'));
  for (const char* name : {"9930_FFFF.BIN", "9930_ABSENT.BIN"}) {
    notices_.boxes.clear();
    // A bare file name is looked for in the ISP_CODE folder, as the full path in the record shows.
    // VID=5 proves that the rest of the file is still read after the code file is refused.
    settings::LoadedSettings loaded = LoadTexts(std::string("[ISP]\nCODE=") + name + "\n[OEM]\nVID=5\n");
    EXPECT_EQ(loaded.mp.VID, 5);
    const std::string path = folder_.string() + "\\ISP_CODE\\" + name;
    EXPECT_EQ(loaded.mp.ispCode, path);
    ASSERT_EQ(notices_.boxes.size(), 1u) << name;
    EXPECT_EQ(notices_.boxes[0], "### Err: ISP code [" + path + "] is crashed ###");
  }
}

TEST_F(SettingsLoad, EngineFieldsOutliveALoad) {
  settings::LoadedSettings loaded;
  // The first three fields belong to the engine and have no key in this file, so a load must carry
  // them over. ID13 shows that the load took place: it goes from 9 to the 0 in the file, which is
  // also not its default of 1.
  loaded.preFormat.sysbootTiming = 0x21;
  loaded.preFormat.formatStarted = 1;
  loaded.preFormat.clusterOffset = 0x80;
  loaded.preFormat.ID13 = 9;
  WriteFile("SET.INI", "[FEATURE_SETTING]\nID13=0\n");
  ASSERT_TRUE(settings::LoadMpSettingFile(Files("SET.INI"), kBuild, loaded, nullptr));
  EXPECT_EQ(loaded.preFormat.sysbootTiming, 0x21);
  EXPECT_EQ(loaded.preFormat.formatStarted, 1u);
  EXPECT_EQ(loaded.preFormat.clusterOffset, 0x80);
  EXPECT_EQ(loaded.preFormat.ID13, 0u);
}

// A number outside its key's range is read as the key's default, with a line in the log, never
// cut to its field (which the program would then write back as another number). The random
// start of a counted serial format lies among the numbers its format prints.
TEST_F(SettingsLoad, OutOfRangeNumbersAreReadAsTheirDefaultWithALogLine) {
  // The fixed source yields 0xBEEF, or 48879. Formats 1 and 4 have four decimal digits, so their
  // start is 48879 % 10000 = 8879; the four hex digits of format 2 hold the number whole.
  constexpr uint32_t kRandom = testrandom::kBeefSerial;
  struct Case {
    const char* what;
    std::string oem;  // [OEM] keys of the setting file besides its product
    std::string config;
    uint8_t duts;
    uint32_t sn;
    uint32_t snInc;
    std::string logged;  // the log line, empty for none
  };
  // A bad number takes the default and not the nearest limit: DUTs=0 gives 16, not 1. Cutting to
  // the field would look valid, since 4294967296 would become serial 0 and a step of -1 would
  // become 65535. A serial beyond its format is treated differently: 123456 is reduced to 123456 %
  // 10000 = 3456, so the station's count is not replaced by a random one. SN_INC=0 is in range and
  // gives no log line.
  const Case cases[] = {
      {"DUTs negative", "", "[OPERATOR]\nDUTs=-3\n", 16, kRandom, 1,
       "[OPERATOR] DUTs=-3 is out of range (1 to 16): read as 16"},
      {"DUTs too long for any field", "", "[OPERATOR]\nDUTs=99999999999\n", 16, kRandom, 1,
       "[OPERATOR] DUTs=99999999999 is out of range (1 to 16): read as 16"},
      {"DUTs above the sockets", "", "[OPERATOR]\nDUTs=17\n", 16, kRandom, 1,
       "[OPERATOR] DUTs=17 is out of range (1 to 16): read as 16"},
      {"DUTs 0", "", "[OPERATOR]\nDUTs=0\n", 16, kRandom, 1,
       "[OPERATOR] DUTs=0 is out of range (1 to 16): read as 16"},
      {"DUTs in range", "", "[OPERATOR]\nDUTs=8\n", 8, kRandom, 1, ""},
      {"CurrentSN negative", "", "[OPERATOR]\nCurrentSN=-5\n", 16, kRandom, 1,
       "[OPERATOR] CurrentSN=-5 is out of range (0 to 4294967295): read as a random number"},
      {"CurrentSN past 32 bits", "", "[OPERATOR]\nCurrentSN=4294967296\n", 16, kRandom, 1,
       "[OPERATOR] CurrentSN=4294967296 is out of range (0 to 4294967295): read as a random number"},
      {"CurrentSN at 32 bits, time-based serials", "", "[OPERATOR]\nCurrentSN=4294967295\n", 16,
       4294967295u, 1, ""},
      {"station SN negative", "", "[OPERATOR]\nSN=-1\n", 16, kRandom, 1,
       "[OPERATOR] SN=-1 is out of range (0 to 4294967295): read as a random number"},
      {"station SN_INC negative counts on upwards", "", "[OPERATOR]\nCurrentSN=10\nSN_INC=-1\n", 16, 10, 1,
       "[OPERATOR] SN_INC=-1 is out of range (0 to 65535): read as 1"},
      {"setting SN_INC negative", "SN_Format=1\nSN_INC=-1\n", "[OPERATOR]\nCurrentSN=10\n", 16, 10, 1,
       "[OEM] SN_INC=-1 is out of range (0 to 65535): read as 1"},
      {"SN_INC 0 stops the counter", "SN_Format=1\nSN_INC=0\n", "[OPERATOR]\nCurrentSN=10\n", 16, 10, 0, ""},
      {"format 4 without CurrentSN starts among its four digits", "SN_Format=4\n", "", 16, kRandom % 10000, 1,
       ""},
      {"format 1 without CurrentSN likewise", "SN_Format=1\n", "", 16, kRandom % 10000, 1, ""},
      {"format 2 keeps a random start of four hex digits", "SN_Format=2\n", "", 16, kRandom, 1, ""},
      {"format 4 with CurrentSN past its digits", "SN_Format=4\n", "[OPERATOR]\nCurrentSN=123456\n", 16,
       3456, 1, "Serial number 123456 lies beyond the 10000 numbers of serial format 4: read as 3456"},
      {"format 4 at its last number", "SN_Format=4\n", "[OPERATOR]\nCurrentSN=9999\n", 16, 9999, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folder_ / "CFG1.INI");
    // Each case starts with empty lists, because the log is compared as a whole: one unexpected
    // line fails the case just as a missing one does.
    notices_ = RecordingNotices{};
    const settings::LoadedSettings l = LoadTexts("[OEM]\nVID=0x1234\n" + c.oem, c.config);
    EXPECT_EQ(l.mp.disksUnderTest, c.duts);
    EXPECT_EQ(l.mp.SN, c.sn);
    EXPECT_EQ(l.mp.SN_INC, c.snInc);
    EXPECT_EQ(notices_.logLines, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    EXPECT_TRUE(notices_.boxes.empty());
  }
}

TEST_F(SettingsLoad, TheProcessWideRecordsServeEnginesOnManyThreads) {
  WriteFile("SET.INI", "[OEM]\nVID=0x0A0B\n[FEATURE_SETTING]\nID14=3\n");
  auto notices = std::make_shared<RecordingNotices>();
  // The recorder and the file names must be in place before the load, which takes no arguments and
  // uses what was set for the process.
  SetSettingNotices(notices);
  SetSettingFiles(Files("SET.INI"));
  ASSERT_TRUE(LoadMpSettingFile());
  EXPECT_EQ(Settings().VID, 0x0A0B);
  EXPECT_EQ(CopyPreFormatOptions().ID14, 3u);

  std::vector<std::thread> engines;
  for (int port = 0; port < 8; ++port) {
    engines.emplace_back([port] {
      for (int run = 0; run < 50; ++run) {
        // Each thread changes a copy of its own and hands back only the engine's fields, while the
        // others read the settings. VID must read the same throughout.
        settings::PreFormatOptions own = CopyPreFormatOptions();
        EXPECT_EQ(Settings().VID, 0x0A0B);
        own.formatStarted = 1;
        own.clusterOffset = static_cast<uint16_t>(port);
        StoreEngineFields(own);
      }
    });
  }
  for (auto& t : engines) t.join();
  settings::PreFormatOptions after = CopyPreFormatOptions();
  // Any thread may be the last to store, so only the range of port numbers, 0 to 7, can be
  // expected. ID14 is still 3 because storing the engine's fields does not touch values from the
  // setting file.
  EXPECT_EQ(after.formatStarted, 1u);
  EXPECT_LT(after.clusterOffset, 8);
  EXPECT_EQ(after.ID14, 3u);

  // The direct call in an earlier test changes some fields of the records it is given even when it
  // fails. Here VID survives a failed load, so running ports keep usable settings.
  SetSettingFiles(Files("absent.ini"));
  EXPECT_FALSE(LoadMpSettingFile());
  EXPECT_EQ(notices->boxes.size(), 1u);
  EXPECT_EQ(Settings().VID, 0x0A0B);  // a failed load leaves the last settings
  // The recorder belongs to this test, so it is withdrawn before later tests can report to it.
  SetSettingNotices(nullptr);
}

// The limits of 8 and 16 characters are the widths to which the loader pads vendor and product
// names. In the second half an absent id reads as 0, the value the tree's own ids must not have,
// and the brand of 14 characters is cut to its first eight, "TOO LONG".
TEST(BuildTimeSettings, TheTreesValuesHaveTheirForm) {
  settings::BuildTimeSettings b = settings::GetBuildTimeSettings();
  EXPECT_NE(b.MakerVendorId, 0);
  EXPECT_NE(b.CustomerVendorId, 0);
  EXPECT_NE(b.BrandVendorId, 0);
  EXPECT_FALSE(b.BrandVendorString.empty());
  EXPECT_LE(b.BrandVendorString.size(), 8u);
  EXPECT_FALSE(b.BrandProductWord.empty());
  EXPECT_LE(b.BrandProductWord.size(), 16u);

  auto other = settings::ReadBuildTimeSettings(platform::BuildValues(platform::IniFile::Parse(
      "[Production]\nMakerVendorId=0x1234\nBrandVendorString=\"TOO LONG BRAND\"\nBrandProductWord=W\n")));
  EXPECT_EQ(other.MakerVendorId, 0x1234);
  EXPECT_EQ(other.CustomerVendorId, 0);
  EXPECT_EQ(other.BrandVendorString, "TOO LONG");
  EXPECT_EQ(other.BrandProductWord, "W");
}

}  // namespace
}  // namespace zql::mptool
