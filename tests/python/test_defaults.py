"""One set of defaults: pack, ensemble and both commands saturate when nothing else is asked and can, choose the
method alike, keep the plain runs any limit asks for to the bit, and refuse before any work the runs whose radii
reach 0 with nothing that could end them; new limits of resume take the place of the one that ended the run."""

import subprocess
import sys

import numpy as np
import pytest

import spherefill as sf

from conftest import check_invariants

BOX, RADIUS, SEED = 8.0, "uniform:0.6:1.0", 3


def _cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "spherefill", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=300)


def test_every_entry_saturates_by_default_and_makes_the_same_packing(tmp_path):
    p = sf.pack(BOX, radius=RADIUS, periodic=True, seed=SEED)
    assert p.stopped_by == "saturated" and p.method == "voxels"
    check_invariants(p)
    run = _cli("--box", str(BOX), "--periodic", "--radius", RADIUS, "--seed", str(SEED), "-o", "cli.npz",
               "--quiet", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    # A checkpoint keeps the run saturating, and resuming the finished run gives it again.
    run = _cli("--box", str(BOX), "--periodic", "--radius", RADIUS, "--seed", str(SEED), "--checkpoint", "c.npz",
               "-o", "checkpointed.npz", "--quiet", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    run = _cli("--resume", "c.npz", "-o", "resumed.npz", "--quiet", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    run = _cli("ensemble", "--seeds", "1", "--seed", str(SEED), "--box", str(BOX), "--periodic", "--radius",
               RADIUS, "--save", "runs/{seed}.npz", "--executor", "threads", "--quiet", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    result = sf.ensemble([SEED], box=BOX, radius=RADIUS, periodic=True, executor="threads",
                         save=tmp_path / "python" / "p-{seed}.npz")
    assert result[0]["stopped_by"] == "saturated" and result[0]["method"] == "voxels"
    for path in (tmp_path / "cli.npz", tmp_path / "checkpointed.npz", tmp_path / "resumed.npz",
                 tmp_path / "runs" / f"{SEED}.npz", result.saved[0]):
        assert sf.load(path) == p


@pytest.mark.parametrize("dimensions, box", [(1, (60.0,)), (2, (12.0, 11.0)), (4, (3.5,) * 4)])
def test_other_dimensions_saturate_by_default(dimensions, box):
    p = sf.pack(box, radius=0.5, periodic=True, seed=2)
    assert p.stopped_by == "saturated" and p.dimensions == dimensions


# A plain run as the simulator makes it, with the rejection limit of plain runs unless given.
LIMITED = [
    dict(max_spheres=40),
    dict(target_packing_fraction=0.2),
    dict(max_attempts=3000),
    dict(max_consecutive_rejections=500),
    dict(method="darts"),
    dict(saturate=False),
]


@pytest.mark.parametrize("limits", LIMITED, ids=lambda limits: ",".join(limits))
def test_any_limit_asks_for_the_plain_run_it_always_was(limits):
    p = sf.pack(BOX, radius=RADIUS, periodic=True, seed=SEED, **limits)
    options = sf.Options()
    options.random_seed = SEED
    options.maximum_attempts = limits.get("max_attempts", 2**64 - 1)
    options.maximum_spheres = limits.get("max_spheres", 0)
    options.target_packing_fraction = limits.get("target_packing_fraction", 0.0)
    options.maximum_consecutive_rejections = limits.get("max_consecutive_rejections", 200_000)
    sim = sf.Simulator(sf.Domain(BOX, BOX, BOX, True), sf.parse_radius(RADIUS), options)
    sim._cpp_run()
    assert p.method == "darts"
    assert np.array_equal(p.positions, sim.sphere_configuration.positions_numpy())
    assert p.statistics["attempted_insertions"] == sim._cpp_statistics.attempted_insertions


class StatedBound(sf.RadiusSampler):
    def __init__(self):
        super().__init__()

    def sample(self, engine):
        return engine.uniform(0.6, 1.0)

    def max_radius(self):
        return 1.0

    def min_radius(self):
        return 0.6


class Unstated(StatedBound):
    min_radius = sf.RadiusSampler.min_radius


def test_a_python_sampler_saturates_when_it_states_its_smallest_radius_and_runs_plain_when_not():
    assert sf.pack(6, radius=StatedBound(), periodic=True, seed=1).stopped_by == "saturated"
    assert sf.pack(6, radius=Unstated(), periodic=True, seed=1).stopped_by == "max_consecutive_rejections"


REACHING_ZERO = [
    dict(radius="uniform:0:1"),
    dict(radius="uniform:0:1", max_consecutive_rejections=1000),
    dict(radius="lognormal:0.5:0.5:0:1", method="voxels"),
    dict(radius="discrete:0=1,1=1", saturate=False),
]


@pytest.mark.parametrize("arguments", REACHING_ZERO, ids=lambda arguments: ",".join(map(str, arguments.values())))
def test_radii_reaching_zero_need_a_sphere_attempt_or_fraction_limit(arguments):
    with pytest.raises(ValueError, match="give max_spheres, max_attempts or target_packing_fraction"):
        sf.pack(6, periodic=True, seed=1, **arguments)
    check_invariants(sf.pack(6, periodic=True, seed=1, max_spheres=30, **arguments))


def test_the_commands_refuse_radii_reaching_zero_in_their_own_words(tmp_path):
    for command in ([], ["ensemble", "--seeds", "2", "--executor", "threads"]):
        run = _cli(*command, "--box", "6", "--radius", "uniform:0:1", cwd=tmp_path)
        assert run.returncode == 2 and "give --max-spheres, --max-attempts or --target" in run.stderr, run.stderr
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("stopping, new", [
    (dict(max_consecutive_rejections=400), dict(max_attempts=40_000)),
    (dict(max_spheres=25), dict(target_packing_fraction=0.3)),
    (dict(max_attempts=2_000), dict(max_spheres=100)),
    (dict(target_packing_fraction=0.2, max_consecutive_rejections=10**6), dict(max_consecutive_rejections=300)),
])
def test_a_new_limit_of_resume_takes_the_place_of_the_one_that_ended_the_run(tmp_path, stopping, new):
    run = dict(radius=RADIUS, periodic=True, seed=SEED)
    path = tmp_path / "run.npz"
    first = sf.pack(BOX, checkpoint=path, **run, **stopping)
    assert first.stopped_by == next(iter(stopping))
    resumed = sf.resume(path, **new)
    assert resumed.count > first.count and resumed.stopped_by == next(iter(new))
    # The limit that ended the saved run is gone; the others stay as they were.
    kept = {name: value for name, value in stopping.items() if name != first.stopped_by}
    whole = sf.pack(BOX, **run, **{"max_consecutive_rejections": 200_000, **kept, **new})
    assert resumed == whole


def test_a_resume_that_would_drop_a_reached_rejection_limit_for_one_it_may_never_reach_is_refused(tmp_path):
    """A darts run that stopped on its rejection limit, given only a sphere or fraction limit, would lose the
    one limit a full box reaches: refused before any work, on the command line too; with an attempt or a new
    rejection limit it goes on."""
    run = dict(radius=0.9, seed=SEED, max_spheres=25)
    path = tmp_path / "run.npz"
    first = sf.pack(BOX, checkpoint=path, **run)
    assert first.stopped_by == "max_spheres"
    # The sphere limit takes its own place; the run ends on the default rejection limit, the box being full.
    assert sf.resume(path, max_spheres=10**9).stopped_by == "max_consecutive_rejections"
    saved = path.read_bytes()
    for limits in ({"max_spheres": 10**9}, {"target_packing_fraction": 0.9}):
        with pytest.raises(ValueError, match="reached its max_consecutive_rejections, which .* alone would replace"):
            sf.resume(path, **limits)
    assert path.read_bytes() == saved
    refused = _cli("--resume", "run.npz", "--max-spheres", "1e9", cwd=tmp_path)
    assert refused.returncode == 2 and "argument --resume: the saved run reached its --max-rejections" in \
        refused.stderr and "give --max-rejections or --max-attempts too" in refused.stderr, refused.stderr
    assert sf.resume(path, max_spheres=10**9, max_attempts=10**6).stopped_by == "max_attempts"
