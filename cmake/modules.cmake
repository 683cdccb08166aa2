# vl_module(<name> [DEPS libs...] [TEST_DEPS libs...] [PCH headers...] [NO_PCH] [EXCLUDE files...])
#
# One source folder is one static library `vl_<name>` built from its *.cpp files, plus one
# test executable `vl_<name>_test` of its *_test.cpp files, whose tests ctest discovers when it
# runs them. Every target gets the shared precompiled header unless NO_PCH is given.
function(vl_module name)
  cmake_parse_arguments(M "NO_PCH" "" "DEPS;TEST_DEPS;PCH;SOURCES;EXCLUDE" ${ARGN})
  if(NOT M_NO_PCH AND NOT M_PCH)
    set(M_PCH ${PROJECT_SOURCE_DIR}/src/base/pch.h)
  endif()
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
    if(M_PCH)
      target_precompile_headers(${lib} PRIVATE ${M_PCH})
    endif()
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()
  if(tests)
    add_executable(${lib}_test ${tests})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(M_PCH)
      target_precompile_headers(${lib}_test PRIVATE ${M_PCH})
    endif()
    gtest_discover_tests(${lib}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS unit ENVIRONMENT "VL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VL_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
