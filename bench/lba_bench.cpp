// The LBA test over the whole disk and the copy test over all of it, with the latency model on
// and the real clock, against the device-time floor: the time the model held the disk busy with
// the same commands. What the ratio shows beyond 1 is the program's own time between commands
// that the disk could not hide.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "flashsim/station.h"
#include "flashsim/station_storage.h"
#include "mptool/port/copy_tests.h"
#include "mptool/port/tests/port_recorder.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace {

using namespace zql;

constexpr uint32_t kDiskSectors = 16384;  // 8 MB: a few seconds of modelled time per pass
constexpr int kDiskMegabytes = kDiskSectors / 2048;

struct LatencyDisk {
  std::filesystem::path folder;
  std::shared_ptr<flashsim::Station> station;
  settings::LoadedSettings loaded;
  std::unique_ptr<mptool::testing::PortStationScope> scope;

  LatencyDisk() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zql-bench-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    std::ofstream(folder / "station.ini") << "[station]\nseed = 1\nlatency = on\n[disk1]\nchip = 0x91\n"
                                             "flash_id = 98 DA 90 15 76\nhub_port = 1-1\ncapacity = "
                                          << kDiskSectors << "\n";
    platform::SetClock(std::make_shared<platform::SystemClock>());
    station = flashsim::Station::Open(folder);
    station->trace().SetLimit(1024);
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    platform::Handle handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
    uint8_t sense[18];
    station->disk(0).Execute(std::vector<uint8_t>{0x03, 0, 0, 0, 18}, flashsim::DataDirection::In, sense, 18);
    scope = std::make_unique<mptool::testing::PortStationScope>(&loaded);
    mptool::LinkPortRecord(scope->station.records[0], handle, 0);
  }
  ~LatencyDisk() {
    scope.reset();
    platform::SetStorage(nullptr);
    station.reset();
    std::filesystem::remove_all(folder);
  }
};

template <typename Run>
void AgainstFloor(benchmark::State& state, Run run) {
  double ratio = 0;
  for (auto _ : state) {
    LatencyDisk disk;
    const uint64_t busyBefore = disk.station->disk(0).ModelledBusyUs();
    const auto start = std::chrono::steady_clock::now();
    const bool passed = run(disk.scope->station.records[0]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double floor = static_cast<double>(disk.station->disk(0).ModelledBusyUs() - busyBefore) / 1e6;
    if (!passed) state.SkipWithError("the test failed on the emulated disk");
    state.SetIterationTime(seconds);
    ratio = seconds / floor;
    state.counters["floor_s"] = floor;
  }
  state.counters["ratio"] = ratio;
}

// P3: the full-disk LBA test (pattern, read-back, blanking).
void BM_P3_LbaTestAgainstFloor(benchmark::State& state) {
  AgainstFloor(state, [](mptool::PortRecord& rec) { return mptool::RunLbaTest(rec, kDiskSectors, kDiskMegabytes); });
}
BENCHMARK(BM_P3_LbaTestAgainstFloor)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// P3: the copy test over the whole disk.
void BM_P3_CopyTestAgainstFloor(benchmark::State& state) {
  AgainstFloor(state, [](mptool::PortRecord& rec) { return mptool::RunCopyTest(rec, kDiskSectors, 100); });
}
BENCHMARK(BM_P3_CopyTestAgainstFloor)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
