"""Checkpoints: a run saved so that it can go on later exactly as if it had never stopped.

A checkpoint is an ``.npz`` file holding the spheres, the statistics, the history, the settings of the run and
the random engine's full MT19937-64 state. Restored into a fresh simulator, it makes the same attempts the saved
simulator would have made, so a run stopped and resumed gives the packing of the run that never stopped, bit for
bit. It records the packing method, so that a method that cannot be continued this way is refused.
"""

from __future__ import annotations

import json
import os
import time
import warnings
import zipfile
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np

from spherefill import _types
from spherefill._types import Domain, RadiusSampler
from spherefill.packing import STATISTICS_FIELDS, Packing
from spherefill.readers import HISTORY_FIELDS, PackingFileError, check_packing, npz_shapes
from spherefill.safeio import atomic_path

FORMAT = "spherefill checkpoint 1"
# Random sequential addition, the one method whose state is the spheres, the counters and the engine.
METHOD = "rsa"
_NATIVE_SAMPLERS = ("ConstantRadiusSampler", "UniformRadiusSampler", "NormalRadiusSampler",
                    "LogNormalRadiusSampler", "DiscreteRadiusSampler", "TabulatedRadiusSampler")


@dataclass(frozen=True)
class RunSettings:
    """Everything that decides a run besides its sampler: what a checkpoint must bring back."""

    box: tuple[float, float, float]
    periodic: tuple[bool, bool, bool]
    seed: int
    limits: dict
    min_separation: float
    wall_padding: float
    cell_size: float | None
    record_attempts: bool

    @property
    def domain(self) -> Domain:
        return Domain(*self.box, periodic=self.periodic)


def describe_sampler(sampler: RadiusSampler) -> dict:
    """A sampler as data: the class and constructor arguments of a built-in one; only the class name of a
    sampler written in Python, which ``resume`` then needs to be given again."""
    kind = type(sampler).__name__
    if type(sampler).__module__ == _types.__name__ and kind in _NATIVE_SAMPLERS:
        # A size table's basis is an enum; its name is what the constructor takes.
        arguments = [arg.name if isinstance(arg, _types.TableBasis) else arg for arg in sampler.__getstate__()]
        return {"kind": kind, "arguments": arguments}
    return {"kind": "python", "class": f"{type(sampler).__module__}.{type(sampler).__qualname__}"}


def sampler_from(description: dict, given: RadiusSampler | None) -> RadiusSampler:
    """The sampler to continue with: ``given`` when the run used a Python sampler, else the saved built-in one."""
    if description["kind"] == "python":
        if given is None:
            raise ValueError(f"this run drew its radii from the Python sampler {description['class']}; pass an "
                             f"equivalent one as radius=")
        return given
    if given is not None:
        raise ValueError("this run used a built-in sampler, which the checkpoint restores; do not pass radius=")
    if description["kind"] not in _NATIVE_SAMPLERS:
        raise ValueError(f"unknown sampler {description['kind']!r}")
    return getattr(_types, description["kind"])(*description["arguments"])


class CheckpointWriter:
    """Writes a run's checkpoint to one file, at most every ``every`` seconds."""

    def __init__(self, path: str | os.PathLike, every: float, settings: RunSettings, sampler: RadiusSampler):
        self.path = Path(path)
        self.every = every
        self.settings = settings
        self.sampler = describe_sampler(sampler)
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
            "format": FORMAT, "method": METHOD, "settings": asdict(self.settings), "sampler": self.sampler,
            "statistics": {name: getattr(stats, name) for name in STATISTICS_FIELDS},
            "engine_position": position, "largest_radius_seen": _types.largest_radius_seen(sim),
            "seconds": seconds, "every": self.every,
        }
        config = sim.sphere_configuration
        arrays = {"positions": config.positions_numpy(), "radii": config.radii_numpy(), "engine_words": words,
                  "accepted_at": _types.accepted_at(sim),
                  "attempted_positions": sim._cpp_attempted_positions_numpy(),
                  **{"history_" + name: np.asarray(history[name]) for name in HISTORY_FIELDS}}
        # Uncompressed: centres and engine words are random bits, and a checkpoint should cost little time.
        with atomic_path(self.path) as temporary, open(temporary, "wb") as out:
            np.savez(out, record=np.str_(json.dumps(record)), **arrays)
        self.last = time.monotonic()


@dataclass
class Checkpoint:
    """A checkpoint read back and checked."""

    record: dict
    settings: RunSettings
    arrays: dict

    @property
    def packing(self) -> Packing:
        return Packing(positions=self.arrays["positions"], radii=self.arrays["radii"], box=self.settings.domain,
                       accepted_at=self.arrays["accepted_at"],
                       seed=self.settings.seed, statistics=self.record["statistics"], stopped_by="unknown",
                       history={name: self.arrays["history_" + name] for name in HISTORY_FIELDS})


def read_checkpoint(path: str | os.PathLike) -> Checkpoint:
    """Read and check a checkpoint; a damaged file or one that is not a checkpoint is a PackingFileError."""
    path = Path(path)
    size = path.stat().st_size
    try:
        with zipfile.ZipFile(path) as archive:
            npz_shapes(archive, size)
        with np.load(path, allow_pickle=False) as data:
            record = json.loads(str(data["record"][()]))
            arrays = {name: data[name] for name in data.files if name != "record"}
        if record.get("format") != FORMAT:
            raise ValueError("not a spherefill checkpoint")
        if record.get("method") != METHOD:
            raise ValueError(f"runs of the method {record.get('method')!r} cannot be resumed")
        saved = record["settings"]
        periodic = saved["periodic"]
        periodic = tuple(map(bool, periodic)) if isinstance(periodic, list) else (bool(periodic),) * 3
        settings = RunSettings(**{**saved, "box": tuple(saved["box"]), "periodic": periodic})
        checkpoint = Checkpoint(record, settings, arrays)
        for name in ("positions", "radii", "attempted_positions"):
            arrays[name] = np.asarray(arrays[name], dtype=np.float64)
        if arrays["engine_words"].shape != (312,) or arrays["engine_words"].dtype != np.uint64:
            raise ValueError("the engine state is not 312 unsigned 64-bit words")
        check_packing(checkpoint.packing, True)
    except (PackingFileError, MemoryError):
        raise
    except Exception as error:  # noqa: BLE001 - every fault of the content is the file's
        raise PackingFileError(f"{path}: not a usable checkpoint ({error})") from error
    return checkpoint


def restore(sim, checkpoint: Checkpoint) -> None:
    """Put the saved state into a fresh simulator built with the checkpoint's settings and sampler."""
    arrays, record = checkpoint.arrays, checkpoint.record
    _types.restore(sim, arrays["positions"], arrays["radii"], arrays["accepted_at"], record["statistics"],
                   arrays["engine_words"],
                   record["engine_position"], record["largest_radius_seen"], arrays["attempted_positions"])
