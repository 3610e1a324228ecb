// The pages the sorting tool's engines write to a chip-0xB1 flash, as pure builders: spare
// marks, the 64-byte flash-parameter record, the ParameterPage with its CE, slot, root and
// timing tables, the windows' L1 pages and RST pages, the controller-code and defect pages, the
// InforPage and the ErrorRecord. A builder given inputs outside its tables refuses (LayoutError)
// before it builds anything. The layouts are the 4K two-plane class's; another class's variant
// is a parameter of these builders.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zql::sorter {

class LayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using PageBytes = std::vector<uint8_t>;

inline constexpr size_t kSortingPageData = 8192;
inline constexpr size_t kSortingPageSpare = 1024;
inline constexpr size_t kSpareSegmentBytes = 64;
inline constexpr size_t kSpareMarkSegments = 8;  // the first eight 64-byte segments carry the mark
inline constexpr size_t kSortingPageHalf = 4096;

// Spare marks: byte 0 of every 64-byte segment of the spare.
inline constexpr uint8_t kMarkL1 = 0xF3;
inline constexpr uint8_t kMarkSystem = 0xFC;  // ParameterPage and every later system-block page
inline constexpr uint8_t kMarkInfor = 0xFA;
PageBytes SpareMarks(uint8_t mark);

// Slots of a system block.
inline constexpr int kSlotParameterPage = 0;
inline constexpr int kSlotFirstRst = 4;
inline constexpr int kSlotCode1 = 20;
inline constexpr int kSlotCode2 = 21;
inline constexpr int kSlotCode3 = 22;
inline constexpr int kSlotCode4 = 23;
inline constexpr int kSlotDefect1 = 30;
inline constexpr int kSlotDefect2 = 31;
inline constexpr int kSlotErrorRecord = 40;
inline constexpr size_t kSlotTableBytes = 64;
inline constexpr int kMaxWindows = 16;

// ---- the flash-parameter record ----
inline constexpr size_t kFlashParamBytes = 64;
inline constexpr size_t kFlashParamCopies = 16;
inline constexpr std::array<uint8_t, 4> kFlashParamSignature = {0x5A, 0xA5, 0xA5, 0x5A};
namespace fpr {
inline constexpr size_t kSignature = 0;
inline constexpr size_t kClusterAlignment = 4;
inline constexpr size_t kWindowCount = 5;
inline constexpr size_t kConstant18 = 6;
inline constexpr size_t kCeInterleave = 10;
inline constexpr size_t kFlags = 11;
inline constexpr size_t kPrimaryBase = 12;
inline constexpr size_t kBackupBase = 16;
inline constexpr size_t kCode1Page = 20;
inline constexpr size_t kBlocksPerWindowHalf = 21;
inline constexpr size_t kSlotCount = 23;
inline constexpr size_t kPlanesHalf = 24;
inline constexpr size_t kPagesPerBlock = 25;
inline constexpr size_t kCode2Page = 26;
inline constexpr size_t kCode3Page = 27;
inline constexpr size_t kInforEntry = 28;
inline constexpr size_t kFeatureFlags = 34;
inline constexpr size_t kHidByte = 35;
inline constexpr size_t kByte36 = 36;
inline constexpr size_t kByte37 = 37;
inline constexpr size_t kIoCurrent = 38;
inline constexpr size_t kIoDelay = 39;
inline constexpr size_t kPower = 40;
inline constexpr size_t kCode4Page = 41;
inline constexpr size_t kLbPage = 42;  // the CM layout's page of the windows' logical-block counts
inline constexpr size_t kRstPages = 48;
inline constexpr uint8_t kByte6Value = 18;
}  // namespace fpr

struct FlashParamRecord {
  uint8_t clusterAlignment = 0;
  uint8_t windowCount = 0;
  uint8_t ceInterleave = 0;
  uint8_t flags = 0;
  uint32_t primaryBase = 0xFFFFFFFFu;  // page addresses; -1 = not allocated
  uint32_t backupBase = 0xFFFFFFFFu;
  uint16_t blocksPerWindow = 0;  // written halved (the CM layout: doubled, a parameter of its builder)
  uint8_t slotCount = 64;
  uint8_t planesPerWindow = 4;   // written halved
  uint16_t pagesPerBlock = 128;  // its low byte
  std::array<uint8_t, 6> inforEntry{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t featureFlags = 0;
  uint8_t hidByte = 0x0B;
  uint8_t byte37 = 64;
  uint8_t ioCurrent = 0;
  uint8_t ioDelay = 0;
  uint8_t power = 50;
  // The pages of the slots the controller finds its code and RST pages in: the class's table.
  std::vector<uint8_t> pageSlots;
};
// Refuses a slot table without the slots the record names (23, and 4-19).
std::array<uint8_t, kFlashParamBytes> EncodeFlashParamRecord(const FlashParamRecord& record);

// The settings' codes the record carries.
uint8_t CeInterleaveMode(int id0, int ceCount);
// (The I/O current code is FF 71's: IoCurrentCode of vendor_commands.h.)
uint8_t IoDelayCode(int ioDelay);
inline constexpr uint8_t kFeatureCdrom = 0x02;
inline constexpr uint8_t kFeatureAlways = 0x44;  // bits 2 and 6
inline constexpr uint8_t kFeatureSerial = 0x10;
inline constexpr uint8_t kFeatureHighPower = 0x20;
uint8_t FeatureFlags(bool cdrom, bool enableSn, bool highPower);

// ---- the ParameterPage ----
struct ParameterPageInputs {
  FlashParamRecord record;
  std::vector<uint8_t> ceDeviceIds;  // one a CE in use, at most 64
  // A[k] and B[k] of each window: 6-byte entries (3-byte block address, FF FF FF).
  std::vector<std::array<uint8_t, 6>> rootA;
  std::vector<std::array<uint8_t, 6>> rootB;
  bool im50nm = false;
  // A class's own 1024-byte timing table; empty: BuildTimingTable(im50nm).
  PageBytes timing;
};
namespace ppage {
inline constexpr size_t kRecords = 0;
inline constexpr size_t kCeTable = 1024;
inline constexpr size_t kSlotTable = 2048;
inline constexpr size_t kRootA = 3072;
inline constexpr size_t kRootB = 4096;
inline constexpr size_t kTiming = 5120;
inline constexpr size_t kTableBytes = 1024;
inline constexpr size_t kRootBlockBytes = 64;
inline constexpr size_t kRootEntriesPerBlock = 8;
}  // namespace ppage
PageBytes BuildParameterPage(const ParameterPageInputs& in);
// 1024 bytes: the normal flash's half of the template, or the IM 50 nm flash's.
PageBytes BuildTimingTable(bool im50nm);
PageBytes BuildRootTable(const std::vector<std::array<uint8_t, 6>>& entries);

// ---- the L1 page of a window ----
inline constexpr size_t kL1HeaderBytes = 2048;
inline constexpr size_t kRstEntryBytes = 4096;
inline constexpr size_t kMaxRstEntries = kRstEntryBytes / 2;
inline constexpr size_t kL1SpareEntries = 9;
namespace l1 {
inline constexpr size_t kSpareEntries = 0;
inline constexpr size_t kSequence = 128;
inline constexpr size_t kCe = 160;
inline constexpr size_t kRange = 161;
inline constexpr size_t kConstant8a = 162;
inline constexpr size_t kReserve = 163;
inline constexpr size_t kZero4 = 164;
inline constexpr size_t kEntryCountX2 = 168;
inline constexpr size_t kSpareCount = 170;
inline constexpr size_t kConstant8b = 172;
inline constexpr size_t kFf10 = 173;
inline constexpr size_t kExtraSpare = 183;
inline constexpr size_t kRootA = 189;
inline constexpr size_t kRootB = 195;
inline constexpr size_t kZero2 = 201;
inline constexpr uint8_t kSecondRange = 0x10;
inline constexpr size_t kPageTypeB = 3072;
inline constexpr size_t kTypeBTableBytes = 1024;
inline constexpr size_t kPageSecondHalf = 7168;
}  // namespace l1
struct L1HeaderInputs {
  int ce = 0;
  bool secondRange = false;
  int reserveCount = 3;
  int entryCount = 0;  // RST entries of the window (written x 2)
  // The entries the class's RST page takes: 1024, or all its 4,096 bytes hold (the CM layout).
  size_t maxEntries = kMaxRstEntries / 2;
  int spareCount = 0;  // written as given (0 unless page writes are checked)
  std::array<std::array<uint8_t, 8>, kL1SpareEntries> spareEntries{};
  std::array<uint8_t, 6> extraSpare{};
  std::array<uint8_t, 6> rootA{};
  std::array<uint8_t, 6> rootB{};
  std::array<uint8_t, kFlashParamBytes> record{};
  std::vector<uint8_t> pageSlots;  // the class's table, 64 bytes at most
};
PageBytes BuildL1Header(const L1HeaderInputs& in);
// Header bytes 0-1023 at 0, the type-B table at 3072, header bytes 1024-2047 at 7168.
PageBytes BuildL1Page(const PageBytes& header, std::span<const uint8_t> typeBTable);

// ---- RST, code, defect pages ----
PageBytes BuildRstPage(std::span<const std::array<uint8_t, 2>> entries);
// The three (with `fourPieces`, four) code pages from a controller-code file: the 4096-byte
// pieces after its first 4096 bytes (the RAM code), each then 0xFF to 8192. Refused when the
// file does not hold them all.
std::vector<PageBytes> BuildCodePages(std::span<const uint8_t> codeFile, bool fourPieces = false);
// Bytes 0-8191 and 8192-16383 of the 16 KB defect bitmap.
std::array<PageBytes, 2> BuildDefectPages(std::span<const uint8_t> goodMap);

// ---- the InforPage ----
namespace infor {
inline constexpr size_t kProductId = 0;
inline constexpr size_t kVendorId = 2;
inline constexpr size_t kLed = 4;
inline constexpr size_t kMaxLba = 6;
inline constexpr size_t kMaxLbaCopies = 4;
inline constexpr size_t kZero22 = 22;
inline constexpr size_t kPublicSize = 26;
inline constexpr size_t kPublicIfSecure = 30;
inline constexpr size_t kSecureSize = 34;
inline constexpr size_t kLun0Size = 38;
inline constexpr size_t kLun1Size = 42;
inline constexpr size_t kZero46 = 46;
inline constexpr size_t kZero46Bytes = 8;
inline constexpr size_t kThrees = 77;
inline constexpr size_t kFf79 = 79;
inline constexpr size_t kZero80 = 80;
inline constexpr size_t kZero85 = 85;
inline constexpr size_t kInquiry = 89;
inline constexpr size_t kInquiryBytes = 36;
inline constexpr size_t kInquiryVendor = 8;
inline constexpr size_t kInquiryProduct = 16;
inline constexpr size_t kInquiryRevision = 32;
inline constexpr size_t kVendorChars = 8;
inline constexpr size_t kProductChars = 16;
inline constexpr size_t kStrings = 161;
inline constexpr size_t kStringsBytes = 56;
inline constexpr size_t kRetry = 243;
inline constexpr size_t kPassword = 256;
inline constexpr size_t kPasswordAgain = 304;
inline constexpr size_t kPasswordBytes = 20;
inline constexpr size_t kHint = 352;
inline constexpr size_t kUserHint = 400;
inline constexpr size_t kHintBytes = 32;
inline constexpr size_t kSerial = 448;
inline constexpr size_t kSerialBytes = 50;
inline constexpr size_t kSerialChars = (kSerialBytes - 2) / 2;
inline constexpr uint16_t kDefaultProductId = 5;
inline constexpr uint8_t kLedOn0 = 1;
inline constexpr uint8_t kLedOn1 = 100;
}  // namespace infor
struct InforPageInputs {
  uint16_t productId = 0;  // 0 gives 5
  uint16_t vendorId = 0;
  bool led = false;
  uint32_t maxLba = 0;
  uint32_t publicSectors = 0;
  uint32_t secureSectors = 0;
  bool secureConfigured = false;
  uint32_t lun0Sectors = 0;
  uint32_t lun1Sectors = 0;
  std::string vendor;   // 8 characters at most, blank-padded
  std::string product;  // 16 characters at most, blank-padded
  int maxRetryCount = 0;
  std::string securePassword;  // 20 characters at most; transformed with the controller's scramble
  std::string passwordHint;    // 32 at most
  std::string user1PasswordHint;
  std::string serial;  // 24 characters at most
  uint8_t chipCode = 0xB1;
};
// The maximum LBA as it is written: a value whose low 16 bits are 0 is lowered by 1.
uint32_t InforMaxLba(uint32_t maxLba);
PageBytes BuildInforPage(const InforPageInputs& in);

// ---- the ErrorRecord ----
namespace errrec {
inline constexpr size_t kHeadline = 0;
inline constexpr size_t kHeadlineBytes = 128;
inline constexpr size_t kLog = 128;
inline constexpr size_t kLogBytes = 6000;
inline constexpr size_t kSettings = 6144;
inline constexpr size_t kSettingsBytes = 2048;
}  // namespace errrec
struct ErrorRecordInputs {
  std::string version;
  std::string timestamp;  // "%Y-%m-%d %H:%M:%S"
  int resultCode = 0;
  std::string resultText;
  std::string portLog;
  std::string settingFile;  // the file's bytes as read
  std::string tag = "Err";  // the word before the code in the headline
};
PageBytes BuildErrorRecord(const ErrorRecordInputs& in);
// The setting file's text with the value of every password key ("...Password", [OEM]
// PASSWORD) replaced by '*' of the same length: its offsets stay.
std::string MaskPasswords(std::string_view settingFile);

}  // namespace zql::sorter
