"""What a packing read from a file must satisfy: arrays of the right shapes and values, statistics that are
those of its spheres (to the last bit), no sphere crossing a closed wall and no two overlapping.

Imports the geometry layer and the Packing record.
"""

from __future__ import annotations

import math
import numbers

import numpy as np

from spherefill._types import Domain
from spherefill.geometry import box_lengths, overlapping_pair, wall_crossings
from spherefill.packing import (METHODS, STATISTICS_FIELDS, STOP_REASONS, UNKNOWN, WIDE_COUNTS, Packing,
                                sphere_statistics)


class PackingFileError(ValueError):
    """A file that is damaged or is not a spherefill packing; the message names the file and the fault."""


class Fault(Exception):
    """A fault found in a packing's content; the reader that found it adds the file name."""


def check_packing(packing: Packing, thorough: bool) -> None:
    """Raise Fault with the first fault found: structure always, content too when ``thorough``."""
    problem = structural_fault(packing) or (thorough and content_fault(packing))
    if problem:
        raise Fault(problem)


def structural_fault(packing: Packing) -> str | None:
    """What makes the arrays unusable as a packing at all, or None."""
    positions, radii, box = packing.positions, packing.radii, packing.box
    lengths = box_lengths(box)
    if not (np.all(np.isfinite(lengths)) and np.all(lengths > 0)):
        return f"box lengths must be finite and positive, got {lengths.tolist()}"
    if not box.volume > 0 or not math.isfinite(box.volume):
        return "the box volume is not a positive finite number"
    if positions.dtype != np.float64 or radii.dtype != np.float64:
        return "positions and radii must be float64"
    d = len(lengths)
    if positions.ndim != 2 or positions.shape[1:] != (d,):
        return f"positions must have shape (N, {d}), got {positions.shape}"
    if radii.ndim != 1 or len(radii) != len(positions):
        return f"radii must have shape ({len(positions)},), got {radii.shape}"
    if not np.all(np.isfinite(positions)):
        return "a centre is not a finite number"
    if not np.all(np.isfinite(radii) & (radii >= 0)):
        return "a radius is negative or not a finite number"
    outside = np.flatnonzero(np.any((positions < 0) | (positions > lengths), axis=1))
    if outside.size:
        return f"sphere {outside[0]} has its centre outside the box"
    attempted = packing.attempted_positions
    if attempted is not None and (attempted.ndim != 2 or attempted.shape[1:] != (d,)):
        return f"attempted_positions must have shape (M, {d}), got {attempted.shape}"
    accepted_at = packing.accepted_at
    if accepted_at is not None and accepted_at.shape != radii.shape:
        return f"accepted_at must have shape {radii.shape}, got {accepted_at.shape}"
    if len({np.shape(values) for values in packing.history.values()}) > 1:
        return "the history arrays differ in length"
    if packing.stopped_by not in STOP_REASONS + (UNKNOWN,):
        return f"unknown stop reason {packing.stopped_by!r}"
    if packing.method not in METHODS + (UNKNOWN,):
        return f"unknown method {packing.method!r}"
    return None


def content_fault(packing: Packing) -> str | None:
    """Where the statistics contradict the arrays (the acceptance times and the history among them), a sphere
    crosses a closed wall or two spheres overlap."""
    return statistics_fault(packing.statistics, packing.radii, packing.box, region=packing.volume,
                            by_tiles=packing.method == "tiles") or \
        (packing.accepted_at is not None and acceptance_fault(packing.accepted_at, packing.statistics)) or \
        history_fault(packing.history, packing.statistics) or geometric_fault(packing)


def acceptance_fault(accepted_at, stats: dict, *, mid_run: bool = False) -> str | None:
    """Where the acceptance times (exact counts, wide ones included) contradict the counters, or None.

    They rise with the spheres, are 0 for the spheres the run started from and at most the attempt count for
    the others, as many as the accepted insertions; the rejections in a row are the attempts since the last
    one. ``mid_run``: counters saved between two attempts, none of them left unsettled (see
    ``statistics_fault``).
    """
    accepted_at = np.asarray(accepted_at)
    if accepted_at.dtype != object and not np.issubdtype(accepted_at.dtype, np.unsignedinteger):
        return f"accepted_at must hold counts, got dtype {accepted_at.dtype}"
    attempted = stats["attempted_insertions"]
    if np.any(accepted_at[1:] < accepted_at[:-1]) or np.any(accepted_at > attempted) or \
            np.count_nonzero(accepted_at) != stats["accepted_insertions"]:
        return (f"accepted_at must rise with the spheres, be 0 for the spheres the run started from and at most "
                f"the attempt count ({attempted}) for the other {stats['accepted_insertions']} (accepted_insertions)")
    last = int(accepted_at[-1]) if len(accepted_at) else 0
    # The attempt a run stopped inside counts as attempted, neither accepted nor rejected.
    unsettled = 0 if mid_run else attempted - stats["accepted_insertions"] - stats["rejected_insertions"]
    if stats["consecutive_rejections"] != attempted - last - unsettled:
        return (f"statistics field consecutive_rejections {stats['consecutive_rejections']} is not the count of "
                f"attempts since the last acceptance ({attempted - last - unsettled})")
    return None


def history_fault(history: dict, stats: dict) -> str | None:
    """Where the counts of the history (attempts, spheres) fall or pass today's, or None."""
    for name, end in (("attempts", stats["attempted_insertions"]), ("spheres", stats["sphere_count"])):
        values = np.asarray(history.get(name, []))
        if values.dtype != object and not (values.size == 0 or np.issubdtype(values.dtype, np.integer)):
            return f"the history's {name} must be counts, got dtype {values.dtype}"
        if values.ndim != 1 or np.any(values < 0) or np.any(values[1:] < values[:-1]) or np.any(values > end):
            return f"the history's {name} must rise from 0 or more to at most {end}"
    return None


def geometric_fault(packing: Packing) -> str | None:
    """A sphere that crosses a wall of a closed axis or reaches out of the container, or two spheres that
    overlap; None when there are none."""
    if packing.container is not None:
        outside = np.flatnonzero(~packing.container.admits(packing.positions, packing.radii))
        if outside.size:
            return f"sphere {outside[0]} reaches out of the {packing.container.kind}"
    if not packing.box.periodic:
        crossing = np.flatnonzero(wall_crossings(packing.positions, packing.radii, packing.box).any(axis=1))
        if crossing.size:
            return f"sphere {crossing[0]} crosses a wall of the box"
    pair = overlapping_pair(packing.positions, packing.radii, packing.box)
    if pair is not None:
        return f"spheres {pair[0]} and {pair[1]} overlap"
    return None


_COUNTERS = ("attempted_insertions", "accepted_insertions", "rejected_insertions", "consecutive_rejections",
             "sphere_count")


# Completed once, when a run ends (none are while it has no spheres): left at 0.0 by a run whose end could not
# complete them.
_COMPLETED_AT_THE_END = ("packing_fraction_geometry", "radius_median", "radius_std")


def statistics_fault(stats: dict, radii: np.ndarray, box: Domain, *, mid_run: bool = False,
                     region: float | None = None, by_tiles: bool = False) -> str | None:
    """Where the stored statistics are not those of the spheres, or None.

    Each is recomputed with the simulator's own arithmetic (``sphere_statistics``) and must agree to the last
    bit. ``mid_run``: statistics saved between two attempts of a run that goes on, whose median, spread and
    geometric fraction may still be those of an earlier part of it. ``region``: the volume of the container the
    fractions are of, when not the box. ``by_tiles``: a tiled run's statistics, whose sums run over each tile's
    spheres and then over the tiles (the same for any number of processes): they agree to within that
    summation's rounding.
    """
    if set(stats) != set(STATISTICS_FIELDS):
        absent = sorted(set(STATISTICS_FIELDS) - set(stats))
        return f"the statistics lack {absent[0]}" if absent else \
            f"the statistics hold an unknown field {sorted(set(stats) - set(STATISTICS_FIELDS))[0]}"
    for name in STATISTICS_FIELDS:
        value = stats[name]
        whole = name in _COUNTERS
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral if whole else numbers.Real):
            return f"statistics field {name} must be {'a whole number' if whole else 'a number'}, got {value!r}"
        largest = 2**128 - 1 if name in WIDE_COUNTS else 2**64 - 1
        if whole and not 0 <= value <= largest:
            return f"statistics field {name} must be between 0 and {largest}, got {value!r}"
    n = len(radii)
    if stats["sphere_count"] != n:
        return f"the statistics count {stats['sphere_count']} spheres (sphere_count) but the file holds {n}"
    # Spheres a run started from (initial spheres) are in the packing without an accepted insertion.
    if stats["accepted_insertions"] > n:
        return (f"the statistics count {stats['accepted_insertions']} accepted insertions (accepted_insertions) but "
                f"the file holds {n} spheres")
    # One attempt more than accepted + rejected: the last attempt of an interrupted run ended in an error.
    unsettled = stats["attempted_insertions"] - (stats["accepted_insertions"] + stats["rejected_insertions"])
    if unsettled not in ((0,) if mid_run else (0, 1)):
        return (f"attempted insertions do not add up to accepted plus rejected: attempted_insertions "
                f"{stats['attempted_insertions']}, accepted_insertions {stats['accepted_insertions']}, "
                f"rejected_insertions {stats['rejected_insertions']}")
    if stats["consecutive_rejections"] > stats["rejected_insertions"]:
        return (f"the statistics count more consecutive rejections (consecutive_rejections "
                f"{stats['consecutive_rejections']}) than rejections ({stats['rejected_insertions']})")
    expected = sphere_statistics(radii, box, region)
    if by_tiles:
        expected = _within_rounding(stats, expected, n)
    if stats["packing_fraction_simulator"] != expected["packing_fraction_simulator"]:
        return (f"the stored packing fraction {stats['packing_fraction_simulator']!r} (packing_fraction_simulator) "
                f"is not that of the spheres ({expected['packing_fraction_simulator']!r})")
    for name in ("radius_min", "radius_max", "radius_mean"):
        if stats[name] != expected[name]:
            return f"the stored {name} {stats[name]!r} is not that of the spheres ({expected[name]!r})"
    completed = [stats[name] for name in _COMPLETED_AT_THE_END]
    if completed != [expected[name] for name in _COMPLETED_AT_THE_END] and completed != [0.0, 0.0, 0.0] and \
            not (mid_run and n and _of_an_earlier_part(stats)):
        name = next(name for name in _COMPLETED_AT_THE_END if stats[name] != expected[name])
        return (f"the stored {name} {stats[name]!r} is not that of the spheres ({expected[name]!r}), nor are the "
                f"median, spread and geometric fraction all 0.0 (never completed)")
    seconds = stats["total_runtime_seconds"]
    if not (math.isfinite(seconds) and seconds >= 0):
        return f"statistics field total_runtime_seconds must be a finite number at least 0, got {seconds!r}"
    return None


# The sums a tiled run forms in its own order, and the size of the terms each sums.
_SUMS_BY_TILES = {"packing_fraction_simulator": "packing_fraction_simulator",
                  "packing_fraction_geometry": "packing_fraction_geometry", "radius_mean": "radius_mean",
                  "radius_std": "radius_max"}


def _within_rounding(stats: dict, expected: dict, n: int) -> dict:
    """``expected`` with each sum of ``_SUMS_BY_TILES`` replaced by the stored one where the two differ by no more
    than a sum of ``n`` terms in another order can: n + 1 units of roundoff of the terms' size."""
    settled = dict(expected)
    for name, size in _SUMS_BY_TILES.items():
        if abs(stats[name] - expected[name]) <= (n + 1) * 2.0**-52 * abs(expected[size]):
            settled[name] = stats[name]
    return settled


def _of_an_earlier_part(stats: dict) -> bool:
    """Whether the median, spread and geometric fraction could be those completed for the first spheres of the
    packing: a run resumed from a finished one keeps them until it ends."""
    low, high = stats["radius_min"], stats["radius_max"]
    return (low <= stats["radius_median"] <= high and 0 <= stats["radius_std"] <= high - low
            and 0 <= stats["packing_fraction_geometry"] <= stats["packing_fraction_simulator"])
