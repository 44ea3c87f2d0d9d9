"""Runs on several threads: the same packing for every thread count and batch size, the interpreter left free,
and the thread count taken from pack, the environment and the command line."""

import hashlib
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import spherefill as sf
from spherefill import _types
from spherefill.run.threads import FEWEST_ALLOWED, MAXIMUM_THREADS, THREADS_PER_CORE, resolve_threads

from conftest import check_invariants, make_simulator


class PythonUniform(sf.RadiusSampler):
    """Draws like UniformRadiusSampler; returns NaN at call `bad_call` (if given); logs every call."""

    def __init__(self, low, high, bad_call=None):
        super().__init__()
        self.low, self.high, self.bad_call, self.log = low, high, bad_call, []

    def sample(self, engine):
        self.log.append("sample")
        if len(self.log) == self.bad_call:
            return float("nan")
        return engine.uniform(self.low, self.high)

    def max_radius(self):
        self.log.append("max_radius")
        return self.high


CASES = {
    "periodic constant, target": (dict(box=(11, 11, 11, True), sampler=lambda: sf.ConstantRadiusSampler(0.9)),
                                  dict(target_packing_fraction=0.25)),
    "closed uniform, padding, rejections": (
        dict(box=(11, 10, 12, False), sampler=lambda: sf.UniformRadiusSampler(0.3, 1.1)),
        dict(containment_padding=0.3, maximum_consecutive_rejections=150)),
    "periodic normal, separation, spheres": (
        dict(box=(10, 12, 11, True), sampler=lambda: sf.NormalRadiusSampler(0.6, 0.2, 0.3, 1.0)),
        dict(minimum_center_separation_addition=0.25, maximum_spheres=140)),
    "closed lognormal, small fixed cells": (
        dict(box=(10, 10, 10, False), sampler=lambda: sf.LogNormalRadiusSampler(0.5, 0.3, 0.2, 1.0)),
        dict(spatial_grid_cell_size=0.4)),
    "periodic discrete, large fixed cells": (
        dict(box=(10, 10, 10, True), sampler=lambda: sf.DiscreteRadiusSampler([0.4, 0.9], [3.0, 1.0])),
        dict(spatial_grid_cell_size=4.0)),
    "python sampler": (dict(box=(10, 10, 10, True), sampler=lambda: PythonUniform(0.4, 0.8)), {}),
    "python sampler, invalid radius": (dict(box=(10, 10, 10, True), sampler=lambda: PythonUniform(0.4, 0.8, 2345)),
                                       {}),
}


def _digest(case, threads, batch_size, chunk=700, attempts=4000):
    """Digest of a run split into calls of `chunk` attempts: spheres, statistics, recorded attempts, the error
    that ended it, and the engine's next draws (the centre one more plain attempt proposes)."""
    arguments, options = CASES[case]
    options = dict(maximum_attempts=0, maximum_consecutive_rejections=0, store_attempt_positions=True) | options
    sim = make_simulator(box=arguments["box"], sampler=arguments["sampler"](), seed=99, **options)
    _types.set_threads(sim, threads, batch_size)
    calls, error = [], None
    try:
        while sum(calls) < attempts and (not calls or calls[-1] > 0):
            calls.append(_types.run_attempts(sim, min(chunk, attempts - sum(calls))))
        sim._cpp_run()
    except ValueError as e:
        error = str(e)
    _types.set_threads(sim, 0)
    try:
        sim._cpp_attempt_single_insertion()
    except ValueError:
        pass
    config, stats = sim.sphere_configuration, sim._cpp_statistics
    digest = hashlib.sha256()
    for array in (config.positions_numpy(), config.radii_numpy(), sim._cpp_attempted_positions_numpy()):
        digest.update(array.tobytes())
    digest.update(repr([getattr(stats, name) for name in sf.packing.STATISTICS_FIELDS]).encode())
    digest.update(repr((calls, error)).encode())
    return digest.hexdigest(), calls, error


@pytest.mark.parametrize("case", CASES)
def test_every_thread_count_and_batch_size_gives_the_same_packing(case):
    plain = _digest(case, 0, 0)
    assert sum(plain[1]) > 100
    for threads, batch_size in [(1, 1), (2, 0), (3, 37), (8, 500)]:
        assert _digest(case, threads, batch_size) == plain, (threads, batch_size)
    if case == "python sampler, invalid radius":
        assert plain[2] == "radius_sampler returned an invalid radius."


def test_a_python_sampler_is_called_in_plain_order():
    logs = []
    for threads in (0, 2):
        sampler = PythonUniform(0.4, 0.8)
        sim = make_simulator(sampler=sampler, seed=5, maximum_attempts=0)
        _types.set_threads(sim, threads)
        _types.run_attempts(sim, 300)
        logs.append(sampler.log)
    assert logs[0] == logs[1] == ["sample", "max_radius"] * 300


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_pack_gives_the_same_packing_for_any_thread_count(threads):
    arguments = dict(radius="uniform:0.4:0.9", periodic=True, seed=8, max_attempts=30_000, record_attempts=True)
    reference = sf.pack(9, threads=1, **arguments)
    packed = sf.pack(9, threads=threads, **arguments)
    assert np.array_equal(packed.positions, reference.positions)
    assert np.array_equal(packed.attempted_positions, reference.attempted_positions)
    # Everything but the wall time the call measured.
    packed.statistics["total_runtime_seconds"] = reference.statistics["total_runtime_seconds"]
    assert packed == reference
    check_invariants(packed)


@pytest.mark.sanitize
def test_another_thread_runs_while_the_simulator_works_and_cannot_touch_it():
    """While run_attempts works (native sampler) the interpreter is free: this thread keeps running, and its
    calls on the busy simulator are refused instead of racing with the run."""
    sim = make_simulator(box=(40, 40, 40, True), seed=3, maximum_attempts=0, maximum_consecutive_rejections=0)
    refused = []
    worker = threading.Thread(target=lambda: _types.run_attempts(sim, 3_000_000))
    worker.start()
    while worker.is_alive() and not refused:
        for touch in (sim._cpp_reset, lambda: sim._cpp_statistics, sim._cpp_run,
                      lambda: _types.run_attempts(sim, 1), lambda: _types.set_threads(sim, 2)):
            try:
                touch()
            except RuntimeError as error:
                refused.append(str(error))
    worker.join()
    assert refused and "running in another thread" in refused[0]
    check_invariants(sim)
    assert sim._cpp_statistics.attempted_insertions > 0


@pytest.mark.sanitize
def test_a_view_taken_before_a_run_is_refused_while_another_thread_runs():
    """The run grows and moves the spheres' arrays: a view read meanwhile would read freed memory (a crash). It
    is refused instead, and works again once the run is over."""
    sim = make_simulator(box=(40, 40, 40, True), seed=3, maximum_attempts=0, maximum_consecutive_rejections=0)
    view = sim.sphere_configuration
    refused = []
    worker = threading.Thread(target=lambda: _types.run_attempts(sim, 3_000_000))
    worker.start()
    while worker.is_alive():
        for read in (view.positions_numpy, view.radii_numpy, view.total_sphere_volume, lambda: view.count):
            try:
                read()
            except RuntimeError as error:
                refused.append(str(error))
    worker.join()
    assert refused and all("running in another thread" in text for text in refused)
    assert len(view.positions_numpy()) == view.count == sim._cpp_statistics.sphere_count > 0


@pytest.mark.parametrize("threads, error", [(1025, ValueError), (-1, TypeError), (2.5, TypeError)])
def test_set_threads_refuses_bad_counts(threads, error):
    sim = make_simulator()
    with pytest.raises(error):
        _types.set_threads(sim, threads)
    _types.run_attempts(sim, 10)  # still usable


# A count far above the cores, refused before the run: the threads of a run beyond what the machine can start
# end the process (glibc aborts when a thread finds no memory for its thread-local data).
TOO_MANY = min(MAXIMUM_THREADS, max(FEWEST_ALLOWED, THREADS_PER_CORE * (os.process_cpu_count() or 1)) + 1)


@pytest.mark.parametrize("threads, environment, expected", [
    (3, "5", 3),
    (None, "5", 5),
    (None, " 2 ", 2),
    (None, "", os.process_cpu_count() or 1),
    (None, None, os.process_cpu_count() or 1),
    (None, "two", ValueError("SPHEREFILL_THREADS must be a whole number")),
    (None, "0", ValueError("SPHEREFILL_THREADS must be between 1 and 1024, got 0")),
    (0, None, ValueError("threads must be between 1 and 1024, got 0")),
    (5000, None, ValueError("threads must be between 1 and 1024")),
    (2.0, None, TypeError("threads must be an integer or None, got float")),
    (True, None, TypeError("threads must be an integer or None, got bool")),
    (TOO_MANY, None, ValueError(f"threads is {TOO_MANY}, far more than the")),
    (None, str(TOO_MANY), ValueError(f"SPHEREFILL_THREADS is {TOO_MANY}, far more than the")),
])
def test_thread_count(monkeypatch, threads, environment, expected):
    if environment is None:
        monkeypatch.delenv("SPHEREFILL_THREADS", raising=False)
    else:
        monkeypatch.setenv("SPHEREFILL_THREADS", environment)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=str(expected)):
            resolve_threads(threads)
        with pytest.raises(type(expected), match=str(expected)):
            sf.pack(5, radius=0.5, seed=1, threads=threads)
    else:
        assert resolve_threads(threads) == expected


@pytest.mark.parametrize("args, environment, text", [
    (["--threads", "3"], {}, None),
    ([], {"SPHEREFILL_THREADS": "2"}, None),
    (["--threads", "0"], {}, "--threads: must be a positive integer, got 0"),
    (["--threads", "2000"], {}, "threads must be between 1 and 1024, got 2000"),
    ([], {"SPHEREFILL_THREADS": "many"}, "SPHEREFILL_THREADS must be a whole number of threads, got 'many'"),
    (["--threads", str(TOO_MANY)], {}, f"argument --threads: threads is {TOO_MANY}, far more than the"),
])
def test_cli_threads(tmp_path, args, environment, text):
    common = ["--box", "6", "--periodic", "--radius", "0.7", "--seed", "4", "--max-attempts", "5000", "--quiet"]
    run = subprocess.run([sys.executable, "-m", "spherefill", *common, *args, "-o", "out.npz"], cwd=tmp_path,
                         capture_output=True, text=True, env=os.environ | environment)
    if text is None:
        assert run.returncode == 0, run.stderr
        expected = sf.pack(6, radius=0.7, periodic=True, seed=4, max_attempts=5000, threads=1)
        assert np.array_equal(sf.load(tmp_path / "out.npz").positions, expected.positions)
    else:
        assert run.returncode == 2 and text in run.stderr and "Traceback" not in run.stderr


SATURATED = {
    "periodic": ((12, 12, 12, True), lambda: sf.ConstantRadiusSampler(0.5), {}),
    "closed polydisperse": ((9, 8, 10, False), lambda: sf.UniformRadiusSampler(0.4, 0.7),
                            dict(containment_padding=0.1)),
    "slab": ((12, 11, 6, (True, True, False)), lambda: sf.ConstantRadiusSampler(0.5),
             dict(minimum_center_separation_addition=0.05)),
}


def _saturated(case, threads, work=20_000):
    """A saturating voxel run in chunks of `work` steps: spheres, counters, acceptance times and engine state."""
    box, sampler, options = SATURATED[case]
    sim = make_simulator(box=box, sampler=sampler(), seed=17, maximum_attempts=0, maximum_consecutive_rejections=0,
                         **options)
    _types.set_threads(sim, threads)
    while not _types.available_space(sim)["saturated"]:
        _types.run_voxel_attempts(sim, 2**64 - 1, work)
    stats = sim._cpp_statistics
    words, position = _types.engine_state(sim)
    return (sim.sphere_configuration.positions_numpy(), sim.sphere_configuration.radii_numpy(),
            _types.accepted_at(sim), [getattr(stats, name) for name in sf.packing.STATISTICS_FIELDS
                                      if name != "total_runtime_seconds"], words, position)


@pytest.mark.parametrize("case", SATURATED)
def test_a_saturated_packing_is_the_same_for_any_thread_count(case):
    """Voxel runs refine on every thread and take their plain start in batches: nothing may depend on it."""
    reference = _saturated(case, 1)
    assert len(reference[1]) > 300
    for threads in (2, 3):
        for ours, theirs in zip(_saturated(case, threads), reference):
            assert np.array_equal(np.asarray(ours), np.asarray(theirs)), (case, threads)


@pytest.mark.sanitize
def test_another_thread_runs_while_a_saturating_run_works():
    """A saturating pack leaves the interpreter free: a Python thread beside it keeps counting, and the busy
    simulator refuses other threads' calls."""
    sim = make_simulator(box=(30, 30, 30, True), seed=3, maximum_attempts=0, maximum_consecutive_rejections=0)
    _types.set_threads(sim, 2)
    worker = threading.Thread(target=lambda: _types.run_voxel_attempts(sim, 2**64 - 1))
    ticks, refused = 0, []
    worker.start()
    while worker.is_alive():
        ticks += 1
        try:
            _types.available_space(sim)
        except RuntimeError as error:
            refused.append(str(error))
    worker.join()
    assert _types.available_space(sim)["saturated"]
    assert ticks > 100 and refused and "running in another thread" in refused[0]
    check_invariants(sim)


def test_threads_whose_stacks_the_address_space_cannot_hold_are_refused_before_the_run():
    """Under an address-space limit (ulimit -v) a run is refused the threads whose stacks would take more than
    half of what is left, instead of aborting the interpreter when they start."""
    script = (
        "import resource, spherefill as sf\n"
        "def address_space_used():\n"
        "    return int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
        "resource.setrlimit(resource.RLIMIT_AS, (address_space_used() + (48 << 20),) * 2)\n"
        "try:\n    sf.pack(8, radius=0.5, periodic=True, seed=1, max_attempts=2000, threads=8)\n"
        "except ValueError as error:\n    print(error)\n"
        "print(sf.pack(8, radius=0.5, periodic=True, seed=1, max_attempts=2000, threads=1).count)\n"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    refusal, count = run.stdout.splitlines()
    assert "threads is 8: their stacks would take" in refusal and "address space left under the limit" in refusal
    assert int(count) == sf.pack(8, radius=0.5, periodic=True, seed=1, max_attempts=2000, threads=1).count
