"""tessal.evaluate on graphs, encoder weights and imported models: every sample
model of examples/ against a float64 NumPy evaluation of the ONNX model itself,
node by node as ONNX defines each operation."""

import math
import os

import numpy as np
import pytest

import tessal

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def ramp(shape):
    """The ramp of `tessalc reference --input ramp`: element i is (i - 9) / 16."""
    count = int(np.prod(shape))
    return ((np.arange(count, dtype=np.float32) - np.float32(9)) / np.float32(16)).reshape(shape)


# ---- graphs built in Python ----


def test_evaluate_returns_the_outputs_by_name_and_every_tensor_on_request():
    g = tessal.Graph()
    x = g.input("x", [2, 3])
    w = g.weight("w", [3, 2])
    y = g.matmul("y", x, w)
    g.mark_output(y)
    xs = np.arange(6, dtype=np.float32).reshape(2, 3)
    ws = np.array([[1, 0], [0, 1], [1, 1]], dtype=np.float64)  # converted to float32

    outputs = tessal.evaluate(g, {"x": xs}, {"w": ws})
    assert list(outputs) == ["y"]
    assert outputs["y"].dtype == np.float32 and outputs["y"].shape == (2, 2)
    np.testing.assert_array_equal(outputs["y"], xs @ ws.astype(np.float32))

    every = tessal.evaluate(g, {"x": xs}, {"w": ws}, all_tensors=True)
    assert sorted(every) == ["w", "x", "y"]
    np.testing.assert_array_equal(every["x"], xs)


def test_arrays_may_differ_from_their_tensors_by_extents_of_one():
    g = tessal.Graph()
    x = g.input("x", [2, 3])
    g.mark_output(g.transpose("t", x, [1, 0]))
    xs = np.arange(6, dtype=np.float32).reshape(1, 2, 3)
    np.testing.assert_array_equal(tessal.evaluate(g, {"x": xs})["t"], xs[0].T)


@pytest.mark.parametrize(
    "inputs, weights, error, text",
    [
        ({"x": np.zeros((3, 2), np.float32)}, {"w": np.zeros((3, 2))}, ValueError, "shape [3, 2]; the tensor's is [2, 3]"),
        ({"nope": np.zeros((2, 3))}, {"w": np.zeros((3, 2))}, KeyError, "no input named 'nope'"),
        ({"w": np.zeros((3, 2))}, {}, KeyError, "no input named 'w'"),
        ({"x": np.zeros((2, 3))}, {"x": np.zeros((2, 3))}, KeyError, "no weight named 'x'"),
        ({"x": np.zeros((2, 3))}, None, tessal.CompileError, "w"),
    ],
)
def test_bad_arrays_are_refused_naming_them(inputs, weights, error, text):
    g = tessal.Graph()
    x = g.input("x", [2, 3])
    w = g.weight("w", [3, 2])
    g.mark_output(g.matmul("y", x, w))
    with pytest.raises(error) as raised:
        tessal.evaluate(g, inputs, weights)
    assert text in str(raised.value)


# ---- the encoder ----


@pytest.mark.parametrize("layers", [1, 3])
def test_encoder_weights_name_every_weight_of_the_stack(layers):
    graph = tessal.encoder_graph(sequence=4, hidden=8, heads=2, feed_forward=16, layers=layers)
    weights = tessal.encoder_weights(sequence=4, hidden=8, heads=2, feed_forward=16, layers=layers)
    graph_weights = {t.name: list(t.shape) for t in graph.tensors if t.kind == tessal.TensorKind.Weight}
    assert {name: list(array.shape) for name, array in weights.items()} == graph_weights
    single = tessal.EncoderWeights.deterministic(tessal.EncoderConfig(sequence=4, hidden=8, heads=2, feed_forward=16))
    suffix = "" if layers == 1 else "_%d" % (layers - 1)
    np.testing.assert_array_equal(weights["w1" + suffix], single.w1)
    assert not weights["wq" + suffix].flags.writeable


def test_one_encoder_layer_evaluates_as_the_reference_bit_for_bit():
    config = dict(sequence=8, hidden=16, heads=2, feed_forward=32)
    x = ramp((8, 16))
    outputs = tessal.evaluate(tessal.encoder_graph(**config), {"input": x}, tessal.encoder_weights(**config))
    expected = tessal.encoder_reference(x, tessal.EncoderConfig(**config))
    np.testing.assert_array_equal(outputs["ffn_residual"], expected)


# ---- the sample models against ONNX's own meaning ----

onnx = pytest.importorskip("onnx")
from onnx import numpy_helper  # noqa: E402

erf = np.vectorize(math.erf, otypes=[np.float64])


def attribute(node, name, default):
    for entry in node.attribute:
        if entry.name == name:
            return onnx.helper.get_attribute_value(entry)
    return default


def run_onnx(model, feeds):
    """The model evaluated in float64 node by node, each operation as ONNX defines it."""
    values = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    values.update({name: np.asarray(array, np.float64) for name, array in feeds.items()})
    for node in model.graph.node:
        args = [values[name] for name in node.input if name]
        op = node.op_type
        if op == "Constant":
            result = numpy_helper.to_array(attribute(node, "value", None))
        elif op == "Identity":
            result = args[0]
        elif op == "MatMul":
            result = np.matmul(args[0], args[1])
        elif op in ("Add", "Mul", "Div"):
            a, b = (np.asarray(v, np.float64) for v in args)
            result = a + b if op == "Add" else a * b if op == "Mul" else a / b
        elif op == "Erf":
            result = erf(args[0])
        elif op == "Tanh":
            result = np.tanh(args[0])
        elif op == "Reshape":
            shape = [dim if dim != 0 else args[0].shape[axis] for axis, dim in enumerate(args[1])]
            result = args[0].reshape(shape)
        elif op == "Transpose":
            result = np.transpose(args[0], attribute(node, "perm", None))
        elif op == "Softmax":
            axis = attribute(node, "axis", -1)
            shifted = np.exp(args[0] - args[0].max(axis=axis, keepdims=True))
            result = shifted / shifted.sum(axis=axis, keepdims=True)
        elif op == "LayerNormalization":
            x = args[0]
            mean = x.mean(axis=-1, keepdims=True)
            variance = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
            result = (x - mean) / np.sqrt(variance + attribute(node, "epsilon", 1e-5))
            if len(args) > 1:
                result = result * args[1]
            if len(args) > 2:
                result = result + args[2]
        else:
            raise NotImplementedError(op)
        values[node.output[0]] = result
    return {output.name: values[output.name] for output in model.graph.output}


SAMPLES = [
    ("encoder.onnx", {}, False, (32, 64)),
    ("encoder_2_layers.onnx", {"batch": 1, "sequence": 32}, True, (1, 32, 64)),
    ("encoder_mirror.onnx", {}, False, (32, 64)),
]


@pytest.mark.parametrize("sample, dimensions, squeeze, input_shape", SAMPLES, ids=[s[0] for s in SAMPLES])
def test_every_sample_model_evaluates_as_onnx_defines_it(sample, dimensions, squeeze, input_shape):
    path = os.path.join(EXAMPLES, sample)
    imported = tessal.import_onnx(path, dimensions=dimensions, squeeze_batch=squeeze)
    x = ramp(input_shape)
    outputs = tessal.evaluate(imported.graph, {"input": x}, imported.weights)
    expected = run_onnx(onnx.load(path), {"input": x})
    assert sorted(outputs) == sorted(expected)
    for name, value in expected.items():
        actual = outputs[name]
        assert actual.size == value.size
        np.testing.assert_allclose(actual.reshape(value.shape), value, rtol=1e-4, atol=1e-5, err_msg=name)


def test_imported_weights_are_read_only_and_carry_the_widened_and_inverted_constants():
    imported = tessal.import_onnx(os.path.join(EXAMPLES, "encoder.onnx"))
    model = onnx.load(os.path.join(EXAMPLES, "encoder.onnx"))
    stored = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    weights = imported.weights
    assert all(not array.flags.writeable for array in weights.values())
    np.testing.assert_array_equal(weights["layer0/attention/query.weight"], stored["layer0/attention/query.weight"])
    for widening in imported.record.widenings:
        name = imported.graph.tensors[widening.weight.index].name
        constant = stored.get(widening.constant)
        if constant is None:  # a Constant node's value
            continue
        expected = np.broadcast_to(constant, widening.shape).astype(np.float32)
        if widening.reciprocal:
            expected = np.float32(1) / expected
        np.testing.assert_array_equal(weights[name], expected, err_msg=name)


def test_tessalc_run_agrees_with_onnx_on_the_encoder_and_names_a_wrong_expectation(tessalc, tmp_path):
    import subprocess

    path = os.path.join(EXAMPLES, "encoder.onnx")
    x = np.random.default_rng(7).standard_normal((32, 64)).astype(np.float32)
    expected = run_onnx(onnx.load(path), {"input": x})["output"].astype(np.float32)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "right.npy", expected[np.newaxis])  # [1, 32, 64] against [32, 64]
    wrong = expected.copy()
    wrong[3, 5] += 0.5
    np.save(tmp_path / "wrong.npy", wrong)

    def run(expectation):
        return subprocess.run([tessalc, "run", path, "--input", "input=x.npy", "--expect", "output=" + expectation,
                               "--output-dir", "out"], cwd=tmp_path, capture_output=True, text=True)

    agrees = run("right.npy")
    assert agrees.returncode == 0, agrees.stdout + agrees.stderr
    assert "agrees within rtol 0.0001, atol 1e-05" in agrees.stdout
    np.testing.assert_allclose(np.load(tmp_path / "out" / "output.npy"), expected, rtol=1e-4, atol=1e-5)

    differs = run("wrong.npy")
    assert differs.returncode == 1
    assert "'output' differs from the expected array: 1 of 2048 elements" in differs.stderr
    assert "largest absolute error 0.5 at [3, 5]" in differs.stderr
