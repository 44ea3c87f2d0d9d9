"""What users bring to a run besides a radius: boxes periodic on some axes only, spheres already in place, a
list of radii to place, and size distributions measured as tables."""

from __future__ import annotations

import numbers
import secrets
from pathlib import Path

import numpy as np

from spherefill import memory
from spherefill._types import (
    GivenRadiusSampler,
    RandomEngine,
    TabulatedRadiusSampler,
    place_given_radii,
    place_spheres,
)

AXES = "xyz"
ORDERS = ("largest", "given")


def periodic_flags(periodic) -> tuple[bool, bool, bool]:
    """Which axes wrap, from one bool (all three), three bools (x, y, z) or axis letters such as ``"xy"``.

    Raises
    ------
    TypeError, ValueError
        For anything else.
    """
    if _is_flag(periodic):
        return (bool(periodic),) * 3
    if isinstance(periodic, str):
        letters = periodic.lower()
        if not letters or any(c not in AXES for c in letters) or len(set(letters)) != len(letters):
            raise ValueError(f"periodic axes must be letters among x, y, z, got {periodic!r}")
        return tuple(axis in letters for axis in AXES)
    if isinstance(periodic, (tuple, list, np.ndarray)) and len(periodic) == 3:
        if all(_is_flag(flag) for flag in periodic):
            return tuple(bool(flag) for flag in periodic)
    raise TypeError(f"periodic must be a bool, three bools (x, y, z) or axis letters like 'xy', got {periodic!r}")


def _is_flag(value) -> bool:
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


# ---------------------------------------------------------------------------------------------- initial spheres

def initial_spheres(initial, box):
    """The centres and radii of ``initial`` (a Packing or a pair ``(positions, radii)``), checked for ``box``.

    Centres on periodic axes are wrapped into the box the way the simulator wraps them (centres already inside
    stay exactly as they are).

    Returns
    -------
    (numpy.ndarray, numpy.ndarray)
        (N, 3) centres and (N,) radii, float64.

    Raises
    ------
    TypeError, ValueError
        When the spheres are malformed, when one crosses a wall of a closed axis, or when two overlap; the
        message names the first such sphere or pair.
    """
    if hasattr(initial, "positions") and hasattr(initial, "radii"):
        positions, radii = initial.positions, initial.radii
    elif isinstance(initial, (tuple, list)) and len(initial) == 2:
        positions, radii = initial
    else:
        raise TypeError("initial must be a Packing or a pair (positions, radii)")
    try:
        positions = np.array(positions, dtype=np.float64, ndmin=2, copy=True)
        radii = np.array(radii, dtype=np.float64, ndmin=1, copy=True)
    except (TypeError, ValueError):
        raise TypeError("initial positions and radii must be numbers") from None
    if len(radii) == 0:
        return np.empty((0, 3)), np.empty(0)
    if positions.shape != (len(radii), 3) or radii.ndim != 1:
        raise ValueError(f"initial positions must have shape (N, 3) and radii (N,), got {positions.shape} "
                         f"and {radii.shape}")
    bad = np.flatnonzero(~np.all(np.isfinite(positions), axis=1) | ~np.isfinite(radii) | ~(radii >= 0))
    if bad.size:
        i = bad[0]
        raise ValueError(f"initial sphere {i} has centre {positions[i].tolist()} and radius {radii[i]}: centres "
                         "must be finite and radii finite and >= 0")
    lengths = np.array([box.length_x, box.length_y, box.length_z])
    periodic = np.array(box.periodic_axes)
    positions[:, periodic] = _wrap(positions[:, periodic], lengths[periodic])
    _check_walls(positions, radii, box)
    _check_overlaps(positions, radii, box)
    return positions, radii


def _wrap(coordinates, lengths):
    """The simulator's wrap: inside [0, L) unchanged, else the remainder of fmod shifted to be non-negative."""
    inside = (coordinates >= 0) & (coordinates < lengths)
    r = np.fmod(coordinates, lengths)
    r = np.where(r < 0, r + lengths, r)
    return np.where(inside, coordinates, r)


def _check_walls(positions, radii, box):
    from spherefill.readers import wall_crossings

    outside = wall_crossings(positions, radii, box)
    crossing = np.flatnonzero(outside.any(axis=1))
    if crossing.size:
        i = crossing[0]
        axis = AXES[int(np.argmax(outside[i]))]
        raise ValueError(f"initial sphere {i} (centre {positions[i].tolist()}, radius {radii[i]}) crosses a wall "
                         f"of the box along {axis}")


def _gap(a, b, box):
    """Centre distance with the minimum image along periodic axes."""
    from spherefill.readers import minimum_image

    return float(np.linalg.norm(minimum_image(a - b, box)))


def _check_overlaps(positions, radii, box):
    from spherefill.readers import overlapping_pair

    pair = overlapping_pair(positions, radii, box)
    if pair is not None:
        a, b = pair
        d = _gap(positions[a], positions[b], box)
        raise ValueError(f"initial spheres {a} and {b} overlap: centres {positions[a].tolist()} and "
                         f"{positions[b].tolist()} are {d:.17g} apart, radii "
                         f"{radii[a]} and {radii[b]}")


def place_initial(simulator, positions, radii) -> None:
    """File checked initial spheres into a fresh simulator (no attempts are counted)."""
    place_spheres(simulator, positions, radii)


# ------------------------------------------------------------------------------------------------- given radii

def given_radii_sampler(radii, order, tries_per_sphere) -> GivenRadiusSampler:
    """The radius source that places ``radii`` one by one, in the ``order`` asked for."""
    try:
        radii = np.array(radii, dtype=np.float64, ndmin=1)
    except (TypeError, ValueError):
        raise TypeError("radii must be a sequence of numbers") from None
    if radii.ndim != 1:
        raise ValueError(f"radii must be one-dimensional, got shape {radii.shape}")
    if len(radii) == 0:
        raise ValueError("radii is empty: give at least one radius to place")
    bad = np.flatnonzero(~np.isfinite(radii) | ~(radii >= 0))
    if bad.size:
        raise ValueError(f"radii[{bad[0]}] = {radii[bad[0]]}: radii must be finite and >= 0")
    if order not in ORDERS:
        raise ValueError(f"order must be one of {', '.join(map(repr, ORDERS))}, got {order!r}")
    if isinstance(tries_per_sphere, bool) or not isinstance(tries_per_sphere, numbers.Integral) \
            or not 1 <= tries_per_sphere < 2**64:
        raise ValueError(f"tries_per_sphere must be an integer of at least 1, got {tries_per_sphere!r}")
    if order == "largest":
        radii = radii[np.argsort(-radii, kind="stable")]
    return GivenRadiusSampler(radii.tolist(), int(tries_per_sphere))


def given_radii_step(sampler):
    """The chunk of a run that places given radii: a function of (simulator, budget) like run_attempts."""
    return lambda simulator, budget: place_given_radii(simulator, sampler, budget)


def given_radii_outcome(sampler):
    """What stops a run of given radii once each is placed or skipped; None while some are left."""
    if not sampler.done:
        return None
    return "radii_unplaced" if sampler.skipped else "radii_placed"


def unplaced_radii(sampler) -> np.ndarray:
    """The radii left out: those skipped, then those never tried (a limit or Ctrl-C stopped the run first)."""
    radii = np.asarray(sampler.radii, dtype=np.float64)
    return np.concatenate([radii[np.asarray(sampler.skipped, dtype=np.int64)], radii[sampler.next:]])


def read_radii(path) -> np.ndarray:
    """Radii from a ``.npy`` file or a text file with one radius per line (``#`` starts a comment)."""
    path = Path(path)
    try:
        if path.suffix.lower() == ".npy":
            radii = np.load(path, allow_pickle=False)
        else:
            radii = np.loadtxt(path, dtype=np.float64, comments="#", ndmin=1)
    except OSError as error:
        raise ValueError(f"{path}: {error.strerror or error}") from None
    except ValueError as error:
        raise ValueError(f"{path}: expected one radius per line ({error})") from None
    if radii.ndim != 1:
        raise ValueError(f"{path}: expected one radius per line, got an array of shape {radii.shape}")
    return radii.astype(np.float64)


# ------------------------------------------------------------------------------------------- size distributions

def read_size_table(path, by="number") -> TabulatedRadiusSampler:
    """A TabulatedRadiusSampler from a text file of two columns, size (radius) and cumulative fraction below it
    (by number or volume; fractions or percentages), separated by blanks or commas; ``#`` starts a comment."""
    path = Path(path)
    try:
        table = np.loadtxt(path, dtype=np.float64, comments="#", delimiter=None if _blank_separated(path) else ",",
                           ndmin=2)
    except OSError as error:
        raise ValueError(f"{path}: {error.strerror or error}") from None
    except ValueError as error:
        raise ValueError(f"{path}: expected two columns, size and cumulative fraction ({error})") from None
    if table.shape[1] != 2:
        raise ValueError(f"{path}: expected two columns, size and cumulative fraction; got {table.shape[1]}")
    try:
        return TabulatedRadiusSampler(table[:, 0].tolist(), table[:, 1].tolist(), by=by)
    except ValueError as error:
        raise ValueError(f"{path}: {error}") from None


def _blank_separated(path) -> bool:
    with open(path, encoding="utf-8") as lines:
        return not any("," in line.split("#")[0] for line in lines)


def radii_for_fraction(radius, box, packing_fraction, *, count=None, seed=None) -> np.ndarray:
    """Radii drawn from a distribution whose total volume fills ``packing_fraction`` of the box, largest first.

    RSA places small spheres more easily than large ones, so a run fed by a sampler drifts towards small radii.
    Drawing the radii first and placing them largest first (``pack(box, radii=...)``) keeps the distribution
    asked for whenever they fit.

    Parameters
    ----------
    radius : float, str or RadiusSampler
        The distribution, as ``pack`` takes it.
    box : float, sequence of 3 floats, or Domain
        The box whose volume is to be filled.
    packing_fraction : float
        Fraction of the box volume, 0 < packing_fraction < 1.
    count : int, optional
        Draw exactly this many radii and scale them all by one factor so that they fill the fraction (the
        shape of the distribution is kept, its scale is not). Without it, radii are drawn until their volume
        reaches the fraction, which it then exceeds by less than the last sphere's volume.
    seed : int, optional
        Seed of the engine the radii are drawn with (1 to 2**64 - 1); None draws one.

    Returns
    -------
    numpy.ndarray
        The radii, float64, in decreasing order.
    """
    from spherefill.runner import _box, _real, _sampler

    sampler = _sampler(radius)
    domain = _box(box, False)
    fraction = _real("packing_fraction", packing_fraction)
    if not 0 < fraction < 1:
        raise ValueError(f"packing_fraction must lie between 0 and 1, got {fraction}")
    if seed is None:
        seed = secrets.randbits(64) or 1
    elif isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or not 1 <= seed < 2**64:
        raise ValueError(f"seed must be an integer between 1 and 2**64 - 1, got {seed!r}")
    engine = RandomEngine(int(seed))
    target = fraction * domain.volume
    if count is not None:
        if isinstance(count, bool) or not isinstance(count, numbers.Integral) or count < 1:
            raise ValueError(f"count must be a positive integer, got {count!r}")
        memory.require(_RADIUS_BYTES * count, f"count={count} radii")
        radii = np.fromiter((sampler.sample(engine) for _ in range(int(count))), dtype=np.float64, count=int(count))
        volume = _volume(radii)
        if not volume > 0:
            raise ValueError("the sampler drew only radii 0: no scale makes them fill a volume")
        radii = radii * (target / volume) ** (1.0 / 3.0)
    else:
        largest = sampler.max_radius()
        if not largest > 0:
            raise ValueError("the sampler's radii are all 0: they never fill a volume")
        fewest = target / (4.1887902047863905 * largest ** 3)
        memory.require(_RADIUS_BYTES * fewest, f"filling {fraction} of this box with radii of at most {largest} "
                       f"(at least {fewest:.3g} of them)", "give count= or larger radii")
        drawn, volume = [], 0.0
        while volume < target:
            r = sampler.sample(engine)
            drawn.append(r)
            volume += 4.1887902047863905 * r * r * r
        radii = np.array(drawn, dtype=np.float64)
    return np.sort(radii)[::-1].copy()


# Memory per drawn radius: the Python float while drawing and the array made of them.
_RADIUS_BYTES = 40


def _volume(radii) -> float:
    return float(np.sum(4.1887902047863905 * radii ** 3))
