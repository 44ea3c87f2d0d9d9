"""The tiled method's figures: threads and processes against one, the tiled method against plain darts (to a
fraction) and against the single-process voxel method (to saturation), memory per sphere, and the per-tile cost
and message volume per round that a weak-scaling estimate rests on.

    python bench/tiles.py [--edge 112] [--fraction 0.3] [--saturated-edge 103] [--repeats 3]
    python bench/tiles.py --memory 222 [--processes 2] [--repeats 1]

Each configuration runs in a fresh process (MPI ones under the venv's mpiexec), alternating, and prints the
median wall and CPU seconds (CPU summed over the processes) and the ratios to the first of its group.
Radius-1 spheres in a periodic cube of the given edge, packed to the given fraction (112 and 0.3: about 10^5
spheres), and saturated in a cube of the saturated edge (103: about 10^5 spheres). With --memory EDGE: the peak memory of each process of a saturating run over --processes processes in a
periodic cube of that edge (222: about 10^6 radius-1 spheres), per sphere of its own tiles, beside its CPU and
wall seconds, and the peak of an interpreter that only imported spherefill and mpi4py. Not part of the test
command.
"""

import argparse
import json
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ONE = """
import json, resource, sys, time
import spherefill as sf
edge, fraction, method, threads = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
comm = None
if len(sys.argv) > 5:
    from mpi4py import MPI
    comm = MPI.COMM_WORLD
started = time.perf_counter()
limit = {"saturate": True} if fraction == 1.0 else {"target_packing_fraction": fraction}
p = sf.pack(edge, radius=1.0, periodic=True, seed=3, method=method, threads=threads,
            **limit, **({"comm": comm} if comm is not None else {}))
wall = time.perf_counter() - started
if comm is None or comm.Get_rank() == 0:
    print(json.dumps({"wall": wall, "count": p.statistics["sphere_count"], "own": p.count,
                      "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))
"""

# A saturating run over the processes of MPI_COMM_WORLD: each process's peak RSS, own spheres and seconds.
MEMORY = """
import json, resource, sys, time
from mpi4py import MPI
import spherefill as sf
comm = MPI.COMM_WORLD
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
cpu, started = time.process_time(), time.perf_counter()
p = sf.pack(float(sys.argv[1]), radius=1.0, periodic=True, seed=3, method="tiles", threads=1, saturate=True,
            comm=comm)
row = {"own": p.count, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, "baseline": baseline,
       "cpu": time.process_time() - cpu, "wall": time.perf_counter() - started, "count": p.statistics["sphere_count"]}
rows = comm.gather(row, root=0)
if comm.Get_rank() == 0:
    print(json.dumps(rows))
"""


def memory(edge, processes, repeats):
    """Each process's peak RSS per own sphere of a saturating run, with its CPU and wall seconds."""
    mpiexec = shutil.which("mpiexec", path=str(Path(sys.executable).parent))
    for _ in range(repeats):
        command = [mpiexec, "-n", str(processes), sys.executable, "-c", MEMORY, str(edge)]
        rows = json.loads(subprocess.run(command, capture_output=True, text=True, check=True).stdout.splitlines()[-1])
        print(f"saturated, {processes} processes, edge {edge:g}: {rows[0]['count']} spheres")
        for rank, r in enumerate(rows):
            print(f"  process {rank}: {r['own']:9d} own spheres  peak rss {r['rss'] / 1e6:7.0f} MB = "
                  f"{r['rss'] / r['own']:6.0f} B/own sphere ({(r['rss'] - r['baseline']) / r['own']:.0f} past the "
                  f"{r['baseline'] / 1e6:.0f} MB of the interpreter)  cpu {r['cpu']:6.1f} s  wall {r['wall']:6.1f} s")


def run(edge, fraction, method, threads, processes=1):
    command = [sys.executable, "-c", ONE, str(edge), str(fraction), method, str(threads)]
    if processes > 1:
        mpiexec = shutil.which("mpiexec", path=str(Path(sys.executable).parent))
        command = [mpiexec, "-n", str(processes)] + command + ["mpi"]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    figures = json.loads(out.strip().splitlines()[-1])
    figures["cpu"] = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    figures["outer"] = time.perf_counter() - started
    return figures


def rounds_and_messages(edge, fraction):
    """Two engines in memory: epochs, rounds, fate words exchanged per round and CPU seconds per tile-epoch."""
    import spherefill as sf
    from spherefill.run import tiles

    domain = sf.Domain(edge, edge, edge, periodic=True)
    links, bounds = tiles.make_engines(domain, sf.ConstantRadiusSampler(1.0), 3, 0.0, 0.0, 2, 1)
    words = []
    exchange = links.exchange

    def counted():
        sent = [engine.outgoing() for engine in links.engines]
        words.append(sum(len(w) for s in sent for w in s))
        for source, messages in enumerate(sent):
            for target, message in enumerate(messages):
                if len(message) and target != source:
                    links.engines[target].receive(message)

    links.exchange = counted
    history = {"attempts": [0], "spheres": [0], "packing_fraction": [0.0]}
    started = time.process_time()
    counts = tiles.run_epochs(links, domain, sf.ConstantRadiusSampler(1.0), 0.0,
                              {"max_attempts": None, "max_spheres": None, "target_packing_fraction": fraction},
                              history)
    cpu = time.process_time() - started
    links.exchange = exchange
    tile_count = links.engines[0].tile_count
    memory = sum(engine.memory_bytes() for engine in links.engines)
    return {"tiles": tile_count, "epochs": counts["epochs"], "rounds": counts["rounds"],
            "words per round": statistics.mean(words), "largest round (words)": max(words),
            "cpu per tile-epoch (us)": 1e6 * cpu / (tile_count * counts["epochs"]),
            "spheres": counts["spheres"], "engine bytes per sphere": memory / counts["spheres"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edge", type=float, default=112.0)
    parser.add_argument("--fraction", type=float, default=0.3)
    parser.add_argument("--saturated-edge", type=float, default=103.0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", choices=("fraction", "saturated"), default=None,
                        help="run one group of configurations alone")
    parser.add_argument("--memory", type=float, default=None, metavar="EDGE",
                        help="only the peak memory per own sphere of a saturating run in a cube of this edge")
    parser.add_argument("--processes", type=int, default=2, help="the processes of --memory")
    args = parser.parse_args()
    if args.memory is not None:
        memory(args.memory, args.processes, args.repeats)
        return
    # Groups of (edge, fraction or 1.0 for saturation): each configuration's method, threads and processes.
    groups = {"fraction": (args.edge, args.fraction, {
                  "tiles, 1 thread": ("tiles", 1, 1), "tiles, 2 threads": ("tiles", 2, 1),
                  "tiles, 2 processes": ("tiles", 1, 2), "darts, 1 thread": ("darts", 1, 1)}),
              "saturated": (args.saturated_edge, 1.0, {
                  "saturated tiles, 1 thread": ("tiles", 1, 1), "saturated tiles, 2 threads": ("tiles", 2, 1),
                  "saturated tiles, 2 processes": ("tiles", 1, 2),
                  "saturated voxels, 1 thread": ("voxels", 1, 1)})}
    for group, (edge, fraction, configurations) in groups.items():
        if args.only not in (None, group):
            continue
        results = {name: [] for name in configurations}
        for _ in range(args.repeats):
            for name, (method, threads, processes) in configurations.items():
                results[name].append(run(edge, fraction, method, threads, processes))
        base = None
        for name, runs in results.items():
            wall = statistics.median(r["wall"] for r in runs)
            cpu = statistics.median(r["cpu"] for r in runs)
            base = base or (wall, cpu)
            print(f"{name:30s} {runs[0]['count']:9d} spheres  wall {wall:7.2f} s ({wall / base[0]:.2f})  "
                  f"cpu {cpu:7.2f} s ({cpu / base[1]:.2f})  "
                  f"peak rss {runs[0]['rss'] / runs[0]['own']:.0f} B/own sphere")
        if group == "saturated":
            tiled = statistics.median(r["wall"] for r in results["saturated tiles, 1 thread"])
            voxels = statistics.median(r["wall"] for r in results["saturated voxels, 1 thread"])
            print(f"saturated tiles against the voxel method, 1 process: {tiled / voxels:.2f} of its wall time")
    if args.only == "saturated":
        return
    for name, value in rounds_and_messages(args.edge, args.fraction).items():
        print(f"{name:28s} {value:.4g}")


if __name__ == "__main__":
    main()
