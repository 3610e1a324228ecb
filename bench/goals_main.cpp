// The arithmetic of scripts/bench, from the shell:
//   zql_bench_floors check              reads "name measured floor most" lines on standard input,
//                                       prints each ratio against its goal, ending "goals met G of
//                                       N"; exits 0 only when every goal is met
//   zql_bench_floors production DISKS START_DELAY_MS CAPACITY_SECTORS BLOCKS BAD_BLOCKS PAGES
//                     PAGE_SIZE FLASH_ID RESETS RESET_WAIT_MS SCAN_MODE
//                                       the floor of a production of DISKS disks on one host
//                                       controller, in seconds
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "bench/floors.h"
#include "fat/fat_format.h"
#include "flashsim/flash_parts.h"

namespace {

using namespace zql;

constexpr uint32_t kSector = 512;
constexpr uint32_t kMasterBootSectors = 1;
constexpr uint32_t kFat16RootSectors = 512 * 32 / kSector;  // 512 entries of 32 bytes
constexpr uint32_t kFatCopies = 2;
constexpr int kProductionArgs = 13;

int Check() {
  const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto goals = bench::ParseGoals(text);
  std::cout << bench::GoalReport(goals);
  return bench::AllMet(goals) ? 0 : 1;
}

int Production(char** argv) {
  uint64_t n[7];
  for (int i = 0; i < 7; ++i) n[i] = std::stoull(argv[2 + i]);
  const uint32_t disks = static_cast<uint32_t>(n[0]), capacity = static_cast<uint32_t>(n[2]);
  flashsim::FlashIdBytes id{};
  std::istringstream idText(argv[9]);
  for (uint8_t& b : id) {
    unsigned v = 0;
    idText >> std::hex >> v;
    b = static_cast<uint8_t>(v);
  }
  bench::FlashPart part{flashsim::TimesOfPart(id), static_cast<uint32_t>(n[6]), static_cast<uint32_t>(n[5]), 1};
  fat::DosLayout layout;
  if (!fat::ComputeDosLayout(capacity, fat::DosLayoutOptions{}, layout)) return 2;
  bench::ProductionPlan plan;
  plan.goodBlocks = static_cast<uint32_t>(n[3] - n[4]);
  plan.dataBlocks = static_cast<uint32_t>(capacity / (uint64_t{part.pageSize} / kSector * part.pagesPerBlock));
  const uint32_t root = layout.type == fat::kFat32 ? layout.sectorsPerCluster : kFat16RootSectors;
  plan.metadataBytes =
      uint64_t{kMasterBootSectors + layout.reservedSectors + kFatCopies * layout.sectorsPerFat + root} * kSector;
  plan.resets = static_cast<uint32_t>(std::stoul(argv[10]));
  plan.resetWaitUs = std::stoull(argv[11]) * flashsim::kUsPerMs;
  plan.capacitySectors = capacity;
  plan.scanPagesPerBlock =
      bench::ScanPagesPerBlock(static_cast<uint32_t>(std::stoul(argv[12])), part.pagesPerBlock);
  const bench::DiskJob job = bench::ProductionJob(part, plan);
  std::printf("%.3f\n", static_cast<double>(bench::StationFloorUs(part, job, disks, n[1] * flashsim::kUsPerMs)) / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "check" && argc == 2) return Check();
  if (verb == "production" && argc == kProductionArgs) return Production(argv);
  std::cerr << "usage: zql_bench_floors check < GOALS\n"
               "       zql_bench_floors production DISKS START_DELAY_MS CAPACITY_SECTORS BLOCKS BAD_BLOCKS PAGES "
               "PAGE_SIZE FLASH_ID RESETS RESET_WAIT_MS SCAN_MODE\n";
  return 2;
}
