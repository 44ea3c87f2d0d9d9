"""The boxes of the tiled method's tests, one table for the tests in this process (test_tiles, test_matrix) and
for the processes under mpiexec (mpi_worker, test_mpi): each has several tiles along every axis (tiles are
about three exclusion diameters wide). The saturating ones are smaller: a run goes on until no sphere fits. A case may start
from initial spheres, given as (positions, radii)."""

CASES = {
    "periodic": dict(box=(16.0, 14.0, 15.0), periodic=True, radius=0.5, max_attempts=60_000),
    "closed, polydisperse": dict(box=(20.0, 18.0, 21.0), periodic=False, radius="uniform:0.3:0.6",
                                 wall_padding=0.1, max_attempts=30_000),
    "slab": dict(box=(16.0, 15.0, 12.0), periodic="xy", radius="uniform:0.4:0.5", min_separation=0.05,
                 max_attempts=60_000),
    "periodic, saturated": dict(box=(10.0, 9.5, 9.0), periodic=True, radius=0.5, saturate=True),
    "closed, polydisperse, saturated": dict(box=(16.0, 16.0, 17.0), periodic=False, radius="uniform:0.3:0.6",
                                            wall_padding=0.1, saturate=True),
    "slab, saturated": dict(box=(10.0, 9.0, 9.5), periodic="xy", radius="uniform:0.4:0.5", min_separation=0.05,
                            saturate=True),
}
# Runs that start from spheres: larger than the sampler's in the periodic box and the slab (they widen the tiles,
# which still number 12 and 4), one across the corner of the periodic faces, and some of the largest radius next to
# the walls of a closed box.
CASES |= {
    "periodic, initial spheres": CASES["periodic"] | dict(initial=(
        [[2.0, 2.0, 2.0], [8.0, 7.0, 7.5], [15.5, 13.5, 0.3], [12.0, 3.0, 10.0]], [1.6, 2.0, 1.0, 0.5])),
    "closed, polydisperse, initial spheres, saturated": CASES["closed, polydisperse, saturated"] | dict(initial=(
        [[0.72, 15.28, 8.0], [8.0, 8.0, 0.7], [7.9, 8.2, 1.9], [15.25, 0.75, 16.25]], [0.6, 0.55, 0.6, 0.6])),
    "slab, initial spheres, saturated": CASES["slab, saturated"] | dict(initial=(
        [[0.2, 8.9, 4.0], [6.0, 4.0, 2.0]], [1.0, 0.9])),
}
# For the MPI tests alone: a run long enough to kill a process in, and a box with fewer tiles than processes.
MPI_ONLY = {
    "long": dict(box=(60.0, 60.0, 60.0), periodic=True, radius=0.5, max_attempts=10**9),
    "small": dict(box=(2.9, 2.9, 2.9), periodic=True, radius=0.5, max_attempts=100),
}
