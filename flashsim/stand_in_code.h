// The RAM code a station's disks will run. The code files that come with this source tree and
// with a station written by zql_make_station are stand-ins: the emulated controller cannot run a
// maker's image, so a stand-in names in a tag the program it plays and the controller code
// (layout) it belongs to, and the controller acts out that program. ZQL_MP's 0xB download is the
// one untagged image the controller knows (any 4,096 bytes), as before the tags existed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zql::flashsim {

enum class StandInProgram {
  MpCode,   // a sorting-tool engine class's MP code (page program, read, scan)
  Sorting,  // the sorting tool's on-card flash test
};

struct StandInTag {
  StandInProgram program = StandInProgram::MpCode;
  // The controller-code name as the sorting tool's [ISP_CODE] keys spell it ("D2", "K4CM", ...);
  // the firmware chooses its system-area layout by it. Empty for the sorting program.
  std::string codeName;
};

// Tag layout: bytes 0-31 the magic text, zero padded; 32-47 the program ("MP" or "SORTING");
// 48-63 the code name; both zero padded. The rest of the image is filler.
inline constexpr std::string_view kStandInMagic = "ZQL STAND-IN RAM CODE";
inline constexpr size_t kStandInTagBytes = 64;

// An image of `bytes` bytes (at least the tag) carrying the tag.
std::vector<uint8_t> MakeStandInImage(const StandInTag& tag, size_t bytes);
// A controller-code file of `pieces` pieces of `pieceBytes`, each beginning with the tag: the
// first piece is the RAM code a tool downloads, the others the code pages it writes into its system
// block, where the firmware reads the tag again to choose its layout.
std::vector<uint8_t> MakeStandInCodeFile(const StandInTag& tag, size_t pieces, size_t pieceBytes);
// The tag an image carries, or nothing for an untagged or damaged one (unknown program, name
// not zero padded, not printable).
std::optional<StandInTag> ReadStandInTag(std::span<const uint8_t> image);

}  // namespace zql::flashsim
