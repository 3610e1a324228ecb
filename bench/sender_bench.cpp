// How fast commands travel from the sender through the emulated station: the cost every
// production step pays per command before any flash work, on both routes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "drive/scsi_sender.h"
#include "flashsim/station.h"
#include "flashsim/station_aspi.h"
#include "flashsim/station_storage.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace {

using namespace zql;

// Builds a throwaway station with one emulated disk and times single commands sent to it through a
// ScsiSender. The constructor writes station.ini, opens the station from it, installs the storage
// and module back ends and picks the route: ASPI when the benchmark argument is 1, a volume handle
// when it is 0. Both benchmarks build the station before their timing loop, so set-up stays out of
// the measured time.
struct BenchStation {
  std::filesystem::path folder;
  std::shared_ptr<flashsim::Station> station;
  drive::ScsiSender sender;
  uint32_t handle = 0;

  drive::DiskLink Disk() { return {sender, handle}; }

  explicit BenchStation(bool aspi) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zql-bench-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    std::ofstream(folder / "station.ini") << "[station]\nseed = 1\n[disk1]\nchip = 0x91\n"
                                             "flash_id = 98 DA 90 15 76\ncapacity = 262144\n";
    platform::SetClock(std::make_shared<platform::FakeClock>());
    station = flashsim::Station::Open(folder);
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    platform::SetModules(std::make_shared<flashsim::StationAspi>(station));
    station->trace().SetLimit(1024);
    if (aspi) {
      sender.SetDriveLetterMode(false);
      sender.LoadAspiLibrary();
      handle = drive::kAspiAddressZero;
    } else {
      handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
    }
    // REQUEST SENSE (0x03) for 18 bytes, so that sense data pending after opening is read here and
    // not met by the first timed command.
    uint8_t sense[18];
    Disk().Send({0x03, 0, 0, 0, 18}, sense, sizeof sense, drive::kDirIn);
  }
  ~BenchStation() {
    sender.UnloadAspiLibrary();
    platform::SetStorage(nullptr);
    platform::SetModules(nullptr);
    std::filesystem::remove_all(folder);
  }
};

void BM_StatusByte(benchmark::State& state) {
  BenchStation bench(state.range(0) != 0);
  uint8_t status[2];
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench.Disk().Send({0xFF, 0x01}, status, 1, drive::kDirIn));
  }
}
BENCHMARK(BM_StatusByte)->Arg(0)->Arg(1)->ArgName("aspi");

void BM_Read64K(benchmark::State& state) {
  BenchStation bench(state.range(0) != 0);
  std::vector<uint8_t> data(128 * 512);
  for (auto _ : state) {
    // READ(10) from sector 0 on each pass; the transfer length in bytes 7 and 8 is 128 sectors,
    // and 128 * 512 = 65,536 matches the buffer and the byte count reported below.
    benchmark::DoNotOptimize(
        bench.Disk().Send({0x28, 0, 0, 0, 0, 0, 0, 0, 128}, data.data(), 65536, drive::kDirIn));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_Read64K)->Arg(0)->Arg(1)->ArgName("aspi");

}  // namespace
