if(TARGET tvx_json_rpc AND TARGET tvx_test_chain_builder)
  tarvenix_bench(json_rpc_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_rpc_bench.cpp
      DEPS tvx_json_rpc tvx_test_chain_builder)
  target_include_directories(json_rpc_bench PRIVATE ${PROJECT_SOURCE_DIR}/base/testing/include
      ${PROJECT_SOURCE_DIR}/node/tests/json_rpc)
endif()
