# Tests of the shared library as hosts see it: its symbol table, a Python host through
# ctypes, and a C host built against the installed files alone.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# A host process that loads the sanitized library needs the sanitizer runtimes first.
set(host_environment "")
if(TARVENIX_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(runtime asan ubsan)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${runtime}.so
                    OUTPUT_VARIABLE ${runtime}_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  endforeach()
  set(host_environment "LD_PRELOAD=${asan_path} ${ubsan_path}" "ASAN_OPTIONS=detect_leaks=0")
  set(sanitize_flags "-fsanitize=address,undefined")
endif()

add_test(NAME binding.exports COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tests/exports_test.py
                                      $<TARGET_FILE:tarvenixd>)
add_test(NAME binding.ctypes COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tests/ctypes_test.py
                                     $<TARGET_FILE:tarvenixd>)
set_tests_properties(binding.ctypes PROPERTIES ENVIRONMENT "${host_environment}")

add_test(NAME binding.installed_c_host
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/installed_host_test.sh ${PROJECT_BINARY_DIR}
                 ${CMAKE_CURRENT_SOURCE_DIR}/host ${CMAKE_C_COMPILER} "${sanitize_flags}")
set_tests_properties(binding.installed_c_host PROPERTIES SKIP_RETURN_CODE 77)

if(NOT TARVENIX_ONLY OR "tests/support" IN_LIST TARVENIX_ONLY)
  add_test(NAME binding.host_node COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tests/host_node_test.py
                                          $<TARGET_FILE:tarvenixd_host> $<TARGET_FILE:tvx_bridge>)
endif()
