"""The exceptions that carry the compiler's errors."""

import collections


class CompileError(Exception):
    """A failure of the compiler library.

    ``kind`` is the variant of the library's error, "Graph" (a malformed graph,
    options, transfers or schedule), "Memory" (storage that cannot be placed)
    or "Exchange" (then the exception is an :class:`ExchangeError`).
    ``message`` is the library's message, ``stage`` the pipeline stage that
    failed ("compile", "lower_exchanges", "lower_tile_programs",
    "tile_commands"; None outside the pipeline) and ``debug`` the library's
    debug text of the error, such as ``Graph("graph has no outputs")``. When
    ``compile`` failed because a tile's memory ran out, ``diagnosis`` is the
    :class:`MemoryDiagnosis` of why (what ``diagnose_memory`` gives); else None.
    """

    def __init__(self, message, *, kind="Graph", stage=None, debug=None, diagnosis=None):
        super().__init__(message)
        self.kind = kind
        self.message = message
        self.stage = stage
        self.debug = debug
        self.diagnosis = diagnosis

    def __reduce__(self):
        # Keeps the attributes across pickling (multiprocessing hands errors on that way).
        return (_restore, (type(self), self.message, dict(self.__dict__)))

    def __repr__(self):
        return (f"{type(self).__name__}(kind={self.kind!r}, message={self.message!r}"
                f"{'' if self.stage is None else f', stage={self.stage!r}'})")


class ExchangeError(CompileError):
    """A failure of the exchange library, handed on by the compiler.

    ``kind`` is "Exchange"; ``message`` is the exchange error's debug text, such
    as ``Tile(1472)`` or ``Schedule("zero event advance")``. ``exchange_kind``
    is its own variant ("Tile", "DuplicateTile", "Count", "ReceiverSet",
    "Schedule", "Address", "HostPacket"), ``value`` the tile, word count or
    byte address it carries (None for the others) and ``text`` the fixed text
    of a Schedule error (None for the others).
    """

    def __init__(self, message, *, exchange_kind, value=None, text=None, stage=None, debug=None):
        super().__init__(message, kind="Exchange", stage=stage, debug=debug)
        self.exchange_kind = exchange_kind
        self.value = value
        self.text = text


class InputError(ValueError):
    """JSON text (a graph or schedule file) that cannot be read.

    ``path`` is the JSON path of the offending value, such as
    ``ops[3].inputs[1]`` (empty for the text as a whole), ``message`` says
    what is wrong and ``file`` names the file read, when there was one.
    """

    def __init__(self, message, *, path="", file=None):
        super().__init__(message)
        self.message = message
        self.path = path
        self.file = file

    def __str__(self):
        return ": ".join(part for part in (self.file, self.path, self.message) if part)

    def __reduce__(self):
        return (_restore, (type(self), self.message, dict(self.__dict__)))


OnnxProblem = collections.namedtuple("OnnxProblem", "node node_name op_type message line")
OnnxProblem.__doc__ = """One thing that keeps a model from being imported: about the node at
position ``node`` (None for the model, an input or an option), with its name
and op type; ``line`` is the line tessalc prints for it."""


class OnnxImportError(ValueError):
    """An ONNX model that was not imported.

    ``kind`` is "File" (a model file beyond the bound on input files),
    "Format" (not an ONNX model, a truncated one, or tensor data that does not
    match its shape or lies outside the model), "Opset",
    "Checker", "ShapeInference" or "Unsupported" (inputs, nodes or options Tessal
    cannot express: one problem each, all found at once); ``problems`` lists
    them as :class:`OnnxProblem` and the message has one line per problem.
    """

    def __init__(self, kind, problems):
        self.kind = kind
        self.problems = list(problems)
        self.message = "\n".join(problem.line for problem in self.problems) or kind
        super().__init__(self.message)

    def __reduce__(self):
        return (_restore, (type(self), self.message, dict(self.__dict__)))


def _restore(cls, message, state):
    error = cls.__new__(cls)
    Exception.__init__(error, message)
    error.__dict__.update(state)
    return error
