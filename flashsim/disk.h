// One emulated USB disk: the controller answering SCSI and vendor commands, its NAND flash (one
// chip per CE) and the LBA image of LUN 0.
//
// Thread-safe: every command runs under the disk's own lock, so port workers may each drive a
// disk of their own side by side.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flashsim/cis_view.h"
#include "flashsim/firmware.h"
#include "flashsim/latency.h"
#include "flashsim/nand.h"
#include "flashsim/scsi.h"
#include "flashsim/station_config.h"
#include "flashsim/trace.h"

namespace zql::flashsim {

constexpr uint32_t kRamSize = 64 * 1024;

// The program a 0xBx controller runs from its RAM after FF 50 (none until then and after FF 1D or
// FF 52, which boot from the flash again).
enum class RamProgram { None, Mp, Sorting };

// What the controller was told by the commands that only set something, for tests to read.
// The status register also persists in the disk's folder (as does the card information, which
// the disk keeps apart).
struct ControllerState {
  struct LunEncryption {
    uint8_t flag = 0;
    uint8_t keySizeCode = 0;
    std::vector<uint8_t> key;  // chip codes that take one
    bool operator==(const LunEncryption&) const = default;
  };

  uint8_t status = 0;                // as written by FF 04 / FE; reads add the switch in bit 3
  uint8_t deviceStatus = 0;          // FF 14, read by FF 13
  std::array<uint8_t, 2> lamp{};     // FF 08
  uint8_t accessMode = 0;            // FF 1F
  bool extendedBlocks = false;       // FF 03 7B
  uint32_t totalSectors = 0;         // FF 0C
  uint32_t lunMode = 0;              // FF 0E
  uint8_t uartTimer = 0;             // FF AF
  std::vector<uint8_t> passwordTip;  // FF 1A / FF 25: the last block sent
  uint16_t passwordValue = 0;        // FF 31 FF
  std::vector<uint8_t> passwordBlock;
  std::vector<uint8_t> securePacket; // FF A0
  std::map<uint8_t, LunEncryption> lunEncryption;  // FF 33, by LUN
  std::vector<uint8_t> mpIsp;        // FF 50: the program the 0xBx controllers run their flash commands by
  // What the downloaded program plays (its stand-in tag; untagged: the production tool's MP code).
  RamProgram ramProgram = RamProgram::None;
  std::string ramCodeName;           // a tagged MP code's controller-code name ("K4", "D2CM", ...)
  // the sorting program's state
  uint8_t sortingControl = 0;              // FF EC
  std::vector<uint8_t> sortingTestPages;   // FF E1: the pages test 3 reports, in order
  std::vector<uint8_t> sortingPattern;     // FF E2 08
  uint8_t bank = 0;                  // FB: the bank the older controllers' flash commands reach
  std::vector<uint8_t> spareData;    // FF 16: the spare bytes of the older controllers' F6 / F8 writes
  uint8_t activity = 0;              // FF 07: the older controllers' count of the host's reads and writes
  // The older controllers' password, as the flash holds it (CIS page, password page or secure
  // page), read at power-up and at C4.
  struct OlderPassword {
    bool set = false;
    std::array<uint8_t, 20> first{}, second{};  // compared by FF 05 mode 0 and mode 1
    std::array<uint8_t, 2> lunFlags{};          // FF 18; bit 0: the protected LUN
    uint32_t secureArea = 0;                    // FF 0D: sectors, bit 31 the LUN it belongs to
    uint8_t triesUsed = 0, triesLeft = 0;       // FF 15
    std::optional<uint32_t> customerCode;       // INQUIRY 41-44 from type 34: the CIS page's
    bool operator==(const OlderPassword&) const = default;
  };
  OlderPassword olderPassword;
  // The vendor page's removable-medium byte of each LUN's inquiry block: clear shows a fixed disk.
  std::array<bool, 2> olderFixed{};
  uint64_t olderBusySinceMs = 0;     // when FE or FF 04 last set the busy bit 0x02
  bool operator==(const ControllerState&) const = default;
};

class Disk {
 public:
  // Opens (and makes, when absent) the disk's folder `folder` with its flash and LBA files.
  static std::unique_ptr<Disk> Open(const DiskConfig& config, const std::filesystem::path& folder, size_t index,
                                    uint32_t seed, bool latency, Trace* trace, std::string* error);
  ~Disk();

  // `data` holds `length` bytes: the caller's transfer in the given direction. A data-in reply
  // fills the whole transfer, zeros beyond what the command returns. A disk with a second LUN
  // serves both with one controller; an older disk shows each LUN its own window of the LBAs
  // (OlderWindow).
  ScsiResult Execute(std::span<const uint8_t> cdb, DataDirection direction, uint8_t* data, uint32_t length,
                     uint8_t lun = 0);

  // Plugged in: the next media access reports the power-on unit attention.
  void PowerOn();

  // The host controller the disk's transfers share with the other disks behind it (the latency
  // model); the station gives every disk one at its opening.
  void SetLine(std::shared_ptr<UsbLine> line);
  // Microseconds the latency model has held the disk busy with commands since the opening.
  uint64_t ModelledBusyUs() const;
  // What the latency model charged each kind of command (its opcode, a vendor command's first
  // three bytes) since the opening: where a run's line and flash time went.
  struct CommandTally {
    uint64_t count = 0;
    uint64_t bytesOut = 0;
    uint64_t bytesIn = 0;
    uint64_t us = 0;
  };
  std::map<std::string, CommandTally> ModelledTally() const;

  // Faults seeded at run time; an empty prefix clears the fault.
  void SetFailCommand(std::vector<uint8_t> prefix);
  // The first `count` commands with the prefix hang, the later ones are answered; 0: all hang.
  void SetHangCommand(std::vector<uint8_t> prefix, uint32_t count = 0);
  void SetWriteProtectSwitch(bool on);
  void SetBitFlips(uint32_t flips);

  ControllerState State() const;

  // Writes what a host reads of LUN 0 into `image` (sparse where nothing was written), through
  // the controller's own READ path. False with `error` set when the disk shows no medium (with
  // the controller's reason) or the file cannot be written.
  bool ExportLunImage(const std::filesystem::path& image, std::string* error);
  // The LUN images beside the flash (lun0.img, lun1.img) as the host sees each LUN now: an older
  // disk's window of its LBAs; a LUN that shows no medium keeps the image it had. Every other
  // disk exports LUN 0 as ExportLunImage does.
  bool ExportLunImages(std::string* error);
  // An older disk whose vendor page clears the removable-medium byte of the LUN's inquiry block.
  bool ShowsFixed(uint8_t lun) const;
  // Whether the host's data run through the firmware's mapping into the flash (else through the
  // plain LBA image, or there is no medium).
  bool FirmwareRunning() const;
  // Why the controller did not come up from the system area it found; empty when it did or
  // found none.
  std::string Refusal() const;

  // What the controller presents to the host: the station's values, replaced by what its card
  // information carries. Taken at power-up and again at FF 1D, not at each FF 1C.
  struct Identity {
    std::string vendor;    // INQUIRY
    std::string product;
    std::string revision;
    uint16_t usbVendorId = 0;   // FF 02 bytes 4-7
    uint16_t usbProductId = 0;
    uint32_t capacity = 0;      // sectors of LUN 0; 0: no medium
    bool operator==(const Identity&) const = default;
  };
  Identity Presented() const;
  // The USB serial number, where the system area carries one (empty otherwise).
  std::string UsbSerial() const;

  // For tests: straight to the flash of a CE, without a command, a trace entry or latency. The
  // NAND rules hold (programming only clears bits; a block that fails programs fails); a CE's
  // extended blocks follow its normal ones. `data`
  // and `spare` may be shorter than the page's; the rest stays 0xFF.
  NandStatus ProgramPage(uint32_t ce, uint32_t block, uint32_t page, std::span<const uint8_t> data,
                         std::span<const uint8_t> spare);
  // The ground truth of a block: what the station made bad, or how it has worn.
  BlockFault Fault(uint32_t ce, uint32_t block) const;

  const DiskConfig& config() const { return config_; }
  size_t index() const { return index_; }
  const std::filesystem::path& folder() const { return folder_; }
  // A CE that answers as another has no file of its own: its flash is the other CE's.
  std::filesystem::path NandFile(uint32_t ce) const;
  std::filesystem::path LunImage() const;
  std::filesystem::path StateFile() const;  // the status register
  std::filesystem::path CisFile() const;    // the card information, once written

 private:
  struct Request;
  using Handler = Sense (Disk::*)(Request&);
  struct CommandEntry {
    std::array<uint8_t, 4> prefix;
    size_t prefixLength;
    Handler handler;
  };
  struct FlashLocation {
    uint32_t ce;
    uint32_t page;    // within the CE
    uint32_t sector;  // within the page
  };
  // Everything in which the controller generations differ, one row per range of chip codes.
  struct Generation {
    uint8_t firstChip;
    uint8_t lastChip;
    uint32_t idRowSize;    // rows of the flash identification block
    uint32_t romPages;     // 512-byte pages of the mask ROM
    uint32_t lunKeySize;   // data-out bytes of FF 33
    std::span<const CommandEntry> commands;  // beyond the common vendor commands
  };

  Disk(const DiskConfig& config, std::filesystem::path folder, size_t index, bool latency, Trace* trace);

  static std::span<const CommandEntry> StandardCommands();
  // The vendor commands every generation answers.
  static std::span<const CommandEntry> VendorCommands();
  // Units of the test station are known by their sections, disks by their chip codes.
  static const Generation& GenerationOf(uint8_t chip, UnitKind kind);
  // The older generation: flash in banks of 528-byte sectors, a latched write-protect bit.
  bool OlderGeneration() const;
  // The older generation's status bit 3 holds once the switch was on, until FE clears it with
  // the switch off.
  void LatchSwitch();
  const CommandEntry* Find(std::span<const uint8_t> cdb) const;

  Sense MediaGate(uint8_t lun = 0) const;
  // The older controllers' password state from the flash; `powerUp` locks a disk with a password.
  void LoadOlderPassword(bool powerUp);
  void LoadOlderRemovable();
  bool OlderLunClosed(uint8_t lun) const;
  // What a LUN shows of the LBAs the firmware maps: `size` sectors from `base`, and `below`
  // sectors under its LBA 0 (LBAs counted back from 2^32) reaching base - 1, base - 2, ...
  struct LunWindow {
    uint64_t base = 0, size = 0, below = 0;
    bool operator==(const LunWindow&) const = default;
  };
  LunWindow OlderWindow(uint8_t lun) const;
  // The physical LBA of `count` sectors from the LUN's `lba`; nullopt past its window.
  std::optional<uint64_t> WindowLba(uint8_t lun, uint64_t lba, uint64_t count) const;
  // Unit attention when a status write (a lock) changed what a LUN shows.
  void OlderViewChanged(const std::array<LunWindow, 2>& before, const std::array<bool, 2>& closedBefore);
  std::array<LunWindow, 2> OlderWindows() const { return {OlderWindow(0), OlderWindow(1)}; }
  std::array<bool, 2> OlderClosed() const { return {OlderLunClosed(0), OlderLunClosed(1)}; }
  bool ExportOlderLuns(std::string* error);
  // The busy bit the host set clears itself once the controller's work on it is done.
  void OlderBusyElapsed();
  // Takes the identity from the station and the card information, and opens (or grows) the LBA
  // image to the capacity shown.
  bool Present(std::string* error);
  // Watches the flash files for writes that do not come through the chips (a hand with a hex
  // editor, a test's patch). Without a watch every boot reads the flash again.
  void WatchFlashFiles();
  // The writes seen to the flash files so far; none when that cannot be known.
  std::optional<uint64_t> FlashFileWrites();
  uint64_t FlashChanges() const;
  bool OpenLunImage(std::string* error);
  // The blocks that hold logical blocks, in order: usable blocks (interleaved: the first block
  // of usable pairs, the second lying on the next CE), none that the card information keeps
  // for the controller.
  const std::vector<uint32_t>& DataBlocks();
  // WRITE(10) leaves the controller's record in the spare of the pages its sectors map to.
  void LeaveRecords(uint64_t lba, uint32_t count);
  void LeaveRecord(uint32_t globalBlock, uint32_t page, std::span<const uint8_t> spare);
  uint64_t FlashSectors() const;
  FlashLocation Locate(uint64_t sector) const;
  // The chip that answers on a CE.
  NandChip& Chip(uint32_t ce) { return *chips_[answersAs_[ce]]; }
  const FlashTimes& Times() const { return times_; }
  // The model's clock in microseconds: where the next command may start.
  uint64_t CommandStartUs() const;
  // Sleeps until the modelled end of a command that started at `startUs` (its own work done
  // meanwhile overlaps that time).
  void WaitForModelledEnd(std::span<const uint8_t> cdb, uint64_t startUs, uint64_t flashUs, DataDirection direction,
                          uint32_t length);
  // Flash work of a WRITE(10) on a disk without firmware: pages that already hold data go into
  // the block's log block (an erase when it opens), or, where they cannot follow it in order,
  // cost an erase and a merge of their block.
  uint64_t PlainWriteUs(uint64_t lba, uint64_t count);
  // Flash work of a READ(10) on a disk without firmware: the pages it touches.
  uint64_t PlainReadUs(uint64_t lba, uint64_t count) const;
  bool LoadState(std::string* error);
  // A line of the firmware's own into the trace and the disk's firmware.log.
  void Note(const std::string& text);
  // The station's damage in transit applied to a page (CE, page of the chip) about to be
  // programmed through a flash command; false when the page is to stay as it is (dropped).
  bool DamageInTransit(uint32_t ce, uint32_t page, std::span<uint8_t> bytes);
  // A page read through a flash command, as the station's damage shows it to the program.
  void ShowAsSent(uint32_t ce, uint32_t page, std::span<uint8_t> bytes) const;
  // The host ended a hanging command by resetting the disk: it starts again as when plugged.
  void ResetAfterTimeOut();
  bool SaveStatus() const;
  // `count` sectors from `address`: their data, then a spare area of `spareArea` bytes whose
  // first 16 bytes per sector are the sectors' spare (the rest reads 0xFF, writes ignore it).
  Sense WriteSectors(Request& r, uint64_t address, uint32_t count, size_t spareArea);
  Sense ReadSectors(Request& r, uint64_t address, uint32_t count, size_t spareArea, bool corrected);
  // The sector moves themselves: `data` holds count × 512 bytes, `spare` the spare bytes of the
  // sectors in order (16 each, as far as it reaches).
  Sense WriteSectorData(Request& r, uint64_t address, uint32_t count, std::span<const uint8_t> data,
                        std::span<const uint8_t> spare);
  Sense ReadSectorData(Request& r, uint64_t address, uint32_t count, bool corrected, std::span<uint8_t> data,
                       std::span<uint8_t> spare);

  // standard commands
  Sense TestUnitReady(Request& r);
  Sense RequestSense(Request& r);
  Sense Inquiry(Request& r);
  Sense ModeSense6(Request& r);
  Sense ReadCapacity10(Request& r);
  Sense Read10(Request& r);
  Sense Write10(Request& r);
  // vendor commands
  Sense ReadStatusByte(Request& r);
  Sense WriteStatusByte(Request& r);
  Sense ReadChipInfo(Request& r);
  Sense ReadFlashIdBlock(Request& r);
  Sense EraseBlock(Request& r);
  Sense WriteFlashSectors(Request& r);
  Sense ReadFlashSectors(Request& r);
  Sense Reinitialise(Request& r);
  Sense ReadRomPage(Request& r);
  Sense ReadRam(Request& r);
  Sense WriteRam(Request& r);
  Sense ReadExtendedId(Request& r);
  Sense SetFlashFeature(Request& r);
  Sense ReadBlockStatusList(Request& r);
  Sense ReadHalfPage(Request& r);
  Sense ReadPagePair(Request& r);
  Sense WritePagePair(Request& r);
  Sense EraseBlockPair(Request& r);
  Sense WriteHalfPage(Request& r);
  Sense WritePage(Request& r);
  Sense ReadEightSectors(Request& r);
  Sense WriteEightSectors(Request& r);
  Sense DownloadMpIsp(Request& r);
  // The sorting tool's program on the 0xBx controllers (disk_sorting_mp.cpp).
  bool SortingPages(uint32_t address, uint32_t dataBytes, std::vector<uint64_t>& pages, uint32_t& ce) const;
  Sense SortingWritePage(Request& r, uint32_t dataBytes);
  Sense SortingWritePage8k(Request& r);
  Sense SortingWritePage4k(Request& r);
  Sense SortingReadPage(Request& r);
  // A block of the flash's missing range (no block there): its commands are out of range.
  bool SortingBlockMissing(uint32_t block) const;
  Sense SortingBlockOperation(Request& r);
  Sense SortingRecorded(Request& r);
  Sense SortingPreDownload(Request& r);
  // The sorting program (disk_sorting_program.cpp).
  Sense SortingBanner(Request& r);
  Sense SortingFlashIds(Request& r);
  Sense SortingControl(Request& r);
  Sense SortingParameters(Request& r);
  Sense SortingTest1(Request& r);
  Sense SortingPattern(Request& r);
  Sense SortingTest2(Request& r);
  Sense SortingTest3(Request& r);
  // The worst bit errors of a page the sorting program tests: the seed's draw, or more than any
  // code mends on a station's weak page or a bad block.
  uint8_t SortingWorstFlips(uint32_t ce, uint32_t block, uint32_t page);
  // FF 52: the controller drops its RAM program and boots from the flash, as FF 1D does.
  Sense Reboot(Request& r);
  // The 0xBx controllers: until a program runs (one downloaded into RAM, or the firmware booted
  // from the flash) only the ROM's commands are answered; the sorting program adds its own to the
  // ROM's and nothing else.
  bool FlashCommandWaitsForMpIsp(std::span<const uint8_t> cdb) const;
  // The RAM program is gone (FF 1D, FF 52, power).
  void DropRamProgram();
  // The generation whose block scan (FF 03 7C) erases each block it lists to learn the bad ones.
  bool ScanTriesBlocks() const;
  Sense SetLamp(Request& r);
  Sense ReadDeviceStatus(Request& r);
  Sense WriteDeviceStatus(Request& r);
  Sense WritePasswordTip(Request& r);
  Sense ReadCis(Request& r);
  Sense WriteCis(Request& r);
  Sense SetAccessMode(Request& r);
  Sense WritePasswordBlock(Request& r);
  Sense SetLunEncryption(Request& r);
  Sense WriteSecurePacket(Request& r);
  Sense SetUartTimer(Request& r);
  Sense SetTotalSectors(Request& r);
  Sense SetLunMode(Request& r);
  Sense EnumerationCommand(Request& r);
  // tester and sensor-kit units
  Sense ReadTesterInfo(Request& r);
  Sense ReadSensorKitId(Request& r);
  // older controllers
  Sense ReadBankCount(Request& r);
  Sense ReadCisPageAddress(Request& r);
  Sense AcceptC4(Request& r);
  Sense ReadPage528(Request& r);
  // the sectors `address` to `address` + `count` of the selected bank as flash sector numbers;
  // nullopt past the bank's end
  std::optional<uint64_t> BankSectors(uint32_t address, uint32_t count) const;
  Sense SelectBank(Request& r);
  Sense ReadBankFlashCode(Request& r);
  Sense WritePage528(Request& r);
  Sense MarkBlockBad(Request& r);
  Sense FillBlock528(Request& r);
  Sense EraseBlock528(Request& r);
  Sense ReadSpares528(Request& r);
  Sense ReadData528(Request& r);
  Sense WriteData528(Request& r);
  Sense SetSpareData(Request& r);
  Sense OlderReinitialise(Request& r);
  Sense ReadActivityCounter(Request& r);
  Sense OlderAccessMode(Request& r);
  Sense OlderSecurePage(Request& r);
  Sense OlderStatusWriteOrBusy(Request& r);
  Sense OlderWriteStatus(Request& r);
  Sense OlderStatusWord(Request& r);
  Sense OlderSendPassword(Request& r);
  Sense OlderRetryCounter(Request& r);
  Sense OlderLunFlags(Request& r);
  Sense OlderSecureArea(Request& r);
  Sense OlderSecureStatus(Request& r);

  DiskConfig config_;
  std::filesystem::path folder_;
  size_t index_;
  bool latency_;
  Trace* trace_;
  const Generation* generation_;
  std::vector<uint32_t> answersAs_;  // per CE: the CE whose chip answers
  uint32_t seed_ = 0;                // the station's: the sorting program's draws come from it

  mutable std::mutex mu_;
  // The pages a command moves between the host and the chips, kept for the disk's life rather
  // than made per command (commands run one at a time, under mu_).
  std::vector<uint8_t> pageA_, pageB_;
  std::vector<std::unique_ptr<NandChip>> chips_;  // per CE; none for a CE that answers as another
  int lunFd_ = -1;
  Sense sense_;
  bool unitAttention_ = false;
  // A reset controller's medium shows again from this tick on (ready_after_reset).
  uint64_t readyAtMs_ = 0;
  bool neverReady_ = false;
  ControllerState state_;
  std::vector<uint8_t> rom_;  // made at the first ROM read
  std::vector<uint8_t> ram_;
  std::vector<uint8_t> cis_;
  Identity presented_;
  FlashPort port_;
  std::string usbSerial_;
  std::unique_ptr<Firmware> firmware_;  // the firmware came up from the system area
  // What the last boot decoded stands while nothing could have changed what it read: the chips'
  // change counts as the boot found them, nothing written to the files since, the same family.
  std::vector<int> flashWatches_;  // of the flash and ECC files; -1 where none could be had
  uint64_t bootChanges_ = 0;
  uint64_t bootWrites_ = 0;
  bool bootKept_ = false;
  const FirmwareFamily* bootFamily_ = nullptr;
  std::optional<CisView> bootShown_;
  std::string refusal_;
  std::vector<uint32_t> reserved_;    // blocks the presented card information keeps
  std::vector<uint32_t> dataBlocks_;  // made when first needed, again after an erase
  bool dataBlocksKnown_ = false;
  bool writeProtectSwitch_ = false;
  std::vector<uint8_t> failCommand_;
  std::vector<uint8_t> hangCommand_;
  uint32_t hangLimit_ = 0;  // 0: no limit
  uint32_t hangsDone_ = 0;
  FlashTimes times_;
  std::shared_ptr<UsbLine> line_;
  uint64_t modelEndUs_ = 0;  // where the last command ended in the model
  uint64_t busyUs_ = 0;
  std::map<std::string, CommandTally> tally_;
  WriteDamage writeDamage_;  // pages changed on their way to the cells (station key write_damage)
  std::vector<bool> programmedPages_;  // LBA-space pages written since the opening (no firmware)
  // By LBA-space block: the first page above those written into its open log block, and which
  // pages the log holds (no firmware).
  struct PlainLog {
    uint64_t next = 0;
    std::vector<bool> pages;
    uint64_t opened = 0;  // the count of logs opened before it and it
  };
  static constexpr size_t kPlainLogBlocks = 4;  // logs open at once
  std::map<uint64_t, PlainLog> plainLogs_;
  uint64_t plainLogsOpened_ = 0;
};

}  // namespace zql::flashsim
