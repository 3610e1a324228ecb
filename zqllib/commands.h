// The older family's command builders: each fills a 12-byte command block, chooses the data
// direction and length and sends it to a device id with the profile's command time-out. Each
// gives 1 on success and 0 on failure.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "ZqlHlpDr/flash_codes.h"

namespace zql::zqllib {

// Sizes of the answers and data blocks the commands move.
constexpr uint32_t kSenseAsked = 18;
constexpr uint32_t kSenseKept = 14;
constexpr uint32_t kInquiryAsked = 56;
constexpr uint32_t kCapacityAnswer = 8;
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kPageBytes = 528;  // E8 / E9: a page's 512 data bytes and 16 spare bytes
constexpr uint32_t kPageUnitBytes = 256;  // the flash code table's page size unit
constexpr uint32_t kPasswordBlock = 20;
constexpr uint32_t kPagesPerCommand = 128;

// The flash codes' table of the build in use (builds.cpp): the helper core's, or the repair
// tool's rows of 8 bytes without the codes whose blocks hold 256 pages.
std::span<const uint8_t> FlashCodeTable();
size_t FlashCodeTableRowSize();
std::optional<hlpdr::FlashCodeRow> LookupFlashCode(uint8_t code);

int CmdTestUnitReady(uint8_t id);
int CmdLoadMedia(uint8_t id);
int CmdRequestSense(uint8_t id, uint8_t* out, uint32_t length);
int CmdInquiry(uint8_t id, uint8_t* out, uint32_t length);
int CmdReadCapacity(uint8_t id, uint8_t* out);
int CmdRead10(uint8_t id, uint32_t lba, uint16_t count, uint8_t* out);
int CmdWrite10(uint8_t id, uint32_t lba, uint16_t count, const uint8_t* in);
int CmdReadStatusByte(uint8_t id, uint8_t* out);
int CmdReadStatusWord(uint8_t id, uint8_t* out);
int CmdReadDeviceInfo(uint8_t id, uint8_t* out, uint32_t length);
int CmdReadSecureStatus(uint8_t id, uint8_t* out);
int CmdSendPassword(uint8_t id, bool recheck, uint8_t mode, const uint8_t* password);
int CmdReadBusyCounter(uint8_t id, uint8_t* out);
int CmdReadSecureAreaSize(uint8_t id, uint8_t* out);
int CmdWriteDeviceTag(uint8_t id, uint8_t tag);
int CmdReadRetryCounter(uint8_t id, uint8_t* out);
int CmdReadSecurePageAddress(uint8_t id, uint8_t* out);
int CmdReadLunFlags(uint8_t id, uint8_t* out);
int CmdReadBankCount(uint8_t id, uint8_t* out);
int CmdReadCisPageAddress(uint8_t id, uint8_t* out);
int CmdSendC4(uint8_t id);
int CmdReadPage(uint8_t id, uint8_t pagesPerBlock, uint32_t page, uint8_t* out);
int CmdWritePage(uint8_t id, uint8_t pagesPerBlock, uint32_t page, const uint8_t* in);
int CmdEraseBlock(uint8_t id, uint32_t firstPage);
int CmdReadSpare(uint8_t id, uint32_t page, uint8_t count, uint32_t spareBytes, uint8_t* out);
int CmdReadFlashCode(uint8_t id, uint8_t* out);
// `pageBytes` per page as the flash code's row gives it (page units × 256). Runs of more than
// kPagesPerCommand pages go as several commands; 0 pages sends nothing.
int CmdReadPages(uint8_t id, uint8_t mode, uint32_t page, uint32_t count, uint32_t pageBytes, uint8_t* out);
int CmdPrepareFlashAccess(uint8_t id, uint8_t argument);
int CmdWriteStatusFlags(uint8_t id, uint8_t flags);

// TEST UNIT READY, then READ CAPACITY: the last LBA + 1; 0 when either fails.
uint32_t GetCapacitySectors(uint8_t id);
uint32_t SwapBytes32(uint32_t value);
bool IsAllZero(const uint8_t* bytes, uint32_t n);
bool IsAllOnes(const uint8_t* bytes, uint32_t n);
// The first 6 spare bytes are all 0xFF.
bool IsSpareMarkerErased(const uint8_t* spare);

// Status numbers of the last command's sense; 255 when REQUEST SENSE fails.
namespace sense_status {
constexpr uint8_t kNoneKnown = 0;
constexpr uint8_t kNotReady = 2;
constexpr uint8_t kUnitAttention = 4;
constexpr uint8_t kDataProtect = 5;
constexpr uint8_t kMediumError = 6;
constexpr uint8_t kInvalidCommand = 7;
constexpr uint8_t kInvalidField = 8;
constexpr uint8_t kVendor09 = 9;
constexpr uint8_t kVendor0A = 10;
constexpr uint8_t kSenseFailed = 255;
}  // namespace sense_status
uint8_t SenseToStatus(uint8_t id);

}  // namespace zql::zqllib
