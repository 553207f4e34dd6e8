"""Graph, schedule and result files in tessalc's JSON forms.

Files are read whole and written whole: output goes to a temporary file
beside the target, which replaces the target only once it is complete.
"""

import collections.abc
import os
import re
import secrets
import stat

from tessal import _tessal
from tessal._errors import InputError, OnnxImportError, OnnxProblem
from tessal._tessal import CompileResult, Graph, Schedule


def _read(path, parse):
    """parse(the file's bytes); a file past tessalc's bound (an endless device such as /dev/zero
    included) is refused before more than the bound is read."""
    name = os.fspath(path)
    with open(name, "rb") as file:
        info = os.fstat(file.fileno())
        too_large = stat.S_ISREG(info.st_mode) and info.st_size > _tessal._max_input_bytes
        text = b"" if too_large else file.read(_tessal._max_input_bytes + 1)
    if too_large or len(text) > _tessal._max_input_bytes:
        raise InputError(f"it holds more than {_tessal._max_input_text}", file=name)
    try:
        return parse(text)
    except InputError as error:
        error.file = os.fspath(path)
        raise


def read_graph(path):
    """The graph in a JSON file (a Graph object or a whole tessalc document)."""
    return _read(path, Graph.from_json)


def read_schedule(path):
    """The schedule in a JSON file (a Schedule object or a whole tessalc document)."""
    return _read(path, Schedule.from_json)


def _write_whole(path, write):
    """Runs write(temporary path) and moves the file it wrote to `path`."""
    path = os.fspath(path)
    directory, name = os.path.split(os.path.abspath(path))
    temporary = os.path.join(directory, f".{name}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    # Created here with the permissions a new file gets, so the finished file has them too.
    os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    try:
        write(temporary)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def write_graph(graph, path):
    """Writes the graph as a JSON Graph object, as tessalc reads graph files."""
    text = Graph.to_json(graph)

    def write(temporary):
        with open(temporary, "w", encoding="utf-8") as file:
            file.write(text)
            file.write("\n")

    _write_whole(path, write)


def _write_json(self, path):
    """Writes the result as tessalc's --json document: graph, schedule, lowered exchanges,
    tile programs and every tile's commands."""
    _write_whole(path, self._write_document)


CompileResult.write_json = _write_json


def _write_text(path, text):
    def write(temporary):
        with open(temporary, "w", encoding="utf-8") as file:
            file.write(text)

    _write_whole(path, write)


def _write_report(self, path, **options):
    """Writes the compile report, one self-contained HTML page; the keywords are those of
    ``report_html``. Nothing is written when the report cannot be made."""
    _write_text(path, self.report_html(**options))


def _write_trace(self, path, **options):
    """Writes the run as trace-event JSON; the keywords are those of ``trace_json``."""
    _write_text(path, self.trace_json(**options))


CompileResult.write_report = _write_report
CompileResult.write_trace = _write_trace


def _read_model(path):
    """The bytes of a model file: a regular file in one read of its size, anything
    else (a pipe, a device) in growing pieces; refused past the bound tessalc sets
    for every input file, so that an endless device is not read until memory runs
    out."""
    limit = _tessal.MAX_INPUT_BYTES

    def too_large():
        line = f"cannot read {path}: it holds more than {_tessal.MAX_INPUT_TEXT}"
        return OnnxImportError("File", [OnnxProblem(None, "", "", line, line)])

    with open(path, "rb", buffering=0) as file:
        info = os.fstat(file.fileno())
        pieces = []
        if stat.S_ISREG(info.st_mode):
            if info.st_size > limit:
                raise too_large()
            pieces.append(file.read(info.st_size))
            more = file.read(1)
            if not more:
                return pieces[0]
            pieces.append(more)  # the file grew while it was read
        total = sum(len(piece) for piece in pieces)
        size = 1 << 16
        while True:
            if total > limit:
                raise too_large()
            piece = file.read(min(size, limit + 1 - total))
            if not piece:
                return b"".join(pieces)
            pieces.append(piece)
            total += len(piece)
            size = min(size * 2, 64 << 20)


# tessalc's option spellings in the importer's messages, and the keyword arguments that say the same.
_OPTION_SPELLINGS = (
    (re.compile(r"--dim (.+?)=(N|[0-9]+)(?=[:;,) ]|$)"),
     lambda match: f"dimensions={{{match.group(1)!r}: {match.group(2)}}}"),
    (re.compile(r"--output-tensor (NAME|.+?)(?=:|$| imports)"),
     lambda match: "outputs=[...]" if match.group(1) == "NAME" else f"outputs=[{match.group(1)!r}]"),
    (re.compile(r"--squeeze-batch"), lambda match: "squeeze_batch=True"),
)

# The importer's kind for inputs, nodes or options it cannot express; "Graph" would read as a CompileError's kind.
_KIND_NAMES = {"Graph": "Unsupported"}


def _in_python_terms(text):
    for pattern, spelling in _OPTION_SPELLINGS:
        text = pattern.sub(spelling, text)
    return text


def _python_error(error):
    """The importer's error with its messages in terms of import_onnx's arguments."""
    problems = [problem._replace(message=_in_python_terms(problem.message), line=_in_python_terms(problem.line))
                for problem in error.problems]
    return OnnxImportError(_KIND_NAMES.get(error.kind, error.kind), problems)


def _model_bytes(model):
    if isinstance(model, bytes):
        return model
    if isinstance(model, (bytearray, memoryview)):
        return bytes(model)  # a copy that no other thread can change while the import runs
    if isinstance(model, (str, os.PathLike)):
        return _read_model(os.fspath(model))
    serialize = getattr(model, "SerializeToString", None)
    if callable(serialize):  # an onnx.ModelProto (or another protobuf message of one)
        data = serialize()
        if isinstance(data, bytes):
            return data
    raise TypeError("import_onnx() argument 'model' must be a path, bytes or an onnx.ModelProto, "
                    f"not {type(model).__name__}")


def import_onnx(model, *, dimensions=None, squeeze_batch=False, outputs=None):
    """Imports an ONNX model (a path, the model's bytes or an ``onnx.ModelProto``) as an
    ImportResult: its ``graph``, the ``record`` of what became of every node, and the
    ``weights`` the graph reads ({name: read-only float32 array}).

    ``dimensions`` gives extents to the inputs' symbolic dimensions ({"batch": 1});
    ``squeeze_batch`` drops a leading extent of 1 from tensors of rank 3 or more.
    ``outputs`` (tensor names) imports the model up to and including those tensors, which
    become its outputs; only what they depend on is imported.
    Raises OnnxImportError listing every problem at once, in terms of these arguments
    (``dimensions={'sequence': N}``); a file of more than 1 GiB is refused as tessalc
    refuses it (kind "File").
    """
    if not hasattr(_tessal, "_import_onnx"):
        raise RuntimeError("this tessal was built without the ONNX importer (it needs Debian's libonnx-dev and "
                           "libprotobuf-dev)")
    data = _model_bytes(model)
    if dimensions is None:
        dimensions = {}
    elif not isinstance(dimensions, collections.abc.Mapping):
        raise TypeError("import_onnx() argument 'dimensions' must be a mapping of dimension names to extents, "
                        f"not {type(dimensions).__name__}")
    if isinstance(outputs, str):
        outputs = [outputs]
    try:
        return _tessal._import_onnx(data, dict(dimensions), bool(squeeze_batch), list(outputs or []))
    except OnnxImportError as error:
        raise _python_error(error) from None
