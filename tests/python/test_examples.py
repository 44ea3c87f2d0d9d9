"""The examples of the README and of the tutorials run as written.

Every code block of README.md (fenced) and of the documentation's pages (``.. code-block::`` in docs/) runs, in the order of
its document, in a fresh folder holding a copy of ``examples/`` (the input files the examples name):

- ``python`` blocks run in one namespace per document, as a reader would type them into one session; a block
  that has its own ``if __name__ == "__main__":`` guard is a whole script and runs alone, as ``python file.py``
  (so a process pool re-importing it finds the guard it needs);
- ``sh`` / ``console`` / ``bash`` blocks run in bash with ``-e``, the package's ``spherefill`` and ``python``
  first on the PATH;
- ``text`` blocks show a file or an output and do not run.

A block that cannot run here (a remote cluster, the test command itself, benchmarks of minutes) is marked by a
comment just above it, ``<!-- skip: REASON -->`` in Markdown or ``.. skip: REASON`` in reStructuredText; the
reason is required. A block of any other language fails, so no block goes unchecked by accident. Errors point
at the document's own line numbers.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The documentation's pages that show code: the tutorials, and any other page with a code block.
DOCUMENTS = [ROOT / "README.md", *sorted(path for path in (ROOT / "docs").rglob("*.rst")
                                         if ".. code-block::" in path.read_text(encoding="utf-8"))]
LANGUAGES = {"python": "python", "sh": "shell", "bash": "shell", "console": "shell", "text": "text"}
SKIP_MARKDOWN = re.compile(r"^\s*<!--\s*skip:\s*(?P<reason>.*?)\s*-->\s*$")
SKIP_RST = re.compile(r"^\s*\.\.\s+skip:\s*(?P<reason>.*?)\s*$")
FENCE = re.compile(r"^(?P<indent>\s*)```(?P<language>[\w-]*)\s*$")
CODE_BLOCK = re.compile(r"^(?P<indent>\s*)\.\.\s+code-block::\s*(?P<language>[\w-]*)\s*$")


@dataclass
class Block:
    document: pathlib.Path
    line: int           # the document's line number of the block's first line of code
    language: str       # python, shell or text
    code: str
    skip: str | None    # the reason given, when the block is marked to skip

    @property
    def where(self):
        return f"{self.document.relative_to(ROOT)}:{self.line}"


def _language(name, document, line):
    if name not in LANGUAGES:
        raise ValueError(f"{document}:{line}: a code block in {name or 'no language'}; write python, sh, console "
                         "or text, or mark it with a skip comment and a reason")
    return LANGUAGES[name]


def _skip_reason(lines, index, pattern, path):
    """The reason of a skip comment on the closest non-blank line above lines[index], if there is one."""
    index -= 1
    while index >= 0 and not lines[index].strip():
        index -= 1
    match = pattern.match(lines[index]) if index >= 0 else None
    if match and not match["reason"]:
        raise ValueError(f"{path}:{index + 1}: a skip comment needs a reason")
    return match["reason"] if match else None


def _dedent(lines, indent):
    return "".join(line[indent:] if line.strip() else "\n" for line in lines)


def markdown_blocks(path):
    lines = path.read_text(encoding="utf-8").splitlines(keepends=True)
    blocks, index = [], 0
    while index < len(lines):
        fence = FENCE.match(lines[index])
        if not fence:
            index += 1
            continue
        end = index + 1
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        if end == len(lines):
            raise ValueError(f"{path}:{index + 1}: a code block that never closes")
        skip = None
        if fence["language"] != "text":
            skip = _skip_reason(lines, index, SKIP_MARKDOWN, path)
        language = _language(fence["language"], path, index + 1) if skip is None else "text"
        blocks.append(Block(path, index + 2, language, _dedent(lines[index + 1:end], len(fence["indent"])), skip))
        index = end + 1
    return blocks


def rst_blocks(path):
    lines = path.read_text(encoding="utf-8").splitlines(keepends=True)
    blocks = []
    for index, line in enumerate(lines):
        directive = CODE_BLOCK.match(line)
        if not directive:
            continue
        outer = len(directive["indent"])
        start = index + 1
        while start < len(lines) and (not lines[start].strip() or lines[start].lstrip().startswith(":")):
            start += 1      # the directive's options and the blank line after them
        end = start
        while end < len(lines) and (not lines[end].strip() or len(lines[end]) - len(lines[end].lstrip()) > outer):
            end += 1
        while end > start and not lines[end - 1].strip():
            end -= 1
        body = lines[start:end]
        indent = min(len(text) - len(text.lstrip()) for text in body if text.strip())
        skip = _skip_reason(lines, index, SKIP_RST, path)
        language = _language(directive["language"], path, index + 1) if skip is None else "text"
        blocks.append(Block(path, start + 1, language, _dedent(body, indent), skip))
    return blocks


def document_blocks(path):
    return markdown_blocks(path) if path.suffix == ".md" else rst_blocks(path)


def _at_its_line(block):
    """The block's code with blank lines before it, so that a traceback names the document's line."""
    return "\n" * (block.line - 1) + block.code


def _is_script(block):
    return re.search(r"^if __name__ == [\"']__main__[\"']:", block.code, re.MULTILINE) is not None


def _environment():
    environment = dict(os.environ)
    environment["PATH"] = os.pathsep.join([str(pathlib.Path(sys.executable).parent), environment.get("PATH", "")])
    environment["MPLBACKEND"] = "Agg"
    return environment


def _run_process(block, command, folder):
    done = subprocess.run(command, cwd=folder, env=_environment(), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        pytest.fail(f"{block.where}: the {block.language} block exited with status {done.returncode}\n"
                    f"--- stdout\n{done.stdout[-5000:]}\n--- stderr\n{done.stderr[-5000:]}", pytrace=False)


def run_block(block, namespace, folder):
    if block.language == "shell":
        _run_process(block, ["bash", "-e", "-c", block.code], folder)
    elif _is_script(block):
        script = folder / f"{block.document.stem}_line_{block.line}.py"
        script.write_text(_at_its_line(block), encoding="utf-8")
        _run_process(block, [sys.executable, str(script)], folder)
    else:
        exec(compile(_at_its_line(block), str(block.document), "exec"), namespace)


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: str(path.relative_to(ROOT)))
def test_examples_run_as_written(document, tmp_path, monkeypatch):
    blocks = document_blocks(document)
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    namespace = {"__name__": "__main__"}
    for block in blocks:
        if block.skip is not None or block.language == "text":
            continue
        start = time.perf_counter()
        run_block(block, namespace, tmp_path)
        seconds = time.perf_counter() - start
        # Shown with -s: the examples stay small so that the test command stays short.
        print(f"{block.where}: {block.language} block, {seconds:.1f} s")


@pytest.mark.parametrize("text, expected", [
    ("```python\nx = 1\n```\n", [("python", 2, "x = 1\n", None)]),
    ("- item\n\n  ```sh\n  echo hi\n  ```\n", [("shell", 4, "echo hi\n", None)]),
    ("<!-- skip: needs a cluster -->\n\n```python\nClient()\n```\n", [("text", 4, "Client()\n", "needs a cluster")]),
    ("```js\nf()\n```\n", ValueError),           # another language would go unchecked
    ("```\nf()\n```\n", ValueError),
    ("<!-- skip: -->\n```sh\nf\n```\n", ValueError),
    ("```python\nf()\n", ValueError),
])
def test_every_markdown_block_runs_or_says_why_not(tmp_path, text, expected):
    path = tmp_path / "page.md"
    path.write_text(text)
    if expected is ValueError:
        with pytest.raises(ValueError, match="page.md:"):
            markdown_blocks(path)
    else:
        assert [(b.language, b.line, b.code, b.skip) for b in markdown_blocks(path)] == expected


def test_rst_blocks_keep_their_lines_and_skips(tmp_path):
    path = tmp_path / "page.rst"
    path.write_text("Title\n=====\n\n.. code-block:: python\n   :caption: c\n\n   a = 1\n\n   b = 2\n\nText.\n\n"
                    ".. skip: needs a scheduler\n\n.. code-block:: sh\n\n   spherefill ensemble\n\n"
                    ".. code-block:: ruby\n\n   x\n")
    with pytest.raises(ValueError, match="page.rst:19"):
        rst_blocks(path)
    path.write_text(path.read_text().replace("ruby", "console"))
    assert [(b.language, b.line, b.code, b.skip) for b in rst_blocks(path)] == [
        ("python", 7, "a = 1\n\nb = 2\n", None), ("text", 17, "spherefill ensemble\n", "needs a scheduler"),
        ("shell", 21, "x\n", None)]
