"""Where a saturating run spends its work, refinement level by refinement level, in any dimension.

    python bench/voxel_levels.py 6 --edge 5                     # one 6-dimensional packing, seed 1
    python bench/voxel_levels.py 7 --edge 4 --cpu 120           # stops after 120 s of CPU if not saturated
    python bench/voxel_levels.py 7 --edge 4 --before DIR        # also a build installed in DIR, run first

Runs one saturating packing of radius-1 balls in a periodic box of the given edge (the run of
``spherefill.pack((edge,) * d, radius=1, periodic=True, seed=seed, saturate=True)``) in a fresh process, and
prints a line per level of the voxel sets (levels that one chunk of the run closed together share a line): the
voxels the level began with (- when they were built and refined within one chunk), the darts thrown at it, the
spheres they placed, the measure of the voxels (the fraction of plain attempts that are not certain rejections)
when the level began, and the CPU seconds from the start of the level's darts to the end of the refinement that
closed it (a refinement makes the next level's voxels; the level-0 line also holds the plain attempts and the
building of the base voxels). A run still unsaturated after --cpu seconds of CPU is stopped, its last level
marked "cut off". With --before, the same run of a build installed in DIR (put first on PYTHONPATH) comes first,
each in its own process. The figures show what bounds a run that does not finish: how many voxels each level
keeps and what its darts and refinement cost. Not part of the test command.
"""

import argparse
import json
import os
import subprocess
import sys

_CHILD = r"""
import json, sys, time
from spherefill import _types
from sphfill import Options
d, edge, seed, threads, cpu_limit = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), \
    float(sys.argv[5])
options = Options()
options.random_seed = seed
options.maximum_attempts = 0
options.maximum_consecutive_rejections = 0
sim = _types.AnySimulator(_types.Box([edge] * d, True), _types.ConstantRadiusSampler(1.0), options)
_types.set_threads(sim, threads)

def spheres():
    counts = _types.attempt_counts(sim)
    return counts["attempted_insertions"] - counts["rejected_insertions"]

started = time.process_time()
level = dict(level=0, voxels=0, measure=1.0, tested=0, spheres=0, cpu=0.0)
while True:
    _types.run_voxel_attempts(sim, 2**64 - 1, 10_000)
    state, cpu = _types.available_space(sim), time.process_time() - started
    done = state["saturated"] or cpu > cpu_limit
    if state["level"] == level["level"] and level["voxels"] == 0 and state["built"]:
        # The base voxels, once built.
        level.update(voxels=state["voxels"], measure=state["measure"])
    if state["level"] != level["level"] or done:
        # A chunk may close more than one level (small boxes): they share the line.
        last = state["level"] - 1 if state["level"] != level["level"] else level["level"]
        print(json.dumps(dict(level=level["level"], last=last, voxels=level["voxels"], measure=level["measure"],
                              darts=state["tested"] - level["tested"], spheres=spheres() - level["spheres"],
                              cpu=cpu - level["cpu"], cut=not state["saturated"] and done)), flush=True)
        level = dict(level=state["level"], voxels=state["voxels"], measure=state["measure"],
                     tested=state["tested"], spheres=spheres(), cpu=cpu)
    if done:
        print(json.dumps(dict(total=spheres(), cpu=cpu, saturated=state["saturated"])), flush=True)
        break
"""


def run(build, site, args):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    print(f"\n{build}: d = {args.d}, periodic edge {args.edge:g}, radius 1, seed {args.seed}, "
          f"{args.threads} thread(s)")
    print(f"{'level':>5s} {'voxels':>11s} {'measure':>10s} {'darts':>11s} {'spheres':>8s} {'CPU s':>8s}")
    child = subprocess.Popen([sys.executable, "-c", _CHILD, str(args.d), repr(args.edge), str(args.seed),
                              str(args.threads), repr(args.cpu)], stdout=subprocess.PIPE, text=True, env=env)
    for line in child.stdout:
        row = json.loads(line)
        if "total" in row:
            end = "saturated" if row["saturated"] else f"not saturated after {args.cpu:g} s of CPU"
            print(f"{row['total']} spheres, {row['cpu']:.2f} s of CPU: {end}")
        else:
            levels = f"{row['level']}" + (f"-{row['last']}" if row["last"] > row["level"] else "")
            voxels = f"{row['voxels']:11d}" if row["voxels"] else f"{'-':>11s}"
            print(f"{levels:>5s} {voxels} {row['measure']:10.3e} {row['darts']:11d} "
                  f"{row['spheres']:8d} {row['cpu']:8.2f}" + ("  cut off" if row["cut"] else ""), flush=True)
    if child.wait() != 0:
        raise RuntimeError(f"the {build} run failed (exit status {child.returncode})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("d", type=int, choices=range(1, 9), metavar="D", help="dimension (1 to 8)")
    parser.add_argument("--edge", type=float, required=True, help="edge of the periodic box (radius-1 balls)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--cpu", type=float, default=300.0, help="CPU seconds after which a run is stopped")
    parser.add_argument("--before", metavar="DIR", help="site directory of a build to run first")
    args = parser.parse_args()
    if args.edge < 4.0:
        parser.error("--edge must be at least 4 (two diameters), so that a ball meets one image of another")
    for build, site in ([("before", args.before)] if args.before else []) + [("now", None)]:
        run(build, site, args)


if __name__ == "__main__":
    main()
