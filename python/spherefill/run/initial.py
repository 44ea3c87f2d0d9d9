"""Spheres a run starts from: checked against the box and each other, then filed into the simulator.

Imports the geometry layer and the compiled types.
"""

from __future__ import annotations

import numpy as np

from spherefill._types import place_spheres
from spherefill.geometry import (axis_names, box_lengths, dimensions_of, minimum_image, overlapping_pair,
                                 wall_crossings, wrap_coordinates)


def initial_spheres(initial, box, container=None):
    """The centres and radii of ``initial`` (a Packing or a pair ``(positions, radii)``), checked for ``box``
    (and ``container``, when the run fills one: each sphere must lie wholly inside it).

    Centres on periodic axes are wrapped into the box the way the simulator wraps them (centres already inside
    stay exactly as they are).

    Returns
    -------
    (numpy.ndarray, numpy.ndarray)
        (N, d) centres and (N,) radii, float64, d the box's number of axes.

    Raises
    ------
    TypeError, ValueError
        When the spheres are malformed, when a Packing comes from another box or container (both are named; its
        spheres given as ``(positions, radii)`` are taken as they are), when one crosses a wall of a closed axis
        or reaches out of the container, or when two overlap; the message names the first such sphere or pair.
    """
    if hasattr(initial, "positions") and hasattr(initial, "radii"):
        positions, radii = initial.positions, initial.radii
        _same_box(getattr(initial, "box", None), box)
        _same_container(getattr(initial, "container", None), container)
    elif isinstance(initial, (tuple, list)) and len(initial) == 2:
        positions, radii = initial
    else:
        raise TypeError("initial must be a Packing or a pair (positions, radii)")
    d = dimensions_of(box)
    try:
        positions = np.array(positions, dtype=np.float64, ndmin=2, copy=True)
        radii = np.array(radii, dtype=np.float64, ndmin=1, copy=True)
    except (TypeError, ValueError):
        raise TypeError("initial positions and radii must be numbers") from None
    if len(radii) == 0:
        return np.empty((0, d)), np.empty(0)
    if positions.shape != (len(radii), d) or radii.ndim != 1:
        raise ValueError(f"initial positions must have shape (N, {d}) and radii (N,), got {positions.shape} "
                         f"and {radii.shape}")
    bad = np.flatnonzero(~np.all(np.isfinite(positions), axis=1) | ~np.isfinite(radii) | ~(radii >= 0))
    if bad.size:
        i = bad[0]
        raise ValueError(f"initial sphere {i} has centre {positions[i].tolist()} and radius {radii[i]}: centres "
                         "must be finite and radii finite and >= 0")
    lengths = box_lengths(box)
    periodic = np.array(box.periodic_axes)
    positions[:, periodic] = wrap_coordinates(positions[:, periodic], lengths[periodic])
    _check_walls(positions, radii, box)
    if container is not None:
        _check_container(positions, radii, container)
    _check_overlaps(positions, radii, box)
    return positions, radii


def _same_box(theirs, box) -> None:
    """Refuse the spheres of a packing made in another box: their centres would mean other places in this one,
    and what wrapped across a periodic face there may be cut by a wall here."""
    if theirs is None or (tuple(theirs.lengths) == tuple(box.lengths)
                          and tuple(theirs.periodic_axes) == tuple(box.periodic_axes)):
        return
    raise ValueError(f"the initial packing comes from another box, {theirs!r}, than this run's, {box!r}; pack it "
                     f"into the same box, or give initial=(packing.positions, packing.radii) to place its spheres "
                     f"in this box all the same")


def _same_container(theirs, container) -> None:
    if theirs != container:
        raise ValueError(f"the initial packing comes from another container, {theirs!r}, than this run's, "
                         f"{container!r}; give initial=(packing.positions, packing.radii) to place its spheres "
                         f"here all the same")


def _check_container(positions, radii, container):
    outside = np.flatnonzero(~container.admits(positions, radii))
    if outside.size:
        i = outside[0]
        raise ValueError(f"initial sphere {i} (centre {positions[i].tolist()}, radius {radii[i]}) reaches out of the "
                         f"{container.text()}")


def _check_walls(positions, radii, box):
    outside = wall_crossings(positions, radii, box)
    crossing = np.flatnonzero(outside.any(axis=1))
    if crossing.size:
        i = crossing[0]
        axis = axis_names(len(box.lengths))[int(np.argmax(outside[i]))]
        raise ValueError(f"initial sphere {i} (centre {positions[i].tolist()}, radius {radii[i]}) crosses a wall "
                         f"of the box along {axis}")


def _gap(a, b, box):
    """Centre distance with the minimum image along periodic axes."""
    return float(np.linalg.norm(minimum_image(a - b, box)))


def _check_overlaps(positions, radii, box):
    pair = overlapping_pair(positions, radii, box)
    if pair is not None:
        a, b = pair
        d = _gap(positions[a], positions[b], box)
        raise ValueError(f"initial spheres {a} and {b} overlap: centres {positions[a].tolist()} and "
                         f"{positions[b].tolist()} are {d:.17g} apart, radii "
                         f"{radii[a]} and {radii[b]}")


def place_initial(simulator, positions, radii) -> None:
    """File checked initial spheres into a fresh simulator (no attempts are counted)."""
    place_spheres(simulator, positions, radii)
