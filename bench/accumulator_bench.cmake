tarvenix_bench(accumulator_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/accumulator_bench.cpp DEPS tvx_accumulator tvx_bitcoin)
