"""Analysis: the structure of a packing (pair correlation, contacts, gaps, density profiles, kinetics), voxel
images, the one-page picture and the summary of a run.

``structure`` the structure and kinetics, with hand-overs to freud and ASE; ``voxels`` voxel images; ``picture``
the picture; ``summary`` the summary as plain data and JSON.

The analysis layer imports the files layer, the Packing record, the radius laws and the geometry layer, never the
run or the command line.
"""

from spherefill.analysis.structure import (RSA_SATURATION_FRACTION, available_space, contacts, density_profile, kinetics,
                                           mean_sphere_volume, nearest_gaps, neighbour_pairs, pair_correlation,
                                           radial_profile, requested_radii, to_ase, to_freud, wall_profile)
from spherefill.analysis.voxels import container_region, image_shape, voxelize
from spherefill.geometry import SPHERE_VOLUME_FACTOR, box_lengths, periodic_axes

__all__ = ["RSA_SATURATION_FRACTION", "SPHERE_VOLUME_FACTOR", "available_space", "box_lengths", "contacts", "container_region", "density_profile",
           "image_shape", "kinetics", "mean_sphere_volume", "nearest_gaps", "neighbour_pairs", "pair_correlation",
           "periodic_axes", "radial_profile", "requested_radii", "to_ase", "to_freud", "voxelize", "wall_profile"]
