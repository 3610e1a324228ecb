// The sorting tool's chip object: its own common chip base on the shared drive object, the
// engine family built on it, the class table that names each class's tags and geometry, and the
// choice of a class for a disk. The format flows of the five classes come with their engines.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/drive_objects.h"
#include "sorter/flash_list.h"
#include "sorter/sorting_settings.h"

namespace zql::sorter {

inline constexpr uint8_t kSortingChipCode = 0xB1;
inline constexpr size_t kCeMapBytes = 128;
inline constexpr size_t kSortingMapBytes = 16384;
inline constexpr size_t kSortingMaxCes = 8;
inline constexpr size_t kIdRowBytes = 18;
inline constexpr uint16_t kIdRowsEnd = 0x55AA;  // a row beginning AA 55
inline constexpr uint32_t kProgressBarColour = 0xC83296;
inline constexpr uint32_t kNoBackupPage = 0xFFFFFFFFu;
inline constexpr int kDefaultSectorsPerPage = 8;
inline constexpr size_t kSortingWorkTableBytes = 200;
inline constexpr size_t kSortingWorkListBytes = 400;
inline constexpr size_t kSortingFfBytes = 40;

// The port's row of the status lists as the engines and the sorting members reach it. The
// window implements it with queued calls, a test with a recorder.
class PortRowSink {
 public:
  virtual ~PortRowSink() = default;
  virtual void SetBarColour(int list, int row, uint32_t colour) = 0;
  virtual void SetProgressShown(int list, int row, bool shown) = 0;
  // Percent and the row's text.
  virtual void SetRowProgress(int list, int row, int percent, const std::string& text) = 0;
  // A message box over the window, raised on its own thread.
  virtual void ShowMessage(int list, int row, const std::string& text) {
    (void)list;
    (void)row;
    (void)text;
  }
};

// What the chip object reads of the settings.
struct ChipSettings {
  bool checkRom = true;  // [ARCHAISM] Check_ROM
  // The flash-list entry forced on every disk (ForceFlashID with a chosen FlashIndex), if any.
  std::optional<FlashListEntry> forcedFlash;
};

// The sorting tool's common chip base.
class CChipDrive : public drive::CDrive {
 public:
  CChipDrive(drive::DiskLink disk, ChipSettings settings);
  virtual ~CChipDrive() = default;
  CChipDrive(const CChipDrive&) = delete;
  CChipDrive& operator=(const CChipDrive&) = delete;

  // The chip base has no format of its own: it fails.
  virtual int Format() { return 0; }
  virtual int GetProgress();
  virtual int LoadFlashParams() { return 0; }
  virtual int TestBlock() { return 1; }
  virtual void TestBlockPair() {}

  // FF 06 00 page, 512 bytes.
  int ReadRomPage(uint8_t page, uint8_t* buffer512);
  // 1 when the sum of the even ROM pages equals `expected`; a mismatch logs the sum.
  int CheckRomChecksum(uint32_t expected);
  // 1 = pass. Chip codes 0xB0-0xBF are judged by the ROM sum alone; the others would need the
  // shared RAM test, which this tool's controller never takes.
  int RunAsicTest();
  // Reads the flash-ID block and logs its 18-byte rows.
  int LogFlashIds();
  // Logs the rows of a block already read.
  void LogFlashIdRows(const uint8_t* block512);

  // "%d %% - %s" into the port's row and its progress value.
  void ShowProgress(int percent, std::string_view text);
  // The first format step every engine shares: its bar colour and shown flag.
  void MarkProgressShown();

  ChipSettings settings;
  PortRowSink* portRows = nullptr;
  int twoPhase = 0;
  int portList = 0;
  int portRow = 0;
  std::optional<std::filesystem::path> codeFile;
  std::array<uint8_t, kCeMapBytes> ceMap{};
  std::array<uint8_t, kSortingWorkTableBytes> sortingTableA{};
  std::array<uint8_t, kSortingWorkTableBytes> sortingTableB{};
  std::array<uint8_t, kSortingWorkListBytes> sortingList{};
  std::array<int, 3> mpDigits{};
  int listCeCount = 0;
  int diesPerCe = 0;
  int range0Start = 0, range0End = 0, range1Start = 0, range1End = 0;
  uint8_t deviceId = 0;
  int maxBadPerPlane = 0;
  uint16_t blocksPerCeFromId = 0;
  uint8_t ceCount = 0;
  std::array<uint16_t, kSortingMaxCes> blocksPerCe{};
  uint16_t pagesPerBlock = 0;
  std::vector<uint8_t> goodMap = std::vector<uint8_t>(kSortingMapBytes);
  std::vector<uint8_t> secondMap = std::vector<uint8_t>(kSortingMapBytes);
  uint32_t totalBlocks = 0;
  uint32_t doneBlocks = 0;
  uint32_t goodBlocks = 0;
  uint32_t backupPage = kNoBackupPage;
  uint8_t hynixOrSt = 0;
  std::array<uint8_t, kSortingFfBytes> sortingFf{};
  int hynixMultiCe = 0;
  int makerToshiba = 0, makerSamsung = 0, makerIntel = 0, makerMicron = 0;
  int sectorsPerPage = kDefaultSectorsPerPage;
  int blockKb = 0;
  int partialPage = 0;
};

enum class EngineClass { None, C9930Byte, C9930B_CM, C9930_4K, C9930_4KCM, C9930B_56D3CM };

struct EngineClassInfo {
  EngineClass engineClass;
  std::string_view name;    // the object name
  std::string_view logTag;  // the line Format begins with
  CodeKey code;             // its controller code file of [ISP_CODE]
  int initialBlocksPerWindow;
  int slotCount;
  bool mapSlice2048;        // defect bitmap slices of 2048 bytes (16384 blocks a CE), else 1024
  int fixedSectorsPerPage;  // 0: from the port record
  int fixedBlockKb;
};
// nullptr for EngineClass::None.
const EngineClassInfo* ClassInfo(EngineClass engineClass);
// The page of a system block that holds each slot; `im50nm` chooses the 4K two-plane class's
// other table.
std::vector<uint8_t> PageSlots(EngineClass engineClass, bool im50nm);

// Result codes of the choice.
inline constexpr uint8_t kChoiceNotSupportedFlash = 3;
inline constexpr uint8_t kChoiceDowngradeIsp = 99;
inline constexpr uint8_t kChoiceNotSupportedChip = 255;

struct EngineChoice {
  EngineClass engineClass = EngineClass::None;
  uint8_t resultCode = 0;
  std::string log;  // every line the choice logs
};
// By chip code, the flash-list entry's type and geometry, and 2PlaneMode.
EngineChoice ChooseEngine(uint8_t chipCode, const FlashListEntry& entry, bool twoPlaneMode);

// The engine part every class adds to the chip base.
class CSortingEngine : public CChipDrive {
 public:
  // Reads the chip code and takes its class's name, window and slot tables.
  CSortingEngine(EngineClass engineClass, drive::DiskLink disk, ChipSettings settings);

  // The format flows come with the engines: until then an engine formats nothing and fails.
  int Format() override { return 0; }

  const EngineClassInfo& info;
  std::array<uint8_t, drive::kFlashIdBlockSize> idBlockCopy{};
  std::vector<uint8_t> savedGoodMap = std::vector<uint8_t>(kSortingMapBytes);
  uint32_t savedGoodBlocks = 0;
  int layoutMode = 0;
  int dieCount = 0;
  std::array<uint8_t, kSortingMaxCes> ceDeviceIds{};
  int maxPlane = 2;
  int blocksPerWindow = 0;
  int slotCount = 0;
  std::vector<uint8_t> pageSlots;
  std::array<int, 4> ranges{};
  int errorRecordBasePage = -1;
  int im50nm = 0;
};

}  // namespace zql::sorter
