"""A one-page picture of a packing: cross-section, radius histogram and packing history."""

from __future__ import annotations

import math
import os
from pathlib import Path

import numpy as np

from spherefill.inputs import boundary_text
from spherefill.io import check_writable
from spherefill.packing import Packing
from spherefill.safeio import atomic_path


def cross_section(packing: Packing, height: float | None = None) -> np.ndarray:
    """Circles where the spheres cut the plane z = ``height`` (default: mid-height).

    Along periodic axes the spheres' images across the box faces are included, so circles cut by a face
    reappear on the opposite side.

    Returns
    -------
    numpy.ndarray
        (K, 3) array of circle centre x, centre y and radius.
    """
    box = packing.box
    lengths = np.array([box.length_x, box.length_y, box.length_z])
    z0 = 0.5 * lengths[2] if height is None else float(height)
    positions, radii = packing.positions, packing.radii
    dz = positions[:, 2] - z0
    periodic_x, periodic_y, periodic_z = box.periodic_axes
    if periodic_z:
        dz = dz - lengths[2] * np.round(dz / lengths[2])
    cut = np.abs(dz) < radii
    centres = positions[cut, :2]
    circle_radii = np.sqrt(radii[cut] ** 2 - dz[cut] ** 2)
    if periodic_x or periodic_y:
        images = {True: (-1, 0, 1), False: (0,)}
        shifts = [(sx, sy) for sx in images[periodic_x] for sy in images[periodic_y]]
        centres = np.concatenate([centres + np.array([sx * lengths[0], sy * lengths[1]]) for sx, sy in shifts])
        circle_radii = np.tile(circle_radii, len(shifts))
        lo, hi = -circle_radii[:, None], lengths[:2] + circle_radii[:, None]
        keep = np.all((centres > lo) & (centres < hi), axis=1)
        centres, circle_radii = centres[keep], circle_radii[keep]
    return np.column_stack([centres, circle_radii]) if len(circle_radii) else np.empty((0, 3))


def check_picture_path(path: str | os.PathLike) -> Path:
    """Raise ValueError unless ``path`` names a writable .png file; returns it as a Path."""
    path = check_writable(path)
    if path.suffix.lower() != ".png":
        raise ValueError(f"{path}: the picture is written as PNG; use a .png file name")
    return path


def plot(packing: Packing, path: str | os.PathLike) -> Path:
    """Save a PNG with the mid-height cross-section, the radius histogram and packing fraction vs attempts."""
    path = check_picture_path(path)
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.collections import PatchCollection
    from matplotlib.figure import Figure
    from matplotlib.patches import Circle, Rectangle

    box = packing.box
    figure = Figure(figsize=(15, 5), dpi=100, layout="constrained")
    section, histogram, history = figure.subplots(1, 3)

    circles = cross_section(packing)
    section.add_collection(PatchCollection([Circle((x, y), r) for x, y, r in circles],
                                           facecolor="#4c72b0", edgecolor="#1f3b66", linewidth=0.4))
    frame = Rectangle((0, 0), box.length_x, box.length_y, fill=False, edgecolor="black", linewidth=1.0)
    section.add_patch(frame)
    for collection in section.collections:
        collection.set_clip_path(frame)
    section.set_xlim(0, box.length_x)
    section.set_ylim(0, box.length_y)
    section.set_aspect("equal")
    section.set_title(f"cross-section at z = {0.5 * box.length_z:g} "
                      f"({boundary_text(box)})")
    section.set_xlabel("x")
    section.set_ylabel("y")

    radii = packing.radii
    if len(radii) and radii.max() > radii.min():
        histogram.hist(radii, bins=min(50, max(10, int(math.sqrt(len(radii))))), color="#55a868")
    elif len(radii):
        histogram.bar([radii[0]], [len(radii)], width=0.05 * max(radii[0], 1e-12), color="#55a868")
    histogram.set_title(f"{len(radii)} spheres")
    histogram.set_xlabel("radius")
    histogram.set_ylabel("count")

    attempts = np.asarray(packing.history.get("attempts", []))
    fraction = np.asarray(packing.history.get("packing_fraction", []))
    if len(attempts) > 1:
        history.plot(attempts, fraction, marker=".", color="#c44e52")
        history.set_xscale("symlog", linthresh=max(1.0, float(attempts[1])))
    history.set_title(f"packing fraction {packing.packing_fraction:.4f}\nstopped by {packing.stopped_by}")
    history.set_xlabel("attempts")
    history.set_ylabel("packing fraction")
    history.grid(True, alpha=0.3)

    with atomic_path(path) as temporary:
        figure.savefig(temporary, format="png")
    return path
