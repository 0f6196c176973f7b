# -*- coding: utf-8 -*-
# Copyright: 2026 The Tolvan developers
"""The controller's half of tolvan.prefs.preference: a task's arguments go
to the module as JSON, which has no bytes and no dates, so a YAML
``!!binary`` value and an unquoted YAML timestamp are tagged here, where
their types are still known."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import datetime

from ansible.plugins.action import ActionBase

DATE_TAG = "__date__"
DATA_TAG = "__data__"


def tag_typed(value):
    """value with bytes and dates in the tagged forms the module reads."""
    if isinstance(value, (bytes, bytearray)):
        return {DATA_TAG: base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        return {DATE_TAG: value.strftime("%Y-%m-%dT%H:%M:%SZ")}
    if isinstance(value, datetime.date):
        return {DATE_TAG: value.strftime("%Y-%m-%dT00:00:00Z")}
    if isinstance(value, (list, tuple)):
        return [tag_typed(item) for item in value]
    if isinstance(value, dict):
        return dict((key, tag_typed(item)) for key, item in value.items())
    return value


class ActionModule(ActionBase):
    """Runs the module with its settings tagged."""

    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        arguments = dict(self._task.args)
        if "settings" in arguments:
            arguments["settings"] = tag_typed(arguments["settings"])
        result.update(self._execute_module(
            module_name="tolvan.prefs.preference", module_args=arguments,
            task_vars=task_vars))
        return result
