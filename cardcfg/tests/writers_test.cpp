// The editor's two files byte by byte for every line its forms can write, each read back through
// the production program's loader, configuration reader and setting list into what the form
// showed; the values and paths it refuses, and the saving.
#include "cardcfg/writers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>

#include "mptool/config_file.h"
#include "mptool/models/ini_selection.h"
#include "mptool/supervisor_password.h"
#include "platform/clock.h"
#include "platform/tests/beef_random.h"
#include "platform/tests/test_files.h"
#include "settings/setting_file.h"

namespace zql::cardcfg {
namespace {

namespace fs = std::filesystem;

// A station without a carried serial starts from the random source.
constexpr uint32_t kRandomSerial = testrandom::kBeefSerial;

// The checks on VID, PID and the two names expect none of these values, so a load that took the
// build's value instead of the file's would fail there.
const settings::BuildTimeSettings kBuild{0xF0E1, 0xF0E2, 0xF0E3, "BRANDCO", "BRDISK"};

// The lines of a file, each ended by CR LF as the tools write them.
std::string Crlf(std::initializer_list<const char*> lines) {
  // An empty string closing the list gives a blank line at the end: {"a", ""} becomes "a", CR LF,
  // CR LF.
  std::string out;
  for (const char* line : lines) out += std::string(line) + "\r\n";
  return out;
}

std::string ReadFile(const fs::path& p) {
  // Binary mode keeps each CR LF as it is stored, which a comparison byte by byte needs. A file
  // that cannot be opened gives an empty string, not an error.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One folder plays both the editor's save folder and the production program's folder, so relative
// paths the writers produce are resolved by the loader from the same place.
class Writers : public ::testing::Test {
 protected:
  // The random source is fixed so that a serial drawn by the loader can be compared with
  // kRandomSerial.
  void SetUp() override { platform::SetRandom(std::make_shared<testrandom::BeefRandom>()); }
  // GoogleTest calls this after a failed assertion too, so the fixed source does not stay
  // installed beyond its test.
  void TearDown() override { platform::SetRandom(nullptr); }
  void Write(const fs::path& relative, std::string_view text) {
    // The parent folders are made first, because an output stream creates a file but not the
    // folders above it.
    fs::create_directories((folder_ / relative).parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // loader may read the file at once. An existing file is emptied first.
    std::ofstream(folder_ / relative, std::ios::binary) << text;
  }
  // Both files as the production program loads them from its folder.
  settings::LoadedSettings Load(const std::string& config, const std::string& setting) {
    // Both names are the same for every case, so each load replaces the files of the case before
    // it and no line carries over.
    Write(kMainConfigFileName, config);
    Write("PRODUCT.ini", setting);
    settings::LoadedSettings loaded;
    // An ASSERT macro cannot be used here, since it returns without a value and this method
    // returns the settings. After a failure the caller still gets what was filled in so far.
    EXPECT_TRUE(settings::LoadMpSettingFile({folder_, folder_ / kMainConfigFileName, folder_ / "PRODUCT.ini"},
                                            kBuild, loaded, nullptr));
    return loaded;
  }

  testfiles::TempFolder temp_;
  // Members are initialized in the order they are declared, so temp_ has to stay above folder_.
  const fs::path folder_ = temp_.path();
};

// No SN line appears because Check_SN starts cleared. The blank after SOUND_ENABLE=1 belongs to
// the expected bytes. The case of a box cleared again and the saving test compare with this text
// as well.
const std::string kDefaultConfig =
    Crlf({"[INI]", "Setting_Mode=6", "[ARCHAISM]", "RegCleanCycle=1000", "[OPERATOR]", "T1/T2 Function=1",
          "SOUND_ENABLE=1 ", "ShowPhysicalDiskSize=0", "Language=0", ""});

// Each case fills a new form, compares the written text exactly, and then loads that same text, so
// both the spelling of a line and its meaning to the production program are pinned.
TEST_F(Writers, ConfigurationFormsGiveTheirFilesAndLoadBack) {
  // The check gets two results because the configuration has two readers: the station's own
  // options come from ReadStationConfig, the serial and display values from the setting loader.
  struct Case {
    const char* name;
    std::function<void(MainConfigForm&)> fill;
    std::string expected;
    std::function<void(const mptool::StationConfig&, const settings::LoadedSettings&)> check;
  } cases[] = {
      {"the form as it starts", [](MainConfigForm&) {}, kDefaultConfig,
       [](const mptool::StationConfig& c, const settings::LoadedSettings& l) {
         EXPECT_EQ(c.Setting_Mode, 6);
         EXPECT_FALSE(c.EnableMouseSelect);
         EXPECT_EQ(c.RegCleanCycle, 1000);
         EXPECT_TRUE(c.SOUND_ENABLE);
         EXPECT_FALSE(l.values.showPhysicalDiskSize);
         EXPECT_EQ(l.mp.Language, 0);
         // Without SN lines the loader is expected to use format 0, to draw the start from the
         // random source without reducing it, and to count by 1.
         EXPECT_EQ(l.mp.SN_Format, 0u);
         EXPECT_EQ(l.mp.SN, kRandomSerial);
         EXPECT_EQ(l.mp.SN_INC, 1u);
       }},
      {"every other option, random serials",
       [](MainConfigForm& f) {
         // These four options have no event member, so the case sets the fields directly, as
         // nothing else on the form depends on them.
         f.Check1.checked = false;
         f.Check2.checked = true;
         f.capacity = CapacityShown::Logical;
         f.language = ProductionLanguage::TraditionalChinese;
         f.ClickCheckSn(true);
         // Random leaves the three texts enabled with their starting values, yet the expected file
         // has SN_Format=0 and neither SN nor SN_INC. The option decides which lines are written,
         // not the enabled state of the texts.
         f.SelectSerialOption(SerialOption::Random);
       },
       Crlf({"[INI]", "Setting_Mode=6", "EnableMouseSelect=1", "[ARCHAISM]", "RegCleanCycle=1000", "[OPERATOR]",
             "T1/T2 Function=1", "SOUND_ENABLE=0 ", "ShowPhysicalDiskSize=1", "Language=2", "SN_Format=0", ""}),
       [](const mptool::StationConfig& c, const settings::LoadedSettings& l) {
         EXPECT_TRUE(c.EnableMouseSelect);
         EXPECT_FALSE(c.SOUND_ENABLE);  // "0 " read with its blank trimmed
         EXPECT_TRUE(l.values.showPhysicalDiskSize);
         // The number in the file is not the enumerator's: TraditionalChinese has the value 1 in
         // the enum and is written as 2.
         EXPECT_EQ(l.mp.Language, 2);
         EXPECT_EQ(l.mp.SN_Format, 0u);
       }},
      {"a fixed serial",
       [](MainConfigForm& f) {
         // The box comes first, as ClickCheckSn opens all three texts and SelectSerialOption then
         // leaves just Text7 open. In the other order the two unused texts would end up enabled.
         f.ClickCheckSn(true);
         f.SelectSerialOption(SerialOption::Fixed);
         f.Text7.text = "4321";
       },
       Crlf({"[INI]", "Setting_Mode=6", "[ARCHAISM]", "RegCleanCycle=1000", "[OPERATOR]", "T1/T2 Function=1",
             "SOUND_ENABLE=1 ", "ShowPhysicalDiskSize=0", "Language=0", "SN_Format=1", "SN=4321", "SN_INC=0", ""}),
       [](const mptool::StationConfig&, const settings::LoadedSettings& l) {
         EXPECT_EQ(l.mp.SN_Format, 1u);
         EXPECT_EQ(l.mp.SN, 4321u);
         // Fixed and incrementing serials are both written as SN_Format=1. The increment of 0 is
         // what keeps every disk at 4321.
         EXPECT_EQ(l.mp.SN_INC, 0u);
       }},
      {"a fixed serial emptied",
       [](MainConfigForm& f) {
         f.ClickCheckSn(true);
         f.SelectSerialOption(SerialOption::Fixed);
         // An emptied text is not refused: the SN line is still written, with nothing after the
         // equals sign, and the loader takes that as no start value.
         f.Text7.text.clear();
       },
       Crlf({"[INI]", "Setting_Mode=6", "[ARCHAISM]", "RegCleanCycle=1000", "[OPERATOR]", "T1/T2 Function=1",
             "SOUND_ENABLE=1 ", "ShowPhysicalDiskSize=0", "Language=0", "SN_Format=1", "SN=", "SN_INC=0", ""}),
       [](const mptool::StationConfig&, const settings::LoadedSettings& l) {
         // Serial format 1 counts among four digits: a random start is drawn there.
         EXPECT_EQ(l.mp.SN, kRandomSerial % 10000);
         EXPECT_EQ(l.mp.SN_INC, 0u);
       }},
      {"incrementing serials",
       [](MainConfigForm& f) {
         f.ClickCheckSn(true);
         f.SelectSerialOption(SerialOption::Incrementing);
         f.Text8.text = "0100";
         f.Text9.text = "5";
       },
       Crlf({"[INI]", "Setting_Mode=6", "[ARCHAISM]", "RegCleanCycle=1000", "[OPERATOR]", "T1/T2 Function=1",
             "SOUND_ENABLE=1 ", "ShowPhysicalDiskSize=0", "Language=0", "SN_Format=1", "SN=0100", "SN_INC=5", ""}),
       [](const mptool::StationConfig&, const settings::LoadedSettings& l) {
         EXPECT_EQ(l.mp.SN_Format, 1u);
         // The file keeps the leading zero of "0100", and the loader reads it as decimal 100, not
         // as octal, which would give 64.
         EXPECT_EQ(l.mp.SN, 100u);
         EXPECT_EQ(l.mp.SN_INC, 5u);
       }},
      {"incrementing serials with the initial value emptied",
       [](MainConfigForm& f) {
         f.ClickCheckSn(true);
         f.SelectSerialOption(SerialOption::Incrementing);
         // Text9 is left as it starts, so the expected SN_INC=1 comes from the form and not from a
         // default of the loader.
         f.Text8.text.clear();
       },
       Crlf({"[INI]", "Setting_Mode=6", "[ARCHAISM]", "RegCleanCycle=1000", "[OPERATOR]", "T1/T2 Function=1",
             "SOUND_ENABLE=1 ", "ShowPhysicalDiskSize=0", "Language=0", "SN_Format=1", "SN=", "SN_INC=1", ""}),
       [](const mptool::StationConfig&, const settings::LoadedSettings& l) {
         // Serial format 1 counts among four digits: a random start is drawn there.
         EXPECT_EQ(l.mp.SN, kRandomSerial % 10000);
         EXPECT_EQ(l.mp.SN_INC, 1u);
       }},
      {"serial texts left behind by a cleared box are not written",
       [](MainConfigForm& f) {
         f.ClickCheckSn(true);
         f.SelectSerialOption(SerialOption::Incrementing);
         f.Text8.text = "77";
         // Clearing the box leaves Incrementing selected and "77" in Text8. The writer has to look
         // at the box first, or these leftovers would reach the file.
         f.ClickCheckSn(false);
       },
       kDefaultConfig, [](const mptool::StationConfig&, const settings::LoadedSettings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainConfigForm form;
    c.fill(form);
    FileText file = MainConfigText(form);
    // A refused form has no text worth comparing or loading, so the test stops here, while the
    // comparisons below let the remaining cases run.
    ASSERT_TRUE(file.ok()) << file.error;
    EXPECT_EQ(file.text, c.expected);
    // The setting file is kept to one PN line, so what the checks see comes from the configuration
    // or from the loader's defaults.
    const settings::LoadedSettings loaded = Load(file.text, "[OEM]\r\nPN=x\r\n");
    // ReadStationConfig reads the file that Load has just put in the folder, so the load has to
    // stay ahead of this call.
    c.check(mptool::ReadStationConfig(folder_ / kMainConfigFileName, folder_), loaded);
  }
}

// The setting file of the form as it starts, line by line.
const std::string kDefaultSetting =
    Crlf({"[OEM]", "PN=", "Note=", "VID=0x0000", "PID=0x0000", "VENDOR_NAME=\"USB DISK\"",
          "PRODUCT_NAME=\"USB 2.0\"", "DOS_Volume=", "STRING_DESC_ENABLE=0", "", "[FEATURE_SETTING]",
          "FLASH_OP=\"ALL123\"", "ID0=\"00\"", "ID13=1", "ID14=1", "ID15=0x80", "ID17=1", "ID20=5", "ID27=0", "[LED]",
          "LED_Period=1;", "LED_DutyCycle=100;", ""});

// The lines from "[FEATURE_SETTING]" on, the [OEM] part being the starting form's.
std::string WithOemDefaults(std::initializer_list<const char*> rest) {
  return Crlf({"[OEM]", "PN=", "Note=", "VID=0x0000", "PID=0x0000", "VENDOR_NAME=\"USB DISK\"",
               "PRODUCT_NAME=\"USB 2.0\"", "DOS_Volume=", "STRING_DESC_ENABLE=0", ""}) +
         Crlf(rest);
}

// The cases start from a new form and change as little as they can, so a difference from
// kDefaultSetting shows which lines a control adds, changes or drops. The relative paths in the
// results depend on folder_ being passed as the save folder.
TEST_F(Writers, SettingFormsGiveTheirFilesAndLoadBack) {
  // The size matters to the CD-ROM case: 1,048,576 bytes divided by 512 gives the 2048 sectors
  // expected there.
  Write("iso/disk.iso", std::string(1024 * 1024, '\0'));
  fs::create_directories(folder_ / "data" / "pre");
  // A lambda cannot capture a data member by name, so the cases that need an absolute path copy
  // this local instead.
  const fs::path base = folder_;
  using L = const settings::LoadedSettings&;
  struct Case {
    const char* name;
    std::function<void(SettingForm&)> fill;
    std::string expected;
    std::function<void(L)> check;
  } cases[] = {
      {"the form as it starts", [](SettingForm&) {}, kDefaultSetting,
       [](L l) {
         EXPECT_EQ(l.mp.VID, 0);
         EXPECT_EQ(l.mp.VENDOR_NAME, "USB DISK");
         // The loader pads names with blanks to a fixed width, 16 characters for the product and 8
         // for the vendor. "USB DISK" already has 8 and stays as it is, while "USB 2.0" gains nine
         // blanks.
         EXPECT_EQ(l.mp.PRODUCT_NAME, "USB 2.0         ");
         EXPECT_EQ(l.mp.DOS_Volume, "");
         EXPECT_EQ(l.mp.STRING_DESC_ENABLE, 0u);
         EXPECT_EQ(l.mp.flashOpCode, 2);
         // Flash kind 0 writes neither EraseAllFirst nor TestFlash, so these two zeros are the
         // loader's defaults.
         EXPECT_EQ(l.mp.EraseAllFirst, 0u);
         EXPECT_EQ(l.mp.TestFlash, 0u);
         EXPECT_EQ(l.preFormat.ID0Mode, 0);
         EXPECT_EQ(l.preFormat.ID13, 1u);
         EXPECT_EQ(l.preFormat.ID14, 1u);
         EXPECT_EQ(l.preFormat.ID15, 0x80u);
         EXPECT_EQ(l.preFormat.ID17, 1u);
         // ID19 is written for a fixed capacity alone; here it is absent and reads as 0.
         EXPECT_EQ(l.preFormat.ID19, 0);
         EXPECT_EQ(l.preFormat.ID20, 5u);
         // No disabling box is ticked, so the file has no ID22 line and the loader's default
         // shows. The cases with such boxes expect 12.
         EXPECT_EQ(l.preFormat.ID22, 211);
         // The flag byte holds ID25 in its low two bits and ID29 above them: 1 + 1 * 4 = 0x05.
         EXPECT_EQ(l.preFormat.flagsA, 0x05);  // ID25 1 and ID29 1 by default
         // ID27 and ID28 are packed in the same way: 0 + 1 * 4 = 0x04.
         EXPECT_EQ(l.preFormat.flagsB, 0x04);  // ID27 0, ID28 1 by default
         EXPECT_EQ(l.mp.LED_Period, 1);
         EXPECT_EQ(l.mp.LED_DutyCycle, 100);
         EXPECT_EQ(l.mp.SecureEnable, 0u);
         EXPECT_EQ(l.mp.CDROM_ISO, "");
         EXPECT_EQ(l.mp.DiskSize[0], 0u);
       }},
      {"every text of the product",
       [](SettingForm& f) {
         f.Text1.text = "PN-4G-01";
         f.Text2.text = "4 GB, blue case";
         f.Text3.text = "0x1234";
         f.Text4.text = "0x5678";
         f.Text5.text = "ACME";
         f.Text6.text = "Pocket Disk";
         f.Text20.text = "Pocket";
         f.Text21.text = "12";
       },
       Crlf({"[OEM]", "PN=PN-4G-01", "Note=4 GB, blue case", "VID=0x1234", "PID=0x5678", "VENDOR_NAME=\"ACME\"",
             "PRODUCT_NAME=\"Pocket Disk\"", "DOS_Volume=Pocket", "STRING_DESC_ENABLE=0", "", "[FEATURE_SETTING]",
             "FLASH_OP=\"ALL123\"", "ID0=\"00\"", "ID13=1", "ID14=1", "ID15=0x80", "ID17=1", "ID20=12", "ID27=0",
             "[LED]", "LED_Period=1;", "LED_DutyCycle=100;", ""}),
       [](L l) {
         EXPECT_EQ(l.mp.VID, 0x1234);
         EXPECT_EQ(l.mp.PID, 0x5678);
         // Four letters and four blanks make up the vendor's 8 characters; the file itself holds
         // the name without padding.
         EXPECT_EQ(l.mp.VENDOR_NAME, "ACME    ");
         EXPECT_EQ(l.mp.PRODUCT_NAME, "Pocket Disk     ");
         // The file keeps the label as typed, "Pocket", and the loader turns it into capitals.
         EXPECT_EQ(l.mp.DOS_Volume, "POCKET");
         EXPECT_EQ(l.preFormat.ID20, 12u);
       }},
      {"regular bare-die flash, 600 % test",
       [](SettingForm& f) {
         f.SelectFlashKind(1);
         // The percentage has to follow SelectFlashKind, which sets the list back to entry 0.
         // Entry 11 of kTestFlashPercents is 600.
         f.Combo5.index = 11;
       },
       WithOemDefaults({"[FEATURE_SETTING]", "FLASH_OP=\"ALL123\"", "EraseAllFirst=1", "TestFlash=600", "ID0=\"00\"",
                        "ID13=1", "ID14=1", "ID15=0x80", "ID17=1", "ID20=5", "ID27=0", "[LED]", "LED_Period=1;",
                        "LED_DutyCycle=100;", ""}),
       [](L l) {
         // Among the flash kinds tried here, this is the one expected to write EraseAllFirst; the
         // unmarked kinds leave it out even with a test percentage.
         EXPECT_EQ(l.mp.EraseAllFirst, 1u);
         EXPECT_EQ(l.mp.TestFlash, 600u);
       }},
      {"unmarked packaged flash",
       [](SettingForm& f) { f.SelectFlashKind(2); },
       WithOemDefaults({"[FEATURE_SETTING]", "FLASH_OP=\"ALL123\"", "TestFlash=0", "ID0=\"02\"", "ID13=0", "ID14=0",
                        "ID15=0x80", "ID17=1", "ID20=5", "ID22=12", "ID25=2", "ID27=0", "ID28=0", "ID29=0", "[LED]",
                        "LED_Period=1;", "LED_DutyCycle=100;", ""}),
       [](L l) {
         EXPECT_EQ(l.mp.EraseAllFirst, 0u);
         // Here the zero stands in the file as TestFlash=0: kind 2 enables the percentage list, so
         // its value is written even when it is 0.
         EXPECT_EQ(l.mp.TestFlash, 0u);
         // The preset of 50ns is written as ID0="02" and loaded as mode 1. The other times follow
         // the same step: "03" gives 2 and "04" gives 3, while "00" stays 0.
         EXPECT_EQ(l.preFormat.ID0Mode, 1);
         // Unmarked flash selects the capacity priority, which clears both cache boxes; they are
         // written as ID13 and ID14.
         EXPECT_EQ(l.preFormat.ID13, 0u);
         EXPECT_EQ(l.preFormat.ID14, 0u);
         EXPECT_EQ(l.preFormat.ID22, 12);
         EXPECT_EQ(l.preFormat.flagsA, 0x02);  // ID25 2, ID29 0
         EXPECT_EQ(l.preFormat.flagsB, 0x00);  // ID28 0
       }},
      {"unmarked bare-die flash at 100ns, 10 % test",
       [](SettingForm& f) {
         f.SelectFlashKind(3);
         // SelectFlashKind has just set 50ns and 0 %, so both lists are changed after it. Entry 4
         // is 100ns, and entry 3 of the percentages is 10.
         f.Combo6.index = 4;
         f.Combo5.index = 3;
       },
       WithOemDefaults({"[FEATURE_SETTING]", "FLASH_OP=\"ALL123\"", "TestFlash=10", "ID0=\"04\"", "ID13=0", "ID14=0",
                        "ID15=0x80", "ID17=1", "ID20=5", "ID22=12", "ID25=2", "ID27=0", "ID28=0", "ID29=0", "[LED]",
                        "LED_Period=1;", "LED_DutyCycle=100;", ""}),
       [](L l) {
         EXPECT_EQ(l.mp.TestFlash, 10u);
         EXPECT_EQ(l.preFormat.ID0Mode, 3);
       }},
      {"33ns writes what Auto writes; one disabling box at a time; half page on HY odd pages",
       [](SettingForm& f) {
         // Entry 1 is 33ns. The expected line is ID0="00", the same as for entry 0, so the two
         // choices cannot be told apart in the file.
         f.Combo6.index = 1;
         // Check4 and Check5 together give ID22=12 and ID29=0. ID28 is not written, so the loader
         // keeps it at 1.
         f.Check4.checked = true;
         f.Check5.checked = true;
         // Combo3 stays at entry 0, and ID27 is that index plus one, because 0 already means that
         // the half-page box is clear.
         f.ClickCheck8(true);
       },
       WithOemDefaults({"[FEATURE_SETTING]", "FLASH_OP=\"ALL123\"", "ID0=\"00\"", "ID13=1", "ID14=1", "ID15=0x80",
                        "ID17=1", "ID20=5", "ID22=12", "ID27=1", "ID29=0", "[LED]", "LED_Period=1;",
                        "LED_DutyCycle=100;", ""}),
       [](L l) {
         EXPECT_EQ(l.preFormat.ID0Mode, 0);
         EXPECT_EQ(l.preFormat.ID22, 12);
         // ID25 keeps its default of 1 and ID29 is written as 0, so the byte is 1 + 0 * 4.
         EXPECT_EQ(l.preFormat.flagsA, 0x01);
         // ID27=1 and the default ID28 of 1 give 1 + 1 * 4 = 0x05.
         EXPECT_EQ(l.preFormat.flagsB, 0x05);
       }},
      {"66ns, status check off, half page on HY even pages",
       [](SettingForm& f) {
         f.Combo6.index = 3;
         // Check3 and Check6 are the counterpart of the case before: ID22=12 again, but now ID28=0
         // is written and ID29 is left out.
         f.Check3.checked = true;
         f.Check6.checked = true;
         f.ClickCheck8(true);
         f.Combo3.index = 1;
       },
       WithOemDefaults({"[FEATURE_SETTING]", "FLASH_OP=\"ALL123\"", "ID0=\"03\"", "ID13=1", "ID14=1", "ID15=0x80",
                        "ID17=1", "ID20=5", "ID22=12", "ID27=2", "ID28=0", "[LED]", "LED_Period=1;",
                        "LED_DutyCycle=100;", ""}),
       [](L l) {
         EXPECT_EQ(l.preFormat.ID0Mode, 2);
         // Entry 1 of Combo3 gives ID27=2, and ID28=0 adds nothing, so the byte is 0x02.
         EXPECT_EQ(l.preFormat.flagsB, 0x02);
       }},
      {"half page on other pages",
       [](SettingForm& f) {
         f.ClickCheck8(true);
         // The last entry gives ID27=3. No disabling box is ticked, so ID28 stays at 1 and the
         // byte becomes 3 + 1 * 4 = 0x07.
         f.Combo3.index = 2;
       },
       WithOemDefaults({"[FEATURE_SETTING]", "FLASH_OP=\"ALL123\"", "ID0=\"00\"", "ID13=1", "ID14=1", "ID15=0x80",
                        "ID17=1", "ID20=5", "ID27=3", "[LED]", "LED_Period=1;", "LED_DutyCycle=100;", ""}),
       [](L l) { EXPECT_EQ(l.preFormat.flagsB, 0x07); }},
      {"fixed capacity with its text as it starts",
       [](SettingForm& f) { f.SelectCapacity(CapacityOption::Fixed); },
       WithOemDefaults({"[FEATURE_SETTING]", "FLASH_OP=\"ALL123\"", "ID0=\"00\"", "ID13=1", "ID14=1", "ID15=0x80",
                        "ID17=0", "ID19=-950", "ID20=5", "ID27=0", "[LED]", "LED_Period=1;", "LED_DutyCycle=100;",
                        ""}),
       [](L l) {
         // ID17 is 1 for the maximum capacity alone. Fixed and automatic both write 0 and differ
         // in what comes with it, an ID19 line or an [AUTO DISK SIZE] section.
         EXPECT_EQ(l.preFormat.ID17, 0u);
         // A fixed capacity is written as a negative number: the text "950" becomes ID19=-950.
         EXPECT_EQ(l.preFormat.ID19, -950);
       }},
      {"automatic capacities",
       [](SettingForm& f) {
         f.SelectCapacity(CapacityOption::Automatic);
         const char* sizes[] = {"3800", "1900", "950", "470", "230", "110", "55", "27", "13", "6"};
         // Ten different sizes make a swapped or repeated index visible in the comparison.
         for (size_t i = 0; i < kCapacityTexts; ++i) f.capacities[i].text = sizes[i];
       },
       WithOemDefaults({"[FEATURE_SETTING]", "FLASH_OP=\"ALL123\"", "ID0=\"00\"", "ID13=1", "ID14=1", "ID15=0x80",
                        "ID17=0", "ID20=5", "ID27=0", "[LED]", "LED_Period=1;", "LED_DutyCycle=100;",
                        "[AUTO DISK SIZE]", "DiskSize-1=3800", "DiskSize-2=1900", "DiskSize-3=950", "DiskSize-4=470",
                        "DiskSize-5=230", "DiskSize-6=110", "DiskSize-7=55", "DiskSize-8=27", "DiskSize-9=13",
                        "DiskSize-10=6", ""}),
       [](L l) {
         EXPECT_EQ(l.preFormat.ID17, 0u);
         EXPECT_EQ(l.preFormat.ID19, 0);
         // Keys count from 1 and the array from 0, so DiskSize-1 lands in element 0 and
         // DiskSize-10 in element 9. Element 10 has no text on the form and has to stay 0.
         EXPECT_EQ(l.mp.DiskSize[0], 3800u);
         EXPECT_EQ(l.mp.DiskSize[9], 6u);
         EXPECT_EQ(l.mp.DiskSize[10], 0u);
       }},
      {"CD-ROM with its image, which forces the string descriptors",
       [base](SettingForm& f) {
         // ClickCheck7 ticks Check11 as well, and that is why STRING_DESC_ENABLE=1 is expected
         // without the case touching the serial box.
         f.ClickCheck7(true);
         // The chooser's path is absolute; the file gets it relative to the save folder and with
         // backslashes, as iso\disk.iso.
         f.IsoChosen((base / "iso" / "disk.iso").string());
       },
       Crlf({"[OEM]", "PN=", "Note=", "VID=0x0000", "PID=0x0000", "VENDOR_NAME=\"USB DISK\"",
             "PRODUCT_NAME=\"USB 2.0\"", "DOS_Volume=", "STRING_DESC_ENABLE=1", "", "[FEATURE_SETTING]",
             "FLASH_OP=\"ALL123\"", "ID0=\"00\"", "ID13=1", "ID14=1", "ID15=0x80", "ID17=1", "ID20=5", "ID27=0",
             "[CDROM]", "CDROM_ISO=iso\\disk.iso", "[LED]", "LED_Period=1;", "LED_DutyCycle=100;", ""}),
       [](L l) {
         EXPECT_EQ(l.mp.STRING_DESC_ENABLE, 1u);
         EXPECT_EQ(l.mp.CDROM_ISO, "iso\\disk.iso");
         EXPECT_EQ(l.mp.cdromSectors, 2048u);  // the image was found and measured
       }},
      {"pre-copy of a folder, LED off",
       [base](SettingForm& f) {
         f.ClickCheck9(true);
         f.copyFolder = (base / "data" / "pre").string();
         // LED off changes LED_Period to 0 and leaves LED_DutyCycle at 100.
         f.Combo1.index = kLedAlwaysOff;
       },
       WithOemDefaults({"[FEATURE_SETTING]", "FLASH_OP=\"ALL123\"", "ID0=\"00\"", "ID13=1", "ID14=1", "ID15=0x80",
                        "ID17=1", "ID20=5", "ID27=0", "[LED]", "LED_Period=0;", "LED_DutyCycle=100;", "[SECURE]",
                        "SecureEnable=1", "PublicCopyFolder=data\\pre", ""}),
       [](L l) {
         EXPECT_EQ(l.mp.LED_Period, 0);
         // The pre-copy adds the [SECURE] section with SecureEnable=1, although the form asks for
         // no second area or password.
         EXPECT_EQ(l.mp.SecureEnable, 1u);
         EXPECT_EQ(l.mp.PublicCopyFolder, "data\\pre");
         EXPECT_EQ(l.mp.SecurePartitionSizeMB, 0u);  // one public area
         EXPECT_EQ(l.mp.SecurePassword, "");
       }},
      {"a serial number required without the CD-ROM",
       [](SettingForm& f) { f.Check11.checked = true; },
       Crlf({"[OEM]", "PN=", "Note=", "VID=0x0000", "PID=0x0000", "VENDOR_NAME=\"USB DISK\"",
             "PRODUCT_NAME=\"USB 2.0\"", "DOS_Volume=", "STRING_DESC_ENABLE=1", "", "[FEATURE_SETTING]",
             "FLASH_OP=\"ALL123\"", "ID0=\"00\"", "ID13=1", "ID14=1", "ID15=0x80", "ID17=1", "ID20=5", "ID27=0",
             "[LED]", "LED_Period=1;", "LED_DutyCycle=100;", ""}),
       [](L l) { EXPECT_EQ(l.mp.STRING_DESC_ENABLE, 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingForm form;
    c.fill(form);
    FileText file = SettingFileText(form, folder_);
    ASSERT_TRUE(file.ok()) << file.error;
    EXPECT_EQ(file.text, c.expected);
    // The configuration is the same for every case, so differences between the loaded values come
    // from the setting file. The temporary result lives until the check returns, which the
    // reference parameter relies on.
    c.check(Load(kDefaultConfig, file.text));
  }
}

// PN and Note are no loader keys: the start-up reads them for the window, the setting list shows them.
TEST_F(Writers, PnAndNoteReachTheSettingListAndTheWindow) {
  SettingForm form;
  form.Text1.text = "PN-8G";
  // Text outside ASCII has to pass the writer, the saving and both readers unchanged.
  form.Text2.text = "八GB 银色";
  FileText file = SettingFileText(form, folder_);
  ASSERT_TRUE(file.ok());
  // The setting is saved under a lower-case name here, and the list below has to find it and show
  // the name as it is on disk.
  ASSERT_EQ(SaveFile(folder_ / "product.ini", file.text), "");
  MainConfigForm config;
  ASSERT_EQ(SaveFile(folder_ / kMainConfigFileName, MainConfigText(config).text), "");

  EXPECT_EQ(settings::ReadIniString("OEM", "PN", 79, folder_ / "product.ini", false), "PN-8G");
  EXPECT_EQ(settings::ReadIniString("OEM", "Note", 79, folder_ / "product.ini", false), "八GB 银色");
  // The list takes its folder from the saved configuration, so that file has to exist before this
  // line.
  const mptool::StationConfig station = mptool::ReadStationConfig(folder_ / kMainConfigFileName, folder_);
  mptool::IniSelection list(station.settingFolder, station.Path, std::nullopt,
                            mptool::SupervisorPassword::FromText(""), station.EnableMouseSelect);
  list.Fill();
  // The rows are indexed next, so the test stops here if the list does not hold exactly one.
  ASSERT_EQ(list.Rows().size(), 1u);  // the configuration file is no setting
  EXPECT_EQ(list.Rows()[0].file.filename(), "product.ini");
  EXPECT_EQ(list.Rows()[0].cells[mptool::kIniPnColumn], "PN-8G");
  EXPECT_EQ(list.Rows()[0].cells[mptool::kIniNoteColumn], "八GB 银色");
}

TEST_F(Writers, ValuesThatWouldChangeTheFileAreRefused) {
  fs::create_directories(folder_ / "data");
  // The folder outside exists on disk, so its refusal is due to where it lies and not to a missing
  // folder.
  fs::create_directories(folder_.parent_path() / "elsewhere");
  const fs::path base = folder_;
  // The limit is 120 characters, as the path test shows at its boundary. The folder is created
  // below, leaving its length as the ground for refusal.
  const std::string longName(130, 'a');
  fs::create_directories(folder_ / longName);
  struct Case {
    const char* name;
    std::function<void(SettingForm&)> fill;
    // The message is searched for this piece, so its wording may change as long as it still names
    // the field, or the limit in the case of the long folder.
    const char* field;  // named in the message
  } cases[] = {
      {"a line end in the PN", [](SettingForm& f) { f.Text1.text = "A\r\n[OEM]"; }, "标识"},
      {"a line feed in the note", [](SettingForm& f) { f.Text2.text = "x\nVID=0xFFFF"; }, "注释"},
      {"a NUL in the vendor", [](SettingForm& f) { f.Text5.text = std::string("AB\0C", 4); }, "Vendor"},
      {"a carriage return in the volume label", [](SettingForm& f) { f.Text20.text = "A\rB"; }, "卷标"},
      {"a line end in a fixed capacity",
       [](SettingForm& f) {
         f.SelectCapacity(CapacityOption::Fixed);
         // Written as it stands, this text would end the capacity's line and add an ID17=1 line
         // after it, overriding what the option chose.
         f.capacities[0].text = "950\r\nID17=1";
       },
       "容量1"},
      {"a line end in the tenth automatic capacity",
       [](SettingForm& f) {
         f.SelectCapacity(CapacityOption::Automatic);
         // The labels count from 1, so element 9 has to be reported as capacity 10.
         f.capacities[9].text = "6\n";
       },
       "容量10"},
      {"a line end in the reserved blocks", [](SettingForm& f) { f.Text21.text = "5\n[SECURE]"; }, "保留Block数"},
      {"a copy folder outside the save folder",
       [base](SettingForm& f) {
         f.ClickCheck9(true);
         f.copyFolder = (base.parent_path() / "elsewhere").string();
       },
       "预先拷贝"},
      {"a copy folder climbing out",
       [](SettingForm& f) {
         f.ClickCheck9(true);
         // The path goes down one level and up two. Backslashes have to count as separators on
         // every platform here, or the whole text would pass as one odd file name.
         f.copyFolder = "data\\..\\..\\elsewhere";
       },
       "预先拷贝"},
      {"pre-copy without a folder", [](SettingForm& f) { f.ClickCheck9(true); }, "预先拷贝"},
      {"a copy folder longer than the loader keeps",
       [base, longName](SettingForm& f) {
         f.ClickCheck9(true);
         f.copyFolder = (base / longName).string();
       },
       "120"},
      {"a CD-ROM without its image", [](SettingForm& f) { f.ClickCheck7(true); }, "CDROM ISO"},
      {"an image with a drive letter",
       [](SettingForm& f) {
         f.ClickCheck7(true);
         // The path goes straight into Text22, as typed or pasted text would, so the writer itself
         // has to check it and cannot rely on the file chooser.
         f.Text22.text = "C:\\images\\disk.iso";
       },
       "CDROM ISO"},
      {"an image from the root", [](SettingForm& f) {
         f.ClickCheck7(true);
         f.Text22.text = "/etc/passwd";
       },
       "CDROM ISO"},
      {"an image the loader would cut at its semicolon",
       [](SettingForm& f) {
         f.ClickCheck7(true);
         // The written LED lines end their values with a semicolon too, so the loader would see
         // just data\a of this path.
         f.Text22.text = "data\\a;b.iso";
       },
       "CDROM ISO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingForm form;
    c.fill(form);
    FileText file = SettingFileText(form, folder_);
    EXPECT_FALSE(file.ok());
    // A refusal leaves no partial text behind, so a caller has nothing to save by mistake.
    EXPECT_EQ(file.text, "");
    EXPECT_NE(file.error.find(c.field), std::string::npos) << file.error;
  }

  struct ConfigCase {
    const char* name;
    std::function<void(MainConfigForm&)> fill;
    const char* field;
  } configCases[] = {
      {"a line end in the fixed serial",
       [](MainConfigForm& f) {
         f.ClickCheckSn(true);
         f.SelectSerialOption(SerialOption::Fixed);
         // The second line would plant a CurrentSN entry, the key under which the production
         // program carries its serial from run to run.
         f.Text7.text = "1\r\nCurrentSN=1";
       },
       "固定"},
      {"a line end in the initial value",
       [](MainConfigForm& f) {
         f.ClickCheckSn(true);
         f.SelectSerialOption(SerialOption::Incrementing);
         // A line feed alone is enough for a refusal; the text need not hold the full CR LF.
         f.Text8.text = "1\n[INI]";
       },
       "初始值"},
      {"a NUL in the increment",
       [](MainConfigForm& f) {
         f.ClickCheckSn(true);
         f.SelectSerialOption(SerialOption::Incrementing);
         // The length is given because a string built from the bare literal would stop at the NUL
         // and hold a harmless "1".
         f.Text9.text = std::string("1\0", 2);
       },
       "递增"},
  };
  for (const auto& c : configCases) {
    SCOPED_TRACE(c.name);
    MainConfigForm form;
    c.fill(form);
    FileText file = MainConfigText(form);
    EXPECT_FALSE(file.ok());
    EXPECT_NE(file.error.find(c.field), std::string::npos) << file.error;
  }
}

TEST_F(Writers, PathsInsideTheSaveFolder) {
  // The folder names mix capitals and small letters, so a result that changed their case would not
  // match.
  fs::create_directories(folder_ / "Data" / "Pre");
  struct Case {
    std::string chosen;
    // Paths are resolved before they are judged: Data\..\Data\Pre stays inside and is written as
    // Data\Pre, and the save folder itself becomes a single dot. The sibling whose name is the
    // save folder's plus an x is refused, so comparing leading characters is not enough. A path
    // need not exist, and 120 characters pass where 121 do not.
    std::optional<std::string> written;  // nullopt: refused
  } cases[] = {
      {(folder_ / "Data" / "Pre").string(), "Data\\Pre"},
      {"Data\\Pre", "Data\\Pre"},
      {"Data/./Pre/", "Data\\Pre"},
      {"Data\\..\\Data\\Pre", "Data\\Pre"},
      {folder_.string(), "."},
      {"not\\made\\yet.iso", "not\\made\\yet.iso"},
      {(folder_ / ".." / fs::path(folder_.filename().string() + "x")).string(), std::nullopt},
      {"..\\x", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"d:x.iso", std::nullopt},
      {" Data", std::nullopt},
      {"Data\\a\"b", std::nullopt},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(121, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    std::string error;
    // The field's name is passed in to appear in the message, which is how an operator learns
    // which control to correct.
    std::string written = PathInSaveFolder(c.chosen, folder_, "field", &error);
    if (c.written) {
      EXPECT_EQ(written, *c.written);
      // Success leaves the error untouched, so a caller may tell the outcomes apart by it as well
      // as by the result.
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(written, "");
      EXPECT_NE(error.find("field"), std::string::npos);
    }
  }
}

TEST_F(Writers, SavingReplacesWholeFilesAndLeavesNothingOnFailure) {
  // A name that exists in another case is replaced, so the folder never holds two.
  Write("CFG1.INI", "[OPERATOR]\r\nCurrentSN=900\r\n");
  MainConfigForm form;
  ASSERT_EQ(SaveFile(folder_ / kMainConfigFileName, MainConfigText(form).text), "");
  // The new text is found under the old spelling, and the earlier CurrentSN=900 is gone: saving
  // replaces the content and merges nothing.
  EXPECT_EQ(ReadFile(folder_ / "CFG1.INI"), kDefaultConfig);
  // This needs a file system that tells CFG1.INI and Cfg1.ini apart; on one that ignores case,
  // both names would reach the same file.
  EXPECT_FALSE(fs::exists(folder_ / "Cfg1.ini"));

  // A folder that cannot be written (a file stands where it should be, which stops even a user
  // who may write anywhere): a message, and no file nor temporary file.
  Write("not-a-folder", "x");
  // The count is taken after the blocking file is written, so that file is included and any later
  // difference comes from SaveFile.
  const auto before = std::distance(fs::directory_iterator(folder_), fs::directory_iterator());
  std::string message = SaveFile(folder_ / "not-a-folder" / "product.ini", "x");
  // The message has to name the file that could not be saved.
  EXPECT_NE(message.find("product.ini"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), before);
  // The file in the way must keep its content: a failed save may not replace it with a folder or
  // with the new text.
  EXPECT_EQ(ReadFile(folder_ / "not-a-folder"), "x");
}

}  // namespace
}  // namespace zql::cardcfg
