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

# The progress bar's estimate of the time left looks back over this share of the run's wall time.
_LOOK_BACK = 0.5


class SpaceLeft:
    """Counts of the running simulator between two history records, turned into the estimate of the space left.

    ``method``: ``"voxels"`` (the darts' counts) or ``"darts"`` (accepted / attempts of the chunk); ``given``:
    a run of given radii, whose attempts each take another radius, has no space left to estimate (NaN).
    """

    def __init__(self, sim, method: str, given: bool = False):
        self.sim = sim
        self.voxels = method == "voxels"
        self.given = given
        self.last = self._counts()
        self.seconds = time.perf_counter()
        # (wall seconds, live measure) at each record, for the time to saturation.
        self.measures = [(0.0, self.bound())]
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
        self.measures.append((time.perf_counter() - self.seconds, bound))
        return self.estimate, bound

    def seconds_to_saturation(self) -> float | None:
        """A plain estimate of the wall seconds until the live measure reaches 0: the measure now over its mean
        rate of fall across the last half of the run so far (a straight line, which the slowing fall near
        saturation makes an underestimate); None before the voxels have shrunk or in a plain run."""
        if not self.voxels or len(self.measures) < 3:
            return None
        now, measure = self.measures[-1]
        if measure == 0.0:
            return 0.0
        then = next((m for s, m in self.measures if s >= now * (1.0 - _LOOK_BACK)), None)
        start = next((s for s, m in self.measures if s >= now * (1.0 - _LOOK_BACK)), now)
        if then is None or then <= measure or now <= start or then >= 1.0:
            return None
        return measure * (now - start) / (then - measure)
