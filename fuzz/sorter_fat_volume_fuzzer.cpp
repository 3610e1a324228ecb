// The sorting tool's reads of a finished disk's FAT volume: its size for the completion text and
// the BIN choice, and the final check's judgement. Every sector they read is the next 512 bytes of
// the input (zeros past its end): master boot record, boot sector, the FATs' first sectors, the
// root folder.
#include <string>

#include "fuzz/stream_disk.h"
#include "sorter/device_layer.h"
#include "sorter/final_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zql::fuzz::StreamDisk& disk = zql::fuzz::TheStreamDisk();
  const std::span<const uint8_t> input(data, size);
  disk.stream = input;
  (void)zql::sorter::GetFatVolumeMegabytes(disk.Link());

  zql::sorter::T2Settings settings;
  settings.dosVolume = "NO NAME";
  zql::fat::VolumeLabelText label{};
  int error = 0;
  for (bool copied : {false, true}) {
    disk.stream = input;
    settings.postCopyPath = copied ? "COPY" : "";
    const bool passed = zql::sorter::CheckFatVolume(disk.Link(), settings, label, error);
    if (passed == (error != 0) || error < 0 || error > zql::sorter::kFatEntryInUse) __builtin_trap();
    if (label[label.size() - 1] != 0) __builtin_trap();
  }
  return 0;
}
