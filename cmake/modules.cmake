# The shared precompiled header is compiled once, by vl_pch, and every other target reuses it.
# Reuse needs the same compiler flags everywhere, which the tree-wide options give; fmt's
# definitions come with it because every module links fmt through vl_base.
set(VL_SHARED_PCH_SOURCE ${PROJECT_BINARY_DIR}/vl_pch.cpp)
file(CONFIGURE OUTPUT ${VL_SHARED_PCH_SOURCE}
     CONTENT "// Builds the precompiled header that every target of the tree reuses.\n")
add_library(vl_pch OBJECT ${VL_SHARED_PCH_SOURCE})
target_link_libraries(vl_pch PRIVATE fmt::fmt)
target_precompile_headers(vl_pch PRIVATE ${PROJECT_SOURCE_DIR}/src/base/common_pch.h)

# vl_use_pch(<target> [header]): the shared precompiled header, or a target's own one (which
# then includes the shared header's parts itself).
function(vl_use_pch target)
  if(ARGC GREATER 1)
    target_precompile_headers(${target} PRIVATE ${ARGV1})
  else()
    target_precompile_headers(${target} REUSE_FROM vl_pch)
  endif()
endfunction()

# vl_module(<name> [DEPS libs...] [TEST_DEPS libs...] [PCH header] [NO_PCH] [EXCLUDE files...])
#
# One source folder is one static library `vl_<name>` built from its *.cpp files, plus one
# test executable `vl_<name>_test` of its *_test.cpp files, whose tests ctest discovers when it
# runs them. Every target reuses the shared precompiled header, unless PCH names a header of the
# folder's own or NO_PCH is given.
function(vl_module name)
  cmake_parse_arguments(M "NO_PCH" "" "DEPS;TEST_DEPS;PCH;SOURCES;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  foreach(x IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(APPEND srcs ${M_SOURCES})
  set(lib vl_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${M_DEPS})
    if(NOT M_NO_PCH)
      vl_use_pch(${lib} ${M_PCH})
    endif()
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()
  if(tests)
    add_executable(${lib}_test ${tests})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(NOT M_NO_PCH)
      vl_use_pch(${lib}_test ${M_PCH})
    endif()
    gtest_discover_tests(${lib}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS unit ENVIRONMENT "VL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VL_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
