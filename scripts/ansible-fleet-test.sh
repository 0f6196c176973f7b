#!/usr/bin/env bash
# The Ansible collection against a fleet of three Debian 12 machines
# (systemd-nspawn, scripts/debian-machine.sh), each with the tolvan package
# installed, reached with Debian's community.docker.nsenter connection
# (nsenter_pid: the machine's init as this host sees it). The controller
# uses the collection as the ansible-tolvan-prefs package ships it.
#   1. typed.yml: changed on every machine; again: changed on none; with
#      --check --diff and another value: reported with each key before and
#      after, nothing written;
#   2. operations.yml: absent, exclusive, reverts by record (one refused,
#      then forced), an automation user whom a polkit rule lets write its
#      keys, a refusal;
#   3. each machine's store and journal, read inside it.
# The packages come from $TOLVAN_FLEET_DEBS (a folder of the .debs) or are
# built here (scripts/package-test.sh). Machines are stopped and every copy
# removed on every path out; the Debian tree stays cached
# ($TOLVAN_MACHINE_CACHE). Ends with "N passed, N failed"; skips with one
# line where namespaces cannot be made.
set -uo pipefail
cd "$(dirname "$0")/.."
source_tree=$PWD
# shellcheck source=scripts/debian-machine.sh
source scripts/debian-machine.sh

if why=$(machine_unavailable); then
  echo "ansible-fleet-test.sh: skipped: $why"
  exit 0
fi
for program in ansible-playbook dpkg-deb; do
  command -v "$program" >/dev/null ||
    { echo "ansible-fleet-test.sh: $program is missing" >&2; exit 1; }
done

started=$(date +%s.%N)
machines=(fleet-a fleet-b fleet-c)
work=$(mktemp -d /tmp/tolvan-fleet.XXXXXX)
# The playbook running, if any: run in the background and waited for, so
# that a signal reaches the traps at once rather than after it.
playbook_pid=""
cleanup() {
  if [ -n "$playbook_pid" ]; then
    kill -TERM "$playbook_pid" 2>/dev/null
    wait "$playbook_pid" 2>/dev/null
  fi
  machine_stop_all
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'cleanup; trap - INT; kill -INT $$' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

passed=0
failed=0
check() { # description, then the command that must succeed
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}
finish() {
  echo "fleet test took $(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - s }') s"
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit
}

# The packages.
debs=${TOLVAN_FLEET_DEBS:-}
if [ -z "$debs" ]; then
  debs="$work/debs"
  mkdir "$debs"
  echo "== building the packages"
  TOLVAN_PACKAGE_TEST=0 TOLVAN_PACKAGE_DEBS="$debs" bash scripts/package-test.sh >"$work/package.log" 2>&1 ||
    { tail -30 "$work/package.log"; check "the packages build" false; finish; }
fi
tolvan_deb=$(ls "$debs"/tolvan_*.deb 2>/dev/null | head -1)
collection_deb=$(ls "$debs"/ansible-tolvan-prefs_*_all.deb 2>/dev/null | head -1)
[ -n "$tolvan_deb" ] && [ -n "$collection_deb" ] ||
  { check "the packages are in $debs" false; finish; }
dpkg-deb -x "$collection_deb" "$work/controller"
controller_collections="$work/controller/usr/share/ansible/collections"
check "the packaged collection: ansible-doc tolvan.prefs.preference renders" \
  sh -c 'HOME="$1" ANSIBLE_COLLECTIONS_PATH="$2" ansible-doc tolvan.prefs.preference 2>&1 |
    grep -q "^- settings"' _ "$work" "$controller_collections"
check "the packaged collection: as ansible-galaxy installs it" \
  test -f "$controller_collections/ansible_collections/tolvan/prefs/MANIFEST.json"

# The machines.
echo "== the tree and three machines"
tree=$(machine_tree python3) || { check "the Debian tree" false; finish; }
booted=$(date +%s.%N)
for machine in "${machines[@]}"; do
  machine_start "$machine" "$tree" || { check "machine $machine starts" false; finish; }
  machine_install_debs "$machine" "$tolvan_deb" >"$work/install-$machine.log" 2>&1 ||
    { tail -20 "$work/install-$machine.log"; check "tolvan installs in $machine" false; finish; }
  machine_exec "$machine" useradd --create-home autobot || { check "autobot in $machine" false; finish; }
  # The machines' systemd runs under a host without one (cgroup v1, its
  # own cgroup "/.."), and now and then fails to start a per-connection
  # instance of the helper service ("Failed to attach to cgroup",
  # 219/CGROUP), which tolvan-prefs reports as a tool that failed before it
  # answered. The writes take the package's set-user-ID machine-wide copy
  # instead, the path where no service answers.
  machine_exec "$machine" systemctl disable --now --quiet tolvan-helper.socket ||
    { check "the helper socket stops in $machine" false; finish; }
  machine_exec "$machine" sh -c 'cat >/etc/polkit-1/rules.d/50-tolvan-fleet.rules' \
    <ansible/fleet/50-tolvan-fleet.rules
done
echo "machines up in $(awk -v s="$booted" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - s }') s"

{
  echo "[fleet]"
  for machine in "${machines[@]}"; do
    echo "$machine ansible_nsenter_pid=$(machine_leader "$machine")"
  done
  echo "[fleet:vars]"
  echo "ansible_connection=community.docker.nsenter"
  echo "ansible_python_interpreter=/usr/bin/python3"
  echo "ansible_remote_tmp=/tmp/.ansible-remote"
} >"$work/inventory"
: >"$work/ansible.cfg"
mkdir -p "$work/home" "$work/tmp"

# ansible-playbook with this test's own configuration, home and temporary
# files; its output in $work/NAME.out. A run that hangs (a prompt no one
# answers) is ended.
playbook() { # name, then arguments
  local name=$1 status
  shift
  (cd "$work" && exec env HOME="$work/home" ANSIBLE_CONFIG="$work/ansible.cfg" \
    ANSIBLE_COLLECTIONS_PATH="$controller_collections" \
    ANSIBLE_LOCAL_TEMP="$work/tmp" ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
    ANSIBLE_FORKS=3 ANSIBLE_DEPRECATION_WARNINGS=0 \
    timeout 600 ansible-playbook -i "$work/inventory" "$@") >"$work/$name.out" 2>&1 &
  playbook_pid=$!
  wait "$playbook_pid"
  status=$?
  playbook_pid=""
  return "$status"
}
recap() { sed -n '/^PLAY RECAP/,$p' "$work/$1.out" | grep -E '^fleet-'; }
# Whether every machine's recap says changed=N (N: 0, or "some").
changed_on_all() { # run, N
  local line count=0
  while read -r line; do
    [[ $line =~ changed=([0-9]+).*failed=0 ]] || return 1
    if [ "$2" = some ]; then [ "${BASH_REMATCH[1]}" -gt 0 ] || return 1
    else [ "${BASH_REMATCH[1]}" = "$2" ] || return 1; fi
    count=$((count + 1))
  done < <(recap "$1")
  [ "$count" = "${#machines[@]}" ]
}
read_key() { machine_exec "$1" tolvan-prefs read "$2"; }
same_on_all() { # key, value
  local machine
  for machine in "${machines[@]}"; do [ "$(read_key "$machine" "$1")" = "$2" ] || return 1; done
}

playbooks="$source_tree/ansible/fleet"
echo "== typed.yml, first run"
playbook first "$playbooks/typed.yml"
echo "-- first run:"; recap first
check "first run: changed on all three" changed_on_all first some
check "first run: the values, typed, on every machine" same_on_all fleet.retries 3

echo "== typed.yml, second run"
playbook second "$playbooks/typed.yml"
echo "-- second run:"; recap second
check "second run: changed on none (typed comparison, no false change)" changed_on_all second 0

echo "== typed.yml --check --diff with retries 5"
playbook check "$playbooks/typed.yml" --check --diff -e '{"fleet_retries": 5}'
echo "-- check run:"; recap check
check "check run: reports a change on all three" changed_on_all check some
check "check run: writes nothing" same_on_all fleet.retries 3
check "check run: the diff shows the key before and after" \
  grep -q -e '^-    "fleet.retries": 3$' "$work/check.out"
check "check run: ... on every machine" \
  test "$(grep -c -e '^+    "fleet.retries": 5$' "$work/check.out")" = 3

echo "== operations.yml"
playbook operations "$playbooks/operations.yml"
recap operations
check "operations: absent, exclusive, revert, automation user and refusal as asserted" \
  changed_on_all operations some
grep -E '^(fatal|FAILED|failed:)|"msg"' "$work/operations.out" | grep -v '...ignoring' | head -20
check "operations: the refusal in Tolvan's words, the automation user named" \
  grep -q "no one could be asked" "$work/operations.out"

echo "== each machine's store and journal"
for machine in "${machines[@]}"; do
  report=$(machine_exec "$machine" python3 - "$machine" <ansible/fleet/check_machine.py 2>&1)
  [ "$report" = ok ] || echo "$report"
  check "$machine: store and journal" test "$report" = ok
done
if [ "$failed" != 0 ]; then
  for run in first second check operations; do
    echo "---- $run"
    tail -40 "$work/$run.out"
  done
  for machine in "${machines[@]}"; do
    echo "---- $machine: the journal's lines of Tolvan and polkit"
    machine_exec "$machine" journalctl --no-pager -o short-precise 2>/dev/null |
      grep -E 'tolvan|polkit' | grep -v 'Deactivated successfully' | tail -25
  done
fi
finish
