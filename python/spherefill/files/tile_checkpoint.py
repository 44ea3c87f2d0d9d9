"""Checkpoints of the tiled method: a set of files, one per partition of the tiles, and an index that names them.

A tiled run's state at the end of an epoch is, besides a few counts, the state of each tile: its spheres with
their RSA times and, in a saturating run, its live voxels or, before it has built them, the counts of its plain
attempts (the random numbers are keyed by seed, tile and epoch, so nothing else is needed). Each process saves the
tiles it owns into a part file of its own, then the first process writes the index, which holds the settings, the
sampler, the largest radius of the spheres the run started from (the tiling depends on it), the epoch, the RSA
time, the counts, the history and the next epoch's length, and names every part with its tiles and its SHA-256
digest. The spheres a run started from are saved with their tiles', at RSA time 0.

The set is consistent whatever moment a crash comes at. A part's name carries its epoch and its place in the
layout (``e00000012-p00001-of-00003.npz``) in the folder ``<index>.parts``; every file is written atomically and
sealed as the other checkpoints are (``checkpoint.digest``); the index replaces the earlier one only once every
part of the new epoch is on disk, and the parts it no longer names are removed only after that. So the index
always names parts of its own epoch, and a damaged, missing or altered part is refused, naming the file.

Imports the other file modules and the compiled types.
"""

from __future__ import annotations

import json
import math
import os
import re
import zipfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from spherefill.files.atomic import atomic_path
from spherefill.files.checkpoint import RunSettings, check_field_names, digest, read_sampler, read_settings
from spherefill.files.checks import PackingFileError
from spherefill.files.readers import npz_shapes

INDEX_FORMAT = "spherefill tiled checkpoint 2"
# The format before a saturating tile's words began with its state (plain attempts, or voxels): its runs to a
# limit read the same, its saturating runs cannot be read.
_EARLIER_INDEX_FORMAT = "spherefill tiled checkpoint 1"
PART_FORMAT = "spherefill tiled checkpoint part 1"
_PART_NAME = re.compile(r"e\d{8}-p\d{5}-of-\d{5}\.npz")
_INDEX_FIELDS = {"format", "method", "settings", "sampler", "saturate", "state", "history", "seconds", "every",
                 "tile_count", "initial_radius", "parts"}
_STATE_FIELDS = {"epoch", "time", "dt", "rounds", "attempts", "spheres", "units", "consecutive", "stopped_by"}
_PART_ARRAYS = {"counts", "positions", "radii", "times", "voxel_offsets", "voxel_words"}


def parts_folder(index: str | os.PathLike) -> Path:
    """The folder of an index's part files: beside it, named after it."""
    index = Path(index)
    return index.with_name(index.name + ".parts")


def part_name(epoch: int, part: int, parts: int) -> str:
    return f"e{epoch:08d}-p{part:05d}-of-{parts:05d}.npz"


def is_tiled(path: str | os.PathLike) -> bool:
    """Whether ``path`` is the index of a tiled run's checkpoint: it says so, or (damaged) has parts beside it."""
    if parts_folder(path).is_dir():
        return True
    try:
        with np.load(path, allow_pickle=False) as data:
            record = json.loads(str(data["record"][()])) if "record" in data.files else None
    except Exception:  # noqa: BLE001 - a file that is not one is left to the reader that will say why
        return False
    return isinstance(record, dict) and record.get("format") in (INDEX_FORMAT, _EARLIER_INDEX_FORMAT)


def write_part(index: str | os.PathLike, epoch: int, part: int, parts: int, first: int, last: int,
               arrays: dict) -> dict:
    """Write one partition's tiles [first, last) of epoch ``epoch`` (the arrays of ``_PART_ARRAYS``); returns the
    index's entry naming it."""
    folder = parts_folder(index)
    folder.mkdir(exist_ok=True)
    name = part_name(epoch, part, parts)
    record = json.dumps({"format": PART_FORMAT, "epoch": epoch, "part": part, "parts": parts, "first": first,
                         "last": last})
    seal = digest(record, arrays)
    with atomic_path(folder / name) as temporary, open(temporary, "wb") as out:
        np.savez(out, record=np.str_(record), digest=np.str_(seal), **arrays)
    return {"file": name, "first": first, "last": last, "spheres": int(len(arrays["radii"])), "digest": seal}


def write_index(index: str | os.PathLike, record: dict) -> None:
    """Write the index (every part it names already on disk), then remove the parts of earlier epochs."""
    text = json.dumps(record | {"format": INDEX_FORMAT, "method": "tiles"})
    with atomic_path(index) as temporary, open(temporary, "wb") as out:
        np.savez(out, record=np.str_(text), digest=np.str_(digest(text, {})))
    kept = {entry["file"] for entry in record["parts"]}
    for path in parts_folder(index).iterdir():
        if _PART_NAME.fullmatch(path.name) and path.name not in kept:
            path.unlink(missing_ok=True)


@dataclass
class TiledCheckpoint:
    """An index read back and checked; the parts are read by ``read_tiles``."""

    path: Path
    record: dict
    settings: RunSettings
    sampler: object

    @property
    def state(self) -> dict:
        return self.record["state"]

    @property
    def parts(self) -> list[dict]:
        return self.record["parts"]


class _Fault(Exception):
    """What is wrong with a file of the set; the reader adds the file's name."""


def read_index(path: str | os.PathLike) -> TiledCheckpoint:
    """Read and check the index of a tiled checkpoint: sealed, complete, its parts covering every tile once."""
    path = Path(path)
    try:
        with zipfile.ZipFile(path) as archive:
            npz_shapes(archive, path.stat().st_size)
        with np.load(path, allow_pickle=False) as data:
            if set(data.files) != {"record", "digest"}:
                raise _Fault("the index holds the arrays record and digest alone")
            text, seal = str(data["record"][()]), str(data["digest"][()])
        if seal != digest(text, {}):
            raise _Fault("damaged or altered: its content does not match its digest")
        record = json.loads(text)
        if not isinstance(record, dict) or record.get("format") not in (INDEX_FORMAT, _EARLIER_INDEX_FORMAT):
            raise _Fault(f"not the index of a tiled checkpoint (format {INDEX_FORMAT!r})")
        if record["format"] == _EARLIER_INDEX_FORMAT and record.get("saturate") is not False:
            raise _Fault(f"a saturating run saved in the earlier format {_EARLIER_INDEX_FORMAT!r}, whose tiles' "
                         f"voxels this version does not read: start the run afresh")
        if record["format"] == _EARLIER_INDEX_FORMAT:
            record.setdefault("initial_radius", 0.0)  # runs of that format never started from spheres
        check_field_names("", set(record), _INDEX_FIELDS)
        check_field_names("state.", set(record["state"]), _STATE_FIELDS)
        checkpoint = TiledCheckpoint(path, record, read_settings(record["settings"]),
                                     read_sampler(record["sampler"]))
        if checkpoint.sampler is None:
            raise _Fault("a tiled run draws its radii from one of spherefill's samplers")
        radius = record["initial_radius"]
        if not isinstance(radius, (int, float)) or isinstance(radius, bool) or not 0 <= radius < math.inf:
            raise _Fault(f"initial_radius must be a finite number >= 0, got {radius!r}")
        _check_parts(record)
    except _Fault as fault:
        raise PackingFileError(f"{path}: {fault}") from None
    except PackingFileError as error:
        raise PackingFileError(f"{path}: {error}") from None
    except (OSError, MemoryError):
        raise
    except Exception as error:  # noqa: BLE001 - every fault of the content is the file's
        raise PackingFileError(f"{path}: not a usable tiled checkpoint ({error})") from error
    return checkpoint


def _check_parts(record: dict) -> None:
    """The parts cover the tiles [0, tile_count) in order, each once, and hold the state's spheres."""
    tiles, parts, state = record["tile_count"], record["parts"], record["state"]
    if not isinstance(tiles, int) or tiles < 1 or not isinstance(parts, list) or not parts:
        raise _Fault("tile_count and parts must be a positive count and a list of parts")
    at = 0
    for entry in parts:
        if not isinstance(entry, dict) or set(entry) != {"file", "first", "last", "spheres", "digest"} or \
                not _PART_NAME.fullmatch(str(entry["file"])) or entry["first"] != at or \
                not isinstance(entry["last"], int) or entry["last"] < at:
            raise _Fault(f"the parts must cover the tiles in order, each once: {entry!r} does not follow tile {at}")
        at = entry["last"]
    if at != tiles:
        raise _Fault(f"the parts cover {at} of the {tiles} tiles")
    if sum(entry["spheres"] for entry in parts) != state["spheres"]:
        raise _Fault(f"the parts hold {sum(e['spheres'] for e in parts)} spheres, the state "
                     f"{state['spheres']!r}")


def read_tiles(checkpoint: TiledCheckpoint, wanted) -> list[tuple[Path, dict]]:
    """The saved state of the ``wanted`` tiles (a sorted array of ids), read from the parts that hold them, each
    checked against its seal and the index: per part, its path and the arrays ids, counts, positions, radii,
    times, voxel_offsets and voxel_words of those tiles."""
    wanted = np.asarray(wanted, dtype=np.int64)
    dimensions = len(checkpoint.settings.box)
    found = []
    for entry in checkpoint.parts:
        ids = wanted[(wanted >= entry["first"]) & (wanted < entry["last"])]
        if len(ids) == 0:
            continue
        path = parts_folder(checkpoint.path) / entry["file"]
        try:
            arrays = _read_part(path, entry, checkpoint.state["epoch"], dimensions, checkpoint.settings.box)
        except _Fault as fault:
            raise PackingFileError(f"{path}: {fault}") from None
        except FileNotFoundError:
            raise PackingFileError(f"{path}: part missing (the index {checkpoint.path.name} names it)") from None
        except (OSError, MemoryError):
            raise
        except Exception as error:  # noqa: BLE001 - every fault of the content is the file's
            raise PackingFileError(f"{path}: part altered or damaged, not a usable part of a tiled checkpoint "
                                   f"({error})") from error
        found.append((path, _select(arrays, ids - entry["first"], ids, dimensions)))
    return found


def _read_part(path: Path, entry: dict, epoch: int, dimensions: int, box) -> dict:
    with zipfile.ZipFile(path) as archive:
        npz_shapes(archive, path.stat().st_size)
    with np.load(path, allow_pickle=False) as data:
        if set(data.files) != _PART_ARRAYS | {"record", "digest"}:
            raise _Fault("part altered: it lacks arrays of a part, or holds others")
        text, seal = str(data["record"][()]), str(data["digest"][()])
        arrays = {name: data[name] for name in _PART_ARRAYS}
    if seal != entry["digest"] or seal != digest(text, arrays):
        raise _Fault("part altered or damaged: its content does not match the digest the index holds for it")
    record = json.loads(text)
    if record.get("format") != PART_FORMAT or record.get("epoch") != epoch or record.get("first") != entry["first"] \
            or record.get("last") != entry["last"]:
        raise _Fault(f"part of another checkpoint: not tiles {entry['first']} to {entry['last']} of epoch {epoch}")
    tiles = entry["last"] - entry["first"]
    counts, offsets = arrays["counts"], arrays["voxel_offsets"]
    n = len(arrays["radii"])
    kinds = {"counts": np.uint64, "voxel_offsets": np.uint64, "voxel_words": np.uint64, "positions": np.float64,
             "radii": np.float64, "times": np.float64}
    if any(arrays[name].dtype != kind for name, kind in kinds.items()) or counts.shape != (tiles,) or \
            offsets.shape != (tiles + 1,) or arrays["positions"].shape != (n, dimensions) or \
            arrays["times"].shape != (n,) or int(counts.sum()) != n or n != entry["spheres"] or \
            arrays["voxel_words"].ndim != 1 or offsets[0] != 0 or np.any(np.diff(offsets.astype(np.int64)) < 0) or \
            int(offsets[-1]) != len(arrays["voxel_words"]):
        raise _Fault("part altered: its arrays do not fit together")
    positions = arrays["positions"]
    if not (np.all(np.isfinite(positions)) and np.all(positions >= 0) and np.all(positions <= np.array(box)) and
            np.all(arrays["radii"] > 0) and np.all(np.isfinite(arrays["radii"])) and
            np.all(np.isfinite(arrays["times"]))):
        raise _Fault("part altered: a sphere lies outside the box or has no positive radius")
    return arrays


def _select(arrays: dict, local, ids, dimensions) -> dict:
    """The arrays of the tiles at ``local`` places of a part."""
    counts = arrays["counts"].astype(np.int64)
    starts = np.concatenate([[0], np.cumsum(counts)])
    rows = np.concatenate([np.arange(starts[k], starts[k + 1]) for k in local]) if len(local) else np.empty(0, int)
    offsets = arrays["voxel_offsets"].astype(np.int64)
    words = [arrays["voxel_words"][offsets[k]:offsets[k + 1]] for k in local]
    return {"ids": np.asarray(ids, dtype=np.int64), "counts": counts[local].astype(np.uint64),
            "centers": arrays["positions"][rows].reshape(-1, dimensions), "radii": arrays["radii"][rows],
            "times": arrays["times"][rows],
            "voxel_offsets": np.concatenate([[0], np.cumsum([len(w) for w in words])]).astype(np.uint64),
            "voxel_words": np.concatenate(words).astype(np.uint64) if words else np.empty(0, np.uint64)}


__all__ = ["INDEX_FORMAT", "TiledCheckpoint", "is_tiled", "parts_folder", "read_index", "read_tiles",
           "write_index", "write_part"]
