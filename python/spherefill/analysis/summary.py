"""The summary of a run: what a script, a table of many runs or a lab notebook needs from it, as plain data.

Imports the structure analysis, the files layer (atomic JSON) and the geometry layer.
"""

from __future__ import annotations

import json
import math
import platform
from pathlib import Path

import numpy as np

from spherefill.analysis.structure import mean_sphere_volume
from spherefill.files.atomic import atomic_path
from spherefill.geometry import box_lengths, periodic_axes
from spherefill.paths import check_writable
from spherefill.version import __version__


def summary(packing) -> dict:
    """Counts, fractions, seed, method, stop reason, timings and versions of one packing.

    Every value is a plain Python number, string, list or dict, so the result goes straight into JSON or a
    DataFrame row.

    Returns
    -------
    dict
        ``seed``, ``method``, ``stopped_by``, ``spheres``, ``attempts``, ``accepted``, ``rejected``,
        ``packing_fraction``, ``rsa_time`` (attempts × mean requested sphere volume / box volume),
        ``dimensions``, ``box_lengths``, ``periodic`` (per axis), ``radius_law``, ``radius_min``, ``radius_max``,
        ``radius_mean``, ``radius_median``, ``radius_std``, ``run_seconds`` and ``versions``; ``container``
        (its description, None for a box; the box is then its bounding box and the packing fraction is of the
        container's ``volume``) and ``volume``; ``densified`` (what pushed the spheres denser, see
        ``Packing.densified``; None for a packing as placed); ``available_space``, the space left for a new
        sphere over the run's last chunk that measured it, and ``available_bound``, the live voxel measure at the
        end (see ``spherefill.analysis.available_space``; None where unknown).
    """
    stats = packing.statistics
    lengths = [float(v) for v in box_lengths(packing.box)]
    attempts = int(stats.get("attempted_insertions", 0))
    unit = mean_sphere_volume(packing) / math.prod(lengths) if packing.count else math.nan
    result = {
        "seed": packing.seed,
        "method": packing.method,
        "stopped_by": packing.stopped_by,
        "spheres": int(packing.count),
        "attempts": attempts,
        "accepted": int(stats.get("accepted_insertions", packing.count)),
        "rejected": int(stats.get("rejected_insertions", 0)),
        "packing_fraction": float(stats.get("packing_fraction_simulator", math.nan)),
        "rsa_time": attempts * unit,
        "dimensions": len(lengths),
        "box_lengths": lengths,
        "periodic": list(periodic_axes(packing.box)),
        "radius_law": getattr(packing, "radius_law", ""),
        "container": None if getattr(packing, "container", None) is None else packing.container.description(),
        "volume": float(packing.volume) if hasattr(packing, "volume") else math.prod(lengths),
        "densified": dict(getattr(packing, "densified", None) or {}) or None,
    }
    history = getattr(packing, "history", None) or {}
    for name in ("available_space", "available_bound"):
        values = np.asarray(history.get(name, ()), dtype=np.float64)
        values = values[np.isfinite(values)]
        result[name] = float(values[-1]) if len(values) else None
    for name in ("radius_min", "radius_max", "radius_mean", "radius_median", "radius_std"):
        result[name] = float(stats.get(name, math.nan))
    # Files written before run times were kept say 0.
    result["run_seconds"] = packing.statistics.get("total_runtime_seconds") or None
    result["versions"] = {"spherefill": __version__, "numpy": np.__version__,
                          "python": platform.python_version()}
    return result


def write_json(packing, path) -> Path:
    """Write ``summary(packing)`` to ``path`` as JSON (NaN written as null), replacing it atomically."""
    path = check_writable(path)
    text = json.dumps(without_nan(summary(packing)), indent=2) + "\n"
    with atomic_path(path) as temporary:
        temporary.write_text(text, encoding="utf-8")
    return path


def without_nan(value):
    """``value`` with every float that is not finite (NaN, inf) replaced by None, in nested dicts and lists: what
    JSON can hold."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: without_nan(v) for k, v in value.items()}
    if isinstance(value, list):
        return [without_nan(v) for v in value]
    return value
