"""spherefill.pack: a run of the simulator in chunks, with limits, progress and Ctrl-C."""

from __future__ import annotations

import math
import numbers
import secrets
import time

import numpy as np

from spherefill._types import ConstantRadiusSampler, Domain, RadiusSampler, run_attempts, set_threads
from spherefill.packing import STATISTICS_FIELDS, Packing
from spherefill.radii import parse_radius
from spherefill.threads import resolve_threads
from sphfill import Options, Simulator

# Chunks of the run aim at this many seconds, so progress moves and Ctrl-C is answered promptly.
_CHUNK_SECONDS = 0.2
_FIRST_CHUNK = 10_000
_LARGEST_CHUNK = 1 << 26



def _real(name, value, *, minimum=None, positive=False, allow_none=False):
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, got {value}")
    if positive and value <= 0:
        raise ValueError(f"{name} must be positive, got {value}")
    if minimum is not None and value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return value


def _nonzero_u64(name, value, none_means=""):
    """`value` as an int in [1, 2**64 - 1], the range of the simulator's unsigned fields where 0 means "none"."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer or None, got {type(value).__name__}")
    if not 1 <= value < 2**64:
        raise ValueError(f"{name} must be between 1 and 2**64 - 1{none_means}, got {value}")
    return int(value)


def _count(name, value):
    if value is None:
        return None
    return _nonzero_u64(name, value, " (or None for no limit)")


def _box(box, periodic) -> Domain:
    if isinstance(box, Domain):
        for length in (box.length_x, box.length_y, box.length_z):
            _real("box length", length, positive=True)
        return box
    lengths = [box] if isinstance(box, numbers.Real) else list(box) if isinstance(box, (list, tuple, np.ndarray)) \
        else None
    if lengths is None or len(lengths) not in (1, 3):
        raise TypeError("box must be one number (a cube) or three numbers")
    lengths = [_real("box length", v, positive=True) for v in lengths]
    if len(lengths) == 1:
        lengths *= 3
    return Domain(*lengths, periodic=bool(periodic))


def _sampler(radius) -> RadiusSampler:
    if isinstance(radius, RadiusSampler):
        return radius
    if isinstance(radius, str):
        return parse_radius(radius)
    return ConstantRadiusSampler(_real("radius", radius, minimum=0.0))


def _seed(seed) -> int:
    if seed is None:
        # 0 would ask the simulator for an unrecorded seed, so draw until nonzero.
        while (drawn := secrets.randbits(64)) == 0:
            pass
        return drawn
    return _nonzero_u64("seed", seed)


def _stop_reason(sim, limits) -> str | None:
    """Which limit stops the run now, tested in the simulator's own order; None while it would go on."""
    stats = sim._cpp_statistics
    if limits["max_spheres"] and sim.sphere_configuration.count >= limits["max_spheres"]:
        return "max_spheres"
    target = limits["target_packing_fraction"]
    if target and stats.packing_fraction_simulator >= target:
        return "target_packing_fraction"
    rejections = limits["max_consecutive_rejections"]
    if rejections and stats.consecutive_rejections >= rejections:
        return "max_consecutive_rejections"
    if limits["max_attempts"] is not None and stats.attempted_insertions >= limits["max_attempts"]:
        return "max_attempts"
    return None


def pack(box, *, radius, periodic=False, seed=None, max_attempts=None, max_spheres=None,
         max_consecutive_rejections=200_000, target_packing_fraction=None, min_separation=0.0,
         wall_padding=0.0, cell_size=None, record_attempts=False, progress=False, threads=None) -> Packing:
    """Pack non-overlapping spheres into a box by random sequential addition.

    Parameters
    ----------
    box : float, sequence of 3 floats, or Domain
        Edge length of a cube, or the three edge lengths.
    radius : float, str or RadiusSampler
        A constant radius, a sampler, or its text form (see ``parse_radius``).
    periodic : bool
        Periodic along all three axes instead of closed (ignored when ``box`` is a Domain).
    seed : int or None
        Seed of the random engine, 1 to 2**64 - 1. None draws one; it is recorded in the result.
    max_attempts, max_spheres, max_consecutive_rejections : int or None
        Limits of the run; None means no limit.
    target_packing_fraction : float or None
        Stop once the packing fraction reaches this value (0 < target < 1).
    min_separation : float
        Extra distance added to the sum of two radii in the overlap test.
    wall_padding : float
        Extra clearance from the walls of a closed box.
    cell_size : float or None
        Fixed cell size of the spatial grid; None sizes it automatically (cells as wide as the largest
        overlap distance, which is usually fastest). Any size gives the same packing.
    record_attempts : bool
        Keep every proposed centre (``Packing.attempted_positions``).
    progress : bool
        Show a progress bar (tqdm) on standard error.
    threads : int or None
        Threads that check the attempts; None takes ``SPHEREFILL_THREADS`` if set, else every core. Any count
        gives the same packing. The run leaves the interpreter free for other threads (except with a sampler
        written in Python, which also keeps to one thread).

    Returns
    -------
    Packing
        The spheres, statistics and history. Ctrl-C stops the run between chunks and returns what was
        built, with ``stopped_by == "interrupted"``.

    Raises
    ------
    TypeError, ValueError
        For a bad argument, before any work; also when nothing could ever stop the run.
    """
    domain = _box(box, periodic)
    sampler = _sampler(radius)
    seed = _seed(seed)
    limits = {
        "max_attempts": _count("max_attempts", max_attempts),
        "max_spheres": _count("max_spheres", max_spheres),
        "max_consecutive_rejections": _count("max_consecutive_rejections", max_consecutive_rejections),
        "target_packing_fraction": _real("target_packing_fraction", target_packing_fraction, allow_none=True),
    }
    target = limits["target_packing_fraction"]
    if target is not None and not 0 < target < 1:
        raise ValueError(f"target_packing_fraction must lie between 0 and 1, got {target}")
    if all(value is None for value in limits.values()):
        raise ValueError("nothing would stop the run: give max_attempts, max_spheres, "
                         "max_consecutive_rejections or target_packing_fraction")
    min_separation = _real("min_separation", min_separation, minimum=0.0)
    wall_padding = _real("wall_padding", wall_padding, minimum=0.0)
    cell_size = _real("cell_size", cell_size, positive=True, allow_none=True)
    threads = resolve_threads(threads)
    largest = sampler.max_radius()
    if not domain.periodic:
        shortest = min(domain.length_x, domain.length_y, domain.length_z)
        if not 2 * (largest + wall_padding) < shortest:
            raise ValueError(f"spheres of radius {largest} with wall_padding {wall_padding} do not fit in a "
                             f"closed box whose shortest edge is {shortest}")

    options = Options()
    options.random_seed = seed
    # Attempts are made in chunks by run_attempts; the closing _cpp_run() only completes the statistics.
    options.maximum_attempts = 0
    options.maximum_spheres = limits["max_spheres"] or 0
    options.maximum_consecutive_rejections = limits["max_consecutive_rejections"] or 0
    options.target_packing_fraction = target or 0.0
    options.minimum_center_separation_addition = min_separation
    options.containment_padding = wall_padding
    options.spatial_grid_cell_size = cell_size or 0.0
    options.store_attempt_positions = bool(record_attempts)
    sim = Simulator(domain, sampler, options)
    set_threads(sim, threads)
    history = {"attempts": [0], "spheres": [0], "packing_fraction": [0.0]}
    stopped_by = _run_in_chunks(sim, limits, history, progress)
    sim._cpp_run()
    return _packing_of(sim, seed, stopped_by, history, record_attempts)


def _run_in_chunks(sim, limits, history, progress) -> str:
    stats = sim._cpp_statistics
    bar = _progress_bar(limits["max_attempts"]) if progress else None
    chunk = _FIRST_CHUNK
    try:
        while (reason := _stop_reason(sim, limits)) is None:
            budget = chunk
            if limits["max_attempts"] is not None:
                budget = min(budget, limits["max_attempts"] - stats.attempted_insertions)
            started = time.perf_counter()
            run_attempts(sim, budget)
            elapsed = time.perf_counter() - started
            _record(history, stats)
            if bar is not None:
                bar.n = stats.attempted_insertions
                bar.set_postfix(spheres=stats.sphere_count, fraction=f"{stats.packing_fraction_simulator:.4f}",
                                refresh=False)
                bar.refresh()
            if elapsed < _CHUNK_SECONDS / 2:
                chunk = min(2 * chunk, _LARGEST_CHUNK)
            elif elapsed > 2 * _CHUNK_SECONDS and chunk > 1000:
                chunk //= 2
        return reason
    except KeyboardInterrupt:
        return "interrupted"
    finally:
        if bar is not None:
            bar.close()
        if history["attempts"][-1] != stats.attempted_insertions:
            _record(history, stats)


def _record(history, stats):
    history["attempts"].append(stats.attempted_insertions)
    history["spheres"].append(stats.sphere_count)
    history["packing_fraction"].append(stats.packing_fraction_simulator)


def _progress_bar(total):
    try:
        from tqdm import tqdm
    except ImportError:
        raise ImportError("progress=True needs tqdm: pip install tqdm") from None
    return tqdm(total=total, unit=" attempts", unit_scale=True, dynamic_ncols=True, leave=False)


def _packing_of(sim, seed, stopped_by, history, record_attempts) -> Packing:
    config = sim.sphere_configuration
    stats = sim._cpp_statistics
    return Packing(
        positions=config.positions_numpy(),
        radii=config.radii_numpy(),
        box=sim.domain,
        seed=seed,
        statistics={name: getattr(stats, name) for name in STATISTICS_FIELDS},
        stopped_by=stopped_by,
        history={name: np.asarray(values) for name, values in history.items()},
        attempted_positions=sim._cpp_attempted_positions_numpy() if record_attempts else None,
    )
