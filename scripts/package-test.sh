#!/usr/bin/env bash
# The Debian package, end to end:
#   1. dpkg-buildpackage in a copy of the tree (the .debs land beside it);
#   2. `cmake --install` of that build into a DESTDIR: every file of the
#      programs at its place with its mode, the service's systemd units
#      the package's own, the machine-wide tool copy the template's twin
#      (size, modification time);
#   3. lintian: no errors, and no warnings that are not overridden;
#   4. with TOLVAN_PACKAGE_DEBS=DIR, the .debs are copied into DIR (for
#      scripts/systemd-stage.sh, which installs them in a container);
#   5. with TOLVAN_PACKAGE_TEST=1, as root, on this machine's real system:
#      list the file system, install the packages, let a throwaway
#      administrator write and read a key on a pseudo-terminal with real
#      PAM, build the example application against the installed
#      libtolvan-dev (CMake and pkg-config, from the copy the package ships
#      in /usr/share/doc) and let it write a key too, delete every key
#      written, purge, remove the user, list again: nothing but the
#      preferences store may be left.
# Step 5 changes the real system (packages, a user, /etc, /run, /var/lib),
# so it only runs when asked; .ci/run asks. Everything it added is removed
# on every path out, except the store, which a purge keeps by design.
set -euo pipefail
cd "$(dirname "$0")/.."
source_tree=$PWD

fail() {
  echo "package-test.sh: $*" >&2
  exit 1
}

work=$(mktemp -d /tmp/tolvan-package.XXXXXX)
user=""
installed_by_us=""
# The keys this test wrote into the machine's real store: the normal path
# deletes them as the user, every other one as root here.
written_keys=()
cleanup() {
  if [ -n "$installed_by_us" ]; then
    if [ "${#written_keys[@]}" -gt 0 ]; then
      tolvan-prefs delete -- "${written_keys[@]}" </dev/null >/dev/null 2>&1 || true
    fi
    dpkg --purge tolvan libtolvan-dev >/dev/null 2>&1 || true
  fi
  if [ -n "$user" ] && id "$user" >/dev/null 2>&1; then
    userdel -r -f "$user" >/dev/null 2>&1 || true
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT

# 1. The package, from the files of the working tree (committed or not).
version=$(dpkg-parsechangelog -S Version)
tree="$work/tolvan-$version"
mkdir "$tree"
# As root in a clone its user owns, git wants the clone named safe.
git -c safe.directory="$source_tree" ls-files -z --cached --others --exclude-standard |
  (cd "$source_tree" && xargs -0 cp --parents -t "$tree")
echo "== building the package in $tree"
(cd "$tree" && dpkg-buildpackage -b -us -uc -Jauto >"$work/build.log" 2>&1) ||
  { tail -50 "$work/build.log" >&2; fail "dpkg-buildpackage failed (log above)"; }
arch=$(dpkg --print-architecture)
debs=("$work/tolvan_${version}_$arch.deb" "$work/libtolvan-dev_${version}_$arch.deb")
for deb in "${debs[@]}"; do [ -f "$deb" ] || fail "missing $deb"; done
collection_deb="$work/ansible-tolvan-prefs_${version}_all.deb"
[ -f "$collection_deb" ] || fail "missing $collection_deb"
# The container stage and the fleet test install these very files.
if [ -n "${TOLVAN_PACKAGE_DEBS:-}" ]; then
  cp -- "${debs[@]}" "$collection_deb" "$TOLVAN_PACKAGE_DEBS"/
fi

# 2. The install rules on their own, from the package's build folder.
echo "== cmake --install into a DESTDIR"
destdir="$work/destdir"
DESTDIR="$destdir" cmake --install "$tree"/obj-* --prefix /usr >/dev/null
check_entry() { # path type mode
  local path="$destdir/$1" found
  found=$(stat -c '%F %a' "$path" 2>/dev/null) || fail "install: $1 is missing"
  [ "$found" = "$2 $3" ] || fail "install: $1 is '$found', expected '$2 $3'"
}
check_entry usr/libexec/tolvan-prefs/tolvan-prefs "regular file" 755
check_entry usr/libexec/tolvan-prefs/tolvan-helper "regular file" 755
check_entry usr/libexec/Tolvan/tolvan-helper "regular file" 4555
check_entry usr/libexec/tolvan/tolvan-authexec "regular file" 4755
check_entry etc/pam.d/tolvan "regular file" 644
check_entry etc/tolvan/authorization "regular file" 644
check_entry usr/share/man/man1/tolvan-prefs.1 "regular file" 644
check_entry usr/share/man/man5/tolvan-authorization.5 "regular file" 644
check_entry usr/share/man/man8/tolvan-helper.8 "regular file" 644
check_entry usr/share/man/man8/tolvan-authexec.8 "regular file" 644
check_entry usr/share/bash-completion/completions/tolvan-prefs "regular file" 644
check_entry usr/share/polkit-1/actions/org.tolvan.policy "regular file" 644
check_entry usr/bin/tolvan-prefs "symbolic link" 777
# The service's units, in systemd's folder as the build found it, the
# package's own files (the prefix /usr keeps the unit's ExecStart).
unit_dir=$(sed -n 's/^TOLVAN_SYSTEMD_UNIT_DIR:PATH=//p' "$tree"/obj-*/CMakeCache.txt)
[ -n "$unit_dir" ] || fail "install: no TOLVAN_SYSTEMD_UNIT_DIR in the build's cache"
for unit in tolvan.tolvan-helper.socket:tolvan-helper.socket \
  tolvan@.tolvan-helper.service:tolvan-helper@.service; do
  check_entry "${unit_dir#/}/${unit#*:}" "regular file" 644
  cmp -s "debian/${unit%%:*}" "$destdir$unit_dir/${unit#*:}" ||
    fail "install: $unit_dir/${unit#*:} is not debian/${unit%%:*}"
done
[ "$(readlink "$destdir/usr/bin/tolvan-prefs")" = ../libexec/tolvan-prefs/tolvan-prefs ] ||
  fail "install: usr/bin/tolvan-prefs does not point at the program"
# The search accepts the copy only with the template's size and whole-second
# modification time; the package must keep that through stripping.
twins() { # root: the template and the copy agree in size and mtime
  local a b
  a=$(stat -c '%s %Y' "$1/usr/libexec/tolvan-prefs/tolvan-helper")
  b=$(stat -c '%s %Y' "$1/usr/libexec/Tolvan/tolvan-helper")
  [ "$a" = "$b" ] || fail "$2: copy ($b) and template ($a) differ in size or time"
}
twins "$destdir" "install"
extracted="$work/extracted"
dpkg-deb -x "${debs[0]}" "$extracted"
twins "$extracted" "package"
contents=$(dpkg-deb -c "${debs[0]}")
grep -q '^-r-sr-xr-x root/root .* ./usr/libexec/Tolvan/tolvan-helper$' <<<"$contents" ||
  fail "package: the machine-wide copy is not root's with mode 04555"
grep -q '^-rwsr-xr-x root/root .* ./usr/libexec/tolvan/tolvan-authexec$' <<<"$contents" ||
  fail "package: the trampoline is not root's with mode 04755"
for unit in tolvan-helper.socket tolvan-helper@.service; do
  grep -Eq " \./(usr/)?lib/systemd/system/$unit\$" <<<"$contents" || fail "package: lacks the unit $unit"
done
dpkg-deb -I "${debs[0]}" postinst | grep -q 'deb-systemd-helper.*enable.*tolvan-helper\.socket' ||
  fail "package: the postinst does not enable tolvan-helper.socket"
dev_contents=$(dpkg-deb -c "${debs[1]}")
for shipped in ./usr/share/doc/libtolvan-dev/examples/write_one_key/write_one_key.c \
  ./usr/share/doc/libtolvan-dev/examples/write_one_key/CMakeLists.txt \
  ./usr/share/doc/libtolvan-dev/building-and-linking.md.gz \
  ./usr/include/tolvan/sec/product_preferences.h; do
  grep -q " $shipped\$" <<<"$dev_contents" || fail "package: libtolvan-dev lacks $shipped"
done
for conffile in /etc/pam.d/tolvan /etc/tolvan/authorization; do
  grep -qx "$conffile" <<<"$(dpkg-deb -I "${debs[0]}" conffiles)" || fail "package: $conffile is no conffile"
done

# 3. lintian: overridden tags are not counted; pedantic ones are shown, and
#    executable-in-usr-lib fails too.
echo "== lintian"
lint=$(lintian --fail-on error,warning --info --pedantic "$work/tolvan_${version}_$arch.changes") ||
  { echo "$lint"; fail "lintian reports errors or warnings that are not overridden"; }
echo "$lint"
! grep -q 'executable-in-usr-lib' <<<"$lint" ||
  fail "lintian: programs under /usr/lib; they belong in /usr/libexec"

if [ "${TOLVAN_PACKAGE_TEST:-}" != 1 ]; then
  echo "package-test.sh: built and linted; the install on this machine runs with TOLVAN_PACKAGE_TEST=1 (as root)"
  exit 0
fi

# 5. On the real system.
[ "$(id -u)" = 0 ] || fail "the install test needs root"
if dpkg-query -W -f '${Status}' tolvan 2>/dev/null | grep -q 'installed\|config-files'; then
  fail "tolvan is already installed here; this test will not touch it"
fi
listing() {
  # Places that change by themselves or hold the trees of this test;
  # PackageKit's state is written by dpkg's own hook over the system bus on
  # every package change, ours or not.
  # A file that goes away while find walks (a lock or temporary file of
  # another program) is no error.
  { find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /var/tmp -o -path /var/log -o -path /var/cache -o -path /var/lib/dpkg \
    -o -path /var/lib/apt -o -path /var/lib/PackageKit -o -path /root \
    -o -path "$source_tree" -o -path "$work" \
    -o -path /work \) -prune -o -printf '%M %u %g %p\n' 2>/dev/null || true; } | sort
}
listing >"$work/before"

echo "== installing the packages"
installed_by_us=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null
[ "$(stat -c '%U %a' /usr/libexec/Tolvan/tolvan-helper)" = "root 4555" ] ||
  fail "installed: the machine-wide copy is not root's with mode 04555"
[ "$(stat -c '%U %a' /usr/libexec/tolvan/tolvan-authexec)" = "root 4755" ] ||
  fail "installed: the trampoline is not root's with mode 04755"
# Enabled whether or not systemd runs here (it starts the socket where it does).
[ -L /etc/systemd/system/sockets.target.wants/tolvan-helper.socket ] ||
  fail "installed: tolvan-helper.socket is not enabled"

# A throwaway administrator: the default policy's group, a real password.
user="tvpkg$$"
password="package test $$ $RANDOM"
getent group sudo >/dev/null || fail "no group sudo, the default policy's admin group"
useradd -m -s /bin/sh -G sudo "$user"
echo "$user:$password" | chpasswd
home=$(getent passwd "$user" | cut -d: -f6)
as_user() {
  setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
    env -i HOME="$home" PATH=/usr/bin:/bin "$@"
}

cat >"$work/on-pty.py" <<'EOF'
# Runs the command on a new pseudo-terminal, its controlling terminal, and
# types the password at the prompt.
import os, pty, re, select, sys, termios, time
transcript, argv = sys.argv[1], sys.argv[2:]
password = os.environ["TOLVAN_TEST_PASSWORD"].encode() + b"\n"
pid, fd = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)
output, prompted, deadline = b"", False, time.monotonic() + 120
while time.monotonic() < deadline:
    if not select.select([fd], [], [], 1)[0]:
        continue
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    output += data
    # Tolvan's own prompt ("... Password for USER: ") or polkit's text
    # agent's ("Password: "), whichever authority judges.
    if not prompted and re.search(rb"Password[^\n]*: ?$", output):
        # The prompt may show before echo is off, and turning echo off may
        # flush what was typed already: type only once it is off.
        echo_deadline = time.monotonic() + 20
        while termios.tcgetattr(fd)[3] & termios.ECHO and time.monotonic() < echo_deadline:
            time.sleep(0.01)
        os.write(fd, password)
        prompted = True
else:
    os.kill(pid, 9)
_, status = os.waitpid(pid, 0)
open(transcript, "wb").write(output)
sys.stdout.write(output.decode(errors="replace"))
if not prompted and not os.environ.get("TOLVAN_TEST_PROMPT_OPTIONAL"):
    sys.exit("no password prompt")
sys.exit(os.waitstatus_to_exitcode(status))
EOF
on_pty() { # transcript command... (run as the user)
  local transcript=$1
  shift
  TOLVAN_TEST_PASSWORD=$password python3 "$work/on-pty.py" "$transcript" \
    setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
    env -i HOME="$home" PATH=/usr/bin:/bin "$@"
}

echo "== writing as $user, password typed at the terminal"
key=package-test.greeting
value="written by $user"
written_keys+=("$key")
on_pty "$work/session" tolvan-prefs write "$key" "$value"
[ "$(as_user tolvan-prefs read "$key")" = "$value" ] || fail "read does not give back the value written"
status=$(as_user tolvan-prefs status)
grep -qx 'in use: /usr/libexec/Tolvan/tolvan-helper' <<<"$status" ||
  { echo "$status" >&2; fail "status does not name the machine-wide copy"; }
[ ! -e "$home/.local/share/Tolvan" ] || fail "the write installed a copy for the user"

echo "== the example application, built against the installed libtolvan-dev"
# Both ways an application links the library; each build then writes a key
# as the user through the machine-wide copy (asked again on a new terminal
# unless the grant is still remembered for it).
example="$work/example"
install -d -m 0755 "$example"
chmod 0711 "$work"
shipped_example=/usr/share/doc/libtolvan-dev/examples/write_one_key
cmake -S "$shipped_example" -B "$example/cmake" -G Ninja >"$example/log" 2>&1 &&
  cmake --build "$example/cmake" >>"$example/log" 2>&1 ||
  { cat "$example/log" >&2; fail "the example does not build with find_package(Tolvan)"; }
# shellcheck disable=SC2046  # the flags are words
cc -o "$example/pkg-config-build" "$shipped_example/write_one_key.c" \
  $(pkg-config --cflags --libs tolvan) || fail "the example does not build with pkg-config"
for program in "$example/cmake/write_one_key" "$example/pkg-config-build"; do
  example_key="package-test.example.${program##*/}"
  written_keys+=("$example_key")
  TOLVAN_TEST_PROMPT_OPTIONAL=1 on_pty "$work/example-session" \
    "$program" /usr/libexec/tolvan-prefs/tolvan-helper "$example_key" "from the example" ||
    fail "$program did not write its key"
  grep -q "$example_key = from the example" "$work/example-session" ||
    fail "$program did not read back the key it wrote"
  [ "$(as_user tolvan-prefs read "$example_key")" = "from the example" ] ||
    fail "$program: read does not give back the key it wrote"
done

echo "== completion of stored keys, one with spaces"
spaced_key="package-test.with spaces"
written_keys+=("$spaced_key")
on_pty "$work/spaced-session" tolvan-prefs write "$spaced_key" "spaced"
complete_key() { # word: what completing it gives, one a line
  bash -c 'source /usr/share/bash-completion/bash_completion
    source /usr/share/bash-completion/completions/tolvan-prefs
    COMP_WORDS=(tolvan-prefs read "$1"); COMP_CWORD=2
    COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
    _tolvan_prefs && printf "%s\n" "${COMPREPLY[@]}"' _ "$1"
}
completions=$(complete_key "${key%?}")
[ "$completions" = "$key" ] || fail "completion of ${key%?} gave '$completions', not $key"
completions=$(complete_key "package-test.with")
[ "$completions" = 'package-test.with\ spaces' ] ||
  fail "completion of a key with spaces gave '$completions'"

echo "== deleting every key written, as $user"
on_pty "$work/delete-session" tolvan-prefs delete "${written_keys[@]}"
for written in "${written_keys[@]}"; do
  as_user tolvan-prefs read "$written" >/dev/null 2>&1 && fail "delete left $written"
  [ $? = 5 ] || fail "read $written after delete: not 'no value' (exit 5)"
done
written_keys=()

echo "== purging"
dpkg --purge tolvan libtolvan-dev >/dev/null
installed_by_us=""
userdel -r -f "$user" >/dev/null 2>&1
user=""
[ ! -e /run/tolvan ] || fail "the purge left /run/tolvan"
[ ! -e /etc/systemd/system/sockets.target.wants/tolvan-helper.socket ] ||
  fail "the purge left tolvan-helper.socket enabled"
listing >"$work/after"
diff "$work/before" "$work/after" >"$work/difference" || true
# The store stays. Backups, locks and temporary files of the account
# databases come and go with any useradd on the machine.
grep -Ev '^[<>] .* (/var/lib/tolvan(/.*)?|/etc/[^/]*(passwd|group|shadow|subuid|subgid)[^/]*|/etc/\.pwd\.lock)$' \
  "$work/difference" | grep '^[<>]' >"$work/left" || true
if [ -s "$work/left" ]; then
  cat "$work/left" >&2
  fail "the file system differs after the purge (< before, > after)"
fi
echo "package-test.sh: installed, written, read and purged; only the store is left"
