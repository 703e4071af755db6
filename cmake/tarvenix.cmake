# Shared compile settings and helpers for the library, test, benchmark and fuzz targets.

add_library(tarvenix_options INTERFACE)
target_compile_options(tarvenix_options INTERFACE -Wall -Wextra)
if(TARVENIX_WERROR)
  target_compile_options(tarvenix_options INTERFACE -Werror)
endif()
if(TARVENIX_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_options(tarvenix_options INTERFACE
      -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tarvenix_options INTERFACE -fsanitize=address,undefined)
endif()

# Keep build trees small: Debug debug sections are compressed, and static libraries are thin
# archives that only point at their objects (none of them is installed).
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_options(tarvenix_options INTERFACE -gz)
  target_link_options(tarvenix_options INTERFACE -gz)
endif()
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# tarvenix_library(<name> SOURCES ... DEPS ...): a static library in <folder>/src with its
# public headers in <folder>/include.
function(tarvenix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC tarvenix_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE tarvenix_options ${ARG_DEPS})
  endif()
endfunction()

# tarvenix_test(<name> SOURCES ... DEPS ...): a GoogleTest program registered with CTest.
# Tests find the published vectors through TARVENIX_VECTORS_DIR (see base/testing/vectors.hpp).
function(tarvenix_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()  # a folder whose tests are not written yet
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarvenix_options tarvenix_testing ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TARVENIX_VECTORS_DIR=${TARVENIX_VECTORS_DIR}")
endfunction()

# tarvenix_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target, built only with TARVENIX_FUZZ.
function(tarvenix_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(TARVENIX_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE tarvenix_options ${ARG_DEPS})
  endif()
endfunction()

# tarvenix_fuzz_folder(<prefix> [INSTRUMENT <library>] DEPS ...): every fuzz/<name>_fuzz.cpp of
# the folder becomes the libFuzzer target <prefix>_<name>_fuzz (clang, -DTARVENIX_FUZZ=ON). The
# INSTRUMENT library then carries the coverage instrumentation that guides the fuzzer. Without
# TARVENIX_FUZZ the sources are still compiled, so that they keep up with the library.
function(tarvenix_fuzz_folder prefix)
  cmake_parse_arguments(ARG "" "INSTRUMENT" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  if(NOT sources)
    return()
  endif()
  if(TARVENIX_FUZZ)
    if(ARG_INSTRUMENT)
      target_compile_options(${ARG_INSTRUMENT} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    foreach(source ${sources})
      get_filename_component(name ${source} NAME_WE)
      tarvenix_fuzz(${prefix}_${name} SOURCES ${source} DEPS ${ARG_DEPS})
    endforeach()
  else()
    add_library(${prefix}_fuzz_compile_check OBJECT ${sources})
    target_link_libraries(${prefix}_fuzz_compile_check PRIVATE tarvenix_options ${ARG_DEPS})
  endif()
endfunction()
