"""The ``spherefill`` command: pack spheres from the shell.

Exit status: 0 when the run ends on one of its limits; 2 for a bad argument (one line naming the flag), before
any work; 1 when an error ends the run early or an output cannot be written; 128 + the signal number when a
signal stops it: 130 for Ctrl-C (SIGINT), 143 for SIGTERM and 129 for SIGHUP, as shells report a process killed
by that signal. Whatever stops the run, what was built is still written, with the table, the seed and what
stopped it, and the report says of each output file whether it was written.

While the outputs are written, a first signal lets the file at hand be finished and skips the rest; a second
one abandons that file too (the earlier file of that name stays as it was).

Imports the options the commands share, the run layer, the analysis (the picture, the summary) and the files.
"""

from __future__ import annotations

import contextlib
import functools
import gc
import os
import shutil
import sys
import tempfile
import traceback
import warnings
import zipfile
from pathlib import Path

from spherefill import files
from spherefill.analysis import picture
from spherefill.analysis.voxels import voxelize
from spherefill.analysis.summary import write_json
from spherefill.cli.options import (EXIT_ERROR, RUN_FLAGS, box_argument, box_dimensions, build_parser, check_box,
                                    flagged, in_flags, limits_of, packing_arguments)
from spherefill.files import images as image_files
from spherefill.files import readers, tile_checkpoint, writers
from spherefill.paths import check_writable, make_folders, readable_file
from spherefill.radii import parse_radius, read_radii
from spherefill.run import fraction
from spherefill.run.arguments import check_checkpoint_path, seed_or_fresh
from spherefill.run.runner import pack, resume
from spherefill.run.stops import Interrupted
from spherefill.run.threads import resolve_threads

# ``-o -``: the packing goes to standard output.
STANDARD_OUTPUT = "-"


def run(argv, signals) -> int:
    """The main command with ``argv``; ``signals`` takes the signals that stop it (see ``cli.signals``)."""
    parser = build_parser()
    args = parser.parse_args(argv)
    _check_combination(parser, args)
    progress = sys.stderr.isatty() if args.progress is None else args.progress
    _check_extras(parser, progress, args.plot)
    # Output folders that do not exist yet are made when their files are written, once the run is over (the
    # checkpoint's before the run starts).
    tiled = args.method == "tiles" or (args.resume is not None and tile_checkpoint.is_tiled(args.resume))
    comm = _world() if tiled else None
    # A tiled run writes its packing in parts, one per process, into each folder named by -o (DIR/ or no suffix).
    folders = [Path(path) for path in args.output if tiled and _names_a_folder(path)]
    others = [path for path in args.output if Path(path) not in folders]
    try:
        if comm is not None and not folders:
            raise ValueError("argument -o/--output: a run over several processes writes its packing in parts: give -o "
                             "a folder (run/); other -o files are then written from the parts")
        images = [flagged("-o/--output", functools.partial(image_files.check_output_path, new_folders=True), path)
                  for path in others if path != STANDARD_OUTPUT and image_files.is_voxel_path(path)]
        outputs = [flagged("-o/--output", functools.partial(files.check_output_path, new_folders=True), path)
                   for path in others if path != STANDARD_OUTPUT and not image_files.is_voxel_path(path)]
        if args.output.count(STANDARD_OUTPUT) > 1:
            raise ValueError("argument -o/--output: - (standard output) can be given once")
        if images and not args.voxels:
            raise ValueError(f"argument -o/--output: {images[0]} is a voxel image: give its size with --voxels N")
        dimensions = _run_dimensions(args)
        if dimensions is not None:
            for path in outputs:
                flagged("-o/--output", lambda path: writers.check_dimensions(path, dimensions), path)
            if images and dimensions > 3:
                raise ValueError(f"argument -o/--output: {images[0]}: voxel images hold boxes of 1 to 3 axes, not "
                                 f"{dimensions}")
        typed = [path for path in outputs if path.suffix.lower() in files.TYPED]
        for flag, value in (("--types", args.types), ("--density", args.density)):
            if value is not None and not typed:
                raise ValueError(f"argument {flag}: applies to -o files ending in {' or '.join(files.TYPED)}")
        classes = args.types if isinstance(args.types, int) else len(args.types or []) + 1
        if args.density is not None and len(args.density) not in (1, classes):
            raise ValueError(f"argument --density: give one density or one per type ({classes}), got "
                             f"{len(args.density)}")
        if args.voxels and not images:
            raise ValueError(f"argument --voxels: needs a voxel image to write: -o FILE ending in "
                             f"{', '.join(image_files.FORMATS)}")
        if args.json:
            flagged("--json", functools.partial(check_writable, new_folders=True), args.json)
        if args.plot:
            flagged("--plot", functools.partial(picture.check_picture_path, new_folders=True), args.plot)
        if args.checkpoint:
            flagged("--checkpoint", functools.partial(check_checkpoint_path, new_folders=True), args.checkpoint)
        if args.threads is not None:
            flagged("--threads", resolve_threads, args.threads)
        start = _resume_run(args, progress, comm) if args.resume else _new_run(args, progress, comm)
    except (ValueError, TypeError) as error:
        parser.error(in_flags(str(error)))
    packing, failure, interrupted = None, None, False
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        try:
            packing = start()
        except Interrupted as interrupt:
            packing, interrupted = interrupt.packing, True
        except (ValueError, TypeError) as error:
            if not hasattr(error, "packing"):  # refused before any work
                parser.error(("argument --resume: " if args.resume else "") + in_flags(str(error)))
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
        results = _write(packing, outputs, images, args, signals, folders, comm)
        piped = STANDARD_OUTPUT in args.output
        if piped and (comm is None or comm.Get_rank() == 0):
            results.append(_write_standard_output(_whole(packing, folders, comm), signals))
        if not args.quiet and (comm is None or comm.Get_rank() == 0):
            # Standard output holds the packing itself when it is written there: the report goes beside it.
            with contextlib.redirect_stdout(sys.stderr if piped else sys.stdout):
                _report(packing, results, signal_name,
                        given=bool(args.radii) or args.fraction_of_radii is not None)
        for warning in caught:
            print(f"spherefill: warning: {warning.message}", file=sys.stderr)
        if failure is not None:
            print(f"spherefill: error: {failure}", file=sys.stderr)
    if interrupted or signals.received:
        return signals.status()
    if failure is not None or any(reason is not None for _, reason in results):
        return EXIT_ERROR
    return 0


def _report(packing, results, signal_name, given):
    """The table, the seed, what stopped the run (and by which signal), how many of the ``given`` radii were left
    out, and what became of each output file."""
    sys.stdout.write(packing.table())
    print(f"seed: {packing.seed}")
    print(f"stopped by: {packing.stopped_by}{signal_name}")
    if given:
        total = len(packing.unplaced_radii) + packing.statistics["accepted_insertions"]
        print(f"radii left out: {len(packing.unplaced_radii)} of {total}")
    for path, reason in results:
        print(f"wrote: {path}" if reason is None else f"not written: {path} ({reason})")


def _check_combination(parser, args):
    if args.resume is not None:
        given = [flag for name, flag in RUN_FLAGS.items() if getattr(args, name) is not None]
        if given:
            parser.error(f"--resume continues the saved run, whose {given[0]} cannot be changed")
        try:
            readable_file(args.resume)
        except ValueError as error:
            parser.error(f"argument --resume: {error}")
        return
    check_box(parser, args, " (or --resume FILE)")


def _run_dimensions(args) -> int | None:
    """The number of axes of the packing the run will make: that of the box or container, or of the checkpoint's
    centres (read from its header alone); None when it cannot be told yet (the run then says why)."""
    if not args.resume:
        return box_dimensions(args)
    try:
        with zipfile.ZipFile(args.resume) as archive:
            shape = readers.npz_shapes(archive, os.path.getsize(args.resume)).get("positions")
    except Exception:  # noqa: BLE001 - a damaged checkpoint is refused by resume, naming what is wrong
        return None
    return shape[1] if shape is not None and len(shape) == 2 else None


def _check_extras(parser, progress, plot):
    """Progress bars and pictures need their libraries: say so before any work rather than after it."""
    for wanted, module, flag in ((progress, "tqdm", "--progress"), (plot, "matplotlib", "--plot")):
        if wanted:
            try:
                __import__(module)
            except ImportError:
                parser.error(f"{flag} needs {module}: pip install {module}")


def _world():
    """The MPI world when the command was started by an MPI launcher with more than one process, else None."""
    if not any(name in os.environ for name in ("PMI_SIZE", "PMI_RANK", "OMPI_COMM_WORLD_SIZE", "PMIX_RANK")):
        return None
    from mpi4py import MPI

    return MPI.COMM_WORLD if MPI.COMM_WORLD.Get_size() > 1 else None


def _names_a_folder(path) -> bool:
    return str(path).endswith(("/", os.sep)) or Path(path).is_dir() or not Path(path).suffix


def _new_run(args, progress, comm=None):
    box = box_argument(args)
    seed = seed_or_fresh(args.seed)
    radius = flagged("--radius", parse_radius, args.radius or "1.0")
    radii = None
    if args.radii:
        radius, radii = None, flagged("--radii", read_radii, args.radii)
    elif args.fraction_of_radii is not None:
        radius, radii = None, flagged("--fraction-of-radii", lambda f: fraction.radii_for_fraction(
            radius, box, f, seed=seed, dimensions=args.dimensions), args.fraction_of_radii)
    # A limit not given is left to pack, whose rejection limit is off only when saturating.
    arguments = dict(packing_arguments(args, radius, radii), seed=seed, record_attempts=bool(args.record_attempts),
                     progress=progress, threads=args.threads)
    if comm is not None:
        arguments["comm"] = comm
    if args.checkpoint is None:
        return lambda: pack(box, **arguments)
    arguments["checkpoint"] = args.checkpoint
    if args.checkpoint_every is not None:
        arguments["checkpoint_every"] = args.checkpoint_every

    def start():
        make_folders(args.checkpoint)
        return pack(box, **arguments)

    return start


def _resume_run(args, progress, comm=None):
    return lambda: resume(args.resume, progress=progress, checkpoint_every=args.checkpoint_every,
                          threads=args.threads, comm=comm, **limits_of(args))


def _whole(packing, folders, comm):
    """What the files of the whole packing are written from: the packing, or over several processes the parts
    they wrote into the first folder, read a part at a time."""
    return packing if comm is None else files.open_parts(folders[0])


def _write(packing, outputs, images, args, signals, folders=(), comm=None) -> list:
    """Write each output in turn; returns (path, None) for each file written and (path, reason) for each not.

    One that fails (a full disk, memory too short) is reported and the others are still tried. The packing
    files come first; the voxel image and the picture, which need large arrays of their own, last. A signal
    (see ``cli.signals.Signals``) lets the file at hand be finished and skips those after it. Over several
    processes, every process writes its part into each folder first; the first process then writes the other
    files from the parts, holding one part at a time.
    """
    @functools.cache
    def image():
        return voxelize(_whole(packing, folders, comm), args.voxels)

    def plot(path):
        image.cache_clear()  # the picture needs room of its own
        # Over several processes, the first draws it from the parts, holding one part and a central region at
        # a time.
        picture.plot(_whole(packing, folders, comm), path)

    typed = {"types": args.types, "density": args.density}
    jobs = [(folder / files.parts.INDEX, lambda path: files.write_parts(packing, path.parent, comm=comm))
            for folder in folders]
    if comm is not None and comm.Get_rank() != 0:
        outputs = images = ()
    jobs += [(path, lambda path: files.save(_whole(packing, folders, comm), path,
                                            **(typed if path.suffix.lower() in files.TYPED else {})))
             for path in outputs]
    if args.json and (comm is None or comm.Get_rank() == 0):
        # Over several processes, from the index's statistics and record (the parts' spheres are not read).
        jobs.append((args.json, lambda path: write_json(_whole(packing, folders, comm), path)))
    jobs += [(path, lambda path: image_files.save(image(), path, packing.box)) for path in images]
    if args.plot and (comm is None or comm.Get_rank() == 0):
        jobs.append((args.plot, plot))
    jobs = [(path, lambda path, job=job: job(make_folders(path))) for path, job in jobs]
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


def _write_standard_output(packing, signals):
    """``-o -``: the packing as extended XYZ on standard output (written whole to a file of its own first, so that
    a failure leaves standard output empty); returns (name, reason not written or None)."""
    name = "standard output (extended XYZ)"
    reason = signals.pending()
    if reason is not None:
        return name, reason
    try:
        with tempfile.TemporaryDirectory() as folder:
            path = files.save(packing, Path(folder) / "packing.xyz")
            sys.stdout.flush()
            with open(path, "rb") as text:
                shutil.copyfileobj(text, sys.stdout.buffer)
            sys.stdout.buffer.flush()
    except Exception as error:  # noqa: BLE001 - reported as for a file
        print(f"spherefill: could not write to {name}: {_why(error)}", file=sys.stderr)
        return name, _why(error)
    return name, None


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

