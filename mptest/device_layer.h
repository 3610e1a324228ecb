// The test tool's device layer: one table of 16 slots, the three ways of reaching a disk that the
// transport mode chooses (drive letters with pass-through, the ASPI layer, the controller maker's
// USB storage driver), and the command sender every command of the program passes through. The
// layer finds the disks of the controller family and keeps one handle or address per slot; it
// knows nothing of ports, results or flash.
//
// The table is written on the window thread only, while no worker runs; a worker reads its own
// slot's handle and sends commands, from its own thread.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "drive/scsi_sender.h"
#include "mptest/test_settings.h"

namespace zql::mptest {

constexpr size_t kDeviceSlots = 16;
// CloseDeviceHandles of every slot.
constexpr uint8_t kAllSlots = 255;

// A device as the layer hands it out: an open handle, a packed ASPI address (address 0 handed
// out as drive::kAspiAddressZero), or a driver handle; empty when there is none.
using DeviceHandle = std::optional<uint32_t>;

struct TestDeviceTable {
  std::array<DeviceHandle, kDeviceSlots> handles;
  // "E:" in drive-letter mode on the NT family; empty otherwise.
  std::array<std::string, kDeviceSlots> driveNames;
  // The ASPI address (ASPI mode), the drive name as four bytes (drive letters on the NT family),
  // the handle (driver mode).
  std::array<std::optional<uint32_t>, kDeviceSlots> addresses;
  uint8_t deviceCount = 0;
  bool driveLetterFlag = false;  // the last enumeration ran with the drive-letter transport
  bool driverFlag = false;       // the last enumeration ran with the driver transport
  bool hubRoutingFlag = false;   // only while the hub walk runs
  bool realHandlesFlag = false;  // the handles must be closed (not in ASPI mode)
  bool cobFlag = false;          // COB, handed to the hub walk
  uint8_t hubPortCount = 0;
};

class DeviceLayer {
 public:
  // Every command of the layer's handles goes through `sender`, which the program owns; the
  // layer gives it the driver and hub routes for as long as it lives.
  explicit DeviceLayer(drive::ScsiSender& sender);
  ~DeviceLayer();
  DeviceLayer(const DeviceLayer&) = delete;
  DeviceLayer& operator=(const DeviceLayer&) = delete;

  const TestDeviceTable& Table() const { return table_; }
  drive::ScsiSender& Sender() const { return sender_; }

  // Empties the table and notes the system class (the NT-family flag).
  void InitDeviceLayer();
  // Closes every real handle and unloads the ASPI layer.
  void ShutdownDeviceLayer();
  // Platform class of the system, and whether it takes the NT-family road (drive letters with
  // pass-through; 98 and Me keep ASPI).
  int SystemClass() const { return systemClass_; }
  bool NtFamily() const { return ntFamily_; }

  // Fills the table for the transport mode; returns the device count.
  uint8_t EnumerateDevices(uint8_t transportMode);
  // kAllSlots: closes every slot's handle (when they are real) and empties every slot's handle;
  // another slot: closes that slot's handle.
  void CloseDeviceHandles(uint8_t slot);
  // The slot's handle after a TEST UNIT READY (and one REQUEST SENSE when that fails, which clears
  // a pending unit attention); empty for an empty slot or one beyond the table.
  DeviceHandle GetPortHandle(uint8_t slot);
  // Drive letters on the NT family only: opens the slot's drive anew and gives its name. A slot
  // whose drive cannot be opened is emptied (handle and name), so that nothing is sent on the
  // handle closed here.
  std::optional<std::string> ReopenDriveHandle(uint8_t slot);
  // One command; false at once for no handle.
  bool SendScsiCommand(DeviceHandle handle, const drive::Cdb12& cdb, void* data, uint32_t length, int direction);
  // INQUIRY: true for a disk of the controller family.
  bool CheckInquirySignature(DeviceHandle handle);
  // Loads the ASPI layer (its status code: drive::kAspiLoaded ...).
  uint32_t LoadAspi();

  // The handle as the command set takes it; nullopt for no handle.
  std::optional<drive::DiskLink> Link(DeviceHandle handle) const;

  // The hub route: while hub routing is on, every command goes through it (a command with no
  // route set fails). The hub walk sets both.
  using HubRoute = std::function<bool(uint32_t handle, const drive::Cdb12& cdb, uint8_t* data, uint32_t length,
                                      int direction)>;
  void SetHubRoute(HubRoute route);
  void SetHubRouting(bool on);
  // Rebuilds the table in a new order: slot i takes the handle, drive name and address that slot
  // from[i] held, and is empty for nullopt. A handle that no slot takes is closed here, so that
  // none is left open outside the table.
  void ArrangeSlots(const std::array<std::optional<uint8_t>, kDeviceSlots>& from);
  void SetCobFlag(bool cob) { table_.cobFlag = cob; }
  void SetHubPortCount(uint8_t count) { table_.hubPortCount = count; }

 private:
  std::optional<bool> Route(uint32_t handle, const drive::Cdb12& cdb, uint8_t* data, uint32_t length, int direction);
  bool SendThroughDriver(uint32_t handle, const drive::Cdb12& cdb, uint8_t* data, uint32_t length, int direction);
  void CloseHandle(uint32_t handle);
  void CloseAllHandles();
  void ResetSlots();
  // Files an accepted device; false (nothing filed) when the table is full.
  bool File(uint32_t handle, std::string driveName, uint32_t address);
  void EnumerateDisks();
  void EnumerateDriverInterfaces();
  void SetDriveLetterFlag(bool on);

  drive::ScsiSender& sender_;
  TestDeviceTable table_;
  int systemClass_ = 0;
  bool ntFamily_ = false;
  bool handlesFromDriver_ = false;  // the open handles are the driver's, not volume handles
  // The route choice, read by the workers' commands.
  std::atomic<bool> routeDriveLetter_{false};
  std::atomic<bool> routeHub_{false};
  HubRoute hubRoute_;
};

}  // namespace zql::mptest
