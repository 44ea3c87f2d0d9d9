"""Reading packings back, trusting nothing in the file.

Every reader turns whatever goes wrong with the file's content into one exception, ``PackingFileError``, that
names the file and the fault. Sizes the file declares are compared with the file's own size before anything is
allocated, and the arrays are checked before a ``Packing`` is made of them.

Imports the file checks, the Packing record and the compiled box type.
"""

from __future__ import annotations

import json
import math
import re
import zipfile
from pathlib import Path

import numpy as np

from spherefill._types import Box, Domain
from spherefill.containers import Mask, container_from, description_from_text
from spherefill.files import images
from spherefill.files.checks import Fault, PackingFileError, check_packing
from spherefill.geometry import DIMENSIONS, axis_names, box_lengths, periodic_axes, wrap_coordinates
from spherefill.packing import (COUNTED_HISTORY, HISTORY_FIELDS, STATISTICS_FIELDS, UNKNOWN, Packing,
                                complete_history, counts_from_words, sphere_statistics)


# The shortest text a sphere takes in each text format ("0,0,0,0\n", "X 0 0 0 0\n", "1 1 0 1 0 0 0\n"), which
# bounds the count a file of a given size can hold.
_SHORTEST_ROW = {".csv": 8, ".xyz": 10, ".data": 14}
# No packing array compresses better than this: centres are random doubles. Deflate's own limit is about 1032.
_LARGEST_RATIO = 64
_DEFLATE_LIMIT = 1100


def read(path: Path, box: Domain | None, check: bool) -> Packing:
    """The packing stored at ``path`` (suffix ``.npz``, ``.csv``, ``.xyz``, ``.data`` or ``.gsd``), checked."""
    size = path.stat().st_size  # a missing or unreadable file is an OSError, not a damaged one
    reader = _READERS[path.suffix.lower()]
    try:
        packing = reader(path, size, box)
        check_packing(packing, check)
    except Fault as fault:
        raise PackingFileError(f"{path}: {fault}") from None
    except (PackingFileError, MemoryError):
        raise  # running short of memory is not the file's fault
    except Exception as error:  # noqa: BLE001 - every other fault of the content is the file's
        raise PackingFileError(f"{path}: not a readable spherefill packing ({type(error).__name__}: {error})") \
            from error
    return packing


# ---------------------------------------------------------------------------------------------- formats

def _read_npz(path: Path, size: int, box: Domain | None) -> Packing:
    with zipfile.ZipFile(path) as archive:
        shapes = npz_shapes(archive, size)
        required = ["positions", "radii", "box_lengths", "periodic", "seed", "stopped_by"]
        required += ["statistics_" + name for name in STATISTICS_FIELDS]
        required += ["history_" + name for name in COUNTED_HISTORY]
        missing = [name for name in required if name not in shapes]
        if missing:
            raise Fault(f"not a spherefill packing: no {missing[0]!r} array")
        with np.load(path, allow_pickle=False) as data:
            lengths = _array(data, "box_lengths", None, np.floating)
            if lengths.ndim != 1 or len(lengths) not in DIMENSIONS:
                raise Fault(f"array 'box_lengths' must hold one length per axis, 1 to {DIMENSIONS[-1]}, got shape "
                            f"{lengths.shape}")
            periodic = bool(_scalar(data, "periodic", np.bool_))
            if "periodic_axes" in shapes:
                periodic = tuple(bool(flag) for flag in _array(data, "periodic_axes", lengths.shape, np.bool_))
            seed = int(_scalar(data, "seed", np.unsignedinteger))
            statistics = {name: _wide(data, shapes, "statistics_" + name, _scalar(data, "statistics_" + name,
                                                                                  np.number).item())
                          for name in STATISTICS_FIELDS}
            packing = Packing(
                positions=_array(data, "positions", None, np.floating), radii=_array(data, "radii", None, np.floating),
                box=box_from(lengths.tolist(), periodic),
                seed=seed if seed != 0 else None, statistics=statistics,
                stopped_by=str(_scalar(data, "stopped_by", np.str_)),
                history=complete_history({name: _wide(data, shapes, "history_" + name,
                                                      _array(data, "history_" + name, None, np.number))
                                          for name in HISTORY_FIELDS if "history_" + name in shapes}),
                attempted_positions=(_array(data, "attempted_positions", None, np.floating)
                                     if "attempted_positions" in shapes else None),
                unplaced_radii=(_array(data, "unplaced_radii", None, np.floating)
                                if "unplaced_radii" in shapes else None),
                accepted_at=(_wide(data, shapes, "accepted_at", _array(data, "accepted_at", None, np.unsignedinteger))
                             if "accepted_at" in shapes else None),
                radius_law=str(_scalar(data, "radius_law", np.str_)) if "radius_law" in shapes else "",
                method=str(_scalar(data, "method", np.str_)) if "method" in shapes else UNKNOWN,
            )
            if "densified" in shapes:
                packing.densified = _densified(str(_scalar(data, "densified", np.str_)))
            if "container" in shapes:
                description = json.loads(str(_scalar(data, "container", np.str_)))
                image = _array(data, "container_image", None, np.bool_) if "container_image" in shapes else None
                packing.container = _container(description, image, path, packing.box)
    _same_box(packing.box, box)
    return packing


# Where the record of a densified packing (``Packing.densified``) travels in each text format and in GSD: a
# comment line of JSON in CSV and LAMMPS data files, one key per field (its value in JSON) on the comment line of
# extended XYZ, JSON bytes in a log chunk of GSD.
CSV_DENSIFIED = "# spherefill densified: "
DATA_DENSIFIED = "# densified by spherefill: "
XYZ_DENSIFIED = "densified_"
GSD_DENSIFIED = "spherefill/densified"
_XYZ_DENSIFIED = re.compile(r'(?:^| )densified_(\w+)=("(?:[^"\\]|\\.)*"|[^ "]+)')


def _densified(text: str, where: str = "array 'densified'") -> dict:
    """The record of a densified packing: a JSON object."""
    try:
        record = json.loads(text)
    except ValueError as error:
        raise Fault(f"{where} is not JSON ({error})") from None
    if not isinstance(record, dict):
        raise Fault(f"{where} must hold a JSON object")
    return record


def _densified_line(lines: list[str], prefix: str) -> dict:
    """The record of a densified packing on the comment line that starts with ``prefix``; empty without one."""
    found = [line for line in lines if line.startswith(prefix)]
    return _densified(found[0][len(prefix):], f"the line {prefix.strip()!r}") if found else {}


def _container(description, image, path: Path, box):
    """The container a file records, whose bounding box must be the file's ``box``; a mask without its image is
    read from the image file it names (beside the packing when the name is relative), which must have the
    recorded checksum."""
    if isinstance(description, dict) and description.get("kind") == "mask" and image is None:
        source = description.get("source")
        if not source:
            raise Fault("the packing was made in a mask whose image is neither stored nor named")
        source = Path(source) if Path(source).is_absolute() or Path(source).exists() else path.parent / source
        try:
            image = images.read_image(source)
        except (OSError, ValueError) as error:
            raise Fault(f"the packing was made in the mask {description.get('source')}, which cannot be read "
                        f"({error})") from None
        image = _in_recorded_order(image, source, description.get("sha256"))
    try:
        container = container_from(description, image)
    except (TypeError, ValueError) as error:
        raise Fault(f"container: {error}") from None
    if container.box != box:
        raise Fault(f"the {container.text()} has the bounding box {container.box!r}, not the file's box {box!r}")
    return container


def _in_recorded_order(image, source: Path, checksum):
    """A TIFF read as a stack of z slices, or as it is when that is the order whose checksum the packing
    recorded (the run read it with ``tiff_axes="xyz"``)."""
    if source.suffix.lower() not in (".tif", ".tiff") or checksum is None or image.ndim < 2:
        return image
    try:
        if Mask(image).checksum != checksum and Mask(image.T).checksum == checksum:
            return image.T
    except (TypeError, ValueError):
        pass  # not a mask at all: container_from says so
    return image


def npz_shapes(archive: zipfile.ZipFile, size: int) -> dict:
    """The shape each member declares, after checking that the file is large enough to hold it."""
    shapes = {}
    for info in archive.infolist():
        if not info.filename.endswith(".npy"):
            raise Fault(f"not a spherefill packing: unexpected member {info.filename!r}")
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
            raise Fault(f"array {info.filename[:-4]!r} declares shape {shape}, more than the file can hold")
        shapes[info.filename[:-4]] = shape
    return shapes


def _array(data, name, shape, kind) -> np.ndarray:
    array = data[name]
    if not np.issubdtype(array.dtype, kind) or (shape is not None and array.shape != shape):
        raise Fault(f"array {name!r} has dtype {array.dtype} and shape {array.shape}")
    return array.astype(np.float64) if kind is np.floating else array


def _wide(data, shapes, name, low):
    """Counts stored past 2^64 - 1: ``low`` joined with the high words under ``name + "_high"`` into exact Python
    ints (an object array, or an int for one count); ``low`` alone when there are none."""
    if name + "_high" not in shapes:
        return low
    if not np.issubdtype(data[name].dtype, np.unsignedinteger):
        raise Fault(f"array {name!r} has high words but dtype {data[name].dtype}")
    return counts_from_words(low, _array(data, name + "_high", np.shape(low), np.unsignedinteger))


def _scalar(data, name, kind):
    array = data[name]
    if array.shape != () or not np.issubdtype(array.dtype, kind):
        raise Fault(f"{name!r} must be a single {np.dtype(kind).name if kind is not np.number else 'number'}, "
                     f"got dtype {array.dtype} and shape {array.shape}")
    return array[()]


def box_from(lengths, periodic) -> Domain | Box:
    """The box of these lengths: a Domain in three dimensions, a Box in the others."""
    return Domain(*lengths, periodic=periodic) if len(lengths) == 3 else Box(lengths, periodic=periodic)


def _same_box(found: Domain, given: Domain | None) -> None:
    if given is not None and given != found:
        raise Fault(f"the file's box {found!r} is not the box given, {given!r}")


_CSV_COMMENT = re.compile(r"# spherefill packing: count=(\d+) box=((?:\S+ ){1,8})periodic=(true|false|[a-z0-9+]+)"
                          r"(?: seed=(\d+))?$")


def csv_header(dimensions: int) -> str:
    """The header line of the CSV columns: ``x,y,z,radius`` in three dimensions, ``x,y,radius`` in two, ...
    and ``x1,...,x8,radius`` above three."""
    return ",".join(axis_names(dimensions) + ["radius"])


def csv_comment(packing: Packing) -> str:
    """The first line of a CSV file: how many rows follow, the box and the seed (pandas and NumPy skip it)."""
    lengths = " ".join(repr(length) for length in box_lengths(packing.box).tolist())
    return (f"# spherefill packing: count={packing.count} box={lengths} periodic={_periodic_text(packing.box)} "
            f"seed={packing.seed or 0}")


def _periodic_text(box) -> str:
    """``true`` or ``false`` for boxes periodic along every axis or none, else the periodic axes: e.g. ``xy``, or
    ``x1+x3`` above three dimensions."""
    flags = periodic_axes(box)
    if all(flags) or not any(flags):
        return "true" if all(flags) else "false"
    chosen = [axis for axis, flag in zip(axis_names(len(flags)), flags) if flag]
    return "".join(chosen) if len(flags) <= 3 else "+".join(chosen)


def _periodic_of(text: str, dimensions: int) -> bool | tuple[bool, ...]:
    if text in ("true", "false"):
        return text == "true"
    names = axis_names(dimensions)
    chosen = list(text) if dimensions <= 3 else text.split("+")
    if any(axis not in names for axis in chosen):
        raise Fault(f"the comment names periodic axes {text!r} that a box of {dimensions} axes does not have")
    return tuple(axis in chosen for axis in names)


def _read_csv(path: Path, size: int, box: Domain | None) -> Packing:
    lines = _text_lines(path)
    comments = [line for line in lines if line.startswith("#")]
    rows = [line for line in lines if not line.startswith("#")]
    found = _CSV_COMMENT.match(comments[0]) if comments else None
    if found is None and box is None:
        raise Fault("no box comment; pass box=Domain(...) to read a CSV file written by another program")
    seed = None
    if found is not None:
        lengths = [float(v) for v in found[2].split()]
        file_box = box_from(lengths, _periodic_of(found[3], len(lengths)))
        _same_box(file_box, box)
        box = file_box
        seed = int(found[4] or 0) or None
    d = len(box.lengths)
    header = csv_header(d)
    if rows and rows[0].replace(" ", "") == header:
        rows = rows[1:]
    elif rows and not rows[0][:1].isdigit() and rows[0][:1] not in "+-.":
        raise Fault(f"expected the header {header!r} or a row of numbers, got {rows[0][:40]!r}")
    if found is not None:
        count = int(found[1])
        if count > size // _SHORTEST_ROW[".csv"] + 1 or count != len(rows):
            raise Fault(f"the comment announces {count} spheres but {len(rows)} rows follow")
    table = _numbers(rows, d + 1, header)
    radii = np.ascontiguousarray(table[:, d])
    return Packing(positions=np.ascontiguousarray(table[:, :d]), radii=radii, box=box, seed=seed,
                   statistics=statistics_of(radii, box), stopped_by=UNKNOWN, method=UNKNOWN, history={},
                   densified=_densified_line(comments, CSV_DENSIFIED))


def _text_lines(path: Path) -> list[str]:
    text = path.read_bytes().decode("ascii")
    if text and not text.endswith("\n"):
        raise Fault("the file is truncated: its last line is incomplete")
    return [line.strip() for line in text.splitlines() if line.strip()]


def _numbers(rows: list[str], columns: int, form: str, separator: str = ",") -> np.ndarray:
    table = np.empty((len(rows), columns))
    for i, row in enumerate(rows):
        fields = row.split(separator) if separator else row.split()
        if len(fields) != columns:
            raise Fault(f"row {i + 1} has {len(fields)} fields, expected {form}")
        try:
            table[i] = [float(v) for v in fields]
        except ValueError:
            raise Fault(f"row {i + 1} is not numbers: {row[:60]!r}") from None
    return table


def statistics_of(radii: np.ndarray, box: Domain, container=None) -> dict:
    """What can be known of a packing read without its statistics: every sphere counts as one accepted
    attempt, and the rest is ``sphere_statistics``."""
    n = len(radii)
    return {
        "attempted_insertions": n, "accepted_insertions": n, "rejected_insertions": 0,
        "consecutive_rejections": 0, **sphere_statistics(radii, box, None if container is None else container.volume),
        "total_runtime_seconds": 0.0,
    }


_XYZ_LATTICE = re.compile(r'Lattice="(\S+) 0\.0 0\.0 0\.0 (\S+) 0\.0 0\.0 0\.0 (\S+)"')
_XYZ_PBC = re.compile(r'pbc="([TF]) ([TF]) ([TF])"')
_XYZ_SEED = re.compile(r'seed="?(0x[0-9a-fA-F]+|\d+)"?')
_XYZ_CONTAINER = re.compile(r'container="([^"]+)"')
# Disks are written in the plane z = 0 of a cell whose third vector is zero; this key says so.
_XYZ_PLANE = re.compile(r'(?:^| )dimensions=2(?: |$)')


def _read_xyz(path: Path, size: int, box: Domain | None) -> Packing:
    lines = _text_lines(path)
    if len(lines) < 2 or not lines[0].isdigit():
        raise Fault("expected the sphere count on the first line")
    count = int(lines[0])
    if count > size // _SHORTEST_ROW[".xyz"] + 1 or count != len(lines) - 2:
        raise Fault(f"the first line announces {count} spheres but {len(lines) - 2} lines follow")
    lattice, pbc = _XYZ_LATTICE.search(lines[1]), _XYZ_PBC.search(lines[1])
    if lattice is None or pbc is None or "Properties=species:S:1:pos:R:3:radius:R:1" not in lines[1]:
        raise Fault("the second line lacks the Lattice, pbc or Properties of a spherefill packing")
    d = 2 if _XYZ_PLANE.search(lines[1]) else 3
    lengths = [float(v) for v in lattice.groups()][:d]
    file_box = box_from(lengths, tuple(flag == "T" for flag in pbc.groups())[:d])
    _same_box(file_box, box)
    seed = _XYZ_SEED.search(lines[1])
    rows = lines[2:]
    if any(not row.startswith("X ") for row in rows):
        raise Fault("every sphere line starts with the species X")
    table = _numbers([row[2:] for row in rows], 4, "X x y z radius", separator="")
    if d == 2 and np.any(table[:, 2] != 0):
        raise Fault("a packing of disks lies in the plane z = 0")
    radii = np.ascontiguousarray(table[:, 3])
    named = _XYZ_CONTAINER.search(lines[1])
    container = None
    if named is not None:
        try:
            description = description_from_text(named[1], d, file_box.periodic_axes)
        except ValueError as error:
            raise Fault(str(error)) from None
        container = _container(description, None, path, file_box)
    densified = {}
    for name, value in _XYZ_DENSIFIED.findall(lines[1]):
        densified[name] = _densified(f'{{"{name}": {value}}}', f"the key densified_{name}")[name]
    return Packing(positions=np.ascontiguousarray(table[:, :d]), radii=radii, box=file_box,
                   seed=int(seed[1], 0) or None if seed else None,
                   statistics=statistics_of(radii, file_box, container), stopped_by=UNKNOWN, method=UNKNOWN,
                   history={}, container=container, densified=densified)


_LAMMPS_TITLE = re.compile(r"LAMMPS data file written by spherefill \(seed (\d+), [^()]*LAMMPS boundary "
                           r"([pf]) ([pf]) ([pf])(, dimension 2)?\)")
_LAMMPS_BOUNDS = re.compile(r"(-?0\.\d+) (\S+) ([xyz])lo \3hi")
# The thin z slab of a two-dimensional box, which LAMMPS wants to hold z = 0.
LAMMPS_PLANE = (-0.5, 0.5)


def _read_lammps(path: Path, size: int, box: Domain | None) -> Packing:
    lines = _text_lines(path)
    title = _LAMMPS_TITLE.match(lines[0]) if lines else None
    if title is None:
        raise Fault("not a LAMMPS data file written by spherefill")
    try:
        atoms_line = next(line for line in lines if line.endswith(" atoms"))
        count = int(atoms_line.split()[0])
        start = lines.index("Atoms # sphere") + 1
    except (StopIteration, ValueError):
        raise Fault("no atom count or no 'Atoms # sphere' section") from None
    if count > size // _SHORTEST_ROW[".data"] + 1 or count != len(lines) - start:
        raise Fault(f"the header announces {count} atoms but {len(lines) - start} lines follow")
    bounds = {axis: (float(low), float(high)) for low, high, axis in
              (m.groups() for m in map(_LAMMPS_BOUNDS.fullmatch, lines[:start]) if m)}
    d = 2 if title[5] else 3
    starts = {"x": 0.0, "y": 0.0, "z": 0.0 if d == 3 else LAMMPS_PLANE[0]}
    if sorted(bounds) != ["x", "y", "z"] or any(bounds[axis][0] != low for axis, low in starts.items()) or \
            (d == 2 and bounds["z"] != LAMMPS_PLANE):
        raise Fault("the box bounds xlo xhi, ylo yhi and zlo zhi must start at 0.0 (for disks, z runs from -0.5 "
                    "to 0.5)")
    file_box = box_from([bounds[axis][1] for axis in "xyz"[:d]],
                        tuple(flag == "p" for flag in title.group(2, 3, 4))[:d])
    _same_box(file_box, box)
    table = _numbers(lines[start:], 7, "id type diameter density x y z", separator="")
    ids = table[:, 0]
    if not np.array_equal(np.sort(ids), np.arange(1, count + 1)):
        raise Fault("atom ids must be 1 to the atom count, once each")
    table = table[np.argsort(ids)]
    if d == 2 and np.any(table[:, 6] != 0):
        raise Fault("a packing of disks lies in the plane z = 0")
    radii = np.ascontiguousarray(0.5 * table[:, 2])
    return Packing(positions=np.ascontiguousarray(table[:, 4:4 + d]), radii=radii, box=file_box,
                   seed=int(title[1]) or None, statistics=statistics_of(radii, file_box),
                   stopped_by=UNKNOWN, method=UNKNOWN, history={},
                   densified=_densified_line(lines[:start], DATA_DENSIFIED))


# The log chunks in which a GSD file written by spherefill carries the packing to the bit (and
# spherefill/container, with spherefill/container_image for a mask, when it fills a container, and
# spherefill/densified when it was densified).
GSD_LOG = ("spherefill/position", "spherefill/radius", "spherefill/box_lengths", "spherefill/periodic",
           "spherefill/seed")


def _read_gsd(path: Path, size: int, box: Domain | None) -> Packing:
    """The last frame of a GSD file: the packing spherefill wrote into its log chunks, or, in a file another
    program wrote, the centres and diameters in single precision in HOOMD's box, which is periodic."""
    import gsd.fl
    import gsd.hoomd  # load has made sure it is there

    # The HOOMD reader fills arrays of the particle count for the chunks a frame lacks: the count is checked
    # against the file's size first (gsd itself checks each chunk's size against it).
    with gsd.fl.open(str(path), mode="r") as handle:
        if handle.nframes == 0:
            raise Fault("the file holds no frame")
        counted = [index for index in (handle.nframes - 1, 0) if handle.chunk_exists(index, "particles/N")]
        n = int(handle.read_chunk(counted[0], "particles/N").reshape(-1)[0]) if counted else 0
    if n > size // 12 + 1:  # three float32 per centre at least
        raise Fault(f"the frame announces {n} particles, more than the file can hold")
    with gsd.hoomd.open(str(path), mode="r") as trajectory:
        frame = trajectory[len(trajectory) - 1]
    container, densified = None, {}
    if all(name in frame.log for name in GSD_LOG):
        lengths = np.asarray(frame.log["spherefill/box_lengths"], dtype=np.float64)
        if lengths.ndim != 1 or len(lengths) not in DIMENSIONS:
            raise Fault(f"log/spherefill/box_lengths must hold one length per axis, got shape {lengths.shape}")
        flags = np.asarray(frame.log["spherefill/periodic"])
        if flags.shape != lengths.shape:
            raise Fault(f"log/spherefill/periodic must hold one flag per axis, got shape {flags.shape}")
        positions = np.ascontiguousarray(frame.log["spherefill/position"], dtype=np.float64)
        radii = np.ascontiguousarray(frame.log["spherefill/radius"], dtype=np.float64)
        if positions.shape != (n, len(lengths)) and not (n == 0 and positions.size == 0):
            raise Fault(f"log/spherefill/position must hold {n} centres of {len(lengths)} axes, got shape "
                        f"{positions.shape}")
        positions = positions.reshape(n, len(lengths))
        if radii.shape != (n,):
            raise Fault(f"log/spherefill/radius must hold {n} radii, got shape {radii.shape}")
        seed = int(np.asarray(frame.log["spherefill/seed"]).reshape(-1)[0])
        file_box = box_from(lengths.tolist(), tuple(bool(flag) for flag in flags))
        if "spherefill/container" in frame.log:
            container = _gsd_container(frame.log, path, file_box)
        if GSD_DENSIFIED in frame.log:
            densified = _densified(_log_text(frame.log, GSD_DENSIFIED), f"log/{GSD_DENSIFIED}")
    else:
        d = int(frame.configuration.dimensions)
        lx, ly, lz, *tilts = (float(v) for v in frame.configuration.box)
        if any(tilts):
            raise Fault("the box is triclinic; spherefill packs boxes with right angles")
        lengths = np.array([lx, ly, lz][:d])
        # Single precision may put a centre a hair outside [-L/2, L/2): the box is periodic, so it wraps.
        positions = wrap_coordinates(np.asarray(frame.particles.position, dtype=np.float64)[:, :d] + 0.5 * lengths,
                                     lengths)
        radii = 0.5 * np.asarray(frame.particles.diameter, dtype=np.float64)
        seed = 0
        file_box = box_from(lengths.tolist(), True)
    _same_box(file_box, box)
    return Packing(positions=positions, radii=radii, box=file_box, seed=seed or None,
                   statistics=statistics_of(radii, file_box, container), stopped_by=UNKNOWN, method=UNKNOWN,
                   history={}, container=container, densified=densified)


def _log_text(log, name: str) -> str:
    """The text a log chunk holds as bytes (UTF-8)."""
    data = np.asarray(log[name])
    if data.dtype != np.uint8 or data.ndim != 1:
        raise Fault(f"log/{name} must hold the bytes of a text, got dtype {data.dtype} and shape {data.shape}")
    try:
        return data.tobytes().decode("utf-8")
    except UnicodeDecodeError as error:
        raise Fault(f"log/{name} is not UTF-8 text ({error})") from None


def _gsd_container(log, path: Path, box):
    """The container of the log chunks ``spherefill/container`` (its description, JSON in bytes) and, for a
    mask stored with the packing, ``spherefill/container_image`` (its voxels as packed bits in C order)."""
    text = np.asarray(log["spherefill/container"])
    if text.dtype != np.uint8 or text.ndim != 1:
        raise Fault(f"log/spherefill/container must hold the bytes of a description, got dtype {text.dtype} and "
                    f"shape {text.shape}")
    try:
        description = json.loads(text.tobytes().decode("utf-8"))
    except ValueError as error:
        raise Fault(f"log/spherefill/container is not a container description ({error})") from None
    image = None
    if "spherefill/container_image" in log:
        shape = description.get("shape") if isinstance(description, dict) else None
        bits = np.asarray(log["spherefill/container_image"])
        if not (isinstance(shape, list) and 1 <= len(shape) <= DIMENSIONS[-1]
                and all(isinstance(n, int) and n > 0 for n in shape)):
            raise Fault(f"the mask's description gives no usable image shape, got {shape!r}")
        voxels = math.prod(shape)
        if bits.dtype != np.uint8 or bits.shape != (-(-voxels // 8),):
            raise Fault(f"log/spherefill/container_image must hold the {voxels} voxels of shape {shape} as packed "
                        f"bits, got dtype {bits.dtype} and shape {bits.shape}")
        image = np.unpackbits(bits, count=voxels).reshape(shape).astype(bool)
    return _container(description, image, path, box)


_READERS = {".npz": _read_npz, ".csv": _read_csv, ".xyz": _read_xyz, ".data": _read_lammps, ".gsd": _read_gsd}
READABLE = tuple(_READERS)
