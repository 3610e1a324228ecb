// One port's production run in the sorting tool: the engine's low-level format, the DOS format
// with its optional CD-ROM and secure areas, the final check, the result shown and told to the
// disk, and the run's line in "TestTime.LOG". One worker thread a disk; up to 16 at once.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "drive/scsi_sender.h"
#include "drive/usb_disk_table.h"
#include "sorter/chip_drive.h"
#include "sorter/engine_frame.h"
#include "sorter/flash_identify.h"
#include "sorter/port_record.h"
#include "sorter/sorting_settings.h"

namespace zql::sorter {

// What the flow hands the engine of the chosen class.
struct EngineJob {
  explicit EngineJob(drive::DiskLink link) : disk(link) {}
  EngineClass engineClass = EngineClass::None;
  drive::DiskLink disk;
  std::string* log = nullptr;
  int list = 0, row = 0;  // the port's status row: port div 4, port mod 4
  std::optional<std::filesystem::path> codeFile;
  int sectorsPerPage = 0;
  int blockKb = 0;
  int ceCount = 0;
  int a = 0, b = 0, c = 0, d = 0, e = 0;
  std::array<uint8_t, 3> mpDigits{};
  std::stop_token stop;
  // The port's row as an engine reports its progress; none: not shown.
  PortRowSink* rows = nullptr;
  // The ID bytes the engine takes in place of what the flash answers (ForceFlashID).
  std::optional<FlashIdBytes> forcedId;
};
struct EngineOutcome {
  bool formatted = false;
  uint8_t resultCode = 0;  // the engine's code when it failed
};
// The engine's format as the flow calls it; the program gives the engine family's.
using EngineFormat = std::function<EngineOutcome(const EngineJob& job)>;

// The engines' own format for the flow: each job runs the engine of its class on a copy of `base`
// (FormatSettingsFrom of the run's settings with the program's serial counter, statistics and
// version texts). The CD-ROM area comes from the run's image as the flow measures it, so that the
// areas the engine writes into the InforPage are the ones the flow lays its volumes out by.
EngineFormat MakeEngineFormat(const SortingSettings& settings, FormatSettings base);

// The CD-ROM area of the configured image, in sectors; 0 when there is none or it cannot be opened.
uint32_t CdromSectors(const CurrentSetting& s);

// What every worker of a run shares. The window fills it before the first worker starts; workers
// read it, and change only their own bit of the busy mask.
struct SortingPortRun {
  SortingPortRun(drive::UsbDisks& table, SortingPortRows& portRows, const LanguageTexts& texts)
      : disks(table), rows(portRows), language(texts) {}
  drive::UsbDisks& disks;
  SortingPortRows& rows;
  const LanguageTexts& language;
  const SortingSettings* settings = nullptr;
  std::filesystem::path testTimeLog = "TestTime.LOG";
  std::string versionText;
  // The flash-list line FlashIndex chooses, as read when the settings were loaded: with
  // ForceFlashID set, its ID bytes stand in for the flash's on every disk.
  std::string forcedFlashLine;
  EngineFormat format;
  std::stop_token stop;
  std::atomic<uint32_t> busy{0};
  std::mutex testTimeLock;  // one record at a time
};

// Clears the port's bit of the busy mask: the last thing a worker does.
void ClearPortBusy(SortingPortRun& run, int port);
// Thread entry of one port's run. Returns 0.
int PortWorker(SortingPortRecord& rec, SortingPortRun& run);
// Auto START's entry: 3 s, then the run.
int DelayedPortWorker(SortingPortRecord& rec, SortingPortRun& run);

// Result codes of the flow itself.
inline constexpr uint8_t kResultNoReboot = 9;
inline constexpr uint8_t kResultCdromTooLarge = 27;
inline constexpr uint8_t kResultDosFormat = 28;
inline constexpr uint8_t kResultNotSupported = 255;
// A forced flash line without ID bytes: the flash is not one the run can take.
inline constexpr uint8_t kResultForcedLineUnusable = kChoiceNotSupportedFlash;


// The areas of a disk of `capacity` sectors, split as the engine splits them for the InforPage:
// nullopt when the CD-ROM area leaves no room.
struct DiskAreas {
  uint32_t space = 0, publicSectors = 0, secureSectors = 0;
};
std::optional<DiskAreas> PlanAreas(uint32_t capacity, uint32_t cdromSectors, int32_t securePercent);

// The BIN a disk of `diskMb` falls in (1-20), 0 for none; `log` gets the lines of the search.
int ChooseBin(double diskMb, const CurrentSetting& s, const PortFlash& flash, std::string* log);

}  // namespace zql::sorter
