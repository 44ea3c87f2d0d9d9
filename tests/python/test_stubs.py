"""The type stubs of the compiled modules: they hold every name the built modules have and no other, they are
what scripts/stubs.py makes of the modules now, and mypy reads them (not Any) in a script that uses them."""

import ast
import importlib
import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
STUBS = {
    "sphtally": ROOT / "python" / "stubs" / "sphtally-stubs" / "__init__.pyi",
    "sphfill": ROOT / "python" / "stubs" / "sphfill-stubs" / "__init__.pyi",
    "spherefill._types": ROOT / "python" / "spherefill" / "_types.pyi",
}


def _stub_names(path):
    """The module's names in the stub, and each class's own members (dunders aside)."""
    tree = ast.parse(path.read_text())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {item.name if isinstance(item, (ast.FunctionDef, ast.ClassDef)) else item.target.id
                                  for item in node.body if isinstance(item, (ast.FunctionDef, ast.ClassDef))
                                  or isinstance(item, ast.AnnAssign)} - {"__init__"}
            members[node.name] = {name for name in members[node.name] if not name.startswith("__")}
    return names, members


def _module_names(module):
    names, members = set(), {}
    for name, value in vars(module).items():
        if name.startswith("__") or not (inspect.isclass(value) or callable(value)):
            continue
        if getattr(value, "__module__", module.__name__) != module.__name__:
            continue
        names.add(name)
        if inspect.isclass(value):
            # pybind11's own hook for other extension modules is no part of the interface.
            members[name] = {member for member in vars(value) if not member.startswith(("__", "_pybind11_"))}
    return names, members


@pytest.mark.parametrize("module_name", STUBS)
def test_stubs_hold_the_names_of_the_built_modules(module_name):
    import spherefill  # noqa: F401 - the package's classes first, as users import them

    stub_names, stub_members = _stub_names(STUBS[module_name])
    names, members = _module_names(importlib.import_module(module_name))
    assert stub_names == names
    assert stub_members == members


def test_stubs_are_those_of_the_built_modules():
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "stubs.py"), "--check"], capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-2000:]


def test_mypy_reads_the_signatures(tmp_path):
    script = tmp_path / "use.py"
    script.write_text(textwrap.dedent("""
        import sphfill
        import sphtally
        from spherefill._types import Box, ConstantRadiusSampler, Domain, run_attempts

        options = sphfill.Options()
        options.random_seed = 3
        options.maximum_attempts = 100
        simulator = sphfill.Simulator(Domain(10, 10, 10, True), ConstantRadiusSampler(1.0), options)
        made: int = run_attempts(simulator, 100)
        statistics: sphtally.Statistics = simulator._cpp_statistics
        count: int = statistics.sphere_count
        fraction: float = simulator._cpp_run().positions_numpy().sum()
        box: Box = Box([1.0, 2.0], periodic=True)
        reveal_type(simulator.domain)
    """))
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import sphfill\nname: str = sphfill.Options().maximum_attempts\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                          script.name, wrong.name], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    lines = run.stdout.splitlines()
    assert [line for line in lines if line.startswith("use.py") and "error" in line] == [], run.stdout
    assert any(line.startswith("use.py") and 'Revealed type is "spherefill._types.Domain"' in line
               for line in lines), run.stdout
    assert any(line.startswith("wrong.py:2: error") and '"int", variable has type "str"' in line
               for line in lines), run.stdout
