"""Generates the type stubs of the installed tavrin modules with pybind11-stubgen.

Usage: python scripts/stubgen.py OUTPUT_DIR
Writes OUTPUT_DIR/foundation.pyi, OUTPUT_DIR/hal/__init__.pyi, OUTPUT_DIR/hal/platform.pyi, ...
(the layout of the package). scripts/stubs.sh runs it into src/tavrin.
"""

import importlib
import logging
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pybind11_stubgen

# Every module, in an order in which each finds the classes of the modules before it
# registered: a signature line names a class by its Python name only when the class was
# registered before the function (tavrin.autotune imports nothing of its own).
MODULES = ["tavrin.foundation", "tavrin.hal", "tavrin.kinematics", "tavrin.tandem", "tavrin.albedo",
           "tavrin.autotune"]

# Classes that a signature line names by their C++ type because the module registers the
# function before the class's own module can be loaded (tavrin.hal does not import
# tavrin.kinematics, which imports tavrin.hal).
NATIVE_NAMES = {
    "norl::kinematics::IKinematics": "tavrin.kinematics.IKinematics",
}

# Defaults shown as Python's default object text (one object kept by the module); the
# stubs write them as "...".
OPAQUE_DEFAULTS = r"<tavrin\.autotune\.ToleranceConfig object at 0x[0-9a-f]+>"

# Functions whose signature text says only "dict" but whose dict has fixed keys: the stub
# returns a TypedDict of those keys and their value types instead. The class lives in the
# stub only, so its name is private. {stub file: {function: (class name, {key: type})}}
TYPED_DICTS = {
    "hal/__init__.pyi": {
        "heartbeat_diagnostics": ("_HeartbeatDiagnostics", {
            "sent": "int", "failed": "int", "last_interval_us": "int", "last_beat_us": "int",
            "daemon_started": "bool"}),
    },
}


def make_parser() -> object:
    args = pybind11_stubgen.arg_parser().parse_args(
        ["--exit-code", "--ignore-invalid-expressions", OPAQUE_DEFAULTS, *MODULES],
        namespace=pybind11_stubgen.CLIArgs())
    parser = pybind11_stubgen.stub_parser_from_args(args)

    class Parser(type(parser)):  # type: ignore[misc]
        def parse_annotation_str(self, annotation_str: str) -> object:
            return super().parse_annotation_str(NATIVE_NAMES.get(annotation_str.strip(), annotation_str))

    mapped = Parser()
    mapped.__dict__.update(parser.__dict__)
    return mapped


def type_the_dicts(stub: Path, functions: dict[str, tuple[str, dict[str, str]]]) -> None:
    text = stub.read_text(encoding="utf-8")
    for function, (name, fields) in functions.items():
        signature = f"def {function}() -> dict:"
        if text.count(signature) != 1:
            sys.exit(f"stubgen: {stub} has no single `{signature}` to give its keys")
        keys = "".join(f"    {key}: {kind}\n" for key, kind in fields.items())
        text = text.replace(signature, f"class {name}(typing.TypedDict):\n{keys}def {function}() -> {name}:")
    future = "from __future__ import annotations\n"
    if "\nimport typing\n" not in text:
        text = text.replace(future, future + "import typing\n", 1)
    stub.write_text(text, encoding="utf-8")


def generate(output_dir: Path) -> None:
    for name in MODULES:
        importlib.import_module(name)
    with tempfile.TemporaryDirectory() as scratch:
        pybind11_stubgen.run(make_parser(), pybind11_stubgen.Printer(invalid_expr_as_ellipses=True), MODULES,
                             scratch, root_suffix=None, dry_run=False, writer=pybind11_stubgen.Writer())
        generated = Path(scratch) / "tavrin"
        for stub in sorted(generated.rglob("*.pyi")):
            target = output_dir / stub.relative_to(generated)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(stub, target)
    for stub, functions in TYPED_DICTS.items():
        type_the_dicts(output_dir / stub, functions)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.environ.setdefault("TAVRIN_LOG_LEVEL", "warn")  # no mock-motor lines at exit
    logging.basicConfig(level=logging.WARNING, format="stubgen: %(levelname)s: %(message)s")
    generate(Path(sys.argv[1]))
