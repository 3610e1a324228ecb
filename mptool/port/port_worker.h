// The production flow of one port: the checks before the format engine, the engine itself, the
// identity and serial programming, the capacity checks, the optional read-write tests, the
// layout of the disk, the final check and the report. One worker thread runs it per disk.
//
// Every way out of the flow ends the port exactly once through FinishPortThread. A disk is
// reported as passed only at the very end: every stop seen on the way is reported as result 5.
#pragma once
#include <cstdint>
#include <string>

#include "engines/engine_class_table.h"
#include "mptool/port/port_record.h"

namespace zql::mptool {

// The worker thread's entry; returns 0.
int PortWorker(PortRecord& rec);

// The result code of a format step: the engine's code when Format failed, and 25 (the system
// area was not built) when it failed without saying why.
uint8_t FormatStepResult(const engines::PortFormatOutcome& outcome);

// The boundary check of the capacity: the error line, empty when the capacity passes. `high` and
// `low` are the settings' values in units of 200 sectors (0 = not set).
std::string BoundaryCheckError(uint32_t capacity, uint32_t high, uint32_t low);

// The first size of the auto disk size list (MB, the list ending at the first 0) that the
// capacity holds with the 128 reserved sectors; the capacity becomes exactly that size plus the
// reserve. 0 when none fits.
uint32_t AutoDiskSizeSectors(uint32_t capacity, const settings::MpSettings& settings);

// The areas of the password layout.
struct SecureLayoutSizes {
  bool fits = false;          // false: the configured sizes do not fit the disk
  uint32_t available = 0;     // capacity - CD-ROM - reserve
  uint32_t secure = 0;
};
SecureLayoutSizes ComputeSecureLayout(uint32_t capacity, uint32_t cdromSectors, const settings::MpSettings& settings);

// "\tTotal Capacity: ..." in MB above 8191 sectors, else in bytes.
std::string TotalCapacityLine(uint32_t sectors);

}  // namespace zql::mptool
