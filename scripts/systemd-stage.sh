#!/usr/bin/env bash
# The built packages under a real systemd: a Debian 12 container booted with
# systemd-nspawn (scripts/debian-machine.sh), the packages installed in it,
# so that tolvan-helper.socket listens and every write goes through the
# service, as on a Debian machine. As root:
#
#   bash scripts/systemd-stage.sh DEB_DIR
#
# Checks (each one line "ok NAME" or "FAIL NAME: why"):
#   - the socket listens once installed;
#   - under the unit's sandbox, with SystemCallErrorNumber=kill so that no
#     call is silently refused: a plain caller and a NoNewPrivileges caller
#     write through the service when a polkit rule says YES, are refused
#     when one says NO, and no copy is killed;
#   - in a real login session on a terminal (tmux drives it): an agent the
#     user starts (pkttyagent) asks, the administrator types the password,
#     the write lands; polkit keeps that grant for the one process only;
#   - the same session with the own authority: write (asked), write (not
#     asked), `tolvan-prefs forget`, write (asked again);
#   - a person at a terminal with no agent anywhere and polkit's default
#     rules: the password typed at the prompt lands the write;
#   - a peer outside the container's pid namespace (SO_PEERCRED pid 0) is
#     refused at once;
#   - another user holding 70 connections and stopping what it can: an
#     administrator's writes still land within seconds;
#   - the picture of the question (scripts/screenshot-question.sh);
#   - purge removes the units and /run/tolvan.
# The last line is "N passed, N failed"; the status is 1 on any failure.
# Where this machine cannot make namespaces it says "skipped: ..." and
# exits 0. The container and every copy of the tree go on every path out;
# the cached tree stays (docs/testing.md).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
[ $# = 1 ] || { echo "usage: $0 DEB_DIR" >&2; exit 2; }
debs_dir=$1
# shellcheck source=scripts/debian-machine.sh
source scripts/debian-machine.sh

if reason=$(machine_unavailable); then
  echo "systemd-stage.sh: skipped: $reason"
  exit 0
fi

passed=0
failed=0
ok() {
  echo "ok   $1"
  passed=$((passed + 1))
}
not_ok() {
  echo "FAIL $1: $2"
  failed=$((failed + 1))
}
summary() {
  echo "systemd-stage.sh: $((SECONDS - started)) s"
  echo "$passed passed, $failed failed"
}
started=$SECONDS

work=$(mktemp -d /tmp/tolvan-stage.XXXXXX)
finish() {
  # Only the script itself cleans up, never a subshell that ran a trap.
  [ "$BASHPID" = $$ ] || return 0
  tmux -S "$work/tmux" kill-server 2>/dev/null
  machine_stop_all
  rm -rf -- "$work"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Without a machine nothing else can be checked.
setup_failed() {
  not_ok "setup" "$1"
  summary
  exit 1
}
mapfile -t packages < <(grep -v '^#' .ci/machine-packages)
tree=$(machine_tree "${packages[@]}") || setup_failed "no container tree"
machine_start stage "$tree" || setup_failed "the container did not boot"
echo "systemd-stage.sh: container up after $((SECONDS - started)) s"
debs=("$debs_dir"/tolvan_*.deb "$debs_dir"/libtolvan-dev_*.deb)
machine_install_debs stage "${debs[@]}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; setup_failed "the packages did not install"; }

in_machine() { machine_exec stage "$@"; }
# USER [systemd-run options] COMMAND...: a service of its own as USER, no
# terminal, no session; the command's status.
run_as() {
  local user=$1
  shift
  in_machine systemd-run --quiet --collect --wait --pipe --uid="$user" "$@" </dev/null
}
value_of() { in_machine tolvan-prefs read "$1" 2>/dev/null; }
# The last save of KEY was made by a copy the service started: systemd
# names each copy's unit after its peer (tolvan-helper@N-PID-UID), and the
# tool logs the requester's pid with the save. (Matching the save line by
# its unit alone misses lines of copies that ended before journald looked.)
served() {
  local _ pid
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pid=$(in_machine journalctl -q --no-pager -o cat SYSLOG_IDENTIFIER=tolvan-helper |
      grep -F "keys=\"$1\" outcome=saved" | sed -n 's/.* pid=\([0-9]*\) .*/\1/p' | tail -1)
    if [ -n "$pid" ]; then
      in_machine journalctl -q --no-pager -o cat -u 'tolvan-helper@*' |
        grep -qE "^Started tolvan-helper@[0-9]+-$pid-[0-9]+\.service" && return 0
    fi
    sleep 0.2
  done
  return 1
}
polkit_rule() { # RESULT USER: the only rule of /etc/polkit-1/rules.d, or none
  if [ "$1" = none ]; then
    in_machine rm -f /etc/polkit-1/rules.d/50-stage.rules
  else
    in_machine sh -c 'cat >/etc/polkit-1/rules.d/50-stage.rules' <<EOF
polkit.addRule(function(action, subject) {
  if (action.id == "org.tolvan.system.privilege.admin" && subject.user == "$2")
    return polkit.Result.$1;
  return polkit.Result.NOT_HANDLED;
});
EOF
  fi
  in_machine systemctl restart polkit
}

# An administrator (group sudo, polkit's and the policy's) with a password
# typed only at prompts, and another user.
password="stage $RANDOM $RANDOM"
in_machine useradd -m -s /bin/bash -G sudo admin
printf 'admin:%s\n' "$password" | in_machine chpasswd
in_machine useradd -m -s /bin/bash carol

## The socket.
if [ "$(in_machine systemctl is-active tolvan-helper.socket)" = active ] &&
    [ "$(in_machine stat -c '%F %a' /run/tolvan/helper.socket)" = "socket 666" ]; then
  ok "tolvan-helper.socket listens on /run/tolvan/helper.socket once installed"
else
  not_ok "socket" "tolvan-helper.socket does not listen after the install"
fi

## The sandbox, with every refused call fatal.
in_machine mkdir -p /etc/systemd/system/tolvan-helper@.service.d
printf '[Service]\nSystemCallErrorNumber=kill\n' |
  in_machine sh -c 'cat >/etc/systemd/system/tolvan-helper@.service.d/stage-kill.conf'
in_machine systemctl daemon-reload
# systemd shows "kill" as a number of its own; the unit's EPERM is 1.
errno_in_force=$(in_machine systemctl show -P SystemCallErrorNumber tolvan-helper@stage.service)
if [ -z "$errno_in_force" ] || [ "$errno_in_force" = 1 ]; then
  not_ok "sandbox" "SystemCallErrorNumber=kill is not in force ($errno_in_force)"
fi
# rule | systemd-run properties of the caller | lands or refused
sandbox_cases=(
  "YES|-|lands"
  "YES|NoNewPrivileges=yes|lands"
  "NO|-|refused"
  "NO|NoNewPrivileges=yes|refused"
)
rule_in_force=""
for index in "${!sandbox_cases[@]}"; do
  IFS='|' read -r rule properties expected <<<"${sandbox_cases[$index]}"
  name="sandbox: polkit $rule, caller ${properties/#-/without properties}: $expected"
  [ "$rule" = "$rule_in_force" ] || { polkit_rule "$rule" carol; rule_in_force=$rule; }
  key="stage.sandbox.$index"
  options=()
  [ "$properties" = - ] || options=(-p "$properties")
  run_as carol "${options[@]}" tolvan-prefs write "$key" "v$index" >"$work/out" 2>&1
  status=$?
  if [ "$expected" = lands ]; then
    if [ $status = 0 ] && [ "$(value_of "$key")" = "v$index" ] && served "$key"; then
      ok "$name"
    else
      not_ok "$name" "status $status, value '$(value_of "$key")': $(cat "$work/out")"
    fi
  elif [ $status != 0 ] && [ -z "$(value_of "$key")" ]; then
    ok "$name"
  else
    not_ok "$name" "status $status, value '$(value_of "$key")'"
  fi
done
polkit_rule none
killed=$(in_machine journalctl -q --no-pager -o cat -u 'tolvan-helper@*' | grep -E 'code=(killed|dumped)')
if [ -z "$killed" ]; then
  ok "sandbox: no copy killed by a refused system call"
else
  not_ok "sandbox" "copies were killed: $killed"
fi

## Login sessions on terminals, driven through tmux on this side.
tmux_() { tmux -S "$work/tmux" "$@"; }
leader=$(machine_leader stage)
session_open() { # WINDOW USER: a login session (pam_systemd) on a terminal
  local command="nsenter --target $leader --all -- /usr/bin/env -i PATH=/usr/bin:/bin TERM=xterm"
  command+=" systemd-run --quiet --pty -p PAMName=login -E SYSTEMD_PAGER=cat --uid=$2 bash --norc --noprofile"
  if tmux_ has-session -t stage 2>/dev/null; then
    tmux_ new-window -t stage -n "$1" "$command"
  else
    # Without remain-on-exit: the server ends with the container's sessions.
    tmux_ new-session -d -s stage -n "$1" -x 200 -y 50 "$command"
  fi
  step_count=0
  # Keys typed before the session's shell reads its terminal are lost:
  # wait for its prompt, and ask again once if the first question went
  # unanswered all the same.
  local deadline=$((SECONDS + 20)) try
  until tmux_ capture-pane -p -t "stage:$1" 2>/dev/null | grep -qE '[$#] *$'; do
    [ $SECONDS -lt $deadline ] || break
    sleep 0.2
  done
  for try in 1 2; do
    # shellcheck disable=SC2016  # expanded in the session
    session_step "$1" 'printf "session %s\n" "$XDG_SESSION_ID"' no >/dev/null &&
      [[ "$step_output" =~ session\ [0-9]+ ]] && return 0
  done
  return 1
}
# What the window printed since the step's opening mark.
step_text() { # WINDOW MARK
  local screen
  screen=$(tmux_ capture-pane -p -J -S - -t "stage:$1" 2>/dev/null) || return 1
  awk -v mark="@@begin-$2@@" '$0 == mark { on = 1; next } on' <<<"$screen"
}
# WINDOW COMMAND ANSWER(yes|no): runs COMMAND in the session, types the
# password at a prompt when ANSWER is yes; sets step_output, step_asked
# (how many prompts came) and returns COMMAND's status (255: no end).
session_step() {
  local window=$1 command=$2 answer=$3 mark deadline text
  step_count=$((step_count + 1))
  mark="$window-$step_count"
  # The marks are printed by printf, so the echoed command line does not
  # contain them.
  tmux_ send-keys -t "stage:$window" -l \
    "printf '@@%s@@\\n' begin-$mark; $command; printf '@@%s@@\\n' \"end-$mark-\$?\""
  tmux_ send-keys -t "stage:$window" Enter
  step_asked=0
  deadline=$((SECONDS + 40))
  while [ $SECONDS -lt $deadline ]; do
    text=$(step_text "$window" "$mark") || break
    if [[ "$text" =~ @@end-$mark-([0-9]+)@@ ]]; then
      step_output=$text
      return "${BASH_REMATCH[1]}"
    fi
    # A prompt ends its line ("Password: ", "Password for admin: ").
    if [ "$(grep -cE 'Password[^:]*: *$' <<<"$text")" -gt "$step_asked" ]; then
      step_asked=$((step_asked + 1))
      if [ "$answer" = yes ]; then
        # The prompt may show a moment before echo goes off.
        sleep 0.5
        tmux_ send-keys -t "stage:$window" -l "$password"
        tmux_ send-keys -t "stage:$window" Enter
      fi
    fi
    sleep 0.2
  done
  step_output=$text
  return 255
}
session_failed() { # NAME: the window's last lines, for the log
  not_ok "$1" "status $2, asked $step_asked time(s); the terminal showed: $(tail -8 <<<"$step_output")"
}

polkit_rule none
if session_open agent admin; then
  ok "a login session of the administrator on a terminal"
else
  not_ok "session" "no logind session on the terminal: $step_output"
fi
# An agent the user started for the writing process itself; pkttyagent
# registers for one process (polkit 122 has no session-wide text agent).
with_agent="sh -c 'pkttyagent --process \$\$ & sleep 1; exec tolvan-prefs write stage.agent \"\$0\"'"
for run in 1 2; do
  name="polkit, the user's text agent, write $run: asked, the password typed, written"
  [ $run = 2 ] && name="$name again (polkit keeps a grant for one process)"
  session_step agent "$with_agent run$run" yes
  status=$?
  if [ $status = 0 ] && [ $step_asked = 1 ] && [ "$(value_of stage.agent)" = "run$run" ] &&
      grep -q 'AUTHENTICATING FOR org.tolvan.system.privilege.admin' <<<"$step_output"; then
    ok "$name"
  else
    session_failed "$name" $status
  fi
done

# The own authority's timestamp, kept for this session and terminal and
# voided by `tolvan-prefs forget`.
in_machine cp -p /etc/tolvan/authorization /etc/tolvan/authorization.stage
in_machine sh -c 'echo "authority = own" >/etc/tolvan/authorization'
# command | prompts expected
own_steps=(
  "tolvan-prefs write stage.own one|1"
  "tolvan-prefs write stage.own two|0"
  "tolvan-prefs forget|0"
  "tolvan-prefs write stage.own three|1"
)
own_ok=1
for own_step in "${own_steps[@]}"; do
  session_step agent "${own_step%|*}" yes
  status=$?
  if [ $status != 0 ] || [ "$step_asked" != "${own_step##*|}" ]; then
    session_failed "own authority: write, write unasked, forget, write asked again (at '${own_step%|*}')" $status
    own_ok=""
    break
  fi
done
if [ -n "$own_ok" ] && [ "$(value_of stage.own)" = three ] && served stage.own; then
  ok "own authority: write asked, write unasked, forget, write asked again, each through the service"
elif [ -n "$own_ok" ]; then
  not_ok "own authority" "the writes did not land through the service"
fi
in_machine mv /etc/tolvan/authorization.stage /etc/tolvan/authorization

# Nobody started an agent; polkit's default rules.
name="a person at a terminal, no agent anywhere: asked at the prompt, written"
if session_open plain admin; then
  session_step plain "tolvan-prefs write stage.plain yes" yes
  status=$?
  if [ $status = 0 ] && [ $step_asked -ge 1 ] && [ "$(value_of stage.plain)" = yes ] &&
      served stage.plain; then
    ok "$name"
  else
    session_failed "$name" $status
  fi
else
  not_ok "$name" "no logind session on the terminal"
fi
tmux_ kill-server 2>/dev/null
in_machine loginctl terminate-user admin 2>/dev/null

## A peer the service cannot name: pid 0 from outside the pid namespace.
name="a peer outside the container's pid namespace (pid 0) is refused at once"
closed=$(/usr/bin/python3 scripts/systemd-stage/peer_from_afar.py "/proc/$leader/root/run/tolvan/helper.socket" 5)
if [[ "$closed" =~ ^[0-9.]+$ ]] && [ "${closed%.*}" -lt 3 ]; then
  ok "$name"
else
  not_ok "$name" "the connection: ${closed/open/still open after 5} s"
fi

## Another user's crowd of connections and stopped copies.
name="another user's 70 connections and stopped copies: an administrator's writes land within seconds"
polkit_rule YES admin
in_machine sh -c 'cat >/tmp/crowd.py' <scripts/systemd-stage/crowd.py
in_machine systemd-run --quiet --uid=carol --unit=stage-crowd \
  python3 /tmp/crowd.py /run/tolvan/helper.socket 70
sleep 3
crowd_ok=1
for write in 1 2 3; do
  before=$SECONDS
  run_as admin timeout 20 tolvan-prefs write stage.crowd "w$write" >"$work/out" 2>&1
  status=$?
  took=$((SECONDS - before))
  if [ $status != 0 ] || [ $took -gt 10 ] || [ "$(value_of stage.crowd)" != "w$write" ]; then
    not_ok "$name" "write $write: status $status after $took s: $(cat "$work/out")"
    crowd_ok=""
    break
  fi
  sleep 1
done
[ -z "$crowd_ok" ] || ok "$name"
in_machine systemctl kill --signal=SIGKILL stage-crowd 2>/dev/null
in_machine systemctl kill --signal=SIGCONT 'tolvan-helper@*' 2>/dev/null
in_machine systemctl stop 'tolvan-helper@*' stage-crowd 2>/dev/null
polkit_rule none

## Purge.
in_machine dpkg --purge tolvan libtolvan-dev >"$work/purge.log" 2>&1
left=$(in_machine sh -c 'ls -d /lib/systemd/system/tolvan-helper* /usr/lib/systemd/system/tolvan-helper* \
  /etc/systemd/system/sockets.target.wants/tolvan-helper.socket /run/tolvan 2>/dev/null
  systemctl list-unit-files --no-legend "tolvan*"; systemctl list-units --no-legend --all "tolvan*"')
if [ -z "$left" ]; then
  ok "purge removes the units, their enablement and /run/tolvan"
else
  not_ok "purge" "left: $left"
fi
machine_stop stage

## The picture, in a machine of its own.
if bash scripts/screenshot-question.sh "$debs_dir" "$work/question.png" >"$work/shot.log" 2>&1 &&
    [ "$(head -c 8 "$work/question.png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ]; then
  ok "a graphical polkit agent shows the question (scripts/screenshot-question.sh)"
else
  not_ok "picture" "$(tail -5 "$work/shot.log")"
fi

summary
[ $failed = 0 ]
