"""tessal.import_onnx: ONNX models in, graphs and import records out."""

import json
import os
import threading

import numpy
import pytest

import tessal
from documents import json_name, run_tessalc

if not hasattr(tessal._tessal, "_import_onnx"):
    pytest.skip("the ONNX importer is not part of this build", allow_module_level=True)

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
TWO_LAYERS = os.path.join(EXAMPLES, "encoder_2_layers.onnx")
MIRROR = os.path.join(EXAMPLES, "encoder_mirror.onnx")


def test_mirror_model_is_the_encoder_graph():
    imported = tessal.import_onnx(MIRROR)
    assert imported.graph == tessal.encoder_graph()
    record = imported.record
    assert (record.graph_name, record.opset) == ("encoder_mirror", 17)
    assert {op for node in record.nodes for op in node.ops} == {tessal.OpId(i) for i in range(15)}
    assert {node.fate for node in record.nodes} <= {tessal.NodeFate.Imported, tessal.NodeFate.Folded,
                                                    tessal.NodeFate.PassedThrough}
    assert tessal.compile(imported.graph) == tessal.compile(tessal.encoder_graph())
    with open(MIRROR, "rb") as model:
        assert tessal.import_onnx(model.read()) == imported


def test_import_equals_tessalc_import(tessalc, tmp_path):
    dimensions = {"batch": 1, "sequence": 32}
    run_tessalc(tessalc, "import", TWO_LAYERS, "--dim", "batch=1", "--dim", "sequence=32", "--squeeze-batch", "-o",
                "imported.json", cwd=tmp_path)
    document = json.loads((tmp_path / "imported.json").read_text())
    imported = tessal.import_onnx(TWO_LAYERS, dimensions=dimensions, squeeze_batch=True)
    assert json.loads(imported.graph.to_json()) == document["graph"]
    record = imported.record
    assert record.dimensions == dimensions and record.squeeze_batch
    assert [(n.name, n.op_type, json_name(n.fate), [int(op) for op in n.ops]) for n in record.nodes] == [
        (n["name"], n["op_type"], n["fate"], n["ops"]) for n in document["import"]["nodes"]]
    assert len(record.widenings) == len(document["import"]["widenings"])


REJECTED = [
    ("not a model", dict(model=b"not a model"), "Format"),
    ("cut short", dict(model=open(MIRROR, "rb").read()[:200]), "Format"),
    ("symbolic dimensions left open", dict(model=TWO_LAYERS), "Unsupported"),
]


@pytest.mark.parametrize("arguments, kind", [case[1:] for case in REJECTED], ids=[case[0] for case in REJECTED])
def test_rejected_models(arguments, kind):
    with pytest.raises(tessal.OnnxImportError) as raised:
        tessal.import_onnx(**arguments)
    error = raised.value
    assert error.kind == kind and error.problems
    assert str(error) == "\n".join(problem.line for problem in error.problems)


def test_every_unsupported_node_is_reported_at_once():
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper

    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [4, 4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [4, 4])
    nodes = [helper.make_node("Tanh", ["x"], ["a"], name="first"), helper.make_node("Sin", ["a"], ["b"]),
             helper.make_node("Sigmoid", ["b"], ["y"], name="last")]
    model = helper.make_model(helper.make_graph(nodes, "unsupported", [x], [y]),
                              opset_imports=[helper.make_opsetid("", 17)])
    with pytest.raises(tessal.OnnxImportError) as raised:
        tessal.import_onnx(model.SerializeToString())
    error = raised.value
    assert error.kind == "Unsupported"
    assert [(p.node, p.node_name, p.op_type) for p in error.problems] == [(0, "first", "Tanh"), (1, "", "Sin"),
                                                                          (2, "last", "Sigmoid")]


def test_outputs_import_the_model_up_to_named_tensors():
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper

    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [4, 4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [4, 4])
    nodes = [helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Sigmoid", ["a"], ["y"])]
    model = helper.make_model(helper.make_graph(nodes, "cut", [x], [y]), opset_imports=[helper.make_opsetid("", 17)])
    with pytest.raises(tessal.OnnxImportError):
        tessal.import_onnx(model.SerializeToString())
    imported = tessal.import_onnx(model.SerializeToString(), outputs=["a"])
    assert [op.kind.operation_name for op in imported.graph.ops] == ["relu"]
    assert [node.op_type for node in imported.record.nodes] == ["Relu"]
    assert list(imported.record.derived_weights) == []
    with pytest.raises(tessal.OnnxImportError, match=r"outputs=\['z'\]: the model has no tensor named 'z'"):
        tessal.import_onnx(model.SerializeToString(), outputs="z")


def test_bad_arguments():
    with pytest.raises(FileNotFoundError):
        tessal.import_onnx("no such model.onnx")
    with pytest.raises(ValueError, match="dimension batch"):
        tessal.import_onnx(TWO_LAYERS, dimensions={"batch": -1})
    with pytest.raises(TypeError):
        tessal.import_onnx(TWO_LAYERS, dimensions={1: 1})


def _fifo_fed(tmp_path, data):
    """A named pipe at tmp_path/pipe.onnx that a thread fills with `data`."""
    pipe = tmp_path / "pipe.onnx"
    os.mkfifo(pipe)

    def feed():
        try:
            with open(pipe, "wb") as out:
                out.write(data)
        except BrokenPipeError:
            pass  # the reader stopped at the bound

    writer = threading.Thread(target=feed)
    writer.start()
    return pipe, writer


def test_model_files_are_bounded(tmp_path, monkeypatch):
    large = tmp_path / "large.onnx"
    with open(large, "wb") as file:
        file.truncate((1 << 30) + 1)  # sparse: nothing is written
    with pytest.raises(tessal.OnnxImportError) as raised:
        tessal.import_onnx(large)
    assert raised.value.kind == "File"
    assert str(raised.value) == f"cannot read {large}: it holds more than 1 GiB"

    # A pipe or a device has no size in advance: read in pieces up to the bound.
    model = open(MIRROR, "rb").read()
    pipe, writer = _fifo_fed(tmp_path, model)
    assert tessal.import_onnx(pipe) == tessal.import_onnx(model)
    writer.join()
    os.unlink(pipe)

    monkeypatch.setattr(tessal._tessal, "MAX_INPUT_BYTES", 300_000)
    monkeypatch.setattr(tessal._tessal, "MAX_INPUT_TEXT", "300000 bytes")
    pipe, writer = _fifo_fed(tmp_path, bytes(300_001))
    with pytest.raises(tessal.OnnxImportError, match=r"^cannot read .*pipe.onnx: it holds more than 300000 bytes$"):
        tessal.import_onnx(pipe)
    writer.join()
    zero = tmp_path / "zero.onnx"
    zero.symlink_to("/dev/zero")
    with pytest.raises(tessal.OnnxImportError, match="zero.onnx: it holds more than 300000 bytes"):
        tessal.import_onnx(zero)


def test_tensor_data_shorter_than_its_shape_is_refused():
    # Shape inference used to write past a buffer for these 15 bytes and abort the interpreter.
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper

    shape = TensorProto(name="shape", data_type=TensorProto.INT64, dims=[2], raw_data=bytes(15))
    model = helper.make_model(
        helper.make_graph([helper.make_node("Reshape", ["x", "shape"], ["y"])], "cut",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [3, 2])], [shape]),
        opset_imports=[helper.make_opsetid("", 17)])
    with pytest.raises(tessal.OnnxImportError) as raised:
        tessal.import_onnx(model.SerializeToString())
    assert raised.value.kind == "Format"
    assert str(raised.value) == "tensor 'shape' holds 15 bytes of raw data where its 2 int64 elements take 16"


def test_names_that_are_no_utf8_become_replacement_characters():
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper, numpy_helper

    def model(op_type, name):
        x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])
        y = helper.make_tensor_value_info("yQ", TensorProto.FLOAT, [2, 2])
        weight = numpy_helper.from_array(numpy.ones((3, 2), numpy.float32), "w")
        graph = helper.make_graph([helper.make_node(op_type, ["x", "w"], ["yQ"], name="nodeQ")], name, [x], [y],
                                  [weight])
        made = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="producerQ")
        return made.SerializeToString().replace(b"Q", b"\xff")

    imported = tessal.import_onnx(model("MatMul", "graphQ\x1b"))
    assert imported.record.graph_name == "graph\ufffd\x1b"
    assert imported.record.producer == "producer\ufffd"
    assert imported.record.nodes[0].name == "node\ufffd"
    assert [tensor.name for tensor in imported.graph.tensors] == ["x", "w", "y\ufffd"]
    assert json.loads(imported.graph.to_json())["tensors"][2]["name"] == "y\ufffd"

    with pytest.raises(tessal.OnnxImportError) as raised:
        tessal.import_onnx(model("Conv", "graph"))
    problem = raised.value.problems[0]
    assert problem.node_name == "node\ufffd"
    assert problem.line == ("node 'node\ufffd' (Conv): unsupported operation Conv; outputs=[...] imports the "
                            "model up to a tensor before it")


def test_problems_are_named_in_import_onnx_arguments():
    with pytest.raises(tessal.OnnxImportError) as raised:
        tessal.import_onnx(TWO_LAYERS, dimensions={"nope": 3, "batch": 0})
    lines = str(raised.value).splitlines()
    assert "dimensions={'nope': 3}: the model has no dimension named 'nope'" in lines
    assert "dimension 'sequence' of input 'input' is not fixed; use dimensions={'sequence': N}" in lines
    assert any(line.startswith("dimensions={'batch': 0}: ") for line in lines)
    assert not any("--" in line for line in lines)
    assert lines == [problem.line for problem in raised.value.problems]
    assert raised.value.kind != "Graph"


def test_a_model_proto_imports_as_its_bytes_do():
    onnx = pytest.importorskip("onnx")
    proto = onnx.load(MIRROR)
    assert tessal.import_onnx(proto).graph == tessal.import_onnx(open(MIRROR, "rb").read()).graph


@pytest.mark.parametrize("model, argument", [(42, "model"), (None, "model")])
def test_a_model_of_another_type_is_a_type_error(model, argument):
    with pytest.raises(TypeError, match=f"^import_onnx\\(\\) argument '{argument}' must be a path, bytes or an "
                                        f"onnx.ModelProto, not {type(model).__name__}$"):
        tessal.import_onnx(model)
