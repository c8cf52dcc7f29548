pkg_check_modules(VONU_OPENER_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
target_link_libraries(vonu_plugins PRIVATE PkgConfig::VONU_OPENER_GIO)
