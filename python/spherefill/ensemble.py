"""Many packings over seeds, on the local cores or on a cluster.

``ensemble`` hands one packing per seed to an executor: a process pool on all local cores by default, or any
object with a ``concurrent.futures``-style ``submit`` (a ``ThreadPoolExecutor``, a ``ProcessPoolExecutor``,
a Dask ``distributed.Client`` connected to a cluster). Each packing depends on its seed alone, so the rows are
the same whichever executor ran them; they come back in seed order.

Imports the run layer (``pack`` and its stop flags) and the files layer; the command ``spherefill ensemble`` lives
in ``spherefill.cli.ensemble``.
"""

from __future__ import annotations

import contextlib
import math
import multiprocessing
import numbers
import os
import signal
import threading
import time
import uuid
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from spherefill import files
from spherefill.geometry import PUBLISHED_SATURATION, PUBLISHED_SOURCE
from spherefill.paths import make_folders
from spherefill.run import progress as progress_bars
from spherefill.run import stops
from spherefill.run.runner import pack


@dataclass
class EnsembleResult:
    """What an ensemble returns.

    Attributes
    ----------
    summaries : list of dict
        One ``Packing.summary()`` per packing, in seed order.
    r, g : numpy.ndarray or None
        Bin centres and g(r) averaged over the packings, when asked for.
    saved : list of pathlib.Path
        The files written, in seed order, when ``save`` was given.
    """

    summaries: list
    r: np.ndarray | None = None
    g: np.ndarray | None = None
    saved: list = field(default_factory=list)

    def __len__(self):
        return len(self.summaries)

    def __iter__(self):
        return iter(self.summaries)

    def __getitem__(self, index):
        return self.summaries[index]

    def __repr__(self) -> str:
        # One line, not the summaries: those of a thousand packings would fill pages.
        fractions = np.array([s["packing_fraction"] for s in self.summaries], dtype=np.float64)
        parts = [f"{len(fractions)} packing{'' if len(fractions) == 1 else 's'}"]
        if len(fractions) == 1:
            parts.append(f"packing fraction {fractions[0]:.6f}")
        elif len(fractions) > 1:
            error = fractions.std(ddof=1) / math.sqrt(len(fractions))
            parts.append(f"packing fraction {fractions.mean():.6f} ± {error:.6f}")
        if self.g is not None:
            parts.append(f"g(r) in {len(self.g)} bins")
        if self.saved:
            parts.append(f"{len(self.saved)} files saved")
        return f"<EnsembleResult {', '.join(parts)}>"

    def summary(self, confidence: float = 0.95) -> dict:
        """The packing fraction over the packings, and how it stands against the literature.

        Parameters
        ----------
        confidence : float
            Of the interval about the mean (Student's t with n - 1 degrees of freedom).

        Returns
        -------
        dict
            ``packings`` (n), ``mean``, ``std`` (of one packing, n - 1 in the denominator), ``standard_error``
            (std / √n), ``confidence``, ``interval`` (low, high: mean ∓ t × standard error; NaN for one
            packing); and where a published value exists for the case (every packing a saturated one of equal
            spheres in a periodic box of 1 to 8 dimensions, no container): ``published``, its own
            ``published_error``, ``source`` and ``distance`` (mean - published in standard errors of the
            difference, both errors combined); else those four are None.
        """
        return fraction_statistics(self.summaries, confidence)

    def to_frame(self):
        """The summaries as a pandas DataFrame, one row per packing (nested fields as ``versions.numpy``)."""
        import pandas

        return pandas.json_normalize(self.summaries)


def fraction_statistics(summaries, confidence: float = 0.95) -> dict:
    """``EnsembleResult.summary`` of a list of ``Packing.summary()`` dicts."""
    if not 0 < confidence < 1:
        raise ValueError(f"confidence must lie between 0 and 1, got {confidence!r}")
    from scipy.stats import t as student

    fractions = np.array([s["packing_fraction"] for s in summaries], dtype=np.float64)
    n = len(fractions)
    mean = float(fractions.mean()) if n else math.nan
    std = float(fractions.std(ddof=1)) if n > 1 else math.nan
    error = std / math.sqrt(n) if n > 1 else math.nan
    half = float(student.ppf(0.5 + confidence / 2, n - 1)) * error if n > 1 else math.nan
    result = {"packings": n, "mean": mean, "std": std, "standard_error": error, "confidence": confidence,
              "interval": (mean - half, mean + half), "published": None, "published_error": None, "source": None,
              "distance": None}
    case = published_case(summaries)
    if case is not None:
        value, published_error = PUBLISHED_SATURATION[case]
        combined = math.hypot(error, published_error)
        result |= {"published": value, "published_error": published_error, "source": PUBLISHED_SOURCE[case],
                   "distance": (mean - value) / combined if combined > 0 else math.nan}
    return result


def published_case(summaries) -> int | None:
    """The dimension d when every packing is a saturated one of equal balls in a periodic box of d axes (no
    container), the case whose saturation fraction is published; else None."""
    dimensions = {s.get("dimensions") for s in summaries}
    if len(dimensions) != 1 or next(iter(dimensions)) not in PUBLISHED_SATURATION:
        return None
    applies = all(s.get("stopped_by") == "saturated" and s.get("container") is None and all(s.get("periodic", ()))
                  and s.get("radius_min") == s.get("radius_max") for s in summaries)
    return next(iter(dimensions)) if applies and summaries else None


def statistics_line(statistics: dict) -> str:
    """One line of ``fraction_statistics``: mean ± standard error, the interval, and the published value."""
    n = statistics["packings"]
    if n < 2:
        return f"packing fraction of {n} packing: {statistics['mean']:.6f} (no spread from one packing)"
    low, high = statistics["interval"]
    line = (f"packing fraction over {n} packings: {statistics['mean']:.6f} ± {statistics['standard_error']:.6f} "
            f"(standard error), {100 * statistics['confidence']:g}% interval [{low:.6f}, {high:.6f}]")
    if statistics["published"] is not None:
        line += (f"; published {statistics['published']:.7g} ({statistics['source']}): "
                 f"{statistics['distance']:+.2f} standard errors away")
    return line


def _seeds_of(n_or_seeds) -> list[int]:
    if isinstance(n_or_seeds, numbers.Integral) and not isinstance(n_or_seeds, bool):
        if n_or_seeds < 1:
            raise ValueError(f"the number of packings must be at least 1, got {n_or_seeds}")
        return list(range(1, int(n_or_seeds) + 1))
    try:
        seeds = [int(s) for s in n_or_seeds]
    except (TypeError, ValueError):
        raise TypeError("n_or_seeds must be a number of packings or a sequence of integer seeds") from None
    if not seeds:
        raise ValueError("no seeds given")
    if len(set(seeds)) != len(seeds):
        raise ValueError("the seeds repeat: each packing needs its own seed")
    if any(not 1 <= s < 2**64 for s in seeds):
        raise ValueError("seeds must lie between 1 and 2**64 - 1")
    return seeds


def _save_path(save, seed) -> Path:
    text = str(save)
    if "{seed" in text:
        return Path(text.format(seed=seed))
    return Path(text) / f"packing-{seed}.npz"


def _rdf_arguments(pair_correlation):
    if pair_correlation is None:
        return None
    r_max, bins = (pair_correlation, 100) if isinstance(pair_correlation, numbers.Real) else pair_correlation
    if not (math.isfinite(r_max) and r_max > 0) or int(bins) < 1:
        raise ValueError(f"pair_correlation wants r_max > 0 or (r_max, bins), got {pair_correlation!r}")
    return float(r_max), int(bins)


def pack_one(seed, pack_arguments, save=None, rdf=None, stop=None):
    """One packing of an ensemble: pack with ``seed``, save it atomically if asked, and return its summary
    and (if asked) its g(r). Module-level so that process pools and Dask can ship it to workers.

    ``stop``: a flag (``threading.Event``) that stops the packing at its next chunk once set; the packing is
    then neither saved nor returned, and a KeyboardInterrupt is raised."""
    with _as_task():
        return _pack_and_save(seed, pack_arguments, save, rdf, stop)


def _pack_and_save(seed, pack_arguments, save, rdf, stop):
    try:
        with stops.watching(stop):
            stops.stop_if_asked()
            packing = pack(seed=seed, **pack_arguments)
    except stops.Interrupted:
        # The ensemble is stopping and will not look at it: not worth sending back from a worker process.
        raise KeyboardInterrupt(f"the packing of seed {seed} was stopped") from None
    path = None
    if save is not None:
        path = make_folders(_save_path(save, seed))
        # A name with the same suffix picks the same writer; the rename makes the file appear whole.
        temporary = path.with_name(f".{path.stem}.{uuid.uuid4().hex}{path.suffix}")
        try:
            files.save(packing, temporary)
            os.replace(temporary, path)
        finally:
            temporary.unlink(missing_ok=True)
    g = packing.pair_correlation(*rdf)[1] if rdf is not None else None
    return {"summary": packing.summary(), "g": g, "path": path}


def _default_executor(workers):
    """A process pool on the local cores, and the flag that stops the packings running in it.

    forkserver, not fork: freud and Dask start threads, and a child forked from a threaded process can
    deadlock. As with any such pool, a script must then call ensemble under `if __name__ == "__main__":`.
    """
    context = multiprocessing.get_context("forkserver")
    stop = context.Event()
    pool = ProcessPoolExecutor(max_workers=workers or os.cpu_count(), mp_context=context,
                               initializer=_start_worker, initargs=(stop,))
    return pool, stop


class _Worker:
    """An ensemble's worker process: the stop flag its packings watch, and what a signal to it does.

    The ensemble stops its workers through the shared flag. A signal that reaches a worker itself (Ctrl-C
    reaches the terminal's whole foreground group, a batch scheduler may signal every process of the job) lets
    the packing at hand stop at its next chunk, finishing a file being written, and then ends the worker; an
    idle worker ends at once. Raising KeyboardInterrupt instead could not stop the chunk any sooner (chunks run
    outside the interpreter), and would kill an idle worker with a traceback. The worker must end by itself:
    the signal may also have ended the fork server, after which the pool no longer hears from its workers and
    would leave them waiting for tasks forever.
    """

    here = None  # the worker of this process, once the pool's initializer has run

    def __init__(self, shared):
        self.shared = shared
        self.signal = None
        self.busy = False

    def is_set(self) -> bool:
        return self.signal is not None or self.shared.is_set()

    def on_signal(self, number, frame):
        self.signal = number
        if not self.busy:
            os._exit(128 + number)

    @contextlib.contextmanager
    def task(self):
        self.busy = True
        try:
            yield
        finally:
            self.busy = False
            if self.signal is not None:
                os._exit(128 + self.signal)


def _start_worker(shared):
    """The pool's initializer: the tasks of this worker process watch the stop flag from the start."""
    worker = _Worker.here = _Worker(shared)
    stops.watch(worker)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) is not signal.SIG_IGN:  # nohup's SIGHUP stays ignored
            signal.signal(number, worker.on_signal)


def _as_task():
    """The worker's task context in a worker process of an ensemble's pool, else nothing."""
    return _Worker.here.task() if _Worker.here is not None else contextlib.nullcontext()


@contextlib.contextmanager
def _signals_wrapped(wrap):
    """In the main thread, Ctrl-C, SIGTERM and SIGHUP reach the handlers in place through wrap(handler) for the
    block (handlers that are not callables, such as SIG_IGN, stay as they are); elsewhere nothing changes."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {number: signal.getsignal(number) for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    for number, handler in previous.items():
        if callable(handler):
            signal.signal(number, wrap(handler))
    try:
        yield
    finally:
        for number, handler in previous.items():
            if callable(handler):
                signal.signal(number, handler)


@contextlib.contextmanager
def _signals_noted():
    """While the packings stop, further Ctrl-C, SIGTERM or SIGHUP reach the handlers in place (which note them)
    without breaking off the wait: leaving now would leave workers running and temporary files behind."""
    def noting(handler):
        def note(number, frame):
            with contextlib.suppress(KeyboardInterrupt):
                handler(number, frame)
        return note

    with _signals_wrapped(noting):
        yield


def ensemble(n_or_seeds, *, executor=None, save=None, pair_correlation=None, progress=False, workers=None,
             **pack_arguments) -> EnsembleResult:
    """Pack once per seed, in parallel, and collect the summaries.

    Parameters
    ----------
    n_or_seeds : int or sequence of int
        A number n of packings (seeds 1 to n) or the seeds themselves.
    executor : None, "processes", "threads" or an executor
        None or "processes": a process pool on all local cores (or ``workers``), closed afterwards; its
        workers start from a fork server, so a script calls ``ensemble`` under
        ``if __name__ == "__main__":``.
        "threads": a thread pool. Otherwise any object with ``submit(fn, *args)`` returning futures with
        ``result()`` and ``add_done_callback``, such as a ``concurrent.futures`` executor or a Dask
        ``distributed.Client``; it is left open.
    save : str or path-like, optional
        Write each packing as it finishes: a directory (``packing-SEED.npz`` in it) or a name template with
        ``{seed}``, e.g. ``"runs/p-{seed}.xyz"`` (the suffix chooses the format). Missing folders are made;
        files appear whole.
    pair_correlation : float or (float, int), optional
        ``r_max`` or ``(r_max, bins)``: also average g(r) over the packings.
    progress : bool
        A progress bar (tqdm) that counts finished packings.
    workers : int, optional
        Size of the pool that ``executor=None`` or ``"threads"`` creates.
    **pack_arguments
        Everything else goes to ``spherefill.pack`` (``box``, ``radius``, ``periodic``, limits, ...), the
        same for every packing; ``seed`` comes from ``n_or_seeds``, and ``threads`` is 1 unless given.

    Returns
    -------
    EnsembleResult
        The summaries in seed order (``to_frame()`` for a DataFrame), the averaged g(r), the files saved.

    Raises
    ------
    KeyboardInterrupt, or the first error of a packing
        Either stops the ensemble: the packings not yet started are cancelled, and those running in a pool
        that ``ensemble`` creates or in a ``ThreadPoolExecutor`` stop at their next chunk, unsaved (a file
        being written is finished whole); from its own pools ``ensemble`` returns once they have stopped. In
        other executors the running packings go on to their end.

    Examples
    --------
    On a cluster, through Dask:

    >>> from distributed import Client                             # doctest: +SKIP
    >>> client = Client("tcp://scheduler:8786")                    # doctest: +SKIP
    >>> result = sf.ensemble(100, box=20, radius=1.0, periodic=True, executor=client)  # doctest: +SKIP
    >>> result.to_frame()["packing_fraction"].describe()          # doctest: +SKIP
    """
    seeds = _seeds_of(n_or_seeds)
    if "seed" in pack_arguments:
        raise TypeError("ensemble takes its seeds from n_or_seeds, not seed=")
    if "box" not in pack_arguments or "radius" not in pack_arguments:
        raise TypeError("ensemble needs box= and radius= for spherefill.pack")
    # The packings already run side by side, one per worker: each takes one thread unless told otherwise.
    pack_arguments = {"threads": 1, **pack_arguments, "progress": False}
    rdf = _rdf_arguments(pair_correlation)
    if save is not None:
        check_save(save, seeds[0])
    if not (isinstance(executor, ThreadPoolExecutor) or (isinstance(executor, str) and executor == "threads")):
        _check_picklable(pack_arguments)
    owned = executor is None or executor in ("processes", "threads")
    stop = None
    if executor is None or executor == "processes":
        executor, stop = _default_executor(workers)
    elif executor == "threads":
        executor = ThreadPoolExecutor(max_workers=workers or os.cpu_count())
    elif not hasattr(executor, "submit"):
        raise TypeError(f"executor must be None, 'processes', 'threads' or have submit(), got {executor!r}")
    # Threads share this process: the flag goes with each task. The pool's workers watch theirs from the start.
    task_stop = threading.Event() if isinstance(executor, ThreadPoolExecutor) else None
    stop = stop or task_stop
    try:
        rows = _run_all(executor, seeds, pack_arguments, None if save is None else str(save), rdf, progress,
                        task_stop)
    except BaseException:
        if stop is not None:
            stop.set()  # the packings still running stop at their next chunk
        raise
    finally:
        if owned:
            with _signals_noted():
                executor.shutdown(wait=True, cancel_futures=True)
    result = EnsembleResult(summaries=[row["summary"] for row in rows],
                            saved=[row["path"] for row in rows if row["path"] is not None])
    if rdf is not None:
        r_max, bins = rdf
        edges = np.linspace(0.0, r_max, bins + 1)
        result.r = 0.5 * (edges[1:] + edges[:-1])
        result.g = np.mean([row["g"] for row in rows], axis=0)
    return result


def _check_picklable(pack_arguments):
    """Workers in other processes receive the arguments pickled; one that cannot be (a sampler written in
    Python, say) would otherwise fail inside the pool, where a process pool can hang on it."""
    import pickle

    try:
        pickle.dumps(pack_arguments)
    except Exception as error:
        raise TypeError(f"the packing arguments cannot be sent to worker processes ({error}); use "
                        "executor='threads', or a radius given as text or as one of spherefill's samplers") \
            from None


def check_save(save, seed) -> None:
    """Raise ValueError unless ``save`` can take the packings (here that of ``seed``): a directory, or a name
    template with ``{seed}`` whose suffix is a format; folders that do not exist yet are made as the packings
    are written."""
    if "{seed" not in str(save):
        folder = Path(save)
        if folder.exists() and not folder.is_dir():
            raise ValueError(f"{save}: not a directory (give a directory or a name template with {{seed}})")
        if folder.suffix.lower() in files.FORMATS and not folder.exists():
            raise ValueError(f"{save}: a file name takes {{seed}}, e.g. {folder.with_stem(folder.stem + '-{seed}')},"
                             f" so that each packing gets its own file")
    files.check_output_path(_save_path(save, seed), new_folders=True)


@contextlib.contextmanager
def _signals_between_waits():
    """In the main thread, the KeyboardInterrupt a signal's handler raises is held back and handed over (in the
    list yielded) for the caller to raise between two waits: raised inside the locks of a pool's submit or of
    a future's result, it can leave a lock broken ("release unlocked lock") and end the process with an error
    instead of the signal's exit status."""
    came = []

    def holding(handler):
        def hold(number, frame):
            try:
                handler(number, frame)
            except KeyboardInterrupt as interrupt:
                came.append(interrupt)
        return hold

    with _signals_wrapped(holding):
        yield came


def _run_all(executor, seeds, pack_arguments, save, rdf, progress, stop):
    bar = _progress_bar(len(seeds)) if progress else None
    lock = threading.Lock()

    def tick(future):
        failed = future.cancelled() or future.exception() is not None
        with lock:
            bar.done(None if failed else future.result()["summary"])

    futures = []
    try:
        with _signals_between_waits() as came:
            for seed in seeds:
                if came:
                    raise came[0]
                future = executor.submit(pack_one, seed, pack_arguments, save, rdf, stop)
                if bar is not None:
                    future.add_done_callback(tick)
                futures.append(future)
            # Futures of any executor (Dask's too) tell whether they are done; a short sleep between two looks
            # is where a signal's interrupt comes through.
            while not all(future.done() for future in futures):
                if came:
                    raise came[0]
                time.sleep(0.02)
            if came:
                raise came[0]
        return [future.result() for future in futures]
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    finally:
        if bar is not None:
            bar.close()


def _progress_bar(total):
    try:
        import tqdm  # noqa: F401
    except ImportError:
        raise ImportError("progress=True needs tqdm: pip install tqdm") from None
    return progress_bars.EnsembleBar(total)


