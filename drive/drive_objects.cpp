/*
 * Implements the state and output side of the drive objects. Construction runs from the disk link
 * up to the chip fields: CDrive stores the link, CVKDrive asks the disk for its chip code over it,
 * and CChipDrive sets its maps and counters to their starting values. Status and log texts pass
 * through one formatter and are dropped while no window or log is attached.
 */
#include "drive/drive_objects.h"

#include <cstdio>
#include <utility>

#include "settings/result_codes.h"
#include "platform/text_format.h"

namespace zql::drive {


std::string FormatDriveText(std::string_view format, int a, int b, int c, int d, int e) {
  const int values[] = {a, b, c, d, e};
  FormatArg args[] = {a, b, c, d, e};
  // A genuine value of -1 also ends the list: 5, -1, 7 passes only the 5.
  size_t count = 0;
  while (count < std::size(values) && values[count] != kNoArg) ++count;
  return FormatTextSpan(format, args, count, kDriveTextLimit);
}

std::string ErrorLine(std::string_view text) { return FormatText("\t### Error: %s\r\n", {text}); }

CDrive::CDrive(DiskLink diskLink) : objectName("CDrive"), disk(diskLink) {}

int CDrive::FailNoAnswer() {
  resultCode = settings::rc::kNoAnswer;
  LogText(ErrorLine(kNoAnswerText));
  return 0;
}

void CDrive::GetBlockCounts(int* bad, int* total) const {
  if (bad) *bad = badBlockCount;
  if (total) *total = totalBlockCount;
}

int CDrive::SendCommand(const Cdb12& cdb, void* data, uint32_t length, int direction) {
  return disk.Send(cdb, data, length, direction);
}

void CDrive::SetStatusText(std::string_view format, int a, int b, int c, int d, int e) {
  if (statusControlId == kNoControl || statusWindow == nullptr) return;
  statusWindow->SetText(statusControlId, FormatDriveText(format, a, b, c, d, e));
}

void CDrive::Log(std::string_view format, int a, int b, int c, int d, int e) {
  if (logText == nullptr) return;
  logText->append(FormatDriveText(format, a, b, c, d, e));
}

void CDrive::LogText(std::string_view text) {
  if (logText == nullptr) return;
  logText->append(text.substr(0, kDriveTextLimit));
}

void CDrive::SetObjectName(std::string_view name) { objectName = std::string(name.substr(0, kObjectNameLimit)); }

CVKDrive::CVKDrive(DiskLink diskLink, DriveSettings driveSettings) : CDrive(diskLink), settings(std::move(driveSettings)) {
  // Sends commands, so the base must already hold the link. The flash identification later picks
  // its row layout by this code.
  chipCode = ReadChipCode();
}

int CVKDrive::Format() {
  std::fputs(FormatText("CVKDrive::Format(): Should not come here!\nYou must overload Format() in your %s class!\n",
                        {objectName})
                 .c_str(),
             stdout);
  return 0;
}

CChipDrive::CChipDrive(DiskLink diskLink, DriveSettings driveSettings)
    : CVKDrive(diskLink, std::move(driveSettings)) {
  InitChipFields();
}

void CChipDrive::InitChipFields() {
  goodBlockMap.fill(0);
  secondBlockMap.fill(0);
  blocksDone = 0;
  totalBlocks = 0;
  extendedBlocks = 0;
  sortingTableLoaded = 0;
  engineOption = 0;
  planeOptionFlag = 0;
  backupBlockAddress = kNoAddress;
  sortingTableBlocks.fill(kNoBlock);
  sectorsPerPage = 4;
  sortingParam1 = 2;
  // Copied once here; later changes to the settings member do not reach this flag.
  strictWriteCheck = settings.StrictWriteCheck() ? 1 : 0;
}

int CChipDrive::GetProgress() {
  const int64_t a = totalBlocks;
  const int64_t b = blocksDone;
  if (a == 0) return 0;
  if (!twoPhase) return static_cast<int>(b * 1000 / a);
  // The scan fills the first 5 %, the test the rest.
  if (b <= a) return static_cast<int>(b * 50 / a);
  // In two-phase runs blocksDone keeps counting past totalBlocks. With 1000 blocks, 500 done gives
  // 25 per mille, 1000 gives 50, 1500 gives 500 * 950 / 1000 + 50 = 525, and 2000 gives 1000.
  return static_cast<int>((b - a) * 950 / a + 50);
}

}  // namespace zql::drive
