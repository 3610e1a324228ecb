/*
 * Packs a setting file into a scrambled, checksummed container, unpacks it again, and lists such
 * packs for the operator to choose from. Packing also writes an entry into the configuration file,
 * named by the checksum and holding a scrambled form of the source name and date; a pack counts as
 * registered when that entry can be recomputed from its contents. The chooser reads packs in
 * memory while listing and writes the active setting file only on acceptance. Packing and
 * unpacking must use the same keys, offsets and header tags, so a change to one side needs the
 * same change on the other.
 */
#include "mptool/packed_setting.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <new>
#include <system_error>

#include "mptool/config_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/file_replace.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "settings/build_time_settings.h"

namespace zql::mptool {

namespace fs = std::filesystem;

namespace {

// Goes into the header when packing and into the prefix compared when opening, so a new value
// makes packs with the old one unreadable.
constexpr const char* kFormatVersion = "1.0";
// OpenKrxFile finds the name and date by the tags in this text, so the tags below must change with
// it. The blank lines count towards the header length.
constexpr const char* kHeaderFormat =
    "VK USB Setting Format Ver %s created by VK USB MP Ver %s\r\nOriginal INI=%s\r\nOriginal INI file date=%s\r\n"
    "\r\n\r\n\r\n\r\n\r\n";
// What a packed file must begin with (the tool version may differ between the stations' builds).
constexpr const char* kHeaderPrefixFormat = "VK USB Setting Format Ver %s created by VK USB MP";
// The equals sign right after INI keeps this tag from matching the date line, where a space
// follows.
constexpr std::string_view kIniNameTag = "Original INI=";
constexpr std::string_view kIniDateTag = "Original INI file date=";
// The scrambled filler starts this far after the header text (its terminating zero and one
// plain filler byte lie between).
constexpr size_t kHeaderGap = 2;

// Limit handed to the read of a text cell, before its comment and quotes are cut away.
constexpr size_t kCellTextMax = 60;
constexpr const char* kEnableCheckKey = "EnableKRXDataBaseCheck";
constexpr const char* kTypeError = "Program ERROR, please call VK";
// The key repeats over the positions: with a key of 4 bytes, position 9 uses byte 1. An empty key
// gives 0, which also avoids a remainder by zero. Positions are file offsets in a pack and
// character indexes in a database entry.
uint8_t KeyByte(const PackageKeys& keys, size_t position) {
  if (keys.packageKey.empty()) return 0;
  return static_cast<uint8_t>(keys.packageKey[position % keys.packageKey.size()]);
}

// An empty file gives an empty vector; no value means the file could not be read.
std::optional<std::vector<uint8_t>> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool WriteWholeFile(const fs::path& path, std::span<const uint8_t> bytes) {
  return platform::ReplaceFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The text after `tag` up to its line end.
std::string HeaderValue(std::string_view header, std::string_view tag) {
  // A missing tag gives an empty text, and a value without a line end runs to the end of the
  // header.
  size_t at = header.find(tag);
  if (at == std::string_view::npos) return {};
  std::string_view rest = header.substr(at + tag.size());
  return std::string(rest.substr(0, rest.find_first_of("\r\n")));
}

// Registration and its check both build their text here, so the two must agree on the order and
// the separator.
std::string DatabaseText(const KrxSource& source) { return source.iniName + "\n" + source.iniDate; }

bool IsSupervisorColumn(size_t column) {
  return column >= kKrxFirstSupervisorColumn && column <= kKrxLastSupervisorColumn;
}

}  // namespace

// ---- The container ----

PackageKeys ReadPackageKeys(const platform::BuildValues& values) {
  PackageKeys keys;
  keys.packageKey = values.GetString(kSettingSelectionSection, "PackageKey");
  // Pads a short key with zero bytes and cuts a long one, so the key repeats after the same number
  // of bytes whatever the build supplies.
  keys.packageKey.resize(kPackageKeySize, '\0');
  keys.databaseFirst = values.GetNumber(kSettingSelectionSection, "DatabaseKeyFirst");
  keys.databaseRange = values.GetNumber(kSettingSelectionSection, "DatabaseKeyRange");
  keys.databaseOffset = values.GetNumber(kSettingSelectionSection, "DatabaseKeyOffset");
  return keys;
}

PackageKeys GetPackageKeys() { return ReadPackageKeys(platform::GetBuildValues()); }

// The sum is unsigned and wraps at 32 bits; the bytes 0x01 and 0xFF give 0x100.
uint32_t KrxChecksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return sum;
}

std::optional<std::vector<uint8_t>> BuildKrxFile(std::span<const uint8_t> ini, const KrxSource& source,
                                                 const PackageKeys& keys) {
  // Tested before anything is built, because the length is later narrowed to 16 bits.
  if (ini.size() > kKrxMaxIniBytes) return std::nullopt;
  std::string header = FormatText(kHeaderFormat, {kFormatVersion, settings::kToolVersion, source.iniName, source.iniDate});
  if (header.size() + kHeaderGap > kKrxHeaderArea) return std::nullopt;

  // A short setting file is followed by random filler up to the minimum size. The stored length
  // lets the reader leave that filler out.
  size_t dataSize = std::max(ini.size(), kKrxMinData);
  size_t checksumAt = kKrxDataAt + dataSize;
  std::vector<uint8_t> file(checksumAt + kKrxChecksumSize);
  platform::Random& random = platform::GetRandom();
  // Each random number fills four bytes, lowest byte first. The inner bound stops at the checksum
  // when the size is no multiple of four: with 10 bytes, the third number fills only two.
  for (size_t i = 0; i < checksumAt; i += 4) {
    uint32_t r = random.Next();
    for (size_t k = 0; k < 4 && i + k < checksumAt; ++k) file[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  std::copy(header.begin(), header.end(), file.begin());
  file[header.size()] = 0;
  std::copy(ini.begin(), ini.end(), file.begin() + kKrxDataAt);
  uint8_t mask = static_cast<uint8_t>(random.Next());
  // The key byte is picked by the offset in the file, not in the data, and OpenKrxFile must count
  // the same way. A byte 0x41 with key byte 0x10 and mask 0x22 becomes 0x73, and the same step
  // turns it back.
  for (size_t at = header.size() + kHeaderGap; at < checksumAt; ++at) file[at] ^= KeyByte(keys, at) ^ mask;
  // Length and mask are stored after the scrambling because the reader takes both as they stand;
  // it needs the mask before it can undo anything.
  PutLe16(&file[kKrxLengthAt], static_cast<uint16_t>(ini.size()));
  file[kKrxMaskAt] = mask;
  // Written last, since the sum covers every byte before it, including the length and the mask.
  PutLe32(&file[checksumAt], KrxChecksum(std::span<const uint8_t>(file).first(checksumAt)));
  return file;
}

std::optional<KrxContents> OpenKrxFile(std::span<const uint8_t> file, const PackageKeys& keys) {
  // Makes the fixed offsets below readable and keeps the subtraction of the data offset from
  // wrapping below zero.
  if (file.size() < kKrxDataAt + kKrxChecksumSize) return std::nullopt;
  std::string prefix = FormatText(kHeaderPrefixFormat, {kFormatVersion});
  if (!std::equal(prefix.begin(), prefix.end(), file.begin())) return std::nullopt;
  size_t checksumAt = file.size() - kKrxChecksumSize;
  uint32_t checksum = KrxChecksum(file.first(checksumAt));
  if (GetLe32(&file[checksumAt]) != checksum) return std::nullopt;
  size_t length = GetLe16(&file[kKrxLengthAt]);
  // The length comes from the file itself, so it is held against the space between data start and
  // checksum before the loop relies on it.
  if (length > checksumAt - kKrxDataAt) return std::nullopt;

  KrxContents out;
  out.checksum = checksum;
  auto area = file.first(kKrxHeaderArea);
  // The header text ends at its first zero byte; the scrambled filler behind it must not be
  // searched for tags.
  std::string header(area.begin(), std::find(area.begin(), area.end(), uint8_t{0}));
  out.source.iniName = HeaderValue(header, kIniNameTag);
  out.source.iniDate = HeaderValue(header, kIniDateTag);
  uint8_t mask = file[kKrxMaskAt];
  out.ini.resize(length);
  for (size_t i = 0; i < length; ++i) {
    size_t at = kKrxDataAt + i;
    out.ini[i] = file[at] ^ KeyByte(keys, at) ^ mask;
  }
  return out;
}

// ---- Registration ----

std::string KrxDatabaseEntryName(uint32_t checksum) { return FormatText("KRX%08X", {checksum}); }

// Each character is shifted by its key byte, its index, the low checksum byte and the offset, then
// folded into the range. With first 65, range 26, offset 0, key byte 1 and checksum byte 2, a
// leading 'A' gives 65 + 1 + 0 + 2 = 68, remainder 16, so 'Q'. The folding cannot be undone, which
// is why a check scrambles again and compares.
std::string ScrambleDatabaseKey(const PackageKeys& keys, uint32_t checksum, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A range of 0 would divide by zero; as 1 it turns each character into the first one.
  uint32_t range = std::max<uint32_t>(keys.databaseRange, 1);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t shift = static_cast<uint8_t>(text[i]) + KeyByte(keys, i) + static_cast<uint32_t>(i) +
                     (checksum & 0xFF) + keys.databaseOffset;
    out += static_cast<char>(keys.databaseFirst + shift % range);
  }
  return out;
}

bool RegisterKrxFile(const fs::path& configFile, uint32_t checksum, const KrxSource& source, const PackageKeys& keys) {
  return platform::WriteProfileString(kKrxDatabaseSection, KrxDatabaseEntryName(checksum),
                                      ScrambleDatabaseKey(keys, checksum, DatabaseText(source)), configFile);
}

bool IsKrxRegistered(const platform::Profile& config, const KrxContents& contents, const PackageKeys& keys) {
  auto entry = config.Find(kKrxDatabaseSection, KrxDatabaseEntryName(contents.checksum));
  // A pack without an entry under its checksum is not registered, and neither is one whose
  // recorded name or date differs.
  return entry && *entry == ScrambleDatabaseKey(keys, contents.checksum, DatabaseText(contents.source));
}

bool KrxDatabaseCheckEnabled(const platform::Profile& config) {
  // The check is on unless the configuration turns it off with 0.
  return config.GetInt(kKrxDatabaseSection, kEnableCheckKey, 1) != 0;
}

// ---- Packing and unpacking files ----

bool UnpackKrxFile(bool check, const fs::path& krx, const fs::path& ini, const fs::path& configFile,
                   const PackageKeys& keys, KrxSource* source) {
  auto bytes = ReadWholeFile(krx);
  if (!bytes) return false;
  auto contents = OpenKrxFile(*bytes, keys);
  if (!contents) return false;
  if (check) {
    // A configuration that cannot be opened counts as empty, so the check then refuses the pack
    // instead of being skipped.
    platform::Profile config = platform::Profile::Open(configFile).value_or(platform::Profile());
    if (!IsKrxRegistered(config, *contents, keys)) return false;
  }
  // Nothing is written until the pack has opened and passed the check if one was asked for. The
  // caller's source is filled only after the write succeeded.
  if (!WriteWholeFile(ini, contents->ini)) return false;
  if (source) *source = contents->source;
  return true;
}

PackResult PackKrxFile(const fs::path& source, const fs::path& target, const fs::path& configFile,
                       const PackageKeys& keys) {
  try {
    auto ini = ReadWholeFile(source);
    auto date = FileTimeText(source);
    if (!ini || !date) return PackResult::InputReadError;
    KrxSource recorded{UpperText(source.string()), *date};
    // A file too long for the length field, or a path too long for the header, cannot be taken in.
    auto packed = BuildKrxFile(*ini, recorded, keys);
    if (!packed) return PackResult::InputReadError;
    if (!WriteWholeFile(target, *packed)) return PackResult::OutputOpenError;
    // The checksum is taken from the last bytes of the pack, where BuildKrxFile put it, and names
    // the database entry.
    uint32_t checksum = GetLe32(&(*packed)[packed->size() - kKrxChecksumSize]);
    // Comes after the write, so a target that could not be written leaves no entry behind.
    RegisterKrxFile(configFile, checksum, recorded, keys);
    return PackResult::Ok;
  } catch (const std::bad_alloc&) {
    return PackResult::MemoryError;
  }
}

// The pack goes into the folder of its source. DEMO.INI becomes DEMO.KRX, and a name without .INI,
// such as DEMO, gets the ending appended.
fs::path KrxTargetFor(const fs::path& source) {
  std::string name = UpperText(source.filename().string());
  size_t at = name.find(".INI");
  if (at == std::string::npos) {
    name += ".KRX";
  } else {
    name.replace(at, 4, ".KRX");
  }
  return source.parent_path() / name;
}

// Returns false both when the operator declines and when packing fails; only a failure shows an
// error message.
bool IniToKrx(const fs::path& source, const fs::path& configFile, const PackageKeys& keys,
              SelectionMessages& messages) {
  fs::path target = KrxTargetFor(source);
  if (!messages.AskYesNo(FormatText("Convert\n\n%s\n\nto\n\n%s", {UpperText(source.string()), target.string()}),
                         MessageIcon::Information)) {
    return false;
  }
  switch (PackKrxFile(source, target, configFile, keys)) {
    case PackResult::Ok:
      return true;
    case PackResult::InputReadError:
      messages.ShowMessage("### Err: Input File Read Error", "Error", MessageIcon::Error);
      break;
    case PackResult::OutputOpenError:
      messages.ShowMessage("### Err: Output File Open Error", "Error", MessageIcon::Error);
      break;
    case PackResult::MemoryError:
      messages.ShowMessage("### Err: Memory Allocate failed", "Error", MessageIcon::Error);
      break;
  }
  return false;
}

bool KrxToIni(const fs::path& krx, const fs::path& ini, const fs::path& configFile, const PackageKeys& keys,
              SelectionMessages& messages) {
  if (!messages.AskYesNo(FormatText("Convert\n\n%s\n\nto\n\n%s", {krx.string(), ini.string()}),
                         MessageIcon::Question)) {
    return false;
  }
  // Unpacks without the registration check, so a pack unknown to this station can be converted
  // too. False stands for a refusal as well as for a failed unpack.
  return UnpackKrxFile(false, krx, ini, configFile, keys);
}

// ---- Columns ----

ColumnEntry ParseColumnEntry(std::string_view entry) {
  // C.FEATURE_SETTING$FEATURE$W gives a centred column with section FEATURE_SETTING, key and
  // header FEATURE and type W. R.No. has no dollar sign and gives only a right-aligned header,
  // with the type left at its default.
  ColumnEntry e;
  if (entry.size() >= 2 && entry[1] == '.') {
    e.align = entry[0] == 'R' ? ColumnAlign::Right : entry[0] == 'C' ? ColumnAlign::Centre : ColumnAlign::Left;
    entry.remove_prefix(2);
  }
  size_t first = entry.find('$');
  if (first == std::string_view::npos) {
    e.header = std::string(entry);
    return e;
  }
  size_t second = entry.find('$', first + 1);
  e.section = std::string(entry.substr(0, first));
  e.key = std::string(entry.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                              : second - first - 1));
  e.header = e.key;
  // An entry without a type letter is a fault of the table and shows as one.
  e.type = second == std::string_view::npos || second + 1 >= entry.size() ? '?' : entry[second + 1];
  return e;
}

std::string ColumnCellText(const platform::Profile& ini, const ColumnEntry& entry) {
  switch (entry.type) {
    case 0:
      // A column with only a header has no key to read; the chooser fills such cells itself.
      return {};
    case 'S': {
      std::string text = ini.GetString(entry.section, entry.key, "", kCellTextMax);
      // The comment goes first, then trailing blanks, then the quotes, so "A B" followed by a
      // semicolon and a note shows as A B.
      if (size_t semi = text.find(';'); semi != std::string::npos) text.resize(semi);
      while (!text.empty() && static_cast<unsigned char>(text.back()) < '!') text.pop_back();
      size_t open = text.find('"');
      size_t close = open == std::string::npos ? std::string::npos : text.find('"', open + 1);
      // Quotes are removed only as a pair; text with a single quote stays as it is.
      if (close != std::string::npos) text = text.substr(open + 1, close - open - 1);
      return text;
    }
    case 'H':
    case 'B':
    case 'W': {
      auto raw = ini.Find(entry.section, entry.key);
      // A missing or empty key leaves the cell blank instead of showing a zero that was never
      // configured.
      if (!raw || raw->empty()) return {};
      int32_t v = platform::ParseProfileInteger(*raw);
      // The value 10 shows as 000Ah for H, 0Ah for B and 10 for W.
      const char* format = entry.type == 'H' ? "%04Xh" : entry.type == 'B' ? "%02Xh" : "%d";
      return FormatText(format, {v});
    }
    case 'X': {
      // The whole section as one text: the keys and the values of its lines.
      for (const std::string& key : ini.Ini().Keys(entry.section)) {
        std::string line = key + "=" + ini.Ini().Get(entry.section, key).value_or("");
        if (line.find("HIGH_POWER_ENABLE") != std::string::npos) return "On";
      }
      return {};
    }
    default:
      return kTypeError;
  }
}

// ---- The packed-setting chooser ----

const std::array<const char*, kKrxColumns> kKrxColumnEntries =
    JoinColumnEntries(std::array{"R.No."}, kProductKeyColumnEntries,
                      std::array{"C.FEATURE_SETTING$FEATURE$W", "L.FEATURE_SETTING$FLASH_OP$S"},
                      kFlashAndStationKeyColumnEntries,
                      std::array{"L.INI FileName", "C.INI FileDate", "L.KRX FileName", "C.KRX FileDate",
                                 "L.OEM$Version$S"});

KrxSelection::KrxSelection(SelectionPlace place, fs::path configFile, PackageKeys keys,
                           SupervisorPassword supervisorPassword)
    : place_(std::move(place)),
      configFile_(std::move(configFile)),
      keys_(std::move(keys)),
      password_(std::move(supervisorPassword)) {}

// Rows, widths and filled marks are rebuilt together, because ColumnWidth combines the last two
// and both must describe the current rows.
void KrxSelection::Refresh() {
  rows_.clear();
  std::array<ColumnEntry, kKrxColumns> entries;
  for (size_t c = 0; c < kKrxColumns; ++c) {
    entries[c] = ParseColumnEntry(kKrxColumnEntries[c]);
    // Starting from the header's width keeps a column at least as wide as its title.
    widest_[c] = ListCellWidth(entries[c].header);
    filled_[c] = false;
  }
  // Opened once before the loop, so each pack of a listing is judged by the same database state.
  platform::Profile config = platform::Profile::Open(configFile_).value_or(platform::Profile());
  bool check = KrxDatabaseCheckEnabled(config);
  for (const fs::path& file : ListSettingFiles(place_.programFolder, ".KRX")) {
    // Unpacked in memory: the listing leaves no file behind and touches none of the station's.
    auto bytes = ReadWholeFile(file);
    if (!bytes) continue;
    auto contents = OpenKrxFile(*bytes, keys_);
    // Packs that do not open, or are unregistered while the check is on, are left out without a
    // message.
    if (!contents || (check && !IsKrxRegistered(config, *contents, keys_))) continue;
    std::string text(contents->ini.begin(), contents->ini.end());
    platform::Profile ini(platform::IniFile::Parse(text));

    KrxRow row;
    row.file = file;
    // Counts listed rows, not files: if the second of three packs is left out, the third is
    // numbered 2.
    row.cells[0] = FormatText("%-3d", {rows_.size() + 1});
    // Column 0 already holds the row number. The source and file columns are set after this loop
    // from the pack header and the file itself, since the unpacked settings do not supply them.
    for (size_t c = 1; c < kKrxColumns; ++c) row.cells[c] = ColumnCellText(ini, entries[c]);
    row.cells[kKrxIniNameColumn] = contents->source.iniName;
    row.cells[kKrxIniDateColumn] = contents->source.iniDate;
    row.cells[kKrxFileNameColumn] = file.filename().string();
    row.cells[kKrxFileDateColumn] = FileTimeText(file).value_or("");
    for (size_t c = 0; c < kKrxColumns; ++c) {
      if (row.cells[c].empty()) continue;
      filled_[c] = true;
      widest_[c] = std::max(widest_[c], ListCellWidth(row.cells[c]));
    }
    rows_.push_back(std::move(row));
  }
}

int KrxSelection::ColumnWidth(size_t column) const {
  if (column >= kKrxColumns) return 0;
  // Width 0 hides a column. Supervisor columns appear only in supervisor mode, and then only if at
  // least one row has text there.
  if (IsSupervisorColumn(column) && (!supervisor_ || !filled_[column])) return 0;
  return widest_[column];
}

uint32_t KrxSelection::RowBackground(size_t row) {
  // The remainder repeats the colours from the start once the rows outnumber them.
  return kSelectionBackgrounds[row % kSelectionBackgrounds.size()];
}

void KrxSelection::ToggleSupervisorMode(SelectionMessages& messages) {
  supervisor_ = ToggleSupervisor(supervisor_, password_, messages);
}

std::optional<SettingChoice> KrxSelection::Accept(std::optional<size_t> selectedRow, SelectionMessages& messages) {
  if (rows_.empty()) {
    messages.ShowMessage("No available KRX Setting file found\n\nPlease EXIT this tool and ask ENGINEER for the database",
                         "Error", MessageIcon::Error);
    return std::nullopt;
  }
  // The upper bound also catches a selection made before a refresh shortened the list.
  if (!selectedRow || *selectedRow >= rows_.size()) {
    messages.ShowMessage("No SETTING selected, Please choice one", "ERROR", MessageIcon::Question);
    return std::nullopt;
  }
  const KrxRow& row = rows_[*selectedRow];
  SettingChoice choice;
  choice.PN = CutText(row.cells[1], kChoiceTextMax);
  choice.Note = CutText(row.cells[2], kChoiceTextMax);
  choice.packedFile = row.file;
  choice.settingFile = place_.programFolder / kActiveSettingFileName;
  // The listing applied the database check already. The file of an earlier run goes first, and a
  // pack that cannot be unpacked now (changed since the listing, or a folder that cannot be
  // written) keeps the chooser open: a stale setting file is never loaded in its place.
  if (!RemoveActiveSettingFile(place_.programFolder) ||
      !UnpackKrxFile(false, row.file, choice.settingFile, configFile_, keys_)) {
    messages.ShowMessage(FormatText(kActiveSettingNotWritten, {choice.settingFile.string()}),
                         kActiveSettingNotWrittenTitle, MessageIcon::Error);
    return std::nullopt;
  }
  // Logged only after the setting file was written, so a failed attempt leaves no record of a
  // choice.
  AppendSelectionLog(place_.logFolder, kSelectKrxLogName,
                     ChoiceLogText(choice, "KRX_File", row.cells[kKrxFileNameColumn]));
  return choice;
}

}  // namespace zql::mptool
