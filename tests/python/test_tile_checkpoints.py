"""Checkpoints of the tiled method: a run stopped at an epoch's end (by a watched flag or a signal) and resumed
on any layout of engines and threads is the run that never stopped; the files of the set are checked before any
work; a finished run resumes to itself, or further when a limit is raised."""

import json
import os
import shutil
import signal

import numpy as np
import pytest

import spherefill as sf
from spherefill.files import tile_checkpoint
from spherefill.files.checkpoint import digest
from spherefill.run import stops, tiles
from spherefill.run.arguments import box_of

from conftest import assert_valid_packing
from tiled_cases import CASES

# Engines in memory (each owning a range of tiles, as processes do) and threads, for the resumes (sf.resume
# itself resumes on one engine).
LAYOUTS = {"2 engines": (2, 1), "3 engines, 2 threads": (3, 2)}


class StopAfter:
    """A stop flag that is set from its ``calls``-th look on: the run stops at the end of that epoch."""

    def __init__(self, calls, action=None):
        self.calls = calls
        self.action = action

    def is_set(self):
        self.calls -= 1
        if self.calls == 0 and self.action is not None:
            self.action()
            return False
        return self.calls <= 0


def _pack(case, **extra):
    options = dict(case) | extra
    return sf.pack(options.pop("box"), method="tiles", seed=11, threads=1, **options)


def _stopped(case, path, epochs, action=None):
    """The run stopped at the end of epoch ``epochs``, with a checkpoint at every epoch's end."""
    with stops.watching(StopAfter(epochs, action)), pytest.raises(sf.Interrupted) as stop:
        _pack(case, checkpoint=path, checkpoint_every=0)
    return stop.value.packing


def _copy(path, folder):
    """A copy of the checkpoint set (index and parts) in ``folder``: each resume keeps its own."""
    folder.mkdir()
    shutil.copy(path, folder / path.name)
    shutil.copytree(tile_checkpoint.parts_folder(path), tile_checkpoint.parts_folder(folder / path.name))
    return folder / path.name


def _resume(path, parts, threads, **limits):
    saved = tile_checkpoint.read_index(path)
    return tiles.resume_tiles(saved, limits=saved.settings.limits | limits, threads=threads, parts=parts)


def _same_run(p, whole):
    assert p.same_spheres(whole) and np.array_equal(p.positions, whole.positions)
    assert p.stopped_by == whole.stopped_by
    runtime = {"total_runtime_seconds": p.statistics["total_runtime_seconds"]}
    assert p.statistics == whole.statistics | runtime
    assert all(np.array_equal(p.history[name], whole.history[name]) for name in whole.history)


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_run_stopped_and_resumed_on_any_layout_is_the_run_that_never_stopped(case, tmp_path):
    whole = _pack(case)
    path = tmp_path / "run.npz"
    # A saturating run takes about a hundred epochs here: stopped a third of the way.
    stopped = _stopped(case, path, 30 if case.get("saturate") else 3)
    assert stopped.stopped_by == "interrupted" and 0 < stopped.count < whole.count
    assert_valid_packing(stopped.positions, stopped.radii, stopped.box, case.get("min_separation", 0.0),
                         case.get("wall_padding", 0.0))
    for name, (parts, threads) in LAYOUTS.items():
        _same_run(_resume(_copy(path, tmp_path / name), parts, threads), whole)
    _same_run(sf.resume(path, threads=2), whole)


def test_a_signal_stops_the_run_at_the_end_of_the_epoch_and_the_run_resumes_from_there(tmp_path):
    """SIGINT in the middle of a run (Ctrl-C) is held to the epoch's end: the packing so far comes out with
    the checkpoint of that epoch, from which the run goes on as if it had never stopped."""
    case = CASES["slab"]
    whole = _pack(case)
    path = tmp_path / "run.npz"
    stopped = _stopped(case, path, 4, action=lambda: os.kill(os.getpid(), signal.SIGINT))
    assert stopped.stopped_by == "interrupted" and 0 < stopped.count < whole.count
    assert tile_checkpoint.read_index(path).state["spheres"] == stopped.count
    _same_run(sf.resume(path, threads=1), whole)


def test_the_set_holds_the_parts_of_the_last_epoch_alone(tmp_path):
    path = tmp_path / "run.npz"
    _pack(CASES["periodic"], checkpoint=path, checkpoint_every=0)
    saved = tile_checkpoint.read_index(path)
    assert saved.state["stopped_by"] == "max_attempts"
    assert sorted(p.name for p in tile_checkpoint.parts_folder(path).iterdir()) == \
        [entry["file"] for entry in saved.parts]


def test_a_finished_run_resumes_to_itself_and_further_when_a_limit_is_raised(tmp_path):
    case = CASES["closed, polydisperse"]
    path = tmp_path / "run.npz"
    done = _pack(case, checkpoint=path)
    again = sf.resume(path)
    assert again.same_spheres(done) and again.statistics["attempted_insertions"] == \
        done.statistics["attempted_insertions"]
    further = sf.resume(path, max_attempts=2 * case["max_attempts"])
    assert further.stopped_by == "max_attempts" and further.count > done.count
    assert {tuple(x) for x in done.positions} <= {tuple(x) for x in further.positions}
    assert_valid_packing(further.positions, further.radii, further.box, 0.0, case["wall_padding"])
    saturated = tmp_path / "saturated.npz"
    full = _pack(CASES["slab, saturated"], checkpoint=saturated)
    assert sf.resume(saturated, max_spheres=10**6).same_spheres(full)


def _alter(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 1
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("fault, words", [
    ("index altered", "run.npz: damaged or altered"),
    ("part missing", r"e00000002-p00001-of-00002.npz: part missing"),
    ("part altered", r"e00000002-p00000-of-00002.npz: part altered or damaged"),
    ("part of another epoch", r"e00000002-p00001-of-00002.npz: part altered or damaged"),
])
def test_a_damaged_missing_or_altered_file_of_the_set_is_refused_naming_it(tmp_path, fault, words):
    case = CASES["periodic, saturated"]
    sampler = sf.ConstantRadiusSampler(case["radius"])
    domain = box_of(case["box"], case["periodic"])
    path = tmp_path / "run.npz"
    limits = {"max_attempts": None, "max_spheres": None, "target_packing_fraction": None}

    def run(epochs, where):
        with stops.watching(StopAfter(epochs)), pytest.raises(sf.Interrupted):
            tiles.pack_tiles(domain, sampler, seed=11, limits=limits, min_separation=0.0, wall_padding=0.0,
                             threads=1, parts=2, saturate=True, checkpoint=where, checkpoint_every=0)

    run(2, path)
    parts = tile_checkpoint.parts_folder(path)
    if fault == "index altered":
        with np.load(path) as data:
            record, seal = str(data["record"][()]), str(data["digest"][()])
        np.savez(path, record=np.str_(record.replace('"seed": 11', '"seed": 12')), digest=np.str_(seal))
    elif fault == "part missing":
        (parts / "e00000002-p00001-of-00002.npz").unlink()
    elif fault == "part altered":
        _alter(parts / "e00000002-p00000-of-00002.npz")
    else:
        other = tmp_path / "other" / "run.npz"
        other.parent.mkdir()
        run(3, other)
        shutil.copy(tile_checkpoint.parts_folder(other) / "e00000003-p00001-of-00002.npz",
                    parts / "e00000002-p00001-of-00002.npz")
    for parts_now in (1, 3):
        with pytest.raises(sf.PackingFileError, match=words):
            _resume(path, parts_now, 1)


def test_progress_is_shown_from_the_epochs_and_changes_nothing(capsys):
    pytest.importorskip("tqdm")
    case = CASES["periodic"]
    shown = _pack(case, progress=True)
    assert "spheres, fraction" in capsys.readouterr().err
    assert shown == _pack(case)


def _tile_states(path):
    """How many tiles of the checkpoint still draw plain attempts, and how many have voxels (the first word of
    each tile's saved state)."""
    saved = tile_checkpoint.read_index(path)
    states = [0, 0]
    for _, arrays in tile_checkpoint.read_tiles(saved, np.arange(saved.record["tile_count"])):
        offsets = arrays["voxel_offsets"].astype(np.int64)
        for first in offsets[:-1]:
            states[int(arrays["voxel_words"][first])] += 1
    return states


def test_a_saturating_run_stopped_while_some_tiles_have_voxels_and_others_not_resumes_exactly(tmp_path):
    """A tile draws plain attempts until they stop paying, then builds its voxels: a checkpoint between the two
    keeps each tile's own state, and the run resumes on any layout as if it had never stopped."""
    case = CASES["periodic, saturated"]
    whole = _pack(case)
    path = tmp_path / "run.npz"
    _stopped(case, path, 10)
    plain, built = _tile_states(path)
    assert plain > 0 and built > 0
    for name, (parts, threads) in LAYOUTS.items():
        _same_run(_resume(_copy(path, tmp_path / name), parts, threads), whole)


@pytest.mark.parametrize("case", ["periodic", "periodic, saturated"])
def test_a_checkpoint_of_the_earlier_format_resumes_when_it_can_and_is_refused_naming_it_when_not(case, tmp_path):
    """Before a saturating tile's words told its state, they were its voxels alone: such a checkpoint is refused
    with the index's name, while a run to a limit (no voxels) reads the same and resumes."""
    whole = _pack(CASES[case])
    path = tmp_path / "run.npz"
    _stopped(CASES[case], path, 10 if CASES[case].get("saturate") else 3)
    with np.load(path) as data:
        record = json.loads(str(data["record"][()]))
    text = json.dumps(record | {"format": "spherefill tiled checkpoint 1"})
    np.savez(path, record=np.str_(text), digest=np.str_(digest(text, {})))
    if CASES[case].get("saturate"):
        with pytest.raises(sf.PackingFileError, match=r"run\.npz: a saturating run saved in the earlier format"):
            sf.resume(path)
    else:
        _same_run(sf.resume(path, threads=1), whole)
