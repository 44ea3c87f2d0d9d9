"""The space left for a new sphere while a run goes on: the estimate kept in ``Packing.history`` per chunk, and
the estimate of the time to saturation that the progress bar shows.

The space left (the available-space function of RSA theory) is the probability that one more plain attempt
(a radius of the law, a centre uniform over where the box proposes it) is accepted: in a periodic box of equal
spheres, the fraction of the box where a new centre could go. A saturating run draws each dart uniformly from
live voxels of total measure M that hold every such place, so a dart is accepted with probability Φ / M, and
M × (accepted darts / darts) estimates Φ without bias; the plain attempts before the voxels are built count with
M = 1 (accepted / attempts). M itself bounds Φ from above at every moment.

Imports only the compiled run functions.
"""

from __future__ import annotations

import math
import time

from spherefill._types import attempt_counts, available_space

# The progress bar's estimate of the time left looks back over this share of the run's wall time, and counts
# down to a live measure of this many spheres' volume.
_LOOK_BACK = 0.5
_END_SPHERES = 10.0


class SpaceLeft:
    """Counts of the running simulator between two history records, turned into the estimate of the space left.

    ``method``: ``"voxels"`` (the darts' counts) or ``"darts"`` (accepted / attempts of the chunk); ``given``:
    a run of given radii, whose attempts each take another radius, has no space left to estimate (NaN).
    """

    def __init__(self, sim, method: str, given: bool = False, dimensions: int = 3):
        self.sim = sim
        self.voxels = method == "voxels"
        self.given = given
        self.dimensions = dimensions
        self.last = self._counts()
        self.seconds = time.perf_counter()
        # (wall seconds, live measure) at each record, for the time to saturation; and for runs of equal spheres
        # (wall seconds, space left, spheres, packing fraction).
        self.measures = [(0.0, self.bound())]
        self.filling = []
        self.estimate = math.nan

    def _counts(self) -> tuple[int, float]:
        if self.voxels:
            state = available_space(self.sim)
            return state["tested"], state["found"]
        counts = attempt_counts(self.sim)
        return counts["attempted_insertions"], float(self.sim._cpp_statistics.accepted_insertions)

    def bound(self) -> float:
        """The live voxel measure now (1 before the voxels are built); NaN in a plain run."""
        return float(available_space(self.sim)["measure"]) if self.voxels else math.nan

    def record(self) -> tuple[float, float]:
        """The estimate over the attempts since the last record (NaN when there were none) and the bound now."""
        tested, found = self._counts()
        trials = tested - self.last[0]
        self.estimate = (found - self.last[1]) / trials if trials > 0 and not self.given else math.nan
        self.last = (tested, found)
        bound = self.bound()
        now = time.perf_counter() - self.seconds
        self.measures.append((now, bound))
        stats = self.sim._cpp_statistics
        if 0.0 < bound < 1.0 and self.estimate > 0.0:
            self.filling.append((now, self.estimate, stats.sphere_count, stats.packing_fraction_simulator))
        return self.estimate, bound

    def seconds_to_saturation(self) -> float | None:
        """The wall seconds left until saturation, as the progress bar shows them: for equal spheres from the
        spheres still to come (``by_spheres``) once it can tell, else from the decay of the live measure
        (``by_measure``). None until the measure has halved since the build, or in a plain run."""
        stats = self.sim._cpp_statistics
        if stats.radius_min == stats.radius_max:
            left = self.by_spheres()
            if left is not None:
                return left
        return self.by_measure()

    def _since(self) -> tuple[float, float] | None:
        """(wall seconds, measure) of the record the estimates look back to: the first of the last half of the
        run, or of all of it since the build, once the measure has halved since; None before."""
        now, measure = self.measures[-1]
        built = [(s, m) for s, m in self.measures if 0.0 < m < 1.0]
        recent = [(s, m) for s, m in built if s >= now * (1.0 - _LOOK_BACK)]
        start = next((points[0] for points in (recent, built) if points and points[0][1] >= 2.0 * measure), None)
        return None if start is None or now <= start[0] else start

    def by_measure(self) -> float | None:
        """A plain estimate of the wall seconds left, from the decay of the live measure: it falls by about a
        constant factor per second once the voxels are built, so the seconds it took per factor of ten since
        the record looked back to, times the factors of ten left until it holds about ten spheres' volume. On
        saturated cubes of 5·10^4 to 2.5·10^5 equal spheres it came within a median factor of 1.6 to 2.4 of the
        time taken while a tenth of the run or more was left, always too long (``bench/saturation_time.py``);
        for spheres of radii uniform in [0.3, 0.6] or [0.4, 0.6], within a median factor of 1.2 to 2.7, and off
        by up to 15 at times."""
        if not self.voxels:
            return None
        now, measure = self.measures[-1]
        if measure == 0.0:
            return 0.0
        start = self._since()
        if start is None:
            return None
        per_decade = (now - start[0]) / math.log10(start[1] / measure)
        stats = self.sim._cpp_statistics
        # The mean placed sphere's share of the box.
        sphere = stats.packing_fraction_simulator / stats.sphere_count if stats.sphere_count else measure
        return per_decade * max(math.log10(measure / (_END_SPHERES * sphere)), 0.0) + per_decade * 0.1

    def by_spheres(self) -> float | None:
        """The wall seconds left for a run of equal spheres: the spheres still to come over the rate at which
        they came since the record looked back to. Near saturation the packing fraction nears its end as the
        space left Φ to the power 1 / (d + 1) (Pomeau; Swendsen): φ∞ − φ = c Φ^(1/(d+1)), c from that record
        and now. On saturated cubes of 5·10^4 to 2.5·10^5 equal spheres it came within a median factor of 1.1
        to 1.5 of the time taken (worst 1.8; ``bench/saturation_time.py``); spheres of a range of radii near
        their end more slowly, and it does not hold for them. None until Φ has halved since that record, or in a plain
        run."""
        if not self.voxels:
            return None
        if self.measures[-1][1] == 0.0:
            return 0.0
        start = self._since()
        points = [point for point in self.filling if start is not None and point[0] >= start[0]]
        if len(points) < 2 or points[-1][0] != self.measures[-1][0] or points[0][1] < 2.0 * points[-1][1]:
            return None
        (then, space_then, spheres_then, fraction_then), (now, space, spheres, fraction) = points[0], points[-1]
        power = 1.0 / (self.dimensions + 1)
        rise = space_then ** power - space ** power
        if spheres <= spheres_then or fraction <= fraction_then or rise <= 0.0:
            return None
        still = (fraction - fraction_then) / rise * space ** power  # φ∞ − φ
        return still * spheres / fraction * (now - then) / (spheres - spheres_then)
