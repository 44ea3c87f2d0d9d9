"""Reading packings back, trusting nothing in the file.

Every reader turns whatever goes wrong with the file's content into one exception, ``PackingFileError``, that
names the file and the fault. Sizes the file declares are compared with the file's own size before anything is
allocated, and the arrays are checked before a ``Packing`` is made of them.
"""

from __future__ import annotations

import math
import numbers
import re
import zipfile
from pathlib import Path

import numpy as np

from spherefill._types import Domain
from spherefill.packing import STATISTICS_FIELDS, STOP_REASONS, Packing

HISTORY_FIELDS = ("attempts", "spheres", "packing_fraction")
CSV_HEADER = "x,y,z,radius"

# The shortest text a sphere takes in each text format ("0,0,0,0\n", "X 0 0 0 0\n", "1 1 0 1 0 0 0\n"), which
# bounds the count a file of a given size can hold.
_SHORTEST_ROW = {".csv": 8, ".xyz": 10, ".data": 14}
# No packing array compresses better than this: centres are random doubles. Deflate's own limit is about 1032.
_LARGEST_RATIO = 64
_DEFLATE_LIMIT = 1100


class PackingFileError(ValueError):
    """A file that is damaged or is not a spherefill packing; the message names the file and the fault."""


def read(path: Path, box: Domain | None, check: bool) -> Packing:
    """The packing stored at ``path`` (suffix ``.npz``, ``.csv``, ``.xyz`` or ``.data``), checked."""
    size = path.stat().st_size  # a missing or unreadable file is an OSError, not a damaged one
    reader = _READERS[path.suffix.lower()]
    try:
        packing = reader(path, size, box)
        check_packing(packing, check)
    except _Fault as fault:
        raise PackingFileError(f"{path}: {fault}") from None
    except (PackingFileError, MemoryError):
        raise  # running short of memory is not the file's fault
    except Exception as error:  # noqa: BLE001 - every other fault of the content is the file's
        raise PackingFileError(f"{path}: not a readable spherefill packing ({type(error).__name__}: {error})") \
            from error
    return packing


class _Fault(Exception):
    """A fault found while reading; ``read`` adds the file name."""


# ---------------------------------------------------------------------------------------------- checks

def check_packing(packing: Packing, thorough: bool) -> None:
    """Raise _Fault with the first fault found: structure always, content too when ``thorough``."""
    problem = structural_fault(packing) or (thorough and content_fault(packing))
    if problem:
        raise _Fault(problem)


def structural_fault(packing: Packing) -> str | None:
    """What makes the arrays unusable as a packing at all, or None."""
    positions, radii, box = packing.positions, packing.radii, packing.box
    lengths = np.array([box.length_x, box.length_y, box.length_z])
    if not (np.all(np.isfinite(lengths)) and np.all(lengths > 0)):
        return f"box lengths must be finite and positive, got {lengths.tolist()}"
    if not box.volume > 0 or not math.isfinite(box.volume):
        return "the box volume is not a positive finite number"
    if positions.dtype != np.float64 or radii.dtype != np.float64:
        return "positions and radii must be float64"
    if positions.ndim != 2 or positions.shape[1:] != (3,):
        return f"positions must have shape (N, 3), got {positions.shape}"
    if radii.ndim != 1 or len(radii) != len(positions):
        return f"radii must have shape ({len(positions)},), got {radii.shape}"
    if not np.all(np.isfinite(positions)):
        return "a centre is not a finite number"
    if not np.all(np.isfinite(radii) & (radii >= 0)):
        return "a radius is negative or not a finite number"
    outside = np.flatnonzero(np.any((positions < 0) | (positions > lengths), axis=1))
    if outside.size:
        return f"sphere {outside[0]} has its centre outside the box"
    attempted = packing.attempted_positions
    if attempted is not None and (attempted.ndim != 2 or attempted.shape[1:] != (3,)):
        return f"attempted_positions must have shape (M, 3), got {attempted.shape}"
    accepted_at = packing.accepted_at
    if accepted_at is not None and accepted_at.shape != radii.shape:
        return f"accepted_at must have shape {radii.shape}, got {accepted_at.shape}"
    if len({np.shape(values) for values in packing.history.values()}) > 1:
        return "the history arrays differ in length"
    if packing.stopped_by not in STOP_REASONS + ("unknown",):
        return f"unknown stop reason {packing.stopped_by!r}"
    return None


def content_fault(packing: Packing) -> str | None:
    """Where the statistics contradict the arrays, a sphere crosses a closed wall or two spheres overlap."""
    return statistics_fault(packing.statistics, packing.radii, packing.box) or geometric_fault(packing)


def geometric_fault(packing: Packing) -> str | None:
    """A sphere that crosses a wall of a closed axis, or two spheres that overlap; None when there are none."""
    if not packing.box.periodic:
        crossing = np.flatnonzero(wall_crossings(packing.positions, packing.radii, packing.box).any(axis=1))
        if crossing.size:
            return f"sphere {crossing[0]} crosses a wall of the box"
    pair = overlapping_pair(packing.positions, packing.radii, packing.box)
    if pair is not None:
        return f"spheres {pair[0]} and {pair[1]} overlap"
    return None


_COUNTERS = ("attempted_insertions", "accepted_insertions", "rejected_insertions", "consecutive_rejections",
             "sphere_count")
# Completed once, when a run ends (none are while it has no spheres): left at 0.0 by a run whose end could not
# complete them.
_COMPLETED_AT_THE_END = ("packing_fraction_geometry", "radius_median", "radius_std")


def statistics_fault(stats: dict, radii: np.ndarray, box: Domain, *, mid_run: bool = False) -> str | None:
    """Where the stored statistics are not those of the spheres, or None.

    Each is recomputed with the simulator's own arithmetic (``sphere_statistics``) and must agree to the last
    bit. ``mid_run``: statistics saved between two attempts of a run that goes on, whose median, spread and
    geometric fraction may still be those of an earlier part of it.
    """
    if set(stats) != set(STATISTICS_FIELDS):
        absent = sorted(set(STATISTICS_FIELDS) - set(stats))
        return f"the statistics lack {absent[0]}" if absent else \
            f"the statistics hold an unknown field {sorted(set(stats) - set(STATISTICS_FIELDS))[0]}"
    for name in STATISTICS_FIELDS:
        value = stats[name]
        whole = name in _COUNTERS
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral if whole else numbers.Real):
            return f"statistics field {name} must be {'a whole number' if whole else 'a number'}, got {value!r}"
        if whole and not 0 <= value < 2**64:
            return f"statistics field {name} must be between 0 and 2**64 - 1, got {value!r}"
    n = len(radii)
    if stats["sphere_count"] != n:
        return f"the statistics count {stats['sphere_count']} spheres (sphere_count) but the file holds {n}"
    # Spheres a run started from (initial spheres) are in the packing without an accepted insertion.
    if stats["accepted_insertions"] > n:
        return (f"the statistics count {stats['accepted_insertions']} accepted insertions (accepted_insertions) but "
                f"the file holds {n} spheres")
    # One attempt more than accepted + rejected: the last attempt of an interrupted run ended in an error.
    unsettled = stats["attempted_insertions"] - (stats["accepted_insertions"] + stats["rejected_insertions"])
    if unsettled not in ((0,) if mid_run else (0, 1)):
        return (f"attempted insertions do not add up to accepted plus rejected: attempted_insertions "
                f"{stats['attempted_insertions']}, accepted_insertions {stats['accepted_insertions']}, "
                f"rejected_insertions {stats['rejected_insertions']}")
    if stats["consecutive_rejections"] > stats["rejected_insertions"]:
        return (f"the statistics count more consecutive rejections (consecutive_rejections "
                f"{stats['consecutive_rejections']}) than rejections ({stats['rejected_insertions']})")
    expected = sphere_statistics(radii, box)
    if stats["packing_fraction_simulator"] != expected["packing_fraction_simulator"]:
        return (f"the stored packing fraction {stats['packing_fraction_simulator']!r} (packing_fraction_simulator) "
                f"is not that of the spheres ({expected['packing_fraction_simulator']!r})")
    for name in ("radius_min", "radius_max", "radius_mean"):
        if stats[name] != expected[name]:
            return f"the stored {name} {stats[name]!r} is not that of the spheres ({expected[name]!r})"
    completed = [stats[name] for name in _COMPLETED_AT_THE_END]
    if completed != [expected[name] for name in _COMPLETED_AT_THE_END] and completed != [0.0, 0.0, 0.0] and \
            not (mid_run and n and _of_an_earlier_part(stats)):
        name = next(name for name in _COMPLETED_AT_THE_END if stats[name] != expected[name])
        return (f"the stored {name} {stats[name]!r} is not that of the spheres ({expected[name]!r}), nor are the "
                f"median, spread and geometric fraction all 0.0 (never completed)")
    seconds = stats["total_runtime_seconds"]
    if not (math.isfinite(seconds) and seconds >= 0):
        return f"statistics field total_runtime_seconds must be a finite number at least 0, got {seconds!r}"
    return None


def _of_an_earlier_part(stats: dict) -> bool:
    """Whether the median, spread and geometric fraction could be those completed for the first spheres of the
    packing: a run resumed from a finished one keeps them until it ends."""
    low, high = stats["radius_min"], stats["radius_max"]
    return (low <= stats["radius_median"] <= high and 0 <= stats["radius_std"] <= high - low
            and 0 <= stats["packing_fraction_geometry"] <= stats["packing_fraction_simulator"])


def sphere_statistics(radii: np.ndarray, box: Domain) -> dict:
    """The statistics that follow from the spheres alone, formed with the simulator's own arithmetic so that
    they agree with its statistics to the last bit: volumes summed in index order, the mean kept as each sphere
    comes, the median of the sorted radii, the spread about the mean summed in index order."""
    n = len(radii)
    values = radii.tolist()
    volume = mean = 0.0
    for count, r in enumerate(values, 1):
        volume = volume + ((4.1887902047863905 * r) * r) * r
        mean = r if count == 1 else r / count + ((count - 1.0) * mean) / count
    median = squares = 0.0
    if n:
        ordered = np.sort(radii).tolist()
        median = ordered[n // 2] if n % 2 else (ordered[n // 2] + ordered[n // 2 - 1]) * 0.5
        for r in values:
            squares = squares + (r - mean) * (r - mean)
    fraction = volume / box.volume
    return {
        "sphere_count": n, "packing_fraction_geometry": fraction, "packing_fraction_simulator": fraction,
        "radius_min": min(values, default=0.0), "radius_max": max(values, default=0.0), "radius_mean": mean,
        "radius_median": median, "radius_std": math.sqrt(squares / n) if n else 0.0,
    }


def minimum_image(d: np.ndarray, box: Domain) -> np.ndarray:
    """Differences of centres in the box, brought to their nearest image along the periodic axes with the
    simulator's one correction step."""
    lengths = np.array([box.length_x, box.length_y, box.length_z])
    imaged = np.where(d > 0.5 * lengths, d - lengths, np.where(d < -0.5 * lengths, d + lengths, d))
    return np.where(box.periodic_axes, imaged, d)


def wall_crossings(positions: np.ndarray, radii: np.ndarray, box: Domain) -> np.ndarray:
    """(N, 3) booleans: where a sphere reaches beyond a wall of one of the box's closed axes."""
    lengths = np.array([box.length_x, box.length_y, box.length_z])
    m = radii[:, None]
    outside = (positions < m) | (lengths - m < positions)
    outside[:, list(box.periodic_axes)] = False
    return outside


def overlapping_pair(positions: np.ndarray, radii: np.ndarray, box: Domain) -> tuple[int, int] | None:
    """The overlapping pair with the smallest index, or None. Candidates come from a k-d tree (minimum image
    along periodic axes); each is then judged with the simulator's own arithmetic, so packings it made are never
    refused."""
    if len(radii) < 2 or radii.max() == 0:
        return None
    from scipy.spatial import cKDTree

    lengths = np.array([box.length_x, box.length_y, box.length_z])
    periodic = np.array(box.periodic_axes)
    reach = 2.0 * float(radii.max())
    data = positions
    if periodic.any():
        # The tree wants periodic coordinates in [0, L); a centre that rounded to L is the same point as 0.
        data = np.where(periodic & (positions >= lengths), positions - lengths, positions)
        tree = cKDTree(data, boxsize=np.where(periodic, lengths, 0.0))
        if periodic.all():
            reach = min(reach, 0.5 * float(np.linalg.norm(lengths)))
    else:
        tree = cKDTree(data)
    candidates = tree.query_pairs(reach * (1 + 1e-9) + 1e-300, output_type="ndarray")
    if len(candidates) == 0:
        return None
    i, j = candidates[:, 0], candidates[:, 1]
    d = minimum_image(positions[i] - positions[j], box)
    d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
    s = radii[i] + radii[j]
    bad = np.flatnonzero(s * s > d2)
    if bad.size == 0:
        return None
    low, high = np.minimum(i[bad], j[bad]), np.maximum(i[bad], j[bad])
    first = np.lexsort((high, low))[0]
    return int(low[first]), int(high[first])


# ---------------------------------------------------------------------------------------------- formats

def _read_npz(path: Path, size: int, box: Domain | None) -> Packing:
    with zipfile.ZipFile(path) as archive:
        shapes = npz_shapes(archive, size)
        required = ["positions", "radii", "box_lengths", "periodic", "seed", "stopped_by"]
        required += ["statistics_" + name for name in STATISTICS_FIELDS]
        required += ["history_" + name for name in HISTORY_FIELDS]
        missing = [name for name in required if name not in shapes]
        if missing:
            raise _Fault(f"not a spherefill packing: no {missing[0]!r} array")
        with np.load(path, allow_pickle=False) as data:
            lengths = _array(data, "box_lengths", (3,), np.floating)
            periodic = bool(_scalar(data, "periodic", np.bool_))
            if "periodic_axes" in shapes:
                periodic = tuple(bool(flag) for flag in _array(data, "periodic_axes", (3,), np.bool_))
            seed = int(_scalar(data, "seed", np.unsignedinteger))
            statistics = {name: _scalar(data, "statistics_" + name, np.number).item() for name in STATISTICS_FIELDS}
            packing = Packing(
                positions=_array(data, "positions", None, np.floating), radii=_array(data, "radii", None, np.floating),
                box=Domain(*map(float, lengths), periodic=periodic),
                seed=seed if seed != 0 else None, statistics=statistics,
                stopped_by=str(_scalar(data, "stopped_by", np.str_)),
                history={name: _array(data, "history_" + name, None, np.number) for name in HISTORY_FIELDS},
                attempted_positions=(_array(data, "attempted_positions", None, np.floating)
                                     if "attempted_positions" in shapes else None),
                unplaced_radii=(_array(data, "unplaced_radii", None, np.floating)
                                if "unplaced_radii" in shapes else None),
                accepted_at=(_array(data, "accepted_at", None, np.unsignedinteger)
                             if "accepted_at" in shapes else None),
                radius_law=str(_scalar(data, "radius_law", np.str_)) if "radius_law" in shapes else "",
                method=str(_scalar(data, "method", np.str_)) if "method" in shapes else "darts",
            )
    _same_box(packing.box, box)
    return packing


def npz_shapes(archive: zipfile.ZipFile, size: int) -> dict:
    """The shape each member declares, after checking that the file is large enough to hold it."""
    shapes = {}
    for info in archive.infolist():
        if not info.filename.endswith(".npy"):
            raise _Fault(f"not a spherefill packing: unexpected member {info.filename!r}")
        with archive.open(info) as member:
            version = np.lib.format.read_magic(member)
            if version == (1, 0):
                shape, _, dtype = np.lib.format.read_array_header_1_0(member)
            else:
                shape, _, dtype = np.lib.format.read_array_header_2_0(member)
        nbytes = math.prod(shape) * dtype.itemsize
        if nbytes > info.file_size or nbytes > _DEFLATE_LIMIT * info.compress_size + 4096 or \
                nbytes > _LARGEST_RATIO * size + 4096 and info.filename in ("positions.npy",
                                                                            "attempted_positions.npy"):
            raise _Fault(f"array {info.filename[:-4]!r} declares shape {shape}, more than the file can hold")
        shapes[info.filename[:-4]] = shape
    return shapes


def _array(data, name, shape, kind) -> np.ndarray:
    array = data[name]
    if not np.issubdtype(array.dtype, kind) or (shape is not None and array.shape != shape):
        raise _Fault(f"array {name!r} has dtype {array.dtype} and shape {array.shape}")
    return array.astype(np.float64) if kind is np.floating else array


def _scalar(data, name, kind):
    array = data[name]
    if array.shape != () or not np.issubdtype(array.dtype, kind):
        raise _Fault(f"{name!r} must be a single {np.dtype(kind).name if kind is not np.number else 'number'}, "
                     f"got dtype {array.dtype} and shape {array.shape}")
    return array[()]


def _same_box(found: Domain, given: Domain | None) -> None:
    if given is not None and given != found:
        raise _Fault(f"the file's box {found!r} is not the box given, {given!r}")


_CSV_COMMENT = re.compile(r"# spherefill packing: count=(\d+) box=(\S+) (\S+) (\S+) periodic=(true|false|[xyz]{1,2})"
                          r"(?: seed=(\d+))?$")


def csv_comment(packing: Packing) -> str:
    """The first line of a CSV file: how many rows follow, the box and the seed (pandas and NumPy skip it)."""
    box = packing.box
    return (f"# spherefill packing: count={packing.count} box={box.length_x!r} {box.length_y!r} {box.length_z!r} "
            f"periodic={_periodic_text(box)} seed={packing.seed or 0}")


def _periodic_text(box: Domain) -> str:
    """``true`` or ``false`` for boxes periodic along every axis or none, else the periodic axes, e.g. ``xy``."""
    flags = box.periodic_axes
    if all(flags) or not any(flags):
        return "true" if all(flags) else "false"
    return "".join(axis for axis, flag in zip("xyz", flags) if flag)


def _periodic_of(text: str) -> bool | tuple[bool, bool, bool]:
    if text in ("true", "false"):
        return text == "true"
    return tuple(axis in text for axis in "xyz")


def _read_csv(path: Path, size: int, box: Domain | None) -> Packing:
    lines = _text_lines(path)
    comments = [line for line in lines if line.startswith("#")]
    rows = [line for line in lines if not line.startswith("#")]
    found = _CSV_COMMENT.match(comments[0]) if comments else None
    if found is None and box is None:
        raise _Fault("no box comment; pass box=Domain(...) to read a CSV file written by another program")
    if rows and rows[0].replace(" ", "") == CSV_HEADER:
        rows = rows[1:]
    elif rows and not rows[0][:1].isdigit() and rows[0][:1] not in "+-.":
        raise _Fault(f"expected the header {CSV_HEADER!r} or a row of numbers, got {rows[0][:40]!r}")
    seed = None
    if found is not None:
        count = int(found[1])
        if count > size // _SHORTEST_ROW[".csv"] + 1 or count != len(rows):
            raise _Fault(f"the comment announces {count} spheres but {len(rows)} rows follow")
        lengths = [float(v) for v in found.group(2, 3, 4)]
        file_box = Domain(*lengths, periodic=_periodic_of(found[5]))
        _same_box(file_box, box)
        box = file_box
        seed = int(found[6] or 0) or None
    table = _numbers(rows, 4, "x,y,z,radius")
    radii = np.ascontiguousarray(table[:, 3])
    return Packing(positions=np.ascontiguousarray(table[:, :3]), radii=radii, box=box, seed=seed,
                   statistics=statistics_of(radii, box), stopped_by="unknown", history={})


def _text_lines(path: Path) -> list[str]:
    text = path.read_bytes().decode("ascii")
    if text and not text.endswith("\n"):
        raise _Fault("the file is truncated: its last line is incomplete")
    return [line.strip() for line in text.splitlines() if line.strip()]


def _numbers(rows: list[str], columns: int, form: str, separator: str = ",") -> np.ndarray:
    table = np.empty((len(rows), columns))
    for i, row in enumerate(rows):
        fields = row.split(separator) if separator else row.split()
        if len(fields) != columns:
            raise _Fault(f"row {i + 1} has {len(fields)} fields, expected {form}")
        try:
            table[i] = [float(v) for v in fields]
        except ValueError:
            raise _Fault(f"row {i + 1} is not numbers: {row[:60]!r}") from None
    return table


def statistics_of(radii: np.ndarray, box: Domain) -> dict:
    """What can be known of a packing read without its statistics: every sphere counts as one accepted
    attempt, and the rest is ``sphere_statistics``."""
    n = len(radii)
    return {
        "attempted_insertions": n, "accepted_insertions": n, "rejected_insertions": 0,
        "consecutive_rejections": 0, **sphere_statistics(radii, box), "total_runtime_seconds": 0.0,
    }


_XYZ_LATTICE = re.compile(r'Lattice="(\S+) 0\.0 0\.0 0\.0 (\S+) 0\.0 0\.0 0\.0 (\S+)"')
_XYZ_PBC = re.compile(r'pbc="([TF]) ([TF]) ([TF])"')
_XYZ_SEED = re.compile(r'seed="?(0x[0-9a-fA-F]+|\d+)"?')


def _read_xyz(path: Path, size: int, box: Domain | None) -> Packing:
    lines = _text_lines(path)
    if len(lines) < 2 or not lines[0].isdigit():
        raise _Fault("expected the sphere count on the first line")
    count = int(lines[0])
    if count > size // _SHORTEST_ROW[".xyz"] + 1 or count != len(lines) - 2:
        raise _Fault(f"the first line announces {count} spheres but {len(lines) - 2} lines follow")
    lattice, pbc = _XYZ_LATTICE.search(lines[1]), _XYZ_PBC.search(lines[1])
    if lattice is None or pbc is None or "Properties=species:S:1:pos:R:3:radius:R:1" not in lines[1]:
        raise _Fault("the second line lacks the Lattice, pbc or Properties of a spherefill packing")
    file_box = Domain(*map(float, lattice.groups()), periodic=tuple(flag == "T" for flag in pbc.groups()))
    _same_box(file_box, box)
    seed = _XYZ_SEED.search(lines[1])
    rows = lines[2:]
    if any(not row.startswith("X ") for row in rows):
        raise _Fault("every sphere line starts with the species X")
    table = _numbers([row[2:] for row in rows], 4, "X x y z radius", separator="")
    radii = np.ascontiguousarray(table[:, 3])
    return Packing(positions=np.ascontiguousarray(table[:, :3]), radii=radii, box=file_box,
                   seed=int(seed[1], 0) or None if seed else None, statistics=statistics_of(radii, file_box),
                   stopped_by="unknown", history={})


_LAMMPS_TITLE = re.compile(r"LAMMPS data file written by spherefill \(seed (\d+), [^()]*LAMMPS boundary "
                           r"([pf]) ([pf]) ([pf])\)")
_LAMMPS_BOUNDS = re.compile(r"0\.0 (\S+) ([xyz])lo \2hi")


def _read_lammps(path: Path, size: int, box: Domain | None) -> Packing:
    lines = _text_lines(path)
    title = _LAMMPS_TITLE.match(lines[0]) if lines else None
    if title is None:
        raise _Fault("not a LAMMPS data file written by spherefill")
    try:
        atoms_line = next(line for line in lines if line.endswith(" atoms"))
        count = int(atoms_line.split()[0])
        start = lines.index("Atoms # sphere") + 1
    except (StopIteration, ValueError):
        raise _Fault("no atom count or no 'Atoms # sphere' section") from None
    if count > size // _SHORTEST_ROW[".data"] + 1 or count != len(lines) - start:
        raise _Fault(f"the header announces {count} atoms but {len(lines) - start} lines follow")
    bounds = dict((axis, float(value)) for value, axis in
                  (m.groups() for m in map(_LAMMPS_BOUNDS.fullmatch, lines[:start]) if m))
    if sorted(bounds) != ["x", "y", "z"]:
        raise _Fault("the box bounds xlo xhi, ylo yhi and zlo zhi must all start at 0.0")
    file_box = Domain(bounds["x"], bounds["y"], bounds["z"],
                      periodic=tuple(flag == "p" for flag in title.group(2, 3, 4)))
    _same_box(file_box, box)
    table = _numbers(lines[start:], 7, "id type diameter density x y z", separator="")
    ids = table[:, 0]
    if not np.array_equal(np.sort(ids), np.arange(1, count + 1)):
        raise _Fault("atom ids must be 1 to the atom count, once each")
    table = table[np.argsort(ids)]
    radii = np.ascontiguousarray(0.5 * table[:, 2])
    return Packing(positions=np.ascontiguousarray(table[:, 4:7]), radii=radii, box=file_box,
                   seed=int(title[1]) or None, statistics=statistics_of(radii, file_box),
                   stopped_by="unknown", history={})


_READERS = {".npz": _read_npz, ".csv": _read_csv, ".xyz": _read_xyz, ".data": _read_lammps}
READABLE = tuple(_READERS)
