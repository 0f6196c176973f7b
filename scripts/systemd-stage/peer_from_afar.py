# Connects to the helper service's socket from outside the container's pid
# namespace, where the service sees its peer's pid as 0, as user nobody,
# sends nothing, and prints how long the service took to close.
import os, socket, sys, time

place = os.open(sys.argv[1], os.O_PATH)  # as root: /proc/<leader>/root/...
os.setgroups([])
os.setresgid(65534, 65534, 65534)
os.setresuid(65534, 65534, 65534)
connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
connection.connect("/proc/self/fd/%d" % place)
os.close(place)
started = time.monotonic()
connection.settimeout(float(sys.argv[2]))
try:
    while connection.recv(4096):
        pass
    print("%.2f" % (time.monotonic() - started))
except socket.timeout:
    print("open")
