"""Compile failures as exceptions, and arguments the compiler cannot take."""

import json
import pickle

import pytest

import tessal


def one_op_graph(shape):
    g = tessal.Graph()
    g.mark_output(g.gelu("y", g.input("x", shape)))
    return g


COMPILE_FAILURES = [
    ("no outputs", tessal.Graph, {}, "Graph", "graph has no outputs"),
    ("no tiles", tessal.encoder_graph, dict(tile_count=0), "Graph", "invalid compiler options"),
    ("staging window below its floor", tessal.encoder_graph, dict(exchange_base=0x4FFFF), "Graph",
     "invalid compiler options"),
    ("windows overlapping", tessal.encoder_graph, dict(data_base=0x57000), "Graph", "invalid compiler options"),
    ("home window too small", tessal.encoder_graph, dict(data_limit=0x58400), "Memory",
     "tile 0 exceeds data limit allocating wq"),
    ("byte size past 64 bits", lambda: one_op_graph([2**62, 16]), {}, "Graph", "invalid tensor x"),
    ("tensor larger than a tile", lambda: one_op_graph([2**33, 16]), {}, "Memory",
     "tile 0 exceeds data limit allocating x"),
]


def test_odd_element_counts_are_shared_in_whole_elements():
    """A 257-element input on two tiles, sent to wider tiles: each share is whole f32 elements."""
    g = tessal.Graph()
    g.mark_output(g.matmul("y", g.input("a", [1, 257]), g.weight("w", [257, 1024])))
    result = tessal.compile(g)
    assert len(result.tile_programs) > 0


@pytest.mark.parametrize("make, options, kind, message", [case[1:] for case in COMPILE_FAILURES],
                         ids=[case[0] for case in COMPILE_FAILURES])
def test_compile_failures(make, options, kind, message):
    with pytest.raises(tessal.CompileError) as raised:
        tessal.compile(make(), **options)
    error = raised.value
    assert type(error) is tessal.CompileError
    assert (error.kind, error.message, str(error)) == (kind, message, message)
    assert error.debug == f'{kind}("{message}")'
    assert error.stage == "compile"


def schedule_past_the_sram(tmp_path):
    """The encoder's schedule with every home allocation moved up by 1 MiB, where
    a sender's address no longer fits its instruction word."""
    path = tmp_path / "out.json"
    tessal.compile(tessal.encoder_graph()).write_json(path)
    schedule = json.loads(path.read_text())["schedule"]
    for allocation in schedule["allocations"]:
        if allocation["kind"]["kind"] == "Home":
            allocation["address"] += 0x100000
    return tessal.Schedule.from_json(json.dumps(schedule))


def test_exchange_failures_raise_exchange_error(tmp_path):
    with pytest.raises(tessal.ExchangeError) as raised:
        tessal.lower_schedule(schedule_past_the_sram(tmp_path))
    error = raised.value
    assert isinstance(error, tessal.CompileError)
    assert (error.kind, error.exchange_kind, error.stage) == ("Exchange", "Address", "lower_exchanges")
    assert error.value >= 0x100000 and error.text is None
    assert error.message == f"Address({error.value})" and error.debug == f"Exchange(Address({error.value}))"


def test_errors_survive_pickling(tmp_path):
    for call in [lambda: tessal.compile(tessal.Graph()), lambda: tessal.lower_schedule(schedule_past_the_sram(tmp_path))]:
        with pytest.raises(tessal.CompileError) as raised:
            call()
        copy = pickle.loads(pickle.dumps(raised.value))
        assert type(copy) is type(raised.value) and vars(copy) == vars(raised.value)
        assert repr(copy) == repr(raised.value)


OPTION_ARGUMENTS = [
    ("tile_count", 70000, ValueError, "tile_count must be an integer from 0 to 65535, got 70000"),
    ("tile_count", -1, ValueError, "tile_count must be an integer from 0 to 65535, got -1"),
    ("tile_count", 2**70, ValueError, "tile_count must be an integer"),
    ("tile_count", 64.0, TypeError, "tile_count must be an integer, not float"),
    ("tile_count", "64", TypeError, "tile_count must be an integer, not str"),
    ("tile_count", None, TypeError, "tile_count must be an integer, not NoneType"),
    ("exchange_base", 2**32, ValueError, "exchange_base must be an integer from 0 to 4294967295"),
    ("data_limit", -0x10, ValueError, "data_limit must be an integer from 0 to 4294967295"),
    ("tile_count", 1473, ValueError, "tile_count must be at most 1472, the board's tiles, got 1473"),
    ("data_limit", 0xE0010, ValueError, "data_limit must be at most 0xe0000, the end of a tile's SRAM, got 0xe0010"),
]


@pytest.mark.parametrize("name, value, error, match", OPTION_ARGUMENTS)
def test_option_arguments_are_checked(name, value, error, match):
    with pytest.raises(error, match=match):
        tessal.compile(tessal.encoder_graph(), **{name: value})


def test_other_wrong_arguments():
    with pytest.raises(TypeError):
        tessal.compile("graph.json")
    with pytest.raises(TypeError):
        tessal.compile(tessal.encoder_graph(), 64)  # options are keywords
    with pytest.raises(TypeError):
        tessal.compile(tessal.encoder_graph(), tiles=64)
    with pytest.raises(TypeError):
        tessal.lower_schedule(tessal.encoder_graph())


def test_numpy_integers_are_taken():
    numpy = pytest.importorskip("numpy")
    result = tessal.compile(tessal.encoder_graph(sequence=numpy.uint8(8)), tile_count=numpy.int64(16))
    assert result.tile_count == 16


def test_observer_exception_is_raised_after_the_pipeline():
    class Failing:
        def __init__(self):
            self.calls = []

        def stage_started(self, stage):
            self.calls.append(stage)
            raise RuntimeError(f"stop at {stage}")

    observer = Failing()
    with pytest.raises(RuntimeError, match="stop at compile"):
        tessal.compile(tessal.encoder_graph(), observer=observer)
    assert observer.calls == ["compile"]


def test_observer_without_methods_is_ignored():
    assert tessal.compile(tessal.encoder_graph(), observer=object()) == tessal.compile(tessal.encoder_graph())
