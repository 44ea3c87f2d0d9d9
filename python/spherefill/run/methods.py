"""The two ways `pack` runs: plain darts, or available-space sampling (voxels) up to a saturated packing.

Imports only the compiled run functions.
"""

from __future__ import annotations

import math
import numbers

from spherefill._types import available_space, run_attempts, run_voxel_attempts

METHODS = ("darts", "voxels")

_NO_LIMIT = 2**64 - 1


def resolve_method(method, saturate, sampler) -> tuple[str, bool]:
    """The method a run uses and whether it runs to saturation; refuses what cannot work, before any work.

    ``saturate=True`` implies ``"voxels"``. Saturation needs a positive smallest radius, which the sampler
    must state through ``min_radius()``: without it no voxel could ever be proven useless for every radius.
    """
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, got {method!r}")
    saturate = bool(saturate)
    if saturate:
        smallest = sampler.min_radius()
        real = isinstance(smallest, numbers.Real) and not isinstance(smallest, bool)
        if not (real and math.isfinite(smallest) and smallest > 0):
            raise ValueError(f"saturate=True needs a sampler with a positive smallest radius, but its min_radius() "
                             f"is {smallest!r}: use radii bounded away from 0, or define min_radius() in your "
                             f"RadiusSampler subclass")
        method = "voxels"
    return method, saturate


def run_chunk(sim, method, budget, work) -> None:
    """At most `budget` attempts (None: no limit); in voxel mode also at most `work` darts or skips, so that a
    chunk takes bounded time even when one dart stands for billions of attempts."""
    if method == "darts":
        run_attempts(sim, work if budget is None else min(budget, work))
    else:
        run_voxel_attempts(sim, _NO_LIMIT if budget is None else budget, work)


def is_saturated(sim) -> bool:
    """Whether available-space sampling found no room left for a sphere of the smallest radius."""
    return available_space(sim)["saturated"]
