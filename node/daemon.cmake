# The daemon: its configuration and the configuration file, start-up errors and address
# resolution, the JSON-RPC credentials and cookie, the Electrum TLS material, and the start-up
# that wires every subsystem into a running node.
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)

set(daemon_sources config config_file cookie credentials error files node_config resolve tarvenixd tls)
list(TRANSFORM daemon_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/)
list(TRANSFORM daemon_sources APPEND .cpp)
tarvenix_library(tvx_daemon SOURCES ${daemon_sources}
    DEPS tvx_binding_records tvx_json_rpc tvx_electrum tvx_wire tvx_watch_only tvx_mempool tvx_compact_filters
         tvx_chain tvx_common tvx_bitcoin tvx_accumulator tvx_rt Boost::headers OpenSSL::SSL PkgConfig::TOMLPLUSPLUS)

file(GLOB daemon_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/daemon/*_test.cpp)
tarvenix_test(daemon_tests SOURCES ${daemon_test_sources} DEPS tvx_daemon tvx_test_bridge CURL::libcurl)
