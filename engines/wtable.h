// What every W.Table of the controller families holds: entries a table maps.
#pragma once
#include <cstdint>

namespace zql::engines {

inline constexpr uint32_t kWTableEntries = 512;

}  // namespace zql::engines
