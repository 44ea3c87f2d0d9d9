"""Attempt counts of saturated runs, whose RSA time passes 2^64 near the end: exact to the last attempt."""

import numpy as np
import pytest

import spherefill as sf
from spherefill import _types
from conftest import make_simulator

WIDE = 2**64
LARGEST = 2**64 - 1


def _saturated(budget, work=None):
    """A closed box whose saturation takes about 5 × 2^64 attempts, run in calls of `budget` attempts (and at
    most `work` steps) each."""
    sim = make_simulator((10, 10, 10, False), sampler=sf.UniformRadiusSampler(0.4, 0.6), seed=1,
                         maximum_consecutive_rejections=0)
    while not _types.available_space(sim)["saturated"]:
        if work is None:
            _types.run_voxel_attempts(sim, budget)
        else:
            _types.run_voxel_attempts(sim, budget, work)
    return sim


@pytest.fixture(scope="module")
def whole():
    return _saturated(LARGEST)


def test_counts_go_on_exactly_where_the_record_stops(whole):
    counts = _types.attempt_counts(whole)
    record = whole._cpp_statistics
    accepted = record.accepted_insertions
    assert counts["attempted_insertions"] > 4 * WIDE
    assert counts["attempted_insertions"] == accepted + counts["rejected_insertions"]
    # The record keeps its fields and its sum: full attempts, the rest rejections.
    assert record.attempted_insertions == LARGEST
    assert record.rejected_insertions == LARGEST - accepted
    times = _types.accepted_at(whole)
    assert times.dtype == object and times[-1] > WIDE and times[0] < WIDE
    assert all(later >= earlier for earlier, later in zip(times[:-1], times[1:]))
    assert counts["consecutive_rejections"] == counts["attempted_insertions"] - times[-1]


@pytest.mark.parametrize("budget, work", [(2**61 + 12345, None), (LARGEST, 7)])
def test_counts_do_not_depend_on_how_the_run_is_cut(whole, budget, work):
    # Budgets below 2^64 end inside the long skips; few steps per call end between darts.
    cut = _saturated(budget, work)
    assert np.array_equal(cut.sphere_configuration.positions_numpy(), whole.sphere_configuration.positions_numpy())
    assert _types.attempt_counts(cut) == _types.attempt_counts(whole)
    assert list(_types.accepted_at(cut)) == list(_types.accepted_at(whole))


def test_a_packing_shows_the_true_counts_everywhere(tmp_path):
    p = sf.pack((10, 10, 10), radius="uniform:0.4:0.6", seed=1)
    stats = p.statistics
    attempts = stats["attempted_insertions"]
    assert attempts > WIDE and attempts == stats["accepted_insertions"] + stats["rejected_insertions"]
    assert p.accepted_at[-1] > WIDE and p.history["attempts"][-1] == attempts
    summary = p.summary()
    assert summary["attempts"] == attempts and summary["rejected"] == stats["rejected_insertions"]
    assert summary["rsa_time"] == pytest.approx(attempts * sf.analysis.mean_sphere_volume(p) / 1000, rel=1e-12)
    assert f"| attempted insertions           | {attempts} |" in p.table()
    t, fraction = p.kinetics()
    assert t[-1] == pytest.approx(summary["rsa_time"], rel=1e-12)
    assert fraction[-1] == pytest.approx(p.packing_fraction, rel=1e-12)
    path = p.save(tmp_path / "p.npz")
    back = sf.load(path, check=True)
    assert back == p and list(back.accepted_at) == list(p.accepted_at)
    assert list(back.history["attempts"]) == list(p.history["attempts"])


def test_high_words_of_another_kind_of_array_are_refused(tmp_path):
    p = sf.pack((10, 10, 10), radius="uniform:0.4:0.6", seed=1)
    path = p.save(tmp_path / "p.npz")
    with np.load(path) as data:
        arrays = dict(data)
    arrays["accepted_at"] = arrays["accepted_at"].astype(np.float64)
    np.savez(tmp_path / "bad.npz", **arrays)
    with pytest.raises(sf.PackingFileError, match="accepted_at"):
        sf.load(tmp_path / "bad.npz")
