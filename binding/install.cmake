# What a host application build needs: the shared library, its C header and a pkg-config file
# (which finds the rest relative to itself), plus the host program.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/tarvenixd.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarvenixd.pc @ONLY)
install(TARGETS tarvenixd LIBRARY DESTINATION lib PUBLIC_HEADER DESTINATION include)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvenixd.pc DESTINATION lib/pkgconfig)
install(TARGETS tarvenixd_host RUNTIME DESTINATION bin)
