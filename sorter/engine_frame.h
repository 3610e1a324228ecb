// The format flow every engine of the sorting tool runs, built once: the controller's RAM code,
// the ASIC test, the flash geometry, the defect source by the flash kind, the good-block quota,
// up to three system-area builds, the completion or error record and the re-mount. An engine class
// is this frame with its own class-table row and its own versions of the steps that differ (the
// system-area build above all); it never copies the flow.
//
// How the port flow runs an engine (and nothing else is needed):
//
//   auto engine = MakeFormatEngine(choice.engineClass, disk, formatSettings);   // a value
//   engine->stopToken = stop;             // the run's stop
//   engine->logText = &portLog;           // the port's log text
//   engine->portRows = &rows;             // the port's row of the status lists
//   engine->portList = port / 4; engine->portRow = port % 4;
//   engine->codeFile = settings.isp[ClassInfo(choice.engineClass)->code].file;
//   ApplyListEntry(*engine, entry, pageKb, blockKb);
//   int ok = engine->Format();            // 1 formatted; 0 failed, engine->GetResultCode() says why
//
// The engine owns nothing process-wide: the serial counter and the statistics are reached through
// what its settings hand it.
#pragma once
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorter/block_allocator.h"
#include "sorter/chip_drive.h"
#include "sorter/defect_sources.h"
#include "sorter/flash_list.h"
#include "sorter/on_card_sorting.h"
#include "sorter/serial_number.h"
#include "sorter/sorting_settings.h"
#include "sorter/system_area_layout.h"

namespace zql::sorter {

// Result codes of the format flow.
inline constexpr uint8_t kFormatNotSupportedFlash = 3;
inline constexpr uint8_t kFormatStopped = 5;
inline constexpr uint8_t kFormatTooManyBad = 7;
inline constexpr uint8_t kFormatNoBin = 8;  // no AutoDiskSize entry fits the disk
inline constexpr uint8_t kFormatBuildFailed = 25;
inline constexpr uint8_t kFormatScanFailed = 42;
inline constexpr uint8_t kFormatNoRootBlock = 50;
inline constexpr uint8_t kFormatCodeInstallFailed = 60;
inline constexpr uint8_t kFormatRamCodeFailed = 61;

inline constexpr int kSystemAreaTries = 3;
inline constexpr uint32_t kMinGoodBlocks = 16;
inline constexpr uint32_t kAsicRetryWaitMs = 2000;
inline constexpr std::array<uint32_t, 5> kDownloadWaitsMs = {400, 800, 1200, 1600, 2000};
inline constexpr uint32_t kDownloadResetWaitMs = 200;
// The on-card sorting call of the downgrade flash kind.
inline constexpr int kOnCardEngineParameter = 8;
inline constexpr uint32_t kOnCardBytesPerCe = 2048;

// FlashTypeIndex.
enum FlashKind : int { kKindNormal = 0, kKindNormalDie = 1, kKindDowngrade = 2, kKindDowngradeSorted = 3 };

// A controller-code file: its RAM code, then three 4,096-byte pieces for the code pages of the
// system blocks, in whole pieces; each piece opens with a header that is neither erased nor blank.
inline constexpr size_t kCodePieceBytes = 4096;
inline constexpr size_t kCodeFileMinBytes = 4 * kCodePieceBytes;
inline constexpr size_t kCodeHeaderBytes = 64;
enum class CodeFileCheck { Ok, Missing, WrongSize, BadHeader };
CodeFileCheck CheckCodeFile(const std::vector<uint8_t>& bytes);
// nullopt when the file cannot be read.
std::optional<std::vector<uint8_t>> ReadCodeFileBytes(const std::filesystem::path& path);

// What the InforPage says of the disk.
struct DiskIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  bool led = false;
  std::string vendor;   // 8 characters at most
  std::string product;  // 16 characters at most
  int maxRetryCount = 3;
  std::string securePassword;
  std::string passwordHint;
  std::string user1PasswordHint;
};

// Everything an engine reads of the settings: its own copy.
struct FormatSettings {
  ChipSettings chip;
  GeometrySettings geometry;
  int flashKind = kKindNormal;  // FlashTypeIndex
  bool useOldTable = false;
  int diskSizeMode = 0;
  std::array<int32_t, kSortingAutoDiskSizes> autoDiskSize{};
  int ioCurrent = 1;
  int ioDelay = 0;
  int id0 = 0;        // [FEATURE_SETTING] ID0: the CE interleave mode
  int id12 = 0;       // user cluster alignment; 0: from the FAT layout
  uint32_t id17 = 0;  // non-zero: the 4K CM engine keeps the capacity of its tables (no AutoDiskSize)
  uint8_t id28 = 0;   // bit 2: the spare count of the L1 headers is written
  bool id35 = true;   // table-write mode and the record's flag
  bool id36 = false;  // wide flash driving
  bool highPower = false;
  bool hidEnable = false;
  bool enableSn = true;
  bool fat32Option = false;  // [OEM] FAT32
  bool chsMode = false;
  // The CD-ROM image in 512-byte sectors ((length + 2047) / 2048 x 4); 0: no CD-ROM area.
  uint32_t cdromSectors = 0;
  int securePercent = 0;  // SecureArea
  std::string dosVolume;
  DiskIdentity identity;
  // Takes one serial for the InforPage (the program's counter behind it); none: no serial text.
  std::function<SortingSerial()> takeSerial;
  // The on-card sorting of the downgrade flash kind.
  SortingRunSettings sorting;
  // What the error and completion records carry.
  std::string version;
  std::string settingFileText;
};
// An engine's settings out of the tool's loaded settings (the parts of the program, its serial
// counter and statistics, come with `takeSerial` and `sorting`).
FormatSettings FormatSettingsFrom(const SortingSettings& s);

// Sectors kept free at the end of the disk, outside every area.
inline constexpr uint32_t kAreaReserveSectors = 128;

// The area split the port flow lays its FAT volumes out by: the space left after the CD-ROM area
// and 128 sectors, `securePercent` of it secure, the rest public.
struct AreaSplit {
  uint32_t publicSectors = 0;
  uint32_t secureSectors = 0;
};
AreaSplit SplitAreas(uint32_t capacity, uint32_t cdromSectors, int securePercent);

// The flash-list entry's numbers as the port flow hands them to an engine.
void ApplyListEntry(CSortingEngine& e, const FlashListEntry& entry, int pageKb, int blockKb);

// The frame. Format runs the common steps; a class overrides the steps it does differently.
class CSortingFormatEngine : public CSortingEngine {
 public:
  CSortingFormatEngine(EngineClass engineClass, drive::DiskLink disk, FormatSettings settings);

  // 1 formatted; 0 failed with the result code set.
  int Format() override;

  // The RAM code of `codeFile` into the controller: five tries.
  virtual int DownloadMpIsp(bool verbose);
  // 1 built; 0 failed with the result code set (25: the build is tried again).
  virtual int BuildSystemArea() = 0;
  // Sets the code, logs the text, and writes the record to its slot of the primary system block
  // when that block is allocated. 1 when a record was written.
  int StoreErrorRecord(uint8_t code, std::string_view text);
  // FF 2D, FF 1D: the controller boots what the format left.
  virtual int ReMountDisk();

  const FormatSettings& Settings() const { return formatSettings_; }
  // The page address of the primary system block of the last build; kNoBackupPage: none.
  uint32_t PrimaryBase() const { return primaryBase_; }

 protected:
  // After the geometry: a class's own view of the flash (the IM 50 nm table of the 4K engine).
  virtual void AfterGeometry() {}
  // A geometry the class's layout cannot hold: false with its line logged, and the format ends
  // with 3 before anything is written.
  virtual bool GeometryAccepted() { return true; }
  // The error or completion record into the primary system block: one page, or a class's halves.
  virtual bool WriteErrorRecord(const PageBytes& record, const std::vector<uint8_t>& spare);
  // True: the class reads its geometry from the flash IDs when the entry gives no CE count.
  virtual bool GeometryFromIds() const { return false; }
  // True: the class takes its geometry from the flash list alone, an entry without CEs giving a
  // flash without blocks.
  virtual bool ListGeometryOnly() const { return false; }
  // The progress the last steps of the format show.
  virtual int DoneProgress() const { return 90; }
  // The colour of the port's progress bar while the format runs.
  virtual uint32_t BarColour() const { return kProgressBarColour; }
  // The status the RAM-code download shows.
  virtual std::string_view DownloadStatus() const { return "Download 4K MP ISP"; }
  // False: the class leaves the flash driving (FF 71) at the controller's own.
  virtual bool DrivesFlash() const { return true; }
  // The on-card sorting call of the downgrade flash kind: its engine parameter and bytes a CE.
  virtual int OnCardParameter() const { return kOnCardEngineParameter; }
  virtual uint32_t OnCardBytesPerCe() const { return kOnCardBytesPerCe; }
  // The line a retried system-area build begins with (attempt, good blocks).
  virtual std::string_view RetryLine() const { return "\r\n\r\n\r\n   *** Re-try %d (%d) ***\r\n"; }
  // Steps 7 to 11: the defect bitmap by the flash kind. 1 done; 0 failed with the code set.
  virtual int DefectSource();
  // Step 11 for the kinds without on-card sorting: a scan or a safe erase, `found` telling whether
  // an earlier format's table was found. 1 done; 0 failed with the code set.
  virtual int DefectWalk(int found);
  // The full scan, or else the safe erase, of the walk. 1 done; 0 failed with 5 when the run was
  // stopped, else 42.
  int ScanOrErase(bool scan);
  // The slot of the primary system block the error or completion record goes to, and the word its
  // headline gives the code with.
  virtual int ErrorRecordSlot() const { return kSlotErrorRecord; }
  virtual std::string_view ErrorRecordTag() const { return "Err"; }
  // A page of the last build could not be programmed: its pair leaves the saved map, so that the
  // next build does not take it again.
  void DropFailedPair(uint8_t ce, uint32_t block);
  // The allocator over this flash's geometry and layout mode, with the defect slice of every CE the
  // flash list names loaded (each logged), then the "Original defect count" line; or, with
  // `everySlot`, every CE slot's slice loaded without a line.
  BlockAllocator LoadAllocator(AllocatorVersion version, bool everySlot = false);
  // A build that stopped on `e`: the abort line and its reason logged, code 25 (the build is tried
  // again); 0.
  int AbortBuild(const std::exception& e);
  // The line a build's abort is logged with.
  virtual std::string_view AbortLine() const { return "   ### Preformat Abort ###\r\n"; }
  // Ends Format with a failure: the record, then "\r\n".
  int Fail(uint8_t code, std::string_view text);
  // A download that did not load the RAM code: 61, or 5 when the run was stopped.
  int FailDownload();

  FormatSettings formatSettings_;
  uint32_t primaryBase_ = kNoBackupPage;
  std::vector<uint8_t> spare_;  // the spare bytes of the last page written
  std::vector<uint8_t> code_;   // the code file as checked before the format began
};

// The engine of a class; nullptr for a class whose engine this tool does not have.
std::unique_ptr<CSortingFormatEngine> MakeFormatEngine(EngineClass engineClass, drive::DiskLink disk,
                                                       FormatSettings settings);

}  // namespace zql::sorter
