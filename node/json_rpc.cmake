# The JSON-RPC server: HTTP endpoint, credentials, dispatch and methods.
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)

file(GLOB json_rpc_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/json_rpc/*.cpp)
tarvenix_library(tvx_json_rpc SOURCES ${json_rpc_sources}
    DEPS tvx_rpc tvx_wallet_rescan tvx_watch_only tvx_wire tvx_compact_filters tvx_chain tvx_common tvx_bitcoin tvx_rt Boost::headers OpenSSL::Crypto nlohmann_json::nlohmann_json)

file(GLOB json_rpc_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/json_rpc/*_test.cpp)
tarvenix_test(json_rpc_tests SOURCES ${json_rpc_test_sources} tests/json_rpc/rpc_support.cpp
    DEPS tvx_json_rpc tvx_test_chain_builder tvx_test_bridge tvx_test_peer_support CURL::libcurl)
# The node engine's test harness runs a node for the methods that reach peers.
target_include_directories(json_rpc_tests PRIVATE ${PROJECT_SOURCE_DIR}/wire/tests/node)
