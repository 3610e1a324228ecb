// Setting records ("*.ZQL"): fixed-size snapshots of a product setting, made by the engineering
// tools and scrambled with a 5-byte key of the build. The production tool only reads them: before
// the main window opens the operator picks one from a list, and it is written out as the active
// setting file that the setting loader then reads. This file also holds what the three setting
// choosers share: the choice they hand back, their message boxes and their logs.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mptool/supervisor_password.h"
#include "platform/build_values.h"

namespace zql::mptool {

// ---- What the choosers share ----

// The setting the operator chose, handed back to the start-up.
struct SettingChoice {
  std::string PN;    // at most kChoiceTextMax characters
  std::string Note;  // likewise
  std::filesystem::path settingFile;  // what the setting loader reads
  std::filesystem::path packedFile;   // the packed setting file it came from, if any
};
inline constexpr size_t kChoiceTextMax = 79;

enum class MessageIcon { Error, Question, Information };

// The message boxes of the choosers; the dialogs implement it, tests record it.
class SelectionMessages {
 public:
  virtual ~SelectionMessages() = default;
  virtual void ShowMessage(const std::string& text, const std::string& title, MessageIcon icon) = 0;
  // A Yes/No question; true for Yes.
  virtual bool AskYesNo(const std::string& text, MessageIcon icon) = 0;
  // The supervisor password dialog; nullopt when cancelled.
  virtual std::optional<std::string> AskPassword() = 0;
};

// Where a chooser works: the program folder holds the candidate files and receives the active
// setting file; the logs go to the log folder (no log when there is none).
struct SelectionPlace {
  std::filesystem::path programFolder;
  std::optional<std::filesystem::path> logFolder;
};

// A chosen setting whose active setting file cannot be written: the chooser stays open, so
// that a file left from an earlier run is never loaded in its place.
inline constexpr const char* kActiveSettingNotWritten = "### Err: %s cannot be written\n\nThe SETTING was not taken";
inline constexpr const char* kActiveSettingNotWrittenTitle = "Error";

// Removes the active setting file of `folder` (any case of its name) before a new one is written,
// so that a failed write leaves none behind; false when one is there and cannot be removed.
bool RemoveActiveSettingFile(const std::filesystem::path& folder);

// A text as it may stand in an INI line: CR, LF and NUL would end the line early or start a key
// of the reader's choosing, so they are dropped.
std::string IniLineText(std::string_view text);

inline constexpr const char* kSelectZqlLogName = "Select_ZQL.log";
inline constexpr const char* kSelectKrxLogName = "Select_KRX.log";

// Appends `text` to the log, each "\n" written as CRLF; false when it cannot be written.
bool AppendSelectionLog(const std::optional<std::filesystem::path>& logFolder, std::string_view logName,
                        std::string_view text);

// The supervisor button of the INI and packed-setting choosers: leaves supervisor mode, or enters
// it after the password (at once when there is none). A wrong password or a cancel leaves the
// mode as it is, without a word. Gives the new mode.
bool ToggleSupervisor(bool supervisor, const SupervisorPassword& password, SelectionMessages& messages);

// The text of a choice's log entry in the INI and packed-setting choosers: a blank line, the time,
// PN and Note, then "<fileKey>=<file>".
std::string ChoiceLogText(const SettingChoice& choice, std::string_view fileKey, std::string_view file);

// The local time now, "%Y-%m-%d %H:%M:%S", as the choosers' logs stamp a choice.
std::string SelectionTimeStamp();
// A file's modification time, local, in the same form; nullopt when it cannot be read.
std::optional<std::string> FileTimeText(const std::filesystem::path& path);
// `text` cut to at most `n` characters.
std::string CutText(std::string text, size_t n);
std::string UpperText(std::string_view text);

// The width a chooser's list gives a cell text, in its units: texts of kShortListText characters
// or fewer get more room per character. A short column header gets a little more still.
inline constexpr size_t kShortListText = 5;
int ListCellWidth(std::string_view text);
int ListHeaderWidth(std::string_view text);

// The files of `folder` whose extension (".ZQL") matches without regard to case, ordered by
// name without regard to case, at most `limit` of them.
std::vector<std::filesystem::path> ListSettingFiles(const std::filesystem::path& folder, std::string_view extension,
                                                    size_t limit = SIZE_MAX);

// Background of a list row of the record and packed-setting choosers (as 0x00BBGGRR), by the
// row's or the column's number modulo 5; the text is black.
inline constexpr std::array<uint32_t, 5> kSelectionBackgrounds = {0xFFC8C8, 0xC8FFC8, 0xFFFFC8, 0xC8C8FF, 0xC8C8C8};

enum class ColumnAlign { Left, Centre, Right };

// ---- Setting records ----

inline constexpr size_t kSettingRecordSize = 368;    // version 2
inline constexpr size_t kSettingRecordV1Size = 360;  // version 1: 16-bit capacity fields
inline constexpr size_t kRecordKeySize = 5;
inline constexpr size_t kRecordIds = 30;
// "Not set": the capacity fields, the two times and the IDs hold kRecordUnsetWord, the other
// 32-bit fields and the byte fields kRecordUnsetFlag.
inline constexpr uint32_t kRecordUnsetWord = 0xFFFF;
inline constexpr uint32_t kRecordUnsetFlag = 0xFF;

using RecordKey = std::array<uint8_t, kRecordKeySize>;

// From config/build-values.ini, section [SettingSelection], key RecordKey.
RecordKey ReadRecordKey(const platform::BuildValues& values);
RecordKey GetRecordKey();

constexpr std::array<uint32_t, kRecordIds> UnsetRecordIds() {
  std::array<uint32_t, kRecordIds> ids{};
  for (auto& id : ids) id = kRecordUnsetWord;
  return ids;
}

// A record in the version-2 form (a version-1 record is converted on reading). Field names
// follow the setting keys they are written to; texts hold what their field keeps.
struct SettingRecord {
  int version = 2;               // the layout it was read from or is encoded in: 1 or 2
  std::string PN;                // 50 characters
  std::string VENDOR_NAME;       // 10
  std::string PRODUCT_NAME;      // 19
  uint16_t VID = 0;
  uint16_t PID = 0;
  uint32_t BOUNDARY_CHECK = kRecordUnsetWord;      // upper capacity boundary
  uint32_t BOUNDARY_CHECK_LOW = kRecordUnsetWord;  // lower capacity boundary
  uint32_t BOUNDARY_CLIP = kRecordUnsetWord;
  uint32_t CHECK_SETTING_ONLY = kRecordUnsetFlag;
  std::string Location;          // 6
  std::string Nickname;          // 13
  uint32_t FAT32 = kRecordUnsetFlag;  // 0 automatic, else FAT32
  uint8_t FW_VERSION = kRecordUnsetFlag;
  uint32_t STRING_DESC_ENABLE = kRecordUnsetFlag;
  uint32_t HIGH_POWER_ENABLE = kRecordUnsetFlag;
  uint32_t TEST = kRecordUnsetFlag;
  uint32_t TEST_ALLBLOCK = kRecordUnsetFlag;
  uint8_t FEATURE = kRecordUnsetFlag;
  std::string FLASH_OP;          // 13
  uint16_t POWER_ON_TIME = kRecordUnsetWord;   // ms
  uint16_t SUSPENDED_TIME = kRecordUnsetWord;  // ms
  uint32_t CHECK_SUSPENDED = kRecordUnsetFlag;
  uint32_t POWER_CHECK_DISABLE = kRecordUnsetFlag;
  uint32_t DUTs = kRecordUnsetFlag;
  uint32_t T1T2Function = kRecordUnsetFlag;    // key "T1/T2 Function"
  std::array<uint32_t, kRecordIds> ID = UnsetRecordIds();  // ID0 .. ID29
  std::string Note;              // 51

  bool operator==(const SettingRecord&) const = default;
};

// The plain bytes in the layout of r.version (a capacity above 16 bits is cut in version 1),
// with the check byte (the last byte) set so that the XOR of all bytes is 0.
std::vector<uint8_t> EncodeSettingRecord(const SettingRecord& r);
// Plain bytes of kSettingRecordSize (version 2) or kSettingRecordV1Size (version 1); nullopt for
// any other size. The check byte is not looked at here.
std::optional<SettingRecord> DecodeSettingRecord(std::span<const uint8_t> plain);

uint8_t RecordXor(std::span<const uint8_t> bytes);
// The file scramble: byte n XOR key[n mod 5]. Its own inverse.
void ScrambleRecord(std::span<uint8_t> bytes, const RecordKey& key);
// What a record file holds.
std::vector<uint8_t> RecordFileBytes(const SettingRecord& r, const RecordKey& key);

struct RecordFile {
  enum class Status { Ok, CannotOpen, Crashed };
  Status status = Status::CannotOpen;
  SettingRecord record;    // when Ok
  size_t recordSize = 0;   // the size asked for: kSettingRecordSize for a file longer than a version-1 record
  uint8_t xorOfBytes = 0;  // of the unscrambled record (bytes missing from a short file count as 0 in the file)
};
// A file shorter than the record it is taken for, or whose bytes do not XOR to 0, is crashed.
RecordFile ReadRecordFile(const std::filesystem::path& file, const RecordKey& key);

// ---- The record chooser ----

inline constexpr size_t kRecordColumns = 47;
inline constexpr size_t kRecordFileNameColumn = 45;
inline constexpr size_t kRecordListMax = 100;

struct ListColumn {
  const char* header;
  int width;
  ColumnAlign align;
};
extern const std::array<ListColumn, kRecordColumns> kRecordListColumns;

struct RecordRow {
  std::array<std::string, kRecordColumns> cells;
  std::filesystem::path file;
  bool available = false;  // a crashed record shows its file but cannot be chosen
};

// The rows of the "*.ZQL" files of `folder` (at most kRecordListMax files; files that cannot be
// opened are left out).
std::vector<RecordRow> FillRecordList(const std::filesystem::path& folder, const RecordKey& key);
// The width the dialog widens the list's first column to at its start: the longest PN, at least
// 5 characters, times 96 / 9.
int RecordPnColumnWidth(const std::vector<RecordRow>& rows);
// Setting_Mode 2 colours rows, mode 1 columns; other modes draw the list plainly (nullopt).
std::optional<uint32_t> RecordCellBackground(int settingMode, size_t row, size_t column);

// The chooser's OK: checks the choice (message and nullopt when it cannot be taken), writes the
// active setting file into the program folder (replacing any earlier one; message and nullopt
// when it cannot be written) and logs the choice. `selectedRow` is the first selected or
// focused row.
std::optional<SettingChoice> AcceptRecord(const std::vector<RecordRow>& rows, std::optional<size_t> selectedRow,
                                          const SelectionPlace& place, const RecordKey& key,
                                          SelectionMessages& messages);

// The active setting file a record becomes: its lines (CRLF; texts through IniLineText), and the
// file in `folder` (replaced when present). False when it cannot be written.
std::string MpSettingFileText(const SettingRecord& r);
bool WriteMpSettingFile(const SettingRecord& r, const std::filesystem::path& folder);

}  // namespace zql::mptool
