"""Graphs whose shapes disagree with their operations are refused by every way
into the compiler, with the message tessalc prints for the same graph file."""

import subprocess

import pytest

import tessal

Kind = tessal.OpKind


def one_operation(kind, operands, output):
    """A graph of one operation built without shape rules, as a file can describe it."""
    graph = tessal.Graph()
    inputs = [graph.input(f"in{index}", shape) for index, shape in enumerate(operands)]
    graph.mark_output(graph.op("bad", kind, inputs, output))
    return graph


INCONSISTENT = [
    ("matmul", lambda: one_operation(Kind.MatMul(), [[32, 64], [16, 8]], [32, 8]),
     "op 0 (matmul bad): inner extents differ: [32, 64] x [16, 8]"),
    ("transpose", lambda: one_operation(Kind.Transpose([7, 9]), [[4, 8]], [8, 4]),
     "op 0 (transpose bad): invalid transpose permutation [7, 9] for input [4, 8]"),
    ("add with one input", lambda: one_operation(Kind.Add(), [[4, 8]], [4, 8]),
     "op 0 (add bad): takes 2 inputs, found 1"),
    ("gelu with three", lambda: one_operation(Kind.Gelu(), [[4, 8]] * 3, [4, 8]),
     "op 0 (gelu bad): takes 1 input, found 3"),
    ("softmax axis", lambda: one_operation(Kind.Softmax(2**40), [[4, 8]], [4, 8]),
     "op 0 (softmax bad): softmax axis 1099511627776 out of range for input [4, 8]"),
    ("reshape", lambda: one_operation(Kind.Reshape([4, 4]), [[4, 8]], [4, 4]),
     "op 0 (reshape bad): reshape of [4, 8] to [4, 4] changes the element count"),
    ("rank", lambda: one_operation(Kind.Gelu(), [[1] * 100_000], [1]),
     "tensor 0 (in0): rank 100000 exceeds the limit of 32"),
]


@pytest.mark.parametrize("make, message", [case[1:] for case in INCONSISTENT], ids=[case[0] for case in INCONSISTENT])
def test_inconsistent_shapes_are_refused_as_tessalc_refuses_them(make, message, tessalc, tmp_path):
    graph = make()
    with pytest.raises(tessal.CompileError) as raised:
        tessal.compile(graph)
    assert (raised.value.kind, raised.value.stage, raised.value.message) == ("Graph", "compile", message)

    with pytest.raises(tessal.InputError) as raised:
        tessal.Graph.from_json(graph.to_json())
    assert str(raised.value) == message

    path = tmp_path / "graph.json"
    tessal.write_graph(graph, path)
    with pytest.raises(tessal.InputError) as raised:
        tessal.read_graph(path)
    process = subprocess.run([tessalc, "compile", str(path)], capture_output=True, text=True)
    assert process.returncode == 2
    assert process.stderr == f"tessalc: {raised.value}\n" == f"tessalc: {path}: {message}\n"


def test_consistent_graphs_built_without_shape_rules_compile():
    graph = one_operation(Kind.MatMul(), [[32, 64], [64, 8]], [32, 8])
    assert tessal.Graph.from_json(graph.to_json()) == graph
    assert tessal.compile(graph, tile_count=4).tile_count == 4
