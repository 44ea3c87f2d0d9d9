"""Progress bars (tqdm) of a run and of an ensemble: counts written whole, the space left and the time to
saturation of a saturating run, the packings done of an ensemble.

Imports nothing of the package; tqdm is imported when a bar is made.
"""

from __future__ import annotations

import math


def duration(seconds: float) -> str:
    """A rough duration in words: ``"12 s"``, ``"4 min"``, ``"2.5 h"``."""
    if seconds < 90:
        return f"{max(seconds, 1):.0f} s"
    if seconds < 90 * 60:
        return f"{seconds / 60:.0f} min"
    if seconds < 48 * 3600:
        return f"{seconds / 3600:.1f} h"
    return f"{seconds / 86400:.1f} days"


def run_text(attempts: int, spheres: int, fraction: float, space=None) -> str:
    """What the bar of a run says after its counts: the spheres and attempts whole, the fraction, and for a
    saturating run the space left (its estimate and the live voxels' bound) and the time to saturation."""
    parts = [f"{spheres} spheres", f"fraction {fraction:.4f}", f"{attempts} attempts"]
    if space is not None and space.voxels:
        estimate = space.estimate
        bound = space.measures[-1][1]
        left = "space left " + (f"{estimate:.2g}" if math.isfinite(estimate) else "?")
        parts.append(left + (f" (at most {bound:.2g})" if bound < 1.0 else ""))
        eta = space.seconds_to_saturation()
        parts.append("saturated in about " + duration(eta) if eta is not None else "time to saturation: not yet known")
    return ", ".join(parts)


class RunBar:
    """The bar of one run: of ``total`` attempts when a limit gives them, else a line of counts."""

    def __init__(self, total: int | None, saturating: bool = False):
        from tqdm import tqdm

        self.limited = total is not None
        if self.limited:
            self.bar = tqdm(total=total, unit=" attempts", unit_scale=False, dynamic_ncols=True, leave=False)
        else:
            self.bar = tqdm(total=None, bar_format="{desc} [{elapsed}]", dynamic_ncols=True, leave=False,
                            desc="saturating" if saturating else "packing")
            self.saturating = saturating

    def show(self, attempts: int, spheres: int, fraction: float, space=None) -> None:
        if self.limited:
            # The bar counts the attempts, whole: the rest goes beside it.
            self.bar.n = min(attempts, self.bar.total)
            self.bar.set_postfix_str(f"{spheres} spheres, fraction {fraction:.4f}", refresh=False)
        else:
            self.bar.set_description_str(("saturating: " if self.saturating else "packing: ")
                                         + run_text(attempts, spheres, fraction, space), refresh=False)
        self.bar.refresh()

    def close(self) -> None:
        self.bar.close()


def ensemble_text(fractions) -> str:
    """The bar's note on the packings done: their mean packing fraction and its standard error."""
    if not fractions:
        return ""
    mean = sum(fractions) / len(fractions)
    if len(fractions) < 2:
        return f"packing fraction {mean:.5f}"
    spread = math.sqrt(sum((f - mean) ** 2 for f in fractions) / (len(fractions) - 1))
    return f"packing fraction {mean:.5f} ± {spread / math.sqrt(len(fractions)):.5f}"


class EnsembleBar:
    """The bar of an ensemble: packings done of N, and the mean packing fraction so far."""

    def __init__(self, total: int):
        from tqdm import tqdm

        self.fractions = []
        self.bar = tqdm(total=total, bar_format="{n}/{total} packings done |{bar}| [{elapsed}<{remaining}] {postfix}",
                        dynamic_ncols=True, leave=False)

    def done(self, summary=None) -> None:
        if summary is not None:
            self.fractions.append(float(summary["packing_fraction"]))
            self.bar.set_postfix_str(ensemble_text(self.fractions), refresh=False)
        self.bar.update(1)

    def close(self) -> None:
        self.bar.close()
