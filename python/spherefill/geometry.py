"""The box as arrays, in any dimension: its lengths and periodic axes, their text forms, ball volumes, the minimum
image, walls, and the first overlapping pair of a set of spheres.

The lowest layer of the package's Python: the readers, the checks of initial spheres, the analysis and the writers
share these. It imports only NumPy, SciPy and the compiled box type.
"""

from __future__ import annotations

import numbers

import numpy as np

from spherefill._types import Domain

# 4π/3 as the simulator computes sphere volumes.
SPHERE_VOLUME_FACTOR = 4.1887902047863905
# The volume of the unit ball in 1 to 8 dimensions, π^(d/2) / Γ(d/2 + 1) rounded to the nearest double, as the
# simulator has them (in three dimensions the factor above).
BALL_VOLUME_FACTORS = (2.0, 3.141592653589793, SPHERE_VOLUME_FACTOR, 4.934802200544679, 5.263789013914325,
                       5.16771278004997, 4.7247659703314016, 4.0587121264167685)
DIMENSIONS = range(1, len(BALL_VOLUME_FACTORS) + 1)
# The saturation fraction of RSA of equal balls in a periodic box, extrapolated to an infinite box, and its standard
# error, by dimension: d = 1 Rényi's parking constant (exact); d = 2 to 8 Zhang and Torquato, Phys. Rev. E 88,
# 053312 (2013). The values bench/dimensions.py compares with.
PUBLISHED_SATURATION = {
    1: (0.7475979202534, 0.0),
    2: (0.547067, 0.000003),
    3: (0.384130, 0.000005),
    4: (0.260073, 0.000009),
    5: (0.170765, 0.000002),
    6: (0.109302, 0.000004),
    7: (0.068404, 0.000004),
    8: (0.042324, 0.000007),
}
PUBLISHED_SOURCE = {1: "Rényi (1958), exact", **dict.fromkeys(range(2, 9), "Zhang and Torquato, PRE 88, 053312 (2013)")}
# The fraction that random sequential addition of equal balls saturates at in 1 to 8 dimensions.
RSA_SATURATION_FRACTIONS = tuple(PUBLISHED_SATURATION[d][0] for d in DIMENSIONS)
AXES = "xyz"


def box_lengths(box) -> np.ndarray:
    """The edge lengths of a box (a Domain or a Box of any dimension) as a float64 array."""
    return np.array(box.lengths, dtype=np.float64)


def periodic_axes(box) -> tuple[bool, ...]:
    """Which axes of ``box`` wrap around, one boolean per axis."""
    return tuple(bool(flag) for flag in box.periodic_axes)


def dimensions_of(box) -> int:
    """The number of axes of ``box``."""
    return len(box.lengths)


def ball_volume_factor(dimensions: int) -> float:
    """The volume of the unit ball in ``dimensions`` dimensions, as the simulator uses it."""
    return BALL_VOLUME_FACTORS[dimensions - 1]


def ball_volumes(radii, dimensions: int = 3) -> np.ndarray:
    """The volume of each ball, with the simulator's arithmetic (the factor times the radius, d times, from the
    left)."""
    radii = np.asarray(radii, dtype=np.float64)
    # A radius too large for its volume gives inf, which the callers test for; it needs no warning.
    with np.errstate(over="ignore", under="ignore"):
        volumes = ball_volume_factor(dimensions) * radii
        for _ in range(dimensions - 1):
            volumes = volumes * radii
    return volumes


def axis_names(dimensions: int) -> list[str]:
    """The names of the axes: x, y, z up to three dimensions, else x1, x2, ..."""
    return list(AXES[:dimensions]) if dimensions <= 3 else [f"x{a + 1}" for a in range(dimensions)]


def periodic_flags(periodic, dimensions: int = 3) -> tuple[bool, ...]:
    """Which axes wrap, from one bool (all of them), one bool per axis or, up to three dimensions, axis letters
    such as ``"xy"``.

    Raises
    ------
    TypeError, ValueError
        For anything else.
    """
    if is_flag(periodic):
        return (bool(periodic),) * dimensions
    letters = AXES[:dimensions]
    if isinstance(periodic, str) and dimensions <= 3:
        chosen = periodic.lower()
        if not chosen or any(c not in letters for c in chosen) or len(set(chosen)) != len(chosen):
            raise ValueError(f"periodic axes must be letters among {', '.join(letters)}, got {periodic!r}")
        return tuple(axis in chosen for axis in letters)
    if isinstance(periodic, (tuple, list, np.ndarray)) and len(periodic) == dimensions:
        if all(is_flag(flag) for flag in periodic):
            return tuple(bool(flag) for flag in periodic)
    if dimensions == 3:
        raise TypeError(f"periodic must be a bool, three bools (x, y, z) or axis letters like 'xy', got {periodic!r}")
    if dimensions <= 3:
        raise TypeError(f"periodic must be a bool, {dimensions} bools ({', '.join(letters)}) or axis letters, got "
                        f"{periodic!r}")
    raise TypeError(f"periodic must be a bool or {dimensions} bools, one per axis, got {periodic!r}")


def is_flag(value) -> bool:
    """A bool, or an integer 0 or 1 (numbers have always been taken as flags here)."""
    return isinstance(value, (bool, np.bool_)) or (isinstance(value, numbers.Integral) and value in (0, 1))


def boundary_text(box) -> str:
    """How the box is bounded, in words: ``periodic box``, ``closed box`` or e.g. ``periodic along x, y``."""
    flags = periodic_axes(box)
    if all(flags):
        return "periodic box"
    if not any(flags):
        return "closed box"
    return "periodic along " + ", ".join(axis for axis, flag in zip(axis_names(len(flags)), flags) if flag)


def lammps_boundary(box) -> str:
    """The LAMMPS ``boundary`` setting of the box: ``p`` on periodic axes, ``f`` (fixed walls) on the others; a
    two-dimensional box gets a periodic z, as LAMMPS wants for ``dimension 2``."""
    flags = periodic_axes(box)
    return " ".join("p" if flag else "f" for flag in flags + (True,) * (3 - len(flags)))


def squared_norms(d: np.ndarray) -> np.ndarray:
    """Each row's squared length, summed over the axes in order as the simulator sums it."""
    total = d[:, 0] * d[:, 0]
    for axis in range(1, d.shape[1]):
        total = total + d[:, axis] * d[:, axis]
    return total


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
    """(N, d) booleans: where a sphere reaches beyond a wall of one of the box's closed axes."""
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
    d2 = squared_norms(minimum_image(positions[i] - positions[j], box))
    s = radii[i] + radii[j]
    bad = np.flatnonzero(s * s > d2)
    if bad.size == 0:
        return None
    low, high = np.minimum(i[bad], j[bad]), np.maximum(i[bad], j[bad])
    first = np.lexsort((high, low))[0]
    return int(low[first]), int(high[first])
