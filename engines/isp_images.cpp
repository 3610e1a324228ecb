/*
 * Finds the controller family of a chip code and supplies its image, either generated here or read
 * from a code file. A generated image is repeatable filler with readable text at its start, so one
 * family yields the same bytes on each call. The Intel and Micron patch is a separate step that
 * writes into an image the caller already holds. No state is kept between calls.
 */
#include "engines/isp_images.h"

#include <fstream>
#include <system_error>

namespace zql::engines::isp {
namespace {

constexpr ImageFamily kFamilies[] = {
    {0xA1, 0xA1, "A1", "Teverin, USB Product-7320(0xA1), Ver A1.00", "", 0, {0, 0, 0}},
    {0xA2, 0xA3, "A2", "Teverin, USB Product-7320(0xA2), Ver A2.00", "Teverin, USB Product-7320(0xA2), Ver A2.01",
     0x57F0, {22542, 22581, 22620}},
    {0xA4, 0xA5, "A4", "Teverin, USB Product-7320(0xA4), Ver A4.00", "Teverin, USB Product-7320(0xA4), Ver A4.01",
     0x57F0, {22546, 22585, 22624}},
    {0xA6, 0xA7, "A6", "Teverin, USB Product-7320(0xA6), Ver A6.00", "Teverin, USB Product-7320(0xA6), Ver A6.01",
     0x5CA0, {23743, 23782, 23821}},
};

constexpr std::string_view kStandInMark = "STAND-IN CONTROLLER CODE ";
constexpr std::string_view kStandInNote = " - made by this build for tests; production needs the maker's image";

// Filler that differs from step to step and from block to block, so that a read-back that mixes
// up pages or images shows.
template <size_t N>
void Fill(std::array<uint8_t, N>& bytes, const ImageFamily& family, uint32_t salt) {
  // Chip code and salt both enter the seed. The callers pass 1 for the image, 2 for the small
  // patch and 3 for the large one, so no two of them start alike.
  uint32_t x = 0x9E3779B9u ^ (static_cast<uint32_t>(family.firstChip) << 8) ^ salt;
  for (uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
}

template <size_t N>
void Mark(std::array<uint8_t, N>& bytes, const ImageFamily& family) {
  std::string text(kStandInMark);
  text.append(family.name);
  if (N > kSmallPatchBytes) text.append(kStandInNote);
  for (size_t i = 0; i < text.size() && i < N; ++i) bytes[i] = static_cast<uint8_t>(text[i]);
}

}  // namespace

const ImageFamily* FamilyOf(uint8_t chipCode) {
  for (const ImageFamily& f : kFamilies) {
    if (chipCode >= f.firstChip && chipCode <= f.lastChip) return &f;
  }
  return nullptr;
}

Image BuiltInImage(const ImageFamily& family) {
  Image image;
  Fill(image, family, 1);
  Mark(image, family);
  return image;
}

std::array<uint8_t, kSmallPatchBytes> SmallPatch(const ImageFamily& family) {
  std::array<uint8_t, kSmallPatchBytes> patch;
  // The block stays unmarked: the mark alone is 25 characters and only 16 bytes are available.
  Fill(patch, family, 2);
  return patch;
}

std::array<uint8_t, kLargePatchBytes> LargePatch(const ImageFamily& family) {
  std::array<uint8_t, kLargePatchBytes> patch;
  Fill(patch, family, 3);
  Mark(patch, family);
  return patch;
}

std::array<uint8_t, kId32Fields> Id32Fields(uint8_t id32) {
  // For example, 0x5E gives {2, 5, 3}.
  return {static_cast<uint8_t>(id32 & 3), static_cast<uint8_t>((id32 >> 4) & 7), static_cast<uint8_t>((id32 >> 2) & 3)};
}

void ApplyIntelMicronPatch(Image& image, const ImageFamily& family, uint8_t id32) {
  // A family without a patch has zero offsets, so going on would overwrite the start of the image.
  if (family.patchedHeader.empty()) return;
  const auto small = SmallPatch(family);
  const auto large = LargePatch(family);
  std::copy(small.begin(), small.end(), image.begin() + static_cast<std::ptrdiff_t>(kSmallPatchOffset));
  std::copy(large.begin(), large.end(), image.begin() + static_cast<std::ptrdiff_t>(family.largePatchOffset));
  // The fields go in last because their offsets lie inside the large patch: for A2 it covers
  // 22512-22655 and the fields are at 22542, 22581 and 22620. Written earlier, they would be lost
  // under the filler.
  const auto fields = Id32Fields(id32);
  for (size_t i = 0; i < kId32Fields; ++i) image[family.id32Offsets[i]] = fields[i];
}

FileResult ReadCodeFile(const std::filesystem::path& path, Image& image, uintmax_t* size) {
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(path, ec);
  if (size) *size = ec ? 0 : bytes;
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) return FileResult::CannotOpen;
  // Only a whole image or the second half of a double one: anything else is no image of ours.
  if (bytes != kImageBytes && bytes < 2 * kImageBytes) return FileResult::WrongSize;
  // Reading into a local image leaves the caller's image untouched when the read fails.
  Image read;
  if (bytes != kImageBytes) in.seekg(static_cast<std::streamoff>(kImageBytes));
  if (!in.read(reinterpret_cast<char*>(read.data()), static_cast<std::streamsize>(read.size()))) {
    return FileResult::CannotOpen;
  }
  image = read;
  return FileResult::Loaded;
}

}  // namespace zql::engines::isp
