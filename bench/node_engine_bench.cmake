if(TARGET tvx_wire AND TARGET tvx_test_peer_support)
  tarvenix_bench(node_engine_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/node_engine_bench.cpp DEPS tvx_wire tvx_test_peer_support)
endif()
