#!/usr/bin/env bash
# Configures, builds and runs the tests in one build folder.
#   scripts/test.sh [BUILD_DIR] [asan]
# With TOLVAN_LIBRARY_INSTALL_TEST=1 it then runs
# scripts/library-install-test.sh on the build.
# The normal build uses g++ with the Debian package's build flags
# (dpkg-buildflags, where installed); the asan build uses clang with
# AddressSanitizer, UndefinedBehaviorSanitizer and the libFuzzer targets
# (run over their corpora). Machine-wide paths live under a system root of
# the run's own, made before the tests and removed after them, with whatever
# they left in it; as root the build folder is mounted where throwaway users
# may reach it (scripts/lib/scratch-root.sh says where and why).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/scratch-root.sh
build=${1:-build}
flavour=${2:-normal}
werror=${TOLVAN_WERROR:-ON}

root=$(scratch_root_path "$build")
tree=$(build_mount_path "$build")
finish() {
  scratch_root_remove "$root"
  build_mount_remove "$tree"
  give_back_to_owner "$build"
}
trap finish EXIT
scratch_root_make "$root"
build_mount_make "$build" "$tree"
args=(-G Ninja -DTOLVAN_WERROR="$werror" -DTOLVAN_SYSTEM_ROOT="$root")
if [ "$flavour" = asan ]; then
  args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOLVAN_SANITIZE=ON)
else
  args+=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
  # The flags the Debian package is built with (debian/rules asks for all
  # hardening), so that the warnings only they bring out (_FORTIFY_SOURCE's
  # unused results, for one) fail this warnings-as-errors build first.
  # CMake takes no CPPFLAGS: they go with the compilers' flags, as debhelper
  # passes them.
  if command -v dpkg-buildflags >/dev/null; then
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    cppflags=$(dpkg-buildflags --get CPPFLAGS)
    ldflags=$(dpkg-buildflags --get LDFLAGS)
    args+=(-DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
      -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
      -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
      -DCMAKE_MODULE_LINKER_FLAGS="$ldflags")
  fi
fi
# A build configured at another path (before the mount, or moved) is
# configured afresh: CMake refuses a cache made elsewhere.
cache="$tree/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -qxF "CMAKE_CACHEFILE_DIR:INTERNAL=$tree" "$cache"; then
  rm -rf -- "$cache" "$tree/CMakeFiles"
fi
cmake -S . -B "$tree" "${args[@]}" >/dev/null
cmake --build "$tree"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$tree" --output-on-failure --no-tests=error -j2
# The library's install rules name the build where it was configured: they
# are checked while it is there.
if [ "${TOLVAN_LIBRARY_INSTALL_TEST:-0}" = 1 ]; then
  bash scripts/library-install-test.sh "$tree"
fi
