"""Writing packings to the files other tools read, and reading spherefill's own files back.

Formats, chosen by suffix:

``.csv``   x, y, z, radius with a header line
``.npz``   NumPy archive: positions, radii, box, seed, statistics, history, acceptance times, radius law
           (and attempted positions)
``.xyz``   extended XYZ with Lattice, pbc and a radius column (ASE, OVITO)
``.data``  LAMMPS data file, atom style sphere (diameter and density 1 per atom)
``.vtk``   legacy VTK unstructured grid, one vertex per sphere with a radius point field (ParaView), and
           the box lengths and per-axis periodicity as field data
``.vtu``   VTK XML unstructured grid, the same content
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from spherefill._types import Domain
from spherefill.packing import STATISTICS_FIELDS, Packing

FORMATS = (".csv", ".npz", ".xyz", ".data", ".vtk", ".vtu")
READABLE = (".csv", ".npz")


def check_output_path(path) -> Path:
    """Raise ValueError unless ``path`` has a known suffix and can be written; returns it as a Path."""
    path = Path(path)
    if path.suffix.lower() not in FORMATS:
        raise ValueError(f"{path}: unknown file format {path.suffix or '(no suffix)'!r}; "
                         f"use one of {', '.join(FORMATS)}")
    check_writable(path)
    return path


def check_writable(path) -> Path:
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


def save(packing, path) -> Path:
    """Write ``packing`` to ``path`` in the format its suffix names."""
    path = check_output_path(path)
    _WRITERS[path.suffix.lower()](packing, path)
    return path


def load(path, *, box=None):
    """Read a packing written as ``.npz`` or ``.csv``.

    Parameters
    ----------
    path : str or path-like
    box : Domain, optional
        The box of a CSV file, which does not store one. Without it the box is the closed box from the
        origin to the largest sphere extent along each axis.

    Returns
    -------
    Packing
    """
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix not in READABLE:
        raise ValueError(f"{path}: spherefill reads {' and '.join(READABLE)} files, not {suffix or 'this file'}")
    if suffix == ".npz":
        with np.load(path, allow_pickle=False) as data:
            lengths = data["box_lengths"]
            attempted = data["attempted_positions"] if "attempted_positions" in data else None
            accepted_at = data["accepted_at"] if "accepted_at" in data else None
            radius_law = str(data["radius_law"]) if "radius_law" in data else ""
            seed = int(data["seed"])
            return Packing(
                positions=data["positions"], radii=data["radii"],
                box=Domain(*map(float, lengths), periodic=bool(data["periodic"])),
                seed=seed if seed != 0 else None,
                statistics={name: data["statistics_" + name].item() for name in STATISTICS_FIELDS},
                stopped_by=str(data["stopped_by"]),
                history={name: data["history_" + name] for name in ("attempts", "spheres", "packing_fraction")},
                attempted_positions=attempted, accepted_at=accepted_at, radius_law=radius_law,
            )
    table = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
    if table.shape[1] != 4:
        raise ValueError(f"{path}: expected the columns x,y,z,radius")
    positions, radii = np.ascontiguousarray(table[:, :3]), np.ascontiguousarray(table[:, 3])
    if box is None:
        extent = (positions + radii[:, None]).max(axis=0) if len(radii) else np.ones(3)
        box = Domain(*map(float, extent), periodic=False)
    return Packing(positions=positions, radii=radii, box=box, seed=None,
                   statistics=_statistics_of(radii, box), stopped_by="unknown", history={})


def _statistics_of(radii, box) -> dict:
    """What can be known of a packing read without its statistics: every sphere counts as one accepted
    attempt, and the volume is summed in index order as the simulator sums it."""
    n = len(radii)
    volume = 0.0
    for r in radii.tolist():
        volume = volume + ((4.1887902047863905 * r) * r) * r
    fraction = volume / box.volume
    return {
        "attempted_insertions": n, "accepted_insertions": n, "rejected_insertions": 0,
        "consecutive_rejections": 0, "sphere_count": n,
        "packing_fraction_geometry": fraction, "packing_fraction_simulator": fraction,
        "radius_min": float(radii.min()) if n else 0.0, "radius_max": float(radii.max()) if n else 0.0,
        "radius_mean": float(radii.mean()) if n else 0.0, "radius_median": float(np.median(radii)) if n else 0.0,
        "radius_std": float(radii.std()) if n else 0.0, "total_runtime_seconds": 0.0,
    }


def _lengths(box: Domain):
    return box.length_x, box.length_y, box.length_z


def _write_csv(packing, path):
    table = np.column_stack([packing.positions, packing.radii]) if packing.count else np.empty((0, 4))
    np.savetxt(path, table, fmt="%.17g", delimiter=",", header="x,y,z,radius", comments="")


def _write_npz(packing, path):
    extra = {}
    if packing.attempted_positions is not None:
        extra["attempted_positions"] = packing.attempted_positions
    if packing.accepted_at is not None:
        extra["accepted_at"] = np.asarray(packing.accepted_at, dtype=np.uint64)
    history = {"history_" + name: np.asarray(packing.history.get(name, [])) for name in
               ("attempts", "spheres", "packing_fraction")}
    statistics = {"statistics_" + name: np.asarray(value) for name, value in packing.statistics.items()}
    with open(path, "wb") as handle:
        np.savez_compressed(
            handle, positions=packing.positions, radii=packing.radii,
            box_lengths=np.array(_lengths(packing.box)), periodic=np.bool_(packing.box.periodic),
            seed=np.uint64(packing.seed or 0), stopped_by=np.str_(packing.stopped_by),
            radius_law=np.str_(packing.radius_law),
            **statistics, **history, **extra)


def _write_xyz(packing, path):
    lx, ly, lz = _lengths(packing.box)
    pbc = "T T T" if packing.box.periodic else "F F F"
    with open(path, "w", encoding="ascii") as out:
        out.write(f"{packing.count}\n")
        out.write(f'Lattice="{lx!r} 0.0 0.0 0.0 {ly!r} 0.0 0.0 0.0 {lz!r}" '
                  f'Properties=species:S:1:pos:R:3:radius:R:1 pbc="{pbc}" seed={packing.seed or 0}\n')
        for (x, y, z), r in zip(packing.positions.tolist(), packing.radii.tolist()):
            out.write(f"X {x!r} {y!r} {z!r} {r!r}\n")


def _write_lammps(packing, path):
    lx, ly, lz = _lengths(packing.box)
    with open(path, "w", encoding="ascii") as out:
        out.write(f"LAMMPS data file written by spherefill (seed {packing.seed or 0}, "
                  f"{'periodic' if packing.box.periodic else 'closed'} box)\n\n")
        out.write(f"{packing.count} atoms\n1 atom types\n\n")
        out.write(f"0.0 {lx!r} xlo xhi\n0.0 {ly!r} ylo yhi\n0.0 {lz!r} zlo zhi\n\n")
        out.write("Atoms # sphere\n\n")
        for i, ((x, y, z), r) in enumerate(zip(packing.positions.tolist(), packing.radii.tolist()), start=1):
            out.write(f"{i} 1 {2.0 * r!r} 1.0 {x!r} {y!r} {z!r}\n")


def _box_fields(box):
    """The box edges and the periodicity of each axis as the text of two VTK field arrays, so that ParaView
    and VTK readers know the box the spheres were packed into."""
    from spherefill.analysis import periodic_axes

    lengths = " ".join(repr(float(v)) for v in _lengths(box))
    return lengths, " ".join(str(int(p)) for p in periodic_axes(box))


def _write_vtk(packing, path):
    n = packing.count
    with open(path, "w", encoding="ascii") as out:
        out.write("# vtk DataFile Version 3.0\nspherefill packing\nASCII\nDATASET UNSTRUCTURED_GRID\n")
        lengths, periodic = _box_fields(packing.box)
        out.write(f"FIELD FieldData 2\nbox_lengths 3 1 double\n{lengths}\nperiodic 3 1 int\n{periodic}\n")
        out.write(f"POINTS {n} double\n")
        for x, y, z in packing.positions.tolist():
            out.write(f"{x!r} {y!r} {z!r}\n")
        out.write(f"CELLS {n} {2 * n}\n")
        out.write("".join(f"1 {i}\n" for i in range(n)))
        out.write(f"CELL_TYPES {n}\n")  # 1 = VTK_VERTEX
        out.write("1\n" * n)
        out.write(f"POINT_DATA {n}\nSCALARS radius double 1\nLOOKUP_TABLE default\n")
        for r in packing.radii.tolist():
            out.write(f"{r!r}\n")


def _write_vtu(packing, path):
    n = packing.count

    def numbers(values):
        return " ".join(repr(v) for v in values)

    with open(path, "w", encoding="ascii") as out:
        out.write('<?xml version="1.0"?>\n<VTKFile type="UnstructuredGrid" version="0.1" byte_order="LittleEndian">\n')
        lengths, periodic = _box_fields(packing.box)
        out.write('<UnstructuredGrid>\n<FieldData>\n'
                  f'<DataArray type="Float64" Name="box_lengths" NumberOfComponents="3" NumberOfTuples="1" '
                  f'format="ascii">{lengths}</DataArray>\n'
                  f'<DataArray type="Int32" Name="periodic" NumberOfComponents="3" NumberOfTuples="1" '
                  f'format="ascii">{periodic}</DataArray>\n</FieldData>\n')
        out.write(f'<Piece NumberOfPoints="{n}" NumberOfCells="{n}">\n')
        out.write('<Points>\n<DataArray type="Float64" NumberOfComponents="3" format="ascii">\n')
        out.write(numbers(packing.positions.ravel().tolist()) + "\n</DataArray>\n</Points>\n")
        out.write('<Cells>\n<DataArray type="Int64" Name="connectivity" format="ascii">\n')
        out.write(" ".join(map(str, range(n))) + "\n</DataArray>\n")
        out.write('<DataArray type="Int64" Name="offsets" format="ascii">\n')
        out.write(" ".join(map(str, range(1, n + 1))) + "\n</DataArray>\n")
        out.write('<DataArray type="UInt8" Name="types" format="ascii">\n')  # 1 = VTK_VERTEX
        out.write(" ".join(["1"] * n) + "\n</DataArray>\n</Cells>\n")
        out.write('<PointData Scalars="radius">\n<DataArray type="Float64" Name="radius" format="ascii">\n')
        out.write(numbers(packing.radii.tolist()) + "\n</DataArray>\n</PointData>\n")
        out.write("</Piece>\n</UnstructuredGrid>\n</VTKFile>\n")


_WRITERS = {
    ".csv": _write_csv,
    ".npz": _write_npz,
    ".xyz": _write_xyz,
    ".data": _write_lammps,
    ".vtk": _write_vtk,
    ".vtu": _write_vtu,
}
