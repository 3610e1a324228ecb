/*
 * Holds the steps that engines share around their own formatting: taking over settings, opening
 * and closing a format, reporting failures, and laying out the settings page and error slots kept
 * on the flash. The methods communicate through resultCode: BeginFormat clears it, the reports set
 * it, and the CE check methods read it to pick a verdict. BeginFormat therefore has to run before
 * any step whose code must survive. A failure is logged first and then, when a sorting table is
 * loaded and the disk answers, stored in that table's block.
 */
#include "engines/engine_family.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "drive/chip_commands.h"
#include "drive/cis_record.h"
#include "platform/text_format.h"
#include "settings/build_time_settings.h"
#include "settings/result_codes.h"

namespace zql::engines {
namespace {

// One byte of the slot is kept for the closing NUL, which leaves 127 characters of 128.
constexpr size_t kErrorSlotTextLimit = kErrorSlotBytes - 1;

}  // namespace

// The store function and the setting file stay empty here; a caller that wants either must fill it
// in afterwards.
EngineSettings MakeEngineSettings(const settings::LoadedSettings& loaded, const std::filesystem::path& programFolder) {
  EngineSettings engineSettings;
  engineSettings.drive = drive::MakeDriveSettings(loaded);
  engineSettings.mp = loaded.mp;
  engineSettings.programFolder = programFolder;
  engineSettings.values = loaded.values;
  return engineSettings;
}

bool CEngine::TakeFlashTypeGeometry(uint16_t blocksPerCeOfType, uint16_t pages, bool planeOption,
                                    uint8_t ceCountByte) {
  // Refused before any geometry field is changed.
  if (blocksPerCeOfType == 0) {
    Log("Unknown flash type \r\n");
    return false;
  }
  pagesPerBlock = pages;
  planeOptionFlag = planeOption ? 1 : 0;
  const uint32_t ces = static_cast<uint32_t>(ceCountByte) + 1;
  // The limit is applied before narrowing: a count byte of 255 means 256 CEs, which would become 0
  // in eight bits.
  ceCount = static_cast<uint8_t>(std::min<uint32_t>(ces, drive::kMaxCes));
  // Clears entries of CEs beyond the new count that an earlier geometry may have set.
  blocksPerCe.fill(0);
  for (uint32_t i = 0; i < ceCount; ++i) blocksPerCe[i] = blocksPerCeOfType;
  return true;
}

// The settings arrive by value and are moved out part by part. The drive part is gone once the
// base is built, so the body reads the base's own settings instead.
CEngine::CEngine(drive::DiskLink disk, EngineSettings engineSettings, std::string_view name)
    : drive::CChipDrive(disk, std::move(engineSettings.drive)),
      mp(std::move(engineSettings.mp)),
      programFolder(std::move(engineSettings.programFolder)),
      storeEngineFields(std::move(engineSettings.storeEngineFields)),
      values(std::move(engineSettings.values)),
      settingFile(std::move(engineSettings.settingFile)) {
  SetObjectName(name);
  // The sector-write check follows the setting, as the drive object's own commands do.
  strictWriteCheck = settings.StrictWriteCheck() ? 1 : 0;
}

void CEngine::BeginFormat() {
  resultCode = 0;
  settings.preFormat.formatStarted = 1;
  id13 = settings.preFormat.ID13;
  id14 = settings.preFormat.ID14;
}

// Passes the whole option record; picking out the engine-owned bytes is left to the store
// function.
void CEngine::EndFormat() {
  if (storeEngineFields) storeEngineFields(settings.preFormat);
}

int CEngine::SetFormatError(uint8_t code, std::string_view text) {
  resultCode = code;
  std::string line = code != 0 ? "\t### Error: " : "\t";
  line.append(text);
  line.append("\r\n");
  LogText(line);
  // Without a table there is no block to write to, so the code and the log line are the whole
  // report.
  if (!sortingTableLoaded || !Answers()) return 0;

  const uint16_t block = sortingTableBlocks[0];
  Log("\tStore ERROR MSG to Block-0x%04X.\r\n", block);
  // Sector address of the message page: block 5 with 128 pages per block, page 10 and 4 sectors
  // per page gives (640 + 10) * 4 = 2600.
  const uint32_t address =
      (static_cast<uint32_t>(block) * pagesPerBlock + ErrorMessagePage()) * static_cast<uint32_t>(sectorsPerPage);
  std::vector<uint8_t> page(drive::kPageWithSpareBytes, kErasedByte);
  // The page is read first so that messages in earlier slots are written back along with the new
  // one.
  if (!ReadFlashSectors(address, kSectorsOfPage, page.data(), 1)) return 0;
  const std::string slot = ErrorSlotText(settings::kToolVersion, platform::GetClock().Now(), code, text);
  if (!StoreErrorSlot(std::span<uint8_t, kPageDataBytes>(page.data(), kPageDataBytes), slot)) return 0;
  // A failed write of the message page is of no consequence to the format.
  WriteFlashSectors(address, kSectorsOfPage, page.data(), 1);
  return 1;
}

uint32_t CEngine::ErrorMessagePage() const { return kErrorPage; }

void CEngine::ReportFormatError(uint8_t code, std::string_view text) {
  resultCode = code;
  std::string line = code != 0 ? "\t### Error: " : "\t";
  line.append(text);
  line.append(code != 0 ? " ###\r\n" : "\r\n");
  LogText(line);
}

bool CEngine::EndedWithoutAnswer() {
  if (Answers()) return false;
  // The disk is silent here, so the base report stops after its log line and does not try the
  // flash.
  SetFormatError(settings::rc::kNoAnswer, drive::kNoAnswerText);
  return true;
}

bool CEngine::WriteCisBetweenResets() {
  ResetController();
  if (!drive::WriteCis(*this, drive::MakeCisSettings(mp, programFolder))) {
    // EndedWithoutAnswer sets its own code, which must not be overwritten. The pre-format code is
    // set without a log line.
    if (!EndedWithoutAnswer()) resultCode = settings::rc::kPreformat;
    return false;
  }
  ResetController();
  return true;
}

void CEngine::FailCeCheck() {
  switch (resultCode) {
    case settings::rc::kNoAnswer: SetFormatError(settings::rc::kNoAnswer, drive::kNoAnswerText); break;
    case settings::rc::kFlashRead: SetFormatError(settings::rc::kFlashRead, drive::kFlashReadText); break;
    case settings::rc::kPreformat: SetFormatError(settings::rc::kPreformat, drive::kFlashWriteText); break;
    case settings::rc::kTerminated: SetFormatError(settings::rc::kTerminated, "Process Terminated"); break;
    // Any code not listed above, 0 included, counts as shorted CEs. CeCheckFoundShortedCes must
    // list the same four exceptions, or the two would disagree.
    default: SetFormatError(settings::rc::kCeShorted, "Some CEs are shorted together"); break;
  }
}

bool CEngine::CeCheckFoundShortedCes() const {
  switch (resultCode) {
    case settings::rc::kNoAnswer:
    case settings::rc::kFlashRead:
    case settings::rc::kPreformat:
    case settings::rc::kTerminated: return false;
    default: return true;
  }
}

void CEngine::TakeScanCounts() {
  totalBlockCount = static_cast<int>(totalBlocks);
  // With 1024 blocks, 1000 good ones give 24 bad. The clamp keeps the result within 0 to 1024 even
  // if the good count is negative or above the total.
  badBlockCount = static_cast<int>(totalBlocks) - std::clamp(goodBlockCount, 0, static_cast<int>(totalBlocks));
}

PageData BuildSettingsPage(const settings::PreFormatOptions& options, const settings::MpSettings& mp) {
  PageData page;
  page.fill(kErasedByte);
  const auto opts = options.Encode();
  std::copy(opts.begin(), opts.end(), page.begin());
  // Works on a copy, so the caller's settings keep their passwords. The fields must be emptied
  // before Encode, as the encoded bytes go to the page unchanged.
  settings::MpSettings withoutPasswords = mp;
  withoutPasswords.SecurePassword.clear();
  for (std::string& p : withoutPasswords.userPassword) p.clear();
  const auto record = withoutPasswords.Encode();
  // The record starts at byte 512, so the encoded options must fit below it and the copied part in
  // the remaining 1536 bytes.
  std::copy_n(record.begin(), settings::kMpSettingsFlashBytes, page.begin() + kSettingsPageMpOffset);
  return page;
}

std::string ErrorSlotText(std::string_view version, const platform::LocalTime& when, int code, std::string_view text) {
  const std::string stamp = platform::TimestampText(when);
  return FormatText("ZQL_MP(V%s) %s, ### Err:%d %s ###", {version, stamp, code, text}, kErrorSlotTextLimit);
}

bool StoreErrorSlot(std::span<uint8_t, kPageDataBytes> page, std::string_view text) {
  for (size_t slot = 0; slot < kErrorSlots; ++slot) {
    uint8_t* at = page.data() + slot * kErrorSlotBytes;
    // The first byte alone tells whether a slot is free. Slot 3, for example, is judged by byte
    // 384.
    if (at[0] != kErasedByte) continue;
    // A text of 200 characters is cut to 127 and its NUL lands on the slot's last byte. An empty
    // text still uses up a slot, because the NUL replaces the erased first byte.
    const size_t length = std::min(text.size(), kErrorSlotTextLimit);
    std::memcpy(at, text.data(), length);
    at[length] = 0;
    return true;
  }
  return false;
}
}  // namespace zql::engines
