"""The ``spherefill`` command: pack spheres from the shell.

Exit status: 0 when the run ends on one of its limits; 2 for a bad argument (one line naming the flag), before
any work; 1 when an error ends the run early or an output cannot be written; 128 + the signal number when a
signal stops it: 130 for Ctrl-C (SIGINT), 143 for SIGTERM and 129 for SIGHUP, as shells report a process killed
by that signal. Whatever stops the run, what was built is still written, with the table, the seed and what
stopped it, and the report says of each output file whether it was written.

While the outputs are written, a first signal lets the file at hand be finished and skips the rest; a second
one abandons that file too (the earlier file of that name stays as it was).
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import gc
import os
import re
import signal
import sys
import traceback
import warnings

from spherefill import available_space, inputs, io, plotting, voxels
from spherefill.radii import parse_radius
from spherefill.runner import _seed as _seed_or_fresh
from spherefill.runner import _DEFAULT_REJECTIONS, check_checkpoint_path, pack, resume
from spherefill.stops import Interrupted

EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 128 + signal.SIGINT
# Ctrl-C; a batch scheduler sends SIGTERM at its time limit, a closing terminal SIGHUP: all three stop the run.
_STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Flags that define the run, which --resume takes from the checkpoint.
_RUN_FLAGS = {"box": "--box", "periodic": "--periodic", "radius": "--radius", "seed": "--seed",
              "saturate": "--saturate", "method": "--method",
              "min_separation": "--min-separation", "wall_padding": "--wall-padding", "cell_size": "--cell-size",
              "record_attempts": "--record-attempts", "checkpoint": "--checkpoint", "radii": "--radii",
              "fraction_of_radii": "--fraction-of-radii", "initial": "--initial"}
# pack's parameter names as the command line spells them, for the errors pack raises.
_FLAG_OF = {"max_attempts": "--max-attempts", "max_spheres": "--max-spheres",
            "max_consecutive_rejections": "--max-rejections", "target_packing_fraction": "--target",
            "min_separation": "--min-separation", "wall_padding": "--wall-padding", "cell_size": "--cell-size",
            "checkpoint_every": "--checkpoint-every", "box length": "--box length", "saturate=True": "--saturate"}


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One clear line, no usage dump and no traceback.
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def _typed(convert, check, requirement):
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


_positive_int = _typed(int, lambda v: v >= 1, "a positive integer")
_count_or_zero = _typed(int, lambda v: v >= 0, "a positive integer, or 0 for no limit")
_seed = _typed(int, lambda v: 1 <= v < 2**64, "an integer from 1 to 2**64-1")
_fraction = _typed(float, lambda v: 0 < v < 1, "a number between 0 and 1")
_non_negative = _typed(float, lambda v: 0 <= v < float("inf"), "a finite number of at least 0")
_positive = _typed(float, lambda v: 0 < v < float("inf"), "a finite positive number")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="spherefill", allow_abbrev=False,
                     description="Pack non-overlapping spheres into a box by random sequential addition.",
                     epilog="Many seeds at once: spherefill ensemble --seeds N ... (see spherefill ensemble --help)")
    parser.add_argument("--box", nargs="+", type=float, metavar="L",
                        help="edge length of a cube, or three edge lengths")
    parser.add_argument("--periodic", nargs="?", const="xyz", default=None, metavar="AXES",
                        help="periodic box; with axis letters (e.g. xy) periodic along those only, walls on the "
                             "others (default: closed walls)")
    parser.add_argument("--radius", metavar="RADIUS",
                        help="R, uniform:LOW:HIGH, normal:MEAN:STD:LOW:HIGH, lognormal:MEDIAN:SIGMA:LOW:HIGH, "
                             "discrete:R1=W1,R2=W2,... or table:FILE[:number|:volume] (default 1.0)")
    given = parser.add_mutually_exclusive_group()
    given.add_argument("--radii", metavar="FILE",
                       help="place exactly these radii (text, one per line, or .npy) instead of drawing them")
    given.add_argument("--fraction-of-radii", type=_fraction, metavar="F",
                       help="draw radii from --radius until they fill this fraction of the box, then place them "
                            "largest first")
    parser.add_argument("--order", choices=inputs.ORDERS, default="largest",
                        help="order in which --radii are placed (default largest first)")
    parser.add_argument("--tries-per-sphere", type=_positive_int, default=10**6,
                        help="attempts per given radius before it is left out (default 1000000)")
    parser.add_argument("--initial", metavar="FILE",
                        help="start from the spheres of this packing file (any format load reads); they are kept "
                             "first")
    parser.add_argument("--seed", type=_seed, help="seed, 1 to 2**64-1 (default: a fresh one, printed)")
    parser.add_argument("--max-attempts", type=_positive_int, help="stop after this many attempts")
    parser.add_argument("--max-spheres", type=_positive_int, help="stop once this many spheres are placed")
    parser.add_argument("--max-rejections", type=_count_or_zero,
                        help=f"stop after this many rejections in a row; 0: no limit (default {_DEFAULT_REJECTIONS} "
                             f"with --method darts, none when saturating); giving it without --saturate selects "
                             f"--method darts")
    parser.add_argument("--target", type=_fraction, help="stop once the packing fraction reaches this value")
    parser.add_argument("--min-separation", type=_non_negative,
                        help="extra distance between sphere surfaces (default 0)")
    parser.add_argument("--wall-padding", type=_non_negative, help="extra clearance from closed walls (default 0)")
    parser.add_argument("--saturate", action=argparse.BooleanOptionalAction, default=None,
                        help="run until no sphere of the smallest radius fits anywhere (default: on, unless "
                             "--method darts, --max-rejections or --radii is given or the radii may come "
                             "arbitrarily close to 0)")
    parser.add_argument("--method", choices=available_space.METHODS,
                        help="darts: plain RSA; voxels: sample only the space still free (default: voxels when "
                             "saturating, else darts)")
    parser.add_argument("--cell-size", type=_positive, help="fixed spatial grid cell size (default automatic)")
    parser.add_argument("--record-attempts", action="store_true", default=None,
                        help="keep every proposed centre (saved in .npz output)")
    parser.add_argument("-o", "--output", action="append", default=[], metavar="FILE",
                        help=f"write the packing; repeatable; format by suffix: {', '.join(io.FORMATS)}")
    parser.add_argument("--plot", metavar="FILE", help="save a PNG picture of the packing")
    parser.add_argument("--checkpoint", metavar="FILE",
                        help="keep a checkpoint of the run in this .npz file, to continue it with --resume")
    parser.add_argument("--checkpoint-every", type=_non_negative, metavar="SECONDS",
                        help="seconds between checkpoints (default 600)")
    parser.add_argument("--resume", metavar="FILE",
                        help="continue the run saved in this checkpoint (limits may be raised)")
    parser.add_argument("--voxels", type=_positive_int, metavar="N",
                        help=f"voxels per axis of the image written to -o files ending in {', '.join(voxels.FORMATS)}")
    parser.add_argument("--json", metavar="FILE", help="write the run's summary as JSON")
    parser.add_argument("--threads", type=_positive_int, metavar="N",
                        help="threads that check the attempts (default: $SPHEREFILL_THREADS, else every core); "
                             "any count gives the same packing")
    parser.add_argument("--quiet", action="store_true", help="print nothing but errors")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="progress bar on standard error (default: when it is a terminal)")
    return parser


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    signals = _Signals()
    with _stopping_on(_STOPPING, signals):
        try:
            if argv[:1] == ["ensemble"]:
                from spherefill.ensemble import main as ensemble_main

                return ensemble_main(argv[1:])
            return _main(argv, signals)
        except KeyboardInterrupt:
            # A stop before the run started, or one that stopped an ensemble: nothing complete to report.
            print(f"spherefill: interrupted{signals.name()}", file=sys.stderr)
            return signals.status()


class _Signals:
    """The signals that stop the command line, as they come.

    During the run each one raises KeyboardInterrupt, which stops the run between two chunks. While the outputs
    are written (``held``) the first one is only noted, so that the file at hand is finished; a second one
    raises, abandoning it.
    """

    def __init__(self):
        self.received = []
        self._held = None

    def __call__(self, number, frame):
        self.received.append(number)
        if self._held is not None and not self._held:
            self._held.append(number)
            return
        raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self):
        self._held = []
        try:
            yield
        finally:
            self._held = None

    def pending(self) -> str | None:
        """The name of the signal that came while outputs were written, if one did."""
        return signal.Signals(self._held[0]).name if self._held else None

    def latest(self) -> str:
        """The name of the last signal received."""
        return signal.Signals(self.received[-1]).name

    def name(self) -> str:
        """The first signal received, as ' (SIGTERM)'; '' before any."""
        return f" ({signal.Signals(self.received[0]).name})" if self.received else ""

    def status(self) -> int:
        return 128 + self.received[0] if self.received else EXIT_INTERRUPTED


@contextlib.contextmanager
def _stopping_on(signals, handler):
    """Let ``handler`` take ``signals`` for the block, except those the caller chose to ignore: nohup ignores
    SIGHUP, and a shell starting a background job without job control ignores SIGINT."""

    def taken(number):
        current = signal.getsignal(number)
        return current is signal.SIG_DFL or current is signal.default_int_handler

    previous = {number: signal.signal(number, handler) for number in signals if taken(number)}
    try:
        yield
    finally:
        for number, earlier in previous.items():
            signal.signal(number, earlier)


def _main(argv, signals) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    _check_combination(parser, args)
    progress = sys.stderr.isatty() if args.progress is None else args.progress
    _check_extras(parser, progress, args.plot)
    try:
        images = [_flagged("-o/--output", voxels.check_output_path, path) for path in args.output
                  if voxels.is_voxel_path(path)]
        outputs = [_flagged("-o/--output", io.check_output_path, path) for path in args.output
                   if not voxels.is_voxel_path(path)]
        if images and not args.voxels:
            raise ValueError(f"argument -o/--output: {images[0]} is a voxel image: give its size with --voxels N")
        if args.voxels and not images:
            raise ValueError(f"argument --voxels: needs a voxel image to write: -o FILE ending in "
                             f"{', '.join(voxels.FORMATS)}")
        if args.json:
            _flagged("--json", io.check_writable, args.json)
        if args.plot:
            _flagged("--plot", plotting.check_picture_path, args.plot)
        if args.checkpoint:
            _flagged("--checkpoint", check_checkpoint_path, args.checkpoint)
        run = _resume_run(args, progress) if args.resume else _new_run(args, progress)
    except (ValueError, TypeError) as error:
        parser.error(_in_flags(str(error)))
    packing, failure, interrupted = None, None, False
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        try:
            packing = run()
        except Interrupted as interrupt:
            packing, interrupted = interrupt.packing, True
        except (ValueError, TypeError) as error:
            if not hasattr(error, "packing"):  # refused before any work
                parser.error(("argument --resume: " if args.resume else "") + _in_flags(str(error)))
            packing, failure = error.packing, f"{type(error).__name__}: {error}"
        except Exception as error:  # noqa: BLE001 - reported in one line, after what was built is saved
            packing, failure = getattr(error, "packing", None), f"{type(error).__name__}: {error}"
            if packing is None:
                print(f"spherefill: error: {failure}", file=sys.stderr)
                return EXIT_ERROR
    signal_name = signals.name()  # of the signal that stopped the run, if one did
    with signals.held():
        if failure is not None:
            gc.collect()  # what the failed run left in reference cycles: room to write the packing
        results = _write(packing, outputs, images, args, signals)
        if not args.quiet:
            _report(packing, results, signal_name)
        for warning in caught:
            print(f"spherefill: warning: {warning.message}", file=sys.stderr)
        if failure is not None:
            print(f"spherefill: error: {failure}", file=sys.stderr)
    if interrupted or signals.received:
        return signals.status()
    if failure is not None or any(reason is not None for _, reason in results):
        return EXIT_ERROR
    return 0


def _report(packing, results, signal_name):
    """The table, the seed, what stopped the run (and by which signal) and what became of each output file."""
    sys.stdout.write(packing.table())
    print(f"seed: {packing.seed}")
    print(f"stopped by: {packing.stopped_by}{signal_name}")
    if packing.unplaced_radii is not None:
        given = len(packing.unplaced_radii) + packing.statistics["accepted_insertions"]
        print(f"radii left out: {len(packing.unplaced_radii)} of {given}")
    for path, reason in results:
        print(f"wrote: {path}" if reason is None else f"not written: {path} ({reason})")


def _check_combination(parser, args):
    if args.resume is not None:
        given = [flag for name, flag in _RUN_FLAGS.items() if getattr(args, name) is not None]
        if given:
            parser.error(f"--resume continues the saved run, whose {given[0]} cannot be changed")
        if not os.path.isfile(args.resume):
            parser.error(f"argument --resume: {args.resume}: no such file")
        return
    if args.box is None:
        parser.error("--box is required (or --resume FILE)")
    if len(args.box) not in (1, 3):
        parser.error("--box takes one length (a cube) or three")


def _check_extras(parser, progress, plot):
    """Progress bars and pictures need their libraries: say so before any work rather than after it."""
    for wanted, module, flag in ((progress, "tqdm", "--progress"), (plot, "matplotlib", "--plot")):
        if wanted:
            try:
                __import__(module)
            except ImportError:
                parser.error(f"{flag} needs {module}: pip install {module}")


def _limits(args) -> dict:
    """The limits given on the command line; --max-rejections 0 means no limit."""
    limits = {"max_attempts": args.max_attempts, "max_spheres": args.max_spheres,
              "max_consecutive_rejections": args.max_rejections, "target_packing_fraction": args.target}
    given = {name: value for name, value in limits.items() if value is not None}
    if given.get("max_consecutive_rejections") == 0:
        given["max_consecutive_rejections"] = None
    return given


def saturate_and_method(args, sampler, given_radii=False) -> tuple[bool, str]:
    """Saturated by default, when that is possible and not asked otherwise: a rejection limit, --method darts,
    given radii or a checkpoint ask for plain RSA, and radii without a positive lower bound can never saturate."""
    saturate = args.saturate
    if saturate is None:
        saturate = (args.method != "darts" and args.max_rejections is None and not given_radii
                    and getattr(args, "checkpoint", None) is None and sampler is not None
                    and sampler.min_radius() > 0)
    if saturate and args.method == "darts":
        raise ValueError("argument --saturate: needs --method voxels")
    return saturate, args.method or ("voxels" if saturate else "darts")


def _new_run(args, progress):
    box = args.box if len(args.box) == 3 else args.box[0]
    seed = _seed_or_fresh(args.seed)
    radius = _flagged("--radius", parse_radius, args.radius or "1.0")
    radii = None
    if args.radii:
        radius, radii = None, _flagged("--radii", inputs.read_radii, args.radii)
    elif args.fraction_of_radii is not None:
        radius, radii = None, _flagged("--fraction-of-radii", lambda f: inputs.radii_for_fraction(
            radius, box, f, seed=seed), args.fraction_of_radii)
    saturate, method = saturate_and_method(args, radius, given_radii=radii is not None)
    # A limit not given is left to pack, whose rejection limit is off only when saturating.
    limits = _limits(args)
    arguments = dict(
        saturate=saturate, method=method,
        radius=radius, radii=radii, order=args.order, tries_per_sphere=args.tries_per_sphere,
        initial=_flagged("--initial", _initial, args.initial),
        periodic=_flagged("--periodic", inputs.periodic_flags, args.periodic or False), seed=seed,
        min_separation=args.min_separation or 0.0, wall_padding=args.wall_padding or 0.0,
        cell_size=args.cell_size, record_attempts=bool(args.record_attempts), progress=progress,
        threads=args.threads, **limits)
    if args.checkpoint is not None:
        arguments["checkpoint"] = args.checkpoint
        if args.checkpoint_every is not None:
            arguments["checkpoint_every"] = args.checkpoint_every
    return lambda: pack(box, **arguments)


def _initial(path):
    """The packing in ``path``, or None without one; an unreadable file is a bad argument."""
    if not path:
        return None
    try:
        return io.load(path)
    except OSError as error:
        raise ValueError(f"{path}: {error.strerror or error}") from None


def _resume_run(args, progress):
    return lambda: resume(args.resume, progress=progress, checkpoint_every=args.checkpoint_every,
                          threads=args.threads, **_limits(args))


def _write(packing, outputs, images, args, signals) -> list:
    """Write each output in turn; returns (path, None) for each file written and (path, reason) for each not.

    One that fails (a full disk, memory too short) is reported and the others are still tried. The packing
    files come first; the voxel image and the picture, which need large arrays of their own, last. A signal
    (see ``_Signals``) lets the file at hand be finished and skips those after it.
    """
    from spherefill.summary import write_json

    @functools.cache
    def image():
        return packing.voxelize(args.voxels)

    def plot(path):
        image.cache_clear()  # the picture needs room of its own
        packing.plot(path)

    jobs = [(path, packing.save) for path in outputs]
    if args.json:
        jobs.append((args.json, lambda path: write_json(packing, path)))
    jobs += [(path, lambda path: voxels.save(image(), path, packing.box)) for path in images]
    if args.plot:
        jobs.append((args.plot, plot))
    results = []
    for path, job in jobs:
        reason, failed = signals.pending(), False
        if reason is None:
            try:
                job(path)
            except KeyboardInterrupt:  # a second signal: the earlier file of this name stays as it was
                reason = f"abandoned at {signals.latest()}"
            except Exception as error:  # noqa: BLE001 - one file's failure leaves the others to be written
                reason, failed = _why(error), True
                _drop_remains(error)
        if failed:
            print(f"spherefill: could not write {path}: {reason}", file=sys.stderr)
        elif reason is not None and args.quiet:  # the report, which lists it, is not printed
            print(f"spherefill: not written: {path} ({reason})", file=sys.stderr)
        results.append((path, reason))
    image.cache_clear()
    return results


def _drop_remains(error) -> None:
    """Free what a failed writer left in the frames of its traceback, for the files that follow.

    A writer that ran out of memory can leave half-made objects whose finalizers fail in turn (zipfile's do);
    their complaints would only bury the one line that says the file was not written.
    """
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: None
    try:
        while error is not None:
            traceback.clear_frames(error.__traceback__)
            error = error.__cause__ or error.__context__
        gc.collect()
    finally:
        sys.unraisablehook = hook


def _why(error) -> str:
    """Why a file could not be written, in a few words. A writer that runs out of memory may report it as
    another error (zipfile does), with the MemoryError as its cause or context."""
    cause = error
    while cause is not None:
        if isinstance(cause, MemoryError):
            return "out of memory"
        cause = cause.__cause__ or cause.__context__
    if isinstance(error, OSError):
        return error.strerror or str(error)
    return f"{type(error).__name__}: {error}"


def _flagged(flag, check, value):
    """``check(value)``, with its error put in the words of the flag that gave the value."""
    try:
        return check(value)
    except (ValueError, TypeError) as error:
        raise type(error)(f"argument {flag}: {error}") from None


def _in_flags(message: str) -> str:
    """An error of pack's in the words of the command line: its parameter names become the flags."""
    for name, flag in _FLAG_OF.items():
        message = re.sub(rf"(?<![\w-]){re.escape(name)}(?![\w])", flag, message)
    return message


if __name__ == "__main__":
    sys.exit(main())
