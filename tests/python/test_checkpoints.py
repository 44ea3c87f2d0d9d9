"""A checkpoint altered in any field is refused with an error that names the file, or resumes to a valid packing."""

import json
import math

import numpy as np
import pytest

import spherefill as sf
from spherefill.files.checkpoint import digest as checkpoint_digest

from conftest import check_invariants, free_probes

# Where the saved run stops, and where the resumed run is to stop.
SAVED_AT, RESUMED_TO = 300, 700


@pytest.fixture(scope="module")
def saved_run(tmp_path_factory):
    """The record and arrays of a checkpoint taken part of the way through a run in a slab (walls along z)."""
    path = tmp_path_factory.mktemp("checkpoint") / "run.npz"
    sf.pack((5, 6, 7), radius="uniform:0.4:0.8", periodic="xy", seed=2**64 - 3, max_attempts=SAVED_AT,
            max_consecutive_rejections=None, min_separation=0.05, wall_padding=0.1, record_attempts=True,
            checkpoint=path)
    record, arrays = _read(path)
    record["settings"]["limits"]["max_attempts"] = RESUMED_TO
    return record, arrays


def _read(path):
    """The record and the arrays of a checkpoint (without its digest)."""
    with np.load(path) as data:
        return (json.loads(str(data["record"][()])),
                {name: data[name] for name in data.files if name not in ("record", "digest")})


def _write(path, record, arrays, seal=True):
    """A checkpoint of this record and these arrays, sealed with their digest (as an altered file re-sealed by
    hand, which only the checks of its content can refuse) unless ``seal`` is false."""
    if record is not None:
        text = json.dumps(record)
        arrays = {"record": np.str_(text), **arrays}
        if seal:
            arrays["digest"] = np.str_(checkpoint_digest(text, {k: v for k, v in arrays.items() if k != "record"}))
    with open(path, "wb") as out:
        np.savez(out, **arrays)


def _negative(value):
    return -abs(value) - 1 if isinstance(value, (int, float)) and not isinstance(value, bool) else -1


def _huge(value):
    return 2**64 if isinstance(value, int) and not isinstance(value, bool) else 1e300


RECORD_ALTERATIONS = {"nan": lambda v: math.nan, "+inf": lambda v: math.inf, "-inf": lambda v: -math.inf,
                      "negative": _negative, "huge": _huge, "string": lambda v: "x", "list": lambda v: [1, 2],
                      "missing": None}


def _first_set(array, value, dtype):
    changed = np.array(array, dtype=dtype).reshape(-1)
    changed[0] = value
    return changed.reshape(array.shape)


ARRAY_ALTERATIONS = {
    "nan": lambda a: _first_set(a, math.nan, np.float64),
    "+inf": lambda a: _first_set(a, math.inf, np.float64),
    "-inf": lambda a: _first_set(a, -math.inf, np.float64),
    "negative": lambda a: _first_set(a, -abs(a.reshape(-1)[0].astype(np.float64)) - 1,
                                     np.float64 if a.dtype.kind == "f" else np.int64),
    "huge": lambda a: _first_set(a, 1e300 if a.dtype.kind == "f" else 2**64 - 1,
                                 np.float64 if a.dtype.kind == "f" else np.uint64),
    "string": lambda a: np.full(a.shape, "x"),
    "list": lambda a: np.stack([a, a]),
    "missing": None,
}

RECORD_FIELDS = [
    (), ("format",), ("method",), ("settings",), ("settings", "box"), ("settings", "box", 0),
    ("settings", "periodic"), ("settings", "periodic", 2), ("settings", "seed"), ("settings", "limits"),
    *[("settings", "limits", name) for name in ("max_attempts", "max_spheres", "max_consecutive_rejections",
                                                "target_packing_fraction")],
    ("settings", "min_separation"), ("settings", "wall_padding"), ("settings", "cell_size"),
    ("settings", "record_attempts"), ("sampler",), ("sampler", "kind"), ("sampler", "arguments"),
    ("sampler", "arguments", 0), ("sampler", "arguments", 1), ("statistics",),
    *[("statistics", name) for name in sf.packing.STATISTICS_FIELDS],
    ("engine_position",), ("largest_radius_seen",), ("seconds",), ("every",),
]
ARRAYS = ["positions", "radii", "accepted_at", "attempted_positions", "engine_words", "history_attempts",
          "history_spheres", "history_packing_fraction"]
CASES = [(field, alteration) for field in RECORD_FIELDS for alteration in RECORD_ALTERATIONS] + \
        [((name,), alteration) for name in ARRAYS for alteration in ARRAY_ALTERATIONS]


def _altered(saved_run, field, alteration):
    record, arrays = json.loads(json.dumps(saved_run[0])), dict(saved_run[1])
    if field and field[0] in arrays:
        change = ARRAY_ALTERATIONS[alteration]
        if change is None:
            del arrays[field[0]]
        else:
            arrays[field[0]] = change(arrays[field[0]])
        return record, arrays
    change = RECORD_ALTERATIONS[alteration]
    if not field:
        return (change(record) if change else None), arrays
    *parents, last = field
    holder = record
    for key in parents:
        holder = holder[key]
    if change is None:
        del holder[last]
    else:
        holder[last] = change(holder[last])
    return record, arrays


@pytest.mark.parametrize("field, alteration", CASES, ids=[".".join(map(str, f)) + " " + a for f, a in CASES])
def test_an_altered_checkpoint_is_refused_or_resumes_to_a_valid_packing(saved_run, tmp_path, field, alteration):
    path = tmp_path / "run.npz"
    _write(path, *_altered(saved_run, field, alteration))
    try:
        packing = sf.resume(path)
    except sf.PackingFileError as error:
        assert str(error).startswith(f"{path}: ")
        return
    check_invariants(packing)
    assert packing.statistics["attempted_insertions"] == RESUMED_TO


def _same_run(a, b):
    assert np.array_equal(a.positions, b.positions) and np.array_equal(a.radii, b.radii)
    assert np.array_equal(a.accepted_at, b.accepted_at)
    drop = "total_runtime_seconds"
    assert {k: v for k, v in a.statistics.items() if k != drop} == {k: v for k, v in b.statistics.items() if k != drop}


def test_a_checkpoint_with_the_median_spread_and_fraction_of_an_earlier_part_resumes_the_same(saved_run, tmp_path):
    """A run resumed from a finished one kept the median, spread and geometric fraction completed then until
    its end: its checkpoints are sound, and these values steer nothing."""
    record, arrays = saved_run
    path = tmp_path / "run.npz"
    _write(path, record, arrays)
    expected = sf.resume(path)
    earlier = sf.packing.sphere_statistics(arrays["radii"][:10], sf.Domain(*record["settings"]["box"]))
    stale = json.loads(json.dumps(record))
    for name in ("radius_median", "radius_std", "packing_fraction_geometry"):
        stale["statistics"][name] = earlier[name]
    _write(path, stale, arrays)
    _same_run(sf.resume(path), expected)


def test_a_run_from_initial_spheres_resumes_exactly(tmp_path):
    start = sf.pack((6, 6, 8), radius=0.9, periodic="xy", seed=4, max_spheres=6)
    run = dict(radius="uniform:0.3:0.7", periodic="xy", seed=9, max_consecutive_rejections=None, initial=start)
    whole = sf.pack((6, 6, 8), max_attempts=900, **run)
    path = tmp_path / "run.npz"
    sf.pack((6, 6, 8), max_attempts=350, checkpoint=path, **run)
    _same_run(sf.resume(path, max_attempts=900), whole)


@pytest.fixture(scope="module")
def given_run(tmp_path_factory):
    """A run of given radii in a slab, saved part of the way (in the middle of one radius's tries), and the run
    that never stopped."""
    radii = np.random.default_rng(3).uniform(0.3, 0.9, 300)
    run = dict(radii=radii, periodic="xy", seed=8, tries_per_sphere=40, initial=sf.pack(
        (9, 9, 6), radius=0.8, periodic="xy", seed=1, max_spheres=5))
    whole = sf.pack((9, 9, 6), **run)
    path = tmp_path_factory.mktemp("given") / "run.npz"
    sf.pack((9, 9, 6), max_attempts=2_345, checkpoint=path, **run)
    record, arrays = _read(path)
    return whole, record, arrays


def test_a_run_of_given_radii_resumes_exactly(given_run, tmp_path):
    whole, record, arrays = given_run
    assert record["sampler"]["tries"] > 0 and len(arrays["given_skipped"]) > 0  # saved mid-sphere, after skips
    path = tmp_path / "run.npz"
    _write(path, record, arrays)
    resumed = sf.resume(path, max_attempts=None)
    _same_run(resumed, whole)
    assert resumed.stopped_by == whole.stopped_by == "radii_unplaced"
    assert np.array_equal(resumed.unplaced_radii, whole.unplaced_radii)


def _set(record, arrays, name, value):
    if name in arrays:
        arrays[name] = value(arrays[name])
    else:
        record["sampler"][name] = value(record["sampler"][name])


GIVEN_ALTERATIONS = {
    "next past the list": ("next", lambda v: 301),
    "next before a placed sphere": ("next", lambda v: v - 20),
    "tries at the limit": ("tries", lambda v: 40),
    "skipped not rising": ("given_skipped", lambda a: a[::-1].copy() if len(a) > 1 else a + 10**6),
    "skipped one more": ("given_skipped", lambda a: np.append(a, np.uint64(0))),
    "another radius": ("given_radii", lambda a: a * 1.01),
    "radii as text": ("given_radii", lambda a: a.astype(str)),
    "no list": ("given_radii", lambda a: np.empty(0)),
}


@pytest.mark.parametrize("name, change", GIVEN_ALTERATIONS.values(), ids=GIVEN_ALTERATIONS.keys())
def test_an_altered_place_in_the_list_is_refused(given_run, tmp_path, name, change):
    _, record, arrays = given_run
    record, arrays = json.loads(json.dumps(record)), dict(arrays)
    _set(record, arrays, name, change)
    path = tmp_path / "run.npz"
    _write(path, record, arrays)
    with pytest.raises(sf.PackingFileError, match=f"^{path}: "):
        sf.resume(path)
    del arrays["given_skipped"]
    _write(path, given_run[1], arrays)
    with pytest.raises(sf.PackingFileError, match="given_skipped is missing"):
        sf.resume(path)


@pytest.mark.parametrize("box, radius, periodic, cut", [
    ((10, 10, 10), "uniform:0.4:0.6", False, {"max_attempts": 2**64 - 1}),  # saved inside a skip past 2^64
    ((12, 11, 6), 0.7, "xy", {"max_spheres": 60}),
    ((30, 28), 1.0, (True, False), {"max_spheres": 80}),
])
def test_a_saturating_run_resumes_exactly(tmp_path, box, radius, periodic, cut):
    run = dict(radius=radius, periodic=periodic, seed=1)
    whole = sf.pack(box, **run)
    path = tmp_path / "run.npz"
    part = sf.pack(box, checkpoint=path, saturate=True, **cut, **run)
    (limit, value), = cut.items()
    assert part.stopped_by == limit and whole.stopped_by == "saturated"
    assert part.statistics["attempted_insertions"] == value if limit == "max_attempts" else part.count == value
    resumed = sf.resume(path, threads=1, **{limit: None})
    _same_run(resumed, whole)
    assert resumed.stopped_by == "saturated" and resumed.method == "voxels"
    assert list(resumed.history["attempts"])[-1] == whole.statistics["attempted_insertions"]


def test_a_checkpoint_keeps_saturation_on(tmp_path):
    assert sf.pack(10, radius=1.0, periodic=True, seed=3, checkpoint=tmp_path / "run.npz").stopped_by == "saturated"


def _state_altered(words, change):
    words = words.copy()
    if change == "cut short":
        return words[:-1]
    if change == "one word more":
        return np.append(words, np.uint64(0))
    # The state ends with its refinements due (none here), after the last voxel.
    assert words[-1] == 0
    index = {"another format": 0, "another dimension": 1, "a voxel outside": -2}[change]
    words[index] = np.uint64(2**64 - 1) if change == "a voxel outside" else words[index] + np.uint64(1)
    return words


@pytest.mark.parametrize("change", ["cut short", "one word more", "another format", "another dimension",
                                    "a voxel outside"])
def test_an_altered_voxel_state_is_refused(tmp_path, change):
    path = tmp_path / "run.npz"
    sf.pack((12, 11, 6), radius=0.7, periodic="xy", seed=1, saturate=True, max_spheres=60, checkpoint=path)
    record, arrays = _read(path)
    arrays["voxel_state"] = _state_altered(arrays["voxel_state"], change)
    _write(path, record, arrays)
    with pytest.raises(sf.PackingFileError, match=f"^{path}: "):
        sf.resume(path, max_spheres=None)


def test_every_checkpoint_of_a_saturating_run_resumes_past_two_to_the_64_attempts(tmp_path):
    run = dict(radius="uniform:0.4:0.6", periodic="xy", seed=11)
    finished = tmp_path / "finished.npz"
    whole = sf.pack((9, 9, 6), checkpoint=finished, **run)
    assert whole.stopped_by == "saturated" and whole.statistics["attempted_insertions"] > 2**64
    _same_run(sf.resume(finished), whole)
    # A resume of a resume, its second part saved inside the last stretch of certain rejections.
    path = tmp_path / "run.npz"
    sf.pack((9, 9, 6), checkpoint=path, saturate=True, max_spheres=whole.count // 2, **run)
    sf.resume(path, max_spheres=whole.count - 1)
    again = sf.resume(path, max_spheres=None, threads=2)
    _same_run(again, whole)
    assert again.stopped_by == "saturated"


@pytest.mark.parametrize("array", [*ARRAYS, "voxel_state", "record"])
def test_a_checkpoint_changed_after_it_was_sealed_is_refused_as_damaged(tmp_path, array):
    path = tmp_path / "run.npz"
    sf.pack((6, 6, 5), radius=0.6, periodic="xy", seed=1, saturate=True, max_spheres=50, record_attempts=True,
            checkpoint=path)
    with np.load(path) as data:
        arrays = dict(data)
    changed = bytearray(arrays[array].tobytes())
    changed[len(changed) // 2] ^= 0x10
    arrays[array] = np.frombuffer(bytes(changed), dtype=arrays[array].dtype).reshape(arrays[array].shape)
    with open(path, "wb") as out:
        np.savez(out, **arrays)
    with pytest.raises(sf.PackingFileError, match=f"^{path}: (damaged or altered|not a usable)"):
        sf.resume(path)


def test_a_checkpoint_from_before_digests_resumes_with_every_other_check(saved_run, tmp_path):
    record, arrays = json.loads(json.dumps(saved_run[0])), dict(saved_run[1])
    path = tmp_path / "run.npz"
    _write(path, record, arrays, seal=False)
    with pytest.raises(sf.PackingFileError, match="not sealed"):
        sf.resume(path)
    record["format"] = "spherefill checkpoint 1"
    _write(path, record, arrays, seal=False)
    packing = sf.resume(path)
    check_invariants(packing)
    assert packing.statistics["attempted_insertions"] == RESUMED_TO
    record["statistics"]["sphere_count"] += 1
    _write(path, record, arrays, seal=False)
    with pytest.raises(sf.PackingFileError, match="sphere_count"):
        sf.resume(path)


def _voxel_run(box, radius, periodic, seed, count, path):
    """The record and arrays of a saturating run's checkpoint taken after `count` spheres, its voxels built."""
    part = sf.pack(box, radius=radius, periodic=periodic, seed=seed, saturate=True, max_spheres=count,
                   checkpoint=path)
    assert part.stopped_by == "max_spheres"
    record, arrays = _read(path)
    assert arrays["voxel_state"][2] == 1  # built
    return record, arrays


# Two saturating runs saved with their voxels built: equal spheres in a periodic box, and varying radii (several
# radius classes) in a closed one; each with the state of the same run further on, and of another run.
VOXEL_RUNS = {"periodic": ((6, 6, 6), 0.6, True, 79), "closed, varying": ((6, 5, 5), "uniform:0.35:0.55", False, 183)}
WORD_CHANGES = {"+1": lambda w, i: w + 1, "-1": lambda w, i: w - 1, "0": lambda w, i: 0,
                "2^64 - 1": lambda w, i: 2**64 - 1, "a bit flipped": lambda w, i: w ^ (1 << (i * 7 % 64))}


@pytest.fixture(scope="module", params=VOXEL_RUNS.values(), ids=VOXEL_RUNS.keys())
def voxel_run(request, tmp_path_factory):
    box, radius, periodic, count = request.param
    folder = tmp_path_factory.mktemp("voxels")
    record, arrays = _voxel_run(box, radius, periodic, 3, count, folder / "run.npz")
    later = _voxel_run(box, radius, periodic, 3, count + 8, folder / "later.npz")[1]["voxel_state"]
    other = _voxel_run(box, radius, periodic, 4, count, folder / "other.npz")[1]["voxel_state"]
    smallest = radius if isinstance(radius, float) else sf.parse_radius(radius).min_radius()
    return record, arrays, {"later": later, "another run's": other}, smallest


def _words_to_change(words):
    """Every word of a short state; of a long one the first 40 (the counts, flags and classes), the last 8 and 8
    between."""
    if len(words) <= 56:
        return range(len(words))
    return sorted({*range(40), *range(len(words) - 8, len(words)), *np.linspace(40, len(words) - 9, 8, dtype=int).tolist()})


def _resumed_or_refused(path, smallest):
    """Resume to saturation: a refusal that names the file, or a valid packing that has no room left if it says
    it is saturated."""
    try:
        packing = sf.resume(path, max_spheres=None, threads=2)
    except sf.PackingFileError as error:
        assert str(error).startswith(f"{path}: ")
        return
    check_invariants(packing)
    if packing.stopped_by == "saturated":
        free, _ = free_probes(packing, smallest, random_points=30_000, side=24)
        assert len(free) == 0, f"{packing.count} spheres say they are saturated, but one fits at {free[0]}"


def test_every_word_of_a_voxel_state_altered_is_refused_or_resumes_to_a_true_packing(voxel_run, tmp_path):
    record, arrays, states, smallest = voxel_run
    words = arrays["voxel_state"]
    path = tmp_path / "run.npz"
    cases = [(f"word {i} {name}", i, change) for i in _words_to_change(words) for name, change in WORD_CHANGES.items()]
    for label, i, change in cases:
        altered = words.copy()
        altered[i] = np.uint64(change(int(words[i]), i) % 2**64)
        _write(path, record, arrays | {"voxel_state": altered})
        try:
            _resumed_or_refused(path, smallest)
        except AssertionError as error:
            raise AssertionError(f"{label}: {error}") from None
    for name, state in states.items():
        _write(path, record, arrays | {"voxel_state": state})
        try:
            _resumed_or_refused(path, smallest)
        except AssertionError as error:
            raise AssertionError(f"{name} state: {error}") from None
