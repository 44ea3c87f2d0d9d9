"""Type stubs of the compiled modules, so that type checkers and editors see their signatures.

    .venv/bin/python scripts/stubs.py           write them from the modules installed in .venv
    .venv/bin/python scripts/stubs.py --check   exit 1, naming the files, when those in the tree differ

pybind11-stubgen (pinned in scripts/requirements.txt) reads the signatures pybind11 writes into the docstrings.
The package is imported first, as users import it, so that sphfill's signatures name the package's classes; the
functions of spherefill._types that take the simulator module's classes were registered before those existed
and name them in C++, which is put in Python words here. sphfill and sphtally are top-level modules: their stubs
are installed as the stub-only packages sphfill-stubs and sphtally-stubs, which type checkers look for.
"""

from __future__ import annotations

import argparse
import difflib
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Where each module's stub lives in the tree, and the file pybind11-stubgen writes it to.
STUBS = {
    "sphtally": (ROOT / "python" / "stubs" / "sphtally-stubs" / "__init__.pyi", "sphtally.pyi"),
    "sphfill": (ROOT / "python" / "stubs" / "sphfill-stubs" / "__init__.pyi", "sphfill.pyi"),
    "spherefill._types": (ROOT / "python" / "spherefill" / "_types.pyi", "spherefill/_types.pyi"),
}
# The C++ names that signatures registered before the simulator module carry, in Python words.
PYTHON_NAMES = {
    "spherefill::Simulator<3>": "sphfill.Simulator",
    "spherefill::Options": "sphfill.Options",
}


def generate() -> dict[str, str]:
    """The text of each module's stub, by module name."""
    import spherefill  # noqa: F401 - registers the package's classes before the simulator module is read

    import pybind11_stubgen

    with tempfile.TemporaryDirectory() as folder:
        arguments = ["pybind11-stubgen", "--output-dir", folder, "--numpy-array-remove-parameters",
                     "--print-invalid-expressions-as-is", "--ignore-invalid-expressions", "spherefill::.*",
                     *STUBS]
        saved, sys.argv = sys.argv, arguments
        try:
            pybind11_stubgen.main()
        finally:
            sys.argv = saved
        texts = {name: (Path(folder) / written).read_text(encoding="utf-8") for name, (_, written) in STUBS.items()}
    texts["spherefill._types"] = _in_python_words(texts["spherefill._types"])
    return texts


def _in_python_words(text: str) -> str:
    for cpp, python in PYTHON_NAMES.items():
        text = text.replace(cpp, python)
    if "sphfill." in text and "\nimport sphfill\n" not in text:
        text = text.replace("\nimport sphtally\n", "\nimport sphfill\nimport sphtally\n", 1)
    if "spherefill::" in text:
        raise SystemExit("scripts/stubs.py: a C++ name is left in spherefill/_types.pyi; add it to PYTHON_NAMES")
    return text


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Write the type stubs of the compiled modules, or check them.")
    parser.add_argument("--check", action="store_true", help="compare the stubs in the tree with fresh ones")
    check = parser.parse_args(argv).check
    stale = []
    for name, text in generate().items():
        path = STUBS[name][0]
        old = path.read_text(encoding="utf-8") if path.exists() else ""
        if check:
            if old != text:
                stale.append(path)
                sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), text.splitlines(True),
                                                           str(path), "fresh", n=1))
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
            print(f"wrote {path.relative_to(ROOT)}")
    if stale:
        print(f"stale stubs: {', '.join(str(p.relative_to(ROOT)) for p in stale)}; run .venv/bin/python "
              f"scripts/stubs.py", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
