"""The Packing record: what a run leaves behind, and what the file writers, plots and analyses take."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from spherefill._types import Domain, statistics_table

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

STOP_REASONS = (
    "max_attempts",
    "max_spheres",
    "target_packing_fraction",
    "max_consecutive_rejections",
    "saturated",
    "interrupted",
)

@dataclass
class Packing:
    """A finished (or interrupted) packing.

    Attributes
    ----------
    positions : numpy.ndarray
        (N, 3) float64 sphere centres, in acceptance order.
    radii : numpy.ndarray
        (N,) float64 radii.
    box : Domain
        The box the spheres were packed into.
    seed : int or None
        Seed that reproduces the packing (None when unknown, e.g. loaded from CSV).
    statistics : dict
        The thirteen statistics fields, by name.
    stopped_by : str
        What ended the run: one of ``STOP_REASONS``.
    history : dict of numpy.ndarray
        ``attempts``, ``spheres`` and ``packing_fraction`` after each chunk of the run.
    attempted_positions : numpy.ndarray or None
        (M, 3) proposed centres in attempt order, when recorded.
    """

    positions: np.ndarray
    radii: np.ndarray
    box: Domain
    seed: int | None
    statistics: dict
    stopped_by: str
    history: dict = field(default_factory=dict)
    attempted_positions: np.ndarray | None = None

    @property
    def count(self) -> int:
        """Number of spheres."""
        return len(self.radii)

    @property
    def packing_fraction(self) -> float:
        """Total sphere volume divided by the box volume."""
        return float(self.statistics["packing_fraction_simulator"])

    def table(self) -> str:
        """The statistics table as text, the same characters that ``Statistics.print`` writes."""
        return statistics_table(self.statistics)

    def save(self, path) -> Path:
        """Write the packing to ``path``; the suffix chooses the format (see ``spherefill.io.FORMATS``).

        Returns
        -------
        pathlib.Path
            The path written.
        """
        from spherefill import io

        return io.save(self, path)

    def plot(self, path) -> Path:
        """Save a PNG with a mid-height cross-section, the radius histogram and the packing history."""
        from spherefill import plotting

        return plotting.plot(self, path)

    def __repr__(self) -> str:
        return (f"<Packing {self.count} spheres, packing fraction {self.packing_fraction:.6f}, "
                f"stopped by {self.stopped_by}, seed {self.seed}, {self.box!r}>")
