"""What the tiled method's checkpoints cost: a run that writes one at every epoch's end against the same run
without, the size of the set, and the time to resume from it (read, checked and restored).

    python bench/tile_checkpoints.py [--edge 112] [--fraction 0.3] [--saturated-edge 103] [--repeats 3]

Radius-1 spheres in a periodic cube of the given edge packed to the given fraction (112 and 0.3: about 10^5
spheres), and saturated in a cube of the saturated edge (103: about 10^5 spheres; its checkpoints hold the live
voxels too). Each configuration runs in a fresh process, alternating; the medians of wall and CPU seconds are
printed, and the cost of one checkpoint is the difference over the number of epochs. Not part of the test
command.
"""

import argparse
import json
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ONE = """
import json, sys, time
from pathlib import Path
import spherefill as sf
from spherefill.files import tile_checkpoint
edge, fraction, keep, folder = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3] == "keep", Path(sys.argv[4])
limit = {"saturate": True} if fraction == 1.0 else {"target_packing_fraction": fraction}
index = folder / "run.npz"
started = time.perf_counter()
p = sf.pack(edge, radius=1.0, periodic=True, seed=3, method="tiles", threads=1, **limit,
            **({"checkpoint": index, "checkpoint_every": 0} if keep else {}))
wall = time.perf_counter() - started
figures = {"wall": wall, "count": p.count, "epochs": len(p.history["attempts"]) - 1}
if keep:
    files = [index, *tile_checkpoint.parts_folder(index).iterdir()]
    figures["bytes"] = sum(f.stat().st_size for f in files)
    started = time.perf_counter()
    again = sf.resume(index, threads=1)
    figures["resume"] = time.perf_counter() - started
    assert again.same_spheres(p)
print(json.dumps(figures))
"""


def run(edge, fraction, keep):
    with tempfile.TemporaryDirectory() as folder:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run([sys.executable, "-c", ONE, str(edge), str(fraction), "keep" if keep else "no", folder],
                             capture_output=True, text=True, check=True).stdout
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    figures = json.loads(out)
    figures["cpu"] = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--edge", type=float, default=112.0)
    parser.add_argument("--fraction", type=float, default=0.3)
    parser.add_argument("--saturated-edge", type=float, default=103.0)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    for name, edge, fraction in (("to a fraction", args.edge, args.fraction),
                                 ("saturated", args.saturated_edge, 1.0)):
        runs = {False: [], True: []}
        for _ in range(args.repeats):
            for keep in (False, True):
                runs[keep].append(run(edge, fraction, keep))
        plain, kept = runs[False], runs[True]
        median = lambda rows, key: statistics.median(row[key] for row in rows)  # noqa: E731
        epochs = kept[0]["epochs"]
        print(f"{name}: {kept[0]['count']} spheres, {epochs} epochs, each ending with a checkpoint")
        print(f"  without checkpoints: wall {median(plain, 'wall'):.2f} s, CPU {median(plain, 'cpu'):.2f} s")
        print(f"  with:                wall {median(kept, 'wall'):.2f} s (ratio "
              f"{median(kept, 'wall') / median(plain, 'wall'):.2f})")
        extra = (median(kept, "wall") - median(plain, "wall")) / epochs
        print(f"  one checkpoint: about {extra * 1e3:.0f} ms of wall time; set of "
              f"{median(kept, 'bytes') / 1e6:.1f} MB ({median(kept, 'bytes') / kept[0]['count']:.0f} bytes per "
              f"sphere); resume (read, check, restore, run to the end that was reached) "
              f"{median(kept, 'resume'):.2f} s")


if __name__ == "__main__":
    started = time.perf_counter()
    main()
    print(f"({time.perf_counter() - started:.0f} s)")
