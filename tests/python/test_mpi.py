"""The tiled method over MPI processes (mpiexec from the environment, oversubscribed on one machine): the same
packing for 1, 2 and 3 processes, a process that dies ends the run, and more processes than tiles are refused."""

import importlib.util
import json
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import assert_valid_packing
from tiled_cases import CASES as TILED

# Only the processes under mpiexec import mpi4py: imported here, it would set other packages (ase) on MPI's way.
MPIEXEC = shutil.which("mpiexec", path=str(Path(sys.executable).parent)) or shutil.which("mpiexec")
pytestmark = pytest.mark.skipif(MPIEXEC is None or importlib.util.find_spec("mpi4py") is None,
                                reason="needs mpi4py and mpiexec")
WORKER = Path(__file__).with_name("mpi_worker.py")


def _mpi(processes, out, case, *extra, timeout=120):
    return subprocess.run([MPIEXEC, "-n", str(processes), sys.executable, str(WORKER), str(out), case, *extra],
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("case", TILED)
def test_the_packing_is_the_same_for_1_2_and_3_processes(case, tmp_path):
    import spherefill as sf
    from mpi_worker import CASES

    runs = []
    for processes in (1, 2, 3):
        done = _mpi(processes, tmp_path / f"{processes}.npz", case)
        assert done.returncode == 0, done.stderr
        runs.append(np.load(tmp_path / f"{processes}.npz"))
    for other in runs[1:]:
        np.testing.assert_array_equal(other["positions"], runs[0]["positions"])
        np.testing.assert_array_equal(other["radii"], runs[0]["radii"])
        assert json.loads(str(other["statistics"])) == json.loads(str(runs[0]["statistics"]))
    options = dict(CASES[case])
    alone = sf.pack(options.pop("box"), method="tiles", seed=11, threads=2, **options)
    np.testing.assert_array_equal(alone.positions, runs[0]["positions"])
    assert_valid_packing(alone.positions, alone.radii, alone.box, options.get("min_separation", 0.0),
                         options.get("wall_padding", 0.0))


def test_a_process_that_dies_ends_the_run_with_an_error(tmp_path):
    started = time.monotonic()
    done = _mpi(3, tmp_path / "out.npz", "long", "kill", timeout=100)
    assert done.returncode != 0
    assert time.monotonic() - started < 90
    assert not (tmp_path / "out.npz").exists()


def test_more_processes_than_tiles_are_refused_with_a_message(tmp_path):
    done = _mpi(3, tmp_path / "out.npz", "small")
    assert done.returncode != 0
    assert "tiles, fewer than the 3 processes" in done.stderr


def test_parts_written_by_each_process_load_as_the_whole_packing(tmp_path):
    import spherefill as sf
    from mpi_worker import CASES

    options = dict(CASES["slab"])
    alone = sf.pack(options.pop("box"), method="tiles", seed=11, threads=1, **options)
    done = _mpi(3, tmp_path / "run", "slab", "parts")
    assert done.returncode == 0, done.stderr
    loaded = sf.load(tmp_path / "run")
    assert loaded.same_spheres(alone) and loaded.seed == 11 and loaded.stopped_by == alone.stopped_by
    assert loaded.statistics["sphere_count"] == alone.count
    pieces = list(sf.files.iter_parts(tmp_path / "run" / "index.json"))
    assert len(pieces) == 3 and sum(p.count for p in pieces) == alone.count
    np.testing.assert_array_equal(sf.load(tmp_path / "run", part=1).radii, pieces[1].radii)
    # Files and images made a part at a time are those of the whole packing, to the byte.
    parts = sf.files.open_parts(tmp_path / "run")
    for suffix, options in ((".csv", {}), (".xyz", {}), (".data", dict(types=3, density=[1.0, 2.0, 3.0])),
                            (".vtk", {}), (".vtu", {}), (".npz", {})):
        streamed, whole = sf.files.save(parts, tmp_path / f"s{suffix}", **options), \
            sf.files.save(loaded, tmp_path / f"w{suffix}", **options)
        if suffix == ".npz":
            assert sf.load(streamed) == sf.load(whole)
        else:
            assert streamed.read_bytes() == whole.read_bytes(), suffix
    for kind in ("fraction", "labels"):
        np.testing.assert_array_equal(sf.analysis.voxelize(parts, 24, kind=kind), loaded.voxelize(24, kind=kind))


def test_the_command_line_packs_once_over_the_processes_and_writes_parts(tmp_path):
    import spherefill as sf

    command = [MPIEXEC, "-n", "2", str(Path(sys.executable).with_name("spherefill")), "--box", "16", "14", "15",
               "--radius", "0.5", "--periodic", "--method", "tiles", "--max-spheres", "900", "--seed", "11",
               "-o", f"{tmp_path / 'run'}/", "-o", str(tmp_path / "all.xyz"), "-o", str(tmp_path / "all.npy"),
               "--voxels", "20"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("stopped by: max_spheres") == 1  # the first process reports
    alone = sf.pack((16.0, 14.0, 15.0), radius=0.5, periodic=True, method="tiles", max_spheres=900, seed=11)
    assert sf.load(tmp_path / "run").same_spheres(alone)
    # The first process writes the other files from the parts.
    assert sf.load(tmp_path / "all.xyz").same_spheres(alone)
    np.testing.assert_array_equal(np.load(tmp_path / "all.npy"), alone.voxelize(20))


def test_the_command_line_writes_the_summary_and_the_picture_of_the_whole_packing_from_the_first_process(tmp_path):
    command = [str(Path(sys.executable).with_name("spherefill")), "--box", "16", "14", "15", "--radius",
               "uniform:0.4:0.5", "--periodic", "--method", "tiles", "--max-spheres", "700", "--seed", "11",
               "--quiet"]
    done = subprocess.run([MPIEXEC, "-n", "3", *command, "-o", f"{tmp_path / 'run'}/", "--json",
                           str(tmp_path / "three.json")], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    alone = subprocess.run([*command, "-o", str(tmp_path / "alone.npz"), "--json", str(tmp_path / "alone.json")],
                           capture_output=True, text=True, timeout=120)
    assert alone.returncode == 0, alone.stderr
    three, one = (json.loads((tmp_path / name).read_text()) for name in ("three.json", "alone.json"))
    assert three["spheres"] == 700 and three["radius_mean"] > 0.4
    assert {k: v for k, v in three.items() if k != "run_seconds"} == {k: v for k, v in one.items() if k != "run_seconds"}
    if importlib.util.find_spec("matplotlib") is not None:
        drawn = subprocess.run([MPIEXEC, "-n", "2", *command, "-o", f"{tmp_path / 'other'}/", "--plot",
                                str(tmp_path / "p.png")], capture_output=True, text=True, timeout=120)
        assert drawn.returncode == 0, drawn.stderr
        assert (tmp_path / "p.png").read_bytes().startswith(b"\x89PNG")


def _copy_checkpoint(source, target):
    from spherefill.files import tile_checkpoint

    target.mkdir()
    shutil.copy(source / "run.npz", target / "run.npz")
    shutil.copytree(tile_checkpoint.parts_folder(source / "run.npz"), tile_checkpoint.parts_folder(target / "run.npz"))
    return target


def test_a_run_stopped_on_one_process_resumes_on_any_number_of_them(tmp_path):
    """A stop asked of the last process alone ends the run on both at the same epoch, with its checkpoint;
    resumed on 1 process (without MPI) or 3, it is the run that never stopped."""
    import spherefill as sf
    from mpi_worker import CASES

    options = dict(CASES["closed, polydisperse, saturated"])
    alone = sf.pack(options.pop("box"), method="tiles", seed=11, threads=1, **options)
    (tmp_path / "stopped").mkdir()
    done = _mpi(2, tmp_path / "stopped", "closed, polydisperse, saturated", "stop")
    assert done.returncode == 0, done.stderr
    resumed = sf.resume(_copy_checkpoint(tmp_path / "stopped", tmp_path / "one") / "run.npz", threads=1)
    assert resumed.same_spheres(alone) and resumed.statistics["attempted_insertions"] == \
        alone.statistics["attempted_insertions"]
    done = _mpi(3, _copy_checkpoint(tmp_path / "stopped", tmp_path / "three"), "closed, polydisperse, saturated",
                "resume")
    assert done.returncode == 0, done.stderr
    three = np.load(tmp_path / "three" / "resumed.npz")
    np.testing.assert_array_equal(three["positions"], alone.positions)
    np.testing.assert_array_equal(three["radii"], alone.radii)
    wall_time = {"total_runtime_seconds": 0.0}
    assert json.loads(str(three["statistics"])) | wall_time == alone.statistics | wall_time


def _descendants(pid):
    """The processes started under ``pid``, found by their parents in /proc."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parents[int(entry.name)] = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = [], [pid]
    while frontier:
        children = [child for child, parent in parents.items() if parent in frontier]
        found += children
        frontier = children
    return found


def test_a_signal_to_one_process_of_the_command_line_stops_every_process_at_an_epoch_end(tmp_path):
    """SIGTERM to one process of ``mpiexec -n 2 spherefill ...``: both stop at the same epoch's end, write
    their parts and the checkpoint of that epoch, and the run resumes from it."""
    import os
    import signal

    import spherefill as sf
    from spherefill.files import tile_checkpoint

    index = tmp_path / "run.npz"
    command = [MPIEXEC, "-n", "2", sys.executable, "-m", "spherefill", "--box", "40", "--radius", "0.5",
               "--periodic", "--method", "tiles", "--max-attempts", str(10**12), "--seed", "11", "--threads", "1",
               "--checkpoint", str(index), "--checkpoint-every", "0", "-o", f"{tmp_path}/out/", "--quiet"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not index.exists() and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.05)
        ranks = [pid for pid in _descendants(process.pid)
                 if b"--checkpoint" in Path(f"/proc/{pid}/cmdline").read_bytes()
                 and b"mpiexec" not in Path(f"/proc/{pid}/cmdline").read_bytes()]
        assert index.exists() and len(ranks) == 2, process.stderr.read() if process.poll() is not None else ranks
        os.kill(ranks[-1], signal.SIGTERM)
        _, errors = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
    loaded = sf.load(tmp_path / "out")
    assert loaded.stopped_by == "interrupted", errors
    saved = tile_checkpoint.read_index(index)
    assert saved.state["stopped_by"] == "interrupted" and saved.state["spheres"] == loaded.count
    resumed = sf.resume(index, max_spheres=loaded.count + 100, threads=1)
    assert resumed.stopped_by == "max_spheres" and resumed.count == loaded.count + 100
    assert {tuple(x) for x in loaded.positions} <= {tuple(x) for x in resumed.positions}
