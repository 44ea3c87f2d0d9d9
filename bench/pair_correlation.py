"""g(r) of 10^5 spheres: spherefill.analysis.pair_correlation against freud's own RDF on the same points.

    python bench/pair_correlation.py [--spheres 100000] [--r-max 6] [--bins 100] [--repeats 3]

Packs about ``--spheres`` spheres of radius 1 in a periodic box (saturated, the default run), then times, best of
``--repeats``: freud.density.RDF on the packing's points in freud's box (the conversion not counted), spherefill's
pair_correlation (which hands periodic boxes to freud, conversion included), and the pairs counted in double
precision by spherefill itself (``max_centres`` equal to the count), as closed boxes are. Prints the times, their
ratio to freud's and the largest difference in g. Not part of the test command.
"""

import argparse
import time

import numpy as np

import spherefill as sf
from spherefill import analysis


def best_of(repeats, work):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - started)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spheres", type=int, default=100_000)
    parser.add_argument("--r-max", type=float, default=6.0)
    parser.add_argument("--bins", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    import freud

    # A saturated packing of radius-1 spheres fills 0.384 of the box.
    edge = (args.spheres * 4.1887902047863905 / 0.38413) ** (1 / 3)
    started = time.perf_counter()
    packing = sf.pack(edge, radius=1.0, periodic=True, seed=1)
    print(f"{packing.count} spheres in a periodic box of edge {edge:.1f}, packing fraction "
          f"{packing.packing_fraction:.4f}, packed in {time.perf_counter() - started:.1f} s; "
          f"g(r) to r = {args.r_max} in {args.bins} bins, freud on {freud.parallel.get_num_threads() or 'all'} threads")
    box, points = packing.to_freud()

    def freud_rdf():
        rdf = freud.density.RDF(bins=args.bins, r_max=args.r_max, normalization_mode="finite_size")
        rdf.compute(system=(box, points))
        return np.asarray(rdf.rdf, dtype=np.float64)

    theirs_seconds, theirs = best_of(args.repeats, freud_rdf)
    ours_seconds, (_, ours) = best_of(args.repeats, lambda: analysis.pair_correlation(packing, args.r_max,
                                                                                       args.bins))
    counted_seconds, (_, counted) = best_of(1, lambda: analysis.pair_correlation(
        packing, args.r_max, args.bins, max_centres=packing.count))
    print(f"{'':38} {'seconds':>8} {'x freud':>8} {'max |g - freud|':>16}")
    for name, seconds, g in (("freud.density.RDF", theirs_seconds, theirs),
                             ("spherefill pair_correlation", ours_seconds, ours),
                             ("pairs counted here (max_centres=N)", counted_seconds, counted)):
        print(f"{name:38} {seconds:8.3f} {seconds / theirs_seconds:8.2f} {np.max(np.abs(g - theirs)):16.2e}")
    if ours_seconds > 1.5 * theirs_seconds:
        print("note: pair_correlation took more than 1.5 times freud's time on this run")


if __name__ == "__main__":
    main()
