/*
 * Adds up the least time a disk job can take, in microseconds, and grades measured figures against
 * such floors. The job functions turn a test or a production plan into a DiskJob of bytes, erases
 * and fixed waits. DiskFloorUs prices that job as line, flash and round-trip time, and
 * StationFloorUs extends it to several disks sharing a line. The goal functions stand apart: they
 * parse result lines, print ratios and give the verdict. Nothing is kept between calls.
 */
#include "bench/floors.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace zql::bench {

namespace {

// Rounds up, so 2049 bytes in 2048-byte pages count as 2. A zero divisor gives 0, which makes an
// unset page size cost nothing instead of dividing by zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// What the 0x90-0x95 controller keeps in its system area, in pages: the boot block's boot
// record, page map and settings page, the information page, the spare list, the password page,
// a W.Table page for each 512 logical blocks, and the first page of each pair of logical blocks.
constexpr uint64_t kSystemPagesFixed = 6;
constexpr uint64_t kTableEntriesPerPage = 512;
constexpr uint64_t kLogicalBlocksPerPair = 2;
constexpr uint64_t kCardInformationBytes = 512;
// The blanking before the volume: one sector at every fourth LBA up to 2048, then one in every
// 131072 from 2049 while below the capacity.
constexpr uint64_t kBlankNearLast = 2048, kBlankNearStep = 4, kBlankFarFirst = 2049, kBlankFarStep = 131072;
constexpr uint64_t kSectorBytes = 512;
// A page command carries its page's data and a quarter more: c sectors and c/4 sectors of spare.
constexpr uint64_t kSpareShare = 4;

}  // namespace

// Serial bytes are priced here with the rest; serialUs must therefore hold no transfer time, or it
// would count twice.
uint64_t LineUs(const DiskJob& job) {
  return flashsim::TransferUs(job.bytesWritten + job.bytesRead + job.serialLineBytes);
}

uint64_t FlashUs(const FlashPart& part, const DiskJob& job) {
  // Unset planes or dies count as one, keeping the divisor above zero.
  const uint64_t lanes = uint64_t{std::max(part.times.planes, 1u)} * std::max(part.dies, 1u);
  const uint64_t programs = CeilDiv(job.bytesWritten, part.pageSize);
  const uint64_t reads = CeilDiv(job.bytesRead, part.pageSize);
  // Each kind of work is rounded up to full rounds: 5 programs over 2 lanes take 3 program times.
  return CeilDiv(programs, lanes) * part.times.pageProgramUs + CeilDiv(reads, lanes) * part.times.pageReadUs +
         CeilDiv(job.blocksErased, lanes) * part.times.blockEraseUs;
}

uint64_t RoundTripUs(const DiskJob& job) {
  // Writes and reads round up apart, since one command moves data one way: 65537 bytes written and
  // 1 read make 2 + 1 round trips.
  return (CeilDiv(job.bytesWritten, kLargestTransferBytes) + CeilDiv(job.bytesRead, kLargestTransferBytes)) *
         flashsim::kCommandOverheadUs;
}

uint64_t DiskFloorUs(const FlashPart& part, const DiskJob& job) {
  return LineUs(job) + FlashUs(part, job) + RoundTripUs(job) + job.serialUs + job.waitUs;
}

uint64_t StationFloorUs(const FlashPart& part, const DiskJob& job, uint32_t disks, uint64_t startDelayUs) {
  // Also keeps disks - 1 from wrapping around.
  if (disks == 0) return 0;
  const uint64_t last = (disks - 1) * startDelayUs + DiskFloorUs(part, job);
  const uint64_t line = disks * LineUs(job);
  // With 4 disks, a delay of 1000, a disk floor of 5000 and a line time of 3000, the last disk
  // ends at 8000 but the line needs 12000, so 12000 is the floor.
  return std::max(last, line);
}

DiskJob LbaTestJob(const FlashPart& part, uint64_t bytes) {
  DiskJob job;
  job.bytesWritten = 2 * bytes;
  job.bytesRead = bytes;
  // Widened to 64 bits before multiplying; a partly covered block counts as a full erase.
  job.blocksErased = CeilDiv(bytes, uint64_t{part.pageSize} * part.pagesPerBlock);
  return job;
}

// The part is unused because byte counts alone describe this job, which charges no erases.
DiskJob CopyTestJob(const FlashPart&, uint64_t bytes) {
  DiskJob job;
  job.bytesWritten = bytes;
  job.bytesRead = bytes;
  return job;
}

uint64_t NeededBytes(const VolumeNeeds& needs) {
  uint64_t sectors = needs.formatterSectors + needs.folderClusters * needs.sectorsPerCluster;
  // Each file rounds up by itself: two files of 1 byte need 2 sectors, an empty one none.
  for (uint64_t bytes : needs.fileBytes) sectors += CeilDiv(bytes, kSectorBytes);
  return sectors * kSectorBytes;
}

uint32_t ScanPagesPerBlock(uint32_t scanMode, uint32_t pagesPerBlock) {
  if (pagesPerBlock == 0) return 0;
  switch (scanMode) {
    // The minimum stops a short block from counting a page twice: with 2 pages, page 1 is also the
    // last.
    case 0: return std::min(pagesPerBlock, 3u);
    case 1: return std::min(pagesPerBlock, 2u);
    case 2: return 1;
    // An unknown mode adds no scan time to the floor.
    default: return 0;
  }
}

DiskJob ProductionJob(const FlashPart& part, const ProductionPlan& plan) {
  // For 1024 data blocks this is 6 + 2 + 512 = 520 pages; an odd last block adds no pair page.
  const uint64_t systemPages = kSystemPagesFixed + CeilDiv(plan.dataBlocks, kTableEntriesPerPage) +
                               plan.dataBlocks / kLogicalBlocksPerPair;
  const uint64_t scanPages = uint64_t{plan.goodBlocks} * plan.scanPagesPerBlock;
  const uint64_t pageCommandBytes = part.pageSize + part.pageSize / kSpareShare;
  // LBAs 0 to 2048 in steps of 4 give 513 sectors. The capacity test keeps the unsigned
  // subtraction from wrapping on small disks.
  const uint64_t blanks = kBlankNearLast / kBlankNearStep + 1 +
                          (plan.capacitySectors > kBlankFarFirst ? CeilDiv(plan.capacitySectors - kBlankFarFirst, kBlankFarStep) : 0);
  const flashsim::FlashTimes& t = part.times;
  const uint64_t roundTrip = flashsim::kCommandOverheadUs;
  DiskJob job;
  // These bytes go through the bulk path, in largest transfers and spread over the lanes, unlike
  // the serial work below.
  job.bytesWritten = kCardInformationBytes + plan.metadataBytes;
  job.bytesRead = kCardInformationBytes + plan.metadataBytes;
  // A system page pays two round trips, one for its write and one for its read back; a blanked
  // sector pays a whole page program.
  job.serialUs = systemPages * (2 * roundTrip + t.pageProgramUs + t.pageReadUs) +
                 scanPages * (roundTrip + t.pageReadUs) + uint64_t{plan.goodBlocks} * (roundTrip + t.blockEraseUs) +
                 blanks * (roundTrip + t.pageProgramUs);
  // System pages count twice because they cross the line in both directions.
  job.serialLineBytes = (2 * systemPages + scanPages) * pageCommandBytes + blanks * kSectorBytes;
  job.waitUs = uint64_t{plan.resets} * plan.resetWaitUs;
  return job;
}

std::vector<Goal> ParseGoals(const std::string& text) {
  std::vector<Goal> goals;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Goal g;
    std::string rest;
    // Exactly four fields pass. A fifth field, a blank line or a word in place of a number drops
    // the line, so a closing "goals met 3 of 4" is ignored.
    if (!(fields >> g.name >> g.measured >> g.floor >> g.most) || (fields >> rest)) continue;
    goals.push_back(g);
  }
  return goals;
}

std::string GoalReport(const std::vector<Goal>& goals) {
  std::string out;
  char line[256];
  size_t met = 0;
  for (const Goal& g : goals) {
    met += g.Met();
    // A floor of zero prints ratio 0 but still reads NOT MET, since Met needs a positive floor.
    const double ratio = g.floor > 0 ? g.measured / g.floor : 0;
    std::snprintf(line, sizeof line, "%-28s %12.3f %12.3f %8.3f  goal <= %.2f  %s\n", g.name.c_str(), g.measured,
                  g.floor, ratio, g.most, g.Met() ? "met" : "NOT MET");
    out += line;
  }
  std::snprintf(line, sizeof line, "goals met %zu of %zu\n", met, goals.size());
  return out + line;
}

bool AllMet(const std::vector<Goal>& goals) {
  // all_of is true for an empty list, so the first test makes input without a single goal line
  // fail.
  return !goals.empty() && std::all_of(goals.begin(), goals.end(), [](const Goal& g) { return g.Met(); });
}

}  // namespace zql::bench
