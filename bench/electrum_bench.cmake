if(TARGET tvx_electrum_test_support)
  tarvenix_bench(electrum_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/electrum_bench.cpp DEPS tvx_electrum_test_support)
endif()
