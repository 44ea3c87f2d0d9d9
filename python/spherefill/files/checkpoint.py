"""Checkpoints: a run saved so that it can go on later exactly as if it had never stopped.

A checkpoint is an ``.npz`` file holding the spheres, the statistics, the history, the settings of the run and
the random engine's full MT19937-64 state. Restored into a fresh simulator, it makes the same attempts the saved
simulator would have made, so a run stopped and resumed gives the packing of the run that never stopped, bit for
bit. It records the packing method, so that a method that cannot be continued this way is refused.

A checkpoint is sealed with a SHA-256 digest of all it holds, which the reader verifies before anything else: a
file damaged on disk or in transfer, or altered by hand, is refused as a whole rather than checked field by field.

Imports the other file modules, the Packing record and the compiled types.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import time
import warnings
import zipfile
from dataclasses import asdict, dataclass, fields
from pathlib import Path

import numpy as np

from spherefill import _types
from spherefill._types import Box, Domain, RadiusSampler
from spherefill.containers import container_from
from spherefill.files.atomic import atomic_path
from spherefill.files.checks import (PackingFileError, acceptance_fault, geometric_fault, statistics_fault,
                                     structural_fault)
from spherefill.files.readers import npz_shapes
from spherefill.geometry import DIMENSIONS, ball_volumes
from spherefill.packing import (COUNTED_HISTORY, HISTORY_FIELDS, STATISTICS_FIELDS, Packing, complete_history,
                                count_arrays, counts_from_words)

FORMAT = "spherefill checkpoint 2"
# Checkpoints written before they were sealed: read with every check but the digest.
UNSEALED_FORMAT = "spherefill checkpoint 1"
# The packing method of the run, as the record names it: plain RSA, whose state is the spheres, the counters
# and the engine, and RSA by available-space sampling, which adds its voxel sets (the array voxel_state).
SAVED_METHODS = {"darts": "rsa", "voxels": "rsa by voxels"}
_NATIVE_SAMPLERS = ("ConstantRadiusSampler", "UniformRadiusSampler", "NormalRadiusSampler",
                    "LogNormalRadiusSampler", "DiscreteRadiusSampler", "TabulatedRadiusSampler")


@dataclass(frozen=True)
class RunSettings:
    """Everything that decides a run besides its sampler: what a checkpoint must bring back."""

    box: tuple[float, ...]
    periodic: tuple[bool, ...]
    seed: int
    limits: dict
    min_separation: float
    wall_padding: float
    cell_size: float | None
    record_attempts: bool
    # The container's description (see spherefill.containers), None for a box.
    container: dict | None = None

    @property
    def domain(self) -> Domain | Box:
        """The box: a Domain in three dimensions, a Box in the others."""
        return Domain(*self.box, periodic=self.periodic) if len(self.box) == 3 else Box(self.box, periodic=self.periodic)


def describe_sampler(sampler: RadiusSampler) -> dict:
    """A sampler as data: the class and constructor arguments of a built-in one; the progress of a run of given
    radii (whose radii and skipped indices go to arrays of their own, see ``given_arrays``); only the class name
    of a sampler written in Python, which ``resume`` then needs to be given again."""
    kind = type(sampler).__name__
    if isinstance(sampler, _types.GivenRadiusSampler):
        return {"kind": "given", "tries_per_sphere": sampler.tries_per_sphere, "next": sampler.next,
                "tries": sampler.tries}
    if type(sampler).__module__ == _types.__name__ and kind in _NATIVE_SAMPLERS:
        # A size table's basis is an enum; its name is what the constructor takes.
        arguments = [arg.name if isinstance(arg, _types.TableBasis) else arg for arg in sampler.__getstate__()]
        return {"kind": kind, "arguments": arguments}
    return {"kind": "python", "class": f"{type(sampler).__module__}.{type(sampler).__qualname__}"}


def given_arrays(sampler: RadiusSampler) -> dict:
    """The arrays a checkpoint of a run of given radii adds: the radii in the order they are placed, and the
    indices of those skipped so far."""
    if not isinstance(sampler, _types.GivenRadiusSampler):
        return {}
    return {"given_radii": np.asarray(sampler.radii, dtype=np.float64),
            "given_skipped": np.asarray(sampler.skipped, dtype=np.uint64)}


def sampler_from(checkpoint: Checkpoint, given: RadiusSampler | None) -> RadiusSampler:
    """The sampler to continue with: ``given`` when the run used a Python sampler, else the saved built-in one."""
    if checkpoint.sampler is None:
        if given is None:
            raise ValueError(f"this run drew its radii from the Python sampler {checkpoint.record['sampler']['class']};"
                             f" pass an equivalent one as radius=")
        return given
    if given is not None:
        raise ValueError("this run used a built-in sampler, which the checkpoint restores; do not pass radius=")
    return checkpoint.sampler


class CheckpointWriter:
    """Writes a run's checkpoint to one file, at most every ``every`` seconds."""

    def __init__(self, path: str | os.PathLike, every: float, settings: RunSettings, sampler: RadiusSampler,
                 method: str = "darts", container=None):
        self.path = Path(path)
        self.every = every
        self.settings = settings
        self.sampler = sampler
        self.method = method
        # A mask's image goes into the checkpoint, which must bring the run back on its own.
        self.image = getattr(container, "image", None)
        self.last = time.monotonic()

    def due(self) -> bool:
        return time.monotonic() - self.last >= self.every

    def write_or_warn(self, sim, history: dict, seconds: float) -> None:
        """``write``, turning a full disk or a lack of memory into a RuntimeWarning: the run itself can go on."""
        try:
            self.write(sim, history, seconds)
        except (OSError, MemoryError) as error:
            reason = error.strerror if isinstance(error, OSError) and error.strerror else error or "out of memory"
            warnings.warn(f"could not write the checkpoint {self.path}: {reason}; the earlier "
                          f"checkpoint stays in place", RuntimeWarning, stacklevel=2)
            self.last = time.monotonic()

    def write(self, sim, history: dict, seconds: float) -> None:
        """Save the simulator's state; call it only between attempts."""
        stats = sim._cpp_statistics
        words, position = _types.engine_state(sim)
        record = {
            "format": FORMAT, "method": SAVED_METHODS[self.method], "settings": asdict(self.settings),
            "sampler": describe_sampler(self.sampler),
            "statistics": {name: getattr(stats, name) for name in STATISTICS_FIELDS} | _types.attempt_counts(sim),
            "engine_position": position, "largest_radius_seen": _types.largest_radius_seen(sim),
            "seconds": seconds, "every": self.every,
        }
        config = sim.sphere_configuration
        arrays = {"positions": config.positions_numpy(), "radii": config.radii_numpy(), "engine_words": words,
                  **count_arrays("accepted_at", _types.accepted_at(sim)),
                  "attempted_positions": sim._cpp_attempted_positions_numpy(),
                  **given_arrays(self.sampler)}
        for name in HISTORY_FIELDS:
            arrays |= count_arrays("history_" + name, history[name])
        if self.method == "voxels":
            arrays["voxel_state"] = _types.voxel_state(sim)
        if self.image is not None:
            arrays["container_image"] = self.image
        text = json.dumps(record)
        # Uncompressed: centres and engine words are random bits, and a checkpoint should cost little time.
        with atomic_path(self.path) as temporary, open(temporary, "wb") as out:
            np.savez(out, record=np.str_(text), digest=np.str_(digest(text, arrays)), **arrays)
        self.last = time.monotonic()


def digest(record: str, arrays: dict) -> str:
    """The SHA-256 digest that seals a checkpoint: its record's text, then every array's name, type, shape and
    bytes, in the order of their names."""
    sha = hashlib.sha256(record.encode())
    for name in sorted(arrays):
        array = np.ascontiguousarray(arrays[name])
        sha.update(f"\0{name}\0{array.dtype.str}\0{array.shape}\0".encode())
        sha.update(array.data)
    return sha.hexdigest()


@dataclass
class Checkpoint:
    """A checkpoint read back and checked; ``sampler`` is None when the run drew from a Python sampler."""

    record: dict
    settings: RunSettings
    arrays: dict
    sampler: RadiusSampler | None
    container: object = None

    @property
    def method(self) -> str:
        """How the run proposed its spheres: ``"darts"`` or ``"voxels"``."""
        return next(name for name, saved in SAVED_METHODS.items() if saved == self.record["method"])

    @property
    def packing(self) -> Packing:
        return Packing(positions=self.arrays["positions"], radii=self.arrays["radii"], box=self.settings.domain,
                       accepted_at=_counts(self.arrays, "accepted_at"), container=self.container,
                       seed=self.settings.seed, statistics=self.record["statistics"], stopped_by="unknown",
                       history=complete_history({name: _counts(self.arrays, "history_" + name)
                                                 for name in HISTORY_FIELDS if "history_" + name in self.arrays}),
                       method=self.method)


def _counts(arrays: dict, name: str):
    """The array ``name`` joined with its high words, when it has any, into exact Python ints."""
    if name + "_high" not in arrays:
        return arrays[name]
    return counts_from_words(arrays[name], arrays[name + "_high"])


class _Fault(Exception):
    """A field of a checkpoint that is missing, of the wrong type, out of range or at odds with the rest;
    ``read_checkpoint`` adds the file name."""


_RECORD_FIELDS = {"format", "method", "settings", "sampler", "statistics", "engine_position", "largest_radius_seen",
                  "seconds", "every"}
_ARRAYS = {"positions", "radii", "engine_words", "accepted_at", "attempted_positions",
           *("history_" + name for name in COUNTED_HISTORY)}
# The space left, kept since it was measured: a checkpoint written before has none.
_SPACE_ARRAYS = {"history_" + name for name in HISTORY_FIELDS if name not in COUNTED_HISTORY}
_GIVEN_ARRAYS = {"given_radii", "given_skipped"}
# Counts past 2^64 - 1 (a voxel run near saturation) add their high words.
_HIGH_WORDS = {"accepted_at_high", "history_attempts_high"}
_LIMITS = {"max_attempts", "max_spheres", "max_consecutive_rejections", "target_packing_fraction"}


def read_checkpoint(path: str | os.PathLike) -> Checkpoint:
    """Read and check a checkpoint: every field for its type, its range and its agreement with the spheres.

    A damaged file, one that is not a checkpoint or one altered in any field is a PackingFileError that names
    the file and the field. The values of the limits are left to ``resume``, which holds them to the rules of
    ``pack``.
    """
    path = Path(path)
    size = path.stat().st_size
    try:
        with zipfile.ZipFile(path) as archive:
            npz_shapes(archive, size)
        with np.load(path, allow_pickle=False) as data:
            text = str(data["record"][()]) if "record" in data.files else None
            arrays = {name: data[name] for name in data.files if name not in ("record", "digest")}
            seal = str(data["digest"][()]) if "digest" in data.files else None
        record = _verified_record(text, seal, arrays)
        given = isinstance(record, dict) and isinstance(record.get("sampler"), dict) and \
            record["sampler"].get("kind") == "given"
        voxels = isinstance(record, dict) and record.get("method") == SAVED_METHODS["voxels"]
        names = _ARRAYS | (_GIVEN_ARRAYS if given else set()) | ({"voxel_state"} if voxels else set()) | (
            (_HIGH_WORDS | _SPACE_ARRAYS) & set(arrays))
        _same_names("the array ", set(arrays) - {"container_image"}, names)
        checkpoint = _checked(record, arrays)
    except _Fault as fault:
        raise PackingFileError(f"{path}: {fault}") from None
    except (PackingFileError, MemoryError):
        raise
    except Exception as error:  # noqa: BLE001 - every fault of the content is the file's
        raise PackingFileError(f"{path}: not a usable checkpoint ({error})") from error
    return checkpoint


def _verified_record(text: str | None, seal: str | None, arrays: dict):
    """The record of a checkpoint whose digest matches its content (none for the unsealed format)."""
    if text is None:
        raise _Fault("the array record is missing")
    record = json.loads(text)
    saved_format = record.get("format") if isinstance(record, dict) else None
    if saved_format == UNSEALED_FORMAT and seal is None:
        return record
    if saved_format != FORMAT:
        raise _Fault(f"not a spherefill checkpoint: its format is {saved_format!r}, not {FORMAT!r}")
    if seal is None:
        raise _Fault("the array digest is missing: the checkpoint is not sealed")
    if seal != digest(text, arrays):
        raise _Fault("damaged or altered: its content does not match its digest")
    return record


def _checked(record, arrays: dict) -> Checkpoint:
    if not isinstance(record, dict):
        raise _Fault("the record is not a JSON object")
    if record.get("method") not in SAVED_METHODS.values():
        raise _Fault(f"runs of the method {record.get('method')!r} cannot be resumed")
    _same_names("", set(record), _RECORD_FIELDS)
    settings = _settings(record["settings"])
    checkpoint = Checkpoint(record, settings, arrays, _sampler(record["sampler"], arrays),
                            _container(settings, arrays))
    for name in ("positions", "radii", "attempted_positions"):
        if arrays[name].dtype != np.float64:
            raise _Fault(f"the array {name} must hold float64, got {arrays[name].dtype}")
    for name in ("engine_words", "accepted_at", "voxel_state", *_HIGH_WORDS):
        if name in arrays and arrays[name].dtype != np.uint64:
            raise _Fault(f"the array {name} must hold unsigned 64-bit words, got {arrays[name].dtype}")
    for name in _HIGH_WORDS & set(arrays):
        low = arrays[name.removesuffix("_high")]
        if arrays[name].shape != low.shape or low.dtype != np.uint64:
            raise _Fault(f"the array {name} must hold one high word for each of the uint64 words of "
                         f"{name.removesuffix('_high')}")
    if checkpoint.method == "voxels" and arrays["voxel_state"].ndim != 1:
        raise _Fault(f"the array voxel_state must be a list of words, got shape {arrays['voxel_state'].shape}")
    if arrays["engine_words"].shape != (312,):
        raise _Fault(f"the array engine_words must hold the 312 words of the engine, got shape "
                     f"{arrays['engine_words'].shape}")
    if not isinstance(record["statistics"], dict):
        raise _Fault(f"statistics must be a JSON object, got {record['statistics']!r}")
    packing = checkpoint.packing
    problem = structural_fault(packing) or statistics_fault(packing.statistics, packing.radii, packing.box,
                                                            mid_run=True, region=packing.volume) or \
        geometric_fault(packing)
    if problem:
        raise _Fault(problem)
    _check_run(record, arrays, settings)
    if isinstance(checkpoint.sampler, _types.GivenRadiusSampler):
        _check_given(checkpoint.sampler, arrays, record["statistics"])
    return checkpoint


def _container(settings: RunSettings, arrays: dict):
    """The container of the run, None for a box; it must have the saved bounding box."""
    if settings.container is None:
        return None
    try:
        container = container_from(settings.container, arrays.pop("container_image", None))
    except (TypeError, ValueError) as error:
        raise _Fault(f"settings.container: {error}") from None
    if tuple(container.box.lengths) != settings.box or tuple(container.box.periodic_axes) != settings.periodic:
        raise _Fault("settings.box is not the container's bounding box")
    return container


def _same_names(prefix: str, found: set, expected: set) -> None:
    """Refuse a missing or an unknown field; ``prefix`` leads to it (``settings.``, ``the array `` ...)."""
    if found != expected:
        missing, unknown = sorted(expected - found), sorted(found - expected)
        raise _Fault(f"{prefix}{missing[0]} is missing" if missing else f"{prefix}{unknown[0]} is not a field of a "
                     f"checkpoint")


def _number(name: str, value, low: float = 0.0, *, above: bool = False) -> float:
    """``value``, which must be a finite number at least ``low`` (above it when ``above``)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or \
            value < low or (above and value == low):
        raise _Fault(f"{name} must be a finite number {'above' if above else 'at least'} {low}, got {value!r}")
    return float(value)


def _whole(name: str, value, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise _Fault(f"{name} must be a whole number from {low} to {high}, got {value!r}")
    return value


def read_settings(saved) -> RunSettings:
    """The settings of a run as a checkpoint's record holds them, checked; a fault is a PackingFileError that
    names the field (the caller adds the file)."""
    try:
        return _settings(saved)
    except _Fault as fault:
        raise PackingFileError(str(fault)) from None


def check_field_names(prefix: str, found: set, expected: set) -> None:
    """Refuse a missing or an unknown field of a checkpoint's record, as a PackingFileError that names it (the
    caller adds the file)."""
    try:
        _same_names(prefix, found, expected)
    except _Fault as fault:
        raise PackingFileError(str(fault)) from None


def read_sampler(description) -> RadiusSampler | None:
    """A built-in sampler as ``describe_sampler`` wrote it, None for one written in Python; a fault is a
    PackingFileError that names the field."""
    try:
        return _sampler(description, {})
    except _Fault as fault:
        raise PackingFileError(str(fault)) from None


def _settings(saved) -> RunSettings:
    if not isinstance(saved, dict):
        raise _Fault(f"settings must be a JSON object, got {saved!r}")
    # Checkpoints of boxes may lack the container, which came later.
    _same_names("settings.", set(saved) | {"container"}, {field.name for field in fields(RunSettings)})
    box, periodic, limits = saved["box"], saved["periodic"], saved["limits"]
    if not (isinstance(box, list) and len(box) in DIMENSIONS):
        raise _Fault(f"settings.box must be one length per axis (1 to {DIMENSIONS[-1]}), got {box!r}")
    box = tuple(_number("settings.box", length, above=True) for length in box)
    if isinstance(periodic, bool):
        periodic = [periodic] * len(box)
    if not (isinstance(periodic, list) and len(periodic) == len(box) and
            all(isinstance(flag, bool) for flag in periodic)):
        raise _Fault(f"settings.periodic must be true, false or one of them per axis, got {saved['periodic']!r}")
    if not isinstance(limits, dict):
        raise _Fault(f"settings.limits must be a JSON object, got {limits!r}")
    _same_names("settings.limits.", set(limits), _LIMITS)
    if not isinstance(saved["record_attempts"], bool):
        raise _Fault(f"settings.record_attempts must be true or false, got {saved['record_attempts']!r}")
    cell_size = saved["cell_size"]
    settings = RunSettings(
        box=box, periodic=tuple(periodic), seed=_whole("settings.seed", saved["seed"], 1, 2**64 - 1), limits=limits,
        min_separation=_number("settings.min_separation", saved["min_separation"]),
        wall_padding=_number("settings.wall_padding", saved["wall_padding"]),
        cell_size=None if cell_size is None else _number("settings.cell_size", cell_size, above=True),
        record_attempts=saved["record_attempts"], container=saved.get("container"))
    if not 0 < settings.domain.volume < math.inf:
        raise _Fault(f"settings.box {list(box)} has no finite volume")
    return settings


def _sampler(description, arrays: dict) -> RadiusSampler | None:
    """The saved built-in sampler, built from its arguments; a run of given radii's, at its place in the list;
    None for a sampler written in Python."""
    if not isinstance(description, dict):
        raise _Fault(f"sampler must be a JSON object, got {description!r}")
    kind = description.get("kind")
    if kind == "given":
        return _given_sampler(description, arrays)
    if kind == "python":
        _same_names("sampler.", set(description), {"kind", "class"})
        if not isinstance(description["class"], str):
            raise _Fault(f"sampler.class must be a class name, got {description['class']!r}")
        return None
    if kind not in _NATIVE_SAMPLERS:
        raise _Fault(f"sampler.kind must be 'python', 'given' or one of {', '.join(_NATIVE_SAMPLERS)}, got "
                     f"{kind!r}")
    _same_names("sampler.", set(description), {"kind", "arguments"})
    arguments = description["arguments"]
    if not isinstance(arguments, list):
        raise _Fault(f"sampler.arguments must be a list, got {arguments!r}")
    try:
        return getattr(_types, kind)(*arguments)
    except (TypeError, ValueError) as error:
        raise _Fault(f"sampler.arguments {arguments!r} do not make a {kind}: {error}") from None


def _given_sampler(description: dict, arrays: dict) -> RadiusSampler:
    """The sampler of a run of given radii at the place in its list where the run was saved."""
    _same_names("sampler.", set(description), {"kind", "tries_per_sphere", "next", "tries"})
    radii, skipped = arrays["given_radii"], arrays["given_skipped"]
    if radii.dtype != np.float64 or radii.ndim != 1 or len(radii) == 0:
        raise _Fault(f"the array given_radii must be a list of float64 radii, got dtype {radii.dtype} and shape "
                     f"{radii.shape}")
    if skipped.dtype != np.uint64 or skipped.ndim != 1:
        raise _Fault(f"the array given_skipped must be a list of indices, got dtype {skipped.dtype} and shape "
                     f"{skipped.shape}")
    tries_per_sphere = _whole("sampler.tries_per_sphere", description["tries_per_sphere"], 1, 2**64 - 1)
    next_radius = _whole("sampler.next", description["next"], 0, len(radii))
    tries = _whole("sampler.tries", description["tries"], 0, 2**64 - 1)
    try:
        sampler = _types.GivenRadiusSampler(radii.tolist(), tries_per_sphere)
        sampler.restore_progress(next_radius, tries, skipped.tolist())
    except ValueError as error:
        raise _Fault(f"the progress of the given radii cannot be: {error}") from None
    return sampler


def _check_given(sampler, arrays: dict, stats: dict) -> None:
    """The spheres a run of given radii placed are the radii before its place in the list that it did not skip."""
    placed = np.setdiff1d(np.arange(sampler.next), np.asarray(sampler.skipped, dtype=np.int64))
    radii = arrays["radii"][arrays["accepted_at"] != 0]
    if stats["accepted_insertions"] != len(placed) or not np.array_equal(radii, arrays["given_radii"][placed]):
        raise _Fault(f"the placed spheres are not the given radii before index {sampler.next} less the "
                     f"{len(sampler.skipped)} skipped")


def _check_run(record: dict, arrays: dict, settings: RunSettings) -> None:
    """The state of the run beside its spheres and statistics: engine, acceptance times, attempts, history."""
    stats, radii = record["statistics"], arrays["radii"]
    _whole("engine_position", record["engine_position"], 0, 312)
    largest = float(radii.max()) if len(radii) else 0.0
    seen = record["largest_radius_seen"]
    # The simulator takes no radius whose sphere has no finite volume, so it never saw one.
    if isinstance(seen, bool) or not isinstance(seen, (int, float)) or not seen >= largest or \
            not math.isfinite(float(ball_volumes(seen, len(settings.box)))):
        raise _Fault(f"largest_radius_seen must be a finite number at least the largest radius ({largest!r}), of "
                     f"a sphere whose volume is finite, got {seen!r}")
    _number("seconds", record["seconds"])
    _number("every", record["every"])
    problem = acceptance_fault(_counts(arrays, "accepted_at"), stats, mid_run=True)
    if problem:
        raise _Fault(problem)
    attempted = arrays["attempted_positions"]
    wanted = stats["attempted_insertions"] if settings.record_attempts else 0
    if attempted.shape != (wanted, len(settings.box)):
        raise _Fault(f"the array attempted_positions must have shape ({wanted}, {len(settings.box)}), got "
                     f"{attempted.shape}")
    if not np.all((attempted >= 0) & (attempted <= np.array(settings.box))):
        raise _Fault("an attempted position is not a point of the box")
    _check_history(arrays, stats)


def _check_history(arrays: dict, stats: dict) -> None:
    """The history: from its first record to its last, counts and a fraction that never fall nor pass today's."""
    ends = {"attempts": stats["attempted_insertions"], "spheres": stats["sphere_count"],
            "packing_fraction": stats["packing_fraction_simulator"]}
    for name in COUNTED_HISTORY:
        values = _counts(arrays, "history_" + name)
        kind = np.floating if name == "packing_fraction" else np.integer
        joined = values.dtype == object and "history_" + name + "_high" in arrays
        if not (joined or np.issubdtype(values.dtype, kind)) or values.ndim != 1 or len(values) == 0:
            raise _Fault(f"the array history_{name} must be a list of {'numbers' if kind is np.floating else 'counts'}"
                         f", got dtype {values.dtype} and shape {values.shape}")
        # Counts joined with their high words are exact Python ints, finite by nature.
        finite = joined or np.all(np.isfinite(values))
        if not (finite and values[0] >= 0 and np.all(values[1:] >= values[:-1])
                and values[-1] <= ends[name]):
            raise _Fault(f"the array history_{name} must rise from 0 or more to at most {ends[name]!r}")
    for name in sorted(_SPACE_ARRAYS & set(arrays)):
        values = arrays[name]
        if not np.issubdtype(values.dtype, np.floating) or values.shape != arrays["history_attempts"].shape or \
                not np.all(np.isnan(values) | ((values >= 0) & (values <= 1))):
            raise _Fault(f"the array {name} must hold one fraction from 0 to 1 (or NaN) per record of the history")


def restore(sim, checkpoint: Checkpoint) -> None:
    """Put the saved state into a fresh simulator built with the checkpoint's settings and sampler."""
    arrays, record = checkpoint.arrays, checkpoint.record
    # The median, spread and geometric fraction are completed when the run ends; until then they stand at 0.0,
    # so that an end that cannot complete them leaves no values of an earlier part of the run.
    statistics = record["statistics"] | dict.fromkeys(("radius_median", "radius_std", "packing_fraction_geometry"),
                                                      0.0)
    _types.restore(sim, arrays["positions"], arrays["radii"], arrays["accepted_at"], statistics,
                   arrays["engine_words"], record["engine_position"], record["largest_radius_seen"],
                   arrays["attempted_positions"], arrays.get("accepted_at_high", np.empty(0, dtype=np.uint64)))
    if checkpoint.method == "voxels":
        _types.restore_voxel_state(sim, arrays["voxel_state"])
