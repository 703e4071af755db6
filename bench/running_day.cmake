if(TARGET tvx_wire AND TARGET tvx_bridge)
  tarvenix_bench(running_day_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/running_day_bench.cpp
      DEPS tvx_wire tvx_test_bridge tvx_test_peer_support)
  add_dependencies(running_day_bench tvx_bridge)
  target_compile_definitions(running_day_bench PRIVATE TVX_BRIDGE_BINARY="$<TARGET_FILE:tvx_bridge>")
endif()
