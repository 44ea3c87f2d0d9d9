"""Voxel images written to the files image tools read, chosen by suffix:

``.npy``  NumPy array, shape (nx, ny, nz), x the first index
``.vti``  VTK XML image data: one cell per voxel (``solid_fraction``, ``label`` or ``pore``), binary, with the
          box lengths and the periodicity as field data
``.raw``  the bare voxels (x fastest, little-endian; labels as int32, pore images as bytes 0 and 1) with a
          MetaImage text header ``.mhd`` beside it, which ParaView, VTK, ITK and Fiji open

Boolean (pore) images go to ``.vti`` and ``.raw`` as unsigned bytes, 1 for True.

``read_image`` reads the images a ``Mask`` is made of: ``.npy``, ``.raw`` with its ``.mhd`` header (or the
``.mhd`` itself), and ``.tif``/``.tiff`` when tifffile is installed (a stack of z slices by default, transposed to
(x, y, z); ``tiff_axes="xyz"`` takes the array as it is).

Each file is written under a temporary name and renamed, so a reader never sees half a file. Imports the other
file modules and the geometry layer.
"""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

from spherefill.files.atomic import atomic_path
from spherefill.geometry import box_lengths, periodic_axes
from spherefill.npy import read_npy
from spherefill.paths import check_writable


FORMATS = (".npy", ".vti", ".raw")
READABLE_IMAGES = (".npy", ".raw", ".mhd", ".tif", ".tiff")
_META_DTYPES = {"MET_UCHAR": np.uint8, "MET_CHAR": np.int8, "MET_USHORT": np.uint16, "MET_SHORT": np.int16,
                "MET_UINT": np.uint32, "MET_INT": np.int32, "MET_LONG_LONG": np.int64, "MET_FLOAT": np.float32,
                "MET_DOUBLE": np.float64}


TIFF_AXES = ("zyx", "xyz")


def read_image(path, *, tiff_axes: str = "zyx") -> np.ndarray:
    """The voxel image in ``path`` as an array indexed (x, y, z): ``.npy``; ``.raw`` beside its MetaImage header
    ``.mhd`` (x fastest, as written here and by most image tools) or the ``.mhd`` itself; ``.tif``/``.tiff``
    with tifffile.

    Parameters
    ----------
    tiff_axes : {"zyx", "xyz"}
        How a TIFF's array (as ``tifffile.imread`` returns it) is indexed. ``"zyx"`` (default): a stack of
        z slices, each row by row, as microscopes and Fiji write them; it is transposed to (x, y, z), so
        ``read_image("a.tif")`` is ``tifffile.imread("a.tif").T``. ``"xyz"``: the array is taken as it is, as
        written by ``tifffile.imwrite(path, array)`` from an array indexed (x, y, z) (PoreSpy's images), which
        then matches the ``.npy`` of the same array.

    Raises
    ------
    ValueError
        For another suffix, a header that cannot be used (a damaged ``.npy`` header, an ``NDims`` that is not
        the number of ``DimSize`` sizes), data of another size than the header declares or missing (checked
        before anything is read), or a TIFF without tifffile.
    OSError
        When a file cannot be opened.
    """
    if tiff_axes not in TIFF_AXES:
        raise ValueError(f"tiff_axes must be 'zyx' or 'xyz', got {tiff_axes!r}")
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix == ".npy":
        return read_npy(path, "image")
    if suffix in (".raw", ".mhd"):
        return _read_meta(path.with_suffix(".mhd"))
    if suffix in (".tif", ".tiff"):
        try:
            import tifffile
        except ImportError:
            raise ValueError(f"{path}: TIFF images need the tifffile package: pip install tifffile") from None
        image = np.asarray(tifffile.imread(path))
        return image.T if tiff_axes == "zyx" else image
    raise ValueError(f"{path}: images are read from {', '.join(READABLE_IMAGES)} files, not {suffix or 'this'}")


def _read_meta(header_path: Path) -> np.ndarray:
    """The image a MetaImage header describes, its data read from the file it names once that file's size is
    the one the header declares."""
    fields = {}
    for line in header_path.read_text(encoding="ascii", errors="replace").splitlines():
        name, equals, value = line.partition("=")
        if equals:
            fields[name.strip()] = value.strip()
    try:
        shape = tuple(int(n) for n in fields["DimSize"].split())
        dtype = np.dtype(_META_DTYPES[fields["ElementType"]])
        data_file = header_path.parent / fields["ElementDataFile"]
        dimensions = int(fields.get("NDims", len(shape)))
    except (KeyError, ValueError) as error:
        raise ValueError(f"{header_path}: not a usable MetaImage header ({type(error).__name__}: {error})") \
            from None
    if not shape or any(n < 1 for n in shape):
        raise ValueError(f"{header_path}: DimSize must give a positive size per axis, got {fields['DimSize']!r}")
    if dimensions != len(shape):
        raise ValueError(f"{header_path}: NDims = {dimensions}, but DimSize gives {len(shape)} sizes")
    declared = math.prod(shape) * dtype.itemsize
    try:
        held = data_file.stat().st_size
    except OSError as error:
        raise ValueError(f"{header_path}: its data file {data_file} cannot be read "
                         f"({error.strerror or error})") from None
    if held != declared:
        raise ValueError(f"{data_file}: holds {held} bytes, but {header_path.name} declares {shape} voxels of "
                         f"{fields['ElementType']} ({declared} bytes)")
    big = fields.get("ElementByteOrderMSB", fields.get("BinaryDataByteOrderMSB", "False")).lower() == "true"
    data = np.fromfile(data_file, dtype=dtype.newbyteorder(">" if big else "<"))
    return data.reshape(shape[::-1]).T


def check_output_path(path, *, new_folders: bool = False) -> Path:
    """Raise ValueError unless ``path`` has a voxel image suffix and can be written; returns it as a Path.
    ``new_folders``: its folder may be missing, to be made (see ``spherefill.paths.check_writable``)."""
    path = Path(path)
    if path.suffix.lower() not in FORMATS:
        raise ValueError(f"{path}: unknown voxel image format {path.suffix or '(no suffix)'!r}; "
                         f"use one of {', '.join(FORMATS)}")
    return check_writable(path, new_folders=new_folders)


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
    d = len(box.lengths)
    if d > 3:
        raise ValueError(f"{path}: voxel images hold boxes of 1 to 3 axes, not {d}")
    if image.ndim != d:
        raise ValueError(f"a voxel image of a box of {d} axes has {d} axes, got shape {image.shape}")
    _WRITERS[path.suffix.lower()](image, path, box)
    return path


def _atomically(path, write):
    with atomic_path(path) as temporary, open(temporary, "wb") as handle:
        write(handle)


def _write_npy(image, path, box):
    _atomically(path, lambda handle: np.save(handle, image))


# VTK and MetaImage know no booleans: a pore image goes as one byte per voxel, 1 for True.
_VTK_TYPES = {np.dtype(np.bool_): "UInt8", np.dtype(np.float32): "Float32", np.dtype(np.float64): "Float64",
              np.dtype(np.int64): "Int64",
              np.dtype(np.uint8): "UInt8", np.dtype(np.int32): "Int32", np.dtype(np.uint32): "UInt32"}


def _element_type(image, table):
    dtype = image.dtype.newbyteorder("<") if image.dtype.byteorder == ">" else image.dtype
    if dtype not in table:
        raise ValueError(f"cannot write voxels of type {image.dtype}; use float32, float64, int32, int64 or bool")
    return table[dtype]


def _write_vti(image, path, box):
    kind = _element_type(image, _VTK_TYPES)
    name = "pore" if image.dtype == np.bool_ else "label" if np.issubdtype(image.dtype, np.integer) \
        else "solid_fraction"
    d = image.ndim
    # Fewer than three axes: a single layer of cells, one unit thick, along the missing ones.
    nx, ny, nz = image.shape + (1,) * (3 - d)
    spacing = [float(v) for v in box_lengths(box) / np.array(image.shape)] + [1.0] * (3 - d)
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
        f'<DataArray type="Float64" Name="box_lengths" NumberOfTuples="{d}" format="ascii">{lengths}</DataArray>\n'
        f'<DataArray type="UInt8" Name="periodic" NumberOfTuples="{d}" format="ascii">{periodic}</DataArray>\n'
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


_META_TYPES = {np.dtype(np.bool_): "MET_UCHAR", np.dtype(np.float32): "MET_FLOAT", np.dtype(np.float64): "MET_DOUBLE",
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
        f"NDims = {image.ndim}",
        f"DimSize = {' '.join(str(n) for n in image.shape)}",
        f"ElementSpacing = {' '.join(repr(v) for v in spacing)}",
        # MetaImage places the first voxel's centre at the offset.
        f"Offset = {' '.join(repr(0.5 * v) for v in spacing)}",
        f"ElementType = {kind}",
        "ElementByteOrderMSB = False",
        f"ElementDataFile = {path.name}",
        "",
    ])
    data = np.asarray(image, dtype=image.dtype.newbyteorder("<")).ravel(order="F").tobytes()
    _atomically(path, lambda handle: handle.write(data))
    _atomically(path.with_suffix(".mhd"), lambda handle: handle.write(header.encode("ascii")))


_WRITERS = {".npy": _write_npy, ".vti": _write_vti, ".raw": _write_raw}
