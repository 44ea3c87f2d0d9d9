"""How far RSA shifts the placed radii from the drawn ones, and how placing drawn radii largest first avoids it.

    python bench/size_bias.py [--edge 30] [--fraction 0.30] [--seed 1]

For each distribution, prints the median radius (and the number share of the large mode, for a bimodal one)
of what was asked for, of what a sampler-fed run places when it reaches the fraction, and of what
pack(radii=radii_for_fraction(...)) places, with how many of those radii were left out and how long each run
took. Not part of the test command.
"""

import argparse
import time

import numpy as np

import spherefill as sf

DISTRIBUTIONS = {
    "lognormal median 0.8": "lognormal:0.8:0.25:0.3:2.0",
    "bimodal 70/30 (0.5, 1.2)": "discrete:0.5=7,1.2=3",
    "sieve by volume": sf.TabulatedRadiusSampler([0.3, 0.5, 0.8, 1.2], [0, 20, 70, 100], by="volume"),
}


def describe(radii):
    text = f"median {np.median(radii):.3f}"
    if len(np.unique(radii)) == 2:
        text += f", large share {np.mean(radii == radii.max()):.3f}"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edge", type=float, default=30.0)
    parser.add_argument("--fraction", type=float, default=0.30)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    box = (args.edge,) * 3
    for name, radius in DISTRIBUTIONS.items():
        asked = sf.radii_for_fraction(radius, box, args.fraction, seed=args.seed)
        started = time.perf_counter()
        fed = sf.pack(box, radius=radius, periodic=True, seed=args.seed, target_packing_fraction=args.fraction,
                      max_consecutive_rejections=10**6)
        fed_seconds = time.perf_counter() - started
        started = time.perf_counter()
        given = sf.pack(box, radii=asked, periodic=True, seed=args.seed)
        given_seconds = time.perf_counter() - started
        print(f"{name}:")
        print(f"  asked for          {describe(asked)} ({len(asked)} radii)")
        print(f"  sampler-fed run    {describe(fed.radii)} at fraction {fed.packing_fraction:.4f}, "
              f"stopped by {fed.stopped_by}, {fed_seconds:.2f} s")
        print(f"  given radii        {describe(given.radii)} at fraction {given.packing_fraction:.4f}, "
              f"{len(given.unplaced_radii)} left out, {given_seconds:.2f} s")


if __name__ == "__main__":
    main()
