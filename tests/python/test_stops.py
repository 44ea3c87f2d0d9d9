"""Stops keep their packing, runs resume exactly, and what cannot finish is refused."""

import pickle
import re
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import spherefill as sf
from spherefill.run import runner as runner_module
from spherefill.run import stops

from conftest import check_invariants, make_simulator, wait_until_the_command_line_runs


class EngineDrawingSampler(sf.RadiusSampler):
    """A Python sampler that draws from the simulator's engine, and fails on call number `fail_at`."""

    def __init__(self, fail_at=None, error=KeyboardInterrupt):
        super().__init__()
        self.calls, self.fail_at, self.error = 0, fail_at, error

    def sample(self, engine):
        self.calls += 1
        if self.calls == self.fail_at:
            raise self.error("stop here")
        return engine.uniform(0.3, 0.7)

    def max_radius(self):
        return 0.7


def same_packing(a, b):
    assert np.array_equal(a.positions, b.positions) and np.array_equal(a.radii, b.radii)
    drop = "total_runtime_seconds"
    assert {k: v for k, v in a.statistics.items() if k != drop} == {k: v for k, v in b.statistics.items() if k != drop}


@pytest.mark.parametrize("error, caught", [(KeyboardInterrupt, sf.Interrupted), (MemoryError, MemoryError),
                                           (RuntimeError, RuntimeError)])
def test_an_error_in_the_run_carries_the_packing_built_so_far(error, caught):
    with pytest.raises(caught) as stop:
        sf.pack(12, radius=EngineDrawingSampler(fail_at=2500, error=error), periodic=True, seed=4)
    p = stop.value.packing
    assert p.stopped_by == ("interrupted" if error is KeyboardInterrupt else "error")
    assert p.statistics["attempted_insertions"] == 2500 and p.count > 100 and p.statistics["radius_std"] > 0
    check_invariants(p, failed_attempts=1)  # the attempt that raised


def test_memory_running_out_returns_the_partial_packing(tmp_path):
    script = (
        "import re, resource, spherefill as sf\n"
        "in_use = int(re.search(r'VmSize:\\s+(\\d+) kB', open('/proc/self/status').read())[1]) * 1024\n"
        "limit = in_use + 120 * 2**20\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "try:\n"
        "    sf.pack(1e6, radius=1.0, periodic=True, seed=8, max_consecutive_rejections=None, max_spheres=10**9)\n"
        "except MemoryError as error:\n"
        "    p = error.packing\n"
        "    print(p.count, p.stopped_by, p.statistics['sphere_count'])\n"
        "    p.save('part.npz')\n"
    )
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    count, reason, counted = run.stdout.split()
    assert reason == "error" and int(count) == int(counted) > 10**5
    part = sf.load(tmp_path / "part.npz")
    assert part.count == int(count)


def test_ctrl_c_while_the_packing_is_copied_out_still_returns_it(monkeypatch):
    real = runner_module._packing_of
    calls = []

    def interrupted_once(*args):
        calls.append(1)
        if len(calls) == 1:
            raise KeyboardInterrupt
        return real(*args)

    monkeypatch.setattr(runner_module, "_packing_of", interrupted_once)
    with pytest.raises(sf.Interrupted) as stop:
        sf.pack(8, radius=0.8, periodic=True, seed=5, max_spheres=30)
    assert stop.value.packing.count == 30 and stop.value.packing.stopped_by == "max_spheres"


def test_a_float_conversion_passes_keyboard_interrupt_through():
    class Radius:
        def __float__(self):
            raise KeyboardInterrupt

    class Sampler(sf.RadiusSampler):
        def sample(self, engine):
            return Radius()

        def max_radius(self):
            return 1.0

    sim = make_simulator(sampler=Sampler())
    with pytest.raises(KeyboardInterrupt):
        sim._cpp_attempt_single_insertion()


@pytest.fixture
def small_chunks(monkeypatch):
    monkeypatch.setattr(runner_module, "_FIRST_CHUNK", 97)
    monkeypatch.setattr(runner_module, "_CHUNK_SECONDS", 1e9)


RUN = dict(box=(9, 10, 11), periodic=True, seed=2**64 - 77, max_attempts=12_000, max_consecutive_rejections=None,
           min_separation=0.05, record_attempts=True)


def test_resumed_run_equals_the_run_never_stopped_native_sampler(tmp_path, small_chunks):
    whole = sf.pack(radius="uniform:0.3:0.8", **RUN)
    path = tmp_path / "run.npz"
    first = sf.pack(radius="uniform:0.3:0.8", **RUN | dict(max_attempts=5_000), checkpoint=path)
    assert first.statistics["attempted_insertions"] == 5_000
    resumed = sf.resume(path, max_attempts=12_000)
    same_packing(resumed, whole)
    assert np.array_equal(resumed.attempted_positions, whole.attempted_positions)
    assert resumed.statistics["total_runtime_seconds"] > first.statistics["total_runtime_seconds"]
    again = sf.resume(path)  # the checkpoint now holds the finished run
    same_packing(again, whole)
    path.write_bytes(path.read_bytes()[:-100])
    with pytest.raises(sf.PackingFileError, match="run.npz"):
        sf.resume(path)


def test_resumed_run_equals_the_run_never_stopped_python_sampler(tmp_path, small_chunks):
    whole = sf.pack(radius=EngineDrawingSampler(), **RUN)
    path = tmp_path / "run.npz"
    with pytest.raises(sf.Interrupted):
        sf.pack(radius=EngineDrawingSampler(fail_at=7_777), checkpoint=path, checkpoint_every=0, **RUN)
    with pytest.raises(ValueError, match="Python sampler"):
        sf.resume(path)
    resumed = sf.resume(path, radius=EngineDrawingSampler())
    same_packing(resumed, whole)


def test_cli_killed_by_sigterm_writes_a_valid_packing_and_resumes_exactly(tmp_path):
    args = ["--box", "40", "--periodic", "--radius", "1", "--seed", "3", "--max-rejections", "0", "--no-progress",
            "--max-attempts", str(10**12)]
    process = subprocess.Popen([sys.executable, "-m", "spherefill", *args, "-o", "part.npz",
                                "--checkpoint", "run.npz"], cwd=tmp_path, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    wait_until_the_command_line_runs(process)  # a run that would take hours
    process.send_signal(signal.SIGTERM)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 143, err
    assert "stopped by: interrupted (SIGTERM)" in out and "seed: 3" in out and "| sphere count" in out
    assert "Traceback" not in err
    part = sf.load(tmp_path / "part.npz")
    assert part.stopped_by == "interrupted" and part.count > 0
    check_invariants(part)
    end = part.statistics["attempted_insertions"] + 100_000
    run = subprocess.run([sys.executable, "-m", "spherefill", "--resume", "run.npz", "--max-attempts", str(end),
                          "-o", "whole.npz", "--quiet"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    whole = sf.pack(40, radius=1, periodic=True, seed=3, max_consecutive_rejections=None, max_attempts=end)
    same_packing(sf.load(tmp_path / "whole.npz"), whole)


@pytest.mark.parametrize("kwargs, text", [
    (dict(radius=0.0, max_consecutive_rejections=1000), "radius 0 never overlap"),
    (dict(radius=3.0, periodic=True), "overlap its own image"),
    (dict(radius=2.4, periodic=True, min_separation=0.3), "overlap its own image"),
    (dict(box=(1e-110, 1e-110, 1e-110), radius=0.0, max_spheres=3), "box volume"),
    (dict(box=sf.Domain(1e200, 1e200, 1e200), max_spheres=3), "box volume"),
    (dict(periodic="no"), "periodic axes must be letters among x, y, z"),
    (dict(record_attempts=1), "record_attempts must be True or False"),
])
def test_runs_that_cannot_finish_or_make_no_sense_are_refused(kwargs, text):
    arguments = dict(box=5, radius=0.5, seed=1) | kwargs
    with pytest.raises((ValueError, TypeError), match=text):
        sf.pack(arguments.pop("box"), **arguments)


def test_the_core_rejects_a_periodic_sphere_wider_than_the_box():
    sim = make_simulator(box=(10, 4, 10, True), sampler=sf.UniformRadiusSampler(1.0, 3.0), maximum_attempts=500)
    sim._cpp_run()
    check_invariants(sim)
    assert sim.sphere_configuration.radii_numpy().max() <= 2.0


def test_an_unreached_target_warns():
    with pytest.warns(RuntimeWarning, match="saturates near 0.384"):
        p = sf.pack(6, radius=0.5, periodic=True, seed=3, target_packing_fraction=0.5,
                    max_consecutive_rejections=2000)
    assert p.stopped_by == "max_consecutive_rejections"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sf.pack(6, radius=0.5, periodic=True, seed=3, target_packing_fraction=0.2)


def test_reentry_from_the_sampler_or_another_thread_is_refused():
    class Resetting(sf.RadiusSampler):
        sim = None

        def sample(self, engine):
            self.sim._cpp_reset()
            return 0.5

        def max_radius(self):
            return 0.5

    sampler = Resetting()
    sim = make_simulator(sampler=sampler, maximum_attempts=50)
    sampler.sim = sim
    with pytest.raises(RuntimeError, match="Simulator is busy"):
        sim._cpp_run()
    check_invariants(sim, failed_attempts=1)

    started, errors = threading.Event(), []

    class Slow(sf.RadiusSampler):
        def sample(self, engine):
            started.set()
            time.sleep(0.001)  # lets the other thread take the interpreter lock
            return engine.uniform(0.2, 0.4)

        def max_radius(self):
            return 0.4

    sim = make_simulator(sampler=Slow(), maximum_attempts=300, maximum_consecutive_rejections=0)

    def reset_while_running():
        started.wait()
        try:
            sim._cpp_reset()
        except RuntimeError as error:
            errors.append(error)

    other = threading.Thread(target=reset_while_running)
    other.start()
    sim._cpp_run()
    other.join()
    assert errors and "busy" in str(errors[0])
    assert sim._cpp_statistics.attempted_insertions == 300
    check_invariants(sim)


@pytest.mark.parametrize("args, text", [
    (["--box", "5", "--target", "1.5"], "argument --target: must be a number between 0 and 1"),
    (["--box", "5", "--max-attempts", "2.5"], "argument --max-attempts: expected a positive integer"),
    (["--box", "5", "--max-rejections", "0", "--method", "darts"],
     "--max-attempts, --max-spheres, --max-rejections, --target or --saturate"),
    (["--box", "10", "--periodic", "--radius", "20"], "overlap its own image"),
    (["--resume", "run.npz", "--box", "5"], "--box cannot be changed"),
    (["--radius", "1"], "--box is required"),
    (["--box", "5", "--radius", "-1"], "argument --radius: "),
    (["--resume", "missing.npz"], "argument --resume: "),
    (["--box", "5", "--checkpoint", "run.csv"], "argument --checkpoint: "),
])
def test_cli_errors_name_the_flag(tmp_path, args, text):
    run = subprocess.run([sys.executable, "-m", "spherefill", *args], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 2 and text in run.stderr, run.stderr
    assert len(run.stderr.strip().splitlines()) == 1


def test_cli_says_when_the_target_was_not_reached(tmp_path):
    run = subprocess.run([sys.executable, "-m", "spherefill", "--box", "6", "--periodic", "--radius", "0.5",
                          "--seed", "3", "--target", "0.5", "--max-rejections", "2000", "--quiet"],
                         cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0 and "saturates near 0.384" in run.stderr
    assert len(run.stderr.strip().splitlines()) == 1


def test_packings_compare_by_content():
    a = sf.pack(6, radius=0.5, seed=3, max_spheres=20)
    b = sf.pack(6, radius=0.5, seed=3, max_spheres=20)
    b.statistics["total_runtime_seconds"] = a.statistics["total_runtime_seconds"]
    assert a == b and a != sf.pack(6, radius=0.5, seed=4, max_spheres=20) and a != "packing"


def test_cli_stopped_by_sighup_exits_129_with_the_packing_written(tmp_path):
    process = subprocess.Popen([sys.executable, "-m", "spherefill", "--box", "30", "--periodic", "--max-rejections",
                                "0", "--max-attempts", str(10**12), "--no-progress", "-o", "part.csv"],
                               cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_until_the_command_line_runs(process)
    process.send_signal(signal.SIGHUP)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 129 and "stopped by: interrupted (SIGHUP)" in out, err
    check_invariants(sf.load(tmp_path / "part.csv"))


@pytest.mark.parametrize("args, missing", [(["--plot", "p.png"], "matplotlib"), (["--progress"], "tqdm")])
def test_cli_refuses_a_missing_library_before_any_work(tmp_path, args, missing):
    script = (f"import sys; sys.modules[{missing!r}] = None\n"  # as if it were not installed
              "from spherefill.cli import main; sys.exit(main(sys.argv[1:]))")
    run = subprocess.run([sys.executable, "-c", script, "--box", "5", "-o", "p.npz", *args], cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode == 2 and f"needs {missing}" in run.stderr and "Traceback" not in run.stderr
    assert not list(tmp_path.iterdir())


def test_memory_too_short_for_the_recorded_attempts_keeps_the_spheres(monkeypatch):
    def short_of_memory(self):
        raise MemoryError

    monkeypatch.setattr(sf.Simulator, "_cpp_attempted_positions_numpy", short_of_memory)
    with pytest.warns(RuntimeWarning, match="attempted positions are left out"):
        p = sf.pack(8, radius=0.5, periodic=True, seed=1, max_spheres=50, record_attempts=True)
    assert p.count == 50 and p.attempted_positions is None
    check_invariants(p)


def test_a_stop_flag_stops_the_runs_of_its_own_thread_only():
    flag = threading.Event()
    flag.set()
    elsewhere = []
    with stops.watching(flag):
        with pytest.raises(sf.Interrupted) as stop:
            sf.pack(8, radius=0.5, periodic=True, seed=1, max_spheres=10)
        other = threading.Thread(target=lambda: elsewhere.append(sf.pack(8, radius=0.5, periodic=True, seed=1,
                                                                         max_spheres=10)))
        other.start()
        other.join()
    assert stop.value.packing.count == 0 and stop.value.packing.stopped_by == "interrupted"
    assert elsewhere[0].count == 10 and sf.pack(8, radius=0.5, periodic=True, seed=1, max_spheres=10).count == 10
    # Sent back from a worker process, it keeps its packing.
    assert pickle.loads(pickle.dumps(stop.value)).packing == stop.value.packing


def _no_temporaries(folder):
    left = [path.name for path in folder.rglob("*") if path.name.startswith(".") or path.suffix == ".part"]
    assert not left, left


def test_cli_short_of_memory_writes_every_output_of_the_packing_built_so_far(tmp_path):
    script = (
        "import re, resource, sys\n"
        "from spherefill.cli import main\n"
        "in_use = int(re.search(r'VmSize:\\s+(\\d+) kB', open('/proc/self/status').read())[1]) * 1024\n"
        "limit = in_use + 60 * 2**20\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    names = ["p.npz", "p.csv", "p.xyz"]
    run = subprocess.run([sys.executable, "-c", script, "--box", "1e6", "--periodic", "--method", "darts",
                          "--max-rejections", "0", "--max-spheres", str(10**9), "--seed", "4", "--record-attempts",
                          "--no-progress", *[arg for name in names for arg in ("-o", name)]],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 1 and "spherefill: error: MemoryError" in run.stderr, run.stderr
    assert "Traceback" not in run.stderr and "stopped by: error" in run.stdout
    count = int(re.search(r"sphere count\s+\|\s+(\d+)", run.stdout)[1])
    assert count > 10**4
    for name in names:
        assert f"wrote: {name}" in run.stdout
        assert sf.load(tmp_path / name, check=False).count == count
    _no_temporaries(tmp_path)


@pytest.mark.parametrize("signals, abandoned", [(["SIGTERM"], False), (["SIGINT"], False),
                                                (["SIGTERM", "SIGHUP"], True)])
def test_cli_signal_while_writing_finishes_that_file_and_skips_the_rest(tmp_path, signals, abandoned):
    # The signals come from inside the writer of the second file, while it writes.
    script = (
        "import os, signal, sys\n"
        "import spherefill.files.writers as io\n"
        "write_xyz = io._WRITERS['.xyz']\n"
        "def signalled(packing, path):\n"
        f"    for name in {signals!r}:\n"
        "        os.kill(os.getpid(), getattr(signal, name))\n"
        "    write_xyz(packing, path)\n"
        "io._WRITERS['.xyz'] = signalled\n"
        "from spherefill.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    (tmp_path / "b.xyz").write_text("earlier\n")
    run = subprocess.run([sys.executable, "-c", script, "--box", "8", "--periodic", "--seed", "3", "-o", "a.npz",
                          "-o", "b.xyz", "-o", "c.csv", "--json", "d.json"], cwd=tmp_path, capture_output=True,
                         text=True, timeout=120)
    first = getattr(signal, signals[0])
    assert run.returncode == 128 + first and "Traceback" not in run.stderr, run.stderr
    complete = sf.load(tmp_path / "a.npz")
    assert "wrote: a.npz" in run.stdout and complete.stopped_by == "saturated"
    if abandoned:
        assert f"not written: b.xyz (abandoned at {signals[1]})" in run.stdout
        assert (tmp_path / "b.xyz").read_text() == "earlier\n"
    else:
        assert "wrote: b.xyz" in run.stdout
        assert np.array_equal(sf.load(tmp_path / "b.xyz").positions, complete.positions)
    for name in ("c.csv", "d.json"):
        assert f"not written: {name} ({signals[0]})" in run.stdout and not (tmp_path / name).exists()
    _no_temporaries(tmp_path)
