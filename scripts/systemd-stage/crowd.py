# Another user at its worst against the helper service: it keeps COUNT
# connections open (reopening any the service closes), sends a byte on each
# every 8 s so that none looks idle, and stops every copy it may signal.
import os, signal, socket, sys, time

path, count = sys.argv[1], int(sys.argv[2])
connections = []


def refill():
    for s in list(connections):
        try:
            if s.recv(64, socket.MSG_DONTWAIT) == b"":
                connections.remove(s)
                s.close()
        except BlockingIOError:
            pass
        except OSError:
            connections.remove(s)
            s.close()
    while len(connections) < count:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
        except OSError:
            s.close()
            return
        connections.append(s)


def stop_copies():
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if f.read().strip() != "tolvan-helper":
                    continue
            os.kill(int(entry), signal.SIGSTOP)
        except OSError:
            pass


refill()
print("connected", len(connections), flush=True)
last_byte = time.monotonic()
while True:
    refill()
    stop_copies()
    if time.monotonic() - last_byte >= 8:
        last_byte = time.monotonic()
        for s in connections:
            try:
                s.send(b"\0")
            except OSError:
                pass
    time.sleep(0.2)
