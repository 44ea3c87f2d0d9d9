"""The box as arrays: its lengths and periodic axes, their text forms, the minimum image, walls, and the first
overlapping pair of a set of spheres.

The lowest layer of the package's Python: the readers, the checks of initial spheres, the analysis and the writers
share these. It imports only NumPy, SciPy and the compiled box type.
"""

from __future__ import annotations

import numbers

import numpy as np

from spherefill._types import Domain

# 4π/3 as the simulator computes sphere volumes.
SPHERE_VOLUME_FACTOR = 4.1887902047863905
AXES = "xyz"


def box_lengths(box) -> np.ndarray:
    """The three edge lengths of a box as a float64 array."""
    return np.array([box.length_x, box.length_y, box.length_z], dtype=np.float64)


def periodic_axes(box) -> tuple[bool, bool, bool]:
    """Which axes of ``box`` wrap around, as three booleans."""
    return tuple(bool(flag) for flag in box.periodic_axes)


def periodic_flags(periodic) -> tuple[bool, bool, bool]:
    """Which axes wrap, from one bool (all three), three bools (x, y, z) or axis letters such as ``"xy"``.

    Raises
    ------
    TypeError, ValueError
        For anything else.
    """
    if is_flag(periodic):
        return (bool(periodic),) * 3
    if isinstance(periodic, str):
        letters = periodic.lower()
        if not letters or any(c not in AXES for c in letters) or len(set(letters)) != len(letters):
            raise ValueError(f"periodic axes must be letters among x, y, z, got {periodic!r}")
        return tuple(axis in letters for axis in AXES)
    if isinstance(periodic, (tuple, list, np.ndarray)) and len(periodic) == 3:
        if all(is_flag(flag) for flag in periodic):
            return tuple(bool(flag) for flag in periodic)
    raise TypeError(f"periodic must be a bool, three bools (x, y, z) or axis letters like 'xy', got {periodic!r}")


def is_flag(value) -> bool:
    """A bool, or an integer 0 or 1 (numbers have always been taken as flags here)."""
    return isinstance(value, (bool, np.bool_)) or (isinstance(value, numbers.Integral) and value in (0, 1))


def boundary_text(box) -> str:
    """How the box is bounded, in words: ``periodic box``, ``closed box`` or e.g. ``periodic along x, y``."""
    flags = box.periodic_axes
    if all(flags):
        return "periodic box"
    if not any(flags):
        return "closed box"
    return "periodic along " + ", ".join(axis for axis, flag in zip(AXES, flags) if flag)


def lammps_boundary(box) -> str:
    """The LAMMPS ``boundary`` setting of the box: ``p`` on periodic axes, ``f`` (fixed walls) on the others."""
    return " ".join("p" if flag else "f" for flag in box.periodic_axes)


def wrap_coordinates(coordinates, lengths):
    """The simulator's wrap: inside [0, L) unchanged, else the remainder of fmod shifted to be non-negative."""
    inside = (coordinates >= 0) & (coordinates < lengths)
    r = np.fmod(coordinates, lengths)
    r = np.where(r < 0, r + lengths, r)
    return np.where(inside, coordinates, r)


def nearest_image(d, lengths, periodic):
    """Displacements of any size brought to their nearest image along the periodic axes (rounded, so that
    differences of wrapped or unwrapped centres alike come out shortest)."""
    wrapped = d - lengths * np.round(d / lengths)
    return np.where(np.asarray(periodic), wrapped, d)


def minimum_image(d: np.ndarray, box: Domain) -> np.ndarray:
    """Differences of centres in the box, brought to their nearest image along the periodic axes with the
    simulator's one correction step."""
    lengths = box_lengths(box)
    imaged = np.where(d > 0.5 * lengths, d - lengths, np.where(d < -0.5 * lengths, d + lengths, d))
    return np.where(box.periodic_axes, imaged, d)


def wall_crossings(positions: np.ndarray, radii: np.ndarray, box: Domain) -> np.ndarray:
    """(N, 3) booleans: where a sphere reaches beyond a wall of one of the box's closed axes."""
    lengths = box_lengths(box)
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

    lengths = box_lengths(box)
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
