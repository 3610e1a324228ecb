// What the engines of chip codes 0x90-0x95 share: the flash parameters out of controller RAM, the
// steps up to the flash identification, and the system-area steps both builders take alike.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engines/engine_class_table.h"
#include "engines/engine_family.h"
#include "engines/system_area_9x.h"

namespace zql::engines {

// Geometry of a flash type byte of controller RAM (page 0xB000, byte 402, low 7 bits).
struct FlashTypeGeometry {
  uint16_t blocksPerCe = 0;
  uint16_t zoneSize = 0;
  uint16_t pagesPerBlock = 0;
  bool planeOption = false;
  uint16_t extendedPerCe = 0;
  uint16_t extendedStep = 0;
};
// nullopt-like: blocksPerCe 0 for an unknown type. `fifthIdByte` is byte 5 of the identification
// block; `toshiba1GbitAbl` picks the larger geometry of type 10.
FlashTypeGeometry FlashTypeOf(uint8_t type, uint8_t fifthIdByte, bool toshiba1GbitAbl);

inline constexpr uint16_t kControllerParamsRam = 0xB000;

class C9916Base : public CEngine {
 public:
  C9916Base(drive::DiskLink disk, const EngineSettings& s, std::string_view name) : CEngine(disk, s, name) {}
  int LoadFlashParams() override;

  // What the flash parameters gave.
  uint8_t flashType = 0;
  uint8_t ramCeCountByte = 0;
  uint8_t ramModeByte = 0;
  uint16_t zoneSize = 0;
  uint16_t extendedPerCe = 0;
  uint16_t extendedTotal = 0;
  uint16_t extendedStep = 0;
  uint8_t id0Mode = 0;

  // The system-area builder's state (fresh for each build).
  SystemAreaState area;

 protected:
  // `parallel`: the twin, which fails on an unread identification and takes its pair geometry.
  int LoadFlashParamsCommon(bool parallel);
  uint32_t BlockAddress(uint32_t block) const { return block * pagesPerBlock * static_cast<uint32_t>(sectorsPerPage); }
  // Steps shared by both Formats up to the flash identification; 0 when the Format ends there.
  int CheckFlash(uint8_t accessMode, bool parallel);
  bool ExtendedOn() const { return extendedBlocks != 0 && extendedTotal != 0; }
  // Where the builders differ in the sizes: whether a fixed size (ID19) opens the maximum card size
  // too, how a too-large ID19 block count is reported, the bad-block allowance a flash takes when
  // no setting names one, the MB of a block, and how the capacity word counts.
  struct DataBlockRules {
    bool fixedSizeOpensMaximum = true;
    bool id19ErrorInSlot = true;
    std::optional<uint32_t> defaultAllowance;  // none: the bad blocks found
    uint32_t sectorsPerMb = 2048;
    uint32_t negativeId19Slack = kFixedSizeSlack;
    bool capacityIsLastSector = false;
    bool halvedCapacity = false;
  };
  int ComputeDataBlocks(uint32_t total, uint32_t reserved, const DataBlockRules& rules, uint32_t& data);

  // ---- the steps both system-area builders take alike ----
  // The blocks of the system area besides the boot block and the W.Tables.
  struct SystemBlocks {
    std::array<uint16_t, kFatBlocks> fat{};
    uint16_t fatTable = 0xFFFF;
    uint16_t infoBlock = 0xFFFF;
    uint16_t spareListBlock = 0xFFFF;
    uint16_t passwordBlock = 0xFFFF;
  };
  // Hands out the next free block of the system area (0xFFFF: none left); `side` is the half of
  // the flash a single-bus build draws it from, which a paired build has no use for.
  using BlockSource = std::function<uint16_t(int side)>;
  // Writes the W.Table of `count` data blocks and gives its information block; nothing when the
  // build ends there (line logged, result code set).
  using WTableWriter = std::function<std::optional<uint16_t>(uint32_t table, uint32_t count)>;
  // A fresh builder state, the page map and the pre-format options the build reads.
  void StartSystemArea();
  // The reserve of the build and the data blocks left for the card; false when the Format ends here.
  bool CountDataBlocks(bool paired, const DataBlockRules& rules, uint32_t& dataBlocks);
  // The models that keep extra reserved blocks take them first, each below 0x100.
  void TakeExtraReservedBlocks(const BlockSource& take);
  // The FAT blocks (with ID13), the FAT table, the information block, the second system block, the
  // spare list block and the password block, in the order the controller expects them taken.
  SystemBlocks TakeSystemBlocks(const BlockSource& take);
  // The W.Tables, one per 512 logical data blocks (all full with ID17), their information blocks
  // in order into `winInfos`; false when one could not be written.
  bool WriteWTables(uint32_t dataBlocks, std::vector<uint16_t>& winInfos, const WTableWriter& writeTable);
  bool WriteInfoPage(uint16_t infoBlock, const std::vector<uint16_t>& winInfos);
  // `failure` is logged with the spare list block.
  bool WriteSpareList(const SystemBlocks& blocks, const std::vector<uint16_t>& spares, const char* failure);
  // The boot record in the boot block's three pages; `withActl`: the record carries the ACTL
  // value (logged when the settings name one of their own).
  bool WriteBootRecord(const SystemBlocks& blocks, uint32_t tables, uint8_t bootId0Mode, bool withActl,
                       bool withRandom);
  // The controller is reset first: it reads the password page only at power-on.
  bool WritePasswordAfterReset(uint16_t passwordBlock, bool logInstalled);
  // ---- the steps both Formats take alike ----
  // The block test runs with the flash access mode of ID25 and the extended blocks as set.
  void PrepareBlockTest();
  // The card information behind a controller reset; false, result 25, when it could not be
  // written (the flash is erased again when `eraseOnFailure`).
  bool WriteCardInformation(bool eraseOnFailure);
  uint32_t CapacityWordOf(uint32_t sectors, const DataBlockRules& rules) const;
  BootInputs CommonBootInputs(const DpllValues& dpll, uint32_t t, uint16_t infoBlock, uint16_t spareListBlock,
                              uint16_t passwordBlock) const;
  virtual int WriteSystemPage(uint32_t block, uint32_t page, const PageBuffer& buffer);
  // With ID13: the FAT pages and the FAT table page. False, with the log line and result 6, at the
  // first failed write; `fatFailure` is logged with the flash address of the failed block.
  bool WriteFatPages(const std::array<uint16_t, kFatBlocks>& fat, uint16_t fatTable, const char* fatFailure,
                     const char* tableFailure);
  // The boot block's three pages: the boot record copies (with the random bytes behind them when
  // `withRandom`), the page map, the settings page. False, with the log line and result 6, at the
  // first failed write.
  bool WriteBootBlock(const BootRecord& record, bool withRandom);
  // The last step of both builds, behind a controller reset: the password page. False, with the
  // log line and result 6, when its write failed.
  bool WritePasswordPage(uint16_t passwordBlock, const PasswordPage& page);
  // The block number of the backup block kept from an earlier Format, its first page read into `first`.
  uint32_t ReadKeptBackupPage(PageBuffer& first);
  // Erases the backup block and writes its tagged first page and the good-block map behind it.
  void WriteBackupPages(PageBuffer& first);
};

}  // namespace zql::engines
