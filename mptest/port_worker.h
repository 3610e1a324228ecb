// One port's flow of the test tool: a disk of the older generation made into a finished disk on
// its own thread. The flash steps (id check, scan for bad marks, optional write/read test, the
// verify write of every bank), the CIS block, the capacity's boundary check and the finalisation,
// then the result on screen and in the disk itself (LED and tag).
//
// Workers share only the stop flag, the running-port mask and the read-only settings; what they
// show goes through PortView, which the window implements with queued calls and tests with a
// recorder.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mptest/cis_block.h"
#include "mptest/device_layer.h"
#include "mptest/test_settings.h"

namespace zql::mptest {

// Pictures of the port's icon control.
constexpr int kPictureFailed = 129;
constexpr int kPicturePassed = 130;
// The tag a port leaves in its disk: the port index with one of these bits.
constexpr uint8_t kTagFailed = 0x80;
constexpr uint8_t kTagPassed = 0x40;
// The end-of-run message the last worker posts to the main window.
constexpr uint32_t kEndOfRunMessage = 0x405;
constexpr uintptr_t kEndOfRunWParam = 0x55;
constexpr intptr_t kEndOfRunLParam = 0xAA;
// Pages one flash command moves at most in the block test.
constexpr uint32_t kTestChunkPages = 64;
// Sectors of 100 KB, the unit of the boundary settings.
constexpr uint32_t kBoundaryUnitSectors = 200;

class PortView {
 public:
  virtual ~PortView() = default;
  virtual void SetStatusText(uint8_t port, const std::string& text) = 0;
  virtual void ShowPicture(uint8_t port, int picture) = 0;
  // Message kEndOfRunMessage to the main window: the last running port ended.
  virtual void PostEndOfRun() = 0;
};

struct TestPortRecord {
  uint8_t port = 0;
  std::string* log = nullptr;
  int result = 0;  // 0 pass, 1 failure
  std::array<uint16_t, kMaxBanks> goodBlocks{};
  std::array<uint16_t, kMaxBanks> badBlocks{};
};

// What every worker of a run shares.
struct PortRun {
  DeviceLayer* layer = nullptr;
  const TestSettings* settings = nullptr;
  PortView* view = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::atomic<uint16_t>* running = nullptr;  // a bit per port still running
  uint16_t makerVendorId = 0;
  // The finalisation (reserve area, FAT volume, folder copy, secure block) after the boundary
  // check; false fails the port (it logged its own line). Empty fails the port: a disk without
  // its volume never passes.
  std::function<bool(WorkerContext&, uint32_t capacity)> finalize;
};

// The flow; 1 on pass, 0 on failure. Ends by clearing the port's bit in the running mask and,
// when it was the last, posting the end of the run.
int PortWorker(TestPortRecord& record, const PortRun& run);
// The check of an already produced disk (its CIS block, ids, strings, capacity and volume,
// nothing written to its flash); the same ending. A write-protected disk fails with its size and
// "W.P" in the port's text.
int CheckOnlyWorker(TestPortRecord& record, const PortRun& run);

bool CheckFlashIds(WorkerContext& context);
// False when the stop flag ended it.
bool ScanBlocks(WorkerContext& context, TestPortRecord& record, const PortRun& run);

struct PageClass {
  bool bad = false;
  bool markBad = false;
  bool erase = false;
  bool operator==(const PageClass&) const = default;
};
// Page 0 of a block (data, then spare) as the scan judges it.
PageClass ClassifyPage(const uint8_t* page528);

void RunBlockTest(WorkerContext& context, TestPortRecord& record, const PortRun& run);
bool TestOneBlock(WorkerContext& context, uint32_t address, uint16_t sectorsPerBlock);
// `sectors` x 512 bytes of the test pattern; every call gives the same bytes for the same count.
void FillTestPattern(uint32_t sectors, uint8_t* buffer);
bool VerifyMarkBlocks(WorkerContext& context);
// Whether a capacity (sectors) lies within one unit below the boundary setting; 0 takes any.
bool BoundaryHolds(uint16_t boundaryCheck, uint32_t capacity);
// Shows the result and leaves it in the disk (when there is a link); returns `failure`.
int ReportPortResult(std::optional<drive::DiskLink> disk, TestPortRecord& record, bool failure, PortView& view);

}  // namespace zql::mptest
