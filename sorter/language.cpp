/*
 * Supplies captions and error texts, looked up by section and key in a loaded language file with a
 * built-in table behind it. LoadLanguageOfSettingFile reads the file's name from the setting file
 * and hands it to LoadLanguage, which builds a LanguageTexts with or without a file. Get then asks
 * that object's file first and falls back on BuiltIn. A failed load is thus not an error to the
 * caller: the object it receives can still answer for the keys in the table.
 */
#include "sorter/language.h"

#include <algorithm>
#include <array>

#include "platform/paths.h"
#include "platform/profile.h"

namespace zql::sorter {

namespace {

// The views point at string literals, which live as long as the program, so the table needs no
// storage of its own. Text that is built at run time must not be put here.
struct BuiltInText {
  std::string_view section;
  std::string_view key;
  std::string_view text;
};

// A row is found by section and key together: "ITEM1" stands under several menu sections with a
// different text in each. The sections need not be grouped, but a second row with the same pair
// would never be reached.
constexpr BuiltInText kBuiltInTexts[] = {
    {"BUTTON", "START", "START"},
    {"BUTTON", "STOP", "STOP"},
    {"BUTTON", "SETUP", "SETUP"},
    {"BUTTON", "PORT_ALIGNMENT", "Port Alignment"},
    {"BUTTON", "QUIT", "QUIT"},
    {"BUTTON", "RE-PORT", "Disk changed, Please insert the USB in sequence"},
    {"BUTTON", "RE-PORT1", "Remove all USB and click OK"},
    {"BUTTON", "RE-PORT2", "Now, you have to is to plug-in the USB in sequence"},
    {"BUTTON", "OK", "OK"},
    {"BUTTON", "CANCEL", "CANCEL"},
    {"BUTTON", "SAVEINI", "Save"},
    {"BUTTON", "LOADINI", "Load"},
    {"ErrorCode", "Err1", "Bad or Wrong Flash"},
    {"ErrorCode", "Err2", "User BREAK"},
    {"ErrorCode", "Err3", "Bad Controller"},
    {"ErrorCode", "Err4", "Too many bad blocks"},
    {"ErrorCode", "Err5", "Can't connect to high speed"},
    {"ErrorCode", "Err6", "Not support controller"},
    {"ErrorCode", "Err7", "Read/Write Fail"},
    {"ErrorCode", "Err8", "Lost Connection"},
    {"ErrorCode", "Err9", "Wrong Flash ID, Force it"},
    {"ErrorCode", "Err10", "Wait for next verison to support"},
    {"SETTING", "Flash", "Flash"},
    {"SETTING", "FlashType", "Flash Parameters"},
    {"SETTING", "ForceFlashID", "Force Flash ID"},
    {"SETTING", "FlashSortingParameter", "Flash Sorting Parameters"},
    {"SETTING", "FlashScanMode", "Scan Type"},
    {"SETTING", "FlashScanLevel", "Scan Level"},
    {"SETTING", "PatternNumber", "Pattern Number"},
    {"SETTING", "FlashPageMode", "Page Mode"},
    {"SETTING", "KeepFlashDefect", "Keep Flash Defect"},
    {"SETTING", "CheckFlashRegister", "Check Flash Register"},
    {"SETTING", "FlashTiming", "Access Timing"},
    {"SETTING", "FlashIODriving", "Flash I/O Parameters"},
    {"USB", "USBDiskInformation", "USB Disk Information"},
    {"USB", "USBVendorName", "Vendor Name"},
    {"USB", "USBProductName", "Product Name"},
    {"USB", "EnableDiskSN", "Enable USB SN"},
    {"USB", "USBSN0", "DateCode(yymmddHHMMxxx)"},
    {"USB", "USBSN1", "RANDOM Format"},
    {"USB", "USBSN2", "Fixed String format."},
    {"USB", "USBSN3", "Increase SN Format"},
    {"USB", "USBSNPrefix", "Prefix"},
    {"USB", "USBSNStartNo", "Start No"},
    {"DISK", "DiskSetting", "Disk Setting"},
    {"DISK", "MaxDiskSize", "Max Disk Size"},
    {"DISK", "FixedDiskSize", "Fixed Disk Size"},
    {"DISK", "AutoDiskSize", "Auto Disk Size"},
    {"DISK", "ShowResultBIN", "Show Result BIN"},
    {"DISK", "DOSVolume", "Volume"},
    {"CDROM", "CDROM", "Enable CDROM"},
    {"CDROM", "ISOFileName", "ISO FileName"},
    {"CDROM", "ISOBrowse", "Browse"},
    {"LED", "NormalOFF", "Normal OFF, Access flashing"},
    {"LED", "NormalON", "Normal OFN, Access flashing"},
    {"RW_TEST", "RW_Test", "Read/Write Test"},
    {"RW_TEST", "AutoRepair", "Auto Repair"},
    {"POSTCOPY", "PostCopy", "Enable PostCopy"},
    {"SECURE", "SECURE", "Secure Area"},
    {"SECURE", "Password", "Password"},
    {"MENU_FLASH", "ITEM1", "*** Auto Select Flash ***"},
    {"MENU_FLASHTYPE", "ITEM1", "Normal Flash"},
    {"MENU_FLASHTYPE", "ITEM2", "Normal DIE Flash"},
    {"MENU_FLASHTYPE", "ITEM3", "Downgrade Flash"},
    {"MENU_FLASHTYPE", "ITEM4", "Downgrade Sorted Flash"},
    {"MENU_SORTINGLEVEL", "ITEM1", "0-Fast Scan only"},
    {"MENU_SORTINGLEVEL", "ITEM2", "0A-Ultra Faster Test(081)"},
    {"MENU_SORTINGLEVEL", "ITEM3", "0B-Ultra Fast Test(082)"},
    {"MENU_SORTINGLEVEL", "ITEM4", "1-Super Fastest Test(181)"},
    {"MENU_SORTINGLEVEL", "ITEM5", "2-Super Faster Test(182)"},
    {"MENU_SORTINGLEVEL", "ITEM6", "3-Super Fast Test(141)"},
    {"MENU_SORTINGLEVEL", "ITEM7", "4-Fastest Test(142)"},
    {"MENU_SORTINGLEVEL", "ITEM8", "5-Faster Test(121)"},
    {"MENU_SORTINGLEVEL", "ITEM9", "6-Fast Test(122)"},
    {"MENU_SORTINGLEVEL", "ITEM10", "7-Normal Test(111)"},
    {"MENU_SORTINGLEVEL", "ITEM11", "8-Slow Test(112)"},
    {"MENU_SORTINGLEVEL", "ITEM12", "9-Slower Test(114)"},
    {"MENU_SORTINGLEVEL", "ITEM13", "10-Slowest Test(118)"},
    {"MENU_PAGEMODE", "ITEM1", "*** Auto ***"},
    {"MENU_PAGEMODE", "ITEM2", "Full Page"},
    {"MENU_PAGEMODE", "ITEM3", "Half-Page(IM Flash Only)"},
};

}  // namespace

// Walks the table from the top and returns the first row whose section and key both match without
// regard to case, so "errorcode" with "err1" gives "Bad or Wrong Flash". The result is a copy, and
// an unknown pair gives an empty string.
std::string LanguageTexts::BuiltIn(std::string_view section, std::string_view key) {
  for (const auto& t : kBuiltInTexts) {
    if (platform::EqualsNoCase(t.section, section) && platform::EqualsNoCase(t.key, key)) return std::string(t.text);
  }
  return {};
}

std::string LanguageTexts::Get(std::string_view section, std::string_view key) const {
  // Worked out before the file is asked, because it serves twice: as the whole answer when no file
  // was loaded, and as the default handed to the profile reader for a key the file lacks.
  std::string fallback = BuiltIn(section, key);
  if (!loaded_) return fallback;
  // The profile reader's rule: a key that is present wins, even when shorter than the built-in text.
  return platform::Profile(file_).GetString(section, key, fallback, kLanguageTextMax);
}

LanguageTexts LoadLanguage(const std::filesystem::path& programFolder, std::string_view name,
                           const std::function<void(const std::string&)>& refused) {
  // An empty name means that no language file is wanted, so it returns before the folder check and
  // `refused` is not called.
  if (name.empty()) return LanguageTexts();
  // The name is cut to kLanguageFileNameMax before it is joined to the folder, so the check is
  // made on the same path that is opened below.
  auto path = platform::PathInFolder(programFolder, name.substr(0, std::min(name.size(), kLanguageFileNameMax)));
  if (!path) {
    // The message carries the name as it was passed in, not the cut one. `refused` may be empty,
    // and calling an empty std::function would throw, hence the test.
    if (refused) refused("   ### Error: language file [" + std::string(name) + "] lies outside the program folder");
    return LanguageTexts();
  }
  auto ini = platform::IniFile::Load(*path);
  // A file that cannot be loaded is passed over without a call to `refused`; a caller that needs
  // to know asks FromFile.
  if (!ini) return LanguageTexts();
  return LanguageTexts(std::move(*ini));
}

LanguageTexts LoadLanguageOfSettingFile(const std::filesystem::path& programFolder,
                                        const std::filesystem::path& settingFile,
                                        const std::function<void(const std::string&)>& refused) {
  // The name is read with an empty default, so a missing key takes LoadLanguage's path for an
  // empty name. The setting file is first looked up without regard to case, which matters on file
  // systems that tell upper and lower case apart.
  std::string name = platform::ReadProfileString("LANGUAGE", "FILE", "", kLanguageFileNameMax,
                                                 platform::FindFileNoCase(settingFile));
  return LoadLanguage(programFolder, name, refused);
}

}  // namespace zql::sorter
