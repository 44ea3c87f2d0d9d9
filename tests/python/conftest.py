import math
import os
import signal
import time

import numpy as np
import pytest
from hypothesis import settings
from scipy.spatial import cKDTree

import spherefill as sf

# CI explores the same examples on every run; locally each run explores new ones.
settings.register_profile("ci", derandomize=True, database=None, print_blob=True)
if os.environ.get("CI"):
    settings.load_profile("ci")


def _minimum_image(d, length):
    """The simulator's one-step minimum image, elementwise and with the same arithmetic."""
    half = 0.5 * length
    return np.where(d > half, d - length, np.where(d < -half, d + length, d))


def assert_valid_packing(positions, radii, box, min_separation=0.0, wall_padding=0.0):
    """Brute force, with the simulator's own arithmetic: no two spheres closer than the sum of their radii plus
    the separation (minimum image along the periodic axes), and every sphere inside the box (within the padded
    walls of the closed axes). Any number of axes."""
    positions = np.asarray(positions, dtype=np.float64)
    radii = np.asarray(radii, dtype=np.float64)
    lengths = np.array(box.lengths, dtype=np.float64)
    add = min_separation if min_separation > 0 else 0.0
    with np.errstate(over="ignore", invalid="ignore"):
        _assert_apart_and_inside(positions, radii, lengths, np.array(box.periodic_axes), add, wall_padding)


def _assert_apart_and_inside(positions, radii, lengths, periodic, add, wall_padding):
    d = len(lengths)
    assert positions.shape == (len(radii), d) and np.all(np.isfinite(positions)) and np.all(radii >= 0)
    for i in range(len(radii) - 1):
        delta = positions[i] - positions[i + 1:]
        delta = np.where(periodic, _minimum_image(delta, lengths), delta)
        d2 = delta[:, 0] * delta[:, 0]
        for axis in range(1, d):
            d2 = d2 + delta[:, axis] * delta[:, axis]
        s = (radii[i + 1:] + radii[i]) + add
        too_close = np.flatnonzero(s * s > d2)
        assert too_close.size == 0, f"spheres {i} and {i + 1 + too_close[0]} are too close"
    inside = (positions >= 0) & (positions <= lengths)
    assert np.all(inside[:, periodic]), "centre outside the box along a periodic axis"
    m = (wall_padding if wall_padding > 0 else 0.0) + radii[:, None]
    between_walls = (positions >= m) & (lengths - m >= positions)
    assert np.all(between_walls[:, ~periodic]), "sphere crosses a wall"


def inside_container(positions, radii, container, wall_padding=0.0):
    """Brute force, from the container's own description, with the simulator's arithmetic: whether each sphere
    lies within the cylinder's mantle, between the ball's inner and outer spheres, or clear of the cube of every
    False voxel of a mask (across periodic faces too). The bounding box's walls are assert_valid_packing's."""
    positions = np.asarray(positions, dtype=np.float64)
    reach = np.asarray(radii, dtype=np.float64) + (wall_padding if wall_padding > 0 else 0.0)
    if isinstance(container, sf.Cylinder):
        across = [a for a in range(3) if "xyz"[a] != container.axis]
        a, b = (positions[:, axis] - container.radius for axis in across)
        room = container.radius - reach
        return (room >= 0) & (a * a + b * b <= room * room)
    if isinstance(container, sf.Ball):
        d2 = _squared_rows(positions - container.radius)
        room = container.radius - reach
        hole = container.inner_radius + reach
        return (room >= 0) & (d2 <= room * room) & ((container.inner_radius == 0) | (d2 >= hole * hole))
    # A sphere keeps 2^-20 of a voxel from every shut cube besides its radius (see Mask).
    return _clear_of_the_mask(positions, reach + container.voxel_size * 2.0 ** -20, container)


def _squared_rows(d):
    d2 = d[:, 0] * d[:, 0]
    for axis in range(1, d.shape[1]):
        d2 = d2 + d[:, axis] * d[:, axis]
    return d2


def _clear_of_the_mask(positions, reach, mask):
    """Every shut cube near enough to matter (its middle within reach + half a diagonal) is found by a k-d tree
    of their middles and measured exactly: per axis the distance to the cube's interval [k s, (k + 1) s], k the
    cube's index along the axis, shifted by whole image lengths to the image nearest the point."""
    from scipy.spatial import cKDTree

    s, shape = mask.voxel_size, np.array(mask.image.shape)
    periodic = np.array(mask.periodic)
    shut = np.argwhere(~mask.image)
    if len(shut) == 0 or len(positions) == 0:
        return np.ones(len(positions), dtype=bool)
    lengths = shape * s
    tree = cKDTree((shut + 0.5) * s, boxsize=np.where(periodic, lengths, 0.0) if periodic.any() else None)
    query = np.where(periodic, np.mod(positions, lengths), positions)
    query = np.where(periodic & (query >= lengths), 0.0, query)
    bound = float(reach.max()) + s * np.sqrt(len(shape)) / 2 + 1e-9
    many = min(len(shut), 64)
    distance, index = tree.query(query, k=many, distance_upper_bound=bound)
    distance, index = distance.reshape(len(positions), -1), index.reshape(len(positions), -1)
    assert many == len(shut) or np.all(np.isinf(distance[:, -1])), "the probe missed some shut cubes"
    clear = np.ones(len(positions), dtype=bool)
    for column in range(index.shape[1]):
        found = index[:, column] < len(shut)
        if not found.any():
            break
        cells = shut[index[found, column]].astype(np.int64)
        x = positions[found]
        # The cube's image nearest the point along periodic axes: whole image lengths, in whole cells.
        turns = np.round((x / s - cells - 0.5) / shape).astype(np.int64)
        k = np.where(periodic, cells + turns * shape, cells)
        low, high = k * s, (k + 1) * s
        d = np.where(x < low, low - x, np.where(x > high, x - high, 0.0))
        clear[found] &= ~(_squared_rows(d) < reach[found] * reach[found])
    return clear


def assert_inside_container(positions, radii, container, wall_padding=0.0):
    """inside_container holds for every sphere."""
    outside = np.flatnonzero(~inside_container(positions, radii, container, wall_padding))
    assert outside.size == 0, f"sphere {outside[0]} reaches out of the {container.kind}"


def check_invariants(packing, min_separation=0.0, wall_padding=0.0, failed_attempts=0):
    """The invariants every packing must satisfy, for a Simulator or a Packing: the geometry above, the
    counters (attempts that ended in an error count in neither accepted nor rejected), array lengths, and
    both packing fractions equal to the total sphere volume over the box volume."""
    if isinstance(packing, sf.Simulator):
        config, view = packing.sphere_configuration, packing._cpp_statistics
        positions, radii, box = config.positions_numpy(), config.radii_numpy(), packing.domain
        stats = {name: getattr(view, name) for name in sf.packing.STATISTICS_FIELDS}
        assert config.count == len(radii)
        volume = config.total_sphere_volume()
    else:
        positions, radii, box, stats = packing.positions, packing.radii, packing.box, packing.statistics
        volume = 0.0
        for r in radii.tolist():
            volume = volume + ((4.1887902047863905 * r) * r) * r
    assert_valid_packing(positions, radii, box, min_separation, wall_padding)
    assert stats["attempted_insertions"] == (stats["accepted_insertions"] + stats["rejected_insertions"]
                                             + failed_attempts)
    assert stats["sphere_count"] == stats["accepted_insertions"] == len(radii) == len(positions)
    d = len(box.lengths)
    if d != 3:
        # The unit ball's volume from its formula, which the simulator's table must match to the last bits.
        unit = math.pi ** (d / 2) / math.gamma(d / 2 + 1)
        expected = sum(unit * r ** d for r in radii.tolist()) / box.volume
        assert stats["packing_fraction_simulator"] == pytest.approx(expected, rel=1e-12, abs=1e-300)
        return
    fraction = volume / box.volume if len(radii) else 0.0
    assert stats["packing_fraction_simulator"] == fraction
    if len(radii) and stats["packing_fraction_geometry"] != 0.0:  # set by the latest completed run
        assert stats["packing_fraction_geometry"] == fraction


def uncovered(points, packing, reach, lengths, periodic):
    """The points that lie outside every sphere's exclusion zone (sphere i's: within reach[i] of its centre,
    minimum image along the periodic axes), by brute force over each point's nearest spheres, then over every
    sphere for the points those leave."""
    # Among spheres of like radii, every sphere whose zone could hold a point is among its nearest few: the
    # zones are at most 2 x reach.max() across, and spheres do not overlap. A sphere far larger than the others
    # may have more than that many small ones nearer a point of its zone than its centre: what the nearest
    # leave is checked against every sphere.
    tree = cKDTree(packing.positions, boxsize=np.where(periodic, lengths, 0.0) if periodic.any() else None)
    points = np.where(periodic, np.mod(points, lengths), points)
    distance, index = tree.query(points, k=min(24, packing.count), distance_upper_bound=reach.max())
    distance, index = distance.reshape(len(points), -1), index.reshape(len(points), -1)
    found = index < packing.count
    inside = found & (distance < np.where(found, reach[np.minimum(index, packing.count - 1)], 0.0))
    left = points[~inside.any(axis=1)]
    free = [np.empty((0, points.shape[1]))]
    for start in range(0, len(left), 64):
        chunk = left[start:start + 64]
        delta = _minimum_image(chunk[:, None, :] - packing.positions[None], lengths)
        delta = np.where(periodic, delta, chunk[:, None, :] - packing.positions[None])
        covered = np.sqrt(np.sum(delta * delta, axis=2)) < reach
        free.append(chunk[~covered.any(axis=1)])
    return np.concatenate(free)


def free_probes(packing, smallest, min_separation=0.0, wall_padding=0.0, random_points=700_000, side=70, seed=0):
    """Probe points where a sphere of radius `smallest` would fit, by brute force against every sphere: random
    points and a regular grid (`side` points along each axis) over the region where such a centre may lie.
    Returns the free points and how many were probed."""
    box = packing.box
    lengths = np.array([box.length_x, box.length_y, box.length_z])
    periodic = np.array(box.periodic_axes)
    low = np.where(periodic, 0.0, wall_padding + smallest)
    high = np.where(periodic, lengths, lengths - (wall_padding + smallest))
    axes = [np.linspace(lo, hi, side) for lo, hi in zip(low, high)]
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)
    rng = np.random.default_rng(seed)
    points = np.concatenate([grid, low + (high - low) * rng.random((random_points, 3))])
    reach = packing.radii + smallest + min_separation
    return uncovered(points, packing, reach, lengths, periodic), len(points)


def wait_until_the_command_line_runs(process, timeout=60.0):
    """Wait until the command line started as `process` has taken over SIGTERM, as it does for its three
    stopping signals at once, just before its run: a signal sent earlier meets the interpreter's defaults, and
    starting the interpreter takes seconds on a loaded machine. Then a second more, well into the run."""
    taken = 1 << (signal.SIGTERM - 1)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        with open(f"/proc/{process.pid}/status") as status:
            caught = next(int(line.split()[1], 16) for line in status if line.startswith("SigCgt:"))
        if caught & taken:
            time.sleep(1.0)
            return
        time.sleep(0.02)
    raise AssertionError(f"the command line did not start its run within {timeout} s")


def free_room(packing, smallest, points=60_000, seed=0):
    """The saturation probe for any box, dimension and container: random points where a sphere of radius
    `smallest` would fit, between the walls of the closed axes, inside the container (by its own brute force
    above) and clear of every placed sphere."""
    lengths = np.array(packing.box.lengths, dtype=np.float64)
    periodic = np.array(packing.box.periodic_axes)
    low = np.where(periodic, 0.0, smallest)
    high = np.where(periodic, lengths, lengths - smallest)
    candidates = low + (high - low) * np.random.default_rng(seed).random((points, len(lengths)))
    if packing.container is not None:
        candidates = candidates[inside_container(candidates, np.full(len(candidates), smallest), packing.container)]
    if packing.count == 0:
        return candidates
    return uncovered(candidates, packing, packing.radii + smallest, lengths, periodic)


def make_simulator(box=(10, 10, 10, True), sampler=None, seed=1, **options):
    o = sf.Options()
    o.random_seed = seed
    for name, value in options.items():
        setattr(o, name, value)
    return sf.Simulator(sf.Domain(*box), sampler or sf.ConstantRadiusSampler(1.0), o)


@pytest.fixture
def simulator():
    return make_simulator(maximum_attempts=2000)
