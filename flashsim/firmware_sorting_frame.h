// What every layout of the sorting tool's system area shares in the 0xB0-0xB8 firmware: the page
// marks, the flash-parameter record's signature, the firmware's own record in the spare of the
// pages it programs, the InforPage's identity and capacity, and the running firmware that answers
// with that identity. Each layout's decoder (chosen by the controller code its code pages carry)
// is a source of its own. Private to flashsim/.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flashsim/firmware.h"
#include "flashsim/table_data_path.h"

namespace zql::flashsim::sorting_area {

inline constexpr uint8_t kMarkSystemPage = 0xFC;
inline constexpr uint8_t kMarkL1Page = 0xF3;
inline constexpr uint8_t kMarkInforPage = 0xFA;
inline constexpr std::array<uint8_t, 4> kRecordSignature = {0x5A, 0xA5, 0xA5, 0x5A};
inline constexpr size_t kRecordBytes = 64;
// Where the tool looks for free blocks for its system blocks, on CE 0.
inline constexpr std::array<uint32_t, 5> kGroupStarts = {0, 128, 256, 512, 1024};
inline constexpr uint32_t kGroupSpan = 64;

// The controller code names of the layouts.
inline constexpr std::string_view kFourKTwoPlaneCode = "K4";
inline constexpr std::string_view kFourKCmCode = "K4CM";
inline constexpr std::string_view kType2Code = "D2";
inline constexpr std::string_view kType2CmCode = "D2CM";
inline constexpr std::string_view kType5CmCode = "T56D3CM";

const PageRecordCodec& SortingRecords();

// The ParameterPage's record: the fields every layout reads at the same place.
inline constexpr size_t kRecPrimaryAt = 12;
inline constexpr size_t kRecBackupAt = 16;
inline constexpr size_t kRecCode1At = 20;
inline constexpr size_t kRecCode2At = 26;
inline constexpr size_t kRecCode3At = 27;
inline constexpr size_t kRecInforAt = 28;
inline constexpr size_t kRecRstPagesAt = 48;
inline constexpr size_t kSlotTableAt = 2048;  // of the ParameterPage
inline constexpr uint32_t kBaseNotAllocated = 0xFFFFFFFF;

// The root tables of 6-byte entries: windows 0-7 in the first half, 8-15 in the second, each
// half's 64-byte block repeated.
inline constexpr size_t kRoot6TableBytes = 1024;
inline constexpr size_t kRoot6HalfBytes = 512;
inline constexpr size_t kRootCopyBytes = 64;
inline constexpr size_t kRoot6PerBlock = 8;
inline constexpr size_t kRoot6Entry = 6;

// The L1 header's fields every layout shares.
inline constexpr size_t kL1HdrSpareStride = 8;
inline constexpr size_t kL1HdrSpareEntries = 9;
inline constexpr size_t kL1HdrCe = 160;
inline constexpr size_t kL1HdrEntriesX2 = 168;
inline constexpr size_t kL1HdrSpareCount = 170;
inline constexpr size_t kL1HdrExtraSpare = 183;
inline constexpr size_t kL1HdrRootA = 189;
inline constexpr size_t kL1HdrRootB = 195;
inline constexpr size_t kL1Record = 7168;

// A 3-byte block address: CE in bits 0-6 of byte 0, the block's low bit in bit 7.
struct AreaBlock {
  uint32_t ce = 0;
  uint32_t block = 0;
};
AreaBlock DecodeBlockAddress(const uint8_t* a);
// The L1 header's spare entry s (0-8 the nine, 9 the one at 183).
const uint8_t* HeaderSpareEntry(const uint8_t* header, size_t s);

// A page as the tool wrote it: one flash page, or the same page of a block and its plane partner.
struct AreaPage {
  std::vector<uint8_t> data;
  uint8_t mark = 0xFF;  // byte 0 of the first sector's spare
};

// How a layout's system-block search reads the blocks of the groups and tells the two copies
// apart (each copy's record names the block it lies in as the primary, or the primary names the
// primary and the backup names itself as backup).
struct SystemSearch {
  uint32_t step = 1;             // 2: even blocks only
  bool spanInclusive = true;     // the group's block start + 64 is searched too
  bool backupNamesPrimary = false;
  // A system page without a record says so (the 4K two-plane layout); else "no system block".
  bool reportMarked = false;
};

// What the sorting layouts' decoders share: the pages of CE 0's system block, the code pages and
// their tag, the system blocks and the InforPage claimed in the ledger, the defect pages and the
// RST pages' entry counts. A layout's decoder keeps its windows or tables its own.
class AreaReader {
 public:
  // `planes`: blocks a page the tool writes spans (2: an even block and its partner).
  AreaReader(const FlashPort& flash, uint32_t planes);

  // The page as the tool wrote it; nullopt where it lies beyond the CE or does not read.
  std::optional<AreaPage> Read(uint32_t ce, uint32_t block, uint32_t page) const;
  // The system block the controller boots from (the primary, else the backup) and its page 0.
  bool FindSystemBlock(const SystemSearch& search, bool* found, std::string* why);
  // A page of the system block marked as a system page.
  bool SystemPage(uint32_t page, const std::string& what, AreaPage* out, std::string* why);
  // The three code pages of the record; the first must carry controller code `code`. `layout`
  // names it in the refusal ("type-2"); empty: any other name is a layout this firmware lacks.
  bool CodePages(std::string_view code, std::string_view layout, std::string* why);
  // A system block (with its partner where pages span two) claimed in the ledger.
  bool ClaimSystemBlock(const AreaBlock& at, const std::string& what, std::string* why);
  // The record's primary and backup system blocks.
  bool SystemBlocks(std::string* why);
  // Every 64-byte copy of each `part`-byte part of a root table equals the part's first.
  bool RootCopies(const uint8_t* table, size_t bytes, size_t part, const char* name, std::string* why) const;
  // The 6-byte entry of window k in the root table at `table` of the ParameterPage.
  const uint8_t* RootEntry6(size_t table, uint32_t k) const;
  // The two defect pages at these pages.
  bool DefectPages(uint32_t first, uint32_t second, std::string* why);
  // Bit clear in the defect pages' slice of `ce`.
  bool MarkedBad(uint32_t ce, uint32_t block, size_t sliceBytes) const;
  // One block of CE `ce` for data or a pool: on the CE, good in the defect pages (slices of
  // `sliceBytes`), given out once.
  bool ClaimDataBlock(uint32_t ce, uint32_t block, size_t sliceBytes, const std::string& what, std::vector<Unit>& into,
                      std::string* why);
  // The RST page's leading entries before the first FF FF within its first `areaBytes`; false
  // where they are not `entries` or anything after them in that area is written.
  bool RstEntries(const AreaPage& rst, size_t areaBytes, uint32_t entries, const std::string& name, std::string* why) const;
  // The L1 header's spare entries (FF FF: none), each handed to claim(entry, what), and the
  // header's count of spare blocks against the pool they and the `rstSpares` RST entries past the
  // window's data blocks make: a count beyond that pool would send rewrites to blocks the window
  // does not own.
  bool HeaderSpares(const uint8_t* header, const std::string& name, uint32_t rstSpares,
                    const std::function<bool(const uint8_t* entry, const std::string& what)>& claim,
                    std::string* why) const;
  // The L1 page of a window at page 0 of the block root entry `a` names: both root entries' blocks
  // claimed, the page marked as an L1 page, its header naming the CE its block lies on and
  // repeating the two root entries (`entryBytes` each), its record signed.
  std::optional<AreaPage> WindowL1(const std::string& name, const uint8_t* a, const uint8_t* b, size_t entryBytes,
                                   std::string* why);
  // The InforPage at the record's 3-byte address, its block claimed.
  std::optional<AreaPage> InforPage(std::string* why);
  // The logical blocks and the pool the windows gave, with the capacity of the InforPage.
  SystemMap TakeMap();
  const FirmwareIdentity& Identity() const { return identity_; }
  uint32_t SlotPage(uint32_t slot) const { return param_[kSlotTableAt + slot]; }
  uint32_t Global(uint32_t ce, uint32_t block) const { return ce * g_.blocks + block; }
  uint32_t System() const { return system_; }

 protected:
  const FlashPort& f_;
  const NandGeometry& g_;
  uint32_t planes_;
  BlockLedger ledger_;
  uint32_t system_ = 0;
  std::vector<uint8_t> param_;  // the system block's page 0
  std::vector<uint8_t> defects_;
  uint32_t capacity_ = 0;
  std::vector<Unit> units_;   // by logical block
  std::vector<Unit> spares_;  // the windows' pools
  FirmwareIdentity identity_;
};

// A decoded area as the running firmware: the table data path with the InforPage's identity.
BootOutcome StartTables(const FlashPort& flash, SystemMap map, FirmwareIdentity identity, DataPathLayout layout,
                        const std::string& refusalPrefix);

// The capacity and identity an InforPage gives, checked against the sectors the tables hold.
bool DecodeInforPage(const uint8_t* page, uint64_t heldSectors, uint32_t* capacity, FirmwareIdentity* identity,
                     std::string* why);

// The table firmware answering with the InforPage's identity.
std::unique_ptr<Firmware> WithIdentity(std::unique_ptr<Firmware> inner, FirmwareIdentity identity);

// The controller code name the first system block on CE 0 carries in its first code page (the
// tool's first page of each layout begins with the record), or nothing.
std::optional<std::string> PeekCodeName(const FlashPort& flash);

}  // namespace zql::flashsim::sorting_area
