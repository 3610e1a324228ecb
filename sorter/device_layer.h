// The sorting tool's side of the disk table: its placement (ports by drive-letter order, the
// foreign letters left alone), the incremental rescan, and the sizes the completion text and the
// BIN choice are made of.
#pragma once
#include <cstdint>
#include <string>

#include "drive/scsi_sender.h"
#include "drive/usb_disk_table.h"
#include "sorter/sorting_settings.h"

namespace zql::sorter {

// Disks of chip codes from here on are the tool's own; every other drive present at start is
// foreign.
inline constexpr uint8_t kFirstOwnChipCode = 0xB0;

// The table settings of this tool: letter-order placement, `foreign` letters never examined.
drive::UsbDiskTableSettings SortingTableSettings(uint32_t foreign, const std::string& vendorName = {});

// Frees the slots of letters gone and files the disks of new ones; `removed` and `added` get the
// slot bits concerned. Returns the disk count; outside drive-letter mode 0, the masks untouched.
// The handle of a disk gone from a port in `busyPorts` stays open until CloseIdleHandles finds
// the port idle, so that its worker sees the connection lost, never a disk plugged in after it.
// With `leaveLate` a new letter slow to open keeps its port, counted, until
// drive::UsbDisks::AwaitLateDisks settles it. With `firstEnumeration` the new letters are disks
// present at start, sent what the first enumeration sends them.
uint32_t RescanDrives(drive::UsbDisks& disks, uint32_t* removed, uint32_t* added, uint32_t busyPorts = 0,
                      bool leaveLate = false, bool firstEnumeration = false);
void CloseIdleHandles(drive::UsbDisks& disks, uint32_t busyPorts);

// The letters present now that are not disks of this tool.
uint32_t GetForeignDriveMask(drive::UsbDisks& disks);

// The drive-mask check of the settings loader, answered by the table.
class TableForeignDrives : public ForeignDrives {
 public:
  explicit TableForeignDrives(drive::UsbDisks& disks) : disks_(disks) {}
  uint32_t Mask() override { return GetForeignDriveMask(disks_); }

 private:
  drive::UsbDisks& disks_;
};

// Free megabytes on the volume of `letter` (either case); 0 when the system cannot tell.
uint32_t GetDriveFreeMegabytes(char letter);

// The megabytes of the FAT volume the disk's first partition holds, as a user would see them:
// total sectors less the two FATs and 96 sectors, in 2048-sector units; 0 when a read fails or the
// boot sector leaves nothing.
double GetFatVolumeMegabytes(drive::DiskLink disk);
// The same from a boot sector already read (512 bytes).
double FatVolumeMegabytes(const uint8_t* bootSector);

}  // namespace zql::sorter
