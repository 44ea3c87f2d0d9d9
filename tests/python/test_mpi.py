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
