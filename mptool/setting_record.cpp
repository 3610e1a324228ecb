/*
 * Reads, writes and lists setting records: fixed-size binary files, XORed with a key, whose plain
 * bytes XOR to zero when intact. One field walk serves both encoding and decoding, so the two
 * directions share a single table of offsets for both record versions. For the chooser, a folder
 * is listed and sorted, each file is read into a row of cells, and the accepted row's file is read
 * again. That record is then written out as the INI text of the active setting file, after the
 * previous one is removed, and the choice is logged. The key, folders and message sink are passed
 * in by the caller, so the functions keep no state between calls.
 */
#include "mptool/setting_record.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>
#include <type_traits>

#include "mptool/config_file.h"
#include "settings/record_codec.h"
#include "platform/clock.h"
#include "platform/file_replace.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/text_format.h"

namespace zql::mptool {

namespace fs = std::filesystem;

namespace {

// Version 1 keeps the three capacity fields in 16 bits at kV1CapacityAt; everything the
// version-2 layout holds after them (from byte 100 on) lies kV1Shift bytes earlier.
constexpr size_t kV1CapacityAt = 86;
constexpr size_t kV1Shift = kSettingRecordSize - kSettingRecordV1Size;
// From here to the note at byte 316 there is room for 30 words of 32 bits, ID0 to ID29; a change
// to either offset must keep that fit.
constexpr size_t kIdsAt = 196;

// The list shows at least this many characters of PN; the dialog's units per character.
constexpr size_t kPnColumnMinChars = 5;
constexpr int kPnColumnUnits = 96;
constexpr int kPnColumnChars = 9;

// Walks the fields at their byte offsets, handing each to a codec that either writes it or fills
// it. Encoding passes a const record and decoding a mutable one. Offsets are those of version 2,
// and the later ones have the shift subtracted for version 1. Bytes between fields, such as 104 to
// 110, are never visited: they stay zero when encoding and are ignored when decoding, yet the
// check byte covers them.
template <typename Record, typename Codec>
void VisitFields(Record& r, Codec& c, int version) {
  c.Text(0, 51, r.PN);
  c.Text(51, 11, r.VENDOR_NAME);
  c.Text(62, 20, r.PRODUCT_NAME);
  c.U16(82, r.VID);
  c.U16(84, r.PID);
  size_t s = 0;  // how much earlier the later fields lie in this version
  if (version == 1) {
    s = kV1Shift;
    // The codec needs 16-bit variables here, while the record holds these fields in 32 bits.
    // Encoding as version 1 therefore keeps just the low half: 0x12345 is stored as 0x2345.
    uint16_t upper = static_cast<uint16_t>(r.BOUNDARY_CHECK);
    uint16_t lower = static_cast<uint16_t>(r.BOUNDARY_CHECK_LOW);
    uint16_t clip = static_cast<uint16_t>(r.BOUNDARY_CLIP);
    c.U16(kV1CapacityAt, upper);
    c.U16(kV1CapacityAt + 2, lower);
    c.U16(kV1CapacityAt + 4, clip);
    // Copies the decoded values back into the record. When encoding, the record is const and these
    // assignments would not compile, hence the compile-time test.
    if constexpr (!std::is_const_v<Record>) {
      r.BOUNDARY_CHECK = upper;
      r.BOUNDARY_CHECK_LOW = lower;
      r.BOUNDARY_CLIP = clip;
    }
  } else {
    c.U32(88, r.BOUNDARY_CHECK);
    c.U32(92, r.BOUNDARY_CHECK_LOW);
    c.U32(96, r.BOUNDARY_CLIP);
  }
  c.U32(100 - s, r.CHECK_SETTING_ONLY);
  c.Text(111 - s, 7, r.Location);
  c.Text(118 - s, 14, r.Nickname);
  c.U32(132 - s, r.FAT32);
  c.U8(136 - s, r.FW_VERSION);
  c.U32(140 - s, r.STRING_DESC_ENABLE);
  c.U32(144 - s, r.HIGH_POWER_ENABLE);
  c.U32(148 - s, r.TEST);
  c.U32(152 - s, r.TEST_ALLBLOCK);
  c.U8(156 - s, r.FEATURE);
  c.Text(160 - s, 14, r.FLASH_OP);
  c.U16(174 - s, r.POWER_ON_TIME);
  c.U16(176 - s, r.SUSPENDED_TIME);
  c.U32(180 - s, r.CHECK_SUSPENDED);
  c.U32(184 - s, r.POWER_CHECK_DISABLE);
  c.U32(188 - s, r.DUTs);
  c.U32(192 - s, r.T1T2Function);
  c.U32Array(kIdsAt - s, r.ID);
  c.Text(316 - s, 52, r.Note);
}

size_t RecordSizeOf(int version) { return version == 1 ? kSettingRecordV1Size : kSettingRecordSize; }

// Values print as signed decimals, so 0xFFFFFFFF appears as -1.
int32_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

// Builds one list row in the column order of kRecordListColumns, which differs from the record's
// own order: PID comes before VID, for example. Inserting a column means renumbering the indexes
// here as well. Cells of unset fields stay empty, except the two check columns, which show a
// default.
std::array<std::string, kRecordColumns> RecordCells(const SettingRecord& r, size_t number, const fs::path& file) {
  std::array<std::string, kRecordColumns> cells;
  cells[0] = FormatText("%d", {number});
  cells[1] = r.PN;
  cells[2] = r.Note;
  cells[3] = r.VENDOR_NAME;
  cells[4] = r.PRODUCT_NAME;
  cells[5] = FormatText("%04X", {r.PID});
  cells[6] = FormatText("%04X", {r.VID});
  // One set limit is enough to show the pair; the cell is empty just when both are unset.
  if (r.BOUNDARY_CHECK != kRecordUnsetWord || r.BOUNDARY_CHECK_LOW != kRecordUnsetWord) {
    cells[7] = FormatText("%d-%d", {Signed(r.BOUNDARY_CHECK), Signed(r.BOUNDARY_CHECK_LOW)});
  }
  if (r.BOUNDARY_CLIP != kRecordUnsetWord) cells[8] = FormatText("%d", {Signed(r.BOUNDARY_CLIP)});
  if (r.FAT32 != kRecordUnsetFlag) cells[9] = r.FAT32 != 0 ? "FAT32" : "AUTO";
  if (r.FW_VERSION != kRecordUnsetFlag) cells[10] = FormatText("%02X", {r.FW_VERSION});
  if (r.FEATURE != kRecordUnsetFlag) cells[11] = FormatText("%02X", {r.FEATURE});
  cells[12] = r.FLASH_OP;
  // An unset switch reads as its default: the power-on check on, the suspend check off.
  bool powerCheckOff = r.POWER_CHECK_DISABLE != kRecordUnsetFlag && r.POWER_CHECK_DISABLE != 0;
  bool suspendCheckOn = r.CHECK_SUSPENDED != kRecordUnsetFlag && r.CHECK_SUSPENDED != 0;
  cells[13] = FormatText("%s/%d ms", {powerCheckOff ? "OFF" : "ON", r.POWER_ON_TIME});
  cells[14] = FormatText("%s/%d ms", {suspendCheckOn ? "ON" : "OFF", r.SUSPENDED_TIME});
  // ID0 lands in column 15 and ID29 in column 44, directly before the file name. Values up to 0xFF
  // take two hex digits and larger ones at least four: 5 gives "05" and 0x1234 gives "1234".
  for (size_t n = 0; n < kRecordIds; ++n) {
    uint32_t id = r.ID[n];
    if (id == kRecordUnsetWord) continue;
    cells[15 + n] = FormatText(id <= 0xFF ? "%02X" : "%04X", {id});
  }
  cells[kRecordFileNameColumn] = file.filename().string();
  cells[46] = r.version == 1 ? "1.0" : "2.0";
  return cells;
}

}  // namespace

// ---- What the choosers share ----

bool AppendSelectionLog(const std::optional<fs::path>& logFolder, std::string_view logName, std::string_view text) {
  // Without a log folder nothing is written and the result is false, the same as for a failed
  // write.
  if (!logFolder) return false;
  fs::path path = platform::FindFileNoCase(*logFolder / std::string(logName));
  std::string crlf;
  crlf.reserve(text.size() + 16);
  // The file is opened in binary mode, so line ends are converted here. Callers pass bare LF; a
  // text that already had CRLF would end up with two carriage returns.
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return false;
  bool ok = std::fwrite(crlf.data(), 1, crlf.size(), f) == crlf.size();
  // The close comes first in the condition so that it runs even after a short write; it can also
  // report an error that buffering had held back until then.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// Returns the new supervisor state. Leaving the mode needs no password; entering it succeeds only
// on Granted, so every other admission result leaves the mode off. The prompt is passed as a
// callback, which lets the password object decide whether to ask.
bool ToggleSupervisor(bool supervisor, const SupervisorPassword& password, SelectionMessages& messages) {
  if (supervisor) return false;
  return password.Admit([&] { return messages.AskPassword(); }) == Admission::Granted;
}

// The entry opens with its line breaks and ends without one, so successive entries appended to a
// log stay separated by a blank line.
std::string ChoiceLogText(const SettingChoice& choice, std::string_view fileKey, std::string_view file) {
  std::string log = FormatText("\n\n%s", {SelectionTimeStamp()});
  log += FormatText("\n\t   PN  : %s\n\t   Note: %s", {choice.PN, choice.Note});
  log += FormatText("\n\t   %s=%s", {fileKey, file});
  return log;
}

std::string SelectionTimeStamp() {
  platform::LocalTime t = platform::GetClock().Now();
  return platform::TimestampText(t);
}

// Gives the last write time in local time, or nullopt when the file is missing or its time cannot
// be read or converted.
std::optional<std::string> FileTimeText(const fs::path& path) {
  std::error_code ec;
  fs::file_time_type written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(written);
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(sys));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  platform::LocalTime local;
  // The C calendar structure counts years from 1900 and months from 0, so 124 and 0 become 2024
  // and January as 1.
  local.year = tm.tm_year + 1900;
  local.month = tm.tm_mon + 1;
  local.day = tm.tm_mday;
  local.hour = tm.tm_hour;
  local.minute = tm.tm_min;
  local.second = tm.tm_sec;
  return platform::TimestampText(local);
}

// The limit counts bytes; a text of n bytes or fewer comes back unchanged.
std::string CutText(std::string text, size_t n) {
  if (text.size() > n) text.resize(n);
  return text;
}

std::string UpperText(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 0x7F can yield.
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

namespace {
// Width units per character.
constexpr int kUnitsPerChar = 10;
constexpr int kUnitsPerShortChar = 13;
constexpr int kUnitsPerShortHeaderChar = 14;

// Short texts get more units per character than long ones. For n characters a short cell is 13n
// wide, a short header 14n, and a text beyond the short limit 10n in both cases.
int ListWidth(std::string_view text, int unitsPerShortChar) {
  int chars = static_cast<int>(text.size());
  return text.size() <= kShortListText ? chars * unitsPerShortChar : chars * kUnitsPerChar;
}
}  // namespace

int ListCellWidth(std::string_view text) { return ListWidth(text, kUnitsPerShortChar); }
int ListHeaderWidth(std::string_view text) { return ListWidth(text, kUnitsPerShortHeaderChar); }

// A file that was never there counts as removed, because the remove call reports no error for it.
// The lookup ignores case, so a file whose name is spelled in other capitals is removed too.
bool RemoveActiveSettingFile(const fs::path& folder) {
  fs::path path = platform::FindFileNoCase(folder / kActiveSettingFileName);
  std::error_code ec;
  fs::remove(path, ec);
  return !ec && !fs::exists(path, ec);
}

// Text fields of a record pass through here before they go into the INI text, where a line break
// inside a value would begin a new line.
std::string IniLineText(std::string_view text) { return platform::OneLine(text); }

// Returns the regular files with the given extension, compared without regard to case. An
// unreadable folder gives an empty list, and an error midway ends the walk with what was found so
// far.
std::vector<fs::path> ListSettingFiles(const fs::path& folder, std::string_view extension, size_t limit) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return found;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps a failed type query local to its entry, which is then skipped.
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    if (platform::EqualsNoCase(it->path().extension().string(), extension)) found.push_back(it->path());
  }
  // The other file system listed a folder in this order; keep it so that row numbers stay put.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    // Folding to upper case rather than lower matters for characters between the two alphabets:
    // "a_1" sorts after "ab" because '_' is 95 and 'B' is 66. Names differing only in case fall
    // back to the exact spelling, which keeps the order fixed.
    std::string ua = UpperText(a.filename().string()), ub = UpperText(b.filename().string());
    return ua != ub ? ua < ub : a.filename().string() < b.filename().string();
  });
  // Cutting after the sort keeps the first names in order, not whichever entries the folder
  // happened to yield first.
  if (found.size() > limit) found.resize(limit);
  return found;
}

// ---- Setting records ----

RecordKey ReadRecordKey(const platform::BuildValues& values) {
  RecordKey key{};
  std::vector<uint8_t> bytes = values.GetBytes(kSettingSelectionSection, "RecordKey");
  // Copies no more than the key holds: a longer value is cut, and a shorter one leaves the
  // remaining key bytes zero.
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

RecordKey GetRecordKey() { return ReadRecordKey(platform::GetBuildValues()); }

// Produces the plain bytes, in the size that belongs to the record's version. The last byte is the
// XOR of all before it, which brings the XOR of the whole record to zero: 0x12 and 0x34 give 0x26,
// and adding 0x26 gives 0.
std::vector<uint8_t> EncodeSettingRecord(const SettingRecord& r) {
  std::vector<uint8_t> out(RecordSizeOf(r.version));
  settings::codec::Encoder enc(out);
  VisitFields(r, enc, r.version);
  // The note keeps at most 51 characters, so its last byte is free for the check byte.
  out.back() = RecordXor(std::span<const uint8_t>(out).first(out.size() - 1));
  return out;
}

// The length alone selects the version, and any other length is refused. The check byte is not
// tested here; ReadRecordFile does that before it calls this.
std::optional<SettingRecord> DecodeSettingRecord(std::span<const uint8_t> plain) {
  SettingRecord r;
  if (plain.size() == kSettingRecordSize) {
    r.version = 2;
  } else if (plain.size() == kSettingRecordV1Size) {
    r.version = 1;
  } else {
    return std::nullopt;
  }
  settings::codec::Decoder dec(plain);
  VisitFields(r, dec, r.version);
  return r;
}

uint8_t RecordXor(std::span<const uint8_t> bytes) {
  uint8_t x = 0;
  for (uint8_t b : bytes) x ^= b;
  return x;
}

// XOR undoes itself, so the same call scrambles and restores: 0x41 with key byte 0x0F gives 0x4E,
// and 0x4E with 0x0F gives 0x41 again. The key repeats over the length of the record.
void ScrambleRecord(std::span<uint8_t> bytes, const RecordKey& key) {
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i % kRecordKeySize];
}

std::vector<uint8_t> RecordFileBytes(const SettingRecord& r, const RecordKey& key) {
  std::vector<uint8_t> bytes = EncodeSettingRecord(r);
  // Scrambling has to follow encoding, since the check byte is computed over the plain bytes and
  // the reader restores them before testing it.
  ScrambleRecord(bytes, key);
  return bytes;
}

RecordFile ReadRecordFile(const fs::path& file, const RecordKey& key) {
  RecordFile result;
  std::ifstream in(file, std::ios::binary);
  // When the file cannot be opened, the result goes back untouched, and FillRecordList leaves such
  // a file out.
  if (!in) return result;
  // One byte more than a version-1 record tells the two versions apart.
  std::vector<uint8_t> bytes(kSettingRecordSize, 0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(kSettingRecordV1Size + 1));
  size_t got = static_cast<size_t>(in.gcount());
  // One byte beyond the version-1 size marks the file as version 2, even if it ends early. Such a
  // file then fails the length test below, as does one shorter than version 1. Bytes past the
  // version-2 size are never read.
  result.recordSize = got > kSettingRecordV1Size ? kSettingRecordSize : kSettingRecordV1Size;
  if (got > kSettingRecordV1Size && got < kSettingRecordSize) {
    in.read(reinterpret_cast<char*>(bytes.data() + got), static_cast<std::streamsize>(kSettingRecordSize - got));
    got += static_cast<size_t>(in.gcount());
  }
  bytes.resize(result.recordSize);
  ScrambleRecord(bytes, key);
  result.xorOfBytes = RecordXor(bytes);
  result.status = RecordFile::Status::Crashed;
  // The length test is needed beside the XOR: a cut-off file is padded with zeros before
  // unscrambling, and its XOR could still come out as zero by chance.
  if (got < result.recordSize || result.xorOfBytes != 0) return result;
  // The dereference holds because the buffer was resized to one of the two sizes that the decoder
  // accepts.
  result.record = *DecodeSettingRecord(bytes);
  result.status = RecordFile::Status::Ok;
  return result;
}

// ---- The record chooser ----

const std::array<ListColumn, kRecordColumns> kRecordListColumns = {{
    {"No", 36, ColumnAlign::Centre},         {"PN", 72, ColumnAlign::Left},
    {"Note", 180, ColumnAlign::Left},        {"Vendor", 108, ColumnAlign::Left},
    {"Product", 180, ColumnAlign::Left},     {"PID", 60, ColumnAlign::Centre},
    {"VID", 60, ColumnAlign::Centre},        {"Boundary", 108, ColumnAlign::Centre},
    {"Clip", 60, ColumnAlign::Centre},       {"FAT", 60, ColumnAlign::Centre},
    {"ASIC", 60, ColumnAlign::Centre},       {"Feature", 72, ColumnAlign::Centre},
    {"Flash_OP", 84, ColumnAlign::Centre},   {"Power On Check", 144, ColumnAlign::Centre},
    {"Suspend Check", 132, ColumnAlign::Centre},
    {"ID0", 48, ColumnAlign::Centre},        {"ID1", 48, ColumnAlign::Centre},
    {"ID2", 48, ColumnAlign::Centre},        {"ID3", 48, ColumnAlign::Centre},
    {"ID4", 48, ColumnAlign::Centre},        {"ID5", 48, ColumnAlign::Centre},
    {"ID6", 48, ColumnAlign::Centre},        {"ID7", 48, ColumnAlign::Centre},
    {"ID8", 48, ColumnAlign::Centre},        {"ID9", 48, ColumnAlign::Centre},
    {"ID10", 48, ColumnAlign::Centre},       {"ID11", 48, ColumnAlign::Centre},
    {"ID12", 48, ColumnAlign::Centre},       {"ID13", 48, ColumnAlign::Centre},
    {"ID14", 48, ColumnAlign::Centre},       {"ID15", 48, ColumnAlign::Centre},
    {"ID16", 48, ColumnAlign::Centre},       {"ID17", 48, ColumnAlign::Centre},
    {"ID18", 48, ColumnAlign::Centre},       {"ID19", 48, ColumnAlign::Centre},
    {"ID20", 48, ColumnAlign::Centre},       {"ID21", 48, ColumnAlign::Centre},
    {"ID22", 48, ColumnAlign::Centre},       {"ID23", 48, ColumnAlign::Centre},
    {"ID24", 48, ColumnAlign::Centre},       {"ID25", 48, ColumnAlign::Centre},
    {"ID26", 48, ColumnAlign::Centre},       {"ID27", 48, ColumnAlign::Centre},
    {"ID28", 48, ColumnAlign::Centre},       {"ID29", 48, ColumnAlign::Centre},
    {"FileName", 480, ColumnAlign::Left},    {"Version", 72, ColumnAlign::Left},
}};

// Damaged files stay in the list with only a number and an error text in the file name column,
// marked as not available. Files that cannot be opened get no row.
std::vector<RecordRow> FillRecordList(const fs::path& folder, const RecordKey& key) {
  std::vector<RecordRow> rows;
  for (const fs::path& file : ListSettingFiles(folder, ".ZQL", kRecordListMax)) {
    RecordFile read = ReadRecordFile(file, key);
    if (read.status == RecordFile::Status::CannotOpen) continue;
    RecordRow row;
    row.file = file;
    // Counted from the rows already added, so skipped files leave no gap and row index i always
    // shows number i + 1.
    size_t number = rows.size() + 1;
    if (read.status == RecordFile::Status::Ok) {
      row.cells = RecordCells(read.record, number, file);
      row.available = true;
    } else {
      row.cells[0] = FormatText("%d", {number});
      row.cells[kRecordFileNameColumn] = FormatText(
          "%s(CheckSum Failed %d,%02X )", {file.filename().string(), read.recordSize, read.xorOfBytes});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Sizes the column to the longest PN. Multiplying before the integer division keeps precision: the
// minimum of 5 characters gives 480 / 9 = 53, and 20 characters give 213.
int RecordPnColumnWidth(const std::vector<RecordRow>& rows) {
  size_t longest = kPnColumnMinChars;
  for (const auto& row : rows) longest = std::max(longest, row.cells[1].size());
  return static_cast<int>(longest) * kPnColumnUnits / kPnColumnChars;
}

// Mode 2 colours by row and mode 1 by column, cycling through the palette; other modes set no
// colour.
std::optional<uint32_t> RecordCellBackground(int settingMode, size_t row, size_t column) {
  if (settingMode == 2) return kSelectionBackgrounds[row % kSelectionBackgrounds.size()];
  if (settingMode == 1) return kSelectionBackgrounds[column % kSelectionBackgrounds.size()];
  return std::nullopt;
}

// Turns the selected row into the active setting file and returns what the window needs to know of
// it. Each refusal shows a message and returns nullopt. The checks all come before the old active
// file is touched, so a bad selection leaves that file in place.
std::optional<SettingChoice> AcceptRecord(const std::vector<RecordRow>& rows, std::optional<size_t> selectedRow,
                                          const SelectionPlace& place, const RecordKey& key,
                                          SelectionMessages& messages) {
  bool anyAvailable = std::any_of(rows.begin(), rows.end(), [](const RecordRow& r) { return r.available; });
  if (!anyAvailable) {
    messages.ShowMessage("No available ZQL Setting file found\n\nSTOP running this tool", "Error", MessageIcon::Error);
    return std::nullopt;
  }
  if (!selectedRow || *selectedRow >= rows.size()) {
    messages.ShowMessage("No SETTING selected, Please choice one", "ERROR", MessageIcon::Question);
    return std::nullopt;
  }
  // The file may have changed since the list was filled: the record is taken from it afresh.
  RecordFile read = ReadRecordFile(rows[*selectedRow].file, key);
  // This also catches a selected row that was already listed as damaged, as its available mark is
  // not consulted for the selection itself.
  if (read.status != RecordFile::Status::Ok) {
    messages.ShowMessage("### Warning ... ...\n\n\nThe SETTING file was crashed\nplease select another one", "ERROR",
                         MessageIcon::Question);
    return std::nullopt;
  }
  const SettingRecord& r = read.record;
  // The file of an earlier run goes first: should the new one fail, none is left to be loaded.
  fs::path active = place.programFolder / kActiveSettingFileName;
  if (!RemoveActiveSettingFile(place.programFolder) || !WriteMpSettingFile(r, place.programFolder)) {
    messages.ShowMessage(FormatText(kActiveSettingNotWritten, {active.string()}), kActiveSettingNotWrittenTitle,
                         MessageIcon::Error);
    return std::nullopt;
  }
  SettingChoice choice;
  // The choice carries shortened texts, while the log line below uses the full PN from the record.
  choice.PN = CutText(r.PN, kChoiceTextMax);
  choice.Note = CutText(r.Note, kChoiceTextMax);
  choice.settingFile = active;
  std::string log = FormatText("\n%s", {SelectionTimeStamp()});
  log += FormatText("\tPN:%-50s", {r.PN});
  log += FormatText("\tVendor:%-8s\tProduct:%-16s\tVID/PID=%04X/%04X", {r.VENDOR_NAME, r.PRODUCT_NAME, r.VID, r.PID});
  log += FormatText("\tBoundary(%d,%d,%d)",
                    {Signed(r.BOUNDARY_CHECK), Signed(r.BOUNDARY_CHECK_LOW), Signed(r.BOUNDARY_CLIP)});
  // The result is ignored on purpose of order: the setting file is already written, so a failed
  // log entry does not undo the choice.
  AppendSelectionLog(place.logFolder, kSelectZqlLogName, log);
  return choice;
}

// Writes the record as INI text with CRLF line ends. Unset numbers and switches produce no line at
// all, whereas VID, PID, the vendor and product names and FLASH_OP are written in every case.
std::string MpSettingFileText(const SettingRecord& r) {
  std::string out;
  auto line = [&out](const std::string& text) {
    out += text;
    out += "\r\n";
  };
  auto word = [&](const char* format, uint32_t v) {
    if (v != kRecordUnsetWord) line(FormatText(format, {Signed(v)}));
  };
  auto flag = [&](const char* format, uint32_t v) {
    if (v != kRecordUnsetFlag) line(FormatText(format, {Signed(v)}));
  };
  // A location or nickname of one or two characters is no real one: the loader keeps its default.
  auto name = [&](const char* format, const std::string& v) {
    std::string text = IniLineText(v);
    if (text.size() > 2) line(FormatText(format, {text}));
  };

  line("[OEM]");
  line(FormatText("VID=0x%04X", {r.VID}));
  line(FormatText("PID=0x%04X", {r.PID}));
  word("BOUNDARY_CHECK=%d", r.BOUNDARY_CHECK);
  word("BOUNDARY_CHECK_LOW=%d", r.BOUNDARY_CHECK_LOW);
  word("BOUNDARY_CLIP=%d", r.BOUNDARY_CLIP);
  flag("FAT32=%d", r.FAT32);
  // Written apart from the other switches because it goes out as two hex digits with a 0x prefix,
  // where the flag helper prints decimal.
  if (r.FW_VERSION != kRecordUnsetFlag) line(FormatText("FW_VERSION=0x%02X", {r.FW_VERSION}));
  flag("CHECK_SETTING_ONLY=%d", r.CHECK_SETTING_ONLY);
  line(FormatText("VENDOR_NAME=%s", {IniLineText(r.VENDOR_NAME)}));
  line(FormatText("PRODUCT_NAME=%s", {IniLineText(r.PRODUCT_NAME)}));
  flag("STRING_DESC_ENABLE=%d", r.STRING_DESC_ENABLE);
  name("Location=%s", r.Location);
  name("Nickname=%s", r.Nickname);
  flag("HIGH_POWER_ENABLE=%d", r.HIGH_POWER_ENABLE);
  flag("TEST=%d", r.TEST);
  flag("TEST_ALLBLOCK=%d", r.TEST_ALLBLOCK);

  line("");
  line("[FEATURE_SETTING]");
  flag("FEATURE=%d", r.FEATURE);
  line(FormatText("FLASH_OP=%s", {IniLineText(r.FLASH_OP)}));
  // IDs go out in decimal although the list shows them in hex: 0x98 in ID1 becomes ID1=152, and 5
  // in ID0 becomes ID0="05". Unset IDs are skipped without renumbering the rest.
  for (size_t n = 0; n < kRecordIds; ++n) {
    if (r.ID[n] == kRecordUnsetWord) continue;
    // ID0 is read as a text by the loader, so it is written as one.
    line(n == 0 ? FormatText("ID%d=\"%02d\"", {n, Signed(r.ID[n])}) : FormatText("ID%d=%d", {n, Signed(r.ID[n])}));
  }

  line("");
  line("[TESTER]");
  word("POWER_ON_TIME=%d", r.POWER_ON_TIME);
  word("SUSPENDED_TIME=%d", r.SUSPENDED_TIME);
  flag("POWER_CHECK_DISABLE=%d", r.POWER_CHECK_DISABLE);
  flag("CHECK_SUSPENDED=%d", r.CHECK_SUSPENDED);

  line("");
  line("[OPERATOR]");
  flag("DUTs=%d", r.DUTs);
  flag("T1/T2 Function=%d", r.T1T2Function);
  return out;
}

bool WriteMpSettingFile(const SettingRecord& r, const fs::path& folder) {
  // Looks the name up without regard to case, as RemoveActiveSettingFile does, so both act on the
  // same file whatever its capitals.
  fs::path path = platform::FindFileNoCase(folder / kActiveSettingFileName);
  return platform::ReplaceFile(path, MpSettingFileText(r));
}

}  // namespace zql::mptool
