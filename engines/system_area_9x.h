// The controller's system area of chip codes 0x90-0x95: the boot block (boot record, page map,
// settings page), the information page, the spare list, the W.Tables that map logical data
// blocks to physical ones, and the password page. The encoders here are pure; the builders that
// allocate blocks and write the pages are members of the engines (engines/c9916.h).
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "drive/drive_objects.h"
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"

namespace zql::engines {

inline constexpr size_t kPageBufferBytes = drive::kPageWithSpareBytes;  // 2048 data, 64 spare, unused rest
inline constexpr size_t kSpareOffset = 2048;
inline constexpr size_t kSpareBytes = 64;
using PageBuffer = std::array<uint8_t, kPageBufferBytes>;
PageBuffer ErasedPage();

// Spare tag (v, w): bytes 0-1 v, byte 2 0xF0; at 16, 32 and 48: w and the XOR of its bytes.
void PutSpareTag(PageBuffer& page, uint16_t firstTag, uint16_t groupTag);
inline constexpr uint16_t kTagInfo = 0x40;
inline constexpr uint16_t kTagSpareList = 0x20;
inline constexpr uint16_t kTagBoot = 0x80;
inline constexpr uint16_t kTagFatTable = 0x15;
inline constexpr uint16_t kTagTableStart = 0xF0;
inline constexpr size_t kTableStartMarkByte = 50;  // spare byte cleared on a W.Table's first page

// ---- page map ----
inline constexpr size_t kPageMapEntries = 64;
using PageMap = std::array<uint8_t, kPageMapEntries>;
struct PageMapChoice {
  bool toshibaInterleave2 = false;  // Toshiba flash with interleave code 2
  bool toshibaAbl = false;
  bool planeOption = false;
};
// The table of the choice, its first entry set to 0.
PageMap ChoosePageMap(const PageMapChoice& choice);
// The page tables themselves: (A) every page, (B) the odd pages, (C) the ABL pairs 2-3, 6-7 …,
// (D) 0, 1 and the pairs 2-3, 6-7 … 122-123, and the even pages of the half-page mode.
enum class PageTable { Linear, OddPages, AblPairs, ToshibaPairs, EvenPages };
PageMap MakePageMap(PageTable table);

// ---- boot record ----
inline constexpr size_t kBootRecordBytes = 64;
inline constexpr size_t kBootRecordCopies = 8;
// Boot record fields the encoder of chip codes 0xA0-0xAB rewrites too.
inline constexpr size_t kBootReservedBlock = 12;
inline constexpr size_t kBootRamCeCount = 30;
inline constexpr size_t kBootRamMode = 31;
inline constexpr size_t kBootClusterWord = 36;
inline constexpr size_t kBoot41 = 41;
inline constexpr size_t kBootOptionB = 44;
inline constexpr size_t kBootOptionC = 50;
inline constexpr size_t kBootInterleave = 51;
using BootRecord = std::array<uint8_t, kBootRecordBytes>;

struct BootInputs {
  uint32_t capacityWord = 0;
  uint16_t reservedBlock = 0;
  uint8_t id22 = 0;
  bool warning05E0 = false;
  uint8_t tables = 0;
  uint16_t lastTablePairs = 0;
  uint8_t ramCeCountByte = 0;
  uint8_t ramModeByte = 0;
  uint16_t dpllWord = 0;
  uint8_t dpllByte = 0;  // d
  bool dpllEnabled = false;
  uint16_t infoBlock = 0;
  bool id13 = false;
  bool id14 = false;
  uint16_t pagesPerBlock = 0;
  uint16_t clusterOffset = 0;
  bool formatStarted = false;
  uint8_t byte40 = 0;
  uint8_t byte41 = 0;
  uint8_t chipCode = 0;
  uint8_t id0Mode = 0;
  uint32_t ces = 0;
  bool toshibaAbl = false;
  uint16_t spareListBlock = 0;
  uint8_t id23 = 0;
  bool extendedSwitch = false;
  bool optionBit4 = false;
  bool cacheProgramOff = false;
  bool multiPlane = false;
  bool id30 = false;
  bool fastInit = false;
  uint8_t interleaveValue = 0;
  bool writeActl = false;  // single-bus engine: bytes 56-59 carry ACTL
  int32_t actl = -1;
  uint16_t passwordBlock = 0;
};
uint8_t TimingByte(uint8_t dpllByte);
BootRecord EncodeBootRecord(const BootInputs& in);

// DPLL values of the format options for a CE count (the word, d, bytes 40 and 41, enabled).
struct DpllValues {
  uint16_t word = 0;
  uint8_t d = 0;
  uint8_t byte40 = 0;
  uint8_t byte41 = 0;
  bool enabled = false;
};
DpllValues ComputeDpll(const settings::PreFormatOptions& options, uint32_t ces);

// ---- other pages ----
inline constexpr size_t kFatBlocks = 17;
inline constexpr size_t kFatPages = 8;
inline constexpr size_t kTableEntries = 512;
inline constexpr uint32_t kMaxSpareEntries = 256;

PageBuffer EncodeInfoPage(std::span<const uint16_t> winInfoBlocks);
// Entries: one block each (single bus) or two (the blocks of a pair).
PageBuffer EncodeSpareListPage(uint16_t entryCount, const std::array<uint16_t, kFatBlocks>& fatBlocks,
                               uint16_t fatTableBlock, std::span<const uint16_t> entries);

struct WinInfoTail {
  std::array<uint16_t, 4> headerPairs{};
  uint16_t headerBlock = 0;
  uint16_t id14Block = 0xFFFF;
};
PageBuffer EncodeWinInfoPage(std::span<const uint16_t, kTableEntries> entries, const WinInfoTail& tail,
                             uint16_t winInfoBlock);

// ---- password page ----
inline constexpr size_t kPasswordPageBytes = 512;
inline constexpr size_t kPasswordSlots = 4;
using PasswordPage = std::array<uint8_t, kPasswordPageBytes>;
// "USBC", the key size codes, and a slot for each of the secure-area password and the user 1-3
// passwords that is set: 'P' and the password scrambled, never its clear text. `installed`
// tells which slots were filled.
PasswordPage EncodePasswordPage(const settings::MpSettings& mp, uint8_t chipCode,
                                std::array<bool, kPasswordSlots>* installed = nullptr);

// ---- numbers of the build ----
uint32_t ReservedBlocks9x(uint8_t chipCode, bool id13, bool id14, uint32_t totalBlocks, uint32_t id20, bool parallel);
// MB sizes (fixed size and AutoDiskSize): the data blocks a disk of `mb` needs.
uint32_t BlocksForMegabytes(uint32_t mb, uint32_t blocksPerMb, uint32_t slack);
inline constexpr uint32_t kFixedSizeSlack = 64;
inline constexpr uint32_t kAutoSizeSlack = 160;
// The capacity word after the W.Tables: mapped data blocks in sectors.
uint32_t MappedCapacityWord(uint32_t tables, uint32_t lastPairs, uint32_t pagesPerBlock, uint32_t sectorsPerPage = 4);

// What the builder keeps between its steps; fresh for each build.
struct SystemAreaState {
  uint32_t cursorA = 0;
  uint32_t cursorB = 0;
  uint32_t zoneBytes = 0;
  uint32_t normalEnd = 0;  // N
  uint32_t lastByte = 0;   // L
  uint32_t zone = 0;
  bool keptHalfValid = false;
  uint16_t keptHalf = 0;
  uint32_t blockCursor = 0;
  uint32_t pairCursor = 0;
  // The planes' pairs of the second map: b and b + pairStride.
  uint32_t pairStride = 1;
  // Each W.Table names one more working block (ID14).
  bool id14Block = false;
  // A failed W.Table page leaves result 25 and the build goes on (the caller retries it), its
  // line naming the block; otherwise only the W.Table page's own failure counts.
  bool retriedBuild = false;
  int winInfoSide = 0;
  bool outOfBlocks = false;
  std::array<uint16_t, 4> extraReserved{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  std::array<uint16_t, kTableEntries> table{};
  PageMap pageMap{};
  uint32_t dataBlocks = 0;
  uint32_t capacityWord = 0;
  uint32_t tables = 0;
  uint32_t lastPairs = 0;
};

}  // namespace zql::engines
