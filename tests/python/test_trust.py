"""Hostile input, object lifetimes, and agreement with exact results of random sequential addition."""

import gc
import math
import resource
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import spherefill as sf

from conftest import check_invariants

# Every double an option or a box length could plausibly be handed, including the nasty ones.
nasty_floats = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 1e-300, 1e300, math.inf, -math.inf, math.nan, 0.5, 2.5, 1e-12]),
    st.floats(min_value=-1e3, max_value=1e3, allow_nan=False),
)
lengths = st.one_of(st.sampled_from([0.0, -1.0, math.nan, math.inf, 1e-9, 1e9, 1e300]),
                    st.floats(min_value=0.5, max_value=30.0))

ERRORS = (ValueError, TypeError, RuntimeError)
BOUNDED = 1500  # attempts per run: every case below ends quickly


@st.composite
def options(draw):
    o = sf.Options()
    o.random_seed = draw(st.integers(0, 2**64 - 1))
    o.maximum_attempts = draw(st.integers(0, BOUNDED))
    o.maximum_spheres = draw(st.sampled_from([0, 1, 5, 2**64 - 1]))
    o.maximum_consecutive_rejections = draw(st.sampled_from([0, 1, 50, 2**64 - 1]))
    o.target_packing_fraction = draw(nasty_floats)
    o.minimum_center_separation_addition = draw(nasty_floats)
    o.containment_padding = draw(nasty_floats)
    o.spatial_grid_cell_size = draw(nasty_floats)
    o.store_attempt_positions = draw(st.booleans())
    return o


def concrete_sampler(draw):
    low = draw(nasty_floats)
    high = draw(nasty_floats)
    kind = draw(st.sampled_from(["constant", "uniform", "normal", "lognormal", "discrete"]))
    if kind == "constant":
        return sf.ConstantRadiusSampler(low)
    if kind == "uniform":
        return sf.UniformRadiusSampler(low, high)
    if kind == "normal":
        return sf.NormalRadiusSampler(draw(nasty_floats), draw(nasty_floats), low, high)
    if kind == "lognormal":
        return sf.LogNormalRadiusSampler(draw(nasty_floats), draw(nasty_floats), low, high)
    size = draw(st.integers(0, 3))
    return sf.DiscreteRadiusSampler(draw(st.lists(nasty_floats, min_size=size, max_size=size)),
                                    draw(st.lists(nasty_floats, min_size=size, max_size=3)))


class Hostile(sf.RadiusSampler):
    """A Python sampler that misbehaves in a chosen way on some calls."""

    def __init__(self, behaviour, radius):
        super().__init__()
        self.behaviour, self.radius, self.calls, self.kept = behaviour, radius, 0, None

    def sample(self, engine):
        self.calls += 1
        if self.calls % 3:
            return self.radius * engine.uniform(0.5, 1.0)
        if self.behaviour == "raise":
            raise ArithmeticError("hostile sampler")
        if self.behaviour == "keep engine":
            if self.kept is not None:
                self.kept.uniform(0, 1)  # raises: the old engine is gone
            self.kept = engine
            return self.radius
        return {"nan": math.nan, "string": "0.5", "none": None, "huge": 1e308, "negative": -self.radius}[
            self.behaviour]

    def max_radius(self):
        return self.radius


@st.composite
def samplers(draw):
    if draw(st.booleans()):
        return concrete_sampler(draw)
    behaviour = draw(st.sampled_from(["raise", "keep engine", "nan", "string", "none", "huge", "negative"]))
    return Hostile(behaviour, draw(st.floats(min_value=0.0, max_value=3.0)))


def _error_is_clear(error):
    assert str(error), f"{type(error).__name__} without a message"


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_hostile_input_gives_a_clear_error_or_a_valid_packing(data):
    box = (data.draw(lengths), data.draw(lengths), data.draw(lengths), data.draw(st.booleans()))
    try:
        sampler = data.draw(samplers())
    except ValueError as error:  # a concrete sampler refused its parameters
        _error_is_clear(error)
        return
    o = data.draw(options())
    sim = sf.Simulator(sf.Domain(*box), sampler, o)
    failed = 0
    for _ in range(2):
        try:
            sim._cpp_run()
        except (*ERRORS, ArithmeticError) as error:
            _error_is_clear(error)
            failed += 1
    separation = o.minimum_center_separation_addition
    padding = o.containment_padding
    check_invariants(sim, separation if math.isfinite(separation) else 0.0,
                     padding if math.isfinite(padding) else 0.0, failed_attempts=failed)
    assert sim._cpp_statistics.attempted_insertions <= 2 * BOUNDED


@settings(max_examples=60, deadline=None)
@given(kwargs=st.fixed_dictionaries({}, optional={
    "periodic": st.booleans(),
    "seed": st.one_of(st.none(), st.integers(-5, 2**64 + 5), st.floats()),
    "max_spheres": st.one_of(st.none(), st.integers(-3, 50), st.floats()),
    "max_consecutive_rejections": st.one_of(st.none(), st.integers(-3, 500)),
    "target_packing_fraction": st.one_of(st.none(), nasty_floats),
    "min_separation": nasty_floats,
    "wall_padding": nasty_floats,
    "cell_size": st.one_of(st.none(), nasty_floats),
}), box=st.one_of(lengths, st.tuples(lengths, lengths, lengths), st.just("10")),
   radius=st.one_of(nasty_floats, st.sampled_from(["uniform:0.2:0.6", "normal:0.5:0.1:0.2:0.8", "x", "1:2"])))
def test_pack_refuses_or_packs(kwargs, box, radius):
    try:
        p = sf.pack(box, radius=radius, max_attempts=800, **kwargs)
    except (ValueError, TypeError) as error:
        _error_is_clear(error)
        return
    check_invariants(p, kwargs.get("min_separation", 0.0), kwargs.get("wall_padding", 0.0))


def _resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize() // 1024


def _churn(repetitions, make):
    for _ in range(repetitions):
        make()
    gc.collect()


def _lifetime_round(order, collect=True):
    class Sampler(sf.RadiusSampler):
        def __init__(self):
            super().__init__()

        def sample(self, engine):
            return engine.uniform(0.3, 0.6)

        def max_radius(self):
            return 0.6

    objects = {}
    objects["sampler"] = Sampler()
    o = sf.Options()
    o.maximum_attempts = 200
    objects["simulator"] = sf.Simulator(sf.Domain(6, 6, 6, True), objects["sampler"], o)
    objects["result"] = objects["simulator"]._cpp_run()
    objects["configuration"] = objects["simulator"].sphere_configuration
    objects["statistics"] = objects["simulator"]._cpp_statistics
    objects["domain"] = objects["simulator"].domain
    objects["positions"] = objects["configuration"].positions_numpy()
    count = objects["configuration"].count
    for name in order:
        del objects[name]
        if collect:
            gc.collect()
        # Whatever is left still works.
        if "configuration" in objects:
            assert objects["configuration"].count == count
        if "statistics" in objects:
            assert objects["statistics"].sphere_count == count
        if "domain" in objects:
            assert objects["domain"].volume == 216.0
        if "result" in objects:
            assert objects["result"].count == count
        if "positions" in objects:
            assert len(objects["positions"]) == count


ORDERS = [
    ["simulator", "sampler", "configuration", "statistics", "domain", "result", "positions"],
    ["positions", "result", "domain", "statistics", "configuration", "sampler", "simulator"],
    ["sampler", "configuration", "simulator", "positions", "domain", "result", "statistics"],
    ["statistics", "simulator", "result", "sampler", "positions", "configuration", "domain"],
]


@pytest.mark.parametrize("order", ORDERS)
def test_objects_die_in_any_order(order):
    _lifetime_round(order)


class Referring(sf.RadiusSampler):
    """A Python sampler that refers to the simulator holding it: a reference cycle through C++."""

    def __init__(self):
        super().__init__()
        self.simulator = None
        self.payload = np.zeros(20_000)  # makes a leak visible

    def sample(self, engine):
        return 0.5

    def max_radius(self):
        return 0.5


def test_repetition_does_not_grow_memory():
    def cycle():
        sampler = Referring()
        o = sf.Options()
        o.maximum_attempts = 20
        sampler.simulator = sf.Simulator(sf.Domain(5, 5, 5, True), sampler, o)
        sampler.simulator._cpp_run()

    def failing_calls():
        sim = sf.Simulator(sf.Domain(5, 0, 5, True), sf.ConstantRadiusSampler(0.5), sf.Options())
        for call in (sim._cpp_run, sim._cpp_attempt_single_insertion):
            with pytest.raises(ValueError):
                call()
        sim._cpp_reset()
        sim.sphere_configuration.positions_numpy()

    for make in (cycle, failing_calls, lambda: _lifetime_round(ORDERS[0], collect=False)):
        # The allocator settles within the first rounds; a leak keeps growing round after round (a leaked
        # cycle payload of 160 kB would add 64 MB per round).
        growth = []
        for _ in range(5):
            before = _resident_kib()
            _churn(400, make)
            growth.append(_resident_kib() - before)
        assert growth[-1] + growth[-2] < 16_000, f"resident memory grew by {growth} KiB per round"


def _acceptance_of_second_attempt(box, radius, trials, seed):
    o = sf.Options()
    o.random_seed = seed
    sim = sf.Simulator(box, sf.ConstantRadiusSampler(radius), o)
    accepted = 0
    for _ in range(trials):
        sim._cpp_reset()
        sim._cpp_attempt_single_insertion()
        accepted += sim._cpp_attempt_single_insertion()
    return accepted / trials


@pytest.mark.parametrize("box, expected", [
    # 1 - (4π/3)(2R)^3 / V
    (sf.Domain(10, 10, 10, True), 1 - (4 * math.pi / 3) * 8 / 1000),
    # Centres uniform in a cube of side a = L - 2R; overlap volume of a ball of radius σ = 2R with the cube.
    (sf.Domain(6, 6, 6, False), None),
])
def test_second_attempt_acceptance_matches_exact_result(box, expected):
    if expected is None:
        a, s = 4.0, 2.0
        expected = 1 - ((4 * math.pi / 3) * s**3 * a**3 - (3 * math.pi / 2) * s**4 * a**2
                        + (8 / 5) * s**5 * a - s**6 / 6) / a**6
        assert expected == pytest.approx(0.723530, abs=1e-6)
    else:
        assert expected == pytest.approx(0.966490, abs=1e-6)
    trials = 40_000
    observed = _acceptance_of_second_attempt(box, 1.0, trials, seed=4242)
    standard_error = math.sqrt(expected * (1 - expected) / trials)
    assert abs(observed - expected) < 4 * standard_error


def test_low_density_kinetics():
    # φ(t) = t - 4t² + (49/3)t³ + O(t⁴) with t = attempts × (4π/3)R³ / V, averaged over seeds.
    def series(t):
        return t - 4 * t**2 + (49 / 3) * t**3

    # The full kinetics give 0.018520 at t = 0.02; the truncated series lies 1.1e-5 above (the t^4 term).
    assert series(0.02) == pytest.approx(0.018520, abs=2e-5)
    edge, attempts, seeds = 40.0, 306, 1000
    t = attempts * (4 * math.pi / 3) / edge**3
    fractions = []
    for seed in range(1, seeds + 1):
        o = sf.Options()
        o.random_seed = seed
        o.maximum_attempts = attempts
        sim = sf.Simulator(sf.Domain(edge, edge, edge, True), sf.ConstantRadiusSampler(1.0), o)
        sim._cpp_run()
        fractions.append(sim._cpp_statistics.packing_fraction_simulator)
    fractions = np.array(fractions)
    standard_error = fractions.std(ddof=1) / math.sqrt(seeds)
    # Several standard errors, plus room for the O(t^4) term (about 1e-5 here).
    assert abs(fractions.mean() - series(t)) < 4 * standard_error + 2e-5


@pytest.fixture(scope="module")
def small_packing():
    return sf.pack(8, radius=1.0, periodic=True, seed=1, max_attempts=500)


# Each would run until the machine's memory is gone, or overflow on the way: refused before anything is allocated,
# with the size in the message.
TOO_LARGE = {
    "tiny radius, rejection limit": lambda p: sf.pack(100, radius=0.001, periodic=True,
                                                      max_consecutive_rejections=200_000),
    "tiny radius, saturated": lambda p: sf.pack(100, radius=0.001, periodic=True, saturate=True),
    "tiny radius, target": lambda p: sf.pack(100, radius=0.001, target_packing_fraction=0.2),
    "radii for a fraction": lambda p: sf.radii_for_fraction(0.001, 100, 0.3),
    "radii by count": lambda p: sf.radii_for_fraction(1.0, 10, 0.3, count=10**12),
    "pair correlation bins": lambda p: p.pair_correlation(3.0, bins=10**12),
    "density profile bins": lambda p: p.density_profile(bins=10**12),
    "kinetics points": lambda p: p.kinetics(points=10**12),
    "voxel size": lambda p: p.voxelize(voxel_size=1e-9),
    "voxel count": lambda p: p.voxelize(10**6),
}


@pytest.mark.parametrize("request_", TOO_LARGE.values(), ids=TOO_LARGE.keys())
def test_sizes_beyond_the_machine_are_refused_before_any_work(request_, small_packing):
    with pytest.raises(ValueError, match=r"needs about [\d.e+]+ [kMGTPE]?B of memory, more than the .* available"):
        request_(small_packing)


def test_bounded_requests_with_tiny_spheres_still_run():
    p = sf.pack(100, radius=0.001, periodic=True, max_spheres=500)
    assert p.count == 500
    # A radius whose volume underflows or overflows is counted, not divided by.
    with pytest.warns(RuntimeWarning, match="short of the target"):
        assert sf.pack(1.0, radius=1e-300, max_attempts=10, target_packing_fraction=0.5).count == 10
    with pytest.raises(ValueError, match="invalid radius"):
        sf.pack(10, radius="uniform:0.3:1e300", periodic=True, max_attempts=100, seed=1)


def test_the_image_kernel_refuses_shapes_that_overflow():
    with pytest.raises(ValueError, match="more voxels than can be counted"):
        sf._types.voxel_counts(np.zeros((0, 3)), np.zeros(0), [1.0] * 3, [True] * 3, [2**40] * 3, 1)


@pytest.mark.parametrize("call, text", [
    (lambda: sf.pack(12, radii=[]), "radii is empty"),
    (lambda: sf.analysis.pair_correlation(None, 3.0), "pair_correlation needs a Packing .* got NoneType"),
    (lambda: sf.analysis.contacts(None, 0.1), "contacts needs a Packing"),
    (lambda: sf.voxels.voxelize(None, 10), "voxelize needs a Packing"),
])
def test_missing_inputs_have_their_own_errors(call, text):
    with pytest.raises((TypeError, ValueError), match=text):
        call()
