"""The files a run reads and writes, checked before any work, and their faults in one wording whichever
function or flag named them: ``PATH: no such file``, ``PATH: is a directory``, ``PATH: not readable``,
``PATH: not writable``, ``PATH: directory DIR does not exist``.

The lowest layer, with the geometry: it imports only the standard library.
"""

from __future__ import annotations

import errno
import os
from pathlib import Path


def os_error_text(path: str | os.PathLike, error: OSError) -> str:
    """What went wrong with ``path`` in the package's words (``PATH: no such file`` ...), from the OSError that
    opening or reading it raised."""
    words = {errno.ENOENT: "no such file", errno.EISDIR: "is a directory", errno.EACCES: "not readable",
             errno.EPERM: "not readable", errno.ENOTDIR: "no such file"}
    return f"{path}: {words.get(error.errno) or (error.strerror or str(error)).lower()}"


def readable_file(path: str | os.PathLike) -> Path:
    """``path`` as a Path when it names a file that can be read; else a ValueError in the package's words."""
    path = Path(path)
    if path.is_dir():
        raise ValueError(f"{path}: is a directory")
    if not path.exists():
        raise ValueError(f"{path}: no such file")
    if not os.access(path, os.R_OK):
        raise ValueError(f"{path}: not readable")
    return path


def check_writable(path: str | os.PathLike, *, new_folders: bool = False) -> Path:
    """Raise ValueError unless a file can be created or replaced at ``path``; returns it as a Path.

    ``new_folders``: the folder may not exist yet, as long as it can be made (``make_folders``) inside the
    nearest folder that does.
    """
    path = Path(path)
    parent = path.parent if str(path.parent) else Path(".")
    if path.is_dir():
        raise ValueError(f"{path}: is a directory")
    if new_folders:
        while not parent.exists() and parent != parent.parent:
            parent = parent.parent
        if not parent.is_dir():
            raise ValueError(f"{path}: {parent} is not a directory")
    elif not parent.is_dir():
        raise ValueError(f"{path}: directory {parent} does not exist")
    if not os.access(parent, os.W_OK) or (path.exists() and not os.access(path, os.W_OK)):
        raise ValueError(f"{path}: not writable")
    return path


def make_folders(path: str | os.PathLike) -> Path:
    """Create the folder that ``path`` is to be written in, and the folders above it, where they are missing;
    returns ``path`` as a Path."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    return path
