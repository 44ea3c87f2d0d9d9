"""Runs that place a given list of radii, one after the other, instead of drawing them.

Imports only the compiled types.
"""

from __future__ import annotations

import numbers

import numpy as np

from spherefill._types import GivenRadiusSampler, place_given_radii

ORDERS = ("largest", "given")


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
