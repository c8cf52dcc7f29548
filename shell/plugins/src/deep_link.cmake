# The user's desktop database (desktop entries, mimeapps.list) is read and written as GLib key files.
pkg_check_modules(VONU_DEEP_LINK_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(vonu_plugins PRIVATE PkgConfig::VONU_DEEP_LINK_GLIB)
