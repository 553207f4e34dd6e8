"""The package's functions with Python signatures: keyword arguments whose
defaults come from the compiled module (window bounds shown in hex), and a
TypeError in one line naming the argument when a graph, schedule or
configuration is not one. The work is the compiled module's."""

import collections.abc

from tessal import _tessal
from tessal._tessal import EncoderConfig, EncoderWeights, Graph, Schedule


class _Address(int):
    """An address default: the int it is, shown in hex as addresses are read."""

    def __repr__(self):
        return hex(self)


_OPTIONS = _tessal._compiler_defaults
_ENCODER = _tessal._encoder_defaults


def _doc(function):
    """The compiled function's description, without pybind11's signature line."""
    return function.__doc__.split("\n\n", 1)[-1].strip()


def _require(function, name, value, cls):
    if not isinstance(value, cls):
        raise TypeError(f"{function}() argument '{name}' must be tessal.{cls.__name__}, not {type(value).__name__}")


def _mapping(function, name, value):
    if not isinstance(value, collections.abc.Mapping):
        raise TypeError(f"{function}() argument '{name}' must be a mapping of tensor names to arrays, "
                        f"not {type(value).__name__}")
    return dict(value)


def compile(graph, *, tile_count=_OPTIONS["tile_count"], exchange_base=_Address(_OPTIONS["exchange_base"]),
            exchange_limit=_Address(_OPTIONS["exchange_limit"]), data_base=_Address(_OPTIONS["data_base"]),
            data_limit=_Address(_OPTIONS["data_limit"]), observer=None):
    _require("compile", "graph", graph, Graph)
    return _tessal.compile(graph, tile_count=tile_count, exchange_base=exchange_base, exchange_limit=exchange_limit,
                           data_base=data_base, data_limit=data_limit, observer=observer)


def lower_schedule(schedule, *, observer=None):
    _require("lower_schedule", "schedule", schedule, Schedule)
    return _tessal.lower_schedule(schedule, observer=observer)


def diagnose_memory(graph, *, tile_count=_OPTIONS["tile_count"], exchange_base=_Address(_OPTIONS["exchange_base"]),
                    exchange_limit=_Address(_OPTIONS["exchange_limit"]), data_base=_Address(_OPTIONS["data_base"]),
                    data_limit=_Address(_OPTIONS["data_limit"])):
    _require("diagnose_memory", "graph", graph, Graph)
    return _tessal.diagnose_memory(graph, tile_count=tile_count, exchange_base=exchange_base,
                                   exchange_limit=exchange_limit, data_base=data_base, data_limit=data_limit)


def encoder_graph(*, sequence=_ENCODER["sequence"], hidden=_ENCODER["hidden"], heads=_ENCODER["heads"],
                  feed_forward=_ENCODER["feed_forward"], layers=1):
    return _tessal.encoder_graph(sequence=sequence, hidden=hidden, heads=heads, feed_forward=feed_forward,
                                 layers=layers)


def encoder_weights(*, sequence=_ENCODER["sequence"], hidden=_ENCODER["hidden"], heads=_ENCODER["heads"],
                    feed_forward=_ENCODER["feed_forward"], layers=1):
    return _tessal.encoder_weights(sequence=sequence, hidden=hidden, heads=heads, feed_forward=feed_forward,
                                   layers=layers)


def encoder_reference(input, config=None, weights=None):
    if config is None:
        config = EncoderConfig()
    _require("encoder_reference", "config", config, EncoderConfig)
    if weights is not None:
        _require("encoder_reference", "weights", weights, EncoderWeights)
    return _tessal.encoder_reference(input, config, weights)


def evaluate(graph, inputs, weights=None, all_tensors=False):
    _require("evaluate", "graph", graph, Graph)
    inputs = _mapping("evaluate", "inputs", inputs)
    if weights is not None:
        weights = _mapping("evaluate", "weights", weights)
    return _tessal.evaluate(graph, inputs, weights, bool(all_tensors))


for _function in (compile, lower_schedule, diagnose_memory, encoder_graph, encoder_weights, encoder_reference,
                  evaluate):
    _function.__doc__ = _doc(getattr(_tessal, _function.__name__))
    _function.__module__ = "tessal"
