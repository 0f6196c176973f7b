#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 The Tolvan developers

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: preference_info
short_description: Read machine-wide Tolvan preferences, typed, and the journal's last records
description:
  - Returns the pairs of the machine-wide preferences of C(org.tolvan.prefs) (all, or those
    of some keys), typed as M(tolvan.prefs.preference) takes them, and optionally the newest
    records of the store's journal of changes.
  - Reading the pairs needs no privilege. Reading the journal is judged like a write, since its
    records show values; root, or a user the authorization policy or a polkit rule lets
    write.
version_added: "1.0.0"
author: Tolvan maintainers
options:
  keys:
    description:
      - The keys to return. By default, every key.
    type: list
    elements: str
  records:
    description:
      - How many of the journal's newest records to return (0 reads no journal).
    type: int
    default: 0
  executable:
    description:
      - Path of C(tolvan-prefs). By default, the one found on C(PATH).
    type: path
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
seealso:
  - module: tolvan.prefs.preference
'''

EXAMPLES = r'''
- name: Two keys and the last three changes
  tolvan.prefs.preference_info:
    keys: [fleet.name, fleet.retries]
    records: 3
  become: true
  register: prefs

- ansible.builtin.debug:
    msg: "{{ prefs.values['fleet.retries'] }} since record {{ prefs.records[0].id }}"
'''

RETURN = r'''
values:
  description:
    - "Key to value; dates as C({__date__: TIME}) and data as C({__data__: BASE64})."
  returned: always
  type: dict
  sample: {fleet.retries: 3, fleet.since: {__date__: "2026-12-13T10:00:00Z"}}
missing:
  description: The keys asked for that have no value.
  returned: always
  type: list
  elements: str
records:
  description:
    - The newest records first, each with C(id), C(time), C(user), C(uid), C(program),
      C(pid), C(authority), C(applied), C(changes) (C(key), C(before), C(after)) and, for a
      revert, C(reverts).
  returned: always
  type: list
  elements: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tolvan.prefs.plugins.module_utils.plist_values import to_task
from ansible_collections.tolvan.prefs.plugins.module_utils.tolvan_command import (
    EXECUTABLE_OPTION, TolvanPrefs, record_for_task)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            keys=dict(type="list", elements="str", no_log=False),
            records=dict(type="int", default=0),
            executable=EXECUTABLE_OPTION,
        ),
        supports_check_mode=True,
    )
    if module.params["records"] < 0:
        module.fail_json(msg="records: not a count: %d" % module.params["records"])
    prefs = TolvanPrefs(module)
    current = prefs.read_all()
    keys = module.params["keys"]
    if keys is None:
        keys = sorted(current)
    values = dict((key, to_task(current[key])) for key in keys if key in current)
    missing = [key for key in keys if key not in current]
    records = []
    if module.params["records"] > 0:
        records = [record_for_task(record)
                   for record in prefs.history()[:module.params["records"]]]
    module.exit_json(changed=False, values=values, missing=missing, records=records)


if __name__ == "__main__":
    main()
