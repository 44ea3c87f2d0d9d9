"""Containers: the exact test of a sphere, saturation inside each container, the law of plain RSA, the radial
profile, and the container carried through files and runs."""

import numpy as np
import pytest

import spherefill as sf
from spherefill import _types
from conftest import inside_container, uncovered

from test_matrix import CONTAINERS


def _inside_walls(positions, radii, box):
    lengths, periodic = np.array(box.lengths), np.array(box.periodic_axes)
    m = radii[:, None]
    return np.all(periodic | ((positions >= m) & (lengths - m >= positions)), axis=1)


@pytest.mark.sanitize
@pytest.mark.parametrize("name", CONTAINERS)
def test_the_simulator_admits_exactly_the_spheres_that_lie_inside(name):
    # Random centres over the bounding box and radii up to a few voxels: the core's answer, shortcuts of the
    # distance transform included, is the brute force's to the last case.
    container = CONTAINERS[name]
    rng = np.random.default_rng(7)
    n = 40_000
    lengths = np.array(container.box.lengths)
    positions = rng.random((n, container.dimensions)) * lengths
    radii = rng.random(n) * 1.5
    expected = inside_container(positions, radii, container) & _inside_walls(positions, radii, container.box)
    admitted = container.admits(positions, radii)
    assert 0.05 < expected.mean() < 0.95
    np.testing.assert_array_equal(admitted, expected)


def _squared_distance_to_the_solid(positions, mask):
    """Brute force over every shut cube, with the simulator's arithmetic: the squared distance from each point to
    the nearest one (the nearest image of it along periodic axes)."""
    s, shape = mask.voxel_size, np.array(mask.image.shape)
    periodic = np.array(mask.periodic)
    cells = np.argwhere(~mask.image)[None, :, :]
    x = positions[:, None, :]
    turns = np.round((x / s - cells - 0.5) / shape)
    k = np.where(periodic, cells + turns * shape, cells)
    d = np.where(x < k * s, k * s - x, np.where(x > (k + 1) * s, x - (k + 1) * s, 0.0))
    squared = d[:, :, 0] * d[:, :, 0]
    for axis in range(1, d.shape[2]):
        squared = squared + d[:, :, axis] * d[:, :, axis]
    return squared.min(axis=1)


@pytest.mark.parametrize("name", ["mask", "periodic mask", "2d mask"])
def test_the_mask_admits_exactly_the_spheres_that_nearly_touch_the_solid(name):
    # Centres around shut voxels and radii within a third of a voxel of the distance to the solid (some of them
    # exactly at it): the cases the distance transforms leave to the cubes, each judged against every shut cube.
    mask = CONTAINERS[name]
    rng = np.random.default_rng(11)
    n, s = 6_000, mask.voxel_size
    lengths = np.array(mask.box.lengths)
    shut = np.argwhere(~mask.image)
    positions = (shut[rng.integers(len(shut), size=n)] + rng.uniform(-2.0, 3.0, (n, mask.dimensions))) * s
    positions = np.where(mask.periodic, np.mod(positions, lengths), np.clip(positions, 0.0, lengths))
    squared = _squared_distance_to_the_solid(positions, mask)
    radii = np.sqrt(squared) - s * 2.0**-20 + rng.uniform(-s / 3, s / 3, n) * (rng.random(n) < 0.8)
    keep = radii > 0.01 * s
    positions, radii, squared = positions[keep], radii[keep], squared[keep]
    reach = radii + s * 2.0**-20
    expected = ~(squared < reach * reach) & _inside_walls(positions, radii, mask.box)
    assert 0.2 < expected.mean() < 0.8
    np.testing.assert_array_equal(mask.admits(positions, radii), expected)


@pytest.mark.parametrize("periodic", [True, False])
def test_the_mask_admits_exactly_far_from_a_few_shut_voxels(periodic):
    # A few shut voxels in a wide image: distances of a hundred voxels and more along lines, beyond what the
    # transforms settle by short offsets, and lines with no shut voxel at all. Radii within 2 % of the distance to the solid or the walls.
    image = np.ones((300, 420), bool)
    image[[20, 170, 171, 290], [30, 40, 41, 35]] = False
    mask = sf.Mask(image, voxel_size=0.5, periodic=periodic)
    rng = np.random.default_rng(5)
    positions = rng.random((1_000, 2)) * np.array(mask.box.lengths)
    squared = _squared_distance_to_the_solid(positions, mask)
    if not periodic:  # beyond the walls every cube is shut
        walls = np.minimum(positions, np.array(mask.box.lengths) - positions).min(axis=1)
        squared = np.minimum(squared, walls * walls)
    radii = np.sqrt(squared) * (1.0 + rng.uniform(-0.02, 0.02, len(squared)) * (rng.random(len(squared)) < 0.8))
    reach = radii + mask.voxel_size * 2.0**-20
    expected = ~(squared < reach * reach) & _inside_walls(positions, radii, mask.box)
    assert 0.2 < expected.mean() < 0.8
    np.testing.assert_array_equal(mask.admits(positions, radii), expected)


def _free_probes(packing, container, smallest, count=400_000, seed=0):
    """Probe points where a sphere of radius ``smallest`` would fit in the container and clear of every sphere:
    a regular grid and random points over the bounding box, judged by brute force."""
    box = packing.box
    lengths, periodic = np.array(box.lengths), np.array(box.periodic_axes)
    d = len(lengths)
    side = int(round(count ** (1 / d) / 2))
    grid = np.stack(np.meshgrid(*[np.linspace(0, length, side) for length in lengths], indexing="ij"),
                    axis=-1).reshape(-1, d)
    points = np.concatenate([grid, np.random.default_rng(seed).random((count, d)) * lengths])
    radius = np.full(len(points), smallest)
    points = points[inside_container(points, radius, container) & _inside_walls(points, radius, box)]
    return uncovered(points, packing, packing.radii + smallest, lengths, periodic), len(points)


@pytest.mark.parametrize("name", CONTAINERS)
@pytest.mark.parametrize("radius", [0.5, "uniform:0.4:0.6"], ids=["equal", "varying"])
def test_a_saturated_container_has_no_room_left_and_had_some_before(name, radius):
    container = CONTAINERS[name]
    smallest = 0.5 if radius == 0.5 else 0.4
    full = sf.pack(container, radius=radius, seed=13, saturate=True)
    assert full.stopped_by == "saturated"
    free, probes = _free_probes(full, container, smallest)
    assert probes > 50_000
    assert len(free) == 0, f"a sphere still fits at {free[0]}"
    early = sf.pack(container, radius=radius, seed=13, method="voxels", target_packing_fraction=0.5 *
                    full.packing_fraction)
    assert len(_free_probes(early, container, smallest, count=20_000)[0]) > 0


@pytest.mark.sanitize
@pytest.mark.parametrize("periodic", [False, True])
def test_a_mask_saturates_at_whole_voxel_radii(periodic):
    # Radii of whole voxels meet the image's faces exactly: gaps exactly 2r wide (between grains, and between a
    # grain and a closed face) must not keep the voxels refining for ever.
    from scipy import ndimage

    noise = ndimage.gaussian_filter(np.random.default_rng(5).standard_normal((24, 24, 24)), 2.0, mode="wrap")
    mask = sf.Mask(noise > 0.0, voxel_size=1.0, periodic=periodic)
    p = sf.pack(mask, radius=1.0, seed=3)
    assert p.stopped_by == "saturated" and p.count > 100
    free, probes = _free_probes(p, mask, 1.0, count=100_000)
    assert probes > 10_000 and len(free) == 0


def _mean_and_error(values):
    values = np.asarray(values, dtype=float)
    return values.mean(), values.std(ddof=1) / np.sqrt(len(values))


@pytest.mark.parametrize("container", [sf.Cylinder(1.9, 3.0), sf.Ball(2.4, 1.2)], ids=["cylinder", "shell"])
def test_darts_and_voxels_follow_one_law_in_a_container(container):
    # Counts at an early and a late RSA time (the late one near saturation, where the voxels skip nearly every
    # attempt), 100 seeds each way: the means agree within 4 standard errors.
    for attempts in (3_000, 200_000):
        counts = [[sf.pack(container, radius=0.5, seed=seed + offset, method=method, max_attempts=attempts,
                           max_consecutive_rejections=None, threads=1).count for seed in range(1, 101)]
                  for method, offset in (("darts", 0), ("voxels", 500))]
        (a, ea), (b, eb) = map(_mean_and_error, counts)
        assert abs(a - b) < 4 * np.hypot(ea, eb), (attempts, a, b)


def _independent_rsa(radius, height, r, attempts, seed):
    """Plain RSA in a closed cylinder along z, written here from the definition: centres uniform over the box
    where a sphere clears the caps, accepted inside the mantle and apart from every sphere."""
    rng = np.random.default_rng(seed)
    centres = np.empty((0, 3))
    low = np.array([r, r, r])
    high = np.array([2 * radius - r, 2 * radius - r, height - r])
    for x in low + (high - low) * rng.random((attempts, 3)):
        if np.hypot(x[0] - radius, x[1] - radius) > radius - r:
            continue
        if len(centres) and np.min(np.sum((centres - x) ** 2, axis=1)) < (2 * r) ** 2:
            continue
        centres = np.vstack([centres, x])
    return centres


def test_the_radial_profile_in_a_cylinder_matches_independent_rsa():
    # Packings at one RSA time, from spherefill and from plain RSA written here, 30 seeds each: the solid
    # fraction in each of five shells from the axis agrees within 4 standard errors, and both show the layer
    # against the wall (fuller just inside it than in the shell beyond).
    radius, height, r, attempts = 3.0, 3.0, 0.5, 4_000
    cylinder = sf.Cylinder(radius, height)

    def profile(positions):
        p = sf.Packing(positions=positions, radii=np.full(len(positions), r), box=cylinder.box, seed=None,
                       statistics={}, stopped_by="unknown", container=cylinder)
        return sf.analysis.radial_profile(p, bins=5, points=1 << 15)[1]

    ours = np.array([profile(sf.pack(cylinder, radius=r, seed=seed, method="voxels", max_attempts=attempts,
                                     max_consecutive_rejections=None).positions) for seed in range(1, 31)])
    theirs = np.array([profile(_independent_rsa(radius, height, r, attempts, seed)) for seed in range(1, 31)])
    difference = ours.mean(axis=0) - theirs.mean(axis=0)
    error = np.sqrt(ours.var(axis=0, ddof=1) / len(ours) + theirs.var(axis=0, ddof=1) / len(theirs))
    assert np.all(np.abs(difference) < 4 * error), (ours.mean(axis=0), theirs.mean(axis=0))
    for shells in (ours.mean(axis=0), theirs.mean(axis=0)):
        assert shells[-1] < shells[-2]


def test_the_radial_profile_adds_up_to_the_packing_fraction():
    pipe = sf.Cylinder(4.0, 6.0, axis="y", periodic=True)
    p = sf.pack(pipe, radius=0.45, seed=2)
    middle, fraction = p.radial_profile(bins=40)
    width = middle[1] - middle[0]
    area = 2 * np.pi * middle * width
    assert np.sum(fraction * area) / (np.pi * 16.0) == pytest.approx(p.packing_fraction, abs=0.01)
    with pytest.raises(ValueError, match="Cylinder or a Ball"):
        sf.analysis.radial_profile(sf.pack(5, radius=0.5, seed=1, max_spheres=5))


def test_containers_are_refused_where_they_cannot_work():
    with pytest.raises(ValueError, match="do not fit in the cylinder"):
        sf.pack(sf.Cylinder(1.0, 5.0), radius=1.2, seed=1)
    with pytest.raises(ValueError, match="inner_radius"):
        sf.Ball(2.0, 2.0)
    with pytest.raises(TypeError, match="booleans"):
        sf.Mask(np.zeros((4, 4)) + 0.5)
    with pytest.raises(ValueError, match="no True voxel"):
        sf.Mask(np.zeros((4, 4), bool))
    with pytest.raises(ValueError, match="axes but dimensions=2"):
        sf.pack(sf.Cylinder(2.0, 2.0), radius=0.5, dimensions=2, seed=1)
    first = sf.pack(sf.Ball(3.0), radius=0.5, seed=1, max_spheres=5)
    with pytest.raises(ValueError, match="initial sphere 0 .* reaches out of the ball"):
        sf.pack(sf.Ball(3.0), radius=0.5, seed=2, initial=(np.array([[0.6, 0.6, 3.0]]), np.array([0.5])))
    with pytest.raises(ValueError, match="another container"):
        sf.pack(sf.Ball(3.0, 1.0), radius=0.5, seed=2, initial=first)
    both = sf.pack(sf.Ball(3.0), radius=0.5, seed=2, initial=first, max_spheres=20)
    assert both.same_spheres(both) and np.array_equal(both.positions[:5], first.positions)


def test_a_container_run_is_reproducible_with_threads_and_separation():
    shell = sf.Ball(4.0, 1.5)
    one = sf.pack(shell, radius="uniform:0.3:0.5", seed=9, min_separation=0.05, wall_padding=0.1,
                  max_attempts=20_000, threads=1)
    two = sf.pack(shell, radius="uniform:0.3:0.5", seed=9, min_separation=0.05, wall_padding=0.1,
                  max_attempts=20_000, threads=2)
    assert one == two and one.count > 50
    assert np.all(inside_container(one.positions, one.radii, shell, wall_padding=0.1))
    assert one.packing_fraction == pytest.approx(np.sum(4 / 3 * np.pi * one.radii ** 3) / shell.volume)
    assert shell.volume == pytest.approx(4 / 3 * np.pi * (4.0 ** 3 - 1.5 ** 3))


@pytest.mark.parametrize("container", [sf.Cylinder(3.0, 5.0, axis="y", periodic=True), sf.Ball(3.0, 1.2),
                                       CONTAINERS["periodic mask"]], ids=["pipe", "shell", "mask"])
def test_the_container_comes_back_from_every_file_that_records_it(container, tmp_path):
    p = sf.pack(container, radius=0.5, seed=4, max_attempts=5_000)
    for suffix in (".npz", ".xyz", ".gsd"):
        path = p.save(tmp_path / f"p{suffix}")
        if suffix == ".xyz" and isinstance(container, sf.Mask):
            # An image made in memory travels in the .npz and .gsd only; a text file can but name it.
            with pytest.raises(sf.PackingFileError, match="neither stored nor named"):
                sf.load(path)
            continue
        back = sf.load(path, check=True)
        assert back.container == container and back.same_spheres(p) and back.packing_fraction == p.packing_fraction
    summary = p.summary()
    assert summary["container"]["kind"] == container.kind and summary["volume"] == container.volume
    assert "Packing fractions are of the volume of the" in p.table()
    assert f"LAMMPS boundary {sf.geometry.lammps_boundary(container.box)}" in \
        p.save(tmp_path / "p.data").read_text().splitlines()[0]
    assert "container_kind" in p.save(tmp_path / "p.vtk").read_text()


def test_a_large_mask_is_named_by_its_file_and_checksum(tmp_path, monkeypatch):
    from spherefill.files import images, writers

    monkeypatch.setattr(writers, "MASK_STORED", 10)
    image = CONTAINERS["mask"].image
    np.save(tmp_path / "pore.npy", image)
    mask = sf.Mask(image, 0.6, source=str(tmp_path / "pore.npy"))
    p = sf.pack(mask, radius=0.5, seed=4, max_attempts=3_000)
    back = sf.load(p.save(tmp_path / "p.npz"))
    assert back.container == mask == sf.load(p.save(tmp_path / "p.gsd")).container
    changed = image.copy()
    changed[0, 0, 0] = ~changed[0, 0, 0]
    np.save(tmp_path / "pore.npy", changed)
    with pytest.raises(sf.PackingFileError, match="checksum"):
        sf.load(tmp_path / "p.npz")
    images.save(image, tmp_path / "pore.raw", mask.box)
    np.testing.assert_array_equal(images.read_image(tmp_path / "pore.raw"), image)


def test_a_container_run_resumes_and_runs_in_ensembles(tmp_path):
    shell = sf.Ball(3.5, 1.0)
    whole = sf.pack(shell, radius=0.5, seed=8, max_attempts=20_000, checkpoint=tmp_path / "a.npz")
    sf.pack(shell, radius=0.5, seed=8, max_attempts=5_000, checkpoint=tmp_path / "b.npz")
    assert sf.resume(tmp_path / "b.npz", max_attempts=20_000) == whole
    result = sf.ensemble([1, 2], box=CONTAINERS["2d mask"], radius=0.4, max_attempts=4_000, workers=2)
    assert [s["container"] for s in result] == [CONTAINERS["2d mask"].description()] * 2


def test_voxel_images_of_a_container_mark_the_outside(tmp_path):
    p = sf.pack(sf.Cylinder(3.0, 4.0), radius=0.5, seed=2)
    labels = p.voxelize(30, kind="labels")
    fraction = p.voxelize(30)
    inside = sf.analysis.container_region(p, labels.shape)
    assert np.all(labels[~inside] == -2) and np.all(labels[inside] >= -1)
    assert np.all(np.isnan(fraction[~inside])) and not np.isnan(fraction[inside]).any()
    assert np.nanmean(fraction) == pytest.approx(p.packing_fraction, abs=0.03)


def test_the_command_line_packs_containers_and_masks(tmp_path):
    import subprocess
    import sys

    def run(*args):
        return subprocess.run([sys.executable, "-m", "spherefill", *args], cwd=tmp_path, capture_output=True,
                              text=True, timeout=120)

    np.save(tmp_path / "pore.npy", CONTAINERS["mask"].image)
    done = run("--container", "cylinder:3:5:x:periodic", "--radius", "0.5", "--seed", "3", "-o", "c.npz")
    assert done.returncode == 0, done.stderr
    assert sf.load(tmp_path / "c.npz").container == sf.Cylinder(3.0, 5.0, "x", True)
    done = run("--mask", "pore.npy", "--voxel-size", "0.6", "--periodic", "xz", "--radius", "0.5", "--seed", "3",
               "-o", "m.npz")
    assert done.returncode == 0, done.stderr
    assert sf.load(tmp_path / "m.npz").container == sf.Mask(CONTAINERS["mask"].image, 0.6, "xz")
    done = run("--container", "ball:6:2", "--dimensions", "2", "--radius", "0.5", "--seed", "3", "-o", "d.npz")
    assert done.returncode == 0, done.stderr
    assert sf.load(tmp_path / "d.npz").container == sf.Ball(6.0, 2.0, dimensions=2)
    assert "argument --container" in run("--container", "ball:x", "--radius", "0.5").stderr
    assert "--box and --container" in run("--container", "ball:3", "--box", "4").stderr
    assert "argument --mask" in run("--mask", "missing.npy").stderr


@pytest.mark.parametrize("name", ["shell", "2d mask"])
def test_the_picture_draws_the_container(name, tmp_path):
    p = sf.pack(CONTAINERS[name], radius=0.5, seed=1, max_attempts=3_000)
    assert p.plot(tmp_path / "p.png").stat().st_size > 10_000
    t, fraction = p.kinetics()
    assert fraction[-1] == pytest.approx(p.packing_fraction)


@pytest.fixture(scope="module")
def bed():
    return sf.pack(sf.Cylinder(6.0, 8.0), radius=0.5, seed=5)


def test_pair_correlation_in_a_cylinder_tends_to_one():
    # Measured about the spheres far enough from the walls; with the bounding box's correction it climbed to 1.3.
    pipe = sf.pack(sf.Cylinder(8.0, 16.0), radius=0.5, seed=1)
    r, g = pipe.pair_correlation(3.0, bins=30)
    assert abs(g[(r > 1.5) & (r < 3.0)].mean() - 1.0) < 0.05
    assert g[r < 0.95].max() == 0.0 and g[(r > 1.0) & (r < 1.1)].mean() > 1.5     # nothing inside contact
    with pytest.raises(ValueError, match="smaller r_max"):
        pipe.pair_correlation(7.6)


@pytest.mark.parametrize("name, axis", [("cylinder", 2), ("cylinder", 0), ("mask", 1)])
def test_slab_profiles_are_fractions_of_the_container(name, axis):
    container = CONTAINERS[name] if name != "cylinder" else sf.Cylinder(6.0, 8.0)
    p = sf.pack(container, radius=0.5, seed=5)
    x, solid = p.density_profile(axis=axis, bins=40)
    finite = np.isfinite(solid)
    # Of the container's part of each slab: the slabs' solid, weighted by that part, adds up to the fraction,
    # and no slab holds more than the container there.
    assert np.all(solid[finite] <= 1.0)
    lengths = np.array(p.box.lengths)
    samples = np.random.default_rng(1).random((400_000, len(lengths))) * lengths
    inside = container.admits(samples, np.zeros(len(samples)))
    slab = np.minimum((samples[:, axis] / lengths[axis] * 40).astype(int), 39)
    part = np.bincount(slab, weights=inside, minlength=40)
    total = np.sum(np.nan_to_num(solid) * part) / np.sum(part)
    assert total == pytest.approx(p.packing_fraction, abs=0.01)


def test_wall_profile_in_diameters_with_porosity(bed):
    distance, porosity = bed.wall_profile(bins=24)
    assert distance[0] == pytest.approx(6.0 / 24 / 2)                   # diameters of 1: the first shell's middle
    assert porosity[0] > 0.6 and porosity.min() < 0.55                  # open at the wall, the first layer denser
    middle, fraction = bed.radial_profile(bins=24)
    np.testing.assert_allclose(porosity, (1 - fraction)[::-1])
    slab = sf.pack((8.0, 8.0, 6.0), radius=0.5, periodic="xy", seed=4)
    distance, porosity = slab.wall_profile(bins=12)
    assert distance[-1] < 3.0 and np.all((porosity >= 0) & (porosity <= 1))
    with pytest.raises(ValueError, match="periodic along every axis"):
        sf.pack(6.0, radius=0.5, periodic=True, seed=1).wall_profile()


@pytest.mark.parametrize("axes", ["zyx", "xyz"])
def test_tiff_masks_are_read_in_the_order_asked(axes, tmp_path, monkeypatch):
    import sys
    import types

    from spherefill.files import writers

    image = np.zeros((6, 5, 4), dtype=bool)
    image[1:5, 1:4, 1:3] = True
    # tifffile's imread gives back the array that imwrite was given: a stack of z slices, or an (x, y, z) array.
    stored = image if axes == "xyz" else image.T
    monkeypatch.setitem(sys.modules, "tifffile", types.SimpleNamespace(imread=lambda path: stored))
    (tmp_path / "a.tif").write_bytes(b"")
    read = sf.files.images.read_image(tmp_path / "a.tif", tiff_axes=axes)
    np.testing.assert_array_equal(read, image)
    # A packing that names its image (not stored in the file) finds it again in the order it was read.
    monkeypatch.setattr(writers, "MASK_STORED", 10)
    p = sf.pack(sf.Mask(read, source=str(tmp_path / "a.tif")), radius=0.45, seed=1)
    assert sf.load(p.save(tmp_path / "p.npz")).container == p.container
    with pytest.raises(ValueError, match="tiff_axes"):
        sf.files.images.read_image(tmp_path / "a.tif", tiff_axes="yxz")


@pytest.mark.parametrize("container, radius, text", [
    (lambda: sf.Ball(3.0, inner_radius=2.0), 0.5, "do not fit in the shell"),  # one diameter thick: no room
    (lambda: sf.Ball(2.0), 2.0, "do not fit in the ball"),  # the centre alone fits
    (lambda: sf.Cylinder(1.5, 9.0, periodic=True), 1.5, "do not fit in the cylinder"),  # on the axis alone
    (lambda: sf.Cylinder(1e308, 1e308), 0.5, "bounding box of inf × inf × 1e\\+308"),
    (lambda: sf.Ball(1e200, dimensions=2), 0.5, "volume inf is not"),
    (lambda: sf.Mask(np.ones((4, 4, 4), bool), voxel_size=1e300), 0.5, "voxel_size 1e\\+300"),
    (lambda: sf.Mask(np.ones((4, 4, 4), bool), voxel_size=1e-120), 0.5, "volume 0 is not"),
])
def test_a_container_without_room_or_size_is_refused_before_any_work(container, radius, text):
    with pytest.raises(ValueError, match=text):
        sf.pack(container(), radius=radius, seed=1)


def _npy_header(path, shape):
    """An .npy file whose header declares ``shape`` (booleans) and holds 4 KiB of data."""
    import io

    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"descr": "|b1", "fortran_order": False, "shape": shape})
    path.write_bytes(header.getvalue() + bytes(4096))


def _meta(path, fields, data=True):
    path.with_suffix(".mhd").write_text("".join(f"{name} = {value}\n" for name, value in fields.items()))
    if data:
        path.with_suffix(".raw").write_bytes(bytes([1]) * 64)


META = {"ObjectType": "Image", "NDims": "3", "DimSize": "4 4 4", "ElementType": "MET_UCHAR",
        "ElementDataFile": "pore.raw"}
DAMAGED_IMAGES = [
    ("pore.npy", lambda p: p.write_bytes(np.lib.format.MAGIC_PREFIX + b"\x01\x00\x20\x00{'descr': '|b1', 'fortr"
                                         + b" " * 24 + b"\n" + bytes(64)), "not a readable .npy image"),
    ("pore.npy", lambda p: _npy_header(p, (10_000, 10_000, 10_000)), "more than the 4096 bytes"),
    ("pore.npy", lambda p: p.write_bytes(b"\x93NUMPY\x09\x00" + bytes(200)), "not a readable .npy image"),
    ("pore.mhd", lambda p: _meta(p, META, data=False), "its data file .*pore.raw cannot be read"),
    ("pore.mhd", lambda p: _meta(p, META | {"NDims": "2"}), "NDims = 2, but DimSize gives 3 sizes"),
    ("pore.mhd", lambda p: _meta(p, META | {"DimSize": "400000 400000 400000"}), "holds 64 bytes, but"),
    ("pore.raw", lambda p: _meta(p, META | {"DimSize": "4 4 -4"}), "positive size per axis"),
]


@pytest.mark.parametrize("name, damage, text", DAMAGED_IMAGES, ids=[f"{n} {i}" for i, (n, _, _) in
                                                                     enumerate(DAMAGED_IMAGES)])
def test_a_damaged_mask_image_is_refused_naming_it_before_anything_is_allocated(tmp_path, name, damage, text):
    import subprocess
    import sys

    from spherefill.files import images

    path = tmp_path / name
    damage(path)
    with pytest.raises(ValueError, match=text):
        images.read_image(path)
    run = subprocess.run([sys.executable, "-m", "spherefill", "--mask", name, "--radius", "0.5", "-o", "p.npz"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 2 and "argument --mask: " in run.stderr and "Traceback" not in run.stderr, run.stderr
    assert not (tmp_path / "p.npz").exists()
    # A packing that names the image gets the same error, as a PackingFileError naming the packing.
    good = tmp_path / "good"
    good.mkdir()
    np.save(good / "pore.npy", np.ones((4, 4, 4), bool))
    mask = sf.Mask(np.load(good / "pore.npy"), source=str(path))
    packed = sf.pack(mask, radius=0.5, seed=1, max_spheres=2)
    saved = packed.save(tmp_path / "p.xyz")
    with pytest.raises(sf.PackingFileError, match=f"{saved}: .*cannot be read .*{text}"):
        sf.load(saved)
