/*
 * Reads a setting file and the station's configuration file into one LoadedSettings, and judges
 * whether a setting file has a usable [OEM] section. LoadMpSettingFile does the main work, section
 * by section, with the small parsers above it turning texts into numbers, ranges and codes. The
 * order of sections matters, because later ones replace values set by earlier ones. Only a setting
 * file that cannot be loaded ends the load; other problems it notices go to the optional notices
 * object and loading continues.
 */
#include "settings/setting_file.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "settings/isp_code_file.h"
#include "platform/clock.h"
#include "platform/inf_file.h"
#include "platform/paths.h"
#include "platform/text_format.h"

namespace zql::settings {

namespace fs = std::filesystem;
using platform::InfFile;
using platform::Profile;

namespace {

// Also caps the width a caller of ReadIniString may ask for.
constexpr size_t kIniStringMax = 200;
constexpr size_t kFlashTextMax = 199;
constexpr uint8_t kDefaultDisksUnderTest = 16;
constexpr int64_t kMaxDisksUnderTest = 16;  // the sockets of a station
// The widest step the serial counters take: one of their whole range.
constexpr int64_t kMaxSerialIncrement = kCustomerSerialModulo - 1;
constexpr uint32_t kCdromUnitBytes = 2048;
constexpr uint32_t kSectorsPerCdromUnit = kCdromUnitBytes / 512;
// One megabyte in 512-byte sectors: 2048 * 512 = 1,048,576.
constexpr uint32_t kSectorsPerMB = 2048;
constexpr uint32_t kDefaultAesKeyBits = 128;
constexpr uint32_t kDefaultBaudRate = 9600;
constexpr const char* kIspCodePrefix = "9930_";
constexpr const char* kOemSection = "OEM";
constexpr const char* kMissingSettingFile = "INI file [%s] is missing";

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Cut or blank-pad to exactly `width` characters.
std::string PadTo(std::string s, size_t width) {
  s.resize(width, ' ');
  return s;
}

std::string Cut(std::string s, size_t width) {
  if (s.size() > width) s.resize(width);
  return s;
}

// A number as scanf's %d and %u take it: blanks skipped, an optional sign, at least one digit.
// `pos` moves past it.
std::optional<int64_t> ScanNumber(std::string_view s, size_t& pos) {
  // Works on a copy of the position, so a failed scan leaves `pos` where it was.
  size_t i = pos;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    // Keeps the low 32 bits while still consuming every digit: 4294967297 reads as 1.
    v = (v * 10 + static_cast<uint64_t>(s[i] - '0')) & 0xFFFFFFFFu;
  }
  pos = i;
  int64_t value = static_cast<int64_t>(v);
  return negative ? -value : value;
}

// Returns -1 for anything else, so callers must test for a negative result; 0 is a valid digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "first~last"; a missing last takes the first, nothing gives -1 to -1.
std::pair<uint32_t, uint32_t> ScanBlockRange(std::string_view text) {
  uint32_t first = kNoMarkBadBlock, last = kNoMarkBadBlock;
  size_t pos = 0;
  auto a = ScanNumber(text, pos);
  if (!a) return {first, last};
  first = static_cast<uint32_t>(*a);
  last = first;
  // The '~' must follow the first number directly: "5~9" gives 5 to 9, while "5 ~9" gives 5 to 5.
  // Blanks after the '~' are skipped by the second scan.
  if (pos < text.size() && text[pos] == '~') {
    ++pos;
    if (auto b = ScanNumber(text, pos)) last = static_cast<uint32_t>(*b);
  }
  return {first, last};
}

// Hexadecimal pairs from the start of the text, within its first 20 characters.
size_t ScanFlashIdBytes(std::string_view text, std::array<uint8_t, kForceFlashIdBytes>& out) {
  // Entries of `out` beyond the returned count are left untouched.
  size_t count = 0;
  for (size_t i = 0; i < 2 * kForceFlashIdBytes && i < text.size(); i += 2) {
    int hi = HexDigit(text[i]);
    if (hi < 0) break;
    int lo = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    // A digit without a partner becomes a byte of its own and ends the scan: "98D" gives 0x98 and
    // 0x0D.
    out[count++] = static_cast<uint8_t>(lo < 0 ? hi : hi * 16 + lo);
    if (lo < 0) break;
  }
  return count;
}

// A number as written in a setting or configuration file (a minus, then decimal digits or "0x"
// and hexadecimal digits), read wide enough to see that it does not fit; nullopt for one too long
// to read at all.
std::optional<int64_t> WideProfileNumber(std::string_view text) {
  // The limit is tested after each digit, so the value is at most 2^40 before the next
  // multiplication by 16 and cannot overflow 64 bits.
  constexpr int64_t kReadable = int64_t{1} << 40;
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  const bool hex = i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
  if (hex) i += 2;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = hex ? HexDigit(text[i]) : text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1;
    // Reading stops at the first character that is no digit and keeps what came before: "12x"
    // gives 12. A text without leading digits gives 0, not nullopt.
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + digit;
    if (value > kReadable) return std::nullopt;
  }
  return negative ? -value : value;
}

// Two random bytes, so the result lies between 0 and 65535.
uint32_t RandomSerial() {
  uint8_t b[2] = {0, 0};
  platform::GetRandom().FillSecure(b);
  return static_cast<uint32_t>(b[0] | (b[1] << 8));
}

// Size of the CD-ROM image in 512-byte sectors, rounded up to whole 2048-byte units; 0 when it
// cannot be opened.
uint32_t CdromImageSectors(const fs::path& programFolder, const std::string& image) {
  auto path = platform::PathInFolder(programFolder, image);
  if (!path) return 0;
  std::error_code ec;
  // Only a regular file counts; a directory of that name gives 0 as well.
  if (!fs::is_regular_file(*path, ec)) return 0;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return 0;
  uint64_t length = fs::file_size(*path, ec);
  if (ec) return 0;
  // The division comes first so that the result covers whole units: 5000 bytes make 3 units, which
  // are 12 sectors.
  return static_cast<uint32_t>((length + kCdromUnitBytes - 1) / kCdromUnitBytes * kSectorsPerCdromUnit);
}

std::string IdKey(int n) { return "ID" + std::to_string(n); }

}  // namespace

// The steps run in a fixed order: cut at the first semicolon, trim the end, take the quoted part,
// then fit to the width. Trimming before unquoting lets blanks inside quotes survive: `"AB " ;
// note` at width 4 with padding gives AB and two blanks. A semicolon ends the text even inside
// quotes.
std::string ReadIniString(const Profile& file, std::string_view section, std::string_view key, int width, bool pad) {
  // The one-blank fallback is trimmed away below, so a missing key reads as an empty text.
  std::string text = file.GetString(section, key, " ", kIniStringMax);
  if (size_t semi = text.find(';'); semi != std::string::npos) text.resize(semi);
  while (!text.empty() && static_cast<unsigned char>(text.back()) < '!') text.pop_back();
  if (size_t open = text.find('"'); open != std::string::npos) {
    size_t close = text.find('"', open + 1);
    // Without a closing quote, everything after the opening one is taken.
    text = text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  // The sign of `width` matters only for padding: a negative width sets the same limit but never
  // pads, and 0 gives an empty text.
  size_t limit = std::min<size_t>(static_cast<size_t>(std::llabs(static_cast<long long>(width))), kIniStringMax);
  text = Cut(std::move(text), limit);
  if (width > 0 && pad) text = PadTo(std::move(text), limit);
  return text;
}

std::string ReadIniString(std::string_view section, std::string_view key, int width, const fs::path& file,
                          bool pad) {
  auto profile = Profile::Open(file);
  // A file that cannot be opened becomes an empty profile, so the result is the same as for a
  // missing key.
  return ReadIniString(profile ? *profile : Profile(), section, key, width, pad);
}

namespace {

// Takes an already loaded file, so LoadMpSettingFile can judge the very data it goes on to read.
SettingFileVerdict JudgeSettingIni(const platform::IniFile& ini) {
  if (!ini.HasSection(kOemSection)) return SettingFileVerdict::NoOemSection;
  if (ini.Keys(kOemSection).empty()) return SettingFileVerdict::EmptyOemSection;
  return SettingFileVerdict::Usable;
}

}  // namespace

SettingFileVerdict JudgeSettingFile(const fs::path& file) {
  // Uses the same name lookup as LoadMpSettingFile, so the judgement and the load resolve a name
  // alike.
  auto ini = platform::IniFile::Load(platform::FindFileNoCase(file));
  if (!ini) return SettingFileVerdict::CannotOpen;
  return JudgeSettingIni(*ini);
}

// `shown` is the file name as the message displays it. A usable file gives an empty text.
std::string SettingFileVerdictText(SettingFileVerdict verdict, std::string_view shown) {
  switch (verdict) {
    case SettingFileVerdict::Usable:
      break;
    case SettingFileVerdict::CannotOpen:
      return FormatText(kMissingSettingFile, {shown});
    case SettingFileVerdict::NoOemSection:
      return FormatText("### Err: INI file [%s] has no [OEM] section ###", {shown});
    case SettingFileVerdict::EmptyOemSection:
      return FormatText("### Err: INI file [%s] has an empty [OEM] section ###", {shown});
  }
  return {};
}

// An absent key and an unknown text differ: absent gives 2, the same as "ALL123", while a text
// that matches no prefix gives 0. Matching is case-sensitive and looks only at the start, so
// "MLC42TSB-x" gives 3.
uint8_t FlashOpCode(const std::optional<std::string>& text) {
  static const std::pair<std::string_view, uint8_t> kCodes[] = {
      {"ALL123", 2}, {"MLC41", 1}, {"MLC42TSB", 3}, {"MLC43TSBID", 4},
      {"TSB90nm", kFlashOpBrand}, {"ALLTSBFLASH", 6},
  };
  if (!text) return 2;
  for (const auto& [prefix, code] : kCodes) {
    if (std::string_view(*text).starts_with(prefix)) return code;
  }
  return 0;
}

// Matches case-sensitive prefixes, so "qerdol-2" gives 32. An unknown or empty nickname gives 0.
uint16_t NicknameCapacityMB(std::string_view text) {
  static const std::pair<std::string_view, uint16_t> kNicknames[] = {
      {"qerdol", 32},  {"vintu", 64},    {"plaxen", 128}, {"orik", 256},
      {"tumbel", 512}, {"wendrix", 1024}, {"sabyl", 2048}, {"Kolva", 4096},
  };
  for (const auto& [prefix, mb] : kNicknames) {
    if (text.starts_with(prefix)) return mb;
  }
  return 0;
}

// Only the leading number counts: "3 abc" gives 2. A text without a number gives 0, like a number
// outside 1 to 4.
uint8_t Id0Mode(std::string_view text) {
  size_t pos = 0;
  auto n = ScanNumber(text, pos);
  if (!n) return 0;
  switch (*n) {
    case 1: return 4;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return 0;
  }
}

// Collects the maker, the size per chip and the chip count, and returns early with whatever has
// been found so far, so later fields keep their defaults when the text breaks off.
FlashText ParseFlashText(std::string_view raw) {
  static const std::pair<std::string_view, uint8_t> kMakers[] = {
      {"TOSHIBA", 0x98}, {"SAMSUNG", 0xEC}, {"SANDISK", 0x01}, {"HYNIX", 0xAD}, {"MICRON", 0x2C},
      {"INTEL", 0x89},   {"VK", 0x3B},      {"RENESAS", 0x07}, {"ST", 0x20},
  };
  FlashText r;
  std::string text = Upper(raw);
  // The first name in table order wins, wherever it stands in the text. The two letters "ST" come
  // last, so a text that also holds another listed name takes that one.
  for (const auto& [name, code] : kMakers) {
    if (text.find(name) != std::string::npos) {
      r.makerCode = code;
      break;
    }
  }
  size_t blank = text.find(' ');
  if (blank == std::string::npos) return r;
  // Both forms are read from the character after the first blank: "<n>G*<count>" in gigabits
  // per chip, "<n>M*<count>" in megabits per chip.
  char unit = text.find("G*") != std::string::npos ? 'G' : text.find("M*") != std::string::npos ? 'M' : 0;
  if (unit == 0) return r;
  std::string_view rest = std::string_view(text).substr(blank + 1);
  size_t pos = 0;
  auto size = ScanNumber(rest, pos);
  if (!size) return r;
  // Converts bits to megabytes: "8G*2" gives 8 * 128 = 1024 MB per chip, "512M*4" gives 512 / 8 =
  // 64 MB.
  r.sizePerChipMB = static_cast<uint32_t>(unit == 'G' ? *size * 128 : *size / 8);
  // The count is read only when the unit and '*' directly follow the size; otherwise the size is
  // kept without a count.
  if (pos + 1 < rest.size() && rest[pos] == unit && rest[pos + 1] == '*') {
    pos += 2;
    if (auto count = ScanNumber(rest, pos)) r.chipCount = static_cast<uint32_t>(*count);
  }
  return r;
}

// Returns how many numbers the format can count, or 0 for a format without a bound here. Callers
// must test for 0 before dividing by it.
uint32_t SerialCounterModulo(uint32_t snFormat, bool customerFormat) {
  if (customerFormat || snFormat == kSerialFormatCustomer) return kCustomerSerialModulo;
  if (snFormat == kSerialFormatDate || snFormat == kSerialFormatPlain) return kDecimalSerialModulo;
  return 0;
}

// Returns false only when the setting file cannot be loaded; `into` then holds the few defaults
// set at the start and otherwise its earlier contents. The engine-owned fields of the format
// options are never written here.
bool LoadMpSettingFile(const SettingFiles& files, const BuildTimeSettings& build, LoadedSettings& into,
                       SettingNotices* notices) {
  MpSettings& mp = into.mp;
  PreFormatOptions& pf = into.preFormat;
  SettingValues& v = into.values;
  auto errorBox = [&](const std::string& text) {
    if (notices) notices->ErrorBox(text);
  };
  auto logLine = [&](const std::string& text) {
    if (notices) notices->LogLine(text);
  };
  // A key whose number lies outside [lo, hi] is read as `fallback`, with a line in the log: a
  // value cut to its field's width would be taken (and written back) as another number.
  // `what`: how the log names the value read instead.
  auto inRange = [&](const Profile& file, std::string_view section, std::string_view key, int64_t lo, int64_t hi,
                     std::string_view what) -> std::optional<int64_t> {
    const auto text = file.Find(section, key);
    // A missing or empty key is normal and is not logged; only a number that was written and does
    // not fit is.
    if (!text || text->empty()) return std::nullopt;
    const std::optional<int64_t> value = WideProfileNumber(*text);
    // For a range of 1 to 16, a written 300 is refused and logged, where a cast to a byte would
    // have made it 44. A number too long to read ends up in the log in the same way.
    if (value && *value >= lo && *value <= hi) return *value;
    logLine(FormatText("[%s] %s=%s is out of range (%d to %d): read as %s",
                       {std::string(section), std::string(key), *text, lo, hi, what}));
    return std::nullopt;
  };
  auto ranged = [&](const Profile& file, std::string_view section, std::string_view key, int64_t lo, int64_t hi,
                    int64_t fallback) -> int64_t {
    return inRange(file, section, key, lo, hi, std::to_string(fallback)).value_or(fallback);
  };

  // Set before the file is opened, so these hold even when loading fails below.
  mp.disksUnderTest = kDefaultDisksUnderTest;
  v.shownPortBoxes = 16;
  pf.flagsA = 1;
  v.showPhysicalDiskSize = false;
  mp.PublicCopyFolder.clear();

  auto ini = platform::IniFile::Load(platform::FindFileNoCase(files.settingFile));
  if (!ini) {
    errorBox(FormatText(kMissingSettingFile, {files.settingFile.string()}));
    return false;
  }
  // A file named on the command line or used as its own configuration never passed a chooser's
  // judgement: the operator hears of it here. Loading goes on, as for any other damaged key.
  if (SettingFileVerdict verdict = JudgeSettingIni(*ini); verdict != SettingFileVerdict::Usable) {
    errorBox(SettingFileVerdictText(verdict, files.settingFile.string()));
  }
  // Must be built before the next line moves the file into the profile view; *ini must not be read
  // after that.
  const InfFile inf(*ini);
  const Profile set(std::move(*ini));
  // Without a configuration file the station keys all take their fallbacks.
  const Profile cfg = Profile::Open(files.configFile).value_or(Profile());

  // [OEM], first through the setup-file view.
  mp = MpSettings{};
  // A missing key reads as 0 through this view, whereas the profile view further down takes a
  // fallback for each key.
  auto oemInt = [&](std::string_view key) { return static_cast<uint32_t>(inf.GetIntField("OEM", key).value_or(0)); };
  auto oemText = [&](std::string_view key) { return inf.GetStringField("OEM", key); };
  mp.Version = PadTo(oemText("Version").value_or(""), 10);
  mp.VID = static_cast<uint16_t>(oemInt("VID"));
  mp.PID = static_cast<uint16_t>(oemInt("PID"));
  mp.BOUNDARY_CHECK = oemInt("BOUNDARY_CHECK");
  mp.BOUNDARY_CHECK_LOW = oemInt("BOUNDARY_CHECK_LOW");
  auto computerName = oemText("COMPUTER_NAME");
  mp.COMPUTER_NAME = computerName ? PadTo(*computerName, 4) : "0000";
  auto place = oemText("PRODUCTION_PLACE");
  mp.PRODUCTION_PLACE = place ? PadTo(*place, 4) : "0000";
  // One key supplies both flags, from its fields 1 and 2; a missing field counts as off.
  v.checkDeviceSetting = inf.GetIntField("OEM", "CHECK_SETTING_ONLY", 1).value_or(0) != 0;
  v.checkDeviceSettingLocked = inf.GetIntField("OEM", "CHECK_SETTING_ONLY", 2).value_or(0) != 0;
  mp.BOUNDARY_CLIP = oemInt("BOUNDARY_CLIP");
  // The clip value and the FAT32 flag are kept in both records and have to stay equal.
  pf.BOUNDARY_CLIP = mp.BOUNDARY_CLIP;
  // Only exactly 1 turns this on, while TEST below accepts anything but 0.
  mp.FAT32 = oemInt("FAT32") == 1 ? 1 : 0;
  pf.FAT32 = mp.FAT32;
  mp.FW_VERSION = static_cast<uint8_t>(oemInt("FW_VERSION"));
  mp.CONFIGURE_ONLY = oemInt("CONFIGURE_ONLY") == 1 ? 1 : 0;
  mp.disksUnderTest = static_cast<uint8_t>(oemInt("TEST_DEVICE_NUMBER"));
  // The presence of the key decides, not its value: HIGH_POWER_ENABLE=0 sets the mark too.
  pf.highPower = inf.HasKey("OEM", "HIGH_POWER_ENABLE") ? kHighPowerMark : 0;
  mp.nicknameCapacityMB = NicknameCapacityMB(oemText("Nickname").value_or(""));
  mp.Location = Cut(oemText("Location").value_or(""), 11);
  // Without the key the record's default name stays; it is not replaced by blanks.
  if (auto vendor = oemText("VENDOR_NAME")) mp.VENDOR_NAME = PadTo(*vendor, 8);
  if (auto product = oemText("PRODUCT_NAME")) mp.PRODUCT_NAME = PadTo(*product, 16);
  pf.TEST = oemInt("TEST") != 0 ? 1 : 0;
  pf.TEST_ALLBLOCK = oemInt("TEST_ALLBLOCK") != 0 ? 1 : 0;
  // [OEM], then through the profile view.
  mp.STRING_DESC_ENABLE = static_cast<uint32_t>(set.GetInt("OEM", "STRING_DESC_ENABLE", 1));
  mp.Support_All_VK_Model = static_cast<uint32_t>(set.GetInt("OEM", "Support_All_VK_Model", 1));
  mp.Support_KVTX2 = static_cast<uint32_t>(set.GetInt("OEM", "Support_KVTX2", 1));
  mp.CHS_Mode = static_cast<uint32_t>(set.GetInt("OEM", "CHS_Mode", 0));
  mp.DOS_Volume = Upper(ReadIniString(set, "OEM", "DOS_Volume", 11, false));
  // A first choice for the folder: [SECURE] PublicCopyFolder replaces it below when the secure
  // part is enabled and names one.
  if (std::string pre = ReadIniString(set, "OEM", "PreCopyFolder", 120, false); !pre.empty()) mp.PublicCopyFolder = pre;
  mp.CustomerString = ReadIniString(set, "OEM", "CustomerString", 16, false);

  // [FEATURE_SETTING]
  v.flash = ParseFlashText(set.GetString("FEATURE_SETTING", "FLASH", "", kFlashTextMax));
  uint32_t feature = static_cast<uint32_t>(inf.GetIntField("FEATURE_SETTING", "FEATURE").value_or(0));
  // Values from 5 up become 0. A negative number does too, because the cast to unsigned has
  // already made it very large.
  mp.FEATURE = static_cast<uint8_t>(feature >= 5 ? 0 : feature);
  mp.flashOpCode = FlashOpCode(inf.GetStringField("FEATURE_SETTING", "FLASH_OP"));
  // Has to follow the [OEM] reads, since the brand's names and vendor ID replace what was read
  // there. The product ID stays as read.
  if (mp.flashOpCode == kFlashOpBrand) {
    mp.VENDOR_NAME = PadTo(build.BrandVendorString, 8);
    mp.PRODUCT_NAME = PadTo(build.BrandProductWord, 16);
    mp.VID = build.BrandVendorId;
  }
  auto feat = [&](std::string_view key, int32_t fallback) { return set.GetInt("FEATURE_SETTING", key, fallback); };
  mp.EraseAllFirst = static_cast<uint32_t>(feat("EraseAllFirst", 0));
  mp.TestFlash = static_cast<uint32_t>(feat("TestFlash", 0));
  mp.DefectTableFilterMode = static_cast<uint32_t>(feat("DefectTableFilterMode", 0));
  mp.DefectTableFormat = static_cast<uint32_t>(feat("DefectTableFormat", 0));
  pf.ID0Mode = Id0Mode(inf.GetStringField("FEATURE_SETTING", "ID0").value_or(""));
  auto id = [&](int n, int32_t fallback) { return feat(IdKey(n), fallback); };
  // An absent IDn is not the same as 0: the fallbacks differ by key, for example 255 for ID4 and
  // 211 for ID22.
  pf.ID1 = static_cast<uint16_t>(id(1, 66));
  pf.ID2 = static_cast<uint8_t>(id(2, 38));
  pf.ID3 = static_cast<uint32_t>(id(3, 0xFFFF));
  pf.ID4 = static_cast<uint8_t>(id(4, 255));
  pf.ID5 = static_cast<uint8_t>(id(5, 0));
  pf.ID6 = static_cast<uint8_t>(id(6, 4));
  pf.ID7 = static_cast<uint16_t>(id(7, 66));
  pf.ID8 = static_cast<uint8_t>(id(8, 38));
  pf.ID9 = static_cast<uint32_t>(id(9, 1));
  pf.ID10 = static_cast<uint8_t>(id(10, 7));
  pf.ID11 = static_cast<uint8_t>(id(11, 0));
  pf.ID12 = static_cast<uint16_t>(id(12, 0));
  pf.ID13 = static_cast<uint32_t>(id(13, 1));
  pf.ID14 = static_cast<uint32_t>(id(14, 255));
  uint32_t id15 = static_cast<uint32_t>(id(15, 0));
  // When the low seven bits are 0, 1 or 2, only the low byte is kept: 0x181 becomes 0x81. Other
  // values stay whole: 0x105 has 5 there and remains 0x105.
  pf.ID15 = (id15 & 0x7F) <= 2 ? (id15 & 0xFF) : id15;
  pf.ID16 = static_cast<uint32_t>(id(16, 0));
  pf.ID17 = static_cast<uint32_t>(id(17, 0));
  pf.ID18 = static_cast<uint32_t>(id(18, 0));
  pf.ID19 = id(19, 0);
  pf.ID20 = static_cast<uint32_t>(id(20, 0));
  pf.ID21 = static_cast<uint8_t>(id(21, 0));
  pf.ID22 = static_cast<uint8_t>(id(22, 211));
  pf.ID23 = static_cast<uint8_t>(id(23, 0));
  pf.ID24 = static_cast<uint8_t>(id(24, 1));
  // Looks at the low byte alone, so 256 counts as off.
  auto lowByteSet = [&](int n, int32_t fallback) { return (id(n, fallback) & 0xFF) != 0; };
  uint8_t flagsA = static_cast<uint8_t>((pf.flagsA & ~kFlagsAId25Mask) | (id(25, 1) & 0xFF));
  // The ID25 byte may carry bits 2 to 5, which belong to other keys, so they are cleared before
  // those keys set them: ID25=7 with ID29=0 leaves 3 in the low bits.
  flagsA &= static_cast<uint8_t>(~(kFlagsAId29 | kFlagsAId30 | kFlagsAId31 | kFlagsAId33));
  if (lowByteSet(29, 1)) flagsA |= kFlagsAId29;
  if (lowByteSet(30, 0)) flagsA |= kFlagsAId30;
  if (lowByteSet(31, 0)) flagsA |= kFlagsAId31;
  if (lowByteSet(33, 0)) flagsA |= kFlagsAId33;
  pf.flagsA = flagsA;
  pf.ID26 = static_cast<uint8_t>(id(26, 255));
  // Replaces only bits 0 to 2. Starting from 0, ID27=6 contributes 2 and an absent ID28 sets bit
  // 2, which gives 6.
  pf.flagsB = static_cast<uint8_t>((pf.flagsB & ~(kFlagsBId27Mask | kFlagsBId28)) | (id(27, 0) & kFlagsBId27Mask) |
                                   (id(28, 1) != 0 ? kFlagsBId28 : 0));
  pf.ID32 = static_cast<uint8_t>(id(32, 15));
  mp.ACTL = feat("ACTL", -1);
  mp.FastInit = static_cast<uint32_t>(feat("FastInit", 0));
  mp.alwaysOne = 1;

  // Station keys of the configuration file.
  mp.TESTER_LOOP_TEST = static_cast<uint32_t>(cfg.GetInt("ARCHAISM", "TESTER_LOOP_TEST", 0));
  v.loopCounter = mp.TESTER_LOOP_TEST;
  mp.Check_ROM = static_cast<uint32_t>(cfg.GetInt("ARCHAISM", "Check_ROM", 1));
  mp.DelayBeforeFlashFormat = static_cast<uint32_t>(cfg.GetInt("ARCHAISM", "DelayBeforeFlashFormat", 700));
  // Comes from the setting file, unlike the station keys around it.
  v.DoNotUseBlock0 = static_cast<uint32_t>(set.GetInt("VEXARO", "DoNotUseBlock0", 0));
  auto op = [&](std::string_view key, int32_t fallback) { return cfg.GetInt("OPERATOR", key, fallback); };
  mp.LogMode = static_cast<uint32_t>(op("LogMode", 0));
  mp.LogRegClean = static_cast<uint32_t>(op("LogRegClean", 0));
  mp.DisplayTestingTime = static_cast<uint32_t>(op("DisplayTestingTime", 120));
  mp.EnableUSBPortAlignment = static_cast<uint32_t>(op("EnableUSBPortAlignment", 0));
  mp.SummaryReport = static_cast<uint32_t>(op("SummaryReport", 0));
  mp.Language = static_cast<uint8_t>(op("Language", 0));
  mp.disksUnderTest = static_cast<uint8_t>(ranged(cfg, "OPERATOR", "DUTs", 1, kMaxDisksUnderTest, kDefaultDisksUnderTest));
  // Only bit 0 counts, so 2 switches the display off; an absent key leaves it on.
  v.showPhysicalDiskSize = (op("ShowPhysicalDiskSize", 1) & 1) != 0;

  // [KVTX] and [CDROM]
  mp.iManufacturer = ReadIniString(set, "KVTX", "iManufacturer", 7, true);
  mp.iProduct = ReadIniString(set, "KVTX", "iProduct", 14, true);
  mp.kvtxProductionPlace = ReadIniString(set, "KVTX", "Production_Place", 1, true);
  mp.CIS_File = ReadIniString(set, "KVTX", "CIS_File", 80, false);
  mp.CDROM_ISO = ReadIniString(set, "CDROM", "CDROM_ISO", 120, false);
  uint64_t cdrom = CdromImageSectors(files.programFolder, mp.CDROM_ISO);
  int32_t cdromMB = set.GetInt("CDROM", "CDROM_Size", -1);
  // CDROM_Size can enlarge the area but never cut the image: with a size of 1 MB, an image of 12
  // sectors gets 2048, while one of 5000 sectors keeps 5000. The negative fallback means no
  // minimum was given, and the product is formed in 64 bits so that it cannot overflow.
  if (cdromMB >= 0 && cdrom < static_cast<uint64_t>(cdromMB) * kSectorsPerMB) {
    cdrom = static_cast<uint64_t>(cdromMB) * kSectorsPerMB;
  }
  mp.cdromSectors = static_cast<uint32_t>(cdrom);

  // [SECURE]
  auto sec = [&](std::string_view key, int32_t fallback) {
    return static_cast<uint32_t>(set.GetInt("SECURE", key, fallback));
  };
  mp.SecureEnable = sec("SecureEnable", 0);
  // The keys of this section are read only when it is enabled; the else branch gives the fields
  // fixed values instead.
  if (mp.SecureEnable != 0) {
    mp.SecurePassword = ReadIniString(set, "SECURE", "SecurePassword", 20, false);
    mp.SecurePasswordHint = ReadIniString(set, "SECURE", "SecurePasswordHint", 32, false);
    mp.SecurePartitionSizeMB = sec("SecurePartitionSizeMB", 0);
    mp.SecureCopyFolder = ReadIniString(set, "SECURE", "SecureCopyFolder", 120, false);
    if (std::string pub = ReadIniString(set, "SECURE", "PublicCopyFolder", 120, false); !pub.empty()) {
      mp.PublicCopyFolder = pub;
    }
    mp.PublicAESEnable = sec("PublicAESEnable", 0);
    mp.PublicAESKey = sec("PublicAESKey", kDefaultAesKeyBits);
    mp.PublicSoftwareWP = sec("PublicSoftwareWP", 0);
    mp.SecureAESEnable = sec("SecureAESEnable", 1);
    mp.SecureAESKey = sec("SecureAESKey", kDefaultAesKeyBits);
    mp.SecureSoftwareWP = sec("SecureSoftwareWP", 0);
    // Slot 0 repeats the main password and hint; the numbered keys start at User1 for slot 1.
    mp.userPassword[0] = mp.SecurePassword;
    mp.userPasswordHint[0] = mp.SecurePasswordHint;
    for (size_t i = 1; i < kMpUserSlots; ++i) {
      std::string user = "User" + std::to_string(i);
      mp.userPassword[i] = ReadIniString(set, "SECURE", user + "Password", 20, false);
      mp.userPasswordHint[i] = ReadIniString(set, "SECURE", user + "PasswordHint", 32, false);
    }
    mp.HID_Enable = sec("HID_Enable", 0);
    mp.secureDOS_Volume = ReadIniString(set, "SECURE", "DOS_Volume", 19, false);
    mp.PublicPartitionSizeMB = sec("PublicPartitionSizeMB", 0);
    mp.SetMaxRetryCount = sec("SetMaxRetryCount", 3);
    mp.Uart_BaudRate = sec("Uart_BaudRate", kDefaultBaudRate);
  } else {
    // The public copy folder is left alone here, so a PreCopyFolder from [OEM] still applies.
    mp.SecurePassword.clear();
    mp.SecurePasswordHint.clear();
    mp.SecureCopyFolder.clear();
    mp.secureDOS_Volume.clear();
    mp.SecurePartitionSizeMB = mp.PublicPartitionSizeMB = 0;
    mp.PublicAESEnable = mp.SecureAESEnable = 0;
    mp.PublicSoftwareWP = mp.SecureSoftwareWP = 0;
    mp.HID_Enable = 0;
    mp.PublicAESKey = mp.SecureAESKey = kDefaultAesKeyBits;
    mp.Uart_BaudRate = kDefaultBaudRate;
  }

  // Serial number: the setting file's format, else the station's.
  // A counter and its step are never negative: one read as such would count down, or start far
  // past the digits its format prints.
  constexpr int64_t kSerialMax = 0xFFFFFFFF;
  mp.SN_Format = static_cast<uint32_t>(set.GetInt("OEM", "SN_Format", 0));
  mp.SN_INC = static_cast<uint32_t>(ranged(set, "OEM", "SN_INC", 0, kMaxSerialIncrement, 1));
  // CurrentSN is used whichever file supplies the format; the station's SN and SN_INC count only
  // when the setting file leaves SN_Format at 0.
  const std::optional<int64_t> carried = inRange(cfg, "OPERATOR", "CurrentSN", 0, kSerialMax, "a random number");
  // Written by the operator or carried by a run, as opposed to drawn here.
  bool written = carried.has_value();
  mp.SN = carried ? static_cast<uint32_t>(*carried) : RandomSerial();
  if (mp.SN_Format == 0) {
    mp.SN_Format = static_cast<uint32_t>(op("SN_Format", static_cast<int32_t>(mp.SN_Format)));
    // The station's SN only seeds a counter that has not counted yet: once a run has carried
    // CurrentSN forward, a restart goes on from it instead of handing out the seed's serials again.
    if (!carried) {
      if (auto seed = inRange(cfg, "OPERATOR", "SN", 0, kSerialMax, "a random number")) {
        mp.SN = static_cast<uint32_t>(*seed);
        written = true;
      }
    }
    // The step already read from the setting file is the fallback, so a station without its own
    // SN_INC keeps that one.
    mp.SN_INC = static_cast<uint32_t>(ranged(cfg, "OPERATOR", "SN_INC", 0, kMaxSerialIncrement, mp.SN_INC));
  }
  // The counter starts inside the numbers its format prints: a random start is drawn there, a
  // number written beyond it goes on from where the counter would have wrapped to.
  if (const uint32_t modulo = SerialCounterModulo(mp.SN_Format, mp.VID == build.CustomerVendorId);
      modulo != 0 && mp.SN >= modulo) {
    // A random start is brought into range silently, since nobody wrote it. The customer test
    // above uses the vendor ID after any brand replacement.
    if (written) {
      logLine(FormatText("Serial number %u lies beyond the %u numbers of serial format %u: read as %u",
                         {mp.SN, modulo, mp.SN_Format, mp.SN % modulo}));
    }
    // Keeps the remainder: with a modulo of 10000, for example, 12345 would become 2345.
    mp.SN %= modulo;
  }
  mp.SN_CustomerCode = static_cast<uint8_t>(op("SN_CustomerCode", 92));

  // [ISP]
  std::string code = ReadIniString(set, "ISP", "CODE", 199, false);
  v.ispBlock = set.GetInt("ISP", "Block", -1);
  // The values are not reset as a whole, so a path from an earlier load has to be cleared here.
  v.ispCodePath.reset();
  if (code.starts_with(kIspCodePrefix)) {
    // Names with this prefix are looked up in the ISP_CODE subfolder. The path is formed from the
    // bare name first, because the next line turns `code` into the full display path.
    v.ispCodePath = platform::PathInFolder(files.programFolder, "ISP_CODE\\" + code);
    code = Cut(FormatText("%s\\ISP_CODE\\%s", {files.programFolder.string(), code}), 199);
    if (!v.ispCodePath || !CheckIspCodeFile(*v.ispCodePath)) {
      // Reports only: the load goes on and the path, if there is one, stays set. Names without the
      // prefix are resolved but not checked here.
      errorBox(FormatText("### Err: ISP code [%s] is crashed ###", {code}));
    }
  } else if (!code.empty()) {
    v.ispCodePath = platform::PathInFolder(files.programFolder, code);
  }
  mp.ispCode = code;

  // [TWO_DISKS]
  mp.Enable2Disks = static_cast<uint32_t>(set.GetInt("TWO_DISKS", "Enable2Disks", 0));
  if (mp.Enable2Disks != 0) {
    // Replaces the partition sizes read from [SECURE], so this section has to be handled after it.
    mp.PublicPartitionSizeMB = static_cast<uint32_t>(set.GetInt("TWO_DISKS", "Disk1SizeMB", 0));
    mp.SecurePartitionSizeMB = static_cast<uint32_t>(set.GetInt("TWO_DISKS", "Disk2SizeMB", 0));
  }

  // [AUTO DISK SIZE], [CopyTest], [Block Manager], [LED], [FLASH]
  for (size_t i = 0; i < kAutoDiskSizes; ++i) {
    int32_t mb = set.GetInt("AUTO DISK SIZE", "DiskSize-" + std::to_string(i + 1), 0);
    // The first missing or zero size ends the list: with DiskSize-1 and DiskSize-3 given but no
    // DiskSize-2, only the first is taken.
    if (mb == 0) break;
    mp.DiskSize[i] = static_cast<uint32_t>(mb);
  }
  mp.CopyTestPercent = static_cast<uint32_t>(set.GetInt("CopyTest", "CopyTestPercent", 0));
  mp.CopyTestPatternFile = ReadIniString(set, "CopyTest", "CopyTestPatternFile", 199, false);
  mp.CopyTestMBytes = set.GetInt("CopyTest", "CopyTestMBytes", -1);
  for (size_t i = 0; i < kMarkBadRanges; ++i) {
    // Keys count from 1 and slots from 0, so MarkBad1 fills slot 0. A missing key gives
    // kNoMarkBadBlock at both ends.
    auto [first, last] =
        ScanBlockRange(ReadIniString(set, "Block Manager", "MarkBad" + std::to_string(i + 1), 80, false));
    mp.markBadFirst[i] = first;
    mp.markBadLast[i] = last;
  }
  mp.LED_Period = static_cast<uint8_t>(set.GetInt("LED", "LED_Period", 0));
  mp.LED_DutyCycle = static_cast<uint8_t>(set.GetInt("LED", "LED_DutyCycle", 0));
  mp.ForceChip = static_cast<uint32_t>(set.GetInt("FLASH", "ForceChip", 0));
  std::string forceId = ReadIniString(set, "FLASH", "ForceFlashID", 80, false);
  mp.forceFlashIdSet = forceId.empty() ? 0 : 1;
  // Bytes the text does not reach keep the values a fresh record starts with.
  ScanFlashIdBytes(forceId, mp.ForceFlashID);
  return true;
}

}  // namespace zql::settings
