"""Radii drawn ahead of a run, to fill a given fraction of the box, so that placing them largest first keeps the
distribution asked for (a run fed by a sampler drifts towards small radii).

Imports the argument checks of a run, the geometry layer and the compiled engine.
"""

from __future__ import annotations

import math
import numbers
import secrets

import numpy as np

from spherefill import memory
from spherefill._types import RandomEngine
from spherefill.geometry import ball_volume_factor, ball_volumes, dimensions_of
from spherefill.containers import is_container
from spherefill.run.arguments import box_of, container_box, real, sampler_of


def radii_for_fraction(radius, box, packing_fraction, *, count=None, seed=None, dimensions=None) -> np.ndarray:
    """Radii drawn from a distribution whose total volume fills ``packing_fraction`` of the box, largest first.

    RSA places small spheres more easily than large ones, so a run fed by a sampler drifts towards small radii.
    Drawing the radii first and placing them largest first (``pack(box, radii=...)``) keeps the distribution
    asked for whenever they fit.

    Parameters
    ----------
    radius : float, str or RadiusSampler
        The distribution, as ``pack`` takes it.
    box : float, sequence of floats, Domain, Box, Cylinder, Ball or Mask
        The box whose volume is to be filled (one length per axis; a single number is a cube), or a container.
    packing_fraction : float
        Fraction of the box volume, 0 < packing_fraction < 1.
    count : int, optional
        Draw exactly this many radii and scale them all by one factor so that they fill the fraction (the
        shape of the distribution is kept, its scale is not). Without it, radii are drawn until their volume
        reaches the fraction, which it then exceeds by less than the last sphere's volume.
    seed : int, optional
        Seed of the engine the radii are drawn with (1 to 2**64 - 1); None draws one.
    dimensions : int, optional
        The number of axes of a box given as one number (3 by default), as for ``pack``; the volume filled is
        that of balls in so many dimensions.

    Returns
    -------
    numpy.ndarray
        The radii, float64, in decreasing order.
    """
    sampler = sampler_of(radius)
    domain = container_box(box, dimensions) if is_container(box) else box_of(box, False, dimensions)
    volume_filled = box.volume if is_container(box) else domain.volume
    d = dimensions_of(domain)
    factor = ball_volume_factor(d)
    fraction = real("packing_fraction", packing_fraction)
    if not 0 < fraction < 1:
        raise ValueError(f"packing_fraction must lie between 0 and 1, got {fraction}")
    if seed is None:
        seed = secrets.randbits(64) or 1
    elif isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or not 1 <= seed < 2**64:
        raise ValueError(f"seed must be an integer between 1 and 2**64 - 1, got {seed!r}")
    engine = RandomEngine(int(seed))
    target = fraction * volume_filled
    if count is not None:
        if isinstance(count, bool) or not isinstance(count, numbers.Integral) or count < 1:
            raise ValueError(f"count must be a positive integer, got {count!r}")
        memory.require(_RADIUS_BYTES * count, f"count={count} radii")
        radii = np.fromiter((sampler.sample(engine) for _ in range(int(count))), dtype=np.float64, count=int(count))
        volume = float(np.sum(factor * radii ** d))
        if not volume > 0:
            raise ValueError("the sampler drew only radii 0: no scale makes them fill a volume")
        radii = radii * (target / volume) ** (1.0 / d)
    else:
        largest = sampler.max_radius()
        if not largest > 0:
            raise ValueError("the sampler's radii are all 0: they never fill a volume")
        smallest_count_ball = float(ball_volumes(largest, d))
        fewest = target / smallest_count_ball if smallest_count_ball > 0 else math.inf
        memory.require(_RADIUS_BYTES * fewest, f"filling {fraction} of this box with radii of at most {largest} "
                       f"(at least {fewest:.3g} of them)", "give count= or larger radii")
        drawn, volume = [], 0.0
        while volume < target:
            r = sampler.sample(engine)
            drawn.append(r)
            ball = factor
            for _ in range(d):
                ball = ball * r
            volume += ball
        radii = np.array(drawn, dtype=np.float64)
    return np.sort(radii)[::-1].copy()


# Memory per drawn radius: the Python float while drawing and the array made of them.
_RADIUS_BYTES = 40
