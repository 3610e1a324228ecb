# Unity builds (CMAKE_UNITY_BUILD, as scripts/test configures them) compile the sources of a
# target in batches. These sources use a file-local name that a neighbour in their batch uses
# too; they are compiled alone.
set(zql_unity_alone
  drive/backup_tables.cpp
  drive/block_scans.cpp
  drive/pair_scans.cpp
  drive/partition_builder.cpp
  drive/tests/fat_format_test.cpp
  drive/tests/maker_features_test.cpp
  engines/alloc_7x8x.cpp
  engines/c7x8x_single_bus.cpp
  engines/c9935_byte.cpp
  engines/c9935_system_area.cpp
  engines/sizing_7x8x.cpp
  engines/system_area_3x.cpp
  engines/system_area_4x5x.cpp
  engines/tests/alloc_7x8x_test.cpp
  engines/tests/format_a_emulator_test.cpp
  engines/tests/system_area_3x_test.cpp
  engines/tests/system_area_7x8x_test.cpp
  flashsim/disk.cpp
  flashsim/disk_vendor.cpp
  flashsim/firmware_9x.cpp
  flashsim/firmware_a.cpp
  flashsim/nand.cpp
  flashsim/station_aspi.cpp
  flashsim/tests/firmware_7x8x_test.cpp
  flashsim/tests/firmware_test.cpp
  flashsim/tests/identity_test.cpp
  mptool/port/cis_programming.cpp
  mptool/port/copy_tests.cpp
  mptool/port/port_worker.cpp
  mptool/registry_clean.cpp
  mptool/run_logs.cpp
  mptool/setting_record.cpp
  mptool/supervisor_password.cpp
  mptool/tests/setting_record_test.cpp
  mptool/ui/selection/handler_dialog.cpp
  mptool/ui/selection/ini_select_dialog.cpp
  mptool/ui/selection/krx_select_dialog.cpp
  mptool/ui/selection/zql_select_dialog.cpp
  settings/preformat_options.cpp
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
