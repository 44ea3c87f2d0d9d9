"""Packings in every dimension: how fast saturation and plain attempts go in d = 2 to 6.

    python bench/dimension_speed.py                      # the speed targets, this build
    python bench/dimension_speed.py --before DIR         # also a build installed in DIR (put first on PYTHONPATH)
    python bench/dimension_speed.py --quick              # 10x fewer balls (a minute or two)
    python bench/dimension_speed.py --high 4 5           # only these high dimensions (6 takes long)

Prints, for periodic boxes of radius-1 balls, each run a fresh process on 2 threads, the median over --repeat
runs of the seconds `pack` takes:
  - a saturated packing of about 10^6 disks (target: 10 s or less);
  - saturated packings of about 10^4 balls in d = 4, 5 and 6 (target: 60 s or less each);
  - the cost per plain attempt (nanoseconds) up to half the saturation fraction in d = 2 and 3, with 10^5 balls
    (target: 2D no dearer than 3D).
Not part of the test command.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys

# Saturation fractions of equal balls (Zhang and Torquato 2013), to size the boxes.
SATURATION = {2: 0.547, 3: 0.384, 4: 0.260, 5: 0.171, 6: 0.109}

_CHILD = r"""
import json, sys, time
import spherefill as sf
job = json.loads(sys.argv[1])
started = time.perf_counter()
p = sf.pack(tuple(job["box"]), radius=1.0, periodic=True, seed=job["seed"], threads=job["threads"],
            **job["run"])
seconds = time.perf_counter() - started
print(json.dumps(dict(seconds=seconds, spheres=len(p.radii), attempts=p.statistics["attempted_insertions"])))
"""


def ball_volume(d):
    return math.pi ** (d / 2) / math.gamma(d / 2 + 1)


def box_for(spheres, d, fraction):
    return [(spheres * ball_volume(d) / fraction) ** (1 / d)] * d


def run_once(job, site):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", _CHILD, json.dumps(job)], capture_output=True, text=True,
                         check=True, env=env)
    return json.loads(out.stdout)


def median_run(job, site, repeat):
    runs = [run_once(job | {"seed": 1 + k}, site) for k in range(repeat)]
    middle = statistics.median(r["seconds"] for r in runs)
    return dict(seconds=middle, spheres=round(statistics.median(r["spheres"] for r in runs)),
                ns_per_attempt=statistics.median(1e9 * r["seconds"] / r["attempts"] for r in runs))


def saturated(d, spheres):
    return dict(box=box_for(spheres, d, SATURATION[d]), threads=2, run=dict(saturate=True))


def plain(d, spheres):
    fraction = SATURATION[d] / 2
    return dict(box=box_for(spheres, d, fraction), threads=2,
                run=dict(target_packing_fraction=fraction, max_consecutive_rejections=None))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", metavar="DIR", help="site directory of the build to compare with")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure (median)")
    parser.add_argument("--quick", action="store_true", help="10x fewer balls")
    parser.add_argument("--high", type=int, nargs="*", default=[4, 5, 6], help="the high dimensions to saturate")
    parser.add_argument("--no-disks", action="store_true", help="leave out the 10^6 disks")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    rows = [*([] if args.no_disks else
              [(f"saturated {10**6 // scale} disks", saturated(2, 10**6 // scale), "seconds", "<= 10 s")]),
            *[(f"saturated {10**4 // scale} balls, d = {d}", saturated(d, 10**4 // scale), "seconds", "<= 60 s")
              for d in args.high],
            ("plain to half saturation, d = 2", plain(2, 10**5 // scale), "ns_per_attempt", "<= 3D"),
            ("plain to half saturation, d = 3", plain(3, 10**5 // scale), "ns_per_attempt", "")]
    builds = [("before", args.before), ("now", None)] if args.before else [("now", None)]
    print(f"Medians of {args.repeat} runs, 2 threads, periodic boxes of radius-1 balls")
    print(f"{'run':<40s} {'figure':>14s} " + " ".join(f"{name:>10s}" for name, _ in builds) +
          f" {'spheres':>9s}  target")
    for label, job, figure, target in rows:
        results = [median_run(job, site, args.repeat) for _, site in builds]
        unit = "s" if figure == "seconds" else "ns/attempt"
        print(f"{label:<40s} {unit:>14s} " + " ".join(f"{r[figure]:10.2f}" for r in results) +
              f" {results[-1]['spheres']:9d}  {target}", flush=True)


if __name__ == "__main__":
    main()
