"""The package's type stubs: generated from the bindings, true to the installed modules, and
good enough for mypy --strict over the README's Python examples and examples/robot_demo.py."""

import ast
import filecmp
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tavrin

ROOT = Path(__file__).resolve().parent.parent
PACKAGE_SOURCE = ROOT / "src" / "tavrin"
STUBGEN = ROOT / "scripts" / "stubgen.py"

# Imports the modules in the generator's order (tavrin.albedo needs tavrin.hal first), then
# runs stubtest with the arguments that follow.
STUBTEST = f"""
import runpy, sys
for name in runpy.run_path({str(STUBGEN)!r})["MODULES"]:
    __import__(name)
from mypy.stubtest import main
sys.exit(main())
"""


def run_python(args: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, TAVRIN_LOG_LEVEL="warn")
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=300)


def stub_files(folder: Path) -> list[Path]:
    return sorted(p.relative_to(folder) for p in folder.rglob("*.pyi"))


def test_stubs_are_what_the_generator_makes_and_ship_in_the_package(tmp_path: Path) -> None:
    generated = tmp_path / "stubs"
    result = run_python([str(STUBGEN), str(generated)], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr

    expected = stub_files(generated)
    assert Path("hal/__init__.pyi") in expected and Path("hal/platform.pyi") in expected
    assert stub_files(PACKAGE_SOURCE) == expected
    stale = [str(p) for p in expected if not filecmp.cmp(generated / p, PACKAGE_SOURCE / p, shallow=False)]
    assert not stale, f"stubs out of date, run `bash scripts/stubs.sh`: {stale}"

    installed = Path(tavrin.__file__).parent
    assert stub_files(installed) == expected
    assert (installed / "py.typed").exists()


def test_stubtest_finds_the_stubs_true_to_the_modules(tmp_path: Path) -> None:
    result = run_python(["-c", STUBTEST, "--concise", "--allowlist", str(ROOT / "tests" / "stubtest_allowlist.txt"),
                         "tavrin"], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def readme_snippets() -> list[str]:
    return re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S | re.M)


@pytest.fixture(scope="module")
def mypy_strict(tmp_path_factory: pytest.TempPathFactory):
    """Runs mypy --strict over the given files; one cache for the module's runs."""
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(*files: Path) -> subprocess.CompletedProcess[str]:
        return run_python(["-m", "mypy", "--strict", "--cache-dir", str(cache), *map(str, files)], cwd=cache)

    return run


def test_readme_examples_and_robot_demo_pass_mypy_strict(tmp_path: Path, mypy_strict) -> None:
    snippets = readme_snippets()
    assert snippets
    files = [ROOT / "examples" / "robot_demo.py"]
    for number, snippet in enumerate(snippets):
        files.append(tmp_path / f"readme_example_{number}.py")
        files[-1].write_text(snippet, encoding="utf-8")
    result = mypy_strict(*files)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_flags_misuse_through_the_stubs(tmp_path: Path, mypy_strict) -> None:
    misuses = {
        'hal.Motor(0).set_speed("fast")': 'incompatible type "str"; expected "int"',
        'autotune.AutoTuneConfig().characterize_cfg.trials = "one"': 'has type "str", variable has type "int"',
        "foundation.Drive(hal.Motor(0), hal.IMU())": 'incompatible type "Motor"; expected "IKinematics"',
        "pair: tuple[float, float] = hal.IMU().get_angular_velocity()": '"tuple[float, float, float]"',
        "platform.Platform.create_odometry(hal.IMU())": 'incompatible type "IMU"; expected "IKinematics"',
        'n: str = hal.heartbeat_diagnostics()["sent"]': 'has type "int", variable has type "str"',
        'hal.heartbeat_diagnostics()["beats"]': '"beats"',
    }
    program = tmp_path / "misuse.py"
    program.write_text("import tavrin.autotune as autotune\nimport tavrin.foundation as foundation\n"
                       "import tavrin.hal as hal\nfrom tavrin.hal import platform\n\n" + "\n".join(misuses) + "\n",
                       encoding="utf-8")
    result = mypy_strict(program)
    errors = result.stdout.splitlines()
    for line_number, (line, error) in enumerate(misuses.items(), start=6):
        assert any(f"misuse.py:{line_number}: error:" in e and error in e for e in errors), (line, result.stdout)


def test_the_heartbeat_stub_names_the_keys_and_types_the_function_returns() -> None:
    import tavrin.hal as hal

    stub = ast.parse((PACKAGE_SOURCE / "hal" / "__init__.pyi").read_text(encoding="utf-8"))
    returns = next(node.returns for node in stub.body
                   if isinstance(node, ast.FunctionDef) and node.name == "heartbeat_diagnostics")
    assert isinstance(returns, ast.Name)
    typed = next(node for node in stub.body if isinstance(node, ast.ClassDef) and node.name == returns.id)
    stub_fields = [(field.target.id, ast.unparse(field.annotation)) for field in typed.body
                   if isinstance(field, ast.AnnAssign) and isinstance(field.target, ast.Name)]
    runtime_fields = [(key, type(value).__name__) for key, value in hal.heartbeat_diagnostics().items()]
    assert stub_fields == runtime_fields
