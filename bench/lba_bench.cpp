// The LBA test over the whole of a 1 GB disk and the copy test over all of it, with the latency
// model on and the real clock, against their floors (bench/floors.h): the disk's bytes over the
// line and through the flash as the tests need them, not what the program sent. The two run in
// interleaved pairs (ZQL_BENCH_PAIRS, default 5); the medians are the counters. ZQL_BENCH_SHORT=1:
// a 64 MB disk and 1 pair.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "bench/floors.h"
#include "flashsim/flash_parts.h"
#include "flashsim/station.h"
#include "flashsim/station_storage.h"
#include "mptool/port/copy_tests.h"
#include "mptool/port/tests/port_recorder.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace {

using namespace zql;

// 2 KB pages, 64 to a block, two planes: 1 GB
constexpr const char* kFlashId = "98 D3 90 15 76";
constexpr flashsim::FlashIdBytes kFlashIdBytes{0x98, 0xD3, 0x90, 0x15, 0x76};
constexpr uint32_t kPageSize = 2048, kPagesPerBlock = 64;
constexpr int kPairs = 5;

bool Short() {
  const char* s = getenv("ZQL_BENCH_SHORT");
  return s != nullptr && *s != '\0' && *s != '0';
}
uint32_t DiskSectors() { return Short() ? 64u * 2048 : 1024u * 2048; }
int Pairs() {
  const char* s = getenv("ZQL_BENCH_PAIRS");
  const int n = s != nullptr ? atoi(s) : 0;
  return Short() ? 1 : n > 0 ? n : kPairs;
}

struct LatencyDisk {
  std::filesystem::path folder;
  std::shared_ptr<flashsim::Station> station;
  settings::LoadedSettings loaded;
  std::unique_ptr<mptool::testing::PortStationScope> scope;

  LatencyDisk() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zql-bench-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    std::ofstream(folder / "station.ini") << "[station]\nseed = 1\nlatency = on\n[disk1]\nchip = 0x91\n"
                                             "flash_id = " << kFlashId << "\nhub_port = 1-1\ncapacity = "
                                          << DiskSectors() << "\n";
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

// Seconds of one run of a test on a fresh disk; negative when the test failed.
template <typename Run>
double TimeOf(Run run) {
  LatencyDisk disk;
  const auto start = std::chrono::steady_clock::now();
  const bool passed = run(disk.scope->station.records[0]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return passed ? seconds : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// P3: the full-disk LBA test (pattern, read-back, blanking) and the copy test over the whole
// disk, in interleaved pairs.
void BM_P3_LbaAndCopyTestsAgainstFloor(benchmark::State& state) {
  const uint32_t sectors = DiskSectors();
  const bench::FlashPart part{flashsim::TimesOfPart(kFlashIdBytes), kPageSize, kPagesPerBlock, 1};
  const uint64_t bytes = uint64_t{sectors} * 512;
  const double lbaFloor = static_cast<double>(bench::DiskFloorUs(part, bench::LbaTestJob(part, bytes))) / 1e6;
  const double copyFloor = static_cast<double>(bench::DiskFloorUs(part, bench::CopyTestJob(part, bytes))) / 1e6;
  std::vector<double> lba, copy;
  for (auto _ : state) {
    for (int pair = 0; pair < Pairs(); ++pair) {
      lba.push_back(TimeOf([&](mptool::PortRecord& rec) {
        return mptool::RunLbaTest(rec, sectors, static_cast<int>(sectors / 2048));
      }));
      copy.push_back(TimeOf([&](mptool::PortRecord& rec) { return mptool::RunCopyTest(rec, sectors, 100); }));
      if (lba.back() < 0 || copy.back() < 0) state.SkipWithError("a test failed on the emulated disk");
    }
    state.SetIterationTime(Median(lba) + Median(copy));
  }
  state.counters["lba_s"] = Median(lba);
  state.counters["lba_floor_s"] = lbaFloor;
  state.counters["copy_s"] = Median(copy);
  state.counters["copy_floor_s"] = copyFloor;
}
BENCHMARK(BM_P3_LbaAndCopyTestsAgainstFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
