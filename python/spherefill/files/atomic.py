"""Files written whole or not at all.

A file is written under a temporary name in its own folder, synced to disk, then renamed over the target, and
the folder is synced so that the rename itself survives a crash. A signal, an error or a full disk at any moment
leaves either the earlier file or the complete new one, and no temporary file behind.

Imports only the standard library.
"""

from __future__ import annotations

import contextlib
import os
import tempfile
from collections.abc import Iterator
from pathlib import Path


@contextlib.contextmanager
def atomic_path(path: str | os.PathLike) -> Iterator[Path]:
    """A temporary path next to ``path`` to write the file at; on a clean exit the file replaces ``path``.

    Parameters
    ----------
    path : str or path-like
        The file to create or replace.

    Yields
    ------
    pathlib.Path
        An empty file in the same folder, to be written (opened by name) within the block. If the block
        raises (KeyboardInterrupt included), it is removed and ``path`` is left untouched.
    """
    path = Path(path)
    folder = path.parent if str(path.parent) else Path(".")
    descriptor, temporary = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part", dir=folder)
    os.close(descriptor)
    try:
        yield Path(temporary)
        _sync_file(temporary)
        _keep_permissions(path, temporary)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    _sync_folder(folder)


def _sync_file(name: str) -> None:
    # Data still in the page cache when the rename reaches the disk would leave an empty file after a crash.
    descriptor = os.open(name, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _keep_permissions(path: Path, temporary: str) -> None:
    """Give the new file the mode an ordinary write would: that of the file it replaces, or the umask's."""
    try:
        mode = path.stat().st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    os.chmod(temporary, mode)


def _sync_folder(folder: Path) -> None:
    # Makes the rename durable; some file systems cannot open or sync a folder, and the file is complete anyway.
    with contextlib.suppress(OSError):
        descriptor = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
