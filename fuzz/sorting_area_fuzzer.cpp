// Fuzz target: the 0xB0-0xB8 controller's decoder of the sorting tool's window layout, on 4 KB-page
// flash where a page the tool writes spans an even block and its partner (fuzz/sorting_area_input.h).
#include "flashsim/firmware_sorting.h"
#include "fuzz/sorting_area_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zql::fuzz::SortingAreaShape shape;
  shape.pageBytes = 8192;
  shape.geometry.pageSize = 4096;
  shape.geometry.pagesPerBlock = 128;
  shape.geometry.blocks = 2048;
  shape.twoPlanes = true;
  shape.scratchName = "sorting-ce";
  shape.boot = zql::flashsim::BootSortingArea;
  return zql::fuzz::RunSortingAreaInput(data, size, shape);
}
