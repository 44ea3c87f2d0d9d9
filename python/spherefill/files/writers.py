"""Writing packings to the files other tools read, and reading spherefill's own files back.

Formats, chosen by suffix:

``.csv``   a comment line with the count, box, periodicity and seed (and one with what densified the packing,
           as JSON), then x, y, z, radius with a header line
``.npz``   NumPy archive: positions, radii, box, seed, statistics, history, acceptance times, radius law
           (and attempted positions, radii left out, what densified the packing)
``.xyz``   extended XYZ with Lattice, pbc per axis and a radius column (ASE, OVITO); the seed, the container
           and what densified the packing (``densified_<field>=<JSON value>``) on the comment line
``.data``  LAMMPS data file, atom style sphere (diameter and density per atom, atom types by size class when
           asked); read it with the ``boundary`` its header names (``p p p``, ``f f f``, or e.g. ``p p f`` for
           walls along z); the container and what densified the packing (JSON) as comment lines of the header
``.gsd``   GSD (HOOMD schema: HOOMD-blue, freud, OVITO): the box, centres in HOOMD's frame centred on the
           origin, diameters, types by size class and masses; the exact centres, radii, periodicity, seed,
           container and what densified the packing as log chunks, from which ``load`` reads the packing back to
           the bit
``.vtk``   legacy VTK unstructured grid, one vertex per sphere with a radius point field (ParaView), and
           the box lengths, per-axis periodicity, container and the numbers of what densified the packing
           (``densified_<field>``; its text fields, the engine and whether the radii grew, are not held) as
           field data
``.vtu``   VTK XML unstructured grid, the same content

A packing in parts (``spherefill.files.parts.PackingParts``) is written a part at a time where the format is
written in order (``.csv``, ``.xyz``, ``.data``, ``.vtk``, ``.vtu``): the file is the one its whole packing would
give, byte for byte. ``.npz`` and ``.gsd`` hold each array in one piece: they are written from the whole packing.

Every file is written whole or not at all (see ``spherefill.files.atomic``). ``load`` reads ``.npz``, ``.csv``,
``.xyz``, ``.data`` and ``.gsd`` back and refuses a damaged file with ``PackingFileError``.

Imports the other file modules, the geometry layer and the Packing record.
"""

from __future__ import annotations

import json
import math
import numbers
import os
import zipfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from spherefill._types import Domain
from spherefill.containers import container_text
from spherefill.files import parts
from spherefill.files.atomic import atomic_path
from spherefill.files.readers import (CSV_DENSIFIED, DATA_DENSIFIED, GSD_DENSIFIED, LAMMPS_PLANE, READABLE,
                                      XYZ_DENSIFIED, csv_comment, csv_header, read)
from spherefill.geometry import DIMENSIONS, ball_volumes, boundary_text, box_lengths, lammps_boundary, periodic_axes
from spherefill.packing import HISTORY_FIELDS, Packing, complete_history, count_arrays
from spherefill.paths import check_writable

FORMATS = (".csv", ".npz", ".xyz", ".data", ".gsd", ".vtk", ".vtu")
# The formats that take atom types by size class and a density.
TYPED = (".data", ".gsd")
# The text writers turn this many rows into Python numbers at a time: a copy of the whole packing as Python
# objects would take several times its size, which a run that ended short of memory does not have.
_BLOCK = 1 << 16


def check_output_path(path: str | os.PathLike, *, new_folders: bool = False) -> Path:
    """Raise ValueError unless ``path`` has a known suffix and can be written; returns it as a Path.
    ``new_folders``: its folder may be missing, to be made (see ``spherefill.paths.check_writable``)."""
    path = Path(path)
    if path.suffix.lower() not in FORMATS:
        raise ValueError(f"{path}: unknown file format {path.suffix or '(no suffix)'!r}; "
                         f"use one of {', '.join(FORMATS)}")
    if path.suffix.lower() == ".gsd":
        gsd_module()
    check_writable(path, new_folders=new_folders)
    return path


def gsd_module():
    """gsd's HOOMD schema module, or a ValueError saying how to get it: GSD files need the gsd package."""
    try:
        import gsd.hoomd
    except ImportError:
        raise ValueError("GSD files need the gsd package: pip install gsd") from None
    return gsd.hoomd


def save(packing: Packing | parts.PackingParts, path: str | os.PathLike, *, types=None, density=None) -> Path:
    """Write ``packing`` to ``path`` in the format its suffix names.

    The file is written under a temporary name and renamed over ``path`` once complete, so an interruption
    or a full disk leaves the earlier file as it was.

    Parameters
    ----------
    packing : Packing or PackingParts
        A packing in parts (``spherefill.files.open_parts``) is written holding one part in memory at a time,
        except to ``.npz`` and ``.gsd``, which are written from the whole packing.
    path : str or path-like
        Its suffix picks the format (``FORMATS``).
    types : int or sequence of float, optional
        For ``.data`` and ``.gsd``: atom types by size class, as DEM and molecular tools group particles.
        ``n`` gives n classes of equal width in radius from the smallest radius to the largest, type 1 the
        smallest; a sequence gives the radii that part the classes, ascending (a radius on a boundary goes to
        the class above). Default: one type.
    density : float or sequence of float, optional
        For ``.data`` and ``.gsd``: the density of the spheres, one for all or one per type (default 1).
        LAMMPS takes it as written and makes each mass density × 4/3 π r³ (for disks too: ``set
        density/disc`` after ``read_data`` makes it areal); GSD gets the masses, density × the ball's volume
        (a disk's area).

    Returns
    -------
    pathlib.Path
        The path written.
    """
    path = check_output_path(path)
    check_dimensions(path, packing.dimensions)
    if isinstance(packing, parts.PackingParts) and path.suffix.lower() in _WHOLE:
        packing = packing.whole()
    options = {}
    if types is not None or density is not None:
        if path.suffix.lower() not in TYPED:
            raise ValueError(f"{path}: types and density are written to {' and '.join(TYPED)} files only")
        classes = size_classes(_radius_range(packing), types)
        options = {"classes": classes, "density": densities(density, len(classes.bounds))}
    with atomic_path(path) as temporary:
        _WRITERS[path.suffix.lower()](packing, temporary, **options)
    return path


def _pieces(packing):
    """The spheres as (positions, radii) pieces in order: the packing's own arrays, or a packing in parts' parts."""
    if isinstance(packing, parts.PackingParts):
        return packing.pieces()
    return iter([(packing.positions, packing.radii)])


def _radius_range(packing) -> np.ndarray:
    """The smallest and the largest radius, which is all the size classes need of the radii (a packing in parts
    has them in its statistics)."""
    if isinstance(packing, parts.PackingParts):
        stats = packing.statistics
        return np.array([stats["radius_min"], stats["radius_max"]]) if packing.count else np.empty(0)
    return np.asarray(packing.radii, dtype=np.float64)


@dataclass(frozen=True)
class SizeClasses:
    """The radii each size class spans, as (low, high), and the radii that part them (``parting``)."""

    bounds: list
    parting: np.ndarray

    def of(self, radii) -> np.ndarray:
        """The size class of each radius, from 0; a radius on a boundary goes to the class above."""
        return np.minimum(np.searchsorted(self.parting, radii, side="right"), len(self.bounds) - 1)


# More types than any grouping of particles by size needs; each costs a header line.
_MOST_TYPES = 10_000


def size_classes(radii, types=None) -> SizeClasses:
    """The spheres grouped by size as ``save`` takes ``types``: a count of classes of equal width in radius
    between the smallest radius and the largest, or the radii that part the classes (a radius on a boundary
    goes to the class above)."""
    radii = np.asarray(radii, dtype=np.float64)
    types = 1 if types is None else types
    if isinstance(types, numbers.Integral) and not isinstance(types, bool):
        if not 1 <= types <= _MOST_TYPES:
            raise ValueError(f"types must be a number of size classes from 1 to {_MOST_TYPES}, or the radii that "
                             f"part them; got {types}")
        low, high = (float(radii.min()), float(radii.max())) if len(radii) else (0.0, 0.0)
        edges = np.linspace(low, high, int(types) + 1)
        return SizeClasses(list(zip(edges[:-1].tolist(), edges[1:].tolist())), edges[1:-1])
    try:
        parting = np.array(types, dtype=np.float64, ndmin=1)
    except (TypeError, ValueError):
        raise TypeError(f"types must be a number of size classes or the radii that part them, got {types!r}") \
            from None
    if parting.ndim != 1 or not 1 <= len(parting) < _MOST_TYPES or not np.all(np.isfinite(parting)) or \
            np.any(np.diff(parting) <= 0):
        raise ValueError(f"the radii that part the size classes must be finite numbers in ascending order; got "
                         f"{types!r}")
    edges = [0.0] + parting.tolist() + [math.inf]
    return SizeClasses(list(zip(edges[:-1], edges[1:])), parting)


def densities(density, count: int) -> np.ndarray:
    """One density per size class of ``count``: ``density`` given once or per class (default 1.0)."""
    try:
        values = np.array(1.0 if density is None else density, dtype=np.float64, ndmin=1)
    except (TypeError, ValueError):
        raise TypeError(f"density must be a number or one number per type, got {density!r}") from None
    if values.ndim != 1 or len(values) not in (1, count):
        raise ValueError(f"density must be one number or one per type ({count}), got {density!r}")
    if not np.all(np.isfinite(values) & (values > 0)):
        raise ValueError(f"density must be positive and finite, got {density!r}")
    return np.broadcast_to(values, (count,)).copy()


def load(path: str | os.PathLike, *, box: Domain | None = None, check: bool = True,
         part: int | None = None) -> Packing:
    """Read a packing written as ``.npz``, ``.csv``, ``.xyz``, ``.data`` or ``.gsd``, or in parts (a folder, or
    its ``index.json``; see ``spherefill.files.parts``).

    Parameters
    ----------
    path : str or path-like
    box : Domain, optional
        The box of a CSV file without spherefill's comment line (one written by another program). When the
        file names its box, a different ``box`` is refused.
    check : bool
        Also check that the stored statistics agree with the spheres, that no sphere crosses a closed wall and
        that no two spheres overlap. The shapes, counts, finite non-negative radii and centres inside the box
        are always checked.
    part : int, optional
        Of a packing in parts: this part alone (its spheres, with the statistics of the whole packing).

    Returns
    -------
    Packing
        For ``.csv``, ``.xyz``, ``.data`` and ``.gsd``, which store no statistics, every sphere counts as one
        accepted attempt, and ``stopped_by`` and ``method`` are ``"unknown"`` (as ``method`` is for an ``.npz``
        that does not hold it). A GSD file written by another program gives its last frame, in single precision,
        in a periodic box.

    Raises
    ------
    PackingFileError
        (a ValueError) When the file is damaged or is not a packing; the message names the file and the fault.
    ValueError
        For a suffix spherefill does not read, and for ``.gsd`` without the gsd package.
    OSError
        When the file cannot be opened.
    """
    path = Path(path)
    if path.is_dir() or path.name == parts.INDEX:
        return parts.load_parts(path, part)
    if part is not None:
        raise ValueError(f"{path}: part is for a packing in parts (a folder or its {parts.INDEX})")
    suffix = path.suffix.lower()
    if suffix not in READABLE:
        raise ValueError(f"{path}: spherefill reads {', '.join(READABLE)} files, not {suffix or 'this file'}")
    if not isinstance(check, bool):
        raise TypeError(f"check must be True or False, got {check!r}")
    if suffix == ".gsd":
        gsd_module()
    return read(path, box, check)


def _write_csv(packing, path):
    densified = f"{CSV_DENSIFIED}{json.dumps(packing.densified)}\n" if packing.densified else ""
    with open(path, "w", encoding="latin1") as out:
        out.write(f"{csv_comment(packing)}\n{densified}{csv_header(packing.dimensions)}\n")
        for positions, radii in _pieces(packing):
            if len(radii):
                np.savetxt(out, np.column_stack([positions, radii]), fmt="%.17g", delimiter=",")


def _write_npz(packing, path):
    extra = {}
    if packing.attempted_positions is not None:
        extra["attempted_positions"] = packing.attempted_positions
    if len(packing.unplaced_radii):
        extra["unplaced_radii"] = packing.unplaced_radii
    if packing.accepted_at is not None:
        extra |= count_arrays("accepted_at", packing.accepted_at, np.uint64)
    if packing.densified:
        extra["densified"] = np.str_(json.dumps(packing.densified))
    history = {}
    # Every field, one entry per record: a history that does not keep the space left (a tiled run's) reads back.
    complete = complete_history(packing.history)
    for name in HISTORY_FIELDS:
        history |= count_arrays("history_" + name, complete.get(name, []))
    statistics = {}
    for name, value in packing.statistics.items():
        statistics |= count_arrays("statistics_" + name, value)
    _savez_compressed(
        path, positions=packing.positions, radii=packing.radii,
        box_lengths=box_lengths(packing.box), periodic=np.bool_(packing.box.periodic),
        periodic_axes=np.array(packing.box.periodic_axes, dtype=np.bool_),
        seed=np.uint64(packing.seed or 0), stopped_by=np.str_(packing.stopped_by),
        radius_law=np.str_(packing.radius_law), method=np.str_(packing.method),
        **statistics, **history, **extra, **_container_arrays(packing.container))


# A mask of up to this many voxels travels in the .npz; a larger one is named (its file and checksum).
MASK_STORED = 1 << 24


def _container_arrays(container) -> dict:
    if container is None:
        return {}
    arrays = {"container": np.str_(json.dumps(container.description()))}
    image = getattr(container, "image", None)
    if image is not None and image.size <= MASK_STORED:
        arrays["container_image"] = image
    return arrays


def _container_log(container) -> dict:
    """The container as GSD log chunks: its description as JSON text in bytes, and a mask's image (up to
    ``MASK_STORED`` voxels, else named as in ``.npz``) as packed bits in C order."""
    if container is None:
        return {}
    log = {"spherefill/container": np.frombuffer(json.dumps(container.description()).encode(), dtype=np.uint8)}
    image = getattr(container, "image", None)
    if image is not None and image.size <= MASK_STORED:
        log["spherefill/container_image"] = np.packbits(image)
    return log


def _savez_compressed(path, **arrays):
    """What ``numpy.savez_compressed`` writes, with each array's data passed to the compressor in 1 MiB blocks
    straight from the array: NumPy copies it through 16 MiB buffers, more than a run that ended short of memory
    may have left."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name, value in arrays.items():
            array = np.asarray(value, order="C")
            with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                np.lib.format.write_array_header_1_0(member, np.lib.format.header_data_from_array_1_0(array))
                data = array.reshape(-1).view(np.uint8)
                for start in range(0, len(data), 1 << 20):
                    member.write(data[start:start + (1 << 20)])


def _write_xyz(packing, path):
    # The seed is written in hexadecimal: ASE reads a decimal one of 2**63 or more as a float and loses digits,
    # and keeps this form as text, which int(text, 16) reads back exactly. Disks lie in the plane z = 0 of a cell
    # whose third vector is zero and which is not periodic along z: ASE and OVITO take it as a 2D cell.
    lx, ly, lz = _in_space(box_lengths(packing.box)).tolist()
    pbc = " ".join("T" if flag else "F" for flag in _in_space(np.array(periodic_axes(packing.box))))
    plane = " dimensions=2" if packing.dimensions == 2 else ""
    if packing.container is not None:
        plane += f' container="{container_text(packing.container)}"'
    for name, value in packing.densified.items():
        plane += f" {XYZ_DENSIFIED}{name}={json.dumps(value, separators=(',', ':'))}"  # no blank but in text
    with open(path, "w", encoding="utf-8") as out:
        out.write(f"{packing.count}\n")
        out.write(f'Lattice="{lx!r} 0.0 0.0 0.0 {ly!r} 0.0 0.0 0.0 {lz!r}" '
                  f'Properties=species:S:1:pos:R:3:radius:R:1 pbc="{pbc}" seed={packing.seed or 0:#x}{plane}\n')
        for positions, radii in _pieces(packing):
            for (x, y, z), r in _rows(_in_space(positions), radii):
                out.write(f"X {x!r} {y!r} {z!r} {r!r}\n")


def _in_space(values: np.ndarray) -> np.ndarray:
    """Lengths, flags or positions of fewer than three axes padded with zeros (False) to three, for the formats
    that know only space."""
    missing = 3 - values.shape[-1]
    if missing == 0:
        return values  # no copy of a packing that may have filled the memory
    return np.concatenate([values, np.zeros(values.shape[:-1] + (missing,), dtype=values.dtype)], axis=-1)


def _write_lammps(packing, path, classes=None, density=None):
    # Disks: a thin z slab around the plane z = 0 that holds them, which LAMMPS's `dimension 2` accepts.
    plane = packing.dimensions == 2
    lx, ly, lz = _in_space(box_lengths(packing.box)).tolist()
    classes = classes or size_classes(_radius_range(packing))
    density = np.ones(1) if density is None else density
    with open(path, "w", encoding="ascii") as out:
        out.write(f"LAMMPS data file written by spherefill (seed {packing.seed or 0}, "
                  f"{boundary_text(packing.box)}, LAMMPS boundary {lammps_boundary(packing.box)}"
                  f"{', dimension 2' if plane else ''})\n")
        if packing.container is not None:
            out.write(f"# the box bounds the {packing.container.text()} ({container_text(packing.container)})\n")
        if packing.densified:
            out.write(f"{DATA_DENSIFIED}{json.dumps(packing.densified)}\n")
        out.write("\n")
        out.write(f"{packing.count} atoms\n{len(classes.bounds)} atom types\n")
        if len(classes.bounds) > 1:
            for number, ((low, high), rho) in enumerate(zip(classes.bounds, density.tolist()), start=1):
                out.write(f"# atom type {number}: radius {low!r} to {high!r}, density {rho!r}\n")
        out.write("\n")
        z_bounds = f"{LAMMPS_PLANE[0]!r} {LAMMPS_PLANE[1]!r}" if plane else f"0.0 {lz!r}"
        out.write(f"0.0 {lx!r} xlo xhi\n0.0 {ly!r} ylo yhi\n{z_bounds} zlo zhi\n\n")
        out.write("Atoms # sphere\n\n")
        i = 0
        for positions, radii in _pieces(packing):
            of = classes.of(radii)
            for i, ((x, y, z), r, kind, rho) in enumerate(_rows(_in_space(positions), radii, of + 1, density[of]),
                                                          start=i + 1):
                out.write(f"{i} {kind} {2.0 * r!r} {rho!r} {x!r} {y!r} {z!r}\n")


def _write_gsd(packing, path, classes=None, density=None):
    # HOOMD's frame has its origin at the box centre and wraps centres into [-L/2, L/2); single precision is what
    # every reader of the schema takes. The packing itself, to the bit, travels in log chunks beside it.
    hoomd = gsd_module()
    d = packing.dimensions
    lengths = box_lengths(packing.box)
    classes = classes or size_classes(packing.radii)
    of = classes.of(packing.radii)
    centred = (packing.positions - 0.5 * lengths).astype(np.float32)
    half = (0.5 * lengths).astype(np.float32)
    centred = np.where(centred >= half, centred - lengths.astype(np.float32), centred)
    frame = hoomd.Frame()
    frame.configuration.step = 0
    frame.configuration.dimensions = d
    frame.configuration.box = [*lengths.tolist(), *([0.0] if d == 2 else []), 0.0, 0.0, 0.0]
    frame.particles.N = packing.count
    frame.particles.position = np.column_stack([centred, np.zeros(len(centred), np.float32)]) if d == 2 \
        else centred
    frame.particles.diameter = (2.0 * packing.radii).astype(np.float32)
    frame.particles.types = [str(number) for number in range(1, len(classes.bounds) + 1)]
    frame.particles.typeid = of.astype(np.uint32)
    if density is not None:
        frame.particles.mass = (density[of] * ball_volumes(packing.radii, d)).astype(np.float32)
    frame.log = {
        "spherefill/position": np.ascontiguousarray(packing.positions, dtype=np.float64),
        "spherefill/radius": np.ascontiguousarray(packing.radii, dtype=np.float64),
        "spherefill/box_lengths": lengths,
        "spherefill/periodic": np.array(periodic_axes(packing.box), dtype=np.uint8),
        "spherefill/seed": np.array([packing.seed or 0], dtype=np.uint64),
        **_container_log(packing.container),
    }
    if packing.densified:
        frame.log[GSD_DENSIFIED] = np.frombuffer(json.dumps(packing.densified).encode(), dtype=np.uint8)
    with hoomd.open(str(path), mode="w") as trajectory:
        trajectory.append(frame)


def _rows(*arrays):
    """The rows of equally long arrays, zipped, as Python numbers (whose repr reads back exactly)."""
    for start in range(0, len(arrays[0]), _BLOCK):
        yield from zip(*(array[start:start + _BLOCK].tolist() for array in arrays))


def _write_joined(out, values, *, first=True) -> None:
    """Write ``" ".join(map(repr, values))`` for a one-dimensional array or a range, a block at a time; not
    ``first``: the values go on from earlier ones, after a blank."""
    for start in range(0, len(values), _BLOCK):
        block = values[start:start + _BLOCK]
        out.write(("" if first and not start else " ") + " ".join(map(repr, block.tolist()
                                                                      if isinstance(block, np.ndarray) else block)))


def _write_joined_pieces(out, pieces) -> None:
    """``_write_joined`` of the arrays of ``pieces`` one after another, as of one array (empty ones add nothing)."""
    first = True
    for values in pieces:
        if len(values):
            _write_joined(out, values, first=first)
            first = False


def _box_fields(box):
    """The box edges and the periodicity of each axis as the text of two VTK field arrays, so that ParaView
    and VTK readers know the box the spheres were packed into."""
    lengths = " ".join(repr(v) for v in box_lengths(box).tolist())
    return lengths, " ".join(str(int(p)) for p in periodic_axes(box))


def _container_fields(container) -> dict:
    """The container as numeric field arrays (name: values): its kind (1 cylinder, 2 ball, 3 mask) and sizes."""
    if container is None:
        return {}
    if container.kind == "cylinder":
        return {"container_kind": [1], "container_radius": [container.radius], "container_height": [container.height],
                "container_axis": ["xyz".index(container.axis)], "container_periodic": [int(container.periodic)]}
    if container.kind == "ball":
        return {"container_kind": [2], "container_radius": [container.radius],
                "container_inner_radius": [container.inner_radius]}
    return {"container_kind": [3], "container_voxel_size": [container.voxel_size],
            "container_shape": list(container.image.shape)}


def _densified_fields(densified: dict) -> dict:
    """The numbers of what densified the packing as numeric field arrays (``densified_<field>``): field data
    holds no text."""
    return {f"densified_{name}": [value] for name, value in densified.items()
            if isinstance(value, (int, float)) and not isinstance(value, bool)}


def _write_vtk(packing, path):
    n = packing.count
    with open(path, "w", encoding="ascii") as out:
        out.write("# vtk DataFile Version 3.0\nspherefill packing\nASCII\nDATASET UNSTRUCTURED_GRID\n")
        lengths, periodic = _box_fields(packing.box)
        d = packing.dimensions
        extra = _container_fields(packing.container) | _densified_fields(packing.densified)
        out.write(f"FIELD FieldData {2 + len(extra)}\nbox_lengths {d} 1 double\n{lengths}\nperiodic {d} 1 int\n"
                  f"{periodic}\n")
        for name, values in extra.items():
            out.write(f"{name} {len(values)} 1 double\n{' '.join(repr(float(v)) for v in values)}\n")
        out.write(f"POINTS {n} double\n")
        for positions, _ in _pieces(packing):
            for (x, y, z), in _rows(_in_space(positions)):
                out.write(f"{x!r} {y!r} {z!r}\n")
        out.write(f"CELLS {n} {2 * n}\n")
        for i in range(n):
            out.write(f"1 {i}\n")
        out.write(f"CELL_TYPES {n}\n")  # 1 = VTK_VERTEX
        for _ in range(n):
            out.write("1\n")
        out.write(f"POINT_DATA {n}\nSCALARS radius double 1\nLOOKUP_TABLE default\n")
        for _, radii in _pieces(packing):  # a second pass over a packing in parts
            for r, in _rows(radii):
                out.write(f"{r!r}\n")


def _write_vtu(packing, path):
    n = packing.count
    with open(path, "w", encoding="ascii") as out:
        out.write('<?xml version="1.0"?>\n<VTKFile type="UnstructuredGrid" version="0.1" byte_order="LittleEndian">\n')
        lengths, periodic = _box_fields(packing.box)
        d = packing.dimensions
        out.write('<UnstructuredGrid>\n<FieldData>\n'
                  f'<DataArray type="Float64" Name="box_lengths" NumberOfComponents="{d}" NumberOfTuples="1" '
                  f'format="ascii">{lengths}</DataArray>\n'
                  f'<DataArray type="Int32" Name="periodic" NumberOfComponents="{d}" NumberOfTuples="1" '
                  f'format="ascii">{periodic}</DataArray>\n')
        for name, values in (_container_fields(packing.container) | _densified_fields(packing.densified)).items():
            out.write(f'<DataArray type="Float64" Name="{name}" NumberOfComponents="{len(values)}" '
                      f'NumberOfTuples="1" format="ascii">{" ".join(repr(float(v)) for v in values)}</DataArray>\n')
        out.write('</FieldData>\n')
        out.write(f'<Piece NumberOfPoints="{n}" NumberOfCells="{n}">\n')
        out.write('<Points>\n<DataArray type="Float64" NumberOfComponents="3" format="ascii">\n')
        _write_joined_pieces(out, (_in_space(positions).ravel() for positions, _ in _pieces(packing)))
        out.write("\n</DataArray>\n</Points>\n")
        out.write('<Cells>\n<DataArray type="Int64" Name="connectivity" format="ascii">\n')
        _write_joined(out, range(n))
        out.write("\n</DataArray>\n")
        out.write('<DataArray type="Int64" Name="offsets" format="ascii">\n')
        _write_joined(out, range(1, n + 1))
        out.write("\n</DataArray>\n")
        out.write('<DataArray type="UInt8" Name="types" format="ascii">\n')  # 1 = VTK_VERTEX
        _write_joined(out, np.ones(n, dtype=np.uint8))
        out.write("\n</DataArray>\n</Cells>\n")
        out.write('<PointData Scalars="radius">\n<DataArray type="Float64" Name="radius" format="ascii">\n')
        _write_joined_pieces(out, (radii for _, radii in _pieces(packing)))  # a second pass over a packing in parts
        out.write("\n</DataArray>\n</PointData>\n")
        out.write("</Piece>\n</UnstructuredGrid>\n</VTKFile>\n")


_WRITERS = {
    ".csv": _write_csv,
    ".npz": _write_npz,
    ".xyz": _write_xyz,
    ".data": _write_lammps,
    ".gsd": _write_gsd,
    ".vtk": _write_vtk,
    ".vtu": _write_vtu,
}
# The formats that hold an array in one piece: a packing in parts is read whole to write them.
_WHOLE = (".npz", ".gsd")
# The dimensions each format can hold: the points of VTK live in space, XYZ, LAMMPS and GSD know space and the plane.
_DIMENSIONS_HELD = {".csv": DIMENSIONS, ".npz": DIMENSIONS, ".xyz": (2, 3), ".data": (2, 3), ".gsd": (2, 3),
                    ".vtk": (1, 2, 3), ".vtu": (1, 2, 3)}


def check_dimensions(path: Path, dimensions: int) -> None:
    """Raise ValueError unless the format of ``path`` can hold a packing of ``dimensions`` axes, naming those
    that can."""
    suffix = path.suffix.lower()
    if dimensions not in _DIMENSIONS_HELD[suffix]:
        able = [fmt for fmt in FORMATS if dimensions in _DIMENSIONS_HELD[fmt]]
        raise ValueError(f"{path}: a {dimensions}-dimensional packing cannot be written as {suffix}; use "
                         f"{', '.join(able)}")
