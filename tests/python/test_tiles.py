"""The tiled method: valid packings across tile borders, the same packing for any threads and any partition of
the tiles into engines, limits cut at the same attempt whatever the layout, saturated packings that leave no
room, and the law of plain RSA."""

import dataclasses

import numpy as np
import pytest

import spherefill as sf
from spherefill.run import tiles
from spherefill.run.arguments import box_of
from spherefill.run.initial import initial_spheres

from conftest import assert_valid_packing, free_probes
from tiled_cases import CASES


def _run(case, **extra):
    options = dict(case) | extra
    return sf.pack(options.pop("box"), method="tiles", seed=11, **options)


@pytest.fixture(scope="module", params=CASES.values(), ids=CASES.keys())
def case(request):
    return request.param


@pytest.fixture(scope="module")
def one_thread(case):
    return _run(case, threads=1)


def test_no_overlap_or_wall_crossing_across_tile_borders(case, one_thread):
    p = one_thread
    assert p.method == "tiles" and p.count > 500
    assert p.stopped_by == ("saturated" if case.get("saturate") else "max_attempts")
    assert_valid_packing(p.positions, p.radii, p.box, case.get("min_separation", 0.0), case.get("wall_padding", 0.0))
    stats = p.statistics
    assert stats["attempted_insertions"] == stats["accepted_insertions"] + stats["rejected_insertions"]
    assert stats["sphere_count"] == p.count
    assert p.history["spheres"][-1] == p.count and p.history["attempts"][-1] == stats["attempted_insertions"]
    assert p.history["packing_fraction"][-1] == pytest.approx(p.packing_fraction, rel=1e-9)
    if "initial" in case:
        # The initial spheres are in the packing, as spheres that no attempt inserted.
        positions, radii = case["initial"]
        kept = set(zip(map(tuple, p.positions.tolist()), p.radii.tolist()))
        assert all((tuple(x), r) in kept for x, r in zip(positions, radii))
        assert stats["accepted_insertions"] == p.count - len(radii) and p.history["spheres"][0] == len(radii)


def test_a_saturated_packing_leaves_no_room(case, one_thread):
    if not case.get("saturate"):
        pytest.skip("runs to a limit")
    p = one_thread
    smallest = sf.parse_radius(case["radius"]).min_radius() if isinstance(case["radius"], str) else case["radius"]
    free, probed = free_probes(p, smallest, case.get("min_separation", 0.0), case.get("wall_padding", 0.0),
                               random_points=200_000, side=40)
    assert probed > 200_000 and len(free) == 0, f"saturated, yet a sphere of radius {smallest} fits at {free[0]}"


def test_the_packing_is_the_same_for_any_threads(case, one_thread):
    assert _run(case, threads=2) == one_thread


@pytest.mark.parametrize("parts", [2, 3])
def test_the_packing_is_the_same_for_any_partition_of_the_tiles(case, one_thread, parts):
    """Engines each owning a range of tiles, exchanging fates in memory, pack as one engine does."""
    radius = case["radius"]
    sampler = sf.parse_radius(radius) if isinstance(radius, str) else sf.ConstantRadiusSampler(radius)
    limits = {"max_attempts": case.get("max_attempts"), "max_spheres": None, "target_packing_fraction": None}
    box = box_of(case["box"], case["periodic"])
    initial = initial_spheres(case["initial"], box) if "initial" in case else None
    split = tiles.pack_tiles(box, sampler, seed=11, limits=limits,
                             min_separation=case.get("min_separation", 0.0), wall_padding=case.get("wall_padding", 0.0),
                             threads=parts - 1, parts=parts, saturate=case.get("saturate", False), initial=initial)
    assert split.same_spheres(one_thread)
    wall_time = {"total_runtime_seconds": split.statistics["total_runtime_seconds"]}
    assert split.statistics == one_thread.statistics | wall_time


def test_sphere_limit_cuts_the_run_at_the_same_attempt_whatever_the_epochs():
    case = CASES["closed, polydisperse"]
    fewer = _run(case | {"max_attempts": None}, max_spheres=700)
    more = _run(case | {"max_attempts": None}, max_spheres=1500)
    assert fewer.count == 700 and fewer.stopped_by == "max_spheres"
    # The first 700 spheres in time are among the first 1500: the run ends at the 700th acceptance.
    assert {tuple(x) for x in fewer.positions} <= {tuple(x) for x in more.positions}


def test_target_fraction_ends_the_run_at_the_sphere_that_reaches_it():
    p = _run(CASES["periodic"] | {"max_attempts": None}, target_packing_fraction=0.2)
    assert p.stopped_by == "target_packing_fraction"
    assert 0.2 <= p.packing_fraction < 0.2 + 2 * float(sf.geometry.ball_volumes(0.5, 3)) / p.box.volume


def test_the_mean_count_at_a_fixed_rsa_time_is_plain_rsas():
    """Over fixed seeds, the mean number of spheres after 4000 attempts' worth of RSA time agrees with plain
    darts after 4000 attempts, within 4 standard errors of the difference."""
    box, radius, attempts, seeds = (8.0, 8.0, 8.0), 0.5, 4000, range(1, 41)
    darts = [sf.pack(box, radius=radius, periodic=True, seed=s, max_attempts=attempts, method="darts",
                     threads=1).count for s in seeds]
    tiled = [sf.pack(box, radius=radius, periodic=True, seed=s, max_attempts=attempts, method="tiles",
                     threads=1).count for s in seeds]
    error = np.sqrt(np.var(darts, ddof=1) / len(darts) + np.var(tiled, ddof=1) / len(tiled))
    assert abs(np.mean(darts) - np.mean(tiled)) < 4 * error


def test_the_mean_count_at_saturation_is_the_voxel_methods():
    """Over fixed seeds, the mean number of spheres of saturated tiled packings agrees with that of the
    single-process voxel method in the same box (plain RSA's law), within 4 standard errors of the difference."""
    box, radius, seeds = (6.5, 6.5, 6.5), 0.5, range(1, 41)
    voxels = [sf.pack(box, radius=radius, periodic=True, seed=s, saturate=True, threads=1).count for s in seeds]
    tiled = [sf.pack(box, radius=radius, periodic=True, seed=s, saturate=True, method="tiles", threads=1).count
             for s in seeds]
    error = np.sqrt(np.var(voxels, ddof=1) / len(voxels) + np.var(tiled, ddof=1) / len(tiled))
    assert abs(np.mean(voxels) - np.mean(tiled)) < 4 * error


def test_a_saturating_run_ends_early_at_a_limit_as_the_run_to_limits_would_not():
    """A sphere limit ends a saturating run at the acceptance that reached it, and its counts add up."""
    case = CASES["closed, polydisperse, saturated"]
    p = _run(case, max_spheres=300)
    whole = _run(case)
    assert p.stopped_by == "max_spheres" and p.count == 300 and whole.stopped_by == "saturated"
    stats = p.statistics
    assert stats["attempted_insertions"] == stats["accepted_insertions"] + stats["rejected_insertions"]
    assert stats["attempted_insertions"] < whole.statistics["attempted_insertions"]


@pytest.mark.parametrize("options, words", [
    (dict(max_consecutive_rejections=100), "rejections in a row"),
    (dict(record_attempts=True), "record_attempts"),
    (dict(radii=[0.5, 0.5]), "given radii"),
])
def test_what_tiles_do_not_do_is_refused_before_any_work(options, words):
    args = dict(radius=0.5, max_spheres=10) | options
    if "radii" in options:
        args.pop("radius")
    with pytest.raises(ValueError, match=words):
        sf.pack(10.0, method="tiles", **args)


@pytest.mark.parametrize("initial, words", [
    (([[1.0, 1.0, 1.0], [1.5, 1.0, 1.0]], [0.5, 0.5]), "initial spheres 0 and 1 overlap"),
    (([[0.2, 5.0, 5.0]], [0.5]), "initial sphere 0 .* crosses a wall of the box along x"),
    (([[5.0, 5.0, 5.0]], [0.0]), "initial sphere 0 has radius 0"),
    (([[5.0, 5.0]], [0.5]), "initial positions must have shape"),
])
def test_bad_initial_spheres_are_refused_before_any_work(initial, words):
    with pytest.raises(ValueError, match=words):
        sf.pack(10.0, radius=0.5, periodic="yz", method="tiles", max_spheres=10, initial=initial)


def test_initial_spheres_that_reach_a_limit_end_the_run_at_once():
    initial = ([[2.0, 2.0, 2.0], [6.0, 6.0, 6.0]], [1.0, 1.0])
    p = sf.pack(10.0, radius=0.5, periodic=True, method="tiles", max_spheres=2, initial=initial, seed=3)
    assert p.stopped_by == "max_spheres" and p.count == 2 and p.statistics["attempted_insertions"] == 0


@pytest.mark.parametrize("fault, words", [("missing", "part missing"), ("altered", "part altered")])
def test_a_missing_or_altered_part_is_refused_naming_the_file(tmp_path, fault, words):
    p = _run(CASES["periodic"], threads=1)
    sf.files.write_parts(p, tmp_path / "run")
    assert sf.load(tmp_path / "run").same_spheres(p)
    part = tmp_path / "run" / "part-00000.npz"
    if fault == "missing":
        part.unlink()
    else:
        data = bytearray(part.read_bytes())
        data[len(data) // 2] ^= 1
        part.write_bytes(bytes(data))
    with pytest.raises(sf.PackingFileError, match=f"part-00000.npz: {words}"):
        sf.load(tmp_path / "run")


def test_parts_read_back_with_the_history_of_any_run(tmp_path):
    # A plain run's history holds the space left (NaN where unknown); a long saturated run's attempts pass 2^64.
    p = sf.pack(12.0, radius=1.0, periodic=True, seed=2, max_spheres=40)
    assert np.isnan(p.history["available_space"]).any()
    attempts = [int(a) for a in p.history["attempts"]]
    wide = dataclasses.replace(p, history={**p.history, "attempts": np.array(attempts[:-1] + [2**64 + 7], object)})
    for packing, folder in ((p, "plain"), (wide, "wide")):
        back = sf.load(sf.files.write_parts(packing, tmp_path / folder))
        for name, values in packing.history.items():
            if name in ("attempts", "spheres"):
                assert [int(v) for v in back.history[name]] == [int(v) for v in values], name
            else:
                np.testing.assert_array_equal(back.history[name], values, err_msg=name)


def test_a_tiled_packing_reads_back_from_npz_with_its_checks(tmp_path):
    # Its sums run tile by tile, and its history keeps no space left: the checks on reading allow for both.
    p = _run(CASES["closed, polydisperse, saturated"], threads=1)
    back = sf.load(p.save(tmp_path / "tiled.npz"))
    assert back.same_spheres(p) and back.method == "tiles" and back.statistics == p.statistics
