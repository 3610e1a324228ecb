/*
 * Converts the format options record to its 92-byte image and back. One template walks the fields
 * at fixed offsets, and both directions pass it to the record codec, so moving a field here
 * changes reading and writing together. A separate method carries the engine-owned fields from one
 * record into another.
 */
#include "settings/preformat_options.h"

#include "settings/record_codec.h"

namespace zql::settings {

namespace {

// Every field at its offset; bytes 10-11, 42-43, 49 and 55 are never written.
template <typename Record, typename Codec>
void VisitPreFormatFields(Record& s, Codec& c) {
  // Encoding deduces a const Record and reads its fields; decoding deduces a mutable one and fills
  // them by reference.
  c.U32(0, s.ID13);
  c.U32(4, s.ID14);
  c.U8(8, s.ID0Mode);
  c.U8(9, s.highPower);
  c.U32(12, s.BOUNDARY_CLIP);
  c.U32(16, s.TEST);
  c.U32(20, s.TEST_ALLBLOCK);
  c.U32(24, s.ID3);
  c.U8(28, s.ID2);
  c.U8(29, s.sysbootTiming);
  c.U16(30, s.ID1);
  c.U32(32, s.formatStarted);
  c.U16(36, s.clusterOffset);
  c.U8(38, s.ID4);
  c.U8(39, s.ID5);
  c.U16(40, s.ID12);
  c.U32(44, s.ID9);
  c.U8(48, s.ID8);
  c.U16(50, s.ID7);
  c.U8(52, s.ID10);
  c.U8(53, s.ID11);
  c.U8(54, s.ID6);
  c.U32(56, s.FAT32);
  c.U32(60, s.ID15);
  c.U32(64, s.ID16);
  c.U32(68, s.ID17);
  c.U32(72, s.ID18);
  // The one signed field: -1 is stored as four 0xFF bytes and read back as -1.
  c.I32(76, s.ID19);
  c.U32(80, s.ID20);
  c.U8(84, s.ID21);
  c.U8(85, s.ID22);
  c.U8(86, s.ID23);
  c.U8(87, s.ID24);
  c.U8(88, s.flagsA);
  c.U8(89, s.ID26);
  c.U8(90, s.flagsB);
  c.U8(91, s.ID32);
}

}  // namespace

// The encoder zeroes the buffer first, so the gap bytes are always 0 in the image.
std::array<uint8_t, kPreFormatOptionsSize> PreFormatOptions::Encode() const {
  return codec::EncodeRecord<kPreFormatOptionsSize>(*this, [](auto& s, auto& c) { VisitPreFormatFields(s, c); });
}

PreFormatOptions PreFormatOptions::Decode(std::span<const uint8_t, kPreFormatOptionsSize> image) {
  return codec::DecodeRecord<PreFormatOptions>(image, [](auto& s, auto& c) { VisitPreFormatFields(s, c); });
}

void PreFormatOptions::StoreEngineFields(const PreFormatOptions& engineCopy) {
  sysbootTiming = engineCopy.sysbootTiming;
  formatStarted = engineCopy.formatStarted;
  clusterOffset = engineCopy.clusterOffset;
}

}  // namespace zql::settings
