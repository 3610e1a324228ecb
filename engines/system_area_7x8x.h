// The on-flash tables of the 0x7x and 0x8x families: the spare tags, the info, W.Table and
// spare-list (relink) pages, the FAT pages, the SYSBOOT record and page with the DPLL and option
// bytes, boot page 1 with the page map, and the tags of the W.Table data blocks. All encoders are
// pure; every multi-byte number is big-endian.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "drive/drive_objects.h"
#include "engines/alloc_7x8x.h"
#include "engines/engine_class_table.h"
#include "engines/system_area_9x.h"
#include "settings/preformat_options.h"

namespace zql::engines::sa78 {

// ---- spare tags ----
inline constexpr size_t kTagBytes = 6;
inline constexpr size_t kSpareAreas = 4;
inline constexpr size_t kSpareAreaStride = 16;
inline constexpr size_t kSpareBufferBytes = kPageBufferBytes - kSpareOffset;  // 512
using SpareTag = std::array<uint8_t, kTagBytes>;

SpareTag Tag(uint8_t t0, uint8_t t1, uint8_t t2, uint8_t t3, uint8_t t4);
inline const SpareTag kBootTag = {0x80, 0, 0, 0, 0x80, 0xF0};
inline const SpareTag kInfoTag = {0x40, 0, 0, 0, 0x40, 0xF0};
inline const SpareTag kSpareListTag = {0x20, 0, 0, 0, 0x20, 0xF0};
inline const SpareTag kWTableTag = {0x10, 0, 0, 0, 0x10, 0xF0};
inline const SpareTag kFatTableTag = {0xFF, 1, 0xFF, 1, 0, 0xF0};
SpareTag FatBlockTag(uint8_t k);
// The first block of the W.Table entry pair (i, i + 1), given the pair index i / 2.
SpareTag DataBlockTag(uint16_t pairIndex);

// Whether a class fills the spare buffers of all its pages, the unused bytes of its info page
// and the gap of its W.Table pages with 0 (else 0xFF; spare-list pages are 0 in every class).
bool ZeroFilledPages(EngineClass engineClass);

// A page of `dataFill` whose spare buffer is `spareFill` with the tag in each of its four areas.
PageBuffer TaggedPage(uint8_t dataFill, const SpareTag& tag, uint8_t spareFill);

// ---- the pages ----
inline constexpr size_t kFatCandidates = 17;
inline constexpr size_t kFatBlocksWritten = 8;
inline constexpr size_t kSpareListEntriesAt = 512;
inline constexpr size_t kMaxSpareListBlocks = (kSpareOffset - kSpareListEntriesAt) / 2;
inline constexpr size_t kInfoDircAt = 512;

// The W.Table blocks in order; the reserved blocks of the global directory (when the class keeps
// them) from byte 512 on.
PageBuffer EncodeInfoPage(std::span<const uint16_t> tableBlocks, bool zeroFill,
                          std::span<const uint16_t> dircBlocks = {});

struct WTableTrailer {
  std::array<uint16_t, 4> headerPairs{kNoBlock78, kNoBlock78, kNoBlock78, kNoBlock78};
  uint16_t headerBlock = kNoBlock78;
  uint16_t id14Block = kNoBlock78;
};
PageBuffer EncodeWTablePage(std::span<const uint16_t, kWTableEntries> entries, const WTableTrailer& trailer,
                            bool zeroFill);

// The listed blocks from byte 512 (a twin lists lane pairs, A then B); the count is the number
// of blocks listed. At most kMaxSpareListBlocks fit.
PageBuffer EncodeSpareListPage(const std::array<uint16_t, kFatCandidates>& fatCandidates, uint16_t fatTableBlock,
                               std::span<const uint16_t> blocks);

PageBuffer EncodeFatBlockPage(uint8_t k, bool zeroFill);
PageBuffer EncodeFatTablePage(bool zeroFill);

// The W.Table data blocks to tag: each entry pair up to the first 0xFFFF, with its pair index.
struct WTableDataTag {
  uint16_t a = kNoBlock78;
  uint16_t b = kNoBlock78;
  uint16_t pairIndex = 0;
};
std::vector<WTableDataTag> TagWTableBlocks(std::span<const uint16_t> entries, uint32_t count);
PageBuffer EncodeDataBlockTagPage(uint16_t pairIndex, bool zeroFill);
// The twins tag both blocks of a lane pair in one page-pair write: the two lane pages, data and
// spare, byte-interleaved (lane A at the even offsets).
using PagePairBuffer = std::array<uint8_t, drive::kPagePairBytes>;
PagePairBuffer EncodeLaneTagPagePair(uint16_t pairIndex, bool zeroFill);

// ---- page map ----
// Page indices in a block; entry 0 is also the page of the W.Table and FAT-table pages (and of
// the FAT pages where the class says so).
PageMap ChoosePageMap78(const PageMapChoice& choice);
PageBuffer EncodeBootPage1(const PageMap& map, bool zeroFill);

// ---- SYSBOOT ----
// C9913 is the record of chip code 0x75: the C9933 column with option byte C of its own; C871_6X
// the record of chip codes 0x60-0x62: the C992 column without the DPLL, timing and cluster bytes,
// with a controller code and option byte B of its own.
enum class SysbootColumn { C9915, C9934, C9933, C992, C9913, C871_6X };
SysbootColumn SysbootColumnOf(EngineClass engineClass);

struct Dpll78 {
  uint16_t word = 0;
  uint8_t byte = 0;        // d
  uint8_t enableByte = 0;  // low byte of ID3 (or ID9)
  uint8_t ceTiming = 0;    // byte 40
  uint8_t byte41 = 0;
  bool logEnable = false;  // "\tDPLL enable(...)" is logged
};
// The DPLL values for a CE count; byte 33 of the record is TimingByte (system_area_9x.h) of `byte`.
Dpll78 ComputeDpll78(SysbootColumn column, const settings::PreFormatOptions& options, uint32_t ces);

struct SysbootInputs {
  SysbootColumn column = SysbootColumn::C9915;
  bool parallel = false;
  uint8_t chipCode = 0;
  uint32_t capacitySectors = 0;
  uint16_t reservedBlock = kNoBlock78;
  bool globalDirc = false;
  uint8_t id26 = 0xFF;
  uint8_t tables = 0;
  uint16_t lastTablePairs = 0;
  uint32_t dataBlocks = 0;
  std::array<uint16_t, 2> extendedAreaBlocks{kNoBlock78, kNoBlock78};
  uint8_t ramCeCountByte = 0;  // controller RAM byte 401
  uint8_t ramByte400 = 0;
  Dpll78 dpll;
  uint16_t infoBlock = kNoBlock78;
  bool id13 = false;
  uint32_t id14 = 0;
  uint16_t pagesPerBlock = 0;
  uint16_t clusterAlignment = 0;
  uint8_t id0Mode = 0;
  uint32_t ces = 1;
  bool toshibaAbl = false;
  uint16_t spareListBlock = kNoBlock78;
  uint8_t id23 = 0;
  bool extendedBlocks = false;
  bool optionBit4 = false;
  bool optionBit5 = false;
  bool cacheProgramOff = false;
  bool multiPlane = false;
  bool programOption = false;  // C9913 option byte C
  uint8_t interleaveValue = 0;
};
uint8_t OptionByteB(const SysbootInputs& in);
uint8_t OptionByteC(const SysbootInputs& in);

inline constexpr size_t kSysbootBytes = 64;
inline constexpr size_t kSysbootCopies = 8;
using SysbootRecord = std::array<uint8_t, kSysbootBytes>;
SysbootRecord EncodeSysbootRecord(const SysbootInputs& in);
// The record eight times over bytes 0-511; the rest of the page erased.
PageBuffer EncodeSysbootPage(const SysbootRecord& record, bool zeroFill);

}  // namespace zql::engines::sa78
