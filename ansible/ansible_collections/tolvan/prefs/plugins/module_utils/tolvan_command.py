# -*- coding: utf-8 -*-
# Copyright: 2026 The Tolvan developers
"""Running tolvan-prefs for a module: its XML output parsed, and its own
words and exit status passed on when it refuses."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import datetime

from ansible_collections.tolvan.prefs.plugins.module_utils.plist_values import (
    ValueError_, from_xml, to_task, to_xml)

# tolvan-prefs's exit statuses, as its manual page gives them.
EXIT_MEANINGS = {
    1: "usage error",
    2: "authorization denied",
    3: "authorization cancelled",
    4: "failure",
    5: "no such key",
    6: "a key of the record changed again since",
}

EXECUTABLE_OPTION = dict(type="path")


class TolvanPrefs(object):
    """One module's use of tolvan-prefs: the program found once, each call
    run without a terminal (nothing is ever typed in), LC_ALL=C."""

    def __init__(self, module):
        self.module = module
        path = module.params.get("executable")
        self.executable = path or module.get_bin_path("tolvan-prefs", required=True)

    def _run(self, arguments, data=None, allowed=(0,)):
        command = [self.executable] + arguments
        rc, out, err = self.module.run_command(
            command, data=data, binary_data=True, check_rc=False,
            environ_update=dict(LC_ALL="C"))
        if rc not in allowed:
            words = err.strip() or "tolvan-prefs %s failed" % arguments[0]
            self.module.fail_json(
                msg=words, rc=rc, meaning=EXIT_MEANINGS.get(rc, "unknown status"),
                stderr=err, stdout=out, cmd=command)
        return rc, out, err

    def _xml(self, text, what):
        try:
            return from_xml(text)
        except Exception as error:  # plistlib raises several kinds
            self.module.fail_json(msg="tolvan-prefs %s: output is not a property list: %s"
                                  % (what, error), stdout=text)

    def read_all(self):
        """Every pair of the store, as property-list values."""
        _, out, _ = self._run(["read", "--xml"])
        pairs = self._xml(out, "read") if out.strip() else {}
        if not isinstance(pairs, dict):
            self.module.fail_json(msg="tolvan-prefs read: not a dictionary", stdout=out)
        return pairs

    def apply(self, stored, removed):
        """Stores and removes in one request; the id of its record, or None
        when the save changed nothing."""
        document = {}
        if stored:
            document["set"] = stored
        if removed:
            document["remove"] = list(removed)
        try:
            xml = to_xml(document)
        except ValueError_ as error:
            self.module.fail_json(msg=str(error))
        _, out, err = self._run(["apply", "--xml", "-"], data=xml.encode("utf-8"))
        result = self._xml(out, "apply")
        record = result.get("record") if isinstance(result, dict) else None
        return record, err.strip()

    def history(self, key=None):
        """The records of the journal (of key), newest first."""
        arguments = ["history", "--xml"] + (["--", key] if key is not None else [])
        _, out, _ = self._run(arguments)
        records = self._xml(out, "history")
        return records if isinstance(records, list) else []

    def revert(self, record, force):
        """Reverts a record; the rc (0 or 6) and the keys changed since."""
        arguments = ["revert"] + (["--force"] if force else []) + ["--", str(record)]
        rc, _, err = self._run(arguments, allowed=(0,))
        return rc, err


def record_for_task(record):
    """A journal record with its values in the form tasks write them."""
    result = {}
    for name, value in record.items():
        if name == "time" and isinstance(value, datetime.datetime):
            result[name] = value.strftime("%Y-%m-%dT%H:%M:%SZ")
        elif name == "changes" and isinstance(value, list):
            result[name] = [dict((part, to_task(item)) for part, item in change.items())
                            for change in value]
        else:
            result[name] = to_task(value)
    return result
