# scripts/test builds in batches (CMAKE_UNITY_BUILD, 8 sources of a target to a batch), each batch
# one translation unit: a name a source keeps to itself (in an anonymous namespace, or a constant
# or helper at namespace scope) is seen by every later source of its batch, and a second source
# that defines the same name stops the build with "redefinition of", "conflicting declaration" or
# "is ambiguous" in <build>/<folder>/CMakeFiles/<target>.dir/Unity/unity_N_cxx.cxx. Which sources
# share a batch changes whenever a target gains or loses a source, so a clash is folded for good:
# where both sources name the same fact, it moves to the header they share; else one of them
# gives its name a word of its own. A source that must keep its names for now is listed below and
# compiled alone: one of each clashing pair suffices. A new file that clashes lists itself here.
# To find every clash at once: configure with -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 (one batch a target)
# and build with -k 0.
set(zql_unity_alone
  engines/c7x8x_single_bus.cpp
  engines/c871_3x.cpp                      # kBitsPerByte, the RAM byte offsets with c7x8x_single_bus.cpp
  engines/c871_4x5x.cpp                    # kAccessMode, the maker bytes with the 0x9x engines
  engines/engine_class_table.cpp
  engines/plane_groups_4x5x.cpp
  engines/system_area_3x.cpp
  engines/system_area_4x5x.cpp             # its header and alloc_7x8x.h both define kWTableEntries
  # the row, end-mark, retry and maker constants with c9930_byte.cpp; kChipA0 with system_area_a.cpp
  engines/c9935_byte.cpp
  engines/sizing_7x8x.cpp                  # HasExtraReserved, kZoneIdMask with c9916_detail.h
  # the boot-block offsets with system_area_9x.cpp; kChipA0 with c9935_system_area.cpp
  engines/system_area_a.cpp
  engines/tests/alloc_7x8x_test.cpp        # Range with plane_groups_4x5x_test.cpp
  engines/tests/format_4x5x_emulator_test.cpp # kBlocks, kPages with the other format tests
  engines/tests/format_a_emulator_test.cpp # PlainSettings with format_emulator_test.cpp
  engines/tests/system_area_3x_test.cpp    # Expected with expected_page.h
  engines/tests/system_area_7x8x_test.cpp  # kWTableEntries of its headers with system_area_4x5x_test.cpp
  flashsim/controller_rom.cpp              # Mix with nand.cpp, StripComment with station_config.cpp
  flashsim/disk.cpp                        # kInquiry* with cis_view.cpp, the vendor fields with disk_vendor.cpp
  flashsim/disk_vendor.cpp                 # kFlashOpField with disk_pairs.cpp
  # kTagMark, kSystemPageData and kTagGroups, each a different constant in each of these and
  # system_area_view.cpp
  flashsim/disk_records.cpp
  flashsim/firmware_9x.cpp
  flashsim/firmware_a.cpp
  flashsim/firmware_7x8x.cpp
  flashsim/plane_units.cpp
  flashsim/station_aspi.cpp                # kTargetsPerAdapter with station.cpp
  flashsim/tests/firmware_test.cpp         # kFlash, kSectorsPerBlock with firmware_7x8x_test.cpp
  flashsim/tests/firmware_4x5x_test.cpp    # kFlash, kPages, Area, Be16, Write with firmware_7x8x_test.cpp
)
list(TRANSFORM zql_unity_alone PREPEND "${CMAKE_SOURCE_DIR}/")

# Every folder of the build: a source's properties belong to the folder its target is made in.
set(zql_unity_folders "${CMAKE_SOURCE_DIR}")
set(zql_unity_walk "${CMAKE_SOURCE_DIR}")
while(zql_unity_walk)
  list(POP_FRONT zql_unity_walk zql_unity_folder)
  get_property(zql_unity_sub DIRECTORY "${zql_unity_folder}" PROPERTY SUBDIRECTORIES)
  list(APPEND zql_unity_folders ${zql_unity_sub})
  list(APPEND zql_unity_walk ${zql_unity_sub})
endwhile()
set_source_files_properties(${zql_unity_alone} DIRECTORY ${zql_unity_folders}
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
