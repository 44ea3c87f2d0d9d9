"""Voxel images of a packing, for FFT homogenisation, pore networks and image-based tools: the solid fraction,
the label of the sphere or the pore space at each voxel (see ``spherefill.files.images`` for writing them).

Imports the geometry layer, the memory check and the compiled image kernels.
"""

from __future__ import annotations

import math
import numbers

import numpy as np

from spherefill import memory
from spherefill._types import voxel_counts, voxel_labels
from spherefill.geometry import box_lengths, periodic_axes


def image_shape(box, n=None, voxel_size=None) -> tuple[int, ...]:
    """Voxels per axis of the box: ``n`` as an int (n per axis) or one int per axis, or the box cut into cubes of
    edge ``voxel_size`` (rounded to a whole number per axis, so the voxels are as close to cubes as the box
    allows)."""
    d = len(box.lengths)
    if (n is None) == (voxel_size is None):
        raise ValueError("give either the number of voxels n or voxel_size")
    if voxel_size is not None:
        if isinstance(voxel_size, bool) or not isinstance(voxel_size, numbers.Real) or not voxel_size > 0 \
                or not np.isfinite(voxel_size):
            raise ValueError(f"voxel_size must be a positive number, got {voxel_size!r}")
        return tuple(max(1, int(round(L / voxel_size))) for L in box_lengths(box))
    counts = [n] * d if isinstance(n, numbers.Integral) and not isinstance(n, bool) else list(n) \
        if isinstance(n, (tuple, list, np.ndarray)) else None
    if counts is None or len(counts) != d or not all(
            isinstance(c, numbers.Integral) and not isinstance(c, bool) and c >= 1 for c in counts):
        raise ValueError(f"n must be a positive integer or {'three' if d == 3 else d} of them, got {n!r}")
    return tuple(int(c) for c in counts)


# What each voxel of an image holds, and the bytes per voxel that making it takes at its peak: the counts and
# the float image; int64 labels and their int32 copy; the labels and the booleans.
KINDS = {"fraction": 8, "labels": 12, "pore": 9}


def voxelize(packing, n=None, *, voxel_size=None, kind=None, labels=False, subsamples=4) -> np.ndarray:
    """A voxel image of the packing over its whole box.

    Parameters
    ----------
    packing : Packing or PackingParts
        A packing in parts (``spherefill.files.open_parts``) is read a part at a time: the image is the one of the
        whole packing, to the bit.
    n : int or sequence of ints
        Voxels per axis (a single int gives n along every axis).
    voxel_size : float, optional
        Instead of ``n``: cut the box into voxels of about this edge.
    kind : {"fraction", "labels", "pore"}
        What each voxel holds: ``"fraction"`` (the default) the fraction of it inside spheres, as float32
        (multiples of 1/subsamples^d), whose mean is the packing fraction to within the sampling error;
        ``"labels"`` the index of the sphere that holds the voxel centre, -1 in the pore space, as int32;
        ``"pore"`` True where the voxel centre lies in the pore space (outside every sphere), False in the
        solid, as image-based porous-media tools (PoreSpy and the like) expect. In a container, voxels whose
        centre lies outside it are marked apart: NaN fractions, label -2, and False (not pore); see
        ``container_region``.
    labels : bool
        The same as ``kind="labels"``.
    subsamples : int
        Sample points per axis and voxel for the solid fraction (subsamples^d points per voxel).

    Returns
    -------
    numpy.ndarray
        Shape (nx, ny, nz) for spheres, (nx, ny) for disks, (nx,) for rods, x the first index. Spheres crossing
        a periodic face fill the voxels at the opposite face too. Boxes of more than three axes have no image.
    """
    pieces = getattr(packing, "pieces", None)
    if pieces is None and not all(hasattr(packing, name) for name in ("positions", "radii", "box")):
        raise TypeError(f"voxelize needs a Packing (or an object with positions, radii and box), got "
                        f"{type(packing).__name__}")
    kind = _kind(kind, labels)
    d = len(packing.box.lengths)
    if d > 3:
        raise ValueError(f"voxel images are made of boxes of 1 to 3 axes; this packing has {d}")
    shape = image_shape(packing.box, n, voxel_size)
    memory.require(float(KINDS[kind] + (_PIECE_BYTES[kind] if pieces else 0)) * math.prod(shape),
                   f"an image of {' x '.join(map(str, shape))} voxels", "use fewer or larger voxels")
    if isinstance(subsamples, bool) or not isinstance(subsamples, numbers.Integral) or not 1 <= subsamples <= 64:
        raise ValueError(f"subsamples must be an integer from 1 to 64, got {subsamples!r}")
    lengths = [float(v) for v in box_lengths(packing.box)]
    periodic = list(periodic_axes(packing.box))
    container = getattr(packing, "container", None)
    spheres = pieces() if pieces else iter([(packing.positions, packing.radii)])
    spheres = ((np.asarray(p, dtype=np.float64).reshape(-1, d), np.asarray(r, dtype=np.float64)) for p, r in spheres)
    if kind != "fraction":
        holders = _labels(spheres, lengths, periodic, shape)
        if container is not None:
            holders[~container_region(packing, shape)] = OUTSIDE
        if kind == "pore":
            return holders == -1
        # Sphere indices fit in 32 bits in any packing a machine can hold; the image then takes half the room.
        return holders.astype(np.int32) if (packing.count if pieces else len(packing.radii)) < 2**31 else holders
    counts = None
    for positions, radii in spheres:
        # Each sphere adds the sample points inside it: the parts' counts add up to the whole packing's.
        piece = voxel_counts(positions, radii, lengths, periodic, list(shape), int(subsamples))
        counts = piece if counts is None else np.add(counts, piece, out=counts)
    image = counts.astype(np.float32)
    image *= np.float32(1.0 / subsamples ** d)
    np.minimum(image, np.float32(1.0), out=image)  # only overlapping input (not a packing) exceeds 1
    if container is not None:
        image[~container_region(packing, shape)] = np.nan
    return image


# What a packing read a part at a time adds per voxel: one part's counts, or its labels.
_PIECE_BYTES = {"fraction": 4, "labels": 8, "pore": 8}


def _labels(spheres, lengths, periodic, shape) -> np.ndarray:
    """The label image of (positions, radii) pieces in order: each piece labels its voxels after the pieces before
    it, its indices counted on from theirs, as one piece of all of them would (a later sphere over an earlier)."""
    holders, offset = None, 0
    for positions, radii in spheres:
        piece = voxel_labels(positions, radii, lengths, periodic, list(shape))
        if holders is None:
            holders = piece
        else:
            held = piece >= 0
            holders[held] = piece[held] + offset
        offset += len(radii)
    return holders


# The label of a voxel outside the container (pore space is -1).
OUTSIDE = -2


def container_region(packing, shape) -> np.ndarray:
    """Which voxels of an image of ``shape`` over the packing's box have their centre inside its container
    (every voxel for a packing in a box).

    Returns
    -------
    numpy.ndarray
        Booleans of ``shape``.
    """
    shape = tuple(int(n) for n in shape)
    container = getattr(packing, "container", None)
    if container is None:
        return np.ones(shape, dtype=bool)
    lengths = np.array([float(v) for v in box_lengths(packing.box)])
    axes = [(np.arange(n) + 0.5) * (length / n) for n, length in zip(shape, lengths)]
    centres = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, len(shape))
    distance = container.radial_distance(centres)
    if distance is not None:
        inside = (distance <= container.radial_extent) & (distance >= getattr(container, "inner_radius", 0.0))
    else:
        cells = np.minimum((centres / container.voxel_size).astype(np.int64), np.array(container.image.shape) - 1)
        inside = container.image[tuple(cells.T)]
    return inside.reshape(shape)


def _kind(kind, labels) -> str:
    """``kind`` checked, with the older ``labels=True`` taken as ``kind="labels"``."""
    if kind is None:
        return "labels" if labels else "fraction"
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(map(repr, KINDS))}, got {kind!r}")
    if labels and kind != "labels":
        raise ValueError(f"labels=True asks for kind='labels', but kind={kind!r}")
    return kind
