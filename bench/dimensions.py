"""Saturated RSA of equal spheres in d = 1 to 8 dimensions against the published saturation fractions.

    python bench/dimensions.py                       # d = 1 ... 8, three box sizes each (about 10 minutes here)
    python bench/dimensions.py --quick               # small boxes, one or two minutes
    python bench/dimensions.py --dimensions 1 2 3 --seeds 20
    python bench/dimensions.py --gr                  # g(r) of saturated disks against plain darts instead

For each dimension d and each box (periodic, edge given in sphere diameters) the script saturates ``--seeds``
packings (``spherefill.pack(box=(L,) * d, radius=1, periodic=True, seed=s)``, which saturates by available-space
sampling) and prints the saturation fraction's mean and standard error over the seeds, the spheres and wall
seconds per packing, the published value, and the difference in combined standard errors. A line per d then
fits the fraction against 1/N (N the spheres per packing), whose intercept is the infinite-box estimate.

Published values used (all for the infinite system):
  d = 1: Rényi's parking constant 0.7475979202534 (exact);
  d = 2 ... 8: Zhang and Torquato, Phys. Rev. E 88, 053312 (2013), extrapolated by the authors to infinite
  boxes: 0.547067(3), 0.384130(5), 0.260073(9), 0.170765(2), 0.109302(4), 0.068404(4), 0.042324(7).

Each box size runs in a child process that reports every packing as it ends; a packing that takes longer than
``--timeout`` seconds ends the child, and that box (with the larger ones of the same d) is reported as
"skipped: too slow in this build" instead of hanging the benchmark. Saturating high dimensions costs far more
per sphere than low ones, so the same script gives more rows as the build gets faster.

``--gr`` compares g(r) of saturated disks (available-space sampling) with that of plain darts run until a
long streak of rejections, in the same boxes with as many other seeds: the contact value, the first minimum and the
largest difference of the two curves in standard errors. At saturation g(r) diverges logarithmically at
contact (Pomeau 1980; Swendsen 1981), so a contact value depends on the bin width and on how close to
saturation the run came; no published finite figure is compared. Not part of the test command.
"""

import argparse
import json
import math
import selectors
import subprocess
import sys
import time

import numpy as np

from spherefill.geometry import PUBLISHED_SATURATION

# d: (published saturation fraction, its standard error), extrapolated to infinite boxes; d = 1 is exact.
PUBLISHED = PUBLISHED_SATURATION
SOURCE = ("d = 1: Rényi's constant (exact); d = 2-8: Zhang & Torquato, PRE 88, 053312 (2013), "
          "extrapolated to infinite boxes")

# Box edges in sphere diameters, growing; a periodic edge of at least two diameters keeps the nearest image
# the only one a sphere can touch.
SIZES = {
    1: (1000, 4000, 16000),
    2: (20, 40, 80),
    3: (6, 10, 16),
    4: (4, 6, 8),
    5: (3, 4, 5),
    6: (2, 2.5, 3),
    7: (2, 2.5, 3),
    8: (2, 2.5, 3),
}
QUICK_SIZES = {1: (1000, 4000), 2: (20, 40), 3: (6, 10), 4: (4, 6), 5: (3,), 6: (2,), 7: (2,), 8: (2,)}

_CHILD = r"""
import json, sys, time
import spherefill as sf
d, edge = int(sys.argv[1]), float(sys.argv[2])
for seed in map(int, sys.argv[3:]):
    started = time.perf_counter()
    p = sf.pack((edge,) * d, radius=1.0, periodic=True, seed=seed)
    print(json.dumps(dict(seed=seed, fraction=p.packing_fraction, spheres=p.count,
                          seconds=time.perf_counter() - started, stopped_by=p.stopped_by)), flush=True)
"""


def saturate(d, edge, seeds, timeout):
    """Saturated packings of one box, each in the child process; stops at the first that exceeds the timeout.

    Returns the reports of the packings that ended and whether one was cut off.
    """
    child = subprocess.Popen([sys.executable, "-c", _CHILD, str(d), repr(edge), *map(str, seeds)],
                             stdout=subprocess.PIPE, text=True)
    reports = []
    with selectors.DefaultSelector() as watch:
        watch.register(child.stdout, selectors.EVENT_READ)
        while len(reports) < len(seeds):
            if not watch.select(timeout):
                child.kill()
                child.wait()
                return reports, True
            line = child.stdout.readline()
            if not line:
                break
            reports.append(json.loads(line))
    if child.wait() != 0:
        raise RuntimeError(f"the packing of d = {d}, edge {edge} failed (exit status {child.returncode})")
    return reports, False


def weighted_line(x, y, errors):
    """Least-squares line y = a + b x weighted by 1/error²: a, b and their standard errors."""
    design = np.column_stack([np.ones_like(x), x])
    weights = 1.0 / np.asarray(errors) ** 2
    covariance = np.linalg.inv(design.T @ (design * weights[:, None]))
    a, b = covariance @ (design.T @ (weights * y))
    return a, b, math.sqrt(covariance[0, 0]), math.sqrt(covariance[1, 1])


def in_standard_errors(difference, *errors):
    combined = math.sqrt(sum(e * e for e in errors))
    return difference / combined if combined > 0 else math.inf


def dimension_rows(d, sizes, seeds, timeout):
    """Print the rows of one dimension; returns (1/N, mean, standard error) of each box that ran."""
    published, published_error = PUBLISHED[d]
    points = []
    for edge in sizes:
        started = time.perf_counter()
        reports, cut = saturate(d, 2.0 * edge, list(range(1, seeds + 1)), timeout)
        head = f"{d:2d} {edge:8g}"
        if cut and len(reports) < 2:
            print(f"{head}  skipped: too slow in this build (a packing took over {timeout:g} s; "
                  f"{time.perf_counter() - started:.0f} s spent)", flush=True)
            return points
        if any(r["stopped_by"] != "saturated" for r in reports):
            raise RuntimeError(f"d = {d}, edge {edge}: a packing ended unsaturated")
        fractions = np.array([r["fraction"] for r in reports])
        mean, error = fractions.mean(), fractions.std(ddof=1) / math.sqrt(len(fractions))
        spheres = np.mean([r["spheres"] for r in reports])
        seconds = np.mean([r["seconds"] for r in reports])
        sigma = in_standard_errors(mean - published, error, published_error)
        note = f"  ({len(reports)} of {seeds} seeds: the next took over {timeout:g} s)" if cut else ""
        print(f"{head} {len(reports):5d} {spheres:9.0f} {mean:10.6f} {error:9.6f} {published:10.6f} "
              f"{sigma:+7.1f} {seconds:10.3f}{note}", flush=True)
        points.append((1.0 / spheres, mean, error))
        if cut:
            print(f"{d:2d} {'':8s}  larger boxes skipped: too slow in this build", flush=True)
            return points
    return points


def trend(d, points):
    """The finite-size line of one dimension: fraction against 1/N."""
    published = PUBLISHED[d][0]
    if len(points) < 2:
        return f"d = {d}: fewer than two box sizes ran, no trend"
    x, y, errors = map(np.array, zip(*points))
    if np.any(errors == 0):
        return f"d = {d}: a zero spread over seeds, no trend"
    intercept, slope, intercept_error, slope_error = weighted_line(x, y, errors)
    direction = "falls" if y[-1] < y[0] else "rises"
    significance = ("" if abs(slope) > 2 * slope_error else
                    "; the slope is within two standard errors of 0: no finite-size effect resolved")
    return (f"d = {d}: fraction {direction} from {y[0]:.5f} (N = {1 / x[0]:.0f}) to {y[-1]:.5f} "
            f"(N = {1 / x[-1]:.0f}); fit φ = φ∞ + b/N: φ∞ = {intercept:.5f} ± {intercept_error:.5f} "
            f"({in_standard_errors(intercept - published, intercept_error, PUBLISHED[d][1]):+.1f} σ from "
            f"{published:.6f}), b = {slope:+.3g} ± {slope_error:.2g}{significance}")


def saturation_table(dimensions, seeds, timeout, quick):
    print(f"Saturated RSA of equal spheres, periodic boxes; published values: {SOURCE}")
    print(f"seeds per box: {seeds}; a packing slower than {timeout:g} s is cut off; edge in sphere diameters; "
          f"σ = (ours - published) / combined standard error")
    print(f"{'d':>2s} {'edge':>8s} {'seeds':>5s} {'spheres':>9s} {'fraction':>10s} {'std.err':>9s} "
          f"{'published':>10s} {'σ':>7s} {'s/packing':>10s}")
    trends = []
    for d in dimensions:
        points = dimension_rows(d, (QUICK_SIZES if quick else SIZES)[d], seeds, timeout)
        trends.append(trend(d, points))
    print("\nFinite-size trend (weighted least squares over the boxes that ran):")
    for line in trends:
        print("  " + line)


def shape(r, g):
    """The features of g(r) of radius-1 disks past contact: the first minimum (position and value of a
    five-bin running mean between contact and two diameters; it is broad and shallow) and the distance at
    which g climbs back through 1 towards the second shell."""
    smooth = np.convolve(g, np.ones(5) / 5, mode="same")
    window = np.flatnonzero((r > 2.2) & (r < 3.9))
    lowest = window[np.argmin(smooth[window])]
    rising = lowest + np.argmax(g[lowest:] >= 1.0)
    return r[lowest], smooth[lowest], r[rising]


def pair_correlation_check(seeds, edge, rejections):
    import spherefill as sf

    r_max, width = 6.0, 0.04  # radius 1: contact at r = 2
    bins = int(round(r_max / width))
    print(f"g(r) of equal disks (radius 1, contact at r = 2) in periodic {edge:g} × {edge:g} squares, "
          f"{seeds} seeds, bins {width:g} wide")
    print("At saturation g diverges logarithmically at contact (Pomeau 1980; Swendsen 1981): the contact value "
          "depends on the bin width\nand on how near saturation a run came, so no published figure is compared.")
    print(f"{'run':<34s} {'fraction':>9s} {'g(contact)':>11s} {'±':>6s} {'1st min r':>9s} {'g(min)':>7s} "
          f"{'g=1 at r':>8s} {'s/packing':>9s}")
    curves = {}
    for method in ("voxels", "darts"):
        started = time.perf_counter()
        options = dict(saturate=True) if method == "voxels" else dict(
            method="darts", max_consecutive_rejections=rejections)
        # Disjoint seeds: both methods begin with the same darts, so equal seeds would share most spheres.
        first = 1 if method == "voxels" else 1001
        packings = [sf.pack((edge, edge), radius=1.0, periodic=True, seed=seed, **options)
                    for seed in range(first, first + seeds)]
        seconds = (time.perf_counter() - started) / seeds
        r, _ = packings[0].pair_correlation(r_max, bins=bins)
        gs = np.array([p.pair_correlation(r_max, bins=bins)[1] for p in packings])
        g, error = gs.mean(axis=0), gs.std(axis=0, ddof=1) / math.sqrt(seeds)
        curves[method] = (g, error)
        contact = np.argmax(r > 2.0)
        if np.argmax(g) != contact:
            print(f"  (the highest bin of g is not the contact bin but r = {r[np.argmax(g)]:.2f})")
        fraction = np.mean([p.packing_fraction for p in packings])
        label = "saturated (voxels)" if method == "voxels" else f"darts, {rejections:.0e} rejections in a row"
        minimum, lowest, back = shape(r, g)
        print(f"{label:<34s} {fraction:9.5f} {g[contact]:11.3f} {error[contact]:6.3f} {minimum:9.2f} "
              f"{lowest:7.3f} {back:8.2f} {seconds:9.2f}", flush=True)
    (gv, ev), (gd, ed) = curves["voxels"], curves["darts"]
    sigma = (gv - gd) / np.maximum(np.sqrt(ev**2 + ed**2), 1e-12)
    near, far = (r > 2.0) & (r < 2.2), r >= 2.2
    print(f"saturated minus darts within a tenth of a diameter of contact, bin by bin: "
          f"{', '.join(f'{s:+.1f}' for s in sigma[near])} standard errors")
    worst = np.argmax(np.abs(sigma[far]))
    print(f"beyond, the curves differ by at most {abs(sigma[far][worst]):.1f} standard errors (r = "
          f"{r[far][worst]:.2f}); {np.sum(np.abs(sigma[far]) > 2)} of {far.sum()} bins beyond 2 (chance alone: "
          f"about {0.0455 * far.sum():.0f} of independent bins; the darts end at a lower fraction)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dimensions", type=int, nargs="+", default=list(range(1, 9)), choices=range(1, 9),
                        metavar="D", help="dimensions to run (1 to 8; default all)")
    parser.add_argument("--seeds", type=int, default=None, help="packings per box (default 8, quick 4)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds one packing may take before its box is skipped (default 60, quick 15)")
    parser.add_argument("--quick", action="store_true", help="small boxes and few seeds: a minute or two")
    parser.add_argument("--gr", action="store_true", help="compare g(r) of saturated disks with plain darts")
    args = parser.parse_args()
    seeds = args.seeds or (4 if args.quick else 8)
    if seeds < 2:
        parser.error("--seeds must be at least 2 for a standard error")
    if args.gr:
        pair_correlation_check(seeds, 40.0 if args.quick else 80.0, 10**5 if args.quick else 2 * 10**6)
    else:
        saturation_table(args.dimensions, seeds, args.timeout or (15.0 if args.quick else 60.0), args.quick)


if __name__ == "__main__":
    main()
