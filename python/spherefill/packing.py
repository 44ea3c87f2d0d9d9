"""The Packing record: what a run leaves behind, and what the file writers, plots and analyses take; and the
statistics that follow from its spheres alone.

Imports only the geometry layer and the compiled types. Its convenience methods (``save``, ``plot``, the analysis
shortcuts) import their implementations when called, as ASE's ``Atoms.write`` does.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from spherefill._types import Domain, statistics_table
from spherefill.geometry import ball_volumes, dimensions_of

STATISTICS_FIELDS = (
    "attempted_insertions",
    "accepted_insertions",
    "rejected_insertions",
    "consecutive_rejections",
    "sphere_count",
    "packing_fraction_geometry",
    "packing_fraction_simulator",
    "radius_min",
    "radius_max",
    "radius_mean",
    "radius_median",
    "radius_std",
    "total_runtime_seconds",
)

HISTORY_FIELDS = ("attempts", "spheres", "packing_fraction", "available_space", "available_bound")
# What every history holds; files written before the space left was kept hold only these, and the others read
# back as NaN (see ``complete_history``).
COUNTED_HISTORY = HISTORY_FIELDS[:3]

# The counts a saturated run can take past 2^64 - 1 (RSA time grows without bound near saturation): exact Python
# ints in ``statistics``, and in arrays of counts (``accepted_at``, the history's attempts) see ``count_array``.
WIDE_COUNTS = ("attempted_insertions", "rejected_insertions", "consecutive_rejections")

STOP_REASONS = (
    "max_attempts",
    "max_spheres",
    "target_packing_fraction",
    "max_consecutive_rejections",
    "saturated",
    "interrupted",
    "radii_placed",
    "radii_unplaced",
    "error",
)

# The methods that place spheres (see ``spherefill.run.methods``).
METHODS = ("darts", "voxels", "tiles")
# What a packing read from a file that does not hold its stop reason or method says of them.
UNKNOWN = "unknown"


@dataclass(eq=False)
class Packing:
    """A finished (or interrupted) packing.

    Attributes
    ----------
    positions : numpy.ndarray
        (N, d) float64 sphere centres, in acceptance order (d = 3 for spheres, 2 for disks, ...).
    radii : numpy.ndarray
        (N,) float64 radii.
    box : Domain or Box
        The box the spheres were packed into: a ``Domain`` in three dimensions, a ``Box`` in the others.
    seed : int or None
        Seed that reproduces the packing (None when unknown, e.g. loaded from CSV).
    statistics : dict
        The thirteen statistics fields, by name.
    stopped_by : str
        What ended the run: one of ``STOP_REASONS``, or ``"unknown"`` for a packing read from a file that does
        not hold it.
    history : dict of numpy.ndarray
        ``attempts``, ``spheres`` and ``packing_fraction`` after each chunk of the run; ``available_space``, the
        space left for a new sphere estimated over the chunk (the probability that one more plain attempt is
        accepted: in a periodic box of equal spheres, the fraction of the box where a new centre could go; NaN
        where unknown), and ``available_bound``, the measure of the live voxels at its end, which bounds it from
        above (runs by voxels; NaN otherwise). See ``spherefill.analysis.available_space``.
    attempted_positions : numpy.ndarray or None
        (M, d) proposed centres in attempt order, when recorded.
    accepted_at : numpy.ndarray or None
        (N,) the attempt number at which each sphere was accepted (None when unknown): uint64, or an object
        array of exact Python ints when a saturated run's attempts went past 2^64 - 1.
    unplaced_radii : numpy.ndarray
        Of a run given its radii: those left out (skipped, then any the run stopped before); empty otherwise.
    radius_law : str
        The radius sampler that was asked for, as its repr ("" when unknown).
    method : str
        How the run proposed its spheres: ``"darts"`` (plain RSA) or ``"voxels"`` (available-space sampling);
        ``"unknown"`` for a packing read from a file that does not hold it.
    container : Cylinder, Ball, Mask or None
        What the spheres were packed into when not the box itself; ``box`` is then its bounding box, and the
        packing fraction is measured against the container's volume (``volume``).
    densified : dict
        Empty, unless the spheres were then pushed denser (``spherefill.densify``): ``engine`` (LAMMPS and its
        version), ``from_packing_fraction`` and ``packing_fraction``, ``radii`` (``"grown"`` by one factor, or
        ``"kept"`` with the box and container shrunk), ``scale`` (the factor the radii or the box were
        multiplied by), ``steps`` (LAMMPS time steps), ``margin`` and ``seconds``. The other fields stay those
        of the run that placed the spheres: its seed, method, counters, history and stop reason.

    Two packings are equal (``==``) when their content is: the spheres, the box, the seed, the statistics but
    for the wall time, and the densify record but for its ``seconds``. ``same_spheres`` compares the spheres
    alone.
    """

    positions: np.ndarray
    radii: np.ndarray
    box: Domain
    seed: int | None
    statistics: dict
    stopped_by: str
    history: dict = field(default_factory=dict)
    attempted_positions: np.ndarray | None = None
    accepted_at: np.ndarray | None = None
    unplaced_radii: np.ndarray = field(default_factory=lambda: np.empty(0))
    radius_law: str = ""
    method: str = "darts"
    container: object = None
    densified: dict = field(default_factory=dict)

    def __post_init__(self):
        if self.unplaced_radii is None:
            self.unplaced_radii = np.empty(0)

    @property
    def count(self) -> int:
        """Number of spheres."""
        return len(self.radii)

    @property
    def dimensions(self) -> int:
        """The number of axes of the box: 1 for rods on a line, 2 for disks, 3 for spheres, up to 8."""
        return dimensions_of(self.box)

    @property
    def volume(self) -> float:
        """The volume the packing fraction is measured against: the container's, else the box's."""
        return self.container.volume if self.container is not None else self.box.volume

    @property
    def packing_fraction(self) -> float:
        """Total sphere (ball) volume divided by the volume of the box or container."""
        return float(self.statistics["packing_fraction_simulator"])

    def table(self) -> str:
        """The statistics table as text, the same characters that ``Statistics.print`` writes; a count past
        2^64 - 1 is shown whole in its row, and in a container a line says what the packing fractions are of."""
        record = {name: min(value, _LARGEST_COUNT) if name in WIDE_COUNTS else value
                  for name, value in self.statistics.items()}
        text = statistics_table(record)
        for name in WIDE_COUNTS:
            value = self.statistics.get(name, 0)
            if value > _LARGEST_COUNT:
                label = name.replace("_", " ")
                text = text.replace(f"| {label:<30} | {_LARGEST_COUNT:>15} |", f"| {label:<30} | {value:>15} |")
        if self.container is not None:
            text += (f"Packing fractions are of the volume of the {self.container.text()}, "
                     f"{self.container.volume:.6g}; attempts count proposals over its bounding box.\n")
        return text

    def save(self, path: str | os.PathLike, *, types=None, density=None) -> Path:
        """Write the packing to ``path``; the suffix chooses the format (see ``spherefill.files.FORMATS``).
        ``types`` (atom types by size class) and ``density`` go to LAMMPS data and GSD files (see
        ``spherefill.files.save``).

        Returns
        -------
        pathlib.Path
            The path written.
        """
        from spherefill import files

        return files.save(self, path, types=types, density=density)

    def plot(self, path: str | os.PathLike) -> Path:
        """Save a one-page PNG: cuts through the middle, g(r), φ(t), radii and density across the box (see
        ``spherefill.analysis.picture.plot``)."""
        from spherefill.analysis import picture

        return picture.plot(self, path)

    def summary(self) -> dict:
        """Counts, fractions, seed, method, stop reason, timings and versions (see
        ``spherefill.analysis.summary``)."""
        from spherefill.analysis import summary

        return summary.summary(self)

    def voxelize(self, n=None, *, voxel_size=None, kind=None, labels=False, subsamples=4) -> np.ndarray:
        """A voxel image of the packing: solid fraction, sphere label or pore space per voxel (see
        ``spherefill.analysis.voxelize``)."""
        from spherefill import analysis

        return analysis.voxelize(self, n, voxel_size=voxel_size, kind=kind, labels=labels, subsamples=subsamples)

    def to_freud(self):
        """freud's box and centred points (see ``spherefill.analysis.to_freud``)."""
        from spherefill import analysis

        return analysis.to_freud(self)

    def to_ase(self):
        """The packing as an ``ase.Atoms`` (see ``spherefill.analysis.to_ase``)."""
        from spherefill import analysis

        return analysis.to_ase(self)

    def pair_correlation(self, r_max, bins=100, *, max_centres=None):
        """Bin centres and g(r) (see ``spherefill.analysis.pair_correlation``)."""
        from spherefill import analysis

        return analysis.pair_correlation(self, r_max, bins, max_centres=max_centres)

    def contacts(self, tolerance):
        """Each sphere's neighbours at surface gap at most ``tolerance`` (see ``spherefill.analysis``)."""
        from spherefill import analysis

        return analysis.contacts(self, tolerance)

    def nearest_gaps(self):
        """Each sphere's smallest surface gap (see ``spherefill.analysis.nearest_gaps``)."""
        from spherefill import analysis

        return analysis.nearest_gaps(self)

    def density_profile(self, axis=None, bins=100):
        """Slab centres and solid fraction along an axis (see ``spherefill.analysis.density_profile``)."""
        from spherefill import analysis

        return analysis.density_profile(self, axis, bins)

    def radial_profile(self, bins=50, **options):
        """Shell centres and solid fraction against the distance from a cylinder's axis or a ball's centre (see
        ``spherefill.analysis.radial_profile``)."""
        from spherefill import analysis

        return analysis.radial_profile(self, bins, **options)

    def wall_profile(self, bins=40, **options):
        """Distance from the wall in mean diameters and porosity (see ``spherefill.analysis.wall_profile``)."""
        from spherefill import analysis

        return analysis.wall_profile(self, bins, **options)

    def kinetics(self, points=200, *, space=False):
        """RSA time t and packing fraction φ(t), and with ``space=True`` the space left and its bound (see
        ``spherefill.analysis.kinetics``)."""
        from spherefill import analysis

        return analysis.kinetics(self, points, space=space)

    def available_space(self):
        """The space left for a new sphere over the run, from the history (see
        ``spherefill.analysis.available_space``)."""
        from spherefill import analysis

        return analysis.available_space(self)

    def __eq__(self, other: object) -> bool:
        """Equal when the content is: the same spheres (centres and radii, in order, to the bit), box and seed,
        the same statistics but for the wall time, and the same densify record (``densified``) but for the time
        it took. How the run was cut into chunks (the history) and how long it took do not count, so two runs of
        one seed compare equal; a packing densified and the same spheres as placed do not."""
        if not isinstance(other, Packing):
            return NotImplemented
        return (self.same_spheres(other) and self.box == other.box and self.container == other.container
                and self.seed == other.seed
                and _same(_content_statistics(self.statistics), _content_statistics(other.statistics))
                and _same(_timeless(self.densified), _timeless(other.densified)))

    def same_spheres(self, other: Packing) -> bool:
        """Whether ``other`` holds the same spheres: the same centres and radii, in the same order, to the bit
        (whatever the box, seed or statistics)."""
        return _same(self.positions, other.positions) and _same(self.radii, other.radii)

    __hash__ = None

    def __repr__(self) -> str:
        return (f"<Packing {self.count} spheres, packing fraction {self.packing_fraction:.6f}, "
                f"stopped by {self.stopped_by}, seed {self.seed}, {self.container or self.box!r}>")


_LARGEST_COUNT = 2**64 - 1


def count_array(values) -> np.ndarray:
    """Counts as an array: int64 as NumPy makes them, uint64 from 2^63 (where NumPy would turn a list of them into
    floats), and past 2^64 - 1 an object array of the exact Python ints."""
    values = list(values)
    if any(isinstance(value, float) for value in values):
        return np.asarray(values, dtype=np.float64)  # not counts: fractions (NaN among them, where unknown)
    largest = max(values, default=0)
    if largest < 2**63:
        return np.asarray(values)
    return np.array(values, dtype=np.uint64 if largest <= _LARGEST_COUNT else object)


def count_arrays(name: str, values, dtype=None) -> dict:
    """Counts (an array or one count) as arrays for files: ``{name: array}`` (as ``dtype`` when given) while
    every count fits in 64 bits, else their uint64 low words under ``name`` and high words under
    ``name + "_high"``, which ``counts_from_words`` joins again."""
    array = values if isinstance(values, np.ndarray) or np.ndim(values) == 0 else count_array(values)
    array = np.asarray(array)
    if array.dtype != object:
        return {name: array if dtype is None else array.astype(dtype)}
    low = np.vectorize(lambda v: int(v) & _LARGEST_COUNT, otypes=[np.uint64])(array)
    high = np.vectorize(lambda v: int(v) >> 64, otypes=[np.uint64])(array)
    return {name: low, name + "_high": high}


def counts_from_words(low, high):
    """The exact counts of ``count_arrays``' two arrays: an object array of Python ints, or an int for one
    count."""
    if np.ndim(low) == 0:
        return (int(high) << 64) | int(low)
    return (np.asarray(high).astype(object) << 64) | np.asarray(low).astype(object)


def complete_history(history: dict) -> dict:
    """``history`` with every field of ``HISTORY_FIELDS``: one it lacks (a file written before it was kept) as
    NaN, one per record. A history with no records at all stays empty."""
    if not history:
        return history
    length = len(history["attempts"])
    return {name: history[name] if name in history else np.full(length, np.nan) for name in HISTORY_FIELDS}


def _content_statistics(statistics: dict) -> dict:
    """The statistics that belong to the packing itself: all but the wall time."""
    return {name: value for name, value in statistics.items() if name != "total_runtime_seconds"}


def _timeless(densified: dict) -> dict:
    """The densify record but for the wall time it took."""
    return {name: value for name, value in (densified or {}).items() if name != "seconds"}


def _same(a, b) -> bool:
    """Content equality of a Packing field: arrays element by element, dicts key by key, None only with None."""
    if a is None or b is None:
        return a is b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, (np.ndarray, list)) or isinstance(b, (np.ndarray, list)):
        return np.array_equal(a, b)
    return bool(a == b)


def sphere_statistics(radii: np.ndarray, box: Domain, region: float | None = None) -> dict:
    """The statistics that follow from the spheres alone, formed with the simulator's own arithmetic so that
    they agree with its statistics to the last bit: volumes summed in index order, the mean kept as each sphere
    comes, the median of the sorted radii, the spread about the mean summed in index order. Fractions are of
    ``region`` (a container's volume), by default the box's."""
    n = len(radii)
    values = radii.tolist()
    volume = mean = 0.0
    for count, (r, ball) in enumerate(zip(values, ball_volumes(radii, dimensions_of(box)).tolist()), 1):
        volume = volume + ball
        mean = r if count == 1 else r / count + ((count - 1.0) * mean) / count
    median = squares = 0.0
    if n:
        ordered = np.sort(radii).tolist()
        median = ordered[n // 2] if n % 2 else (ordered[n // 2] + ordered[n // 2 - 1]) * 0.5
        for r in values:
            squares = squares + (r - mean) * (r - mean)
    fraction = volume / (box.volume if region is None else region)
    return {
        "sphere_count": n, "packing_fraction_geometry": fraction, "packing_fraction_simulator": fraction,
        "radius_min": min(values, default=0.0), "radius_max": max(values, default=0.0), "radius_mean": mean,
        "radius_median": median, "radius_std": math.sqrt(squares / n) if n else 0.0,
    }
