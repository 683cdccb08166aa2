# Included by the fuzz preset at the top project() call (CMAKE_PROJECT_INCLUDE): once the whole
# tree is defined, the fuzz targets are added beside it, so the ordinary build stays unaware of
# them.
set(VL_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL include ${VL_FUZZ_DIR}/targets.cmake)
