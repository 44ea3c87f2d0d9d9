"""Voxel images of a packing, for FFT homogenisation, pore networks and image-based tools.

Formats written, chosen by suffix:

``.npy``  NumPy array, shape (nx, ny, nz), x the first index
``.vti``  VTK XML image data: one cell per voxel (``solid_fraction`` or ``label``), binary, with the box lengths
          and the periodicity as field data
``.raw``  the bare voxels (x fastest, little-endian; labels as int32) with a MetaImage text header ``.mhd``
          beside it, which ParaView, VTK, ITK and Fiji open
"""

from __future__ import annotations

import math
import numbers
from pathlib import Path

import numpy as np

from spherefill import memory
from spherefill._types import voxel_counts, voxel_labels
from spherefill.analysis import box_lengths, periodic_axes
from spherefill.safeio import atomic_path

FORMATS = (".npy", ".vti", ".raw")


def image_shape(box, n=None, voxel_size=None) -> tuple[int, int, int]:
    """Voxels per axis: ``n`` as an int (a cube of n per axis) or three ints, or the box cut into cubes of
    edge ``voxel_size`` (rounded to a whole number per axis, so the voxels are as close to cubes as the box
    allows)."""
    if (n is None) == (voxel_size is None):
        raise ValueError("give either the number of voxels n or voxel_size")
    if voxel_size is not None:
        if isinstance(voxel_size, bool) or not isinstance(voxel_size, numbers.Real) or not voxel_size > 0 \
                or not np.isfinite(voxel_size):
            raise ValueError(f"voxel_size must be a positive number, got {voxel_size!r}")
        return tuple(max(1, int(round(L / voxel_size))) for L in box_lengths(box))
    counts = [n] * 3 if isinstance(n, numbers.Integral) and not isinstance(n, bool) else list(n) \
        if isinstance(n, (tuple, list, np.ndarray)) else None
    if counts is None or len(counts) != 3 or not all(
            isinstance(c, numbers.Integral) and not isinstance(c, bool) and c >= 1 for c in counts):
        raise ValueError(f"n must be a positive integer or three of them, got {n!r}")
    return tuple(int(c) for c in counts)


def voxelize(packing, n=None, *, voxel_size=None, labels=False, subsamples=4) -> np.ndarray:
    """A voxel image of the packing over its whole box.

    Parameters
    ----------
    packing : Packing
    n : int or sequence of 3 ints
        Voxels per axis (a single int gives n × n × n).
    voxel_size : float, optional
        Instead of ``n``: cut the box into voxels of about this edge.
    labels : bool
        Return the index of the sphere that holds each voxel centre (-1 for pore space) instead of the solid
        fraction.
    subsamples : int
        Sample points per axis and voxel for the solid fraction (subsamples³ points per voxel).

    Returns
    -------
    numpy.ndarray
        Shape (nx, ny, nz), x the first index. The solid fraction per voxel as float32 (multiples of
        1/subsamples³), whose mean is the packing fraction to within the sampling error; or int64 labels.
        Spheres crossing a periodic face fill the voxels at the opposite face too.
    """
    if not all(hasattr(packing, name) for name in ("positions", "radii", "box")):
        raise TypeError(f"voxelize needs a Packing (or an object with positions, radii and box), got "
                        f"{type(packing).__name__}")
    shape = image_shape(packing.box, n, voxel_size)
    # Labels are 8 bytes a voxel; a solid fraction takes its counts and the float image made of them.
    memory.require(8.0 * math.prod(shape), f"an image of {' x '.join(map(str, shape))} voxels",
                   "use fewer or larger voxels")
    if isinstance(subsamples, bool) or not isinstance(subsamples, numbers.Integral) or not 1 <= subsamples <= 64:
        raise ValueError(f"subsamples must be an integer from 1 to 64, got {subsamples!r}")
    positions = np.asarray(packing.positions, dtype=np.float64).reshape(-1, 3)
    radii = np.asarray(packing.radii, dtype=np.float64)
    lengths = [float(v) for v in box_lengths(packing.box)]
    periodic = list(periodic_axes(packing.box))
    if labels:
        return voxel_labels(positions, radii, lengths, periodic, list(shape))
    counts = voxel_counts(positions, radii, lengths, periodic, list(shape), int(subsamples))
    image = counts.astype(np.float32)
    image *= np.float32(1.0 / subsamples ** 3)
    return np.minimum(image, np.float32(1.0), out=image)  # only overlapping input (not a packing) exceeds 1


def check_output_path(path) -> Path:
    """Raise ValueError unless ``path`` has a voxel image suffix and can be written; returns it as a Path."""
    from spherefill.io import check_writable

    path = Path(path)
    if path.suffix.lower() not in FORMATS:
        raise ValueError(f"{path}: unknown voxel image format {path.suffix or '(no suffix)'!r}; "
                         f"use one of {', '.join(FORMATS)}")
    return check_writable(path)


def is_voxel_path(path) -> bool:
    """Whether ``path`` names a voxel image file (by its suffix)."""
    return Path(path).suffix.lower() in FORMATS


def save(image, path, box) -> Path:
    """Write a voxel image of ``box`` to ``path`` (``.npy``, ``.vti`` or ``.raw`` + ``.mhd``).

    Each file is written to a temporary name and then renamed, so a reader never sees half a file.

    Returns
    -------
    pathlib.Path
        The path written.
    """
    path = check_output_path(path)
    image = np.asarray(image)
    if image.ndim != 3:
        raise ValueError(f"a voxel image has three axes, got shape {image.shape}")
    _WRITERS[path.suffix.lower()](image, path, box)
    return path


def _atomically(path, write):
    with atomic_path(path) as temporary, open(temporary, "wb") as handle:
        write(handle)


def _write_npy(image, path, box):
    _atomically(path, lambda handle: np.save(handle, image))


_VTK_TYPES = {np.dtype(np.float32): "Float32", np.dtype(np.float64): "Float64", np.dtype(np.int64): "Int64",
              np.dtype(np.uint8): "UInt8", np.dtype(np.int32): "Int32", np.dtype(np.uint32): "UInt32"}


def _element_type(image, table):
    dtype = image.dtype.newbyteorder("<") if image.dtype.byteorder == ">" else image.dtype
    if dtype not in table:
        raise ValueError(f"cannot write voxels of type {image.dtype}; use float32, float64, int32 or int64")
    return table[dtype]


def _write_vti(image, path, box):
    kind = _element_type(image, _VTK_TYPES)
    name = "label" if np.issubdtype(image.dtype, np.integer) else "solid_fraction"
    nx, ny, nz = image.shape
    spacing = [float(v) for v in box_lengths(box) / np.array(image.shape)]
    lengths = " ".join(repr(float(v)) for v in box_lengths(box))
    periodic = " ".join(str(int(p)) for p in periodic_axes(box))
    # VTK orders cells with x fastest: the transpose of NumPy's C order for an (nx, ny, nz) array.
    payload = np.asarray(image, dtype=image.dtype.newbyteorder("<")).ravel(order="F").tobytes()
    header = (
        '<?xml version="1.0"?>\n'
        '<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" header_type="UInt64">\n'
        f'<ImageData WholeExtent="0 {nx} 0 {ny} 0 {nz}" Origin="0 0 0" '
        f'Spacing="{spacing[0]!r} {spacing[1]!r} {spacing[2]!r}">\n'
        '<FieldData>\n'
        f'<DataArray type="Float64" Name="box_lengths" NumberOfTuples="3" format="ascii">{lengths}</DataArray>\n'
        f'<DataArray type="UInt8" Name="periodic" NumberOfTuples="3" format="ascii">{periodic}</DataArray>\n'
        '</FieldData>\n'
        f'<Piece Extent="0 {nx} 0 {ny} 0 {nz}">\n'
        f'<CellData Scalars="{name}">\n'
        f'<DataArray type="{kind}" Name="{name}" format="appended" offset="0"/>\n'
        '</CellData>\n</Piece>\n</ImageData>\n<AppendedData encoding="raw">\n_'
    ).encode("ascii")

    def write(handle):
        handle.write(header)
        handle.write(np.array([len(payload)], dtype="<u8").tobytes())
        handle.write(payload)
        handle.write(b"\n</AppendedData>\n</VTKFile>\n")

    _atomically(path, write)


_META_TYPES = {np.dtype(np.float32): "MET_FLOAT", np.dtype(np.float64): "MET_DOUBLE",
               np.dtype(np.int64): "MET_LONG_LONG", np.dtype(np.int32): "MET_INT", np.dtype(np.uint8): "MET_UCHAR",
               np.dtype(np.uint32): "MET_UINT"}


def _write_raw(image, path, box):
    if image.dtype == np.int64 and (image.size == 0 or -2**31 <= image.min() and image.max() < 2**31):
        # Several MetaImage readers (VTK's among them) know no 64-bit integers; labels fit in 32 bits.
        image = image.astype(np.int32)
    kind = _element_type(image, _META_TYPES)
    spacing = [float(v) for v in box_lengths(box) / np.array(image.shape)]
    header = "\n".join([
        "ObjectType = Image",
        "NDims = 3",
        f"DimSize = {image.shape[0]} {image.shape[1]} {image.shape[2]}",
        f"ElementSpacing = {spacing[0]!r} {spacing[1]!r} {spacing[2]!r}",
        # MetaImage places the first voxel's centre at the offset.
        f"Offset = {0.5 * spacing[0]!r} {0.5 * spacing[1]!r} {0.5 * spacing[2]!r}",
        f"ElementType = {kind}",
        "ElementByteOrderMSB = False",
        f"ElementDataFile = {path.name}",
        "",
    ])
    data = np.asarray(image, dtype=image.dtype.newbyteorder("<")).ravel(order="F").tobytes()
    _atomically(path, lambda handle: handle.write(data))
    _atomically(path.with_suffix(".mhd"), lambda handle: handle.write(header.encode("ascii")))


_WRITERS = {".npy": _write_npy, ".vti": _write_vti, ".raw": _write_raw}
