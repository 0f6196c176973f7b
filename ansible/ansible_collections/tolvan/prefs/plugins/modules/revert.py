#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 The Tolvan developers

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: revert
short_description: Revert a change of the machine-wide Tolvan preferences by its record
description:
  - Writes back the values each key of a journal record had before it (removing the keys it
    added), in one request through C(tolvan-prefs revert).
  - When every key already holds its value from before the record, nothing is sent and the
    task reports no change, so a revert runs again without harm.
  - Unless I(force), a record one of whose keys changed again since fails the task with the
    keys named, and nothing is written.
  - Reading the journal and reverting are judged like a write.
version_added: "1.0.0"
author: Tolvan maintainers
options:
  record:
    description:
      - The id of the record, as M(tolvan.prefs.preference) returns it.
    type: int
    required: true
  force:
    description:
      - Revert even the keys that changed again since the record.
    type: bool
    default: false
  executable:
    description:
      - Path of C(tolvan-prefs). By default, the one found on C(PATH).
    type: path
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
seealso:
  - module: tolvan.prefs.preference
'''

EXAMPLES = r'''
- tolvan.prefs.preference:
    settings: {fleet.retries: 5}
  become: true
  register: change

- tolvan.prefs.revert:
    record: "{{ change.record }}"
  become: true
'''

RETURN = r'''
changed_keys:
  description: The keys written back or removed (or that would be, in check mode).
  returned: always
  type: list
  elements: str
changed_since:
  description: The keys of the record that no longer hold the value it left.
  returned: always
  type: list
  elements: str
record:
  description: The id of the revert's own record; null when nothing was sent.
  returned: always
  type: int
previous:
  description: The values the changed keys had before the revert.
  returned: always
  type: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tolvan.prefs.plugins.module_utils.plist_values import same, to_task
from ansible_collections.tolvan.prefs.plugins.module_utils.tolvan_command import (
    EXECUTABLE_OPTION, TolvanPrefs)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            record=dict(type="int", required=True),
            force=dict(type="bool", default=False),
            executable=EXECUTABLE_OPTION,
        ),
        supports_check_mode=True,
    )
    wanted_id = module.params["record"]
    prefs = TolvanPrefs(module)
    records = prefs.history()
    record = next((r for r in records if r.get("id") == wanted_id), None)
    if record is None:
        module.fail_json(msg="the journal holds no record %d" % wanted_id, rc=4)
    current = prefs.read_all()
    changes = record.get("changes", [])
    # Keys the revert would write back, and keys changed since the record.
    to_write = [c for c in changes if not same(current.get(c["key"]), c.get("before"))]
    changed_since = sorted(c["key"] for c in changes
                           if not same(current.get(c["key"]), c.get("after")))
    changed_keys = sorted(c["key"] for c in to_write)
    previous = dict((k, to_task(current[k])) for k in changed_keys if k in current)
    after = dict((c["key"], to_task(c["before"])) for c in to_write if "before" in c)
    result = dict(changed=bool(to_write), changed_keys=changed_keys,
                  changed_since=changed_since, record=None, previous=previous,
                  diff=dict(before=previous, after=after))
    if to_write and changed_since and not module.params["force"]:
        # Nothing is written.
        result["changed"] = False
        module.fail_json(msg="record %d: keys changed again since: %s (force reverts them)"
                         % (wanted_id, ", ".join(changed_since)), rc=6, **result)
    if to_write and not module.check_mode:
        prefs.revert(wanted_id, module.params["force"])
        newest = prefs.history()
        own = next((r for r in newest if r.get("reverts") == wanted_id), None)
        result["record"] = own.get("id") if own else None
    module.exit_json(**result)


if __name__ == "__main__":
    main()
