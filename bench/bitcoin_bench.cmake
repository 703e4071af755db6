tarvenix_bench(bitcoin_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bitcoin_bench.cpp DEPS tvx_bitcoin tarvenix_testing)
