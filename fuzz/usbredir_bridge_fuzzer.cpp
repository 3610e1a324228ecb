// The bridge's reader of what a guest sends: frames of any type, length and content, in any
// order, against each of two emulated disks that live for the whole run: a plain one, and one
// that answers short, never completes its vendor command FF 02 and is slow (one answer held).
#include <chrono>
#include <memory>

#include "flashsim/station.h"
#include "fuzz/fuzz_support.h"
#include "tools/usbredir_bridge/usbredir_bridge.h"

namespace {

std::shared_ptr<zql::flashsim::Station> FuzzStation() {
  static std::shared_ptr<zql::flashsim::Station> station = [] {
    const auto folder = zql::fuzz::ScratchFolder() / "bridge-station";
    std::filesystem::create_directories(folder);
    zql::fuzz::WriteScratch("bridge-station/station.ini", "[disk1]\nchip = 0x91\nflash_id = 98 75\ncapacity = 64\n"
                                 "[disk2]\nchip = 0x91\nflash_id = 98 75\ncapacity = 64\nshort_answers = on\n"
                                 "hang_command = FF 02\n");
    return zql::flashsim::Station::Open(folder);
  }();
  return station;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto station = FuzzStation();
  if (!station) __builtin_trap();
  for (size_t index = 0; index < station->DiskCount(); ++index) {
    zql::bridge::BridgedDisk disk(station, index);
    if (index == 1) disk.AnswerLate(std::chrono::seconds(3));
    zql::bridge::FrameReader reader;
    // Cut where the input says, so that frames also arrive in pieces.
    size_t at = 0;
    while (at < size) {
      const size_t piece = std::min<size_t>(size - at, 1 + data[at] % 64);
      reader.Feed(std::span<const uint8_t>(data + at, piece));
      at += piece;
      while (auto frame = reader.Next()) {
        (void)disk.Handle(*frame);
        (void)disk.TakeHold();  // not waited for: the hold is the connection's, not the reader's
        reader.UseLongIds(disk.LongIds());
      }
      if (reader.Broken()) break;
    }
  }
  return 0;
}
