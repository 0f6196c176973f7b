# -*- coding: utf-8 -*-
# Copyright: 2026 The Tolvan developers
"""The mapping between task values and property-list values: each type as
the store keeps it, typed comparison, and the XML that tolvan-prefs reads."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import datetime

import pytest

from ansible_collections.tolvan.prefs.plugins.module_utils.plist_values import (
    ValueError_, from_task, from_xml, same, to_task, to_xml)

WHEN = datetime.datetime(2026, 12, 13, 10, 0, 0)

# (task value, property-list value, XML element): each type both ways.
TYPES = [
    ("text", "text", "<string>text</string>"),
    ("a<b&c>", "a<b&c>", "<string>a&lt;b&amp;c&gt;</string>"),
    (-7, -7, "<integer>-7</integer>"),
    ((1 << 63) - 1, (1 << 63) - 1, "<integer>9223372036854775807</integer>"),
    (0.5, 0.5, "<real>0.5</real>"),
    (1.0, 1.0, "<real>1.0</real>"),
    (True, True, "<true/>"),
    (False, False, "<false/>"),
    ([1, "a"], [1, "a"], "<array><integer>1</integer><string>a</string></array>"),
    ({"b": 1, "a": [True]}, {"b": 1, "a": [True]},
     "<dict><key>a</key><array><true/></array><key>b</key><integer>1</integer></dict>"),
    (b"\x00\xff", b"\x00\xff", "<data>AP8=</data>"),
    ({"__data__": "3q2+7w=="}, b"\xde\xad\xbe\xef", "<data>3q2+7w==</data>"),
    ({"__date__": "2026-12-13T10:00:00Z"}, WHEN, "<date>2026-12-13T10:00:00Z</date>"),
    (WHEN.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=1)), hour=11), WHEN,
     "<date>2026-12-13T10:00:00Z</date>"),
]


@pytest.mark.parametrize("task, value, element", TYPES)
def test_each_type_maps_and_round_trips_through_xml(task, value, element):
    mapped = from_task(task)
    assert same(mapped, value)
    xml = to_xml(mapped)
    assert element in xml.replace("\n", "")
    assert same(from_xml(xml), value)
    # What a task reads back is what it would write.
    assert same(from_task(to_task(from_xml(xml))), value)


@pytest.mark.parametrize("a, b", [
    (1, True), (1, "1"), (1, 1.0), (True, "true"), (0, False), (0.0, False),
    (b"1", "1"), ([1], [True]), ({"a": 1}, {"a": 1.0}), ([1, 2], [2, 1]),
    (WHEN, "2026-12-13T10:00:00Z"), ("x", None),
])
def test_values_of_different_types_differ(a, b):
    assert not same(a, b)
    assert not same(b, a)


@pytest.mark.parametrize("a, b", [
    ({"a": 1, "b": [1.5, "x"]}, {"b": [1.5, "x"], "a": 1}),
    (float("nan"), float("nan")),
    (None, None),
    (WHEN, WHEN.replace(microsecond=0)),
])
def test_equal_values_are_the_same(a, b):
    assert same(a, b)


@pytest.mark.parametrize("task, words", [
    (None, "absent"),
    (1 << 63, "64 bits"),
    ({"__date__": "2026-12-13 10:00:00"}, "YYYY-MM-DD"),
    ({"__date__": "2026-02-30T10:00:00Z"}, "day"),
    ({"__data__": "not base64!"}, "base64"),
    ({1: "a"}, "keys are strings"),
    ({"k": [set()]}, "k[0]"),
])
def test_values_without_a_property_list_form_are_refused_with_where(task, words):
    with pytest.raises(ValueError_) as raised:
        from_task(task, "k")
    assert words in str(raised.value)


def test_nesting_is_bounded():
    deep = "leaf"
    for _ in range(100):
        deep = [deep]
    with pytest.raises(ValueError_):
        from_task(deep)


def test_a_mapping_with_a_tag_among_other_keys_is_a_dictionary():
    assert same(from_task({"__date__": "x", "other": 1}), {"__date__": "x", "other": 1})
