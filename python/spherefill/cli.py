"""The ``spherefill`` command: pack spheres from the shell.

Exit status: 0 when the run ends on one of its limits, 130 when stopped with Ctrl-C (what was built is still
written), 2 for a bad argument.
"""

from __future__ import annotations

import argparse
import sys

from spherefill import io, plotting
from spherefill.radii import parse_radius
from spherefill.runner import pack

EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One clear line, no usage dump and no traceback.
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def _limit(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="spherefill",
                     description="Pack non-overlapping spheres into a box by random sequential addition.")
    parser.add_argument("--box", nargs="+", type=float, required=True, metavar="L",
                        help="edge length of a cube, or three edge lengths")
    parser.add_argument("--periodic", action="store_true", help="periodic box (default: closed walls)")
    parser.add_argument("--radius", default="1.0", metavar="RADIUS",
                        help="R, uniform:LOW:HIGH, normal:MEAN:STD:LOW:HIGH, lognormal:MEDIAN:SIGMA:LOW:HIGH "
                             "or discrete:R1=W1,R2=W2,... (default 1.0)")
    parser.add_argument("--seed", type=int, help="seed, 1 to 2**64-1 (default: a fresh one, printed)")
    parser.add_argument("--max-attempts", type=_limit, help="stop after this many attempts")
    parser.add_argument("--max-spheres", type=_limit, help="stop once this many spheres are placed")
    parser.add_argument("--max-rejections", type=_limit, default=200_000,
                        help="stop after this many rejections in a row (default 200000)")
    parser.add_argument("--target", type=float, help="stop once the packing fraction reaches this value")
    parser.add_argument("--min-separation", type=float, default=0.0,
                        help="extra distance between sphere surfaces")
    parser.add_argument("--wall-padding", type=float, default=0.0, help="extra clearance from closed walls")
    parser.add_argument("--cell-size", type=float, help="fixed spatial grid cell size (default automatic)")
    parser.add_argument("--record-attempts", action="store_true",
                        help="keep every proposed centre (saved in .npz output)")
    parser.add_argument("-o", "--output", action="append", default=[], metavar="FILE",
                        help=f"write the packing; repeatable; format by suffix: {', '.join(io.FORMATS)}")
    parser.add_argument("--plot", metavar="FILE", help="save a PNG picture of the packing")
    parser.add_argument("--quiet", action="store_true", help="print nothing but errors")
    parser.add_argument("--threads", type=_limit, metavar="N",
                        help="threads that check the attempts (default: $SPHEREFILL_THREADS, else every core); "
                             "any count gives the same packing")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="progress bar on standard error (default: when it is a terminal)")
    return parser


def main(argv=None) -> int:
    try:
        return _main(argv)
    except KeyboardInterrupt:
        # Ctrl-C before the run started or while files were written: nothing complete to report.
        print("spherefill: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


def _main(argv) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if len(args.box) not in (1, 3):
        parser.error("--box takes one length (a cube) or three")
    try:
        outputs = [io.check_output_path(path) for path in args.output]
        if args.plot:
            plotting.check_picture_path(args.plot)
        packing = pack(
            args.box if len(args.box) == 3 else args.box[0],
            radius=parse_radius(args.radius),
            periodic=args.periodic,
            seed=args.seed,
            max_attempts=args.max_attempts,
            max_spheres=args.max_spheres,
            max_consecutive_rejections=args.max_rejections,
            target_packing_fraction=args.target,
            min_separation=args.min_separation,
            wall_padding=args.wall_padding,
            cell_size=args.cell_size,
            record_attempts=args.record_attempts,
            progress=sys.stderr.isatty() if args.progress is None else args.progress,
            threads=args.threads,
        )
    except (ValueError, TypeError) as error:
        parser.error(str(error))
    for path in outputs:
        packing.save(path)
    if args.plot:
        packing.plot(args.plot)
    if not args.quiet:
        sys.stdout.write(packing.table())
        print(f"seed: {packing.seed}")
        print(f"stopped by: {packing.stopped_by}")
        for path in outputs + ([args.plot] if args.plot else []):
            print(f"wrote: {path}")
    if packing.stopped_by == "interrupted":
        return EXIT_INTERRUPTED
    return 0


if __name__ == "__main__":
    sys.exit(main())
