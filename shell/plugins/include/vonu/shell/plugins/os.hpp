// Facts about the operating system that the "os" plugin answers to the page; the shell may ask
// them directly. Every function may be called from any thread.
#pragma once

#include <optional>
#include <string>

namespace vonu::shell::plugins {

// The processor architecture the program was built for ("x86_64", "aarch64", ...).
std::string os_arch();
// "" on this platform.
std::string os_exe_extension();
// "unix".
std::string os_family();
// The user's language as a BCP 47 tag ("de-DE"), from LC_ALL, LC_MESSAGES or LANG; none for the
// C locale.
std::optional<std::string> os_locale();
// "linux".
std::string os_type();
std::string os_platform();
// The distribution's version (VERSION_ID of os-release), else the kernel's release.
std::string os_version();
std::string os_hostname();

} // namespace vonu::shell::plugins
