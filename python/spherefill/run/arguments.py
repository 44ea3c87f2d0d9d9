"""The arguments of ``pack`` and ``resume`` checked and turned into what the simulator takes: numbers, counts,
the box, the sampler, the seed and the limits; and the runs refused before any work because they could never
finish or would not fit in memory.

Imports the geometry layer, the radius laws, the file checks and the compiled types.
"""

from __future__ import annotations

import math
import numbers
import os
import secrets
from pathlib import Path

import numpy as np

from spherefill import memory
from spherefill._types import Box, ConstantRadiusSampler, Domain, RadiusSampler
from spherefill.geometry import (DIMENSIONS, RSA_SATURATION_FRACTIONS, ball_volumes, box_lengths, dimensions_of,
                                 periodic_flags)
from spherefill.paths import check_writable
from spherefill.radii import parse_radius


# A share of the saturation fraction that every saturated run passes, and plain darts too before thousands of
# rejections come in a row (0.3 in three dimensions).
_SURELY_REACHED = 0.78
_REJECTIONS_NEAR_SATURATION = 10_000
# Peak memory of a packing per sphere: the core's arrays and grid while they grow, and the copy handed out.
_BYTES_PER_SPHERE = 160


class DefaultRejections(int):
    """The rejection limit when none is given (200000), told apart from an explicit one: it ends the plain runs
    that another limit or ``method="darts"`` asks for, should that limit never come; saturated runs have none by
    default, since they end when no room is left."""

    def __repr__(self):
        return "200000"


DEFAULT_REJECTIONS = DefaultRejections(200_000)


def real(name, value, *, minimum=None, positive=False, allow_none=False):
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, got {value}")
    if positive and value <= 0:
        raise ValueError(f"{name} must be positive, got {value}")
    if minimum is not None and value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return value


def nonzero_u64(name, value, none_means=""):
    """`value` as an int in [1, 2**64 - 1], the range of the simulator's unsigned fields where 0 means "none"."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer or None, got {type(value).__name__}")
    if not 1 <= value < 2**64:
        raise ValueError(f"{name} must be between 1 and 2**64 - 1{none_means}, got {value}")
    return int(value)


def flag(name, value) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def count(name, value):
    if value is None:
        return None
    return nonzero_u64(name, value, " (or None for no limit)")


def box_of(box, periodic, dimensions=None) -> Domain | Box:
    """The box of a run: a ``Domain`` in three dimensions, a ``Box`` in the others.

    ``box`` is a Domain, a Box, one number (a cube of ``dimensions`` axes, 3 by default) or a sequence of one
    length per axis, 1 to 8 of them; ``periodic`` is taken as ``periodic_flags`` takes it, unless ``box`` carries its own.
    """
    dimensions = dimensions_argument(dimensions)
    if isinstance(box, (Domain, Box)):
        lengths = [real("box length", v, positive=True) for v in box.lengths]
        _same_dimensions(len(lengths), dimensions)
        checked = box if isinstance(box, Domain) or len(lengths) != 3 else Domain(*lengths, periodic=box.periodic_axes)
    else:
        # One number is a cube; a sequence holds one length per axis (a sequence of one, a line).
        lengths = [box] * (dimensions or 3) if isinstance(box, numbers.Real) else list(box) \
            if isinstance(box, (list, tuple, np.ndarray)) else None
        if lengths is None or not 1 <= len(lengths) <= len(DIMENSIONS):
            raise TypeError("box must be one number (a cube) or one length per axis (three numbers for spheres, "
                            "two for disks, up to eight)")
        lengths = [real("box length", v, positive=True) for v in lengths]
        _same_dimensions(len(lengths), dimensions)
        flags = periodic_flags(periodic, len(lengths))
        checked = Domain(*lengths, periodic=flags) if len(lengths) == 3 else Box(lengths, periodic=flags)
    if not 0 < checked.volume < math.inf:
        raise ValueError(f"box volume must be a positive finite number; the lengths {lengths} give {checked.volume}")
    return checked


def container_box(container, dimensions) -> Domain | Box:
    """The bounding box of a container, which must have ``dimensions`` axes when they are given."""
    _same_dimensions(container.dimensions, dimensions_argument(dimensions))
    return container.box


def dimensions_argument(dimensions) -> int | None:
    """``dimensions`` as an int from 1 to 8, or None."""
    if dimensions is None:
        return None
    if isinstance(dimensions, bool) or not isinstance(dimensions, numbers.Integral) or dimensions not in DIMENSIONS:
        raise ValueError(f"dimensions must be an integer from 1 to {DIMENSIONS[-1]}, got {dimensions!r}")
    return int(dimensions)


def _same_dimensions(found, asked):
    if asked is not None and found != asked:
        raise ValueError(f"the box has {found} axes but dimensions={asked}")


def sampler_of(radius) -> RadiusSampler:
    if isinstance(radius, RadiusSampler):
        return radius
    if isinstance(radius, str):
        return parse_radius(radius)
    return ConstantRadiusSampler(real("radius", radius, minimum=0.0))


def seed_or_fresh(seed) -> int:
    if seed is None:
        # 0 would ask the simulator for an unrecorded seed, so draw until nonzero.
        while (drawn := secrets.randbits(64)) == 0:
            pass
        return drawn
    return nonzero_u64("seed", seed)


def limits_of(max_attempts, max_spheres, max_consecutive_rejections, target_packing_fraction, *,
            given_radii=False, saturate=False) -> dict:
    limits = {
        "max_attempts": count("max_attempts", max_attempts),
        "max_spheres": count("max_spheres", max_spheres),
        "max_consecutive_rejections": count("max_consecutive_rejections", max_consecutive_rejections),
        "target_packing_fraction": real("target_packing_fraction", target_packing_fraction, allow_none=True),
    }
    target = limits["target_packing_fraction"]
    if target is not None and not 0 < target < 1:
        raise ValueError(f"target_packing_fraction must lie between 0 and 1, got {target}")
    if not (given_radii or saturate) and all(value is None for value in limits.values()):
        raise ValueError("nothing would stop the run: give max_attempts, max_spheres, "
                         "max_consecutive_rejections, target_packing_fraction or saturate=True")
    return limits


# The limits that end any run, however small its spheres may get: rejections in a row never come when the
# smallest spheres always find room.
ENDING_LIMITS = ("max_spheres", "max_attempts", "target_packing_fraction")


def asks_for_a_limit(limits: dict, rejections) -> bool:
    """Whether the caller gave a limit of its own: a sphere, attempt or fraction limit, or a rejection limit
    other than the default (None, no rejection limit, is none)."""
    explicit_rejections = rejections is not None and not isinstance(rejections, DefaultRejections)
    return explicit_rejections or any(limits[name] is not None for name in ENDING_LIMITS)


def refuse_what_never_stops(sampler, limits, min_separation, smallest, stated=True) -> None:
    """Refuse, before any work, a run drawing radii that come arbitrarily close to 0 (``smallest`` is None, and
    the sampler ``stated`` so) with nothing but rejections in a row to end it: ever smaller spheres keep finding
    room, so those never come. A separation keeps even spheres of radius 0 apart, and such runs do end; so do
    runs of a Python sampler that says nothing of its smallest radius, as they always did, when their radii keep
    away from 0."""
    if smallest is not None or not stated or min_separation > 0 or sampler.max_radius() == 0 or \
            any(limits[name] is not None for name in ENDING_LIMITS):
        return  # (spheres of radius 0 alone have their own refusal)
    raise ValueError(f"the radii of {_name(sampler)} come arbitrarily close to 0 (its min_radius() is "
                     f"{sampler.min_radius()!r}): ever smaller spheres keep finding room, so the run would never "
                     f"stop and cannot saturate; give max_spheres, max_attempts or target_packing_fraction")


def _name(sampler) -> str:
    """A sampler as messages name it: the repr of spherefill's own, the class of one written in Python."""
    return repr(sampler) if type(sampler).__module__ == RadiusSampler.__module__ else type(sampler).__name__


def refuse_what_cannot_finish(domain, sampler, limits, min_separation, wall_padding, container=None):
    """Refuse, before any work, a run that could never place a sphere or never stop."""
    largest = sampler.max_radius()
    if container is not None and not container.fits(largest, wall_padding):
        raise ValueError(f"spheres of radius {largest} with wall_padding {wall_padding} do not fit in the "
                         f"{container.text()}")
    lengths = box_lengths(domain).tolist()
    if not all(domain.periodic_axes):
        shortest = min(length for length, wraps in zip(lengths, domain.periodic_axes) if not wraps)
        if not 2 * (largest + wall_padding) < shortest:
            raise ValueError(f"spheres of radius {largest} with wall_padding {wall_padding} do not fit in a "
                             f"closed box whose shortest edge is {shortest}")
    if largest == 0 and min_separation == 0 and limits["max_spheres"] is None \
            and limits["max_attempts"] is None:
        raise ValueError("spheres of radius 0 never overlap, fill nothing and never stop the run: "
                         "give max_spheres or max_attempts")
    if any(domain.periodic_axes) and isinstance(sampler, ConstantRadiusSampler):
        r = sampler.radius
        shortest = min(length for length, wraps in zip(lengths, domain.periodic_axes) if wraps)
        if (r + r) + min_separation > shortest:
            raise ValueError(f"spheres of radius {r} with min_separation {min_separation} never fit in a periodic "
                             f"box whose shortest edge is {shortest}: each would overlap its own image")


def refuse_what_cannot_fit(domain, sampler, limits, saturate, given):
    """Refuse, before any work, a run whose spheres alone would take more memory than the machine has.

    Counted from below: the fraction the run surely reaches (a saturated run passes 0.3, a target is reached or
    saturation stops short of it, and a rejection limit of thousands is only met close to saturation), filled
    with spheres of the largest radius, and no more than the sphere and attempt limits allow."""
    if given is not None:
        return  # the radii are in memory already, and each is placed once at most
    rejections = limits["max_consecutive_rejections"]
    near_saturation = saturate or (rejections is not None and rejections >= _REJECTIONS_NEAR_SATURATION)
    target = limits["target_packing_fraction"]
    surely = _SURELY_REACHED * RSA_SATURATION_FRACTIONS[dimensions_of(domain) - 1]
    if target is not None and (rejections is None or near_saturation):
        fraction = min(target, surely)
    else:
        fraction = surely if near_saturation else 0.0
    largest = sampler.max_radius()
    if not (fraction > 0 and largest > 0):
        return
    # Multiplied out rather than raised to a power: a radius whose volume overflows or underflows gives inf or
    # 0 instead of an exception.
    volume = float(ball_volumes(largest, dimensions_of(domain)))
    count = fraction * domain.volume / volume if volume > 0 else math.inf
    for limit in (limits["max_spheres"], limits["max_attempts"]):
        if limit is not None:
            count = min(count, limit)
    memory.require(count * _BYTES_PER_SPHERE, f"this run would place at least {count:.3g} spheres, which",
                   "give max_spheres, a larger radius or a smaller box")


def check_checkpoint_path(path: str | os.PathLike, *, new_folders: bool = False) -> Path:
    """Raise ValueError unless ``path`` names an ``.npz`` file that can be written; returns it as a Path.
    ``new_folders``: its folder may be missing, to be made (see ``spherefill.paths.check_writable``)."""
    path = check_writable(path, new_folders=new_folders)
    if path.suffix.lower() != ".npz":
        raise ValueError(f"{path}: a checkpoint is an .npz file")
    return path
