# What a host application build needs: the shared library, its C header and a pkg-config file.
include(GNUInstallDirs)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/tarvenixd.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarvenixd.pc @ONLY)
install(TARGETS tarvenixd LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                          PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvenixd.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(TARGETS tarvenixd_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
