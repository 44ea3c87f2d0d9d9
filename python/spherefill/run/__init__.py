"""Runs: ``pack`` and ``resume``, with what they check and take besides a radius.

``arguments`` the arguments checked and the runs refused before any work; ``methods`` plain darts, voxels or tiles;
``tiles`` the tiled method's engines and epochs; ``initial`` spheres a run starts from; ``given`` lists of radii to
place; ``fraction`` radii drawn ahead to fill a fraction; ``threads`` the thread count; ``stops`` what a stopped run
leaves and the flags that stop runs; ``runner`` the run itself, in chunks, with limits, progress and checkpoints;
``dense`` a packing pushed denser by LAMMPS.

The run layer imports the files layer (checkpoints), the Packing record, the radius laws, the geometry layer and
the compiled modules, never the analysis, the ensembles or the command line.
"""

from spherefill.run.dense import DensifyError, densify
from spherefill.run.fraction import radii_for_fraction
from spherefill.run.runner import pack, resume
from spherefill.run.stops import Interrupted

__all__ = ["DensifyError", "Interrupted", "densify", "pack", "radii_for_fraction", "resume"]
