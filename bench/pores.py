"""Pore images: spherefill's exact saturated packing of a blobs image against a voxel-based random sphere fill.

    python bench/pores.py [--size 200] [--radius 3] [--repeat 3] [--threads 2] [--before DIR] [--large]

The image: Gaussian-filtered noise (sigma = size / 40, wrapped) thresholded so that 0.6 of the voxels are open.
The voxel peer, written here with NumPy and SciPy, is the usual voxel packer: the open voxels whose middles lie
at least ``--radius`` voxels from every shut voxel's middle (a Euclidean distance transform) are the free
centres; balls are placed at free centres drawn at random, each taking away the free centres within two radii
of it, until none is left. spherefill packs the same image (``sf.Mask``, voxel size 1, closed faces) with
spheres of the same radius to saturation, the distance transforms of the mask included in its time.

Each run is a fresh process; the builds (this one, and with ``--before`` a build installed in the site directory
DIR) and the peer alternate, ``--repeat`` times; the medians of CPU time (all threads) and wall time are
printed, with the ratio of spherefill's CPU time to the peer's. ``--large`` adds a 400^3 image at radius 2 (it
takes minutes with slow builds). Not part of the test command.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time


def blobs(n, porosity=0.6, seed=1):
    """An n^3 image of smoothed noise, True (open) on the given fraction of its voxels."""
    import numpy as np
    from scipy import ndimage

    noise = np.random.default_rng(seed).standard_normal((n, n, n)).astype(np.float32)
    smooth = ndimage.gaussian_filter(noise, sigma=n / 40, mode="wrap")
    return smooth > np.quantile(smooth, 1.0 - porosity)


def voxel_fill(image, radius, seed=1):
    """Random sequential addition of balls of `radius` voxels at voxel middles of the open space: returns the
    number of balls placed."""
    import numpy as np
    from scipy import ndimage

    free = ndimage.distance_transform_edt(image) >= radius
    # A margin of two radii around the image, so that taking a ball's neighbourhood never leaves the array.
    reach = int(np.ceil(2 * radius))
    free = np.pad(free, reach)
    strides = np.array(free.strides) // free.itemsize
    span = np.arange(-reach, reach + 1)
    offsets = np.stack(np.meshgrid(span, span, span, indexing="ij"), axis=-1).reshape(-1, 3)
    offsets = offsets[(offsets**2).sum(axis=1) < (2 * radius) ** 2] @ strides
    flat = free.reshape(-1)
    candidates = np.flatnonzero(flat)
    np.random.default_rng(seed).shuffle(candidates)
    placed = 0
    for index in candidates:
        if flat[index]:
            flat[index + offsets] = False
            placed += 1
    return placed


def one_run(kind, size, radius, threads):
    """Runs one case in this process and prints its figures as JSON."""
    image = blobs(size)
    cpu, wall = time.process_time(), time.perf_counter()
    if kind == "peer":
        count = voxel_fill(image, radius)
    else:
        import spherefill as sf

        packing = sf.pack(sf.Mask(image, voxel_size=1.0), radius=float(radius), seed=1, threads=threads,
                          saturate=True)
        assert packing.stopped_by == "saturated"
        count = packing.count
    print(json.dumps({"cpu": time.process_time() - cpu, "wall": time.perf_counter() - wall, "count": count}))


def run_case(kind, size, radius, threads, site):
    env = None
    if site:
        import os

        env = dict(os.environ, PYTHONPATH=site)
    done = subprocess.run([sys.executable, __file__, "--one", kind, "--size", str(size), "--radius", str(radius),
                           "--threads", str(threads)], capture_output=True, text=True, env=env, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def compare(size, radius, threads, repeat, before):
    builds = [("peer", "peer", None)]
    if before:
        builds.append(("spherefill before", "spherefill", before))
    builds.append(("spherefill", "spherefill", None))
    figures = {name: [] for name, _, _ in builds}
    for _ in range(repeat):
        for name, kind, site in builds:
            figures[name].append(run_case(kind, size, radius, threads, site))
    peer_cpu = statistics.median(f["cpu"] for f in figures["peer"])
    print(f"{size}^3 blobs, porosity 0.6, radius {radius} voxels, {threads} threads, medians of {repeat}:")
    for name, _, _ in builds:
        cpu = statistics.median(f["cpu"] for f in figures[name])
        wall = statistics.median(f["wall"] for f in figures[name])
        count = figures[name][0]["count"]
        print(f"  {name:18s} {count:8d} spheres  CPU {cpu:8.2f} s  wall {wall:8.2f} s  CPU / peer {cpu / peer_cpu:6.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=200)
    parser.add_argument("--radius", type=float, default=3.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--before", metavar="DIR", help="site directory of a build to compare")
    parser.add_argument("--large", action="store_true", help="also a 400^3 image at radius 2")
    parser.add_argument("--one", choices=["peer", "spherefill"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        one_run(args.one, args.size, args.radius, args.threads)
        return
    compare(args.size, args.radius, args.threads, args.repeat, args.before)
    if args.large:
        compare(400, 2.0, args.threads, 1, args.before)


if __name__ == "__main__":
    main()
