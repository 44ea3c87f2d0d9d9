"""spherefill: fast, exact random sequential addition (RSA) of non-overlapping spheres in a box.

The statistics and type modules are imported before the simulator module so that its signatures show the
Python names of the classes it accepts and returns.
"""

import sphtally
from sphtally import Statistics

from spherefill._types import (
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
from spherefill.ensemble import EnsembleResult, ensemble
from spherefill.inputs import radii_for_fraction
from spherefill.io import FORMATS, load
from spherefill.readers import PackingFileError
from spherefill.packing import STOP_REASONS, Packing
from spherefill.radii import parse_radius
from spherefill.runner import pack, resume
from spherefill.stops import Interrupted

__version__ = "0.1.0"

__all__ = [
    "FORMATS",
    "Interrupted",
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
