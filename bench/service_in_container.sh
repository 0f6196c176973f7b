#!/usr/bin/env bash
# One small write through the helper service under real socket activation
# (systemd in a Debian 12 container, scripts/debian-machine.sh) against the
# same write through the set-user-ID tool (the socket stopped, so that
# tolvan-prefs falls back to it) and against a request floor, in turns, a
# new order each round, side by side in one run; medians and ratios.
# Both ways are judged alike: a polkit rule grants the bench's user.
# As root, with the packages built by scripts/package-test.sh
# (TOLVAN_PACKAGE_DEBS=DIR keeps them):
#
#   bash bench/service_in_container.sh DEB_DIR [ROUNDS]
#
# Everything happens in the container, which goes when the bench ends.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 DEB_DIR [ROUNDS]" >&2; exit 2; }
debs_dir=$1
rounds=${2:-30}
# shellcheck source=scripts/debian-machine.sh
source scripts/debian-machine.sh
if reason=$(machine_unavailable); then
  echo "service_in_container.sh: skipped: $reason"
  exit 0
fi
machine_trap

mapfile -t packages < <(grep -v '^#' .ci/machine-packages)
tree=$(machine_tree "${packages[@]}")
machine_start bench "$tree"
machine_install_debs bench "$debs_dir"/tolvan_*.deb >/dev/null
machine_exec bench useradd -m bench
machine_exec bench sh -c 'cat >/etc/polkit-1/rules.d/50-bench.rules' <<'RULE'
polkit.addRule(function(action, subject) {
  if (action.id == "org.tolvan.system.privilege.admin" && subject.user == "bench")
    return polkit.Result.YES;
  return polkit.Result.NOT_HANDLED;
});
RULE
machine_exec bench systemctl restart polkit
# The socket is stopped and started up to twice a round.
machine_exec bench mkdir -p /etc/systemd/system/tolvan-helper.socket.d
printf '[Unit]\nStartLimitIntervalSec=0\n' |
  machine_exec bench sh -c 'cat >/etc/systemd/system/tolvan-helper.socket.d/bench.conf'
machine_exec bench systemctl daemon-reload
machine_exec bench sh -c 'cat >/tmp/rounds.py' <bench/service_in_container_rounds.py
echo "service_in_container.sh: $rounds rounds, load: $(cut -d' ' -f1-3 /proc/loadavg)"
machine_exec bench python3 /tmp/rounds.py "$rounds"
