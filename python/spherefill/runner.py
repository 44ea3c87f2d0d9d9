"""spherefill.pack and spherefill.resume: a run of the simulator in chunks, with limits, progress, checkpoints
and Ctrl-C."""

from __future__ import annotations

import dataclasses
import math
import numbers
import os
import secrets
import time
import warnings
from collections.abc import Sequence
from pathlib import Path

import numpy as np

from spherefill import available_space
from spherefill import checkpoint as checkpoints
from spherefill import inputs, memory
from spherefill._types import ConstantRadiusSampler, Domain, RadiusSampler, accepted_at, release_grid, set_threads
from spherefill.checkpoint import CheckpointWriter, PackingFileError, RunSettings
from spherefill.packing import STATISTICS_FIELDS, Packing
from spherefill.radii import parse_radius
from spherefill.stops import Interrupted, build_despite_interrupts, salvage, stop_if_asked
from spherefill.threads import resolve_threads
from sphfill import Options, Simulator

# Chunks of the run aim at this many seconds, so progress moves and Ctrl-C is answered promptly.
_CHUNK_SECONDS = 0.2
_FIRST_CHUNK = 10_000
_LARGEST_CHUNK = 1 << 26
# Random sequential addition of equal spheres saturates near this packing fraction.
_SATURATION = 0.384
# A fraction every saturated run passes, and plain darts too before thousands of rejections come in a row.
_SURELY_REACHED = 0.3
_REJECTIONS_NEAR_SATURATION = 10_000
# Peak memory of a packing per sphere: the core's arrays and grid while they grow, and the copy handed out.
_BYTES_PER_SPHERE = 160
_SPHERE_VOLUME_FACTOR = 4.1887902047863905


class _DefaultRejections(int):
    """The rejection limit when none is given (200000), told apart from an explicit one: saturated runs have
    none by default, since they end when no room is left."""

    def __repr__(self):
        return "200000"


_DEFAULT_REJECTIONS = _DefaultRejections(200_000)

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


def _flag(name, value) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def _count(name, value):
    if value is None:
        return None
    return _nonzero_u64(name, value, " (or None for no limit)")


def _box(box, periodic) -> Domain:
    domain = _lengths_checked(box, periodic)
    if not 0 < domain.volume < math.inf:
        raise ValueError(f"box volume must be a positive finite number; the lengths "
                         f"{[domain.length_x, domain.length_y, domain.length_z]} give {domain.volume}")
    return domain


def _lengths_checked(box, periodic) -> Domain:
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
    return Domain(*lengths, periodic=inputs.periodic_flags(periodic))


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


def _stop_reason(sim, limits, method="darts") -> str | None:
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
    if method == "voxels" and available_space.is_saturated(sim):
        return "saturated"
    return None


def pack(box: float | Sequence[float] | Domain, *, radius: float | str | RadiusSampler | None = None,
         periodic: bool | Sequence[bool] | str = False,
         seed: int | None = None, max_attempts: int | None = None, max_spheres: int | None = None,
         max_consecutive_rejections: int | None = _DEFAULT_REJECTIONS, target_packing_fraction: float | None = None,
         min_separation: float = 0.0, wall_padding: float = 0.0, cell_size: float | None = None,
         record_attempts: bool = False, progress: bool = False, checkpoint: str | os.PathLike | None = None,
         checkpoint_every: float = 600.0, radii: Sequence[float] | np.ndarray | None = None,
         order: str = "largest", tries_per_sphere: int = 10**6,
         initial: Packing | tuple[np.ndarray, np.ndarray] | None = None, saturate: bool = False,
         method: str = "darts", threads: int | None = None) -> Packing:
    """Pack non-overlapping spheres into a box by random sequential addition.

    Parameters
    ----------
    box : float, sequence of 3 floats, or Domain
        Edge length of a cube, or the three edge lengths.
    radius : float, str or RadiusSampler
        A constant radius, a sampler, or its text form (see ``parse_radius``). Give this or ``radii``.
    periodic : bool, three bools or str
        True: periodic along all three axes; False: walls on all sides; (x, y, z) flags or axis letters such
        as ``"xy"`` for periodic axes beside walls on the others (ignored when ``box`` is a Domain).
    seed : int or None
        Seed of the random engine, 1 to 2**64 - 1. None draws one; it is recorded in the result.
    max_attempts, max_spheres, max_consecutive_rejections : int or None
        Limits of the run; None means no limit. Attempts count plain attempts in either method. The
        rejection limit is 200000 by default, and off by default when ``saturate`` is set.
    target_packing_fraction : float or None
        Stop once the packing fraction reaches this value (0 < target < 1). A run that ends below it warns
        (RuntimeWarning): RSA of equal spheres saturates near 0.384.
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
    checkpoint : str or path-like, optional
        Keep a checkpoint of the run in this ``.npz`` file (written atomically), from which ``resume``
        continues the run exactly. It is written every ``checkpoint_every`` seconds, at the end and when
        Ctrl-C stops the run.
    checkpoint_every : float
        Seconds between checkpoints: a killed run loses at most this much work (and one chunk, 0.2 s).
    radii : array_like, optional
        Place exactly these spheres instead of drawing radii, each with up to ``tries_per_sphere`` attempts;
        one that finds no place is skipped (``Packing.unplaced_radii``). The run ends when each is placed or
        skipped (``stopped_by`` "radii_placed" or "radii_unplaced"), or earlier on another limit;
        ``max_consecutive_rejections`` does not apply, and no checkpoint is kept.
    order : {"largest", "given"}
        Place the radii largest first (the default), or in the order given.
    tries_per_sphere : int
        Attempts each given radius gets before it is skipped.
    initial : Packing or (positions, radii), optional
        Spheres the run starts from. They come first in the result, unchanged (centres on periodic axes are
        wrapped into the box); they count in the sphere statistics, ``max_spheres`` and the packing fraction,
        but not as attempts or accepted insertions. Spheres that overlap or cross a wall of a closed axis are
        refused (``min_separation`` and ``wall_padding`` apply to the new spheres only).
    saturate : bool
        Run until the packing is saturated: no sphere of the sampler's smallest radius (``min_radius()``, which
        must be positive) fits anywhere; ``stopped_by == "saturated"``. Implies ``method="voxels"``; the other
        limits still stop the run first.
    method : {"darts", "voxels"}
        ``"darts"``: plain RSA, a random centre per attempt. ``"voxels"``: available-space sampling, darts only
        where a sphere may still fit; the same random process (same law of the packing and of the attempt
        counts), far faster near saturation, but a different packing for a given seed. Runs of given radii
        and checkpointed runs use darts.
    threads : int or None
        Threads that check the attempts; None takes ``SPHEREFILL_THREADS`` if set, else every core. Any count
        gives the same packing. The run leaves the interpreter free for other threads (except with a sampler
        written in Python, which also keeps to one thread).

    Returns
    -------
    Packing
        The spheres, statistics (``total_runtime_seconds`` is the wall time of the call) and history.

    Raises
    ------
    TypeError, ValueError
        For a bad argument, before any work; also when nothing could ever stop the run, and for a constant
        radius that can never fit.
    Interrupted
        (a KeyboardInterrupt) When Ctrl-C stops the run; the packing built so far is its ``.packing``.
    Exception
        Any other error that ends the run early (MemoryError, an error of a Python sampler) carries the packing
        built so far as ``.packing`` when it can be copied out.
    """
    started = time.perf_counter()
    record_attempts = _flag("record_attempts", record_attempts)
    progress = _progress_wanted(progress)
    domain = _box(box, periodic)
    if (radius is None) == (radii is None):
        raise TypeError("give either radius (a distribution to draw from) or radii (the spheres to place)")
    given = inputs.given_radii_sampler(radii, order, tries_per_sphere) if radii is not None else None
    sampler = given if given is not None else _sampler(radius)
    if given is not None and checkpoint is not None:
        raise ValueError("a run of given radii keeps no checkpoint: its place in the list is not saved")
    method, saturate = available_space.resolve_method(method, saturate, sampler)
    if method == "voxels" and given is not None:
        raise ValueError("given radii are placed by plain darts: method='voxels' and saturate do not apply")
    if method == "voxels" and checkpoint is not None:
        raise ValueError("checkpoints are kept for method='darts' only")
    if isinstance(max_consecutive_rejections, _DefaultRejections):
        max_consecutive_rejections = None if saturate else int(max_consecutive_rejections)
    seed = _seed(seed)
    limits = _limits(max_attempts, max_spheres, None if given is not None else max_consecutive_rejections,
                     target_packing_fraction, given_radii=given is not None, saturate=saturate)
    min_separation = _real("min_separation", min_separation, minimum=0.0)
    wall_padding = _real("wall_padding", wall_padding, minimum=0.0)
    cell_size = _real("cell_size", cell_size, positive=True, allow_none=True)
    threads = resolve_threads(threads)
    _refuse_what_cannot_finish(domain, sampler, limits, min_separation, wall_padding)
    _refuse_what_cannot_fit(domain, sampler, limits, saturate, given)
    start = inputs.initial_spheres(initial, domain) if initial is not None else None
    settings = RunSettings(box=(domain.length_x, domain.length_y, domain.length_z), periodic=domain.periodic_axes,
                           seed=seed, limits=limits, min_separation=min_separation, wall_padding=wall_padding,
                           cell_size=cell_size, record_attempts=record_attempts)
    writer = None
    if checkpoint is not None:
        writer = CheckpointWriter(check_checkpoint_path(checkpoint), _real("checkpoint_every", checkpoint_every,
                                                                       minimum=0.0), settings, sampler)
    sim = _simulator(settings, sampler)
    set_threads(sim, threads)
    if start is not None:
        inputs.place_initial(sim, *start)
    stats = sim._cpp_statistics
    history = {"attempts": [0], "spheres": [stats.sphere_count],
               "packing_fraction": [stats.packing_fraction_simulator]}
    packing = _drive(sim, settings, history, progress, writer, lambda: time.perf_counter() - started,
                     repr(sampler), given, method)
    _warn_if_short_of_target(packing, settings)
    return packing


def resume(path: str | os.PathLike, *, radius: float | str | RadiusSampler | None = None, progress: bool = False,
           checkpoint_every: float | None = None, threads: int | None = None, **limits) -> Packing:
    """Continue a run from its checkpoint, exactly as if it had never stopped.

    Parameters
    ----------
    path : str or path-like
        A checkpoint written by ``pack(..., checkpoint=path)``; it goes on being kept in the same file.
    radius : RadiusSampler, optional
        Only for a run whose sampler was written in Python: an equivalent sampler (a built-in sampler is
        restored from the checkpoint).
    progress : bool
        Show a progress bar (tqdm) on standard error.
    checkpoint_every : float, optional
        Seconds between checkpoints; default: as the run was started.
    threads : int or None
        As ``pack``: any count gives the same packing.
    **limits
        New values of ``max_attempts``, ``max_spheres``, ``max_consecutive_rejections`` or
        ``target_packing_fraction``, e.g. to let a finished run go further; the others stay as saved.

    Returns
    -------
    Packing
        The packing of the whole run; ``total_runtime_seconds`` adds the time of every part of it.

    Raises
    ------
    PackingFileError
        When the checkpoint is damaged or is not one.
    Interrupted, Exception
        As ``pack``.
    """
    started = time.perf_counter()
    progress = _progress_wanted(progress)
    saved = checkpoints.read_checkpoint(path)
    unknown = set(limits) - set(saved.settings.limits)
    if unknown:
        raise TypeError(f"resume() got an unexpected keyword argument {sorted(unknown)[0]!r}")
    sampler = checkpoints.sampler_from(saved, None if radius is None else _sampler(radius))
    # The saved run is held to the rules of pack: a file altered past them is refused, not run.
    try:
        settings = dataclasses.replace(saved.settings, limits=_limits(**saved.settings.limits))
    except (TypeError, ValueError) as error:
        raise PackingFileError(f"{path}: settings.limits: {error}") from None
    try:
        _refuse_what_cannot_finish(settings.domain, sampler, settings.limits, settings.min_separation,
                                   settings.wall_padding)
    except ValueError as error:
        raise PackingFileError(f"{path}: settings: {error}") from None
    if limits:
        settings = dataclasses.replace(settings, limits=_limits(**(settings.limits | limits)))
    # Not the file's fault: the machine is too small for the run, as it would be for pack.
    _refuse_what_cannot_fit(settings.domain, sampler, settings.limits, saturate=False, given=None)
    every = saved.record["every"] if checkpoint_every is None else checkpoint_every
    writer = CheckpointWriter(path, _real("checkpoint_every", every, minimum=0.0), settings, sampler)
    sim = _simulator(settings, sampler)
    set_threads(sim, resolve_threads(threads))
    checkpoints.restore(sim, saved)
    history = {name: values.tolist() for name, values in saved.packing.history.items()}
    earlier = saved.record["seconds"]
    packing = _drive(sim, settings, history, progress, writer, lambda: earlier + time.perf_counter() - started,
                     repr(sampler))
    _warn_if_short_of_target(packing, settings)
    return packing


def _limits(max_attempts, max_spheres, max_consecutive_rejections, target_packing_fraction, *,
            given_radii=False, saturate=False) -> dict:
    limits = {
        "max_attempts": _count("max_attempts", max_attempts),
        "max_spheres": _count("max_spheres", max_spheres),
        "max_consecutive_rejections": _count("max_consecutive_rejections", max_consecutive_rejections),
        "target_packing_fraction": _real("target_packing_fraction", target_packing_fraction, allow_none=True),
    }
    target = limits["target_packing_fraction"]
    if target is not None and not 0 < target < 1:
        raise ValueError(f"target_packing_fraction must lie between 0 and 1, got {target}")
    if not (given_radii or saturate) and all(value is None for value in limits.values()):
        raise ValueError("nothing would stop the run: give max_attempts, max_spheres, "
                         "max_consecutive_rejections, target_packing_fraction or saturate=True")
    return limits


def _refuse_what_cannot_finish(domain, sampler, limits, min_separation, wall_padding):
    largest = sampler.max_radius()
    if not domain.periodic:
        lengths = (domain.length_x, domain.length_y, domain.length_z)
        shortest = min(length for length, wraps in zip(lengths, domain.periodic_axes) if not wraps)
        if not 2 * (largest + wall_padding) < shortest:
            raise ValueError(f"spheres of radius {largest} with wall_padding {wall_padding} do not fit in a "
                             f"closed box whose shortest edge is {shortest}")
    if largest == 0 and min_separation == 0 and limits["max_spheres"] is None \
            and limits["max_attempts"] is None:
        raise ValueError("spheres of radius 0 never overlap, fill nothing and never stop the run: "
                         "give max_spheres or max_attempts")
    if any(domain.periodic_axes) and isinstance(sampler, ConstantRadiusSampler):
        r = sampler.radius
        lengths = (domain.length_x, domain.length_y, domain.length_z)
        shortest = min(length for length, wraps in zip(lengths, domain.periodic_axes) if wraps)
        if (r + r) + min_separation > shortest:
            raise ValueError(f"spheres of radius {r} with min_separation {min_separation} never fit in a periodic "
                             f"box whose shortest edge is {shortest}: each would overlap its own image")


def _refuse_what_cannot_fit(domain, sampler, limits, saturate, given):
    """Refuse, before any work, a run whose spheres alone would take more memory than the machine has.

    Counted from below: the fraction the run surely reaches (a saturated run passes 0.3, a target is reached or
    saturation stops short of it, and a rejection limit of thousands is only met close to saturation), filled
    with spheres of the largest radius, and no more than the sphere and attempt limits allow."""
    if given is not None:
        return  # the radii are in memory already, and each is placed once at most
    rejections = limits["max_consecutive_rejections"]
    near_saturation = saturate or (rejections is not None and rejections >= _REJECTIONS_NEAR_SATURATION)
    target = limits["target_packing_fraction"]
    if target is not None and (rejections is None or near_saturation):
        fraction = min(target, _SURELY_REACHED)
    else:
        fraction = _SURELY_REACHED if near_saturation else 0.0
    largest = sampler.max_radius()
    if not (fraction > 0 and largest > 0):
        return
    # Multiplied out rather than raised to a power: a radius whose volume overflows or underflows gives inf or
    # 0 instead of an exception.
    volume = _SPHERE_VOLUME_FACTOR * largest * largest * largest
    count = fraction * domain.volume / volume if volume > 0 else math.inf
    for limit in (limits["max_spheres"], limits["max_attempts"]):
        if limit is not None:
            count = min(count, limit)
    memory.require(count * _BYTES_PER_SPHERE, f"this run would place at least {count:.3g} spheres, which",
                   "give max_spheres, a larger radius or a smaller box")


def check_checkpoint_path(path: str | os.PathLike) -> Path:
    """Raise ValueError unless ``path`` names an ``.npz`` file that can be written; returns it as a Path."""
    from spherefill.io import check_writable

    path = check_writable(path)
    if path.suffix.lower() != ".npz":
        raise ValueError(f"{path}: a checkpoint is an .npz file")
    return path


def _warn_if_short_of_target(packing, settings):
    target = settings.limits["target_packing_fraction"]
    if target is not None and packing.stopped_by != "target_packing_fraction":
        warnings.warn(f"the run ended at packing fraction {packing.packing_fraction:.4f}, short of the target "
                      f"{target} (stopped by {packing.stopped_by}); random sequential addition of equal spheres "
                      f"saturates near {_SATURATION}", RuntimeWarning, stacklevel=3)


def _simulator(settings: RunSettings, sampler: RadiusSampler) -> Simulator:
    limits = settings.limits
    options = Options()
    options.random_seed = settings.seed
    # Attempts are made in chunks by run_attempts; the closing _cpp_run() only completes the statistics.
    options.maximum_attempts = 0
    options.maximum_spheres = limits["max_spheres"] or 0
    options.maximum_consecutive_rejections = limits["max_consecutive_rejections"] or 0
    options.target_packing_fraction = limits["target_packing_fraction"] or 0.0
    options.minimum_center_separation_addition = settings.min_separation
    options.containment_padding = settings.wall_padding
    options.spatial_grid_cell_size = settings.cell_size or 0.0
    options.store_attempt_positions = settings.record_attempts
    return Simulator(settings.domain, sampler, options)


def _drive(sim, settings, history, progress, writer, seconds, radius_law, given=None, method="darts") -> Packing:
    """Run to a limit and copy the packing out; whatever stops it early leaves with the packing built so far.
    ``given``: the sampler of a run of given radii, which steps through its list and knows when it is done."""

    def packing_stopped_by(reason):
        def build():
            packing = _packing_of(sim, settings, reason, history, seconds())
            packing.radius_law = radius_law
            packing.method = method
            if given is not None:
                packing.unplaced_radii = inputs.unplaced_radii(given)
            return packing
        return build

    if given is None:
        def step(simulator, budget, work):
            available_space.run_chunk(simulator, method, budget, work)

        def finished():
            return None
    else:
        place = inputs.given_radii_step(given)

        def step(simulator, budget, work):
            place(simulator, work if budget is None else min(budget, work))

        def finished():
            return inputs.given_radii_outcome(given)

    try:
        stopped_by = _run_in_chunks(sim, settings.limits, history, progress, writer, seconds, step, finished,
                                    method)
    except BaseException as error:
        if isinstance(error, MemoryError):
            release_grid(sim)  # room to copy the spheres out
        if isinstance(error, KeyboardInterrupt) and writer is not None and _between_attempts(sim):
            _last_checkpoint(writer, sim, history, seconds())
        replacement = salvage(error, packing_stopped_by("interrupted" if isinstance(error, KeyboardInterrupt)
                                                        else "error"))
        if getattr(replacement, "packing", None) is not None:
            # The packing is copied out and the run is over, but the traceback keeps the simulator alive until
            # the garbage collector finds it: free its memory now, for whatever writes the packing.
            sim._cpp_reset()
        if replacement is error:
            raise
        raise replacement from error
    packing, interrupt = build_despite_interrupts(packing_stopped_by(stopped_by))
    if writer is not None:
        _last_checkpoint(writer, sim, history, seconds())
    if interrupt is not None:
        raise Interrupted(packing) from interrupt
    return packing


def _between_attempts(sim) -> bool:
    """False when the last attempt ended in an error, which may have drawn from the engine part of the way."""
    stats = sim._cpp_statistics
    return stats.attempted_insertions == stats.accepted_insertions + stats.rejected_insertions


def _last_checkpoint(writer, sim, history, seconds):
    # The run is over either way: when this write is interrupted, the previous checkpoint stays in place.
    try:
        writer.write_or_warn(sim, history, seconds)
    except KeyboardInterrupt:
        pass


def _run_in_chunks(sim, limits, history, progress, writer, seconds, step, finished, method) -> str:
    """Steps of about _CHUNK_SECONDS each: ``step(sim, budget, work)`` makes at most ``budget`` attempts (None:
    no limit) and at most ``work`` units of work (attempts, darts or skips)."""
    stats = sim._cpp_statistics
    bar = _progress_bar(limits["max_attempts"]) if progress else None
    chunk = _FIRST_CHUNK
    try:
        while (reason := finished() or _stop_reason(sim, limits, method)) is None:
            stop_if_asked()
            budget = None
            if limits["max_attempts"] is not None:
                budget = limits["max_attempts"] - stats.attempted_insertions
            started = time.perf_counter()
            step(sim, budget, chunk)
            elapsed = time.perf_counter() - started
            _record(history, stats)
            if bar is not None:
                bar.n = stats.attempted_insertions
                bar.set_postfix(spheres=stats.sphere_count, fraction=f"{stats.packing_fraction_simulator:.4f}",
                                refresh=False)
                bar.refresh()
            if writer is not None and writer.due():
                writer.write_or_warn(sim, history, seconds())
            if elapsed < _CHUNK_SECONDS / 2:
                chunk = min(2 * chunk, _LARGEST_CHUNK)
            elif elapsed > 2 * _CHUNK_SECONDS and chunk > 1000:
                chunk //= 2
        return reason
    finally:
        if bar is not None:
            bar.close()
        if history["attempts"][-1] != stats.attempted_insertions:
            _record(history, stats)


def _record(history, stats):
    history["attempts"].append(stats.attempted_insertions)
    history["spheres"].append(stats.sphere_count)
    history["packing_fraction"].append(stats.packing_fraction_simulator)


def _progress_wanted(progress) -> bool:
    """Whether to show a progress bar; refused up front when tqdm is missing, rather than after the run."""
    wanted = _flag("progress", progress)
    if wanted:
        try:
            import tqdm  # noqa: F401
        except ImportError:
            raise ImportError("progress=True needs tqdm: pip install tqdm") from None
    return wanted


def _progress_bar(total):
    from tqdm import tqdm

    return tqdm(total=total, unit=" attempts", unit_scale=True, dynamic_ncols=True, leave=False)


def _packing_of(sim, settings, stopped_by, history, seconds) -> Packing:
    try:
        sim._cpp_run()  # makes no attempt (maximum_attempts is 0); completes the median, spread and geometry
    except MemoryError:
        pass  # short of memory: the spheres matter more than their median
    config = sim.sphere_configuration
    stats = sim._cpp_statistics
    statistics = {name: getattr(stats, name) for name in STATISTICS_FIELDS}
    # The core leaves its runtime at zero; the call knows how long it ran.
    statistics["total_runtime_seconds"] = seconds
    # The spheres are copied first: when memory is short, they are what must come out.
    positions, radii, times = config.positions_numpy(), config.radii_numpy(), accepted_at(sim)
    return Packing(
        positions=positions,
        radii=radii,
        box=sim.domain,
        seed=settings.seed,
        statistics=statistics,
        stopped_by=stopped_by,
        history={name: np.asarray(values) for name, values in history.items()},
        attempted_positions=_attempted_positions(sim) if settings.record_attempts else None,
        accepted_at=times,
    )


def _attempted_positions(sim):
    """The recorded attempts, or None when memory is too short to copy them out beside the spheres."""
    try:
        return sim._cpp_attempted_positions_numpy()
    except MemoryError:
        warnings.warn("memory ran short: the recorded attempted positions are left out of the packing, whose "
                      "spheres are complete", RuntimeWarning, stacklevel=2)
        return None
