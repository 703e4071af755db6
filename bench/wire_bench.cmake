tarvenix_bench(wire_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wire_bench.cpp DEPS tvx_wire tvx_bip324)
