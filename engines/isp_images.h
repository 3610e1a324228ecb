// The controller code that chip codes 0xA1-0xA7 run from the flash: one 32 KB image per controller
// step, the patch that some steps take for Intel and Micron flash, and the code files a setting
// may name instead.
//
// The images built into this program are STAND-INS: blocks of the right size that say what they
// are, so that the install, its read-back and the emulated controller can be exercised. A real
// controller cannot run them; production needs the maker's images, given as [ISP] CODE files.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zql::engines::isp {

inline constexpr size_t kImageBytes = 32768;
inline constexpr size_t kPageBytes = 2048;
inline constexpr size_t kCodePages = kImageBytes / kPageBytes;
inline constexpr size_t kSmallPatchBytes = 16;
inline constexpr size_t kLargePatchBytes = 144;
inline constexpr size_t kSmallPatchOffset = 0x5000;
inline constexpr size_t kId32Fields = 3;
inline constexpr uint16_t kPageTag = 0x75;
using Image = std::array<uint8_t, kImageBytes>;

// The image a controller step runs.
struct ImageFamily {
  uint8_t firstChip;
  uint8_t lastChip;
  std::string_view name;        // "A1", "A2", "A4", "A6"
  std::string_view header;      // the header text of the image as built
  std::string_view patchedHeader;  // with the Intel/Micron patch; empty: the step has no patch
  size_t largePatchOffset;
  std::array<size_t, kId32Fields> id32Offsets;
};
// nullptr for a chip code that runs no code of its own.
const ImageFamily* FamilyOf(uint8_t chipCode);

// The built-in (stand-in) image and the two patch blocks of a step.
Image BuiltInImage(const ImageFamily& family);
std::array<uint8_t, kSmallPatchBytes> SmallPatch(const ImageFamily& family);
std::array<uint8_t, kLargePatchBytes> LargePatch(const ImageFamily& family);

// The three one-byte fields ID32 supplies: ID32 & 3, (ID32 >> 4) & 7, (ID32 >> 2) & 3.
std::array<uint8_t, kId32Fields> Id32Fields(uint8_t id32);
// The patch blocks and the ID32 fields written into `image` (a step with a patch only).
void ApplyIntelMicronPatch(Image& image, const ImageFamily& family, uint8_t id32);

// A code file: exactly 32,768 bytes are the image; a file of 65,536 bytes or more supplies its
// bytes 32,768-65,535. Any other size is refused, and so is a file that cannot be read whole.
enum class FileResult { Loaded, CannotOpen, WrongSize };
FileResult ReadCodeFile(const std::filesystem::path& path, Image& image, uintmax_t* size = nullptr);

}  // namespace zql::engines::isp
