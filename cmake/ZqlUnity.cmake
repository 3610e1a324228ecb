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
