if(TARGET tvx_wire AND TARGET tvx_test_bridge)
  tarvenix_bench(running_filters_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/running_filters_bench.cpp
      DEPS tvx_wire tvx_test_bridge tvx_test_peer_support)
endif()
