"""The package's stub, python/tessal/__init__.pyi, against the package: the
same public names, the same members of each class and the same parameter
names for every function and method."""

import ast
import inspect
import os
import re

import pytest

import tessal

STUB = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "python", "tessal", "__init__.pyi")
ONNX_NAMES = {"ImportRecord", "ImportResult", "NodeFate", "NodeRecord", "Widening"}


@pytest.fixture(scope="module")
def stub():
    with open(STUB, encoding="utf-8") as file:
        return ast.parse(file.read())


def defined(body):
    """{name: node} of the classes, functions and attributes a stub body declares."""
    names = {}
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update((target.id, node) for target in node.targets if isinstance(target, ast.Name))
    return names


def stub_parameters(function):
    arguments = function.args
    names = [argument.arg for argument in arguments.posonlyargs + arguments.args]
    if arguments.vararg:
        names.append("*" + arguments.vararg.arg)
    elif arguments.kwonlyargs:
        names.append("*")
    names += [argument.arg for argument in arguments.kwonlyargs]
    if arguments.kwarg:
        names.append("**" + arguments.kwarg.arg)
    return names


def split_top_level(text):
    pieces, depth, start = [], 0, 0
    for index, char in enumerate(text):
        depth += char in "[(" and 1 or (char in "])" and -1 or 0)
        if char == "," and depth == 0:
            pieces.append(text[start:index])
            start = index + 1
    return [piece.strip() for piece in pieces + [text[start:]] if piece.strip()]


def module_parameters(name, value):
    """The parameter names of a Python function, or of each overload of a compiled one."""
    try:
        signature = inspect.signature(value)
    except (TypeError, ValueError):
        signature = None
    if signature is not None:
        names = []
        for parameter in signature.parameters.values():
            if parameter.kind is parameter.KEYWORD_ONLY and "*" not in names and not any(
                    n.startswith("*") for n in names):
                names.append("*")
            prefix = {parameter.VAR_POSITIONAL: "*", parameter.VAR_KEYWORD: "**"}.get(parameter.kind, "")
            names.append(prefix + parameter.name)
        return [names]
    overloads = []
    for line in (value.__doc__ or "").splitlines():
        match = re.match(r"(?:\d+\. )?" + re.escape(name) + r"\((.*)\)(?: -> .*)?$", line.strip())
        if match:
            overloads.append([piece.split(":")[0].split("=")[0].strip() for piece in split_top_level(match.group(1))])
    return overloads


def compare_class(cls, node, path):
    problems = []
    members = defined(node.body)
    if issubclass(cls, BaseException) or issubclass(cls, tuple):
        return problems
    if isinstance(cls, type) and issubclass(cls, int) and hasattr(cls, "__members__"):
        actual = set(cls.__members__)
        declared = set(members)
    else:
        # __init__ counts where the class has a constructor of its own, one its docstring shows.
        actual = {name for name in vars(cls) if not name.startswith("_") or name == "__init__" and
                  "__init__(" in (vars(cls)[name].__doc__ or "")}
        declared = {name for name in members if not name.startswith("__") or name == "__init__"}
    for name in sorted(actual - declared):
        problems.append(f"{path}.{name} is missing from the stub")
    for name in sorted(declared - actual):
        problems.append(f"{path}.{name} is in the stub but not in the package")
    for name in sorted(actual & declared):
        value, member = vars(cls).get(name), members[name]
        if isinstance(member, ast.ClassDef):
            problems += compare_class(value, member, f"{path}.{name}")
        elif isinstance(member, ast.FunctionDef):
            is_property = any(isinstance(d, ast.Name) and d.id == "property" for d in member.decorator_list)
            if is_property != isinstance(value, property):
                problems.append(f"{path}.{name}: property in one, not in the other")
            elif not is_property and stub_parameters(member) not in module_parameters(name, getattr(cls, name)):
                problems.append(f"{path}.{name}: parameters {stub_parameters(member)} in the stub, "
                                f"{module_parameters(name, getattr(cls, name))} in the package")
    return problems


def test_the_stub_declares_every_public_name_and_nothing_else(stub):
    declared = set(defined(stub.body)) - {"__version__"}
    public = set(tessal.__all__)
    onnx_built = hasattr(tessal._tessal, "_import_onnx")
    assert declared - public == (set() if onnx_built else ONNX_NAMES)
    assert public - declared == set()
    assert "__version__" in defined(stub.body)


def test_the_stub_matches_every_class_and_function(stub):
    problems = []
    for name, node in defined(stub.body).items():
        if not hasattr(tessal, name) or name == "__version__":
            continue
        value = getattr(tessal, name)
        if isinstance(node, ast.ClassDef):
            problems += compare_class(value, node, name)
        elif isinstance(node, ast.FunctionDef) and stub_parameters(node) not in module_parameters(name, value):
            problems.append(f"{name}: parameters {stub_parameters(node)} in the stub, "
                            f"{module_parameters(name, value)} in the package")
    assert problems == []


def test_the_stub_is_installed_beside_the_module():
    package = os.path.dirname(tessal.__file__)
    assert os.path.exists(os.path.join(package, "__init__.pyi")) and os.path.exists(os.path.join(package, "py.typed"))
