// The drive objects: one per disk and production step. A port worker makes one on its stack with
// the disk's link, hooks it to the port's status control and log text, runs one step, reads the
// result code and block counts and drops it. The chip-variant engines derive from CChipDrive.
//
// A drive object belongs to one worker thread. It reaches the outside only through the sender of
// its disk's link, the status sink and log text it is given, the settings values it is made with
// and the stop token of its run.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "drive/drive_settings.h"
#include "drive/scsi_sender.h"

namespace zql::drive {

// Where a drive object shows its short progress texts. The window implements it with queued
// calls; tests with a recorder.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void SetText(int controlId, const std::string& text) = 0;
};

// Status and log texts: up to five int values, -1 marking the first absent one (that value and
// all after it are not used); at most kDriveTextLimit characters. A conversion without a value
// is printed as it stands.
constexpr size_t kDriveTextLimit = 255;
constexpr int kNoArg = -1;
std::string FormatDriveText(std::string_view format, int a = kNoArg, int b = kNoArg, int c = kNoArg, int d = kNoArg,
                            int e = kNoArg);

// The transfer slots of the flash commands that carry spare bytes.
constexpr uint32_t kPageWithSpareBytes = 2560;  // a 2 KB page (4 sectors) and the spare area behind it
constexpr uint32_t kHalfPageBytes = 1024;       // 1 sector and its spare area
constexpr uint32_t kPagePairBytes = 4608;       // two interleaved 2 KB pages, or eight sectors, and their spare

constexpr size_t kObjectNameLimit = 19;
constexpr int kNoControl = -1;

// The texts of the failures that are not verdicts on the flash: the disk stopped answering, or a
// read or a write of the flash failed.
inline constexpr std::string_view kNoAnswerText = "Device does not answer (removed or hung).";
inline constexpr std::string_view kFlashReadText = "Flash read error.";
inline constexpr std::string_view kFlashWriteText = "Flash write error.";
// "\t### Error: <text>\r\n", the form of an error line of the port log.
std::string ErrorLine(std::string_view text);

class CDrive {
 public:
  explicit CDrive(DiskLink disk);

  uint8_t GetResultCode() const { return resultCode; }
  void GetBlockCounts(int* bad, int* total) const;
  // A command to this object's disk; nonzero = success.
  int SendCommand(const Cdb12& cdb, void* data, uint32_t length, int direction);
  // False once the sender has given up on this object's disk (pulled out, or commands that never
  // complete). A step whose commands failed asks this before it judges the flash by them.
  bool Answers() const { return disk.Answers(); }
  // Ends a step on a disk that no longer answers: its result code (no answer) and error line;
  // returns 0.
  int FailNoAnswer();
  void SetStatusText(std::string_view format, int a = kNoArg, int b = kNoArg, int c = kNoArg, int d = kNoArg,
                     int e = kNoArg);
  void Log(std::string_view format, int a = kNoArg, int b = kNoArg, int c = kNoArg, int d = kNoArg, int e = kNoArg);
  // Appends a line formatted elsewhere (one with more values than Log takes), cut to the limit.
  void LogText(std::string_view text);
  void SetObjectName(std::string_view name);
  // The run's stop, polled by every engine loop before each block or page.
  bool StopRequested() const { return stopToken.stop_requested(); }

  std::string objectName;
  // The disk the object works on, and the sender its commands go through.
  DiskLink disk;
  uint8_t chipCode = 0;
  uint8_t resultCode = 0;
  StatusSink* statusWindow = nullptr;
  int statusControlId = kNoControl;
  std::string* logText = nullptr;
  // Handed over by whoever runs the object: the stop of its run (none: it never stops) and the
  // operator's request for detailed scan lines.
  std::stop_token stopToken;
  bool detailedLog = false;
  int badBlockCount = 0;
  int totalBlockCount = 0;
};

class CVKDrive : public CDrive {
 public:
  // Reads the chip code from the device (FF 02, and INQUIRY for 0x72).
  CVKDrive(DiskLink disk, DriveSettings settings);
  virtual ~CVKDrive() = default;
  CVKDrive(const CVKDrive&) = delete;
  CVKDrive& operator=(const CVKDrive&) = delete;

  // The base has no format of its own: it says so on the console and fails.
  virtual int Format();
  // Per mille done; the base reports none.
  virtual int GetProgress() { return 0; }

  // FF 02: up to 16 bytes of chip information.
  int ReadChipInfo(uint8_t* buffer, uint32_t length);
  // Byte 0 of the chip information, 0 when it cannot be read. Code 0x72 reads as 0x77 on disks
  // that name themselves as the later controller in INQUIRY.
  uint8_t ReadChipCode();
  // FF 1B / FF 1C on a disk being laid out. The read sets the partition result code when the
  // record cannot be read or lacks its signature.
  int ReadSecureCis(uint8_t* record);
  int WriteSecureCis(const uint8_t* record);

  DriveSettings settings;
  int twoPhase = 0;
  int engineOption = 0;
  int partitionResult = 0;
  int publicEncryption = 0;
  int secureEncryption = 0;
  std::array<uint8_t, 32> encryptionKey{};
};

constexpr size_t kMaxCes = 8;
constexpr size_t kBlockMapBytes = 16384;
constexpr size_t kSortingTableBlocks = 8;
constexpr uint16_t kNoBlock = 0xFFFF;
constexpr int kNoAddress = -1;
constexpr size_t kFlashIdBlockSize = 512;
// Flash addresses count sectors of this many data bytes; a sector's spare bytes come on top.
constexpr uint32_t kFlashSectorBytes = 512;

class CChipDrive : public CVKDrive {
 public:
  CChipDrive(DiskLink disk, DriveSettings settings);

  int GetProgress() override;
  virtual int LoadFlashParams() { return 0; }
  // 1 = good. The base trusts every block.
  virtual int TestBlock(uint32_t /*address*/) { return 1; }
  // Sets *failedA / *failedB to 1 for a half that failed. The base tests nothing.
  virtual void TestBlockPair(uint32_t /*addressA*/, uint32_t /*addressB*/, uint8_t* /*failedA*/,
                             uint8_t* /*failedB*/) {}

  // ---- controller commands (flash addresses count 512-byte sectors) ----
  // 1 when the disk is write-protected.
  int CheckWriteProtect();
  int ReadPageHalf(uint32_t address, uint8_t* buffer1024, bool corrected);
  int WritePage(uint32_t address, const uint8_t* pageWithSpare, bool alternate);
  int EraseBlock(uint32_t address);
  int ReadExtendedFlashId(uint8_t* buffer512);
  int SetFlashFeature(uint8_t on);
  // One status byte per block from the controller's own scan; count 1-256.
  int ReadBlockStatusList(uint16_t firstBlock, uint32_t count, uint8_t mode, uint8_t* buffer512);
  int WriteHalfPage(uint32_t address, const uint8_t* buffer1024, bool alternate);
  int ReadPagePair(uint32_t addressA, uint32_t addressB, uint8_t* buffer4608, bool corrected);
  int WritePagePair(uint32_t addressA, uint32_t addressB, const uint8_t* buffer4608, bool corrected);
  int EraseBlockPair(uint32_t addressA, uint32_t addressB);
  int ReadRomPage(uint8_t page, uint8_t* buffer512);
  // Writes `count` sectors with spare, then reads them back corrected: 1 only when the data
  // (not the spare) came back as written.
  // `refused`, when given, is set when the controller failed the write command itself.
  int WriteFlashSectors(uint32_t address, uint8_t count, const uint8_t* data, uint8_t flag, bool* refused = nullptr);
  int ReadFlashSectors(uint32_t address, uint8_t count, uint8_t* buffer, uint8_t flag);
  int ReadFlashSectors8(uint32_t address, uint8_t* buffer4608, uint8_t flag);
  int ReadControllerRam(uint16_t address, uint8_t* buffer512);
  int WriteControllerRam(uint16_t address, const uint8_t* buffer512);
  int ReadCisRecord(uint8_t* record);
  int WriteCisRecord(const uint8_t* record);
  // FF 1D, then the controller's 200 ms whatever the answer.
  int ResetController();
  int SetFlashAccessMode(uint8_t mode);
  int WritePasswordBlock(uint16_t value, const uint8_t* block512);
  // Marks a failed block: a page of zeros.
  int WriteZeroPage(uint32_t address);

  // ---- flash identification ----
  // The identification block with the forced settings applied; the command's success.
  int ReadFlashIdBlock(uint8_t* buffer512);
  // Decodes the block into the geometry and checks it against the settings; 1 when at least one
  // chip answered, 0 after the reason was logged (nothing logged when the read failed).
  int GetFlashInfo();
  int UsesHalfSizeBlocks();
  int CountMakerChips();

  // ---- maker feature flags and pre-format options ----
  void LogFlashIdAndFeatures(const uint8_t* block);
  void SetMakerFeatures(const uint8_t* block);
  void CheckToshibaSlcAbl(const uint8_t* block);
  void SetPreFormatOptions();

  // ---- controller self-test ----
  // ROM sum and RAM windows; 0 with result code 16 or 17 (5 when stopped, the no-answer code
  // when the disk stopped answering on the way).
  // `unknownRomPasses`: a chip code without a known ROM sum passes the ROM part with its sum
  // logged, for the engines whose controllers the table of sums does not list.
  int RunAsicTest(bool unknownRomPasses = false);
  int CheckRomChecksum(uint32_t expected);
  int RamTest(int windows);
  bool RamTestPass(int windows, bool complement);  // one pass of RamTest; false when it failed or could not run

  // Block n is bit n % 8 of byte n / 8; 1 = good.
  uint16_t pairBlocksPerFlash = 0;
  uint16_t bootBlock = 0;
  uint16_t secondSystemBlock = 0;
  uint8_t ceCount = 0;
  std::array<uint16_t, kMaxCes> blocksPerCe{};
  uint16_t pagesPerBlock = 0;
  std::array<uint8_t, kBlockMapBytes> goodBlockMap{};
  std::array<uint8_t, kBlockMapBytes> secondBlockMap{};
  uint32_t totalBlocks = 0;
  int blocksDone = 0;
  int goodBlockCount = 0;
  int mlcFlag = 0;
  int planeOptionFlag = 0;
  int backupBlockAddress = kNoAddress;
  int singlePlaneFlag = 0;
  uint8_t stHynixFlag = 0;
  uint32_t id13 = 0;
  uint32_t id14 = 0;
  int cePairCount = 0;
  int diskCapacitySectors = 0;
  int toshibaAblFlag = 0;
  int byteInterleavedBus = 0;
  int mlc1GbitFlag = 0;
  int toshiba1GbitAblFlag = 0;
  int sortingTableLoaded = 0;
  uint16_t sortingTableBlockCount = 0;
  std::array<uint16_t, kSortingTableBlocks> sortingTableBlocks{};
  // maker feature flags
  int warning05E0 = 0;
  int twoPlaneWorkaround = 0;
  int suppressIntelMicronWorkaround = 0;
  int suppressHynixWorkaround = 0;
  int multiPlane = 0;
  int cacheProgramOff = 0;
  uint8_t interleaveValue = 0;  // 0xFF on, 0 off
  int programOption = 0;
  int extendedBlocks = 0;
  int optionBit5 = 0;
  int optionBit4 = 0;
  int interleaveCode = 1;
  int hynixMultiCe = 0;
  int toshibaMaker = 0;
  int samsungMaker = 0;
  int intelMaker = 0;
  int micronMaker = 0;
  int extendedBlocksPerCe = 0;
  int sectorsPerPage = 4;
  int halfBlocksPerCe = 0;
  // sorting options of the sorting board's table
  int sortingMode = 0;
  int sortingPresent = 0;
  int sortingParam1 = 2;
  int sortingParam2 = 0;
  int strictWriteCheck = 0;
  // A write's read-back could not be read: a system write that fails for it failed for a read.
  bool readBackFailed = false;
  // Pages the bad-block scan read, and those it could not: a scan none of whose reads succeeded
  // judged no block, and the blocks it dropped say nothing of the flash's blocks.
  uint32_t scanPagesRead = 0;
  uint32_t scanReadFailures = 0;

 private:
  void InitChipFields();
  // The newer rule set (chip code bit 7) or the older one.
  void ApplyMakerRules(const uint8_t* block, bool newerRules);
};

}  // namespace zql::drive
