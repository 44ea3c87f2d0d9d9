"""Available-space sampling (method="voxels") against plain darts: speed, memory, and the saturation fraction.

    python bench/voxels.py            # everything (a few minutes)
    python bench/voxels.py --quick    # without the 10^6-sphere runs
    python bench/voxels.py --targets [--before DIR] [--large] [--huge]
                                      # only the table of saturation speed targets, for this build and (with
                                      # --before) a build installed in DIR; --large adds the longest runs, and
                                      # --huge a saturated packing of 10^7 spheres (minutes, several GB)

Prints, for periodic boxes of radius-1 spheres:
  1. the saturated packing fraction, mean and standard error over seeds, for boxes of growing size (RSA
     saturation in the infinite box: 0.38413);
  2. a saturated packing of about 10^5 and of 10^6 spheres: seconds and peak bytes per sphere (resident memory of
     the process beyond the interpreter with spherefill and NumPy loaded, voxel sets included), with plain
     darts beside (stopped by 200000 rejections in a row, the plain method's default);
  3. reaching packing fraction 0.30 with 10^6 spheres, voxels and darts.
Each timed run is a fresh process, so its peak memory is its own. Not part of the test command.

The targets table (--targets) times `pack` in a fresh process per run and prints the median of --repeat runs
(the machine has 2 cores shared with other work: medians, not single runs).
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

SATURATION = 0.38413
SPHERE = 4 * math.pi / 3

_CHILD = r"""
import json, resource, sys, time
import spherefill as sf
import numpy as np
from spherefill import _types
edge, method, target = float(sys.argv[1]), sys.argv[2], float(sys.argv[3])
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
o = sf.Options(); o.random_seed = 7; o.maximum_attempts = 0
o.maximum_consecutive_rejections = 200_000 if method == "darts" else 0
o.target_packing_fraction = target
sim = sf.Simulator(sf.Domain(edge, edge, edge, True), sf.ConstantRadiusSampler(1.0), o)
voxel_bytes = 0
started = time.perf_counter()
while True:
    if method == "darts":
        made = _types.run_attempts(sim, 1 << 24)
        if made < 1 << 24:
            break
    else:
        _types.run_voxel_attempts(sim, 2**64 - 1, 1 << 20)
        state = _types.available_space(sim)
        voxel_bytes = max(voxel_bytes, state["bytes"])
        s = sim._cpp_statistics
        if state["saturated"] or (target and s.packing_fraction_simulator >= target):
            break
seconds = time.perf_counter() - started
s = sim._cpp_statistics
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(dict(seconds=seconds, spheres=s.sphere_count, fraction=s.packing_fraction_simulator,
                      attempts=s.attempted_insertions, bytes_per_sphere=(peak - baseline) * 1024 / max(s.sphere_count, 1),
                      voxel_bytes_per_sphere=voxel_bytes / max(s.sphere_count, 1),
                      saturated=_types.available_space(sim)["saturated"])))
"""


def measure(edge, method, target=0.0):
    out = subprocess.run([sys.executable, "-c", _CHILD, str(edge), method, str(target)], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


def edge_for(spheres, fraction=SATURATION):
    return (spheres * SPHERE / fraction) ** (1 / 3)


def saturation_fractions(edges, seeds):
    import numpy as np

    import spherefill as sf

    print("1. Saturated packing fraction, periodic boxes, radius 1 (infinite box: 0.38413)")
    print(f"{'edge':>6s} {'seeds':>6s} {'spheres':>8s} {'fraction':>10s} {'std. error':>11s}")
    for edge, count in zip(edges, seeds):
        fractions = [sf.pack(edge, radius=1.0, periodic=True, seed=seed, saturate=True).packing_fraction
                     for seed in range(1, count + 1)]
        spheres = round(np.mean(fractions) * edge**3 / SPHERE)
        print(f"{edge:6.0f} {count:6d} {spheres:8d} {np.mean(fractions):10.5f} "
              f"{np.std(fractions, ddof=1) / math.sqrt(count):11.5f}", flush=True)


def row(label, result):
    state = "saturated" if result["saturated"] else f"stopped, {result['attempts']:.3g} attempts"
    print(f"{label:<34s} {result['seconds']:8.2f} {result['spheres']:9d} {result['fraction']:9.5f} "
          f"{result['bytes_per_sphere']:8.0f} {result['voxel_bytes_per_sphere']:7.0f}  {state}", flush=True)


_PACK = r"""
import json, resource, sys, time
import spherefill as sf
job = json.loads(sys.argv[1])
box = job.pop("box")
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
started = time.perf_counter()
p = sf.pack(tuple(box) if isinstance(box, list) else box, **job)
seconds = time.perf_counter() - started
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(dict(seconds=seconds, spheres=len(p.radii), bytes_per_sphere=(peak - baseline) * 1024 / len(p.radii))))
"""


def pack_seconds(job, site, repeat):
    """Median seconds of `pack(**job)` over `repeat` fresh processes (seeds 1, 2, ...), with `site` first on
    the module path when given."""
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    runs = []
    for seed in range(1, repeat + 1):
        out = subprocess.run([sys.executable, "-c", _PACK, json.dumps(job | {"seed": seed})], capture_output=True,
                             text=True, check=True, env=env)
        runs.append(json.loads(out.stdout))
    return (statistics.median(r["seconds"] for r in runs), round(statistics.median(r["spheres"] for r in runs)),
            statistics.median(r["bytes_per_sphere"] for r in runs))


def targets(site_before, repeat, large, huge=False):
    """The table of saturation speed targets: seconds (or ratios) now and, with a build to compare, before."""
    edge5 = 100.0
    edge6 = round(edge_for(10**6), 1)
    # A sieve curve by volume: radii 0.5, 1, 2, 4 passing 0, 30, 70, 100 %.
    sieve = Path(tempfile.mkdtemp()) / "sieve.txt"
    sieve.write_text("radius passing\n0.5 0\n1 30\n2 70\n4 100\n")
    runs = {
        "sat5_1": dict(box=edge5, radius=1.0, periodic=True, saturate=True, threads=1),
        "sat5_2": dict(box=edge5, radius=1.0, periodic=True, saturate=True, threads=2),
        "plain5_2": dict(box=edge5, radius=1.0, periodic=True, target_packing_fraction=0.30, threads=2),
        "poly40": dict(box=40, radius="uniform:0.5:1.5", saturate=True, threads=2),
    }
    if large:
        runs["sat6_2"] = dict(box=edge6, radius=1.0, periodic=True, saturate=True, threads=2)
        runs["plain6_2"] = dict(box=round(edge_for(10**6, 0.30), 1), radius=1.0, periodic=True,
                                target_packing_fraction=0.30, threads=2)
        runs["sieve60"] = dict(box=60, radius=f"table:{sieve}:volume", saturate=True, threads=2)
    if huge:
        runs["sat7_2"] = dict(box=round(edge_for(10**7), 1), radius=1.0, periodic=True, saturate=True, threads=2)
    builds = [("before", site_before), ("now", None)] if site_before else [("now", None)]
    figures = {name: {key: pack_seconds(job, site, repeat) for key, job in runs.items()} for name, site in builds}
    rows = [("saturated ~10^5 (box 100), 2 threads", lambda f: f["sat5_2"][0], "<= 0.8 s"),
            ("saturated ~10^5, 1 thread", lambda f: f["sat5_1"][0], ""),
            ("2 threads against 1, saturated 10^5", lambda f: f["sat5_2"][0] / f["sat5_1"][0], "<= 0.55"),
            ("saturated against plain to 0.30, 2 threads", lambda f: f["sat5_2"][0] / f["plain5_2"][0], "<= 3"),
            ("saturated, box 40, uniform 0.5-1.5", lambda f: f["poly40"][0], "<= 3 s")]
    if large:
        rows += [("saturated 10^6, 2 threads", lambda f: f["sat6_2"][0], "<= 10 s"),
                 ("saturated 10^6, peak bytes per sphere", lambda f: f["sat6_2"][2], "<= 150"),
                 ("saturated, box 60, sieve 0.5/1/2/4", lambda f: f["sieve60"][0], "<= 30 s"),
                 ("plain, 10^6 to 0.30, 2 threads", lambda f: f["plain6_2"][0], "<= 2.5 s")]
    if huge:
        rows += [("saturated 10^7, 2 threads", lambda f: f["sat7_2"][0], "<= 150 s"),
                 ("saturated 10^7, peak bytes per sphere", lambda f: f["sat7_2"][2], "<= 150")]
    print(f"Saturation speed targets: medians of {repeat} runs (seconds, or ratios of them)")
    print(f"{'run':<44s} " + " ".join(f"{name:>8s}" for name, _ in builds) + "  target")
    for label, figure, target in rows:
        print(f"{label:<44s} " + " ".join(f"{figure(figures[name]):8.2f}" for name, _ in builds) + f"  {target}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="skip the runs with 10^6 spheres")
    parser.add_argument("--targets", action="store_true", help="only the table of saturation speed targets")
    parser.add_argument("--before", metavar="DIR", help="with --targets: site directory of a build to compare")
    parser.add_argument("--repeat", type=int, default=3, help="with --targets: runs per figure (median)")
    parser.add_argument("--large", action="store_true", help="with --targets: add the 10^6-sphere and sieve runs")
    parser.add_argument("--huge", action="store_true", help="with --targets: add a saturated packing of 10^7 spheres")
    args = parser.parse_args()
    if args.targets:
        targets(args.before, args.repeat, args.large, args.huge)
        return
    saturation_fractions([8, 12, 16, 24, 32, 48], [40, 30, 20, 10, 6, 4])
    print()
    print("2./3. Periodic radius-1 packings, one process each (bytes: peak resident memory per sphere; "
          "voxels: of which voxel sets)")
    print(f"{'run':<34s} {'seconds':>8s} {'spheres':>9s} {'fraction':>9s} {'bytes':>8s} {'voxels':>7s}")
    sizes = [10**5] if args.quick else [10**5, 10**6]
    for spheres in sizes:
        edge = edge_for(spheres)
        row(f"saturated ~{spheres:.0e}, voxels", measure(edge, "voxels"))
        row(f"plain ~{spheres:.0e}, darts", measure(edge, "darts"))
    if not args.quick:
        edge = edge_for(10**6, 0.30)
        row("0.30 with 10^6, voxels", measure(edge, "voxels", 0.30))
        row("0.30 with 10^6, darts", measure(edge, "darts", 0.30))


if __name__ == "__main__":
    main()
