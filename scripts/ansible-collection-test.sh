#!/usr/bin/env bash
# The Ansible collection tolvan.prefs on its own, offline:
#   1. ansible-test sanity, the tests that need nothing from the network
#      (the others, pep8, pylint, yamllint, validate-modules, import,
#      ansible-doc and runtime-metadata, install pinned requirements into a
#      virtual environment from the Python package index);
#   2. ansible-doc renders each module's documentation (what the
#      ansible-doc sanity test would check, with Debian's ansible-core);
#   3. the pytest unit tests: the mapping of task values to property-list
#      values and back, typed comparison, the preference module's plan.
# ansible-test wants the collection at .../ansible_collections/tolvan/prefs
# and writes under it and under HOME, so it runs on a copy, with a HOME of
# its own, both removed on every path out.
set -euo pipefail
cd "$(dirname "$0")/.."
collection=ansible/ansible_collections/tolvan/prefs
python=/usr/bin/python3
work=$(mktemp -d /tmp/tolvan-collection.XXXXXX)
trap 'rm -rf -- "$work"' EXIT

for program in ansible-test ansible-doc; do
  command -v "$program" >/dev/null ||
    { echo "ansible-collection-test.sh: $program is missing (Debian package ansible-core)" >&2; exit 1; }
done
"$python" -c 'import pytest' 2>/dev/null ||
  { echo "ansible-collection-test.sh: pytest is missing (Debian package python3-pytest)" >&2; exit 1; }

mkdir -p "$work/home" "$work/ansible_collections/tolvan"
cp -r "$collection" "$work/ansible_collections/tolvan/prefs"
export HOME="$work/home" ANSIBLE_COLLECTIONS_PATH="$work" PYTHONDONTWRITEBYTECODE=1
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

offline_tests=(action-plugin-docs changelog compile empty-init future-import-boilerplate
  ignores line-endings metaclass-boilerplate no-assert no-basestring no-dict-iteritems
  no-dict-iterkeys no-dict-itervalues no-get-exception no-illegal-filenames
  no-main-display no-smart-quotes no-unicode-literals replace-urlopen shebang symlinks
  use-argspec-type-path use-compat-six)
failed=0
echo "== ansible-test sanity (offline tests) on Python $version"
(cd "$work/ansible_collections/tolvan/prefs" &&
  ansible-test sanity --python "$version" "${offline_tests[@]/#/--test=}" 2>&1 |
  grep -v 'Using locale') || failed=1

echo "== ansible-doc"
for module in preference preference_info revert; do
  if text=$(ansible-doc "tolvan.prefs.$module" 2>&1) && grep -q "OPTIONS" <<<"$text" &&
      ! grep -qi "error\|warning" <<<"$text"; then
    echo "ansible-doc tolvan.prefs.$module: renders ($(wc -l <<<"$text") lines)"
  else
    echo "ansible-doc tolvan.prefs.$module: does not render" >&2
    echo "$text" | head -20 >&2
    failed=1
  fi
done

echo "== pytest (unit tests)"
(cd "$work" && "$python" -m pytest -q -p no:cacheprovider ansible_collections/tolvan/prefs/tests/unit) ||
  failed=1
exit "$failed"
