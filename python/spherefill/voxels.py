"""Voxel images, by the module path they have always had: making them (``spherefill.analysis.voxels``) and
writing them (``spherefill.files.images``).

Only the top of the package imports it (as ``spherefill.voxels``).
"""

from spherefill.analysis.voxels import image_shape, voxelize
from spherefill.files.images import FORMATS, check_output_path, is_voxel_path, save

__all__ = ["FORMATS", "check_output_path", "image_shape", "is_voxel_path", "save", "voxelize"]
