"""spherefill.pack and spherefill.resume: a run of the simulator in chunks, with limits, progress, checkpoints
and Ctrl-C.

Imports the rest of the run layer, the files layer (checkpoints), the Packing record and the compiled modules.
"""

from __future__ import annotations

import dataclasses
import math
import os
import time
import warnings
from collections.abc import Sequence

import numpy as np

from spherefill._types import (AnySimulator, Box, Domain, GivenRadiusSampler, RadiusSampler, accepted_at,
                               attempt_counts, release_grid, set_threads)
from spherefill.containers import Ball, Cylinder, Mask, is_container
from spherefill.files import checkpoint as checkpoints
from spherefill.files import tile_checkpoint
from spherefill.files.checkpoint import CheckpointWriter, PackingFileError, RunSettings
from spherefill.geometry import RSA_SATURATION_FRACTIONS, dimensions_of
from spherefill.packing import STATISTICS_FIELDS, Packing, complete_history, count_array
from spherefill.run import given as given_radii
from spherefill.run import initial as initial_spheres
from spherefill.run import methods
from spherefill.run import progress as progress_bars
from spherefill.run.space import SpaceLeft
from spherefill.run import tiles
from spherefill.run.arguments import (DEFAULT_REJECTIONS, DefaultRejections, asks_for_a_limit, box_of, container_box,
                                      check_checkpoint_path, flag, limits_of, real, refuse_what_cannot_finish,
                                      refuse_what_cannot_fit, refuse_what_never_stops, sampler_of, seed_or_fresh)
from spherefill.run.stops import Interrupted, build_despite_interrupts, salvage, stop_if_asked
from spherefill.run.threads import resolve_threads
from sphfill import Options, Simulator

# Chunks of the run aim at this many seconds, so progress moves and Ctrl-C is answered promptly.
_CHUNK_SECONDS = 0.2
_FIRST_CHUNK = 10_000
_LARGEST_CHUNK = 1 << 26
# What equal balls are called in each dimension, for messages.
_BALLS = ("rods", "disks", "spheres") + ("hyperspheres",) * 5


def _limits_reached(statistics, limits, count) -> list[str]:
    """The limits that a run of ``count`` spheres whose counters are ``statistics`` (the simulator's, or a dict
    of them) has reached, in the simulator's own order."""
    def value(name):
        return statistics[name] if isinstance(statistics, dict) else getattr(statistics, name)

    reached = []
    if limits["max_spheres"] and count >= limits["max_spheres"]:
        reached.append("max_spheres")
    target = limits["target_packing_fraction"]
    if target and value("packing_fraction_simulator") >= target:
        reached.append("target_packing_fraction")
    rejections = limits["max_consecutive_rejections"]
    if rejections and value("consecutive_rejections") >= rejections:
        reached.append("max_consecutive_rejections")
    if limits["max_attempts"] is not None and value("attempted_insertions") >= limits["max_attempts"]:
        reached.append("max_attempts")
    return reached


def _refuse_a_lost_rejection_limit(replaced, limits) -> None:
    """Refuse a resume of a darts run that would drop its rejection limit, which the saved run reached, for
    limits it may never reach: a box full to jamming takes no more spheres and no higher fraction, and the run
    would never return. A new rejection limit (None included, asked for) or an attempt limit ends it."""
    if "max_consecutive_rejections" in replaced and limits["max_attempts"] is None:
        new = ", ".join(f"{name}={value!r}" for name, value in limits.items() if value is not None)
        raise ValueError(f"the saved run reached its max_consecutive_rejections, which {new} alone would replace: "
                         f"the box may take no more spheres and the run would never end; give "
                         f"max_consecutive_rejections or max_attempts too")


def _stop_reason(sim, limits, method="darts") -> str | None:
    """Which limit stops the run now, tested in the simulator's own order; None while it would go on."""
    reached = _limits_reached(sim._cpp_statistics, limits, sim.sphere_configuration.count)
    if reached:
        return reached[0]
    if method == "voxels" and methods.is_saturated(sim):
        return "saturated"
    return None


def pack(box: float | Sequence[float] | Domain | Box | Cylinder | Ball | Mask, *, radius: float | str | RadiusSampler | None = None,
         periodic: bool | Sequence[bool] | str = False,
         seed: int | None = None, max_attempts: int | None = None, max_spheres: int | None = None,
         max_consecutive_rejections: int | None = DEFAULT_REJECTIONS, target_packing_fraction: float | None = None,
         min_separation: float = 0.0, wall_padding: float = 0.0, cell_size: float | None = None,
         record_attempts: bool = False, progress: bool = False, checkpoint: str | os.PathLike | None = None,
         checkpoint_every: float = 600.0, radii: Sequence[float] | np.ndarray | None = None,
         order: str = "largest", tries_per_sphere: int = 10**6,
         initial: Packing | tuple[np.ndarray, np.ndarray] | None = None, saturate: bool | None = None,
         method: str | None = None, threads: int | None = None, dimensions: int | None = None,
         comm=None) -> Packing:
    """Pack non-overlapping spheres into a box by random sequential addition.

    With no limit given, the run goes on until the packing is saturated (no sphere of the smallest radius fits
    anywhere), by available-space sampling; that needs radii bounded away from 0. Any limit (or
    ``method="darts"``, given radii) asks for a plain run instead, which also ends after 200000
    rejections in a row unless told otherwise.

    Parameters
    ----------
    box : float, sequence of floats, Domain, Box, Cylinder, Ball or Mask
        Edge length of a cube (of ``dimensions`` axes, 3 by default), or one edge length per axis: three for
        spheres, two for disks on a plane, one for rods on a line, up to eight for hyperspheres. Or a container
        (``spherefill.Cylinder``, ``Ball``, ``Mask``): spheres then lie wholly inside it, centres are uniform
        over where they fit, and the packing fraction is of the container's volume; attempts still count the
        proposals over its bounding box, which is ``Packing.box``.
    radius : float, str or RadiusSampler
        A constant radius, a sampler, or its text form (see ``parse_radius``). Give this or ``radii``.
    periodic : bool, sequence of bools or str
        True: periodic along every axis; False: walls on all sides; one flag per axis, or (up to three
        dimensions) axis letters such as ``"xy"``, for periodic axes beside walls on the others (ignored when
        ``box`` is a Domain or a Box).
    seed : int or None
        Seed of the random engine, 1 to 2**64 - 1. None draws one; it is recorded in the result.
    max_attempts, max_spheres, max_consecutive_rejections : int or None
        Limits of the run; None means no limit. Attempts count plain attempts in either method. The
        rejection limit is 200000 by default in a run that does not saturate, none in one that does. Radii
        that come arbitrarily close to 0 (``uniform:0:1``) need a sphere, attempt or fraction limit: ever
        smaller spheres keep finding room, so rejections in a row never come; such a run is refused without.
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
        continues the run exactly, whatever the method. It is written every ``checkpoint_every`` seconds, at
        the end and when Ctrl-C stops the run. A tiled run writes it at an epoch's end as an index in this file
        and one part per process in the folder beside it (``<file>.parts``), and resumes on any number of
        processes; a signal waits for the end of the epoch there.
    checkpoint_every : float
        Seconds between checkpoints: a killed run loses at most this much work (and one chunk, 0.2 s).
    radii : array_like, optional
        Place exactly these spheres instead of drawing radii, each with up to ``tries_per_sphere`` attempts;
        one that finds no place is skipped (``Packing.unplaced_radii``). The run ends when each is placed or
        skipped (``stopped_by`` "radii_placed" or "radii_unplaced"), or earlier on another limit;
        ``max_consecutive_rejections`` does not apply. A checkpoint keeps the run's place in the list.
    order : {"largest", "given"}
        Place the radii largest first (the default), or in the order given.
    tries_per_sphere : int
        Attempts each given radius gets before it is skipped.
    initial : Packing or (positions, radii), optional
        Spheres the run starts from. They come first in the result, unchanged (centres on periodic axes are
        wrapped into the box); they count in the sphere statistics, ``max_spheres`` and the packing fraction,
        but not as attempts or accepted insertions. Spheres that overlap or cross a wall of a closed axis are
        refused (``min_separation`` and ``wall_padding`` apply to the new spheres only), and so is a Packing
        made in another box (the message names both; its ``(positions, radii)`` are taken as they are). With
        ``method="tiles"`` each comes first in the tile that holds its centre (at RSA time 0), and radii must be
        positive.
    saturate : bool or None
        Run until the packing is saturated: no sphere of the sampler's smallest radius (``min_radius()``, which
        must be positive) fits anywhere; ``stopped_by == "saturated"``. Implies ``method="voxels"`` unless
        ``method="tiles"`` is given (which saturates with voxels of each tile); the other limits still stop the
        run first. None (the default): saturate when no limit is given, the radii are
        drawn with a positive smallest radius and ``method`` is not ``"darts"``.
    method : {"darts", "voxels"} or None
        ``"darts"``: plain RSA, a random centre per attempt. ``"voxels"``: available-space sampling, darts only
        where a sphere may still fit; the same random process (same law of the packing and of the attempt
        counts), far faster near saturation, but a different packing for a given seed. None (the default):
        voxels when saturating, else darts. Runs of given radii use darts. ``"tiles"``: the tiled method
        (``spherefill.run.tiles``), RSA in continuous time decided tile by tile: the same packing for any
        number of threads or processes, its own stream of random numbers; its attempts are the Poisson count of
        RSA time x volume, and ``max_attempts`` is a limit of RSA time (``max_attempts / volume``). Saturated
        like the others when asked or when no limit is given.
    threads : int or None
        Threads that check the attempts; None takes ``SPHEREFILL_THREADS`` if set, else every core. Any count
        gives the same packing. The run leaves the interpreter free for other threads (except with a sampler
        written in Python, which also keeps to one thread).
    dimensions : int, optional
        1 to 8: the number of axes of a box given as one number; for a box given by its lengths it must agree
        with their count. The packing fraction is that of d-dimensional balls (``Packing.dimensions``).
    comm : mpi4py communicator, optional
        With ``method="tiles"``: share the run over the processes of this communicator, every one of which
        calls ``pack`` with the same arguments (and seed). Each gets the spheres of its own tiles (in the
        canonical order: by tile, then time) and the statistics of the whole packing, the same for any number
        of processes.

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
    record_attempts = flag("record_attempts", record_attempts)
    progress = _progress_wanted(progress)
    container = box if is_container(box) else None
    domain = box_of(box, periodic, dimensions) if container is None else container_box(container, dimensions)
    if (radius is None) == (radii is None):
        raise TypeError("give either radius (a distribution to draw from) or radii (the spheres to place)")
    given = given_radii.given_radii_sampler(radii, order, tries_per_sphere) if radii is not None else None
    sampler = given if given is not None else sampler_of(radius)
    asked = {"max_attempts": max_attempts, "max_spheres": max_spheres,
             "target_packing_fraction": target_packing_fraction}
    method, saturate = methods.resolve_method(method, saturate, sampler,
                                              limited=asks_for_a_limit(asked, max_consecutive_rejections),
                                              given=given is not None)
    if method == "voxels" and given is not None:
        raise ValueError("given radii are placed by plain darts: method='voxels' and saturate do not apply")
    if isinstance(max_consecutive_rejections, DefaultRejections):
        max_consecutive_rejections = None if saturate or method == "tiles" else int(max_consecutive_rejections)
    seed = seed_or_fresh(seed)
    min_separation = real("min_separation", min_separation, minimum=0.0)
    if given is None and not saturate:
        refuse_what_never_stops(sampler, asked, min_separation, methods.smallest_radius(sampler),
                                methods.says_how_small(sampler))
    limits = limits_of(max_attempts, max_spheres, None if given is not None else max_consecutive_rejections,
                     target_packing_fraction, given_radii=given is not None, saturate=saturate)
    wall_padding = real("wall_padding", wall_padding, minimum=0.0)
    cell_size = real("cell_size", cell_size, positive=True, allow_none=True)
    threads = resolve_threads(threads)
    refuse_what_cannot_finish(domain, sampler, limits, min_separation, wall_padding, container)
    refuse_what_cannot_fit(domain, sampler, limits, saturate, given)
    if method == "tiles":
        _refuse_what_tiles_lack(container=container, record_attempts=record_attempts,
                                max_consecutive_rejections=limits["max_consecutive_rejections"], sampler=sampler)
        every = real("checkpoint_every", checkpoint_every, minimum=0.0)
        start = _tiled_initial(initial, domain) if initial is not None else None
        return tiles.pack_tiles(domain, sampler, seed=seed, limits=limits, min_separation=min_separation,
                                wall_padding=wall_padding, threads=threads, comm=comm, radius_law=repr(sampler),
                                saturate=saturate, progress=progress, checkpoint_every=every, initial=start,
                                checkpoint=None if checkpoint is None else check_checkpoint_path(checkpoint))
    if comm is not None:
        raise ValueError("comm is for method='tiles', which shares one run over the processes of a communicator")
    start = initial_spheres.initial_spheres(initial, domain, container) if initial is not None else None
    settings = RunSettings(box=tuple(domain.lengths), periodic=tuple(domain.periodic_axes),
                           seed=seed, limits=limits, min_separation=min_separation, wall_padding=wall_padding,
                           cell_size=cell_size, record_attempts=record_attempts,
                           container=None if container is None else container.description())
    writer = None
    if checkpoint is not None:
        writer = CheckpointWriter(check_checkpoint_path(checkpoint), real("checkpoint_every", checkpoint_every,
                                                                       minimum=0.0), settings, sampler, method,
                                  container)
    sim = _simulator(settings, sampler, container)
    set_threads(sim, threads)
    if start is not None:
        initial_spheres.place_initial(sim, *start)
    stats = sim._cpp_statistics
    history = {"attempts": [0], "spheres": [stats.sphere_count],
               "packing_fraction": [stats.packing_fraction_simulator], "available_space": [math.nan],
               "available_bound": [1.0 if method == "voxels" else math.nan]}
    packing = _drive(sim, settings, history, progress, writer, lambda: time.perf_counter() - started,
                     repr(sampler), given, method, container)
    _warn_if_short_of_target(packing, settings)
    return packing


def resume(path: str | os.PathLike, *, radius: float | str | RadiusSampler | None = None, progress: bool = False,
           checkpoint_every: float | None = None, threads: int | None = None, comm=None, **limits) -> Packing:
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
    comm : mpi4py communicator, optional
        For a run of the tiled method: go on over the processes of this communicator, every one of which calls
        ``resume`` with the same arguments; any number of them (or one process without ``comm``) gives the
        packing of the run that never stopped.
    **limits
        New values of ``max_attempts``, ``max_spheres``, ``max_consecutive_rejections`` or
        ``target_packing_fraction``, e.g. to let a finished run go further. They take the place of the limit
        that ended the saved run (any saved limit already reached, which would end it again at once); the
        others stay as saved.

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
    if tile_checkpoint.is_tiled(path):
        return _resume_tiles(path, radius, progress, checkpoint_every, threads, comm, limits)
    if comm is not None:
        raise ValueError("comm is for method='tiles', which shares one run over the processes of a communicator")
    saved = checkpoints.read_checkpoint(path)
    unknown = set(limits) - set(saved.settings.limits)
    if unknown:
        raise TypeError(f"resume() got an unexpected keyword argument {sorted(unknown)[0]!r}")
    sampler = checkpoints.sampler_from(saved, None if radius is None else sampler_of(radius))
    given = sampler if isinstance(sampler, GivenRadiusSampler) else None
    # The saved run is held to the rules of pack: a file altered past them is refused, not run.
    try:
        settings = dataclasses.replace(saved.settings, limits=limits_of(**saved.settings.limits,
                                                                        given_radii=given is not None,
                                                                        saturate=saved.method == "voxels"))
    except (TypeError, ValueError) as error:
        raise PackingFileError(f"{path}: settings.limits: {error}") from None
    try:
        refuse_what_cannot_finish(settings.domain, sampler, settings.limits, settings.min_separation,
                                   settings.wall_padding, saved.container)
    except ValueError as error:
        raise PackingFileError(f"{path}: settings: {error}") from None
    if limits:
        # A limit the saved run has reached would end it again at once: the new limits take its place.
        reached = set(_limits_reached(saved.record["statistics"], settings.limits,
                                      len(saved.arrays["radii"]))) - set(limits)
        new_limits = limits_of(**(settings.limits | dict.fromkeys(reached) | limits), given_radii=given is not None,
                               saturate=saved.method == "voxels")
        if given is None and saved.method == "darts":  # a list of radii ends by itself, a voxel run saturates
            refuse_what_never_stops(sampler, new_limits, settings.min_separation, methods.smallest_radius(sampler),
                                    methods.says_how_small(sampler))
            _refuse_a_lost_rejection_limit(reached, new_limits)
        settings = dataclasses.replace(settings, limits=new_limits)
    # Not the file's fault: the machine is too small for the run, as it would be for pack.
    refuse_what_cannot_fit(settings.domain, sampler, settings.limits, saturate=saved.method == "voxels", given=given)
    every = saved.record["every"] if checkpoint_every is None else checkpoint_every
    writer = CheckpointWriter(path, real("checkpoint_every", every, minimum=0.0), settings, sampler, saved.method,
                              saved.container)
    sim = _simulator(settings, sampler, saved.container)
    set_threads(sim, resolve_threads(threads))
    try:
        checkpoints.restore(sim, saved)
    except ValueError as error:
        raise PackingFileError(f"{path}: {error}") from None
    history = {name: np.asarray(values).tolist() for name, values in complete_history(saved.packing.history).items()}
    earlier = saved.record["seconds"]
    packing = _drive(sim, settings, history, progress, writer, lambda: earlier + time.perf_counter() - started,
                     repr(sampler), given, saved.method, container=saved.container)
    _warn_if_short_of_target(packing, settings)
    return packing


def _resume_tiles(path, radius, progress, checkpoint_every, threads, comm, limits) -> Packing:
    """``resume`` of a tiled run: its index read and checked, new limits in place of the saved ones."""
    saved = tile_checkpoint.read_index(path)
    unknown = set(limits) - set(saved.settings.limits)
    if unknown:
        raise TypeError(f"resume() got an unexpected keyword argument {sorted(unknown)[0]!r}")
    if radius is not None:
        raise ValueError("this run used a built-in sampler, which the checkpoint restores; do not pass radius=")
    saturate = bool(saved.record["saturate"])
    try:
        saved_limits = limits_of(**saved.settings.limits, saturate=saturate)
        if saved_limits["max_consecutive_rejections"] is not None:
            raise ValueError("a tiled run has no limit of rejections in a row")
    except (TypeError, ValueError) as error:
        raise PackingFileError(f"{path}: settings.limits: {error}") from None
    # As for the other methods, new limits take the place of the one that ended the saved run.
    ended_by = saved.state["stopped_by"]
    reached = {ended_by} - set(limits) if limits and ended_by in saved_limits else set()
    new_limits = limits_of(**(saved_limits | dict.fromkeys(reached) | limits), saturate=saturate)
    _refuse_what_tiles_lack(max_consecutive_rejections=new_limits["max_consecutive_rejections"],
                            sampler=saved.sampler)
    if not saturate and saved.state["stopped_by"] != "saturated":
        refuse_what_never_stops(saved.sampler, new_limits, saved.settings.min_separation,
                                methods.smallest_radius(saved.sampler), methods.says_how_small(saved.sampler))
    every = None if checkpoint_every is None else real("checkpoint_every", checkpoint_every, minimum=0.0)
    return tiles.resume_tiles(saved, limits=new_limits, threads=resolve_threads(threads), comm=comm,
                              checkpoint_every=every, progress=progress)


def _refuse_what_tiles_lack(*, sampler, max_consecutive_rejections, **asked):
    """Refuse, before any work, what a tiled run does not do (yet)."""
    for name, value in asked.items():
        if value is not None and value is not False:
            raise ValueError(f"method='tiles' does not take {name} yet")
    if max_consecutive_rejections is not None:
        raise ValueError("method='tiles' ends at max_spheres, max_attempts (RSA time), target_packing_fraction or "
                         "saturation; "
                         "rejections in a row depend on the order of attempts it does not keep")
    if type(sampler).__module__ != RadiusSampler.__module__:
        raise ValueError("method='tiles' draws radii on its own threads: give one of spherefill's samplers")


def _tiled_initial(initial, domain):
    """The initial spheres of a tiled run, checked as for the other methods; a tiled run keeps spheres of
    positive radius only (a tile's spheres are saved and read back as such)."""
    positions, radii = initial_spheres.initial_spheres(initial, domain)
    flat = np.flatnonzero(radii == 0)
    if flat.size:
        raise ValueError(f"initial sphere {flat[0]} has radius 0: method='tiles' takes initial spheres of positive "
                         f"radius")
    return positions, radii


def _warn_if_short_of_target(packing, settings):
    target = settings.limits["target_packing_fraction"]
    if target is not None and packing.stopped_by != "target_packing_fraction":
        warnings.warn(f"the run ended at packing fraction {packing.packing_fraction:.4f}, short of the target "
                      f"{target} (stopped by {packing.stopped_by}); random sequential addition of equal "
                      f"{_BALLS[packing.dimensions - 1]} saturates near {_saturation_text(packing.dimensions)}",
                      RuntimeWarning, stacklevel=3)


def _saturation_text(dimensions) -> str:
    """The saturation fraction of equal balls in words: 0.384 in three dimensions, as the warning always said."""
    return f"{RSA_SATURATION_FRACTIONS[dimensions - 1]:.3g}"


def _simulator(settings: RunSettings, sampler: RadiusSampler, container=None) -> Simulator | AnySimulator:
    """The simulator module's Simulator in a three-dimensional box (as it always was), else one of any dimension
    (or of a container)."""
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
    if container is not None:
        return AnySimulator(container.core(), sampler, options)
    box = settings.domain
    return Simulator(box, sampler, options) if isinstance(box, Domain) else AnySimulator(box, sampler, options)


def _drive(sim, settings, history, progress, writer, seconds, radius_law, given=None, method="darts",
           container=None) -> Packing:
    """Run to a limit and copy the packing out; whatever stops it early leaves with the packing built so far.
    ``given``: the sampler of a run of given radii, which steps through its list and knows when it is done."""

    def packing_stopped_by(reason):
        def build():
            packing = _packing_of(sim, settings, reason, history, seconds())
            packing.radius_law = radius_law
            packing.container = container
            packing.method = method
            if given is not None:
                packing.unplaced_radii = given_radii.unplaced_radii(given)
            return packing
        return build

    if given is None:
        def step(simulator, budget, work):
            methods.run_chunk(simulator, method, budget, work)

        def finished():
            return None
    else:
        place = given_radii.given_radii_step(given)

        def step(simulator, budget, work):
            place(simulator, work if budget is None else min(budget, work))

        def finished():
            return given_radii.given_radii_outcome(given)

    try:
        space = SpaceLeft(sim, method, given is not None, dimensions_of(settings.domain))
        stopped_by = _run_in_chunks(sim, settings.limits, history, progress, writer, seconds, step, finished,
                                    method, space)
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


def _run_in_chunks(sim, limits, history, progress, writer, seconds, step, finished, method, space) -> str:
    """Steps of about _CHUNK_SECONDS each: ``step(sim, budget, work)`` makes at most ``budget`` attempts (None:
    no limit) and at most ``work`` units of work (attempts, darts or skips)."""
    stats = sim._cpp_statistics
    bar = progress_bars.RunBar(limits["max_attempts"], saturating=method == "voxels") if progress else None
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
            _record(history, sim, space)
            if bar is not None:
                bar.show(attempt_counts(sim)["attempted_insertions"], stats.sphere_count,
                         stats.packing_fraction_simulator, space)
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
        if history["attempts"][-1] != attempt_counts(sim)["attempted_insertions"]:
            _record(history, sim, space)


def _record(history, sim, space):
    stats = sim._cpp_statistics
    history["attempts"].append(attempt_counts(sim)["attempted_insertions"])
    history["spheres"].append(stats.sphere_count)
    history["packing_fraction"].append(stats.packing_fraction_simulator)
    estimate, bound = space.record()
    history["available_space"].append(estimate)
    history["available_bound"].append(bound)


def _progress_wanted(progress) -> bool:
    """Whether to show a progress bar; refused up front when tqdm is missing, rather than after the run."""
    wanted = flag("progress", progress)
    if wanted:
        try:
            import tqdm  # noqa: F401
        except ImportError:
            raise ImportError("progress=True needs tqdm: pip install tqdm") from None
    return wanted


def _packing_of(sim, settings, stopped_by, history, seconds) -> Packing:
    # The run is over: its grid (about 40 bytes per sphere) goes before the spheres are copied out beside the
    # simulator's own. Whatever reads the grid of a live simulator later (an attempt, the available space, a
    # saturation check) builds it again from the spheres.
    release_grid(sim)
    try:
        sim._cpp_run()  # makes no attempt (maximum_attempts is 0); completes the median, spread and geometry
    except MemoryError:
        pass  # short of memory: the spheres matter more than their median
    config = sim.sphere_configuration
    stats = sim._cpp_statistics
    statistics = {name: getattr(stats, name) for name in STATISTICS_FIELDS} | attempt_counts(sim)
    # The core leaves its runtime at zero; the call knows how long it ran.
    statistics["total_runtime_seconds"] = seconds
    # The spheres are copied first: when memory is short, they are what must come out.
    positions, radii, times = config.positions_numpy(), config.radii_numpy(), accepted_at(sim)
    return Packing(
        positions=positions,
        radii=radii,
        box=sim.domain if isinstance(sim, Simulator) else settings.domain,
        seed=settings.seed,
        statistics=statistics,
        stopped_by=stopped_by,
        history={name: count_array(values) if name == "attempts" else np.asarray(values)
                 for name, values in history.items()},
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
