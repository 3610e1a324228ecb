// The engine of chip codes 0xA0-0xAB with one flash on an 8-bit bus: its own flash reader (2 KB
// and 4 KB pages, the half-page mode of the multi-level parts on 0xA6 and 0xA7), a defect table
// expected from a sorting station, a system area that is retried, and the controller code that
// the codes 0xA1-0xA7 run from two flash blocks.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engines/c9916_byte.h"
#include "engines/flash_id_rows.h"
#include "engines/isp_images.h"

namespace zql::engines {

// The defect-table filter on a bitmap: a byte of `threshold` good blocks or fewer is masked
// whole; a byte whose upper half keeps only its top block loses that half, and a lower half that
// keeps only its first block loses it. Each masking is reported with the first block, the last and
// the byte as it stood. The good count is the caller's to take again.
void FilterDefectBitmap(std::span<uint8_t> bitmap, uint32_t threshold,
                        const std::function<void(uint32_t first, uint32_t last, uint8_t byte)>& masked);

// The configured flash maker (0: any) against the one a row names.
bool FlashMakerAccepted(uint8_t expected, uint8_t maker);

class C9935Byte : public C9916Byte {
 public:
  C9935Byte(drive::DiskLink disk, const EngineSettings& s);
  int Format() override;
  void TakePortFlashIdBlock(std::span<const uint8_t, drive::kFlashIdBlockSize> block) override;
  uint32_t ErrorMessagePage() const override;

  int ReadFlashInfo();
  int VerifyFlash();
  int LoadBackupBlock();
  void EraseAll(int mode);
  int WriteBackupBlock();
  int BuildSystemArea();
  void SaveSettingFile(uint16_t boot);
  // The pattern test by level (the share of pages tested, and passes above 100) and the filter of
  // sparse good blocks; the 0xB0-0xB8 engine runs them too.
  void FlashTest(uint32_t level);
  void FilterDefectTable(uint32_t threshold);

  // The controller code (chip codes 0xA1-0xA7).
  int FindIspBlocks(uint16_t& first, uint16_t& second);
  int FindSecondIspBlock(uint16_t first, uint16_t& second);
  uint8_t InstallIspCode(uint16_t& first, uint16_t& second);

  // The page positions of a firmware block: the header, then code page k.
  uint32_t IspHeaderPage() const { return firstUsablePage; }
  uint32_t IspCodePage(uint32_t k) const;

  std::array<uint8_t, drive::kFlashIdBlockSize> portFlashIdBlock{};
  bool installNeeded = false;
  int halfPageMode = 0;
  uint32_t firstUsablePage = 0;
  uint32_t blockKb = 0;
  uint32_t diesPerCe = 0;
  uint32_t blocksPerDie = 0;
  std::array<uint8_t, drive::kBlockMapBytes> savedGoodMap{};
  int savedGoodCount = 0;
  std::array<uint16_t, 2> ispBlocks{0xFFFF, 0xFFFF};
  static constexpr size_t kGdircEntries = 16;
  std::array<uint16_t, kGdircEntries> gdircBlocks{};
  uint16_t infoBlock = 0xFFFF;
  uint16_t spareListBlock = 0xFFFF;

 protected:
  // For the later generation that builds on this one.
  C9935Byte(drive::DiskLink disk, const EngineSettings& s, std::string_view name);
  // The controller runs a downloaded program rather than code from the flash: no code blocks, and
  // the system area's own differences.
  bool downloadGeneration = false;
  // Up to three builds of the system area; `stopEndsTries`: a stop ends them early.
  void BuildWithRetries(bool stopEndsTries);
  int WriteSystemPage(uint32_t block, uint32_t page, const PageBuffer& buffer) override;
  bool MatchTablePair(uint16_t& a, uint16_t& b) override;
  // The configured maker and size per CE against a flash row's; a mismatch is logged.
  bool FlashRowExpected(uint8_t maker, uint32_t mb);
  // The identification block, read up to three times before the port's copy stands in.
  std::array<uint8_t, drive::kFlashIdBlockSize> ReadIdentificationBlock();
  // Reads of the identification block before the port's copy stands in, a pause between them.
  static constexpr int kIdReadTries = 3;
  static constexpr uint32_t kIdRetryWaitMs = 200;
  // The most blocks, extended ones included, these generations take on.
  static constexpr uint32_t kMaxSupportedBlocks = 0xFFFE;

 private:
  uint32_t PageOfMap(uint32_t entry) const;
  uint32_t CeFirstBlock(uint32_t ce) const;
  void DropFromSaved(uint32_t block);
  // The steps of the system area, in the order the build takes them.
  void ChoosePageMapA();
  uint32_t ReservedBlocksA(uint32_t total, uint32_t& tableUnits) const;
  DataBlockRules DataBlockRulesA(uint32_t total) const;
  void StartZoneCursorsA(uint32_t total);
  bool PlaceBootBlockA(uint32_t total);
  SystemBlocks TakeSystemBlocksA(uint32_t tableUnits);
  bool WriteWTablesA(uint32_t dataBlocks, std::vector<uint16_t>& winInfos);
  PageBuffer WriteInfoPageA(const std::vector<uint16_t>& winInfos);
  void WriteSpareListA(const SystemBlocks& blocks, const std::vector<uint16_t>& spares);
  PageBuffer WriteFatPagesA(const SystemBlocks& blocks);
  BootRecord EncodeBootRecordOfA(const PageBuffer& last);
  void WriteBootPagesA(const BootRecord& record, const PageBuffer& last);
  // A system page write that failed: the block leaves the saved map, the line is logged, the
  // build goes on with result 25 so that the next try leaves the block out.
  void SystemWriteFailed(std::string_view line, int a = -1, int b = -1, int c = -1);
  bool LoadIspImage(isp::Image& image, std::string& header);
  bool TestPage(uint32_t block, uint32_t page, const uint8_t* pattern, std::vector<uint8_t>& readBack);
  bool WriteIspBlock(uint16_t block, const isp::Image& image, const std::string& header);
};

}  // namespace zql::engines
