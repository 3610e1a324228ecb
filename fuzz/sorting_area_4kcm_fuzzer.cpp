// Fuzz target: the 0xB0-0xB8 controller's decoder of the sorting tool's 4K CM layout, written as
// the tool's half-page command writes it (fuzz/sorting_area_input.h).
#include "flashsim/firmware_sorting.h"
#include "fuzz/sorting_area_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zql::fuzz::SortingAreaShape shape;
  shape.pageBytes = 4096;
  shape.geometry.pageSize = 4096;
  shape.geometry.pagesPerBlock = 128;
  shape.geometry.blocks = 2048;
  shape.twoPlanes = false;
  shape.scratchName = "sorting-cm-ce";
  shape.boot = zql::flashsim::BootFourKCmArea;
  return zql::fuzz::RunSortingAreaInput(data, size, shape);
}
