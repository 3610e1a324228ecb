// The older controllers' flash commands: banks (one per CE, FB selects one) reached a 528-byte
// sector at a time, addresses as sector numbers within the selected bank, low byte first.
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "flashsim/disk.h"
#include "flashsim/file_io.h"
#include "flashsim/disk_request.h"
#include "flashsim/firmware_older.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

// command block fields (the address fields are read at their full 24 bits; the bytes the tools
// fill with 0x01, 0x00 or 0xFF around them are not read)
constexpr size_t kOlderBankField = 1;            // FB
constexpr size_t kOlderAddressField = 2;         // E8, F1, F2, F3, FA
constexpr size_t kOlderCountField = 5;           // F3, FA
constexpr size_t kOlderWriteCountField = 1;      // F6, F8
constexpr size_t kOlderWriteAddressField = 7;    // E9, F6, F8
constexpr size_t kOlderSpareDataSize = kSpareBytesPerSector;  // FF 16
// FF 1D of firmware type 0x24: nine bytes in, as the tool expects them
constexpr uint8_t kOlderType24 = 0x24;
constexpr uint8_t kOlderType24Answer[] = {0x08, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07};
constexpr size_t kOlderAccessModeSize = 1;       // FF 1F of type 0x24: one byte out
// F1: the mark a block gets in the spare of its first sector, where the maker puts its own
constexpr size_t kOlderBadMarkBytes = 6;
constexpr uint8_t kOlderBadMark = 0x00;
// C1: the fill byte, and the address of a sector of the block, u32 little-endian
constexpr size_t kOlderFillPatternField = 1;
constexpr size_t kOlderFillAddressField = 7;
// FF 17 (from chip code 0x22 on): the secure page's address, kept in the card information's page 0
constexpr uint8_t kOlderSecureFromChip = 0x16;
constexpr size_t kOlderSecurePageField = 359;   // u32 in page 0; 0 for none
constexpr size_t kOlderSecureAnswerSize = 4;
constexpr uint32_t kOlderNoSecurePage = 0xFFFFFFFF;

// The password (firmware types 5 and up; the type is the chip code): the CIS page's marker and
// the password page after it, or from type 22 the secure page the CIS page names.
constexpr uint8_t kOlderPasswordFromChip = 5;
constexpr std::string_view kUsbcText = "USBC";
constexpr size_t kOlderStatusValueField = 2;      // FE, FF 04
constexpr uint8_t kOlderLockBit10UpToChip = 20;
constexpr uint8_t kOlderPasswordSetBit = 0x04;
constexpr uint8_t kOlderLockedLow = 0x10;
constexpr uint8_t kOlderLockedHigh = 0x40;
constexpr uint8_t kOlderBusyBit = 0x02;
constexpr uint64_t kOlderBusyMs = 400;
constexpr size_t kOlderPasswordBytes = 20;
constexpr size_t kOlderCisLunFlags = 310;         // LUN 0, LUN 1 at 311
constexpr size_t kOlderCisPasswordMark = 312;     // "USBC" while a password is set
constexpr size_t kOlderCisSecureArea = 304;       // u32: sectors, bit 31 the LUN they belong to
constexpr uint32_t kOlderAreaLunBit = 0x80000000u;
constexpr uint8_t kOlderCustomerCodeFromChip = 0x22;
constexpr size_t kOlderCisCustomerCode = 351;     // u32, shown in INQUIRY 41-44
constexpr uint32_t kOlderPasswordPage = 2;        // after the CIS page
constexpr size_t kOlderSecureFlags = 4;           // in the secure page: LUN 0, LUN 1 at 5
constexpr size_t kOlderSecureFirst = 20;
constexpr size_t kOlderSecureSecond = 40;
constexpr uint8_t kOlderProtectedLun = 0x01;
constexpr size_t kOlderRecheckField = 2;          // FF 05
constexpr size_t kOlderModeField = 3;
constexpr size_t kOlderStatusWordSize = 2;
constexpr size_t kOlderSecureRecordSize = 4;      // FF 03 of type 5
constexpr uint8_t kOlderRecordFeature = 0x10;

// The vendor page (the sector after the CIS page): each LUN's inquiry block behind its marker;
// byte 1 of a block is the removable-medium byte.
constexpr uint32_t kOlderVendorPage = 1;
constexpr size_t kOlderInquiryMark[2] = {0, 108};
constexpr size_t kOlderInquiryRemovable[2] = {5, 113};
constexpr uint8_t kOlderRemovableBit = 0x80;
constexpr uint8_t kOlderSplitFromChip = 5;        // firmware 5: one LUN, its view moves with the lock
constexpr uint8_t kOlderTwoLunFromChip = 6;       // from 6: two LUNs split at the secure area
constexpr uint64_t kOlderLbaSpan = uint64_t{1} << 32;  // READ(10) and WRITE(10) LBAs wrap here

bool OlderFieldEmpty(const std::array<uint8_t, kOlderPasswordBytes>& field) {
  return std::all_of(field.begin(), field.end(), [](uint8_t b) { return b == 0x00; }) ||
         std::all_of(field.begin(), field.end(), [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

// What the flash says of the password. At power-up a disk with a password comes up locked, its
// tries all left; C4 takes the new fields but leaves the lock as it is.
void Disk::LoadOlderPassword(bool powerUp) {
  if (config_.kind != UnitKind::Disk) return;
  LoadOlderRemovable();
  if (config_.chip < kOlderPasswordFromChip) return;
  ControllerState::OlderPassword pw;
  pw.triesLeft = static_cast<uint8_t>(config_.passwordTries);
  const NandGeometry& g = config_.geometry;
  NandChip& bank0 = Chip(0);
  const auto block = FindOlderCisBlock(bank0, g, nullptr);
  std::vector<uint8_t> page0(kOlderSectorBytes), page(kOlderSectorBytes);
  const uint64_t bankSectors = uint64_t{g.blocks} * g.SectorsPerBlock();
  if (block && ReadOlderSector(bank0, g, uint64_t{*block} * g.SectorsPerBlock(), page0)) {
    pw.secureArea = GetLe32(&page0[kOlderCisSecureArea]);
    if (config_.chip >= kOlderCustomerCodeFromChip) pw.customerCode = GetLe32(&page0[kOlderCisCustomerCode]);
    if (config_.chip >= kOlderSecureFromChip) {
      const uint32_t s = GetLe32(&page0[kOlderSecurePageField]);
      if (s != 0 && s != kOlderNoSecurePage && uint64_t{s} < bankSectors && ReadOlderSector(bank0, g, s, page) &&
          std::equal(kUsbcText.begin(), kUsbcText.end(), page.begin())) {
        pw.lunFlags = {page[kOlderSecureFlags], page[kOlderSecureFlags + 1]};
        std::copy_n(page.begin() + kOlderSecureFirst, kOlderPasswordBytes, pw.first.begin());
        std::copy_n(page.begin() + kOlderSecureSecond, kOlderPasswordBytes, pw.second.begin());
        pw.set = ((pw.lunFlags[0] | pw.lunFlags[1]) & kOlderProtectedLun) != 0 && !OlderFieldEmpty(pw.first);
      }
    } else {
      pw.lunFlags = {page0[kOlderCisLunFlags], page0[kOlderCisLunFlags + 1]};
      const uint64_t at = uint64_t{*block} * g.SectorsPerBlock() + kOlderPasswordPage;
      if (std::equal(kUsbcText.begin(), kUsbcText.end(), page0.begin() + kOlderCisPasswordMark) &&
          ReadOlderSector(bank0, g, at, page)) {
        std::copy_n(page.begin(), kOlderPasswordBytes, pw.first.begin());
        std::copy_n(page.begin() + kOlderPasswordBytes, kOlderPasswordBytes, pw.second.begin());
        pw.set = !OlderFieldEmpty(pw.first);
      }
    }
  }
  if (!powerUp) {
    pw.triesUsed = state_.olderPassword.triesUsed;
    pw.triesLeft = state_.olderPassword.triesLeft;
  }
  state_.olderPassword = pw;
  const uint8_t locked = config_.chip <= kOlderLockBit10UpToChip ? kOlderLockedLow : kOlderLockedHigh;
  if (!pw.set) {
    state_.status &= static_cast<uint8_t>(~(kOlderLockedLow | kOlderLockedHigh));
  } else if (powerUp) {
    state_.status |= static_cast<uint8_t>(kOlderPasswordSetBit | locked);
  }
  SaveStatus();
}

// A LUN shows a fixed disk only when the vendor page holds its inquiry block with the removable
// byte clear; without the block the controller's default (removable) stands.
void Disk::LoadOlderRemovable() {
  state_.olderFixed = {};
  const NandGeometry& g = config_.geometry;
  NandChip& bank0 = Chip(0);
  const auto block = FindOlderCisBlock(bank0, g, nullptr);
  std::vector<uint8_t> page(kOlderSectorBytes);
  if (!block || !ReadOlderSector(bank0, g, uint64_t{*block} * g.SectorsPerBlock() + kOlderVendorPage, page)) return;
  for (size_t lun = 0; lun < state_.olderFixed.size(); ++lun) {
    const auto mark = page.begin() + static_cast<std::ptrdiff_t>(kOlderInquiryMark[lun]);
    state_.olderFixed[lun] = std::equal(kUsbcText.begin(), kUsbcText.end(), mark) &&
                             (page[kOlderInquiryRemovable[lun]] & kOlderRemovableBit) == 0;
  }
}

bool Disk::ShowsFixed(uint8_t lun) const {
  std::lock_guard lock(mu_);
  return OlderGeneration() && lun < state_.olderFixed.size() && state_.olderFixed[lun];
}

// The views. Firmware 5 has one LUN split at the secure area's S sectors: locked it shows the
// area (physical 0 .. S-1), unlocked the rest from physical S, with the area's last sectors just
// below LBA 0. From firmware 6 a disk with two LUNs gives the area to the LUN its bit 31 names,
// LUN 0 first. The older test tool records its reserve in the same field, on one-LUN disks of
// firmware 18 and up: those keep one LUN over every sector, so its disks stay as it made them.
Disk::LunWindow Disk::OlderWindow(uint8_t lun) const {
  const uint64_t capacity = presented_.capacity;
  LunWindow whole{0, lun == 0 || config_.secondLun ? capacity : 0, 0};
  if (!OlderGeneration() || config_.chip < kOlderSplitFromChip || config_.kind != UnitKind::Disk) return whole;
  const uint32_t area = state_.olderPassword.secureArea;
  const uint64_t s = area & ~kOlderAreaLunBit;
  if (s == 0 || s >= capacity) return whole;
  if (config_.chip < kOlderTwoLunFromChip) {
    if (lun != 0) return whole;
    if (state_.status & (kOlderLockedLow | kOlderLockedHigh)) return {0, s, 0};
    return {s, capacity - s, s};
  }
  if (!config_.secondLun || lun > 1) return whole;
  const uint64_t first = (area & kOlderAreaLunBit) ? capacity - s : s;  // LUN 0's sectors
  return lun == 0 ? LunWindow{0, first, 0} : LunWindow{first, capacity - first, 0};
}

std::optional<uint64_t> Disk::WindowLba(uint8_t lun, uint64_t lba, uint64_t count) const {
  const LunWindow w = OlderWindow(lun);
  if (lba + count <= w.size) return w.base + lba;
  if (w.below != 0 && lba >= kOlderLbaSpan - w.below && lba + count <= kOlderLbaSpan) {
    return w.base - (kOlderLbaSpan - lba);
  }
  return std::nullopt;
}

void Disk::OlderViewChanged(const std::array<LunWindow, 2>& before, const std::array<bool, 2>& closedBefore) {
  if (OlderWindows() != before || OlderClosed() != closedBefore) unitAttention_ = true;
}

// What outside tools read: each LUN's window through the controller's READ path, sparse.
bool Disk::ExportOlderLuns(std::string* error) {
  if (!firmware_) return true;
  for (uint8_t lun = 0; lun < (config_.secondLun ? 2 : 1); ++lun) {
    if (OlderLunClosed(lun)) continue;
    const LunWindow w = OlderWindow(lun);
    const std::filesystem::path image = FindNoCase(folder_, FormatText("lun%u.img", {lun}));
    const std::filesystem::path temporary = image.string() + ".export";
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    {
      std::ofstream(temporary, std::ios::binary | std::ios::trunc);
    }
    std::filesystem::resize_file(temporary, w.size * kSectorSize, ec);
    int fd = ec ? -1 : ::open(temporary.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      if (error) *error = FormatText("%s: cannot make the image", {image.string()});
      return false;
    }
    constexpr uint32_t kChunk = 256;
    std::vector<uint8_t> buffer(size_t{kChunk} * kSectorSize);
    uint64_t cost = 0;
    bool ok = true;
    for (uint64_t lba = 0; ok && lba < w.size; lba += kChunk) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, w.size - lba));
      if (firmware_->Unwritten(w.base + lba, n)) continue;
      const auto bytes = std::span<uint8_t>(buffer).first(size_t{n} * kSectorSize);
      // an unreadable sector exports what the cells hold, as a host's copy tool would be left with
      firmware_->Read(w.base + lba, n, bytes, cost);
      if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) continue;
      ok = PwriteAll(fd, bytes.data(), bytes.size(), lba * kSectorSize);
    }
    ok = ::close(fd) == 0 && ok;
    if (ok) std::filesystem::rename(temporary, image, ec);
    if (!ok || ec) {
      std::filesystem::remove(temporary, ec);
      if (error) *error = FormatText("%s: cannot write the image", {image.string()});
      return false;
    }
  }
  return true;
}

bool Disk::ExportLunImages(std::string* error) {
  {
    std::lock_guard lock(mu_);
    if (OlderGeneration()) return ExportOlderLuns(error);
  }
  return ExportLunImage(LunImage(), error);
}

// The protected LUN of a locked disk whose secure configuration names an area.
// Firmware 5 closes nothing: its one LUN moves its window instead (OlderWindow).
bool Disk::OlderLunClosed(uint8_t lun) const {
  if (config_.chip < kOlderTwoLunFromChip) return false;
  const auto& pw = state_.olderPassword;
  if (!pw.set || lun > 1 || (pw.secureArea & ~kOlderAreaLunBit) == 0) return false;
  if ((state_.status & (kOlderLockedLow | kOlderLockedHigh)) == 0) return false;
  return (pw.lunFlags[lun] & kOlderProtectedLun) != 0;
}

// On a disk with a password FE and FF 04 set the locked bit but never clear it: only FF 05 opens
// the disk. Without one the register takes what is written.
Sense Disk::OlderWriteStatus(Request& r) {
  const auto windows = OlderWindows();
  const auto closed = OlderClosed();
  const uint8_t lockBits = kOlderLockedLow | kOlderLockedHigh;
  const uint8_t held = state_.olderPassword.set ? static_cast<uint8_t>(state_.status & lockBits) : uint8_t{0};
  state_.status = static_cast<uint8_t>(r.Byte(kOlderStatusValueField) | held);
  if (state_.status & kOlderBusyBit) state_.olderBusySinceMs = platform::GetClock().TickMs();
  LatchSwitch();
  OlderViewChanged(windows, closed);
  return SaveStatus() ? sense::kNone : sense::kWriteFault;
}

void Disk::OlderBusyElapsed() {
  if ((state_.status & kOlderBusyBit) == 0) return;
  if (platform::GetClock().TickMs() - state_.olderBusySinceMs < kOlderBusyMs) return;
  state_.status &= static_cast<uint8_t>(~kOlderBusyBit);
  SaveStatus();
}

// FF 01 02: the status register, then its lock marks (0x10 or 0x40 while locked).
Sense Disk::OlderStatusWord(Request& r) {
  OlderBusyElapsed();
  uint8_t d[kOlderStatusWordSize] = {state_.status, 0};
  d[1] = state_.status & (kOlderLockedLow | kOlderLockedHigh);
  r.Reply(d);
  return sense::kNone;
}

// FF 05: the 20 bytes as sent against the first (mode 0) or second (mode 1) stored field.
Sense Disk::OlderSendPassword(Request& r) {
  auto out = r.Out();
  if (out.size() < kOlderPasswordBytes) return sense::kInvalidField;
  auto& pw = state_.olderPassword;
  const auto& field = r.Byte(kOlderModeField) == 0 ? pw.first : pw.second;
  if (!pw.set || OlderFieldEmpty(field)) return sense::kInvalidField;
  if (pw.triesLeft == 0) return sense::kNoTriesLeft;
  if (!std::equal(field.begin(), field.end(), out.begin())) {
    ++pw.triesUsed;
    --pw.triesLeft;
    return pw.triesLeft == 0 ? sense::kNoTriesLeft : sense::kWrongPassword;
  }
  pw.triesUsed = 0;
  pw.triesLeft = static_cast<uint8_t>(config_.passwordTries);
  state_.status &= static_cast<uint8_t>(~(kOlderLockedLow | kOlderLockedHigh));
  // The view opens at once; the host that asks for the re-check is told of the change, the others
  // read on as the libraries of this family do right after an unlock.
  if (r.Byte(kOlderRecheckField) == 1) unitAttention_ = true;
  return SaveStatus() ? sense::kNone : sense::kWriteFault;
}

Sense Disk::OlderRetryCounter(Request& r) {
  const auto& pw = state_.olderPassword;
  const uint8_t counter = static_cast<uint8_t>((pw.triesUsed << 4) | (pw.triesLeft & 0x0F));
  r.Reply(std::span<const uint8_t>(&counter, 1));
  return sense::kNone;
}

Sense Disk::OlderLunFlags(Request& r) {
  r.Reply(state_.olderPassword.lunFlags);
  return sense::kNone;
}

Sense Disk::OlderSecureArea(Request& r) {
  uint8_t d[4];
  PutLe32(d, state_.olderPassword.secureArea);
  r.Reply(d);
  return sense::kNone;
}

// FF 03 of type 5: the status register, then each LUN's flags; byte 1 carries the password
// feature while the CIS names a secure area.
Sense Disk::OlderSecureStatus(Request& r) {
  OlderBusyElapsed();
  const auto& pw = state_.olderPassword;
  uint8_t d[kOlderSecureRecordSize] = {state_.status, pw.lunFlags[0], pw.lunFlags[1], 0};
  if ((pw.secureArea & ~kOlderAreaLunBit) != 0) d[1] |= kOlderRecordFeature;
  r.Reply(d);
  return sense::kNone;
}

bool Disk::OlderGeneration() const {
  return std::any_of(generation_->commands.begin(), generation_->commands.end(),
                     [](const CommandEntry& e) { return e.handler == &Disk::ReadBankCount; });
}

std::optional<uint64_t> Disk::BankSectors(uint32_t address, uint32_t count) const {
  const NandGeometry& g = config_.geometry;
  const uint64_t perBank = uint64_t{g.blocks} * g.SectorsPerBlock();
  if (uint64_t{address} + count > perBank) return std::nullopt;
  return state_.bank * perBank + address;
}

Sense Disk::SelectBank(Request& r) {
  const uint8_t bank = r.Byte(kOlderBankField);
  if (bank >= config_.ces) return sense::kInvalidField;
  state_.bank = bank;
  return sense::kNone;
}

Sense Disk::ReadBankFlashCode(Request& r) {
  const uint8_t device = config_.flashIds[answersAs_[state_.bank]][1];
  r.Reply(std::span<const uint8_t>(&device, 1));
  return sense::kNone;
}

Sense Disk::WritePage528(Request& r) {
  const auto at = BankSectors(r.Le24(kOlderWriteAddressField), 1);
  if (!at) return sense::kOutOfRange;
  return WriteSectors(r, *at, 1, kSpareBytesPerSector);
}

// The maker's bad mark in the spare of the block's first sector; a program that fails leaves the
// block failing all the same.
Sense Disk::MarkBlockBad(Request& r) {
  const NandGeometry& g = config_.geometry;
  const uint32_t address = r.Le24(kOlderAddressField);
  const auto at = BankSectors(address, 1);
  if (!at) return sense::kOutOfRange;
  const FlashLocation loc = Locate(*at - address % g.SectorsPerBlock());
  std::vector<uint8_t> page(g.PageStride(), 0xFF);
  // A part whose mark does not stick: the command is taken, the spare stays as it was.
  if (!config_.badMarkSticks) return sense::kNone;
  std::fill_n(page.begin() + g.pageSize, kOlderBadMarkBytes, kOlderBadMark);
  r.costUs += Times().pageProgramUs;
  return Chip(loc.ce).ProgramPage(loc.page, page) == NandStatus::Ok ? sense::kNone : sense::kWriteFault;
}

// Every sector of the block, data and spare, programmed to the fill byte.
Sense Disk::FillBlock528(Request& r) {
  const NandGeometry& g = config_.geometry;
  const uint32_t address = r.Le32(kOlderFillAddressField);
  const auto at = BankSectors(address, 1);
  if (!at) return sense::kOutOfRange;
  const uint32_t sectors = g.SectorsPerBlock();
  const uint8_t fill = r.Byte(kOlderFillPatternField);
  const std::vector<uint8_t> data(size_t{sectors} * kSectorSize, fill);
  const std::vector<uint8_t> spare(size_t{sectors} * kSpareBytesPerSector, fill);
  return WriteSectorData(r, *at - address % sectors, sectors, data, spare);
}

Sense Disk::EraseBlock528(Request& r) {
  const auto at = BankSectors(r.Le24(kOlderAddressField), 1);
  if (!at) return sense::kOutOfRange;
  const FlashLocation loc = Locate(*at);
  r.costUs += Times().blockEraseUs;
  dataBlocksKnown_ = false;
  return Chip(loc.ce).EraseBlock(loc.page / config_.geometry.pagesPerBlock) == NandStatus::Ok ? sense::kNone
                                                                                             : sense::kEraseFailure;
}

Sense Disk::ReadSpares528(Request& r) {
  const uint32_t count = r.Byte(kOlderCountField);
  const auto at = BankSectors(r.Le24(kOlderAddressField), count);
  if (!at) return sense::kOutOfRange;
  std::vector<uint8_t> data(size_t{count} * kSectorSize);
  std::vector<uint8_t> spare(size_t{count} * kSpareBytesPerSector, 0xFF);
  const Sense s = ReadSectorData(r, *at, count, true, data, spare);
  r.Reply(spare);
  return s;
}

Sense Disk::ReadData528(Request& r) {
  const uint32_t count = r.Byte(kOlderCountField);
  const auto at = BankSectors(r.Le24(kOlderAddressField), count);
  if (!at) return sense::kOutOfRange;
  return ReadSectors(r, *at, count, 0, true);
}

// Every sector takes the spare bytes of the last FF 16 (0xFF before any).
Sense Disk::WriteData528(Request& r) {
  const uint32_t count = r.Byte(kOlderWriteCountField);
  const auto at = BankSectors(r.Le24(kOlderWriteAddressField), count);
  if (!at) return sense::kOutOfRange;
  auto out = r.Out();
  if (out.size() < size_t{count} * kSectorSize) return sense::kInvalidField;
  std::vector<uint8_t> spare(size_t{count} * kSpareBytesPerSector, 0xFF);
  if (state_.spareData.size() == kOlderSpareDataSize) {
    for (uint32_t i = 0; i < count; ++i) {
      std::copy(state_.spareData.begin(), state_.spareData.end(), spare.begin() + size_t{i} * kSpareBytesPerSector);
    }
  }
  return WriteSectorData(r, *at, count, out.first(size_t{count} * kSectorSize), spare);
}

Sense Disk::SetSpareData(Request& r) {
  auto out = r.Out();
  if (out.size() < kOlderSpareDataSize) return sense::kInvalidField;
  state_.spareData.assign(out.begin(), out.begin() + kOlderSpareDataSize);
  return sense::kNone;
}

// Firmware type 0x24 answers the tool's question; the other older types re-initialise as every
// generation does.
Sense Disk::OlderReinitialise(Request& r) {
  if (config_.chip != kOlderType24) return Reinitialise(r);
  r.Reply(kOlderType24Answer);
  return sense::kNone;
}

// The secure page the card information names: 0 when it names none, 0xFFFFFFFF without a card
// information block. Older types do not know the command.
Sense Disk::OlderSecurePage(Request& r) {
  if (config_.chip < kOlderSecureFromChip) return sense::kInvalidOpcode;
  uint32_t reads = 0;
  const auto block = FindOlderCisBlock(Chip(0), config_.geometry, &reads);
  uint32_t page = kOlderNoSecurePage;
  if (block) {
    std::vector<uint8_t> sector(kOlderSectorBytes);
    ++reads;
    if (ReadOlderSector(Chip(0), config_.geometry, uint64_t{*block} * config_.geometry.SectorsPerBlock(), sector)) {
      page = GetLe32(&sector[kOlderSecurePageField]);
    }
  }
  r.costUs += uint64_t{reads} * Times().pageReadUs;
  uint8_t d[kOlderSecureAnswerSize];
  PutLe32(d, page);
  r.Reply(d);
  return sense::kNone;
}

Sense Disk::OlderAccessMode(Request& r) {
  if (config_.chip != kOlderType24) return SetAccessMode(r);
  auto out = r.Out();
  if (out.size() < kOlderAccessModeSize) return sense::kInvalidField;
  state_.accessMode = out[0];
  return sense::kNone;
}

// FF 04 asked for a byte is the busy flag the helper driver's kernel commands wait on: this
// controller has finished each command before it answers the next, so it is never busy. Without
// data it writes the status byte, as the test tool's write-protect check sends it.
Sense Disk::OlderStatusWriteOrBusy(Request& r) {
  if (r.direction != DataDirection::In) return OlderWriteStatus(r);
  constexpr uint8_t kNotBusy = 0;
  r.Reply(std::span<const uint8_t>(&kNotBusy, 1));
  return sense::kNone;
}

// The counter moves with every host read and write, so that a host polling it sees the disk busy.
Sense Disk::ReadActivityCounter(Request& r) {
  r.Reply(std::span<const uint8_t>(&state_.activity, 1));
  return sense::kNone;
}

}  // namespace zql::flashsim
