"""
Box, radius samplers and run result of spherefill, shared with the simulator module.
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import sphfill
import sphtally
import typing
__all__: list[str] = ['AnyConfiguration', 'AnySimulator', 'Box', 'ConstantRadiusSampler', 'Container', 'DiscreteRadiusSampler', 'Domain', 'GivenRadiusSampler', 'LogNormalRadiusSampler', 'NormalRadiusSampler', 'RadiusSampler', 'RandomEngine', 'Result', 'TableBasis', 'TabulatedRadiusSampler', 'TileEngine', 'UniformRadiusSampler', 'accepted_at', 'attempt_counts', 'available_space', 'ball_container', 'certainly_saturated', 'cylinder_container', 'engine_state', 'largest_radius_seen', 'mask_container', 'place_given_radii', 'place_spheres', 'release_grid', 'restore', 'restore_voxel_state', 'run_attempts', 'run_voxel_attempts', 'set_threads', 'statistics_table', 'voxel_counts', 'voxel_labels', 'voxel_state']
class Domain:
    """
    Axis-aligned box from the origin to (length_x, length_y, length_z). periodic=True wraps all three axes, False gives walls on all six sides, and three bools (x, y, z) choose per axis, e.g. (True, True, False) for a slab with walls along z. Immutable.
    """
    def __eq__(self, arg0: Domain) -> bool:
        ...
    def __getstate__(self) -> tuple[float, float, float, typing.Any]:
        ...
    def __hash__(self) -> int:
        ...
    def __init__(self, length_x: typing.SupportsFloat | typing.SupportsIndex, length_y: typing.SupportsFloat | typing.SupportsIndex, length_z: typing.SupportsFloat | typing.SupportsIndex, periodic: typing.Any = False) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def dimensions(self) -> int:
        """
        3: the axes x, y and z.
        """
    @property
    def length_x(self) -> float:
        ...
    @property
    def length_y(self) -> float:
        ...
    @property
    def length_z(self) -> float:
        ...
    @property
    def lengths(self) -> tuple[float, float, float]:
        """
        The edge lengths (length_x, length_y, length_z), as Box.lengths gives a box's.
        """
    @property
    def periodic(self) -> bool:
        """
        Whether all three axes are periodic (False for a box with walls along any axis; see periodic_axes).
        """
    @property
    def periodic_axes(self) -> tuple:
        """
        Whether each axis (x, y, z) is periodic.
        """
    @property
    def volume(self) -> float:
        """
        Box volume.
        """
class Box:
    """
    Axis-aligned box from the origin to `lengths`, in as many dimensions as it has lengths (1 to 8): a line of rods, a plane of disks, a volume of spheres or a space of hyperspheres. periodic=True wraps every axis, False gives walls at both ends of every axis, and one bool per axis chooses axis by axis. Immutable.
    """
    def __eq__(self, arg0: Box) -> bool:
        ...
    def __getstate__(self) -> tuple[tuple, typing.Any]:
        ...
    def __hash__(self) -> int:
        ...
    def __init__(self, lengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], periodic: typing.Any = False) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def dimensions(self) -> int:
        """
        The number of axes.
        """
    @property
    def lengths(self) -> tuple:
        """
        The edge lengths, one per axis.
        """
    @property
    def periodic(self) -> bool:
        """
        Whether every axis is periodic (False for a box with walls along any axis; see periodic_axes).
        """
    @property
    def periodic_axes(self) -> tuple:
        """
        Whether each axis is periodic.
        """
    @property
    def volume(self) -> float:
        """
        Box volume: the product of the lengths, from the first.
        """
class RandomEngine:
    """
    The random engine a sampler draws from (MT19937-64). Inside sample() it is the simulator's own engine, valid for that call only. RandomEngine(seed) makes a free-standing engine, e.g. to try a sampler.
    """
    def __init__(self, seed: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def next_u64(self) -> int:
        """
        One raw 64-bit engine output.
        """
    def uniform(self, a: typing.SupportsFloat | typing.SupportsIndex, b: typing.SupportsFloat | typing.SupportsIndex) -> float:
        """
        One engine output mapped to [a, b): (b - a) * u + a.
        """
class RadiusSampler:
    """
    Base of all radius samplers. A Python subclass implements sample(self, engine) -> float and max_radius(self) -> float, optionally min_radius(self) -> float, and calls super().__init__().
    """
    def __init__(self) -> None:
        ...
    def max_radius(self) -> float:
        """
        Upper bound of the radii this sampler produces.
        """
    def min_radius(self) -> float:
        """
        Lower bound of the radii this sampler produces; 0 when unknown. A Python subclass may define it (saturated packings need it positive).
        """
    def sample(self, engine: RandomEngine) -> float:
        """
        Draw one radius.
        """
class ConstantRadiusSampler(RadiusSampler):
    """
    Every sphere has the same radius.
    """
    def __getstate__(self) -> tuple[float]:
        ...
    def __init__(self, radius: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def radius(self) -> float:
        ...
class UniformRadiusSampler(RadiusSampler):
    """
    Radii uniform in [low, high].
    """
    def __getstate__(self) -> tuple[float, float]:
        ...
    def __init__(self, low: typing.SupportsFloat | typing.SupportsIndex, high: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def high(self) -> float:
        ...
    @property
    def low(self) -> float:
        ...
class NormalRadiusSampler(RadiusSampler):
    """
    Normal radii (mean, std) truncated to [low, high].
    """
    def __getstate__(self) -> tuple[float, float, float, float]:
        ...
    def __init__(self, mean: typing.SupportsFloat | typing.SupportsIndex, std: typing.SupportsFloat | typing.SupportsIndex, low: typing.SupportsFloat | typing.SupportsIndex, high: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def high(self) -> float:
        ...
    @property
    def low(self) -> float:
        ...
    @property
    def mean(self) -> float:
        ...
    @property
    def std(self) -> float:
        ...
class LogNormalRadiusSampler(RadiusSampler):
    """
    Log-normal radii (median, sigma of the logarithm) truncated to [low, high].
    """
    def __getstate__(self) -> tuple[float, float, float, float]:
        ...
    def __init__(self, median: typing.SupportsFloat | typing.SupportsIndex, sigma: typing.SupportsFloat | typing.SupportsIndex, low: typing.SupportsFloat | typing.SupportsIndex, high: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def high(self) -> float:
        ...
    @property
    def low(self) -> float:
        ...
    @property
    def median(self) -> float:
        ...
    @property
    def sigma(self) -> float:
        ...
class DiscreteRadiusSampler(RadiusSampler):
    """
    radii[i] with probability weights[i] / sum(weights) (number fractions).
    """
    def __getstate__(self) -> tuple[list[float], list[float]]:
        ...
    def __init__(self, radii: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], weights: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def radii(self) -> list[float]:
        ...
    @property
    def weights(self) -> list[float]:
        ...
class TableBasis:
    """
    Members:
    
      number
    
      volume
    """
    __members__: typing.ClassVar[dict[str, TableBasis]]
    number: typing.ClassVar[TableBasis]
    volume: typing.ClassVar[TableBasis]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class TabulatedRadiusSampler(RadiusSampler):
    """
    Radii following a size table (a sieve curve): sizes (radii) and the cumulative fraction below each, by='number' (of spheres) or by='volume' (mass at uniform density), linear in the radius between two sizes. cumulative starts at 0 and may end at 1 or 100.
    """
    def __getstate__(self) -> tuple[list[float], list[float], TableBasis]:
        ...
    def __init__(self, sizes: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], cumulative: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], by: str = 'number') -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def min_radius(self) -> float:
        """
        Smallest radius that carries material.
        """
    @property
    def by(self) -> str:
        ...
    @property
    def cumulative(self) -> list[float]:
        ...
    @property
    def number_fractions(self) -> list[float]:
        """
        Fraction of the spheres, by number, between each two sizes.
        """
    @property
    def sizes(self) -> list[float]:
        ...
class Container:
    """
    A cylinder, ball or voxel image as the simulator fills it; made by cylinder_container, ball_container or mask_container (spherefill.Cylinder, Ball and Mask make them).
    """
    def admits(self, positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], padding: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> numpy.typing.NDArray[numpy.bool]:
        """
        Whether each sphere lies wholly inside, keeping `padding` clear: the simulator's own test.
        """
    @property
    def box(self) -> Box:
        """
        The bounding box, from the origin.
        """
    @property
    def dimensions(self) -> int:
        ...
    @property
    def volume(self) -> float:
        """
        The volume packing fractions are measured against.
        """
class AnyConfiguration:
    """
    The spheres of an AnySimulator, read through it: positions (N, d) and radii.
    """
    def positions_numpy(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        The centres as a new (N, d) float64 array.
        """
    def radii_numpy(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        The radii as a new (N,) float64 array.
        """
    def total_sphere_volume(self) -> float:
        """
        Sum of the ball volumes of the spheres, in index order.
        """
    @property
    def count(self) -> int:
        ...
class AnySimulator:
    """
    Random sequential addition in a Box of any dimension (1 to 8): the surface of sphfill.Simulator, with positions of d coordinates.
    """
    @typing.overload
    def __init__(self, box: Box, radius_sampler: RadiusSampler, options: sphfill.Options) -> None:
        ...
    @typing.overload
    def __init__(self, container: Container, radius_sampler: RadiusSampler, options: sphfill.Options) -> None:
        """
        A simulator that fills the container, proposing centres over its bounding box.
        """
    def _cpp_attempt_single_insertion(self) -> bool:
        ...
    def _cpp_attempted_positions_numpy(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def _cpp_reset(self) -> None:
        ...
    def _cpp_run(self) -> None:
        """
        Attempts until a limit or the target stops the run, then the final statistics.
        """
    @property
    def _cpp_statistics(self) -> sphtally.Statistics:
        ...
    @property
    def box(self) -> Box:
        ...
    @property
    def dimensions(self) -> int:
        ...
    @property
    def sphere_configuration(self) -> AnyConfiguration:
        ...
class GivenRadiusSampler(RadiusSampler):
    """
    The radius source of a run that places given radii in order (see place_given_radii): sample() returns the radius of the sphere being placed.
    """
    def __init__(self, radii: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], tries_per_sphere: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def min_radius(self) -> float:
        """
        Smallest given radius (0 when there is none).
        """
    def restore_progress(self, next: typing.SupportsInt | typing.SupportsIndex, tries: typing.SupportsInt | typing.SupportsIndex, skipped: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> None:
        """
        Take over the progress of a sampler of the same radii saved between two attempts of its run (next, tries and skipped as its properties say); ValueError, changing nothing, when it cannot be one.
        """
    @property
    def done(self) -> bool:
        ...
    @property
    def next(self) -> int:
        """
        Index of the sphere being placed; len(radii) once all are handled.
        """
    @property
    def radii(self) -> list[float]:
        """
        The radii in the order they are placed.
        """
    @property
    def skipped(self) -> list[int]:
        """
        Indices of the skipped spheres.
        """
    @property
    def tries(self) -> int:
        """
        Attempts made so far for the sphere being placed.
        """
    @property
    def tries_per_sphere(self) -> int:
        """
        Attempts each radius gets before it is skipped.
        """
class Result:
    """
    A packing: box, centres (N, 3) and radii (N,), plus two optional extras that the simulator leaves empty: attempted_positions (M, 3), proposed centres in attempt order, and labels (N,) int64, one tag per sphere.
    """
    def __getstate__(self) -> tuple[Domain, numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]:
        ...
    def __init__(self, domain: Domain, positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], attempted_positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None = None, labels: typing.Annotated[numpy.typing.ArrayLike, numpy.int64] | None = None) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def attempted_positions_numpy(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def labels_numpy(self) -> numpy.typing.NDArray[numpy.int64]:
        ...
    def positions_numpy(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def radii_numpy(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def count(self) -> int:
        ...
    @property
    def domain(self) -> Domain:
        ...
class TileEngine:
    """
    The engine of the tiled method over the tiles of one partition (see run.tiles).
    """
    def __init__(self, lengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], periodic: collections.abc.Sequence[bool], sampler: RadiusSampler, seed: typing.SupportsInt | typing.SupportsIndex, min_separation: typing.SupportsFloat | typing.SupportsIndex = 0.0, wall_padding: typing.SupportsFloat | typing.SupportsIndex = 0.0, saturate: bool = False, initial_radius: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        ...
    def acceptances(self) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.float64]]:
        """
        The owned acceptances of the epoch in order of time: (times, tiles, indices, radii).
        """
    def commit(self, last: tuple[typing.SupportsFloat | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex], after: tuple[typing.SupportsFloat | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex]) -> tuple[int, int]:
        """
        End the epoch at the attempt `last`; returns (owned attempts up to it, those after `after`).
        """
    def decide(self) -> int:
        """
        Decide what can be decided; returns the owned attempts left undecided.
        """
    def draw_epoch(self, epoch: typing.SupportsInt | typing.SupportsIndex, t0: typing.SupportsFloat | typing.SupportsIndex, t1: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, int]:
        """
        Draw the epoch's attempts; returns (owned attempts, owned candidates).
        """
    def known_tiles(self) -> list[int]:
        """
        The tiles whose spheres this engine keeps: its own and those next to them, in order.
        """
    def linked_partitions(self) -> list[int]:
        """
        The other partitions owning tiles next to this engine's, which it exchanges fates with.
        """
    def memory_bytes(self) -> int:
        ...
    def outgoing(self) -> list:
        """
        The fates decided since the last call, one array per partition.
        """
    def outgoing_attempts(self) -> list:
        """
        A saturating run's candidates of the epoch, one array per partition, before the rounds.
        """
    def place_initial(self, centers: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> None:
        """
        File the spheres the run starts from that lie in known tiles (all of them are given to every engine), after set_partition and before the first epoch.
        """
    def receive(self, words: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64]) -> None:
        ...
    def receive_attempts(self, words: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64]) -> None:
        ...
    def refine_voxels(self) -> int:
        """
        A saturating run, after commit: build the voxels of the owned tiles whose plain attempts stopped paying and refine those that are due; returns their live voxels (a tile without voxels counts as the attempts its rule waits for).
        """
    def restore_tiles(self, ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], counts: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], centers: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], times: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], voxel_offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], voxel_words: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64]) -> None:
        """
        Put back the saved state of known tiles (their spheres, and an owned tile's voxels when saturating) before the first epoch.
        """
    def set_partition(self, bounds: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], part: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Own the tiles [bounds[part], bounds[part + 1]); before the first epoch.
        """
    def set_threads(self, threads: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def tile_spheres(self, tile: typing.SupportsInt | typing.SupportsIndex) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
        """
        An owned tile's spheres in order of time: (positions, radii, times).
        """
    def tile_voxel_words(self, tile: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.uint64]:
        """
        A saturating run's state of an owned tile as words: 0 and the counts of its plain attempts, or 1 and its live voxels (empty otherwise).
        """
    @property
    def dimensions(self) -> int:
        ...
    @property
    def tile_count(self) -> int:
        """
        The number of tiles of the box.
        """
    @property
    def tile_counts(self) -> list[int]:
        """
        Tiles along each axis.
        """
def _draw_uniform_loop(seed: typing.SupportsInt | typing.SupportsIndex, draws: typing.SupportsInt | typing.SupportsIndex) -> float:
    """
    Benchmark support: `draws` calls of draw_uniform; returns their sum.
    """
@typing.overload
def accepted_at(simulator: sphfill.Simulator) -> numpy.ndarray:
    """
    The attempt number at which each sphere was accepted (its RSA time in attempts), as a new array in sphere order: uint64 while every time fits in 64 bits, else an object array of exact Python ints.
    """
@typing.overload
def accepted_at(simulator: AnySimulator) -> numpy.ndarray:
    """
    accepted_at for a simulator of any dimension.
    """
@typing.overload
def attempt_counts(simulator: sphfill.Simulator) -> dict:
    """
    The exact attempt counts as Python ints: attempted_insertions, rejected_insertions and consecutive_rejections. They equal the statistics record's fields until its attempt counter is full (2^64 - 1, where the record's counts stop), and go on counting after.
    """
@typing.overload
def attempt_counts(simulator: AnySimulator) -> dict:
    """
    attempt_counts for a simulator of any dimension.
    """
@typing.overload
def available_space(simulator: sphfill.Simulator) -> dict:
    """
    State of the simulator's available-space sampling: saturated, built, level, voxels, radius_classes, bytes (held by the voxel sets), measure (the fraction of plain attempts that are not certain rejections), tested (darts tested and plain attempts made) and found (the sum of the measure each accepted one was drawn from: found / tested over an interval estimates the probability that a plain attempt is accepted).
    """
@typing.overload
def available_space(simulator: AnySimulator) -> dict:
    """
    available_space for a simulator of any dimension.
    """
def ball_container(dimensions: typing.SupportsInt | typing.SupportsIndex, radius: typing.SupportsFloat | typing.SupportsIndex, inner_radius: typing.SupportsFloat | typing.SupportsIndex) -> Container:
    """
    A ball (a shell when inner_radius > 0) centred at (R, ..., R).
    """
@typing.overload
def certainly_saturated(simulator: sphfill.Simulator, levels: typing.SupportsInt | typing.SupportsIndex = 20) -> bool:
    """
    Whether no sphere of the sampler's smallest radius fits anywhere in the simulator's packing, as voxels refined `levels` times can prove (False when they cannot). Leaves the packing and the engine alone.
    """
@typing.overload
def certainly_saturated(simulator: AnySimulator, levels: typing.SupportsInt | typing.SupportsIndex = 20) -> bool:
    """
    certainly_saturated for a simulator of any dimension.
    """
def cylinder_container(radius: typing.SupportsFloat | typing.SupportsIndex, height: typing.SupportsFloat | typing.SupportsIndex, axis: typing.SupportsInt | typing.SupportsIndex, periodic: bool) -> Container:
    """
    A cylinder along axis 0, 1 or 2 whose axis passes through (R, R) across it.
    """
@typing.overload
def engine_state(simulator: sphfill.Simulator) -> tuple[numpy.typing.NDArray[numpy.uint64], int]:
    """
    The simulator's MT19937-64 state: (312 uint64 words, position of the next output).
    """
@typing.overload
def engine_state(simulator: AnySimulator) -> tuple[numpy.typing.NDArray[numpy.uint64], int]:
    """
    engine_state for a simulator of any dimension.
    """
@typing.overload
def largest_radius_seen(simulator: sphfill.Simulator) -> float:
    """
    The largest radius any attempt of the simulator drew since construction or reset.
    """
@typing.overload
def largest_radius_seen(simulator: AnySimulator) -> float:
    """
    largest_radius_seen for a simulator of any dimension.
    """
def mask_container(open: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], voxel_size: typing.SupportsFloat | typing.SupportsIndex, periodic: collections.abc.Sequence[bool]) -> Container:
    """
    A voxel image: nonzero voxels may be filled; voxel i covers [i s, (i + 1) s) along each axis.
    """
@typing.overload
def place_given_radii(simulator: sphfill.Simulator, sampler: GivenRadiusSampler, budget: typing.SupportsInt | typing.SupportsIndex) -> int:
    """
    Attempts of the simulator (built with `sampler`) for the given radii in order, each with up to its tries_per_sphere, until `budget` attempts are made, all are placed or skipped, or a limit of the simulator stops it; returns the attempts made.
    """
@typing.overload
def place_given_radii(simulator: AnySimulator, sampler: GivenRadiusSampler, budget: typing.SupportsInt | typing.SupportsIndex) -> int:
    """
    place_given_radii for a simulator of any dimension.
    """
@typing.overload
def place_spheres(simulator: sphfill.Simulator, positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> None:
    """
    Files spheres into the simulator as they are, without attempts (wrapped along periodic axes); the caller has checked that they neither overlap nor cross a wall.
    """
@typing.overload
def place_spheres(simulator: AnySimulator, positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> None:
    """
    place_spheres for a simulator of any dimension: positions (N, d).
    """
@typing.overload
def release_grid(simulator: sphfill.Simulator) -> None:
    """
    Free the simulator's spatial grid, which its next attempt builds again; the packing does not change.
    """
@typing.overload
def release_grid(simulator: AnySimulator) -> None:
    """
    release_grid for a simulator of any dimension.
    """
@typing.overload
def restore(simulator: sphfill.Simulator, positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], accepted_at: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], statistics: dict, engine_words: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], engine_position: typing.SupportsInt | typing.SupportsIndex, largest_radius_seen: typing.SupportsFloat | typing.SupportsIndex, attempted_positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], accepted_at_high: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64] = ...) -> None:
    """
    Give a simulator a saved state (spheres, their acceptance times, a dict of statistics, engine state, largest radius drawn, attempted positions), so that it goes on exactly as the saved one would have. Counts no attempt. Attempt counts past 2**64 - 1 are given as exact ints, and the high words of acceptance times past it, one per sphere, as accepted_at_high (empty: none).
    """
@typing.overload
def restore(simulator: AnySimulator, positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], accepted_at: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], statistics: dict, engine_words: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], engine_position: typing.SupportsInt | typing.SupportsIndex, largest_radius_seen: typing.SupportsFloat | typing.SupportsIndex, attempted_positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], accepted_at_high: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64] = ...) -> None:
    """
    restore for a simulator of any dimension: positions and attempted_positions (N, d).
    """
@typing.overload
def restore_voxel_state(simulator: sphfill.Simulator, words: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64]) -> None:
    """
    After restore: take over a voxel_state of the saved run, so that run_voxel_attempts goes on as it would have; ValueError, changing nothing, for words that cannot be one.
    """
@typing.overload
def restore_voxel_state(simulator: AnySimulator, words: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64]) -> None:
    """
    restore_voxel_state for a simulator of any dimension.
    """
@typing.overload
def run_attempts(simulator: sphfill.Simulator, budget: typing.SupportsInt | typing.SupportsIndex) -> int:
    """
    Run the attempt loop of Simulator._cpp_run() for at most `budget` attempts, without the final statistics; returns the attempts made. Chunks of it followed by _cpp_run() with maximum_attempts 0 give exactly the packing of one run. With a native sampler it runs without the interpreter lock, and other threads' calls on this simulator are refused until it returns.
    """
@typing.overload
def run_attempts(simulator: AnySimulator, budget: typing.SupportsInt | typing.SupportsIndex) -> int:
    """
    run_attempts for a simulator of any dimension.
    """
@typing.overload
def run_voxel_attempts(simulator: sphfill.Simulator, budget: typing.SupportsInt | typing.SupportsIndex, work: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615) -> int:
    """
    run_attempts by available-space sampling: at most `budget` attempts, counted as plain attempts (skipped certain rejections included); also stops once the packing is saturated or after `work` steps (plain attempts, darts or skips: a measure of time spent). Chunking does not change the run, nor does the thread count of set_threads (its threads make the plain start and refine the voxels). With a native sampler it runs without the interpreter lock, as run_attempts does.
    """
@typing.overload
def run_voxel_attempts(simulator: AnySimulator, budget: typing.SupportsInt | typing.SupportsIndex, work: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615) -> int:
    """
    run_voxel_attempts for a simulator of any dimension.
    """
@typing.overload
def set_threads(simulator: sphfill.Simulator, threads: typing.SupportsInt | typing.SupportsIndex, batch_size: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
    """
    Make run_attempts draw attempts ahead in batches of `batch_size` (0: chosen as it runs) and check them on `threads` threads; 0 threads: one attempt at a time. The packing is the same for every setting. A sampler written in Python keeps one attempt at a time.
    """
@typing.overload
def set_threads(simulator: AnySimulator, threads: typing.SupportsInt | typing.SupportsIndex, batch_size: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
    """
    set_threads for a simulator of any dimension.
    """
@typing.overload
def statistics_table(statistics: sphtally.Statistics) -> str:
    """
    The statistics table as text: the same characters Statistics.print() writes.
    """
@typing.overload
def statistics_table(statistics: dict) -> str:
    """
    The statistics table of a dict of the thirteen statistics fields.
    """
@typing.overload
def voxel_counts(positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], lengths: typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(3)"], periodic: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"], shape: typing.Annotated[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], "FixedSize(3)"], subsamples: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.uint32]:
    """
    Per voxel, how many of its subsamples**3 sample points lie strictly inside a sphere (uint32).
    """
@typing.overload
def voxel_counts(positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], lengths: typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(2)"], periodic: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(2)"], shape: typing.Annotated[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], "FixedSize(2)"], subsamples: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.uint32]:
    """
    The image of disks (positions (N, 2), two lengths, flags and pixel counts): per pixel, how many of its subsamples**2 sample points lie strictly inside a disk (uint32).
    """
@typing.overload
def voxel_counts(positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], lengths: typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(1)"], periodic: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(1)"], shape: typing.Annotated[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], "FixedSize(1)"], subsamples: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.uint32]:
    """
    The image of rods on a line (positions (N, 1), one length, flag and cell count): per cell, how many of its subsamples sample points lie strictly inside a rod (uint32).
    """
@typing.overload
def voxel_labels(positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], lengths: typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(3)"], periodic: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"], shape: typing.Annotated[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], "FixedSize(3)"]) -> numpy.typing.NDArray[numpy.int64]:
    """
    Per voxel, the index of the sphere holding its centre, or -1 (int64).
    """
@typing.overload
def voxel_labels(positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], lengths: typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(2)"], periodic: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(2)"], shape: typing.Annotated[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], "FixedSize(2)"]) -> numpy.typing.NDArray[numpy.int64]:
    """
    The image of disks (positions (N, 2)): per pixel, the index of the disk holding its centre, or -1 (int64).
    """
@typing.overload
def voxel_labels(positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], radii: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], lengths: typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(1)"], periodic: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(1)"], shape: typing.Annotated[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], "FixedSize(1)"]) -> numpy.typing.NDArray[numpy.int64]:
    """
    The image of rods on a line (positions (N, 1)): per cell, the index of the rod holding its centre, or -1 (int64).
    """
@typing.overload
def voxel_state(simulator: sphfill.Simulator) -> numpy.typing.NDArray[numpy.uint64]:
    """
    The state of a voxel run besides the spheres, counters and engine (radius classes, voxels, refinement, the skip in progress) as uint64 words; empty before run_voxel_attempts is first called.
    """
@typing.overload
def voxel_state(simulator: AnySimulator) -> numpy.typing.NDArray[numpy.uint64]:
    """
    voxel_state for a simulator of any dimension.
    """
