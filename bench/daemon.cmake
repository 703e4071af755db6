if(TARGET tvx_daemon AND TARGET tvx_bridge)
  tarvenix_bench(daemon_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_bench.cpp
      DEPS tvx_daemon tvx_test_chain_builder tvx_test_peer_support)
  add_dependencies(daemon_bench tvx_bridge)
  target_compile_definitions(daemon_bench PRIVATE TVX_BRIDGE_BINARY="$<TARGET_FILE:tvx_bridge>")
endif()
