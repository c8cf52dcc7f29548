# Uniqueness over the session bus comes from GIO's application object.
pkg_check_modules(VONU_SINGLE_INSTANCE_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(vonu_plugins PRIVATE PkgConfig::VONU_SINGLE_INSTANCE_GIO)
