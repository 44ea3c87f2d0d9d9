"""How well the progress bar foresees the time to saturation: the two estimates of a saturating run against the
time it then took.

    python bench/saturation_time.py                  # equal spheres, boxes of 40 and 50 diameters; a minute or two
    python bench/saturation_time.py --large          # also 60 and 70 diameters (1.6e5 and 2.5e5 spheres)
    python bench/saturation_time.py --radius uniform:0.4:0.6 --edges 40 60

Saturates periodic cubes (``spherefill.pack((L,) * 3, radius=..., periodic=True, seed=s, saturate=True)``) and
at every history record asks the run's space-left tracker for its two estimates of the seconds left: from the
decay of the live voxel measure (``by_measure``) and, for equal spheres, from the spheres still to come
(``by_spheres``, what the progress bar shows when it can tell). Once the run is over it compares each with the
seconds that were in fact left, over the records with at least a tenth of the run still to go, and prints per
box the median and the worst factor between estimate and truth (1.00 is exact) and the median ratio (above 1:
too long). Wall time is what the bar estimates, so a machine loaded by others blurs the figures. Not part of the
test command.
"""

import argparse
import math
import statistics
import time

import spherefill as sf
from spherefill.run import space as space_left


def traced(edge, seed, radius):
    """The run's records as (seconds, by_measure, by_spheres) and the seconds the run took."""
    records = []
    record = space_left.SpaceLeft.record

    def tracing(self):
        out = record(self)
        records.append((self.measures[-1][0], self.by_measure(), self.by_spheres()))
        return out

    space_left.SpaceLeft.record = tracing
    try:
        started = time.perf_counter()
        packing = sf.pack((edge,) * 3, radius=radius, periodic=True, seed=seed, saturate=True)
        took = time.perf_counter() - started
    finally:
        space_left.SpaceLeft.record = record
    assert packing.stopped_by == "saturated"
    return records, records[-1][0], packing.count, took


def factors(records, end, column):
    """Estimate over truth at each record with a tenth of the run or more still to go."""
    return [estimate / (end - seconds) for seconds, *estimates in records
            if (estimate := estimates[column]) and end - seconds >= 0.1 * end]


def describe(ratios):
    if not ratios:
        return f"{'-':>8} {'-':>8} {'-':>8}"
    spread = [abs(math.log(r)) for r in ratios]
    return (f"{math.exp(statistics.median(spread)):>8.2f} {math.exp(max(spread)):>8.2f} "
            f"{statistics.median(ratios):>8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edges", type=float, nargs="+", default=[40.0, 50.0])
    parser.add_argument("--large", action="store_true", help="also boxes of 60 and 70 diameters")
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--radius", default="0.5", help="a radius or a radius law (default 0.5: diameter 1)")
    args = parser.parse_args()
    radius = float(args.radius) if ":" not in args.radius else args.radius
    edges = args.edges + ([60.0, 70.0] if args.large else [])
    print(f"{'edge':>5} {'seed':>4} {'spheres':>8} {'wall s':>7} {'points':>6} | by measure: {'median×':>8} "
          f"{'worst×':>8} {'ratio':>8} | by spheres: {'median×':>8} {'worst×':>8} {'ratio':>8}")
    for edge in edges:
        for seed in args.seeds:
            records, end, count, took = traced(edge, seed, radius)
            measure, spheres = factors(records, end, 0), factors(records, end, 1)
            print(f"{edge:>5.0f} {seed:>4} {count:>8} {took:>7.1f} {len(measure):>6} | {'':>12}{describe(measure)} "
                  f"| {'':>12}{describe(spheres)}", flush=True)


if __name__ == "__main__":
    main()
