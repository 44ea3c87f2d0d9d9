"""Every way `pack` can run, in every kind of box, checked by brute force.

Each path of a run (plain darts on one thread and on two, available-space voxels, given radii, initial spheres,
a resumed checkpoint) meets each kind of box (periodic, closed, and periodic along some axes beside walls on the
others, a middle axis alone included) with equal and with varying radii. The boxes are large enough that every
axis has several grid cells, so that a neighbour across a periodic face lives in another cell than the sphere it
touches. The check is the tests' own: all pairs with the minimum image per axis, and the walls of the closed
axes; it shares no code with the package. A packing that says it is saturated must also leave no room that
random probes can find. Saturating runs resume once and twice, their last part on two threads.

The same paths run in one, two and four dimensions, in periodic, closed and mixed boxes, and in every kind of
container (cylinder, pipe, ball, shell, disk, masks in two and three dimensions, periodic and closed), checked
against the container's geometry by the tests' own brute force as well.

The tiled method runs in every box and dimension, to a limit and to saturation, on threads and as engines
that each own a range of tiles (as MPI processes do; test_mpi runs those), and stopped with its checkpoint then
resumed on another number of engines. A new kind of run or box joins this table.
"""

import numpy as np
import pytest

import spherefill as sf
from spherefill.files import tile_checkpoint
from spherefill.run import stops
from spherefill.run import tiles as tiles_run
from spherefill.run.arguments import box_of

from conftest import assert_inside_container, assert_valid_packing, free_room

BOX = (8.0, 7.5, 9.0)
BOXES = {"periodic": True, "closed": False, "xy": "xy", "x": "x", "yz": "yz", "y": "y"}
RADII = {"equal": 0.5, "varying": "uniform:0.35:0.6"}
ATTEMPTS = 40_000
# Other dimensions: a box with several cells per axis, and its periodic, closed and mixed kinds.
SPACES = {
    "rods": ((60.0,), {"periodic": True, "closed": False}),
    "disks": ((14.0, 12.5), {"periodic": True, "closed": False, "x": (True, False), "y": (False, True)}),
    "4d": ((5.0, 4.5, 5.5, 5.0), {"periodic": True, "closed": False, "x1, x3": (True, False, True, False)}),
}


def _pore_image(shape, seed):
    """A small image of open space around solid grains, with some False voxels on the faces."""
    rng = np.random.default_rng(seed)
    grid = np.indices(shape).reshape(len(shape), -1).T + 0.5
    grains = rng.uniform(0, shape, size=(4 * len(shape), len(shape)))
    near = np.min(np.linalg.norm(grid[:, None, :] - grains[None], axis=2), axis=1)
    return (near > 1.6).reshape(shape)


CONTAINERS = {
    "cylinder": sf.Cylinder(3.5, 8.0),
    "pipe along x": sf.Cylinder(3.2, 7.0, axis="x", periodic=True),
    "ball": sf.Ball(4.2),
    "shell": sf.Ball(4.5, 2.5),
    "disk": sf.Ball(8.0, dimensions=2),
    "mask": sf.Mask(_pore_image((14, 12, 13), 1), voxel_size=0.6),
    "periodic mask": sf.Mask(_pore_image((13, 14, 12), 2), voxel_size=0.6, periodic="xz"),
    "2d mask": sf.Mask(_pore_image((30, 26), 3), voxel_size=0.5, periodic=(True, False)),
}


def darts(threads):
    def run(box, radius, periodic, tmp_path):
        return sf.pack(box, radius=radius, periodic=periodic, seed=5, max_attempts=ATTEMPTS, threads=threads)
    return run


def voxels(box, radius, periodic, tmp_path):
    return sf.pack(box, radius=radius, periodic=periodic, seed=5, saturate=True, threads=2)


def given_radii(box, radius, periodic, tmp_path):
    radii = sf.radii_for_fraction(radius, box, 0.3 * _saturated_share(box), seed=5)
    return sf.pack(box, radii=radii, periodic=periodic, seed=5, threads=2)


def initial_spheres(box, radius, periodic, tmp_path):
    first = sf.pack(box, radius=radius, periodic=periodic, seed=5, max_attempts=2_000, threads=1)
    both = sf.pack(box, radius=radius, periodic=periodic, seed=6, max_attempts=ATTEMPTS, initial=first, threads=2)
    np.testing.assert_array_equal(both.positions[:first.count], first.positions)
    return both


def resumed(box, radius, periodic, tmp_path):
    path = tmp_path / "run.npz"
    sf.pack(box, radius=radius, periodic=periodic, seed=5, max_attempts=ATTEMPTS // 8, checkpoint=path,
            threads=1)
    return sf.resume(path, max_attempts=ATTEMPTS, threads=2)


def voxels_resumed(box, radius, periodic, tmp_path):
    path = tmp_path / "run.npz"
    part = sf.pack(box, radius=radius, periodic=periodic, seed=5, saturate=True, max_spheres=20, checkpoint=path,
                   threads=1)
    assert part.stopped_by == "max_spheres"
    return sf.resume(path, max_spheres=None, threads=2)


def voxels_resumed_twice(box, radius, periodic, tmp_path):
    path = tmp_path / "run.npz"
    sf.pack(box, radius=radius, periodic=periodic, seed=5, saturate=True, max_spheres=10, checkpoint=path, threads=2)
    assert sf.resume(path, max_spheres=20, threads=1).stopped_by == "max_spheres"
    return sf.resume(path, max_spheres=None, threads=2)


def given_radii_resumed(box, radius, periodic, tmp_path):
    path = tmp_path / "run.npz"
    radii = sf.radii_for_fraction(radius, box, 0.3 * _saturated_share(box), seed=5)
    sf.pack(box, radii=radii, periodic=periodic, seed=5, max_attempts=len(radii) // 2, checkpoint=path)
    return sf.resume(path, max_attempts=10**9, threads=2)


def tiles(threads, saturate=False, initial=None):
    def run(box, radius, periodic, tmp_path):
        limit = {"saturate": True} if saturate else {"max_attempts": ATTEMPTS}
        return sf.pack(box, radius=radius, periodic=periodic, seed=5, method="tiles", threads=threads,
                       initial=initial, **limit)
    return run


def _large_initial(box, periodic):
    """A few spheres larger than the largest radius of RADII: they widen the tiles of the runs that start from
    them."""
    return sf.pack(box, radius=1.0 if min(box) > 5.0 else 0.8, periodic=periodic, seed=4, max_spheres=4,
                   max_attempts=2_000, threads=1)


def tiles_from_initial(parts):
    """A tiled run from large initial spheres on 2 threads, and as ``parts`` engines in memory (at most as many
    as the box has tiles): the same packing, the initial spheres in it, counted as spheres but not as
    insertions."""
    def run(box, radius, periodic, tmp_path):
        first = _large_initial(box, periodic)
        p = tiles(2, initial=first)(box, radius, periodic, tmp_path)
        domain = box_of(box, periodic)
        sampler = sf.parse_radius(radius) if isinstance(radius, str) else sf.ConstantRadiusSampler(radius)
        tile_count = sf._types.TileEngine(list(box), list(domain.periodic_axes), sampler, 5,
                                          initial_radius=float(first.radii.max())).tile_count
        limits = {"max_attempts": ATTEMPTS, "max_spheres": None, "target_packing_fraction": None}
        split = tiles_run.pack_tiles(domain, sampler, seed=5, limits=limits, min_separation=0.0, wall_padding=0.0,
                                     threads=1, parts=min(parts, tile_count), initial=(first.positions, first.radii))
        assert split.same_spheres(p)
        kept = {(tuple(x), r) for x, r in zip(p.positions.tolist(), p.radii.tolist())}
        assert all((tuple(x), r) in kept for x, r in zip(first.positions.tolist(), first.radii.tolist()))
        assert p.statistics["accepted_insertions"] == p.count - first.count
        assert p.history["spheres"][0] == first.count
        return p
    return run


def tiles_in_engines(parts, saturate=False):
    """Engines connected in memory, each owning a range of the tiles, as processes would (as many as the box
    has tiles, at most ``parts``): the packing of one engine."""
    def run(box, radius, periodic, tmp_path):
        domain = box_of(box, periodic)
        sampler = sf.parse_radius(radius) if isinstance(radius, str) else sf.ConstantRadiusSampler(radius)
        tile_count = sf._types.TileEngine(list(box), list(domain.periodic_axes), sampler, 5).tile_count
        limits = {"max_attempts": None if saturate else ATTEMPTS, "max_spheres": None,
                  "target_packing_fraction": None}
        split = tiles_run.pack_tiles(domain, sampler, seed=5, limits=limits, min_separation=0.0, wall_padding=0.0,
                                     threads=1, parts=min(parts, tile_count), saturate=saturate)
        alone = tiles(1, saturate)(box, radius, periodic, tmp_path)
        assert split.same_spheres(alone)
        return split
    return run


class _AfterEpochs:
    """A stop flag set from its ``epochs``-th look on: a tiled run stops at the end of that epoch."""

    def __init__(self, epochs):
        self.epochs = epochs

    def is_set(self):
        self.epochs -= 1
        return self.epochs <= 0


def tiles_resumed(parts, saturate=False, initial=False):
    """A tiled run (from large initial spheres, with ``initial``) stopped after two epochs with its checkpoint,
    resumed as ``parts`` engines (at most as many as the box has tiles): the run that never stopped."""
    def run(box, radius, periodic, tmp_path):
        limit = {"saturate": True} if saturate else {"max_attempts": ATTEMPTS}
        first = _large_initial(box, periodic) if initial else None
        path = tmp_path / "run.npz"
        with stops.watching(_AfterEpochs(2)), pytest.raises(sf.Interrupted):
            sf.pack(box, radius=radius, periodic=periodic, seed=5, method="tiles", threads=1, checkpoint=path,
                    checkpoint_every=0, initial=first, **limit)
        saved = tile_checkpoint.read_index(path)
        resumed = tiles_run.resume_tiles(saved, limits=saved.settings.limits, threads=2,
                                         parts=min(parts, saved.record["tile_count"]))
        assert resumed.same_spheres(tiles(1, saturate, initial=first)(box, radius, periodic, tmp_path))
        return resumed
    return run


def _saturated_share(box):
    """How much fuller a saturated packing is in this dimension than in three (given radii are drawn to fill a
    fraction that fits)."""
    dimensions = box.dimensions if isinstance(box, (sf.Cylinder, sf.Ball, sf.Mask)) else len(box)
    return {1: 1.9, 2: 1.4, 3: 1.0, 4: 0.5}[dimensions]


PATHS = {"darts, 1 thread": darts(1), "darts, 2 threads": darts(2), "voxels": voxels, "given radii": given_radii,
         "initial spheres": initial_spheres, "resumed": resumed, "given radii, resumed": given_radii_resumed,
         "voxels, resumed": voxels_resumed, "voxels, resumed twice": voxels_resumed_twice}
# The tiled method fills boxes of any dimension (not containers yet).
BOX_PATHS = PATHS | {"tiles, 1 thread": tiles(1), "tiles, 2 threads": tiles(2),
                     "tiles, 2 engines": tiles_in_engines(2), "tiles, 3 engines": tiles_in_engines(3),
                     "tiles, saturated, 2 threads": tiles(2, saturate=True),
                     "tiles, saturated, 3 engines": tiles_in_engines(3, saturate=True),
                     "tiles, resumed on 3 engines": tiles_resumed(3),
                     "tiles, saturated, resumed on 2 engines": tiles_resumed(2, saturate=True),
                     "tiles, initial spheres, 3 engines": tiles_from_initial(3),
                     "tiles, initial spheres, saturated, resumed on 3 engines":
                         tiles_resumed(3, saturate=True, initial=True)}


@pytest.mark.parametrize("radius", RADII.values(), ids=RADII.keys())
@pytest.mark.parametrize("periodic", BOXES.values(), ids=BOXES.keys())
@pytest.mark.parametrize("path", BOX_PATHS.values(), ids=BOX_PATHS.keys())
def test_no_path_overlaps_or_crosses_a_wall_in_any_box(path, periodic, radius, tmp_path):
    _check(path(BOX, radius, periodic, tmp_path), 3, 100, radius)


SPACE_CASES = [(box, periodic) for box, kinds in SPACES.values() for periodic in kinds.values()]
SPACE_IDS = [f"{name}, {kind}" for name, (_, kinds) in SPACES.items() for kind in kinds]


@pytest.mark.parametrize("radius", RADII.values(), ids=RADII.keys())
@pytest.mark.parametrize("box, periodic", SPACE_CASES, ids=SPACE_IDS)
@pytest.mark.parametrize("path", BOX_PATHS.values(), ids=BOX_PATHS.keys())
def test_no_path_overlaps_or_crosses_a_wall_in_any_dimension(path, box, periodic, radius, tmp_path):
    _check(path(box, radius, periodic, tmp_path), len(box), 10, radius)


@pytest.mark.parametrize("radius", RADII.values(), ids=RADII.keys())
@pytest.mark.parametrize("container", CONTAINERS.values(), ids=CONTAINERS.keys())
@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
def test_no_path_overlaps_or_leaves_any_container(path, container, radius, tmp_path):
    p = path(container, radius, False, tmp_path)
    assert p.container == container and p.box == container.box
    _check(p, container.dimensions, 10, radius)
    assert_inside_container(p.positions, p.radii, container)
    assert p.packing_fraction == pytest.approx(float(np.sum(sf.geometry.ball_volumes(p.radii, p.dimensions)))
                                               / container.volume, rel=1e-12)


def _check(p, dimensions, fewest, radius):
    assert p.dimensions == dimensions and p.positions.shape == (p.count, dimensions) and p.count > fewest
    assert_valid_packing(p.positions, p.radii, p.box)
    if p.stopped_by == "saturated":
        smallest = sf.parse_radius(radius).min_radius() if isinstance(radius, str) else radius
        free = free_room(p, smallest)
        assert len(free) == 0, f"saturated, yet a sphere of radius {smallest} fits at {free[0]}"
    stats = p.statistics
    assert stats["attempted_insertions"] == stats["accepted_insertions"] + stats["rejected_insertions"]
    assert stats["sphere_count"] == p.count


# Densified packings (LAMMPS holds disks and spheres, and walls of planes, cylinders and balls, not of a voxel
# image): the start packed to a loose fraction, then pushed to a dense one; the containers here are a few
# diameters across, whose walls jam the spheres earlier than in a box.
DENSE = {2: (0.4, 0.72), 3: (0.3, 0.55)}
DENSE_IN_CONTAINERS = {2: (0.4, 0.72), 3: (0.25, 0.45)}
DENSE_CASES = [(BOX, periodic) for periodic in BOXES.values()] + \
    [(SPACES["disks"][0], periodic) for periodic in SPACES["disks"][1].values()]
DENSE_IDS = list(BOXES) + [f"disks, {kind}" for kind in SPACES["disks"][1]]


def densified(space, radius, periodic):
    container = isinstance(space, (sf.Cylinder, sf.Ball, sf.Mask))
    loose, dense = (DENSE_IN_CONTAINERS if container else DENSE)[space.dimensions if container else len(space)]
    start = sf.pack(space, radius=radius, periodic=periodic, seed=5, target_packing_fraction=loose, threads=2)
    p = sf.densify(start, dense)
    assert p.packing_fraction == pytest.approx(dense, rel=1e-12) and p.densified["radii"] == "grown"
    return p


@pytest.mark.parametrize("radius", RADII.values(), ids=RADII.keys())
@pytest.mark.parametrize("box, periodic", DENSE_CASES, ids=DENSE_IDS)
def test_densified_packings_overlap_nothing_in_any_box(box, periodic, radius):
    _check(densified(box, radius, periodic), len(box), 100 if len(box) == 3 else 10, radius)


@pytest.mark.parametrize("radius", RADII.values(), ids=RADII.keys())
@pytest.mark.parametrize("container", CONTAINERS.values(), ids=CONTAINERS.keys())
def test_densified_packings_overlap_nothing_in_any_container(container, radius):
    if isinstance(container, sf.Mask):
        start = sf.pack(container, radius=radius, seed=5, max_attempts=2_000, threads=1)
        with pytest.raises(ValueError, match="pore image"):
            sf.densify(start, 0.5)
        return
    p = densified(container, radius, False)
    assert p.container == container and p.box == container.box
    _check(p, container.dimensions, 10, radius)
    assert_inside_container(p.positions, p.radii, container)
