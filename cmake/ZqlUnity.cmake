# scripts/test and scripts/fuzz build each target as one translation unit (CMAKE_UNITY_BUILD with
# CMAKE_UNITY_BUILD_BATCH_SIZE=0): a fifth less compile time than batches of eight, and a third
# less than source by source, on two cores. A name a source keeps to itself (in an anonymous
# namespace, or a constant or helper at namespace scope) is then seen by every later source of its
# target, and a second source that defines the same name stops the build with "redefinition of",
# "conflicting declaration" or "is ambiguous" in
# <build>/<folder>/CMakeFiles/<target>.dir/Unity/unity_0_cxx.cxx. Such a clash is folded, not
# worked around: where both sources name the same fact, it moves to the header they share; else
# one of them gives its name a word of its own. A source that must keep its names for a while is
# listed below and compiled alone (one of each clashing pair suffices); the list is empty now.
# Build with -k 0 to see every clash at once. Each source must also compile on its own
# (ZQL_UNITY=0), so that it includes what it uses.
set(zql_unity_alone
)
if(NOT zql_unity_alone)
  return()
endif()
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
