"""Benchmarks of spherefill: prints a table and writes bench/results.json.

    python bench/run.py            # up to 10^6 spheres
    python bench/run.py --large    # also 10^7 spheres (needs several GB and minutes)
    python bench/run.py --targets [--before DIR] [--repeat N]
                                   # only the plain runs' targets at 10^6 spheres and ns per attempt to 0.30
                                   # at 10^5 and 10^6 spheres, medians of N runs, for this
                                   # build and (with --before) a build installed in the site directory DIR

Figures: the engine floor (three draw_uniform calls, the random numbers of one attempt), nanoseconds per
attempt through the simulator at several packing fractions and its ratio to the floor (one thread unless the
name says otherwise), scaling with the number of spheres (ns per attempt and peak resident bytes per sphere),
the time to pack 10^6 spheres to packing fraction 0.30 on one thread and on every core, the cost of an accepted
sphere against a rejected attempt at 10^6 spheres, two Python threads running pack side by side against one
after the other, and the overhead of spherefill.pack over bare runs. Each scenario runs in a fresh process so
that peak memory belongs to it alone. The targets' figures close the table.

The whole-run cost per attempt is the time of the 10^6-sphere run to 0.30 on every core divided by its
attempts, over the engine floor. The machine has 2 cores shared with other work: --targets prints medians of
--repeat fresh processes, alternating the builds so that both meet the same load.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import resource
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

VOLUME_FACTOR = 4.1887902047863905


def box_for(spheres, fraction, radius=1.0):
    """Edge of the cube that holds `spheres` radius-`radius` spheres at packing fraction `fraction`."""
    return (spheres * VOLUME_FACTOR * radius**3 / fraction) ** (1 / 3)


def engine_floor_ns():
    from spherefill import _types

    draws = 3_000_000
    best = math.inf
    for _ in range(15):  # the fastest of several runs: the floor is what the machine can do
        started = time.perf_counter()
        _types._draw_uniform_loop(1, draws)
        best = min(best, time.perf_counter() - started)
    return best / (draws / 3) * 1e9


CORES = os.process_cpu_count() or 1


def attempt_cost(fraction, *, periodic=True, sampler="constant", spheres=100_000, window=None, threads=1):
    """ns per attempt on `threads` threads once the packing has reached `fraction`, in a box that holds `spheres`
    spheres there."""
    import spherefill as sf
    from spherefill import _types

    samplers = {
        "constant": lambda: sf.ConstantRadiusSampler(1.0),
        "uniform": lambda: sf.UniformRadiusSampler(0.5, 1.5),
        "python": lambda: PythonConstant(1.0),
    }
    mean_cube = {"constant": 1.0, "uniform": 1.25, "python": 1.0}[sampler]  # E[r^3]
    edge = box_for(spheres, fraction, mean_cube ** (1 / 3))
    # Few enough attempts per packing that its fraction hardly moves while they are timed (about 1 % of them
    # succeed at 0.30); small boxes are timed over several packings instead of one long window.
    replicas = 1
    if window is None:
        window = min(1 << 18, 2 * spheres)
        replicas = max(1, (1 << 18) // window)
    elapsed = 0.0
    for replica in range(replicas):
        options = sf.Options()
        options.random_seed = 12345 + replica
        options.maximum_attempts = 0
        options.maximum_consecutive_rejections = 0
        sim = sf.Simulator(sf.Domain(edge, edge, edge, periodic), samplers[sampler](), options)
        stats = sim._cpp_statistics
        # Fill to the fraction on every core, then time attempts there.
        _types.set_threads(sim, CORES)
        chunk = min(1 << 14, spheres)
        while stats.packing_fraction_simulator < fraction:
            _types.run_attempts(sim, chunk)
            if stats.consecutive_rejections > 5_000_000:
                break
        _types.set_threads(sim, threads)
        # A single packing is timed over three windows, keeping the fastest: large ones vary most here.
        elapsed += min(_seconds(lambda: _types.run_attempts(sim, window)) for _ in range(1 if replicas > 1 else 3))
    return {"ns_per_attempt": elapsed / (window * replicas) * 1e9,
            "packing_fraction": stats.packing_fraction_simulator, "spheres": stats.sphere_count}


class PythonConstant:
    """Stand-in replaced in the child process by a real RadiusSampler subclass."""


def _python_sampler_class():
    import spherefill as sf

    class Constant(sf.RadiusSampler):
        def __init__(self, radius):
            super().__init__()
            self.radius = radius

        def sample(self, engine):
            return self.radius

        def max_radius(self):
            return self.radius

    return Constant


def scaling(spheres):
    import spherefill  # noqa: F401  (the interpreter and its libraries are the baseline)

    baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    result = attempt_cost(0.30, spheres=spheres)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    result["peak_bytes_per_sphere"] = peak / spheres
    result["packing_bytes_per_sphere"] = (peak - baseline) / spheres
    return result


def pack_million(threads, spheres=1_000_000):
    """`spheres` radius-1 spheres to fraction 0.30, as pack runs it (calls of run_attempts, then _cpp_run)."""
    import spherefill as sf
    from spherefill import _types

    options = sf.Options()
    options.random_seed = 7
    options.maximum_attempts = 0
    options.target_packing_fraction = 0.30
    options.maximum_consecutive_rejections = 0
    edge = box_for(spheres, 0.30)
    sim = sf.Simulator(sf.Domain(edge, edge, edge, True), sf.ConstantRadiusSampler(1.0), options)
    _types.set_threads(sim, threads)
    started, cpu = time.perf_counter(), time.process_time()
    while _types.run_attempts(sim, 1 << 22):
        pass
    sim._cpp_run()
    elapsed, cpu = time.perf_counter() - started, time.process_time() - cpu
    return {"seconds": elapsed, "cpu_seconds": cpu, "spheres": sim.sphere_configuration.count, "threads": threads,
            "attempts": sim._cpp_statistics.attempted_insertions}


def accepted_cost():
    """ns per accepted sphere at 10^6 spheres, on one thread: radius-0 points (every attempt is accepted) filed
    in cells of 2 (the cell size of radius 1) in the box of 10^6 radius-1 spheres at 0.30, so that each query
    meets as many records as there, and finds nothing."""
    import spherefill as sf
    from spherefill import _types

    options = sf.Options()
    options.random_seed = 11
    options.maximum_attempts = 0
    options.maximum_consecutive_rejections = 0
    options.spatial_grid_cell_size = 2.0
    edge = box_for(1_000_000, 0.30)
    sim = sf.Simulator(sf.Domain(edge, edge, edge, True), sf.ConstantRadiusSampler(0.0), options)
    _types.set_threads(sim, 1)
    _types.run_attempts(sim, 1_000_000)
    window = 1 << 17
    seconds = min(_seconds(lambda: _types.run_attempts(sim, window)) for _ in range(3))
    return {"ns_per_accepted": seconds / window * 1e9, "spheres": sim.sphere_configuration.count}


def two_python_threads():
    """Two packs (native sampler, one thread each) in two Python threads at once, against one after the other."""
    import spherefill as sf

    edge = box_for(100_000, 0.30)

    def packed():
        sf.pack(edge, radius=1.0, periodic=True, seed=5, target_packing_fraction=0.25,
                max_consecutive_rejections=None, threads=1)

    def side_by_side():
        workers = [threading.Thread(target=packed) for _ in range(2)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    sequential = min(_seconds(lambda: (packed(), packed())) for _ in range(2))
    concurrent = min(_seconds(side_by_side) for _ in range(2))
    return {"sequential_seconds": sequential, "concurrent_seconds": concurrent, "ratio": concurrent / sequential}


def pack_overhead():
    import spherefill as sf

    edge = box_for(100_000, 0.36)

    def packed():
        sf.pack(edge, radius=1.0, periodic=True, seed=3, max_attempts=3_000_000, max_consecutive_rejections=None)

    def bare():
        options = sf.Options()
        options.random_seed = 3
        options.maximum_attempts = 3_000_000
        options.maximum_consecutive_rejections = 0
        sim = sf.Simulator(sf.Domain(edge, edge, edge, True), sf.ConstantRadiusSampler(1.0), options)
        sim._cpp_run()

    # The fastest of a few runs each: a single run of a third of a second varies by several percent here.
    pack_seconds = min(_seconds(packed) for _ in range(3))
    bare_seconds = min(_seconds(bare) for _ in range(3))
    return {"pack_seconds": pack_seconds, "bare_seconds": bare_seconds,
            "overhead_percent": 100 * (pack_seconds / bare_seconds - 1)}


def _seconds(run):
    started = time.perf_counter()
    run()
    return time.perf_counter() - started


SCENARIOS = {
    "floor": engine_floor_ns,
    "periodic_0.10": lambda: attempt_cost(0.10, spheres=1_000_000, window=1 << 14),
    "periodic_0.30": lambda: attempt_cost(0.30),
    # Filling a box to 0.36 takes hundreds of attempts per sphere: 3 x 10^4 spheres keep it to seconds, and
    # so few attempts succeed there that one window of 2^18 does not move the fraction.
    "periodic_0.36": lambda: attempt_cost(0.36, spheres=30_000, window=1 << 18),
    "closed_0.30": lambda: attempt_cost(0.30, periodic=False),
    "uniform_0.5_1.5_0.30": lambda: attempt_cost(0.30, sampler="uniform"),
    "python_sampler_0.30": lambda: attempt_cost(0.30, sampler="python", window=1 << 16),
    "periodic_0.30_1e6_1_thread": lambda: attempt_cost(0.30, spheres=1_000_000, window=1 << 20),
    f"periodic_0.30_1e6_{CORES}_threads": lambda: attempt_cost(0.30, spheres=1_000_000, window=1 << 20,
                                                               threads=CORES),
    "pack_1e6_to_0.30_1_thread": lambda: pack_million(1),
    "pack_1e6_to_0.30": lambda: pack_million(CORES),
    "pack_1e5_to_0.30_1_thread": lambda: pack_million(1, 100_000),
    "pack_1e5_to_0.30": lambda: pack_million(CORES, 100_000),
    "accepted_1e6": accepted_cost,
    "two_python_threads": two_python_threads,
    "pack_overhead": pack_overhead,
}


def _print_targets(results, floor):
    million, single = results["pack_1e6_to_0.30"], results["pack_1e6_to_0.30_1_thread"]
    window_one = results["periodic_0.30_1e6_1_thread"]["ns_per_attempt"]
    window_all = results[f"periodic_0.30_1e6_{CORES}_threads"]["ns_per_attempt"]
    scaling = results["scaling"]
    rejected = window_one
    accepted = results["accepted_1e6"]["ns_per_accepted"]
    two = results["two_python_threads"]
    rows = [
        (f"10^6 spheres to 0.30 on {CORES} cores (s)", million["seconds"], "< 2.5"),
        (f"whole run per attempt over the floor, {CORES} cores", million["seconds"] / million["attempts"] * 1e9 / floor,
         "<= 8"),
        (f"speed-up {CORES} threads over 1, whole run to 0.30", single["seconds"] / million["seconds"], ">= 1.7"),
        (f"speed-up {CORES} threads over 1, attempts at 0.30", window_one / window_all, ">= 1.7"),
        ("ns/attempt 10^6 over 10^3 (0.30, 1 thread)",
         scaling["1000000"]["ns_per_attempt"] / scaling["1000"]["ns_per_attempt"], "<= 1.5"),
        ("ns/attempt at 0.36 over the floor (1 thread)", results["periodic_0.36"]["ns_per_attempt"] / floor, "<= 8"),
        ("accepted sphere over rejected attempt at 10^6", accepted / rejected, "<= 3"),
    ]
    rows += [(f"bytes/sphere above the interpreter at {n} spheres", scaling[n]["packing_bytes_per_sphere"], "<= 100")
             for n in ("1000000", "10000000") if n in scaling]
    rows.append(("two Python threads packing over one after the other", two["ratio"], "<= 0.6"))
    print(f"{'target':54s} {'figure':>9s} {'wanted':>7s}")
    for name, figure, wanted in rows:
        print(f"{name:54s} {figure:9.2f} {wanted:>7s}")


def plain_targets(site_before, repeat):
    """The plain runs' targets at 10^6 spheres: seconds to 0.30 on one thread and on every core, and the whole
    run's cost per attempt over the engine floor; then ns per attempt of the runs to 0.30 at 10^5 and 10^6
    spheres, wall and CPU time; medians of `repeat` runs, for this build and the one in `site_before` when
    given."""
    builds = [("before", site_before), ("now", None)] if site_before else [("now", None)]
    names = ("floor", "pack_1e6_to_0.30_1_thread", "pack_1e6_to_0.30", "pack_1e5_to_0.30_1_thread",
             "pack_1e5_to_0.30")
    runs = {build: {name: [] for name in names} for build, _ in builds}
    for _ in range(repeat):
        for name in names:
            for build, site in builds:
                runs[build][name].append(_child(name, site=site))
    figures = {}
    for build, _ in builds:
        floor = statistics.median(runs[build]["floor"])
        seconds = {name: statistics.median(run["seconds"] for run in runs[build][name]) for name in names[1:]}
        attempts = runs[build]["pack_1e6_to_0.30"][0]["attempts"]
        figures[build] = [floor, seconds["pack_1e6_to_0.30_1_thread"], seconds["pack_1e6_to_0.30"],
                          seconds["pack_1e6_to_0.30"] / attempts * 1e9 / floor]
    rows = [("engine floor (ns, 3 draws)", ""),
            ("10^6 spheres to 0.30 on 1 thread (s)", ""),
            (f"10^6 spheres to 0.30 on {CORES} cores (s)", "< 2.5"),
            (f"whole run per attempt over the floor, {CORES} cores", "<= 8")]
    print(f"Plain runs at 10^6 spheres: medians of {repeat} runs, load average {os.getloadavg()[0]:.1f} at the end")
    print(f"{'figure':<48s} " + " ".join(f"{build:>8s}" for build, _ in builds) + "  target")
    for row, (label, target) in enumerate(rows):
        print(f"{label:<48s} " + " ".join(f"{figures[build][row]:8.2f}" for build, _ in builds) + f"  {target}")
    print("ns per attempt of whole runs to 0.30, wall (CPU of all threads)")
    for name in names[1:]:
        spheres = "10^5" if "1e5" in name else "10^6"
        threads = "1 thread" if name.endswith("thread") else f"{CORES} threads"
        cells = []
        for build, _ in builds:
            done = runs[build][name]
            attempts = done[0]["attempts"]
            wall = statistics.median(run["seconds"] for run in done) / attempts * 1e9
            cpu = statistics.median(run["cpu_seconds"] for run in done) / attempts * 1e9
            cells.append(f"{wall:6.0f} ({cpu:4.0f})")
        print(f"{spheres + ', ' + threads:<48s} " + " ".join(f"{cell:>13s}" for cell in cells))


def _child(name, argument="-", site=None):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, __file__, "--child", name, argument], capture_output=True, text=True,
                         check=True, env=env).stdout
    return json.loads(out)


def run_child(name, argument):
    global PythonConstant
    PythonConstant = _python_sampler_class()
    if name == "scaling":
        return scaling(int(argument))
    return SCENARIOS[name]()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large", action="store_true", help="include 10^7 spheres")
    parser.add_argument("--output", default=str(Path(__file__).with_name("results.json")))
    parser.add_argument("--targets", action="store_true", help="only the plain runs' targets at 10^6 spheres")
    parser.add_argument("--before", metavar="DIR", help="with --targets: site directory of a build to compare")
    parser.add_argument("--repeat", type=int, default=3, help="with --targets: runs per figure (median)")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_child(*args.child)))
        return
    if args.targets:
        plain_targets(args.before, args.repeat)
        return

    results = {name: _child(name) for name in SCENARIOS}
    sizes = [10**3, 10**4, 10**5, 10**6] + ([10**7] if args.large else [])
    results["scaling"] = {str(n): _child("scaling", str(n)) for n in sizes}
    floor = results["floor"]
    print(f"engine floor (3 draws)            {floor:8.1f} ns")
    print(f"{'scenario':34s} {'ns/attempt':>11s} {'x floor':>8s} {'fraction':>9s}")
    for name, value in results.items():
        if isinstance(value, dict) and "ns_per_attempt" in value:
            print(f"{name:34s} {value['ns_per_attempt']:11.1f} {value['ns_per_attempt'] / floor:8.1f} "
                  f"{value['packing_fraction']:9.4f}")
    print(f"{'scaling at 0.30 (N spheres)':34s} {'ns/attempt':>11s} {'x floor':>8s} {'peak B/sphere':>14s} "
          f"{'above start':>12s}")
    for n, value in results["scaling"].items():
        print(f"{n:>34s} {value['ns_per_attempt']:11.1f} {value['ns_per_attempt'] / floor:8.1f} "
              f"{value['peak_bytes_per_sphere']:14.1f} {value['packing_bytes_per_sphere']:12.1f}")
    million, single = results["pack_1e6_to_0.30"], results["pack_1e6_to_0.30_1_thread"]
    for run in (single, million):
        print(f"10^6 spheres to 0.30 on {run['threads']} thread(s): {run['seconds']:.2f} s ({run['attempts']} attempts)")
    overhead = results["pack_overhead"]
    print(f"spherefill.pack overhead over a bare run: {overhead['overhead_percent']:.1f} % "
          f"({overhead['pack_seconds']:.2f} s vs {overhead['bare_seconds']:.2f} s)")
    _print_targets(results, floor)
    Path(args.output).write_text(json.dumps(results, indent=2) + "\n")
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
