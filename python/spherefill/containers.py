"""Containers a packing may fill instead of a box: a cylinder, a ball or spherical shell, and a voxel image of the
space that may be filled (a pore image).

Each lies in its bounding box, which starts at the origin, and a run proposes centres over that box as it does in
a box of the same lengths; a sphere is accepted only where it lies wholly inside the container (keeping
``wall_padding`` from its surfaces), so the accepted centres are uniform over the set where the sphere fits: random
sequential addition in the container. Packing fractions are measured against the container's volume. RSA time
(attempts) still counts the proposals over the bounding box.

The lowest layer of the package: imports NumPy, the geometry helpers and the compiled container type.
"""

from __future__ import annotations

import hashlib
import math
import numbers

import numpy as np

from spherefill import _types
from spherefill._types import Box, Domain
from spherefill.geometry import AXES, periodic_flags

CONTAINER_KINDS = ("cylinder", "ball", "mask")


def _positive(name, value) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value) or value <= 0:
        raise ValueError(f"{name} must be a positive finite number, got {value!r}")
    return float(value)


def _bounded(name, lengths) -> None:
    """Refuse a container whose bounding box has an edge or a volume that is not a positive finite number: its
    spheres would be proposed over a box no run can measure."""
    volume = math.prod(lengths)
    if not all(math.isfinite(length) and length > 0 for length in lengths) or not (math.isfinite(volume)
                                                                                    and volume > 0):
        edges = " × ".join(f"{length:g}" for length in lengths)
        raise ValueError(f"{name} gives a bounding box of {edges}, whose volume {volume:g} is not a positive finite "
                         f"number")


def _box(lengths, periodic) -> Domain | Box:
    """A Domain in three dimensions (the run's record, as pack makes it), a Box in the others."""
    lengths, periodic = [float(v) for v in lengths], tuple(bool(f) for f in periodic)
    return Domain(*lengths, periodic=periodic) if len(lengths) == 3 else Box(lengths, periodic=periodic)


class _Container:
    """What every container offers: its bounding box, volume and the simulator's test of spheres."""

    kind = ""

    @property
    def box(self) -> Domain | Box:
        """The bounding box, from the origin (a Domain in three dimensions)."""
        core = self.core()
        return _box(core.box.lengths, core.box.periodic_axes)

    @property
    def dimensions(self) -> int:
        return self.core().dimensions

    @property
    def volume(self) -> float:
        """The volume packing fractions are measured against."""
        return self.core().volume

    def admits(self, positions, radii, padding: float = 0.0) -> np.ndarray:
        """Whether each sphere lies wholly inside the container, keeping ``padding`` clear of its surfaces (the
        simulator's own test, walls of the bounding box included).

        Parameters
        ----------
        positions : array_like
            (N, d) centres.
        radii : array_like
            (N,) radii.
        padding : float
            Clearance kept from every surface.

        Returns
        -------
        numpy.ndarray
            (N,) booleans.
        """
        positions = np.asarray(positions, dtype=np.float64).reshape(-1, self.dimensions)
        return self.core().admits(positions, np.asarray(radii, dtype=np.float64).reshape(-1), padding)

    def core(self):
        """The container as the simulator holds it (made once)."""
        made = self.__dict__.get("_core")
        if made is None:
            made = self._make()
            object.__setattr__(self, "_core", made)
        return made

    def radial_distance(self, positions) -> np.ndarray | None:
        """The distance of each point from the container's axis or centre; None for a container without one."""
        return None

    def __setattr__(self, name, value):
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __getstate__(self):
        # The simulator's form is made again where it is needed.
        return {name: value for name, value in self.__dict__.items() if name != "_core"}


class Cylinder(_Container):
    """A cylinder of ``radius`` and ``height`` along ``axis`` ("x", "y" or "z"), in three dimensions.

    It lies in the bounding box [0, 2R] × [0, 2R] × [0, H] (for ``axis="z"``; likewise for x and y), with its axis
    through (R, R) across it. With ``periodic=True`` it wraps along its axis (a pipe of infinite length, no caps);
    else its caps are walls.

    Parameters
    ----------
    radius, height : float
        Positive and finite.
    axis : {"x", "y", "z"}
        The cylinder's axis.
    periodic : bool
        Whether it wraps along its axis.
    """

    kind = "cylinder"

    def __init__(self, radius: float, height: float, axis: str = "z", periodic: bool = False):
        if axis not in ("x", "y", "z"):
            raise ValueError(f"axis must be 'x', 'y' or 'z', got {axis!r}")
        if not isinstance(periodic, (bool, np.bool_)):
            raise TypeError(f"periodic must be True or False, got {periodic!r}")
        object.__setattr__(self, "radius", _positive("radius", radius))
        object.__setattr__(self, "height", _positive("height", height))
        _bounded(f"radius {self.radius!r} and height {self.height!r}", [2 * self.radius, 2 * self.radius, self.height])
        object.__setattr__(self, "axis", axis)
        object.__setattr__(self, "periodic", bool(periodic))

    def _make(self):
        return _types.cylinder_container(self.radius, self.height, AXES.index(self.axis), self.periodic)

    @property
    def dimensions(self) -> int:
        return 3

    def radial_distance(self, positions) -> np.ndarray:
        """Distance of each point from the cylinder's axis."""
        positions = np.asarray(positions, dtype=np.float64)
        across = [a for a in range(3) if a != AXES.index(self.axis)]
        return np.hypot(positions[:, across[0]] - self.radius, positions[:, across[1]] - self.radius)

    @property
    def radial_extent(self) -> float:
        return self.radius

    def fits(self, radius: float, padding: float) -> bool:
        """Whether a sphere of ``radius`` fits inside, keeping ``padding`` clear, with room of some volume for its
        centre: where it fits only on the axis or a cap, as in a closed box whose edge is its diameter, no run
        would ever place it."""
        reach = radius + padding
        return reach < self.radius and (self.periodic or 2 * reach < self.height)

    def description(self) -> dict:
        """The container as JSON-ready data (``container_from`` makes it again)."""
        return {"kind": self.kind, "radius": self.radius, "height": self.height, "axis": self.axis,
                "periodic": self.periodic}

    def text(self) -> str:
        """A line for tables and file headers."""
        return (f"cylinder of radius {self.radius:g} and height {self.height:g} along {self.axis}"
                + (", periodic along its axis" if self.periodic else ""))

    def __eq__(self, other):
        return isinstance(other, Cylinder) and self.description() == other.description()

    def __hash__(self):
        return hash(tuple(self.description().items()))

    def __repr__(self):
        return f"Cylinder(radius={self.radius!r}, height={self.height!r}, axis={self.axis!r}, periodic={self.periodic!r})"


class Ball(_Container):
    """A ball of ``radius`` (a disk in two dimensions), or a spherical shell between ``inner_radius`` and
    ``radius`` when ``inner_radius`` > 0.

    It lies in the bounding box [0, 2R]^d, centred at (R, ..., R).

    Parameters
    ----------
    radius : float
        Outer radius, positive and finite.
    inner_radius : float
        Radius of the hollow, 0 for a full ball; below ``radius``.
    dimensions : int
        1 to 8 (3: a ball of spheres, 2: a disk of disks).
    """

    kind = "ball"

    def __init__(self, radius: float, inner_radius: float = 0.0, dimensions: int = 3):
        radius = _positive("radius", radius)
        if isinstance(inner_radius, bool) or not isinstance(inner_radius, numbers.Real) or \
                not 0 <= inner_radius < radius:
            raise ValueError(f"inner_radius must be at least 0 and below radius {radius}, got {inner_radius!r}")
        if isinstance(dimensions, bool) or not isinstance(dimensions, numbers.Integral) or not 1 <= dimensions <= 8:
            raise ValueError(f"dimensions must be an integer from 1 to 8, got {dimensions!r}")
        _bounded(f"radius {radius!r}", [2 * radius] * int(dimensions))
        object.__setattr__(self, "radius", radius)
        object.__setattr__(self, "inner_radius", float(inner_radius))
        object.__setattr__(self, "_dimensions", int(dimensions))

    def _make(self):
        return _types.ball_container(self._dimensions, self.radius, self.inner_radius)

    @property
    def dimensions(self) -> int:
        return self._dimensions

    def radial_distance(self, positions) -> np.ndarray:
        """Distance of each point from the centre."""
        positions = np.asarray(positions, dtype=np.float64)
        return np.linalg.norm(positions - self.radius, axis=1)

    @property
    def radial_extent(self) -> float:
        return self.radius

    def fits(self, radius: float, padding: float) -> bool:
        # Room of some volume for the centre, as in a box: a shell one diameter thick has none.
        reach = radius + padding
        return 2 * reach < self.radius - self.inner_radius if self.inner_radius > 0 else reach < self.radius

    def description(self) -> dict:
        return {"kind": self.kind, "radius": self.radius, "inner_radius": self.inner_radius,
                "dimensions": self._dimensions}

    def text(self) -> str:
        shape = "shell" if self.inner_radius > 0 else ("disk" if self._dimensions == 2 else "ball")
        inner = f" and inner radius {self.inner_radius:g}" if self.inner_radius > 0 else ""
        return f"{shape} of radius {self.radius:g}{inner}"

    def __eq__(self, other):
        return isinstance(other, Ball) and self.description() == other.description()

    def __hash__(self):
        return hash(tuple(self.description().items()))

    def __repr__(self):
        extra = "" if self._dimensions == 3 else f", dimensions={self._dimensions}"
        return f"Ball(radius={self.radius!r}, inner_radius={self.inner_radius!r}{extra})"


class Mask(_Container):
    """A voxel image of the space that may be filled: True marks open space (pass a porous-media library's pore
    image as it is), False solid.

    Voxel (i, j, k) covers [i·s, (i+1)·s) × [j·s, (j+1)·s) × [k·s, (k+1)·s), s the voxel size; the bounding box is
    the image, from the origin. A sphere fits when it overlaps the cube of no False voxel (measured exactly, with a
    clearance of 2^-20 voxel: radii of whole voxels would otherwise meet the faces of an image exactly, where the
    centres that fit form planes of no volume that no run fills) and, along closed axes, stays inside the image.
    A two-dimensional image packs disks.

    Parameters
    ----------
    image : array_like of bool
        1 to 8 axes; integers 0 and 1 are taken as False and True.
    voxel_size : float
        Edge length of a voxel.
    periodic : bool, sequence of bools or str
        Which axes wrap around, as for a box.
    source : str, optional
        The file the image was read from (recorded with the packing).
    """

    kind = "mask"

    def __init__(self, image, voxel_size: float = 1.0, periodic=False, source: str | None = None):
        image = np.asarray(image)
        if image.dtype != np.bool_:
            if not np.issubdtype(image.dtype, np.integer) or not np.isin(image, (0, 1)).all():
                raise TypeError(f"a mask is an image of booleans (True: space that may be filled), got dtype "
                                f"{image.dtype}")
            image = image.astype(bool)
        if not 1 <= image.ndim <= 8 or 0 in image.shape:
            raise ValueError(f"a mask needs 1 to 8 axes and at least one voxel along each, got shape {image.shape}")
        if not image.any():
            raise ValueError("the mask has no True voxel: there is no space to fill")
        image = np.ascontiguousarray(image)
        image.flags.writeable = False
        object.__setattr__(self, "image", image)
        object.__setattr__(self, "voxel_size", _positive("voxel_size", voxel_size))
        _bounded(f"voxel_size {self.voxel_size!r} with an image of shape {image.shape}",
                 [n * self.voxel_size for n in image.shape])
        object.__setattr__(self, "periodic", periodic_flags(periodic, image.ndim))
        object.__setattr__(self, "source", None if source is None else str(source))

    def _make(self):
        return _types.mask_container(self.image.view(np.uint8), self.voxel_size, list(self.periodic))

    @property
    def dimensions(self) -> int:
        return self.image.ndim

    @property
    def checksum(self) -> str:
        """SHA-256 of the image's shape and bits: what a file that names the image checks it by."""
        digest = hashlib.sha256(str(self.image.shape).encode())
        digest.update(np.packbits(self.image).tobytes())
        return digest.hexdigest()

    def fits(self, radius: float, padding: float) -> bool:
        return True  # the run finds out; a mask with no room saturates at once

    def description(self) -> dict:
        return {"kind": self.kind, "shape": list(self.image.shape), "voxel_size": self.voxel_size,
                "periodic": list(self.periodic), "source": self.source, "sha256": self.checksum}

    def text(self) -> str:
        name = f" {self.source}" if self.source else ""
        shape = "x".join(map(str, self.image.shape))
        return f"mask{name} of {shape} voxels of size {self.voxel_size:g}"

    def __eq__(self, other):
        return (isinstance(other, Mask) and self.voxel_size == other.voxel_size and self.periodic == other.periodic
                and np.array_equal(self.image, other.image))

    def __hash__(self):
        return hash((self.checksum, self.voxel_size, self.periodic))

    def __repr__(self):
        shape = "×".join(map(str, self.image.shape))
        return f"Mask(<{shape} image, {np.count_nonzero(self.image)} True>, voxel_size={self.voxel_size!r}, " \
               f"periodic={self.periodic!r})"


def container_text(container) -> str:
    """A one-word form of the container for file headers: ``cylinder:R:H:AXIS[:periodic]``, ``ball:R:INNER[:D]``
    or ``mask:VOXEL_SIZE:SHA256[:SOURCE]`` (``container_from_text`` reads it back; a mask also needs its
    image)."""
    if isinstance(container, Cylinder):
        return f"cylinder:{container.radius!r}:{container.height!r}:{container.axis}" + \
            (":periodic" if container.periodic else "")
    if isinstance(container, Ball):
        extra = f":{container.dimensions}" if container.dimensions != 3 else ""
        return f"ball:{container.radius!r}:{container.inner_radius!r}{extra}"
    return f"mask:{container.voxel_size!r}:{container.checksum}" + (f":{container.source}" if container.source else "")


def description_from_text(text: str, dimensions: int, periodic) -> dict:
    """The description (see ``description()``) that ``container_text`` wrote; a mask's lacks its image, which
    ``container_from`` then needs. ``dimensions`` and ``periodic`` are those of the file's box."""
    kind, *parts = text.split(":", 3 if text.startswith("mask:") else -1)
    if kind == "cylinder" and len(parts) in (3, 4):
        return {"kind": kind, "radius": float(parts[0]), "height": float(parts[1]), "axis": parts[2],
                "periodic": len(parts) == 4 and parts[3] == "periodic"}
    if kind == "ball" and len(parts) in (2, 3):
        return {"kind": kind, "radius": float(parts[0]), "inner_radius": float(parts[1]),
                "dimensions": int(parts[2]) if len(parts) == 3 else dimensions}
    if kind == "mask" and len(parts) >= 2:
        return {"kind": kind, "voxel_size": float(parts[0]), "sha256": parts[1], "periodic": list(periodic),
                "source": parts[2] if len(parts) > 2 else None}
    raise ValueError(f"not a container: {text!r}")


def is_container(value) -> bool:
    """Whether ``value`` is a Cylinder, Ball or Mask."""
    return isinstance(value, _Container)


def container_from(description: dict, image=None) -> Cylinder | Ball | Mask:
    """The container a ``description()`` describes; a mask needs its ``image`` (checked against the recorded
    checksum).

    Raises
    ------
    ValueError
        When the description is not one, or the image is not the one recorded.
    """
    if not isinstance(description, dict) or description.get("kind") not in CONTAINER_KINDS:
        raise ValueError(f"not a container description: {description!r}")
    kind = description["kind"]
    try:
        if kind == "cylinder":
            return Cylinder(description["radius"], description["height"], description["axis"],
                            description["periodic"])
        if kind == "ball":
            return Ball(description["radius"], description["inner_radius"], description["dimensions"])
        if image is None:
            raise ValueError(f"the mask's image ({description.get('source') or 'not named'}) is needed")
        mask = Mask(image, description["voxel_size"], tuple(description["periodic"]), description.get("source"))
    except KeyError as missing:
        raise ValueError(f"the {kind} description lacks {missing}") from None
    if description.get("sha256") not in (None, mask.checksum):
        raise ValueError(f"the mask image{' ' + mask.source if mask.source else ''} is not the one the packing was "
                         f"made in (its checksum differs)")
    return mask
