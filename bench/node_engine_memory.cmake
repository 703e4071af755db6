if(TARGET tvx_wire AND TARGET tvx_bridge)
  tarvenix_bench(node_engine_memory_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/node_engine_memory_bench.cpp
      DEPS tvx_wire tvx_test_peer_support)
  add_dependencies(node_engine_memory_bench tvx_bridge)
  target_compile_definitions(node_engine_memory_bench PRIVATE TVX_BRIDGE_BINARY="$<TARGET_FILE:tvx_bridge>")
endif()
