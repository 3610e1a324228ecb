// Packed setting files ("*.KRX"): setting INI files that an engineer packed on this station into
// a scrambled container and registered in the station's configuration file. A station in
// Setting_Mode 5 works only from them: the chooser lists every packed file that unpacks cleanly
// (and, with the database check on, is registered here) and unpacks the chosen one as the
// active setting file. In supervisor mode it also packs and unpacks files.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mptool/setting_record.h"
#include "mptool/supervisor_password.h"
#include "platform/build_values.h"
#include "platform/profile.h"

namespace zql::mptool {

// ---- The container ----

// Layout: the header text (zero-terminated) and filler in the first kKrxHeaderArea bytes, the
// INI file's length (u16, little endian) at kKrxLengthAt, the mask byte at kKrxMaskAt, the INI
// bytes from kKrxDataAt padded with filler to at least kKrxMinData bytes, then the additive
// checksum (u32) of everything before it. From two bytes after the header text up to the
// checksum every byte is scrambled, except the length and the mask, which are plain.
inline constexpr size_t kKrxHeaderArea = 256;
inline constexpr size_t kKrxLengthAt = 256;
inline constexpr size_t kKrxMaskAt = 258;
inline constexpr size_t kKrxDataAt = 259;
inline constexpr size_t kKrxMinData = 8000;
inline constexpr size_t kKrxChecksumSize = 4;
inline constexpr size_t kKrxMaxIniBytes = 0xFFFF;
inline constexpr size_t kPackageKeySize = 62;

// From config/build-values.ini, section [SettingSelection].
struct PackageKeys {
  std::string packageKey;       // kPackageKeySize characters
  uint32_t databaseFirst = 0;   // registration entries: first character of their range,
  uint32_t databaseRange = 1;   // the number of characters in it,
  uint32_t databaseOffset = 0;  // and the fixed part of the shift
};
PackageKeys ReadPackageKeys(const platform::BuildValues& values);
PackageKeys GetPackageKeys();

// The INI file a packed file was made from, as its header records it.
struct KrxSource {
  std::string iniName;  // the path given when packing, in upper case
  std::string iniDate;  // its modification time, "%Y-%m-%d %H:%M:%S"
};

uint32_t KrxChecksum(std::span<const uint8_t> bytes);

// The packed file of the INI bytes; filler and mask byte come from the random source. nullopt
// when the INI file is longer than kKrxMaxIniBytes or the header text does not fit its area.
std::optional<std::vector<uint8_t>> BuildKrxFile(std::span<const uint8_t> ini, const KrxSource& source,
                                                 const PackageKeys& keys);

struct KrxContents {
  KrxSource source;
  std::vector<uint8_t> ini;
  uint32_t checksum = 0;
};
// The INI bytes of a packed file; nullopt when its header text, its length or its checksum is
// wrong.
std::optional<KrxContents> OpenKrxFile(std::span<const uint8_t> file, const PackageKeys& keys);

// ---- Registration in the configuration file, section [KRX Database] ----

inline constexpr const char* kKrxDatabaseSection = "KRX Database";

// Key "KRX%08X" of the checksum.
std::string KrxDatabaseEntryName(uint32_t checksum);
// Every character of `text` made a printable one by a shift keyed with the package key, its
// position and the checksum's low byte.
std::string ScrambleDatabaseKey(const PackageKeys& keys, uint32_t checksum, std::string_view text);
bool RegisterKrxFile(const std::filesystem::path& configFile, uint32_t checksum, const KrxSource& source,
                     const PackageKeys& keys);
bool IsKrxRegistered(const platform::Profile& config, const KrxContents& contents, const PackageKeys& keys);
// [KRX Database] EnableKRXDataBaseCheck, on unless 0.
bool KrxDatabaseCheckEnabled(const platform::Profile& config);

// ---- Packing and unpacking files ----

// Unpacks `krx` into the INI file `ini` (replaced when present). With `check` the packed file must
// be registered in `configFile`. `source` receives what the header records. False on any failure.
bool UnpackKrxFile(bool check, const std::filesystem::path& krx, const std::filesystem::path& ini,
                   const std::filesystem::path& configFile, const PackageKeys& keys, KrxSource* source = nullptr);

enum class PackResult { Ok, InputReadError, OutputOpenError, MemoryError };
// Packs `source` into `target` and registers it in `configFile`.
PackResult PackKrxFile(const std::filesystem::path& source, const std::filesystem::path& target,
                       const std::filesystem::path& configFile, const PackageKeys& keys);
// The packed file beside an INI file: its name in upper case with ".INI" made ".KRX" (or ".KRX"
// appended).
std::filesystem::path KrxTargetFor(const std::filesystem::path& source);

// Supervisor actions of the chooser, after the window's file dialogs. Each asks before it
// converts; packing reports its errors. True when a file was written.
bool IniToKrx(const std::filesystem::path& source, const std::filesystem::path& configFile, const PackageKeys& keys,
              SelectionMessages& messages);
bool KrxToIni(const std::filesystem::path& krx, const std::filesystem::path& ini,
              const std::filesystem::path& configFile, const PackageKeys& keys, SelectionMessages& messages);

// ---- Columns read from a setting INI file ----

// A column entry: an alignment letter ('L', 'R', 'C'), a dot, then a plain header or
// "section$key$type". Types: 'S' text, 'H' "%04Xh", 'B' "%02Xh", 'W' "%d", 'X' "On" when the
// section mentions HIGH_POWER_ENABLE. A plain header has type 0: its cell is filled by the list.
struct ColumnEntry {
  ColumnAlign align = ColumnAlign::Left;
  std::string header;
  std::string section;
  std::string key;
  char type = 0;
};
ColumnEntry ParseColumnEntry(std::string_view entry);
// The cell of a typed entry; a missing key leaves it empty.
std::string ColumnCellText(const platform::Profile& ini, const ColumnEntry& entry);

// The setting keys both choosers list, in the order they show them: the product's [OEM] keys
// from PN to TEST_ALLBLOCK, and the flash options ID0-ID29 followed by the tester's times and
// the production place's keys. Each chooser puts its own columns around them.
inline constexpr std::array<const char*, 17> kProductKeyColumnEntries = {
    "L.OEM$PN$S",
    "L.OEM$Note$S",
    "C.OEM$VID$H",
    "C.OEM$PID$H",
    "C.OEM$BOUNDARY_CHECK$W",
    "C.OEM$BOUNDARY_CHECK_LOW$W",
    "C.OEM$BOUNDARY_CLIP$W",
    "C.OEM$FAT32$W",
    "C.OEM$FW_VERSION$B",
    "C.OEM$CHECK_SETTING_ONLY$W",
    "L.OEM$VENDOR_NAME$S",
    "L.OEM$PRODUCT_NAME$S",
    "C.OEM$STRING_DESC_ENABLE$W",
    "L.OEM$Location$S",
    "C.OEM$HIGH_POWER_ENABLE$X",
    "C.OEM$TEST$W",
    "C.OEM$TEST_ALLBLOCK$W",
};
inline constexpr std::array<const char*, 38> kFlashAndStationKeyColumnEntries = {
    "C.FEATURE_SETTING$ID0$S",
    "C.FEATURE_SETTING$ID1$B",
    "C.FEATURE_SETTING$ID2$B",
    "C.FEATURE_SETTING$ID3$W",
    "C.FEATURE_SETTING$ID4$B",
    "C.FEATURE_SETTING$ID5$W",
    "C.FEATURE_SETTING$ID6$W",
    "C.FEATURE_SETTING$ID7$B",
    "C.FEATURE_SETTING$ID8$B",
    "C.FEATURE_SETTING$ID9$W",
    "C.FEATURE_SETTING$ID10$W",
    "C.FEATURE_SETTING$ID11$W",
    "C.FEATURE_SETTING$ID12$W",
    "C.FEATURE_SETTING$ID13$W",
    "C.FEATURE_SETTING$ID14$W",
    "C.FEATURE_SETTING$ID15$B",
    "C.FEATURE_SETTING$ID16$B",
    "C.FEATURE_SETTING$ID17$W",
    "C.FEATURE_SETTING$ID18$W",
    "C.FEATURE_SETTING$ID19$W",
    "C.FEATURE_SETTING$ID20$W",
    "C.FEATURE_SETTING$ID21$W",
    "C.FEATURE_SETTING$ID22$W",
    "C.FEATURE_SETTING$ID23$W",
    "C.FEATURE_SETTING$ID24$W",
    "C.FEATURE_SETTING$ID25$W",
    "C.FEATURE_SETTING$ID26$W",
    "C.FEATURE_SETTING$ID27$W",
    "C.FEATURE_SETTING$ID28$W",
    "C.FEATURE_SETTING$ID29$W",
    "C.TESTER$POWER_ON_TIME$W",
    "C.TESTER$SUSPENDED_TIME$W",
    "C.TESTER$POWER_CHECK_DISABLE$W",
    "C.TESTER$CHECK_SUSPENDED$W",
    "L.KVTX$Production_Place$S",
    "L.KVTX$iProduct$S",
    "L.KVTX$iManufacturer$S",
    "L.KVTX$CIS_File$S",
};

// One table of column entries from several, in order.
template <size_t... N>
constexpr std::array<const char*, (N + ...)> JoinColumnEntries(const std::array<const char*, N>&... parts) {
  std::array<const char*, (N + ...)> joined{};
  size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), joined.begin() + at), at += N), ...);
  return joined;
}

// ---- The packed-setting chooser ----

inline constexpr size_t kKrxColumns = 63;
inline constexpr size_t kKrxIniNameColumn = 58;
inline constexpr size_t kKrxIniDateColumn = 59;
inline constexpr size_t kKrxFileNameColumn = 60;
inline constexpr size_t kKrxFileDateColumn = 61;
// Outside supervisor mode these columns are hidden.
inline constexpr size_t kKrxFirstSupervisorColumn = 3;
inline constexpr size_t kKrxLastSupervisorColumn = 59;
extern const std::array<const char*, kKrxColumns> kKrxColumnEntries;

struct KrxRow {
  std::array<std::string, kKrxColumns> cells;
  std::filesystem::path file;
};

class KrxSelection {
 public:
  // `configFile` holds the registrations; `supervisorPassword` is the station's, in whatever
  // form it is stored (see LoadSupervisorPassword).
  KrxSelection(SelectionPlace place, std::filesystem::path configFile, PackageKeys keys,
               SupervisorPassword supervisorPassword);

  // Lists the "*.KRX" files of the program folder that unpack (and, with the database check,
  // are registered). At the start and on Refresh.
  void Refresh();
  const std::vector<KrxRow>& Rows() const { return rows_; }

  // The width a column is shown at: its longest text, 0 for a hidden column.
  int ColumnWidth(size_t column) const;
  static uint32_t RowBackground(size_t row);

  bool SupervisorMode() const { return supervisor_; }
  // Leaves supervisor mode, or enters it after the password (at once when there is none).
  void ToggleSupervisorMode(SelectionMessages& messages);

  // OK: checks the choice (message and nullopt when there is none), unpacks it as the active
  // setting file in place of any earlier one (message and nullopt when that fails) and logs it.
  // `selectedRow` is the first selected or focused row.
  std::optional<SettingChoice> Accept(std::optional<size_t> selectedRow, SelectionMessages& messages);

 private:
  SelectionPlace place_;
  std::filesystem::path configFile_;
  PackageKeys keys_;
  SupervisorPassword password_;
  bool supervisor_ = false;
  std::vector<KrxRow> rows_;
  std::array<int, kKrxColumns> widest_{};
  std::array<bool, kKrxColumns> filled_{};
};

}  // namespace zql::mptool
