"""The Packing record: what a run leaves behind, and what the file writers, plots and analyses take."""

from __future__ import annotations

import os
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
    "interrupted",
    "radii_placed",
    "radii_unplaced",
    "error",
)

@dataclass(eq=False)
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
    unplaced_radii : numpy.ndarray or None
        Of a run given its radii: those left out (skipped, then any the run stopped before); else None.
    """

    positions: np.ndarray
    radii: np.ndarray
    box: Domain
    seed: int | None
    statistics: dict
    stopped_by: str
    history: dict = field(default_factory=dict)
    attempted_positions: np.ndarray | None = None
    unplaced_radii: np.ndarray | None = None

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

    def save(self, path: str | os.PathLike) -> Path:
        """Write the packing to ``path``; the suffix chooses the format (see ``spherefill.io.FORMATS``).

        Returns
        -------
        pathlib.Path
            The path written.
        """
        from spherefill import io

        return io.save(self, path)

    def plot(self, path: str | os.PathLike) -> Path:
        """Save a PNG with a mid-height cross-section, the radius histogram and the packing history."""
        from spherefill import plotting

        return plotting.plot(self, path)

    def __eq__(self, other: object) -> bool:
        """Equal when every field holds the same content (arrays compared element by element)."""
        if not isinstance(other, Packing):
            return NotImplemented
        return (np.array_equal(self.positions, other.positions) and np.array_equal(self.radii, other.radii)
                and self.box == other.box and self.seed == other.seed and self.statistics == other.statistics
                and self.stopped_by == other.stopped_by and self.history.keys() == other.history.keys()
                and all(np.array_equal(self.history[k], other.history[k]) for k in self.history)
                and (self.attempted_positions is None) == (other.attempted_positions is None)
                and (self.attempted_positions is None
                     or np.array_equal(self.attempted_positions, other.attempted_positions)))

    __hash__ = None

    def __repr__(self) -> str:
        return (f"<Packing {self.count} spheres, packing fraction {self.packing_fraction:.6f}, "
                f"stopped by {self.stopped_by}, seed {self.seed}, {self.box!r}>")
