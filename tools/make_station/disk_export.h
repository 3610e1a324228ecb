// What a host reads of one disk of a station, written to an image file for outside tools (fsck.fat,
// sfdisk, mtools): the station is opened as a program opens it, so the disk's controller comes up
// from what is on its flash and the image is made through its own READ path.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace zql::tools {

// `disk` counts from 1. False with `error` set when the station cannot be opened, has no such
// disk, or the disk shows no medium (the controller's reason then in `error`).
bool ExportDisk(const std::filesystem::path& station, int disk, const std::filesystem::path& image, std::string* error);

// What a host writes to one disk: every sector of `image` that differs from what the disk reads is
// written with WRITE(10), as a host's copy tool would, so that a file put into an exported image
// lands on the flash through the controller's own mapping. The image must be exactly the disk's
// capacity. False with `error` set when the disk shows no medium, refuses a command, or the image
// does not fit.
bool ImportDisk(const std::filesystem::path& station, int disk, const std::filesystem::path& image, std::string* error);

// Several disks of one station at one opening of it (each opening brings every disk's controller
// up): one entry per disk, `error` set for each that failed; true when all succeeded.
struct DiskImage {
  int disk = 0;
  std::filesystem::path image;
  std::string error;
};
bool ExportDisks(const std::filesystem::path& station, std::vector<DiskImage>& disks);
bool ImportDisks(const std::filesystem::path& station, std::vector<DiskImage>& disks);
// The identity each disk's controller shows a host, written to the entry's file as one line: the
// INQUIRY vendor (8 characters) and product (16), blank-padded as the controller sends them,
// separated by a tab.
bool IdentifyDisks(const std::filesystem::path& station, std::vector<DiskImage>& disks);

}  // namespace zql::tools
