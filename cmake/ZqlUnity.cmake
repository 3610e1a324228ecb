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
  engines/c9916.cpp
  flashsim/disk.cpp
  flashsim/disk_vendor.cpp
  flashsim/nand.cpp
  flashsim/station_aspi.cpp
  flashsim/tests/disk_test.cpp
  flashsim/tests/identity_test.cpp
  flashsim/tests/page_pair_test.cpp
  flashsim/tests/system_area_test.cpp
  mptool/mp_settings.cpp
  mptool/port/cis_programming.cpp
  mptool/port/copy_tests.cpp
  mptool/port/final_check.cpp
  mptool/port/port_worker.cpp
  mptool/preformat_options.cpp
  mptool/registry_clean.cpp
  mptool/run_logs.cpp
  mptool/setting_file.cpp
  mptool/setting_record.cpp
  mptool/settings.cpp
  mptool/supervisor_password.cpp
  mptool/tests/setting_record_test.cpp
  mptool/tests/settings_load_test.cpp
  mptool/ui/selection/handler_dialog.cpp
  mptool/ui/selection/ini_select_dialog.cpp
  mptool/ui/selection/krx_select_dialog.cpp
  mptool/ui/selection/zql_select_dialog.cpp
  mptool/ui/tests/main_dialog_test.cpp
  platform/build_values.cpp
  platform/clock.cpp
  platform/device_events.cpp
  platform/registry.cpp
  platform/serial_port.cpp
  platform/services.cpp
  platform/usb_topology.cpp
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
