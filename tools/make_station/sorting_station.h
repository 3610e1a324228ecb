// A station for the flash-sorting tool: disks of chip code 0xB1 with the parts of its flash list,
// and the tool's files beside station.ini (the tool runs in the folder it starts in):
//
//   <folder>/station.ini              the station (ZQL_STATION=<folder>)
//   <folder>/MP9930.INI               setting file with [CurrentSetting] and [ISP_CODE]
//   <folder>/FlashList9930.INI        the flash list, one line for each part the disks carry
//   <folder>/ISP_CODE/*.BIN           stand-in RAM code: each engine class's MP code and the
//                                     sorting program (SORTINGISP.BIN), tagged for the emulator
//
// The code files are stand-ins that name in a tag the program the emulated controller plays; a
// real controller cannot run them, and production needs the maker's code files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/make_station/station_writer.h"

namespace zql::tools {

inline constexpr int kSortingChipCode = 0xB1;
inline constexpr uint32_t kSortingDiskBlocks = 2048;  // per CE, whatever the part

// One part of the sorting station's flash list.
struct SortingPart {
  const char* name;     // the flash list's name field
  const char* flashId;  // station.ini's flash_id
  const char* listId;   // the flash list's ID field: the id bytes the tool matches
  int type;             // the engine family's flash type (D field)
  uint32_t pages;
  uint32_t pageSize;
};
const std::vector<SortingPart>& SortingParts();

// The part of disk n (from 1).
const SortingPart& SortingPartOf(int disk);
// Pages disk n's sorting program reports as failing (station key weak_pages), "CE:block:page".
std::vector<std::string> SortingWeakPages(int disk);

std::string SortingStationIniText(const StationPlan& plan);
std::string SortingSettingFileText();
std::string SortingFlashListText();
// The stand-in code files of ISP_CODE: name and bytes.
struct SortingCodeFile {
  std::string name;
  std::vector<uint8_t> bytes;
};
std::vector<SortingCodeFile> SortingCodeFiles();

// Writes the sorting station into `folder` (made when missing); refuses a folder that already
// holds a station.
bool WriteSortingStation(const std::filesystem::path& folder, const StationPlan& plan, std::string* error);

}  // namespace zql::tools
