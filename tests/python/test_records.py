"""The records' attributes come from the records' descriptions, as their debug
text does: every field the debug text of a record names is an attribute of its
class, and reads as the text shows it."""

import enum
import os

import pytest

import tessal

MODELS = os.path.join(os.path.dirname(__file__), os.pardir, "models")

# Classes with a debug text that are no described record: variants, which print
# as their alternative, and the package's own holders of a result.
NOT_RECORDS = {"OpKind", "Phase", "AllocationKind", "LoweredTileStep", "CompileResult", "EncoderWeights",
               "ImportResult"}


def debug_fields(text):
    """[(name, text)] of the fields of `Name { a: 1, b: [2, 3] }`, at the top level only."""
    opening = text.find(" { ")
    assert opening > 0 and text.endswith(" }"), text[:200]
    body = text[opening + 3:-2]
    pieces, depth, quoted, escaped, start = [], 0, False, False, 0
    for index, char in enumerate(body):
        if escaped:
            escaped = False
        elif quoted:
            escaped, quoted = char == "\\", char != '"'
        elif char == '"':
            quoted = True
        elif char in "[{(":
            depth += 1
        elif char in "]})":
            depth -= 1
        elif depth == 0 and body.startswith(", ", index):
            pieces.append(body[start:index])
            start = index + 2
    pieces.append(body[start:])
    return [tuple(piece.split(": ", 1)) for piece in pieces]


def shown(value):
    """The debug text of a value read from Python, as the library writes it."""
    if hasattr(value, "debug_text"):
        return value.debug_text()
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, enum.IntEnum):
        # The library's spelling: the last alias, the upper-case name when there is none.
        return [name for name, member in type(value).__members__.items() if member is value][-1]
    if isinstance(value, str):
        escapes = {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\t": "\\t"}
        return '"' + "".join(escapes.get(char, char) for char in value) + '"'
    if isinstance(value, list):
        return "[" + ", ".join(shown(item) for item in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{shown(key)}: {shown(item)}" for key, item in value.items()) + "}"
    return repr(value)  # numbers, None, ids


def first(items, predicate=lambda item: True):
    return next(item for item in items if predicate(item))


@pytest.fixture(scope="module")
def records():
    """One record of every class that has fields, reached as a user reaches it."""
    result = tessal.compile(tessal.encoder_graph(layers=2))
    schedule = result.schedule
    compute = first(schedule.phases, lambda phase: phase.compute).compute
    exchange = first(schedule.phases, lambda phase: phase.exchange).exchange
    lowered = first(result.lowered_exchanges, lambda phase: phase.epochs)
    steps = [step for program in result.tile_programs for step in program.steps]
    attribution = result.memory_attribution()
    diagnosis = tessal.diagnose_memory(tessal.encoder_graph(), data_limit=0x5A000)
    found = [result.graph, result.graph.tensors[-1], result.graph.ops[0], result.options, schedule,
             schedule.layouts[0], compute, compute.commands[0], compute.commands[0].specialization, exchange,
             exchange.transfers[0], schedule.allocations[0],
             first(schedule.allocations, lambda allocation: allocation.kind.staging).kind.staging,
             lowered, lowered.epochs[0], lowered.epochs[0].groups[0], lowered.cost, result.tile_programs[0],
             first(steps, lambda step: step.compute).compute, first(steps, lambda step: step.exchange).exchange,
             attribution, attribution.tiles[0], attribution.tiles[0].parts, attribution.tiles[0].live_allocations[0],
             attribution.summary, diagnosis, diagnosis.live[0], tessal.EncoderConfig()]
    if hasattr(tessal._tessal, "_import_onnx"):
        record = tessal.import_onnx(os.path.join(MODELS, "encoder_layer_sf_b1_post_relu.op17.onnx")).record
        found += [record, record.nodes[0], record.widenings[0], record.derived_weights[0]]
    return found


def record_classes(owner):
    for value in vars(owner).values():
        if isinstance(value, type) and hasattr(value, "debug_text") and not value.__name__.endswith("List"):
            yield value
            yield from record_classes(value)


def test_every_record_class_is_sampled(records):
    sampled = {type(record) for record in records}
    assert {cls.__qualname__ for cls in set(record_classes(tessal._tessal)) - sampled} == NOT_RECORDS


def test_every_described_field_is_an_attribute_that_reads_as_the_debug_text(records):
    problems = []
    for record in records:
        name = type(record).__qualname__
        for field, text in debug_fields(record.debug_text()):
            if not hasattr(type(record), field):
                problems.append(f"{name}.{field} is missing")
                continue
            # An optional that holds a value reads as the value itself.
            expected = text[len("Some("):-1] if text.startswith("Some(") else text
            if shown(getattr(record, field)) != expected:
                problems.append(f"{name}.{field} reads {shown(getattr(record, field))[:100]}, "
                                f"its debug text is {text[:100]}")
    assert problems == []
