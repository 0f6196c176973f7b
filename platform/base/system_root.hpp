// The compile-time system root under which every machine-wide path lives
// (tests build with a root inside the build tree). Nothing else reads the
// build's setting: every machine-wide path is made here.
#ifndef TOLVAN_PLATFORM_BASE_SYSTEM_ROOT_HPP
#define TOLVAN_PLATFORM_BASE_SYSTEM_ROOT_HPP

#include <string>

namespace tolvan {

// The system root as the build names it ("/" by default).
[[nodiscard]] const char *SystemRoot() noexcept;

// The system root joined with relativePath ("etc/tolvan/authorization"),
// with exactly one '/' between them, whatever the root ("/" included).
[[nodiscard]] std::string SystemPath(const char *relativePath);

}  // namespace tolvan

#endif
