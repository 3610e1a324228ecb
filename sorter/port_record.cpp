#include "sorter/port_record.h"

#include "platform/text_format.h"

namespace zql::sorter {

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
