#!/usr/bin/env bash
# The question a person sees for a write, as a picture: the built packages
# in a Debian 12 container (scripts/debian-machine.sh), a user's login
# session with a screen (Xvfb) and Debian's graphical polkit agent
# (lxpolkit), and `tolvan-prefs write Greeting Hello` in it. The agent's
# dialog is taken from the screen (xwd), cropped to what was drawn and
# written as PNG to OUTPUT. Nobody answers: the write is stopped with the
# machine. As root:
#
#   bash scripts/screenshot-question.sh DEB_DIR OUTPUT.png
#
# docs/images/question.png was made this way; scripts/systemd-stage.sh runs
# it in CI into a scratch file.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# = 2 ] || { echo "usage: $0 DEB_DIR OUTPUT.png" >&2; exit 2; }
debs_dir=$1
output=$2
# shellcheck source=scripts/debian-machine.sh
source scripts/debian-machine.sh

fail() {
  echo "screenshot-question.sh: $*" >&2
  exit 1
}
if reason=$(machine_unavailable); then
  echo "screenshot-question.sh: skipped: $reason"
  exit 0
fi
machine_trap

mapfile -t packages < <(grep -v '^#' .ci/machine-packages)
tree=$(machine_tree "${packages[@]}")
machine_start shot "$tree"
machine_install_debs shot "$debs_dir"/tolvan_*.deb >/dev/null
# The administrator the dialog offers, and the person at the screen.
machine_exec shot useradd -m -G sudo admin
machine_exec shot useradd -m sam

machine_exec shot sh -c 'cat >/tmp/session.sh' <<'EOF'
Xvfb :5 -screen 0 640x300x24 -nolisten tcp >/dev/null 2>&1 &
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X5 ] && break; sleep 0.1; done
export DISPLAY=:5
lxpolkit &
# The agent registers for the session before anything asks.
sleep 1
exec tolvan-prefs write Greeting Hello
EOF
machine_exec shot systemd-run --quiet --uid=sam --unit=question -p PAMName=login bash /tmp/session.sh

# The screen is black until the dialog is drawn; cropped, it is the dialog.
shot() {
  machine_exec shot sh -c 'xwd -root -display :5 2>/dev/null | xwdtopnm 2>/dev/null | pnmcrop 2>/dev/null'
}
for _ in $(seq 60); do
  # pnmfile reads only the header: the status is the broken pipe's.
  size=$(shot | machine_exec shot pnmfile 2>/dev/null || true)
  if [[ "$size" =~ ([0-9]+)\ by\ ([0-9]+) ]] &&
      [ "${BASH_REMATCH[1]}" -ge 300 ] && [ "${BASH_REMATCH[2]}" -ge 150 ]; then
    # Once more after a moment: the first frame may be half drawn.
    sleep 0.5
    if ! shot | machine_exec shot pnmtopng >"$output.partial" 2>/dev/null; then
      rm -f -- "$output.partial"
      fail "the screen could not be written as PNG"
    fi
    mv -- "$output.partial" "$output"
    echo "screenshot-question.sh: the question, ${BASH_REMATCH[1]}x${BASH_REMATCH[2]}, in $output"
    exit 0
  fi
  sleep 0.25
done
machine_exec shot journalctl -q --no-pager -u question -u polkit | tail -20 >&2
fail "no dialog appeared within 15 s"
