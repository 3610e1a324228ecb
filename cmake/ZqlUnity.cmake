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
  # clashes: NormalBlocks with backup_tables.cpp; Arg, kErased, kRecordEndMark with pair_scans.cpp
  drive/block_scans.cpp
  # kUsbcTag with backup_tables.cpp and partition_builder.cpp, kSectorsPerMB with the latter
  drive/cis_record.cpp
  # sources others are reworking; names kept until that work lands
  drive/chip_commands.cpp
  drive/lba_commands.cpp
  drive/scsi_sender.cpp
  drive/tests/fat_format_test.cpp          # kSector, Pattern, WriteHostFile with fat_image_test.cpp
  drive/tests/maker_features_test.cpp      # Id with flash_id_test.cpp
  # kBuildSection, each with setting_record.cpp; ReadWholeFile with run_logs.cpp
  mptool/packed_setting.cpp
  mptool/supervisor_password.cpp
  mptool/registry_clean.cpp                # a text helper with handler_link.cpp
  # kSectorsPerMB, kBoundaryUnit, an initialiser among the three; kCellBit2, kOpAllTsb with
  # flash_checks.cpp
  mptool/port/cis_programming.cpp
  mptool/port/copy_tests.cpp
  mptool/port/port_worker.cpp
  mptool/tests/setting_record_test.cpp     # ReadText, RecordedMessages with packed_setting_test.cpp
  # each takes its own control ids with a using-directive: kDialog, kList, ... of the others
  mptool/ui/selection/handler_dialog.cpp
  mptool/ui/selection/ini_select_dialog.cpp
  mptool/ui/selection/krx_select_dialog.cpp
  mptool/ui/selection/zql_select_dialog.cpp
  platform/usb_topology.cpp                # AllDigits, Number with linux/usb_topology_linux.cpp
  settings/preformat_options.cpp           # VisitFields with mp_settings.cpp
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
