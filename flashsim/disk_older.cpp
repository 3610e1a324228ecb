// The older controllers' flash commands: banks (one per CE, FB selects one) reached a 528-byte
// sector at a time, addresses as sector numbers within the selected bank, low byte first.
#include <algorithm>
#include <vector>

#include "flashsim/disk.h"
#include "flashsim/disk_request.h"
#include "flashsim/firmware_older.h"
#include "platform/bytes.h"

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
constexpr uint8_t kOlderSecureFromChip = 0x22;
constexpr size_t kOlderSecurePageField = 359;   // u32 in page 0; 0 for none
constexpr size_t kOlderSecureAnswerSize = 4;
constexpr uint32_t kOlderNoSecurePage = 0xFFFFFFFF;

}  // namespace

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
  if (r.direction != DataDirection::In) return WriteStatusByte(r);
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
