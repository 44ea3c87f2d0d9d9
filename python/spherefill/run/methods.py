"""The ways `pack` runs: plain darts, available-space sampling (voxels) up to a saturated packing, or tiles (see
``run.tiles``); and which of them a run takes when it is not told.

Imports the compiled run functions and the Packing record's names of the methods.
"""

from __future__ import annotations

import math
import numbers

from spherefill._types import RadiusSampler, available_space, run_attempts, run_voxel_attempts
from spherefill.packing import METHODS

_NO_LIMIT = 2**64 - 1


def smallest_radius(sampler) -> float | None:
    """The sampler's ``min_radius()`` when it is a positive finite number, else None: its radii may come
    arbitrarily close to 0 (or it does not say how small they get)."""
    smallest = sampler.min_radius()
    real = isinstance(smallest, numbers.Real) and not isinstance(smallest, bool)
    return float(smallest) if real and math.isfinite(smallest) and smallest > 0 else None


def says_how_small(sampler) -> bool:
    """Whether the sampler states its smallest radius: spherefill's own samplers do, and a sampler written in
    Python does when it defines ``min_radius()``; one that does not may still never draw a radius near 0."""
    native = type(sampler).__module__ == RadiusSampler.__module__
    return native or type(sampler).min_radius is not RadiusSampler.min_radius


def resolve_method(method, saturate, sampler, *, limited=False, given=False) -> tuple[str, bool]:
    """The method a run uses and whether it runs to saturation; refuses what cannot work, before any work.

    ``method`` and ``saturate`` as given to ``pack`` (None: not given). A run saturates by default when nothing
    else would end it (``limited``: a limit was given), its radii are drawn (not ``given``), the method is not
    ``"darts"`` and the sampler's smallest radius is positive. ``saturate=True``
    implies ``"voxels"`` unless ``"tiles"`` is asked for (which saturates with voxels of its own). Saturation needs a positive smallest radius, which the sampler must state through
    ``min_radius()``: without it no voxel could ever be proven useless for every radius.
    """
    if method is not None and method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, got {method!r}")
    if method == "tiles" and given:
        raise ValueError("given radii are placed by plain darts: method='tiles' does not apply")
    if saturate is None:
        saturate = (not (limited or given) and method != "darts"
                    and smallest_radius(sampler) is not None)
    saturate = bool(saturate)
    if saturate:
        if method == "darts":
            raise ValueError("saturate=True runs by voxels: leave method out or give method='voxels'")
        if smallest_radius(sampler) is None:
            raise ValueError(f"saturate=True needs a sampler with a positive smallest radius, but its min_radius() "
                             f"is {sampler.min_radius()!r}: use radii bounded away from 0, or define min_radius() "
                             f"in your RadiusSampler subclass")
        return method if method == "tiles" else "voxels", True
    return method or "darts", False


def run_chunk(sim, method, budget, work) -> None:
    """At most `budget` attempts (None: no limit); in voxel mode also at most `work` darts or skips, so that a
    chunk takes bounded time even when one dart stands for billions of attempts."""
    if method == "darts":
        run_attempts(sim, work if budget is None else min(budget, work))
    else:
        # The largest budget means none: a limit of 2^64 - 1 attempts is met in two chunks.
        run_voxel_attempts(sim, _NO_LIMIT if budget is None else min(budget, _NO_LIMIT - 1), work)


def is_saturated(sim) -> bool:
    """Whether available-space sampling found no room left for a sphere of the smallest radius."""
    return available_space(sim)["saturated"]
