"""The ``spherefill ensemble`` command: one packing per seed, in parallel, on the local cores or a Dask cluster,
with a line per packing and the mean packing fraction, and the summaries as CSV or JSON.

Imports the options the commands share, the ensemble, the summary's JSON form, the files and the radius laws.
"""

from __future__ import annotations

import functools
import json
import sys

from spherefill.analysis.summary import without_nan
from spherefill.cli.options import (box_argument, build_parser, check_box, flagged, in_flags, packing_arguments,
                                    positive_int)
from spherefill.ensemble import check_save, ensemble, statistics_line
from spherefill.files.atomic import atomic_path
from spherefill.paths import check_writable, make_folders
from spherefill.radii import parse_radius, read_radii


def _pack_arguments(args) -> dict:
    """pack's arguments from the packing options of the command line, read as ``spherefill`` reads them; each
    packing takes one thread unless --threads says otherwise."""
    radius, radii = flagged("--radius", parse_radius, args.radius or "1.0"), None
    if args.radii:
        radius, radii = None, flagged("--radii", read_radii, args.radii)
    return dict(packing_arguments(args, radius, radii), box=box_argument(args),
                threads=args.threads or 1)


def run(argv) -> int:
    """``spherefill ensemble``: the packing options of ``spherefill`` plus the ensemble's own."""
    parser = build_parser("spherefill ensemble", "Pack once per seed, in parallel, and print or write the summaries.",
                          None, ensemble=True)
    parser.add_argument("--seeds", type=positive_int, required=True, metavar="N",
                        help="number of packings; seeds run from --seed (default 1) upwards")
    parser.add_argument("--workers", type=positive_int, help="local worker processes (default: all cores)")
    parser.add_argument("--executor", choices=("processes", "threads"), default="processes",
                        help="run the packings in local processes (default) or threads")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="run on a Dask cluster, e.g. tcp://host:8786")
    parser.add_argument("--save", metavar="DIR_OR_TEMPLATE",
                        help="write each packing: a directory, or a name with {seed} (the suffix picks the format)")
    parser.add_argument("--csv", metavar="FILE", help="write the summaries as a CSV table")
    parser.add_argument("--rdf", type=float, metavar="R_MAX", help="also average g(r) up to R_MAX")
    args = parser.parse_args(argv)
    check_box(parser, args)
    single_run = [name for name, used in (("-o", args.output), ("--plot", args.plot), ("--voxels", args.voxels),
                                          ("--record-attempts", args.record_attempts),
                                          ("--checkpoint", args.checkpoint), ("--resume", args.resume),
                                          ("--fraction-of-radii", args.fraction_of_radii is not None),
                                          ("--types", args.types is not None),
                                          ("--density", args.density is not None)) if used]
    if single_run:
        parser.error(f"{single_run[0]} applies to a single packing; ensembles write with --save, --json, --csv")
    first = args.seed if args.seed is not None else 1
    try:
        for flag, path in (("--json", args.json), ("--csv", args.csv)):
            if path:
                flagged(flag, functools.partial(check_writable, new_folders=True), path)
        if args.save:
            flagged("--save", functools.partial(check_save, seed=first), args.save)
        client = _client(args.scheduler) if args.scheduler else None
        executor = client or ("threads" if args.executor == "threads" else None)
        result = ensemble(range(first, first + args.seeds), executor=executor, save=args.save,
                          pair_correlation=args.rdf, workers=args.workers,
                          progress=sys.stderr.isatty() if args.progress is None else args.progress,
                          **_pack_arguments(args))
    except (ValueError, TypeError) as error:
        parser.error(in_flags(str(error)))
    _write_outputs(result, args)
    return 0


def _client(address):
    try:
        from distributed import Client
    except ImportError:
        raise ValueError("--scheduler needs Dask's distributed package: pip install distributed") from None
    return Client(address)


def _write_outputs(result, args):
    if args.json:
        document = {"summaries": without_nan(result.summaries)}
        if result.g is not None:
            document["pair_correlation"] = {"r": result.r.tolist(), "g": result.g.tolist()}
        with atomic_path(make_folders(args.json)) as temporary:
            temporary.write_text(json.dumps(document, indent=2) + "\n", encoding="utf-8")
    if args.csv:
        with atomic_path(make_folders(args.csv)) as temporary:
            result.to_frame().to_csv(temporary, index=False)
    if args.quiet:
        return
    print(f"{'seed':>20} {'spheres':>10} {'attempts':>14} {'packing fraction':>17}  stopped by")
    for s in result.summaries:
        print(f"{s['seed']:>20} {s['spheres']:>10} {s['attempts']:>14} {s['packing_fraction']:>17.6f}  "
              f"{s['stopped_by']}")
    print(statistics_line(result.summary()))
    for path in [args.json, args.csv] + [str(p) for p in result.saved]:
        if path:
            print(f"wrote: {path}")
