"""Structure and kinetics of a packing: pair correlation, contacts, gaps, density near walls, φ(t).

Every function takes a ``Packing`` (or anything with ``positions``, ``radii`` and ``box``) and reads the
periodicity per axis. Neighbour queries use freud in a periodic box (its box and queries are the field's
standard for periodic systems; it refuses pair queries in boxes open along an axis) and SciPy's cKDTree
otherwise, periodic along some axes or none. Distances are always recomputed here in double precision from
the packing's own centres, so the answers do not depend on which library found the neighbours.

Imports the geometry layer, the radius laws, the memory check and the compiled engine.
"""

from __future__ import annotations

import math
import numbers

import numpy as np

from spherefill import memory
from spherefill._types import RandomEngine
from spherefill.geometry import (RSA_SATURATION_FRACTIONS, axis_names, ball_volume_factor, ball_volumes,
                                 box_lengths, dimensions_of, nearest_image, periodic_axes)
from spherefill.radii import sampler_from_repr

# Saturation packing fraction of random sequential addition of equal spheres (in other dimensions see
# spherefill.geometry.RSA_SATURATION_FRACTIONS).
RSA_SATURATION_FRACTION = RSA_SATURATION_FRACTIONS[2]


def to_freud(packing):
    """The packing as freud wants it: a ``freud.box.Box`` and centres shifted to the box centre.

    Disks become a two-dimensional freud box with points in the plane z = 0; freud knows no other dimensions.

    Returns
    -------
    box : freud.box.Box
        Same edge lengths and per-axis periodicity.
    points : numpy.ndarray
        (N, 3) float64 centres in freud's centred frame, [-L/2, L/2) per axis.
    """
    packing = _packing(packing, "to_freud")
    d = dimensions_of(packing.box)
    if d not in (2, 3):
        raise ValueError(f"freud holds boxes of 2 or 3 axes; this packing has {d}")
    import freud

    lengths = box_lengths(packing.box)
    box = freud.box.Box(*lengths, is2D=True) if d == 2 else freud.box.Box(*lengths)
    # A two-dimensional box has no z to wrap; freud wants the flag set so that it queries pairs at all.
    box.periodic = periodic_axes(packing.box) + (True,) * (3 - d)
    centred = np.asarray(packing.positions, dtype=np.float64) - 0.5 * lengths
    return box, np.column_stack([centred, np.zeros((len(centred), 3 - d))]) if d == 2 else centred


def to_ase(packing):
    """The packing as an ``ase.Atoms``: one atom ``X`` per sphere, the box as cell, a ``radius`` array. Disks lie
    in the plane z = 0 of a cell whose third vector is zero (ASE's two-dimensional cell)."""
    packing = _packing(packing, "to_ase")
    d = dimensions_of(packing.box)
    if d not in (2, 3):
        raise ValueError(f"ASE holds packings of 2 or 3 axes; this packing has {d}")
    from ase import Atoms

    positions = np.asarray(packing.positions, dtype=np.float64)
    atoms = Atoms(symbols=["X"] * packing.count,
                  positions=np.column_stack([positions, np.zeros(len(positions))]) if d == 2 else positions,
                  cell=np.diag(np.append(box_lengths(packing.box), [0.0] * (3 - d))),
                  pbc=periodic_axes(packing.box) + (False,) * (3 - d))
    atoms.new_array("radius", np.asarray(packing.radii, dtype=np.float64))
    return atoms


# Arrays of one float64 per bin that the histograms hold at once.
_PAIR_CORRELATION_ARRAYS = 8
_DENSITY_PROFILE_ARRAYS = 4
_KINETICS_ARRAYS = 8


def _packing(packing, function):
    """``packing`` when it has what a packing has; a clear TypeError for anything else, None included."""
    if not all(hasattr(packing, name) for name in ("positions", "radii", "box")):
        raise TypeError(f"{function} needs a Packing (or an object with positions, radii and box), got "
                        f"{type(packing).__name__}")
    return packing


def _bins(bins, arrays, name="bins"):
    """``bins`` as an int of at least 1, refused when ``arrays`` float64 arrays of that length do not fit."""
    whole = isinstance(bins, numbers.Integral) or (isinstance(bins, numbers.Real) and float(bins).is_integer())
    if isinstance(bins, bool) or not whole or bins < 1:
        raise ValueError(f"{name} must be a positive integer, got {bins!r}")
    memory.require(8.0 * arrays * bins, f"{name}={bins}", f"use fewer {name}")
    return int(bins)


def _check_reach(packing, reach):
    lengths = box_lengths(packing.box)
    periodic = periodic_axes(packing.box)
    if not (math.isfinite(reach) and reach > 0):
        raise ValueError(f"the distance must be positive and finite, got {reach}")
    shortest = min((L for L, p in zip(lengths, periodic) if p), default=math.inf)
    if reach >= 0.5 * shortest:
        raise ValueError(f"distance {reach:g} reaches half the periodic box ({0.5 * shortest:g}); spheres would "
                         "meet their own images")


def neighbour_pairs(packing, reach, *, centres=None, chunk=50_000):
    """Pairs of sphere centres closer than ``reach``.

    Parameters
    ----------
    packing : Packing
    reach : float
        Largest centre distance; below half of every periodic edge.
    centres : array of int, optional
        Find the neighbours of these spheres only; then every pair (i in centres, j any other sphere) comes
        once in that order. By default every pair of the packing comes once, with i < j.
    chunk : int
        Spheres queried at a time, which bounds the memory of the pair lists.

    Yields
    ------
    i, j : numpy.ndarray
        int64 sphere indices.
    d : numpy.ndarray
        (K, d) float64 displacements from centre i to centre j (minimum image on periodic axes).
    """
    packing = _packing(packing, "neighbour_pairs")
    _check_reach(packing, reach)
    positions = np.asarray(packing.positions, dtype=np.float64)
    lengths = box_lengths(packing.box)
    periodic = periodic_axes(packing.box)
    if len(positions) < 2:
        return
    each_once = centres is None
    queries = np.arange(len(positions)) if each_once else np.asarray(centres, dtype=np.int64)
    if all(periodic) and len(periodic) in (2, 3):
        import freud

        box, points = to_freud(packing)
        # freud works in single precision: a little slack keeps pairs at the edge, which the exact
        # double-precision distance below then sorts out.
        query = freud.locality.AABBQuery(box, points)
        args = {"r_max": reach * (1 + 1e-5) + 1e-9, "exclude_ii": False}
        for start in range(0, len(queries), chunk):
            part = queries[start:start + chunk]
            neighbours = query.query(points[part], args).toNeighborList()
            i = part[neighbours.query_point_indices.astype(np.int64)]
            j = neighbours.point_indices.astype(np.int64)
            yield _exact_pairs(positions, lengths, periodic, i, j, reach, each_once)
        return
    from scipy.spatial import cKDTree

    data, boxsize = _tree_data(positions, lengths, periodic)
    tree = cKDTree(data, boxsize=boxsize)
    for start in range(0, len(queries), chunk):
        part = queries[start:start + chunk]
        found = cKDTree(data[part], boxsize=boxsize).sparse_distance_matrix(tree, reach * (1 + 1e-12),
                                                                              output_type="ndarray")
        yield _exact_pairs(positions, lengths, periodic, part[found["i"].astype(np.int64)],
                           found["j"].astype(np.int64), reach, each_once)


def _tree_data(positions, lengths, periodic):
    """Centres and box size for cKDTree: it wants periodic coordinates in [0, L), and a size of 0 leaves an
    axis open."""
    if not any(periodic):
        return positions, None
    periodic = np.asarray(periodic)
    data = np.where(periodic, np.mod(positions, lengths), positions)
    data = np.where(periodic & (data >= lengths), 0.0, data)
    return data, np.where(periodic, lengths, 0.0)


def _exact_pairs(positions, lengths, periodic, i, j, reach, each_once):
    keep = i < j if each_once else i != j
    i, j = i[keep], j[keep]
    d = nearest_image(positions[j] - positions[i], lengths, periodic)
    close = np.einsum("ij,ij->i", d, d) < reach * reach
    return i[close], j[close], d[close]


def _centre_window(packing):
    """Edges of the region the centres are spread over: the box on periodic axes, and the span of the
    centres on closed ones (centres keep a radius from the walls)."""
    lengths = box_lengths(packing.box)
    positions = np.asarray(packing.positions)
    periodic = periodic_axes(packing.box)
    spans = np.ptp(positions, axis=0) if len(positions) else lengths
    return np.where(periodic, lengths, spans)


def pair_correlation(packing, r_max, bins=100, *, max_centres=None):
    """Radial distribution function g(r) of the sphere centres.

    In a box periodic along every axis, in two or three dimensions, this is freud's RDF (``freud.density.RDF``,
    normalised by the n - 1 other centres of each, so that an ideal gas gives 1): the usual histogram of pair
    distances over that of an ideal gas of the same density, as the field computes it (in single precision).
    Elsewhere, and with ``max_centres``, the pairs are counted here, in double precision; along closed axes two
    corrections then apply. The translation (Ohser) edge correction: a pair with
    displacement d counts with weight ``W / ∏(W_a − |d_a|)``, W_a being the extent of the centres on each closed
    axis, so that pairs cut off by the walls do not lower g(r). And the walls order the spheres into denser
    layers, so the density is not uniform: each pair is also divided by the relative centre densities at
    both ends (the inhomogeneous g of Baddeley, Møller and Waagepetersen 2000, with the density taken as a
    product of histograms along the closed axes in bins about one radius wide). Then g → 1 at large r in a
    closed box as in a periodic one.

    Parameters
    ----------
    packing : Packing
    r_max : float
        Largest distance; below half of every periodic edge.
    bins : int
        Number of equal-width bins on [0, r_max].
    max_centres : int, optional
        Count the neighbours of at most this many spheres (chosen at random with a fixed seed) instead of
        all: the same expectation, less work for millions of spheres.

    Returns
    -------
    r : numpy.ndarray
        Bin centres.
    g : numpy.ndarray
        g(r) in each bin (0 where no pair can be found, e.g. below contact).
    """
    packing = _packing(packing, "pair_correlation")
    bins = _bins(bins, _PAIR_CORRELATION_ARRAYS)
    _check_reach(packing, float(r_max))
    edges = np.linspace(0.0, float(r_max), bins + 1)
    n = packing.count
    weighted = np.zeros(bins)
    if n < 2:
        return 0.5 * (edges[1:] + edges[:-1]), weighted
    if getattr(packing, "container", None) is not None:
        return 0.5 * (edges[1:] + edges[:-1]), _container_pair_correlation(packing, float(r_max), edges,
                                                                           max_centres)
    if max_centres is None and _freud_applies(packing):
        return 0.5 * (edges[1:] + edges[:-1]), _freud_rdf(packing, float(r_max), bins)
    window = _centre_window(packing)
    closed = ~np.asarray(periodic_axes(packing.box))
    if not np.all(window > 0):
        raise ValueError("the centres all lie in one plane across a closed axis; g(r) has no volume to refer to")
    relative = _relative_density(packing, window, closed)
    centres = None
    if max_centres is not None and 0 < int(max_centres) < n:
        centres = np.sort(np.random.default_rng(0).choice(n, int(max_centres), replace=False))
    for i, j, d in neighbour_pairs(packing, float(r_max), centres=centres):
        overlap = np.prod(np.where(closed, window - np.abs(d), window), axis=1)
        with np.errstate(divide="ignore"):
            weight = np.where(overlap > 0, np.prod(window) / overlap, 0.0) / (relative[i] * relative[j])
        distance = np.sqrt(np.einsum("ij,ij->i", d, d))
        weighted += np.histogram(distance, bins=edges, weights=weight)[0]
    d = dimensions_of(packing.box)
    shells = ball_volume_factor(d) * (edges[1:] ** d - edges[:-1] ** d)
    # Pairs expected in a shell for an ideal gas of n points in the window: n(n - 1)/2 × shell / W when each
    # pair counts once, m(n - 1) × shell / W for the ordered pairs of m chosen centres.
    pairs = 0.5 * n * (n - 1) if centres is None else len(centres) * (n - 1)
    expected = pairs * shells / np.prod(window)
    return 0.5 * (edges[1:] + edges[:-1]), weighted / expected


def _container_pair_correlation(packing, r_max, edges, max_centres):
    """g(r) in a container, measured only where the walls cut no shell (minus sampling): around the centres
    whose ball of radius r_max + the largest radius lies wholly inside the container, so that every shell about
    them lies where centres may be. The pairs expected in a shell are its volume times the centre density of
    that interior region I, n_I / |I|: the walls order the spheres into a denser layer, which the interior's own
    density leaves out (the density of all the space centres may take would lower g by the layer's excess, about
    10 % in a cylinder of 16 diameters). |I| is measured at 2^16 quasi-random points of the bounding box with the
    container's own test."""
    from scipy.stats import qmc

    positions = np.asarray(packing.positions, dtype=np.float64)
    radii = np.asarray(packing.radii, dtype=np.float64)
    container = packing.container
    largest = float(radii.max())
    interior = np.flatnonzero(container.admits(positions, np.full(len(radii), r_max + largest)))
    in_region = len(interior)
    if in_region < 2:
        raise ValueError(f"r_max={r_max!r} leaves no sphere far enough from the container's walls to measure g(r) "
                         f"about; use a smaller r_max")
    if max_centres is not None and 0 < int(max_centres) < len(interior):
        interior = np.sort(np.random.default_rng(0).choice(interior, int(max_centres), replace=False))
    lengths = box_lengths(packing.box)
    samples = qmc.Sobol(len(lengths), scramble=True, seed=1).random(1 << 16) * lengths
    region = float(np.prod(lengths)) * float(np.mean(container.admits(samples, np.full(len(samples),
                                                                                      r_max + largest))))
    counts = np.zeros(len(edges) - 1)
    for _, _, d in neighbour_pairs(packing, r_max, centres=interior):
        counts += np.histogram(np.sqrt(np.einsum("ij,ij->i", d, d)), bins=edges)[0]
    shells = ball_volume_factor(dimensions_of(packing.box)) * (edges[1:] ** len(lengths) - edges[:-1] ** len(lengths))
    return counts / (len(interior) * (in_region - 1) / region * shells)


def _freud_applies(packing) -> bool:
    """freud's RDF is the field's own for boxes periodic along every axis, in two or three dimensions."""
    return all(periodic_axes(packing.box)) and dimensions_of(packing.box) in (2, 3)


def _freud_rdf(packing, r_max, bins) -> np.ndarray:
    """freud's RDF over every pair, normalised by the n - 1 other points of each (as here), in float64."""
    import freud

    box, points = to_freud(packing)
    rdf = freud.density.RDF(bins=bins, r_max=r_max, normalization_mode="finite_size")
    rdf.compute(system=(box, points))
    return np.asarray(rdf.rdf, dtype=np.float64)


def _relative_density(packing, window, closed):
    """Per sphere, the centre density around it relative to the mean, as a product over the closed axes of
    histograms with bins about one mean radius wide but holding 30 centres on average at least (1 everywhere
    in a periodic box)."""
    positions = np.asarray(packing.positions, dtype=np.float64)
    n = len(positions)
    relative = np.ones(n)
    if n == 0:
        return relative
    width = max(float(np.mean(packing.radii)), 1e-300)
    low = positions.min(axis=0)
    for axis in np.flatnonzero(closed):
        bins = int(np.clip(round(window[axis] / width), 1, max(1, n // 30)))
        place = np.clip(((positions[:, axis] - low[axis]) / window[axis] * bins).astype(np.int64), 0, bins - 1)
        relative *= (np.bincount(place, minlength=bins) * (bins / n))[place]
    return relative


def _gaps(packing, i, j, d):
    radii = np.asarray(packing.radii, dtype=np.float64)
    return np.sqrt(np.einsum("ij,ij->i", d, d)) - radii[i] - radii[j]


def contacts(packing, tolerance):
    """Each sphere's number of neighbours whose surface lies within ``tolerance`` of its own.

    Parameters
    ----------
    packing : Packing
    tolerance : float
        Largest surface gap (centre distance minus both radii) that counts as a contact; at least 0.

    Returns
    -------
    numpy.ndarray
        (N,) int64 contact numbers.
    """
    packing = _packing(packing, "contacts")
    tolerance = float(tolerance)
    if not (math.isfinite(tolerance) and tolerance >= 0):
        raise ValueError(f"tolerance must be a finite number at least 0, got {tolerance}")
    counts = np.zeros(packing.count, dtype=np.int64)
    if packing.count < 2:
        return counts
    reach = 2.0 * float(np.max(packing.radii)) + tolerance
    for i, j, d in neighbour_pairs(packing, reach * (1 + 1e-12) + 1e-300):
        touching = _gaps(packing, i, j, d) <= tolerance
        counts += np.bincount(i[touching], minlength=packing.count)
        counts += np.bincount(j[touching], minlength=packing.count)
    return counts


def nearest_gaps(packing):
    """Each sphere's smallest surface gap to another sphere (centre distance minus both radii).

    A sphere's nearest centres are found first (cKDTree, periodic where the box is); the surface nearest to
    it can belong to a larger sphere further out, so every centre within that first gap plus its radius and
    the largest radius is examined as well, which makes the answer exact.

    Returns
    -------
    numpy.ndarray
        (N,) float64 gaps; ``inf`` for a lone sphere.
    """
    packing = _packing(packing, "nearest_gaps")
    from scipy.spatial import cKDTree

    n = packing.count
    if n < 2:
        return np.full(n, np.inf)
    positions = np.asarray(packing.positions, dtype=np.float64)
    radii = np.asarray(packing.radii, dtype=np.float64)
    lengths = box_lengths(packing.box)
    periodic = periodic_axes(packing.box)
    data, boxsize = _tree_data(positions, lengths, periodic)
    tree = cKDTree(data, boxsize=boxsize)
    # With equal radii the nearest centre has the nearest surface.
    k = min(n, 2 if radii.max() == radii.min() else 13)
    distance, index = tree.query(data, k=k, workers=-1)
    first_guess = np.min(distance[:, 1:] - radii[:, None] - radii[index[:, 1:]], axis=1)
    best = first_guess.copy()
    if radii.max() > radii.min():
        # The slack keeps the first guess's own neighbour, which sits right on this distance.
        search = (first_guess + radii + radii.max()) * (1 + 1e-9)
        for a, found in enumerate(tree.query_ball_point(data, search, workers=-1)):
            others = np.asarray([b for b in found if b != a], dtype=np.int64)
            if len(others):
                d = nearest_image(positions[others] - positions[a], lengths, periodic)
                best[a] = min(best[a], np.min(np.sqrt(np.einsum("ij,ij->i", d, d)) - radii[a] - radii[others]))
    return best


def _slab_volume(radius, offset_low, offset_high, dimensions=3):
    """Volume of a ball of ``radius`` between the planes at ``offset_low`` < ``offset_high`` from its centre.

    In three dimensions the integral of π(r² - u²) over the part of [low, high] inside [-r, r]; in others the
    difference of the ball's volume below each plane, ½ V (1 ± I(1 - t², (d + 1)/2, ½)) with t = u / r (I the
    regularized incomplete beta function).
    """
    low = np.clip(offset_low, -radius, radius)
    high = np.clip(offset_high, -radius, radius)
    if dimensions == 3:
        r2 = radius * radius
        return np.pi * ((r2 * high - high ** 3 / 3.0) - (r2 * low - low ** 3 / 3.0))
    from scipy.special import betainc

    def below(offset):
        t = np.divide(offset, radius, out=np.zeros_like(offset, dtype=np.float64), where=radius > 0)
        cap = betainc((dimensions + 1) / 2.0, 0.5, 1.0 - t * t)
        return 0.5 * (1.0 + np.sign(t) * (1.0 - cap))

    return ball_volumes(radius, dimensions) * (below(high) - below(low))


def density_profile(packing, axis=None, bins=100):
    """Solid fraction in slabs across the box: how layered the packing is near a wall.

    Each sphere contributes exactly its volume inside each slab (spheres crossing a periodic face count on
    both sides), so the mean over the slabs (weighted by the container's volume in each, in a container)
    equals the packing fraction.

    Parameters
    ----------
    packing : Packing
    axis : int or str, optional
        The axis across which to cut slabs: 0, 1, 2 or "x", "y", "z" (in d dimensions 0 to d - 1 or "x1" to
        "xd" above three); by default the last axis (z for spheres).
    bins : int
        Number of equal slabs.

    Returns
    -------
    x : numpy.ndarray
        Slab centres along the axis.
    density : numpy.ndarray
        Fraction of each slab's volume inside spheres; in a container, of the container's part of the slab (a
        mask's open space, measured at quasi-random points), NaN where the slab holds none of it.
    """
    packing = _packing(packing, "density_profile")
    d = dimensions_of(packing.box)
    names = axis_names(d)
    axis = d - 1 if axis is None else names.index(axis) if axis in names else axis
    if isinstance(axis, bool) or not isinstance(axis, numbers.Integral) or not 0 <= axis < d:
        raise ValueError(f"axis must be {', '.join(map(str, range(d)))}, {', '.join(map(repr, names[:-1]))} or "
                         f"{names[-1]!r}, got {axis!r}")
    bins = _bins(bins, _DENSITY_PROFILE_ARRAYS)
    lengths = box_lengths(packing.box)
    length = lengths[axis]
    width = length / bins
    centres = np.asarray(packing.positions, dtype=np.float64)[:, axis]
    radii = np.asarray(packing.radii, dtype=np.float64)
    periodic = periodic_axes(packing.box)[axis]
    # Each sphere meets only the slabs from `first` to `last` (counted without wrapping), so the work grows
    # with the spheres times the slabs one sphere spans, not times all slabs.
    first = np.floor((centres - radii) / width).astype(np.int64)
    last = np.floor((centres + radii) / width).astype(np.int64)
    volume = np.zeros(bins)
    for k in range(int((last - first).max()) + 1 if len(radii) else 0):
        slab = first + k
        meets = slab <= last
        low = slab[meets] * width - centres[meets]
        part = _slab_volume(radii[meets], low, low + width, d)
        index = np.mod(slab[meets], bins) if periodic else slab[meets]
        inside = (index >= 0) & (index < bins)
        volume += np.bincount(index[inside], weights=part[inside], minlength=bins)
    edges = np.arange(bins + 1) * width
    container = getattr(packing, "container", None)
    slabs = np.full(bins, np.prod(lengths) / bins) if container is None else \
        _container_in_slabs(container, lengths, axis, bins)
    with np.errstate(invalid="ignore", divide="ignore"):
        return 0.5 * (edges[1:] + edges[:-1]), np.where(slabs > 0, volume / slabs, np.nan)


def _container_in_slabs(container, lengths, axis, bins, points=1 << 18):
    """The container's volume (a mask's open space) in each of ``bins`` slabs across ``axis``: each slab's
    volume times the share of its quasi-random sample points that lie in the container, the same number in
    each slab."""
    from scipy.stats import qmc

    per_slab = max(1, points // bins)
    unit = qmc.Sobol(len(lengths), scramble=True, seed=1).random(1 << max(1, math.ceil(math.log2(per_slab))))
    inside = np.empty(bins)
    for k in range(bins):
        samples = unit * lengths
        samples[:, axis] = (k + unit[:, axis]) * (lengths[axis] / bins)
        inside[k] = np.mean(container.admits(samples, np.zeros(len(samples))))
    return inside * (np.prod(lengths) / bins)


def radial_profile(packing, bins=50, *, points=1 << 18, seed=1):
    """Solid fraction against the distance from a cylinder's axis or a ball's centre: the radial layering near a
    curved wall that packed-bed studies show as a porosity profile (porosity = 1 - solid fraction).

    The fraction in each annular (or spherical) shell is measured at ``points`` sample points spread evenly over
    the container (a scrambled Sobol sequence, so the estimate is the same for the same ``seed``); each is inside
    a sphere or not, exactly.

    Parameters
    ----------
    packing : Packing
        A packing made in a ``Cylinder`` or a ``Ball``.
    bins : int
        Number of equal shells from the axis (or centre) to the outer wall; a shell's inner radius starts them.
    points : int
        Sample points over the bounding box (those outside the container are left out).
    seed : int
        Seed of the sample points.

    Returns
    -------
    distance : numpy.ndarray
        Middle of each shell, from the axis or centre.
    fraction : numpy.ndarray
        Fraction of the shell inside spheres (NaN for a shell without sample points).
    """
    from scipy.spatial import cKDTree
    from scipy.stats import qmc

    packing = _packing(packing, "radial_profile")
    container = getattr(packing, "container", None)
    if container is None or container.radial_distance(packing.positions[:0]) is None:
        raise ValueError("radial_profile needs a packing made in a Cylinder or a Ball")
    bins = _bins(bins, 2)
    if isinstance(points, bool) or not isinstance(points, numbers.Integral) or points < 1:
        raise ValueError(f"points must be a positive integer, got {points!r}")
    memory.require(8 * 40 * points, f"points={points} sample points")
    lengths = box_lengths(packing.box)
    periodic = periodic_axes(packing.box)
    samples = qmc.Sobol(len(lengths), scramble=True, seed=seed).random(points) * lengths
    inner = getattr(container, "inner_radius", 0.0)
    outer = container.radial_extent
    distance = container.radial_distance(samples)
    samples, distance = samples[(distance < outer) & (distance >= inner)], distance[(distance < outer) &
                                                                                      (distance >= inner)]
    covered = np.zeros(len(samples), dtype=bool)
    radii = np.asarray(packing.radii, dtype=np.float64)
    if len(radii):
        data, size = _tree_data(np.asarray(packing.positions, dtype=np.float64), lengths, periodic)
        tree = cKDTree(data, boxsize=size)
        query, _ = _tree_data(samples, lengths, periodic)
        # Spheres do not overlap, so a point lies in at most one: the nearest centres within the largest radius
        # hold it if any does.
        near, index = tree.query(query, k=min(8, len(radii)), distance_upper_bound=float(radii.max()))
        near, index = near.reshape(len(samples), -1), index.reshape(len(samples), -1)
        found = index < len(radii)
        covered = np.any(found & (near < np.where(found, radii[np.minimum(index, len(radii) - 1)], 0.0)), axis=1)
    edges = np.linspace(inner, outer, bins + 1)
    shell = np.clip(np.searchsorted(edges, distance, side="right") - 1, 0, bins - 1)
    total = np.bincount(shell, minlength=bins).astype(float)
    inside = np.bincount(shell, weights=covered, minlength=bins)
    with np.errstate(invalid="ignore", divide="ignore"):
        return 0.5 * (edges[1:] + edges[:-1]), inside / total


def wall_profile(packing, bins=40, *, axis=None, points=1 << 18, seed=1):
    """Porosity against the distance from the wall in mean sphere diameters, as packed-bed studies plot it.

    In a cylinder or a ball (or shell) the distance is from the outer wall, across shells of equal width from it
    to the axis or centre (``radial_profile``'s shells, read from the wall). In a box closed along ``axis``
    (default: the last closed axis) it is from the nearer of its two walls, each slab's solid fraction the mean
    of the two slabs at that distance (``density_profile`` folded about the middle).

    Parameters
    ----------
    bins : int
        Shells or slabs from the wall to the axis, centre or middle of the box.
    axis : int or str, optional
        In a box: the closed axis whose walls the distance is from.
    points, seed
        In a cylinder or ball: the sample points of ``radial_profile``.

    Returns
    -------
    distance : numpy.ndarray
        Middle of each shell or slab, from the wall, in mean diameters of the placed spheres.
    porosity : numpy.ndarray
        1 - solid fraction of each shell or slab (NaN for a shell without sample points).
    """
    packing = _packing(packing, "wall_profile")
    radii = np.asarray(packing.radii, dtype=np.float64)
    diameter = 2.0 * float(radii.mean()) if len(radii) else math.nan
    container = getattr(packing, "container", None)
    if container is not None:
        if container.radial_distance(packing.positions[:0]) is None:
            raise ValueError("wall_profile measures from the wall of a Cylinder, a Ball or a closed box, not of a "
                             "mask")
        distance, fraction = radial_profile(packing, bins, points=points, seed=seed)
        return ((container.radial_extent - distance) / diameter)[::-1], (1.0 - fraction)[::-1]
    closed = [a for a, p in enumerate(periodic_axes(packing.box)) if not p]
    d = dimensions_of(packing.box)
    names = axis_names(d)
    if axis is None:
        if not closed:
            raise ValueError("wall_profile needs a wall: this box is periodic along every axis")
        axis = closed[-1]
    axis = names.index(axis) if axis in names else axis
    if axis not in closed:
        raise ValueError(f"axis must be a closed axis of the box ({', '.join(names[a] for a in closed) or 'none'}),"
                         f" got {axis!r}")
    x, fraction = density_profile(packing, axis, 2 * _bins(bins, _DENSITY_PROFILE_ARRAYS // 2))
    half = len(x) // 2
    folded = 0.5 * (fraction[:half] + fraction[::-1][:half])
    return x[:half] / diameter, 1.0 - folded


def mean_sphere_volume(packing) -> float:
    """Mean volume of the spheres that were asked for: exact for one radius, else estimated from 2^16 draws of
    the recorded radius law (falling back to the placed spheres when the law cannot be rebuilt)."""
    requested = requested_radii(packing, 1 << 16)
    radii = requested if requested is not None else np.asarray(packing.radii, dtype=np.float64)
    if len(radii) == 0:
        return math.nan
    d = dimensions_of(packing.box)
    return float(np.mean(ball_volume_factor(d) * radii ** d))


def requested_radii(packing, count=1 << 16, seed=1):
    """``count`` radii drawn from the packing's radius law with a fixed seed, or None when the law is not one
    of spherefill's own samplers (a sampler written in Python, or a packing read from CSV)."""
    sampler = sampler_from_repr(getattr(packing, "radius_law", ""))
    if sampler is None:
        return None
    engine = RandomEngine(seed)
    return np.fromiter((sampler.sample(engine) for _ in range(count)), dtype=np.float64, count=count)


def kinetics(packing, points=200, *, space=False):
    """Packing fraction against dimensionless RSA time t = attempts × (mean sphere volume) / (box volume).

    Built from ``Packing.accepted_at``: the fraction is a step function of the attempt count, sampled at
    log-spaced times from the first acceptance to the last attempt of the run.

    Parameters
    ----------
    space : bool
        Also return the space left at each time (see ``available_space``): the estimate and its upper bound of
        the chunk of the run that holds the time (NaN where the history has none).

    Returns
    -------
    t : numpy.ndarray
        Times, increasing.
    fraction : numpy.ndarray
        Packing fraction after all attempts up to each time (of the container's volume in a container).
    available, bound : numpy.ndarray
        With ``space=True``.
    """
    packing = _packing(packing, "kinetics")
    points = _bins(points, _KINETICS_ARRAYS, "points")
    accepted_at = getattr(packing, "accepted_at", None)
    if accepted_at is None or len(accepted_at) == 0:
        raise ValueError("this packing has no acceptance times (accepted_at); rerun it with spherefill.pack")
    radii = np.asarray(packing.radii, dtype=np.float64)
    box_volume = float(np.prod(box_lengths(packing.box)))
    d = dimensions_of(packing.box)
    # In a container the fraction is of its volume; RSA time still counts proposals over the bounding box.
    container = getattr(packing, "container", None)
    fractions = np.cumsum(ball_volume_factor(d) * radii ** d) / (box_volume if container is None
                                                                  else container.volume)
    last = max(int(packing.statistics.get("attempted_insertions", 0)), int(accepted_at[-1]))
    # Attempt numbers past 2^64 - 1 (a saturated run's last skips) are sampled in double precision.
    counts = np.uint64 if last < 2**64 else np.float64
    attempts = np.unique(np.geomspace(1.0, counts(last), points).round().astype(counts))
    attempts = np.unique(np.concatenate([attempts, [accepted_at[0], last]]).astype(counts))
    placed = np.searchsorted(np.asarray(accepted_at, dtype=counts), attempts, side="right")
    fraction = np.where(placed > 0, fractions[np.maximum(placed - 1, 0)], 0.0)
    unit = mean_sphere_volume(packing) / box_volume
    t = attempts.astype(np.float64) * unit
    if not space:
        return t, fraction
    history = getattr(packing, "history", None) or {}
    if "available_space" not in history or len(history["attempts"]) < 2:
        return t, fraction, np.full(len(t), np.nan), np.full(len(t), np.nan)
    ends = np.asarray(history["attempts"], dtype=np.float64)
    # Record j closes the chunk of attempts (ends[j - 1], ends[j]]; its bound is the measure at its start.
    chunk = np.clip(np.searchsorted(ends, attempts.astype(np.float64), side="left"), 1, len(ends) - 1)
    available = np.asarray(history["available_space"], dtype=np.float64)[chunk]
    bound = np.asarray(history["available_bound"], dtype=np.float64)[chunk - 1]
    return t, fraction, available, bound


def available_space(packing):
    """The space left for a new sphere over the run, from ``Packing.history``: the probability that one more
    plain attempt is accepted (the available-space function of RSA theory).

    In a periodic box of equal spheres that is the fraction of the box where a new centre could still go; in a
    closed box, of the region where the run proposes centres (the box less a sphere's radius at each wall); in a
    container, of its bounding box (multiply by box volume / container volume for a fraction of the container).
    Each value is estimated without bias over one chunk of the run, from its darts (each uniform over live voxels
    of measure M that hold every place left: M × accepted / darts) or its plain attempts (accepted / attempts);
    the live measure bounds it from above.

    Returns
    -------
    t : numpy.ndarray
        RSA time at the middle of each chunk (the mean of its first and last attempt, as in ``kinetics``).
    fraction : numpy.ndarray
        Packing fraction at the middle of each chunk (the mean of its ends).
    available : numpy.ndarray
        The estimate over each chunk.
    error : numpy.ndarray
        Its standard error, as far as the chunk's acceptances tell (estimate / √accepted).
    bound : numpy.ndarray
        The live voxel measure at the start of each chunk, an upper bound of the space left in it (NaN in a plain
        run).
    """
    packing = _packing(packing, "available_space")
    history = getattr(packing, "history", None) or {}
    if "available_space" not in history or len(history.get("attempts", ())) < 2:
        raise ValueError("this packing has no record of the space left; rerun it with spherefill.pack")
    attempts = np.asarray(history["attempts"], dtype=np.float64)
    fraction = np.asarray(history["packing_fraction"], dtype=np.float64)
    spheres = np.asarray(history["spheres"], dtype=np.float64)
    available = np.asarray(history["available_space"], dtype=np.float64)[1:]
    keep = np.isfinite(available)
    unit = mean_sphere_volume(packing) / float(np.prod(box_lengths(packing.box))) if packing.count else math.nan
    accepted = np.diff(spheres)
    with np.errstate(divide="ignore", invalid="ignore"):
        error = np.where(accepted > 0, available / np.sqrt(accepted), np.nan)
    middle = 0.5 * (attempts[1:] + attempts[:-1]) * unit
    return (middle[keep], (0.5 * (fraction[1:] + fraction[:-1]))[keep], available[keep], error[keep],
            np.asarray(history["available_bound"], dtype=np.float64)[:-1][keep])
