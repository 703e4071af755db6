if(TARGET tvx_wire AND TARGET tarvenix_testing)
  tarvenix_bench(swift_sync_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/swift_sync_bench.cpp DEPS tvx_wire tarvenix_testing)
endif()
