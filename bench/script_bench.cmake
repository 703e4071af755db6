tarvenix_bench(script_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/script_bench.cpp DEPS tvx_script)
target_include_directories(script_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../script/tests)
