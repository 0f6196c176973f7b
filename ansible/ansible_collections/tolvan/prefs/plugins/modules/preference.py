#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 The Tolvan developers

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: preference
short_description: Set and remove machine-wide Tolvan preferences, typed, in one request
description:
  - Stores typed values under keys of the machine-wide preferences of C(org.tolvan.prefs) and
    removes keys, through C(tolvan-prefs apply), in one request to the helper tool, so one
    authorization and one record in the store's journal for the whole task.
  - Values are compared by type and value with what the store holds before anything is sent
    (C(1), C(true), C("1") and C(1.0) all differ), so a task whose values are in place reports
    no change and sends nothing.
  - No session bus and no login session are needed; applications that watch the store see
    the change as soon as it is saved.
  - The writer needs the administrator right, as root (C(become)), or a user whom the
    authorization policy or a polkit rule for the action lets write without asking. Nothing is
    ever typed in; a refusal fails the task with tolvan-prefs's own words and exit status.
version_added: "1.0.0"
author: Tolvan maintainers
options:
  settings:
    description:
      - Keys and the values to store under them.
      - "Types map as follows: a string to a string, an integer to an integer (64 bits), a
        float to a real, a Boolean to a Boolean, a list to an array, a mapping to a
        dictionary, a YAML C(!!binary) value to data."
      - "A date is written as a mapping with the single key C(__date__):
        C({__date__: '2026-12-13T10:00:00Z'}) (UTC, to the second); data may also be
        written as C({__data__: BASE64})."
    type: dict
    default: {}
  absent:
    description:
      - Keys to remove. A key that has no value is no change.
    type: list
    elements: str
    default: []
  exclusive:
    description:
      - A key prefix. Every key that starts with it and is not in I(settings) is removed.
      - An empty string covers every key of the store.
    type: str
  executable:
    description:
      - Path of C(tolvan-prefs). By default, the one found on C(PATH).
    type: path
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
notes:
  - The values before the task are read without privilege (C(tolvan-prefs read --xml)), then
    the change is sent; a change made by someone else in between is overwritten.
  - Finding the record's id asks the helper tool for the journal once more, judged like a
    write; root and a user the rules let write are not asked anything.
seealso:
  - module: tolvan.prefs.preference_info
  - module: tolvan.prefs.revert
'''

EXAMPLES = r'''
- name: Typed settings, in one request
  tolvan.prefs.preference:
    settings:
      fleet.name: office
      fleet.retries: 3
      fleet.ratio: 0.5
      fleet.enabled: true
      fleet.servers: [a.example, b.example]
      fleet.limits: {cpu: 2, memory: 512}
      fleet.token: !!binary AAEC
      fleet.since: {__date__: "2026-12-13T10:00:00Z"}
  become: true

- name: Keep only the listed keys under fleet.
  tolvan.prefs.preference:
    settings:
      fleet.name: office
    exclusive: "fleet."
    absent: [legacy.key]
'''

RETURN = r'''
changed_keys:
  description: The keys stored or removed (or that would be, in check mode), sorted.
  returned: always
  type: list
  elements: str
  sample: [fleet.enabled, fleet.retries]
removed_keys:
  description: The keys among I(changed_keys) that are removed.
  returned: always
  type: list
  elements: str
record:
  description:
    - The id of the journal record of the change, for M(tolvan.prefs.revert); null when
      nothing was sent (no change, or check mode).
  returned: always
  type: int
  sample: 42
previous:
  description:
    - The values the changed keys had before, in the form I(settings) takes; a key that had
      no value is left out.
  returned: always
  type: dict
  sample: {fleet.retries: 2}
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tolvan.prefs.plugins.module_utils.plist_values import (
    ValueError_, from_task, same, to_task)
from ansible_collections.tolvan.prefs.plugins.module_utils.tolvan_command import (
    EXECUTABLE_OPTION, TolvanPrefs)


def plan(current, wanted, absent, exclusive):
    """What to store and what to remove so that the store holds wanted and
    none of absent (nor, under the prefix exclusive, anything unlisted)."""
    stored = dict((key, value) for key, value in wanted.items()
                  if not same(current.get(key), value))
    removed = set(key for key in absent if key in current)
    if exclusive is not None:
        removed.update(key for key in current
                       if key.startswith(exclusive) and key not in wanted)
    return stored, sorted(removed)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            settings=dict(type="dict", default={}),
            absent=dict(type="list", elements="str", default=[]),
            exclusive=dict(type="str"),
            executable=EXECUTABLE_OPTION,
        ),
        supports_check_mode=True,
    )
    settings = module.params["settings"]
    absent = module.params["absent"]
    both = sorted(set(settings) & set(absent))
    if both:
        module.fail_json(msg="keys both set and absent: %s" % ", ".join(both))
    try:
        wanted = dict((key, from_task(value, key)) for key, value in settings.items())
    except ValueError_ as error:
        module.fail_json(msg=str(error))

    prefs = TolvanPrefs(module)
    current = prefs.read_all()
    stored, removed = plan(current, wanted, absent, module.params["exclusive"])
    changed_keys = sorted(set(stored) | set(removed))
    previous = dict((key, to_task(current[key])) for key in changed_keys if key in current)
    after = dict((key, to_task(value)) for key, value in stored.items())
    result = dict(
        changed=bool(changed_keys), changed_keys=changed_keys, removed_keys=removed,
        record=None, previous=previous,
        diff=dict(before=previous, after=after,
                  before_header="tolvan-prefs (before)", after_header="tolvan-prefs (after)"),
    )
    if changed_keys and not module.check_mode:
        result["record"], warning = prefs.apply(stored, removed)
        if warning:
            module.warn(warning)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
