#include "tools/make_station/disk_export.h"

#include "flashsim/station.h"
#include "platform/text_format.h"

namespace zql::tools {

bool ExportDisk(const std::filesystem::path& station, int disk, const std::filesystem::path& image, std::string* error) {
  std::string why;
  auto opened = flashsim::Station::Open(station, &why);
  if (!opened) {
    if (error) *error = why;
    return false;
  }
  if (disk < 1 || static_cast<size_t>(disk) > opened->DiskCount()) {
    if (error) *error = FormatText("the station has disks 1 to %u", {opened->DiskCount()});
    return false;
  }
  if (!opened->disk(static_cast<size_t>(disk - 1)).ExportLunImage(image, &why)) {
    if (error) *error = FormatText("disk %d: %s", {disk, why});
    return false;
  }
  return true;
}

}  // namespace zql::tools
