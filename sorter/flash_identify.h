// Which flash a disk of the sorting controller carries: the sorting program loaded into the disk
// reads every CE's ID bytes, which are described in the port's rows and matched against the
// flash list, whose entry decides the engine and the geometry the port is formatted with.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drive/scsi_sender.h"
#include "sorter/language.h"
#include "sorter/port_record.h"

namespace zql::sorter {

inline constexpr size_t kFlashIdReplyBytes = 512;
inline constexpr size_t kFlashIdReplyRows = 8;
inline constexpr size_t kFlashIdReplyRowBytes = 8;
inline constexpr size_t kFlashIdBytes = 7;
inline constexpr uint32_t kIdentifyRetryWaitMs = 2000;
inline constexpr uint8_t kResultFlashNotSupported = 3;

using FlashIdBytes = std::array<uint8_t, kFlashIdBytes>;

// Sends the sorting program (the file's first 4096 bytes, FF 50), once more when the disk refuses
// it. False, and nothing sent, when the file is missing or shorter.
bool DownloadSortingIspToPort(drive::DiskLink disk, const std::filesystem::path& codeFile);

// What a flash's ID bytes say of it.
struct FlashDescription {
  std::string maker;         // "" for a maker without a name
  std::string sizeText;      // " 1Gb" ... ; " (Unknown)" for a device code not in the table
  uint32_t megabytes = 0;    // 0 for an unknown device code
  int32_t pageKb = 0;
  int32_t blockKb = 0;
  std::string pageName;      // "SB", "LB", "4K", "8K", "16K"
  bool slc = false;          // blocks of at most 64 pages
};
FlashDescription DescribeFlash(const FlashIdBytes& id);
// Rows of the FF E0 reply whose maker byte is a maker's (not FF, not 0, not the device byte).
bool IsPresentIdRow(const uint8_t* row);

struct IdentifySettings {
  std::filesystem::path flashList;
  std::filesystem::path sortingCode;
  bool forceFlashId = false;
  int flashIndex = 0;  // 0: automatic; n: the n-th line whose CE field is not 0 must match
};

// Loads the sorting program, reads the ID rows, shows the flash in the port's rows and fills the
// record's flash fields from the list entry that matches; a flash the run cannot take gets result
// 3 with the Err1 text (not when the ID is forced). Returns 1.
int IdentifyFlash(drive::DiskLink disk, SortingPortRecord& rec, const IdentifySettings& settings,
                  const LanguageTexts& language, SortingPortRows& rows);

// A forced flash-list line: the ID bytes the drive library uses in place of the flash's, and the
// record's flash fields (none when the device code is not one the tool knows, which leaves the
// record as it was).
struct ForcedFlash {
  FlashIdBytes id{};
  std::optional<PortFlash> flash;
};
// None when the line names no ID bytes (a count of 0, or fields missing).
std::optional<ForcedFlash> ParseForcedFlashLine(std::string_view line);

}  // namespace zql::sorter
