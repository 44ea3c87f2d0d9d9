"""Long monodisperse runs in a periodic box approach the RSA saturation (jamming) fraction 0.38413 from below.

    python bench/saturation.py [--edge 24] [--seeds 3] [--attempts-per-volume 3000]

Prints the packing fraction against dimensionless time t = attempts × (4π/3)R³ / V, and the saturation
fraction extrapolated from the late-time law φ(t) = φ∞ - A t^(-1/3). Not part of the test command: it takes
minutes.
"""

import argparse
import math

import numpy as np

import spherefill as sf
from spherefill import _types

SATURATION = 0.38413


def run(edge, seed, checkpoints):
    o = sf.Options()
    o.random_seed = seed
    o.maximum_attempts = 0
    o.maximum_consecutive_rejections = 0
    sim = sf.Simulator(sf.Domain(edge, edge, edge, True), sf.ConstantRadiusSampler(1.0), o)
    stats = sim._cpp_statistics
    fractions = []
    for attempts in checkpoints:
        _types.run_attempts(sim, attempts - stats.attempted_insertions)
        fractions.append(stats.packing_fraction_simulator)
    return np.array(fractions)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edge", type=float, default=24.0)
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--attempts-per-volume", type=float, default=3000.0,
                        help="largest dimensionless time t")
    args = parser.parse_args()
    unit = (4 * math.pi / 3) / args.edge**3
    times = np.geomspace(1.0, args.attempts_per_volume, 14)
    checkpoints = [int(t / unit) for t in times]
    curves = np.array([run(args.edge, seed, checkpoints) for seed in range(1, args.seeds + 1)])
    mean = curves.mean(axis=0)
    print(f"{'t':>10s} {'packing fraction':>17s}")
    for t, phi in zip(times, mean):
        print(f"{t:10.1f} {phi:17.6f}")
    late = times > times[-1] / 30
    slope, intercept = np.polyfit(times[late] ** (-1 / 3), mean[late], 1)
    print(f"extrapolated saturation fraction {intercept:.5f} (known value {SATURATION}); "
          f"largest reached {mean[-1]:.5f} {'<' if mean[-1] < SATURATION else '>='} {SATURATION}")


if __name__ == "__main__":
    main()
