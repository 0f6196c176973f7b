# shellcheck shell=bash
# Debian 12 machines booted with systemd-nspawn, for tests that need a real
# systemd (socket activation, logind sessions, polkit) without touching the
# machine they run on. Source it; run as root.
#
#   machine_unavailable                    why machines cannot run here (if so)
#   tree=$(machine_tree [EXTRA_PKGS...])   the cached tree, built when missing
#   machine_trap                           stop every machine on EXIT/INT/TERM/HUP
#   machine_start NAME "$tree"             boot it; the tree itself stays clean
#   machine_exec NAME CMD...               CMD inside as root, stdin/stdout passed
#   machine_install_debs NAME DEB...
#   machine_leader NAME                    the container's init, as the host sees it
#   machine_stop NAME ; machine_stop_all
#
# The tree: mmdebstrap --variant=minbase of bookworm with the packages below
# plus the extras, cached under $TOLVAN_MACHINE_CACHE (default
# /var/cache/tolvan-machines), one folder per package list; remove that
# folder to get rid of it. The archive is the one this machine's apt uses.
#
# A machine boots with --volatile=overlay: its root is an overlay whose upper
# layer is a tmpfs in the container's own mount namespace, so whatever it
# writes goes when it stops, and nothing but the cache is ever on disk.
# --register=no --keep-unit: the host need not run machined or systemd.
# Should the shell that started a machine end without stopping it (killed,
# even with SIGKILL), a watcher it left behind stops the machine within a
# second or two.

TOLVAN_MACHINE_CACHE=${TOLVAN_MACHINE_CACHE:-/var/cache/tolvan-machines}
# Bump to rebuild every cached tree (a change of how a tree is made).
_MACHINE_TREE_FORMAT=1
_MACHINE_BASE_PACKAGES=(systemd systemd-sysv dbus polkitd pkexec libpam-systemd
  libpam-runtime passwd python3 procps util-linux)
_MACHINE_STATE=""   # this shell's folder of machine records, made on first start

_machine_fail() {
  echo "debian-machine.sh: $*" >&2
  return 1
}

# Prints why machines cannot run here and succeeds; fails, silent, when they
# can: `if reason=$(machine_unavailable); then echo "skipped: $reason"; ...`
machine_unavailable() {
  [ "$(id -u)" = 0 ] || { echo "not root"; return 0; }
  local tool
  for tool in mmdebstrap systemd-nspawn nsenter; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed"; return 0; }
  done
  if ! unshare --pid --mount --uts --ipc --net --fork true 2>/dev/null; then
    echo "this machine cannot make namespaces"
    return 0
  fi
  return 1
}

# The archive this machine's apt uses (deb822 sources first), for the suite.
_machine_archive() {
  local uri
  uri=$(awk 'tolower($1) == "uris:" { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null)
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) { print $i; exit } }' \
      /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || _machine_fail "no archive in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list" ||
    return 1
  echo "$uri"
}

machine_tree() {
  local packages key tree log uri
  packages=$(printf '%s\n' "${_MACHINE_BASE_PACKAGES[@]}" "$@" | sort -u | paste -sd, -)
  key=$(printf 'format %s\nbookworm %s\n' "$_MACHINE_TREE_FORMAT" "$packages" | sha256sum | cut -c1-16)
  tree="$TOLVAN_MACHINE_CACHE/bookworm-$key"
  if [ -d "$tree" ]; then
    echo "$tree"
    return 0
  fi
  mkdir -p "$TOLVAN_MACHINE_CACHE" || return 1
  # One builder of a tree at a time, across every test on the machine; the
  # others wait for it and take what it built.
  (
    flock 9
    [ -d "$tree" ] && exit 0
    uri=$(_machine_archive) || exit 1
    rm -rf -- "$tree.partial"
    log="$TOLVAN_MACHINE_CACHE/bookworm-$key.log"
    echo "debian-machine.sh: building $tree (once; $packages)" >&2
    if ! mmdebstrap --variant=minbase --include="$packages" --mode=root \
        bookworm "$tree.partial" "$uri" >"$log" 2>&1; then
      tail -30 "$log" >&2
      rm -rf -- "$tree.partial"
      _machine_fail "mmdebstrap failed (log: $log)"
      exit 1
    fi
    printf '%s\n' "${packages//,/$'\n'}" >"$tree.partial/.tolvan-machine-packages"
    # A fresh machine-id at every boot (the tree is shared by every copy),
    # and the machine's name as its host name, not the builder's.
    : >"$tree.partial/etc/machine-id"
    rm -f "$tree.partial/etc/hostname"
    rm -f "$tree.partial/var/lib/dbus/machine-id"
    mv -- "$tree.partial" "$tree"
    rm -f -- "$log"
  ) 9>"$tree.lock" || return 1
  echo "$tree"
}

# Not in a command substitution: the folder is this shell's.
_machine_make_state() {
  [ -n "$_MACHINE_STATE" ] || _MACHINE_STATE=$(mktemp -d /run/tolvan-machines.XXXXXX)
}

# The container's init: the child of systemd-nspawn that is pid 1 in a pid
# namespace of its own.
_machine_find_leader() {
  local child nspid
  for child in $(pgrep -P "$1"); do
    nspid=$(awk '$1 == "NSpid:" { print $NF }' "/proc/$child/status" 2>/dev/null) || continue
    if [ "$nspid" = 1 ]; then
      echo "$child"
      return 0
    fi
  done
  return 1
}

machine_leader() {
  local record="$_MACHINE_STATE/$1"
  [ -n "$_MACHINE_STATE" ] && [ -f "$record/leader" ] || _machine_fail "no machine $1" || return 1
  cat "$record/leader"
}

machine_start() {
  local name=$1 tree=$2 record nspawn leader deadline
  [[ "$name" =~ ^[a-z][a-z0-9-]{0,30}$ ]] || _machine_fail "bad machine name '$name'" || return 1
  [ -d "$tree/etc" ] || _machine_fail "no tree at $tree" || return 1
  _machine_make_state || return 1
  record="$_MACHINE_STATE/$name"
  mkdir "$record" || _machine_fail "machine $name runs already" || return 1
  systemd-nspawn --quiet --boot --directory="$tree" --machine="$name" \
    --volatile=overlay --register=no --keep-unit --private-network \
    --console=read-only --link-journal=no \
    </dev/null >"$record/console" 2>&1 &
  nspawn=$!
  echo "$nspawn" >"$record/nspawn"
  deadline=$((SECONDS + 30))
  until leader=$(_machine_find_leader "$nspawn"); do
    if ! kill -0 "$nspawn" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      tail -20 "$record/console" >&2
      _machine_fail "machine $name did not start"
      machine_stop "$name"
      return 1
    fi
    sleep 0.05
  done
  echo "$leader" >"$record/leader"
  _machine_watch "$name" "$record"
  # Up means the boot's jobs are done; "degraded" (a unit that does not
  # apply in a container failed) is up too.
  deadline=$((SECONDS + 60))
  until machine_exec "$name" systemctl is-system-running --wait >/dev/null 2>&1 ||
      [[ "$(machine_exec "$name" systemctl is-system-running 2>/dev/null)" =~ ^(running|degraded)$ ]]; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$nspawn" 2>/dev/null; then
      tail -20 "$record/console" >&2
      _machine_fail "machine $name did not finish booting"
      machine_stop "$name"
      return 1
    fi
    sleep 0.2
  done
}

# A process of its own stops the machine once this shell is gone without
# stopping it: killed (SIGKILL included), or a trap that never ran.
_machine_watch() {
  local name=$1 record=$2 owner=$$
  (
    # Deaf to the keyboard's and the terminal's signals that end its owner.
    trap - EXIT
    trap '' INT TERM HUP QUIT
    while kill -0 "$owner" 2>/dev/null && [ -d "$record" ]; do sleep 1; done
    if [ -d "$record" ]; then
      machine_stop "$name"
      rmdir -- "$_MACHINE_STATE" 2>/dev/null
    fi
  ) </dev/null >/dev/null 2>&1 &
  echo $! >"$record/watcher"
  # Not a job of this shell: no notice when it ends, and `wait` does not
  # wait for it.
  disown $!
}

# As root inside: every namespace of the container, its root, a clean
# environment. Standard input and output are the caller's.
machine_exec() {
  local name=$1 leader
  shift
  leader=$(machine_leader "$name") || return 1
  nsenter --target "$leader" --all -- \
    /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" "$@"
}

# Dependencies must be in the tree already: the machine has no network.
machine_install_debs() {
  local name=$1 deb inside=()
  shift
  machine_exec "$name" mkdir -p /tmp/debs || return 1
  for deb in "$@"; do
    [ -f "$deb" ] || _machine_fail "no package $deb" || return 1
    # shellcheck disable=SC2016  # expanded inside
    machine_exec "$name" sh -c 'cat >"/tmp/debs/$1"' _ "${deb##*/}" <"$deb" || return 1
    inside+=("/tmp/debs/${deb##*/}")
  done
  machine_exec "$name" env DEBIAN_FRONTEND=noninteractive dpkg -i "${inside[@]}" </dev/null ||
    _machine_fail "dpkg -i failed in $name"
}

# Powers the machine off; kills it when it does not go in time.
machine_stop() {
  local name=$1 record nspawn leader watcher waited=0
  [ -n "$_MACHINE_STATE" ] || return 0
  record="$_MACHINE_STATE/$name"
  [ -d "$record" ] || return 0
  nspawn=$(cat "$record/nspawn" 2>/dev/null)
  leader=$(cat "$record/leader" 2>/dev/null)
  watcher=$(cat "$record/watcher" 2>/dev/null)
  if [ -n "$watcher" ] && [ "$watcher" != "$BASHPID" ]; then
    kill -KILL "$watcher" 2>/dev/null
  fi
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # SIGRTMIN+4 asks systemd for a poweroff; nspawn passes SIGTERM on
    # as that too.
    if [ -n "$leader" ]; then kill -s SIGRTMIN+4 "$leader" 2>/dev/null; else kill "$nspawn"; fi
    while kill -0 "$nspawn" 2>/dev/null && [ $waited -lt 100 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if kill -0 "$nspawn" 2>/dev/null; then
      kill -KILL "$nspawn" 2>/dev/null
      [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
    fi
    # Only the shell that started it can reap it.
    wait "$nspawn" 2>/dev/null
  fi
  rm -rf -- "$record"
}

machine_stop_all() {
  local record
  [ -n "$_MACHINE_STATE" ] && [ -d "$_MACHINE_STATE" ] || return 0
  for record in "$_MACHINE_STATE"/*/; do
    [ -d "$record" ] && machine_stop "$(basename "$record")"
  done
  rmdir -- "$_MACHINE_STATE" 2>/dev/null
  _MACHINE_STATE=""
}

# Stops every machine of this shell however it ends. A caller with a trap of
# its own calls machine_stop_all from it instead.
machine_trap() {
  trap 'machine_stop_all' EXIT
  trap 'machine_stop_all; trap - INT; kill -INT $$' INT
  trap 'machine_stop_all; exit 143' TERM
  trap 'machine_stop_all; exit 129' HUP
}
