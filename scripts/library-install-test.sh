#!/usr/bin/env bash
# Installs the library for applications from a built tree into a staging
# folder (DESTDIR), checks every file at its place with its mode, checks that
# the installed headers stand on their own, then builds the example
# application out of tree against the staged files, with CMake and with
# pkg-config, and runs both builds.
#   scripts/library-install-test.sh [BUILD_DIR]
# Nothing is written outside a temporary folder, which is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=${1:-build}
prefix=/usr/local

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvan-install-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
stage=$work/stage

fail() {
  echo "library-install-test: $*" >&2
  exit 1
}

DESTDIR=$stage cmake --install "$build" --prefix "$prefix" --component development >/dev/null

# Where GNUInstallDirs put the library for this build's prefix.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$libdir" ] || fail "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"
[ "$libdir" = "${libdir#/}" ] || fail "absolute CMAKE_INSTALL_LIBDIR not handled here"
root=$stage$prefix

# Every file the development component installs, with its mode. The headers
# are the C headers of the library's layers, except those the library
# shares between its own layers only.
internal_headers="sec/dictionary_channel.h sec/read_and_dispatch_command.h unix/privilege.h"
expected=$work/expected
{
  for header in $(find platform/base platform/cf platform/files platform/url platform/bundle \
      platform/prefs platform/auth unix plist sec -maxdepth 1 -name '*.h'); do
    case " $internal_headers " in *" $header "*) continue ;; esac
    echo "644 include/tolvan/$header"
  done
  echo "644 $libdir/libtolvan.a"
  echo "644 $libdir/pkgconfig/tolvan.pc"
  for file in TolvanConfig.cmake TolvanConfigVersion.cmake TolvanTargets.cmake \
      "TolvanTargets-$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" |
        tr '[:upper:]' '[:lower:]').cmake"; do
    echo "644 $libdir/cmake/Tolvan/$file"
  done
} | sort >"$expected"
(cd "$root" && find . -type f -printf '%m %P\n' | sort) >"$work/installed"
if ! diff -u "$expected" "$work/installed"; then
  fail "installed files differ from the expected list (- expected, + installed)"
fi
if [ -n "$(cd "$stage" && find . -not -type d -not -type f)" ]; then
  fail "links or special files installed"
fi

# Each installed header compiles alone, as C and as C++, with nothing but
# the installed include folder: an include of a header that is not
# installed fails here.
includes=$root/include/tolvan
while read -r header; do
  echo "#include \"${header#include/tolvan/}\"" >"$work/one_header.c"
  cc -std=c11 -Wall -Wextra -Werror -fsyntax-only -I"$includes" "$work/one_header.c" ||
    fail "$header does not compile alone as C"
  c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ -I"$includes" "$work/one_header.c" ||
    fail "$header does not compile alone as C++"
done < <(cut -d' ' -f2 "$expected" | grep '^include/')

example=$source_dir/examples/write_one_key
usage_check() {
  local program=$1 status=0
  "$program" >"$work/out" 2>&1 || status=$?
  [ "$status" = 2 ] && grep -q '^usage: write_one_key' "$work/out" ||
    fail "$program without arguments: exit status $status, output: $(cat "$work/out")"
}

# With CMake: find_package(Tolvan) through CMAKE_PREFIX_PATH.
cmake -S "$example" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$root" >/dev/null
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the example does not build with CMake"; }
usage_check "$work/cmake-build/write_one_key"

# With pkg-config: the one command of docs/building-and-linking.md. The
# staged files carry the real prefix; the sysroot setting maps it into the
# staging folder.
export PKG_CONFIG_PATH=$root/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
[ "$(pkg-config --modversion tolvan)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' \
  "$build/CMakeCache.txt")" ] || fail "pkg-config reports another version"
# shellcheck disable=SC2046  # the flags are words
cc -o "$work/write_one_key" "$example/write_one_key.c" $(pkg-config --cflags --libs tolvan)
usage_check "$work/write_one_key"

echo "library-install-test: $(wc -l <"$expected") files installed and checked; example built with CMake and pkg-config"
