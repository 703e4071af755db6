if(TARGET tvx_chain AND TARGET tvx_test_chain_builder)
  tarvenix_bench(chain_state_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chain_state_bench.cpp
      DEPS tvx_chain tvx_test_chain_builder)
endif()
