// The one table of result codes: a byte per disk and run, 0 for a good disk, 1 to 255 for the
// first failure met. The engines, the partition builder, the port flow, the logs, the summary
// and the test handler's reply all speak these numbers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zql::settings {

using ResultCode = uint8_t;

namespace rc {
constexpr ResultCode kOk = 0;
constexpr ResultCode kOperatingCurrent = 1;
constexpr ResultCode kWriteProtect = 2;
constexpr ResultCode kNoFlash = 3;
constexpr ResultCode kFlashNotSupported = 4;
constexpr ResultCode kTerminated = 5;
constexpr ResultCode kCeShorted = 6;
constexpr ResultCode kTooManyBadBlocks = 7;
constexpr ResultCode kCapacityMismatch = 8;
constexpr ResultCode kCisNotFound = 9;
constexpr ResultCode kWrongUsbIds = 10;
constexpr ResultCode kWrongVendorName = 11;
constexpr ResultCode kWrongProductName = 12;
constexpr ResultCode kClipFailed = 13;
constexpr ResultCode kWrongFat = 14;
constexpr ResultCode kSuspendCurrent = 15;
constexpr ResultCode kAsicRomTest = 16;
constexpr ResultCode kAsicRamTest = 17;
constexpr ResultCode kAsicVersion = 18;
constexpr ResultCode kDosFormat = 19;
constexpr ResultCode kNicknameCapacity = 20;
constexpr ResultCode kClipNotAdequate = 21;
constexpr ResultCode kClipOverRange = 22;
constexpr ResultCode kNotRecognized = 23;
constexpr ResultCode kUsb11Speed = 24;
constexpr ResultCode kPreformat = 25;
constexpr ResultCode kCdromImageTooLarge = 27;
constexpr ResultCode kLayoutFailed = 28;
constexpr ResultCode kCopyTest = 29;
// 30-41: the partition builder's own failures
constexpr ResultCode kPartitionFirst = 30;
constexpr ResultCode kPartitionLast = 41;
constexpr ResultCode kIspInstall = 60;
constexpr ResultCode kMpIspInstall = 61;
constexpr ResultCode kDefectTableNotFound = 70;
// A disk that stopped answering (removed, or its commands never complete): the port gives up
// instead of waiting out every remaining command.
constexpr ResultCode kNoAnswer = 80;
// A flash read the controller could not complete or correct: a failed read, not a verdict on
// the chip enables or the blocks.
constexpr ResultCode kFlashRead = 81;
// 100-114: the final check
constexpr ResultCode kFinalNoChipCode = 100;
constexpr ResultCode kFinalChipCodeLow = 101;
constexpr ResultCode kFinalCisUnreadable = 102;
constexpr ResultCode kFinalBrandVendorId = 103;
constexpr ResultCode kFinalBrandProductId = 104;
constexpr ResultCode kFinalBrandVendorString = 105;
constexpr ResultCode kFinalBrandProductString = 106;
constexpr ResultCode kFinalVendorId = 107;
constexpr ResultCode kFinalProductId = 108;
constexpr ResultCode kFinalVendorString = 109;
constexpr ResultCode kFinalProductString = 110;
constexpr ResultCode kFinalCapacityLow = 111;
constexpr ResultCode kFinalCapacityHigh = 112;
constexpr ResultCode kFinalChipVersion = 113;
constexpr ResultCode kFinalFileSystem = 114;
constexpr ResultCode kNotSupported = 255;
}  // namespace rc

// How the summary file groups a code it has no own text for.
enum class SummaryGroup { OwnText, DosFormat, IspInstall, ChipNotSupported, Unknown };

struct ResultCodeInfo {
  int first;                      // a row may cover several codes (26-28)
  int last;
  const char* compactText;        // item of the compact main window's list; nullptr: none
  const char* automationText;     // item of the automation layout's list; nullptr: none
  const char* summaryText;        // codes 0-25 only, without padding
  SummaryGroup group;
};

// Every row, in the order of the window lists.
const std::vector<ResultCodeInfo>& ResultCodeTable();
// The row of a code; nullptr for codes without one.
const ResultCodeInfo* FindResultCode(int code);
SummaryGroup ResultCodeSummaryGroup(int code);

// The summary text of codes 0-25: "NN. text" padded with blanks to 47 characters; code 1 is
// followed by five tabs instead. Empty for other codes.
std::string ResultCodeSummaryText(int code);

// The items of the "Error Code Information:" list of each layout.
std::vector<std::string> CompactWindowTexts();
std::vector<std::string> AutomationWindowTexts();

}  // namespace zql::settings
