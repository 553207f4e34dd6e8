"""The package as Python users expect it: short reprs, IntEnum enums,
signatures that inspect reads, and one-line TypeErrors naming the argument."""

import enum
import inspect
import json
import pickle

import pytest

import tessal


@pytest.fixture(scope="module")
def stack():
    return tessal.encoder_graph(layers=12)


@pytest.fixture(scope="module")
def result():
    return tessal.compile(tessal.encoder_graph(layers=2), tile_count=64)


def test_reprs_of_big_records_are_one_short_line(stack, result):
    objects = [stack, result, result.schedule, result.schedule.phases, result.schedule.phases[0],
               result.tile_programs[0], result.lowered_exchanges, result.memory_attribution(),
               tessal.EncoderWeights.deterministic(tessal.EncoderConfig())]
    for value in objects:
        text = repr(value)
        assert "\n" not in text and len(text) <= 250, text[:300]
    assert repr(stack) == "<tessal.Graph 253 tensors, 180 operations, 1 output>"
    assert repr(result) == "<tessal.CompileResult 64 tiles, 34 phases, 768 allocations>"
    assert repr(result.schedule) == "<tessal.Schedule 64 tiles, 34 phases, 768 allocations>"


def test_debug_text_keeps_the_whole_record(stack, result):
    assert len(stack.debug_text()) > 50000 and stack.debug_text().startswith("Graph { tensors: [Tensor {")
    phase = result.schedule.phases[0]
    assert repr(phase).startswith("<tessal.Phase ") and "debug_text()" in repr(phase)
    assert phase.debug_text().startswith("Compute {") and phase.debug_text().endswith("}")
    assert result.debug_text().startswith("CompileResult { tile_count: 64, phases: 34, allocations: 768")
    # A short record is its own debug text.
    transfer = next(p for p in result.schedule.phases if p.exchange).exchange.transfers[0]
    assert repr(transfer) == transfer.debug_text() and repr(transfer).startswith("Transfer { tensor: ")


ENUMS = [
    (tessal.TensorKind, ["INPUT", "WEIGHT", "INTERMEDIATE", "OUTPUT"], "Input"),
    (tessal.Sharding, ["REPLICATED", "ROWS", "COLUMNS", "HEADS"], "Rows"),
    (tessal.ExchangeAddressing, ["RELATIVE", "ABSOLUTE"], "Absolute"),
    (tessal.MemoryWindow, ["HOME", "STAGING"], "Staging"),
    (tessal.DType, ["F32"], "F32"),
]


@pytest.mark.parametrize("cls, members, old", ENUMS, ids=[case[0].__name__ for case in ENUMS])
def test_enums_are_int_enums_in_upper_case_with_the_old_spelling_as_alias(cls, members, old):
    assert issubclass(cls, enum.IntEnum) and cls.__module__ == "tessal"
    assert [member.name for member in cls] == members
    assert getattr(cls, old) is cls[old.upper()]
    for member in cls:
        assert pickle.loads(pickle.dumps(member)) is member
        assert json.loads(json.dumps({"kind": member})) == {"kind": int(member)}


def test_enum_members_cross_the_boundary_both_ways(result):
    g = tessal.Graph()
    x = g.input("x", [4])
    assert g.tensors[0].kind is tessal.TensorKind.INPUT and g.tensors[0].dtype is tessal.DType.F32
    assert g.tensor("w", [4], tessal.TensorKind.WEIGHT) == tessal.TensorId(1)
    assert g.tensor("w2", [4], 1) == tessal.TensorId(2)  # a plain int that is a value
    assert g.tensors[2].kind is tessal.TensorKind.WEIGHT
    with pytest.raises(TypeError):
        g.tensor("bad", [4], 9)
    assert g.tensors[-1].name == "w2"
    assert isinstance(result.schedule.layouts[0].sharding, tessal.Sharding)
    g.mark_output(g.relu("y", x))
    assert pickle.loads(pickle.dumps(g)) == g


PUBLIC_FUNCTIONS = ["compile", "lower_schedule", "diagnose_memory", "encoder_graph", "encoder_weights",
                    "encoder_reference", "evaluate", "import_onnx", "read_graph", "read_schedule", "write_graph"]


@pytest.mark.parametrize("name", PUBLIC_FUNCTIONS)
def test_public_functions_have_signatures(name):
    signature = inspect.signature(getattr(tessal, name))
    assert all(parameter.name != "args" for parameter in signature.parameters.values())


def test_window_defaults_show_in_hex():
    for function in (tessal.compile, tessal.diagnose_memory):
        text = str(inspect.signature(function))
        assert "tile_count=64" in text and "data_limit=0xe0000" in text and "exchange_base=0x50000" in text
    assert tessal.compile.__doc__ and "data_limit: int = 0xe0000" in tessal._tessal.compile.__doc__


def test_no_signature_shows_a_bare_handle():
    documented = [tessal._tessal]
    documented += [value for value in vars(tessal._tessal).values() if isinstance(value, type)]
    for owner in documented:
        for name, value in vars(owner).items():
            if name.startswith("__") or not callable(value):
                continue
            doc = getattr(value, "__doc__", None) or ""
            assert ": handle" not in doc and "-> handle" not in doc, f"{owner.__name__}.{name}: {doc}"


TYPE_ERRORS = [
    (lambda: tessal.compile(tessal.Graph(), 64), "compile() takes 1 positional argument but 2 were given"),
    (lambda: tessal.compile("graph.json"), "compile() argument 'graph' must be tessal.Graph, not str"),
    (lambda: tessal.diagnose_memory(None), "diagnose_memory() argument 'graph' must be tessal.Graph, not NoneType"),
    (lambda: tessal.lower_schedule(tessal.Graph()), "lower_schedule() argument 'schedule' must be tessal.Schedule, "
                                                    "not Graph"),
    (lambda: tessal.evaluate(tessal.Graph(), [1]), "evaluate() argument 'inputs' must be a mapping of tensor names "
                                                   "to arrays, not list"),
    (lambda: tessal.compile(tessal.encoder_graph(), tile_count="64"), "tile_count must be an integer, not str"),
    (lambda: tessal.Graph().input("x", 4), "shape must be a sequence of integers, not int"),
    (lambda: tessal.Graph().input(3, [4]), "name must be a str, not int"),
    (lambda: tessal.Graph().op("y", "MatMul", [0, 1]), "kind must be an OpKind, not str"),
    (lambda: tessal.Graph().tensor("t", [4], 9), "kind must be a TensorKind, not 9"),
    (lambda: tessal.Graph().tensor("t", [4], "Input"), "kind must be a TensorKind, not 'Input'"),
    (lambda: tessal.OpKind.LayerNorm("small"), "epsilon must be a float, not str"),
    (lambda: tessal.compile(tessal.encoder_graph()).report_html(title=1), "title must be a str, not int"),
]


@pytest.mark.parametrize("call, message", TYPE_ERRORS, ids=[case[1][:40] for case in TYPE_ERRORS])
def test_type_errors_name_the_argument_in_one_line(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
