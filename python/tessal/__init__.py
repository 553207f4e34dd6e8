"""Tessal, the ahead-of-time compiler for a many-tile processor, from Python.

Build a graph (or take the encoder), compile it and read the result::

    import tessal
    g = tessal.Graph()
    x = g.input("x", [32, 64])
    w = g.weight("w", [64, 64])
    y = g.matmul("y", x, w)
    g.mark_output(y)
    result = tessal.compile(g, tile_count=64)
    result.schedule.phases[0]      # the library's records, read in place
    result.allocations             # NumPy structured array, one row per allocation
    result.commands(0)             # tile 0's commands as an (n, 8) uint32 array

Failures raise :class:`CompileError` (:class:`ExchangeError` for the exchange
library's). ``read_graph``, ``write_graph``, ``read_schedule`` and
``CompileResult.write_json`` read and write tessalc's JSON; ``import_onnx``
imports an ONNX model when the importer is built. ``result.memory_attribution()``
takes every tile's peak SRAM apart, and ``diagnose_memory(graph, **options)``
says why a graph does not fit. ``result.write_report(path)`` writes the HTML
compile report and ``result.write_trace(path)`` the trace-event JSON.
``evaluate(graph, inputs, weights)`` runs any graph on the host and returns its outputs
by name; ``encoder_weights(...)`` gives the encoder's deterministic weights by name,
and an ``import_onnx`` result carries its model's ``weights``. ``tessal.plot`` draws a result's memory (it imports matplotlib, and only when
it is used).
"""

from tessal import _tessal
from tessal._api import (
    compile,
    diagnose_memory,
    encoder_graph,
    encoder_reference,
    encoder_weights,
    evaluate,
    lower_schedule,
)
from tessal._enums import DType, ExchangeAddressing, MemoryWindow, Sharding, TensorKind
from tessal._errors import CompileError, ExchangeError, InputError, OnnxImportError, OnnxProblem
from tessal._files import import_onnx, read_graph, read_schedule, write_graph
from tessal._tessal import (
    Allocation,
    AllocationKind,
    CompileResult,
    CompilerOptions,
    EncoderConfig,
    EncoderWeights,
    ExchangeCost,
    Graph,
    KernelCommand,
    Layout,
    LoweredComputeCommand,
    LoweredExchangeEpoch,
    LoweredExchangeGroup,
    LoweredExchangePhase,
    LoweredTileProgram,
    LoweredTileStep,
    LiveAllocation,
    MemoryAttribution,
    MemoryDiagnosis,
    MemorySummary,
    Op,
    OpId,
    OpKind,
    PeakAllocation,
    PeakParts,
    Phase,
    Schedule,
    SpecializationKey,
    Tensor,
    TensorId,
    TileMemory,
    Transfer,
    __version__,
)


__all__ = [
    "Allocation",
    "AllocationKind",
    "CompileError",
    "CompileResult",
    "CompilerOptions",
    "DType",
    "EncoderConfig",
    "EncoderWeights",
    "ExchangeAddressing",
    "ExchangeCost",
    "ExchangeError",
    "InputError",
    "OnnxImportError",
    "OnnxProblem",
    "Graph",
    "KernelCommand",
    "Layout",
    "LoweredComputeCommand",
    "LoweredExchangeEpoch",
    "LoweredExchangeGroup",
    "LoweredExchangePhase",
    "LoweredTileProgram",
    "LoweredTileStep",
    "LiveAllocation",
    "MemoryAttribution",
    "MemoryDiagnosis",
    "MemorySummary",
    "MemoryWindow",
    "Op",
    "OpId",
    "OpKind",
    "PeakAllocation",
    "PeakParts",
    "Phase",
    "Schedule",
    "Sharding",
    "SpecializationKey",
    "Tensor",
    "TensorId",
    "TensorKind",
    "TileMemory",
    "Transfer",
    "compile",
    "diagnose_memory",
    "encoder_graph",
    "encoder_reference",
    "encoder_weights",
    "evaluate",
    "import_onnx",
    "lower_schedule",
    "read_graph",
    "read_schedule",
    "write_graph",
]


if hasattr(_tessal, "_import_onnx"):
    from tessal._enums import NodeFate
    from tessal._tessal import ImportRecord, ImportResult, NodeRecord, Widening

    __all__ += ["ImportRecord", "ImportResult", "NodeFate", "NodeRecord", "Widening"]


def __getattr__(name):
    # tessal.plot is imported on first use, so that `import tessal` never loads matplotlib.
    if name == "plot":
        import importlib

        return importlib.import_module("tessal.plot")
    raise AttributeError(f"module 'tessal' has no attribute {name!r}")
