"""Peak memory of a saturated run: resident bytes per sphere beyond the interpreter, with CPU and wall seconds.

    python bench/saturated_peak.py [--edge 221.8] [--repeat 3] [--before DIR]
    python bench/saturated_peak.py --trace [--edge 221.8]

Runs ``pack(edge, radius=1.0, periodic=True, saturate=True, threads=2, seed=1)`` (edge 221.8: about 10^6
spheres; 477.8: about 10^7) in a fresh process per run, so that each peak is its own, and prints the spheres,
the peak resident memory beyond that of an interpreter which only imported spherefill, per sphere, and the
run's CPU seconds (user and system, all threads) beside its wall seconds. With --before DIR (the site directory
of another build) the two builds alternate, run by run, and the medians of each are printed: on a shared
machine, side by side is the only fair comparison. Memory does not depend on the machine's load; time does.

--trace runs the same packing in steps instead, and prints the state of the voxel phase (level, voxels, the
voxel sets' bytes) each time the peak rises by more than 2 MB: where the peak sits. Not part of the test
command: at 10^6 spheres a run takes about a minute.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

_PACK = r"""
import json, resource, sys, time
import spherefill as sf
edge = float(sys.argv[1])
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
before = resource.getrusage(resource.RUSAGE_SELF)
started = time.perf_counter()
p = sf.pack(edge, radius=1.0, periodic=True, saturate=True, threads=2, seed=1)
wall = time.perf_counter() - started
after = resource.getrusage(resource.RUSAGE_SELF)
cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
print(json.dumps(dict(spheres=len(p.radii), peak=after.ru_maxrss * 1024 - baseline, cpu=cpu, wall=wall)))
"""

_TRACE = r"""
import os, resource, sys
import spherefill as sf
from spherefill import _types
edge = float(sys.argv[1])
page = os.sysconf("SC_PAGE_SIZE")
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
o = sf.Options(); o.random_seed = 1; o.maximum_attempts = 0; o.maximum_consecutive_rejections = 0
sim = sf.Simulator(sf.Domain(edge, edge, edge, True), sf.ConstantRadiusSampler(1.0), o)
_types.set_threads(sim, 2)
shown = 0
print(f"{'fraction':>8s} {'spheres':>9s} {'now MB':>7s} {'peak MB':>7s} {'level':>5s} {'voxels':>10s} {'voxel MB':>8s}")
while True:
    _types.run_voxel_attempts(sim, 2**64 - 1, 1 << 18)
    state = _types.available_space(sim)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - baseline
    if peak > shown + 2e6 or state["saturated"]:
        s = sim._cpp_statistics
        print(f"{s.packing_fraction_simulator:8.4f} {s.sphere_count:9d} {(resident() - baseline) / 1e6:7.1f} "
              f"{peak / 1e6:7.1f} {state['level']:5d} {state['voxels']:10d} {state['bytes'] / 1e6:8.1f}", flush=True)
        shown = peak
    if state["saturated"]:
        break
print(f"peak {peak / sim._cpp_statistics.sphere_count:.1f} bytes per sphere beyond the interpreter")
"""


def run(edge, site):
    """One packing in a fresh process, with `site` first on the module path when given."""
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", _PACK, str(edge)], capture_output=True, text=True, check=True,
                         env=env)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edge", type=float, default=221.8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--before", metavar="DIR", help="site directory of a build to compare, run by run")
    parser.add_argument("--trace", action="store_true", help="where the peak sits, in steps of the run")
    args = parser.parse_args()
    if args.trace:
        subprocess.run([sys.executable, "-c", _TRACE, str(args.edge)], check=True)
        return
    builds = [("before", args.before), ("now", None)] if args.before else [("now", None)]
    runs = {name: [] for name, _ in builds}
    print(f"{'build':>6s} {'spheres':>9s} {'peak B/sphere':>13s} {'CPU s':>7s} {'wall s':>7s}  load average")
    for _ in range(args.repeat):
        for name, site in builds:
            r = run(args.edge, site)
            runs[name].append(r)
            print(f"{name:>6s} {r['spheres']:9d} {r['peak'] / r['spheres']:13.1f} {r['cpu']:7.1f} {r['wall']:7.1f}  "
                  f"{os.getloadavg()[0]:.2f}", flush=True)
    for name, _ in builds:
        rs = runs[name]
        print(f"median {name}: {statistics.median(r['peak'] / r['spheres'] for r in rs):.1f} bytes per sphere, "
              f"{statistics.median(r['cpu'] for r in rs):.1f} s CPU, {statistics.median(r['wall'] for r in rs):.1f} s "
              f"wall ({len(rs)} runs)")


if __name__ == "__main__":
    main()
