"""The tiled method: random sequential addition in continuous RSA time, decided tile by tile, the same packing
for any number of threads, engines or processes.

Attempts arrive as a Poisson process over box x time, at one attempt per unit of box volume per unit of RSA
time; each tile of a fixed tiling (chosen from the box and the largest radius alone) draws its own attempts of
each epoch from a counter-based generator keyed by the seed and the tile. An attempt is accepted iff it fits the
walls and overlaps no sphere accepted before it in time. The engines (``spherefill._types.TileEngine``), each
owning a range of tiles, decide the fates of an epoch in rounds, exchanging the fates of their border tiles'
attempts: here through ``Links``, in memory between engines of one process.

The attempt count of a run is the number of attempts the Poisson process drew up to the end of the run, and
``max_attempts`` a limit of RSA time: the run ends at RSA time ``max_attempts / volume`` (the count there is
Poisson with that mean). ``max_spheres`` and ``target_packing_fraction`` end the run at the attempt that
reached them, in time order, whatever the layout.

A saturating run's tile draws plain attempts until few of them are accepted, then builds its live voxels and
draws its attempts inside them only, counting the certainly rejected ones without drawing them: each owner
sends its candidates to the engines that watch the tile before the rounds (its voxels and its rule are its
own). It ends at the end of the first epoch after which no
tile has a live voxel: no sphere fits anywhere, and the RSA time is that epoch's end.

A run keeps a checkpoint as a set of files, each process saving its own tiles at an epoch's end (see
``spherefill.files.tile_checkpoint``), and goes on from it on any layout exactly as if it had never stopped. A
signal or a watched stop flag on any process ends the run at the end of the epoch on every process (the flag is
summed with the epoch's figures), after the last checkpoint.

Imports the compiled engine, the files layer (checkpoints), the Packing record, the geometry layer, and the
run layer's progress bars and stops.
"""

from __future__ import annotations

import dataclasses
import math
import time
import warnings
from collections.abc import Sequence
from dataclasses import asdict

import numpy as np

from spherefill._types import TileEngine
from spherefill.files import tile_checkpoint
from spherefill.files.checkpoint import RunSettings, describe_sampler
from spherefill.files.checks import PackingFileError
from spherefill.geometry import ball_volumes, box_lengths, dimensions_of
from spherefill.packing import Packing, count_array
from spherefill.run import progress as progress_bars
from spherefill.run.stops import DeferredSignals, Interrupted, asked_to_stop

# The key after every attempt, and before every attempt.
_NEVER = (math.inf, 0, 0)
_BEFORE = (-math.inf, 0, 0)
# An epoch is long enough that its candidates (attempts not rejected at once) number about this many per
# exclusion ball's volume of the box: few conflict chains, so few rounds, and few epochs.
_CANDIDATES_PER_BALL = 0.5
# A saturating epoch throws about this many darts per live voxel: the tiles refine after as many. An epoch's
# darts are held to its end, at tens of bytes each against a voxel's four, and make most of a process's peak
# memory: 0.15 here gave 494 bytes per own sphere at 10^6 spheres over 2 processes against 644, but 15 % more CPU
# time at 10^5 spheres on one process (more epochs) (bench/tiles.py --memory 222, and its saturated group).
_DARTS_PER_VOXEL = 0.6
# Fractions are summed as integers of this many parts of the box volume, so that every layout gets the same sum.
_FRACTION_UNIT = 2.0 ** 52


class Links:
    """The engines of this process, each owning one partition (a range of tiles), and the way their fates and
    figures travel. In memory: every partition is here, and a figure summed over them is summed in order."""

    def __init__(self, engines: Sequence[TileEngine]):
        self.engines = list(engines)
        self.parts = list(range(len(self.engines)))
        # Whether this is the first process, which shows the progress and writes the checkpoint's index.
        self.first = True

    def exchange(self, attempts=False):
        """Hands each engine the fates the others decided for it since the last exchange (or, with
        ``attempts``, the candidates of a saturating epoch that it watches)."""
        sent = [engine.outgoing_attempts() if attempts else engine.outgoing() for engine in self.engines]
        for source, messages in enumerate(sent):
            for target, words in enumerate(messages):
                if len(words) and target != source:
                    engine = self.engines[target]
                    engine.receive_attempts(words) if attempts else engine.receive(words)

    def total(self, values: Sequence[int]) -> list[int]:
        """Integer figures summed over every partition (the same sum in any order)."""
        return [int(v) for v in values]

    def gather(self, arrays):
        """The arrays of every partition, in partition order."""
        return [arrays]


class MpiLinks(Links):
    """One engine per process of an MPI communicator, owning the partition of the process's rank. Every wait
    for another process ends after ``timeout`` seconds with an error naming it, so that a process that died
    stops the others instead of leaving them waiting."""

    def __init__(self, engine: TileEngine, comm, timeout: float):
        from mpi4py import MPI

        self._mpi = MPI
        self.engines = [engine]
        self.comm = comm
        self.parts = [comm.Get_rank()]
        self.first = comm.Get_rank() == 0
        self.timeout = timeout
        self.linked = [int(p) for p in engine.linked_partitions()]
        self._round = 0

    def _wait(self, ready, what):
        deadline = time.monotonic() + self.timeout
        pause = 1e-5
        while not ready():
            if time.monotonic() > deadline:
                raise RuntimeError(f"process {self.comm.Get_rank()}: no answer within {self.timeout:g} s while "
                                   f"{what}: another process of the run has stopped or died")
            time.sleep(pause)
            pause = min(2 * pause, 1e-3)

    def exchange(self, attempts=False):
        engine = self.engines[0]
        messages = engine.outgoing_attempts() if attempts else engine.outgoing()
        tag = self._round % 30000 + 1
        self._round += 1
        requests = [self.comm.isend(messages[p], dest=p, tag=tag) for p in self.linked]
        for source in self.linked:
            found = []
            self._wait(lambda: found.append(self.comm.improbe(source=source, tag=tag)) or found[-1] is not None,
                       f"waiting for the fates of process {source}")
            words = found[-1].recv()
            if len(words):
                engine.receive_attempts(words) if attempts else engine.receive(words)
        self._wait(lambda: all(r.Test() for r in requests), "sending fates")

    def total(self, values):
        # Counts of up to 128 bits, in limbs of 32 bits: the sums of limbs over any number of processes fit.
        send = np.array([(int(v) >> shift) & 0xFFFFFFFF for v in values for shift in (0, 32, 64, 96)],
                        dtype=np.int64)
        summed = np.empty_like(send)
        request = self.comm.Iallreduce(send, summed, op=self._mpi.SUM)
        self._wait(request.Test, "summing the counts of every process")
        limbs = [int(v) for v in summed]
        return [sum(limbs[4 * k + j] << (32 * j) for j in range(4)) for k in range(len(values))]

    def gather(self, arrays):
        return self.comm.allgather(arrays)


def partition_bounds(tiles: int, parts: int) -> list[int]:
    """Contiguous ranges of tiles for ``parts`` partitions, as even as whole tiles allow."""
    if parts > tiles:
        raise ValueError(f"the box has {tiles} tiles, fewer than the {parts} processes asked to share them: use at "
                         f"most {tiles} processes, or a larger box")
    return [tiles * p // parts for p in range(parts + 1)]


def make_engines(domain, sampler, seed, min_separation, wall_padding, parts, threads, saturate=False,
                 initial_radius=0.0):
    """``parts`` engines of the box, each owning one partition, as ``Links`` in memory. ``initial_radius``: the
    largest radius of the spheres the run starts from (it may widen the tiles)."""
    engines = [_engine(domain, sampler, seed, min_separation, wall_padding, saturate, initial_radius)
               for _ in range(parts)]
    bounds = partition_bounds(engines[0].tile_count, parts)
    for part, engine in enumerate(engines):
        engine.set_partition(bounds, part)
        engine.set_threads(threads)
    return Links(engines), bounds


def _engine(domain, sampler, seed, min_separation, wall_padding, saturate, initial_radius):
    """One engine of the box, owning no partition yet."""
    lengths = [float(x) for x in box_lengths(domain).tolist()]
    return TileEngine(lengths, [bool(p) for p in domain.periodic_axes], sampler, seed, min_separation, wall_padding,
                      saturate, initial_radius)


def _fraction_units(radii, dimensions, volume) -> int:
    """The balls' volumes as whole units of the box volume (see _FRACTION_UNIT), summed exactly."""
    if len(radii) == 0:
        return 0
    return int(np.sum(np.rint(ball_volumes(radii, dimensions) / volume * _FRACTION_UNIT).astype(np.int64)))


def run_epochs(links: Links, domain, sampler, min_separation, limits, history, report=None,
               saturate=False, start=None, keeper=None, placed=(0, 0)) -> dict:
    """Epochs until a limit (or, with ``saturate``, saturation) ends the run; returns the run's counts and what
    ended it.

    ``limits`` as ``pack`` checked them (max_attempts, max_spheres, target_packing_fraction); ``history`` is
    extended after each epoch; ``report(counts)`` is called after each epoch, if given. ``start``: the state a
    checkpoint saved at the end of an epoch (see ``Keeper``), from which the run goes on as if it had never
    stopped. ``keeper``: asked at each epoch's end whether to stop or to save, and saving. ``placed``: the count
    and the fraction units of the spheres the run starts from (they count toward the limits)."""
    dimensions = dimensions_of(domain)
    volume = domain.volume
    largest = sampler.max_radius()
    reach = (largest + largest) + max(min_separation, 0.0)
    dt = _CANDIDATES_PER_BALL / float(ball_volumes(reach, dimensions))
    t_max = None if limits["max_attempts"] is None else limits["max_attempts"] / volume
    max_spheres = limits["max_spheres"]
    target = limits["target_packing_fraction"]
    counts = {"time": 0.0, "epochs": 0, "rounds": 0, "attempts": 0, "spheres": placed[0], "units": placed[1],
              "consecutive": 0, "stopped_by": None}
    t = 0.0
    if start is None and placed[0]:
        # The initial spheres may reach a limit of spheres or of the packing fraction already.
        reached = _reached_at_start(counts, t_max, max_spheres, target)
        if reached is not None:
            counts["stopped_by"] = reached
            return counts
    if start is not None:
        counts |= {name: start[name] for name in ("time", "rounds", "attempts", "spheres", "units", "consecutive",
                                                  "stopped_by")}
        counts["epochs"], t, dt = start["epoch"], start["time"], start["dt"]
        reached = _reached_at_start(counts, t_max, max_spheres, target)
        if reached is not None:
            counts["stopped_by"] = reached
            return counts
    while True:
        t1 = t + dt if t_max is None else min(t + dt, t_max)
        drawn = [0, 0]
        for engine in links.engines:
            attempts, candidates = engine.draw_epoch(counts["epochs"], t, t1)
            drawn[0] += attempts
            drawn[1] += candidates
        attempts, candidates = links.total(drawn)
        if saturate:
            links.exchange(attempts=True)
        while True:
            left = sum(engine.decide() for engine in links.engines)
            links.exchange()
            counts["rounds"] += 1
            if links.total([left])[0] == 0:
                break
        last, stopped_by = _end_of_epoch(links, counts, dimensions, volume, max_spheres, target)
        latest = _latest_acceptance(links, last)
        accepted, units = links.total(_accepted_totals(links, last, dimensions, volume))
        upto = after = 0
        for engine in links.engines:
            a, b = engine.commit(last, _BEFORE if latest is None else latest)
            upto, after = upto + a, after + b
        upto, after = links.total([upto, after])
        counts["attempts"] += upto
        counts["spheres"] += accepted
        counts["units"] += units
        counts["consecutive"] = after if latest is not None else counts["consecutive"] + upto
        counts["epochs"] += 1
        counts["time"] = t1 if stopped_by is None else last[0]
        # Summed with the epoch's figures: the live voxels, the processes asked to stop, a checkpoint due.
        live = sum(engine.refine_voxels() for engine in links.engines) if saturate else 0
        live, stops, due = links.total([live, *(keeper.asked() if keeper is not None else (0, 0))])
        history["attempts"].append(counts["attempts"])
        history["spheres"].append(counts["spheres"])
        history["packing_fraction"].append(counts["units"] / _FRACTION_UNIT)
        if report is not None:
            report(counts)
        if stopped_by is None and saturate and live == 0:
            stopped_by = "saturated"
        if stopped_by is None and t_max is not None and t1 >= t_max:
            stopped_by = "max_attempts"
        if stopped_by is None and stops:
            stopped_by = "interrupted"
        # The next epoch's length from this one's figures, the same on every process. A saturating epoch also
        # throws a share of the darts the tiles' refinements ask for, and of the plain attempts the windows of
        # the tiles without voxels do (all of them are `attempts` there).
        grow = _CANDIDATES_PER_BALL * volume / float(ball_volumes(reach, dimensions)) / max(candidates, 1)
        if saturate and attempts:
            # (An epoch without darts, at most one expected, doubles.)
            grow = min(grow, (_DARTS_PER_VOXEL * live + 1) / attempts)
        dt = dt * min(2.0, max(0.5, grow))
        counts["stopped_by"] = stopped_by
        if keeper is not None and (due or stopped_by is not None):
            keeper.save(links, counts, dt, history)
        if stopped_by is not None:
            return counts
        t = t1


def _reached_at_start(counts, t_max, max_spheres, target):
    """The limit a resumed run has reached already (it then ends at once), or None."""
    if counts["stopped_by"] == "saturated":
        return "saturated"
    if max_spheres is not None and counts["spheres"] >= max_spheres:
        return "max_spheres"
    if target is not None and counts["units"] >= target * _FRACTION_UNIT:
        return "target_packing_fraction"
    if t_max is not None and counts["time"] >= t_max:
        return "max_attempts"
    return None


def _acceptances(links):
    """Every partition's acceptances of the epoch in time order: times, tiles, indices and radii."""
    parts = [engine.acceptances() for engine in links.engines]
    found = [piece for part in parts for piece in links.gather(part)]
    times, tiles, indices, radii = (np.concatenate([f[k] for f in found]) if found else np.empty(0)
                                    for k in range(4))
    order = np.lexsort((indices, tiles, times))
    return times[order], tiles[order], indices[order], radii[order]


def _end_of_epoch(links, counts, dimensions, volume, max_spheres, target):
    """The last attempt of the run in this epoch (the acceptance that reached a limit), or _NEVER, and which
    limit it reached."""
    if max_spheres is None and target is None:
        return _NEVER, None
    accepted = links.total([sum(len(engine.acceptances()[0]) for engine in links.engines)])[0]
    if max_spheres is not None and counts["spheres"] + accepted < max_spheres and target is None:
        return _NEVER, None
    times, tiles, indices, radii = _acceptances(links)
    reached = []
    if max_spheres is not None and counts["spheres"] + len(times) >= max_spheres:
        reached.append((max_spheres - counts["spheres"] - 1, "max_spheres"))
    if target is not None:
        units = counts["units"] + np.cumsum(np.rint(ball_volumes(radii, dimensions) / volume * _FRACTION_UNIT)
                                            .astype(np.int64))
        at = np.flatnonzero(units >= target * _FRACTION_UNIT)
        if len(at):
            reached.append((int(at[0]), "target_packing_fraction"))
    if not reached:
        return _NEVER, None
    index, reason = min(reached)
    return (float(times[index]), int(tiles[index]), int(indices[index])), reason


def _latest_acceptance(links, last):
    """The key of the epoch's latest acceptance up to ``last`` over every partition, or None."""
    latest = None
    for engine in links.engines:
        times, tiles, indices, _ = engine.acceptances()
        # Acceptances come in time order: the last one up to `last` is found from the end.
        keys = []
        for t, k, i in zip(times[::-1].tolist(), tiles[::-1].tolist(), indices[::-1].tolist()):
            if (t, k, i) <= last:
                keys = [(t, k, i)]
                break
        for piece in links.gather(keys[-1:] if keys else []):
            for key in piece:
                latest = key if latest is None or key > latest else latest
    return latest


def _accepted_totals(links, last, dimensions, volume):
    """The acceptances up to ``last`` that this process committed, and their volume in fraction units."""
    count = units = 0
    for engine in links.engines:
        times, tiles, indices, radii = engine.acceptances()
        keep = np.array([(float(t), int(k), int(i)) <= last for t, k, i in zip(times, tiles, indices)], dtype=bool) \
            if last != _NEVER else np.ones(len(times), dtype=bool)
        count += int(keep.sum())
        units += _fraction_units(radii[keep], dimensions, volume)
    return [count, units]


def tile_spheres(links, bounds):
    """The spheres of this process's partitions, tile by tile, each tile's in time order."""
    positions, radii, times = [], [], []
    for part, engine in zip(links.parts, links.engines):
        for tile in range(bounds[part], bounds[part + 1]):
            p, r, t = engine.tile_spheres(tile)
            positions.append(p)
            radii.append(r)
            times.append(t)
    return positions, radii, times


def _kth_smallest(links, radii, k):
    """The k-th smallest (from 0) of every process's non-negative radii, found by halving the range of their
    bit patterns (which order non-negative doubles as their values): counts alone cross the processes."""
    bits = np.sort(radii.view(np.uint64)) if len(radii) else np.empty(0, dtype=np.uint64)
    low, high = 0, 0x7FF0000000000000
    while low < high:
        middle = (low + high) // 2
        if links.total([int(np.searchsorted(bits, np.uint64(middle), side="right"))])[0] >= k + 1:
            high = middle
        else:
            low = middle + 1
    return float(np.array([low], dtype=np.uint64).view(np.float64)[0])


def whole_statistics(links, radii_by_tile, domain, counts, seconds, initial=0) -> dict:
    """The statistics of the whole packing from each tile's figures, summed in tile order: the same for any
    layout. Radius mean and spread are of the sums of radii and of squares about the mean. ``initial``: how many
    of the spheres the run started from (they are spheres, not accepted insertions)."""
    dimensions = dimensions_of(domain)
    radii = np.concatenate(radii_by_tile) if radii_by_tile else np.empty(0)
    n = links.total([len(radii)])[0]
    starts = np.cumsum([0] + [len(r) for r in radii_by_tile])[:-1]

    def whole_sum(values):
        # Each tile's values summed in order, then the tiles' sums in tile order.
        # A zero after the values keeps every start inside the array (trailing empty tiles) and adds nothing.
        per_tile = np.add.reduceat(np.append(values, 0.0), starts) if len(starts) else np.empty(0)
        per_tile[np.diff(np.append(starts, len(values))) == 0] = 0.0
        return float(np.sum(np.concatenate(links.gather(per_tile))))

    volume = whole_sum(ball_volumes(radii, dimensions))
    mean = whole_sum(radii) / n if n else 0.0
    spread = math.sqrt(whole_sum((radii - mean) * (radii - mean)) / n) if n else 0.0
    median = smallest = largest = 0.0
    if n:
        smallest, largest = _kth_smallest(links, radii, 0), _kth_smallest(links, radii, n - 1)
        median = _kth_smallest(links, radii, n // 2) if n % 2 else \
            (_kth_smallest(links, radii, n // 2) + _kth_smallest(links, radii, n // 2 - 1)) * 0.5
    fraction = volume / domain.volume
    return {"attempted_insertions": counts["attempts"], "accepted_insertions": n - initial,
            "rejected_insertions": counts["attempts"] - (n - initial), "consecutive_rejections": counts["consecutive"],
            "sphere_count": n, "packing_fraction_geometry": fraction, "packing_fraction_simulator": fraction,
            "radius_min": smallest, "radius_max": largest, "radius_mean": mean, "radius_median": median,
            "radius_std": spread, "total_runtime_seconds": seconds}


def _history_array(name, values):
    """Fractions as floats; counts as uint64, or past 2^64 (a saturating run's attempts) exact Python ints."""
    if name == "packing_fraction":
        return np.asarray(values, dtype=float)
    return np.asarray(values, dtype=np.uint64) if max(values, default=0) < 2**64 else count_array(values)


def packing_of(links, bounds, domain, seed, counts, history, seconds, radius_law) -> Packing:
    """The spheres of this process's tiles in the canonical order (by tile, then time) and the statistics of
    the whole packing: with every partition in this process, the whole packing."""
    dimensions = dimensions_of(domain)
    positions, radii, times = tile_spheres(links, bounds)
    # The spheres the run started from are those of RSA time 0: every attempt comes later.
    initial = links.total([sum(int(np.count_nonzero(t == 0.0)) for t in times)])[0]
    statistics = whole_statistics(links, radii, domain, counts, seconds, initial)
    positions = np.concatenate(positions) if positions else np.empty((0, dimensions))
    radii = np.concatenate(radii) if radii else np.empty(0)
    packing = Packing(positions=positions, radii=radii, box=domain, seed=seed, statistics=statistics,
                      stopped_by=counts["stopped_by"],
                      history={name: _history_array(name, values) for name, values in history.items()})
    packing.radius_law = radius_law
    packing.method = "tiles"
    return packing


class Keeper:
    """What a tiled run does at each epoch's end besides the epoch: it notes whether this process was asked to
    stop (a signal, or the flag its thread watches) and whether a checkpoint is due by its clock (both are summed
    over the processes, so that every process stops or saves at the same epoch), and saves the checkpoint: each process its own tiles'
    part, then the first process the index (see ``spherefill.files.tile_checkpoint``).

    ``record``: the index's fields that do not change during the run (settings, sampler, saturate, tile count);
    ``seconds()``: the run's time so far, earlier parts of it included."""

    def __init__(self, path, every, record, bounds, seconds, deferred):
        self.path = path
        self.every = every
        self.record = record
        self.bounds = bounds
        self.seconds = seconds
        self.deferred = deferred
        self.last = time.monotonic()

    def asked(self) -> tuple[int, int]:
        stop = 1 if self.deferred.noted or asked_to_stop() else 0
        due = 1 if self.path is not None and time.monotonic() - self.last >= self.every else 0
        return stop, due

    def save(self, links, counts, dt, history) -> None:
        """Every process writes its partitions' parts; once all are on disk, the first process writes the index.
        A part that cannot be written (a full disk) leaves the earlier checkpoint in place, with a warning."""
        if self.path is None:
            return
        parts = len(self.bounds) - 1
        entries, failure = [], None
        try:
            for part, engine in zip(links.parts, links.engines):
                first, last = self.bounds[part], self.bounds[part + 1]
                entries.append(tile_checkpoint.write_part(self.path, counts["epochs"], part, parts, first, last,
                                                          _part_arrays(engine, first, last)))
        except (OSError, MemoryError) as error:
            failure = error.strerror if isinstance(error, OSError) and error.strerror else str(error) or "out of memory"
            entries = [None]
        written = [entry for piece in links.gather(entries) for entry in piece]
        if failure is not None:
            warnings.warn(f"could not write a part of the checkpoint {self.path}: {failure}; the earlier "
                          f"checkpoint stays in place", RuntimeWarning, stacklevel=2)
        self.last = time.monotonic()
        if not links.first or any(entry is None for entry in written):
            return
        state = {name: counts[name] for name in ("time", "rounds", "attempts", "spheres", "units", "consecutive",
                                                 "stopped_by")} | {"epoch": counts["epochs"], "dt": dt}
        record = self.record | {"state": state, "history": history, "seconds": self.seconds(), "every": self.every,
                                "parts": sorted(written, key=lambda entry: entry["first"])}
        try:
            tile_checkpoint.write_index(self.path, record)
        except (OSError, MemoryError) as error:
            warnings.warn(f"could not write the checkpoint {self.path}: {error}; the earlier checkpoint stays in "
                          f"place", RuntimeWarning, stacklevel=2)


def _part_arrays(engine, first, last) -> dict:
    """The state of the owned tiles [first, last): their spheres in order of time, and their voxels as words."""
    counts, positions, radii, times, words = [], [], [], [], []
    for tile in range(first, last):
        p, r, t = engine.tile_spheres(tile)
        counts.append(len(r))
        positions.append(p)
        radii.append(r)
        times.append(t)
        words.append(engine.tile_voxel_words(tile))
    return {"counts": np.asarray(counts, dtype=np.uint64), "positions": np.concatenate(positions),
            "radii": np.concatenate(radii), "times": np.concatenate(times),
            "voxel_offsets": np.concatenate([[0], np.cumsum([len(w) for w in words])]).astype(np.uint64),
            "voxel_words": np.concatenate(words).astype(np.uint64)}


def _links_of(domain, sampler, seed, min_separation, wall_padding, threads, parts, comm, timeout, saturate,
              initial_radius):
    """The engines of the run's layout: ``parts`` in memory, or with ``comm`` one per process."""
    if comm is None:
        return make_engines(domain, sampler, seed, min_separation, wall_padding, parts, threads, saturate,
                            initial_radius)
    engine = _engine(domain, sampler, seed, min_separation, wall_padding, saturate, initial_radius)
    bounds = partition_bounds(engine.tile_count, comm.Get_size())
    engine.set_partition(bounds, comm.Get_rank())
    engine.set_threads(threads)
    return MpiLinks(engine, comm, timeout), bounds


def _progress_report(links, limits, saturate):
    """A progress bar on the first process fed by the epochs' counts, and the function that closes it."""
    if not links.first:
        return None, lambda: None
    bar = progress_bars.RunBar(limits["max_attempts"], saturating=saturate)

    def report(counts):
        bar.show(counts["attempts"], counts["spheres"], counts["units"] / _FRACTION_UNIT)

    return report, bar.close


def _drive(links, bounds, domain, sampler, *, seed, limits, min_separation, saturate, radius_law, progress, keeper,
           deferred, history, start, seconds, placed=(0, 0)):
    """Run the epochs (from ``start``, if given) with a progress bar and stops, and make the packing; a stop
    asked for by a signal or a watched flag raises Interrupted with the packing built up to the epoch's end."""
    report, close = _progress_report(links, limits, saturate) if progress else (None, lambda: None)
    try:
        with deferred.deferring():
            counts = run_epochs(links, domain, sampler, min_separation, limits, history, report=report,
                                saturate=saturate, start=start, keeper=keeper, placed=placed)
    finally:
        close()
    packing = packing_of(links, bounds, domain, seed, counts, history, seconds(), radius_law)
    interrupt = deferred.replay()
    if counts["stopped_by"] == "interrupted" or interrupt is not None:
        raise Interrupted(packing) from interrupt
    return packing


def index_record(settings: RunSettings, sampler, saturate: bool, tile_count: int, initial_radius: float) -> dict:
    """The fields of a tiled checkpoint's index that hold for the whole run (the largest initial radius chooses
    the tiling with the box and the sampler)."""
    return {"settings": asdict(settings), "sampler": describe_sampler(sampler), "saturate": saturate,
            "tile_count": tile_count, "initial_radius": initial_radius}


def pack_tiles(domain, sampler, *, seed, limits, min_separation, wall_padding, threads, parts=1, comm=None,
               timeout=60.0, radius_law="", saturate=False, checkpoint=None, checkpoint_every=600.0,
               progress=False, initial=None) -> Packing:
    """A tiled run: ``parts`` engines connected in memory in this process, or with ``comm`` (an mpi4py
    communicator, every process calling) one engine per process. Any layout gives the same packing; with
    ``comm`` each process gets the spheres of its own tiles and the statistics of the whole packing. With
    ``saturate`` the run goes on to saturation (or an earlier limit). ``checkpoint``: the index of the run's
    checkpoint, written every ``checkpoint_every`` seconds at an epoch's end, at the end and on a stop.
    ``initial``: the checked (positions, radii) of the spheres the run starts from, the same on every process;
    each sphere belongs to the tile of its centre, where it comes first at RSA time 0."""
    started = time.perf_counter()
    if comm is not None:
        seed = comm.bcast(seed, root=0)  # a seed drawn afresh is the first process's
    positions, radii = initial if initial is not None else (np.empty((0, len(domain.lengths))), np.empty(0))
    initial_radius = float(np.max(radii)) if len(radii) else 0.0
    links, bounds = _links_of(domain, sampler, seed, min_separation, wall_padding, threads, parts, comm, timeout,
                              saturate, initial_radius)
    for engine in links.engines:
        engine.place_initial(positions, radii)
    placed = (len(radii), _fraction_units(radii, dimensions_of(domain), domain.volume))
    history = {"attempts": [0], "spheres": [placed[0]], "packing_fraction": [placed[1] / _FRACTION_UNIT]}

    def seconds():
        return time.perf_counter() - started

    deferred = DeferredSignals()
    settings = RunSettings(box=tuple(float(x) for x in box_lengths(domain).tolist()),
                           periodic=tuple(bool(p) for p in domain.periodic_axes), seed=seed,
                           limits={"max_consecutive_rejections": None} | dict(limits), min_separation=min_separation, wall_padding=wall_padding,
                           cell_size=None, record_attempts=False)
    keeper = Keeper(checkpoint, checkpoint_every,
                    index_record(settings, sampler, saturate, bounds[-1], initial_radius), bounds, seconds, deferred)
    return _drive(links, bounds, domain, sampler, seed=seed, limits=limits, min_separation=min_separation,
                  saturate=saturate, radius_law=radius_law, progress=progress, keeper=keeper, deferred=deferred,
                  history=history, start=None, seconds=seconds, placed=placed)


def resume_tiles(saved, *, limits, threads, parts=1, comm=None, timeout=60.0, checkpoint_every=None,
                 progress=False) -> Packing:
    """Continue the tiled run whose checkpoint index ``saved`` is (read and checked) on any layout: ``parts``
    engines in memory, or one per process of ``comm``. The packing is the one the run would have made had it
    never stopped. Every file of the set that the layout reads is checked before any work; a fault found by any
    process is raised by all (a PackingFileError naming the file)."""
    started = time.perf_counter()
    settings, sampler, state = saved.settings, saved.sampler, saved.state
    domain = settings.domain
    saturate = bool(saved.record["saturate"])
    initial_radius = saved.record["initial_radius"]
    links, bounds = _links_of(domain, sampler, settings.seed, settings.min_separation, settings.wall_padding,
                              threads, parts, comm, timeout, saturate, initial_radius)
    problem = None
    if bounds[-1] != saved.record["tile_count"]:
        problem = f"{saved.path}: tile_count {saved.record['tile_count']!r} is not the {bounds[-1]} tiles of its box"
    try:
        for engine in links.engines if problem is None else []:
            for path, arrays in tile_checkpoint.read_tiles(saved, engine.known_tiles()):
                try:
                    engine.restore_tiles(**arrays)
                except ValueError as error:
                    raise PackingFileError(f"{path}: part altered: {error}") from None
    except PackingFileError as error:
        problem = str(error)
    problems = [p for piece in links.gather([problem]) for p in piece if p is not None]
    if problems:
        raise PackingFileError(problems[0])
    history = {name: list(values) for name, values in saved.record["history"].items()}
    earlier = float(saved.record["seconds"])

    def seconds():
        return earlier + time.perf_counter() - started

    every = saved.record["every"] if checkpoint_every is None else checkpoint_every
    deferred = DeferredSignals()
    record = index_record(dataclasses.replace(settings, limits=dict(limits)), sampler, saturate, bounds[-1],
                          initial_radius)
    keeper = Keeper(saved.path, every, record, bounds, seconds, deferred)
    return _drive(links, bounds, domain, sampler, seed=settings.seed, limits=limits,
                  min_separation=settings.min_separation, saturate=saturate, radius_law=repr(sampler),
                  progress=progress, keeper=keeper, deferred=deferred, history=history, start=state, seconds=seconds)
