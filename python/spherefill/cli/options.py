"""What the ``spherefill`` command and ``spherefill ensemble`` share: the parser of the packing options, the
checks of their values, the exit statuses, and pack's arguments read from them.

Imports the run layer (its argument defaults, methods and orders), the files layer and the geometry layer.
"""

from __future__ import annotations

import argparse
import decimal
import re
import signal

from spherefill import files
from spherefill.containers import Ball, Cylinder, Mask
from spherefill.files import images
from spherefill.geometry import DIMENSIONS, periodic_flags
from spherefill.run import methods
from spherefill.paths import os_error_text, readable_file
from spherefill.run.arguments import DEFAULT_REJECTIONS, box_of
from spherefill.run.given import ORDERS
from spherefill.version import __version__

EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 128 + signal.SIGINT
# Flags that define the run, which --resume takes from the checkpoint.
RUN_FLAGS = {"box": "--box", "container": "--container", "mask": "--mask", "voxel_size": "--voxel-size",
             "dimensions": "--dimensions", "periodic": "--periodic", "radius": "--radius", "seed": "--seed",
             "saturate": "--saturate", "method": "--method",
             "min_separation": "--min-separation", "wall_padding": "--wall-padding", "cell_size": "--cell-size",
             "record_attempts": "--record-attempts", "checkpoint": "--checkpoint", "radii": "--radii",
             "fraction_of_radii": "--fraction-of-radii", "initial": "--initial"}
# pack's parameter names as the command line spells them, for the errors pack raises.
FLAG_OF = {"max_attempts": "--max-attempts", "max_spheres": "--max-spheres",
           "max_consecutive_rejections": "--max-rejections", "target_packing_fraction": "--target",
           "min_separation": "--min-separation", "wall_padding": "--wall-padding", "cell_size": "--cell-size",
           "checkpoint_every": "--checkpoint-every", "box length": "--box length", "saturate=True": "--saturate",
           "method='darts'": "--method darts", "method='voxels'": "--method voxels"}


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line naming the flag, with exit status 2; a mistyped flag is
    answered with the flags it most resembles."""

    def __init__(self, *args, **kwargs):
        self.flags = []
        super().__init__(*args, **kwargs)

    def add_argument(self, *args, **kwargs):
        self.flags += [name for name in args if name.startswith("-")]
        return super().add_argument(*args, **kwargs)

    def add_mutually_exclusive_group(self, **kwargs):
        group = super().add_mutually_exclusive_group(**kwargs)
        adding = group.add_argument

        def add_argument(*args, **options):
            self.flags += [name for name in args if name.startswith("-")]
            return adding(*args, **options)

        group.add_argument = add_argument
        return group

    def error(self, message):
        # One clear line, no usage dump and no traceback.
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}{suggestion(message, self.flags)}\n")


def suggestion(message: str, flags) -> str:
    """For argparse's "unrecognized arguments" message: " (did you mean --seed?)" for each flag given that is
    close to a known one (difflib's ratio of at least 0.75), else ""."""
    if not message.startswith("unrecognized arguments:"):
        return ""
    import difflib

    hints = []
    for word in message.removeprefix("unrecognized arguments:").split():
        if word.startswith("-"):
            close = difflib.get_close_matches(word.split("=", 1)[0], flags, n=2, cutoff=0.75)
            if close:
                hints.append(f"{word.split('=', 1)[0]}: did you mean {' or '.join(close)}?")
    return f" ({'; '.join(hints)})" if hints else ""


def typed(convert, check, requirement):
    """An argparse type: ``convert`` the text, then require ``check``; errors say what was expected."""

    def parse(text):
        try:
            value = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {requirement}, got {text!r}") from None
        if not check(value):
            raise argparse.ArgumentTypeError(f"must be {requirement}, got {text}")
        return value

    return parse


def whole_number(text: str) -> int:
    """An integer written as digits or, when whole, with a fraction or an exponent: ``100000``, ``1e5``,
    ``2.5e3``; converted exactly."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = decimal.Decimal(text.strip())
    except decimal.InvalidOperation:
        raise ValueError(text) from None
    # Beyond 10^30 no count or seed means anything, and 1e999999999 would take long to write out.
    if not value.is_finite() or value.adjusted() > 30 or value != value.to_integral_value():
        raise ValueError(text)
    return int(value)


positive_int = typed(whole_number, lambda v: v >= 1, "a positive integer")
count_or_zero = typed(whole_number, lambda v: v >= 0, "a positive integer, or 0 for no limit")
seed_number = typed(whole_number, lambda v: 1 <= v < 2**64, "an integer from 1 to 2**64-1")
fraction = typed(float, lambda v: 0 < v < 1, "a number between 0 and 1")
non_negative = typed(float, lambda v: 0 <= v < float("inf"), "a finite number of at least 0")
positive = typed(float, lambda v: 0 < v < float("inf"), "a finite positive number")
dimensions = typed(whole_number, lambda v: v in DIMENSIONS, f"an integer from 1 to {DIMENSIONS[-1]}")


def _numbers(text: str) -> list[float]:
    return [float(part) for part in text.split(",")]


def _size_classes(text: str) -> int | list[float]:
    """A count of classes written as digits; anything else, the radii that part them."""
    return int(text) if text.strip().isdigit() else _numbers(text)


size_classes = typed(_size_classes, lambda v: (isinstance(v, int) and v >= 1) or
                     (isinstance(v, list) and all(b < a for b, a in zip(v, v[1:]))),
                     "a number of size classes, or the radii that part them in ascending order, e.g. 0.6,0.9")
densities = typed(_numbers, lambda v: all(0 < rho < float("inf") for rho in v),
                  "a positive density, or one per type separated by commas")


def build_parser(prog="spherefill",
                 description="Pack non-overlapping spheres into a box by random sequential addition.",
                 epilog="Many seeds at once: spherefill ensemble --seeds N ... (see spherefill ensemble --help); "
                        "denser than RSA: spherefill densify IN -o OUT --fraction PHI", *,
                 ensemble=False) -> argparse.ArgumentParser:
    """The packing options that ``spherefill`` and ``spherefill ensemble`` share, and the main command's own.

    ``ensemble``: for ``spherefill ensemble``, whose --seed is the first seed and whose --json holds the summaries;
    the options of a single packing are still accepted, without help, so that the ensemble command can say they
    do not apply to it.
    """
    parser = Parser(prog=prog, allow_abbrev=False, description=description, epilog=epilog)
    parser.add_argument("--version", action="version", version=f"spherefill {__version__}")
    parser.add_argument("--box", nargs="+", type=float, metavar="L",
                        help="edge length of a cube, or one edge length per axis: three for spheres, two for disks, "
                             "one for rods, up to eight")
    parser.add_argument("--container", metavar="SHAPE",
                        help="pack a container instead of a box: cylinder:R:H[:AXIS][:periodic] (axis x, y or z, "
                             "default z; periodic wraps along it) or ball:R[:INNER] (a shell when INNER > 0; a "
                             "disk with --dimensions 2)")
    parser.add_argument("--mask", metavar="IMAGE",
                        help="pack the True voxels of a pore image (.npy, .raw with .mhd, .tif with tifffile); "
                             "--periodic applies to it")
    parser.add_argument("--voxel-size", type=positive, metavar="S", help="edge of a voxel of --mask (default 1)")
    parser.add_argument("--tiff-axes", choices=images.TIFF_AXES, default="zyx",
                        help="how a .tif --mask is indexed: zyx, a stack of z slices (default, as microscopes and "
                             "Fiji write them), or xyz, an (x, y, z) array as tifffile.imwrite(path, array) wrote it")
    parser.add_argument("--dimensions", type=dimensions, metavar="D",
                        help="number of axes of a box given by one length (default 3)")
    parser.add_argument("--periodic", nargs="?", const=True, default=None, metavar="AXES",
                        help="periodic box; with axis letters (e.g. xy) periodic along those only, walls on the "
                             "others (default: closed walls)")
    parser.add_argument("--radius", metavar="RADIUS",
                        help="R, uniform:LOW:HIGH, normal:MEAN:STD:LOW:HIGH, lognormal:MEDIAN:SIGMA:LOW:HIGH, "
                             "discrete:R1=W1,R2=W2,... or table:FILE[:number|:volume|:mass][:radius|:diameter] "
                             "(a size table; default 1.0)")
    radii = parser.add_mutually_exclusive_group()
    radii.add_argument("--radii", metavar="FILE",
                       help="place exactly these radii (text, one per line, or .npy) instead of drawing them")
    single_packing = [radii.add_argument("--fraction-of-radii", type=fraction, metavar="F",
                       help="draw radii from --radius until they fill this fraction of the box, then place them "
                            "largest first")]
    parser.add_argument("--order", choices=ORDERS, default="largest",
                        help="order in which --radii are placed (default largest first)")
    parser.add_argument("--tries-per-sphere", type=positive_int, default=10**6,
                        help="attempts per given radius before it is left out (default 1000000)")
    parser.add_argument("--initial", metavar="FILE",
                        help="start from the spheres of this packing file (any format load reads); they are kept "
                             "first")
    seed = parser.add_argument("--seed", type=seed_number, help="seed, 1 to 2**64-1 (default: a fresh one, printed)")
    parser.add_argument("--max-attempts", type=positive_int, help="stop after this many attempts")
    parser.add_argument("--max-spheres", type=positive_int, help="stop once this many spheres are placed")
    parser.add_argument("--max-rejections", type=count_or_zero,
                        help=f"stop after this many rejections in a row; 0: no limit (default {DEFAULT_REJECTIONS} "
                             f"in a run that does not saturate, none in one that does)")
    parser.add_argument("--target", type=fraction, help="stop once the packing fraction reaches this value")
    parser.add_argument("--min-separation", type=non_negative,
                        help="extra distance between sphere surfaces (default 0)")
    parser.add_argument("--wall-padding", type=non_negative, help="extra clearance from closed walls (default 0)")
    parser.add_argument("--saturate", action=argparse.BooleanOptionalAction, default=None,
                        help="run until no sphere of the smallest radius fits anywhere (default: on, unless a "
                             "limit, --method darts or --radii is given or the radii may come "
                             "arbitrarily close to 0)")
    parser.add_argument("--method", choices=methods.METHODS,
                        help="darts: plain RSA; voxels: sample only the space still free (default: voxels when "
                             "saturating, else darts)")
    parser.add_argument("--cell-size", type=positive, help="fixed spatial grid cell size (default automatic)")
    single_packing.append(parser.add_argument("--record-attempts", action="store_true", default=None,
                                              help="keep every proposed centre (saved in .npz output)"))
    single_packing.append(parser.add_argument("-o", "--output", action="append", default=[], metavar="FILE",
                                              help=f"write the packing; repeatable; format by suffix: "
                                                   f"{', '.join(files.FORMATS)}; - writes extended XYZ to "
                                                   f"standard output (the report then goes to standard error)"))
    single_packing += [
        parser.add_argument("--types", type=size_classes, metavar="N|R1,R2,...",
                            help=f"atom types by size class in {' and '.join(files.TYPED)} files: N classes of equal "
                                 f"width in radius, or the radii that part them (default: one type)"),
        parser.add_argument("--density", type=densities, metavar="RHO[,RHO...]",
                            help=f"density of the spheres in {' and '.join(files.TYPED)} files, one for all or one "
                                 f"per type (default 1)"),
        parser.add_argument("--plot", metavar="FILE", help="save a PNG picture of the packing"),
        parser.add_argument("--checkpoint", metavar="FILE",
                            help="keep a checkpoint of the run in this .npz file, to continue it with --resume"),
        parser.add_argument("--checkpoint-every", type=non_negative, metavar="SECONDS",
                            help="seconds between checkpoints (default 600)"),
        parser.add_argument("--resume", metavar="FILE",
                            help="continue the run saved in this checkpoint (limits may be raised)"),
        parser.add_argument("--voxels", type=positive_int, metavar="N",
                            help=f"voxels per axis of the image written to -o files ending in "
                                 f"{', '.join(images.FORMATS)}")]
    json = parser.add_argument("--json", metavar="FILE", help="write the run's summary as JSON")
    parser.add_argument("--threads", type=positive_int, metavar="N",
                        help="threads that check the attempts (default: $SPHEREFILL_THREADS, else every core); "
                             "any count gives the same packing")
    parser.add_argument("--quiet", action="store_true", help="print nothing but errors")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="progress bar on standard error (default: when it is a terminal)")
    if ensemble:
        for action in single_packing:
            action.help = argparse.SUPPRESS
        seed.help = "first seed (default 1)"
        json.help = "write the summaries (and the averaged g(r)) as JSON"
    return parser


def limits_of(args) -> dict:
    """The limits given on the command line; --max-rejections 0 means no limit."""
    limits = {"max_attempts": args.max_attempts, "max_spheres": args.max_spheres,
              "max_consecutive_rejections": args.max_rejections, "target_packing_fraction": args.target}
    given = {name: value for name, value in limits.items() if value is not None}
    if given.get("max_consecutive_rejections") == 0:
        given["max_consecutive_rejections"] = None
    return given


def saturate_and_method(args) -> tuple[bool | None, str | None]:
    """--saturate and --method as given, left to pack to settle as it does for any caller: saturated when no
    limit is given, the radii are drawn with a positive smallest radius, and --method darts does not ask for
    plain RSA."""
    if args.saturate and args.method == "darts":
        raise ValueError("argument --saturate: needs --method voxels or --method tiles")
    return args.saturate, args.method


def initial_packing(path, box):
    """The packing in ``path``, or None without one; an unreadable file is a bad argument. ``box`` (that of
    --box and --periodic, None when they are not usable) is the box of a CSV file that names none, and a file
    that names another is refused with both."""
    if not path:
        return None
    try:
        return files.load(readable_file(path), box=box)
    except OSError as error:
        raise ValueError(os_error_text(path, error)) from None


def run_box(args):
    """The box that --box, --dimensions and --periodic describe (a container's bounding box), or None when they
    do not describe one (pack then says why)."""
    if getattr(args, "container_value", None) is not None:
        return args.container_value.box
    try:
        return box_of(box_argument(args), periodic_flags(args.periodic or False, box_dimensions(args)),
                      args.dimensions)
    except (TypeError, ValueError):
        return None


def flagged(flag, check, value):
    """``check(value)``, with its error put in the words of the flag that gave the value."""
    try:
        return check(value)
    except (ValueError, TypeError) as error:
        raise type(error)(f"argument {flag}: {error}") from None


def in_flags(message: str) -> str:
    """An error of pack's in the words of the command line: its parameter names become the flags."""
    for name, flag in FLAG_OF.items():
        message = re.sub(rf"(?<![\w-]){re.escape(name)}(?![\w])", flag, message)
    return message


def container_of(text: str, dimensions: int | None = None):
    """The container ``--container`` names: ``cylinder:R:H[:AXIS][:periodic]`` or ``ball:R[:INNER]`` (a ball of
    ``dimensions`` axes when given: a disk with 2)."""
    kind, *parts = text.split(":")
    try:
        if kind == "cylinder" and 2 <= len(parts) <= 4:
            axis = parts[2] if len(parts) > 2 and parts[2] != "periodic" else "z"
            periodic = parts[-1] == "periodic" and len(parts) > 2
            if len(parts) == 4 and parts[3] != "periodic":
                raise ValueError(f"the last part must be 'periodic', got {parts[3]!r}")
            return Cylinder(float(parts[0]), float(parts[1]), axis, periodic)
        if kind == "ball" and 1 <= len(parts) <= 2:
            return Ball(float(parts[0]), float(parts[1]) if len(parts) > 1 else 0.0, dimensions or 3)
    except ValueError as error:
        raise ValueError(f"{text!r}: {error}") from None
    raise ValueError(f"expected cylinder:R:H[:AXIS][:periodic] or ball:R[:INNER], got {text!r}")


def mask_of(args):
    """The Mask of --mask, --voxel-size and --periodic."""
    image = flagged("--mask", lambda path: _read_mask_image(path, args.tiff_axes), args.mask)
    periodic = flagged("--periodic", lambda p: periodic_flags(p, image.ndim), args.periodic or False)
    # The image decides whether it is a mask at all; the voxel size, whether its box can be measured.
    mask = flagged("--mask", lambda image: Mask(image, 1.0, periodic, source=args.mask), image)
    if args.voxel_size is None:
        return mask
    return flagged("--voxel-size", lambda size: Mask(image, size, periodic, source=args.mask), args.voxel_size)


def _read_mask_image(path, tiff_axes="zyx"):
    try:
        return images.read_image(readable_file(path), tiff_axes=tiff_axes)
    except OSError as error:
        raise ValueError(os_error_text(path, error)) from None


def check_box(parser, args, alternative="") -> None:
    """Refuse a box that is missing (``alternative``: what may stand in its place) or has more lengths than axes
    can be, or whose lengths disagree with --dimensions; and a box given beside a container or mask."""
    chosen = [flag for flag, value in (("--box", args.box), ("--container", args.container), ("--mask", args.mask))
              if value is not None]
    if len(chosen) > 1:
        parser.error(f"{chosen[0]} and {chosen[1]} cannot be given together: pack a box, a container or a mask")
    if args.voxel_size is not None and args.mask is None:
        parser.error("--voxel-size is the edge of a voxel of --mask, which is missing")
    if args.container is not None:
        if args.periodic is not None:
            parser.error("--periodic does not apply to --container: a cylinder says ':periodic' in its --container value")
        try:
            args.container_value = container_of(args.container, args.dimensions)
        except ValueError as error:
            parser.error(f"argument --container: {error}")
        return
    if args.mask is not None:
        try:
            args.container_value = mask_of(args)
        except (ValueError, TypeError) as error:
            parser.error(str(error))
        return
    if args.box is None:
        parser.error(f"--box is required{alternative}")
    if not 1 <= len(args.box) <= DIMENSIONS[-1]:
        parser.error(f"--box takes one length (a cube) or one per axis, at most {DIMENSIONS[-1]}")
    if len(args.box) > 1 and args.dimensions is not None and len(args.box) != args.dimensions:
        parser.error(f"--box gives {len(args.box)} lengths but --dimensions {args.dimensions}")


def box_dimensions(args) -> int:
    """The number of axes of the box the options describe."""
    if getattr(args, "container_value", None) is not None:
        return args.container_value.dimensions
    return len(args.box) if len(args.box) > 1 else args.dimensions or 3


def box_argument(args):
    """pack's box: the one length of a cube, the lengths of the axes, or the container (checked by check_box)."""
    if getattr(args, "container_value", None) is not None:
        return args.container_value
    return args.box if len(args.box) > 1 else args.box[0]


def packing_arguments(args, radius, radii) -> dict:
    """pack's arguments from the packing options both commands share, for a run drawing from the sampler
    ``radius`` or placing the list ``radii``; a value that cannot be used is an error naming its flag."""
    saturate, method = saturate_and_method(args)
    return dict(
        saturate=saturate, method=method, radius=radius, radii=radii, order=args.order,
        tries_per_sphere=args.tries_per_sphere,
        initial=flagged("--initial", lambda path: initial_packing(path, run_box(args)), args.initial),
        periodic=flagged("--periodic", lambda periodic: periodic_flags(periodic, box_dimensions(args)),
                         False if getattr(args, "container_value", None) is not None else args.periodic or False),
        min_separation=args.min_separation or 0.0, wall_padding=args.wall_padding or 0.0, cell_size=args.cell_size,
        dimensions=args.dimensions, **limits_of(args))
