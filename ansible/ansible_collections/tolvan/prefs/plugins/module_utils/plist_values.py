# -*- coding: utf-8 -*-
# Copyright: 2026 The Tolvan developers
"""Values of the machine-wide preferences as modules see them.

YAML gives str, int, float, bool, list and mapping, which map to the
property-list types of the same meaning. A date and a piece of data have no
type of their own once a task's arguments travel as JSON, so they are
written as a mapping with one tagged key:

    {"__date__": "2026-12-13T10:00:00Z"}   a date (UTC, to the second)
    {"__data__": "3q2+7w=="}                data, in base64

A YAML ``!!binary`` value arrives as bytes where it survives the trip, and
is data too. Values read back are given in the same form, so what a task
writes and what it reads compare equal.
"""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import binascii
import datetime
import math
import plistlib
import re

DATE_TAG = "__date__"
DATA_TAG = "__data__"

_DATE_FORM = re.compile(r"\A(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z\Z")
_INT64 = (-(1 << 63), (1 << 63) - 1)
# Nesting as deep as this is a mistake, not a preference.
_DEEPEST = 64


class ValueError_(ValueError):
    """A task's value that has no property-list form, with where it is."""


def _parse_date(text, where):
    match = _DATE_FORM.match(text) if isinstance(text, str) else None
    if match is None:
        raise ValueError_("%s: a date is YYYY-MM-DDTHH:MM:SSZ, not %r" % (where, text))
    try:
        return datetime.datetime(*(int(part) for part in match.groups()))
    except ValueError as error:
        raise ValueError_("%s: %s" % (where, error))


def _parse_data(text, where):
    if not isinstance(text, str):
        raise ValueError_("%s: data is base64 text" % where)
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError):
        raise ValueError_("%s: not base64: %r" % (where, text))


def from_task(value, where="value", depth=0):
    """The property-list value (str, bool, int, float, bytes, naive UTC
    datetime, list, dict) of a value as a task gives it."""
    if depth > _DEEPEST:
        raise ValueError_("%s: nested deeper than %d" % (where, _DEEPEST))
    # bool before int: True is an int to Python, a Boolean to the store.
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        if not _INT64[0] <= value <= _INT64[1]:
            raise ValueError_("%s: %d does not fit 64 bits" % (where, value))
        return value
    if isinstance(value, float):
        return value
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        return value.replace(microsecond=0)
    if isinstance(value, (list, tuple)):
        return [from_task(item, "%s[%d]" % (where, i), depth + 1) for i, item in enumerate(value)]
    if isinstance(value, dict):
        if len(value) == 1 and DATE_TAG in value:
            return _parse_date(value[DATE_TAG], where)
        if len(value) == 1 and DATA_TAG in value:
            return _parse_data(value[DATA_TAG], where)
        result = {}
        for key, item in value.items():
            if not isinstance(key, str):
                raise ValueError_("%s: a dictionary's keys are strings, not %r" % (where, key))
            result[key] = from_task(item, "%s.%s" % (where, key), depth + 1)
        return result
    if value is None:
        raise ValueError_("%s: no value (list the key under absent to remove it)" % where)
    raise ValueError_("%s: %s has no property-list type" % (where, type(value).__name__))


def to_task(value):
    """A property-list value in the form a task writes it (dates and data
    tagged), for return values and diffs."""
    if isinstance(value, datetime.datetime):
        return {DATE_TAG: value.strftime("%Y-%m-%dT%H:%M:%SZ")}
    if isinstance(value, bytes):
        return {DATA_TAG: base64.b64encode(value).decode("ascii")}
    if isinstance(value, list):
        return [to_task(item) for item in value]
    if isinstance(value, dict):
        return dict((key, to_task(item)) for key, item in value.items())
    return value


def _typed(value):
    """A form in which values compare as the store tells them apart: 1,
    1.0, True and "1" all differ."""
    if isinstance(value, bool):
        return ("boolean", value)
    if isinstance(value, int):
        return ("integer", value)
    if isinstance(value, float):
        # A NaN equals itself as a stored value.
        return ("real", "nan") if math.isnan(value) else ("real", value)
    if isinstance(value, str):
        return ("string", value)
    if isinstance(value, bytes):
        return ("data", value)
    if isinstance(value, datetime.datetime):
        return ("date", value.replace(tzinfo=None, microsecond=0))
    if isinstance(value, list):
        return ("array", tuple(_typed(item) for item in value))
    if isinstance(value, dict):
        return ("dictionary", tuple(sorted((key, _typed(item)) for key, item in value.items())))
    raise ValueError_("%r has no property-list type" % (value,))


def same(a, b):
    """Whether two property-list values (None: no value) are the same."""
    if a is None or b is None:
        return a is None and b is None
    return _typed(a) == _typed(b)


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _real(value):
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "+infinity" if value > 0 else "-infinity"
    return repr(value)


def _element(value, out):
    if isinstance(value, bool):
        out.append("<true/>" if value else "<false/>")
    elif isinstance(value, int):
        out.append("<integer>%d</integer>" % value)
    elif isinstance(value, float):
        out.append("<real>%s</real>" % _real(value))
    elif isinstance(value, str):
        out.append("<string>%s</string>" % _escape(value))
    elif isinstance(value, bytes):
        out.append("<data>%s</data>" % base64.b64encode(value).decode("ascii"))
    elif isinstance(value, datetime.datetime):
        out.append("<date>%s</date>" % value.strftime("%Y-%m-%dT%H:%M:%SZ"))
    elif isinstance(value, list):
        out.append("<array>")
        for item in value:
            _element(item, out)
        out.append("</array>")
    elif isinstance(value, dict):
        out.append("<dict>")
        for key in sorted(value):
            out.append("<key>%s</key>" % _escape(key))
            _element(value[key], out)
        out.append("</dict>")
    else:
        raise ValueError_("%r has no property-list type" % (value,))


def to_xml(value):
    """The XML property-list document of a property-list value."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n']
    _element(value, out)
    out.append("\n</plist>\n")
    return "".join(out)


def from_xml(text):
    """The value of an XML property-list document (str or bytes)."""
    if isinstance(text, str):
        text = text.encode("utf-8")
    return plistlib.loads(text, fmt=plistlib.FMT_XML)
