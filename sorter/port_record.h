// One port of the sorting tool: its record, the two rows of the window it writes to, and the
// helpers through which its steps log and show. Workers reach the window only through
// SortingPortRows, which the window implements with queued calls and a test with a recorder.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "drive/drive_objects.h"
#include "drive/scsi_sender.h"
#include "sorter/language.h"

namespace zql::sorter {

inline constexpr uint32_t kNoPortDisk = 0xFFFFFFFFu;
inline constexpr int kSortingPorts = 16;

// Status-row looks (colours as 0x00BBGGRR).
inline constexpr uint32_t kErrorTextColour = 0xFFFFFF;
inline constexpr uint32_t kErrorBackground = 0x0A0AFA;
inline constexpr uint32_t kForcedTextColour = 0x3232FF;
inline constexpr uint32_t kForcedBackground = 0x50FAFA;
// Port-row state images.
inline constexpr int kImageNone = 0;
inline constexpr int kImagePresent = 4;
inline constexpr int kImageError = 6;

// What the flash identification fills from the flash-list entry it matched.
struct PortFlash {
  int32_t type = 0;
  int32_t pageKb = 0;
  int32_t blockKb = 0;
  int32_t ceCount = 0;
  int32_t a = 0, b = 0, c = 0, d = 0, e = 0;
  std::array<uint8_t, 3> mpDigits{};
};

struct SortingPortRecord {
  uint8_t port = 0;
  uint32_t handle = kNoPortDisk;
  uint8_t result = 0;         // 0: passed or not run yet
  std::string* log = nullptr; // one of the window's 16 port logs
  uint8_t chipCode = 0;
  uint32_t capacity = 0;      // sectors, set when a run passed
  uint32_t running = 0;
  PortFlash flash;
  std::string flashText;  // what column 1 of the port's list row shows

};

struct StatusRowLook {
  uint32_t textColour = 0;
  uint32_t background = 0;
  bool progressShown = false;
};

// The port's two rows: the port list row (drive letter, state image, flash text in column 1) and
// the status row (coloured text over a progress bar).
class SortingPortRows {
 public:
  virtual ~SortingPortRows() = default;
  virtual void SetFlashText(int port, const std::string& text) = 0;
  virtual void SetImage(int port, int image) = 0;
  virtual void SetStatus(int port, const StatusRowLook& look, const std::string& text) = 0;
  // The status text alone, its look kept.
  virtual void SetStatusText(int port, const std::string& text) = 0;
  // Percent kept as the row's progress, the text "%d %% - %s".
  virtual void SetProgress(int port, int percent, const std::string& text) = 0;
};

// What a port's steps reach besides its record: the sender of the disk table its handle belongs
// to, the window's rows and the language texts.
struct SortingPortContext {
  drive::ScsiSender& sender;
  SortingPortRows& rows;
  const LanguageTexts& language;
};
drive::DiskLink DiskOf(const SortingPortRecord& rec, const SortingPortContext& context);

// The language text (its key in [ErrorCode]) a result code is shown with.
std::string_view ResultTextKey(int code);
// Shows the result in the status row (failed: "Err: %s" with the code's text; for 28 and 29 the
// disk's size too), keeps it in the record and tells the disk (LED FF 08, port status FF 14 with
// port | 0x80 failed, port | 0x40 passed). Returns `failed`.
int ReportPortResult(SortingPortRecord& rec, const SortingPortContext& context, int failed, int code);

// Error look, no progress bar, the text.
void ShowRowError(SortingPortRows& rows, int port, const std::string& text);
// "%d %% - %s" with the percent kept as the row's progress.
void SetRowProgress(SortingPortRows& rows, int port, int percent, std::string_view text);

// The record's log: a format with up to five integer values (the first -1 ends them), or a text.
void AppendPortLog(SortingPortRecord& rec, std::string_view format, int a = drive::kNoArg, int b = drive::kNoArg,
                   int c = drive::kNoArg, int d = drive::kNoArg, int e = drive::kNoArg);
void AppendPortLogText(SortingPortRecord& rec, std::string_view text);

}  // namespace zql::sorter
