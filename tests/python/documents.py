"""tessalc's JSON form of graphs and schedules, written independently of the
package from its records, so that a Python result can be compared with a
document tessalc wrote for the same graph."""

import json
import os
import subprocess


def json_name(member):
    """An enum member as tessalc's JSON spells it: TensorKind.INPUT is "Input"."""
    return "".join(part.capitalize() for part in member.name.split("_"))


def tensor_ids(ids):
    return [int(i) for i in ids]


def op_kind_json(kind):
    value = {"kind": kind.kind}
    for payload in ("shape", "permutation", "epsilon", "axis"):
        if getattr(kind, payload) is not None:
            value[payload] = getattr(kind, payload)
    return value


def graph_json(graph):
    return {
        "tensors": [{"id": int(t.id), "name": t.name, "dtype": json_name(t.dtype), "shape": list(t.shape),
                     "kind": json_name(t.kind), "producer": None if t.producer is None else int(t.producer)}
                    for t in graph.tensors],
        "ops": [{"id": int(op.id), "name": op.name, "kind": op_kind_json(op.kind), "inputs": tensor_ids(op.inputs),
                 "output": int(op.output)} for op in graph.ops],
        "outputs": tensor_ids(graph.outputs),
    }


def key_json(key):
    return {"operation": key.operation, "shape": list(key.shape), "worker_count": key.worker_count,
            "role": key.role, "alignment": key.alignment}


def phase_json(phase):
    if phase.compute is not None:
        return {"kind": "Compute", "op": int(phase.compute.op),
                "commands": [{"tile": c.tile, "output": int(c.output), "inputs": tensor_ids(c.inputs),
                              "specialization": key_json(c.specialization)} for c in phase.compute.commands]}
    return {"kind": "Exchange",
            "transfers": [{"tensor": int(t.tensor), "bytes": t.bytes, "source_tile": t.source_tile,
                           "destination_tile": t.destination_tile} for t in phase.exchange.transfers]}


def allocation_kind_json(kind):
    if kind.is_home:
        return {"kind": "Home"}
    return {"kind": "ExchangeStaging", "phase": kind.staging.phase}


def schedule_json(schedule):
    return {
        "layouts": [{"tensor": int(layout.tensor), "tiles": list(layout.tiles), "sharding": json_name(layout.sharding),
                     "alignment": layout.alignment} for layout in schedule.layouts],
        "phases": [phase_json(phase) for phase in schedule.phases],
        "allocations": [{"tensor": int(a.tensor), "tile": a.tile, "address": a.address, "size": a.size,
                         "live_from": a.live_from, "live_until": a.live_until, "kind": allocation_kind_json(a.kind)}
                        for a in schedule.allocations],
        "tile_count": schedule.tile_count,
        "peak_sram": {str(tile): peak for tile, peak in schedule.peak_sram.items()},
    }


def cost_json(cost):
    return {"launches": cost.launches, "estimated_cycles": cost.estimated_cycles, "payload_words": cost.payload_words}


def lowered_exchange_json(phase):
    return {"phase": phase.phase, "cost": cost_json(phase.cost), "epochs": [
        {"groups": [{"source_tile": g.source_tile, "destination_tiles": list(g.destination_tiles),
                     "tensor": int(g.tensor), "bytes": g.bytes, "addressing": json_name(g.addressing),
                     "sender": list(g.sender), "receivers": [list(row) for row in g.receivers]}
                    for g in epoch.groups],
         "tile_rows": {str(tile): list(row) for tile, row in epoch.tile_rows.items()},
         "cost": cost_json(epoch.cost)} for epoch in phase.epochs]}


def tile_step_json(step):
    if step.compute is not None:
        command = step.compute
        return {"kind": "Compute", "op": int(command.op), "input_addresses": list(command.input_addresses),
                "output_address": command.output_address, "specialization": key_json(command.specialization)}
    return {"kind": "Exchange", "phase": step.exchange.phase, "epoch": step.exchange.epoch,
            "row": list(step.exchange.row)}


def tile_program_json(program):
    return {"tile": program.tile, "steps": [tile_step_json(step) for step in program.steps]}


def option_arguments(options):
    arguments = []
    for name, value in options.items():
        arguments += ["--" + name.replace("_count", "s").replace("_", "-"), str(value)]
    return arguments


def run_tessalc(tessalc, *arguments, cwd):
    """Runs tessalc; returns the completed process, failing the test on a non-zero status."""
    process = subprocess.run([tessalc, *arguments], cwd=cwd, capture_output=True, text=True)
    assert process.returncode == 0, f"tessalc {' '.join(arguments)} failed:\n{process.stderr}"
    return process


def tessalc_document(tessalc, directory, graph, **options):
    """Writes the graph file, compiles it with tessalc and returns the JSON document and
    the directory of its --commands files."""
    graph_path = os.path.join(directory, "graph.json")
    with open(graph_path, "w") as out:
        json.dump(graph_json(graph), out)
    commands = os.path.join(directory, "commands")
    run_tessalc(tessalc, "compile", graph_path, *option_arguments(options), "--json", "out.json",
                "--commands", commands, cwd=directory)
    with open(os.path.join(directory, "out.json")) as document:
        return json.load(document), commands
