if(TARGET tvx_wire AND TARGET tvx_bridge AND TARGET tvx_mempool)
  tarvenix_bench(sync_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sync_bench.cpp
      DEPS tvx_wire tvx_mempool tvx_kessor tvx_test_bridge tvx_test_peer_support tvx_script)
  add_dependencies(sync_bench tvx_bridge)
  # The chains the bridge makes for it are kept here between runs.
  target_compile_definitions(sync_bench PRIVATE TVX_BRIDGE_BINARY="$<TARGET_FILE:tvx_bridge>"
      TVX_SYNC_BENCH_CHAINS="${CMAKE_CURRENT_BINARY_DIR}/sync_bench_chains")
endif()
