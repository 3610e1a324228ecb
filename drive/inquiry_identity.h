// The INQUIRY texts by which the controller family is recognised: one place for the tags and
// the vendor text that both the disk table and the chip-code reading compare against.
#pragma once
#include <string_view>

namespace zql::drive {

// The family's own tag (bytes 36-40), reported by the controllers the engines were written for.
inline constexpr std::string_view kFamilyTag = "VKDSK";
// The later controller's tag (bytes 36-40); it also reports itself as the older 0x72.
inline constexpr std::string_view kLaterControllerTag = "VTDSK";
// The vendor text (bytes 8-15) of the family's own disks.
inline constexpr std::string_view kFamilyVendor = "BELTRANO";

}  // namespace zql::drive
