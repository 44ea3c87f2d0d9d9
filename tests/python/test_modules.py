"""The extension modules as Python sees them: sphtally, sphfill and the package's own types."""

import gc
import math
import pickle
import subprocess
import sys

import numpy as np
import pytest

import sphfill
import sphtally
import spherefill as sf

from conftest import check_invariants, make_simulator

FRESH_TABLE = (
    "+--------------------------------+-----------------+\n"
    "| sphere count                   |               0 |\n"
    "| packing fraction geometry      |        0.000000 |\n"
    "| packing fraction simulator     |        0.000000 |\n"
    "| attempted insertions           |               0 |\n"
    "| accepted insertions            |               0 |\n"
    "| rejected insertions            |               0 |\n"
    "| consecutive rejections         |               0 |\n"
    "| radius min                     |        0.000000 |\n"
    "| radius max                     |        0.000000 |\n"
    "| radius mean                    |        0.000000 |\n"
    "| radius median                  |        0.000000 |\n"
    "| radius std                     |        0.000000 |\n"
    "| total_runtime [seconds]        |        0.000000 |\n"
    "+--------------------------------+-----------------+\n"
    "\n"
)


def test_options_defaults_and_conversions():
    o = sf.Options()
    assert (o.random_seed, o.maximum_attempts, o.maximum_spheres, o.maximum_consecutive_rejections) == (
        0, 2000000, 0, 200000)
    assert (o.target_packing_fraction, o.minimum_center_separation_addition, o.containment_padding,
            o.spatial_grid_cell_size, o.store_attempt_positions) == (0.0, 0.0, 0.0, 0.0, False)
    for name, value in [("random_seed", -1), ("random_seed", 2**64), ("maximum_attempts", 3.0),
                        ("store_attempt_positions", "yes")]:
        before = getattr(o, name)
        with pytest.raises(TypeError):
            setattr(o, name, value)
        assert getattr(o, name) == before
    for name, value, stored in [("random_seed", 2**64 - 1, 2**64 - 1), ("target_packing_fraction", 1, 1.0),
                                ("store_attempt_positions", None, False), ("store_attempt_positions", 1, True),
                                ("maximum_spheres", np.int64(7), 7)]:
        setattr(o, name, value)
        assert getattr(o, name) == stored and type(getattr(o, name)) is type(stored)
    with pytest.raises(AttributeError):
        o.no_such_option = 1


@pytest.mark.parametrize("cls", [sphtally.Statistics, sphfill.SphereConfiguration])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        cls()


def test_module_surfaces():
    assert sphtally.__doc__ is None
    assert sphfill.__doc__ == "Random sequential addition of non overlapping spheres in a 3D box"
    names = [n for n in sphtally.Statistics.__dict__ if not n.startswith("_")]
    assert names == ["attempted_insertions", "accepted_insertions", "rejected_insertions",
                     "consecutive_rejections", "sphere_count", "packing_fraction_geometry",
                     "packing_fraction_simulator", "radius_min", "radius_max", "radius_mean", "radius_median",
                     "radius_std", "total_runtime_seconds", "print"]
    # Signatures name the package's classes, since their modules were imported first.
    assert "spherefill._types.Domain" in sphfill.Simulator.__init__.__doc__
    assert "-> spherefill._types.Result" in sphfill.Simulator._cpp_run.__doc__


def test_simulator_arguments():
    d, s, o = sf.Domain(10, 10, 10, True), sf.ConstantRadiusSampler(1.0), sf.Options()
    o.random_seed, o.maximum_attempts = 3, 50
    a = sf.Simulator(domain=d, radius_sampler=s, options=o)
    b = sf.Simulator(d, s, o)
    assert np.array_equal(a._cpp_run().positions_numpy(), b._cpp_run().positions_numpy())
    for args in [(o, s, d), (None, s, o), (d, s, None)]:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            sf.Simulator(*args)
    with pytest.raises(ValueError, match=r"^radius_sampler must be valid\.$"):
        sf.Simulator(d, None, o)
    # The simulator keeps its own copy of the options.
    o.maximum_spheres = 1
    o.maximum_attempts = 100
    sim = sf.Simulator(d, s, o)
    o.maximum_spheres = 0
    sim._cpp_run()
    assert sim.sphere_configuration.count == 1


def test_views_are_live_and_keep_the_simulator_alive(simulator):
    stats = simulator._cpp_statistics
    config = simulator.sphere_configuration
    assert isinstance(stats, sphtally.Statistics)
    assert simulator._cpp_statistics is stats
    simulator._cpp_attempt_single_insertion()
    assert stats.attempted_insertions == 1 and config.count == 1
    with pytest.raises(AttributeError):
        stats.sphere_count = 5
    with pytest.raises(AttributeError):
        simulator.domain.length_x = 3.0
    del simulator
    gc.collect()
    assert stats.sphere_count == 1 and config.count == 1 and config.radii_numpy()[0] == 1.0


def test_errors_surface_as_value_errors_and_keep_state():
    sim = make_simulator(box=(10, 0, 10, True))
    for attempt in (1, 2):
        with pytest.raises(ValueError, match=r"^Box lengths must be positive\.$"):
            sim._cpp_attempt_single_insertion()
        assert sim._cpp_statistics.attempted_insertions == attempt
    with pytest.raises(ValueError, match=r"^Box lengths must be finite\.$"):
        make_simulator(box=(math.inf, 10, 10, True))._cpp_run()
    with pytest.raises(ValueError, match=r"^Margin is too large for the domain size\.$"):
        make_simulator(box=(10, 10, 10, False), sampler=sf.ConstantRadiusSampler(5.0))._cpp_run()


def test_table_reaches_the_file_descriptor(capfd):
    sim = make_simulator(box=(1e9, 1e9, 1e9, True), sampler=sf.ConstantRadiusSampler(1e8), maximum_attempts=1)
    sim._cpp_statistics.print()
    sys.stdout = None  # Python-level redirection does not matter: the table goes to the process's stdout.
    try:
        sim._cpp_run()
        sim._cpp_statistics.print()
    finally:
        sys.stdout = sys.__stdout__
    out = capfd.readouterr().out
    fresh, after = out[: len(FRESH_TABLE)], out[len(FRESH_TABLE):]
    assert fresh == FRESH_TABLE
    assert "| radius min                     | 100000000.000000 |\n" in after
    assert "| sphere count                   |               1 |\n" in after
    assert after == sf._types.statistics_table(sim._cpp_statistics)


def test_arrays_are_fresh_copies():
    sim = make_simulator(maximum_attempts=3000, store_attempt_positions=True)
    config = sim.sphere_configuration
    assert config.positions_numpy().shape == (0, 3) and config.radii_numpy().shape == (0,)
    assert config.total_sphere_volume() == 0.0
    sim._cpp_run()
    positions, radii = config.positions_numpy(), config.radii_numpy()
    attempted = sim._cpp_attempted_positions_numpy()
    for array, shape, strides in [(positions, (config.count, 3), (24, 8)), (radii, (config.count,), (8,)),
                                  (attempted, (3000, 3), (24, 8))]:
        assert array.shape == shape and array.strides == strides and array.dtype == np.float64
        assert array.flags.c_contiguous and array.flags.owndata and array.flags.writeable and array.base is None
    positions[:] = -1.0
    assert np.all(config.positions_numpy() >= 0.0)
    assert config.total_sphere_volume() == sum(4.1887902047863905 * r * r * r for r in radii)
    sim._cpp_reset()
    assert config.count == 0 and len(radii) > 0
    assert sim._cpp_attempted_positions_numpy().shape == (0, 3)


class UniformPython(sf.RadiusSampler):
    def __init__(self, low, high):
        super().__init__()
        self.low, self.high, self.engines = low, high, []

    def sample(self, engine):
        self.engines.append(engine)
        return engine.uniform(self.low, self.high)

    def max_radius(self):
        return self.high


def test_python_sampler_lives_with_the_simulator_and_matches_the_native_one():
    sampler = UniformPython(0.5, 1.0)
    python_sim = make_simulator(sampler=sampler, seed=11, maximum_attempts=2000)
    engines = sampler.engines
    del sampler
    gc.collect()
    python_sim._cpp_run()
    native_sim = make_simulator(sampler=sf.UniformRadiusSampler(0.5, 1.0), seed=11, maximum_attempts=2000)
    native_sim._cpp_run()
    assert np.array_equal(python_sim.sphere_configuration.positions_numpy(),
                          native_sim.sphere_configuration.positions_numpy())
    check_invariants(python_sim)
    # An engine kept beyond its call is dead, not dangling.
    with pytest.raises(RuntimeError, match="can no longer be used"):
        engines[0].uniform(0, 1)
    with pytest.raises(RuntimeError):
        engines[-1].next_u64()


def test_each_call_gets_its_own_live_engine():
    kept = []

    class Inner(sf.RadiusSampler):
        def __init__(self):
            super().__init__()

        def sample(self, engine):
            return engine.uniform(0.2, 0.3)

        def max_radius(self):
            return 0.3

    class Outer(sf.RadiusSampler):
        def __init__(self):
            super().__init__()
            self.calls = 0

        def sample(self, engine):
            self.calls += 1
            if self.calls == 1:
                kept.append(engine)
            elif self.calls == 5:
                # A run inside this call: its own sampler's engines must not end this call's engine.
                make_simulator(sampler=Inner(), seed=2, maximum_attempts=50)._cpp_run()
            if self.calls > 1:
                with pytest.raises(RuntimeError, match="can no longer be used"):
                    kept[0].next_u64()  # an engine kept from an earlier call stays dead during later calls
            return engine.uniform(0.2, 0.3)

        def max_radius(self):
            return 0.3

    sim = make_simulator(sampler=Outer(), seed=3, maximum_attempts=40)
    sim._cpp_run()
    assert sim._cpp_statistics.attempted_insertions == 40
    check_invariants(sim)


class Silent(sf.RadiusSampler):
    def __init__(self):
        super().__init__()


class NoSample(Silent):
    def max_radius(self):
        return 1.0


class SuperSample(NoSample):
    def sample(self, engine):
        return super().sample(engine)


class NoMaxRadius(Silent):
    def sample(self, engine):
        return 1.0


@pytest.mark.parametrize("sampler, message", [
    (NoSample, r"must implement sample\(self, engine\)"),
    (SuperSample, r"must implement sample\(self, engine\)"),
    (NoMaxRadius, r"must implement max_radius\(self\)"),
])
def test_a_subclass_must_implement_both_methods(sampler, message):
    sim = make_simulator(sampler=sampler(), maximum_attempts=5)
    with pytest.raises(RuntimeError, match=message):
        sim._cpp_run()
    assert sim._cpp_statistics.attempted_insertions == 1
    check_invariants(sim, failed_attempts=1)


@pytest.mark.parametrize("result, error, message", [
    (RuntimeError("boom"), RuntimeError, "boom"),
    ("1.0", TypeError, "must return a real number, not str"),
    (None, TypeError, "must return a real number, not NoneType"),
    (math.nan, ValueError, r"^radius_sampler returned an invalid radius\.$"),
    (-0.5, ValueError, r"^radius_sampler returned an invalid radius\.$"),
])
def test_misbehaving_python_sampler(result, error, message):
    class Bad(sf.RadiusSampler):
        def __init__(self):
            super().__init__()
            self.calls = 0

        def sample(self, engine):
            self.calls += 1
            if self.calls > 1:
                return 0.5
            if isinstance(result, Exception):
                raise result
            return result

        def max_radius(self):
            return 1.0

    sim = make_simulator(sampler=Bad(), maximum_attempts=10)
    with pytest.raises(error, match=message):
        sim._cpp_run()
    assert sim._cpp_statistics.attempted_insertions == 1
    sim._cpp_run()  # still usable
    assert sim._cpp_statistics.attempted_insertions == 11
    check_invariants(sim, failed_attempts=1)


def test_python_subclass_must_call_base_init():
    class Forgetful(sf.RadiusSampler):
        def __init__(self):
            pass

        def sample(self, engine):
            return 1.0

        def max_radius(self):
            return 1.0

    with pytest.raises(TypeError, match="__init__"):
        Forgetful()


SAMPLERS = [
    # sampler, low, high, mean, std of the (truncated) distribution
    (sf.ConstantRadiusSampler(0.75), 0.75, 0.75, 0.75, 0.0),
    (sf.UniformRadiusSampler(0.5, 1.5), 0.5, 1.5, 1.0, 1 / math.sqrt(12)),
    (sf.NormalRadiusSampler(1.0, 0.1, 0.0, 10.0), 0.0, 10.0, 1.0, 0.1),
    # Standard normal truncated to [0, inf) scaled: half-normal with mean sqrt(2/pi).
    (sf.NormalRadiusSampler(1.0, 0.2, 1.0, 100.0), 1.0, 100.0, 1.0 + 0.2 * math.sqrt(2 / math.pi),
     0.2 * math.sqrt(1 - 2 / math.pi)),
    # A narrow window far in the tail must not hang.
    (sf.NormalRadiusSampler(1.0, 0.1, 2.0, 2.001), 2.0, 2.001, None, None),
    (sf.LogNormalRadiusSampler(1.0, 0.25, 0.0, 100.0), 0.0, 100.0, math.exp(0.25**2 / 2),
     math.sqrt((math.exp(0.25**2) - 1) * math.exp(0.25**2))),
    (sf.LogNormalRadiusSampler(0.5, 1.0, 0.4, 0.6), 0.4, 0.6, None, None),
    (sf.DiscreteRadiusSampler([0.5, 1.0, 2.0], [1.0, 0.0, 3.0]), 0.5, 2.0, 1.625, math.sqrt(0.421875)),
]


@pytest.mark.parametrize("sampler, low, high, mean, std", SAMPLERS, ids=lambda v: repr(v)[:40])
def test_concrete_samplers_stay_in_bounds_and_match_their_moments(sampler, low, high, mean, std):
    engine = sf.RandomEngine(2024)
    draws = np.array([sampler.sample(engine) for _ in range(40_000)])
    assert draws.min() >= low and draws.max() <= high <= sampler.max_radius()
    if mean is not None:
        assert abs(draws.mean() - mean) <= 5 * std / math.sqrt(len(draws)) + 1e-12
        assert draws.std() == pytest.approx(std, rel=0.03, abs=1e-12)
    copy = pickle.loads(pickle.dumps(sampler))
    assert repr(copy) == repr(sampler) and type(copy) is type(sampler)
    a, b = sf.RandomEngine(5), sf.RandomEngine(5)
    assert [sampler.sample(a) for _ in range(10)] == [copy.sample(b) for _ in range(10)]


@pytest.mark.parametrize("make, parameter", [
    (lambda: sf.ConstantRadiusSampler(-1.0), "radius"),
    (lambda: sf.ConstantRadiusSampler(math.nan), "radius"),
    (lambda: sf.UniformRadiusSampler(2.0, 1.0), "low must not exceed high"),
    (lambda: sf.UniformRadiusSampler(-1.0, 1.0), "low"),
    (lambda: sf.NormalRadiusSampler(1.0, -0.1, 0.0, 2.0), "std"),
    (lambda: sf.NormalRadiusSampler(math.inf, 0.1, 0.0, 2.0), "mean"),
    (lambda: sf.LogNormalRadiusSampler(1.0, -1.0, 0.1, 2.0), "sigma"),
    (lambda: sf.LogNormalRadiusSampler(0.0, 1.0, 0.1, 2.0), "median"),
    (lambda: sf.DiscreteRadiusSampler([1.0, 2.0], [1.0]), "same length"),
    (lambda: sf.DiscreteRadiusSampler([1.0, 2.0], [-1.0, 2.0]), "weights"),
    (lambda: sf.DiscreteRadiusSampler([1.0, 2.0], [0.0, 0.0]), "weights"),
    (lambda: sf.DiscreteRadiusSampler([1.0, -2.0], [1.0, 1.0]), "radii"),
])
def test_sampler_parameters_are_checked(make, parameter):
    with pytest.raises(ValueError, match=parameter):
        make()


def test_domain_and_result_values():
    d = sf.Domain(length_x=1.5, length_y=2, length_z=3, periodic=True)
    assert repr(d) == "Domain(length_x=1.5, length_y=2.0, length_z=3.0, periodic=True)"
    assert d.volume == 9.0 and d == sf.Domain(1.5, 2, 3, True) and d != sf.Domain(1.5, 2, 3)
    assert pickle.loads(pickle.dumps(d)) == d and hash(d) == hash(sf.Domain(1.5, 2, 3, True))
    with pytest.raises(AttributeError):
        d.periodic = False
    sim = make_simulator(maximum_attempts=500)
    result = sim._cpp_run()
    copy = pickle.loads(pickle.dumps(result))
    assert copy.domain == result.domain == sim.domain
    assert np.array_equal(copy.positions_numpy(), result.positions_numpy())
    assert np.array_equal(copy.radii_numpy(), sim.sphere_configuration.radii_numpy())
    assert result.attempted_positions_numpy().shape == (0, 3) and result.labels_numpy().shape == (0,)
    check_invariants(sim)
    sim._cpp_reset()
    assert result.count > 0  # a result is a copy


SAME_SEED_SCRIPT = """
import spherefill as sf
o = sf.Options(); o.random_seed = 987654321; o.maximum_attempts = 5000
sim = sf.Simulator(sf.Domain(12, 11, 10, False), sf.LogNormalRadiusSampler(0.6, 0.3, 0.2, 1.5), o)
print(sim._cpp_run().positions_numpy().tobytes().hex())
"""


def test_same_seed_same_packing_in_two_processes():
    outputs = [subprocess.run([sys.executable, "-c", SAME_SEED_SCRIPT], capture_output=True, text=True,
                              check=True).stdout for _ in range(2)]
    assert outputs[0] == outputs[1] and len(outputs[0]) > 1000


@pytest.mark.parametrize("name, kind", [("random_seed", "typing.SupportsInt"), ("maximum_attempts", "typing.SupportsInt"),
                                        ("target_packing_fraction", "typing.SupportsFloat"),
                                        ("store_attempt_positions", "bool")])
def test_options_setters_render_their_documented_signatures(name, kind):
    prop = getattr(sphfill.Options, name)
    assert prop.fset.__doc__.strip() == f"(self: sphfill.Options, arg0: {kind}) -> None"
    result = {"typing.SupportsInt": "int", "typing.SupportsFloat": "float"}.get(kind, kind)
    assert prop.fget.__doc__.strip() == f"(self: sphfill.Options) -> {result}"


def test_statistics_and_domain_render_as_read_only_members_and_stay_live():
    assert sphfill.Simulator._cpp_statistics.fget.__doc__.strip() == "(self: sphfill.Simulator) -> sphtally.Statistics"
    assert sphfill.Simulator.domain.fget.__doc__.strip() == "(self: sphfill.Simulator) -> spherefill._types.Domain"
    sim = make_simulator(maximum_attempts=10)
    stats = sim._cpp_statistics
    assert sim._cpp_statistics is stats  # the same wrapper of the simulator's own member
    sim._cpp_run()
    assert stats.attempted_insertions == 10
