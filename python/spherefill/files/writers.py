"""Writing packings to the files other tools read, and reading spherefill's own files back.

Formats, chosen by suffix:

``.csv``   a comment line with the count, box, periodicity and seed, then x, y, z, radius with a header line
``.npz``   NumPy archive: positions, radii, box, seed, statistics, history, acceptance times, radius law
           (and attempted positions, radii left out)
``.xyz``   extended XYZ with Lattice, pbc per axis and a radius column (ASE, OVITO)
``.data``  LAMMPS data file, atom style sphere (diameter and density 1 per atom); read it with the
           ``boundary`` its header names (``p p p``, ``f f f``, or e.g. ``p p f`` for walls along z)
``.vtk``   legacy VTK unstructured grid, one vertex per sphere with a radius point field (ParaView), and
           the box lengths and per-axis periodicity as field data
``.vtu``   VTK XML unstructured grid, the same content

Every file is written whole or not at all (see ``spherefill.files.atomic``). ``load`` reads ``.npz``, ``.csv``,
``.xyz`` and ``.data`` back and refuses a damaged file with ``PackingFileError``.

Imports the other file modules, the geometry layer and the Packing record.
"""

from __future__ import annotations

import os
import zipfile
from pathlib import Path

import numpy as np

from spherefill._types import Domain
from spherefill.files.atomic import atomic_path
from spherefill.files.readers import LAMMPS_PLANE, READABLE, csv_comment, csv_header, read
from spherefill.geometry import DIMENSIONS, boundary_text, box_lengths, lammps_boundary, periodic_axes
from spherefill.packing import HISTORY_FIELDS, Packing

FORMATS = (".csv", ".npz", ".xyz", ".data", ".vtk", ".vtu")
# The text writers turn this many rows into Python numbers at a time: a copy of the whole packing as Python
# objects would take several times its size, which a run that ended short of memory does not have.
_BLOCK = 1 << 16


def check_output_path(path: str | os.PathLike) -> Path:
    """Raise ValueError unless ``path`` has a known suffix and can be written; returns it as a Path."""
    path = Path(path)
    if path.suffix.lower() not in FORMATS:
        raise ValueError(f"{path}: unknown file format {path.suffix or '(no suffix)'!r}; "
                         f"use one of {', '.join(FORMATS)}")
    check_writable(path)
    return path


def check_writable(path: str | os.PathLike) -> Path:
    """Raise ValueError unless a file can be created or replaced at ``path``."""
    path = Path(path)
    parent = path.parent if str(path.parent) else Path(".")
    if path.is_dir():
        raise ValueError(f"{path}: is a directory")
    if not parent.is_dir():
        raise ValueError(f"{path}: directory {parent} does not exist")
    if not os.access(parent, os.W_OK) or (path.exists() and not os.access(path, os.W_OK)):
        raise ValueError(f"{path}: not writable")
    return path


def save(packing: Packing, path: str | os.PathLike) -> Path:
    """Write ``packing`` to ``path`` in the format its suffix names.

    The file is written under a temporary name and renamed over ``path`` once complete, so an interruption
    or a full disk leaves the earlier file as it was.
    """
    path = check_output_path(path)
    check_dimensions(path, packing.dimensions)
    with atomic_path(path) as temporary:
        _WRITERS[path.suffix.lower()](packing, temporary)
    return path


def load(path: str | os.PathLike, *, box: Domain | None = None, check: bool = True) -> Packing:
    """Read a packing written as ``.npz``, ``.csv``, ``.xyz`` or ``.data``.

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

    Returns
    -------
    Packing
        For ``.csv``, ``.xyz`` and ``.data``, which store no statistics, every sphere counts as one accepted
        attempt and ``stopped_by`` is ``"unknown"``.

    Raises
    ------
    PackingFileError
        (a ValueError) When the file is damaged or is not a packing; the message names the file and the fault.
    ValueError
        For a suffix spherefill does not read.
    OSError
        When the file cannot be opened.
    """
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix not in READABLE:
        raise ValueError(f"{path}: spherefill reads {', '.join(READABLE)} files, not {suffix or 'this file'}")
    if not isinstance(check, bool):
        raise TypeError(f"check must be True or False, got {check!r}")
    return read(path, box, check)


def _write_csv(packing, path):
    d = packing.dimensions
    table = np.column_stack([packing.positions, packing.radii]) if packing.count else np.empty((0, d + 1))
    np.savetxt(path, table, fmt="%.17g", delimiter=",", header=f"{csv_comment(packing)}\n{csv_header(d)}",
               comments="")


def _write_npz(packing, path):
    extra = {}
    if packing.attempted_positions is not None:
        extra["attempted_positions"] = packing.attempted_positions
    if packing.unplaced_radii is not None:
        extra["unplaced_radii"] = packing.unplaced_radii
    if packing.accepted_at is not None:
        extra["accepted_at"] = np.asarray(packing.accepted_at, dtype=np.uint64)
    history = {"history_" + name: np.asarray(packing.history.get(name, [])) for name in HISTORY_FIELDS}
    statistics = {"statistics_" + name: np.asarray(value) for name, value in packing.statistics.items()}
    _savez_compressed(
        path, positions=packing.positions, radii=packing.radii,
        box_lengths=box_lengths(packing.box), periodic=np.bool_(packing.box.periodic),
        periodic_axes=np.array(packing.box.periodic_axes, dtype=np.bool_),
        seed=np.uint64(packing.seed or 0), stopped_by=np.str_(packing.stopped_by),
        radius_law=np.str_(packing.radius_law), method=np.str_(packing.method),
        **statistics, **history, **extra)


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
    with open(path, "w", encoding="ascii") as out:
        out.write(f"{packing.count}\n")
        out.write(f'Lattice="{lx!r} 0.0 0.0 0.0 {ly!r} 0.0 0.0 0.0 {lz!r}" '
                  f'Properties=species:S:1:pos:R:3:radius:R:1 pbc="{pbc}" seed={packing.seed or 0:#x}{plane}\n')
        for (x, y, z), r in _rows(_in_space(packing.positions), packing.radii):
            out.write(f"X {x!r} {y!r} {z!r} {r!r}\n")


def _in_space(values: np.ndarray) -> np.ndarray:
    """Lengths, flags or positions of fewer than three axes padded with zeros (False) to three, for the formats
    that know only space."""
    missing = 3 - values.shape[-1]
    if missing == 0:
        return values  # no copy of a packing that may have filled the memory
    return np.concatenate([values, np.zeros(values.shape[:-1] + (missing,), dtype=values.dtype)], axis=-1)


def _write_lammps(packing, path):
    # Disks: a thin z slab around the plane z = 0 that holds them, which LAMMPS's `dimension 2` accepts.
    plane = packing.dimensions == 2
    lx, ly, lz = _in_space(box_lengths(packing.box)).tolist()
    with open(path, "w", encoding="ascii") as out:
        out.write(f"LAMMPS data file written by spherefill (seed {packing.seed or 0}, "
                  f"{boundary_text(packing.box)}, LAMMPS boundary {lammps_boundary(packing.box)}"
                  f"{', dimension 2' if plane else ''})\n\n")
        out.write(f"{packing.count} atoms\n1 atom types\n\n")
        z_bounds = f"{LAMMPS_PLANE[0]!r} {LAMMPS_PLANE[1]!r}" if plane else f"0.0 {lz!r}"
        out.write(f"0.0 {lx!r} xlo xhi\n0.0 {ly!r} ylo yhi\n{z_bounds} zlo zhi\n\n")
        out.write("Atoms # sphere\n\n")
        for i, ((x, y, z), r) in enumerate(_rows(_in_space(packing.positions), packing.radii), start=1):
            out.write(f"{i} 1 {2.0 * r!r} 1.0 {x!r} {y!r} {z!r}\n")


def _rows(*arrays):
    """The rows of equally long arrays, zipped, as Python numbers (whose repr reads back exactly)."""
    for start in range(0, len(arrays[0]), _BLOCK):
        yield from zip(*(array[start:start + _BLOCK].tolist() for array in arrays))


def _write_joined(out, values) -> None:
    """Write ``" ".join(map(repr, values))`` for a one-dimensional array or a range, a block at a time."""
    for start in range(0, len(values), _BLOCK):
        block = values[start:start + _BLOCK]
        out.write((" " if start else "") + " ".join(map(repr, block.tolist() if isinstance(block, np.ndarray)
                                                        else block)))


def _box_fields(box):
    """The box edges and the periodicity of each axis as the text of two VTK field arrays, so that ParaView
    and VTK readers know the box the spheres were packed into."""
    lengths = " ".join(repr(v) for v in box_lengths(box).tolist())
    return lengths, " ".join(str(int(p)) for p in periodic_axes(box))


def _write_vtk(packing, path):
    n = packing.count
    with open(path, "w", encoding="ascii") as out:
        out.write("# vtk DataFile Version 3.0\nspherefill packing\nASCII\nDATASET UNSTRUCTURED_GRID\n")
        lengths, periodic = _box_fields(packing.box)
        d = packing.dimensions
        out.write(f"FIELD FieldData 2\nbox_lengths {d} 1 double\n{lengths}\nperiodic {d} 1 int\n{periodic}\n")
        out.write(f"POINTS {n} double\n")
        for (x, y, z), in _rows(_in_space(packing.positions)):
            out.write(f"{x!r} {y!r} {z!r}\n")
        out.write(f"CELLS {n} {2 * n}\n")
        for i in range(n):
            out.write(f"1 {i}\n")
        out.write(f"CELL_TYPES {n}\n")  # 1 = VTK_VERTEX
        for _ in range(n):
            out.write("1\n")
        out.write(f"POINT_DATA {n}\nSCALARS radius double 1\nLOOKUP_TABLE default\n")
        for r, in _rows(packing.radii):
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
                  f'format="ascii">{periodic}</DataArray>\n</FieldData>\n')
        out.write(f'<Piece NumberOfPoints="{n}" NumberOfCells="{n}">\n')
        out.write('<Points>\n<DataArray type="Float64" NumberOfComponents="3" format="ascii">\n')
        _write_joined(out, _in_space(packing.positions).ravel())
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
        _write_joined(out, packing.radii)
        out.write("\n</DataArray>\n</PointData>\n")
        out.write("</Piece>\n</UnstructuredGrid>\n</VTKFile>\n")


_WRITERS = {
    ".csv": _write_csv,
    ".npz": _write_npz,
    ".xyz": _write_xyz,
    ".data": _write_lammps,
    ".vtk": _write_vtk,
    ".vtu": _write_vtu,
}
# The dimensions each format can hold: the points of VTK live in space, XYZ and LAMMPS know space and the plane.
_DIMENSIONS_HELD = {".csv": DIMENSIONS, ".npz": DIMENSIONS, ".xyz": (2, 3), ".data": (2, 3), ".vtk": (1, 2, 3),
                    ".vtu": (1, 2, 3)}


def check_dimensions(path: Path, dimensions: int) -> None:
    """Raise ValueError unless the format of ``path`` can hold a packing of ``dimensions`` axes, naming those
    that can."""
    suffix = path.suffix.lower()
    if dimensions not in _DIMENSIONS_HELD[suffix]:
        able = [fmt for fmt in FORMATS if dimensions in _DIMENSIONS_HELD[fmt]]
        raise ValueError(f"{path}: a {dimensions}-dimensional packing cannot be written as {suffix}; use "
                         f"{', '.join(able)}")
