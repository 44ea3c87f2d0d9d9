"""Run by the MPI tests under mpiexec: every process packs with method="tiles" over the world communicator,
and the first process gathers the parts (for the test only) into an .npz file.

    mpiexec -n K python mpi_worker.py OUT CASE [kill | parts | stop | resume]

``kill``: the last process kills itself once the run is under way. ``parts``: each process writes its part
into the folder OUT instead (nothing gathered). ``stop``: the run keeps a checkpoint OUT/run.npz at every epoch's
end, and the last process alone is asked to stop after the third epoch. ``resume``: the run goes on from
OUT/run.npz, and the first process gathers it into OUT/resumed.npz.
"""

import json
import os
import signal
import sys
import threading

import numpy as np

import spherefill as sf
from spherefill.run.stops import watching

from tiled_cases import CASES as TILED, MPI_ONLY

CASES = TILED | MPI_ONLY


def main():
    from mpi4py import MPI  # here, so that the tests can read CASES without it

    out, case = sys.argv[1], dict(CASES[sys.argv[2]])
    comm = MPI.COMM_WORLD
    extra = sys.argv[3] if len(sys.argv) > 3 else ""
    if extra == "kill" and comm.Get_rank() == comm.Get_size() - 1:
        threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGKILL)).start()
    box = case.pop("box")
    if extra == "stop":
        calls = iter(range(3))
        last = comm.Get_rank() == comm.Get_size() - 1

        class AfterThreeEpochs:
            def is_set(self):
                return last and next(calls, None) is None

        try:
            with watching(AfterThreeEpochs()):
                sf.pack(box, method="tiles", seed=11, threads=1, comm=comm, checkpoint=f"{out}/run.npz",
                        checkpoint_every=0, **case)
        except sf.Interrupted:
            return
        raise SystemExit("the run was not stopped")
    if extra == "resume":
        p = sf.resume(f"{out}/run.npz", threads=1, comm=comm)
        out = f"{out}/resumed.npz"
    else:
        p = sf.pack(box, method="tiles", seed=11, threads=1, comm=comm, **case)
    if extra == "parts":
        sf.files.write_parts(p, out, comm=comm, inputs={"case": sys.argv[2]})
        return
    parts = comm.gather((p.positions, p.radii), root=0)
    if comm.Get_rank() == 0:
        np.savez(out, positions=np.concatenate([x for x, _ in parts]), radii=np.concatenate([r for _, r in parts]),
                 statistics=json.dumps({k: v for k, v in p.statistics.items() if k != "total_runtime_seconds"}))


if __name__ == "__main__":
    main()
