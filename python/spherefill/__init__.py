"""spherefill: fast, exact random sequential addition (RSA) of non-overlapping spheres in a box, a cylinder, a ball
or shell, or the open space of a voxel image.

The statistics and type modules are imported before the simulator module so that its signatures show the
Python names of the classes it accepts and returns.

The package is built in layers, each importing only those below it: the compiled modules; ``geometry`` and
``memory``; the ``packing`` record and the ``radii`` laws; ``files``; ``analysis``; ``run``; ``ensemble``;
``cli``. This module, the top, gathers the public names. ``io``, ``voxels`` and ``safeio`` are kept as the
module paths they always were.
"""

import sphtally
from sphtally import Statistics

from spherefill._types import (
    Box,
    ConstantRadiusSampler,
    DiscreteRadiusSampler,
    Domain,
    LogNormalRadiusSampler,
    NormalRadiusSampler,
    RadiusSampler,
    RandomEngine,
    Result,
    TabulatedRadiusSampler,
    UniformRadiusSampler,
)

import sphfill
from sphfill import Options, Simulator, SphereConfiguration

from spherefill import analysis, voxels
from spherefill.containers import Ball, Cylinder, Mask
from spherefill.ensemble import EnsembleResult, ensemble
from spherefill.files import FORMATS, PackingFileError, load
from spherefill.packing import STOP_REASONS, Packing
from spherefill.radii import parse_radius
from spherefill.run import DensifyError, Interrupted, densify, pack, radii_for_fraction, resume
from spherefill.version import __version__

__all__ = [
    "Ball",
    "Box",
    "Cylinder",
    "Mask",
    "FORMATS",
    "Interrupted",
    "DensifyError",
    "densify",
    "PackingFileError",
    "STOP_REASONS",
    "EnsembleResult",
    "ensemble",
    "Packing",
    "load",
    "pack",
    "resume",
    "parse_radius",
    "radii_for_fraction",
    "ConstantRadiusSampler",
    "DiscreteRadiusSampler",
    "Domain",
    "LogNormalRadiusSampler",
    "NormalRadiusSampler",
    "Options",
    "RadiusSampler",
    "RandomEngine",
    "Result",
    "Simulator",
    "SphereConfiguration",
    "Statistics",
    "TabulatedRadiusSampler",
    "UniformRadiusSampler",
]
