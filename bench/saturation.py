"""Long monodisperse runs in a periodic box approach the RSA saturation (jamming) fraction 0.38413 from below.

    python bench/saturation.py [--edge 24] [--seeds 3] [--attempts-per-volume 3000]

Prints the packing fraction against dimensionless time t = attempts × (4π/3)R³ / V, read from each packing's
acceptance times (``Packing.accepted_at``), and the saturation fraction extrapolated from the late-time law
φ(t) = φ∞ - A t^(-1/3). Then g(r) of the last packings near contact, which grows towards saturation (at
saturation it diverges logarithmically at contact: Torquato, Uche and Stillinger, Phys. Rev. E 74, 061308,
2006), and approaches 1 at large r. Not part of the test command: it takes minutes.
"""

import argparse
import math

import numpy as np

import spherefill as sf
from spherefill.analysis import RSA_SATURATION_FRACTION


def fraction_at(packing, times):
    """The packing fraction after the attempts that correspond to each time, from the acceptance times."""
    unit = (4 * math.pi / 3) / packing.box.volume
    placed = np.searchsorted(packing.accepted_at, np.floor(times / unit), side="right")
    volumes = np.concatenate([[0.0], np.cumsum(4.1887902047863905 * packing.radii ** 3)])
    return volumes[placed] / packing.box.volume


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edge", type=float, default=24.0)
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--attempts-per-volume", type=float, default=3000.0,
                        help="largest dimensionless time t")
    args = parser.parse_args()
    unit = (4 * math.pi / 3) / args.edge**3
    times = np.geomspace(1.0, args.attempts_per_volume, 14)
    packings = [sf.pack(args.edge, radius=1.0, periodic=True, seed=seed, max_consecutive_rejections=None,
                        max_attempts=int(times[-1] / unit)) for seed in range(1, args.seeds + 1)]
    mean = np.mean([fraction_at(p, times) for p in packings], axis=0)
    print(f"{'t':>10s} {'packing fraction':>17s}")
    for t, phi in zip(times, mean):
        print(f"{t:10.1f} {phi:17.6f}")
    late = times > times[-1] / 30
    slope, intercept = np.polyfit(times[late] ** (-1 / 3), mean[late], 1)
    print(f"extrapolated saturation fraction {intercept:.5f} (known value {RSA_SATURATION_FRACTION}); "
          f"largest reached {mean[-1]:.5f} {'<' if mean[-1] < RSA_SATURATION_FRACTION else '>='} "
          f"{RSA_SATURATION_FRACTION}")

    r_max = min(5.0, 0.49 * args.edge)
    g = np.mean([p.pair_correlation(r_max, bins=int(r_max / 0.05))[1] for p in packings], axis=0)
    r = (np.arange(len(g)) + 0.5) * 0.05
    print(f"g(r) averaged over {len(packings)} packings at t = {times[-1]:g}:")
    for lo, hi in ((2.0, 2.05), (2.05, 2.1), (2.1, 2.2), (2.5, 3.0), (4.0, r_max)):
        chosen = (r > lo) & (r < hi)
        print(f"  r/R in [{lo}, {hi}): {g[chosen].mean():7.3f}")
    print("(0 below contact r = 2R, a peak at contact that grows as saturation nears, about 1 at large r)")


if __name__ == "__main__":
    main()
