"""The type stub against the built module: stubtest, pybind11's own signatures, and mypy."""

import ast
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import pytarn_device
from mypy_support import mypy_each

ROOT = Path(__file__).resolve().parent.parent
SITE_PACKAGES = Path(sysconfig.get_paths()["platlib"])
STUB = SITE_PACKAGES / "pytarn_device-stubs" / "__init__.pyi"
TIMEOUT = 300

# Where the stub deliberately says more than pybind11's rendered signature: what the
# argument conversion accepts, or the type the method actually returns.
WIDENED = {
    ("get_device_manager", "arg0"): ("os.PathLike", "str | bytes | os.PathLike[str] | os.PathLike[bytes]"),
    ("DeviceManager.create_device", "arg0"): ("str", "str | bytes | bytearray"),
    ("DeviceManager.location", "return"): ("os.PathLike", "pathlib.Path"),
}


# Methods called with one signature and overridden by Python devices with another: the stub
# keeps the first parameters and leaves the rest open (*args, **kwargs) for the override.
OPEN_AFTER = {"Device.write": 1, "Device.read": 1}


def run(command: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=TIMEOUT)


@pytest.mark.no_sanitizer(reason="checks where the installed module sits; the sanitized one is imported from its build")
def test_stub_is_installed_for_every_checker() -> None:
    # One stub, as a stub package, which mypy, pyright and editors all read; mypy would not
    # read a stub beside the single-file module.
    assert Path(pytarn_device.__file__).parent == SITE_PACKAGES
    assert STUB.read_text() == (ROOT / "python" / "pytarn_device.pyi").read_text()
    assert not (SITE_PACKAGES / "pytarn_device.pyi").exists()
    assert (STUB.parent / "py.typed").is_file()


def test_stubtest_passes(tmp_path: Path) -> None:
    # Run away from the source tree, so that only the installed stub can be found.
    allowlist = ROOT / "tests" / "stubtest_allowlist.txt"
    result = run([sys.executable, "-m", "mypy.stubtest", "pytarn_device", "--allowlist", str(allowlist)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# --- pybind11's rendered signatures --------------------------------------------------------
# stubtest cannot read parameters of pybind11 functions (they have no __text_signature__),
# so the first line of each docstring, which pybind11 renders from the binding, is compared
# with the stub: names, kinds (positional-only, keyword-only), defaults and annotations.


def split_top_level(text: str) -> list[str]:
    parts, depth, start = [], 0, 0
    for index, char in enumerate(text):
        depth += char in "[(" and 1 or char in "])" and -1 or 0
        if char == "," and depth == 0:
            parts.append(text[start:index].strip())
            start = index + 1
    tail = text[start:].strip()
    return parts + [tail] if tail else parts


def runtime_signature(qualname: str, doc: str) -> list[tuple[str, str, str, str | None]]:
    """(name, kind, annotation, default) per parameter after self, then ("return", ...)."""
    name = qualname.rsplit(".", 1)[-1]
    match = re.match(rf"{re.escape(name)}\((.*)\) -> (.+)$", doc.splitlines()[0])
    assert match, f"{qualname}: unexpected docstring {doc!r}"
    parameters, kind = [], "positional"
    for part in split_top_level(match.group(1)):
        if part == "*":
            kind = "keyword"
            continue
        declaration, _, default = part.partition(" = ")
        parameter, _, annotation = declaration.partition(": ")
        parameters.append((parameter, kind, annotation, default or None))
    if "." in qualname:
        parameters = parameters[1:]
    returns = ("return", "return", match.group(2), None)
    return [
        (p, "positional-only" if k == "positional" and re.fullmatch(r"arg\d+", p) else k,
         a.replace("pytarn_device.", ""), d)
        for p, k, a, d in parameters
    ] + [(returns[0], returns[1], returns[2].replace("pytarn_device.", ""), None)]


def stub_signature(function: ast.FunctionDef) -> list[tuple[str, str, str, str | None]]:
    arguments = function.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    entries = [
        (arg.arg, "positional-only" if arg in arguments.posonlyargs else "positional",
         ast.unparse(arg.annotation) if arg.annotation else "", default)
        for arg, default in zip(positional, defaults)
    ] + [
        (arg.arg, "keyword", ast.unparse(arg.annotation) if arg.annotation else "", default)
        for arg, default in zip(arguments.kwonlyargs, arguments.kw_defaults)
    ]
    if arguments.vararg or arguments.kwarg:
        entries += [("*", "open", "", None)]
    if entries and entries[0][0] == "self":
        entries = entries[1:]
    result = [(n, k, a, ast.unparse(d) if d is not None else None) for n, k, a, d in entries]
    return result + [("return", "return", ast.unparse(function.returns) if function.returns else "", None)]


def stub_functions() -> dict[str, ast.FunctionDef]:
    functions: dict[str, ast.FunctionDef] = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and not member.decorator_list:
                    functions[f"{node.name}.{member.name}"] = member
    return functions


def runtime_functions() -> dict[str, str]:
    """Qualified name -> docstring of every function pybind11 bound in the module."""
    found = {}
    for name, value in vars(pytarn_device).items():
        if isinstance(value, type):
            for member, attribute in vars(value).items():
                doc = getattr(attribute, "__doc__", None) or ""
                if callable(attribute) and doc.startswith(f"{member}(") and member not in ("__repr__", "__str__"):
                    found[f"{name}.{member}"] = doc
        elif callable(value):
            found[name] = value.__doc__ or f"{name}(?)"
    return found


def positional_only_unnamed(signature: list[tuple[str, str, str, str | None]]) -> list[tuple[str, str, str, str | None]]:
    """The signature with the names of positional-only parameters blanked: no caller can use
    them, so the stub names them for readers where pybind11 shows arg0, arg1, ..."""
    return [("", k, a, d) if k == "positional-only" else (n, k, a, d) for n, k, a, d in signature]


def test_stub_signatures_match_pybind11() -> None:
    stub, runtime = stub_functions(), runtime_functions()
    assert runtime.keys() <= stub.keys(), "bound but not in the stub"
    mismatches = []
    for qualname, doc in sorted(runtime.items()):
        expected = runtime_signature(qualname, doc)
        if qualname in OPEN_AFTER:
            kept = OPEN_AFTER[qualname]
            expected = expected[:kept] + [("*", "open", "", None)] + expected[-1:]
        for index, (parameter, kind, annotation, default) in enumerate(expected):
            widened = WIDENED.get((qualname, parameter))
            if widened is not None:
                assert annotation == widened[0], f"{qualname}: {parameter} is now rendered {annotation}"
                expected[index] = (parameter, kind, widened[1], default)
        if positional_only_unnamed(stub_signature(stub[qualname])) != positional_only_unnamed(expected):
            mismatches.append(f"{qualname}:\n  runtime {expected}\n  stub    {stub_signature(stub[qualname])}")
    assert not mismatches, "\n".join(mismatches)


# --- mypy on code that uses the module ------------------------------------------------------


def mypy(tmp_path: Path, *files: Path) -> subprocess.CompletedProcess[str]:
    return run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", *map(str, files)], tmp_path)


def test_mypy_accepts_the_examples(tmp_path: Path) -> None:
    examples = sorted((ROOT / "examples").glob("*.py"))
    assert examples
    result = mypy(tmp_path, *examples)
    assert result.returncode == 0, result.stdout + result.stderr


USES = """
import pytarn_device as tarn

def on_chunk(chunk: tarn.ManagedBuffer | None, error: str | None) -> None:
    if chunk is not None:
        data: bytes = bytes(chunk)
        view = memoryview(chunk)

def on_view(view: tarn.DataView | None, error: str | None) -> None:
    if view is not None:
        kept = bytes(view)

def use(device: tarn.Device, manager: tarn.DeviceManager) -> None:
    {}
"""


STATEMENTS = [
    ("stream = device.start_read_stream(0, on_chunk, chunk_size=4096, max_queue_elements=64)", None),
    ("device.start_aligned_read_stream(addr=0, alignment=8, callback=on_view)", None),
    ("device.write(0, bytearray(8)); device.read(0, memoryview(bytearray(8)))", None),
    ("status: tarn.ReturnCode = device.set_register_sync(1, 2, 3)", None),
    ("created: tarn.Device | None = manager.create_device(b'options')", None),
    ("device.start_read_stream(0, on_chunk, 4096)", "Too many positional arguments"),
    ("device.start_read_stream(0, on_view)", 'Argument 2 to "start_read_stream"'),
    ("device.set_register(addr=1, value=2, operand=3)", "Unexpected keyword argument"),
    ("value: int = device.get_register_sync(0)", "Incompatible types in assignment"),
    ("manager.create_device(options='x')", "Unexpected keyword argument"),
    ("stream = device.start_read_stream(0, on_chunk)\n    stream.stop()", 'Item "None"'),
    ("tarn.get_device_manager(3)", 'Argument 1 to "get_device_manager"'),
    ("tarn.ReturnCode.Success < tarn.ReturnCode.Failure", "Unsupported left operand"),
]


@pytest.fixture(scope="module")
def reported_for_statement(tmp_path_factory: pytest.TempPathFactory) -> dict[str, list[str]]:
    return mypy_each(tmp_path_factory.mktemp("uses"), {statement: USES.format(statement) for statement, _ in STATEMENTS})


@pytest.mark.parametrize(("statement", "error"), STATEMENTS)
def test_mypy_checks_uses_of_the_module(reported_for_statement: dict[str, list[str]], statement: str,
                                        error: str | None) -> None:
    reported = reported_for_statement[statement]
    if error is None:
        assert not reported, reported
    else:
        assert any(error in line for line in reported), reported


def test_mypy_accepts_the_guide_examples(tmp_path: Path) -> None:
    # Every Python block of the README and docs/ as a module of its own, checked in one run.
    from test_docs import GUIDE, BLOCK

    sources = []
    for page in GUIDE:
        for number, match in enumerate(BLOCK.finditer(page.read_text())):
            if match.group("language") == "python":
                assert "type: ignore" not in match.group("code"), f"{page.name} block {number}"
                source = tmp_path / f"{page.stem.replace('-', '_').lower()}_{number}.py"
                source.write_text(match.group("code"))
                sources.append(source)
    assert len(sources) >= 5
    # The recording guide reads its files back with sigmf, which ships no types.
    (tmp_path / "mypy.ini").write_text("[mypy]\n[mypy-sigmf.*]\nignore_missing_imports = True\n")
    result = mypy(tmp_path, *sources)
    assert result.returncode == 0, result.stdout + result.stderr
