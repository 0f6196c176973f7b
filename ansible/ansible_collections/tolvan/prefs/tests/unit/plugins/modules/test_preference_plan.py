# -*- coding: utf-8 -*-
# Copyright: 2026 The Tolvan developers
"""What the preference module decides to store and remove."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import pytest

from ansible_collections.tolvan.prefs.plugins.modules.preference import plan

STORE = {"a.one": 1, "a.two": "x", "a.three": True, "b.other": 1.0}

CASES = [
    # (name, wanted, absent, exclusive, stored, removed)
    ("in place", {"a.one": 1, "a.two": "x"}, [], None, {}, []),
    ("retyped", {"a.one": True, "a.three": 1, "b.other": 1}, [], None,
     {"a.one": True, "a.three": 1, "b.other": 1}, []),
    ("new key", {"c.new": [1]}, [], None, {"c.new": [1]}, []),
    ("absent", {}, ["a.one", "never.stored"], None, {}, ["a.one"]),
    ("exclusive prefix", {"a.one": 1}, [], "a.", {}, ["a.three", "a.two"]),
    ("exclusive everything", {"a.one": 2}, [], "", {"a.one": 2}, ["a.three", "a.two", "b.other"]),
    ("exclusive and absent", {}, ["b.other"], "a.t", {}, ["a.three", "a.two", "b.other"]),
]


@pytest.mark.parametrize("name, wanted, absent, exclusive, stored, removed", CASES,
                         ids=[case[0] for case in CASES])
def test_plan(name, wanted, absent, exclusive, stored, removed):
    assert plan(STORE, wanted, absent, exclusive) == (stored, removed)
