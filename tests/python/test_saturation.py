"""Available-space sampling: saturated packings, the same random process as plain RSA, reproducible."""

import subprocess
import sys

import numpy as np
import pytest

import spherefill as sf
from spherefill import _types
from conftest import check_invariants, free_probes, make_simulator

NO_LIMIT = 2**64 - 1


@pytest.mark.parametrize("box, radius, periodic, options", [
    (7, 1.0, True, {}),
    ((9, 6, 7), 0.8, False, dict(wall_padding=0.2, min_separation=0.1)),
    (7, "uniform:0.6:1.0", True, {}),
    (7, "discrete:0.5=1,0.9=1", False, {}),
    (7, "uniform:0.6:1.0", False, dict(wall_padding=0.1)),
    ((8, 7, 5), 0.9, (True, True, False), dict(wall_padding=0.1)),
])
def test_a_saturated_packing_has_no_room_left(box, radius, periodic, options):
    p = sf.pack(box, radius=radius, periodic=periodic, seed=11, saturate=True, **options)
    assert p.stopped_by == "saturated"
    check_invariants(p, options.get("min_separation", 0.0), options.get("wall_padding", 0.0))
    smallest = sf.parse_radius(radius).min_radius() if isinstance(radius, str) else radius
    free, probes = free_probes(p, smallest, options.get("min_separation", 0.0), options.get("wall_padding", 0.0))
    assert probes >= 1_000_000
    assert len(free) == 0, f"a sphere still fits at {free[0]}"


def test_the_probe_finds_room_that_is_left():
    # The probe itself must see a gap: the same box stopped well before saturation.
    p = sf.pack(7, radius=1.0, periodic=True, seed=11, method="voxels", target_packing_fraction=0.3)
    free, _ = free_probes(p, 1.0, random_points=10_000)
    assert len(free) > 0


def _chi_square_two_samples(a, b):
    """Chi-square statistic and degrees of freedom for two samples of small integers (bins pooled below 5)."""
    values = np.arange(min(a.min(), b.min()), max(a.max(), b.max()) + 1)
    counts = np.array([[np.sum(a == v) for v in values], [np.sum(b == v) for v in values]])
    pooled = []
    current = np.zeros(2)
    for column in counts.T:
        current = current + column
        if current.sum() >= 10:
            pooled.append(current)
            current = np.zeros(2)
    if pooled:
        pooled[-1] = pooled[-1] + current
    table = np.array(pooled)
    expected = table.sum(axis=1, keepdims=True) * table.sum(axis=0, keepdims=True) / table.sum()
    return float(((table - expected) ** 2 / expected).sum()), len(table) - 1


def _plain_to_saturation(seed, edge, attempts):
    """Plain RSA until the voxels prove it saturated (which changes nothing in the run) or `attempts` are made."""
    sim = make_simulator((edge, edge, edge, True), seed=seed, maximum_consecutive_rejections=0)
    chunk = 5_000
    while not _types.certainly_saturated(sim) and sim._cpp_statistics.attempted_insertions < attempts:
        _types.run_attempts(sim, min(chunk, attempts - sim._cpp_statistics.attempted_insertions))
        chunk *= 2
    return sim


def test_final_count_at_saturation_has_the_law_of_plain_rsa():
    # 150 plain runs driven to saturation against 150 voxel runs: the counts of spheres agree (chi-square
    # below its 0.999 quantile). The last gaps of a few plain runs would take billions of attempts, so both
    # stop at 2 x 10^6 attempts if not saturated before: the two processes agree in law at every time.
    edge, seeds, attempts = 4.6, 150, 2_000_000
    plain, saturated = [], 0
    for seed in range(1, seeds + 1):
        sim = _plain_to_saturation(seed, edge, attempts)
        plain.append(sim.sphere_configuration.count)
        saturated += sim._cpp_statistics.attempted_insertions < attempts
    assert saturated > 0.8 * seeds
    voxels = []
    for seed in range(10_001, 10_001 + seeds):
        sim = make_simulator((edge, edge, edge, True), seed=seed, maximum_consecutive_rejections=0)
        _types.run_voxel_attempts(sim, attempts)
        voxels.append(sim.sphere_configuration.count)
    plain, voxels = np.array(plain), np.array(voxels)
    statistic, dof = _chi_square_two_samples(plain, voxels)
    assert dof >= 2
    assert statistic < {2: 13.8, 3: 16.3, 4: 18.5, 5: 20.5, 6: 22.5}[dof]
    assert abs(plain.mean() - voxels.mean()) < 0.3


@pytest.mark.parametrize("periodic", [True, False])
def test_polydisperse_radii_and_attempts_at_a_target_have_the_law_of_plain_rsa(periodic):
    # Radii placed and attempts spent up to packing fraction 0.3, plain against voxels, 120 seeds each: the
    # mean radius and the mean attempt count agree within 4 standard errors.
    def runs(method, seeds):
        radii, attempts = [], []
        for seed in seeds:
            p = sf.pack(6, radius="discrete:0.5=2,0.8=1", periodic=periodic, seed=seed, method=method,
                        target_packing_fraction=0.3, max_consecutive_rejections=None)
            radii.append(p.radii)
            attempts.append(p.statistics["attempted_insertions"])
        return np.concatenate(radii), np.array(attempts, dtype=float)

    plain_radii, plain_attempts = runs("darts", range(1, 121))
    voxel_radii, voxel_attempts = runs("voxels", range(501, 621))
    big_plain, big_voxel = np.mean(plain_radii == 0.8), np.mean(voxel_radii == 0.8)
    pooled = np.mean(np.concatenate([plain_radii, voxel_radii]) == 0.8)
    error = np.sqrt(pooled * (1 - pooled) * (1 / len(plain_radii) + 1 / len(voxel_radii)))
    assert abs(big_plain - big_voxel) < 4 * error
    error = np.sqrt(plain_attempts.var() / len(plain_attempts) + voxel_attempts.var() / len(voxel_attempts))
    assert abs(plain_attempts.mean() - voxel_attempts.mean()) < 4 * error


def test_darts_that_draw_their_radius_class_by_weight_keep_the_law_of_plain_rsa():
    # Late in the run nearly all room left is for small spheres: the voxel darts draw their radius class in
    # proportion to its probability times its room, and then a radius of that class. At the same RSA time (4 x
    # 10^5 attempts, far past the voxels' start) plain darts and voxel darts, 40 seeds each, place as many
    # spheres with the same mean radius and share of small ones, within 4 standard errors.
    def runs(method, seeds):
        figures = []
        for seed in seeds:
            sim = make_simulator((5, 5, 5, True), sampler=sf.UniformRadiusSampler(0.5, 1.0), seed=seed,
                                 maximum_consecutive_rejections=0)
            (_types.run_attempts if method == "darts" else _types.run_voxel_attempts)(sim, 400_000)
            radii = sim.sphere_configuration.radii_numpy()
            figures.append((len(radii), radii.mean(), np.mean(radii < 0.6)))
            assert method == "darts" or _types.available_space(sim)["radius_classes"] > 4
        return np.array(figures)

    plain, voxels = runs("darts", range(1, 41)), runs("voxels", range(1001, 1041))
    error = np.sqrt(plain.var(axis=0, ddof=1) / len(plain) + voxels.var(axis=0, ddof=1) / len(voxels))
    assert np.all(np.abs(plain.mean(axis=0) - voxels.mean(axis=0)) < 4 * error)


def _voxel_run(chunks, work=None, seed=5, box=(8, 8, 8, True), sampler=None):
    sim = make_simulator(box, sampler=sampler, seed=seed, maximum_consecutive_rejections=0)
    states = []
    while not _types.available_space(sim)["saturated"]:
        if work is None:
            _types.run_voxel_attempts(sim, chunks)
        else:
            _types.run_voxel_attempts(sim, NO_LIMIT, work)
        stats = sim._cpp_statistics
        assert stats.attempted_insertions == stats.accepted_insertions + stats.rejected_insertions
        states.append(stats.attempted_insertions)
    return sim, states


@pytest.mark.parametrize("box, sampler", [
    ((8, 8, 8, True), None),
    ((9, 7, 8, False), sf.UniformRadiusSampler(0.6, 1.0)),
])
def test_voxel_runs_do_not_depend_on_chunking(box, sampler):
    whole, _ = _voxel_run(NO_LIMIT, box=box, sampler=sampler)
    by_work, _ = _voxel_run(None, work=977, box=box, sampler=sampler)
    check_invariants(whole)
    for other in (by_work,):
        assert np.array_equal(other.sphere_configuration.positions_numpy(), whole.sphere_configuration.positions_numpy())
        assert other._cpp_statistics.attempted_insertions == whole._cpp_statistics.attempted_insertions
    # Small attempt budgets end inside the geometric skips: those are carried, not redrawn.
    sim = make_simulator(box, sampler=sampler, seed=5, maximum_consecutive_rejections=0)
    budget = 1
    for _ in range(400):
        _types.run_voxel_attempts(sim, budget)
        budget = budget * 3 + 1
        if _types.available_space(sim)["saturated"]:
            break
    _types.run_voxel_attempts(sim, NO_LIMIT)
    assert np.array_equal(sim.sphere_configuration.positions_numpy(), whole.sphere_configuration.positions_numpy())
    assert sim._cpp_statistics.attempted_insertions == whole._cpp_statistics.attempted_insertions


def test_limits_stop_a_voxel_run_first():
    p = sf.pack(10, radius=1.0, periodic=True, seed=3, saturate=True, max_spheres=40)
    assert p.stopped_by == "max_spheres" and p.count == 40
    p = sf.pack(10, radius=1.0, periodic=True, seed=3, saturate=True, max_attempts=123_456)
    assert p.stopped_by == "max_attempts" and p.statistics["attempted_insertions"] == 123_456
    p = sf.pack(10, radius=1.0, periodic=True, seed=3, method="voxels", max_consecutive_rejections=5000)
    assert p.stopped_by == "max_consecutive_rejections" and p.statistics["consecutive_rejections"] == 5000
    check_invariants(p)
    same = sf.pack(10, radius=1.0, periodic=True, seed=3, saturate=True)
    assert same.stopped_by == "saturated" and same.count > p.count
    assert np.array_equal(same.positions, sf.pack(10, radius=1.0, periodic=True, seed=3, saturate=True).positions)


def test_plain_darts_stay_the_default():
    p = sf.pack(6, radius=0.7, periodic=True, seed=4, max_attempts=5000)
    sim = make_simulator((6, 6, 6, True), sf.ConstantRadiusSampler(0.7), seed=4, maximum_attempts=5000)
    sim._cpp_run()
    assert np.array_equal(p.positions, sim.sphere_configuration.positions_numpy())


class _Bounded(sf.RadiusSampler):
    def __init__(self, smallest=None):
        super().__init__()
        self.smallest = smallest

    def sample(self, engine):
        return 0.5 if engine.uniform(0, 1) < 0.5 else 0.7

    def max_radius(self):
        return 0.7


class _WithMinimum(_Bounded):
    def min_radius(self):
        return self.smallest


@pytest.mark.parametrize("sampler, smallest", [
    (sf.ConstantRadiusSampler(0.7), 0.7),
    (sf.UniformRadiusSampler(0.2, 0.9), 0.2),
    (sf.NormalRadiusSampler(1.0, 0.0, 0.5, 2.0), 1.0),
    (sf.NormalRadiusSampler(1.0, 0.3, 0.5, 2.0), 0.5),
    (sf.LogNormalRadiusSampler(1.0, 0.5, 0.0, 2.0), 0.0),
    (sf.DiscreteRadiusSampler([0.9, 0.3, 0.6], [1.0, 0.0, 2.0]), 0.6),
    (_Bounded(), 0.0),
    (_WithMinimum(0.5), 0.5),
])
def test_samplers_state_their_smallest_radius(sampler, smallest):
    assert sampler.min_radius() == smallest


def test_python_sampler_saturates_with_its_min_radius():
    p = sf.pack(6, radius=_WithMinimum(0.5), periodic=True, seed=2, saturate=True)
    assert p.stopped_by == "saturated"
    free, _ = free_probes(p, 0.5, random_points=200_000)
    assert len(free) == 0


@pytest.mark.parametrize("sampler, text", [
    (_Bounded(), "positive smallest radius"),
    (sf.UniformRadiusSampler(0.0, 1.0), "positive smallest radius"),
    (_WithMinimum("no"), "positive smallest radius"),
    (_WithMinimum(0), "positive smallest radius"),
])
def test_saturation_without_a_smallest_radius_is_refused(sampler, text):
    with pytest.raises((ValueError, TypeError), match=text):
        sf.pack(6, radius=sampler, periodic=True, seed=1, saturate=True)


def test_a_sampler_below_its_min_radius_is_an_error_not_a_wrong_packing():
    sim = make_simulator((6, 6, 6, True), _WithMinimum(0.6), seed=1, maximum_consecutive_rejections=0)
    with pytest.raises(ValueError, match="below its min_radius"):
        _types.run_voxel_attempts(sim, NO_LIMIT)
    check_invariants(sim, failed_attempts=1)


def test_bad_method_is_refused():
    with pytest.raises(ValueError, match="method must be one of"):
        sf.pack(6, radius=1.0, seed=1, method="grid")


def test_command_line_saturates_by_default(tmp_path):
    run = subprocess.run([sys.executable, "-m", "spherefill", "--box", "8", "--periodic", "--seed", "3",
                          "-o", "a.npz"], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "stopped by: saturated" in run.stdout
    assert np.array_equal(sf.load(tmp_path / "a.npz").positions,
                          sf.pack(8, radius=1.0, periodic=True, seed=3, saturate=True).positions)
    run = subprocess.run([sys.executable, "-m", "spherefill", "--box", "8", "--saturate", "--method", "darts"],
                         cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 2 and "argument --saturate: needs --method voxels" in run.stderr
