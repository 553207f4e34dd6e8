"""Graphs, schedules and results in tessalc's JSON, read and written by the package."""

import errno
import json
import os

import pytest

import tessal
from documents import graph_json, run_tessalc
from test_compile import mixed_graph


@pytest.mark.parametrize("make", [tessal.encoder_graph, mixed_graph, lambda: tessal.encoder_graph(layers=3)],
                         ids=["encoder", "mixed graph", "three layers"])
def test_graph_files_round_trip(make, tmp_path):
    graph = make()
    path = tmp_path / "graph.json"
    tessal.write_graph(graph, path)
    assert tessal.read_graph(path) == graph
    assert json.loads(path.read_text()) == graph_json(graph)
    assert tessal.Graph.from_json(graph.to_json()) == graph
    assert sorted(os.listdir(tmp_path)) == ["graph.json"]


def test_result_document_is_tessalcs_byte_for_byte(tessalc, tmp_path):
    run_tessalc(tessalc, "compile", "--encoder", "--tiles", "48", "--json", "tessalc.json", cwd=tmp_path)
    result = tessal.compile(tessal.encoder_graph(), tile_count=48)
    result.write_json(tmp_path / "python.json")
    assert (tmp_path / "python.json").read_bytes() == (tmp_path / "tessalc.json").read_bytes()
    assert tessal.read_graph(tmp_path / "tessalc.json") == result.graph
    schedule = tessal.read_schedule(tmp_path / "tessalc.json")
    assert schedule == result.schedule
    assert tessal.lower_schedule(schedule) == result


def test_lowered_schedule_document_has_no_graph(tmp_path):
    result = tessal.lower_schedule(tessal.compile(tessal.encoder_graph()).schedule)
    result.write_json(tmp_path / "lowered.json")
    assert json.loads((tmp_path / "lowered.json").read_text())["graph"] is None
    with pytest.raises(tessal.InputError, match="holds no graph"):
        tessal.read_graph(tmp_path / "lowered.json")


TENSOR_ONE = '{"id": 1, "name": "x", "dtype": "F32", "shape": [1], "kind": "Input", "producer": null}'

REJECTED = [
    ("not JSON", tessal.Graph.from_json, b'{"tensors": [', "", "invalid JSON"),
    ("not an object", tessal.Graph.from_json, "[]", "", "expected a graph object or a whole document"),
    ("tensor out of order", tessal.Graph.from_json, '{"tensors": [' + TENSOR_ONE + '], "ops": [], "outputs": []}',
     "tensors[0].id", "expected 0, found 1"),
    ("unknown output", tessal.Graph.from_json, '{"tensors": [], "ops": [], "outputs": [3]}', "outputs[0]",
     "tensor 3 does not exist"),
    ("schedule without its lists", tessal.Schedule.from_json, "{}", "layouts", None),
]


@pytest.mark.parametrize("read, text, path, message", [case[1:] for case in REJECTED],
                         ids=[case[0] for case in REJECTED])
def test_unreadable_text_names_the_json_path(read, text, path, message):
    with pytest.raises(tessal.InputError) as raised:
        read(text)
    assert isinstance(raised.value, ValueError)
    assert raised.value.path == path
    if message is not None:
        assert message in raised.value.message


def test_file_errors(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('{"tensors": [' + TENSOR_ONE + '], "ops": [], "outputs": []}')
    with pytest.raises(tessal.InputError) as raised:
        tessal.read_graph(bad)
    assert str(raised.value) == f"{bad}: tensors[0].id: expected 0, found 1 (tensors are listed in id order)"
    with pytest.raises(FileNotFoundError):
        tessal.read_graph(tmp_path / "missing.json")
    with pytest.raises(TypeError):
        tessal.Graph.from_json(3)
    with pytest.raises(OSError):
        tessal.write_graph(tessal.encoder_graph(), tmp_path / "no such directory" / "graph.json")
    (tmp_path / "graph.json").write_text("kept")
    with pytest.raises(TypeError):
        tessal.write_graph("not a graph", tmp_path / "graph.json")
    assert (tmp_path / "graph.json").read_text() == "kept"
    assert sorted(os.listdir(tmp_path)) == ["bad.json", "graph.json"]


def test_files_past_the_size_bound_are_refused(tmp_path, monkeypatch):
    bound = tessal._tessal._max_input_bytes
    sparse = tmp_path / "huge.json"
    with open(sparse, "wb") as file:
        file.truncate(bound + 1)
    zero = tmp_path / "zero.json"
    zero.symlink_to("/dev/zero")
    for read in (tessal.read_graph, tessal.read_schedule):
        with pytest.raises(tessal.InputError) as raised:
            read(sparse)
        assert str(raised.value) == f"{sparse}: it holds more than 1 GiB"
    # An endless device is read only up to the bound (made small here), never until memory runs out.
    monkeypatch.setattr(tessal._tessal, "_max_input_bytes", 4096)
    with pytest.raises(tessal.InputError) as raised:
        tessal.read_graph(zero)
    assert str(raised.value) == f"{zero}: it holds more than 1 GiB"


def test_a_document_that_cannot_be_written_names_the_reason():
    result = tessal.compile(tessal.encoder_graph())
    with pytest.raises(OSError) as raised:
        result._write_document("/dev/full")
    assert raised.value.errno == errno.ENOSPC
    assert str(raised.value) == f"[Errno {errno.ENOSPC}] could not write /dev/full: No space left on device"
