"""Ensembles: the same rows whichever executor ran them, files written whole, g(r) averaged."""

import contextlib
import json
import math
import os
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import spherefill as sf
from spherefill.ensemble import statistics_line

ARGUMENTS = {"box": 7.0, "radius": "uniform:0.6:1.0", "periodic": True, "max_consecutive_rejections": 2000}


def _rows(result):
    """The summaries without the wall-clock time, the one field that depends on the machine's load."""
    return [{k: v for k, v in row.items() if k != "run_seconds"} for row in result]


@pytest.fixture(scope="module")
def reference():
    return sf.ensemble([3, 1, 2], executor="threads", pair_correlation=(3.0, 15), **ARGUMENTS)


def test_rows_are_single_packings_in_seed_order(reference):
    assert [row["seed"] for row in reference] == [3, 1, 2]
    for row in reference:
        alone = sf.pack(seed=row["seed"], **ARGUMENTS)
        assert row["spheres"] == alone.count and row["packing_fraction"] == alone.packing_fraction
        assert row["attempts"] == alone.statistics["attempted_insertions"]


def test_processes_and_a_dask_cluster_give_the_same_rows(reference):
    from distributed import Client, LocalCluster

    by_processes = sf.ensemble([3, 1, 2], workers=2, pair_correlation=(3.0, 15), **ARGUMENTS)
    assert _rows(by_processes) == _rows(reference)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        by_dask = sf.ensemble([3, 1, 2], executor=client, pair_correlation=(3.0, 15), **ARGUMENTS)
    assert _rows(by_dask) == _rows(reference)
    assert np.array_equal(by_dask.g, reference.g) and np.array_equal(by_processes.g, reference.g)


def test_average_g_is_the_mean_of_the_packings(reference):
    each = [sf.pack(seed=s, **ARGUMENTS).pair_correlation(3.0, 15)[1] for s in (3, 1, 2)]
    assert np.allclose(reference.g, np.mean(each, axis=0), rtol=1e-12)
    assert np.allclose(reference.r, np.arange(15) * 0.2 + 0.1)


def test_frame_has_one_row_per_packing(reference):
    frame = reference.to_frame()
    assert list(frame["seed"]) == [3, 1, 2] and len(frame) == 3
    assert {"packing_fraction", "spheres", "stopped_by", "versions.numpy"} <= set(frame.columns)


def test_save_writes_each_packing_whole(tmp_path):
    result = sf.ensemble(2, executor=ThreadPoolExecutor(2), save=tmp_path / "p-{seed}.npz", **ARGUMENTS)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p-1.npz", "p-2.npz"]
    for row, path in zip(result, result.saved):
        assert sf.load(path).summary()["packing_fraction"] == row["packing_fraction"]
    sf.ensemble([5], executor="threads", save=tmp_path, **ARGUMENTS)
    assert (tmp_path / "packing-5.npz").exists()
    # Folders that do not exist yet are made, for a template and for a directory alike.
    sf.ensemble([6], executor="threads", save=tmp_path / "runs" / "xyz" / "p-{seed}.xyz", **ARGUMENTS)
    sf.ensemble([7], executor="threads", save=tmp_path / "new", **ARGUMENTS)
    assert (tmp_path / "runs" / "xyz" / "p-6.xyz").exists() and (tmp_path / "new" / "packing-7.npz").exists()
    with pytest.raises(ValueError, match=r"takes \{seed\}"):
        sf.ensemble([8], executor="threads", save=tmp_path / "one.npz", **ARGUMENTS)


def test_an_ensemble_shows_itself_in_one_line(reference):
    text = repr(reference)
    mean = np.mean([row["packing_fraction"] for row in reference])
    assert text.startswith(f"<EnsembleResult 3 packings, packing fraction {mean:.6f} ± ")
    assert text.endswith(", g(r) in 15 bins>") and "\n" not in text and len(text) < 120


@pytest.mark.parametrize("n_or_seeds, kwargs, error, text", [
    ([1, 1], {}, ValueError, "repeat"),
    (0, {}, ValueError, "at least 1"),
    (2, {"seed": 4}, TypeError, "seed"),
    (2, {"save": "/dev/null/runs"}, ValueError, "not a directory"),
    (2, {"executor": 42}, TypeError, "submit"),
    (2, {"pair_correlation": -1.0}, ValueError, "r_max"),
])
def test_bad_arguments_are_explained(n_or_seeds, kwargs, error, text):
    with pytest.raises(error, match=text):
        sf.ensemble(n_or_seeds, **{**ARGUMENTS, **kwargs})


class _PythonSampler(sf.RadiusSampler):
    def __init__(self):
        super().__init__()

    def sample(self, engine):
        return 0.8

    def max_radius(self):
        return 0.8


def test_a_sampler_written_in_python_runs_on_threads_and_is_refused_for_processes():
    assert len(sf.ensemble(2, executor="threads", box=6, radius=_PythonSampler(), periodic=True)) == 2
    with pytest.raises(TypeError, match="executor='threads'"):
        sf.ensemble(2, box=6, radius=_PythonSampler(), periodic=True)


def test_a_failing_packing_reports_its_error():
    with pytest.raises(ValueError, match="do not fit"):
        sf.ensemble(2, executor="threads", box=1.0, radius=2.0, max_spheres=1)


def _summaries(fractions, **case):
    row = {"dimensions": 3, "stopped_by": "saturated", "container": None, "periodic": [True] * 3,
           "radius_min": 1.0, "radius_max": 1.0} | case
    return [row | {"packing_fraction": f} for f in fractions]


def test_ensemble_statistics_against_a_hand_computation():
    fractions = [0.3841, 0.3839, 0.3845, 0.3836, 0.3842]
    result = sf.EnsembleResult(summaries=_summaries(fractions)).summary()
    # By hand: mean 0.38406, deviations 4, -16, 44, -46, 14 (1e-5): squares 4520e-10 / 4 = 1.13e-7.
    mean, std = 0.38406, math.sqrt(1.13e-7)
    error = std / math.sqrt(5)
    assert result["packings"] == 5
    assert result["mean"] == pytest.approx(mean, abs=1e-15) and result["std"] == pytest.approx(std)
    assert result["standard_error"] == pytest.approx(error)
    # Student's t for 4 degrees of freedom at 97.5 %: 2.776445 (from any table).
    assert result["interval"] == pytest.approx((mean - 2.776445 * error, mean + 2.776445 * error), rel=1e-6)
    assert result["published"] == 0.384130 and "Zhang and Torquato" in result["source"]
    assert result["distance"] == pytest.approx((mean - 0.384130) / math.hypot(error, 0.000005))
    line = statistics_line(result)
    assert "0.384060 ± 0.000150" in line and "95% interval [0.383643, 0.384477]" in line
    assert "-0.47 standard errors" in line


@pytest.mark.parametrize("case", [
    {"stopped_by": "max_consecutive_rejections"},
    {"periodic": [True, True, False]},
    {"radius_max": 1.2},
    {"container": {"kind": "ball"}},
    {"dimensions": 9},
])
def test_the_published_value_only_where_it_applies(case):
    result = sf.EnsembleResult(summaries=_summaries([0.38, 0.39], **case)).summary()
    assert result["published"] is None and result["distance"] is None
    assert "published" not in statistics_line(result)


def test_command_line(tmp_path, capsys):
    from spherefill.cli import main

    table, summary = tmp_path / "s.csv", tmp_path / "s.json"
    assert main(["ensemble", "--seeds", "3", "--seed", "10", "--executor", "threads", "--box", "7", "--periodic",
                 "--radius", "uniform:0.6:1.0", "--max-rejections", "2000", "--csv", str(table),
                 "--json", str(summary), "--rdf", "3"]) == 0
    printed = capsys.readouterr().out
    assert "packing fraction over 3 packings" in printed and "95% interval" in printed
    document = json.loads(summary.read_text())
    assert [row["seed"] for row in document["summaries"]] == [10, 11, 12]
    assert len(document["pair_correlation"]["g"]) == 100
    assert table.read_text().splitlines()[0].startswith("seed,")
    with pytest.raises(SystemExit) as stop:
        main(["ensemble", "--seeds", "2", "--box", "7", "-o", str(tmp_path / "x.xyz")])
    assert stop.value.code == 2 and "single packing" in capsys.readouterr().err


# Loaded in the fork server (so in every worker process) and in the main process: each packing says when it runs.
_ANNOUNCE = '''import os
import spherefill.run.runner as runner

run_in_chunks = runner._run_in_chunks

def announced(*args):
    os.write(1, f"running {os.getpid()}\\n".encode())
    return run_in_chunks(*args)

runner._run_in_chunks = announced
'''

_RUN = '''import multiprocessing, sys
import announce
from spherefill.cli import main
if __name__ == "__main__":
    multiprocessing.set_forkserver_preload(["announce"])
    sys.exit(main(sys.argv[1:]))
'''


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("executor, whole_group", [("threads", False), ("processes", False), ("processes", True)])
def test_command_line_stopped_by_sigterm_stops_its_packings_and_writes_nothing(tmp_path, executor, whole_group):
    (tmp_path / "announce.py").write_text(_ANNOUNCE)
    (tmp_path / "run.py").write_text(_RUN)
    (tmp_path / "saved").mkdir()
    process = subprocess.Popen(
        [sys.executable, "run.py", "ensemble", "--seeds", "6", "--workers", "2", "--executor", executor,
         "--box", "60", "--periodic", "--max-rejections", "0", "--max-attempts", str(10**12), "--no-progress",
         "--save", "saved", "--csv", "s.csv", "--json", "s.json"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        # Two packings at work, each of which would take hours.
        pids = [int(process.stdout.readline().split()[1]) for _ in range(2)]
        if whole_group:  # as a batch scheduler may signal every process of the job
            os.killpg(process.pid, signal.SIGTERM)
        else:
            process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=60)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == 143 and "interrupted (SIGTERM)" in err and "Traceback" not in err, err
    deadline = time.monotonic() + 30  # after a signal to the whole group, the workers end on their own
    while any(map(_alive, pids)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(map(_alive, pids))
    left = sorted(path.name for path in tmp_path.rglob("*") if "__pycache__" not in path.parts)
    assert left == ["announce.py", "run.py", "saved"]
