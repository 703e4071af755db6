if(TARGET tvx_compact_filters)
  tarvenix_bench(compact_filters_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/compact_filters_bench.cpp
      DEPS tvx_compact_filters)
endif()
