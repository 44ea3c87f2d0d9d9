"""Packings in every dimension: how fast saturation and plain attempts go in d = 2 to 8.

    python bench/dimension_speed.py                      # the speed targets, this build
    python bench/dimension_speed.py --before DIR         # also a build installed in DIR (put first on PYTHONPATH)
    python bench/dimension_speed.py --quick              # 10x fewer balls (a minute or two)
    python bench/dimension_speed.py --high 4 5           # only these high dimensions (6 takes long)
    python bench/dimension_speed.py --saturated-high --before DIR   # only the saturated 6-, 7- and 8-balls

Prints, for periodic boxes of radius-1 balls, each run a fresh process on 2 threads, the median over --repeat
runs of the seconds `pack` takes, CPU time beside wall time (the machine may be loaded by other work); with
--before, the two builds run alternately, one fresh process each, so that both see the same load:
  - a saturated packing of about 10^6 disks (target: 10 s or less);
  - saturated packings of about 10^4 balls in d = 4, 5 and 6 (target: 60 s or less each);
  - saturated packings of about 10^3 balls in d = 6 (target: 5 s of CPU or less), and of at least 500 in
    d = 7 and 8, in boxes two diameters wide or more (target: 120 s or less each);
  - the cost per plain attempt (nanoseconds) up to half the saturation fraction in d = 2 and 3, with 10^5 balls
    (target: 2D no dearer than 3D).
A run that takes longer than --timeout seconds is cut off and shown as such.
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
SATURATION = {2: 0.547, 3: 0.384, 4: 0.260, 5: 0.171, 6: 0.109, 7: 0.0684, 8: 0.0423}

_CHILD = r"""
import json, sys, time
import spherefill as sf
job = json.loads(sys.argv[1])
started, cpu = time.perf_counter(), time.process_time()
p = sf.pack(tuple(job["box"]), radius=1.0, periodic=True, seed=job["seed"], threads=job["threads"],
            **job["run"])
seconds, cpu = time.perf_counter() - started, time.process_time() - cpu
print(json.dumps(dict(seconds=seconds, cpu=cpu, spheres=len(p.radii),
                      attempts=p.statistics["attempted_insertions"])))
"""


def ball_volume(d):
    return math.pi ** (d / 2) / math.gamma(d / 2 + 1)


def box_for(spheres, d, fraction):
    return [(spheres * ball_volume(d) / fraction) ** (1 / d)] * d


def run_once(job, site, timeout):
    """One run in a fresh process; None when it took longer than `timeout` seconds."""
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    try:
        out = subprocess.run([sys.executable, "-c", _CHILD, json.dumps(job)], capture_output=True, text=True,
                             check=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(out.stdout)


def median_runs(job, sites, repeat, timeout):
    """The medians of each build's runs, the builds taking turns run by run (seed 1, 2, ...); None for a build
    whose run was cut off."""
    runs = [[] for _ in sites]
    for k in range(repeat):
        for i, site in enumerate(sites):
            if runs[i] is not None:
                result = run_once(job | {"seed": 1 + k}, site, timeout)
                runs[i] = None if result is None else runs[i] + [result]
    return [None if r is None else dict(
        seconds=statistics.median(x["seconds"] for x in r), cpu=statistics.median(x["cpu"] for x in r),
        spheres=round(statistics.median(x["spheres"] for x in r)),
        ns_per_attempt=statistics.median(1e9 * x["seconds"] / x["attempts"] for x in r)) for r in runs]


def balls_in_box(d, edge):
    """The balls of radius 1 a saturated periodic box of this edge holds."""
    return edge**d * SATURATION[d] / ball_volume(d)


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
    parser.add_argument("--saturated-high", action="store_true",
                        help="only the saturated 10^3 balls in d = 6 and the 7- and 8-balls")
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds a run may take before it is cut off")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    # Boxes two diameters wide or more, the smallest that hold 500 balls in d = 7 and 8.
    high_edges = {7: 4.5, 8: 4.0}
    small_high = [(f"saturated {10**3} balls, d = 6", saturated(6, 10**3), "<= 5 s CPU"),
                  *[(f"saturated {balls_in_box(d, edge):.0f} balls, d = {d} (edge {edge:g})",
                     dict(box=[edge] * d, threads=2, run=dict(saturate=True)), "<= 120 s") for d, edge in
                    high_edges.items()]]
    if args.saturated_high:
        rows = [(label, job, "seconds", target) for label, job, target in small_high]
    else:
        rows = [*([] if args.no_disks else
                  [(f"saturated {10**6 // scale} disks", saturated(2, 10**6 // scale), "seconds", "<= 10 s")]),
                *[(f"saturated {10**4 // scale} balls, d = {d}", saturated(d, 10**4 // scale), "seconds", "<= 60 s")
                  for d in args.high],
                *[(label, job, "seconds", target) for label, job, target in small_high],
                ("plain to half saturation, d = 2", plain(2, 10**5 // scale), "ns_per_attempt", "<= 3D"),
                ("plain to half saturation, d = 3", plain(3, 10**5 // scale), "ns_per_attempt", "")]
    builds = [("before", args.before), ("now", None)] if args.before else [("now", None)]
    print(f"Medians of {args.repeat} runs, 2 threads, periodic boxes of radius-1 balls; builds alternate run by run; "
          f"seconds as wall (CPU); a run over {args.timeout:g} s is cut off")
    print(f"{'run':<46s} {'figure':>10s} " + " ".join(f"{name:>17s}" for name, _ in builds) +
          f" {'spheres':>8s}  target")
    for label, job, figure, target in rows:
        results = median_runs(job, [site for _, site in builds], args.repeat, args.timeout)
        if figure == "seconds":
            cells = ["cut off".rjust(17) if r is None else f"{r['seconds']:8.2f} ({r['cpu']:6.2f})" for r in results]
        else:
            cells = ["cut off".rjust(17) if r is None else f"{r[figure]:17.2f}" for r in results]
        spheres = next((r["spheres"] for r in reversed(results) if r is not None), 0)
        unit = "s" if figure == "seconds" else "ns/attempt"
        print(f"{label:<46s} {unit:>10s} " + " ".join(cells) + f" {spheres:8d}  {target}", flush=True)


if __name__ == "__main__":
    main()
