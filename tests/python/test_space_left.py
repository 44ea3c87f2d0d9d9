"""The space left for a new sphere (the available-space function of RSA), as the runs record it, against exact
results: Rényi's parking problem in one dimension, the low-density series in two and three, the exact free
length of a one-dimensional packing, and the live voxels' upper bound."""

import math

import numpy as np
import pytest
from scipy.special import exp1

import spherefill as sf
from spherefill import _types
from spherefill.run import progress

# Rényi's parking problem, unit cars (rods of diameter 1) at RSA time t = attempts × 1 / L. A car placed while
# the fraction of the line open to a new car's centre is Φ adds 1/L: dφ/dt = Φ(t). The gaps between cars
# evolve independently, and a gap of length h > 1 present at time t was present from the start (density of
# cuts e^{-(h-1)t} per unit), so that Φ(t) = exp(-2 ∫0^t (1 - e^{-v}) / v dv) = exp(-2 Ein(t)), with
# Ein(t) = γ + ln t + E1(t); its integral is the kinetics φ(t) = ∫0^t Φ(u) du, which tends to Rényi's constant.


def renyi_space(t):
    t = np.asarray(t, dtype=np.float64)
    ein = np.where(t > 0, np.euler_gamma + np.log(np.maximum(t, 1e-300)) + exp1(np.maximum(t, 1e-300)), 0.0)
    return np.exp(-2.0 * ein)


def renyi_fraction(t, steps=20_000):
    u = np.linspace(0.0, t, steps + 1)
    values = renyi_space(u)
    return float(np.sum(0.5 * (values[1:] + values[:-1])) * (u[1] - u[0]))


def free_length(centres, length):
    """The exact fraction of a periodic line of unit rods open to one more rod's centre."""
    if len(centres) == 0:
        return 1.0
    x = np.sort(centres)
    gaps = np.diff(np.append(x, x[0] + length))
    return float(np.sum(np.maximum(gaps - 2.0, 0.0)) / length)


@pytest.fixture(scope="module")
def line():
    return sf.pack(6000, radius=0.5, periodic=True, dimensions=1, seed=5)


def test_renyi_kinetics(line):
    assert line.stopped_by == "saturated"
    assert abs(line.packing_fraction - 0.7475979202534) < 0.01
    t, fraction = line.kinetics(points=60)
    for at in (0.5, 1.0, 2.0, 5.0):
        k = np.searchsorted(t, at)
        assert abs(fraction[k] - renyi_fraction(t[k])) < 0.01


def test_the_darts_estimate_against_the_exact_space_left_and_renyi():
    # A line of 20000 unit rods run in short steps; after each, the darts' count of the step against the exact
    # free length of the packing before and after it (measured from its own rods) and against Rényi's Φ(t).
    length = 20_000.0
    options = sf.Options()
    options.random_seed = 3
    options.maximum_attempts = options.maximum_consecutive_rejections = 0
    sim = _types.AnySimulator(_types.Box([length], True), sf.ConstantRadiusSampler(0.5), options)
    last = _types.available_space(sim)
    exact = 1.0
    attempts = 0
    checked = {"plain": 0, "darts": 0}
    while not _types.available_space(sim)["saturated"]:
        built = _types.available_space(sim)["built"]
        _types.run_voxel_attempts(sim, 2**64 - 1, 3000 if not built else 1000)
        state = _types.available_space(sim)
        now = _types.attempt_counts(sim)["attempted_insertions"]
        exact_after = free_length(sim.sphere_configuration.positions_numpy()[:, 0], length)
        assert state["measure"] >= exact_after           # every open place lies in a live voxel
        tested, found = state["tested"] - last["tested"], state["found"] - last["found"]
        accepted = sim.sphere_configuration.count - round(last.get("count", 0))
        if tested and accepted >= 30:
            estimate = found / tested
            error = 4.0 * estimate / math.sqrt(accepted)
            assert exact_after - error <= estimate <= exact + error
            low, high = renyi_space(now / length), renyi_space(attempts / length)
            assert low - error - 0.01 <= estimate <= high + error + 0.01
            checked["darts" if built else "plain"] += 1
        last = state | {"count": sim.sphere_configuration.count}
        exact, attempts = exact_after, now
    assert checked["plain"] >= 3 and checked["darts"] >= 5, checked
    assert _types.available_space(sim)["measure"] == 0.0


def test_the_history_sandwiches_the_exact_space_left(line):
    attempts = np.asarray(line.history["attempts"], dtype=np.float64)
    estimates = np.asarray(line.history["available_space"])
    bounds = np.asarray(line.history["available_bound"])
    times = np.asarray(line.accepted_at, dtype=np.float64)
    x = line.positions[:, 0]
    for j in range(1, len(attempts)):
        exact_start = free_length(x[times <= attempts[j - 1]], 6000)
        exact_end = free_length(x[times <= attempts[j]], 6000)
        assert bounds[j] >= exact_end
        accepted = np.count_nonzero((times > attempts[j - 1]) & (times <= attempts[j]))
        if accepted >= 30:
            error = 4.0 * estimates[j] / math.sqrt(accepted)
            assert exact_end - error <= estimates[j] <= exact_start + error, j
    assert bounds[-1] == 0.0


# The available space at low density: Φ = 1 - 2^d φ + c φ² + O(φ³). RSA and equilibrium agree through the
# second order (Widom, J. Chem. Phys. 44, 3888 (1966)); from the virial coefficients c = 2 B2² - 3/2 B3 in units
# of φ: 1/2 for rods, 6√3/π for disks (Schaaf and Talbot, J. Chem. Phys. 91, 4401 (1989)), 17 for spheres.
SERIES = {1: (2.0, 0.5, 1.0), 2: (4.0, 6.0 * math.sqrt(3.0) / math.pi, 2.0), 3: (8.0, 17.0, 60.0)}


@pytest.mark.parametrize("d, box, top", [(1, 100_000.0, 0.2), (2, 500.0, 0.15), (3, 80.0, 0.06)])
def test_low_density_series(d, box, top):
    linear, quadratic, third = SERIES[d]
    options = sf.Options()
    options.random_seed = 7
    options.maximum_attempts = options.maximum_consecutive_rejections = 0
    sim = _types.AnySimulator(_types.Box([box] * d, True), sf.ConstantRadiusSampler(0.5 if d == 1 else 1.0),
                              options)
    last, before, checked = _types.available_space(sim), 0.0, 0
    while before < top:
        count = sim.sphere_configuration.count
        _types.run_voxel_attempts(sim, 2**64 - 1, 2000)
        state = _types.available_space(sim)
        after = sim._cpp_statistics.packing_fraction_simulator
        estimate = (state["found"] - last["found"]) / (state["tested"] - last["tested"])
        sigma = estimate / math.sqrt(sim.sphere_configuration.count - count)
        phi = 0.5 * (before + after)
        series = 1.0 - linear * phi + quadratic * phi ** 2
        assert abs(estimate - series) <= 4.0 * sigma + third * phi ** 3, (phi, estimate, series)
        last, before, checked = state, after, checked + 1
    assert checked >= 4


@pytest.mark.parametrize("box, radius, periodic", [
    ((30.0, 30.0), 1.0, True),
    (9.0, 1.0, True),
    ((10.0, 8.0, 9.0), "uniform:0.6:1.0", False),
])
def test_the_estimate_stays_below_the_live_voxels(box, radius, periodic):
    p = sf.pack(box, radius=radius, periodic=periodic, seed=3)
    assert p.stopped_by == "saturated"
    _, _, available, error, bound = p.available_space()
    assert np.all(np.diff(p.history["available_bound"]) <= 0)     # the live measure only shrinks
    assert np.all(available <= bound + 4.0 * np.nan_to_num(error, nan=0.0) + 1e-12)
    assert p.history["available_bound"][-1] == 0.0
    summary = p.summary()
    assert summary["available_bound"] == 0.0 and 0.0 <= summary["available_space"] <= 1.0


def test_the_history_keeps_the_space_left_in_files(tmp_path, line):
    path = line.save(tmp_path / "line.npz")
    back = sf.load(path)
    for name in ("available_space", "available_bound"):
        np.testing.assert_array_equal(back.history[name], line.history[name])
    # A file written before the space left was kept reads back with NaN in its place.
    import zipfile
    old = tmp_path / "old.npz"
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(old, "w") as target:
        for item in source.infolist():
            if not item.filename.startswith(("history_available",)):
                target.writestr(item, source.read(item.filename))
    earlier = sf.load(old)
    assert earlier == line and np.all(np.isnan(earlier.history["available_space"]))
    assert len(earlier.history["available_bound"]) == len(earlier.history["attempts"])


def test_a_resumed_run_keeps_its_space_left(tmp_path):
    path = tmp_path / "run.npz"
    whole = sf.pack(8, radius=1.0, periodic=True, seed=9)
    sf.pack(8, radius=1.0, periodic=True, seed=9, max_spheres=60, method="voxels", checkpoint=path,
            max_consecutive_rejections=None)
    resumed = sf.resume(path, max_spheres=None)
    assert resumed == whole
    assert len(resumed.history["available_space"]) == len(resumed.history["attempts"])
    assert resumed.history["available_bound"][-1] == 0.0


def test_progress_counts_are_whole_numbers():
    class Space:
        voxels = True
        estimate = 3.2e-4
        measures = [(0.0, 1.0), (1.0, 0.01), (2.0, 0.005)]

        @staticmethod
        def seconds_to_saturation():
            return 125.0

    text = progress.run_text(2**70 + 3, 100_000, 0.38412, Space())
    assert f"{2**70 + 3} attempts" in text and "100000 spheres" in text
    assert "space left 0.00032 (at most 0.005)" in text and "saturated in about 2 min" in text
    assert "e+" not in text and "E " not in text
    assert progress.ensemble_text([0.3, 0.4, 0.5]) == "packing fraction 0.40000 ± 0.05774"


def _approach(radius_min=0.5, radius_max=0.5):
    """The space left of a run whose equal spheres come at 1000 a second, each adding 1e-5 to the packing
    fraction, which nears 0.38 as 0.4 Φ^(1/4) (the law of RSA in three dimensions): the run saturates at
    38000 spheres, 38 s in. Records every 2 s from 10 s, the live measure ten times Φ."""
    from types import SimpleNamespace

    from spherefill.run.space import SpaceLeft

    space = SpaceLeft.__new__(SpaceLeft)
    space.voxels, space.given, space.dimensions = True, False, 3
    space.measures, space.filling = [(0.0, 1.0)], []
    for now in range(10, 32, 2):
        spheres = 1000 * now
        fraction = 1e-5 * spheres
        left = ((0.38 - fraction) / 0.4) ** 4
        space.measures.append((float(now), 10 * left))
        space.filling.append((float(now), left, spheres, fraction))
    space.sim = SimpleNamespace(_cpp_statistics=SimpleNamespace(
        radius_min=radius_min, radius_max=radius_max, sphere_count=spheres, packing_fraction_simulator=fraction))
    return space


def test_the_time_to_saturation_of_equal_spheres_follows_the_spheres_still_to_come():
    # At 30 s, 8000 spheres are still to come at 1000 a second.
    assert _approach().seconds_to_saturation() == pytest.approx(8.0, rel=1e-9)
    # Unequal radii keep the plain estimate from the decay of the measure.
    assert _approach(0.4, 0.6).seconds_to_saturation() != pytest.approx(8.0, rel=0.1)


def test_a_saturating_run_shows_its_progress(capsys):
    sf.pack(12, radius=1.0, periodic=True, seed=2, progress=True)
    shown = capsys.readouterr().err
    assert "spheres" in shown and "space left" in shown and "attempts" in shown
