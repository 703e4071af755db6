tarvenix_bench(bip324_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bip324_bench.cpp DEPS tvx_bip324)
