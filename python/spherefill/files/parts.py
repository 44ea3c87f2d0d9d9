"""Packings written in parts, one per process of a tiled run, without gathering the spheres anywhere: each
process writes the spheres of its own tiles (``part-00000.npz`` ...), and the first writes a small index
(``index.json``) naming the parts with the SHA-256 digest and count of each, the box, the seed, the run's inputs
and the statistics of the whole packing. Loading checks every digest, so a missing or altered part is refused,
naming the file; the parts together, in their order, are the packing in its canonical order (by tile, then
time), the same for any number of processes.

A packing larger than memory is read a part at a time: ``iter_parts`` gives each part as a Packing, and
``open_parts`` the whole packing's record with its spheres as pieces, which ``save`` writes to one file and
``voxelize`` turns into one image holding one part at a time.

Imports the Packing record, the geometry layer, the atomic writes and the readers' box.
"""

from __future__ import annotations

import hashlib
import json
import os
from collections.abc import Iterator
from pathlib import Path

import numpy as np

from spherefill.files.atomic import atomic_path
from spherefill.files.checks import PackingFileError
from spherefill.files.readers import box_from
from spherefill.geometry import box_lengths
from spherefill.packing import Packing, count_array

INDEX = "index.json"
KIND = "spherefill packing in parts"


def part_name(part: int) -> str:
    return f"part-{part:05d}.npz"


def _digest(path: Path) -> str:
    sha = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


def write_parts(packing: Packing, folder: str | os.PathLike, *, comm=None, inputs: dict | None = None) -> Path:
    """Write this process's part of a tiled packing into ``folder``, and with the first process the index.

    Parameters
    ----------
    packing : Packing
        What ``pack(..., method="tiles", comm=comm)`` returned on this process (without ``comm``: the whole
        packing, written as one part).
    folder : str or path-like
        Made where missing. Every process of ``comm`` calls this with the same folder.
    comm : mpi4py communicator, optional
        The communicator of the run; the part number is the process's rank.
    inputs : dict, optional
        The run's arguments, kept in the index as they are (JSON values).

    Returns
    -------
    pathlib.Path
        The index.
    """
    folder = Path(folder)
    part, parts = (0, 1) if comm is None else (comm.Get_rank(), comm.Get_size())
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / part_name(part)
    with atomic_path(path) as temporary:
        with open(temporary, "wb") as file:
            np.savez(file, positions=packing.positions, radii=packing.radii)
    entry = {"file": path.name, "sha256": _digest(path), "count": int(packing.count)}
    entries = [entry] if comm is None else comm.gather(entry, root=0)
    index = folder / INDEX
    if part == 0:
        record = {"kind": KIND, "parts": entries, "dimensions": packing.dimensions,
                  "box": {"lengths": box_lengths(packing.box).tolist(), "periodic": list(packing.box.periodic_axes)},
                  "seed": packing.seed, "method": packing.method, "radius_law": packing.radius_law,
                  "stopped_by": packing.stopped_by, "statistics": packing.statistics, "inputs": inputs or {},
                  "history": {name: np.asarray(values).tolist() for name, values in packing.history.items()},
                  "densified": packing.densified}
        with atomic_path(index) as temporary:
            temporary.write_text(json.dumps(record, indent=1))
    if comm is not None:
        comm.barrier()  # the index is complete when any process returns
    return index


def _index_of(path: str | os.PathLike) -> tuple[Path, dict]:
    path = Path(path)
    index = path / INDEX if path.is_dir() else path
    try:
        record = json.loads(index.read_text())
    except FileNotFoundError:
        raise PackingFileError(f"{index}: no such file") from None
    except (OSError, ValueError) as error:
        raise PackingFileError(f"{index}: not an index of parts ({error})") from None
    if not isinstance(record, dict) or record.get("kind") != KIND:
        raise PackingFileError(f"{index}: not an index of parts")
    return index, record


def _read_part(folder: Path, entry: dict) -> tuple[np.ndarray, np.ndarray]:
    path = folder / entry["file"]
    if not path.is_file():
        raise PackingFileError(f"{path}: part missing")
    if _digest(path) != entry["sha256"]:
        raise PackingFileError(f"{path}: part altered (its SHA-256 digest differs from the index's)")
    with np.load(path) as data:
        positions, radii = data["positions"], data["radii"]
    if len(radii) != entry["count"] or positions.shape[0] != len(radii):
        raise PackingFileError(f"{path}: holds {len(radii)} spheres, the index says {entry['count']}")
    return positions, radii


def _packing(record: dict, positions, radii) -> Packing:
    box = box_from(record["box"]["lengths"], tuple(record["box"]["periodic"]))
    history = {name: _history_array(name, values) for name, values in record.get("history", {}).items()}
    packing = Packing(positions=positions, radii=radii, box=box, seed=record["seed"],
                      statistics=dict(record["statistics"]), stopped_by=record["stopped_by"], history=history)
    packing.method = record.get("method", "tiles")
    packing.radius_law = record.get("radius_law", "")
    packing.densified = dict(record.get("densified") or {})
    return packing


def _history_array(name: str, values) -> np.ndarray:
    """A history field read from the index: the counts of attempts and spheres as uint64 (exact Python ints past
    2^64 - 1, which a long saturated run's attempts can pass), the fractions and the space left as floats (NaN
    where unknown)."""
    if name not in ("attempts", "spheres"):
        return np.asarray(values, dtype=np.float64)
    return np.asarray(values, dtype=np.uint64) if max(values, default=0) <= 2**64 - 1 else count_array(values)


def load_parts(path: str | os.PathLike, part: int | None = None) -> Packing:
    """The packing an index names (``path``: the index or its folder), its parts in order; or part ``part``
    alone (its spheres, with the whole packing's statistics)."""
    index, record = _index_of(path)
    entries = record["parts"]
    if part is not None:
        if not 0 <= part < len(entries):
            raise ValueError(f"part must be between 0 and {len(entries) - 1}, got {part}")
        return _packing(record, *_read_part(index.parent, entries[part]))
    read = [_read_part(index.parent, entry) for entry in entries]
    dimensions = record["dimensions"]
    positions = np.concatenate([p for p, _ in read]) if read else np.empty((0, dimensions))
    return _packing(record, positions.reshape(-1, dimensions), np.concatenate([r for _, r in read]))


def iter_parts(path: str | os.PathLike) -> Iterator[Packing]:
    """The parts an index names, one Packing at a time, for packings larger than memory."""
    index, record = _index_of(path)
    for entry in record["parts"]:
        yield _packing(record, *_read_part(index.parent, entry))


class PackingParts:
    """A packing in parts as one packing whose spheres are read a part at a time: the whole packing's box, seed,
    statistics and history as a Packing has them, and its spheres, in the canonical order, as ``pieces()``.

    ``spherefill.save`` writes it to one file holding one part in memory at a time (``.csv``, ``.xyz``,
    ``.data``, ``.vtk`` and ``.vtu``; ``.npz`` and ``.gsd`` are written from the whole packing, read into memory),
    and ``spherefill.analysis.voxelize`` makes its image the same way. Every part is checked against the index each
    time it is read.
    """

    def __init__(self, path: str | os.PathLike):
        self.index, self._record = _index_of(path)
        self._entries = self._record["parts"]
        # The record without spheres: the box, seed, statistics, history, ... of the whole packing.
        self._header = _packing(self._record, np.empty((0, self._record["dimensions"])), np.empty(0))
        self.count = sum(int(entry["count"]) for entry in self._entries)
        if self.count != int(self._header.statistics.get("sphere_count", self.count)):
            raise PackingFileError(f"{self.index}: its parts hold {self.count} spheres, its statistics say "
                                   f"{self._header.statistics['sphere_count']}")

    def __getattr__(self, name):
        # box, dimensions, seed, statistics, history, method, stopped_by, radius_law, densified, container
        if name.startswith("_") or name in ("positions", "radii"):
            raise AttributeError(name)
        return getattr(self._header, name)

    def __len__(self) -> int:
        return len(self._entries)

    def pieces(self) -> Iterator[tuple[np.ndarray, np.ndarray]]:
        """The spheres part by part: (positions, radii) of each part in order, each checked against the index."""
        for entry in self._entries:
            yield _read_part(self.index.parent, entry)

    def whole(self) -> Packing:
        """The whole packing, read into memory."""
        return load_parts(self.index)

    def __repr__(self) -> str:
        return f"PackingParts({str(self.index)!r}: {self.count} spheres in {len(self)} parts)"


def open_parts(path: str | os.PathLike) -> PackingParts:
    """The packing in parts that an index names (``path``: the index or its folder), its spheres to be read a part at
    a time (see ``PackingParts``)."""
    return PackingParts(path)
