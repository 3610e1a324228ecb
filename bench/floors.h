// Floors of the production benchmarks, from what a job is for rather than from what a program
// sent: the bytes it must move over the host controller's line, the page programs, reads and
// block erases those bytes need at the part's times with its planes and dies side by side, the
// command round trips the largest transfer a host sends allows, and the waits the flow
// prescribes. A measured time over its floor is the benchmark's ratio.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "flashsim/latency.h"

namespace zql::bench {

// The flash of one disk as the latency model times it.
struct FlashPart {
  flashsim::FlashTimes times;
  uint32_t pageSize = 0;       // data bytes
  uint32_t pagesPerBlock = 0;
  uint32_t dies = 1;           // CEs working side by side
};

// What a job must do to one disk.
struct DiskJob {
  uint64_t bytesWritten = 0;  // host to disk, each byte programmed once
  uint64_t bytesRead = 0;     // disk to host, each byte read once
  uint64_t blocksErased = 0;
  uint64_t waitUs = 0;        // waits the flow prescribes (a controller's reset, ...)
  // Commands the flow prescribes one page or one block at a time (a page written and read back,
  // a page of the defect scan, a block's erase): each one's round trip and flash work, which
  // nothing of the same disk overlaps, and what they carry over the line.
  uint64_t serialUs = 0;
  uint64_t serialLineBytes = 0;
};

// The most a host's storage stack moves with one command.
constexpr uint64_t kLargestTransferBytes = 64 * 1024;

uint64_t LineUs(const DiskJob& job);
// Programs, reads and erases, each spread evenly over every plane of every die.
uint64_t FlashUs(const FlashPart& part, const DiskJob& job);
// One round trip for each largest transfer the bytes need.
uint64_t RoundTripUs(const DiskJob& job);
// One disk alone on its line.
uint64_t DiskFloorUs(const FlashPart& part, const DiskJob& job);
// `disks` disks on one host controller, each started `startDelayUs` after the one before: the
// last one cannot end before its start and its own floor, nor the line before it has carried
// every disk's bytes.
uint64_t StationFloorUs(const FlashPart& part, const DiskJob& job, uint32_t disks, uint64_t startDelayUs);

// The LBA test over `bytes` of a disk: the pattern written and read back, then the area blanked
// by a second write, every block of it erased before that rewrite.
DiskJob LbaTestJob(const FlashPart& part, uint64_t bytes);
// The copy test over `bytes`: written once, read back once.
DiskJob CopyTestJob(const FlashPart& part, uint64_t bytes);

// A FAT volume as the image step must put it on a disk: everything before its data area as a
// formatter writes it, every cluster of every folder, and of each file the sectors its bytes
// reach. Nothing else of the data area is needed: a host reads no free cluster and no slack
// behind a file's end, whatever a used disk holds there. The image step writes these bytes once
// and reads them back once (CopyTestJob).
struct VolumeNeeds {
  uint64_t formatterSectors = 0;  // from the area's first sector (its boot record) to the data area
  uint64_t folderClusters = 0;    // the FAT32 root's too
  uint32_t sectorsPerCluster = 0;
  std::vector<uint64_t> fileBytes;
};
uint64_t NeededBytes(const VolumeNeeds& needs);

// The production of a disk of the emulated station's controller (0x90-0x95) with an empty FAT
// volume: the defect scan's page reads and the erase of every good block, each its own command;
// the system area (its fixed pages, the W.Table pages and the first page of each W.Table pair),
// each page its own write and read back; the blanking of the sectors where old file-system tables
// may lie, one sector a command; the card information and the volume's metadata written and read
// back; and the controller resets the flow prescribes.
struct ProductionPlan {
  uint32_t goodBlocks = 0;
  uint32_t dataBlocks = 0;       // logical blocks the W.Tables map
  uint64_t metadataBytes = 0;    // boot sector, reserved sectors, both FATs, root folder
  uint32_t resets = 0;
  uint64_t resetWaitUs = 0;
  uint32_t scanPagesPerBlock = 0;  // pages of every block the defect scan reads (by its scan mode)
  uint64_t capacitySectors = 0;    // the disk's: where the blanking of old tables writes
};
// The pages the defect scan of `scanMode` (the setting's scan mode: 0 pages 0, 1 and the last, 1
// pages 0 and 1, 2 the last page) reads of each block.
uint32_t ScanPagesPerBlock(uint32_t scanMode, uint32_t pagesPerBlock);
DiskJob ProductionJob(const FlashPart& part, const ProductionPlan& plan);

// One benchmark's figure against its floor and its goal (the most the ratio may be).
struct Goal {
  std::string name;
  double measured = 0;
  double floor = 0;
  double most = 0;
  bool Met() const { return floor > 0 && measured / floor <= most; }
};
// Reads "name measured floor most" lines (other lines are passed over) into goals.
std::vector<Goal> ParseGoals(const std::string& text);
// The table of goals with their ratios, ending "goals met G of N".
std::string GoalReport(const std::vector<Goal>& goals);
bool AllMet(const std::vector<Goal>& goals);

}  // namespace zql::bench
