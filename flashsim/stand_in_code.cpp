/*
 * Builds and reads images whose first 64 bytes are a tag of three zero-padded text fields: magic,
 * program and code name. MakeStandInImage lays the fields over a zeroed tag area and
 * MakeStandInCodeFile repeats that image piece by piece. ReadStandInTag takes the same offsets
 * apart again and yields a tag only if every field is well formed and the program is known.
 */
#include "flashsim/stand_in_code.h"

#include <algorithm>

namespace zql::flashsim {
namespace {

constexpr size_t kMagicOffset = 0, kMagicField = 32;
constexpr size_t kProgramOffset = 32, kProgramField = 16;
constexpr size_t kCodeNameOffset = 48, kCodeNameField = 16;
constexpr std::string_view kProgramMp = "MP";
constexpr std::string_view kProgramSorting = "SORTING";

// Cuts the text to field - 1 bytes, so a 16-byte field holds at most 15 characters. The closing
// zero is not written here: it is there because the caller zeroed the image.
void PutField(std::vector<uint8_t>& image, size_t offset, size_t field, std::string_view text) {
  std::copy_n(text.begin(), std::min(text.size(), field - 1), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A zero-padded printable text filling at most field - 1 bytes.
std::optional<std::string> GetField(std::span<const uint8_t> image, size_t offset, size_t field) {
  const auto bytes = image.subspan(offset, field);
  const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  if (end == bytes.end()) return std::nullopt;
  // A byte other than zero after the first zero spoils the whole field, not just its tail.
  if (!std::all_of(end, bytes.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
  if (!std::all_of(bytes.begin(), end, [](uint8_t b) { return b >= 0x20 && b < 0x7F; })) return std::nullopt;
  return std::string(bytes.begin(), end);
}

}  // namespace

std::vector<uint8_t> MakeStandInImage(const StandInTag& tag, size_t bytes) {
  std::vector<uint8_t> image(std::max(bytes, kStandInTagBytes), 0);
  // The filler starts after the tag and follows the position modulo 256: byte 64 is 448 + 90 =
  // 538, stored as 0x1A.
  for (size_t i = kStandInTagBytes; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 0x5A);
  PutField(image, kMagicOffset, kMagicField, kStandInMagic);
  PutField(image, kProgramOffset, kProgramField,
           tag.program == StandInProgram::Sorting ? kProgramSorting : kProgramMp);
  PutField(image, kCodeNameOffset, kCodeNameField, tag.codeName);
  return image;
}

std::vector<uint8_t> MakeStandInCodeFile(const StandInTag& tag, size_t pieces, size_t pieceBytes) {
  std::vector<uint8_t> file;
  const std::vector<uint8_t> piece = MakeStandInImage(tag, pieceBytes);
  for (size_t i = 0; i < pieces; ++i) file.insert(file.end(), piece.begin(), piece.end());
  return file;
}

std::optional<StandInTag> ReadStandInTag(std::span<const uint8_t> image) {
  if (image.size() < kStandInTagBytes) return std::nullopt;
  const auto magic = GetField(image, kMagicOffset, kMagicField);
  const auto program = GetField(image, kProgramOffset, kProgramField);
  const auto codeName = GetField(image, kCodeNameOffset, kCodeNameField);
  if (!magic || *magic != kStandInMagic || !program || !codeName) return std::nullopt;
  StandInTag tag;
  if (*program == kProgramMp) {
    // An MP tag must name its code; a sorting tag may leave the name empty.
    tag.program = StandInProgram::MpCode;
    if (codeName->empty()) return std::nullopt;
  } else if (*program == kProgramSorting) {
    tag.program = StandInProgram::Sorting;
  } else {
    return std::nullopt;
  }
  tag.codeName = *codeName;
  return tag;
}

}  // namespace zql::flashsim
