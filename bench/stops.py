"""How soon a saturating run stops when asked: seconds from SIGINT to the end of the process, in 5 and 6 dimensions.

    python bench/stops.py                    # this build
    python bench/stops.py --before DIR       # also the build installed in the site directory DIR, alternating

Each run is the command line packing radius-1 balls to saturation in a periodic box on 2 threads, with a
checkpoint, interrupted after a number of seconds spread over the run (refinements in high dimensions are long,
and a run must stop between two of their rounds, not after the whole of one). Prints for each dimension the
median and the largest delay over the moments, with the process's CPU time. Not part of the test command.
"""

import argparse
import os
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# Box edges with a few hundred to a thousand balls at saturation.
EDGES = {5: 7.0, 6: 6.0}
MOMENTS = (2.0, 4.0, 6.0, 8.0, 10.0, 12.0)


def handlers_installed(pid):
    """Whether the command line has taken over SIGTERM, as it does for its stopping signals just before its run."""
    with open(f"/proc/{pid}/status") as status:
        caught = next(int(line.split()[1], 16) for line in status if line.startswith("SigCgt:"))
    return caught & (1 << (signal.SIGTERM - 1)) != 0


def stop_delay(d, moment, site, folder):
    """Seconds from SIGINT, sent `moment` seconds into the run, to the end of the process; and its CPU seconds."""
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    args = [sys.executable, "-m", "spherefill", "--dimensions", str(d), "--box", str(EDGES[d]), "--periodic",
            "--radius", "1", "--seed", "1", "--threads", "2", "--checkpoint", os.path.join(folder, "run.npz"),
            "-o", os.path.join(folder, "out.npz")]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while process.poll() is None and not handlers_installed(process.pid):
        time.sleep(0.01)
    time.sleep(moment)
    if process.poll() is not None:
        return None, None
    sent = time.perf_counter()
    process.send_signal(signal.SIGINT)
    process.wait()
    delay = time.perf_counter() - sent
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return delay, (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", metavar="DIR", help="site directory of a build to compare with")
    parser.add_argument("--dimensions", type=int, nargs="*", default=[5, 6])
    args = parser.parse_args()
    builds = [("now", None)] + ([("before", args.before)] if args.before else [])
    print(f"{'build':8} {'d':>2} {'median delay (s)':>17} {'largest (s)':>12} {'moments':>8} {'CPU per run (s)':>16}")
    with tempfile.TemporaryDirectory() as folder:
        for d in args.dimensions:
            delays = {name: [] for name, _ in builds}
            cpu = {name: [] for name, _ in builds}
            for moment in MOMENTS:
                for name, site in builds:
                    delay, seconds = stop_delay(d, moment, site, folder)
                    if delay is not None:
                        delays[name].append(delay)
                        cpu[name].append(seconds)
            for name, _ in builds:
                if delays[name]:
                    print(f"{name:8} {d:>2} {statistics.median(delays[name]):>17.2f} {max(delays[name]):>12.2f} "
                          f"{len(delays[name]):>8} {statistics.median(cpu[name]):>16.1f}")
                else:
                    print(f"{name:8} {d:>2} every run ended before its moment")


if __name__ == "__main__":
    main()
