# The timing half of bench/service_in_container.sh, run as root inside the
# container: ROUNDS rounds, each way once per round in a new order.
import os, pwd, random, statistics, subprocess, sys, time

rounds = int(sys.argv[1])
user = pwd.getpwnam("bench")
environment = {"PATH": "/usr/bin:/bin", "HOME": user.pw_dir, "LANG": "C.UTF-8"}
socket_unit = "tolvan-helper.socket"


def as_user(argv):
    return subprocess.run(argv, user=user.pw_uid, group=user.pw_gid, extra_groups=[],
                          env=environment, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def accepted():
    return int(subprocess.run(["systemctl", "show", "-P", "NAccepted", socket_unit],
                              capture_output=True, text=True, check=True).stdout)


listening = None


def listen(on):
    global listening
    if listening != on:
        subprocess.run(["systemctl", "start" if on else "stop", socket_unit], check=True)
        listening = on


counter = 0


def write():
    global counter
    counter += 1
    started = time.perf_counter()
    done = as_user(["tolvan-prefs", "write", "bench.key", str(counter)])
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit("write failed: " + done.stderr.decode(errors="replace"))
    return elapsed


def service():
    listen(True)
    before = accepted()
    elapsed = write()
    if accepted() != before + 1:
        sys.exit("the write did not go through the service")
    return elapsed


def set_user_id():
    listen(False)
    return write()


# The least any such write costs: a program started as the user, and one
# fsync'd rename of a file the size of the store, with its folder's fsync.
store = "/var/lib/tolvan"
floor_dir = "/var/lib/bench-floor"
os.makedirs(floor_dir, exist_ok=True)


def floor():
    size = max(os.path.getsize(os.path.join(folder, name))
               for folder, _, names in os.walk(store) for name in names)
    started = time.perf_counter()
    as_user(["/bin/true"])
    temporary = os.path.join(floor_dir, "store.tmp")
    with open(temporary, "wb") as f:
        f.write(b"\0" * size)
        f.flush()
        os.fsync(f.fileno())
    os.rename(temporary, os.path.join(floor_dir, "store"))
    folder = os.open(floor_dir, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(folder)
    os.close(folder)
    return time.perf_counter() - started


ways = {"service (socket activation)": service, "set-user-ID tool": set_user_id,
        "floor": floor}
for way in ways.values():  # warm-up: caches, polkit, the journal
    way()
times = {name: [] for name in ways}
for _ in range(rounds):
    order = list(ways)
    random.shuffle(order)
    for name in order:
        times[name].append(ways[name]())
listen(True)

median = {name: statistics.median(values) * 1000 for name, values in times.items()}
floor_ms = median["floor"]
print("%-30s %10s %10s" % ("way", "median", "per floor"))
for name in ways:
    print("%-30s %7.1f ms %10.2f" % (name, median[name], median[name] / floor_ms))
print("service per set-user-ID: %.2f" %
      (median["service (socket activation)"] / median["set-user-ID tool"]))
