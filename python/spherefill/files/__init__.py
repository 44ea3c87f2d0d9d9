"""Files: packings written for the tools of the field and read back checked, voxel images, checkpoints, and the
atomic writing they all share.

``atomic`` writes whole files or none; ``writers`` and ``readers`` the packing formats, ``checks`` what a packing
read back must satisfy; ``images`` voxel images; ``checkpoint`` runs saved to be resumed exactly; ``tile_checkpoint`` a tiled
run's checkpoint, a part per process and an index; ``parts`` packings written in parts, one per process, with an
index.

The files layer imports the Packing record, the radius laws, the geometry layer and the compiled types, never the
analysis, the run or the command line.
"""

from spherefill.files.checks import PackingFileError
from spherefill.files.parts import PackingParts, iter_parts, open_parts, write_parts
from spherefill.files.readers import READABLE
from spherefill.files.writers import FORMATS, TYPED, check_output_path, check_writable, load, save

__all__ = ["FORMATS", "READABLE", "TYPED", "PackingFileError", "PackingParts", "check_output_path", "check_writable",
           "iter_parts", "load", "open_parts", "save", "write_parts"]
