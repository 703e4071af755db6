if(TARGET tvx_watch_only AND TARGET tvx_test_wallet_store)
  tarvenix_bench(watch_only_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/watch_only_bench.cpp DEPS tvx_watch_only tvx_test_wallet_store)
endif()
