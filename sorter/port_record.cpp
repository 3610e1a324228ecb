/*
 * Turns the outcome of a port's run into what its row, its record and its disk show.
 * ReportPortResult looks up a language text for a failure, writes it to the row, stores the code,
 * then sets the LED and sends a status byte over the link DiskOf builds. The log helpers append to
 * the record's log and do nothing when it has none.
 */
#include "sorter/port_record.h"

#include "drive/chip_commands.h"
#include "drive/lba_commands.h"
#include "platform/text_format.h"

namespace zql::sorter {

namespace {

constexpr uint8_t kPortFailedBit = 0x80;
constexpr uint8_t kPortPassedBit = 0x40;
constexpr uint8_t kLedFailed = 0;
constexpr uint8_t kLedPassed = 1;
constexpr uint8_t kLedSecond = 255;
constexpr double kSectorsPerMegabyteShown = 2048.0;

// Both ends are inclusive, so 16 falls in 15 to 17 and gives Err3.
struct CodeText {
  int first, last;
  std::string_view key;
};
// Codes not named here show Err4.
constexpr CodeText kCodeTexts[] = {
    {3, 4, "Err1"},  {6, 6, "Err1"},   {5, 5, "Err2"},   {2, 2, "Err3"},     {15, 17, "Err3"}, {61, 61, "Err3"},
    {24, 24, "Err5"}, {18, 18, "Err6"}, {255, 255, "Err6"}, {28, 29, "Err7"}, {52, 52, "Err8"}, {99, 99, "Err10"},
};

}  // namespace

drive::DiskLink DiskOf(const SortingPortRecord& rec, const SortingPortContext& context) {
  return {context.sender, rec.handle};
}

std::string_view ResultTextKey(int code) {
  for (const CodeText& t : kCodeTexts) {
    if (code >= t.first && code <= t.last) return t.key;
  }
  return "Err4";
}

// Returns `failed` unchanged; a pass leaves the row's text alone but still stores `code`, cut to 8
// bits.
int ReportPortResult(SortingPortRecord& rec, const SortingPortContext& context, int failed, int code) {
  if (failed) {
    const std::string text = context.language.Get("ErrorCode", ResultTextKey(code));
    if (code == 28 || code == 29) {
      // Without a disk the capacity shows as 0.00 MB; 4096 sectors show as 2.00 MB.
      const uint32_t sectors = rec.handle == kNoPortDisk ? 0 : drive::ReadCapacitySectors(DiskOf(rec, context));
      ShowRowError(context.rows, rec.port,
                   FormatText("Disk=%.2f MB, Err: %s", {sectors / kSectorsPerMegabyteShown, text}));
    } else {
      ShowRowError(context.rows, rec.port, FormatText("Err: %s", {text}));
    }
  }
  rec.result = static_cast<uint8_t>(code);
  if (rec.handle != kNoPortDisk) {
    const drive::DiskLink disk = DiskOf(rec, context);
    drive::SetPortLed(disk, failed ? kLedFailed : kLedPassed, kLedSecond);
    // The result shares the byte with the port number: port 3 sends 0x83 on failure, 0x43 on a
    // pass, so ports must stay below 64.
    drive::SendPortStatus(disk, static_cast<uint8_t>(rec.port | (failed ? kPortFailedBit : kPortPassedBit)));
  }
  return failed;
}

void ShowRowError(SortingPortRows& rows, int port, const std::string& text) {
  rows.SetStatus(port, {kErrorTextColour, kErrorBackground, false}, text);
}

void SetRowProgress(SortingPortRows& rows, int port, int percent, std::string_view text) {
  rows.SetProgress(port, percent, FormatText("%d %% - %s", {percent, std::string(text)}));
}

void AppendPortLog(SortingPortRecord& rec, std::string_view format, int a, int b, int c, int d, int e) {
  if (rec.log) *rec.log += drive::FormatDriveText(format, a, b, c, d, e);
}

void AppendPortLogText(SortingPortRecord& rec, std::string_view text) {
  if (rec.log) rec.log->append(text);
}

}  // namespace zql::sorter
