// The values that tell the builds of the older device library apart. Each program carries one
// profile; everything the library sizes or times by build comes from here.
#pragma once
#include <cstdint>

#include "ZqlHlpDr/helper_core.h"

namespace zql::zqllib {

struct LibraryProfile {
  uint8_t slots = 16;                          // devices the table records
  hlpdr::HelperVersion helper = hlpdr::HelperVersion::V103;  // the driver the program carries
  uint16_t commandTimeoutSeconds = 5;          // every command builder
  uint16_t scanTimeoutSeconds = 2;             // the scan's own INQUIRY and tag commands
  uint16_t tagClearTimeoutSeconds = 5;         // the tags cleared after the scan
  uint32_t queryRemoveFlags = 0x0F;            // the volume-removal query's broadcast flags
};

// The password tool's build.
constexpr LibraryProfile kPasswordToolProfile{};

// The profile the library runs with: the password tool's unless a program chose another before
// its first open.
const LibraryProfile& Profile();
void SetProfile(const LibraryProfile& profile);

}  // namespace zql::zqllib
