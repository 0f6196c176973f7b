"""Run inside a fleet machine as root: what its store and its journal hold
after typed.yml and operations.yml, one line per problem ("ok" when none).
The values are compared by type: True is no 1, 1.0 no 1."""
import datetime
import plistlib
import subprocess
import sys

name = sys.argv[1]


def xml(*arguments):
    out = subprocess.run(["tolvan-prefs"] + list(arguments), check=True,
                         capture_output=True).stdout
    return plistlib.loads(out, fmt=plistlib.FMT_XML)


def typed(value):
    if isinstance(value, list):
        return [typed(item) for item in value]
    if isinstance(value, dict):
        return {key: typed(item) for key, item in value.items()}
    return (type(value).__name__, value)


expected = {
    "fleet.name": name,
    "fleet.retries": 3,
    "fleet.ratio": 1.0,
    "fleet.enabled": True,
    "fleet.one": "1",
    "fleet.servers": ["a.example", "b.example"],
    "fleet.limits": {"cpu": 2, "memory": 512, "tags": ["x", "y"]},
    "fleet.token": b"\xde\xad\xbe\xef",
    "fleet.since": datetime.datetime(2026, 12, 13, 10, 0, 0),
    "fleet.until": datetime.datetime(2027, 1, 1, 0, 0, 0),
    "fleet.stale": "old",
    "other.keep": "kept",
    "fleet.auto.build": 42,
    "fleet.auto.channel": "stable",
}
problems = []
store = xml("read", "--xml")
for key in sorted(set(store) | set(expected)):
    if typed(store.get(key)) != typed(expected.get(key)):
        problems.append("store: %s is %r, expected %r" % (key, store.get(key), expected.get(key)))

# Oldest first: the typed run, the keys to clean up, the removal, the
# exclusive change, its revert, the automation user's change, a key set
# twice and the first change's revert by force. Nothing from the second
# run, the check run, the refusals or the revert that was refused.
records = list(reversed(xml("history", "--xml")))
shape = [(r["id"], r["user"], r["authority"], len(r["changes"]), r.get("reverts"))
         for r in records]
wanted = [(1, "root", "root", 10, None), (2, "root", "root", 3, None),
          (3, "root", "root", 1, None), (4, "root", "root", 10, None),
          (5, "root", "root", 10, 4), (6, "autobot", "polkit", 2, None),
          (7, "root", "root", 1, None), (8, "root", "root", 1, None),
          (9, "root", "root", 1, 7)]
if shape != wanted:
    problems.append("journal: %r, expected %r" % (shape, wanted))
elif not all(r["applied"] for r in records):
    problems.append("journal: a record not applied")
print("\n".join(problems) or "ok")
