// The final check ("T2") at the end of a port's production run, and the check-only worker that
// verifies disks produced earlier without formatting anything.
#pragma once

#include "mptool/port/port_record.h"

namespace zql::mptool {

// Reads back what the disk reports about itself and compares it with the setting. On a failure it
// reports it (ReportPortResult, codes 100-114) and leaves the code in the record. Returns the
// record's result: 0 when the disk passed. The port's running bit stays set.
int RunT2Check(PortRecord& rec);

// Thread entry used instead of the production worker when only the disks' settings are checked;
// ends through FinishPortThread.
void CheckOnlyWorker(PortRecord& rec);

}  // namespace zql::mptool
