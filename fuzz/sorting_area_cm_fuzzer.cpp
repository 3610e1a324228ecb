// Fuzz target: the 0xB0-0xB8 controller's decoder of the sorting tool's CM window layout (parity
// windows of single blocks) on 8 KB-page flash (fuzz/sorting_area_input.h).
#include "flashsim/firmware_sorting.h"
#include "fuzz/sorting_area_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zql::fuzz::SortingAreaShape shape;
  shape.pageBytes = 8192;
  shape.geometry.pageSize = 8192;
  shape.geometry.pagesPerBlock = 128;
  shape.geometry.blocks = 1024;
  shape.twoPlanes = false;
  shape.scratchName = "sorting-cm-ce";
  shape.boot = zql::flashsim::BootCmArea;
  return zql::fuzz::RunSortingAreaInput(data, size, shape);
}
