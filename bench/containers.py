"""Containers: a saturated cylinder against a saturated box of the same volume, and a pore image packed to
saturation.

    python bench/containers.py [--spheres 100000] [--image 400] [--threads 2]

1. Packs a cylinder of about ``--spheres`` spheres of radius 1 (height six diameters of the cylinder) to
   saturation, and a closed box (and a periodic one) of the same volume; prints the times and their ratio.
2. Makes a ``--image``³ pore image of overlapping solid blobs (random Gaussian noise smoothed by SciPy and cut at
   a threshold, about 45 % open), packs its open space to saturation with spheres of radius 2 voxels, and prints
   the time, the count, the fraction of the open space filled and the peak memory of the process.
Not part of the test command.
"""

import argparse
import resource
import time

import numpy as np

import spherefill as sf


def timed(work):
    started = time.perf_counter()
    result = work()
    return time.perf_counter() - started, result


def peak_megabytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def pore_image(n, seed=1):
    """Blobs of solid in open space: smoothed noise cut at a threshold (PoreSpy's blobs are made the same way)."""
    from scipy import ndimage

    noise = np.random.default_rng(seed).standard_normal((n, n, n)).astype(np.float32)
    smooth = ndimage.gaussian_filter(noise, sigma=n / 40, mode="wrap")
    return smooth > np.quantile(smooth[::4, ::4, ::4], 0.55)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spheres", type=int, default=100_000)
    parser.add_argument("--image", type=int, default=400)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()

    # A saturated packing of unit spheres fills about 0.37 of a closed container.
    volume = args.spheres * 4.1887902047863905 / 0.37
    radius = (volume / (12 * np.pi)) ** (1 / 3)
    cylinder = sf.Cylinder(radius, 12 * radius)
    edge = volume ** (1 / 3)
    seconds, p = timed(lambda: sf.pack(cylinder, radius=1.0, seed=1, threads=args.threads))
    print(f"cylinder R={radius:.2f} H={12 * radius:.2f}: {p.count} spheres, fraction {p.packing_fraction:.4f}, "
          f"{p.stopped_by}, {seconds:.2f} s")
    for periodic in (False, True):
        box_seconds, q = timed(lambda: sf.pack(edge, radius=1.0, periodic=periodic, seed=1, threads=args.threads))
        print(f"{'periodic' if periodic else 'closed'} box of edge {edge:.2f}: {q.count} spheres, fraction "
              f"{q.packing_fraction:.4f}, {q.stopped_by}, {box_seconds:.2f} s; cylinder / box = "
              f"{seconds / box_seconds:.2f}")

    before = peak_megabytes()
    image_seconds, image = timed(lambda: pore_image(args.image))
    print(f"pore image {args.image}^3: {image.mean():.3f} open, made in {image_seconds:.1f} s "
          f"(peak memory so far {before:.0f} MB)")
    mask = sf.Mask(image, voxel_size=1.0)
    del image
    build, _ = timed(mask.core)
    seconds, p = timed(lambda: sf.pack(mask, radius=2.0, seed=1, threads=args.threads))
    print(f"mask: distance transform {build:.1f} s; {p.count} spheres, {p.packing_fraction:.4f} of the open space, "
          f"{p.stopped_by}, {seconds:.1f} s; peak memory {peak_megabytes():.0f} MB")


if __name__ == "__main__":
    main()
