"""The ``spherefill densify`` command: a packing file pushed denser by LAMMPS, written to other files.

Exit status: 0 when the packing reached the asked fraction and every output was written; 2 for a bad argument
or an input that cannot be densified (one line naming the flag), before any work; 1 when the spheres jammed
before the asked fraction (nothing is written) or an output cannot be written.

Imports the options the commands share, the run layer's densify, the summary's JSON form and the files.
"""

from __future__ import annotations

import functools
import sys

from spherefill import files
from spherefill.files.writers import check_dimensions
from spherefill.analysis.summary import write_json
from spherefill.cli.options import EXIT_ERROR, Parser, flagged, positive, positive_int
from spherefill.paths import check_writable, make_folders, readable_file
from spherefill.run.dense import DEFAULT_MAX_STEPS, DensifyError, densify
from spherefill.version import __version__


def build_parser() -> Parser:
    parser = Parser(prog="spherefill densify", allow_abbrev=False,
                    description="Push the spheres of a packing file together with LAMMPS (soft repulsion, radii "
                                "grown or box shrunk) until the packing fraction is --fraction; the result has no "
                                "overlaps, checked exactly.")
    parser.add_argument("--version", action="version", version=f"spherefill {__version__}")
    parser.add_argument("input", metavar="IN", help="the packing to start from (.npz, .csv, .xyz, .data or .gsd)")
    parser.add_argument("-o", "--output", action="append", default=[], metavar="FILE", required=True,
                        help="write the dense packing (the suffix picks the format; may be repeated)")
    parser.add_argument("--fraction", type=positive, required=True, metavar="PHI",
                        help="the packing fraction to reach, e.g. 0.55")
    parser.add_argument("--keep-radii", action="store_true",
                        help="keep the radii and shrink the box (and container) instead of growing the radii")
    parser.add_argument("--max-steps", type=positive_int, default=DEFAULT_MAX_STEPS, metavar="N",
                        help=f"LAMMPS time steps to spend before giving up (default {DEFAULT_MAX_STEPS})")
    parser.add_argument("--json", metavar="FILE", help="write the summary of the dense packing as JSON")
    parser.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    return parser


def run(argv) -> int:
    """``spherefill densify`` with ``argv``; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        source = flagged("IN", readable_file, args.input)
        outputs = [flagged("-o/--output", functools.partial(files.check_output_path, new_folders=True), path)
                   for path in args.output]
        if args.json:
            flagged("--json", functools.partial(check_writable, new_folders=True), args.json)
        packing = flagged("IN", files.load, source)
        for path in outputs:
            flagged("-o/--output", functools.partial(check_dimensions, path), packing.dimensions)
    except (ValueError, TypeError, OSError) as error:
        parser.error(str(error))
    try:
        dense = densify(packing, args.fraction, radii="keep" if args.keep_radii else None, max_steps=args.max_steps)
    except (ValueError, TypeError) as error:
        parser.error(str(error).replace("target_packing_fraction", "--fraction").replace("max_steps", "--max-steps"))
    except (DensifyError, ImportError) as error:
        message = str(error).replace("target_packing_fraction", "--fraction").replace("max_steps", "--max-steps")
        print(f"spherefill densify: error: {message}; nothing written", file=sys.stderr)
        return EXIT_ERROR
    status = 0
    written = []
    for path in outputs:
        try:
            dense.save(make_folders(path))
            written.append(path)
        except Exception as error:  # noqa: BLE001 - one file's failure leaves the others to be written
            print(f"spherefill densify: could not write {path}: {error}", file=sys.stderr)
            status = EXIT_ERROR
    if args.json:
        write_json(dense, make_folders(args.json))
        written.append(args.json)
    if not args.quiet:
        record = dense.densified
        sys.stdout.write(dense.table())
        print(f"densified: packing fraction {record['from_packing_fraction']:.6f} -> {record['packing_fraction']:.6f}"
              f", radii {record['radii']} (scale {record['scale']:.6f}), {record['steps']} LAMMPS steps, "
              f"{record['seconds']:.2f} s")
        for path in written:
            print(f"wrote: {path}")
    return status
