# The daemon: start-up errors and address resolution.

set(daemon_sources error resolve)
list(TRANSFORM daemon_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/)
list(TRANSFORM daemon_sources APPEND .cpp)
tarvenix_library(tvx_daemon SOURCES ${daemon_sources}
    DEPS tvx_chain Boost::headers)

file(GLOB daemon_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/daemon/*_test.cpp)
tarvenix_test(daemon_tests SOURCES ${daemon_test_sources} DEPS tvx_daemon)
