"""The compiler's enums as enum.IntEnum classes, built from the names and values
the compiled module registers: members are spelled in UPPER_CASE
(``TensorKind.INPUT``, ``NodeFate.PASSED_THROUGH``); the library's CamelCase
spellings (``TensorKind.Input``) remain as aliases of the same members."""

import enum
import re

from tessal import _tessal


def _upper(spelling):
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", spelling).upper()


def _build(name, doc, members):
    spellings = [(_upper(spelling), value) for spelling, value in members]
    spellings += [(spelling, value) for spelling, value in members if spelling != _upper(spelling)]
    cls = enum.IntEnum(name, spellings, module="tessal", qualname=name)
    cls.__doc__ = doc
    return cls


for _name, (_doc, _members) in _tessal._enum_members.items():
    globals()[_name] = _build(_name, _doc, _members)

__all__ = sorted(_tessal._enum_members)
