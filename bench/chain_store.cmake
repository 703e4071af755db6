if(TARGET tvx_chain)
  tarvenix_bench(chain_store_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chain_store_bench.cpp DEPS tvx_chain)
endif()
