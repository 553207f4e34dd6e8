"""Graphs built from Python: the builders' shape rules and messages, ids, and
what the graph hands out."""

import copy
import pickle

import numpy as np
import pytest

import tessal


def two_tensors(left_shape, right_shape):
    g = tessal.Graph()
    return g, g.input("a", left_shape), g.weight("b", right_shape)


def test_builders_follow_the_shape_rules():
    g = tessal.Graph()
    x = g.input("x", [32, 64])
    w = g.weight("w", (64, 16))
    made = [g.matmul("m", x, w), g.transpose("t", x, [1, 0]), g.add("s", x, x), g.softmax("p", x, axis=1),
            g.gelu("g", x)]
    assert [g.tensors[t].shape for t in made] == [[32, 16], [64, 32], [32, 64], [32, 64], [32, 64]]
    assert [op.kind.kind for op in g.ops] == ["MatMul", "Transpose", "Add", "Softmax", "Gelu"]
    norm = g.layer_norm("n", x)
    assert g.ops[-1].kind == tessal.OpKind.LayerNorm(1e-5)
    assert g.ops[-1].kind.epsilon == np.float32(1e-5)
    free = g.op("r", tessal.OpKind.Reshape([2048]), [norm], np.array([2048]))
    op = g.ops[-1]
    assert (op.name, op.kind.kind, op.kind.shape, op.inputs, op.output) == ("r", "Reshape", [2048], [norm], free)
    assert g.tensors[free].producer == op.id == tessal.OpId(len(g.ops) - 1)
    assert g.tensors[free].kind == tessal.TensorKind.Intermediate
    g.mark_output(free)
    assert g.tensors[free].kind == tessal.TensorKind.Output and g.outputs == [free]
    g.validate()


REJECTED = [
    ("matmul of equal shapes", lambda g, a, b: g.matmul("m", a, b), [32, 64], [32, 64],
     "m: incompatible matmul [32, 64] x [32, 64]"),
    ("matmul of rank 3", lambda g, a, b: g.matmul("m", a, b), [2, 3, 4], [4, 5],
     "m: incompatible matmul [2, 3, 4] x [4, 5]"),
    ("add without broadcasting", lambda g, a, b: g.add("s", a, b), [1, 64], [32, 64], "s: binary shapes differ"),
    ("binary mul of different shapes", lambda g, a, b: g.binary("p", tessal.OpKind.Mul(), a, b), [4], [5],
     "p: binary shapes differ"),
    ("repeated permutation entry", lambda g, a, b: g.transpose("t", a, [0, 0]), [2, 3], [1],
     "t: invalid transpose permutation"),
    ("permutation too long", lambda g, a, b: g.transpose("t", a, [0, 1, 2]), [2, 3], [1],
     "t: invalid transpose permutation"),
    ("softmax axis at the rank", lambda g, a, b: g.softmax("p", a, 2), [2, 3], [1], "p: softmax axis out of range"),
    ("op with an unknown input", lambda g, a, b: g.op("o", tessal.OpKind.Gelu(), [a, 7], [1]), [1], [1],
     "o: unknown input"),
    ("matmul with an unknown operand", lambda g, a, b: g.matmul("m", a, 2), [1, 1], [1, 1], "m: unknown input"),
    ("output never made", lambda g, a, b: g.mark_output(9), [1], [1], "mark_output: unknown tensor 9"),
    ("batched matmul of other batches", lambda g, a, b: g.matmul("m", a, b), [2, 3, 4], [3, 4, 5],
     "m: incompatible matmul [2, 3, 4] x [3, 4, 5]"),
    ("layer norm epsilon NaN", lambda g, a, b: g.layer_norm("n", a, epsilon=float("nan")), [2, 3], [1],
     "n: epsilon nan must be finite and positive"),
    ("layer norm epsilon infinite", lambda g, a, b: g.layer_norm("n", a, epsilon=float("inf")), [2, 3], [1],
     "n: epsilon inf must be finite and positive"),
    ("layer norm epsilon zero", lambda g, a, b: g.layer_norm("n", a, epsilon=0.0), [2, 3], [1],
     "n: epsilon 0 must be finite and positive"),
    ("layer norm epsilon negative", lambda g, a, b: g.layer_norm("n", a, epsilon=-0.5), [2, 3], [1],
     "n: epsilon -0.5 must be finite and positive"),
    ("op whose operands break its kind's rule", lambda g, a, b: g.op("o", tessal.OpKind.Add(), [a]), [2, 3], [1],
     "o: takes 2 inputs, found 1"),
]


@pytest.mark.parametrize("build, left, right, message", [case[1:] for case in REJECTED],
                         ids=[case[0] for case in REJECTED])
def test_rejected_builders_raise_and_leave_the_graph_unchanged(build, left, right, message):
    g, a, b = two_tensors(left, right)
    before = copy.copy(g)
    with pytest.raises(tessal.CompileError) as error:
        build(g, a, b)
    assert (error.value.kind, error.value.message, error.value.stage) == ("Graph", message, None)
    assert g == before


@pytest.mark.parametrize("make, message", [
    (lambda g: g, "graph has no outputs"),
    (lambda g: g.mark_output(g.input("empty", [0, 4])), "invalid tensor empty"),
    (lambda g: g.mark_output(g.input("scalar", [])), "invalid tensor scalar"),
    (lambda g: g.mark_output(g.input("huge", [2**62, 4])), "invalid tensor huge"),
])
def test_validate_reports_the_first_fault(make, message):
    g = tessal.Graph()
    make(g)
    with pytest.raises(tessal.CompileError, match=f"^{message}$"):
        g.validate()


BAD_ARGUMENTS = [
    ("negative extent", lambda g, x: g.input("y", [4, -1]), ValueError, r"shape\[1\] must be an integer from 0"),
    ("extent past 64 bits", lambda g, x: g.weight("y", [2**64]), ValueError, r"shape\[0\]"),
    ("float extent", lambda g, x: g.input("y", [4.0]), TypeError, r"shape\[0\] must be an integer, not float"),
    ("shape as text", lambda g, x: g.input("y", "44"), TypeError, "shape must be a sequence of integers"),
    ("shape not a sequence", lambda g, x: g.input("y", 4), TypeError, "shape must be a sequence of integers"),
    ("name not text", lambda g, x: g.input(4, [4]), TypeError, None),
    ("negative tensor index", lambda g, x: g.gelu("y", -1), ValueError, "input must be an integer from 0"),
    ("operation id as tensor", lambda g, x: g.gelu("y", tessal.OpId(0)), TypeError, "not an OpId"),
    ("tensor id as producer", lambda g, x: g.tensor("y", [1], tessal.TensorKind.Input, x), TypeError,
     "not a TensorId"),
    ("kind not a TensorKind", lambda g, x: g.tensor("y", [1], "Input"), TypeError, None),
    ("negative axis", lambda g, x: g.softmax("y", x, -1), ValueError, "axis must be an integer from 0"),
    ("permutation entry too large", lambda g, x: g.transpose("y", x, [2**64, 0]), ValueError, "permutation"),
    ("op kind not an OpKind", lambda g, x: g.op("y", "MatMul", [x], [4]), TypeError, None),
    ("inputs not a sequence", lambda g, x: g.op("y", tessal.OpKind.Gelu(), x, [4]), TypeError, "inputs"),
]


@pytest.mark.parametrize("call, error, match", [case[1:] for case in BAD_ARGUMENTS],
                         ids=[case[0] for case in BAD_ARGUMENTS])
def test_bad_arguments_raise_python_errors(call, error, match):
    g = tessal.Graph()
    x = g.input("x", [4, 4])
    before = copy.copy(g)
    with pytest.raises(error, match=match):
        call(g, x)
    assert g == before


def test_ids_work_as_indexes_and_keys():
    g = tessal.Graph()
    ids = [g.input(f"x{i}", [i + 1]) for i in range(3)]
    assert ids == [tessal.TensorId(0), tessal.TensorId(1), tessal.TensorId(2)]
    assert [g.tensors[i].name for i in ids] == ["x0", "x1", "x2"]
    assert {ids[1]: "b"}[tessal.TensorId(1)] == "b"
    assert repr(ids[2]) == "TensorId(2)" and int(ids[2]) == 2 and ids[0] < ids[1]
    assert g.gelu("y", 2) == tessal.TensorId(3)
    assert tessal.TensorId(3) != tessal.OpId(3)
    with pytest.raises(ValueError):
        tessal.TensorId(-1)


def test_handed_out_tensors_are_copies():
    g = tessal.Graph()
    x = g.input("x", [4])
    tensor = g.tensors[0]
    g.mark_output(x)
    for i in range(100):
        g.input(f"grow{i}", [i + 1])
    assert tensor.kind == tessal.TensorKind.Input and tensor.name == "x"
    assert g.tensors[0].kind == tessal.TensorKind.Output
    with pytest.raises(AttributeError):
        tensor.name = "y"


def test_graph_copies_are_independent():
    g = tessal.encoder_graph()
    deep = copy.deepcopy(g)
    g.input("extra", [1])
    assert deep == tessal.encoder_graph() and deep != g


def test_graph_repr_is_a_summary_and_debug_text_the_whole_graph():
    g = tessal.Graph()
    x = g.input("x", [2, 3])
    g.mark_output(g.transpose("t", x, [1, 0]))
    assert repr(g) == "<tessal.Graph 2 tensors, 1 operation, 1 output>"
    assert g.debug_text() == (
        'Graph { tensors: [Tensor { id: TensorId(0), name: "x", dtype: F32, shape: [2, 3], kind: Input, '
        'producer: None }, Tensor { id: TensorId(1), name: "t", dtype: F32, shape: [3, 2], kind: Output, '
        'producer: Some(OpId(0)) }], ops: [Op { id: OpId(0), name: "t", kind: Transpose { permutation: [1, 0] }, '
        'inputs: [TensorId(0)], output: TensorId(1) }], outputs: [TensorId(1)] }')


def test_encoder_graph_and_stacks():
    g = tessal.encoder_graph()
    assert (len(g.tensors), len(g.ops), g.outputs) == (22, 15, [tessal.TensorId(21)])
    assert g.tensors[12].name == "attention_scores" and g.tensors[18].shape == [32, 256]
    assert tessal.encoder_graph(layers=1) == g
    stack = tessal.encoder_graph(sequence=8, hidden=16, heads=4, feed_forward=32, layers=3)
    assert len(stack.tensors) == 3 * 21 + 1 and stack.tensors[-1].name == "ffn_residual_2"
    for arguments, message in [(dict(heads=3), "invalid encoder dimensions"), (dict(hidden=0), "invalid encoder dimensions"),
                               (dict(layers=0), "invalid encoder layer count")]:
        with pytest.raises(tessal.CompileError, match=message):
            tessal.encoder_graph(**arguments)
    with pytest.raises(ValueError, match="layers"):
        tessal.encoder_graph(layers=-1)
    with pytest.raises(TypeError):
        tessal.encoder_graph(32)


def test_op_without_a_shape_takes_the_one_its_kind_gives():
    g = tessal.Graph()
    x = g.input("x", [2, 3, 4])
    w = g.weight("w", [2, 4, 5])
    made = [g.matmul("m", x, w), g.op("r", tessal.OpKind.Reshape([6, 4]), [x]),
            g.op("t", tessal.OpKind.Transpose([2, 0, 1]), [x]), g.mul("p", x, x)]
    assert [g.tensors[t].shape for t in made] == [[2, 3, 5], [6, 4], [4, 2, 3], [2, 3, 4]]


# Every kind, made by its factory: its name, its operand count and its pickled form.
EVERY_KIND = [
    (tessal.OpKind.MatMul(), "MatMul", "matmul", 2),
    (tessal.OpKind.Add(), "Add", "add", 2),
    (tessal.OpKind.Mul(), "Mul", "mul", 2),
    (tessal.OpKind.Reshape(shape=[6, 4]), "Reshape", "reshape", 1),
    (tessal.OpKind.Transpose(permutation=[1, 0]), "Transpose", "transpose", 1),
    (tessal.OpKind.LayerNorm(epsilon=0.5), "LayerNorm", "layer_norm", 1),
    (tessal.OpKind.Softmax(axis=3), "Softmax", "softmax", 1),
    (tessal.OpKind.Gelu(), "Gelu", "gelu", 1),
    (tessal.OpKind.GeluErf(), "GeluErf", "gelu_erf", 1),
]


@pytest.mark.parametrize("kind, name, operation_name, operands", EVERY_KIND, ids=[case[1] for case in EVERY_KIND])
def test_every_kind_has_its_names_and_pickles(kind, name, operation_name, operands):
    assert (kind.kind, kind.operation_name, kind.operands) == (name, operation_name, operands)
    assert pickle.loads(pickle.dumps(kind)) == kind


def test_a_pickled_kind_past_the_last_is_refused():
    with pytest.raises(ValueError, match="OpKind index must be below 10"):
        tessal.OpKind.__new__(tessal.OpKind).__setstate__((10, None))


def test_graphs_ids_and_kinds_survive_pickling():
    g = tessal.Graph()
    x = g.input("x", [8, 4])
    t = g.transpose("t", x, [1, 0])
    r = g.op("r", tessal.OpKind.Reshape([32]), [g.layer_norm("n", x, epsilon=0.25)], [32])
    g.mark_output(g.softmax("s", g.matmul("m", t, x), axis=0))
    g.mark_output(r)
    g.mark_output(r)
    for value in (g, tessal.encoder_graph(layers=3), tessal.Graph(), x, g.ops[1].id,
                  tessal.EncoderConfig(sequence=3, hidden=6, heads=2, feed_forward=5),
                  *(op.kind for op in g.ops), tessal.OpKind.Mul(), tessal.OpKind.Add()):
        assert pickle.loads(pickle.dumps(value)) == value, value
    assert tessal.compile(pickle.loads(pickle.dumps(g))) == tessal.compile(g)
