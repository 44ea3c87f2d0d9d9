"""A one-page picture of a packing: two cuts through the middle, g(r), the kinetics φ(t), the radii (or the
gaps between equal spheres) and the density across the box, under a title that says what was packed.

A packing in parts (``spherefill.files.parts.PackingParts``) is drawn a part at a time, never whole: the cuts, g(r)
and the gaps from the spheres of a central region of the box (the cuts show only that much anyway; g(r) and the
gaps are estimates, as they are from a sample of centres), the profiles and the radius distributions summed over
the parts.

Imports the structure analysis, the files layer (atomic writing, the readers' box), the geometry layer and the
Packing record.
"""

from __future__ import annotations

import dataclasses
import math
import os
from pathlib import Path

import numpy as np

from spherefill.analysis.structure import (density_profile, kinetics, mean_sphere_volume, nearest_gaps,
                                           pair_correlation, radial_profile, requested_radii)
from spherefill.files.atomic import atomic_path
from spherefill.files.readers import box_from
from spherefill.geometry import RSA_SATURATION_FRACTIONS, axis_names, ball_volume_factor, box_lengths, periodic_axes
from spherefill.packing import Packing
from spherefill.paths import check_writable

# A cut wider than this many mean diameters shows only its central part, so that circles stay visible.
_CUT_DIAMETERS = 30
# What a ball is called in each dimension.
_BALLS = ("rods", "disks", "spheres") + ("hyperspheres",) * 5


def plane_cut(packing, normal=2, at=None):
    """Circles where the spheres cut the plane perpendicular to axis ``normal`` at ``at`` (default: the
    middle of the box): ``slice_circles`` of a packing of spheres.

    Returns
    -------
    numpy.ndarray
        (K, 3) array: the circle centres along the two remaining axes (in increasing axis order) and the
        circle radius.
    """
    return slice_circles(packing, [a for a in range(3) if a != normal], None if at is None else [at])


def slice_circles(packing, plane=(0, 1), at=None):
    """Circles where the balls cut the plane spanned by the axes ``plane`` (two of them), through the point
    ``at`` on the other axes (default: the middle of the box). For disks the plane is the packing itself.

    Along periodic axes the balls' images across the faces are included, so a circle cut by a face reappears on
    the opposite side.

    Returns
    -------
    numpy.ndarray
        (K, 3) array: the circle centres along the two axes of the plane and the circle radius.
    """
    lengths = box_lengths(packing.box)
    periodic = periodic_axes(packing.box)
    u, v = plane
    others = [a for a in range(len(lengths)) if a not in plane]
    level = 0.5 * lengths[others] if at is None else np.asarray(at, dtype=np.float64)
    positions, radii = np.asarray(packing.positions), np.asarray(packing.radii)
    offset = positions[:, others] - level
    wraps = np.array([periodic[a] for a in others], dtype=bool)
    offset = np.where(wraps, offset - lengths[others] * np.round(offset / lengths[others]), offset)
    distance2 = np.sum(offset ** 2, axis=1)
    cut = distance2 < radii ** 2
    centres = positions[cut][:, [u, v]]
    circle_radii = np.sqrt(radii[cut] ** 2 - distance2[cut])
    shifts_u = (-1, 0, 1) if periodic[u] else (0,)
    shifts_v = (-1, 0, 1) if periodic[v] else (0,)
    if len(shifts_u) * len(shifts_v) > 1:
        sides = lengths[[u, v]]
        centres = np.concatenate([centres + sides * (su, sv) for su in shifts_u for sv in shifts_v])
        circle_radii = np.tile(circle_radii, len(shifts_u) * len(shifts_v))
        keep = np.all((centres > -circle_radii[:, None]) & (centres < sides + circle_radii[:, None]), axis=1)
        centres, circle_radii = centres[keep], circle_radii[keep]
    return np.column_stack([centres, circle_radii]) if len(circle_radii) else np.empty((0, 3))


def cross_section(packing: Packing, height: float | None = None) -> np.ndarray:
    """Circles where the spheres cut the plane z = ``height`` (default: mid-height): ``plane_cut`` across z.

    Returns
    -------
    numpy.ndarray
        (K, 3) array of circle centre x, centre y and radius.
    """
    return plane_cut(packing, 2, height)


def check_picture_path(path: str | os.PathLike, *, new_folders: bool = False) -> Path:
    """Raise ValueError unless ``path`` names a writable .png file; returns it as a Path. ``new_folders``: its
    folder may be missing, to be made (see ``spherefill.paths.check_writable``)."""
    path = check_writable(path, new_folders=new_folders)
    if path.suffix.lower() != ".png":
        raise ValueError(f"{path}: the picture is written as PNG; use a .png file name")
    return path


def title(packing) -> str:
    """Two lines: what was packed (box, periodicity, radius law, seed, method) and what came out."""
    lengths = box_lengths(packing.box)
    periodic = periodic_axes(packing.box)
    names = axis_names(len(lengths))
    kind = ("periodic" if all(periodic) else "closed" if not any(periodic)
            else "periodic in " + ("" if len(names) <= 3 else " ").join(n for n, p in zip(names, periodic) if p))
    law = (getattr(packing, "radius_law", "") or _placed_law(packing)).replace("RadiusSampler", "")
    if law.startswith("<"):  # a sampler written in Python has the default repr: show its class name
        law = law[1:].split(" ")[0].rsplit(".", 1)[-1] + " (Python)"
    method = {"darts": "plain RSA", "voxels": "RSA by available-space sampling"}.get(packing.method, packing.method)
    stats = packing.statistics
    attempts = int(stats.get("attempted_insertions", 0))
    container = getattr(packing, "container", None)
    what = f"{' × '.join(f'{L:g}' for L in lengths)} box, {kind}" if container is None else container.text()
    return (f"{what}  ·  radius {law}  ·  seed {packing.seed}  ·  "
            f"{method}\n{packing.count:,} {_BALLS[len(lengths) - 1]}, packing fraction {packing.packing_fraction:.5f} after "
            f"{attempts:,} attempts, stopped by {packing.stopped_by.replace('_', ' ')}")


def _placed_law(packing):
    if hasattr(packing, "pieces"):  # a packing in parts: not read for a title
        return "unknown law"
    radii = np.asarray(packing.radii)
    if len(radii) and radii.min() == radii.max():
        return f"{radii[0]:g}"
    return "unknown law"


def plot(packing, path: str | os.PathLike) -> Path:
    """Save the one-page PNG picture of ``packing`` (a Packing, or a packing in parts, read a part at a time) at
    ``path``.

    Panels: for spheres, x-y and x-z cuts through the middle of the box (only the spheres the plane cuts; the
    central part of a large box); for disks the packing itself, for rods the line, above three dimensions the
    x1-x2 slice through the middle of the other axes. Then g(r), the packing fraction against RSA time on a log
    axis (with the saturation fraction of equal balls), the requested and placed radius distributions by number
    and by volume (for equal radii: the nearest surface gaps), and the solid fraction across the last axis (in a
    cylinder or ball, against the distance from its axis or centre). A container is drawn in the cuts: its
    circles in red, a mask's False voxels in grey.
    """
    path = check_picture_path(path)
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    source = _PartsSource(packing) if hasattr(packing, "pieces") else _WholeSource(packing)
    d = len(box_lengths(packing.box))
    figure = Figure(figsize=(16, 10), dpi=100, layout="constrained")
    figure.suptitle(title(source.record), fontsize=12)
    grid = figure.subplots(2, 3)
    if d == 3:
        _draw_cut(grid[0, 0], source, (0, 1))
        _draw_cut(grid[0, 1], source, (0, 2))
    elif d == 1:
        grid[0, 0].remove()
        grid[0, 1].remove()
        _draw_line(figure.add_subplot(2, 3, (1, 2)), source)
    else:
        _draw_cut(grid[0, 0], source, (0, 1))
        _draw_profile(grid[0, 1], source, 0)
    _draw_pair_correlation(grid[0, 2], source)
    _draw_kinetics(grid[1, 0], source)
    if source.radii_differ:
        _draw_radii(grid[1, 1], source)
    else:
        _draw_gaps(grid[1, 1], source)
    container = getattr(packing, "container", None)
    if container is not None and container.radial_distance(packing.positions[:0]) is not None:
        _draw_radial_profile(grid[1, 2], packing)
    else:
        _draw_profile(grid[1, 2], source, d - 1)
    with atomic_path(path) as temporary:
        figure.savefig(temporary, format="png")
    return path


class _WholeSource:
    """What the panels read of a packing held whole."""

    def __init__(self, packing):
        self.record = packing          # title, kinetics, the box, the packing fraction
        self.near_middle = packing     # cuts and the line: at least the spheres near the box's middle
        self.region = packing          # g(r) and the gaps
        self.gapped = None             # the spheres of `region` whose gaps are drawn (None: all)
        radii = np.asarray(packing.radii)
        self.count = len(radii)
        self.diameter = _mean_diameter(packing)
        self.radii_differ = bool(len(radii) and radii.max() > radii.min())
        self.requested = requested_radii(packing, 1 << 16) if self.radii_differ else None
        self.radius_edges = (_radius_edges(self.requested, (float(radii.min()), float(radii.max())), self.count)
                             if self.radii_differ else None)

    def mean_volume(self):
        """The mean volume of the spheres asked for (the unit of RSA time)."""
        return mean_sphere_volume(self.record)

    def profile(self, axis):
        """Slab centres and solid fractions across ``axis``."""
        lengths = box_lengths(self.record.box)
        return density_profile(self.record, axis=axis, bins=_profile_bins(lengths[axis], self.diameter))

    def radius_densities(self):
        """The placed radii's probability densities over ``radius_edges``, by number and by volume."""
        radii = np.asarray(self.record.radii)
        d = len(box_lengths(self.record.box))
        return (np.histogram(radii, bins=self.radius_edges, density=True)[0],
                np.histogram(radii, bins=self.radius_edges, weights=radii ** d, density=True)[0])


class _PartsSource:
    """What the panels read of a packing in parts, one part in memory at a time: a first pass over the parts for the
    radii, a second for the spheres of a central region and the sums of the profiles and the radius histograms.

    The region is centred in the box and reaches past the central part the cuts show by the largest diameter
    and the reach of g(r), so that it holds every sphere the cuts meet and every neighbour g(r) counts about the
    spheres of its inner part. Its spheres form a packing of their own (`region`) in a box of the region's size,
    closed where the region is a slice of the box, so that g(r) corrects for its faces as for walls; the gaps
    are drawn for the spheres at least three mean diameters inside those faces (`gapped`), whose nearest
    neighbour within a diameter is then in the region too.
    """

    def __init__(self, parts):
        self.record = parts
        self.count = parts.count
        d = len(box_lengths(parts.box))
        total, volume, low, high = 0.0, 0.0, math.inf, -math.inf
        for _, radii in parts.pieces():
            if len(radii):
                total += float(np.sum(radii, dtype=np.float64))
                volume += float(np.sum(ball_volume_factor(d) * np.asarray(radii, dtype=np.float64) ** d))
                low, high = min(low, float(radii.min())), max(high, float(radii.max()))
        self._placed_mean_volume = volume / self.count if self.count else math.nan
        self.diameter = 2.0 * total / self.count if self.count and total > 0 else 1.0
        self.radii_differ = bool(self.count and high > low)
        lengths = box_lengths(parts.box)
        periodic = np.asarray(periodic_axes(parts.box))
        reach = _pair_reach(parts, self.diameter)
        shown = (4 if d == 1 else 1) * _CUT_DIAMETERS * self.diameter
        half = 0.5 * shown + 2.0 * max(high, 0.0) + reach + 3.0 * self.diameter
        whole_axis = 2.0 * half >= lengths
        start = np.where(whole_axis, 0.0, 0.5 * lengths - half)
        extent = np.where(whole_axis, lengths, 2.0 * half)
        self.requested = requested_radii(parts, 1 << 16) if self.radii_differ else None
        self.radius_edges = _radius_edges(self.requested, (low, high), self.count) if self.radii_differ else None
        # The solid fraction of a slab is the sum of each part's (no container: the slabs are equal).
        self._profiles = {}
        number = volume = 0.0
        kept_positions, kept_radii = [], []
        for positions, radii in parts.pieces():
            piece = dataclasses.replace(_header(parts), positions=positions, radii=radii)
            for axis in {0, d - 1}:
                z, density = density_profile(piece, axis=axis, bins=_profile_bins(lengths[axis], self.diameter))
                self._profiles[axis] = (z, self._profiles[axis][1] + density if axis in self._profiles else density)
            if self.radius_edges is not None:
                number = number + np.histogram(radii, bins=self.radius_edges)[0]
                volume = volume + np.histogram(radii, bins=self.radius_edges, weights=radii ** d)[0]
            offset = np.asarray(positions, dtype=np.float64) - start
            offset = np.where(periodic & ~whole_axis, offset - lengths * np.floor(offset / lengths), offset)
            inside = np.all(whole_axis | ((offset >= 0) & (offset < extent)), axis=1)
            kept_positions.append(offset[inside])
            kept_radii.append(np.asarray(radii, dtype=np.float64)[inside])
        self._number, self._volume = number, volume
        offsets = np.concatenate(kept_positions) if kept_positions else np.empty((0, d))
        radii = np.concatenate(kept_radii) if kept_radii else np.empty(0)
        self.near_middle = dataclasses.replace(_header(parts), positions=offsets + start, radii=radii)
        self.region = dataclasses.replace(_header(parts), positions=offsets, radii=radii,
                                          box=box_from(extent.tolist(), tuple(bool(p) for p in periodic & whole_axis)))
        clear = 3.0 * self.diameter
        self.gapped = np.all(whole_axis | ((offsets >= clear) & (offsets <= extent - clear)), axis=1)

    def mean_volume(self):
        """The mean volume of the spheres asked for (the unit of RSA time), else of those placed."""
        requested = requested_radii(self.record, 1 << 16)
        if requested is None:
            return self._placed_mean_volume
        d = len(box_lengths(self.record.box))
        return float(np.mean(ball_volume_factor(d) * requested ** d))

    def profile(self, axis):
        """Slab centres and solid fractions across ``axis`` (the first or the last)."""
        return self._profiles[axis]

    def radius_densities(self):
        """The placed radii's probability densities over ``radius_edges``, by number and by volume."""
        widths = np.diff(self.radius_edges)
        return self._number / (np.sum(self._number) * widths), self._volume / (np.sum(self._volume) * widths)


def _header(parts):
    """A Packing with the whole packing's record and no spheres, to be given the spheres of a piece or region."""
    d = len(box_lengths(parts.box))
    return Packing(positions=np.empty((0, d)), radii=np.empty(0), box=parts.box, seed=parts.seed,
                   statistics=parts.statistics, stopped_by=parts.stopped_by, history=parts.history,
                   radius_law=parts.radius_law, method=parts.method)


def _mean_diameter(packing):
    radii = np.asarray(packing.radii)
    return 2.0 * float(radii.mean()) if len(radii) and radii.mean() > 0 else 1.0


def _draw_cut(axes, source, plane):
    from matplotlib.collections import PatchCollection
    from matplotlib.patches import Circle, Rectangle

    packing = source.near_middle
    lengths = box_lengths(packing.box)
    names = axis_names(len(lengths))
    u, v = plane
    others = [a for a in range(len(lengths)) if a not in plane]
    window = _CUT_DIAMETERS * source.diameter
    low = np.maximum(0.0, 0.5 * lengths[[u, v]] - 0.5 * window)
    high = np.minimum(lengths[[u, v]], 0.5 * lengths[[u, v]] + 0.5 * window)
    circles = slice_circles(packing, plane)
    if len(circles):
        shown = np.all((circles[:, :2] > low - circles[:, 2:]) & (circles[:, :2] < high + circles[:, 2:]), axis=1)
        circles = circles[shown]
    patches = [Circle((a, b), r) for a, b, r in circles]
    _draw_container(axes, packing, plane)
    axes.add_collection(PatchCollection(patches, facecolor="#4c72b0", edgecolor="#1f3b66", linewidth=0.3))
    frame = Rectangle((0, 0), lengths[u], lengths[v], fill=False, edgecolor="black", linewidth=1.2)
    axes.add_patch(frame)
    for collection in axes.collections:
        collection.set_clip_path(frame)
    # The box outline and the circles may reach past a zoomed view; they must not shrink the layout.
    for artist in axes.collections + axes.patches:
        artist.set_in_layout(False)
    axes.set_xlim(low[0], high[0])
    axes.set_ylim(low[1], high[1])
    axes.set_aspect("equal")
    zoomed = np.any(high - low < lengths[[u, v]])
    where = ", ".join(f"{names[a]} = {0.5 * lengths[a]:g}" for a in others)
    axes.set_title((f"{names[u]}-{names[v]} cut at {where}" if others else "the packing")
                   + (" (central part)" if zoomed else ""))
    axes.set_xlabel(names[u])
    axes.set_ylabel(names[v])


def _draw_container(axes, packing, plane):
    """The container's section in a cut through the middle of its bounding box: the circles of a ball or
    shell and of a cylinder seen along its axis, and the False voxels of a mask in grey."""
    from matplotlib.patches import Circle

    container = getattr(packing, "container", None)
    if container is None:
        return
    u, v = plane
    if container.kind == "mask":
        lengths = box_lengths(packing.box)
        image = container.image
        index = tuple(slice(None) if a in plane else image.shape[a] // 2 for a in range(image.ndim))
        section = image[index]
        shut = np.ma.masked_where(section if u < v else section.T, np.ones(section.shape))
        axes.imshow(shut.T, origin="lower", extent=(0, lengths[u], 0, lengths[v]), cmap="Greys", vmin=0,
                    vmax=2.5, interpolation="nearest")
        return
    if container.kind == "cylinder" and "xyz".index(container.axis) in plane:
        return  # the section along the axis is the bounding box itself
    rings = [container.radius] + ([container.inner_radius] if getattr(container, "inner_radius", 0) > 0 else [])
    for radius in rings:
        axes.add_patch(Circle((container.radius, container.radius), radius, fill=False, edgecolor="#c44e52",
                              linewidth=1.2))


def _draw_radial_profile(axes, packing):
    distance, fraction = radial_profile(packing, bins=60)
    axes.plot(distance, fraction, color="#8172b3", linewidth=1.0)
    axes.axhline(packing.packing_fraction, color="grey", linewidth=0.8, linestyle=":", label="mean")
    axes.set_xlim(getattr(packing.container, "inner_radius", 0.0), packing.container.radial_extent)
    axes.set_ylim(0, max(0.5, 1.1 * float(np.nanmax(fraction)) if np.isfinite(fraction).any() else 0.5))
    around = "axis" if packing.container.kind == "cylinder" else "centre"
    axes.set_title(f"solid fraction against the distance from the {around}")
    axes.set_xlabel(f"distance from the {around}")
    axes.set_ylabel("solid fraction in the shell")
    axes.legend(fontsize=9)
    axes.grid(True, alpha=0.3)


def _draw_line(axes, source):
    """Rods on their line, as bars (the central part of a long line)."""
    from matplotlib.collections import PatchCollection
    from matplotlib.patches import Rectangle

    packing = source.near_middle
    length = float(box_lengths(packing.box)[0])
    diameter = source.diameter
    window = 4 * _CUT_DIAMETERS * diameter
    low, high = max(0.0, 0.5 * (length - window)), min(length, 0.5 * (length + window))
    x, r = np.asarray(packing.positions)[:, 0], np.asarray(packing.radii)
    shown = (x + r > low) & (x - r < high)
    bars = [Rectangle((a - b, -0.5 * diameter), 2 * b, diameter) for a, b in zip(x[shown], r[shown])]
    axes.add_collection(PatchCollection(bars, facecolor="#4c72b0", edgecolor="#1f3b66", linewidth=0.3))
    axes.set_xlim(low, high)
    axes.set_ylim(-2 * diameter, 2 * diameter)
    axes.set_yticks([])
    axes.set_title("the line" + (" (central part)" if high - low < length else ""))
    axes.set_xlabel("x")


def _pair_reach(packing, diameter):
    """How far g(r) is drawn: three diameters, below half of every periodic edge."""
    lengths = box_lengths(packing.box)
    reach = min([3.0 * diameter] + [0.49 * L for L, p in zip(lengths, periodic_axes(packing.box)) if p])
    if getattr(packing, "container", None) is not None:
        # g(r) is measured about the spheres at least r + a radius from the walls: leave some of them.
        reach = min(reach, 0.25 * float(lengths.min()))
    return reach


def _draw_pair_correlation(axes, source):
    diameter = source.diameter
    reach = _pair_reach(source.record, diameter)
    packing = source.region
    axes.set_title("pair correlation")
    axes.set_xlabel("r / mean diameter")
    axes.set_ylabel("g(r)")
    if packing.count < 2:
        return
    try:
        r, g = pair_correlation(packing, reach, bins=120, max_centres=20_000)
    except ValueError:   # a container with no sphere far enough from its walls (a fine pore image)
        axes.text(0.5, 0.5, f"no sphere lies {reach / diameter:.2g} diameters clear of the walls:\n"
                            "g(r) is measured about such spheres only", ha="center", va="center", fontsize=9,
                  transform=axes.transAxes)
        return
    axes.plot(r / diameter, g, color="#c44e52", linewidth=1.2)
    axes.axhline(1.0, color="grey", linewidth=0.8, linestyle=":")
    axes.set_xlim(0, reach / diameter)
    axes.grid(True, alpha=0.3)


def _recorded_kinetics(source):
    """The packing fraction against RSA time at the records of the run's history, for a packing without each
    sphere's time (a tiled run's: its history has a record per epoch); None with fewer than two records."""
    history = getattr(source.record, "history", None) or {}
    if len(history.get("attempts", ())) < 2 or "packing_fraction" not in history:
        return None
    unit = source.mean_volume() / float(np.prod(box_lengths(source.record.box)))
    t = np.asarray(history["attempts"], dtype=np.float64) * unit
    fraction = np.asarray(history["packing_fraction"], dtype=np.float64)
    shown = t > 0
    return (t[shown], fraction[shown]) if np.count_nonzero(shown) >= 2 and np.isfinite(unit) else None


def _draw_kinetics(axes, source):
    packing = source.record
    container = getattr(packing, "container", None)
    axes.set_title("kinetics")
    axes.set_xlabel("t = attempts × mean sphere volume / " + ("box volume" if container is None
                                                              else "bounding box volume"))
    axes.set_ylabel("packing fraction" + ("" if container is None else " of the container"))
    accepted_at = getattr(packing, "accepted_at", None)
    if accepted_at is None or len(accepted_at) == 0:
        recorded = _recorded_kinetics(source)
        if recorded is None:
            axes.text(0.5, 0.5, "no acceptance times recorded", ha="center", va="center", transform=axes.transAxes)
            return
        t, fraction = recorded
        available = bound = np.full(len(t), np.nan)
        lines = axes.plot(t, fraction, color="#c44e52", linewidth=1.5, marker=".", markersize=4,
                          label="packing fraction (the run's records)")
    else:
        t, fraction, available, bound = kinetics(packing, points=400, space=True)
        lines = axes.plot(t, fraction, color="#c44e52", linewidth=1.5, label="packing fraction")
    top = float(fraction.max())
    # The published saturation fraction is of equal balls in a periodic box; elsewhere walls change it.
    if container is None and all(periodic_axes(packing.box)) and not source.radii_differ:
        saturation = RSA_SATURATION_FRACTIONS[len(box_lengths(packing.box)) - 1]
        lines += [axes.axhline(saturation, color="black", linewidth=0.9, linestyle="--",
                               label=f"RSA saturation {saturation}")]
        top = max(top, saturation)
    axes.set_xscale("log")
    axes.set_ylim(0, top * 1.1)
    shown = np.isfinite(available) & (available > 0)
    if shown.any():
        space = axes.twinx()
        lines += space.plot(t[shown], available[shown], color="#55a868", linewidth=1.2,
                            label="space left (estimate)")
        bounded = np.isfinite(bound) & (bound > 0) & (bound < 1)
        if bounded.any():
            lines += space.plot(t[bounded], bound[bounded], color="#55a868", linewidth=0.8, linestyle=":",
                                label="live voxels (bound)")
        space.set_yscale("log")
        space.set_ylabel("space left for a new sphere")
    axes.legend(handles=lines, loc="center right", fontsize=9)
    axes.grid(True, alpha=0.3)


def _radius_edges(requested, placed_range, count):
    """The bins of the radius distributions: over the placed and the ``requested`` radii (or None), about √count
    of them."""
    low, high = placed_range
    if requested is not None:
        low, high = min(low, requested.min()), max(high, requested.max())
    return np.linspace(low, high, min(60, max(10, int(math.sqrt(count)))) + 1)


def _draw_radii(axes, source):
    edges, requested = source.radius_edges, source.requested
    d = len(box_lengths(source.record.box))
    if requested is not None:
        for weights, style in ((None, {"label": "requested, by number"}),
                               (requested ** d, {"linestyle": "--", "label": "requested, by volume"})):
            density, _ = np.histogram(requested, bins=edges, weights=weights, density=True)
            axes.stairs(density, edges, color="grey", linewidth=1.2, **style)
    by_number, by_volume = source.radius_densities()
    axes.stairs(by_number, edges, color="#55a868", linewidth=1.8, label="placed, by number")
    axes.stairs(by_volume, edges, color="#55a868", linewidth=1.8, linestyle="--", label="placed, by volume")
    axes.set_title("radius distribution")
    axes.set_xlabel("radius")
    axes.set_ylabel("probability density")
    axes.legend(fontsize=9)
    axes.grid(True, alpha=0.3)


def _draw_gaps(axes, source):
    axes.set_title("nearest surface gap (all radii equal)")
    axes.set_xlabel("gap / diameter")
    axes.set_ylabel("spheres")
    if source.region.count < 2:
        return
    gaps = nearest_gaps(source.region) / source.diameter
    if source.gapped is not None:
        gaps = gaps[source.gapped]
    if len(gaps) == 0:
        return
    axes.hist(gaps, bins=np.linspace(0.0, min(float(gaps.max()), 1.0), 60), color="#55a868")
    axes.grid(True, alpha=0.3)


def _profile_bins(length, diameter):
    """Slabs of about a twentieth of a diameter, 20 to 600 of them."""
    return int(np.clip(length / (0.05 * diameter), 20, 600))


def _draw_profile(axes, source, axis):
    packing = source.record
    lengths = box_lengths(packing.box)
    name = axis_names(len(lengths))[axis]
    z, density = source.profile(axis)
    axes.plot(z, density, color="#8172b3", linewidth=1.0)
    axes.axhline(packing.packing_fraction, color="grey", linewidth=0.8, linestyle=":", label="mean")
    axes.set_xlim(0, lengths[axis])
    axes.set_ylim(0, max(0.5, 1.1 * float(np.nanmax(density)) if np.isfinite(density).any() else 0.5))
    axes.set_title(f"solid fraction across {name}")
    axes.set_xlabel(name)
    axes.set_ylabel("solid fraction in the slab" + ("" if getattr(packing, "container", None) is None else
                                                    " (of the container's part)"))
    axes.legend(fontsize=9)
    axes.grid(True, alpha=0.3)
